// The pieces of a TIFF structure: the header, image file directories (IFDs)
// and their entries, read in the structure's byte order from any source of
// bytes (a card range, a file, memory). Offsets in a structure count from its origin: the file's start,
// or a header of its own inside a maker note or a JPEG segment. What a
// reader makes of the directories (which to follow, what a damaged one
// means, how much work a file may ask for) is the caller's own rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "lkspcommon/fieldview.h"

namespace Tiff {

// Copies exactly `length` bytes from source position `at`; false when they
// are not all there.
using ReadBytes = std::function<bool(uint64_t at, uint8_t* out, size_t length)>;

constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 12;

enum FieldType : uint16_t {
    kByte = 1,
    kAscii,
    kShort,
    kLong,
    kRational,
    kSignedByte,
    kUndefined,
    kSignedShort,
    kSignedLong,
    kSignedRational,
    kFloat,
    kDouble,
    kIfd
};

// Bytes per value of a field type; 0 for a type this reader does not know.
uint32_t typeSize(uint16_t type);

struct Header {
    ByteOrder order = ByteOrder::Little;
    uint32_t firstIfd = 0;  // offset from the header; not checked here
};

// "II" and 42 little-endian, or "MM" and 42 big-endian, then the first IFD's offset.
std::optional<Header> decodeHeader(FieldView<kHeaderSize> bytes);

struct Entry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t valueField = 0;               // the entry's last four bytes, as a number
    std::array<uint8_t, 4> inlineValue{};  // the same four bytes as they stand
    uint64_t valueAt = 0;                  // source position of the value: inside the entry when it fits there

    uint64_t valueBytes() const { return uint64_t{count} * typeSize(type); }
    bool valueInEntry() const { return valueBytes() <= inlineValue.size(); }
};

struct Directory {
    std::vector<Entry> entries;
    uint64_t end = 0;      // source position one past the next-IFD field
    uint32_t nextIfd = 0;  // offset from the origin; 0 when the chain ends
};

class DirectoryReader {
public:
    DirectoryReader(ReadBytes read, ByteOrder order, uint64_t origin)
        : read_(std::move(read)), order_(order), origin_(origin)
    {
    }

    ByteOrder order() const { return order_; }
    uint64_t origin() const { return origin_; }
    // The source position of an offset read from the structure.
    uint64_t positionOf(uint64_t offset) const { return origin_ + offset; }

    // The entry count of the directory at source position `at`, or nothing
    // when its two bytes cannot be read.
    std::optional<uint16_t> entryCount(uint64_t at) const;
    // The `count` entries after the count at `at` and the next-IFD offset;
    // false when they cannot all be read.
    bool readEntries(uint64_t at, uint16_t count, Directory& directory) const;
    // `length` bytes of the entry's value from byte `skip` of it: from the
    // entry itself when the value fits there, else from the source.
    bool valueBytes(const Entry& entry, uint64_t skip, uint8_t* out, size_t length) const;
    // Values first .. first + wanted - 1 of a SHORT, LONG or IFD entry (as
    // far as its count reaches); nothing for another type or when the
    // values cannot be read.
    std::optional<std::vector<uint32_t>> integers(const Entry& entry, uint64_t first, uint64_t wanted) const;
    // A 2- or 4-byte number at `at` in the structure's byte order.
    uint32_t number(const uint8_t* at, size_t width) const;

private:
    ReadBytes read_;
    ByteOrder order_;
    uint64_t origin_;
};

}  // namespace Tiff
