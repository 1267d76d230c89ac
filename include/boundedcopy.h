// Copies of text into the fixed character arrays of the shared records.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "utf8text.h"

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
