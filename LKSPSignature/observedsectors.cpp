/*
 * Hands out the recorded header hits in sector order and forgets them together with the seen runs;
 * sorting works on a copy, so recording can go on.
 */
#include "observedsectors.h"

#include <algorithm>

std::vector<FILE_HEADER_POSITION> ObservedSectors::sortedHits() const
{
    std::vector<FILE_HEADER_POSITION> hits = hits_;
    // Stable, so of several hits on one sector the first recorded survives.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const FILE_HEADER_POSITION& a, const FILE_HEADER_POSITION& b) { return a.lba < b.lba; });
    // A sector read twice gave the same hit twice.
    hits.erase(std::unique(hits.begin(), hits.end(),
                           [](const FILE_HEADER_POSITION& a, const FILE_HEADER_POSITION& b) { return a.lba == b.lba; }),
               hits.end());
    return hits;
}

void ObservedSectors::clear()
{
    runs_.clear();
    hits_.clear();
}
