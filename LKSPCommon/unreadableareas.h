// What reads of one opened card found it could not give: the unreadable
// sectors, which later reads take as zeros without asking the card again, and
// how much has failed since the card last gave data, so that a card that
// gives nothing any more ends the reading instead of being asked sector after
// sector for hours.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "lkspcommon/sectorranges.h"

class UnreadableAreas {
public:
    // The card "gives nothing" once, with no read giving data in between,
    // either this many sectors were found unreadable (16 MiB: more than the
    // largest erase block a card loses at once, so one bad block never ends a
    // rescue) or this many reads failed (the same limit for readers that ask
    // for a sector or a few at a time).
    static constexpr uint64_t kNothingSectors = (16u << 20) / 512;
    static constexpr uint64_t kNothingReads = 4096;

    // Marks sectors [first, first + count) unreadable.
    void add(uint64_t first, uint64_t count);
    // The unreadable parts of [first, first + count), in sector order.
    std::vector<std::pair<uint64_t, uint64_t>> within(uint64_t first, uint64_t count) const;
    // Whether any sector of [first, first + count) is unreadable.
    bool meets(uint64_t first, uint64_t count) const;
    // The length of the unreadable area that ends just before `sector`; 0
    // when that sector is not unreadable.
    uint64_t lengthBefore(uint64_t sector) const;

    // A read of the card gave data / failed. A failed read that will not be
    // split (`sectors` its length) counts its sectors as given nothing; those
    // of a split one count as they are found unreadable.
    void noteData();
    void noteFailedRead(uint64_t sectors);
    // Whether the card has given nothing over the last stretch (see above).
    bool givesNothing() const;

private:
    mutable std::mutex mutex_;
    SectorRanges sectors_;
    std::atomic<uint64_t> sectorsSinceData_{0};
    std::atomic<uint64_t> failedReadsSinceData_{0};
};
