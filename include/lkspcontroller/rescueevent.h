// What a running rescue reports to its caller: its progress with the phase
// running, each find as it enters the result list, and the error that ended
// it. The controller's own thread posts them into a queue that the caller
// takes from whenever it suits it (the wizard on a timer, lksp waiting).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "lkspcommon/lkexception.h"

struct RescueEvent {
    enum class Kind {
        Progress,  // percent (5 to 100; 100 once the rescue is over) and phase
        Found,     // find `index` of the `count` listed by then
        Failed,    // the rescue ended with `error`
    };
    Kind kind = Kind::Progress;
    uint32_t percent = 0;
    // The phase running after the step that measured `percent`; 0 when the
    // controller does not tell.
    uint32_t phase = 0;
    unsigned index = 0;
    unsigned count = 0;
    std::optional<LkIOException> error;

    static RescueEvent progress(uint32_t percent, uint32_t phase)
    {
        RescueEvent event;
        event.percent = percent;
        event.phase = phase;
        return event;
    }
    static RescueEvent found(unsigned index, unsigned count)
    {
        RescueEvent event;
        event.kind = Kind::Found;
        event.index = index;
        event.count = count;
        return event;
    }
    static RescueEvent failed(const LkIOException& error)
    {
        RescueEvent event;
        event.kind = Kind::Failed;
        event.error = error;
        return event;
    }
};

// Events handed from the thread that runs a rescue to the thread that shows it.
class RescueEventQueue {
public:
    // Posts the events of one step at once, so that a take never splits them.
    void post(std::vector<RescueEvent> events);
    // Every event posted since the last take, in order; waits up to `wait`
    // for the first when there is none.
    std::vector<RescueEvent> take(std::chrono::milliseconds wait);
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::vector<RescueEvent> events_;
};
