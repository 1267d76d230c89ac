// Card names decoded to UTF-8 may still hold bytes that are not UTF-8 (a
// damaged entry, a plug-in's extension); text built from them for a file name
// or a JSON line is checked sequence by sequence.
#pragma once

#include <cstddef>
#include <string_view>

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at
// `text[at]`; 0 when the bytes there are not one (a stray continuation byte,
// an overlong form, a surrogate, a code point past U+10FFFF, a cut sequence).
inline size_t wellFormedUtf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    const unsigned lead = byte(0);
    if (lead < 0x80) return at < text.size() ? 1 : 0;
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    return length;
}
