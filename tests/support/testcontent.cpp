/*
 * Computes the bytes of a test file from its key and seed alone. The tag id is hashed once per
 * request, each block is then built from key, tag id, seed and index, and the wanted range is
 * copied out of the blocks it touches. Nothing is kept between calls, so ranges can be asked for
 * in any order and still join up. The reader goes the other way and takes the tag id and index
 * from a block's first bytes.
 */
#include "testcontent.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {
constexpr char kMagic[4] = {'L', 'K', 'T', 'C'};
constexpr size_t kKeyField = 12;
constexpr size_t kKeyFieldLength = 20;
constexpr size_t kRandomStart = 32;

void putU32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t getU32(const uint8_t* in)
{
    return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
           static_cast<uint32_t>(in[3]) << 24;
}

uint64_t splitmix64(uint64_t& state)
{
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::array<uint8_t, kContentBlockSize> makeBlock(const std::string& key, uint32_t tagId, uint64_t seed, uint32_t index)
{
    std::array<uint8_t, kContentBlockSize> block{};
    std::memcpy(block.data(), kMagic, sizeof kMagic);
    putU32(block.data() + 4, tagId);
    putU32(block.data() + 8, index);
    const size_t keyBytes = std::min(key.size(), kKeyFieldLength);
    // A 25-character key is copied from character 5 on; a shorter one is copied whole and the
    // zeros of the initialised block remain behind it.
    std::memcpy(block.data() + kKeyField, key.data() + key.size() - keyBytes, keyBytes);
    uint64_t state = seed ^ (static_cast<uint64_t>(tagId) << 32 | index);
    for (size_t at = kRandomStart; at < kContentBlockSize; at += 8) {
        const uint64_t value = splitmix64(state);
        for (size_t i = 0; i < 8; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return block;
}
}  // namespace

uint32_t contentTagId(const std::string& key, uint64_t seed)
{
    uint32_t hash = 2166136261u;
    const auto mix = [&hash](uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
    for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(seed >> (8 * i)));
    for (const char c : key) mix(static_cast<uint8_t>(c));
    return hash;
}

void fillContent(uint8_t* out, size_t length, uint64_t offset, const std::string& key, uint64_t seed)
{
    const uint32_t tagId = contentTagId(key, seed);
    while (length > 0) {
        const auto index = static_cast<uint32_t>(offset / kContentBlockSize);
        const size_t within = offset % kContentBlockSize;
        // Offset 1000 and length 100 give index 1 and within 488, so 24 bytes come from block 1
        // and the remaining 76 from the start of block 2.
        const size_t piece = std::min(length, kContentBlockSize - within);
        const auto block = makeBlock(key, tagId, seed, index);
        std::memcpy(out, block.data() + within, piece);
        out += piece;
        offset += piece;
        length -= piece;
    }
}

std::vector<uint8_t> fileContent(const std::string& key, uint64_t size, uint64_t seed)
{
    std::vector<uint8_t> content(size);
    fillContent(content.data(), content.size(), 0, key, seed);
    return content;
}

std::optional<ContentTag> readContentTag(const uint8_t* block, size_t length)
{
    // Twelve bytes cover the magic and both numbers, and testing the length first keeps memcmp
    // from reading a shorter buffer.
    if (length < kKeyField || std::memcmp(block, kMagic, sizeof kMagic) != 0) return std::nullopt;
    return ContentTag{getU32(block + 4), getU32(block + 8)};
}
