// Makes up the boot parameters of a FAT12/16/32 card whose boot sector is not
// valid, in the in-memory images of the master boot record and the boot
// sector (never on the card): from the first two FAT copies found near the
// start of the card when there are two, else from defaults by capacity.
#pragma once

#include <cstdint>
#include <functional>

#include "lkspfatrescue/bootrecordanalysis.h"

class LkSectorStream;

class FATBootRebuild {
public:
    using CancelQuery = std::function<bool()>;

    // `mbrBuilt`: the partition entry of `mbr` was made up by the boot-record
    // search rather than read from a real master boot record.
    FATBootRebuild(LkSectorStream& card, MBRData& mbr, PBRData& pbr, uint64_t availableLastSector, bool mbrBuilt,
                   CancelQuery cancelled);

    // Searches the sectors behind the volume's boot sector (LBA 1, or the
    // partition start + 1 when the master boot record names a partition),
    // over 0.5 % of the card, for sectors that begin like a FAT (F8 FF FF)
    // and rebuilds from the first two; falls back on the defaults unless the
    // rebuild was contradicted. 1 when two were found, 0 otherwise (also after a cancel,
    // which leaves both images as they were). Code 13 when the medium's
    // sector size is not the working size; codes 2 and 21 pass on, other
    // read failures pass the sector over.
    int searchFATSignature();
    // Deduces type, FAT size and sectors per cluster from the two FAT
    // starts, and on FAT12/16 the root directory's size from the
    // subdirectories or the files it lists (rootSizeGuessed() when neither
    // tells). 1 when the geometry was deduced (the boot
    // sector image is rewritten unless it is valid), 0 when not; 0 with
    // `contradicted()` when the volume's subdirectories lie where no root
    // size puts them (the images are then not rewritten and no defaults
    // follow).
    int rebuildBootRecords(uint32_t firstFAT, uint32_t secondFAT);
    // Fills the boot sector image with defaults chosen by the capacity in
    // bytes, when the master boot record is usable and the boot sector is
    // not a valid FAT12/16 one.
    void setDefaultBootParameters(uint64_t capacity);
    // The power of two from 1 to 128 sectors per cluster whose cluster count
    // comes nearest to the FAT's entry count. 0 when none fits: the card
    // holds fewer sectors than the FAT has entries, or even 128 sectors per
    // cluster leave more clusters than entries.
    int guessSectorsPerCluster(uint32_t entryCount, uint32_t& sectorsPerCluster) const;

    bool mbrBuilt() const { return mbrBuilt_; }
    bool pbrRebuilt() const { return pbrRebuilt_; }
    // The FAT type (1, 6 or 12) the FAT copies showed; 0 when no rebuild
    // deduced one.
    uint32_t deducedType() const { return deducedType_; }
    // The volume's own structures refuted every geometry the rebuild could
    // deduce: the card is not to be analysed through its FAT.
    bool contradicted() const { return contradicted_; }
    // The rebuilt geometry puts the root's subdirectories, or the headers
    // of its files, where they lie.
    bool confirmed() const { return confirmed_; }
    // The rebuilt FAT12/16 geometry rests on a root size that nothing on the
    // card confirms: every cluster may lie elsewhere.
    bool rootSizeGuessed() const { return rootSizeGuessed_; }

private:
    void clearBootSector(uint32_t sectorsPerCluster);
    bool isFAT32Partition() const;
    bool mbrUsable();
    // Codes 2 and 21 pass on.
    bool sectorZeroReadable();

    MBRData& mbr_;
    PBRData& pbr_;
    LkSectorStream& sectorStream_;
    uint64_t availableLastSector_;
    bool mbrBuilt_;
    bool pbrRebuilt_ = false;
    uint32_t deducedType_ = 0;
    bool contradicted_ = false;
    bool confirmed_ = false;
    bool rootSizeGuessed_ = false;
    CancelQuery cancelled_;
};
