/*
 * Gives exact, bounds-checked reads at an offset from a regular file or from the caller's memory,
 * checking ranges against a length fixed at construction.
 */
#include "rawpreviewsource.h"

#include "lkspcommon/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FileRawPreviewSource::FileRawPreviewSource(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

FileRawPreviewSource::~FileRawPreviewSource()
{
    if (fd_ >= 0) ::close(fd_);
}

bool FileRawPreviewSource::readAt(uint64_t offset, void* buffer, size_t length)
{
    // Subtracting after the first test cannot wrap, as offset + length could: with size 100,
    // offset 90 and length 20, 20 > 10 refuses the read.
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    return readAll(fd_, static_cast<uint8_t*>(buffer), length, offset).done == length;
}

bool MemoryRawPreviewSource::readAt(uint64_t offset, void* buffer, size_t length)
{
    if (offset > size_ || length > size_ - offset) return false;
    if (length > 0) std::memcpy(buffer, data_ + offset, length);
    return true;
}
