// One bit per sector of the card; a set bit marks free space that the AVCHD
// carver may read. Bit i lives in byte i / 8 under the mask 1 << (i % 8).
// Sector numbers are 64-bit: a card of 2^32 sectors or more is covered whole.
#pragma once

#include <cstdint>
#include <memory>

#include "lkspcommon/lkspexport.h"

class LKSP_AVCHD_EXPORT CSpaceBitmap {
public:
    static constexpr uint64_t kNotFound = UINT64_MAX;

    // An empty bitmap: every operation returns false.
    CSpaceBitmap();
    // `bits` bits, all set; 0 bits gives an empty bitmap. A failed
    // allocation raises code 8 rather than posing as an empty card.
    explicit CSpaceBitmap(uint64_t bits);
    ~CSpaceBitmap();
    CSpaceBitmap(const CSpaceBitmap&) = delete;
    CSpaceBitmap& operator=(const CSpaceBitmap&) = delete;

    uint64_t bitCount() const { return bits_; }

    // Set or clear `count` bits from `start`; false, with nothing changed,
    // when there is no buffer, count is 0 or the range runs past the end.
    bool BitOn(uint64_t start, uint64_t count);
    bool BitOff(uint64_t start, uint64_t count);
    // The first set bit at or after `start` (kNotFound when none is set up
    // to the end); false when there is no buffer or start is past the end.
    bool Search(uint64_t start, uint64_t* found) const;
    // The end of the set bits from `start`: the first clear bit at or after
    // it, or `limit` (or the end of the map) when none comes before; `start`
    // itself when it is not below the limit or there is no map.
    uint64_t SetRunEnd(uint64_t start, uint64_t limit) const;
    // True only when every bit of a non-empty range inside the map is set.
    bool IsValid(uint64_t start, uint64_t count) const;

private:
    bool inRange(uint64_t start, uint64_t count) const;
    bool BitSet(uint64_t start, uint64_t count, bool value);

    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t bits_ = 0;
    uint64_t bytes_ = 0;
};
