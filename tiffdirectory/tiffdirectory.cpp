/*
 * Decodes TIFF headers and directories from bytes that a caller's read function supplies.
 * decodeHeader settles the byte order a DirectoryReader works in; entryCount gives the count that
 * readEntries needs, and the entries it fills go back into valueBytes or integers to fetch their
 * values. The reader keeps no position between calls, and failed reads come back as false or an
 * empty optional.
 */
#include "tiffdirectory.h"

#include <algorithm>

namespace Tiff {
namespace {
constexpr uint16_t kMagic = 42;
// Offsets of the header's and an entry's fields.
constexpr size_t kMagicAt = 2;
constexpr size_t kFirstIfdAt = 4;
constexpr size_t kTagAt = 0;
constexpr size_t kTypeAt = 2;
constexpr size_t kCountAt = 4;
constexpr size_t kValueAt = 8;
constexpr size_t kCountSize = 2;
constexpr size_t kNextIfdSize = 4;

// Leaves valueAt at 0, since that depends on where the entry lies; readEntries fills it in. The
// raw bytes are kept beside the number because a short value uses only the first two: big-endian
// 00 05 00 00 is 5 as a SHORT but 0x00050000 in valueField.
Entry decodeEntry(FieldView<kEntrySize> bytes, ByteOrder order)
{
    Entry entry;
    entry.tag = field<uint16_t, kTagAt>(bytes, order);
    entry.type = field<uint16_t, kTypeAt>(bytes, order);
    entry.count = field<uint32_t, kCountAt>(bytes, order);
    entry.valueField = field<uint32_t, kValueAt>(bytes, order);
    std::copy_n(bytes.begin() + kValueAt, entry.inlineValue.size(), entry.inlineValue.begin());
    return entry;
}
}  // namespace

uint32_t typeSize(uint16_t type)
{
    switch (type) {
    case kByte:
    case kAscii:
    case kSignedByte:
    case kUndefined: return 1;
    case kShort:
    case kSignedShort: return 2;
    case kLong:
    case kSignedLong:
    case kFloat:
    case kIfd: return 4;
    case kRational:
    case kSignedRational:
    case kDouble: return 8;
    // Size 0 makes the whole value 0 bytes long, so valueBytes refuses to copy anything from such
    // an entry.
    default: return 0;
    }
}

std::optional<Header> decodeHeader(FieldView<kHeaderSize> bytes)
{
    Header header;
    if (bytes[0] == 'I' && bytes[1] == 'I')
        header.order = ByteOrder::Little;
    else if (bytes[0] == 'M' && bytes[1] == 'M')
        header.order = ByteOrder::Big;
    else
        return std::nullopt;
    // Read in the order just chosen, so the mark and the number must agree: "MM" followed by 2A 00
    // gives 10752 and is refused.
    if (field<uint16_t, kMagicAt>(bytes, header.order) != kMagic) return std::nullopt;
    header.firstIfd = field<uint32_t, kFirstIfdAt>(bytes, header.order);
    return header;
}

uint32_t DirectoryReader::number(const uint8_t* at, size_t width) const
{
    if (width == 2) return field<uint16_t, 0>(viewAt<2>(at), order_);
    return field<uint32_t, 0>(viewAt<4>(at), order_);
}

std::optional<uint16_t> DirectoryReader::entryCount(uint64_t at) const
{
    std::array<uint8_t, kCountSize> bytes{};
    if (!read_(at, bytes.data(), bytes.size())) return std::nullopt;
    return field<uint16_t, 0>(bytes, order_);
}

bool DirectoryReader::readEntries(uint64_t at, uint16_t count, Directory& directory) const
{
    // One read covers the entries and the next-IFD offset, 2 * 12 + 4 = 28 bytes for two entries.
    // If it fails, the caller's directory is left untouched.
    std::vector<uint8_t> raw(size_t{count} * kEntrySize + kNextIfdSize);
    if (!read_(at + kCountSize, raw.data(), raw.size())) return false;
    directory = Directory{};
    directory.end = at + kCountSize + raw.size();
    directory.nextIfd = field<uint32_t, 0>(viewAt<kNextIfdSize>(raw.data() + size_t{count} * kEntrySize), order_);
    directory.entries.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        Entry entry = decodeEntry(viewAt<kEntrySize>(raw.data() + i * kEntrySize), order_);
        // For the second entry of a directory at 8, an inline value lies at 8 + 2 + 12 + 8 = 30.
        entry.valueAt =
            entry.valueInEntry() ? at + kCountSize + i * kEntrySize + kValueAt : positionOf(entry.valueField);
        directory.entries.push_back(entry);
    }
    return true;
}

bool DirectoryReader::valueBytes(const Entry& entry, uint64_t skip, uint8_t* out, size_t length) const
{
    const uint64_t total = entry.valueBytes();
    // Subtracting after the first test avoids a skip + length that could wrap.
    if (skip > total || length > total - skip) return false;
    if (entry.valueInEntry()) {
        std::copy_n(entry.inlineValue.begin() + static_cast<std::ptrdiff_t>(skip), length, out);
        return true;
    }
    return length == 0 || read_(entry.valueAt + skip, out, length);
}

std::optional<std::vector<uint32_t>> DirectoryReader::integers(const Entry& entry, uint64_t first,
                                                               uint64_t wanted) const
{
    if (entry.type != kShort && entry.type != kLong && entry.type != kIfd) return std::nullopt;
    const uint32_t width = typeSize(entry.type);
    // Starting past the end is an empty result, not a failure, and the subtraction below cannot
    // wrap.
    if (first >= entry.count) return std::vector<uint32_t>{};
    // With count 10, first 8 and wanted 5, two values are taken.
    const uint64_t taken = std::min<uint64_t>(wanted, entry.count - first);
    std::vector<uint8_t> raw(static_cast<size_t>(taken * width));
    if (!valueBytes(entry, first * width, raw.data(), raw.size())) return std::nullopt;
    std::vector<uint32_t> values(static_cast<size_t>(taken));
    for (size_t i = 0; i < values.size(); ++i) values[i] = number(raw.data() + i * width, width);
    return values;
}

}  // namespace Tiff
