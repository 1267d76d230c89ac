/*
 * Creates a fresh file in a folder and appends bytes to it, counting them in size_. Failures that
 * cannot be passed over are raised as LkIOException with the line number the caller gave.
 */
#include "signaturearchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fileformatrescuelines.h"
#include "lkexception.h"

SignatureArchive::SignatureArchive(const std::string& folder, const std::string& name, uint32_t createLine)
    : name_(name)
{
    const std::string path = (std::filesystem::path(folder) / name).string();
    // A missing old file is fine; any other failure to remove it ends here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, createLine);
    // O_EXCL makes the open fail if the name exists again after the unlink, so an existing file is
    // not written to.
    file_ = HandleManager(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file_.get() < 0) throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, createLine);
}

void SignatureArchive::append(const uint8_t* data, uint64_t length, uint32_t line)
{
    while (length > 0) {
        const ssize_t written = ::write(file_.get(), data, length);
        if (written < 0 && errno == EINTR) continue;
        // A write may take only part: with 60 of 100 bytes taken, the loop goes round for the
        // other 40. A result of zero sets no errno, so it is reported as a full disk.
        if (written <= 0)
            throw LkIOException(written < 0 ? lkErrorFromErrno(errno, false) : LkError::DiskFull,
                                kFileFormatRescueSource, line);
        data += written;
        length -= static_cast<uint64_t>(written);
        size_ += static_cast<uint64_t>(written);
    }
}

void SignatureArchive::close(uint32_t line)
{
    if (file_.close() != 0) throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, line);
}
