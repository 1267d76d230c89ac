// Value types of the packed bit fields that make up the AVCHD folder files:
// `bslbf<N>` (a bit string of N bits, kept big-endian and right-aligned in
// whole bytes) and `uimsbf<T>` (an unsigned number written as its low `width`
// bits). Both are plain copyable values; `DatabaseOutput` writes them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <type_traits>

#include "lkspcommon/lkexception.h"

namespace bslbf_error {
inline constexpr const char* kSource = "bslbf";
inline constexpr uint32_t kLineSetWidth = 70;      // a one-byte value set into a wider field
inline constexpr uint32_t kLineSetValue = 76;      // the value has bits above the field
inline constexpr uint32_t kLineAssignLength = 88;  // byte string of the wrong length
inline constexpr uint32_t kLineAssignValue = 96;   // first byte has bits above the field
inline constexpr uint32_t kLineNotByte = 155;      // read as one byte but wider
}  // namespace bslbf_error

// A bit string of N bits. A new value is all zero. Assignment between fields
// of different widths does not compile, so a field always keeps its width.
template <uint32_t N>
class bslbf {
    static_assert(N >= 1, "a bit field holds at least one bit");

public:
    static constexpr uint32_t kByteCount = (N + 7) / 8;

    bslbf() = default;
    // Only fields of up to 8 bits can be built from one byte.
    bslbf(uint8_t value) { set(value); }

    uint32_t width() const { return N; }
    uint32_t byteCount() const { return kByteCount; }
    const std::array<uint8_t, kByteCount>& bytes() const { return bytes_; }

    // Stores a one-byte value; the field must be at most 8 bits wide and the
    // value must fit into it.
    void set(uint8_t value)
    {
        if constexpr (N > 8) {
            (void)value;
            throw LkIOException(LkError::BitfieldWidth, bslbf_error::kSource, bslbf_error::kLineSetWidth);
        } else {
            if (N < 8 && (value >> (N % 8)) != 0)
                throw LkIOException(LkError::BitfieldWidth, bslbf_error::kSource, bslbf_error::kLineSetValue);
            bytes_[0] = value;
        }
    }

    // Stores a big-endian byte string of exactly `byteCount` bytes whose
    // first byte has no bit above the field.
    void assign(std::span<const uint8_t> value)
    {
        if (value.size() != kByteCount)
            throw LkIOException(LkError::BitfieldWidth, bslbf_error::kSource, bslbf_error::kLineAssignLength);
        if ((value[0] & kTopByteSpare) != 0)
            throw LkIOException(LkError::BitfieldWidth, bslbf_error::kSource, bslbf_error::kLineAssignValue);
        std::copy(value.begin(), value.end(), bytes_.begin());
    }

    // The value of a field that fits in one byte.
    uint8_t toU8() const
    {
        if (kByteCount != 1)
            throw LkIOException(LkError::BitfieldNotByte, bslbf_error::kSource, bslbf_error::kLineNotByte);
        return bytes_[0];
    }

    friend bool operator==(const bslbf& a, const bslbf& b) { return a.bytes_ == b.bytes_; }

private:
    // Bits of the first byte that lie above the field.
    static constexpr uint8_t kTopByteSpare = N % 8 == 0 ? 0 : static_cast<uint8_t>(0xFF << (N % 8));

    std::array<uint8_t, kByteCount> bytes_{};
};

// An unsigned field written as the low `width` bits of `value`; higher bits
// are dropped. `DatabaseOutput` refuses a width of 0 or wider than T.
template <typename T>
struct uimsbf {
    static_assert(std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>,
                  "uimsbf holds an 8, 16 or 32-bit unsigned value");

    uint32_t width = 8 * sizeof(T);
    T value = 0;

    uimsbf() = default;
    explicit uimsbf(uint32_t fieldWidth, T fieldValue = 0) : width(fieldWidth), value(fieldValue) {}

    friend bool operator==(const uimsbf&, const uimsbf&) = default;
};
