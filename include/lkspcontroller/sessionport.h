// Forwards the sessions' calls to a controller of type `Controller` whose
// members have the same names (FileRescueController, the wizard's
// controller); what the two do differently, the phase and whether a stopped
// copy ended whole, the port of each one says.
#pragma once

#include "lkspcontroller/sessioncontroller.h"

template <typename Controller>
class ControllerSessionPort : public SessionController {
public:
    explicit ControllerSessionPort(Controller& controller) : controller_(controller) {}

    void rescue(const std::string& drive, int avchd) override { controller_.rescue(drive, avchd); }
    uint32_t getRescueProgress() override { return controller_.getRescueProgress(); }
    unsigned getNumberOfRescueFiles() const override { return controller_.getNumberOfRescueFiles(); }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const override
    {
        return controller_.getArchiveFileInfo(index);
    }
    void cancel() override { controller_.cancel(); }

    void saveFile(unsigned index, std::string& path, int background) override
    {
        controller_.saveFile(index, path, background);
    }
    int isFileRestoreRunning() override { return controller_.isFileRestoreRunning(); }
    uint32_t getRestoreFileProgress() override { return controller_.getRestoreFileProgress(); }

    int IsAvchdStreamFile(unsigned index, const std::string& path) override
    {
        return controller_.IsAvchdStreamFile(index, path.c_str());
    }
    void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streams) override
    {
        controller_.restoreAvchd(folder, std::move(streams));
    }
    void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) override
    {
        controller_.getRestoreAvchdProgress(analysed, count, output);
    }
    void cancelRestoreAvchd() override { controller_.cancelRestoreAvchd(); }

protected:
    Controller& controller_;
};
