// SHA-256 of a byte range, as lower-case hex (what sha256sum prints), for
// comparing file bytes read off a card with a manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string sha256Hex(const uint8_t* data, size_t length);
inline std::string sha256Hex(const std::vector<uint8_t>& bytes) { return sha256Hex(bytes.data(), bytes.size()); }
