// Finds the fragments that another fragment (or chain) may continue without
// walking the whole list: every continuity test starts with the arrival
// time step from the end of the one to the start of the other, so the
// fragments are indexed by the ATS of their last packet. The strict and
// medium tests want a step of exactly one packet (at a camcorder's rate, or
// at the constant spacing the fragments show), the loose test at most one
// second.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "streamsegment.h"

class PredecessorIndex {
public:
    PredecessorIndex() = default;
    // Indexes every fragment of `list`.
    explicit PredecessorIndex(const FragmentList& list);

    // Fragments are indexed once; their packets do not change afterwards.
    void add(STREAM_SEGMENT* fragment);

    // The fragments of `list` whose end lies exactly one packet before b's
    // first packet (every fragment that the strict and medium tests may
    // accept), in list order.
    std::vector<STREAM_SEGMENT*> packetStepCandidates(const FragmentList& list, const STREAM_SEGMENT& b) const;
    // The fragments of `list` whose end lies at most `maxGap` ticks before
    // b's first packet and whose partial packet at the end makes one packet
    // with b's partial packet at the start (or both have none), in no
    // particular order.
    std::vector<STREAM_SEGMENT*> gapCandidates(const FragmentList& list, const STREAM_SEGMENT& b,
                                               uint32_t maxGap) const;

private:
    void collect(const FragmentList& list, uint32_t from, uint32_t to, std::vector<STREAM_SEGMENT*>& out) const;

    std::multimap<uint32_t, STREAM_SEGMENT*> byEndAts_;
    // The same, sorted into one array for range walks, with each fragment's
    // trailing bytes so that most candidates are passed over without
    // reading the fragment; made when first needed after the last add.
    struct Entry {
        uint32_t endAts;
        uint32_t trailingBytes;
        STREAM_SEGMENT* fragment;
    };
    mutable std::vector<Entry> sorted_;
    mutable bool sortedValid_ = false;
};

// The other way round: the fragments that may continue a given one, by the
// ATS of their first packet.
class SuccessorIndex {
public:
    SuccessorIndex() = default;
    explicit SuccessorIndex(const FragmentList& list);

    // The fragments of `list` whose first packet lies exactly one packet
    // after a's end (at a camcorder's rate, or within a tick of a's own
    // spacing).
    std::vector<STREAM_SEGMENT*> packetStepCandidates(const FragmentList& list, const STREAM_SEGMENT& a) const;

private:
    std::vector<std::pair<uint32_t, STREAM_SEGMENT*>> byFirstAts_;  // sorted by ATS
};

// The ATS of a fragment's last packet (its partial trailing packet when it
// has one); false when there is none to take.
bool fragmentEndAts(const STREAM_SEGMENT& fragment, uint32_t& ats);
