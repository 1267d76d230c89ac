#include "chainjoin.h"

#include "chainlist.h"

ChainJoiner::ChainJoiner(FragmentList& list, uint32_t bytesPerSector, const std::atomic<int>& cancel)
    : list_(list), bytesPerSector_(bytesPerSector), cancel_(cancel)
{
}

void ChainJoiner::joinStrict()
{
    attachChains(false);
    appendToPredecessors(JoinMode::Strict);
}

void ChainJoiner::joinMedium()
{
    attachChains(true);
    appendToPredecessors(JoinMode::Medium);
}

void ChainJoiner::joinLoose() { appendToPredecessors(JoinMode::Loose); }

uint64_t ChainJoiner::stepLimit() const { return 4 * list_.count() + 16; }

void ChainJoiner::attachChains(bool tryMedium)
{
    FragmentList temporary;
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const following = takeChain(list_, chain, temporary);
        const STREAM_SEGMENT* const first = temporary.head();
        STREAM_SEGMENT* predecessor = list_.tail();
        while (predecessor && continuesStrict(predecessor, first) != kContinues) predecessor = predecessor->prev;
        if (!predecessor && tryMedium) {
            predecessor = list_.tail();
            while (predecessor && continuesMedium(predecessor, first) != kContinues) predecessor = predecessor->prev;
        }
        putChain(list_, predecessor ? predecessor : before, temporary);
        chain = following;
    }
}

void ChainJoiner::appendToPredecessors(JoinMode mode)
{
    FragmentList temporary;
    STREAM_SEGMENT summary;
    STREAM_SEGMENT following;
    uint64_t steps = 0;
    for (STREAM_SEGMENT* chain = list_.head(); chain && steps < stepLimit() && !cancelled(); ++steps) {
        STREAM_SEGMENT* const before = chain->prev;
        STREAM_SEGMENT* const next = takeChain(list_, chain, temporary);
        STREAM_SEGMENT* const last = temporary.tail();
        summarizeChain(summary, temporary.head(), bytesPerSector_);
        STREAM_SEGMENT* const predecessor = findPredecessorChain(list_, summary, mode, bytesPerSector_);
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
