// Conversions of names read from a card. Names on exFAT and in FAT long-name
// entries are UTF-16; the system's own text is UTF-8.
#pragma once

#include <string>
#include <string_view>

// UTF-16 text to UTF-8, up to the first NUL unit. A surrogate pair becomes
// one 4-byte character; a surrogate without its partner becomes U+FFFD.
std::string wideToMultiByte(std::u16string_view text);

// UTF-8 text to UTF-16, up to the first NUL byte. Each invalid or cut
// sequence (its longest valid start) becomes U+FFFD.
std::u16string multiByteToWide(std::string_view text);

// The 8.3 short name that an exFAT find carries, made from its long name:
// the characters . " / \ [ ] : ; = , and space are dropped, the extension is
// cut to 3 bytes and the base to 8 bytes (6 and a "~1" tail when anything was
// dropped or cut). Cuts fall on whole UTF-8 characters. Names that collide
// are not told apart: the tail is always "~1".
std::string makeShortFileName(std::string_view longName);
