// The pieces of a TIFF file and of the camera raw formats built like one:
// the header, image file directories (IFDs) and their entries, read from a
// card range in the structure's byte order. Offsets in a structure count
// from its origin: the file's start, or a header of its own inside a maker
// note. Every position is checked against the range before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CardRange;

namespace Tiff {

constexpr uint64_t kHeaderSize = 8;
// Directories hold a few hundred entries at most; more is taken for chance bytes.
constexpr uint16_t kMaxEntries = 1000;
// Values read from one entry (strip and tile offsets, sub-IFD lists).
constexpr uint32_t kMaxValues = 1u << 20;

struct Header {
    bool bigEndian = false;
    uint32_t firstIfd = 0;
};

// The header at `bytes` ("II*\0" or "MM\0*", then the first IFD's offset,
// which lies past the header), or nothing.
std::optional<Header> parseHeader(const uint8_t* bytes, size_t length);

// Bytes per value of a field type; 0 for a type this reader does not know.
uint32_t typeSize(uint16_t type);

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t valueField = 0;  // the entry's last four bytes, as a number in the structure's byte order
    uint64_t valueAt = 0;     // range position of the value: inside the entry when it fits there

    uint64_t valueBytes() const { return uint64_t{count} * typeSize(type); }
    bool valueInEntry() const { return valueBytes() <= 4; }
};

struct Directory {
    std::vector<Entry> entries;
    uint64_t end = 0;       // range position one past the next-IFD field
    uint32_t nextIfd = 0;   // offset from the origin; 0 when the chain ends
};

class Structure {
public:
    Structure(CardRange& range, bool bigEndian, uint64_t origin) : range_(range), bigEndian_(bigEndian), origin_(origin)
    {
    }

    uint64_t origin() const { return origin_; }
    // The range position of an offset read from the structure.
    uint64_t positionOf(uint64_t offset) const { return origin_ + offset; }
    bool holds(uint64_t position, uint64_t length) const;

    enum class Read { Whole, PastRange, NotADirectory };
    // The directory at range position `at`: PastRange when its entries do
    // not all lie in the range, NotADirectory when its entry count is 0 or
    // above kMaxEntries or most of its entries have types nobody writes.
    Read directoryAt(uint64_t at, Directory& directory) const;
    // Whether the entry's value lies in the range.
    bool holdsValue(const Entry& entry) const { return holds(entry.valueAt, entry.valueBytes()); }
    // Whether a value of a believable count lies past the range: the file
    // goes on beyond it. A count above kMaxValues is damage instead.
    bool valueCutOff(const Entry& entry) const { return entry.count <= kMaxValues && !holdsValue(entry); }
    // The values of a SHORT, LONG or IFD entry; nothing for another type,
    // more than kMaxValues values, or values past the range.
    std::optional<std::vector<uint64_t>> integers(const Entry& entry) const;
    // An ASCII value up to its first NUL, at most 64 characters of it.
    std::string text(const Entry& entry) const;
    // A 2- or 4-byte number at `at` in the structure's byte order.
    uint32_t number(const uint8_t* at, size_t width) const;

private:
    CardRange& range_;
    bool bigEndian_;
    uint64_t origin_;
};

}  // namespace Tiff
