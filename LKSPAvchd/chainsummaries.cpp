/*
 * Merges a chain's fragments into one summary, stored on the last fragment and stamped with this
 * object's generation. A stored summary counts only while its stamp matches, so a new generation
 * makes older ones stale without visiting any fragment.
 */
#include "chainsummaries.h"

#include <atomic>
#include <cstring>

#include "chainlist.h"
#include "continuity.h"

uint64_t ChainSummaries::nextGeneration()
{
    // Never 0, the value of a fragment that was never given a summary.
    static std::atomic<uint64_t> generation{0};
    // The counter is shared by all objects, so none accepts another's summaries; the first value
    // is 1.
    return ++generation;
}

ChainSummaries::ChainSummaries(uint32_t bytesPerSector) : bytesPerSector_(bytesPerSector), generation_(nextGeneration())
{
}

// The reference lasts only until the summary on `last` is taken or replaced.
const STREAM_SEGMENT& ChainSummaries::of(STREAM_SEGMENT* last, STREAM_SEGMENT* first)
{
    if (!kept(last)) {
        auto summary = std::make_unique<STREAM_SEGMENT>();
        if (!first) first = chainFirst(last);
        // As summarizeChain, but through `last` exactly.
        for (const STREAM_SEGMENT* fragment = first; fragment; fragment = fragment->next) {
            mergeFragment(*summary, *fragment, bytesPerSector_);
            if (fragment == last) break;
        }
        summary->startLba = first->startLba;
        summary->leadingBytes = first->leadingBytes;
        std::memcpy(summary->leadingData, first->leadingData, sizeof summary->leadingData);
        put(last, std::move(summary));
    }
    return *last->chainSummary;
}

std::unique_ptr<STREAM_SEGMENT> ChainSummaries::take(STREAM_SEGMENT* last, STREAM_SEGMENT* first)
{
    of(last, first);
    last->summaryGeneration = 0;
    return std::move(last->chainSummary);
}

void ChainSummaries::put(STREAM_SEGMENT* last, std::unique_ptr<STREAM_SEGMENT> summary)
{
    last->chainSummary = std::move(summary);
    last->summaryGeneration = generation_;
}

void ChainSummaries::join(STREAM_SEGMENT* last, STREAM_SEGMENT* addedLast, const STREAM_SEGMENT& added)
{
    std::unique_ptr<STREAM_SEGMENT> summary = take(last);
    // Merge before the put: `added` may be the very summary stored on `addedLast`, which the put
    // destroys.
    mergeFragment(*summary, added, bytesPerSector_);
    put(addedLast, std::move(summary));
}
