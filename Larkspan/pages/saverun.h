// Saving the chosen files into a new numbered folder under the destination:
// small files are copied at once, large ones in the background while the
// wizard polls; camcorder streams are then rebuilt into their folder.
#pragma once

#include <functional>

#include "flowstate.h"

class WizardHost;

class SaveRun {
public:
    SaveRun(WizardHost& host, const WizardPages& pages, FlowState& state, std::function<void(int ms)> sleepMs);

    // Saves the chosen rows of page 5; the number of files saved. Sets the
    // destination folder, may change the result kind, and sets `hint` to 1
    // when the result page should point to the help on camcorder and 3D files.
    int SaveFiles(int& hint);

private:
    void ReportError(const LkIOException& error, int fullId);
    // Logs a whole copy whose card copy could not be zeroed by `error`.
    void ReportCardCopyKept(const std::string& path, const LkIOException& error);
    // Logs a saved file that holds `sectors` unreadable sectors as zeros.
    void ReportZeroFilled(const std::string& path, uint64_t sectors);
    void ReportPiece(const std::string& path);

    WizardHost& host_;
    WizardPages pages_;
    FlowState& state_;
    std::function<void(int)> sleepMs_;
};
