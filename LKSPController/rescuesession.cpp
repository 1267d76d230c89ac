#include "lkspcontroller/rescuesession.h"

RescueOutcome RescueSession::pollToEnd(const RescueEvents& events)
{
    RescueOutcome outcome;
    try {
        for (;;) {
            events.pump();
            if (events.stopRequested()) {
                cancel(events);
                outcome.cancelled = true;
                return outcome;
            }
            if (!listNew(events, true)) {
                outcome.cancelled = true;
                return outcome;
            }
            const uint32_t percent = controller_.getRescueProgress();
            events.progress({percent, controller_.rescuePhase(), false});
            if (percent == 100) break;
            events.sleep(pollMs_);
        }
    } catch (const LkIOException& error) {
        outcome.error = error;
        return outcome;
    }
    // Finds listed between the last poll and the end.
    outcome.cancelledAtEnd = !listNew(events, false, &outcome.listedAtEnd);
    outcome.cancelled = outcome.cancelledAtEnd;
    return outcome;
}

void RescueSession::listRest(const RescueEvents& events)
{
    const unsigned count = controller_.getNumberOfRescueFiles();
    for (; next_ < count; ++next_) events.found(next_, count);
}

bool RescueSession::listNew(const RescueEvents& events, bool pollBetween, unsigned* listed)
{
    const unsigned count = controller_.getNumberOfRescueFiles();
    while (next_ < count) {
        events.pump();
        if (events.stopRequested()) {
            cancel(events);
            return false;
        }
        events.found(next_, count);
        ++next_;
        if (listed) ++*listed;
        if (!pollBetween) continue;
        const uint32_t percent = controller_.getRescueProgress();
        if (percent == 100) break;
        events.progress({percent, controller_.rescuePhase(), true});
    }
    return true;
}

void RescueSession::cancel(const RescueEvents& events)
{
    events.cancelling();
    controller_.cancel();
    events.cancelled();
}
