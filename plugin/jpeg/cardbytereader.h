// Bytes of a file that lies on the card in one or more runs of sectors (a
// range of LBAs, or the clusters of a chain), read in large windows. Nothing
// outside the runs is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct SectorRun {
    uint64_t firstLba = 0;
    uint64_t sectors = 0;
};

class CardByteReader {
public:
    // `cancelled` is asked before each read of the card; once it answers
    // true the reader behaves as if the data had ended.
    CardByteReader(std::vector<SectorRun> runs, uint32_t sectorSize, std::function<bool()> cancelled);

    // Bytes the runs hold.
    uint64_t size() const { return size_; }
    // The byte at `position`, or -1 past the end (or after a cancel).
    int byteAt(uint64_t position)
    {
        if (position >= windowStart_ && position - windowStart_ < window_.size())
            return window_[position - windowStart_];
        return load(position) ? window_[position - windowStart_] : -1;
    }
    // The bytes from `position` that the current window holds (at least one),
    // or null past the end (or after a cancel).
    const uint8_t* view(uint64_t position, size_t& length);

private:
    static constexpr uint64_t kWindowSectors = 128;  // 64 KiB of 512-byte sectors

    bool load(uint64_t position);

    std::vector<SectorRun> runs_;
    uint32_t sectorSize_;
    std::function<bool()> cancelled_;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
};
