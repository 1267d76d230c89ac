// FileRescueController as the sessions' controller.
#pragma once

#include "lkspcontroller/filerescuecontroller.h"
#include "lkspcontroller/sessionport.h"

// Forwards the phase and saved-file queries straight to the controller, adding no state of its
// own.
class FileRescueSessionPort : public ControllerSessionPort<FileRescueController> {
public:
    using ControllerSessionPort::ControllerSessionPort;

    // The enum converts implicitly to its number, so 0 means idle and 6 complete.
    uint32_t rescuePhase() const override { return controller_.getThreadRescueProgress(); }
    int isSavedFileComplete() const override { return controller_.isSavedFileComplete(); }
};
