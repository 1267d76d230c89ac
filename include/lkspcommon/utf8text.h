// UTF-8 text, decoded by one set of rules wherever it is checked, cut or
// converted. Names decoded from a card may still hold bytes that are not
// UTF-8 (a damaged entry, a plug-in's extension), so every reader of them
// goes sequence by sequence: a well-formed sequence is one character; any
// other byte run (a stray continuation byte, an overlong form, an encoded
// surrogate, a code point past U+10FFFF, a cut sequence) is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Sequence {
    size_t length = 0;        // bytes taken: the character, or the longest valid start of a broken one (at least 1)
    bool wellFormed = false;  // false: the bytes stand for U+FFFD
    char32_t codePoint = kReplacementCharacter;
};

// The sequence at `text[at]`, which lies in the text.
inline Utf8Sequence readUtf8(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, lead};
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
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
        return {1, false};
    }
    char32_t codePoint = lead & (0x7F >> length);
    size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const unsigned char next = byte(taken);
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        codePoint = codePoint << 6 | (next & 0x3F);
        ++taken;
    }
    if (taken < length) return {taken, false};
    return {length, true, codePoint};
}

// Length (1 to 4) of the well-formed sequence that starts at `text[at]`; 0
// when the bytes there are not one or `at` lies past the text.
inline size_t wellFormedUtf8Length(std::string_view text, size_t at)
{
    if (at >= text.size()) return 0;
    const Utf8Sequence sequence = readUtf8(text, at);
    return sequence.wellFormed ? sequence.length : 0;
}

inline bool isValidUtf8(std::string_view text)
{
    for (size_t at = 0; at < text.size();) {
        const size_t length = wellFormedUtf8Length(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

inline void appendUtf8(std::string& out, char32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | codePoint >> 6);
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | codePoint >> 12);
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | codePoint >> 18);
        out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Length of the longest prefix of `text` that fits in `capacity` bytes and
// does not end inside a UTF-8 sequence.
inline size_t utf8PrefixLength(std::string_view text, size_t capacity)
{
    if (text.size() <= capacity) return text.size();
    size_t cut = capacity;
    // Step back over continuation bytes to the start of the cut character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

// Whether a code point may stand in a file name made from a card name: no
// control character (C0, DEL, C1) and no direction control, which can show
// a name's extension where it is not (U+202E makes "gpj.exe" look like
// "exe.jpg").
inline bool isNameCodePoint(char32_t codePoint)
{
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) return false;
    const bool directionControl = codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
                                  (codePoint >= 0x202A && codePoint <= 0x202E) ||
                                  (codePoint >= 0x2066 && codePoint <= 0x2069);
    return !directionControl;
}
