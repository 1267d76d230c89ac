// The drives page 2 offers: removable block devices (removable, MMC or USB)
// found in sysfs, every other disk as well in HDD mode, and disk image files
// named on the command line. The sysfs and device folders can be replaced so
// that tests describe machines of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DriveEntry {
    std::string drive;          // the path the rescue opens: /dev/sdb or an image file
    std::string label;          // the row's text
    bool preselectable = true;  // removable drives and images; fixed disks are not
};

class DriveSource {
public:
    // `systemDisk` is the device number (major << 20 | minor) of the disk that
    // holds the running system, never offered outside HDD mode.
    DriveSource(std::filesystem::path sysBlock, std::filesystem::path devRoot, uint32_t systemDisk,
                std::vector<std::string> images);
    // The machine's own sysfs and /dev, the system disk of "/".
    explicit DriveSource(std::vector<std::string> images);

    // The drives in order: block devices sorted by name, then the images.
    std::vector<DriveEntry> list(bool hddMode) const;

private:
    std::filesystem::path sysBlock_;
    std::filesystem::path devRoot_;
    uint32_t systemDisk_;
    std::vector<std::string> images_;
};

// The capacity of a drive, or why it could not be read.
struct DriveCapacity {
    uint64_t bytes = 0;
    uint32_t errorCode = 0;  // LkIOException code; 0 when read
    std::string errorText;
    bool ok() const { return errorCode == 0; }
};

// Reads the capacity of `drive`: its size as a device or file, else (size 0)
// the sector count of a card opened on it for the measure alone and closed
// again; cards opened elsewhere are left alone.
DriveCapacity MeasureDrive(const std::string& drive);
