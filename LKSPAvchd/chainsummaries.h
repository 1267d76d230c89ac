// The summaries of the chains of a fragment list during a join pass, kept
// with each chain on its last fragment: made when first asked for, and
// carried on when a chain grows (the summary of two joined chains is the
// merge of theirs), so that a chain that many others join is not
// summarised again for each of them.
#pragma once

#include <cstdint>
#include <memory>

#include "streamsegment.h"

class ChainSummaries {
public:
    // Summaries kept by an earlier pass (or an earlier ChainSummaries) are
    // not taken.
    explicit ChainSummaries(uint32_t bytesPerSector);

    // The summary of the chain that ends at `last` (in the list or in a
    // temporary list) and starts at `first`; without `first`, where the
    // links before `last` say. The fragments from the first through `last`
    // are summarised, whatever the seam after `last` now says.
    const STREAM_SEGMENT& of(STREAM_SEGMENT* last, STREAM_SEGMENT* first = nullptr);
    // The same, handed over: the chain is being moved.
    std::unique_ptr<STREAM_SEGMENT> take(STREAM_SEGMENT* last, STREAM_SEGMENT* first = nullptr);
    void put(STREAM_SEGMENT* last, std::unique_ptr<STREAM_SEGMENT> summary);
    // The chain ending at `last` was joined by the chain summarised as
    // `added`, which ends at `addedLast`: the joined chain ends there.
    void join(STREAM_SEGMENT* last, STREAM_SEGMENT* addedLast, const STREAM_SEGMENT& added);
    // Chains changed in ways not told: every kept summary is dropped.
    void clear() { generation_ = nextGeneration(); }

private:
    static uint64_t nextGeneration();
    bool kept(const STREAM_SEGMENT* last) const { return last->chainSummary && last->summaryGeneration == generation_; }

    const uint32_t bytesPerSector_;
    uint64_t generation_;
};
