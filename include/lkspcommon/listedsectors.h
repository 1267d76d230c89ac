// The card sectors of the files the file-system analysis has listed so far.
// The analysis adds to it as it lists files (also those of lost directories
// its search finds while it reads the data area); a step that watches the
// analysis' reads asks, from the reading thread, which sectors of a run
// belong to a listed file. One mutex guards it.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "lkspcommon/sectorranges.h"

class ListedSectors {
public:
    void add(uint64_t lba, uint64_t count)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ranges_.add(lba, count);
    }
    // The listed parts of [lba, lba + count), as [first, end) pairs in order.
    std::vector<std::pair<uint64_t, uint64_t>> within(uint64_t lba, uint64_t count) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return ranges_.within(lba, count);
    }

private:
    mutable std::mutex mutex_;
    SectorRanges ranges_;
};
