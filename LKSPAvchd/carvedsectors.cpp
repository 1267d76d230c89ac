#include "carvedsectors.h"

#include <algorithm>
#include <iterator>

void CarvedSectors::add(uint64_t start, uint64_t count)
{
    if (start >= sectors_ || count == 0) return;
    uint64_t end = start + std::min(count, sectors_ - start);
    // Merge with every range that overlaps or touches [start, end).
    auto next = ranges_.upper_bound(start);
    if (next != ranges_.begin()) {
        const auto before = std::prev(next);
        if (before->second >= start) {
            start = before->first;
            end = std::max(end, before->second);
            next = ranges_.erase(before);
        }
    }
    while (next != ranges_.end() && next->first <= end) {
        end = std::max(end, next->second);
        next = ranges_.erase(next);
    }
    ranges_.emplace_hint(next, start, end);
}

bool CarvedSectors::isUncarved(uint64_t start, uint64_t count) const
{
    if (count == 0 || start >= sectors_ || count > sectors_ - start) return false;
    const uint64_t end = start + count;
    const auto next = ranges_.lower_bound(end);  // ranges from here begin at or after the end
    if (next == ranges_.begin()) return true;
    return std::prev(next)->second <= start;
}
