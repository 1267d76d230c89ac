/*
 * Writes found data to one freshly created file and counts the bytes, so that size() before an
 * append is the offset where the new data will begin. Failures are raised with the source line the
 * caller passes.
 */
#include "signaturearchive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fileformatrescuelines.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"

SignatureArchive::SignatureArchive(const std::string& folder, const std::string& name, uint32_t createLine)
    : name_(name)
{
    const std::string path = (std::filesystem::path(folder) / name).string();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, createLine);
    // O_EXCL makes the open fail if the name exists again after the unlink, rather than reuse that
    // file.
    file_ = HandleManager(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file_.get() < 0) throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, createLine);
}

void SignatureArchive::append(const uint8_t* data, uint64_t length, uint32_t line)
{
    const IoResult written = writeAll(file_.get(), data, length);
    // Counted before the check, so size() includes the part of a failed write that reached the
    // file.
    size_ += written.done;
    if (written.done < length)
        throw LkIOException(written.error != 0 ? lkErrorFromErrno(written.error, false) : LkError::DiskFull,
                            kFileFormatRescueSource, line);
}

void SignatureArchive::close(uint32_t line)
{
    if (file_.close() != 0) throw LkIOException(lkErrorFromErrno(errno, false), kFileFormatRescueSource, line);
}
