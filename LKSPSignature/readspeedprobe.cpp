#include "readspeedprobe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "readspeedprobe";
constexpr uint32_t kLineRead = 40;
constexpr size_t kAlignment = 4096;  // direct I/O wants aligned buffers

struct FreeDeleter {
    void operator()(uint8_t* memory) const { std::free(memory); }
};

// Reads the first bytes of the card, past the page cache.
class CardReader {
public:
    CardReader(LkSectorStream& card, const std::string& drive, uint32_t bytesPerSector)
        : card_(card), bytesPerSector_(bytesPerSector)
    {
        buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(kAlignment, ReadSpeedProbe::kReadBytes)));
        if (!buffer_) throw std::bad_alloc();
        // O_NONBLOCK keeps the open of a fifo from waiting for a writer (it
        // changes nothing for a device or an image); only those two are read.
        file_ = HandleManager(::open(drive.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC | O_NONBLOCK));
        if (file_.get() < 0 && errno == EINVAL) {
            file_ = HandleManager(::open(drive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            dropCache_ = true;
        }
        struct stat info {};
        if (file_.get() >= 0 &&
            (::fstat(file_.get(), &info) != 0 || (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode))))
            throw LkIOException(LkError::NotSupported, kSource, kLineRead);
    }

    // Reads `count` sectors from sector 0; `defect` passes over sectors that
    // fail, through the sector stream: it splits the failed read down to the
    // unreadable sectors and remembers them, so that the probe's repeated
    // reads do not ask the card for them again.
    void read(uint32_t count, bool defect)
    {
        const uint32_t bytes = count * bytesPerSector_;
        if (defect) {
            card_.readDefect(buffer_.get(), bytes, 0, count);
            return;
        }
        if (file_.get() < 0) {
            card_.ReadSector(buffer_.get(), bytes, 0, count, false);
            return;
        }
        if (dropCache_) ::posix_fadvise(file_.get(), 0, bytes, POSIX_FADV_DONTNEED);
        readAt(buffer_.get(), bytes, 0);
    }

private:
    void readAt(uint8_t* buffer, size_t length, uint64_t offset)
    {
        IoResult read = readAll(file_.get(), buffer, length, offset);
        // A direct read the device refuses (an odd sector size) is retried
        // through the cache, dropped before each read.
        if (read.error == EINVAL && !dropCache_) {
            reopenCached();
            ::posix_fadvise(file_.get(), 0, static_cast<off_t>(length), POSIX_FADV_DONTNEED);
            read = readAll(file_.get(), buffer, length, offset);
        }
        if (read.error != 0) throw LkIOException(lkErrorFromErrno(read.error, true), kSource, kLineRead);
    }

    void reopenCached()
    {
        std::string path = "/proc/self/fd/" + std::to_string(file_.get());
        HandleManager reopened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (reopened.get() >= 0) file_ = std::move(reopened);
        dropCache_ = true;
    }

    LkSectorStream& card_;
    uint32_t bytesPerSector_;
    std::unique_ptr<uint8_t, FreeDeleter> buffer_;
    HandleManager file_;
    bool dropCache_ = false;
};

bool isDefect(uint32_t code)
{
    return code == LkError::InvalidFunction || code == LkError::InvalidData || code == LkError::SeekOnDevice;
}
}  // namespace

ReadSpeedProbe::ReadSpeedProbe(LkSectorStream& card, std::string drive, uint32_t bytesPerSector,
                               std::function<uint64_t()> tickCount)
    : card_(card), drive_(std::move(drive)), bytesPerSector_(bytesPerSector), tickCount_(std::move(tickCount))
{
}

uint64_t ReadSpeedProbe::measure()
{
    if (bytesPerSector_ == 0 || bytesPerSector_ > kReadBytes) return kFallbackSectors;
    const uint32_t chunk = kReadBytes / bytesPerSector_;
    CardReader reader(card_, drive_, bytesPerSector_);
    const uint64_t start = tickCount_();
    const uint64_t maxSectors = kMaxBytes / bytesPerSector_;
    uint64_t read = 0;
    uint64_t elapsed = 0;
    // Once the sectors failed, each later read passes over them rather than
    // failing on them again.
    bool defective = false;
    while ((elapsed = tickCount_() - start) <= kDurationMs) {
        if (read >= maxSectors) return read * kDurationMs / std::max<uint64_t>(elapsed, 1);
        try {
            reader.read(chunk, defective);
        } catch (const LkIOException& error) {
            if (defective || !isDefect(error.getErrorCode())) return kFallbackSectors;
            defective = true;
            try {
                reader.read(chunk, true);
            } catch (const LkIOException&) {
                return kFallbackSectors;
            }
        }
        read += chunk;
    }
    return read == 0 ? kFallbackSectors : read;
}
