// Facts about drives: capacity and the physical device a drive or folder
// lies on, and the running system's version.
#pragma once

#include <cstdint>
#include <string>

#include "lkspcommon/lkspexport.h"

// The physical device number (major << 20 | minor of the whole disk) that
// holds `path`: the disk itself for a block device or partition, the disk of
// the file system for a file or folder. 0 when it cannot be told.
LKSP_COMMON_EXPORT uint32_t lkPhysicalDeviceNumber(const std::string& path);

class LKSP_COMMON_EXPORT LkDrive {
public:
    // Reads the facts of the drive; code 21 when it is not there.
    explicit LkDrive(const std::string& drive);
    void CloseDrive();
    uint64_t getLogicalDriveCapacity() const { return capacity_; }  // bytes, or 0
    uint32_t getDeviceNumber() const { return deviceNumber_; }

private:
    uint64_t capacity_ = 0;
    uint32_t deviceNumber_ = 0;
};

class LKSP_COMMON_EXPORT SysDrive {
public:
    explicit SysDrive(const std::string& path);
    uint32_t getDeviceNumber() const { return deviceNumber_; }

private:
    uint32_t deviceNumber_ = 0;
};

enum E_OS_VERSION : uint32_t {
    OS_UNKNOWN = 0,
    OS_LINUX = 100,
};

class LKSP_COMMON_EXPORT LkSystemVersionInfo {
public:
    LkSystemVersionInfo();
    E_OS_VERSION getVersion() const { return version_; }
    const std::string& getRelease() const { return release_; }  // kernel release

private:
    E_OS_VERSION version_ = OS_UNKNOWN;
    std::string release_;
};
