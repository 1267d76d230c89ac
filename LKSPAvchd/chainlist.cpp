#include "chainlist.h"

#include <algorithm>

namespace {
bool joinsByStrictOrMedium(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b)
{
    // A seam kept apart (a gap, or several pieces that passed it alike) is
    // never joined again.
    if ((a->piece & kPieceGap) || (b->piece & kPieceGap)) return false;
    return continuesStrict(a, b) == kContinues || continuesMedium(a, b) == kContinues;
}
}  // namespace

STREAM_SEGMENT* chainLast(STREAM_SEGMENT* first)
{
    STREAM_SEGMENT* fragment = first;
    while (fragment && !fragment->chainEnd && fragment->next) fragment = fragment->next;
    return fragment;
}

STREAM_SEGMENT* takeChain(FragmentList& list, STREAM_SEGMENT* first, FragmentList& temporary)
{
    if (first->prev) first->prev->chainEnd = 1;
    STREAM_SEGMENT* fragment = first;
    while (fragment) {
        STREAM_SEGMENT* const following = fragment->next;
        const bool last = fragment->chainEnd != 0;
        list.unlink(fragment);
        temporary.append(fragment);
        fragment = following;
        if (last) break;
    }
    return fragment;
}

void putChain(FragmentList& list, STREAM_SEGMENT* after, FragmentList& temporary, bool keepHeadSeam)
{
    if (temporary.empty()) return;
    if (after) after->chainEnd = keepHeadSeam || joinsByStrictOrMedium(after, temporary.head()) ? 0 : 1;
    STREAM_SEGMENT* const last = temporary.tail();
    list.spliceAfter(after, temporary);
    if (!last->next)
        last->chainEnd = 1;
    else
        last->chainEnd = joinsByStrictOrMedium(last, last->next) ? 0 : 1;
}

STREAM_SEGMENT* chainFirst(STREAM_SEGMENT* fragment)
{
    while (fragment && !startsChain(fragment)) fragment = fragment->prev;
    return fragment;
}

STREAM_SEGMENT* findPredecessorChain(FragmentList& list, const PredecessorIndex& index, const STREAM_SEGMENT& summary,
                                     JoinMode mode, ChainSummaries& summaries)
{
    if (!canContinueBy(static_cast<int>(mode), summary)) return nullptr;
    std::vector<STREAM_SEGMENT*> candidates = mode == JoinMode::Loose ? index.gapCandidates(list, summary, kMaxAtsGap)
                                                                      : index.packetStepCandidates(list, summary);
    // Chain ends only, and not those whose own last stamps rule them out.
    std::erase_if(candidates, [&](const STREAM_SEGMENT* last) {
        // The loose test looks only at chains whose end lies on the packet
        // grid of b's first packet: a seam off it would leave a gap.
        return (!last->chainEnd && last->next) || (last->piece & kPieceGap) ||
               (mode == JoinMode::Loose && !keepsPacketGrid(*last, summary)) ||
               (mode != JoinMode::Strict && !tailMayContinue(*last, summary, startsChain(last)));
    });
    // Of several chains that pass, the one the evidence singles out, or none.
    std::sort(candidates.begin(), candidates.end(), FragmentList::before);
    SeamChoice choice;
    for (STREAM_SEGMENT* last : candidates) {
        const STREAM_SEGMENT& candidate = summaries.of(last);
        if (continuesBy(mode, &candidate, &summary) == kContinues) choice.offer(last, seamEvidence(candidate, summary));
    }
    return choice.chosen();
}

STREAM_SEGMENT* findTimeSlot(const FragmentList& list, const STREAM_SEGMENT& summary, uint32_t bytesPerSector)
{
    const int64_t first = summary.firstRecordingTime;
    if (!isRecordingTimeSet(first)) return list.tail();
    STREAM_SEGMENT candidate;
    for (STREAM_SEGMENT* chain = list.head(); chain;) {
        summarizeChain(candidate, chain, bytesPerSector);
        if (candidate.firstRecordingTime >= first && candidate.lastRecordingTime >= first) return chain->prev;
        STREAM_SEGMENT* const last = chainLast(chain);
        chain = last->next;
    }
    return list.tail();
}
