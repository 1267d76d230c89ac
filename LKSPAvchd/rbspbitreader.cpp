/*
 * Undoes the escaping of a payload and decodes bit fields from a shared position that each read
 * moves on, with the variable-length codes built on readBits and its -1 for failure.
 */
#include "rbspbitreader.h"

namespace {
constexpr uint32_t kMaxLeadingZeros = 31;
}

std::vector<uint8_t> removeEmulationPrevention(std::span<const uint8_t> escaped)
{
    std::vector<uint8_t> out;
    out.reserve(escaped.size());
    int zeros = 0;
    for (const uint8_t byte : escaped) {
        if (zeros >= 2 && byte == 0x03) {
            // The dropped byte also ends the zero run, so 00 00 03 00 00 03 becomes 00 00 00 00.
            zeros = 0;
            continue;
        }
        out.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

RbspBitReader::RbspBitReader(std::span<const uint8_t> bytes, size_t firstByte)
    : bytes_(bytes), bitPosition_(8 * firstByte)
{
}

int64_t RbspBitReader::readBits(uint32_t width)
{
    // Tested before any bit is taken, so a failed read leaves the position where it was.
    if (width > 32 || bitPosition_ + width > 8 * bytes_.size()) return -1;
    uint64_t value = 0;
    for (uint32_t i = 0; i < width; ++i, ++bitPosition_) {
        const uint8_t byte = bytes_[bitPosition_ / 8];
        value = (value << 1) | ((byte >> (7 - bitPosition_ % 8)) & 1);
    }
    return static_cast<int64_t>(value);
}

bool RbspBitReader::readFlag(bool& flag)
{
    const int64_t bit = readBits(1);
    flag = bit == 1;
    return bit >= 0;
}

int64_t RbspBitReader::readUe()
{
    uint32_t leadingZeros = 0;
    for (;;) {
        const int64_t bit = readBits(1);
        if (bit < 0) return -1;
        if (bit == 1) break;
        if (++leadingZeros > kMaxLeadingZeros) return -1;
    }
    const int64_t suffix = readBits(leadingZeros);
    if (suffix < 0) return -1;
    // Bits 00101 have two leading zeros and the suffix 01, giving 3 + 1 = 4. A lone 1 bit reads an
    // empty suffix and gives 0.
    return static_cast<int64_t>((uint64_t{1} << leadingZeros) - 1) + suffix;
}

bool RbspBitReader::readSe(int64_t& value)
{
    const int64_t code = readUe();
    if (code < 0) return false;
    // Codes 1, 2, 3, 4 become 1, -1, 2, -2.
    const int64_t magnitude = (code + 1) / 2;
    value = (code & 1) ? magnitude : -magnitude;
    return true;
}

void RbspBitReader::alignToByte() { bitPosition_ = (bitPosition_ + 7) / 8 * 8; }
