// What a walk over a candidate file finds, and helpers the walks share.
#pragma once

#include <cstdint>
#include <functional>

struct VideoFile {
    uint64_t size = 0;
    const char* extension = "";
};

// Asked between boxes or packets; true stops the walk with nothing found.
using CancelCheck = std::function<bool()>;

inline uint32_t readBigEndian32(const uint8_t* at)
{
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | uint32_t{at[3]};
}

inline uint64_t readBigEndian64(const uint8_t* at)
{
    return uint64_t{readBigEndian32(at)} << 32 | readBigEndian32(at + 4);
}
