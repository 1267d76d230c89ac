/*
 * Serves reads at any byte offset from whole-sector card reads, through one cached window. read()
 * copies from the window and calls load() when the next byte lies outside it; load() finds the run
 * holding that sector and refills the window.
 */
#include "cardbytes.h"

#include <algorithm>
#include <cstring>

#include "lksectorstream.h"

CardBytes::CardBytes(std::vector<SectorRun> runs, uint32_t sectorSize)
    : runs_(std::move(runs)), sectorSize_(sectorSize), cache_(kReadBytes)
{
    // With no runs size_ stays 0, so load() never divides by a zero sector size.
    if (sectorSize_ == 0 || kReadBytes % sectorSize_ != 0) runs_.clear();
    for (const SectorRun& run : runs_) size_ += run.count * sectorSize_;
}

bool CardBytes::read(uint64_t offset, uint8_t* out, size_t length)
{
    // Subtracting avoids the overflow that offset + length could have.
    if (offset > size_ || length > size_ - offset) return false;
    while (length > 0) {
        if (offset < cacheStart_ || offset >= cacheStart_ + cacheLength_) load(offset);
        if (cacheLength_ == 0) return false;
        const uint64_t inner = offset - cacheStart_;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(cacheLength_ - inner, length));
        std::memcpy(out, cache_.data() + inner, take);
        out += take;
        offset += take;
        length -= take;
    }
    return true;
}

// Fills the cache from the sector holding `offset` up to kReadBytes, without
// crossing the end of that sector's run.
void CardBytes::load(uint64_t offset)
{
    // Emptied first, so a failed load leaves no stale bytes under the new start.
    cacheLength_ = 0;
    uint64_t sector = offset / sectorSize_;
    cacheStart_ = sector * sectorSize_;
    for (const SectorRun& run : runs_) {
        // With runs of 8 and 16 sectors, sector 10 becomes sector 2 of the second.
        if (sector >= run.count) {
            sector -= run.count;
            continue;
        }
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(run.count - sector, kReadBytes / sectorSize_));
        cacheLength_ = LkSectorStream::GetInstance().ReadSector(cache_.data(), static_cast<uint32_t>(cache_.size()),
                                                               run.lba + sector, count, true);
        return;
    }
}
