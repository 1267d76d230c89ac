// The rescue run: starts the rescue in the controller, then polls it on the
// user-interface thread while page 4 shows progress, adding every found file
// to page 5's list as soon as the controller reports it.
#pragma once

#include <functional>
#include <string>

#include "flowstate.h"

class WizardHost;

class RescueRun {
public:
    // `sleepMs` pauses between polls (tests may shorten it).
    RescueRun(WizardHost& host, const WizardPages& pages, FlowState& state,
              std::function<void(int ms)> sleepMs);

    // The number of list entries made. Throws LkIOException (after logging
    // it); anything else becomes code 0xE0000001.
    int Run();

    // Makes the list entry of found file `index`; false when none was made.
    bool AddFoundFile(unsigned index, int listedSoFar);

private:
    class WorkCopy;

    int RunLoop(bool& started);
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
