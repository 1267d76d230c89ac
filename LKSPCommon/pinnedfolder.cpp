/*
 * Keeps a folder open by descriptor under an exclusive lock and names its contents through that
 * descriptor, so the paths still lead to the same folder after a rename. Either open or makeInside
 * must succeed first, as the other methods work from handle_. Both return 0 or an errno value.
 */
#include "lkspcommon/pinnedfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }
}  // namespace

int PinnedFolder::takeLock()
{
    // LOCK_NB makes a folder locked elsewhere fail at once instead of waiting.
    if (::flock(handle_.get(), LOCK_EX | LOCK_NB) == 0) return 0;
    // Saved first, because closing may change errno.
    const int error = errno;
    handle_.close();
    return error;
}

int PinnedFolder::open(const std::string& path)
{
    handle_ = HandleManager(::open(path.c_str(), kFolderFlags));
    if (handle_.get() < 0) return errno;
    return takeLock();
}

int PinnedFolder::makeInside(int parent, const std::string& name, mode_t mode)
{
    // An existing name fails with EEXIST, so a folder already there is not taken over.
    if (::mkdirat(parent, name.c_str(), mode) != 0) return errno;
    handle_ = HandleManager(::openat(parent, name.c_str(), kFolderFlags));
    if (handle_.get() < 0) return errno;
    return takeLock();
}

std::string PinnedFolder::pathOf(const std::string& relative) const
{
    std::string path = "/proc/self/fd/" + std::to_string(handle_.get());
    if (!relative.empty()) path += "/" + relative;
    return path;
}

bool PinnedFolder::isInside(const std::string& path, std::string& relative) const
{
    // The closing slash keeps descriptor 1 from matching "/proc/self/fd/12/a".
    const std::string prefix = pathOf() + "/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    relative = path.substr(prefix.size());
    return true;
}

bool PinnedFolder::isEmpty() const
{
    // Opened anew rather than duplicated, since a duplicate would share its read position with
    // handle_.
    const int listFd = ::openat(handle_.get(), ".", kFolderFlags);
    if (listFd < 0) return false;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return false;
    }
    bool empty = true;
    // readdir returns null both at the end and on error; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(list))
        if (!isDotEntry(entry->d_name)) {
            empty = false;
            break;
        }
    if (errno != 0) empty = false;
    ::closedir(list);
    return empty;
}

std::string PinnedFolder::currentPath() const
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(pathOf().c_str(), target, sizeof target - 1);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}
