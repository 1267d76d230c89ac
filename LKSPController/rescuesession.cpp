/*
 * Feeds the controller's rescue events to the caller's callbacks until the rescue finishes, fails
 * or is stopped. The caller repeats handOver until it returns true; outcome_ then tells how it
 * ended, and listRest can report finds not yet handed over.
 */
#include "lkspcontroller/rescuesession.h"

bool RescueSession::handOver(const RescueEvents& events, std::chrono::milliseconds wait)
{
    if (over_) return true;
    if (events.stopRequested()) {
        cancel(events);
        outcome_.cancelled = true;
        return over_ = true;
    }
    for (const RescueEvent& event : controller_.takeRescueEvents(wait)) {
        if (event.kind == RescueEvent::Kind::Failed) {
            outcome_.error = event.error;
            // The remaining events of this batch are dropped.
            return over_ = true;
        }
        if (!handOver(event, events)) {
            outcome_.cancelled = true;
            // True when the stop came while the finds posted after 100% were being listed, so the
            // scan itself was complete.
            outcome_.cancelledAtEnd = finished_;
            return over_ = true;
        }
    }
    // The step that reports 100% posts its finds with it, so they were all
    // taken by now.
    over_ = finished_;
    return over_;
}

bool RescueSession::handOver(const RescueEvent& event, const RescueEvents& events)
{
    if (event.kind == RescueEvent::Kind::Progress) {
        finished_ = event.percent == 100;
        events.progress({event.percent, event.phase});
        return true;
    }
    events.pump();
    if (events.stopRequested()) {
        cancel(events);
        return false;
    }
    events.found(event.index, event.count);
    // Remembers where listRest has to continue.
    next_ = event.index + 1;
    if (finished_) ++outcome_.listedAtEnd;
    return true;
}

void RescueSession::listRest(const RescueEvents& events)
{
    const unsigned count = controller_.getNumberOfRescueFiles();
    for (; next_ < count; ++next_) events.found(next_, count);
}

void RescueSession::cancel(const RescueEvents& events)
{
    events.cancelling();
    controller_.cancel();
    events.cancelled();
}
