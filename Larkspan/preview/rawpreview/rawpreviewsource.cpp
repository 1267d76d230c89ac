#include "rawpreviewsource.h"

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
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, out + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool MemoryRawPreviewSource::readAt(uint64_t offset, void* buffer, size_t length)
{
    if (offset > size_ || length > size_ - offset) return false;
    if (length > 0) std::memcpy(buffer, data_ + offset, length);
    return true;
}
