// The controller calls that the rescue and save sessions make, so that the
// wizard, lksp and the tests drive the same sessions over their own
// controller (FileRescueController through FileRescueSessionPort, the
// wizard's through its adapter, a fake in tests).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspcommon/lkspexport.h"

class LKSP_CONTROLLER_EXPORT SessionController {
public:
    virtual ~SessionController() = default;

    // The rescue: started, polled (percent 5 to 100; raises a worker's
    // error), its finds counted and read, cancelled.
    virtual void rescue(const std::string& drive, int avchd) = 0;
    virtual uint32_t getRescueProgress() = 0;
    // The phase running now; 0 when the controller does not tell.
    virtual uint32_t rescuePhase() const = 0;
    virtual unsigned getNumberOfRescueFiles() const = 0;
    virtual ArchiveFileInfoPtr getArchiveFileInfo(unsigned index) const = 0;
    virtual void cancel() = 0;

    // Saving one find, directly or on the background restore worker.
    virtual void saveFile(unsigned index, std::string& path, int background) = 0;
    virtual int isFileRestoreRunning() = 0;
    // Percent of the background copy; raises its error once it has ended.
    virtual uint32_t getRestoreFileProgress() = 0;
    // 1 when the last copy was written whole (even if it failed after).
    virtual int isSavedFileComplete() const = 0;

    // The AVCHD folder rebuilt around the saved streams.
    virtual int IsAvchdStreamFile(unsigned index, const std::string& path) = 0;
    virtual void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streams) = 0;
    virtual void getRestoreAvchdProgress(uint32_t& analysed, uint32_t& count, uint32_t& output) = 0;
    virtual void cancelRestoreAvchd() = 0;
};
