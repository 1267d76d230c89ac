// The wizard's controller as the controller of the rescue and save sessions.
#pragma once

#include "lkspcontroller/sessionport.h"
#include "wizardcontroller.h"

class WizardSessionPort : public ControllerSessionPort<WizardController> {
public:
    using ControllerSessionPort::ControllerSessionPort;

    // The wizard shows no phase.
    uint32_t rescuePhase() const override { return 0; }
    // The wizard lets every background copy run to its end, so a copy is
    // never stopped part way and this is not asked.
    int isSavedFileComplete() const override { return 0; }
};
