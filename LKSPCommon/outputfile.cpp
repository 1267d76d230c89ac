#include "outputfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "lkexception.h"

namespace {
constexpr mode_t kOwnerOnly = 0600;
}

uint32_t OutputFile::create(const std::string& path)
{
    handle_.close();
    position_ = 0;
    failed_ = false;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
    if (fd < 0) return lkErrorFromErrno(errno, false);
    handle_ = HandleManager(fd);
    return LkError::None;
}

uint32_t OutputFile::write(const uint8_t* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::pwrite(handle_.get(), data, length, static_cast<off_t>(position_));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            failed_ = true;
            // A write that stores nothing without an error means no space is left.
            return written == 0 ? LkError::DiskFull : lkErrorFromErrno(errno, false);
        }
        data += written;
        length -= static_cast<size_t>(written);
        position_ += static_cast<uint64_t>(written);
    }
    return LkError::None;
}

uint32_t OutputFile::readAt(uint8_t* data, size_t length, uint64_t offset)
{
    while (length > 0) {
        const ssize_t got = ::pread(handle_.get(), data, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            failed_ = true;
            return got == 0 ? LkError::HandleEof : lkErrorFromErrno(errno, false);
        }
        data += got;
        length -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return LkError::None;
}

uint32_t OutputFile::sync()
{
    return ::fdatasync(handle_.get()) == 0 ? LkError::None : lkErrorFromErrno(errno, false);
}

uint32_t OutputFile::close()
{
    return handle_.close() == 0 ? LkError::None : lkErrorFromErrno(errno, false);
}
