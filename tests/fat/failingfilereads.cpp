/*
 * Puts its own pread and pread64 in front of the C library's and answers EIO for one file chosen
 * by its path. The constructor stores the resolved path under the mutex and only then sets the
 * flag. Each intercepted call looks at the flag first, then compares the path its descriptor is
 * open on.
 */
#include "failingfilereads.h"

#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace {
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);

std::atomic<bool> armed{false};
std::mutex pathMutex;
std::string failingPath;  // with links resolved, as /proc/self/fd names it

// Whether `fd` is open on the failing file.
bool failsOn(int fd)
{
    if (!armed) return false;
    char link[PATH_MAX];
    const std::string fdPath = "/proc/self/fd/" + std::to_string(fd);
    // readlink cuts a long target short without an error, so a length equal to the buffer size may
    // be a truncated path and counts as no match.
    const ssize_t length = ::readlink(fdPath.c_str(), link, sizeof link);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof link) return false;
    const std::lock_guard<std::mutex> lock(pathMutex);
    return failingPath == std::string_view(link, static_cast<size_t>(length));
}

ssize_t readOrFail(PreadFunction real, int fd, void* buffer, size_t count, off_t offset)
{
    if (failsOn(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}
}  // namespace

FailingFileReads::FailingFileReads(const std::string& path)
{
    {
        const std::lock_guard<std::mutex> lock(pathMutex);
        failingPath = std::filesystem::weakly_canonical(path).string();
    }
    armed = true;
}

FailingFileReads::~FailingFileReads() { armed = false; }

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    // RTLD_NEXT looks for the definition after this one in the search order; calling pread by name
    // here would recurse.
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread"));
    return readOrFail(real, fd, buffer, count, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread64"));
    return readOrFail(real, fd, buffer, count, offset);
}
