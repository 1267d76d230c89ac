// The controller after (and before) a rescue: saving and restoring found
// files, the AVCHD folder rebuild, the rescue-time estimate and the version
// list.
#include <dlfcn.h>

#include <filesystem>
#include <new>

#include "lksprestore/archivefilecontrol.h"
#include "lkspavchd/avchdrescue.h"
#include "avchdrescuethreads.h"
#include "lkspcommon/boundedcopy.h"
#include "diskspace.h"
#include "lkspfatrescue/fatrescue.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcontroller/filerescuecontroller.h"
#include "lkspcommon/lksectorstream.h"
#include "lksprestore/restoreclustermap.h"
#include "sharederrdetail.h"

using namespace ControllerLine;

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kDone = 100;
constexpr const char* kVersionExport = "LkFileVersion";
// Our libraries, as the dynamic linker knows them once loaded.
constexpr const char* kOurLibraries[] = {"libLKSPCommon.so", "libLKSPController.so", "libLKSPFATRescue.so",
                                         "libLKSPAvchd.so",  "libLKSPRestore.so",    "libLKSPSignature.so"};

// The folder whose file system receives `path`.
std::string destinationFolder(const std::string& path)
{
    // "a/b.jpg" gives "a", while a bare "b.jpg" has no parent and gives ".", the current folder,
    // so the free-space query gets a folder to ask about in both cases.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

// Throws Busy while the background restore runs. Members that reset, re-initialise or give a new
// list to archiveFileControl_ call this first, because the worker is using that same object.
void FileRescueController::checkRestoreIdle()
{
    if (restoreThread_.isRunning()) throw LkIOException(LkError::Busy, kSource, kLineRestoreBusy);
}

// Readies archiveFileControl_ for one copy: the work folder, then the card and its cluster map,
// then the list of finds. The caller must have made sure that no restore is running, since both
// the setup and the list are replaced here.
void FileRescueController::prepareRestore(int operatorMode)
{
    keepWorkFolder();
    archiveFileControl_->init(card_, driveLetter_, nullptr, makeRestoreClusterMap(fatRescue_), operatorMode);
    // A copy of the list: the restore reads it on its own thread while a
    // later rescue's steps would append to ours.
    archiveFileControl_->setArchiveFileList(
        archiveFileVector_ ? std::make_shared<ArchiveFileInfoList>(*archiveFileVector_) : nullptr);
}

// Copies find `index` to `path` with the controller's own operatorMode_. With background 1 it
// returns once the worker has started, and the result is then learnt from getRestoreFileProgress
// and isSavedFileComplete.
void FileRescueController::saveFile(uint32_t index, std::string& path, int background)
{
    const Guard guard(criticalSection_);
    copyFoundFile(index, path, background, operatorMode_, kSaveLines);
}

void FileRescueController::restoreFile(uint32_t index, std::string& path, int background)
{
    const Guard guard(criticalSection_);
    // Previews and thumbnails never write to the card.
    copyFoundFile(index, path, background, 0, kRestoreLines);
}

// Shared body of saveFile and restoreFile, which differ in the operator mode and in the error
// lines they pass. The checks run from cheap to costly, and the restore object is set up only
// after all of them pass, so a refused request leaves the previous setup in place. Both callers
// hold the lock.
void FileRescueController::copyFoundFile(uint32_t index, std::string& path, int background, int operatorMode,
                                         const SaveLines& lines)
{
    // A running background restore goes on untouched; its caller polls it
    // to its end before asking for the next. This request copies nothing.
    if (background == 1 && restoreThread_.isRunning()) {
        // Without this mark isSavedFileComplete would answer for the copy still running, and the
        // caller would take that result for its own request.
        copyRefused_ = true;
        return;
    }
    // From here on the old completion mark is gone, so a throw further down leaves
    // isSavedFileComplete at 0.
    takeCopyRequest();
    const ArchiveFileInfoPtr record = getArchiveFileInfo(index);
    if (!record) throw LkIOException(LkError::InvalidParameter, kSource, lines.noRecord);
    // The pending request keeps its path in a fixed field: a path that does
    // not fit is refused, since a shortened one would name another file.
    if (background == 1 && path.size() >= RESTORE_FILE_INFO::kPathSize)
        throw LkIOException(LkError::InvalidParameter, kSource, kLinePathTooLong);

    // An empty path means that the copy goes to the work folder under a generated name, so the
    // space is measured there and not at a destination.
    const uint64_t freeBytes = path.empty() ? workFolder_.freeBytes(kSource, lines.archiveFreeSpace)
                                            : freeBytesAt(destinationFolder(path), kSource, lines.destinationFreeSpace);
    // A file exactly as large as the free space passes: 4096 bytes free accept a record of 4096
    // and refuse one of 4097.
    if (freeBytes < record->size()) throw LkIOException(LkError::DiskFull, kSource, lines.diskFull);

    prepareRestore(operatorMode);
    if (background != 1) {
        archiveFileControl_->restoreFile(index, path);
        return;
    }
    // The generated name is written back through the reference, so the caller learns where the
    // worker puts the file. It was not there for the length check above, but setRestoreFileInfo
    // repeats that check.
    if (path.empty()) path = archiveFileControl_->getRestoreFileName(index);
    setRestoreFileInfo(index, path);
    // Must come before the worker starts: getRestoreFileProgress raises whatever is stored here
    // once the worker is idle, so an old failure would be blamed on this copy.
    errDetail_->clear();
    FileRestoreThreadParam param;
    param.restoreFileInfo = archiveFileControl_;
    param.fileIndex = index;
    param.filePath = path;
    // The callback holds the error store itself and not `this`, so the worker reports a failure
    // without touching other members of the controller or its lock.
    param.setErrDetail = [errDetail = errDetail_](const LkIOException& error) { errDetail->store(error); };
    startWorker(
        restoreThread_, [param = std::move(param)] { return FileFormatRescueThread::restoreFile(param); },
        lines.workerStart);
}

// Starts a new copy request by forgetting the last one's result. Throws Busy when a restore is
// running.
void FileRescueController::takeCopyRequest()
{
    // Set before the idle check on purpose: if that throws, the mark stays and the refused request
    // reads as not complete. It is lifted only after the old completion mark has been cleared.
    copyRefused_ = true;
    checkRestoreIdle();
    archiveFileControl_->clearCopyComplete();
    copyRefused_ = false;
}

// Gives 0 for a refused request and before a restore object exists; otherwise the restore object's
// own answer about the last accepted copy.
int FileRescueController::isSavedFileComplete() const
{
    const Guard guard(criticalSection_);
    if (copyRefused_) return 0;
    return archiveFileControl_ ? archiveFileControl_->isCopyComplete() : 0;
}

// Runs the request kept in restoreFileInfo_ on the calling thread. It does not call
// prepareRestore, so it relies on the setup and list that an earlier call left in
// archiveFileControl_.
void FileRescueController::restoreFile()
{
    const Guard guard(criticalSection_);
    takeCopyRequest();
    archiveFileControl_->setCancel(0);
    archiveFileControl_->setRestoreProgress(0);
    std::string path(boundedView(restoreFileInfo_.filePath));
    archiveFileControl_->restoreFile(restoreFileInfo_.fileIndex, path);
    // restoreFile takes the path by reference and may change it, so the pending request is updated
    // with the path as it came back.
    setRestoreFileInfo(restoreFileInfo_.fileIndex, path);
}

// Stores the pending request. The lock is recursive, so callers that already hold it can call
// this.
void FileRescueController::setRestoreFileInfo(uint32_t index, const std::string& path)
{
    const Guard guard(criticalSection_);
    checkRestoreIdle();
    // The length must stay below kPathSize, which leaves room for the terminating zero: a field of
    // 260 bytes would take 259 characters.
    if (path.size() >= RESTORE_FILE_INFO::kPathSize)
        throw LkIOException(LkError::InvalidParameter, kSource, kLinePathTooLong);
    restoreFileInfo_.fileIndex = index;
    copyBounded(restoreFileInfo_.filePath, path);
}

// Percentage of the background copy. Once the worker has ended it is either 100 or the stored
// error, thrown again on the polling thread, so a failed copy never reads as finished.
uint32_t FileRescueController::getRestoreFileProgress()
{
    const Guard guard(criticalSection_);
    if (restoreThread_.isRunning()) return archiveFileControl_->getRestoreProgress();
    const LKSP_ERR_DETAIL detail = errDetail_->get();
    if (detail.errorCode != LkError::None) throw raiseFromDetail(detail);
    return kDone;
}

// Name the restore would give to find `index`. It hands the restore object a fresh copy of the
// list, which is why a running restore makes it throw Busy even though nothing is copied.
std::string FileRescueController::getRestoreFileName(uint32_t index)
{
    const Guard guard(criticalSection_);
    if (!archiveFileVector_ || index >= archiveFileVector_->size())
        throw LkIOException(LkError::InvalidParameter, kSource, kLineNameBadIndex);
    checkRestoreIdle();
    archiveFileControl_->setArchiveFileList(std::make_shared<ArchiveFileInfoList>(*archiveFileVector_));
    return archiveFileControl_->getRestoreFileName(index);
}

int FileRescueController::IsAvchdStreamFileExt(const char* name) const
{
    return name && isStreamFileName(name) ? 1 : 0;
}

// How the find was made decides first; the name counts only for finds not marked as AVCHD streams.
// A bad index throws even when the name alone would have settled the question.
int FileRescueController::IsAvchdStreamFile(uint32_t index, const std::string& name) const
{
    const ArchiveFileInfoPtr record = getArchiveFileInfo(index);
    if (!record) throw LkIOException(LkError::InvalidParameter, kSource, kLineStreamBadIndex);
    if (record->howFound() == FOUND_AVCHD_STREAM) return 1;
    return IsAvchdStreamFileExt(name.c_str());
}

// Starts the folder rebuild on its own thread and returns. A missing rescue object and a null or
// empty stream list are refused before any state changes.
void FileRescueController::restoreAvchd(const std::string& folder,
                                        std::shared_ptr<std::vector<std::string>> streamFiles)
{
    const Guard guard(criticalSection_);
    if (!avchdRescueObject_ || !streamFiles || streamFiles->empty())
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineAvchdRestoreRefused);
    // Clears a cancel left by an earlier rebuild, which would otherwise still be set when the new
    // worker starts.
    avchdRescueObject_->setCancel(0);
    avchdRescueObject_->setRestoreFolderPath(folder);
    avchdParam_.avchdRescue = avchdRescueObject_;
    avchdParam_.streamFiles = std::move(streamFiles);
    // The worker gets its own copy of the parameters, so a later change to avchdParam_ does not
    // reach it.
    startWorker(
        avchdThread_, [param = avchdParam_] { return avchdRestoreThread(param); }, kLineAvchdRestoreStart);
}

// Once the worker has ended, both percentages are forced to 100 whatever it last reported, so a
// caller that polls for 100 also stops after a cancelled rebuild. A stored error is thrown
// instead.
void FileRescueController::getRestoreAvchdProgress(uint32_t& analysePercent, uint32_t& analysedCount,
                                                   uint32_t& outputPercent)
{
    const Guard guard(criticalSection_);
    // Read once, before the figures. If the worker ends in between, this call still returns live
    // figures and the next one reports the end or the error.
    const bool running = isAvchdRunning();
    if (avchdRescueObject_) {
        if (!running) {
            const LKSP_ERR_DETAIL* detail = avchdRescueObject_->getErrDetail();
            if (detail->errorCode != LkError::None) throw raiseFromDetail(*detail);
        }
        avchdRescueObject_->getRestoreAvchdProgress(analysePercent, analysedCount, outputPercent);
        if (running) return;
    }
    analysePercent = kDone;
    outputPercent = kDone;
}

void FileRescueController::cancelRestoreAvchd()
{
    const Guard guard(criticalSection_);
    if (avchdRescueObject_ && avchdThread_.isOccupied()) avchdRescueObject_->setCancel(1);
}

void FileRescueController::setErrDetail(const LkIOException& error) { errDetail_->store(error); }

void FileRescueController::getErrDetail(LKSP_ERR_DETAIL& detail) const { detail = errDetail_->get(); }

// Estimates the duration of a rescue of `drive` by a short read probe. Zero stands for "no
// estimate": the engine is busy, another card is in use, or the probe failed with an
// LkIOException.
std::chrono::seconds FileRescueController::getRescueTime(const std::string& drive)
{
    std::shared_ptr<FileFormatRescue> engine;
    std::shared_ptr<LkSectorStream> card;
    bool alreadyOpen = false;
    {
        // The probe itself runs unlocked: a card that stops answering must
        // not hold up the other members.
        const Guard guard(criticalSection_);
        if (!fileFormatRescue_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLineRescueTimeNoEngine);
        // The probe uses the signature engine, which its worker may not share.
        if (isFileFormatRunning()) return std::chrono::seconds{0};
        // A card that is already open on the same drive is reused, so the probe does not open a
        // second stream on it.
        alreadyOpen = card_ && card_->IsOpen() && card_->getDrive() == drive;
        // The card of a rescue is not read by the probe until the rescue is
        // over and no worker reads it.
        const bool rescuing =
            threadRescueProgress_ != THREAD_RESCUE_IDLE && threadRescueProgress_ != THREAD_RESCUE_COMPLETE;
        if (!alreadyOpen && (rescuing || anyWorkerRunning())) return std::chrono::seconds{0};
        engine = fileFormatRescue_;
        engine->setDriveLetter(drive);
        engine->setCancel(0);
        card = card_;
        if (!alreadyOpen) driveLetter_ = drive;
    }
    uint64_t seconds = 0;
    try {
        if (!alreadyOpen) {
            card = std::make_shared<LkSectorStream>();
            card->OpenDrive(drive);
        }
        engine->setCard(card);
        seconds = engine->getRescueTime();
    } catch (const LkIOException&) {
        seconds = 0;
    }
    // A card opened for the probe alone is closed with it.
    {
        const Guard guard(criticalSection_);
        // Gives the engine the controller's card again, after a failed probe too; otherwise it
        // would go on holding the stream opened just for the measurement.
        engine->setCard(card_);
    }
    return std::chrono::seconds{static_cast<std::chrono::seconds::rep>(seconds)};
}

// A null path gives a row without name or version, and a library that is not loaded or lacks the
// export gives its name alone, so a caller still sees which library was asked for.
DLLVersionInfo FileRescueController::getDLLVersion(const char* path)
{
    DLLVersionInfo row;
    if (!path) return row;
    copyBounded(row.dllName, std::filesystem::path(path).filename().string());
    // Only a library that is loaded already is asked: loading one just to
    // read its version would run its code.
    void* library = ::dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return row;
    using VersionFunction = const char* (*)();
    const auto version = reinterpret_cast<VersionFunction>(::dlsym(library, kVersionExport));
    if (version && version()) copyBounded(row.dllVersion, version());
    ::dlclose(library);
    return row;
}

// Rebuilds the member list and returns a pointer into it, so the rows are valid only until the
// next call. Our own libraries come first, then the plug-ins; while the signature worker runs, the
// list ends after our own.
const std::vector<DLLVersionInfo>* FileRescueController::getDLLVersionList()
{
    const Guard guard(criticalSection_);
    try {
        dllVersionList_.clear();
        for (const char* library : kOurLibraries) dllVersionList_.push_back(getDLLVersion(library));
        // The plug-in list is not read while the signature worker uses it.
        if (isFileFormatRunning()) return &dllVersionList_;
        if (!fileFormatRescue_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLineVersionNoEngine);
        for (const FileFormatControlPtr& plugin : fileFormatRescue_->getPluginVector()) {
            if (!plugin) continue;
            DLLVersionInfo row;
            copyBounded(row.dllName, std::filesystem::path(plugin->path).filename().string());
            copyBounded(row.dllVersion, plugin->version);
            dllVersionList_.push_back(row);
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineVersionMemory);
    }
    return &dllVersionList_;
}

// Copies the rows into strings under the same lock that guards their rebuilding, so the result
// stays usable after a later getDLLVersionList call.
std::vector<ModuleVersion> FileRescueController::moduleVersions()
{
    const Guard guard(criticalSection_);
    std::vector<ModuleVersion> modules;
    for (const DLLVersionInfo& info : *getDLLVersionList())
        modules.push_back({std::string(boundedView(info.dllName)), std::string(boundedView(info.dllVersion))});
    return modules;
}
