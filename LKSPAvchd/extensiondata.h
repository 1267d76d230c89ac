// The ExtensionData block that closes the clip information, playlist and
// index files, and the maker block ("CLEX", "PLEX", "IDEX") it carries.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

class DatabaseOutput;

// ExtensionData with its one entry (identifiers 0x1000 and `secondId`)
// holding `block`.
void writeExtensionData(DatabaseOutput& out, uint16_t secondId, std::span<const uint8_t> block);

// A maker block: the four-character identifier, the start addresses of its
// parts Q, R and S (counted from the block's first byte; 0 for a part that
// is absent), then the parts P, Q, R and S. Q is always present.
std::vector<uint8_t> makerBlock(std::string_view identifier, std::span<const uint8_t> p, std::span<const uint8_t> q,
                                const std::vector<uint8_t>* r, const std::vector<uint8_t>* s);
