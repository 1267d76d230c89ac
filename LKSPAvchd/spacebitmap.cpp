/*
 * Keeps one bit per sector, lowest bit of each byte first, and answers range questions about them.
 * A new map has every bit set; BitOn and BitOff change ranges through BitSet, Search finds the
 * next set bit, SetRunEnd finds where a run of set bits stops, and IsValid tests a whole range.
 * Alternating Search and SetRunEnd walks the set runs in order. A map of zero bits has no buffer,
 * and the range and search calls then return false.
 */
#include "lkspavchd/spacebitmap.h"

#include <cstring>
#include <new>

#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "spacebitmap";
constexpr uint32_t kLineAllocate = 16;

// Mask of the bits [from, to) of one byte, 0 <= from < to <= 8.
uint8_t byteMask(unsigned from, unsigned to) { return static_cast<uint8_t>(((1u << to) - 1u) & ~((1u << from) - 1u)); }
}  // namespace

CSpaceBitmap::CSpaceBitmap() = default;

CSpaceBitmap::CSpaceBitmap(uint64_t bits)
{
    // The sizes are stored only after the allocation succeeded, so they never describe a buffer
    // that does not exist.
    if (bits == 0) return;
    const uint64_t bytes = (bits + 7) / 8;
    buffer_.reset(new (std::nothrow) uint8_t[bytes]);
    if (!buffer_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLineAllocate);
    std::memset(buffer_.get(), 0xFF, bytes);
    bits_ = bits;
    bytes_ = bytes;
}

CSpaceBitmap::~CSpaceBitmap() = default;

bool CSpaceBitmap::inRange(uint64_t start, uint64_t count) const
{
    // Comparing `count` with the room left avoids computing start + count, which could wrap;
    // testing `start` first keeps the subtraction from wrapping.
    return buffer_ && count != 0 && start < bits_ && count <= bits_ - start;
}

bool CSpaceBitmap::BitOn(uint64_t start, uint64_t count) { return BitSet(start, count, true); }

bool CSpaceBitmap::BitOff(uint64_t start, uint64_t count) { return BitSet(start, count, false); }

bool CSpaceBitmap::BitSet(uint64_t start, uint64_t count, bool value)
{
    if (!inRange(start, count)) return false;
    uint8_t* const map = buffer_.get();
    const uint64_t end = start + count;
    auto apply = [&](uint64_t byte, uint8_t mask) {
        if (value)
            map[byte] |= mask;
        else
            map[byte] &= static_cast<uint8_t>(~mask);
    };
    const uint64_t firstByte = start / 8;
    const uint64_t lastByte = (end - 1) / 8;
    if (firstByte == lastByte) {
        // The end is taken from the last bit, end - 1, so that a range closing on a byte boundary
        // yields 8 and not 0. Start 2 and count 3 give byteMask(2, 5) = 0x1C.
        apply(firstByte, byteMask(start % 8, static_cast<unsigned>((end - 1) % 8 + 1)));
        return true;
    }
    // The two edge bytes are masked to spare neighbouring bits; when they are adjacent, the fill
    // between them has length 0.
    apply(firstByte, byteMask(start % 8, 8));
    // Whole bytes inside the range are written at once.
    std::memset(map + firstByte + 1, value ? 0xFF : 0x00, lastByte - firstByte - 1);
    apply(lastByte, byteMask(0, static_cast<unsigned>((end - 1) % 8 + 1)));
    return true;
}

bool CSpaceBitmap::Search(uint64_t start, uint64_t* found) const
{
    // False means a bad start and leaves `found` untouched; a search that meets no set bit returns
    // true with kNotFound.
    if (!buffer_ || start >= bits_) return false;
    const uint8_t* const map = buffer_.get();
    uint64_t byte = start / 8;
    // Bits below `start` are masked out, or an earlier set bit in the same byte would be found.
    uint8_t bits = static_cast<uint8_t>(map[byte] & byteMask(start % 8, 8));
    // Cleared areas are skipped a byte (and where aligned, eight bytes) at a time.
    while (bits == 0) {
        ++byte;
        while (byte % 8 == 0 && byte + 8 <= bytes_) {
            uint64_t word;
            std::memcpy(&word, map + byte, sizeof word);
            if (word != 0) break;
            byte += 8;
        }
        if (byte >= bytes_) {
            *found = kNotFound;
            return true;
        }
        bits = map[byte];
    }
    // `bits` is not zero here, as __builtin_ctz requires. Padding bits behind the last valid one
    // stay set: a 10-bit map with all ten cleared still yields bit 10, which must become
    // kNotFound.
    const uint64_t bit = byte * 8 + static_cast<uint64_t>(__builtin_ctz(bits));
    *found = bit < bits_ ? bit : kNotFound;
    return true;
}

uint64_t CSpaceBitmap::SetRunEnd(uint64_t start, uint64_t limit) const
{
    // Clamping keeps the padding bits out of the run. The result is the first bit not in it, or
    // `start` itself when the run is empty.
    if (limit > bits_) limit = bits_;
    if (!buffer_ || start >= limit) return start;
    const uint8_t* const map = buffer_.get();
    uint64_t bit = start;
    // Bit by bit to a byte boundary, then whole set bytes at a time.
    while (bit < limit && bit % 8 != 0) {
        if ((map[bit / 8] & (1u << (bit % 8))) == 0) return bit;
        ++bit;
    }
    while (bit + 8 <= limit && map[bit / 8] == 0xFF) bit += 8;
    while (bit < limit && (map[bit / 8] & (1u << (bit % 8))) != 0) ++bit;
    // With bits 5 to 17 set, start 5 and limit 20, the steps reach 8 singly, 16 by a whole byte
    // and 18 singly.
    return bit;
}

bool CSpaceBitmap::IsValid(uint64_t start, uint64_t count) const
{
    // An empty range or one reaching past the map counts as not valid, the same answer as for a
    // cleared bit.
    if (!inRange(start, count)) return false;
    const uint8_t* const map = buffer_.get();
    const uint64_t end = start + count;
    const uint64_t firstByte = start / 8;
    const uint64_t lastByte = (end - 1) / 8;
    auto covers = [&](uint64_t byte, uint8_t mask) { return (map[byte] & mask) == mask; };
    if (firstByte == lastByte) return covers(firstByte, byteMask(start % 8, static_cast<unsigned>((end - 1) % 8 + 1)));
    if (!covers(firstByte, byteMask(start % 8, 8))) return false;
    for (uint64_t byte = firstByte + 1; byte < lastByte; ++byte)
        if (map[byte] != 0xFF) return false;
    return covers(lastByte, byteMask(0, static_cast<unsigned>((end - 1) % 8 + 1)));
}
