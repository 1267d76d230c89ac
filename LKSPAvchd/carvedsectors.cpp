/*
 * Keeps two range sets: carved_ only grows, while latest_ is emptied at each takeLatest.
 */
#include "carvedsectors.h"

#include <algorithm>
#include <utility>

void CarvedSectors::add(uint64_t start, uint64_t count)
{
    if (start >= sectors_) return;
    carved_.add(start, std::min(count, sectors_ - start));
    latest_.add(start, std::min(count, sectors_ - start));
}

SectorRanges CarvedSectors::takeLatest()
{
    SectorRanges latest;
    std::swap(latest, latest_);
    return latest;
}

bool CarvedSectors::isUncarved(uint64_t start, uint64_t count) const
{
    // The order matters: start is below sectors_ before the subtraction, which therefore cannot
    // wrap.
    if (count == 0 || start >= sectors_ || count > sectors_ - start) return false;
    return !carved_.meets(start, count);
}
