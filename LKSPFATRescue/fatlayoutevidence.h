// Whether the card agrees with the layout a FAT12/16/32 boot sector gives.
// A boot sector whose values pass every test of their own may still be
// wrong: one damaged byte can read as another valid cluster size or reserved
// count. The card then shows it: the FAT is not where the boot sector puts
// it but somewhere else near the volume's start, or the volume's
// subdirectories begin where another cluster size puts them and not where
// this one does, or the FAT chains of the files they list hold as many
// clusters as another cluster size gives their sizes.
#pragma once

#include <cstdint>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspcommon/clustergeometry.h"

class LkSectorStream;

class FatLayoutEvidence {
public:
    // `volumeLBA`: the sector of the boot sector; `searchSectors`: how far
    // behind it a FAT found elsewhere is looked for; `lastSector`: the card's
    // last sector.
    FatLayoutEvidence(LkSectorStream& stream, const FatBootSector& boot, uint64_t volumeLBA, uint64_t searchSectors,
                      uint64_t lastSector);

    // True only when the card contradicts the layout. A card that shows
    // nothing either way (a wiped FAT, no subdirectories, unreadable
    // sectors) leaves the boot sector trusted. Codes 2 and 21 pass on.
    bool contradicted();

private:
    struct Subdirectory {
        uint32_t cluster;
        uint32_t parent;  // 0 for the root
    };
    struct ListedFile {
        uint32_t firstCluster;
        uint32_t size;
    };
    // What the directories show with one cluster size: the subdirectories
    // in place (those of the root and those listed at the start of each of
    // them), and the files listed in the root and at their starts.
    struct Placement {
        uint32_t subdirectoriesInPlace = 0;
        std::vector<ListedFile> files;
    };

    bool fatWhereStated();
    bool fatElsewhere();
    bool clusterSizeContradicted();
    Placement placementWith(uint32_t sectorsPerCluster);
    // Files of `placement` whose FAT chain holds exactly the clusters their
    // size needs with `sectorsPerCluster`.
    uint32_t chainsFitting(const Placement& placement, uint32_t sectorsPerCluster);
    // The first FAT copy where the boot sector puts it, as far as it is read.
    const std::vector<uint8_t>& firstFAT();
    // Entry `cluster` of the FAT read as `entryBits` wide entries; false
    // past what was read.
    bool fatEntry(uint32_t cluster, uint32_t entryBits, uint32_t& value);
    bool beginsLikeFAT(const uint8_t* sector) const;
    // Where the clusters would lie with `sectorsPerCluster` sectors each.
    ClusterGeometry clustersWith(uint32_t sectorsPerCluster) const;
    // Reads whole sectors; false when the card cannot give them.
    bool read(uint64_t lba, uint32_t sectors, std::vector<uint8_t>& buffer);

    LkSectorStream& stream_;
    FatBootSector boot_;
    uint64_t volumeLBA_;
    uint64_t searchSectors_;
    uint64_t lastSector_;
    uint32_t sectorSize_;
    std::vector<uint8_t> fat_;
    bool fatRead_ = false;
};
