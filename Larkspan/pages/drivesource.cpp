/*
 * Builds the list of drives to offer and measures the one that is asked about. DriveSource::list
 * reads block device names from the sysfs folder, drops unsuitable kinds, sorts the rest, then
 * filters them by removability and system disk before adding the image files. The helpers treat
 * unreadable sysfs entries as empty text, so a missing attribute never stops the listing.
 * MeasureDrive works apart from that, on a drive path alone, and turns an LkIOException into an
 * error code and text.
 */
#include "drivesource.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <system_error>

#include "lkspcommon/lkdrive.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace fs = std::filesystem;

namespace {
// Block devices that are never memory cards: virtual disks, RAM disks,
// device-mapper and RAID volumes, network block devices, optical drives and
// floppies, and the boot and replay-protected areas of built-in eMMC.
constexpr std::array<std::string_view, 8> kSkippedPrefixes{"loop", "ram", "zram", "dm-", "md", "nbd", "sr", "fd"};

std::string readLine(const fs::path& file)
{
    // A file that cannot be opened gives an empty line. Trailing blanks are cut because sysfs may
    // pad vendor and model names.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
    return line;
}

bool skipped(const std::string& name)
{
    for (std::string_view prefix : kSkippedPrefixes)
        if (name.starts_with(prefix)) return true;
    // mmcblk0 passes, while mmcblk0boot0 and mmcblk0rpmb are left out.
    return name.starts_with("mmcblk") &&
           (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos);
}

uint32_t deviceNumberOf(const fs::path& folder)
{
    const std::string text = readLine(folder / "dev");
    unsigned major = 0, minor = 0;
    // "8:16" becomes 8 << 20 | 16 = 8388624, the packing systemDisk_ uses. 0 stands for unknown.
    if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) return 0;
    return (major << 20) | (minor & 0xFFFFF);
}

// Removable media, MMC/SD slots and anything on USB count as removable.
bool isRemovable(const fs::path& folder, const std::string& name)
{
    if (readLine(folder / "removable") == "1" || name.starts_with("mmcblk")) return true;
    std::error_code error;
    // The resolved link is the device's place in the bus tree, which shows a USB disk even when
    // its "removable" attribute is 0.
    const fs::path device = fs::canonical(folder / "device", error);
    return !error && device.string().find("/usb") != std::string::npos;
}

std::string labelOf(const fs::path& folder, const std::string& drive)
{
    std::string model = readLine(folder / "device" / "vendor");
    const std::string product = readLine(folder / "device" / "model");
    // Vendor "Acme" and model "Reader" on /dev/sdb give "Acme Reader (/dev/sdb)"; with neither,
    // the path alone is the label.
    if (!product.empty()) model += (model.empty() ? "" : " ") + product;
    return model.empty() ? drive : model + " (" + drive + ")";
}
}  // namespace

DriveSource::DriveSource(fs::path sysBlock, fs::path devRoot, uint32_t systemDisk, std::vector<std::string> images)
    : sysBlock_(std::move(sysBlock)), devRoot_(std::move(devRoot)), systemDisk_(systemDisk), images_(std::move(images))
{
}

DriveSource::DriveSource(std::vector<std::string> images)
    : DriveSource("/sys/block", "/dev", lkPhysicalDeviceNumber("/"), std::move(images))
{
}

std::vector<DriveEntry> DriveSource::list(bool hddMode) const
{
    std::vector<std::string> names;
    std::error_code error;
    // With the error code passed, an unreadable folder yields no entries instead of throwing, and
    // the images are still listed.
    for (const fs::directory_entry& entry : fs::directory_iterator(sysBlock_, error)) {
        const std::string name = entry.path().filename().string();
        if (!skipped(name)) names.push_back(name);
    }
    // Directory order is unspecified; sorting keeps the rows in a stable order.
    std::sort(names.begin(), names.end());

    std::vector<DriveEntry> drives;
    for (const std::string& name : names) {
        const fs::path folder = sysBlock_ / name;
        const bool removable = isRemovable(folder, name);
        // The test for 0 keeps an unknown system disk from matching a device whose own number
        // could not be read.
        const bool system = systemDisk_ != 0 && deviceNumberOf(folder) == systemDisk_;
        // A system running from a USB stick is hidden here too, although the stick is removable.
        if (!hddMode && (system || !removable)) continue;
        const std::string drive = (devRoot_ / name).string();
        drives.push_back({drive, labelOf(folder, drive), removable && !system});
    }
    for (const std::string& image : images_)
        drives.push_back({image, fs::path(image).filename().string() + " (" + image + ")", true});
    return drives;
}

DriveCapacity MeasureDrive(const std::string& drive)
{
    DriveCapacity capacity;
    try {
        LkDrive facts(drive);
        // Closed before the fallback below opens the same drive a second time.
        facts.CloseDrive();
        capacity.bytes = facts.getLogicalDriveCapacity();
        if (capacity.bytes == 0) {
            LkSectorStream stream;
            stream.OpenDrive(drive);
            capacity.bytes = stream.available() * stream.getNumberOfBytesPerSector();
        }
    } catch (const LkIOException& error) {
        capacity.bytes = 0;
        // A code of 0 would make ok() report success, so NotReady takes its place.
        capacity.errorCode = error.getErrorCode() == 0 ? LkError::NotReady : error.getErrorCode();
        capacity.errorText = error.toString();
    }
    return capacity;
}
