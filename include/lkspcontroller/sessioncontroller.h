// The one interface through which the wizard, lksp and the rescue and save
// sessions drive a rescue controller. FileRescueController implements it;
// tests put doubles of their own in its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/lkspexport.h"
#include "lkspcontroller/rescueevent.h"

// One row of the version list: a library or plug-in file name and its version.
struct ModuleVersion {
    std::string name;
    std::string version;
};

class LKSP_CONTROLLER_EXPORT SessionController {
public:
    virtual ~SessionController() = default;

    // Set once, before any rescue. Operator mode (1) lets saveFile zero the
    // saved parts of the card.
    virtual void setOperatorMode(int mode) = 0;
    virtual int getOperatorMode() const = 0;

    // Starts the rescue of `drive` (a block device or image path); `avchd` 1
    // also carves camcorder streams. Throws LkIOException when it cannot
    // start. Its phases then run on the controller's own thread, which
    // reports them as events (see RescueEvent) until the rescue is over.
    virtual void rescue(const std::string& drive, int avchd) = 0;
    // What the rescue reported since the last call; waits up to `wait` for
    // the first event when there is none yet.
    virtual std::vector<RescueEvent> takeRescueEvents(std::chrono::milliseconds wait) = 0;
    // Stops the rescue and every worker (a copy on the restore worker too).
    virtual void cancel() = 0;
    virtual unsigned getNumberOfRescueFiles() const = 0;
    // The find at `index`; empty when out of range.
    virtual ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const = 0;
    // The work folder, ending with '/'.
    virtual std::string getArchiveFolder() const = 0;

    // Saves (with the operator mode's card scrub) or restores (never writing
    // the card) find `index` to `path`. An empty `path` restores into the
    // work folder under a made-up name, written back into `path`.
    // `background` 1 runs the copy on the restore worker.
    virtual void saveFile(unsigned index, std::string& path, int background) = 0;
    virtual void restoreFile(unsigned index, std::string& path, int background) = 0;
    virtual int isFileRestoreRunning() = 0;
    // Percent of the background copy; raises its error once it has ended.
    virtual uint32_t getRestoreFileProgress() = 0;
    // 1 when the last copy was written whole (even if it failed after).
    virtual int isSavedFileComplete() const = 0;
    // The path under which find `index` is restored into the work folder.
    virtual std::string getRestoreFileName(unsigned index) = 0;

    // The AVCHD folder rebuilt around the saved streams.
    virtual int IsAvchdStreamFile(unsigned index, const std::string& path) const = 0;
    virtual void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streams) = 0;
    // Analysis percent, streams analysed, output percent.
    virtual void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) = 0;
    virtual void cancelRestoreAvchd() = 0;

    // The estimated length of a rescue of `drive`; zero when it cannot be read.
    virtual std::chrono::seconds getRescueTime(const std::string& drive) = 0;
    // Closes the card of the rescue, which the user may then take out.
    virtual void releaseCard() = 0;
    // The controller's libraries and plug-ins with their versions, in order.
    virtual std::vector<ModuleVersion> moduleVersions() = 0;
};
