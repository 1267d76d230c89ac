// The wizard's controller calls on the controller library's
// FileRescueController.
#pragma once

#include "wizardcontroller.h"

#include <memory>

// Declared by name only, so that users of this header do not pull in the controller library's
// header. A pointer member can live with the incomplete type as long as the constructors and the
// destructor are defined in the source file.
class FileRescueController;

// Lets the wizard work against the WizardController interface while one owned controller does the
// work. The adapter holds no state besides that pointer.
class FileRescueControllerAdapter : public WizardController {
public:
    // Builds the controller: the work folder, the plug-ins beside the program.
    FileRescueControllerAdapter();
    // Uses the given controller instead of building one, and becomes its owner.
    explicit FileRescueControllerAdapter(std::unique_ptr<FileRescueController> controller);
    ~FileRescueControllerAdapter() override;

    void setOperatorMode(int mode) override;
    int getOperatorMode() const override;
    void setAvchdRescue(int wanted) override;
    int getAvchdRescue() const override;
    void rescue(const std::string& drive, int avchd) override;
    void cancel() override;
    uint32_t getRescueProgress() override;
    unsigned getNumberOfRescueFiles() const override;
    ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const override;
    std::string getArchiveFolder() const override;
    int isFATAnalyzeRunning() override;
    int isFATRunning() override;
    int isFileFormatRunning() override;
    int isFileRestoreRunning() override;
    int isAvchdRunning() override;
    void deleteArchiveFiles() const override;
    void saveFile(unsigned index, std::string& path, int background) override;
    void restoreFile(unsigned index, std::string& path, int background) override;
    uint32_t getRestoreFileProgress() override;
    void getErrDetail(LKSP_ERR_DETAIL& detail) const override;
    std::string getRestoreFileName(unsigned index) override;
    int IsAvchdStreamFile(unsigned index, const std::string& name) override;
    int IsAvchdStreamFileExt(const std::string& name) const override;
    void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streamFiles) override;
    void getRestoreAvchdProgress(uint32_t& percent1, uint32_t& count, uint32_t& percent2) override;
    void cancelRestoreAvchd() override;
    // Returns a bare count; the unit is that of the controller's own duration type.
    int64_t getRescueTime(const std::string& drive) override;
    void releaseCard() override;
    std::vector<ModuleVersion> getDLLVersionList() override;

private:
    // Sole owner: the controller is destroyed with the adapter, and the adapter cannot be copied.
    std::unique_ptr<FileRescueController> controller_;
};
