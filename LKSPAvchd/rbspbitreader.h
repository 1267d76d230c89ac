// Reading the payload of an H.264 NAL unit bit by bit: the emulation-
// prevention bytes are removed first, then fixed-width fields and
// Exp-Golomb codes are read, most significant bit first. Every read stays
// inside the bytes given; a read past their end fails instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The bytes of a NAL unit's payload without its emulation-prevention bytes:
// every 0x03 that follows two zero bytes is dropped, as a decoder drops it.
std::vector<uint8_t> removeEmulationPrevention(std::span<const uint8_t> escaped);

class RbspBitReader {
public:
    // Reads `bytes` from bit 0 of byte `firstByte`.
    explicit RbspBitReader(std::span<const uint8_t> bytes, size_t firstByte = 0);

    // The next `width` bits (0 to 32); -1 when the data ends first.
    int64_t readBits(uint32_t width);
    bool readFlag(bool& flag);
    // An unsigned Exp-Golomb code: -1 at the end of the data or for a code
    // of more than 31 leading zero bits (no syntax element is that large, and
    // the value would not fit 32 bits).
    int64_t readUe();
    // A signed Exp-Golomb code k mapped to (-1)^(k+1) x ceil(k/2); false at
    // the end of the data.
    bool readSe(int64_t& value);
    // Moves on to the next byte boundary (nothing when already on one).
    void alignToByte();

    // The byte that the next read starts in.
    size_t bytePosition() const { return bitPosition_ / 8; }

private:
    std::span<const uint8_t> bytes_;
    size_t bitPosition_;
};
