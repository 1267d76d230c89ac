// Packs bit fields, most significant bit first, into a growing byte buffer,
// and fills 8/16/32/64-bit length fields once their block is complete. Every
// AVCHD folder file (and every block inside one) is built in a writer of its
// own; the finished bytes are taken with getBuffer, which refuses while a
// length field is still open. Nothing here touches a file, so a file image
// can be built in memory as a trial without writing anything.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lkspavchd/bslbf.h"
#include "lkspavchd/bslbfchar.h"

namespace databaseoutput_error {
inline constexpr const char* kSource = "databaseoutput";
inline constexpr uint32_t kLinePending = 45;       // buffer taken while a length field is open
inline constexpr uint32_t kLineNotOpen = 145;      // closeLength without an open field
inline constexpr uint32_t kLineUnaligned = 152;    // the span is not a whole number of bytes
inline constexpr uint32_t kLineFieldWidth = 60;    // a field of width 0, or wider than its bytes
inline constexpr uint32_t kLineLengthWidth = 130;  // a length field that is not 8, 16, 32 or 64 bits
inline constexpr uint32_t kLineLengthValue = 158;  // the span does not fit its length field
inline constexpr uint32_t kLineTooLarge = 62;      // the image would pass 2^32 bits
}  // namespace databaseoutput_error

class DatabaseOutput {
public:
    // Writes the low `width` bits of the big-endian byte string `bytes` at
    // bit `position`, keeping every bit around the field; the buffer grows
    // as needed. `bytes` must hold at least (width + 7) / 8 bytes.
    void writeBits(uint32_t position, uint32_t width, std::span<const uint8_t> bytes);

    // Fields written at bitCount.
    DatabaseOutput& operator<<(const uimsbf<uint8_t>& field);
    DatabaseOutput& operator<<(const uimsbf<uint16_t>& field);
    DatabaseOutput& operator<<(const uimsbf<uint32_t>& field);
    template <uint32_t N>
    DatabaseOutput& operator<<(const bslbf<N>& field)
    {
        writeBits(bitCount_, N, field.bytes());
        return *this;
    }
    template <uint32_t N>
    DatabaseOutput& operator<<(const bslbfchar<N>& field)
    {
        writeBits(bitCount_, 8 * N, std::span<const uint8_t>(field.bytes().data(), N));
        return *this;
    }
    // A constant field: the low `width` bits (1 to 64) of `value`.
    void putBits(uint32_t width, uint64_t value);
    // Characters written as they are, one byte each ("HDMV", "0100").
    void putText(std::string_view text);
    // n reserved bits, left 0.
    void skip(uint32_t bits);
    // A block built in a writer of its own, copied in at bitCount.
    void append(std::span<const uint8_t> block);

    // Opens a length field of `width` bits at bitCount.
    void reserveLength(uint32_t width);
    // Fills the most recently opened field with the number of whole bytes
    // written after it.
    void closeLength();

    // A copy of the bytes written so far, a last partial byte included.
    std::vector<uint8_t> getBuffer() const;

    uint32_t bitCount() const { return bitCount_; }
    // Bytes written so far (a last partial byte counts whole).
    uint32_t byteCount() const { return static_cast<uint32_t>(buffer_.size()); }

private:
    struct OpenLength {
        uint32_t position;
        uint32_t width;
    };

    void growTo(uint64_t bits);

    std::vector<uint8_t> buffer_;
    std::vector<OpenLength> openLengths_;
    uint32_t bitCount_ = 0;
};
