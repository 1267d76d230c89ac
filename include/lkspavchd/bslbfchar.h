// Fixed-length character fields of the AVCHD folder files ("HDMV", "M2TS",
// ...): N characters padded with NUL, written as exactly N bytes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lkspcommon/lkexception.h"

namespace bslbfchar_error {
inline constexpr const char* kSource = "bslbfchar";
inline constexpr uint32_t kLineTooLong = 49;  // the text does not fit the field
}  // namespace bslbfchar_error

template <uint32_t N>
class bslbfchar {
public:
    bslbfchar() = default;
    bslbfchar(const char* text) { assign(text); }

    uint32_t size() const { return N; }
    // All N + 1 bytes; the last is always NUL.
    const std::array<uint8_t, N + 1>& bytes() const { return bytes_; }
    std::string_view view() const
    {
        return {reinterpret_cast<const char*>(bytes_.data()), strnlen(reinterpret_cast<const char*>(bytes_.data()), N)};
    }

    // Replaces the field by `text` padded with NUL; a null pointer is the
    // empty text. Longer than N characters: refused, the field unchanged.
    void assign(const char* text)
    {
        const size_t length = text ? strnlen(text, N + 1) : 0;
        if (length > N)
            throw LkIOException(LkError::BitfieldWidth, bslbfchar_error::kSource, bslbfchar_error::kLineTooLong);
        bytes_.fill(0);
        if (length) std::memcpy(bytes_.data(), text, length);
    }

    friend bool operator==(const bslbfchar&, const bslbfchar&) = default;

private:
    std::array<uint8_t, N + 1> bytes_{};
};
