/*
 * Keeps which sectors have been read as half-open runs in a map from first sector to end, next to
 * the header hits found in them. Adding a run merges it with its neighbours, so the stored runs
 * never overlap or touch, and a coverage query needs to look at just one of them.
 */
#include "observedsectors.h"

#include <algorithm>
#include <iterator>

void ObservedSectors::addRun(uint64_t lba, uint64_t count)
{
    if (count == 0) return;
    uint64_t first = lba;
    uint64_t end = lba + count;
    // Merge with every run that overlaps or touches [first, end).
    auto next = runs_.upper_bound(first);
    if (next != runs_.begin()) {
        auto before = std::prev(next);
        if (before->second >= first) {
            first = before->first;
            end = std::max(end, before->second);
            next = runs_.erase(before);
        }
    }
    while (next != runs_.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = runs_.erase(next);
    }
    runs_.emplace(first, end);
}

bool ObservedSectors::covers(uint64_t lba, uint64_t count) const
{
    auto next = runs_.upper_bound(lba);
    if (next == runs_.begin()) return false;
    const auto run = std::prev(next);
    // Subtracting avoids the overflow of lba + count. In the run [0,24), 4 sectors at 20 are
    // covered and 5 are not.
    return lba < run->second && run->second - lba >= count;
}

std::vector<FILE_HEADER_POSITION> ObservedSectors::sortedHits() const
{
    std::vector<FILE_HEADER_POSITION> hits = hits_;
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
