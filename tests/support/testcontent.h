// The deterministic content of every file written onto a test card, FAT and
// exFAT alike. This is the one definition: the card builder, the exFAT
// fixture script (through the lksp-testcontent tool) and the tests all use it.
//
// A file is identified by a key (its path on the card, '/'-separated, no
// leading slash) and a 64-bit seed. Its tag id is FNV-1a (32 bit) over the
// seed's 8 bytes, little-endian, followed by the key's bytes.
//
// The content is cut into 512-byte blocks; block i (the file's bytes
// 512 i .. 512 i + 511) holds:
//   bytes  0..3   "LKTC"
//   bytes  4..7   the tag id, u32 little-endian
//   bytes  8..11  the block index i, u32 little-endian
//   bytes 12..31  the key's last 20 bytes (all of it when shorter), zero-padded,
//                 so that a hex dump shows whose sector it is
//   bytes 32..511 60 outputs of splitmix64, each as 8 bytes little-endian;
//                 the state starts at seed XOR ((tag id << 32) | i), and each
//                 output adds 0x9E3779B97F4A7C15 to the state and mixes it
//                 (xor-shift 30, x 0xBF58476D1CE4E5B9, xor-shift 27,
//                 x 0x94D049BB133111EB, xor-shift 31).
// The file's last block is cut at its size. Every block can be computed on its
// own, so a test can tell from any sector which file and block it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr size_t kContentBlockSize = 512;

uint32_t contentTagId(const std::string& key, uint64_t seed);

// Bytes [offset, offset + length) of the file's content.
void fillContent(uint8_t* out, size_t length, uint64_t offset, const std::string& key, uint64_t seed);
std::vector<uint8_t> fileContent(const std::string& key, uint64_t size, uint64_t seed);

struct ContentTag {
    uint32_t tagId = 0;
    uint32_t blockIndex = 0;
};

// The tag at the start of a block, when the block starts with one.
std::optional<ContentTag> readContentTag(const uint8_t* block, size_t length);
