// Chains in the fragment list: a chain is a maximal sequence of list
// neighbours in which every fragment but the last has chainEnd 0. These
// helpers take chains out of the list, put them back (testing the two seams
// again), and find where a chain belongs.
#pragma once

#include <cstdint>

#include "chainsummaries.h"
#include "continuity.h"
#include "predecessorindex.h"
#include "streamsegment.h"

// Whether `fragment` is the first of its chain.
inline bool startsChain(const STREAM_SEGMENT* fragment)
{
    return fragment->prev == nullptr || fragment->prev->chainEnd != 0;
}

// The fragment before `fragment` in the same chain, or null.
inline STREAM_SEGMENT* prevInChain(const STREAM_SEGMENT* fragment)
{
    return startsChain(fragment) ? nullptr : fragment->prev;
}

// The last fragment of the chain that `first` belongs to (from `first` on).
STREAM_SEGMENT* chainLast(STREAM_SEGMENT* first);

// Moves the chain that starts at `first` into `temporary` (which must be
// empty), in order; returns the fragment that followed it. When `first`
// continued the fragment before it, that fragment becomes a chain end.
STREAM_SEGMENT* takeChain(FragmentList& list, STREAM_SEGMENT* first, FragmentList& temporary);
// Moves the fragments of `temporary` behind `after` (at the head when null)
// and decides both seams with the strict and medium tests; with
// `keepHeadSeam` the chain continues `after` without a test (a seam that a
// pass accepted before the chain was taken out).
void putChain(FragmentList& list, STREAM_SEGMENT* after, FragmentList& temporary, bool keepHeadSeam = false);

// The last fragment of the chain of `list` that the summarised chain
// continues by `mode`; of several, the one the evidence singles out; null
// when none does, or two are alike. Only the chains whose last packet lies at a
// step the test of `mode` may accept are looked at (found through `index`).
STREAM_SEGMENT* findPredecessorChain(FragmentList& list, const PredecessorIndex& index, const STREAM_SEGMENT& summary,
                                     JoinMode mode, ChainSummaries& summaries);
// The first fragment of the chain that `fragment` belongs to.
STREAM_SEGMENT* chainFirst(STREAM_SEGMENT* fragment);
// Where a chain belongs by recording time: the fragment to put it behind
// (null: at the head). A chain without recording time goes to the end.
STREAM_SEGMENT* findTimeSlot(const FragmentList& list, const STREAM_SEGMENT& summary, uint32_t bytesPerSector);
