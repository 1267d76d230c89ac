// The plug-ins' rules over the TIFF directory reader: a structure read
// from a card range, whose directories count only when they look like
// directories, whose values count only where they lie in the range, and
// whose walk asks for no more than a file of a few hundred entries needs.
// Every position is checked against the range before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cardrange.h"
#include "tiffdirectory.h"

namespace Tiff {

// Directories hold a few hundred entries at most; more is taken for chance bytes.
constexpr uint16_t kMaxEntries = 1000;
// Values read from one entry (strip and tile offsets, sub-IFD lists).
constexpr uint32_t kMaxValues = 1u << 20;

// The header at `bytes`, whose first IFD lies past the header, or nothing.
std::optional<Header> parseHeader(const uint8_t* bytes, size_t length);

class Structure {
public:
    Structure(CardRange& range, ByteOrder order, uint64_t origin)
        : range_(range),
          reader_([&range](uint64_t at, uint8_t* out, size_t length) { return range.read(at, out, length); }, order,
                  origin)
    {
    }

    uint64_t origin() const { return reader_.origin(); }
    // The range position of an offset read from the structure.
    uint64_t positionOf(uint64_t offset) const { return reader_.positionOf(offset); }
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
    uint32_t number(const uint8_t* at, size_t width) const { return reader_.number(at, width); }

private:
    CardRange& range_;
    DirectoryReader reader_;
};

}  // namespace Tiff
