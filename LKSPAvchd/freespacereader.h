// Reads the blocks that the carver examines: from the next sector that the
// free-space bitmap marks free, one block, through a window of sectors so
// that the run search, which steps a sector at a time while it finds
// nothing, and the extension of a run read the card in large runs. The
// window ends where no further block can begin on a free sector.
#pragma once

#include <cstdint>

#include "cardwindow.h"

class CSpaceBitmap;
class LkSectorStream;

class FreeSpaceReader {
public:
    // Sectors from `end` on are never read (the end of the bitmap or of the
    // card, whichever comes first).
    FreeSpaceReader(LkSectorStream& stream, const CSpaceBitmap& bitmap, uint64_t end, uint32_t bytesPerSector,
                    uint32_t blockSectors);

    // The block at the first free sector at or after `lba` (which becomes
    // that sector); the block's sectors after the first are read whether or
    // not they are free. Null when no free sector is left, or when the block
    // would run past the end: a short block is never taken for a whole one.
    const uint8_t* readBlock(uint64_t& lba);
    // The block at exactly `lba`, for extending a run: null unless its first
    // sector is free and the whole block lies before the end.
    const uint8_t* readBlockAt(uint64_t lba);

private:
    const uint8_t* windowBlock(uint64_t lba);

    const CSpaceBitmap& bitmap_;
    const uint64_t end_;
    const uint32_t blockSectors_;
    CardWindow window_;
};
