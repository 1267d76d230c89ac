// What the system knows about where a path is stored: which disk holds its
// file system, and whether that file system is on the network or an optical
// disc. Read from /proc/self/mountinfo, /sys and /proc (the processes that
// serve FUSE file systems); the roots can be replaced so that tests describe
// mounts, devices and processes of their own. The wizard's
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

// Whether a mount of type `fileSystemType` from `source` serves a file
// system across the network: the kernel's network file systems, and FUSE
// file systems whose type names a network client or whose source is a URL.
LKSP_COMMON_EXPORT bool isNetworkMount(const std::string& fileSystemType, const std::string& source);

// Whether `fileSystemType` is a file system served through FUSE.
LKSP_COMMON_EXPORT bool isFuseMount(const std::string& fileSystemType);

// Whether the first sector `sector` (512 bytes or more) holds a FAT or exFAT
// boot record, or a partition table with a FAT or exFAT partition.
LKSP_COMMON_EXPORT bool holdsFatFamilyVolume(const std::vector<unsigned char>& sector);

enum class StorageKind { Local, Remote, Optical };

class LKSP_COMMON_EXPORT StorageFacts {
public:
    explicit StorageFacts(std::filesystem::path mountInfo = "/proc/self/mountinfo",
                          std::filesystem::path sysRoot = "/sys", std::filesystem::path procRoot = "/proc");

    // The mount that holds `path` (an existing, canonical path): the one with
    // the longest mount point above it, the latest of equal ones.
    std::optional<MountEntry> mountOf(const std::filesystem::path& path) const;

    // Network file systems are Remote, those served through FUSE too (by
    // their type, or a source that is a URL); ISO 9660 and anything mounted
    // from an optical drive is Optical.
    StorageKind kindOf(const std::filesystem::path& path) const;

    // True when writing under `path` (existing) would write onto `drive`: the
    // drive is a block device and the path's file system lies on the same
    // disk, or the drive is an image file (or a loop device of one) that
    // backs the loop device holding the path, or the path's file system is
    // served through FUSE from the drive (its source names the drive, or the
    // process serving it holds the drive open). Where the serving process
    // cannot be found, a FUSE mount of a FAT or exFAT file system counts as
    // the drive's while the drive holds one.
    bool isOnDrive(const std::filesystem::path& path, const std::string& drive) const;

    // Bytes free for the caller in the file system of `path`.
    static std::optional<uint64_t> freeBytes(const std::filesystem::path& path);

private:
    dev_t wholeDisk(dev_t device) const;
    std::filesystem::path deviceFolder(dev_t device) const;
    std::vector<dev_t> devicesOf(const std::filesystem::path& path) const;
    // The image file behind a loop device; empty for any other disk.
    std::string loopBackingFile(dev_t disk) const;
    struct CardIdentity;
    enum class Server { FromCard, Elsewhere, Unknown };
    // Whether the FUSE mount `mount` is served from the drive `card`.
    bool isServedFrom(const MountEntry& mount, const CardIdentity& card) const;
    // What the process serving the FUSE connection `connection` holds open.
    Server serverOf(dev_t connection, const CardIdentity& card) const;
    bool isCardFile(const struct stat& info, const CardIdentity& card) const;

    std::filesystem::path mountInfo_;
    std::filesystem::path sysRoot_;
    std::filesystem::path procRoot_;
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
