// Measures how fast the card reads, for the rescue-time estimate: reads the
// first 64 KiB over and over for two seconds. The reads go through a
// descriptor of the probe's own that bypasses the page cache (O_DIRECT, or
// a drop of the cached pages before each read where the file system has no
// direct I/O), else every read after the first would come from memory. The
// card handed over is neither closed nor reopened, so workers reading it
// meanwhile are not disturbed. A drive that is no file or device (a test
// backend) is read through that card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class LkSectorStream;

class ReadSpeedProbe {
public:
    static constexpr uint32_t kReadBytes = 0x10000;
    static constexpr uint64_t kDurationMs = 2000;
    // The probe stops early once it has read this much (a fast card, or an
    // image the system caches despite everything), and reports the sectors
    // it would have read at that rate in its whole time.
    static constexpr uint64_t kMaxBytes = 256ull << 20;
    // The rate reported when the probe read nothing or failed.
    static constexpr uint64_t kFallbackSectors = 512;

    // `drive` is opened on its own for the direct reads; `card`, open on the
    // same drive, serves the reads that pass over unreadable sectors.
    ReadSpeedProbe(LkSectorStream& card, std::string drive, uint32_t bytesPerSector,
                   std::function<uint64_t()> tickCount);

    // Sectors read in the probe's time (or at the rate measured up to
    // kMaxBytes, over that time).
    uint64_t measure();

private:
    LkSectorStream& card_;
    std::string drive_;
    uint32_t bytesPerSector_;
    std::function<uint64_t()> tickCount_;
};
