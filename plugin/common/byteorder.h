// Fixed-width integers read from file bytes in either byte order. The
// caller has checked that the bytes are there.
#pragma once

#include <cstdint>

inline uint16_t readBE16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

inline uint32_t readBE32(const uint8_t* at)
{
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

inline uint64_t readBE64(const uint8_t* at) { return uint64_t{readBE32(at)} << 32 | readBE32(at + 4); }

inline uint16_t readLE16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

inline uint32_t readLE32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
