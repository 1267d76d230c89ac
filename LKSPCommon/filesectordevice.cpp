#include "filesectordevice.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lkspcommon/fileio.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "lksectorstream";
constexpr uint32_t kLineOpen = 31;
constexpr uint32_t kLineStat = 36;
constexpr uint32_t kLineKind = 41;
constexpr uint32_t kLineGeometry = 47;
constexpr uint32_t kLineRead = 66;
constexpr uint32_t kLineWriteOpen = 83;
constexpr uint32_t kLineWrite = 98;

[[noreturn]] void throwErrno(int error, bool reading, uint32_t line)
{
    throw LkIOException(lkErrorFromErrno(error, reading), kSource, line);
}

[[noreturn]] void throwErrno(bool reading, uint32_t line) { throwErrno(errno, reading, line); }
}  // namespace

FileSectorDevice::FileSectorDevice(const std::string& path) : path_(path)
{
    // O_NONBLOCK: the open of a fifo would wait for a writer; only block
    // devices and image files are media, anything else is refused below.
    readHandle_ = HandleManager(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (readHandle_.get() < 0) throwErrno(true, kLineOpen);

    struct stat info {};
    if (::fstat(readHandle_.get(), &info) != 0) throwErrno(true, kLineStat);
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode))
        throw LkIOException(LkError::NotSupported, kSource, kLineKind);
    const int flags = ::fcntl(readHandle_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(readHandle_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) throwErrno(true, kLineStat);

    if (S_ISBLK(info.st_mode)) {
        blockDevice_ = true;
        int logicalSectorSize = 0;
        uint64_t bytes = 0;
        if (::ioctl(readHandle_.get(), BLKSSZGET, &logicalSectorSize) != 0 ||
            ::ioctl(readHandle_.get(), BLKGETSIZE64, &bytes) != 0 || logicalSectorSize <= 0)
            throwErrno(true, kLineGeometry);
        sectorSize_ = static_cast<uint32_t>(logicalSectorSize);
        sectorCount_ = bytes / sectorSize_;
    } else {
        // An image file is taken at the working sector size; a tail shorter
        // than one sector is not part of the medium.
        sectorSize_ = LkSectorStream::kWorkingSectorSize;
        sectorCount_ = static_cast<uint64_t>(info.st_size) / sectorSize_;
    }
}

size_t FileSectorDevice::readAt(uint8_t* buffer, size_t length, uint64_t offset)
{
    const IoResult read = readAll(readHandle_.get(), buffer, length, offset);
    if (read.error != 0) throwErrno(read.error, true, kLineRead);
    return read.done;  // short when the medium ended early
}

int FileSectorDevice::writeHandle()
{
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (writeHandle_.get() < 0) {
        // O_EXCL on a block device fails while the device is mounted, so a
        // card in use by the system is never written behind its back.
        const int flags = O_RDWR | O_CLOEXEC | (blockDevice_ ? O_EXCL : 0);
        writeHandle_ = HandleManager(::open(path_.c_str(), flags));
        if (writeHandle_.get() < 0) throwErrno(false, kLineWriteOpen);
    }
    return writeHandle_.get();
}

void FileSectorDevice::writeAt(const uint8_t* buffer, size_t length, uint64_t offset)
{
    const int handle = writeHandle();
    const IoResult written = writeAll(handle, buffer, length, offset);
    if (written.error != 0) throwErrno(written.error, false, kLineWrite);
    if (written.done < length) throw LkIOException(LkError::WriteFault, kSource, kLineWrite);
    if (::fdatasync(handle) != 0) throwErrno(false, kLineWrite);
}
