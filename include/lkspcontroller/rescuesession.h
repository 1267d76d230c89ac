// One rescue polled to its end, the way the wizard and lksp both run it:
// started, polled at a given interval, each find handed to the client as
// soon as the controller lists it, cancelled when the client asks. Progress
// (with the phase running), finds and the cancel reach the client through
// callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lkspcommon/lkexception.h"
#include "lkspcontroller/sessioncontroller.h"

struct RescueProgress {
    uint32_t percent = 0;
    uint32_t phase = 0;
    // Read between two finds being handed over rather than by the poll.
    bool betweenFinds = false;
};

struct RescueEvents {
    // Runs before each poll and each find (the wizard handles its events).
    std::function<void()> pump = [] {};
    std::function<void(int ms)> sleep;
    // Asked before each poll and each find; true cancels the rescue.
    std::function<bool()> stopRequested = [] { return false; };
    // Around the controller's cancel (which waits for the workers).
    std::function<void()> cancelling = [] {};
    std::function<void()> cancelled = [] {};
    // Find `index` of the `count` listed so far.
    std::function<void(unsigned index, unsigned count)> found;
    std::function<void(const RescueProgress& progress)> progress = [](const RescueProgress&) {};
};

struct RescueOutcome {
    bool cancelled = false;
    // The finds handed over after the rescue had reached 100%, and whether
    // a cancel stopped that listing.
    unsigned listedAtEnd = 0;
    bool cancelledAtEnd = false;
    // The error a poll raised; the finds listed before it were handed over.
    std::optional<LkIOException> error;
};

class LKSP_CONTROLLER_EXPORT RescueSession {
public:
    RescueSession(SessionController& controller, int pollMs) : controller_(controller), pollMs_(pollMs) {}

    void start(const std::string& drive, int avchd) { controller_.rescue(drive, avchd); }
    // Polls until the rescue reaches 100%, is cancelled or fails, then hands
    // over the finds listed after the last poll (unless cancelled or failed).
    RescueOutcome pollToEnd(const RescueEvents& events);
    // Hands over the finds listed since the last one handed over (after a
    // cancel or an error, the client may still want them).
    void listRest(const RescueEvents& events);

private:
    // Hands over the new finds; with `pollBetween`, polls the progress after
    // each one and stops at 100%. False when a cancel came.
    bool listNew(const RescueEvents& events, bool pollBetween, unsigned* listed = nullptr);
    void cancel(const RescueEvents& events);

    SessionController& controller_;
    int pollMs_;
    unsigned next_ = 0;
};
