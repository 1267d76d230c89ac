// JPEG pictures taken apart and put together for the plug-in tests: marker
// segments, pictures with a segment inserted, and multi-picture files with
// the index in their first picture's APP2 "MPF" segment.
#pragma once

#include <cstdint>
#include <vector>

namespace JpegSamples {
using Bytes = std::vector<uint8_t>;

// A marker segment: marker, big-endian length, payload.
inline Bytes segment(uint8_t marker, const Bytes& payload)
{
    const size_t length = payload.size() + 2;
    Bytes bytes{0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    bytes.reserve(bytes.size() + payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The picture with the segment put right after its SOI.
inline Bytes withSegmentAfterSoi(const Bytes& picture, const Bytes& inserted)
{
    Bytes bytes(picture.begin(), picture.begin() + 2);
    bytes.reserve(picture.size() + inserted.size());
    bytes.insert(bytes.end(), inserted.begin(), inserted.end());
    bytes.insert(bytes.end(), picture.begin() + 2, picture.end());
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void putLE32(Bytes& out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An APP2 "MPF" segment whose index holds no IFD.
inline Bytes mpfWithoutIndex() { return segment(0xE2, Bytes{'M', 'P', 'F', 0, 'I', 'I', 42, 0, 8, 0, 0, 0}); }

struct MpEntry {
    uint32_t size;
    uint32_t offset;  // from the index's TIFF header; 0 for the first picture
};

// An APP2 "MPF" segment with a little-endian multi-picture index: version,
// number of pictures and the MP entries. Its size does not depend on the
// values, so a file can be laid out before the entries are known.
inline Bytes mpfSegment(const std::vector<MpEntry>& entries)
{
    Bytes payload{'M', 'P', 'F', 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    const auto field = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        payload.insert(payload.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                       static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8)});
        putLE32(payload, count);
        putLE32(payload, value);
    };
    const uint32_t entriesAt = 8 + 2 + 3 * 12 + 4;
    field(0xB000, 7, 4, 0x30303130);  // "0100"
    field(0xB001, 4, 1, static_cast<uint32_t>(entries.size()));
    field(0xB002, 7, static_cast<uint32_t>(16 * entries.size()), entriesAt);
    putLE32(payload, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        putLE32(payload, i == 0 ? 0x20030000 : 0x00020002);
        putLE32(payload, entries[i].size);
        putLE32(payload, entries[i].offset);
        payload.insert(payload.end(), {0, 0, 0, 0});
    }
    return segment(0xE2, payload);
}

// The index's TIFF header lies after SOI, the APP2 marker and length, and "MPF\0".
constexpr uint32_t kMpHeaderInFile = 2 + 4 + 4;

// A multi-picture file of `first` and `second` with `gap` between them,
// the first picture's index listing both; `secondOffsetShift` moves the
// second entry's offset, to damage it.
inline Bytes multiPictureFile(const Bytes& first, const Bytes& second, const Bytes& gap = {},
                              int64_t secondOffsetShift = 0)
{
    const size_t firstSize = first.size() + mpfSegment({{0, 0}, {0, 0}}).size();
    const uint32_t secondOffset =
        static_cast<uint32_t>(static_cast<int64_t>(firstSize + gap.size() - kMpHeaderInFile) + secondOffsetShift);
    const Bytes index =
        mpfSegment({{static_cast<uint32_t>(firstSize), 0}, {static_cast<uint32_t>(second.size()), secondOffset}});
    return withSegmentAfterSoi(first, index) + gap + second;
}
}  // namespace JpegSamples
