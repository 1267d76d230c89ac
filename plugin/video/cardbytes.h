// The bytes of a candidate file as one run of offsets, read from the card
// in large pieces. The file may lie in several sector runs (a cluster chain);
// nothing outside the runs handed in is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SectorRun {
    uint64_t lba = 0;
    uint64_t count = 0;
};

class CardBytes {
public:
    // Bytes read from the card per call.
    static constexpr uint32_t kReadBytes = 64 * 1024;

    CardBytes(std::vector<SectorRun> runs, uint32_t sectorSize);

    // Bytes the runs hold.
    uint64_t size() const { return size_; }
    // `length` bytes at `offset` into `out`; false when they reach past the runs.
    bool read(uint64_t offset, uint8_t* out, size_t length);

private:
    void load(uint64_t offset);

    std::vector<SectorRun> runs_;
    uint32_t sectorSize_;
    uint64_t size_ = 0;
    std::vector<uint8_t> cache_;
    uint64_t cacheStart_ = 0;
    uint64_t cacheLength_ = 0;
};
