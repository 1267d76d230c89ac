// Which sectors of the free space can begin a block of a camcorder stream.
// Every block the carver takes, whether it starts a run or extends one, has a
// packet it recognises at byte 0, 64 or 128 of its first sector (2048 is 128
// more than a whole number of 192-byte packets, so packets fall only there).
// The signature scan reads the free space before the carver does and clears,
// in the carver's bitmap, each sector it read that begins no such block: the
// carver then reads only where a stream can be, and finds all it found when it
// read the whole free space.
#pragma once

#include <cstdint>

#include "lkspcommon/lkspexport.h"

class CSpaceBitmap;
class LkSectorStream;

namespace StreamStarts {
// Whether a block beginning with `sector` (at least kMinSectorBytes bytes)
// can hold source packets.
bool mayBeginBlock(const uint8_t* sector);

// The smallest sector that holds the packet headers mayBeginBlock looks at.
inline constexpr uint32_t kMinSectorBytes = 128 + 8;

// Clears in `bitmap` the sectors [first, first + count), whose bytes `data`
// holds, that can begin no block. Nothing is cleared for sectors too small to
// tell, outside the bitmap, or that `card` could not give (they hold zeros
// in place of what may be a stream).
LKSP_AVCHD_EXPORT void clearSectorsWithoutPackets(const LkSectorStream& card, CSpaceBitmap& bitmap, const uint8_t* data,
                                                  uint64_t first, uint32_t count, uint32_t bytesPerSector);
}  // namespace StreamStarts
