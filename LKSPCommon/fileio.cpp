#include "lkspcommon/fileio.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {
// Repeats `transfer(done)` (which moves bytes from `done` on) until `length`
// bytes moved, a call moved nothing or one failed other than by a signal.
template <typename Transfer>
IoResult transferAll(size_t length, Transfer transfer)
{
    IoResult result;
    while (result.done < length) {
        const ssize_t moved = transfer(result.done);
        if (moved < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        if (moved == 0) break;
        result.done += static_cast<size_t>(moved);
    }
    return result;
}
}  // namespace

IoResult readAll(int fd, uint8_t* buffer, size_t length, uint64_t offset)
{
    return transferAll(length, [&](size_t done) {
        return ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    });
}

IoResult readAll(int fd, uint8_t* buffer, size_t length)
{
    return transferAll(length, [&](size_t done) { return ::read(fd, buffer + done, length - done); });
}

IoResult writeAll(int fd, const uint8_t* data, size_t length, uint64_t offset)
{
    return transferAll(length, [&](size_t done) {
        return ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    });
}

IoResult writeAll(int fd, const uint8_t* data, size_t length)
{
    return transferAll(length, [&](size_t done) { return ::write(fd, data + done, length - done); });
}

bool overwriteAndSync(int fd, uint64_t size, const uint8_t* pattern, size_t patternBytes)
{
    if (patternBytes == 0) return false;
    for (uint64_t done = 0; done < size;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(patternBytes, size - done));
        if (writeAll(fd, pattern, length, done).done != length) return false;
        done += length;
    }
    return ::fdatasync(fd) == 0;
}

int renameNoReplace(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // No RENAME_NOREPLACE here (some FUSE file systems): a look first. The
    // callers rename inside folders that only they write to.
    struct stat existing {};
    if (::lstat(to, &existing) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from, to) == 0 ? 0 : errno;
}
