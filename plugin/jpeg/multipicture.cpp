/*
 * Turns the index inside an MPF segment into a list of range positions that findFile walks. The
 * header, the directory and the entry table are each checked against the segment's end, and one
 * fault drops the whole index. Offsets count from the TIFF header, so that position is the origin
 * of the Structure.
 */
#include "multipicture.h"

#include <algorithm>
#include <array>

#include "cardrange.h"
#include "tiffstructure.h"

namespace Jpeg {
namespace {
constexpr uint16_t kMpEntryTag = 0xB002;
constexpr uint16_t kUndefinedType = 7;
constexpr uint32_t kMpEntrySize = 16;
}  // namespace

std::optional<std::vector<MpPicture>> readMpIndex(CardRange& range, const MpfSegment& segment)
{
    std::array<uint8_t, Tiff::kHeaderSize> head{};
    if (segment.end < segment.header + head.size() || !range.read(segment.header, head.data(), head.size()))
        return std::nullopt;
    const std::optional<Tiff::Header> header = Tiff::parseHeader(head.data(), head.size());
    if (!header) return std::nullopt;
    const Tiff::Structure index(range, header->order, segment.header);
    Tiff::Directory directory;
    const uint64_t at = index.positionOf(header->firstIfd);
    if (at >= segment.end || index.directoryAt(at, directory) != Tiff::Structure::Read::Whole ||
        directory.end > segment.end)
        return std::nullopt;
    const auto entry = std::find_if(directory.entries.begin(), directory.entries.end(),
                                    [](const Tiff::Entry& e) { return e.tag == kMpEntryTag; });
    // Values of this type are single bytes, so count is the table's length: three pictures make
    // 48. The end check must come before count sizes the buffer below.
    if (entry == directory.entries.end() || entry->type != kUndefinedType || entry->count % kMpEntrySize != 0 ||
        entry->count < 2 * kMpEntrySize || entry->valueAt + entry->count > segment.end)
        return std::nullopt;
    std::vector<uint8_t> raw(entry->count);
    if (!range.read(entry->valueAt, raw.data(), raw.size())) return std::nullopt;

    std::vector<MpPicture> pictures;
    for (size_t i = 0; i < raw.size(); i += kMpEntrySize) {
        const uint32_t size = index.number(raw.data() + i + 4, 4);
        const uint32_t offset = index.number(raw.data() + i + 8, 4);
        if (size == 0 || (i == 0) != (offset == 0)) return std::nullopt;
        // The first entry stands for the picture that holds the index, which findFile has already
        // walked.
        if (i > 0) pictures.push_back({index.positionOf(offset), size});
    }
    // findFile stops at a picture that starts before the end of the previous one, so an unsorted
    // table could lose whole pictures.
    std::sort(pictures.begin(), pictures.end(),
              [](const MpPicture& a, const MpPicture& b) { return a.start < b.start; });
    return pictures;
}

}  // namespace Jpeg
