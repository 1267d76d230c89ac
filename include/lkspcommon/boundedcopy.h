// Copies of text into the fixed character arrays of the shared records.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "lkspcommon/utf8text.h"

// Copies `text` into `dest`, always terminated; text that does not fit is cut
// on a whole UTF-8 character.
inline void copyBounded(char* dest, size_t destSize, std::string_view text)
{
    if (destSize == 0) return;
    const size_t length = utf8PrefixLength(text, destSize - 1);
    // An empty view may have no data pointer at all, which memcpy must not get.
    if (length != 0) std::memcpy(dest, text.data(), length);
    dest[length] = '\0';
}

template <size_t N>
inline void copyBounded(char (&dest)[N], std::string_view text)
{
    copyBounded(dest, N, text);
}

// Copies the file name `name` into `dest` as copyBounded does, but a name
// longer than the field holds, or than a file name may be (NAME_MAX bytes),
// is cut in its stem, so that its extension (the last dot and at most
// kKeptExtensionBytes after it) stays; the cut falls on a whole UTF-8
// character.
inline constexpr size_t kKeptExtensionBytes = 16;

template <size_t N>
inline void copyFileName(char (&dest)[N], std::string_view name)
{
    const size_t limit = N - 1 < NAME_MAX ? N - 1 : NAME_MAX;
    const size_t dot = name.rfind('.');
    if (name.size() <= limit || dot == std::string_view::npos || dot == 0 ||
        name.size() - dot > kKeptExtensionBytes + 1) {
        copyBounded(dest, name.substr(0, utf8PrefixLength(name, limit)));
        return;
    }
    const std::string_view extension = name.substr(dot);
    std::string cut(name.substr(0, utf8PrefixLength(name.substr(0, dot), limit - extension.size())));
    cut += extension;
    copyBounded(dest, cut);
}

// The text of a fixed array that may lack its terminator.
template <size_t N>
inline std::string_view boundedView(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}
