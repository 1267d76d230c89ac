#include "lkspcontroller/workfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "diskspace.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "workfolder";
constexpr uint32_t kLineNoPrivateFolder = 40;
constexpr uint32_t kLineNoTempFolder = 41;
constexpr uint32_t kLineFolderGone = 43;
constexpr uint32_t kLineNoRunFolder = 42;
constexpr mode_t kPrivateMode = 0700;
constexpr const char* kFallbackSuffix = ".XXXXXX";
constexpr int kRunNameTries = 100;
constexpr size_t kRunNameLength = 10;

// The system's error for `folder`, the folder named in its text.
LkIOException folderError(int error, const std::string& folder, uint32_t line)
{
    const uint32_t code = lkErrorFromErrno(error, false);
    const std::string text = std::string(lkErrorMessage(code)) + ": " + folder;
    return LkIOException(code, kSource, line, text.c_str());
}

std::string withSeparator(std::string path)
{
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// mkdir and mkdtemp apply the umask; a folder we have just made gets exactly
// 0700, set through a descriptor so that no link is followed.
bool makePrivate(const std::filesystem::path& folder)
{
    HandleManager dir(::open(folder.c_str(), kDirectoryFlags));
    return dir.get() >= 0 && ::fchmod(dir.get(), kPrivateMode) == 0;
}

bool isPrivate(int dir, uid_t owner)
{
    struct stat info {};
    if (dir < 0 || ::fstat(dir, &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == kPrivateMode;
}

// The folder opened without following a link, when it is private to `owner`.
HandleManager openPrivate(const std::filesystem::path& folder, uid_t owner)
{
    HandleManager dir(::open(folder.c_str(), kDirectoryFlags));
    if (!isPrivate(dir.get(), owner)) return HandleManager();
    return dir;
}

// Writes `pattern` over the whole of the regular file `name` of `dir`.
bool overwriteIn(int dir, const std::string& name, const std::vector<uint8_t>& pattern)
{
    if (pattern.empty()) return false;
    // O_NONBLOCK: a fifo must not hold up the scrub; it is refused below.
    HandleManager file(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The pattern must reach the disk before the name goes, or the old
    // blocks would be freed with the found data still in them.
    return overwriteAndSync(file.get(), static_cast<uint64_t>(info.st_size), pattern.data(), pattern.size()) &&
           file.close() == 0;
}

void scrubIn(int dir, const std::vector<std::string>& names)
{
    const std::vector<uint8_t> pattern = WorkFolder::randomPattern(WorkFolder::kScrubBlock);
    for (const std::string& name : names) {
        overwriteIn(dir, name, pattern);
        // unlinkat removes a link itself, never what it points to.
        ::unlinkat(dir, name.c_str(), 0);
    }
}

// The names in `dir` (without "." and ".."); empty when it cannot be read.
std::vector<std::string> entriesOf(int dir)
{
    std::vector<std::string> names;
    const int copy = ::dup(dir);
    if (copy < 0) return names;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return names;
}

std::string randomRunName()
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device source;
    std::uniform_int_distribution<size_t> pick(0, sizeof(kLetters) - 2);
    std::string name = WorkFolder::kRunPrefix;
    for (size_t i = 0; i < kRunNameLength; ++i) name += kLetters[pick(source)];
    return name;
}

// The system temporary folder (TMPDIR, else /tmp); one that is missing
// raises the system's code.
std::filesystem::path systemTempFolder()
{
    std::error_code error;
    std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        const char* named = std::getenv("TMPDIR");
        throw folderError(error.value(), named ? named : "/tmp", kLineNoTempFolder);
    }
    return folder;
}
}  // namespace

WorkFolder::WorkFolder() : WorkFolder(systemTempFolder(), ::geteuid()) {}

WorkFolder::WorkFolder(const std::filesystem::path& tempFolder, uid_t owner) : owner_(owner)
{
    const std::filesystem::path folder = tempFolder / kName;
    if (::mkdir(folder.c_str(), kPrivateMode) == 0) makePrivate(folder);
    baseDir_ = openPrivate(folder, owner);
    if (baseDir_.get() >= 0) {
        folder_ = withSeparator(folder.string());
    } else {
        // Someone else's folder, a link, or one that others may enter: never
        // used, never changed. A fresh folder of our own takes its place.
        std::string pattern = folder.string() + kFallbackSuffix;
        if (::mkdtemp(pattern.data()) && makePrivate(pattern)) baseDir_ = openPrivate(pattern, ::geteuid());
        if (baseDir_.get() < 0) throw folderError(errno ? errno : EACCES, folder.string(), kLineNoPrivateFolder);
        folder_ = withSeparator(pattern);
        fallback_ = true;
    }
    openRunFolder(::geteuid());
    scrubDeadRuns(::geteuid());
}

void WorkFolder::openRunFolder(uid_t owner)
{
    int error = EEXIST;
    for (int attempt = 0; attempt < kRunNameTries; ++attempt) {
        const std::string name = randomRunName();
        if (::mkdirat(baseDir_.get(), name.c_str(), kPrivateMode) != 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        auto dir = std::make_shared<HandleManager>(::openat(baseDir_.get(), name.c_str(), kDirectoryFlags));
        if (dir->get() < 0 || ::fchmod(dir->get(), kPrivateMode) != 0 || !isPrivate(dir->get(), owner)) {
            error = errno ? errno : EACCES;
            continue;
        }
        // Another run's scrub of dead runs may have taken the new folder for
        // one before the lock was ours: a folder it holds or has removed is
        // given up for a new name.
        struct stat info {};
        if (::flock(dir->get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(dir->get(), &info) != 0 || info.st_nlink == 0)
            continue;
        runDir_ = std::move(dir);
        runName_ = name;
        path_ = "/proc/self/fd/" + std::to_string(runDir_->get()) + "/";
        return;
    }
    throw folderError(error, folder_, kLineNoRunFolder);
}

void WorkFolder::scrubDeadRuns(uid_t owner) const
{
    const std::string prefix = kRunPrefix;
    for (const std::string& name : entriesOf(baseDir_.get())) {
        if (name.compare(0, prefix.size(), prefix) != 0 || name == runName_) continue;
        HandleManager dir(::openat(baseDir_.get(), name.c_str(), kDirectoryFlags));
        // A run that lives holds its folder's lock.
        if (!isPrivate(dir.get(), owner) || ::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
        scrubIn(dir.get(), entriesOf(dir.get()));
        ::unlinkat(baseDir_.get(), name.c_str(), AT_REMOVEDIR);
    }
}

WorkFolder::~WorkFolder() { removeIfEmpty(); }

void WorkFolder::removeIfEmpty() const
{
    ::unlinkat(baseDir_.get(), runName_.c_str(), AT_REMOVEDIR);
    if (!fallback_) return;
    // The fallback's name is looked up only inside the temporary folder, so
    // a link put in its place can lead nowhere else.
    const std::filesystem::path fallback = std::filesystem::path(folder_).parent_path();
    const HandleManager parent(::open(fallback.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) ::unlinkat(parent.get(), fallback.filename().c_str(), AT_REMOVEDIR);
}

void WorkFolder::recreate()
{
    struct stat info {};
    if (::fstat(runDir_->get(), &info) == 0 && info.st_nlink > 0) return;
    // The run folder was removed under us, most likely with the private
    // folder (a cleaner of the temporary folder during a long session). Both
    // are made again; whatever stands at the private folder's name now must
    // be ours alone, or nothing goes in.
    const std::string base = folder_.substr(0, folder_.size() - 1);
    const uid_t owner = fallback_ ? ::geteuid() : owner_;
    if (::mkdir(base.c_str(), kPrivateMode) == 0) makePrivate(base);
    HandleManager dir = openPrivate(base, owner);
    if (dir.get() < 0) throw folderError(EACCES, base, kLineFolderGone);
    baseDir_ = std::move(dir);
    const std::shared_ptr<HandleManager> gone = runDir_;
    openRunFolder(::geteuid());
    // The new folder takes the old one's descriptor number, so that path()
    // stays as it was: the engines that were handed it work in the new
    // folder from now on (its lock goes with the descriptor).
    if (::dup2(runDir_->get(), gone->get()) < 0) return;
    runDir_ = gone;
    path_ = "/proc/self/fd/" + std::to_string(runDir_->get()) + "/";
}

bool WorkFolder::isGone() const
{
    struct stat info {};
    return ::fstat(runDir_->get(), &info) != 0 || info.st_nlink == 0;
}

bool WorkFolder::isPrivateFolder(const std::filesystem::path& folder, uid_t owner)
{
    return openPrivate(folder, owner).get() >= 0;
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
    return overwriteIn(runDir_->get(), name, pattern);
}

void WorkFolder::scrub(const std::vector<std::string>& names) const { scrubIn(runDir_->get(), names); }
