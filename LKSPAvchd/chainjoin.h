// The three join passes of falling strictness that reorder the fragment list
// of a scan into chains, one candidate stream file each.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "continuity.h"
#include "predecessorindex.h"
#include "streamsegment.h"

class ChainJoiner {
public:
    // `progress` (may be empty) hears the share of the three passes done,
    // from 0 to 1, as they go on.
    using ProgressHook = std::function<void(double)>;
    ChainJoiner(FragmentList& list, uint32_t bytesPerSector, const std::atomic<int>& cancel,
                ProgressHook progress = {});

    // Run in this order. Each pass stops early on cancel.
    void joinStrict();
    void joinMedium();
    void joinLoose();

private:
    // Each chain in turn is put behind the fragment it continues (searched
    // from the tail), else back where it was.
    void attachChains(bool tryMedium, int pass);
    // Of the fragments `candidates`, the one that `first` continues by the
    // test of `mode`; of several, the one the evidence singles out, or none.
    // `tied`: some passed, but none is singled out, on either side of the
    // seam.
    STREAM_SEGMENT* choosePredecessor(const std::vector<STREAM_SEGMENT*>& candidates, const STREAM_SEGMENT& first,
                                      JoinMode mode, bool& tied) const;
    // Whether another chain start continues `predecessor` by `mode` on
    // evidence as strong as `first` does.
    bool successorTies(const STREAM_SEGMENT& predecessor, const STREAM_SEGMENT& first, const SeamEvidence& evidence,
                       JoinMode mode) const;
    // Each chain in turn is put behind the chain that it continues.
    void appendToPredecessors(JoinMode mode, int pass);
    // Passes look at every chain once, but a chain moved behind the running
    // position is met again; this bounds the walk on hostile data.
    uint64_t stepLimit() const;
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }
    // The walk numbered `pass` (0 to 4 in the order run) has handled `steps`
    // of the list's chains.
    void reportProgress(int pass, uint64_t steps);

    FragmentList& list_;
    const uint32_t bytesPerSector_;
    const std::atomic<int>& cancel_;
    ProgressHook progress_;
    // Fragments keep their packets through the passes: indexed once.
    PredecessorIndex index_;
    SuccessorIndex successors_;
};
