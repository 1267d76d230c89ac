#include "lkspcommon/storagefacts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

namespace {
// SCSI CD-ROM drives (sr0, sr1, ...).
constexpr unsigned kOpticalMajor = 11;

constexpr std::array<std::string_view, 17> kNetworkFileSystems{
    "nfs",       "nfs4",   "cifs",  "smb3",       "smbfs",          "ncpfs",       "afs",       "ceph",        "9p",
    "glusterfs", "lustre", "davfs", "fuse.sshfs", "fuse.glusterfs", "fuse.rclone", "fuse.s3fs", "fuse.davfs2",
};

// Mount points in mountinfo write space, tab, newline and backslash as \ooo.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

std::string readFirstLine(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::optional<dev_t> parseDevice(const std::string& text)
{
    unsigned deviceMajor = 0, deviceMinor = 0;
    char colon = 0;
    std::istringstream in(text);
    if (in >> deviceMajor >> colon >> deviceMinor && colon == ':') return makedev(deviceMajor, deviceMinor);
    return std::nullopt;
}

// True when `path` lies at or below `mountPoint`, comparing whole components.
bool isBelow(const std::string& path, const std::string& mountPoint)
{
    if (mountPoint == "/") return true;
    if (path.compare(0, mountPoint.size(), mountPoint) != 0) return false;
    return path.size() == mountPoint.size() || path[mountPoint.size()] == '/';
}
}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text)
{
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, options, field;
        if (!(fields >> id >> parent >> device >> root >> mountPoint >> options)) continue;
        // Optional fields run up to a lone "-".
        bool separated = false;
        while (fields >> field)
            if (field == "-") {
                separated = true;
                break;
            }
        MountEntry entry;
        const auto number = parseDevice(device);
        if (!separated || !number || !(fields >> entry.fileSystemType >> entry.source)) continue;
        entry.device = *number;
        entry.mountPoint = unescapeMountField(mountPoint);
        entry.source = unescapeMountField(entry.source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

fs::path NearestExisting(const fs::path& path)
{
    std::error_code error;
    fs::path at = fs::absolute(path, error).lexically_normal();
    while (!at.empty()) {
        const fs::path canonical = fs::canonical(at, error);
        if (!error) return canonical;
        if (at == at.root_path()) break;
        at = at.parent_path();
    }
    return "/";
}

StorageFacts::StorageFacts(fs::path mountInfo, fs::path sysRoot)
    : mountInfo_(std::move(mountInfo)), sysRoot_(std::move(sysRoot))
{
}

std::optional<MountEntry> StorageFacts::mountOf(const fs::path& path) const
{
    std::ifstream in(mountInfo_);
    std::stringstream text;
    text << in.rdbuf();
    const std::string target = path.string();
    std::optional<MountEntry> best;
    for (MountEntry& entry : ParseMountInfo(text.str())) {
        if (!isBelow(target, entry.mountPoint)) continue;
        if (!best || entry.mountPoint.size() >= best->mountPoint.size()) best = std::move(entry);
    }
    return best;
}

StorageKind StorageFacts::kindOf(const fs::path& path) const
{
    const auto mount = mountOf(path);
    if (!mount) return StorageKind::Local;
    if (std::find(kNetworkFileSystems.begin(), kNetworkFileSystems.end(), mount->fileSystemType) !=
        kNetworkFileSystems.end())
        return StorageKind::Remote;
    if (mount->fileSystemType == "iso9660" || mount->source.rfind("/dev/sr", 0) == 0) return StorageKind::Optical;
    struct stat source {};
    if (::stat(mount->source.c_str(), &source) == 0 && S_ISBLK(source.st_mode) &&
        major(source.st_rdev) == kOpticalMajor)
        return StorageKind::Optical;
    return StorageKind::Local;
}

fs::path StorageFacts::deviceFolder(dev_t device) const
{
    return sysRoot_ / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

// A partition's folder holds a file "partition"; the folder above it (through
// the sysfs link) is the whole disk, whose "dev" names it.
dev_t StorageFacts::wholeDisk(dev_t device) const
{
    const fs::path folder = deviceFolder(device);
    std::error_code error;
    if (!fs::exists(folder / "partition", error)) return device;
    return parseDevice(readFirstLine(folder / ".." / "dev")).value_or(device);
}

// The devices a path's file system sits on: the one stat reports, the one its
// mount names and, for file systems with anonymous device numbers (btrfs and
// others), the block device the mount was made from.
std::vector<dev_t> StorageFacts::devicesOf(const fs::path& path) const
{
    std::vector<dev_t> devices;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) devices.push_back(info.st_dev);
    if (const auto mount = mountOf(path)) {
        devices.push_back(mount->device);
        struct stat source {};
        if (::stat(mount->source.c_str(), &source) == 0 && S_ISBLK(source.st_mode)) devices.push_back(source.st_rdev);
    }
    return devices;
}

std::string StorageFacts::loopBackingFile(dev_t disk) const
{
    std::string backing = readFirstLine(deviceFolder(disk) / "loop" / "backing_file");
    constexpr std::string_view kDeleted = " (deleted)";
    if (backing.ends_with(kDeleted)) backing.resize(backing.size() - kDeleted.size());
    return backing;
}

bool StorageFacts::isOnDrive(const fs::path& path, const std::string& drive) const
{
    struct stat driveInfo {};
    if (::stat(drive.c_str(), &driveInfo) != 0) return false;
    std::string image;
    if (S_ISBLK(driveInfo.st_mode)) {
        const dev_t disk = wholeDisk(driveInfo.st_rdev);
        for (dev_t device : devicesOf(path))
            if (wholeDisk(device) == disk) return true;
        // A loop device's image may back other loop devices too (a partition
        // of it attached at its offset): their file systems lie on the card
        // as well.
        image = loopBackingFile(disk);
    } else {
        std::error_code error;
        image = fs::canonical(drive, error).string();
        if (error) return false;
    }
    if (image.empty()) return false;
    for (dev_t device : devicesOf(path))
        if (loopBackingFile(wholeDisk(device)) == image) return true;
    return false;
}

std::optional<uint64_t> StorageFacts::freeBytes(const fs::path& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
}

DestinationStorage judgeDestination(const StorageFacts& facts, const fs::path& destination, const std::string& drive)
{
    const fs::path existing = NearestExisting(destination);
    if (facts.isOnDrive(existing, drive)) return DestinationStorage::OnRescuedDrive;
    if (facts.kindOf(existing) != StorageKind::Local) return DestinationStorage::RemoteOrOptical;
    return DestinationStorage::Usable;
}
