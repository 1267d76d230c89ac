// The three join passes of falling strictness that reorder the fragment list
// of a scan into chains, one candidate stream file each.
#pragma once

#include <atomic>
#include <cstdint>

#include "continuity.h"
#include "streamsegment.h"

class ChainJoiner {
public:
    ChainJoiner(FragmentList& list, uint32_t bytesPerSector, const std::atomic<int>& cancel);

    // Run in this order. Each pass stops early on cancel.
    void joinStrict();
    void joinMedium();
    void joinLoose();

private:
    // Each chain in turn is put behind the fragment it continues (searched
    // from the tail), else back where it was.
    void attachChains(bool tryMedium);
    // Each chain in turn is put behind the first chain that it continues.
    void appendToPredecessors(JoinMode mode);
    // Passes look at every chain once, but a chain moved behind the running
    // position is met again; this bounds the walk on hostile data.
    uint64_t stepLimit() const;
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }

    FragmentList& list_;
    const uint32_t bytesPerSector_;
    const std::atomic<int>& cancel_;
};
