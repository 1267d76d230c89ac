// What the system knows about where a path is stored: which disk holds its
// file system, and whether that file system is on the network or an optical
// disc. Read from /proc/self/mountinfo and /sys; both roots can be replaced
// so that tests describe mounts and devices of their own. The wizard's
// destination checks and lksp rescue share it, so that neither writes onto
// the card it rescues.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lkspcommon/lkspexport.h"

// One line of a mountinfo table.
struct MountEntry {
    dev_t device = 0;  // major:minor of the file system
    std::string mountPoint;
    std::string fileSystemType;
    std::string source;
};

// Parses the text of /proc/<pid>/mountinfo; malformed lines are skipped.
LKSP_COMMON_EXPORT std::vector<MountEntry> ParseMountInfo(const std::string& text);

enum class StorageKind { Local, Remote, Optical };

class LKSP_COMMON_EXPORT StorageFacts {
public:
    explicit StorageFacts(std::filesystem::path mountInfo = "/proc/self/mountinfo",
                          std::filesystem::path sysRoot = "/sys");

    // The mount that holds `path` (an existing, canonical path): the one with
    // the longest mount point above it, the latest of equal ones.
    std::optional<MountEntry> mountOf(const std::filesystem::path& path) const;

    // Network file systems are Remote; ISO 9660 and anything mounted from an
    // optical drive is Optical.
    StorageKind kindOf(const std::filesystem::path& path) const;

    // True when writing under `path` (existing) would write onto `drive`: the
    // drive is a block device and the path's file system lies on the same
    // disk, or the drive is an image file (or a loop device of one) that
    // backs the loop device holding the path.
    bool isOnDrive(const std::filesystem::path& path, const std::string& drive) const;

    // Bytes free for the caller in the file system of `path`.
    static std::optional<uint64_t> freeBytes(const std::filesystem::path& path);

private:
    dev_t wholeDisk(dev_t device) const;
    std::filesystem::path deviceFolder(dev_t device) const;
    std::vector<dev_t> devicesOf(const std::filesystem::path& path) const;
    // The image file behind a loop device; empty for any other disk.
    std::string loopBackingFile(dev_t disk) const;

    std::filesystem::path mountInfo_;
    std::filesystem::path sysRoot_;
};

// The nearest folder at or above `path` that exists, in canonical form, and
// the rest of `path` below it.
LKSP_COMMON_EXPORT std::filesystem::path NearestExisting(const std::filesystem::path& path);

// Where a destination for the files rescued from a drive must not lie.
enum class DestinationStorage {
    Usable,
    OnRescuedDrive,   // the drive itself: the card, any partition or mount of it
    RemoteOrOptical,  // a network file system or an optical disc
};

// Judges the destination folder `destination` (which need not exist yet:
// the nearest existing folder above it is judged) for files rescued from
// `drive`.
LKSP_COMMON_EXPORT DestinationStorage judgeDestination(const StorageFacts& facts,
                                                       const std::filesystem::path& destination,
                                                       const std::string& drive);
