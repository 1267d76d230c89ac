// FileRescueController as the sessions' controller.
#pragma once

#include "filerescuecontroller.h"
#include "sessioncontroller.h"

// Passes each SessionController call straight to a FileRescueController and keeps no state of its
// own. Locking and busy checks are the controller's, and its exceptions reach the session
// unchanged.
class FileRescueSessionPort : public SessionController {
public:
    // Holds a reference and does not own the controller, which must outlive this port.
    explicit FileRescueSessionPort(FileRescueController& controller) : controller_(controller) {}

    void rescue(const std::string& drive, int avchd) override { controller_.rescue(drive, avchd); }
    uint32_t getRescueProgress() override { return controller_.getRescueProgress(); }
    uint32_t rescuePhase() const override { return controller_.getThreadRescueProgress(); }
    unsigned getNumberOfRescueFiles() const override { return controller_.getNumberOfRescueFiles(); }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const override
    {
        return controller_.getArchiveFileInfo(index);
    }
    void cancel() override { controller_.cancel(); }

    // `path` goes both ways: a background copy asked for with an empty path gets the generated
    // name back. A background request made while another copy runs returns without error and
    // copies nothing; isSavedFileComplete then gives 0.
    void saveFile(unsigned index, std::string& path, int background) override
    {
        controller_.saveFile(index, path, background);
    }
    int isFileRestoreRunning() override { return controller_.isFileRestoreRunning(); }
    uint32_t getRestoreFileProgress() override { return controller_.getRestoreFileProgress(); }
    int isSavedFileComplete() const override { return controller_.isSavedFileComplete(); }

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

private:
    FileRescueController& controller_;
};
