#include "chainjoin.h"

#include <algorithm>

#include "chainlist.h"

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
    const double share = std::min(1.0, static_cast<double>(steps) / static_cast<double>(std::max<uint64_t>(1, list_.count())));
    progress_((pass + share) / kWalks);
}

void ChainJoiner::attachChains(bool tryMedium, int pass)
{
    FragmentList temporary;
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        reportProgress(pass, steps);
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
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
    STREAM_SEGMENT summary;
    STREAM_SEGMENT following;
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        reportProgress(pass, steps);
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const next = takeChain(list_, chain, temporary);
        STREAM_SEGMENT* const last = temporary.tail();
        summarizeChain(summary, temporary.head(), bytesPerSector_);
        STREAM_SEGMENT* const predecessor = findPredecessorChain(list_, index_, summary, mode, bytesPerSector_);
        if (predecessor) {
            putChain(list_, predecessor, temporary);
            predecessor->chainEnd = 0;
            if (!last->next) {
                last->chainEnd = 1;
            } else {
                summarizeChain(following, last->next, bytesPerSector_);
                last->chainEnd = continuesBy(mode, &summary, &following) == kContinues ? 0 : 1;
            }
        } else {
            putChain(list_, before, temporary);
        }
        chain = next;
    }
}
