#include "outputfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileio.h"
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
    const IoResult written = writeAll(handle_.get(), data, length, position_);
    position_ += written.done;
    if (written.done < length) {
        failed_ = true;
        // A write that stores nothing without an error means no space is left.
        return written.error == 0 ? LkError::DiskFull : lkErrorFromErrno(written.error, false);
    }
    return LkError::None;
}

uint32_t OutputFile::readAt(uint8_t* data, size_t length, uint64_t offset)
{
    const IoResult read = readAll(handle_.get(), data, length, offset);
    if (read.done < length) {
        failed_ = true;
        return read.error == 0 ? LkError::HandleEof : lkErrorFromErrno(read.error, false);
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
