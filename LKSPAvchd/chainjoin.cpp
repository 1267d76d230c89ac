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
    : list_(list), bytesPerSector_(bytesPerSector), cancel_(cancel), progress_(std::move(progress)), index_(list)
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
        // The fragment nearest the tail that the chain continues: strictly,
        // else (medium pass) by the medium test.
        const std::vector<STREAM_SEGMENT*> candidates = index_.packetStepCandidates(list_, *first);
        STREAM_SEGMENT* predecessor = nullptr;
        for (auto it = candidates.rbegin(); it != candidates.rend() && !predecessor; ++it)
            if (continuesStrict(*it, first) == kContinues) predecessor = *it;
        for (auto it = candidates.rbegin(); tryMedium && it != candidates.rend() && !predecessor; ++it)
            if (continuesMedium(*it, first) == kContinues) predecessor = *it;
        putChain(list_, predecessor ? predecessor : before, temporary);
        chain = following;
    }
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
        // chain before it, only the rest of that chain is taken out, and the
        // chains around change in ways the kept summaries do not follow.
        // Such a chain stays behind the one it continues: the seam was
        // accepted and is not decided again by a stricter test.
        const bool continued = !startsChain(chain);
        if (continued) summaries.clear();
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const next = takeChain(list_, chain, temporary);
        STREAM_SEGMENT* const last = temporary.tail();
        std::unique_ptr<STREAM_SEGMENT> summary = summaries.take(last);
        STREAM_SEGMENT* const predecessor =
            continued ? nullptr : findPredecessorChain(list_, index_, *summary, mode, summaries);
        STREAM_SEGMENT* const joinedTo = predecessor ? predecessor : before;
        if (predecessor) {
            putChain(list_, predecessor, temporary);
            predecessor->chainEnd = 0;
            if (!last->next) {
                last->chainEnd = 1;
            } else {
                const STREAM_SEGMENT& following = summaries.of(chainLast(last->next), last->next);
                last->chainEnd = continuesBy(mode, summary.get(), &following) == kContinues ? 0 : 1;
            }
        } else {
            putChain(list_, before, temporary, continued);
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
