// The worker procedures of the controller library: the signature rescue and
// the background restore of one found file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lkspcommon/lkexception.h"
#include "lkspcontroller/rescuethreadparams.h"

class ArchiveFileControl;

// The argument of the background restore worker: everything it touches, owned
// through shared pointers, so that nothing is freed under a worker that is
// still running when its owner stops waiting. The controller fills it while
// no restore worker runs.
struct FileRestoreThreadParam {
    std::shared_ptr<ArchiveFileControl> restoreFileInfo;
    uint32_t fileIndex = 0;
    std::string filePath;
    // Receives the error that ended the restore (the controller stores it
    // for its next poll). May be empty.
    std::function<void(const LkIOException&)> setErrDetail;
};

// Each procedure takes its parameter by value and returns the worker's exit
// value: LkWorker::kExitNormal (0xFFFFFFFF) when the work ended normally or
// there was nothing to do, else the code of the error that ended it, which
// is also stored where the poller looks. No exception leaves them
// (allocation failure: code 8, anything else: 0xE0000001).
class FileFormatRescueThread {
public:
    FileFormatRescueThread();
    virtual ~FileFormatRescueThread();

    // FileFormatRescue::execute; an error is stored with the engine's
    // setErrDetail.
    static uint32_t run(FileFormatRescueThreadParam param) noexcept;
    // Clears the restore's cancel flag and progress, then restores record
    // `fileIndex` to `filePath` (ArchiveFileControl::restoreFile).
    static uint32_t restoreFile(FileRestoreThreadParam param) noexcept;
};
