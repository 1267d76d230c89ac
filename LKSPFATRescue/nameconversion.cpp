#include "nameconversion.h"

#include <algorithm>
#include <iterator>

#include "boundedcopy.h"

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Code page 850: the characters of the bytes 0x80 to 0xFF.
constexpr char16_t kCodePage850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};
constexpr size_t kShortExtensionBytes = 3;
constexpr size_t kShortBaseBytes = 8;
constexpr size_t kTailedBaseBytes = 6;  // room left for the "~1" tail

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void appendUtf8(std::string& out, char32_t codePoint)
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

void appendUtf16(std::u16string& out, char32_t codePoint)
{
    if (codePoint < 0x10000) {
        out += static_cast<char16_t>(codePoint);
    } else {
        codePoint -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (codePoint >> 10));
        out += static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    }
}

// The valid range of the second byte of a UTF-8 sequence after `lead`, which
// rules out overlong forms, encoded surrogates and values above U+10FFFF.
struct SequenceShape {
    size_t length = 0;  // 0: not a lead byte
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
};

SequenceShape shapeOf(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF) return {2};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {4};
    return {};
}

// Removes the characters that a short name may not hold; true when any was
// removed.
bool removeShortNameSeparators(std::u16string& text)
{
    static constexpr std::u16string_view kRemoved = u".\"/\\[]:;=, ";
    const auto removed = std::erase_if(text, [](char16_t unit) { return kRemoved.find(unit) != kRemoved.npos; });
    return removed != 0;
}

// The text cut to at most `bytes` bytes of UTF-8, on a whole character.
std::u16string cutToBytes(std::string_view utf8, size_t bytes)
{
    return multiByteToWide(utf8.substr(0, utf8PrefixLength(utf8, bytes)));
}

}  // namespace

std::string wideToMultiByte(std::u16string_view text)
{
    std::string out;
    out.reserve(3 * text.size());  // at most 3 bytes a unit; a pair takes 4
    for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
        const char32_t unit = text[i];
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacementCharacter);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

std::u16string multiByteToWide(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size() && text[i] != 0) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char16_t>(lead);
            ++i;
            continue;
        }
        const SequenceShape shape = shapeOf(lead);
        char32_t codePoint = lead & (0x7F >> shape.length);
        size_t taken = 1;
        while (shape.length != 0 && taken < shape.length && i + taken < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + taken]);
            const unsigned char low = taken == 1 ? shape.secondLow : 0x80;
            const unsigned char high = taken == 1 ? shape.secondHigh : 0xBF;
            if (next < low || next > high) break;
            codePoint = codePoint << 6 | (next & 0x3F);
            ++taken;
        }
        appendUtf16(out, shape.length != 0 && taken == shape.length ? codePoint : kReplacementCharacter);
        i += taken;
    }
    return out;
}

std::string dosNameToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(3 * bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        appendUtf8(out, value < 0x80 ? char32_t{value} : char32_t{kCodePage850High[value - 0x80]});
    }
    return out;
}

std::optional<uint8_t> dosByteOf(char32_t codePoint)
{
    if (codePoint < 0x80) return static_cast<uint8_t>(codePoint);
    for (size_t i = 0; i < std::size(kCodePage850High); ++i)
        if (kCodePage850High[i] == codePoint) return static_cast<uint8_t>(0x80 + i);
    return std::nullopt;
}

std::string makeShortFileName(std::string_view longName)
{
    const std::u16string wide = multiByteToWide(longName);

    // The extension follows the last full stop, or the one before when the
    // name ends in a full stop.
    std::u16string base = wide;
    std::u16string extension;
    size_t dot = wide.rfind(u'.');
    if (dot != wide.npos && dot + 1 == wide.size()) dot = dot == 0 ? wide.npos : wide.rfind(u'.', dot - 1);
    if (dot != wide.npos) {
        base = wide.substr(0, dot);
        extension = wide.substr(dot + 1);
    }

    bool changed = removeShortNameSeparators(base);
    changed = removeShortNameSeparators(extension) || changed;

    const std::string extensionBytes = wideToMultiByte(extension);
    if (extensionBytes.size() > kShortExtensionBytes) {
        extension = cutToBytes(extensionBytes, kShortExtensionBytes);
        changed = true;
    }
    const std::string baseBytes = wideToMultiByte(base);
    if (baseBytes.size() > kShortBaseBytes || (changed && baseBytes.size() > kTailedBaseBytes)) {
        base = cutToBytes(baseBytes, kTailedBaseBytes);
        changed = true;
    }

    std::u16string shortName = base;
    if (changed) shortName += u"~1";
    if (!extension.empty()) shortName += u'.' + extension;
    return wideToMultiByte(shortName);
}
