// The rescue run: starts the rescue in the controller, then, while page 4
// shows progress, takes on a timer of the user-interface thread what the
// rescue reports, adding every found file to page 5's list as soon as the
// controller lists it.
#pragma once

#include <functional>
#include <string>

#include "flowstate.h"

class RescueSession;
class WizardHost;
struct RescueEvents;

class RescueRun {
public:
    // `sleepMs` pauses the user-interface thread (the full bar's pause at the end).
    RescueRun(WizardHost& host, const WizardPages& pages, FlowState& state, std::function<void(int ms)> sleepMs);

    // The number of list entries made. An error that ends the rescue after
    // entries were made is logged and noted in the flow state, and the
    // entries are kept; otherwise the run throws LkIOException (after
    // logging it), and anything else becomes code 0xE0000001.
    int Run();

    // Makes the list entry of found file `index`; false when none was made.
    bool AddFoundFile(unsigned index, int listedSoFar);

private:
    class WorkCopy;

    int RunLoop(bool& started);
    // Hands the rescue's events to `events` until it is over, in an event
    // loop of its own meanwhile.
    void DrainToEnd(RescueSession& session, const RescueEvents& events);
    // The path in the work folder to restore an image to for its thumbnail;
    // "" when the page makes no more thumbnails.
    std::string ThumbnailCopyPath(unsigned index, const std::string& cardName);
    // Restores the image into `copy` for its thumbnail (the caller's `copy`
    // wipes it); false when there is no copy to draw from. Never throws.
    bool RestoreForThumbnail(unsigned index, const std::string& cardName, WorkCopy& copy);

    WizardHost& host_;
    WizardPages pages_;
    FlowState& state_;
    std::function<void(int)> sleepMs_;
};
