// A controller for tests that answers every call like an idle controller
// with no rescue behind it: no found files, every progress 100. Doubles of
// the wizard and session tests derive from it and override only the calls
// their test is about.
#pragma once

#include "lkspcontroller/sessioncontroller.h"

class IdleController : public SessionController {
public:
    void setOperatorMode(int) override {}
    int getOperatorMode() const override { return 0; }
    void rescue(const std::string&, int) override {}
    std::vector<RescueEvent> takeRescueEvents(std::chrono::milliseconds) override
    {
        return {RescueEvent::progress(100, 0)};
    }
    void cancel() override {}
    unsigned getNumberOfRescueFiles() const override { return 0; }
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned) const override { return nullptr; }
    std::string getArchiveFolder() const override { return "/tmp/__Larkspan/"; }
    void saveFile(unsigned, std::string&, int) override {}
    void restoreFile(unsigned, std::string&, int) override {}
    int isFileRestoreRunning() override { return 0; }
    uint32_t getRestoreFileProgress() override { return 100; }
    int isSavedFileComplete() const override { return 0; }
    std::string getRestoreFileName(unsigned) override { return {}; }
    int IsAvchdStreamFile(unsigned, const std::string&) const override { return 0; }
    void restoreAvchd(const std::string&, std::shared_ptr<std::vector<std::string>>) override {}
    void getRestoreAvchdProgress(uint32_t& percent1, uint32_t& count, uint32_t& percent2) override
    {
        percent1 = 100;
        count = 0;
        percent2 = 100;
    }
    void cancelRestoreAvchd() override {}
    std::chrono::seconds getRescueTime(const std::string&) override { return std::chrono::seconds{0}; }
    void releaseCard() override {}
    std::vector<ModuleVersion> moduleVersions() override { return {}; }
};
