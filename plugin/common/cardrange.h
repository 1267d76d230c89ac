// The bytes a candidate file may span on the card: the sector runs it may
// occupy, in file order, from `byteOffset` into the first sector. Reads go
// through a window of up to 64 KiB that may cross runs, so that a format
// walk asking for a few bytes at a time costs one card read per window, and
// nothing outside the runs is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct SectorRun {
    uint64_t firstLba = 0;
    uint64_t sectors = 0;
};

class LkSectorStream;

class CardRange {
public:
    static constexpr uint64_t kWindowBytes = 64 * 1024;

    // The runs are read from `card`. `stopRequested` is asked before every
    // card read; once it answers true every read that needs the card fails.
    CardRange(LkSectorStream& card, std::vector<SectorRun> runs, uint32_t sectorSize, uint64_t byteOffset,
              std::function<bool()> stopRequested);

    // Bytes from the candidate's start to the end of the runs.
    uint64_t size() const { return size_; }
    bool stopRequested() const { return stopRequested_ && stopRequested_(); }

    // Copies `length` bytes from `offset`; false when they do not all lie in
    // the range, the card could not give them, or the search was cancelled.
    bool read(uint64_t offset, uint8_t* out, size_t length);
    // The byte at `offset`, or -1 where read would fail.
    int byteAt(uint64_t offset)
    {
        const uint64_t at = offset + byteOffset_;
        if (at >= windowStart_ && at - windowStart_ < window_.size()) return window_[at - windowStart_];
        return load(offset) ? window_[at - windowStart_] : -1;
    }
    // The bytes from `offset` that the window holds (at least one), or null
    // where read would fail.
    const uint8_t* view(uint64_t offset, size_t& length);

private:
    bool load(uint64_t offset);

    LkSectorStream& card_;
    std::vector<SectorRun> runs_;
    std::vector<uint64_t> runStarts_;  // byte position of each run from the first run's first sector
    uint32_t sectorSize_;
    uint64_t byteOffset_;
    std::function<bool()> stopRequested_;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;  // byte position of window_[0], counted like runStarts_
};
