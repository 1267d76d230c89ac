/*
 * Looks up possible neighbours of a fragment by arrival time, so that callers run their continuity
 * tests on a few candidates instead of the whole list. One index is keyed by end ATS and can grow
 * as fragments are added; the other is a sorted snapshot of first ATS values, taken when it is
 * built. Queries turn an allowed step into one ATS value or a range modulo kAtsModulus, then keep
 * the fragments whose owner is the list asked for. The indexes hold plain pointers, so the
 * fragments must outlive them.
 */
#include "predecessorindex.h"

#include <algorithm>

#include "continuity.h"

bool fragmentEndAts(const STREAM_SEGMENT& fragment, uint32_t& ats)
{
    if (fragment.trailingBytes != 0) {
        // Trailing bytes that are not recognised as a packet give no end time; there is no falling
        // back to lastAts, which belongs to an earlier packet.
        if (trailingPacketClass(fragment) == PKT_NONE) return false;
        ats = packetAts(fragment.trailingData);
        return true;
    }
    ats = fragment.lastAts;
    return ats != kNone32;
}

PredecessorIndex::PredecessorIndex(const FragmentList& list)
{
    for (STREAM_SEGMENT* fragment = list.head(); fragment; fragment = fragment->next) add(fragment);
}

void PredecessorIndex::add(STREAM_SEGMENT* fragment)
{
    uint32_t ats = 0;
    // A fragment without an end ATS is left out and can never come back as a candidate.
    if (fragmentEndAts(*fragment, ats)) byEndAts_.emplace(ats, fragment);
    sortedValid_ = false;
}

void PredecessorIndex::collect(const FragmentList& list, uint32_t from, uint32_t to,
                               std::vector<STREAM_SEGMENT*>& out) const
{
    // [from, to] of end ATS values, which may wrap past 2^30.
    const auto take = [&](uint32_t low, uint32_t high) {
        // The index keeps fragments that have since moved to another list, so ownership is tested
        // at lookup time.
        for (auto it = byEndAts_.lower_bound(low); it != byEndAts_.end() && it->first <= high; ++it)
            if (it->second->owner == &list) out.push_back(it->second);
    };
    if (from <= to) {
        take(from, to);
    } else {
        // For example, from = kAtsModulus - 5 and to = 3 reads the top five values first, then 0
        // to 3.
        take(from, kAtsModulus - 1);
        take(0, to);
    }
}

std::vector<STREAM_SEGMENT*> PredecessorIndex::packetStepCandidates(const FragmentList& list,
                                                                    const STREAM_SEGMENT& b) const
{
    std::vector<STREAM_SEGMENT*> out;
    if (b.firstAts == kNone32) return out;
    const auto endBefore = [&](uint32_t step) { return atsDifference(step, b.firstAts); };
    for (uint32_t step : kPacketAtsSteps) collect(list, endBefore(step), endBefore(step), out);
    if (b.minAtsStep != kNone32 && b.minAtsStep != 0) {
        // A step at b's own spacing lies within one tick of all its steps.
        if (b.maxAtsStep - b.minAtsStep <= 1) {
            // With steps of 100 to 101 only 100 and 101 are within one tick of both; with a
            // constant 100 the range is 99 to 101. The larger step gives the earlier ATS, so high
            // becomes the start of the range.
            const uint32_t low = b.maxAtsStep - 1;
            const uint32_t high = b.minAtsStep + 1;
            collect(list, endBefore(high), endBefore(low), out);
        }
    } else {
        // A chain of single packets shows no spacing: any step may be the
        // predecessor's own.
        collect(list, endBefore(kMaxAtsGap), endBefore(1), out);
    }
    // The spacing range may cover a fixed step already looked up, which enters a fragment twice;
    // sorting puts the copies side by side for unique.
    std::sort(out.begin(), out.end(), FragmentList::before);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

SuccessorIndex::SuccessorIndex(const FragmentList& list)
{
    for (STREAM_SEGMENT* fragment = list.head(); fragment; fragment = fragment->next)
        if (fragment->firstAts != kNone32) byFirstAts_.emplace_back(fragment->firstAts, fragment);
    std::sort(byFirstAts_.begin(), byFirstAts_.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
}

std::vector<STREAM_SEGMENT*> SuccessorIndex::packetStepCandidates(const FragmentList& list,
                                                                  const STREAM_SEGMENT& a) const
{
    std::vector<STREAM_SEGMENT*> out;
    uint32_t end = 0;
    if (!fragmentEndAts(a, end)) return out;
    const auto take = [&](uint32_t step) {
        // The mask wraps the sum as a modulo would, because the modulus is a power of two.
        const uint32_t ats = (end + step) & (kAtsModulus - 1);
        auto it = std::lower_bound(byFirstAts_.begin(), byFirstAts_.end(), ats,
                                   [](const auto& entry, uint32_t key) { return entry.first < key; });
        for (; it != byFirstAts_.end() && it->first == ats; ++it)
            if (it->second->owner == &list) out.push_back(it->second);
    };
    for (uint32_t step : kPacketAtsSteps) take(step);
    if (a.minAtsStep != kNone32 && a.minAtsStep != 0 && a.maxAtsStep - a.minAtsStep <= 1)
        for (uint32_t step = a.maxAtsStep - 1; step <= a.minAtsStep + 1; ++step)
            if (std::find(std::begin(kPacketAtsSteps), std::end(kPacketAtsSteps), step) == std::end(kPacketAtsSteps))
                take(step);
    return out;
}

std::vector<STREAM_SEGMENT*> PredecessorIndex::gapCandidates(const FragmentList& list, const STREAM_SEGMENT& b,
                                                             uint32_t maxGap) const
{
    std::vector<STREAM_SEGMENT*> out;
    if (b.firstAts == kNone32) return out;
    if (!sortedValid_) {
        sorted_.clear();
        sorted_.reserve(byEndAts_.size());
        // The map is walked in ascending ATS order, so the array is already sorted for the binary
        // search below.
        for (const auto& [ats, fragment] : byEndAts_) sorted_.push_back({ats, fragment->trailingBytes, fragment});
        sortedValid_ = true;
    }
    const auto take = [&](uint32_t low, uint32_t high) {
        auto it = std::lower_bound(sorted_.begin(), sorted_.end(), low,
                                   [](const Entry& entry, uint32_t key) { return entry.endAts < key; });
        for (; it != sorted_.end() && it->endAts <= high; ++it) {
            // A tail of 64 bytes and a head of 128 make one packet of 192; 64 and 64 do not.
            const uint32_t seam = it->trailingBytes + b.leadingBytes;
            if ((seam == 0 || seam == kSourcePacketSize) && it->fragment->owner == &list) out.push_back(it->fragment);
        }
    };
    // A b that starts less than maxGap after the clock wrapped gets a from above its own ATS,
    // hence the two ranges below. An end at b's very ATS is included.
    const uint32_t from = atsDifference(maxGap, b.firstAts);
    if (from <= b.firstAts) {
        take(from, b.firstAts);
    } else {
        take(from, kAtsModulus - 1);
        take(0, b.firstAts);
    }
    return out;
}
