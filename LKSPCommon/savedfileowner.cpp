/*
 * Gives saved files and folders to the user the program works for, with permissions that follow
 * the umask. forDestination settles the owner once: the user named by pkexec or sudo, else the
 * owner of the destination folder. handOver then treats a single path and handOverTree a whole
 * folder, and both end in handOverOpened, which works on an open descriptor. A false result means
 * something was not handed over, though in a tree the remaining entries are still tried.
 */
#include "lkspcommon/savedfileowner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "lkspcommon/handlemanager.h"

namespace fs = std::filesystem;

namespace {
constexpr mode_t kUsualUmask = 022;
// Saved trees are a few levels deep (the camcorder folder is the deepest);
// the bound keeps a tree that grows under us from recursing without end.
constexpr int kMaxDepth = 32;
// O_NONBLOCK keeps the open from hanging if a FIFO has taken the place of a file.
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// A user or group id written in decimal, nothing else; the id that stands
// for "no id" (-1) is refused.
template <typename Id>
std::optional<Id> parseId(const char* text)
{
    if (text == nullptr || *text == '\0') return std::nullopt;
    const std::string_view view(text);
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // Digits must reach the end of the text: "1000x" stops at the x and is refused.
    if (error != std::errc() || end != view.data() + view.size()) return std::nullopt;
    const Id id = static_cast<Id>(value);
    // The value must survive the cast: with 32-bit ids, 4294967296 would wrap to 0, which is root,
    // and 4294967295 is the -1 refused here.
    if (static_cast<unsigned long long>(id) != value || id == static_cast<Id>(-1)) return std::nullopt;
    return id;
}

std::optional<gid_t> primaryGroupOf(uid_t uid)
{
    // sysconf returns -1 when it knows no limit, hence the fallback size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // An unknown uid is no error to getpwuid_r: it returns 0 and leaves found null.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
    return found->pw_gid;
}

// The owner of `destination`, or of its nearest existing parent.
std::optional<FileOwner> ownerOfFolder(const fs::path& destination)
{
    std::error_code error;
    fs::path folder = fs::absolute(destination, error);
    if (error) return std::nullopt;
    // Resolves ".." in the text first, so that each parent_path below really climbs one level.
    folder = folder.lexically_normal();
    for (;;) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0) return FileOwner{status.st_uid, status.st_gid};
        // Only the root is left, so there is nothing further up to ask.
        if (!folder.has_relative_path()) return std::nullopt;
        folder = folder.parent_path();
    }
}

bool isDot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }
}  // namespace

// Read from /proc because umask() can only report the mask by replacing it, which other threads
// creating files would notice.
mode_t processUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        // The field is octal, and strtol skips the tab before it: "0022" gives 022, or 18 in
        // decimal.
        const long value = std::strtol(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6 && value >= 0 && value <= 0777) return static_cast<mode_t>(value);
        break;
    }
    return kUsualUmask;
}

SavedFileOwner SavedFileOwner::forDestination(const fs::path& destination)
{
    return forDestination(
        destination, [](const char* name) { return static_cast<const char*>(std::getenv(name)); }, processUmask(),
        ::geteuid() == 0);
}

std::optional<FileOwner> SavedFileOwner::invokingUser(const Environment& environment)
{
    // PKEXEC_UID wins when both variables are set; a malformed value counts as absent and lets
    // SUDO_UID decide.
    if (const std::optional<uid_t> uid = parseId<uid_t>(environment("PKEXEC_UID"))) {
        const std::optional<gid_t> gid = primaryGroupOf(*uid);
        // A gid of -1 marks the group as unknown; forDestination replaces it.
        return FileOwner{*uid, gid ? *gid : static_cast<gid_t>(-1)};
    }
    if (const std::optional<uid_t> uid = parseId<uid_t>(environment("SUDO_UID"))) {
        std::optional<gid_t> gid = parseId<gid_t>(environment("SUDO_GID"));
        if (!gid) gid = primaryGroupOf(*uid);
        return FileOwner{*uid, gid ? *gid : static_cast<gid_t>(-1)};
    }
    return std::nullopt;
}

std::optional<FileOwner> SavedFileOwner::invokingUser()
{
    return invokingUser([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

SavedFileOwner SavedFileOwner::forDestination(const fs::path& destination, const Environment& environment, mode_t umask,
                                              bool runningAsRoot)
{
    // Looked up even when a user is named, since it may still have to supply the group.
    const std::optional<FileOwner> folderOwner = ownerOfFolder(destination);
    std::optional<FileOwner> owner = invokingUser(environment);
    // A user without a known group gets the destination's group.
    if (owner && owner->gid == static_cast<gid_t>(-1)) owner->gid = folderOwner ? folderOwner->gid : 0;
    if (!owner) owner = folderOwner;
    return SavedFileOwner(owner, umask, runningAsRoot);
}

SavedFileOwner::SavedFileOwner(std::optional<FileOwner> owner, mode_t umask, bool runningAsRoot)
    : owner_(owner), umask_(umask & 0777), root_(runningAsRoot)
{
}

// Changes the owner only when running as root with a known owner that differs. The mode is set in
// every case, even after a failed fchown, but the result is then false.
bool SavedFileOwner::handOverOpened(int fd, bool folder) const
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return false;
    bool done = true;
    if (root_ && owner_ && (status.st_uid != owner_->uid || status.st_gid != owner_->gid))
        done = ::fchown(fd, owner_->uid, owner_->gid) == 0;
    // After the owner: a change of owner may clear mode bits.
    return ::fchmod(fd, folder ? folderMode() : fileMode()) == 0 && done;
}

bool SavedFileOwner::handOver(const fs::path& path) const
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    const bool folder = S_ISDIR(status.st_mode);
    // Links, devices, sockets and FIFOs are left alone, which counts as success.
    if (!folder && !S_ISREG(status.st_mode)) return true;
    const HandleManager file(::open(path.c_str(), kOpenFlags | (folder ? O_DIRECTORY : 0)));
    if (file.get() < 0) return false;
    struct stat opened {};
    // Replaced between the look and the open: not what was saved.
    if (::fstat(file.get(), &opened) != 0 || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev)
        return false;
    return handOverOpened(file.get(), folder);
}

bool SavedFileOwner::handOverTree(const fs::path& folder) const
{
    const HandleManager top(::open(folder.c_str(), kOpenFlags | O_DIRECTORY));
    if (top.get() < 0) return false;
    // Kept in a variable so that the top folder is handed over even when some entry failed.
    const bool entries = handOverEntries(top.get(), 0);
    return handOverOpened(top.get(), true) && entries;
}

bool SavedFileOwner::handOverEntries(int folderFd, int depth) const
{
    // The top folder's entries are at depth 0, so a folder 32 levels below it is not listed and
    // the result is false.
    if (depth >= kMaxDepth) return false;
    // closedir closes the descriptor given to fdopendir, so the list gets a duplicate and folderFd
    // stays open for the caller. The two share a read position, so folderFd must not have been
    // listed before.
    const int listFd = ::dup(folderFd);
    if (listFd < 0) return false;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return false;
    }
    bool done = true;
    while (const dirent* entry = ::readdir(list)) {
        if (isDot(entry->d_name)) continue;
        struct stat status {};
        // Looked up relative to folderFd, so renaming a folder above cannot lead elsewhere.
        if (::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            done = false;
            continue;
        }
        const bool isFolder = S_ISDIR(status.st_mode);
        if (!isFolder && !S_ISREG(status.st_mode)) continue;
        const HandleManager child(::openat(folderFd, entry->d_name, kOpenFlags | (isFolder ? O_DIRECTORY : 0)));
        struct stat opened {};
        // The inode and device must match those seen by fstatat; otherwise the entry was replaced
        // in between and is left untouched.
        if (child.get() < 0 || ::fstat(child.get(), &opened) != 0 || opened.st_ino != status.st_ino ||
            opened.st_dev != status.st_dev) {
            done = false;
            continue;
        }
        // Contents come before the folder itself, whose new owner and mode are set last.
        if (isFolder && !handOverEntries(child.get(), depth + 1)) done = false;
        if (!handOverOpened(child.get(), isFolder)) done = false;
    }
    ::closedir(list);
    return done;
}
