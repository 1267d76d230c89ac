/*
 * Decides which bytes of a card range pass as TIFF headers, directories and values. parseHeader
 * works on raw bytes alone; the Structure methods share one range and one reader, and directoryAt
 * supplies the entries whose values integers and text then fetch. Limits on counts are applied
 * before memory is sized by them.
 */
#include "tiffstructure.h"

#include <algorithm>

namespace Tiff {
namespace {
constexpr uint64_t kMaxText = 64;
}  // namespace

std::optional<Header> parseHeader(const uint8_t* bytes, size_t length)
{
    if (!bytes || length < kHeaderSize) return std::nullopt;
    const std::optional<Header> header = decodeHeader(viewAt<kHeaderSize>(bytes));
    if (!header || header->firstIfd < kHeaderSize) return std::nullopt;
    return header;
}

bool Structure::holds(uint64_t position, uint64_t length) const
{
    return position <= range_.size() && length <= range_.size() - position;
}

Structure::Read Structure::directoryAt(uint64_t at, Directory& directory) const
{
    const std::optional<uint16_t> count = holds(at, 2) ? reader_.entryCount(at) : std::nullopt;
    if (!count) return Read::PastRange;
    if (*count == 0 || *count > kMaxEntries) return Read::NotADirectory;
    // The 4 bytes after the entries are the next directory's offset. A read that fails inside the
    // range is reported as PastRange too.
    if (!holds(at, 2 + *count * uint64_t{kEntrySize} + 4) || !reader_.readEntries(at, *count, directory))
        return Read::PastRange;
    const auto knownTypes = std::count_if(directory.entries.begin(), directory.entries.end(),
                                          [](const Entry& entry) { return typeSize(entry.type) != 0; });
    // Half is enough: 2 known types among 4 entries pass, 2 among 5 do not.
    return static_cast<size_t>(knownTypes) * 2 >= *count ? Read::Whole : Read::NotADirectory;
}

std::optional<std::vector<uint64_t>> Structure::integers(const Entry& entry) const
{
    if (entry.count > kMaxValues || !holdsValue(entry)) return std::nullopt;
    const std::optional<std::vector<uint32_t>> values = reader_.integers(entry, 0, entry.count);
    if (!values) return std::nullopt;
    return std::vector<uint64_t>(values->begin(), values->end());
}

std::string Structure::text(const Entry& entry) const
{
    if (entry.type != kAscii) return {};
    // Only the clipped length has to lie in the range, so a longer text that runs past the end can
    // still give its first 64 bytes.
    const uint64_t length = std::min<uint64_t>(entry.count, kMaxText);
    std::string value(static_cast<size_t>(length), '\0');
    if (!holds(entry.valueAt, length) ||
        !reader_.valueBytes(entry, 0, reinterpret_cast<uint8_t*>(value.data()), value.size()))
        return {};
    value.resize(value.find('\0') == std::string::npos ? value.size() : value.find('\0'));
    return value;
}

}  // namespace Tiff
