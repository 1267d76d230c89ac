// The rescue controller: the one object through which the wizard (and the
// lksp tool) drives a rescue of a card. It owns the work folder, the engines
// of one rescue (FAT rescue, signature rescue, AVCHD rescue), the restore
// engine, the worker slots and the result list.
//
// A rescue is started by `rescue`; a thread of the controller's own then
// steps it every kStepPauseMs: each step weighs the engines' progress,
// starts the next worker when one has ended, copies settled records into
// the result list and posts the progress and the new finds as events (see
// takeRescueEvents). A rescue is over when a step reports exactly 100 or
// fails.
//
// The members and that thread's steps take turns under one lock; the
// workers touch only their engines, which they share through the slot's
// parameter record, so a worker that does not stop when cancelled runs on
// safely, detached; nothing ever waits for it longer than kCancelWaitMs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspcontroller/controllerlines.h"
#include "lkspcontroller/fileformatrescuethread.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lkspexport.h"
#include "lkspcontroller/rescueevent.h"
#include "lkspcontroller/rescuethreadparams.h"
#include "lkspcontroller/sessioncontroller.h"
#include "lkspcontroller/steppingthread.h"
#include "lkspcontroller/workerslot.h"
#include "lkspcontroller/workfolder.h"

class ArchiveFileControl;
class AvchdRescue;
class CSpaceBitmap;
class FATRescue;
class FATTableInfo;
class FileFormatRescue;
class KeptCardData;
class ListedSectors;
class ReceivedFinds;
class SharedErrDetail;

// The pending background restore.
struct LKSP_CONTROLLER_EXPORT RESTORE_FILE_INFO {
    static constexpr size_t kPathSize = 260;  // at most 259 characters and the terminator
    uint32_t fileIndex = 0;
    char filePath[kPathSize] = {};
};

// One row of the version list: a library's file name and the version it
// reports (empty when it reports none).
struct LKSP_CONTROLLER_EXPORT DLLVersionInfo {
    static constexpr size_t kFieldSize = 32;  // at most 31 characters and the terminator
    char dllName[kFieldSize] = {};
    char dllVersion[kFieldSize] = {};
};

class LKSP_CONTROLLER_EXPORT FileRescueController : public SessionController {
public:
    enum RESCUE_MODE : uint32_t {
        RESCUE_MODE_FAT = 1,          // start the FAT rescue worker
        RESCUE_MODE_FILE_FORMAT = 2,  // set up and start the signature rescue
        RESCUE_MODE_AVCHD = 3,        // set up and start the AVCHD analysis
    };

    // The phase of a rescue.
    enum THREAD_RESCUE_PROGRESS : uint32_t {
        THREAD_RESCUE_IDLE = 0,
        THREAD_RESCUE_FAT_ANALYZE = 2,
        THREAD_RESCUE_FILE_FORMAT = 3,  // the signature engine checks the FAT finds
        THREAD_RESCUE_FAT = 4,          // FAT rescue and signature scan
        THREAD_RESCUE_AVCHD = 5,        // AVCHD analysis and the final merge
        THREAD_RESCUE_COMPLETE = 6,
    };

    // How long a cancel waits for each worker before leaving it to end on
    // its own.
    static constexpr uint32_t kCancelWaitMs = 5000;
    // The pause between two steps of a running rescue.
    static constexpr uint32_t kStepPauseMs = 50;
    // The value with which resuming a thread reports failure.
    static constexpr unsigned long C_RESUME_THRED_FAILED = 0xFFFFFFFF;

    // Plug-ins from the "plugin" folder beside the program.
    FileRescueController();
    // Plug-ins from `pluginFolder` (tools and tests).
    explicit FileRescueController(const std::filesystem::path& pluginFolder);
    // Stops every worker (waiting at most kCancelWaitMs in all), scrubs and
    // deletes the archive files and releases the engines. The card stream
    // stays open.
    ~FileRescueController() override;
    FileRescueController(const FileRescueController&) = delete;
    FileRescueController& operator=(const FileRescueController&) = delete;

    // Set once, before any rescue. Operator mode (1) lets saveFile zero the
    // saved parts of the card; it also lets the card stream write.
    void setOperatorMode(int mode) override;
    int getOperatorMode() const override { return operatorMode_; }

    // Starts a rescue of `drive` (a block device or image path): cancels
    // whatever still runs, scrubs the old archives, opens the card (or takes
    // the one handed over by useCard when it is open on `drive`), starts the
    // FAT analysis and the thread that steps the rescue on. `avchd` 1 also
    // carves AVCHD streams.
    void rescue(const std::string& drive, int avchd) override;
    // A card the caller opened (a tool, a test's device), for the rescue of
    // the drive it is open on.
    void useCard(std::shared_ptr<LkSectorStream> card);
    // The card of the present rescue; empty before the first.
    std::shared_ptr<LkSectorStream> card() const;
    // Each step posts its progress (5 to 100, with the phase after it), then
    // the finds it listed; a stored engine error stops every worker and is
    // posted as the rescue's failure.
    std::vector<RescueEvent> takeRescueEvents(std::chrono::milliseconds wait) override;
    // Stops the stepping and every worker: raises their cancel flags and
    // waits up to kCancelWaitMs in all; a worker still running then is left
    // to end on its own. The phase returns to idle; the events not taken
    // yet are dropped and none follow.
    void cancel() override;
    uint32_t getNumberOfRescueFiles() const override;
    // The record at `index`; empty when there is no list or the index is
    // out of range.
    ArchiveFileInfoPtr getArchiveFileInfo(uint32_t index) const override;
    // The work folder, ending with '/'.
    std::string getArchiveFolder() const override { return workFolder_.path(); }

    // 1 while the worker of that slot runs; a slot whose worker has ended is
    // emptied by the call.
    int isFATAnalyzeRunning();
    int isFATRunning();
    int isFileFormatRunning();
    int isFileRestoreRunning() override;
    int isAvchdRunning();

    // Scrubs (random pattern) and deletes the three archive files.
    void deleteArchiveFiles() const;
    // Removes the run's work folder when it holds nothing more, for a
    // process that ends at once (its destructors do not run).
    void removeEmptyWorkFolder() const;
    // Fills `pattern` with random bytes (as many as it holds).
    void setRandomNumber(std::vector<unsigned char>& pattern) const;
    // Writes `pattern`, repeated, over the whole of an existing archive file
    // of the work folder. Files elsewhere, missing files, links and failed
    // writes are passed over silently, as the scrub does.
    void overwriteArchiveFile(const char* path, std::vector<unsigned char> pattern) const;

    // Copies found file `index` to `path`. An empty path restores into the
    // work folder under the record's restore name and hands that path back.
    // background 1 runs the copy on the restore worker (poll
    // getRestoreFileProgress); a request while one runs is ignored.
    // saveFile in operator mode zeroes the copied parts on the card;
    // restoreFile (previews) never writes to the card. Errors: 87 bad index
    // or a background path longer than 259 characters, 112 too little free
    // space at the destination, the system's code, or the restore's own.
    void saveFile(uint32_t index, std::string& path, int background) override;
    void restoreFile(uint32_t index, std::string& path, int background) override;
    // 1 when the last save or restore wrote its file whole, also when it
    // then failed to zero the card's copy in operator mode: such a copy is
    // kept, and the card still holds the file. 0 after a request refused or
    // ignored because the restore worker still ran: it copied nothing.
    int isSavedFileComplete() const override;
    // True once the work folder was found removed during a rescue or a save
    // (and made again): what was parked in it before is lost, so that the
    // finds archived there cannot be restored.
    bool wasWorkFolderLost() const;
    // Restores the pending background request on the caller's thread.
    void restoreFile();
    // 87 when `path` does not fit (never cut).
    void setRestoreFileInfo(uint32_t index, const std::string& path);
    RESTORE_FILE_INFO* getRestoreFileInfo() { return &restoreFileInfo_; }
    // Percent of the background restore; once it has ended, 100 or its
    // error, thrown at every call until the next background restore.
    uint32_t getRestoreFileProgress() override;
    // The path under which record `index` would be restored into the work
    // folder; 87 for a bad index.
    std::string getRestoreFileName(uint32_t index) override;
    // 1 for a carved AVCHD stream (87 for a bad index) or a name ending in
    // ".MTS" in any case.
    int IsAvchdStreamFile(uint32_t index, const std::string& name) const override;
    int IsAvchdStreamFileExt(const char* name) const;

    // Rebuilds an AVCHD folder under `folder` around the saved stream files,
    // on the AVCHD worker. Code 8 without an AVCHD rescue or without files.
    void restoreAvchd(const std::string& folder, std::shared_ptr<std::vector<std::string>> streamFiles) override;
    // Analysis percent, streams analysed, output percent; 100/count/100 once
    // the rebuild has ended, or its error thrown.
    void getRestoreAvchdProgress(uint32_t& analysePercent, uint32_t& analysedCount, uint32_t& outputPercent) override;
    void cancelRestoreAvchd() override;

    // The error of the background restore.
    void setErrDetail(const LkIOException& error);
    void getErrDetail(LKSP_ERR_DETAIL& detail) const;

    // The estimated length of a rescue of `drive`; zero when the card cannot
    // be read. The card of a rescue is never closed or reopened while a
    // worker reads it.
    std::chrono::seconds getRescueTime(const std::string& drive) override;
    // Closes the card of the rescue once the user is done with it.
    void releaseCard() override;

    // Our six libraries (kOurLibraries), then every loaded plug-in, each with
    // its version. Valid until the next call or the controller's end.
    const std::vector<DLLVersionInfo>* getDLLVersionList();
    // The same rows as strings.
    std::vector<ModuleVersion> moduleVersions() override;

protected:
    void cleanup();
    // One step of the rescue: percent, 5 to 100; moves the phases on. A
    // stored engine error stops every worker and is thrown here as an
    // LkIOException. Once the rescue is over (or cancelled), 100.
    uint32_t advanceRescue();
    void rescueMedia(RESCUE_MODE mode);
    void cancelThread();
    // Lists the FAT finds settled since the last call; returns the size of
    // the result list.
    uint32_t entryArchiveFileListFromFATRescueFiles();
    // 1 when a cluster of list `a` also occurs in list `b`; 0 when either
    // list is missing.
    int isIncludeCluster(const std::shared_ptr<ClusterList>& a, const std::shared_ptr<ClusterList>& b) const;
    // 1 when a settled record of the signature engine's list shares a
    // cluster with `clusters`.
    int isIncludeClusterInFileFormatVector(const std::shared_ptr<ClusterList>& clusters) const;
    // Makes the work folder again when it has gone since the controller was
    // made (a cleaner of the temporary folder); raises LkIOException with
    // the system's code when it cannot be made private again.
    void createArchiveFolder();
    // Makes the work folder again when it was removed since the last step,
    // under the same path, so that the engines go on without it; notes the
    // loss.
    void keepWorkFolder();
    void setThreadRescueProgress(THREAD_RESCUE_PROGRESS progress);
    void setFatTable2BitmapTable(const std::shared_ptr<FATTableInfo>& table,
                                 const std::shared_ptr<CSpaceBitmap>& bitmap);
    THREAD_RESCUE_PROGRESS getThreadRescueProgress() const;
    // The row of one library: `path` is a file path or a bare library name
    // that the dynamic linker has loaded.
    static DLLVersionInfo getDLLVersion(const char* path);

private:
    // A step on the stepping thread: advances the rescue and posts what it
    // reports; false once the rescue is over or has failed.
    bool stepRescue();
    // The steps shared by saveFile and restoreFile; `lines` are the source
    // lines of their errors.
    void copyFoundFile(uint32_t index, std::string& path, int background, int operatorMode,
                       const ControllerLine::SaveLines& lines);
    // Refuses (170) a request that would change the restore engine while the
    // restore worker uses it.
    void checkRestoreIdle();
    // The start of every copy: refuses it (170) while the restore worker
    // runs, else forgets the last copy, so that isSavedFileComplete tells of
    // this one.
    void takeCopyRequest();
    // Throws the stored error of an engine: stops every worker first.
    [[noreturn]] void throwStoredError(const LKSP_ERR_DETAIL& detail);
    void throwIfStored(const LKSP_ERR_DETAIL& detail);
    uint32_t archiveLimit() const;
    // archiveLimit for what the FAT analysis keeps; 0 when it cannot be had.
    uint32_t captureLimit() const;
    uint32_t weightedProgress();
    // How much of the card this rescue has read, in percent (at most 100).
    uint64_t cardReadPercent() const;
    uint32_t advancePhase(uint32_t weighted);
    // Lists what an engine has settled from position `taken` on, counting
    // `taken` up.
    void takeSettledRecords(const ReceivedFinds* finds, size_t& taken);
    LKSP_ERR_DETAIL fatError() const;
    void appendHeldBackFinds();
    void startWorker(WorkerSlot& slot, std::function<uint32_t()> procedure, uint32_t line);
    // The signature engine records what the file-system analysis reads, so
    // that its scan and the AVCHD scan need not read it again; from the
    // start of a rescue to the end of its analysis.
    // Keeps card_ when it is open on `drive`, else opens a new card there.
    void openCard(const std::string& drive);
    // Whether the worker of `slot` runs, asked under the controller's lock (a
    // step may empty the slot meanwhile).
    int isRunning(WorkerSlot& slot);
    void observeAnalysisReads();
    void endObservation();
    // What later steps would read again of the free space the analysis
    // reads is kept in the work folder (at most a quarter of its free space):
    // the stream data for the AVCHD carver, the data after header hits
    // outside the listed files for the signature engine. The sector stream
    // hands it out from the end of the analysis until the rescue completes or
    // is cancelled, and what the FAT analysis kept for its archive copy while
    // the plug-ins check the FAT finds.
    void startKeepingAnalysisReads();
    // What keeps, from a run that was read (by the analysis or the sector
    // scan) and its header hits, the sectors later steps will read again.
    std::function<void(uint64_t lba, const uint8_t* data, uint32_t sectors, const std::vector<uint64_t>& hits)>
    keepingReads(std::shared_ptr<const ListedSectors> listed) const;
    void offerKeptCardData(bool withFatFiles);
    void dropKeptCardData();
    // Card data the rescue keeps in the work folder now, in bytes.
    uint64_t keptCardBytes() const;
    // Keeps the signature engine's stored error: the FAT finds and the
    // signature records made before it are still listed, and the error is
    // thrown once the rescue has listed everything.
    void keepSignatureError();
    bool anyWorkerRunning();
    // Hands the restore engine the result list and the cluster geometry.
    void prepareRestore(int operatorMode);

    std::filesystem::path pluginFolder_;
    WorkFolder workFolder_;
    std::shared_ptr<ArchiveFileControl> archiveFileControl_;
    ArchiveFileInfoListPtr archiveFileVector_;
    std::shared_ptr<FATTableInfo> skipFATTableInfo_;
    std::shared_ptr<CSpaceBitmap> spaceBitmap_;
    std::shared_ptr<KeptCardData> analysisKept_;
    // The sectors of the files the analysis lists, while it runs.
    std::shared_ptr<ListedSectors> listedSectors_;
    std::shared_ptr<FATRescue> fatRescue_;
    WorkerSlot fatAnalyzeThread_;
    WorkerSlot fatRescueThread_;
    WorkerSlot fileFormatThread_;
    WorkerSlot avchdThread_;
    WorkerSlot restoreThread_;
    uint32_t rescueLevel_ = 0;
    std::string driveLetter_;
    int operatorMode_ = 0;
    bool workFolderLost_ = false;
    int avchdRescue_ = 1;
    bool finalFatPass_ = false;
    LKSP_ERR_DETAIL signatureError_;
    // What each engine of the running rescue has settled, handed in by the
    // engine itself: the result list is made from these alone.
    std::shared_ptr<ReceivedFinds> fatFinds_;
    std::shared_ptr<ReceivedFinds> signatureFinds_;
    std::shared_ptr<ReceivedFinds> streamFinds_;
    size_t nextFatIndex_ = 0;
    size_t takenFileFormatCount_ = 0;
    size_t takenAvchdCount_ = 0;
    uint32_t lastProgress_ = 0;
    uint64_t cardBytes_ = 0;    // the card's size, taken when the rescue starts
    uint64_t readAtStart_ = 0;  // the card's bytes read then
    // The card every engine of the rescue reads; kept until the next rescue
    // opens another, for the saves and previews of this one's finds.
    std::shared_ptr<LkSectorStream> card_;
    std::vector<DLLVersionInfo> dllVersionList_;
    std::shared_ptr<FileFormatRescue> fileFormatRescue_;
    std::shared_ptr<AvchdRescue> avchdRescueObject_;
    // Written by the restore worker, read here; shared so that a worker left
    // running never writes into a freed controller.
    std::shared_ptr<SharedErrDetail> errDetail_;
    RESTORE_FILE_INFO restoreFileInfo_;
    // The last copy request was refused or ignored while the restore worker
    // ran: the restore engine's complete flag tells of the worker's file.
    bool copyRefused_ = false;
    THREAD_RESCUE_PROGRESS threadRescueProgress_ = THREAD_RESCUE_IDLE;
    // Held by every member that reads or changes the rescue and by each
    // step; recursive, as members call one another.
    mutable std::recursive_mutex criticalSection_;
    RescueEventQueue events_;
    unsigned postedFinds_ = 0;  // the finds posted as events so far
    // Declared last: stopped (and joined) before anything its steps use goes.
    SteppingThread stepper_;
    FATRescueThreadParam fatAnalyzeParam_;
    FATRescueThreadParam fatRescueParam_;
    FileFormatRescueThreadParam fileFormatParam_;
    AvchdRescueThreadParam avchdParam_;
};
