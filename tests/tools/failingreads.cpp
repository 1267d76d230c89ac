// Preloaded into lksp by the tests (LD_PRELOAD): reads of one image file fail
// with EIO, as reads of a failing card do, so that a whole `lksp rescue` meets
// the faults. LKSP_FAIL_IMAGE names the file; reads of it fail
//   LKSP_FAIL_AFTER=N        after the first N,
//   LKSP_FAIL_FROM=S         when they touch sector S (512 bytes) or a later one,
//   LKSP_FAIL_SECTORS=a,b,.. when they touch one of the sectors listed;
// LKSP_FAIL_DELAY_MS=N makes each failing read take N ms, as failing reads of
// real cards and readers do. LKSP_SHRINK_AT_SECTOR=S with LKSP_SHRINK_TO=B
// cuts the image file to B bytes just before the first read that touches
// sector S or a later one, as a card that shrinks during the run.
// LKSP_FAIL_COUNT_FILE receives, when the process ends, the number of reads of
// the image and, after it, the number of those that failed.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {
using PreadFunction = ssize_t (*)(int, void*, size_t, off_t);

struct Faults {
    bool active = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t failAfter = UINT64_MAX;
    uint64_t failFrom = UINT64_MAX;
    std::vector<uint64_t> sectors;
    std::chrono::milliseconds delay{0};
    std::string image;
    uint64_t shrinkAt = UINT64_MAX;
    uint64_t shrinkTo = 0;
    std::string countFile;

    Faults()
    {
        const char* image = std::getenv("LKSP_FAIL_IMAGE");
        struct stat info {};
        if (!image || ::stat(image, &info) != 0) return;
        active = true;
        device = info.st_dev;
        inode = info.st_ino;
        if (const char* after = std::getenv("LKSP_FAIL_AFTER")) failAfter = std::strtoull(after, nullptr, 10);
        if (const char* from = std::getenv("LKSP_FAIL_FROM")) failFrom = std::strtoull(from, nullptr, 10);
        if (const char* list = std::getenv("LKSP_FAIL_SECTORS")) {
            for (char* next = const_cast<char*>(list); *next;) {
                sectors.push_back(std::strtoull(next, &next, 10));
                if (*next == ',') ++next;
            }
        }
        if (const char* ms = std::getenv("LKSP_FAIL_DELAY_MS"))
            delay = std::chrono::milliseconds(std::strtoull(ms, nullptr, 10));
        this->image = image;
        if (const char* at = std::getenv("LKSP_SHRINK_AT_SECTOR")) shrinkAt = std::strtoull(at, nullptr, 10);
        if (const char* to = std::getenv("LKSP_SHRINK_TO")) shrinkTo = std::strtoull(to, nullptr, 10);
        if (const char* file = std::getenv("LKSP_FAIL_COUNT_FILE")) countFile = file;
    }
};

const Faults& faults()
{
    // Never destroyed: the count is written after static objects are gone.
    static const Faults* const instance = new Faults();
    return *instance;
}

std::atomic<uint64_t> imageReads{0};
std::atomic<uint64_t> failedReads{0};
std::atomic<bool> shrunk{false};

bool fails(int fd, size_t count, off_t offset)
{
    const Faults& f = faults();
    if (!f.active) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_dev != f.device || info.st_ino != f.inode) return false;
    if (imageReads.fetch_add(1) >= f.failAfter) return true;
    const uint64_t first = static_cast<uint64_t>(offset) / 512;
    const uint64_t end = (static_cast<uint64_t>(offset) + count + 511) / 512;
    if (end > f.shrinkAt && !shrunk.exchange(true) && ::truncate(f.image.c_str(), static_cast<off_t>(f.shrinkTo)) != 0)
        std::perror("failingreads: truncate");
    if (end > f.failFrom) return true;
    for (const uint64_t sector : f.sectors)
        if (sector >= first && sector < end) return true;
    return false;
}

ssize_t faultyRead(PreadFunction real, int fd, void* buffer, size_t count, off_t offset)
{
    if (fails(fd, count, offset)) {
        failedReads.fetch_add(1);
        std::this_thread::sleep_for(faults().delay);
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

__attribute__((destructor)) void writeCount()
{
    const Faults& f = faults();
    if (f.countFile.empty()) return;
    if (std::FILE* file = std::fopen(f.countFile.c_str(), "w")) {
        std::fprintf(file, "%llu %llu\n", static_cast<unsigned long long>(imageReads.load()),
                     static_cast<unsigned long long>(failedReads.load()));
        std::fclose(file);
    }
}
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t pread(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread"));
    return faultyRead(real, fd, buffer, count, offset);
}

extern "C" __attribute__((visibility("default"))) ssize_t pread64(int fd, void* buffer, size_t count, off_t offset)
{
    static const auto real = reinterpret_cast<PreadFunction>(::dlsym(RTLD_NEXT, "pread64"));
    return faultyRead(real, fd, buffer, count, offset);
}
