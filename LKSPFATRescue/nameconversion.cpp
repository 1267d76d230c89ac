#include "nameconversion.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lkspcommon/utf8text.h"

namespace {

constexpr size_t kShortExtensionBytes = 3;
constexpr size_t kShortBaseBytes = 8;
constexpr size_t kTailedBaseBytes = 6;  // room left for the "~1" tail
constexpr size_t kUtf16UnitBytes = 2;

// One iconv conversion. A descriptor holds state, so each thread opens its
// own (see `converter`). Where the system lacks the conversion (a code page
// module missing), iconv refuses everything and the caller's rule for
// refused input applies to every byte.
class Converter {
public:
    Converter(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (isOpen()) iconv_close(descriptor_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in` whole. Where iconv refuses the input at a position,
    // `refused(at, out)` appends what stands for it and says how many bytes
    // it takes; conversion goes on after them.
    template <typename Refused>
    std::string convert(std::string_view in, Refused refused)
    {
        std::string out;
        std::array<char, 256> chunk{};
        size_t at = 0;
        while (at < in.size()) {
            if (!isOpen()) {
                at += refused(at, out);
                continue;
            }
            char* input = const_cast<char*>(in.data() + at);  // iconv does not write to its input
            size_t inputLeft = in.size() - at;
            char* output = chunk.data();
            size_t outputLeft = chunk.size();
            const size_t result = iconv(descriptor_, &input, &inputLeft, &output, &outputLeft);
            const int error = errno;
            out.append(chunk.data(), chunk.size() - outputLeft);
            at = in.size() - inputLeft;
            // E2BIG: the chunk is full and conversion goes on; anything else
            // is input iconv refuses (EILSEQ) or a sequence cut at the end (EINVAL).
            if (result != size_t(-1) || error == E2BIG) continue;
            at += refused(at, out);
            iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
        }
        return out;
    }

    bool isOpen() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }

    iconv_t descriptor_;
};

enum class Conversion { Utf16ToUtf8, Utf8ToUtf16, Cp850ToUtf8, Utf32ToCp850 };

Converter& converter(Conversion conversion)
{
    thread_local Converter utf16ToUtf8("UTF-8", "UTF-16LE");
    thread_local Converter utf8ToUtf16("UTF-16LE", "UTF-8");
    thread_local Converter cp850ToUtf8("UTF-8", "CP850");
    thread_local Converter utf32ToCp850("CP850", "UTF-32LE");
    switch (conversion) {
    case Conversion::Utf16ToUtf8: return utf16ToUtf8;
    case Conversion::Utf8ToUtf16: return utf8ToUtf16;
    case Conversion::Cp850ToUtf8: return cp850ToUtf8;
    case Conversion::Utf32ToCp850: return utf32ToCp850;
    }
    return utf16ToUtf8;
}

// The UTF-8 of U+FFFD, appended for what cannot be converted.
void appendReplacement(std::string& out) { appendUtf8(out, kReplacementCharacter); }

// Text up to its first NUL.
template <typename Char>
std::basic_string_view<Char> upToNul(std::basic_string_view<Char> text)
{
    return text.substr(0, std::min(text.size(), text.find(Char{0})));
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
    std::string units;
    for (const char16_t unit : upToNul(text)) {
        units += static_cast<char>(unit & 0xFF);
        units += static_cast<char>(unit >> 8);
    }
    // A surrogate without its partner is one unit iconv refuses.
    return converter(Conversion::Utf16ToUtf8).convert(units, [](size_t, std::string& out) {
        appendReplacement(out);
        return kUtf16UnitBytes;
    });
}

std::u16string withInnerNulsReplaced(std::u16string_view units)
{
    const size_t end = units.find_last_not_of(std::u16string_view(u"\0\xFFFF", 2));
    std::u16string name(units.substr(0, end == std::u16string_view::npos ? 0 : end + 1));
    for (char16_t& unit : name)
        if (unit == 0) unit = u'_';
    return name;
}

std::u16string multiByteToWide(std::string_view text)
{
    const std::string_view name = upToNul(text);
    // A broken sequence is replaced as a whole: its longest valid start.
    const std::string units = converter(Conversion::Utf8ToUtf16).convert(name, [&](size_t at, std::string& out) {
        out += "\xFD\xFF";
        return readUtf8(name, at).length;
    });
    std::u16string out(units.size() / kUtf16UnitBytes, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(units[2 * i]) |
                                       static_cast<unsigned char>(units[2 * i + 1]) << 8);
    return out;
}

std::string dosNameToUtf8(std::string_view bytes)
{
    // Every byte of code page 850 is a character; only a system without the
    // code page refuses any.
    return converter(Conversion::Cp850ToUtf8).convert(bytes, [&](size_t at, std::string& out) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80)
            out += bytes[at];
        else
            appendReplacement(out);
        return size_t{1};
    });
}

std::optional<uint8_t> dosByteOf(char32_t codePoint)
{
    if (codePoint < 0x80) return static_cast<uint8_t>(codePoint);
    const std::string utf32{static_cast<char>(codePoint & 0xFF), static_cast<char>(codePoint >> 8 & 0xFF),
                            static_cast<char>(codePoint >> 16 & 0xFF), static_cast<char>(codePoint >> 24 & 0xFF)};
    bool refused = false;
    const std::string byte = converter(Conversion::Utf32ToCp850).convert(utf32, [&](size_t, std::string&) {
        refused = true;
        return utf32.size();
    });
    if (refused || byte.size() != 1) return std::nullopt;
    return static_cast<uint8_t>(byte[0]);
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
