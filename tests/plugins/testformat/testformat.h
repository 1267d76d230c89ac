// A made-up file format for the plug-in tests, known only to the test
// plug-in (testformat.so) and the tests that place such files on cards.
//
//   bytes  0..7   "LKTSTFMT"
//   bytes  8..11  payload size, u32 little-endian, at most kMaxPayload
//   bytes 12..15  flags: kScrambled, kDamaged; no others
//   bytes 16..19  scramble key, u32 little-endian
//   bytes 20..31  zero
//   then the payload; the file is the header plus the payload.
//
// A scrambled file is the "special format": its payload lies on the card
// XOR-ed with a key stream, so only the plug-in can rebuild the plain file
// (the same header without kScrambled, the payload unscrambled; the same
// size). A damaged file is found like any other, but the plug-in's restore
// of it fails halfway through writing.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace TestFormat {
inline constexpr char kMagic[8] = {'L', 'K', 'T', 'S', 'T', 'F', 'M', 'T'};
inline constexpr size_t kHeaderSize = 32;
inline constexpr uint32_t kMaxPayload = 16u << 20;
inline constexpr uint32_t kScrambled = 1;
inline constexpr uint32_t kDamaged = 2;
inline constexpr const char* kExtension = "TFM";

struct Header {
    uint32_t payloadSize = 0;
    uint32_t flags = 0;
    uint32_t key = 0;

    uint64_t fileSize() const { return kHeaderSize + payloadSize; }
};

inline uint32_t readU32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

inline void writeU32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The header at the start of `data`, when it is one.
inline std::optional<Header> parseHeader(const uint8_t* data, size_t length)
{
    if (length < kHeaderSize || std::memcmp(data, kMagic, sizeof kMagic) != 0) return std::nullopt;
    Header header{readU32(data + 8), readU32(data + 12), readU32(data + 16)};
    if (header.payloadSize > kMaxPayload || (header.flags & ~(kScrambled | kDamaged)) != 0) return std::nullopt;
    for (size_t i = 20; i < kHeaderSize; ++i)
        if (data[i] != 0) return std::nullopt;
    return header;
}

inline uint8_t keyByte(uint32_t key, uint64_t index)
{
    return static_cast<uint8_t>((key >> (8 * (index % 4))) + index * 131 + (index >> 9));
}

// The file as it lies on the card.
inline std::vector<uint8_t> makeFile(const std::vector<uint8_t>& payload, uint32_t flags, uint32_t key = 0x5EED1234)
{
    std::vector<uint8_t> file(kHeaderSize, 0);
    std::memcpy(file.data(), kMagic, sizeof kMagic);
    writeU32(file.data() + 8, static_cast<uint32_t>(payload.size()));
    writeU32(file.data() + 12, flags);
    writeU32(file.data() + 16, key);
    file.reserve(file.size() + payload.size());
    file.insert(file.end(), payload.begin(), payload.end());
    if (flags & kScrambled)
        for (uint64_t i = 0; i < payload.size(); ++i) file[kHeaderSize + i] ^= keyByte(key, i);
    return file;
}

// The plain file rebuilt from its stored bytes; empty when they are not a
// whole file of the format.
inline std::vector<uint8_t> rebuild(const std::vector<uint8_t>& stored)
{
    const std::optional<Header> header = parseHeader(stored.data(), stored.size());
    if (!header || header->fileSize() != stored.size()) return {};
    std::vector<uint8_t> plain = stored;
    writeU32(plain.data() + 12, header->flags & ~kScrambled);
    if (header->flags & kScrambled)
        for (uint64_t i = 0; i < header->payloadSize; ++i) plain[kHeaderSize + i] ^= keyByte(header->key, i);
    return plain;
}
}  // namespace TestFormat
