// Copies of text into the fixed character arrays of the shared records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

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

// Copies `text` into `dest`, always terminated; text that does not fit is cut
// on a whole UTF-8 character.
inline void copyBounded(char* dest, size_t destSize, std::string_view text)
{
    if (destSize == 0) return;
    const size_t length = utf8PrefixLength(text, destSize - 1);
    std::memcpy(dest, text.data(), length);
    dest[length] = '\0';
}

template <size_t N>
inline void copyBounded(char (&dest)[N], std::string_view text)
{
    copyBounded(dest, N, text);
}

// The text of a fixed array that may lack its terminator.
template <size_t N>
inline std::string_view boundedView(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}
