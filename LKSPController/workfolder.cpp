#include "workfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "diskspace.h"
#include "handlemanager.h"
#include "lkexception.h"

namespace {
constexpr const char* kSource = "workfolder";
constexpr uint32_t kLineNoPrivateFolder = 40;
constexpr uint32_t kLineNoTempFolder = 41;
constexpr uint32_t kLineFolderGone = 42;
constexpr mode_t kPrivateMode = 0700;
constexpr const char* kFallbackSuffix = ".XXXXXX";

std::string withSeparator(std::string path)
{
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// mkdir and mkdtemp apply the umask; a folder we have just made gets exactly
// 0700, set through a descriptor so that no link is followed.
bool makePrivate(const std::filesystem::path& folder)
{
    HandleManager dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return dir.get() >= 0 && ::fchmod(dir.get(), kPrivateMode) == 0;
}

bool writeAll(int fd, const uint8_t* data, size_t length, off_t offset)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, length, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= static_cast<size_t>(written);
        offset += written;
    }
    return true;
}
}  // namespace

namespace {
// The system temporary folder (TMPDIR, else /tmp); one that is missing
// raises the system's code.
std::filesystem::path systemTempFolder()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) throw LkIOException(lkErrorFromErrno(error.value(), false), kSource, kLineNoTempFolder);
    return folder;
}
}  // namespace

WorkFolder::WorkFolder() : WorkFolder(systemTempFolder(), ::geteuid()) {}

WorkFolder::WorkFolder(const std::filesystem::path& tempFolder, uid_t owner) : owner_(owner)
{
    const std::filesystem::path folder = tempFolder / kName;
    if (::mkdir(folder.c_str(), kPrivateMode) == 0) makePrivate(folder);
    if (isPrivateFolder(folder, owner)) {
        path_ = withSeparator(folder.string());
        return;
    }
    // Someone else's folder, a link, or one that others may enter: never
    // used, never changed. A fresh folder of our own takes its place.
    std::string pattern = folder.string() + kFallbackSuffix;
    if (!::mkdtemp(pattern.data()) || !makePrivate(pattern))
        throw LkIOException(lkErrorFromErrno(errno ? errno : EACCES, false), kSource, kLineNoPrivateFolder);
    path_ = withSeparator(pattern);
    fallback_ = true;
}

WorkFolder::~WorkFolder()
{
    if (fallback_) ::rmdir(path_.c_str());
}

void WorkFolder::recreate() const
{
    if (::mkdir(path_.c_str(), kPrivateMode) == 0) makePrivate(path_);
    // Whatever stands there now must be ours alone, or nothing goes in.
    if (!isPrivateFolder(path_, owner_))
        throw LkIOException(lkErrorFromErrno(EACCES, false), kSource, kLineFolderGone);
}

bool WorkFolder::isPrivateFolder(const std::filesystem::path& folder, uid_t owner)
{
    HandleManager dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == kPrivateMode;
}

uint64_t WorkFolder::freeBytes(const char* source, uint32_t line) const { return freeBytesAt(path_, source, line); }

std::vector<uint8_t> WorkFolder::randomPattern(size_t size)
{
    std::random_device source;
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> pattern(size);
    std::generate(pattern.begin(), pattern.end(), [&] { return static_cast<uint8_t>(byte(source)); });
    return pattern;
}

bool WorkFolder::overwrite(const std::string& name, const std::vector<uint8_t>& pattern) const
{
    if (pattern.empty()) return false;
    // O_NONBLOCK: a fifo must not hold up the scrub; it is refused below.
    HandleManager file(::open((path_ + name).c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info{};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    for (uint64_t done = 0; done < size;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(pattern.size(), size - done));
        if (!writeAll(file.get(), pattern.data(), length, static_cast<off_t>(done))) return false;
        done += length;
    }
    // The pattern must reach the disk before the name goes, or the old
    // blocks would be freed with the found data still in them.
    return ::fdatasync(file.get()) == 0 && file.close() == 0;
}

void WorkFolder::scrub(const std::vector<std::string>& names) const
{
    const std::vector<uint8_t> pattern = randomPattern(kScrubBlock);
    for (const std::string& name : names) {
        overwrite(name, pattern);
        // unlink removes a link itself, never what it points to.
        ::unlink((path_ + name).c_str());
    }
}
