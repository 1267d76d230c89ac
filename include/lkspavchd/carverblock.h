// The block the AVCHD carver works in, which the steps that read the card
// before it (and keep stream data for it) must know too.
#pragma once

#include <cstdint>

// The carver reads and tests the card in blocks of this size.
inline constexpr uint32_t kBlockBytes = 2048;
