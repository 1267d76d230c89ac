// The most bytes each engine may copy into its archive file during a rescue,
// from the free space of the work folder: a quarter of it, at most 512 MiB,
// and nothing below 50 MiB free or in operator mode (where found files stay
// on the card until they are moved off it).
#pragma once

#include <cstdint>

inline constexpr uint64_t kArchiveMinimumFree = 0x3200000;    // 50 MiB
inline constexpr uint32_t kArchiveMaximumLimit = 0x20000000;  // 512 MiB

uint32_t computeArchiveLimit(uint64_t freeBytes, int operatorMode);
