// The drive list of page 2 from a described sysfs, and the capacity query.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drivesource.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"

namespace fs = std::filesystem;

namespace {
void writeText(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// One disk of the described machine: /sys/block/<name> with its files, the
// device folder it links to, and its number.
void addDisk(const fs::path& sys, const std::string& name, const std::string& dev, bool removable,
             const std::string& busPath, const std::string& model = "")
{
    const fs::path device = sys / "devices" / busPath;
    fs::create_directories(device);
    if (!model.empty()) writeText(device / "model", model + "   \n");
    const fs::path folder = sys / "block" / name;
    writeText(folder / "removable", removable ? "1\n" : "0\n");
    writeText(folder / "dev", dev + "\n");
    fs::create_directory_symlink(device, folder / "device");
}

std::vector<std::string> drivesOf(const std::vector<DriveEntry>& entries)
{
    std::vector<std::string> drives;
    for (const DriveEntry& entry : entries) drives.push_back(fs::path(entry.drive).filename().string());
    return drives;
}
}  // namespace

TEST(DriveList, RemovableDrivesAndImages)
{
    ScratchDir scratch;
    const fs::path sys = scratch.path() / "sys";
    addDisk(sys, "sda", "8:0", false, "pci/ata1/host0/sda");  // the system disk
    addDisk(sys, "sdb", "8:16", true, "pci/usb1/1-1/host6/sdb", "Card Reader");
    addDisk(sys, "sdc", "8:32", false, "pci/usb2/2-1/host7/sdc");  // USB, not flagged removable
    addDisk(sys, "sdd", "8:48", false, "pci/ata2/host1/sdd");      // a second fixed disk
    addDisk(sys, "mmcblk0", "179:0", false, "mmc0/mmc0:0001");
    addDisk(sys, "mmcblk1boot0", "179:8", false, "mmc1/mmc1:0001");
    addDisk(sys, "loop0", "7:0", false, "virtual/loop0");
    addDisk(sys, "sr0", "11:0", true, "pci/ata3/sr0");
    addDisk(sys, "zram0", "252:0", false, "virtual/zram0");
    const uint32_t systemDisk = (8u << 20) | 0;
    const std::vector<std::string> images = {(scratch.path() / "cards/one.img").string()};

    const DriveSource source(sys / "block", scratch.path() / "dev", systemDisk, images);
    const auto normal = source.list(false);
    EXPECT_EQ(drivesOf(normal), (std::vector<std::string>{"mmcblk0", "sdb", "sdc", "one.img"}));
    EXPECT_EQ(normal[1].drive, (scratch.path() / "dev/sdb").string());
    EXPECT_EQ(normal[1].label, "Card Reader (" + normal[1].drive + ")");
    EXPECT_EQ(normal[3].drive, images[0]) << "an image keeps its path";
    for (const DriveEntry& entry : normal) EXPECT_TRUE(entry.preselectable) << entry.drive;

    // HDD mode adds the fixed disks, the system disk too, never preselected.
    const auto hdd = source.list(true);
    EXPECT_EQ(drivesOf(hdd), (std::vector<std::string>{"mmcblk0", "sda", "sdb", "sdc", "sdd", "one.img"}));
    EXPECT_FALSE(hdd[1].preselectable);
    EXPECT_FALSE(hdd[4].preselectable);

    const DriveSource empty(scratch.path() / "nosys", scratch.path() / "dev", systemDisk, {});
    EXPECT_TRUE(empty.list(false).empty());
}

TEST(DriveList, CapacityOfTheRequestedDriveOnly)
{
    ScratchDir scratch;
    const std::string card = scratch.file("card.img");
    const std::string other = scratch.file("other.img");
    const std::string blank = scratch.file("blank.img");
    const auto makeImage = [](const std::string& path, uintmax_t size) {
        std::ofstream{path};
        fs::resize_file(path, size);
    };
    makeImage(card, 8 << 20);
    makeImage(other, 2 << 20);
    makeImage(blank, 0);

    EXPECT_EQ(MeasureDrive(card).bytes, uint64_t{8} << 20);
    EXPECT_TRUE(MeasureDrive(card).ok());

    // A card open on another drive (a rescue's) must not answer for the one
    // asked about, and is left open on its drive.
    LkSectorStream rescuing;
    rescuing.OpenDrive(other);
    const DriveCapacity empty = MeasureDrive(blank);
    EXPECT_EQ(empty.bytes, 0u);
    EXPECT_EQ(rescuing.IsOpen(), 1);
    EXPECT_EQ(rescuing.getDrive(), other);

    const DriveCapacity missing = MeasureDrive(scratch.file("absent.img"));
    EXPECT_EQ(missing.errorCode, LkError::NotReady);
    EXPECT_EQ(missing.bytes, 0u);
}
