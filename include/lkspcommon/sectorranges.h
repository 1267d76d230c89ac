// A set of card sectors (or of clusters) kept as merged half-open ranges, so
// that its memory grows with the number of separate ranges, not with the card.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

class SectorRanges {
public:
    // Adds sectors [start, start + count), merged with every range it
    // overlaps or touches.
    void add(uint64_t start, uint64_t count)
    {
        if (count == 0) return;
        uint64_t end = start + count;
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

    // Whether one range holds every sector of [start, start + count); for
    // count 0, whether a range holds `start`. Ranges never touch, so sectors
    // in two ranges always leave a gap between them.
    bool covers(uint64_t start, uint64_t count) const
    {
        const auto next = ranges_.upper_bound(start);
        if (next == ranges_.begin()) return false;
        const auto range = std::prev(next);
        return start < range->second && range->second - start >= count;
    }

    // Whether any sector of [start, start + count) is in the set.
    bool meets(uint64_t start, uint64_t count) const
    {
        if (count == 0) return false;
        const auto next = ranges_.lower_bound(start + count);  // ranges from here begin at or after the end
        return next != ranges_.begin() && std::prev(next)->second > start;
    }

    // The parts of the set inside [start, start + count), as [first, end)
    // pairs in sector order.
    std::vector<std::pair<uint64_t, uint64_t>> within(uint64_t start, uint64_t count) const
    {
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        const uint64_t end = start + count;
        auto range = ranges_.upper_bound(start);
        if (range != ranges_.begin() && std::prev(range)->second > start) --range;
        for (; range != ranges_.end() && range->first < end; ++range)
            parts.emplace_back(std::max(range->first, start), std::min(range->second, end));
        return parts;
    }

    // The range that holds `sector`, as [first, end); {0, 0} when none does.
    std::pair<uint64_t, uint64_t> rangeHolding(uint64_t sector) const
    {
        const auto next = ranges_.upper_bound(sector);
        if (next == ranges_.begin() || std::prev(next)->second <= sector) return {0, 0};
        return *std::prev(next);
    }

    bool empty() const { return ranges_.empty(); }
    // The separate ranges held.
    size_t rangeCount() const { return ranges_.size(); }
    void clear() { ranges_.clear(); }

private:
    std::map<uint64_t, uint64_t> ranges_;  // first sector -> end (exclusive); disjoint, never touching
};
