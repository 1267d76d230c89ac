#include "lkspcommon/storagefacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"

namespace fs = std::filesystem;

namespace {
// SCSI CD-ROM drives (sr0, sr1, ...).
constexpr unsigned kOpticalMajor = 11;

constexpr std::array<std::string_view, 12> kNetworkFileSystems{
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "glusterfs", "lustre", "davfs",
};

// FUSE clients of network storage, by the subtype they mount as
// ("fuse.NAME").
constexpr std::array<std::string_view, 27> kNetworkFuseTypes{
    "sshfs",         "glusterfs", "rclone",
    "s3fs",          "davfs",     "davfs2",
    "gvfsd-fuse",    "gvfs-fuse", "curlftpfs",
    "smbnetfs",      "fusesmb",   "ftpfs",
    "httpfs",        "httpfs2",   "webdavfs",
    "goofys",        "gcsfuse",   "blobfuse",
    "blobfuse2",     "ceph-fuse", "afpfs",
    "afpfs-ng",      "juicefs",   "onedriver",
    "mountpoint-s3", "cloudfuse", "google-drive-ocamlfuse",
};

// FUSE drivers of FAT and exFAT file systems, by their subtype.
constexpr std::array<std::string_view, 5> kFatFuseTypes{"fusefat", "exfat", "exfat-fuse", "fuse-exfat", "vfat"};

// MBR partition types of FAT and exFAT volumes, and the GPT guard (whose
// partitions are not read here).
constexpr std::array<unsigned char, 8> kFatPartitionTypes{0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0xEE};

constexpr size_t kBootSector = 512;
constexpr size_t kBootSignature = 510;
constexpr size_t kPartitionTable = 446;
constexpr size_t kPartitionEntry = 16;
constexpr size_t kPartitionTypeAt = 4;

// The subtype of a FUSE mount type ("fuse.NAME"); empty for others.
std::string_view fuseSubtype(std::string_view type)
{
    constexpr std::string_view kPrefix = "fuse.";
    return type.starts_with(kPrefix) ? type.substr(kPrefix.size()) : std::string_view();
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The first sector of `path`; empty when it cannot be read whole.
std::vector<unsigned char> firstSector(const std::string& path)
{
    HandleManager file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    std::vector<unsigned char> sector(kBootSector);
    if (file.get() < 0 || readAll(file.get(), sector.data(), sector.size(), 0).done != sector.size()) return {};
    return sector;
}

bool isNumber(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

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

bool isFuseMount(const std::string& fileSystemType)
{
    return fileSystemType == "fuse" || fileSystemType == "fuseblk" || !fuseSubtype(fileSystemType).empty();
}

bool isNetworkMount(const std::string& fileSystemType, const std::string& source)
{
    if (listed(kNetworkFileSystems, fileSystemType)) return true;
    if (!isFuseMount(fileSystemType)) return false;
    return listed(kNetworkFuseTypes, fuseSubtype(fileSystemType)) || source.find("://") != std::string::npos;
}

bool holdsFatFamilyVolume(const std::vector<unsigned char>& sector)
{
    if (sector.size() < kBootSector) return false;
    constexpr std::string_view kExfatName = "EXFAT   ";
    if (std::equal(kExfatName.begin(), kExfatName.end(), sector.begin() + 3)) return true;
    if (sector[kBootSignature] != 0x55 || sector[kBootSignature + 1] != 0xAA) return false;
    // A FAT boot record: a jump, a power-of-two sector size and cluster
    // size, and at least one FAT.
    const unsigned bytesPerSector = sector[11] | (sector[12] << 8);
    const unsigned sectorsPerCluster = sector[13];
    const bool powerOfTwoSector =
        bytesPerSector >= 512 && bytesPerSector <= 4096 && (bytesPerSector & (bytesPerSector - 1)) == 0;
    const bool powerOfTwoCluster = sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
    if ((sector[0] == 0xEB || sector[0] == 0xE9) && powerOfTwoSector && powerOfTwoCluster && sector[16] != 0)
        return true;
    for (size_t entry = 0; entry < 4; ++entry) {
        const unsigned char type = sector[kPartitionTable + entry * kPartitionEntry + kPartitionTypeAt];
        if (std::find(kFatPartitionTypes.begin(), kFatPartitionTypes.end(), type) != kFatPartitionTypes.end())
            return true;
    }
    return false;
}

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

// The drive being rescued as the files that stand for it: its whole disk
// when it is a block device, and the image file behind it (itself, or the
// file a loop device reads).
struct StorageFacts::CardIdentity {
    std::string drive;
    std::optional<dev_t> disk;
    std::string image;
    std::optional<std::pair<dev_t, ino_t>> imageFile;
};

StorageFacts::StorageFacts(fs::path mountInfo, fs::path sysRoot, fs::path procRoot)
    : mountInfo_(std::move(mountInfo)), sysRoot_(std::move(sysRoot)), procRoot_(std::move(procRoot))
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
    if (isNetworkMount(mount->fileSystemType, mount->source)) return StorageKind::Remote;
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
    CardIdentity card;
    card.drive = drive;
    if (S_ISBLK(driveInfo.st_mode)) {
        const dev_t disk = wholeDisk(driveInfo.st_rdev);
        for (dev_t device : devicesOf(path))
            if (wholeDisk(device) == disk) return true;
        card.disk = disk;
        // A loop device's image may back other loop devices too (a partition
        // of it attached at its offset): their file systems lie on the card
        // as well.
        card.image = loopBackingFile(disk);
    } else {
        std::error_code error;
        card.image = fs::canonical(drive, error).string();
        if (error) return false;
    }
    if (!card.image.empty()) {
        for (dev_t device : devicesOf(path))
            if (loopBackingFile(wholeDisk(device)) == card.image) return true;
        struct stat imageInfo {};
        if (::stat(card.image.c_str(), &imageInfo) == 0) card.imageFile = {{imageInfo.st_dev, imageInfo.st_ino}};
    }
    const auto mount = mountOf(path);
    return mount && isFuseMount(mount->fileSystemType) && isServedFrom(*mount, card);
}

bool StorageFacts::isCardFile(const struct stat& info, const CardIdentity& card) const
{
    if (S_ISBLK(info.st_mode)) {
        const dev_t disk = wholeDisk(info.st_rdev);
        return (card.disk && disk == *card.disk) || (!card.image.empty() && loopBackingFile(disk) == card.image);
    }
    return S_ISREG(info.st_mode) && card.imageFile && info.st_dev == card.imageFile->first &&
           info.st_ino == card.imageFile->second;
}

bool StorageFacts::isServedFrom(const MountEntry& mount, const CardIdentity& card) const
{
    struct stat source {};
    if (::stat(mount.source.c_str(), &source) == 0 && isCardFile(source, card)) return true;
    switch (serverOf(mount.device, card)) {
    case Server::FromCard: return true;
    case Server::Elsewhere: return false;
    case Server::Unknown: break;
    }
    // No process could be seen serving it: a FAT or exFAT file system may be
    // the card's own while the card holds one (a card that cannot be read is
    // taken to hold one).
    const bool fatMount = listed(kFatFuseTypes, fuseSubtype(mount.fileSystemType)) ||
                          (mount.fileSystemType == "fuseblk" && holdsFatFamilyVolume(firstSector(mount.source)));
    if (!fatMount) return false;
    const std::vector<unsigned char> cardStart = firstSector(card.drive);
    return cardStart.empty() || holdsFatFamilyVolume(cardStart);
}

// The process serving a FUSE file system holds /dev/fuse open; that
// descriptor's fdinfo names the connection, which is the device number of
// the mount.
StorageFacts::Server StorageFacts::serverOf(dev_t connection, const CardIdentity& card) const
{
    // The kernel writes its own device numbers (major << 20 | minor).
    const unsigned long long kernelNumber =
        (static_cast<unsigned long long>(major(connection)) << 20) | minor(connection);
    const std::string wanted = "fuse_connection:\t" + std::to_string(kernelNumber);
    std::error_code error;
    bool found = false, fromCard = false;
    for (const fs::directory_entry& process : fs::directory_iterator(procRoot_, error)) {
        if (!isNumber(process.path().filename().string())) continue;
        const fs::path fdFolder = process.path() / "fd";
        std::error_code listError;
        bool serves = false;
        std::vector<fs::path> descriptors;
        for (const fs::directory_entry& fd : fs::directory_iterator(fdFolder, listError)) {
            descriptors.push_back(fd.path());
            std::error_code linkError;
            if (fs::read_symlink(fd.path(), linkError) != "/dev/fuse") continue;
            std::ifstream info(process.path() / "fdinfo" / fd.path().filename());
            for (std::string line; std::getline(info, line);)
                if (line == wanted) serves = true;
        }
        if (!serves) continue;
        found = true;
        for (const fs::path& fd : descriptors) {
            struct stat info {};
            if (::stat(fd.c_str(), &info) == 0 && isCardFile(info, card)) fromCard = true;
        }
    }
    if (!found) return Server::Unknown;
    return fromCard ? Server::FromCard : Server::Elsewhere;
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
