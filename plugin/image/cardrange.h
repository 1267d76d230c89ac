// A found file's possible extent on the card, read as one run of bytes: the
// sector runs it may occupy, in file order. Reads go through a 64 KiB window
// so that walking a file's small headers costs one card read per window, and
// nothing outside the runs is ever read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class CardRange {
public:
    struct Run {
        uint64_t firstLba = 0;
        uint64_t sectors = 0;
    };

    // `stopRequested` is asked before every card read; a true answer fails the read.
    CardRange(std::vector<Run> runs, uint32_t sectorSize, std::function<bool()> stopRequested);

    uint64_t size() const { return size_; }
    // Copies `length` bytes from `offset`; false when they do not all lie in
    // the range or the search was cancelled.
    bool read(uint64_t offset, uint8_t* out, size_t length);

private:
    static constexpr uint64_t kWindowBytes = 64 * 1024;

    bool loadWindow(uint64_t offset);

    std::vector<Run> runs_;
    std::vector<uint64_t> runStarts_;  // byte offset of each run in the range
    uint32_t sectorSize_;
    uint64_t size_ = 0;
    std::function<bool()> stopRequested_;
    std::vector<uint8_t> window_;
    uint64_t windowStart_ = 0;
};
