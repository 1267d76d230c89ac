#include "tiffstructure.h"

#include <algorithm>
#include <array>

#include "byteorder.h"
#include "cardrange.h"

namespace Tiff {
namespace {
constexpr size_t kEntrySize = 12;
constexpr uint64_t kMaxText = 64;

enum FieldType : uint16_t {
    kByte = 1, kAscii, kShort, kLong, kRational, kSignedByte, kUndefined, kSignedShort, kSignedLong,
    kSignedRational, kFloat, kDouble, kIfd
};
}  // namespace

std::optional<Header> parseHeader(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < kHeaderSize) return std::nullopt;
    Header header;
    if (bytes[0] == 'I' && bytes[1] == 'I' && readLE16(bytes + 2) == 42) {
        header.firstIfd = readLE32(bytes + 4);
    } else if (bytes[0] == 'M' && bytes[1] == 'M' && readBE16(bytes + 2) == 42) {
        header.bigEndian = true;
        header.firstIfd = readBE32(bytes + 4);
    } else {
        return std::nullopt;
    }
    if (header.firstIfd < kHeaderSize) return std::nullopt;
    return header;
}

uint32_t typeSize(uint16_t type)
{
    switch (type) {
    case kByte: case kAscii: case kSignedByte: case kUndefined: return 1;
    case kShort: case kSignedShort: return 2;
    case kLong: case kSignedLong: case kFloat: case kIfd: return 4;
    case kRational: case kSignedRational: case kDouble: return 8;
    default: return 0;
    }
}

bool Structure::holds(uint64_t position, uint64_t length) const
{
    return position <= range_.size() && length <= range_.size() - position;
}

uint32_t Structure::number(const uint8_t* at, size_t width) const
{
    if (width == 2) return bigEndian_ ? readBE16(at) : readLE16(at);
    return bigEndian_ ? readBE32(at) : readLE32(at);
}

Structure::Read Structure::directoryAt(uint64_t at, Directory& directory) const
{
    std::array<uint8_t, 2> countBytes{};
    if (!holds(at, 2) || !range_.read(at, countBytes.data(), countBytes.size())) return Read::PastRange;
    const uint32_t count = number(countBytes.data(), 2);
    const uint64_t bytes = 2 + count * uint64_t{kEntrySize} + 4;
    if (count == 0 || count > kMaxEntries) return Read::NotADirectory;
    std::vector<uint8_t> raw(static_cast<size_t>(bytes - 2));
    if (!holds(at, bytes) || !range_.read(at + 2, raw.data(), raw.size())) return Read::PastRange;

    size_t knownTypes = 0;
    directory = Directory{};
    directory.end = at + bytes;
    directory.nextIfd = number(raw.data() + count * kEntrySize, 4);
    directory.entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* field = raw.data() + i * kEntrySize;
        Entry entry;
        entry.tag = static_cast<uint16_t>(number(field, 2));
        entry.type = static_cast<uint16_t>(number(field + 2, 2));
        entry.count = number(field + 4, 4);
        entry.valueField = number(field + 8, 4);
        entry.valueAt = entry.valueInEntry() ? at + 2 + i * kEntrySize + 8 : positionOf(entry.valueField);
        if (typeSize(entry.type) != 0) ++knownTypes;
        directory.entries.push_back(entry);
    }
    return knownTypes * 2 >= count ? Read::Whole : Read::NotADirectory;
}

std::optional<std::vector<uint64_t>> Structure::integers(const Entry& entry) const
{
    const uint32_t width = typeSize(entry.type);
    if (!(entry.type == kShort || entry.type == kLong || entry.type == kIfd) || entry.count > kMaxValues ||
        !holdsValue(entry))
        return std::nullopt;
    std::vector<uint8_t> raw(static_cast<size_t>(entry.valueBytes()));
    if (!range_.read(entry.valueAt, raw.data(), raw.size())) return std::nullopt;
    std::vector<uint64_t> values(entry.count);
    for (uint32_t i = 0; i < entry.count; ++i) values[i] = number(raw.data() + size_t{i} * width, width);
    return values;
}

std::string Structure::text(const Entry& entry) const
{
    if (entry.type != kAscii) return {};
    const uint64_t length = std::min<uint64_t>(entry.count, kMaxText);
    std::string value(static_cast<size_t>(length), '\0');
    if (!holds(entry.valueAt, length) ||
        !range_.read(entry.valueAt, reinterpret_cast<uint8_t*>(value.data()), value.size()))
        return {};
    value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
    return value;
}

}  // namespace Tiff
