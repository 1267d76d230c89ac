#include "jpegwalker.h"

#include <cstring>

#include "cardrange.h"
#include "lkspcommon/fieldview.h"
#include "multipicture.h"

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

bool startsAt(CardRange& reader, uint64_t position)
{
    return reader.byteAt(position) == kMarkerPrefix && reader.byteAt(position + 1) == kSoi &&
           reader.byteAt(position + 2) == kMarkerPrefix;
}

// The position of the marker's 0xFF that ends the entropy-coded data from
// `position`: stuffed zeros, restart markers and fill bytes belong to the data.
std::optional<uint64_t> skipEntropyCodedData(CardRange& reader, uint64_t position)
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

bool isMpfSegment(CardRange& reader, uint64_t payload, uint64_t payloadLength)
{
    static constexpr uint8_t kMpf[4] = {'M', 'P', 'F', 0};
    if (payloadLength < sizeof kMpf) return false;
    for (uint64_t i = 0; i < sizeof kMpf; ++i)
        if (reader.byteAt(payload + i) != kMpf[i]) return false;
    return true;
}

constexpr uint64_t kMpfSignatureSize = 4;

// The end (one past EOI) of the picture whose SOI is at `start`; nothing
// when a marker is malformed or the data ends first. `mpf`, when given, is
// set to the picture's first APP2 "MPF" segment.
std::optional<uint64_t> walkPicture(CardRange& reader, uint64_t start, std::optional<MpfSegment>* mpf)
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
        if (mpf && !*mpf && marker == kApp2 && isMpfSegment(reader, position + 2, segmentLength - 2))
            *mpf = MpfSegment{position + 2 + kMpfSignatureSize, position + segmentLength};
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
    // SOI, then the first segment's marker and length.
    constexpr size_t kOpening = 6;
    if (!data || length < kOpening) return false;
    const uint16_t segmentLength = fieldBE<uint16_t, 4>(viewAt<kOpening>(data));
    return data[0] == kMarkerPrefix && data[1] == kSoi && data[2] == kMarkerPrefix && isOpeningMarker(data[3]) &&
           segmentLength >= 2;
}

std::optional<FoundFile> findFile(CardRange& reader)
{
    if (!startsAt(reader, 0)) return std::nullopt;
    std::optional<MpfSegment> mpf;
    const std::optional<uint64_t> firstEnd = walkPicture(reader, 0, &mpf);
    if (!firstEnd) return std::nullopt;

    FoundFile found{*firstEnd, false};
    const std::optional<std::vector<MpPicture>> pictures = mpf ? readMpIndex(reader, *mpf) : std::nullopt;
    if (!pictures) return found;
    // The listed pictures in file order, each starting after the one before
    // and whole inside the range; the first that is not ends the file.
    for (const MpPicture& picture : *pictures) {
        if (picture.start < found.size || picture.size > reader.size() - std::min(reader.size(), picture.start) ||
            !startsAt(reader, picture.start))
            break;
        const std::optional<uint64_t> end = walkPicture(reader, picture.start, nullptr);
        if (!end || *end > picture.start + picture.size) break;
        found.size = picture.start + picture.size;
        found.multiPicture = true;
    }
    return found;
}

}  // namespace Jpeg
