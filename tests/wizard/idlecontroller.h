// A controller for wizard tests that answers every call like an idle
// controller with no rescue behind it: no found files, every progress 100.
// Fakes derive from it and override only the calls their test is about.
#pragma once

#include "wizardcontroller.h"

// Holds no state: the setters drop their values, the getters return constants, and the calls that
// would start or cancel work return at once. A test that needs a value to be remembered or a run
// to be seen in progress has to override both sides of it.
class IdleController : public WizardController {
public:
    void setOperatorMode(int) override {}
    int getOperatorMode() const override { return 0; }
    void setAvchdRescue(int) override {}
    // Stays 1 even after setAvchdRescue(0).
    int getAvchdRescue() const override { return 1; }
    void rescue(const std::string&, int) override {}
    void cancel() override {}
    uint32_t getRescueProgress() override { return 100; }
    unsigned getNumberOfRescueFiles() const override { return 0; }
    // Matches the count of 0 above; an override that reports files needs to supply their infos
    // here as well.
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned) const override { return nullptr; }
    std::string getArchiveFolder() const override { return "/tmp/__Larkspan/"; }
    int isFATAnalyzeRunning() override { return 0; }
    int isFATRunning() override { return 0; }
    int isFileFormatRunning() override { return 0; }
    int isFileRestoreRunning() override { return 0; }
    int isAvchdRunning() override { return 0; }
    void deleteArchiveFiles() const override {}
    // The string passed by reference is left as the caller had it, here and in restoreFile().
    void saveFile(unsigned, std::string&, int) override {}
    void restoreFile(unsigned, std::string&, int) override {}
    uint32_t getRestoreFileProgress() override { return 100; }
    // Overwrites the caller's struct with a value-initialized one, so no earlier detail survives
    // in it.
    void getErrDetail(LKSP_ERR_DETAIL& detail) const override { detail = LKSP_ERR_DETAIL{}; }
    std::string getRestoreFileName(unsigned) override { return {}; }
    int IsAvchdStreamFile(unsigned, const std::string&) override { return 0; }
    int IsAvchdStreamFileExt(const std::string&) const override { return 0; }
    void restoreAvchd(const std::string&, std::shared_ptr<std::vector<std::string>>) override {}
    void getRestoreAvchdProgress(uint32_t& percent1, uint32_t& count, uint32_t& percent2) override
    {
        // All three outputs are assigned, so callers may pass uninitialized variables.
        percent1 = 100;
        count = 0;
        percent2 = 100;
    }
    void cancelRestoreAvchd() override {}
    int64_t getRescueTime(const std::string&) override { return 0; }
    void releaseCard() override {}
    std::vector<ModuleVersion> getDLLVersionList() override { return {}; }
};
