#include "lkspcommon/lkdrive.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>

#include <fstream>
#include <memory>

#include "filesectordevice.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "lkdrive";
constexpr uint32_t kLineMissing = 30;

uint32_t encodeDevice(dev_t device) { return (major(device) << 20) | (minor(device) & 0xFFFFF); }

// A partition's whole disk: /sys/dev/block/M:m of a partition has a file
// "partition", and its parent folder is the disk, whose "dev" says M:m.
dev_t wholeDisk(dev_t device)
{
    const std::string base = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    std::ifstream partition(base + "/partition");
    if (!partition) return device;
    std::ifstream parentDev(base + "/../dev");
    unsigned parentMajor = 0, parentMinor = 0;
    char colon = 0;
    if (parentDev >> parentMajor >> colon >> parentMinor && colon == ':') return makedev(parentMajor, parentMinor);
    return device;
}
}  // namespace

uint32_t lkPhysicalDeviceNumber(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    const dev_t device = S_ISBLK(info.st_mode) ? info.st_rdev : info.st_dev;
    return encodeDevice(wholeDisk(device));
}

LkDrive::LkDrive(const std::string& drive)
{
    std::unique_ptr<FileSectorDevice> medium;
    try {
        medium = std::make_unique<FileSectorDevice>(drive);
    } catch (const LkIOException&) {
        throw LkIOException(LkError::NotReady, kSource, kLineMissing);
    }
    capacity_ = medium->sectorCount() * medium->sectorSize();
    deviceNumber_ = lkPhysicalDeviceNumber(drive);
}

// The facts were read when the drive was opened; nothing stays open.
void LkDrive::CloseDrive() {}

SysDrive::SysDrive(const std::string& path) : deviceNumber_(lkPhysicalDeviceNumber(path)) {}

LkSystemVersionInfo::LkSystemVersionInfo()
{
    struct utsname name {};
    if (::uname(&name) == 0 && std::string(name.sysname) == "Linux") {
        version_ = OS_LINUX;
        release_ = name.release;
    }
}
