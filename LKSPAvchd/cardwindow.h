// A run of consecutive card sectors read with one request and kept, so that
// scans that step a sector or a packet at a time read the card in large runs.
#pragma once

#include <cstdint>
#include <vector>

class LkSectorStream;

class CardWindow {
public:
    // Holds up to `capacity` sectors of `bytesPerSector` bytes.
    CardWindow(LkSectorStream& stream, uint32_t bytesPerSector, uint32_t capacity);

    uint32_t capacity() const { return capacity_; }
    // Whether the sectors [lba, lba + count) are held.
    bool covers(uint64_t lba, uint64_t count) const;
    // Reads `count` sectors (at most the capacity) from `lba`, tolerating bad
    // sectors (they read as zeros). Holds only what the medium returned.
    void load(uint64_t lba, uint32_t count);
    // The bytes of a held sector.
    const uint8_t* sector(uint64_t lba) const;

private:
    LkSectorStream& stream_;
    const uint32_t bytesPerSector_;
    const uint32_t capacity_;
    std::vector<uint8_t> buffer_;
    uint64_t first_ = 0;
    uint64_t held_ = 0;
};
