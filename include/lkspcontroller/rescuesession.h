// One rescue followed to its end, the way the wizard and lksp both run it:
// started, then its events taken whenever the client calls (the wizard on a
// timer, lksp waiting for them), each find handed to the client as the
// controller lists it, cancelled when the client asks. Progress (with the
// phase running), finds and the cancel reach the client through callbacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "lkspcommon/lkexception.h"
#include "lkspcontroller/sessioncontroller.h"

struct RescueProgress {
    uint32_t percent = 0;
    uint32_t phase = 0;
};

struct RescueEvents {
    // Runs before each find is handed over (the wizard handles its events).
    std::function<void()> pump = [] {};
    // Asked before the events are taken and before each find; true cancels
    // the rescue.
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
    // The error that ended the rescue; the finds listed before it were
    // handed over.
    std::optional<LkIOException> error;
};

class LKSP_CONTROLLER_EXPORT RescueSession {
public:
    explicit RescueSession(SessionController& controller) : controller_(controller) {}

    void start(const std::string& drive, int avchd) { controller_.rescue(drive, avchd); }
    // Hands over what the rescue reported since the last call, waiting up to
    // `wait` for it. True once the rescue is over: it reached 100% and its
    // last finds were handed over, it was cancelled or it failed (see
    // outcome()).
    bool handOver(const RescueEvents& events, std::chrono::milliseconds wait);
    const RescueOutcome& outcome() const { return outcome_; }
    // Hands over the finds listed since the last one handed over (after a
    // cancel or an error, the client may still want them).
    void listRest(const RescueEvents& events);

private:
    // False when a cancel came.
    bool handOver(const RescueEvent& event, const RescueEvents& events);
    void cancel(const RescueEvents& events);

    SessionController& controller_;
    RescueOutcome outcome_;
    bool finished_ = false;  // a step reported 100%
    bool over_ = false;
    unsigned next_ = 0;
};
