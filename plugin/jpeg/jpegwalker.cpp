#include "jpegwalker.h"

#include <cstring>

#include "cardbytereader.h"

namespace Jpeg {
namespace {
constexpr int kMarkerPrefix = 0xFF;
constexpr int kSoi = 0xD8;
constexpr int kEoi = 0xD9;
constexpr int kSos = 0xDA;
constexpr int kApp2 = 0xE2;
constexpr int kStuffedZero = 0x00;
constexpr int kTem = 0x01;

bool isRestart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Markers that may follow SOI: APPn, DQT, DHT, the baseline/extended/
// progressive SOFs, COM and DRI.
bool isOpeningMarker(int marker)
{
    return (marker >= 0xE0 && marker <= 0xEF) || marker == 0xDB || marker == 0xC4 ||
           (marker >= 0xC0 && marker <= 0xC2) || marker == 0xFE || marker == 0xDD;
}

bool startsAt(CardByteReader& reader, uint64_t position)
{
    return reader.byteAt(position) == kMarkerPrefix && reader.byteAt(position + 1) == kSoi &&
           reader.byteAt(position + 2) == kMarkerPrefix;
}

// The position of the marker's 0xFF that ends the entropy-coded data from
// `position`: stuffed zeros, restart markers and fill bytes belong to the data.
std::optional<uint64_t> skipEntropyCodedData(CardByteReader& reader, uint64_t position)
{
    for (;;) {
        size_t length = 0;
        const uint8_t* bytes = reader.view(position, length);
        if (!bytes) return std::nullopt;
        const void* prefix = std::memchr(bytes, kMarkerPrefix, length);
        if (!prefix) {
            position += length;
            continue;
        }
        const uint64_t at = position + static_cast<uint64_t>(static_cast<const uint8_t*>(prefix) - bytes);
        const int next = reader.byteAt(at + 1);
        if (next < 0) return std::nullopt;
        if (next == kStuffedZero || isRestart(next)) {
            position = at + 2;
        } else if (next == kMarkerPrefix) {
            position = at + 1;
        } else {
            return at;
        }
    }
}

bool isMpfSegment(CardByteReader& reader, uint64_t payload, uint64_t payloadLength)
{
    static constexpr uint8_t kMpf[4] = {'M', 'P', 'F', 0};
    if (payloadLength < sizeof kMpf) return false;
    for (uint64_t i = 0; i < sizeof kMpf; ++i)
        if (reader.byteAt(payload + i) != kMpf[i]) return false;
    return true;
}

// The end (one past EOI) of the picture whose SOI is at `start`; nothing
// when a marker is malformed or the data ends first. `announcesMpf` is set
// when the picture holds an APP2 "MPF" segment.
std::optional<uint64_t> walkPicture(CardByteReader& reader, uint64_t start, bool& announcesMpf)
{
    uint64_t position = start + 2;
    for (;;) {
        if (reader.byteAt(position) != kMarkerPrefix) return std::nullopt;
        while (reader.byteAt(position) == kMarkerPrefix) ++position;
        const int marker = reader.byteAt(position);
        ++position;
        if (marker < 0 || marker == kStuffedZero || marker == kSoi) return std::nullopt;
        if (marker == kEoi) return position;
        if (isRestart(marker) || marker == kTem) continue;

        const int high = reader.byteAt(position);
        const int low = reader.byteAt(position + 1);
        if (high < 0 || low < 0) return std::nullopt;
        const uint64_t segmentLength = static_cast<uint64_t>(high) << 8 | static_cast<uint64_t>(low);
        if (segmentLength < 2 || position + segmentLength > reader.size()) return std::nullopt;
        if (marker == kApp2 && isMpfSegment(reader, position + 2, segmentLength - 2)) announcesMpf = true;
        position += segmentLength;
        if (marker == kSos) {
            const std::optional<uint64_t> next = skipEntropyCodedData(reader, position);
            if (!next) return std::nullopt;
            position = *next;
        }
    }
}
}  // namespace

bool startsJpeg(const uint8_t* data, uint64_t length)
{
    if (!data || length < 6) return false;
    const uint32_t segmentLength = uint32_t{data[4]} << 8 | data[5];
    return data[0] == kMarkerPrefix && data[1] == kSoi && data[2] == kMarkerPrefix && isOpeningMarker(data[3]) &&
           segmentLength >= 2;
}

std::optional<FoundFile> findFile(CardByteReader& reader)
{
    if (!startsAt(reader, 0)) return std::nullopt;
    bool multiPicture = false;
    const std::optional<uint64_t> firstEnd = walkPicture(reader, 0, multiPicture);
    if (!firstEnd) return std::nullopt;

    FoundFile found{*firstEnd, false};
    // Further pictures of a multi-picture file follow the first directly;
    // the file ends after the last whole one.
    while (multiPicture && startsAt(reader, found.size)) {
        bool ignored = false;
        const std::optional<uint64_t> end = walkPicture(reader, found.size, ignored);
        if (!end) break;
        found.size = *end;
        found.multiPicture = true;
    }
    return found;
}

}  // namespace Jpeg
