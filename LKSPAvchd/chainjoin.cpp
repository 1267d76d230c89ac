#include "chainjoin.h"

#include <algorithm>

#include "chainlist.h"
#include "chainsummaries.h"

namespace {
// The five walks over the list: phases A and B of the strict and medium
// passes, phase B of the loose pass.
constexpr int kWalks = 5;
constexpr uint64_t kProgressEvery = 256;
}  // namespace

ChainJoiner::ChainJoiner(FragmentList& list, uint32_t bytesPerSector, const std::atomic<int>& cancel,
                         ProgressHook progress)
    : list_(list),
      bytesPerSector_(bytesPerSector),
      cancel_(cancel),
      progress_(std::move(progress)),
      index_(list),
      successors_(list)
{
}

void ChainJoiner::joinStrict()
{
    attachChains(false, 0);
    appendToPredecessors(JoinMode::Strict, 1);
}

void ChainJoiner::joinMedium()
{
    attachChains(true, 2);
    appendToPredecessors(JoinMode::Medium, 3);
}

void ChainJoiner::joinLoose() { appendToPredecessors(JoinMode::Loose, 4); }

uint64_t ChainJoiner::stepLimit() const { return 4 * list_.count() + 16; }

void ChainJoiner::reportProgress(int pass, uint64_t steps)
{
    if (!progress_ || steps % kProgressEvery != 0) return;
    const double share =
        std::min(1.0, static_cast<double>(steps) / static_cast<double>(std::max<uint64_t>(1, list_.count())));
    progress_((pass + share) / kWalks);
}

void ChainJoiner::attachChains(bool tryMedium, int pass)
{
    FragmentList temporary;
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        reportProgress(pass, steps);
        STREAM_SEGMENT* const before = chain->prev;
        // A chain that an earlier walk or pass joined to the one before it
        // stays there: the seam was accepted and is not decided again.
        const bool continued = !startsChain(chain);
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
        if (continued) {
            putChain(list_, before, temporary, true);
            chain = following;
            continue;
        }
        const STREAM_SEGMENT* const first = temporary.head();
        // The fragment that the chain continues: strictly, else (medium
        // pass) by the medium test; of several, the one the evidence singles
        // out, or none.
        const std::vector<STREAM_SEGMENT*> candidates = index_.packetStepCandidates(list_, *first);
        bool tied = false;
        STREAM_SEGMENT* predecessor = choosePredecessor(candidates, *first, JoinMode::Strict, tied);
        if (!predecessor && !tied && tryMedium)
            predecessor = choosePredecessor(candidates, *first, JoinMode::Medium, tied);
        putChain(list_, predecessor ? predecessor : before, temporary);
        // Where several passed alike, the chain is joined to none of them,
        // the fragment it lies behind included.
        if (tied) {
            if (before) before->chainEnd = 1;
            // The pieces on both sides of the seam are kept apart, whole, and
            // told as pieces.
            STREAM_SEGMENT* const head = chain;
            head->piece |= kPieceGap;
            for (STREAM_SEGMENT* candidate : candidates)
                if (continuesMedium(candidate, head) == kContinues || continuesStrict(candidate, head) == kContinues)
                    candidate->piece |= kPieceGap;
        }
        chain = following;
    }
}

STREAM_SEGMENT* ChainJoiner::choosePredecessor(const std::vector<STREAM_SEGMENT*>& candidates,
                                               const STREAM_SEGMENT& first, JoinMode mode, bool& tied) const
{
    SeamChoice choice;
    bool passed = false;
    tied = false;
    if (first.piece & kPieceGap) return nullptr;
    for (STREAM_SEGMENT* candidate : candidates) {
        if ((candidate->piece & kPieceGap) || continuesBy(mode, candidate, &first) != kContinues) continue;
        passed = true;
        // A fragment whose seam to the next one was accepted is taken only
        // by stronger evidence than that seam's.
        if (!candidate->chainEnd && candidate->next &&
            compareEvidence(seamEvidence(*candidate, first), seamEvidence(*candidate, *candidate->next)) <= 0)
            continue;
        choice.offer(candidate, seamEvidence(*candidate, first));
    }
    if (!passed) return nullptr;
    STREAM_SEGMENT* const chosen = choice.chosen();
    tied = !chosen || successorTies(*chosen, first, choice.bestEvidence(), mode);
    return tied ? nullptr : chosen;
}

bool ChainJoiner::successorTies(const STREAM_SEGMENT& predecessor, const STREAM_SEGMENT& first,
                                const SeamEvidence& evidence, JoinMode mode) const
{
    // Another chain that the predecessor passes into as well, on evidence
    // as strong: which one goes on there nothing tells.
    for (STREAM_SEGMENT* other : successors_.packetStepCandidates(list_, predecessor)) {
        if (other == &first || other == predecessor.next || !startsChain(other)) continue;
        if (continuesBy(mode, &predecessor, other) != kContinues) continue;
        if (compareEvidence(seamEvidence(predecessor, *other), evidence) >= 0) return true;
    }
    return false;
}

void ChainJoiner::appendToPredecessors(JoinMode mode, int pass)
{
    FragmentList temporary;
    ChainSummaries summaries(bytesPerSector_);
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        reportProgress(pass, steps);
        // The walk goes on with the fragment that followed the last chain it
        // moved; when a seam test has since joined that fragment to the
        // chain before it, the rest of that chain stays behind the one it
        // continues: the seam was accepted and is not decided again by a
        // stricter test. Only its seam to the next chain is tested again, as
        // putting it back would; the kept summary of the whole chain stays
        // valid.
        if (!startsChain(chain)) {
            STREAM_SEGMENT* const last = chainLast(chain);
            STREAM_SEGMENT* const following = last->next;
            if (following &&
                (continuesStrict(last, following) == kContinues || continuesMedium(last, following) == kContinues)) {
                last->chainEnd = 0;
                STREAM_SEGMENT* const followingLast = chainLast(following);
                const std::unique_ptr<STREAM_SEGMENT> added = summaries.take(followingLast, following);
                summaries.join(last, followingLast, *added);
            }
            chain = following;
            continue;
        }
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const next = takeChain(list_, chain, temporary);
        STREAM_SEGMENT* const last = temporary.tail();
        std::unique_ptr<STREAM_SEGMENT> summary = summaries.take(last);
        // A chain kept apart from what went before it stays so.
        STREAM_SEGMENT* const predecessor = (temporary.head()->piece & kPieceGap)
                                                ? nullptr
                                                : findPredecessorChain(list_, index_, *summary, mode, summaries);
        STREAM_SEGMENT* const joinedTo = predecessor ? predecessor : before;
        // A seam off the packet grid leaves packets out: the two chains are
        // pieces of one recording that cannot be carved whole. They are kept
        // apart, the later behind the earlier, and both told as pieces.
        if (predecessor && !keepsPacketGrid(summaries.of(predecessor), *summary)) {
            STREAM_SEGMENT* const first = temporary.head();
            putChain(list_, predecessor, temporary);
            predecessor->piece |= kPieceGap;
            first->piece |= kPieceGap;
        } else if (predecessor) {
            putChain(list_, predecessor, temporary);
            predecessor->chainEnd = 0;
            if (!last->next) {
                last->chainEnd = 1;
            } else {
                const STREAM_SEGMENT& following = summaries.of(chainLast(last->next), last->next);
                last->chainEnd = continuesBy(mode, summary.get(), &following) == kContinues ? 0 : 1;
            }
        } else {
            putChain(list_, before, temporary);
        }
        // What the seams decided: the chain may now continue the one before
        // it and go on into the one after it.
        if (joinedTo && joinedTo->chainEnd == 0)
            summaries.join(joinedTo, last, *summary);
        else
            summaries.put(last, std::move(summary));
        if (last->next && last->chainEnd == 0) {
            STREAM_SEGMENT* const followingLast = chainLast(last->next);
            const std::unique_ptr<STREAM_SEGMENT> following = summaries.take(followingLast, last->next);
            summaries.join(last, followingLast, *following);
        }
        chain = next;
    }
    // The kept summaries are of no use after the pass.
    for (STREAM_SEGMENT* fragment = list_.head(); fragment; fragment = fragment->next) fragment->chainSummary.reset();
}
