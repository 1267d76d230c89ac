// Where a found file's bytes lie on the card: runs of bytes, each starting
// some bytes into a sector. A restore copies them in order into the output
// file; in operator mode it zeroes exactly these bytes afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "lksprestore/restoreclustermap.h"

class LkSectorStream;

struct CardExtent {
    uint64_t lba = 0;     // first sector
    uint32_t skip = 0;    // bytes of that sector before the run; below the sector size
    uint64_t length = 0;  // bytes
};

using CardExtentList = std::vector<CardExtent>;

// Card extents built against one medium: every extent is checked to lie
// inside it, and runs that continue one another are merged.
class CardExtentBuilder {
public:
    CardExtentBuilder(uint64_t mediumSectors, uint32_t sectorSize);

    // `size` bytes from `byteOffset` bytes past the start of sector `lba`
    // (an offset of a sector or more moves to a later sector).
    CardExtentList consecutive(uint64_t lba, uint64_t byteOffset, uint64_t size) const;
    // `size` bytes along `clusters`, from `sectorOffset` sectors and
    // `byteOffset` bytes past the start of the first listed cluster (offsets
    // that reach beyond a cluster move on along the list). Code 87 for an
    // unusable geometry; code 13 when the list ends before the size is
    // covered or names a cluster below 2.
    CardExtentList alongClusters(const std::vector<uint32_t>& clusters, RestoreClusterMap& map, uint64_t sectorOffset,
                                 uint64_t byteOffset, uint64_t size) const;

private:
    // Appends, merged with the last extent when it continues it. Code 13
    // when the run passes the end of the medium.
    void append(CardExtentList& extents, uint64_t lba, uint64_t skip, uint64_t length) const;

    uint64_t mediumSectors_;
    uint32_t sectorSize_;
};

// Zeroes the extents' bytes on the card and nothing else: sectors the file
// covers only in part are read, their part cleared and written back; whole
// sectors are overwritten. `buffer` (at least one sector, whole sectors)
// is the work area. Card errors pass on.
void zeroCardExtents(LkSectorStream& stream, const CardExtentList& extents, std::vector<uint8_t>& buffer);
