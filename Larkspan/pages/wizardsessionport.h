// The wizard's controller as the controller of the rescue and save sessions.
#pragma once

#include "sessioncontroller.h"
#include "wizardcontroller.h"

class WizardSessionPort : public SessionController {
public:
    explicit WizardSessionPort(WizardController& controller) : controller_(controller) {}

    void rescue(const std::string& drive, int avchd) override { controller_.rescue(drive, avchd); }
    uint32_t getRescueProgress() override { return controller_.getRescueProgress(); }
    // The wizard shows no phase.
    uint32_t rescuePhase() const override { return 0; }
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
    // The wizard lets every background copy run to its end, so a copy is
    // never stopped part way and this is not asked.
    int isSavedFileComplete() const override { return 0; }

    int IsAvchdStreamFile(unsigned index, const std::string& path) override
    {
        return controller_.IsAvchdStreamFile(index, path);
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

private:
    WizardController& controller_;
};
