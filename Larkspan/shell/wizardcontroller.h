// Every call the wizard makes on the rescue controller, as an interface, so
// that the wizard can be driven by a fake in tests. The program uses the
// adapter over the controller library's FileRescueController.
#pragma once

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/lkexception.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One row of the version list: a library or plug-in file name and its version.
struct ModuleVersion {
    std::string name;
    std::string version;
};

class WizardController {
public:
    virtual ~WizardController() = default;

    // Operator mode: set once, before any rescue.
    virtual void setOperatorMode(int mode) = 0;
    virtual int getOperatorMode() const = 0;
    virtual void setAvchdRescue(int wanted) = 0;
    virtual int getAvchdRescue() const = 0;

    // The rescue of `drive` (a block device or image path); `avchd` 1 also
    // carves camcorder streams. Advanced by the polls of getRescueProgress.
    virtual void rescue(const std::string& drive, int avchd) = 0;
    virtual void cancel() = 0;
    // Percent 5 to 100; raises the stored error of a worker.
    virtual uint32_t getRescueProgress() = 0;
    virtual unsigned getNumberOfRescueFiles() const = 0;
    // The found file at `index`; empty when out of range.
    virtual ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const = 0;
    virtual std::string getArchiveFolder() const = 0;
    virtual int isFATAnalyzeRunning() = 0;
    virtual int isFATRunning() = 0;
    virtual int isFileFormatRunning() = 0;
    virtual int isFileRestoreRunning() = 0;
    virtual int isAvchdRunning() = 0;
    virtual void deleteArchiveFiles() const = 0;

    // Saves (with the operator mode's card scrub) or restores (never writing
    // the card) found file `index` to `path`. An empty `path` restores into
    // the archive folder under a made-up name, written back into `path`.
    // `background` 1 runs it on the restore worker (see
    // getRestoreFileProgress and getErrDetail).
    virtual void saveFile(unsigned index, std::string& path, int background) = 0;
    virtual void restoreFile(unsigned index, std::string& path, int background) = 0;
    virtual uint32_t getRestoreFileProgress() = 0;
    // The error of the background restore; code 0 when there is none.
    virtual void getErrDetail(LKSP_ERR_DETAIL& detail) const = 0;
    // The name the found file is saved under (code 87 when out of range).
    virtual std::string getRestoreFileName(unsigned index) = 0;

    virtual int IsAvchdStreamFile(unsigned index, const std::string& name) = 0;
    virtual int IsAvchdStreamFileExt(const std::string& name) const = 0;
    // Rebuilds the camcorder folder in `folder` around the saved streams.
    virtual void restoreAvchd(const std::string& folder,
                              std::shared_ptr<std::vector<std::string>> streamFiles) = 0;
    // Two percentages and, between them, the count of the engine.
    virtual void getRestoreAvchdProgress(uint32_t& percent1, uint32_t& count, uint32_t& percent2) = 0;
    virtual void cancelRestoreAvchd() = 0;

    // The estimated rescue time of `drive` in seconds; 0 when it cannot be read.
    virtual int64_t getRescueTime(const std::string& drive) = 0;
    // Closes the card of the rescue, which the user may then take out.
    virtual void releaseCard() = 0;
    // The controller's libraries and plug-ins with their versions, in order.
    virtual std::vector<ModuleVersion> getDLLVersionList() = 0;
};
