// Conversions of names read from a card. Names on exFAT and in FAT long-name
// entries are UTF-16; the system's own text is UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTF-16 text to UTF-8, up to the first NUL unit. A surrogate pair becomes
// one 4-byte character; a surrogate without its partner becomes U+FFFD.
std::string wideToMultiByte(std::u16string_view text);

// A long name's units as a card stores them, up to its end: a NUL followed
// by anything but NULs and the padding 0xFFFF is not the name's end (a
// damaged or crafted name) and becomes '_', so that what follows it, the
// extension with it, is kept.
std::u16string withInnerNulsReplaced(std::u16string_view units);

// UTF-8 text to UTF-16, up to the first NUL byte. Each invalid or cut
// sequence (its longest valid start) becomes U+FFFD.
std::u16string multiByteToWide(std::string_view text);

// An 8.3 name as a FAT directory entry stores it, in the DOS code page 850,
// to UTF-8. Bytes below 0x80 are taken as they are.
std::string dosNameToUtf8(std::string_view bytes);

// The code page 850 byte of a character; none when the code page lacks it.
// Characters below 0x80 are their own byte.
std::optional<uint8_t> dosByteOf(char32_t codePoint);

// The 8.3 short name that an exFAT find carries, made from its long name:
// the characters . " / \ [ ] : ; = , and space are dropped, the extension is
// cut to 3 bytes and the base to 8 bytes (6 and a "~1" tail when anything was
// dropped or cut). Cuts fall on whole UTF-8 characters. Names that collide
// are not told apart: the tail is always "~1".
std::string makeShortFileName(std::string_view longName);
