// The card's sectors that carved streams take, kept as merged sector ranges:
// the check of the FAT finds asks whether a find's clusters meet a carved
// stream, and a list of ranges answers that in memory that grows with the
// streams found, not with the card (a bitmap of the card would be one bit
// per sector beside the carver's own).
#pragma once

#include <cstdint>

#include "lkspcommon/sectorranges.h"

class CarvedSectors {
public:
    // A card of `sectors` sectors, nothing carved yet.
    explicit CarvedSectors(uint64_t sectors) : sectors_(sectors) {}

    uint64_t sectorCount() const { return sectors_; }
    // Marks `count` sectors from `start` as carved, as far as the card
    // reaches; a range that starts past the card changes nothing.
    void add(uint64_t start, uint64_t count);
    // True only when a non-empty range lies inside the card and none of its
    // sectors is carved.
    bool isUncarved(uint64_t start, uint64_t count) const;
    // The sectors added since the last call (the sectors of one carved
    // stream, taken when it is listed); they stay carved.
    SectorRanges takeLatest();

private:
    uint64_t sectors_;
    SectorRanges carved_;
    SectorRanges latest_;
};
