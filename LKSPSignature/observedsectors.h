// What the signature engine learnt from sectors other steps read before its
// scan (the file-system analysis reads the whole data area in search of lost
// directories): which sectors were seen, and the header hits among them. The
// scan then reads only the clusters nobody has read yet. The sectors seen are
// kept as merged runs; the hits as the scan itself would have made them.
#pragma once

#include <cstdint>
#include <vector>

#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/sectorranges.h"

class ObservedSectors {
public:
    // Records sectors [lba, lba + count) as seen.
    void addRun(uint64_t lba, uint64_t count) { runs_.add(lba, count); }
    void addHit(const FILE_HEADER_POSITION& hit) { hits_.push_back(hit); }
    // Whether every sector of [lba, lba + count) was seen.
    bool covers(uint64_t lba, uint64_t count) const { return runs_.covers(lba, count); }
    // The hits in sector order, each sector once.
    std::vector<FILE_HEADER_POSITION> sortedHits() const;
    bool empty() const { return runs_.empty(); }
    void clear();

private:
    SectorRanges runs_;
    std::vector<FILE_HEADER_POSITION> hits_;
};
