#include "isosamples.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "lkspcommon/fieldview.h"

namespace IsoMedia {
namespace {
// Movie boxes of long recordings hold a few MiB of tables; one beyond this
// is not read into memory, and its file is not checked.
constexpr uint64_t kMaxMovieBytes = 64ull << 20;
constexpr uint64_t kBoxHeader = 8;
constexpr uint64_t kLargeBoxHeader = 16;
constexpr uint64_t kFullBoxHeader = 4;  // version and flags
// A visual sample entry's own fields before its child boxes.
constexpr uint64_t kVisualEntryFields = 78;
// Where the NAL length size (less one, low two bits) is kept in an "avcC"
// and an "hvcC" payload.
constexpr uint64_t kAvcLengthSizeAt = 4;
constexpr uint64_t kHevcLengthSizeAt = 21;
// Samples checked per track at most, spread evenly, the last always among
// them: each costs a read of up to 64 KiB (at most 4 MiB a track), and a
// file read as one while it lay in pieces holds other data everywhere after
// its first break, so the later samples show a break wherever it lies.
constexpr uint64_t kMaxCheckedSamples = 64;

// A stretch of the movie box held in memory.
struct Bytes {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    bool has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
    uint32_t u32(uint64_t offset) const { return fieldBE<uint32_t, 0>(viewAt<4>(data + offset)); }
    uint64_t u64(uint64_t offset) const { return fieldBE<uint64_t, 0>(viewAt<8>(data + offset)); }
    Bytes from(uint64_t offset) const { return {data + offset, size - offset}; }
};

// Calls `visit(type, payload)` for each whole box of `bytes`, in order,
// until it returns false or a box is unsound.
template <typename Visit>
void forEachBox(Bytes bytes, Visit&& visit)
{
    uint64_t at = 0;
    while (bytes.has(at, kBoxHeader)) {
        uint64_t size = bytes.u32(at);
        uint64_t header = kBoxHeader;
        if (size == 1) {
            if (!bytes.has(at, kLargeBoxHeader)) return;
            size = bytes.u64(at + kBoxHeader);
            header = kLargeBoxHeader;
        } else if (size == 0) {
            size = bytes.size - at;
        }
        if (size < header || !bytes.has(at, size)) return;
        const std::string_view type(reinterpret_cast<const char*>(bytes.data + at + 4), 4);
        if (!visit(type, Bytes{bytes.data + at + header, size - header})) return;
        at += size;
    }
}

std::optional<Bytes> child(Bytes bytes, std::string_view type)
{
    std::optional<Bytes> found;
    forEachBox(bytes, [&](std::string_view each, Bytes payload) {
        if (each == type) found = payload;
        return !found;
    });
    return found;
}

// What one video track says about its samples.
struct VideoTrack {
    uint32_t lengthSize = 0;  // bytes before each NAL unit: 1, 2 or 4
    Bytes sampleSizes;        // "stsz" payload
    Bytes chunkRuns;          // "stsc" payload
    Bytes chunkOffsets;       // "stco" or "co64" payload
    bool wideOffsets = false;
};

// The NAL length size of an H.264 or H.265 sample description; none for
// other codings, whose data has no such chain.
std::optional<uint32_t> nalLengthSize(Bytes descriptions)
{
    // Entry count, then the entries; the first describes the samples here.
    if (!descriptions.has(0, kFullBoxHeader + 4)) return std::nullopt;
    std::optional<uint32_t> lengthSize;
    forEachBox(descriptions.from(kFullBoxHeader + 4), [&](std::string_view type, Bytes entry) {
        const bool avc = type == "avc1" || type == "avc3";
        const bool hevc = type == "hvc1" || type == "hev1";
        if ((!avc && !hevc) || !entry.has(0, kVisualEntryFields)) return false;
        const std::optional<Bytes> config = child(entry.from(kVisualEntryFields), avc ? "avcC" : "hvcC");
        const uint64_t at = avc ? kAvcLengthSizeAt : kHevcLengthSizeAt;
        if (!config || !config->has(at, 1)) return false;
        const uint32_t size = (config->data[at] & 3u) + 1;
        if (size != 3) lengthSize = size;  // 3 is reserved
        return false;
    });
    return lengthSize;
}

std::optional<VideoTrack> videoTrackOf(Bytes track)
{
    const std::optional<Bytes> media = child(track, "mdia");
    if (!media) return std::nullopt;
    const std::optional<Bytes> handler = child(*media, "hdlr");
    // Version and flags, a predefined field, then the handler type.
    if (!handler || !handler->has(kFullBoxHeader + 4, 4) ||
        std::memcmp(handler->data + kFullBoxHeader + 4, "vide", 4) != 0)
        return std::nullopt;
    const std::optional<Bytes> info = child(*media, "minf");
    const std::optional<Bytes> table = info ? child(*info, "stbl") : std::nullopt;
    if (!table) return std::nullopt;
    const std::optional<Bytes> descriptions = child(*table, "stsd");
    const std::optional<uint32_t> lengthSize = descriptions ? nalLengthSize(*descriptions) : std::nullopt;
    const std::optional<Bytes> sizes = child(*table, "stsz");
    const std::optional<Bytes> runs = child(*table, "stsc");
    std::optional<Bytes> offsets = child(*table, "stco");
    const bool wide = !offsets;
    if (wide) offsets = child(*table, "co64");
    if (!lengthSize || !sizes || !runs || !offsets) return std::nullopt;
    return VideoTrack{*lengthSize, *sizes, *runs, *offsets, wide};
}

// Whether the sample of `size` bytes at `at` is a chain of NAL units that
// ends at its end, each with its forbidden bit clear.
bool sampleHolds(CardRange& bytes, uint64_t at, uint64_t size, uint32_t lengthSize, uint64_t fileEnd)
{
    if (size == 0 || at > fileEnd || size > fileEnd - at) return false;
    const uint64_t end = at + size;
    while (at < end) {
        if (end - at <= lengthSize) return false;
        std::array<uint8_t, 5> head{};
        if (!bytes.read(at, head.data(), lengthSize + 1)) return false;
        const uint64_t length = lengthSize == 4   ? fieldBE<uint32_t, 0>(head)
                                : lengthSize == 2 ? fieldBE<uint16_t, 0>(head)
                                                  : fieldBE<uint8_t, 0>(head);
        if (length == 0 || length > end - at - lengthSize || (head[lengthSize] & 0x80) != 0) return false;
        at += lengthSize + length;
    }
    return true;
}

// Walks the track's chunks and their samples in the order the tables give.
bool trackHolds(CardRange& bytes, const VideoTrack& track, uint64_t fileEnd)
{
    const Bytes& sizes = track.sampleSizes;
    const Bytes& runs = track.chunkRuns;
    const Bytes& offsets = track.chunkOffsets;
    if (!sizes.has(0, kFullBoxHeader + 8) || !runs.has(0, kFullBoxHeader + 4) || !offsets.has(0, kFullBoxHeader + 4))
        return false;
    const uint32_t uniformSize = sizes.u32(kFullBoxHeader);
    const uint64_t sampleCount = sizes.u32(kFullBoxHeader + 4);
    const uint64_t sizeTable = kFullBoxHeader + 8;
    if (uniformSize == 0 && !sizes.has(sizeTable, sampleCount * 4)) return false;
    const uint64_t runCount = runs.u32(kFullBoxHeader);
    if (!runs.has(kFullBoxHeader + 4, runCount * 12)) return false;
    const uint64_t offsetWidth = track.wideOffsets ? 8 : 4;
    const uint64_t chunkCount = offsets.u32(kFullBoxHeader);
    if (!offsets.has(kFullBoxHeader + 4, chunkCount * offsetWidth)) return false;

    if (runCount == 0) return sampleCount == 0;

    const uint64_t step = std::max<uint64_t>(1, (sampleCount + kMaxCheckedSamples - 1) / kMaxCheckedSamples);
    uint64_t sample = 0;
    uint64_t run = 0;
    for (uint64_t chunk = 1; chunk <= chunkCount && sample < sampleCount; ++chunk) {
        if (bytes.stopRequested()) return false;
        while (run + 1 < runCount && runs.u32(kFullBoxHeader + 4 + (run + 1) * 12) <= chunk) ++run;
        const uint64_t perChunk = runs.u32(kFullBoxHeader + 4 + run * 12 + 4);
        const uint64_t entry = kFullBoxHeader + 4 + (chunk - 1) * offsetWidth;
        uint64_t at = track.wideOffsets ? offsets.u64(entry) : offsets.u32(entry);
        for (uint64_t k = 0; k < perChunk && sample < sampleCount; ++k, ++sample) {
            const uint64_t size = uniformSize != 0 ? uniformSize : sizes.u32(sizeTable + sample * 4);
            const bool checked = sample % step == 0 || sample + 1 == sampleCount;
            if (checked && !sampleHolds(bytes, at, size, track.lengthSize, fileEnd)) return false;
            at += size;
        }
    }
    return true;
}
}  // namespace

bool videoSamplesHold(CardRange& bytes, uint64_t movieOffset, uint64_t movieSize, uint64_t fileEnd)
{
    if (movieSize > kMaxMovieBytes || movieOffset > fileEnd || movieSize > fileEnd - movieOffset) return true;
    std::vector<uint8_t> movie(static_cast<size_t>(movieSize));
    if (!bytes.read(movieOffset, movie.data(), movie.size())) return false;
    const std::optional<Bytes> box = child(Bytes{movie.data(), movie.size()}, "moov");
    if (!box) return true;
    bool holds = true;
    forEachBox(*box, [&](std::string_view type, Bytes payload) {
        if (type != "trak") return true;
        if (const std::optional<VideoTrack> track = videoTrackOf(payload)) holds = trackHolds(bytes, *track, fileEnd);
        return holds;
    });
    return holds;
}
}  // namespace IsoMedia
