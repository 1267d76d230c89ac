// The controller's life cycle and the phases of a rescue. Saving, restoring,
// the AVCHD folder rebuild, the time estimate and the version list are in
// filerescuesave.cpp.
#include "lkspcontroller/filerescuecontroller.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_set>

#include "lksprestore/archivefile.h"
#include "lksprestore/archivefilecontrol.h"
#include "archivelimit.h"
#include "lkspavchd/avchdrescue.h"
#include "avchdrescuethreads.h"
#include "lkspcontroller/controllerlines.h"
#include "lkspfatrescue/fatrescue.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspsignature/hitdatakeeping.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/listedsectors.h"
#include "lkspcommon/lksectorstream.h"
#include "lksprestore/pluginloader.h"
#include "lkspavchd/carverblock.h"
#include "receivedfinds.h"
#include "sharederrdetail.h"
#include "lkspavchd/spacebitmap.h"

using namespace ControllerLine;

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;

// Progress weights, by the work each step does, above the floor of 5 that
// a running rescue never reads below. A rescue reads the card once: the
// file-system analysis reads it whole (on a card without a file system the
// sector scan does), so the read carries most of the weight and moves with
// the bytes read. The signature engine (its check of the FAT finds, its scan
// of the rest and its carving, which take what that read kept) and the AVCHD
// carver share what is left, as they share the time after the read.
struct ProgressWeights {
    uint32_t read;
    uint32_t signature;
    uint32_t avchd;
};
// With the floor they add up to 95: 100 is told only once the rescue is over.
constexpr ProgressWeights kWeightsWithAvchd{70, 10, 10};
constexpr ProgressWeights kWeightsWithoutAvchd{75, 15, 0};
constexpr uint32_t kAvchdPhaseCap = 95;
// While the rescue runs the progress stays below 100, which means it is over.
constexpr uint32_t kRunningCap = 95;
constexpr uint32_t kProgressFloor = 5;
constexpr uint32_t kDone = 100;
// The most card data kept for later steps: wiped in seconds, not minutes.
constexpr uint64_t kAnalysisKeptLimit = 4ull << 30;

// Every cluster of the settled records of a list.
std::unordered_set<uint32_t> clustersOf(const ArchiveFileInfoList& records)
{
    std::unordered_set<uint32_t> clusters;
    for (const ArchiveFileInfoPtr& record : records)
        if (record->clusters()) clusters.insert(record->clusters()->begin(), record->clusters()->end());
    return clusters;
}

// What keeping the analysis' stream data carries from one read to the next.
// Reads of other threads (an estimate of another card) may be shown too.
struct StreamKeeping {
    std::mutex mutex;
    uint64_t blockEnd = 0;  // the end of the last block begun in a read
};

// Keeps the sectors of a run the analysis read that the AVCHD carver may read:
// every sector that can still begin a stream block (set in the carver's bitmap
// once the signature engine has cleared the others) and the rest of its
// block. A run holding zeros for sectors that could not be read (not
// `clean`) is not kept: the carver reads it again and sees the error itself.
void keepStreamData(KeptCardData& kept, const CSpaceBitmap& bitmap, StreamKeeping& state, uint64_t lba,
                    const uint8_t* data, uint32_t sectors, bool clean)
{
    const std::lock_guard<std::mutex> guard(state.mutex);
    constexpr uint32_t kBlockSectors = kBlockBytes / LkSectorStream::kWorkingSectorSize;
    const uint64_t end = lba + sectors;
    uint64_t from = lba;
    uint64_t to = std::clamp(state.blockEnd, lba, end);  // a block begun in the read before
    const auto flush = [&] {
        if (clean && to > from)
            kept.keep(from, static_cast<uint32_t>(to - from), data + (from - lba) * LkSectorStream::kWorkingSectorSize);
    };
    // Cleared stretches are skipped by the bitmap's word-wise search: most
    // sectors of a run begin no block.
    for (uint64_t sector = lba; sector < end; ++sector) {
        if (!bitmap.Search(sector, &sector) || sector >= end) break;  // kNotFound is past every end
        const uint64_t blockEnd = sector + kBlockSectors;
        state.blockEnd = blockEnd;
        if (sector <= to) {
            to = std::max(to, std::min(blockEnd, end));
            continue;
        }
        flush();
        from = sector;
        to = std::min(blockEnd, end);
    }
    flush();
}

bool sharesCluster(const ClusterList& clusters, const std::unordered_set<uint32_t>& claimed)
{
    return std::any_of(clusters.begin(), clusters.end(), [&](uint32_t cluster) { return claimed.count(cluster); });
}
}  // namespace

FileRescueController::FileRescueController() : FileRescueController(PluginLoader::defaultFolder()) {}

FileRescueController::FileRescueController(const std::filesystem::path& pluginFolder)
    : pluginFolder_(pluginFolder),
      archiveFileControl_(std::make_shared<ArchiveFileControl>()),
      fileFormatRescue_(std::make_shared<FileFormatRescue>(pluginFolder)),
      errDetail_(std::make_shared<SharedErrDetail>())
{
    archiveFileControl_->setTempFolder(workFolder_.path().c_str());
}

FileRescueController::~FileRescueController()
{
    stepper_.stop();
    const Guard guard(criticalSection_);
    cleanup();
}

void FileRescueController::setOperatorMode(int mode)
{
    const Guard guard(criticalSection_);
    operatorMode_ = mode == 1 ? 1 : 0;
    // Saving in operator mode moves a file off the card by zeroing what was
    // copied; in normal mode the card is never opened for writing.
    if (card_) card_->setWriteEnabled(operatorMode_ == 1);
}

void FileRescueController::useCard(std::shared_ptr<LkSectorStream> card)
{
    const Guard guard(criticalSection_);
    if (card) card->setWriteEnabled(operatorMode_ == 1);
    card_ = std::move(card);
}

std::shared_ptr<LkSectorStream> FileRescueController::card() const
{
    const Guard guard(criticalSection_);
    return card_;
}

void FileRescueController::releaseCard()
{
    const Guard guard(criticalSection_);
    if (card_ && card_->IsOpen()) card_->CloseDrive();
}

void FileRescueController::openCard(const std::string& drive)
{
    if (!card_ || !card_->IsOpen() || card_->getDrive() != drive) {
        auto card = std::make_shared<LkSectorStream>();
        card->setWriteEnabled(operatorMode_ == 1);
        card->OpenDrive(drive);
        card_ = std::move(card);
    }
}

void FileRescueController::cleanup()
{
    cancelThread();
    archiveFileVector_.reset();
    fatRescue_.reset();
    skipFATTableInfo_.reset();
    rescueLevel_ = 0;
    deleteArchiveFiles();
    archiveFileControl_.reset();
    fileFormatRescue_.reset();
    avchdRescueObject_.reset();
}

void FileRescueController::deleteArchiveFiles() const
{
    workFolder_.scrub({ArchiveFile::name(ArchiveFile::kFatPattern), ArchiveFile::name(ArchiveFile::kSignaturePattern),
                       ArchiveFile::name(ArchiveFile::kAvchdPattern), ArchiveFile::kFatKeptName,
                       ArchiveFile::kStreamKeptName});
}

void FileRescueController::removeEmptyWorkFolder() const { workFolder_.removeIfEmpty(); }

void FileRescueController::setRandomNumber(std::vector<unsigned char>& pattern) const
{
    pattern = WorkFolder::randomPattern(pattern.size());
}

void FileRescueController::overwriteArchiveFile(const char* path, std::vector<unsigned char> pattern) const
{
    // Only a file of the work folder, named below it and never above it.
    const std::string& folder = workFolder_.path();
    if (!path || std::strncmp(path, folder.c_str(), folder.size()) != 0) return;
    const std::string name = path + folder.size();
    if (name.empty() || name.find("..") != std::string::npos) return;
    workFolder_.overwrite(name, pattern);
}

void FileRescueController::createArchiveFolder() { workFolder_.recreate(); }

bool FileRescueController::wasWorkFolderLost() const
{
    const Guard guard(criticalSection_);
    return workFolderLost_ || workFolder_.isGone();
}

void FileRescueController::keepWorkFolder()
{
    if (!workFolder_.isGone()) return;
    workFolderLost_ = true;
    workFolder_.recreate();
}

void FileRescueController::startWorker(WorkerSlot& slot, std::function<uint32_t()> procedure, uint32_t line)
{
    // The worker keeps the run folder open while it runs, so that the
    // archive paths it writes keep meaning that folder even when a cancel
    // leaves it running after its controller has gone.
    const uint32_t code =
        slot.start([procedure = std::move(procedure), folder = workFolder_.lifetime()] { return procedure(); });
    if (code != 0) throw LkIOException(code, kSource, line);
}

int FileRescueController::isRunning(WorkerSlot& slot)
{
    const Guard guard(criticalSection_);
    return slot.isRunning() ? 1 : 0;
}

int FileRescueController::isFATAnalyzeRunning() { return isRunning(fatAnalyzeThread_); }

int FileRescueController::isFATRunning() { return isRunning(fatRescueThread_); }

int FileRescueController::isFileFormatRunning() { return isRunning(fileFormatThread_); }

int FileRescueController::isFileRestoreRunning() { return isRunning(restoreThread_); }

int FileRescueController::isAvchdRunning() { return isRunning(avchdThread_); }

FileRescueController::THREAD_RESCUE_PROGRESS FileRescueController::getThreadRescueProgress() const
{
    const Guard guard(criticalSection_);
    return threadRescueProgress_;
}

void FileRescueController::setThreadRescueProgress(THREAD_RESCUE_PROGRESS progress)
{
    const Guard guard(criticalSection_);
    threadRescueProgress_ = progress;
}

bool FileRescueController::anyWorkerRunning()
{
    // Every slot is asked, so that each ended worker's slot is emptied.
    const int running =
        isFATAnalyzeRunning() + isFATRunning() + isFileFormatRunning() + isFileRestoreRunning() + isAvchdRunning();
    return running != 0;
}

void FileRescueController::cancelThread()
{
    const bool fatOccupied = fatAnalyzeThread_.isOccupied() || fatRescueThread_.isOccupied();
    if (fatRescue_ && fatOccupied) fatRescue_->cancel();
    if (fileFormatRescue_ && fileFormatThread_.isOccupied()) {
        fileFormatRescue_->setCancel(1);
        fileFormatRescue_->cancelPlugin();
    }
    if (archiveFileControl_ && restoreThread_.isOccupied()) archiveFileControl_->setCancel(1);
    if (avchdParam_.avchdRescue && avchdThread_.isOccupied()) avchdParam_.avchdRescue->setCancel(1);

    endObservation();
    // One wait for all: a card that stops answering hangs every worker that
    // reads it, and the caller must not wait for each in turn. A worker that
    // has not ended by then runs on, detached, on the engine its procedure
    // holds. The engines that outlive a rescue (the signature engine, the
    // restore engine) are then replaced, so that no later work shares one
    // with it; the others are new at every rescue.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelWaitMs);
    const auto waitFor = [&](WorkerSlot& slot) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return slot.waitFor(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0))) || !slot.abandon();
    };
    waitFor(fatAnalyzeThread_);
    waitFor(fatRescueThread_);
    if (!waitFor(fileFormatThread_) && fileFormatRescue_)
        fileFormatRescue_ = std::make_shared<FileFormatRescue>(pluginFolder_);
    if (!waitFor(restoreThread_) && archiveFileControl_) {
        archiveFileControl_ = std::make_shared<ArchiveFileControl>();
        archiveFileControl_->setTempFolder(workFolder_.path().c_str());
    }
    waitFor(avchdThread_);
    dropKeptCardData();
    setThreadRescueProgress(THREAD_RESCUE_IDLE);
}

void FileRescueController::observeAnalysisReads()
{
    if (!fileFormatRescue_) return;
    fileFormatRescue_->startObserving(card_, spaceBitmap_);
    // The signature engine sees every run of sectors the analysis reads; a
    // weak reference, so that a read after the controller has gone finds
    // nothing to feed.
    std::weak_ptr<FileFormatRescue> engine = fileFormatRescue_;
    card_->setReadObserver(
        [engine, keep = keepingReads(listedSectors_)](uint64_t lba, const uint8_t* data, uint32_t sectors) {
            std::vector<uint64_t> hits;
            if (const auto observer = engine.lock()) observer->observeSectors(lba, data, sectors, &hits);
            keep(lba, data, sectors, hits);
        });
}

FileFormatRescue::ScanObserver FileRescueController::keepingReads(std::shared_ptr<const ListedSectors> listed) const
{
    // Weak references: a read after the rescue has let go of its kept data
    // keeps nothing, and the file is wiped when the rescue lets go of it.
    std::weak_ptr<KeptCardData> analysisKept = analysisKept_;
    std::weak_ptr<CSpaceBitmap> bitmap = spaceBitmap_;
    auto keeping = std::make_shared<StreamKeeping>();
    auto hitKeeping = std::make_shared<HitDataKeeping>(std::move(listed), LkSectorStream::kWorkingSectorSize);
    return [analysisKept, bitmap, keeping, hitKeeping](uint64_t lba, const uint8_t* data, uint32_t sectors,
                                                       const std::vector<uint64_t>& hits) {
        thread_local uint64_t zerosSeen = 0;  // the reading thread's zero-filled sectors so far
        const uint64_t zeros = LkSectorStream::zeroFilledSectors();
        const bool clean = zeros == zerosSeen;
        zerosSeen = zeros;
        const auto kept = analysisKept.lock();
        if (!kept) return;
        if (const auto map = bitmap.lock()) keepStreamData(*kept, *map, *keeping, lba, data, sectors, clean);
        hitKeeping->observe(*kept, lba, data, sectors, hits, clean);
    };
}

void FileRescueController::endObservation()
{
    if (card_) card_->setReadObserver(nullptr);
    if (fileFormatRescue_) fileFormatRescue_->stopObserving();
    listedSectors_.reset();
}

void FileRescueController::startKeepingAnalysisReads()
{
    dropKeptCardData();
    listedSectors_ = std::make_shared<ListedSectors>();
    // Operator mode keeps no copy of the card in the work folder.
    if (operatorMode_ == 1) return;
    uint64_t freeBytes = 0;
    try {
        freeBytes = workFolder_.freeBytes(kSource, kLineArchiveFreeSpace);
    } catch (const LkIOException&) {
        // Nothing is kept; the same failure is raised when the archive limit
        // is set after the analysis.
        return;
    }
    // A quarter of the free space, as for an archive: with the three archives
    // (each at most a quarter of the free space counted with what is kept)
    // everything fits in the work folder. At most kAnalysisKeptLimit, as a
    // cancel wipes it on the caller's thread.
    analysisKept_ =
        std::make_shared<KeptCardData>(workFolder_.path(), ArchiveFile::kStreamKeptName,
                                       LkSectorStream::kWorkingSectorSize, std::min(freeBytes / 4, kAnalysisKeptLimit));
}

// What the analysis and the sector scan keep is handed to every later read
// of the card: the stream data for the carver, the data after hits for the
// signature engine's carving, and, while the plug-ins check the FAT finds,
// the files the FAT analysis kept for its archive copy. The copy takes those
// itself and wipes them when it ends, so the stream lets go of them first.
void FileRescueController::offerKeptCardData(bool withFatFiles)
{
    std::vector<KeptSectors> kept;
    if (analysisKept_) kept.push_back({analysisKept_, 0, 1});
    if (withFatFiles && fatRescue_) kept.push_back(fatRescue_->getHeldCardSectors());
    if (card_) card_->setKeptSectors(std::move(kept));
}

void FileRescueController::dropKeptCardData()
{
    if (card_) card_->setKeptSectors({});
    avchdParam_.keptStreamData.reset();
    fileFormatParam_.keptCardData.reset();
    analysisKept_.reset();
}

uint64_t FileRescueController::keptCardBytes() const
{
    return (fatRescue_ ? fatRescue_->getHeldCardBytes() : 0) + (analysisKept_ ? analysisKept_->heldBytes() : 0);
}

void FileRescueController::cancel()
{
    // Stopped before the lock is taken: a step under way holds it.
    stepper_.stop();
    const Guard guard(criticalSection_);
    cancelThread();
    events_.clear();
}

std::vector<RescueEvent> FileRescueController::takeRescueEvents(std::chrono::milliseconds wait)
{
    return events_.take(wait);
}

void FileRescueController::rescue(const std::string& drive, int avchd)
{
    stepper_.stop();
    const Guard guard(criticalSection_);
    cancelThread();
    events_.clear();
    postedFinds_ = 0;
    threadRescueProgress_ = THREAD_RESCUE_IDLE;
    try {
        lastProgress_ = 0;
        skipFATTableInfo_.reset();
        spaceBitmap_.reset();
        avchdRescueObject_.reset();
        avchdParam_ = AvchdRescueThreadParam{};
        driveLetter_ = drive;
        finalFatPass_ = true;
        signatureError_ = LKSP_ERR_DETAIL{};
        avchdRescue_ = avchd;
        workFolderLost_ = false;
        createArchiveFolder();
        deleteArchiveFiles();
        archiveFileControl_->setTempFolder(workFolder_.path().c_str());
        archiveFileVector_ = std::make_shared<ArchiveFileInfoList>();
        fatRescue_.reset();
        if (fileFormatRescue_) fileFormatRescue_->clearArchiveFileVector();
        nextFatIndex_ = 0;
        takenFileFormatCount_ = 0;
        takenAvchdCount_ = 0;
        fatFinds_ = std::make_shared<ReceivedFinds>();
        signatureFinds_ = std::make_shared<ReceivedFinds>();
        streamFinds_ = std::make_shared<ReceivedFinds>();

        openCard(driveLetter_);
        cardBytes_ = card_->available() * LkSectorStream::kWorkingSectorSize;
        readAtStart_ = card_->bytesRead();
        if (avchdRescue_) spaceBitmap_ = std::make_shared<CSpaceBitmap>(card_->available());
        startKeepingAnalysisReads();
        observeAnalysisReads();
        fatRescue_ = std::make_shared<FATRescue>(card_, drive, workFolder_.path().c_str());
        fatRescue_->setListedSectors(listedSectors_);
        fatRescue_->setFindSink(fatFinds_);
        fatRescue_->setStreamFilesListed(avchdRescue_ != 0);
        // The analysis keeps no more of the card for the archive copy than
        // the archive could take now.
        fatRescue_->setArchiveFileInfo(captureLimit(), ArchiveFile::kNumber);
        fatAnalyzeParam_.fatRescue = fatRescue_;
        startWorker(
            fatAnalyzeThread_, [param = fatAnalyzeParam_] { return FATRescueThread::analyzeRescueLevel(param); },
            kLineFatAnalyzeStart);
    } catch (const std::bad_alloc&) {
        endObservation();
        dropKeptCardData();
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineRescueMemory);
    } catch (...) {
        endObservation();
        dropKeptCardData();
        throw;
    }
    threadRescueProgress_ = THREAD_RESCUE_FAT_ANALYZE;
    try {
        stepper_.start(std::chrono::milliseconds(kStepPauseMs), [this] { return stepRescue(); });
    } catch (const std::system_error& error) {
        cancelThread();
        throw LkIOException(static_cast<uint32_t>(error.code().value()), kSource, kLineStepperStart);
    }
}

bool FileRescueController::stepRescue()
{
    const Guard guard(criticalSection_);
    try {
        const uint32_t percent = advanceRescue();
        std::vector<RescueEvent> step{RescueEvent::progress(percent, threadRescueProgress_)};
        // The finds this step listed come after its progress: those of the
        // step that reports 100 are the ones listed at the end.
        const unsigned count = getNumberOfRescueFiles();
        for (; postedFinds_ < count; ++postedFinds_) step.push_back(RescueEvent::found(postedFinds_, count));
        events_.post(std::move(step));
        return percent != kDone;
    } catch (const LkIOException& error) {
        events_.post({RescueEvent::failed(error)});
    } catch (const std::bad_alloc&) {
        cancelThread();
        events_.post({RescueEvent::failed(LkIOException(LkError::NotEnoughMemory, kSource, kLineStepMemory))});
    } catch (...) {
        cancelThread();
        events_.post({RescueEvent::failed(LkIOException(ERR_UNEXPECTED_EXCEPTION, kSource, kLineStepUnexpected))});
    }
    return false;
}

uint32_t FileRescueController::archiveLimit() const
{
    // What the rescue keeps of the card in the work folder counts as free,
    // so that the limit is the one the card's finds would have without it.
    return computeArchiveLimit(workFolder_.freeBytes(kSource, kLineArchiveFreeSpace) + keptCardBytes(), operatorMode_);
}

uint32_t FileRescueController::captureLimit() const
{
    try {
        return archiveLimit();
    } catch (const LkIOException&) {
        // Nothing is kept; the same failure is raised when the archive limit
        // is set after the analysis.
        return 0;
    }
}

void FileRescueController::rescueMedia(RESCUE_MODE mode)
{
    if (mode != RESCUE_MODE_FAT && mode != RESCUE_MODE_FILE_FORMAT && mode != RESCUE_MODE_AVCHD)
        throw LkIOException(LkError::InvalidParameter, kSource, kLineBadRescueMode);
    keepWorkFolder();
    const uint32_t limit = archiveLimit();

    if (mode == RESCUE_MODE_FAT) {
        fatRescueParam_.fatRescue = fatRescue_;
        startWorker(
            fatRescueThread_, [param = fatRescueParam_] { return FATRescueThread::run(param); }, kLineFatRescueStart);
    }

    uint64_t lastSector = 0;
    if (mode == RESCUE_MODE_FILE_FORMAT) {
        skipFATTableInfo_.reset();
        rescueLevel_ = 0;
        if (fatRescue_) {
            fatRescue_->setArchiveFileInfo(limit, ArchiveFile::kNumber);
            lastSector = fatRescue_->getAvailableLastSector();
            rescueLevel_ = fatRescue_->getRescueLevel();
            // A deep copy: this rescue flags the clusters its engines claim
            // without touching the analyser's own table, which the analyser
            // then lets go of (a bit per cluster).
            if (rescueLevel_ != 0)
                if (const auto table = fatRescue_->getSkipFATTableInfo())
                    skipFATTableInfo_ = std::make_shared<FATTableInfo>(*table);
            fatRescue_->releaseSkipFATTableInfo();
        }
        if (avchdRescue_) {
            avchdRescueObject_ = std::make_shared<AvchdRescue>(card_);
            // Made by rescue, so that the analysis' reads could fill it in.
            if (!spaceBitmap_) spaceBitmap_ = std::make_shared<CSpaceBitmap>(card_->available());
        }
    }
    if (mode == RESCUE_MODE_AVCHD && skipFATTableInfo_ && spaceBitmap_)
        setFatTable2BitmapTable(skipFATTableInfo_, spaceBitmap_);

    archiveFileControl_->setFATTableInfo(skipFATTableInfo_);

    if (mode == RESCUE_MODE_FILE_FORMAT) {
        if (!fileFormatRescue_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLineNoSignatureEngine);
        FileFormatRescue& engine = *fileFormatRescue_;
        engine.setDriveLetter(driveLetter_);
        engine.setCard(card_);
        engine.setCancel(0);
        // Set before the worker starts, so that no step takes the check of
        // the FAT finds for done before it has begun.
        engine.setPreparing(1);
        engine.setOperatorMode(operatorMode_);
        engine.setArchiveFolder(workFolder_.path().c_str());
        engine.setArchiveFileInfo(limit, ArchiveFile::kNumber);
        engine.setSkipFATTableInfo(skipFATTableInfo_);
        engine.setSpaceBitmap(spaceBitmap_);
        // The scan reads what the analysis did not (every sector of a card
        // without a file system): what the carvers will read again is kept.
        engine.setScanObserver(keepingReads(nullptr));
        engine.setAvailableLastSector(lastSector);
        engine.setFATFileVector(fatRescue_ ? fatRescue_->getArchiveFileVector() : nullptr);
        engine.setFindSink(signatureFinds_);
        fileFormatParam_.fileFormatRescue = fileFormatRescue_;
        fileFormatParam_.keptCardData = avchdRescue_ ? nullptr : analysisKept_;
        startWorker(
            fileFormatThread_, [param = fileFormatParam_] { return FileFormatRescueThread::run(param); },
            kLineSignatureStart);
    }

    if (mode == RESCUE_MODE_AVCHD) {
        if (!avchdRescueObject_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLineNoAvchdEngine);
        AvchdRescue& engine = *avchdRescueObject_;
        engine.setCancel(0);
        engine.setOperatorMode(operatorMode_);
        engine.setArchiveFolder(workFolder_.path());
        engine.setArchiveFileInfo(limit, ArchiveFile::kNumber);
        engine.setFatFileVector(fatRescue_ ? fatRescue_->getArchiveFileVector() : nullptr,
                                fatRescue_ ? fatRescue_->clusterGeometry() : ClusterGeometry{});
        engine.setFindSink(streamFinds_);
        avchdParam_.avchdRescue = avchdRescueObject_;
        avchdParam_.spaceBitmap = spaceBitmap_;
        avchdParam_.keptStreamData = analysisKept_;
        startWorker(
            avchdThread_, [param = avchdParam_] { return avchdAnalyzeThread(param); }, kLineAvchdAnalysisStart);
    }
}

void FileRescueController::setFatTable2BitmapTable(const std::shared_ptr<FATTableInfo>& table,
                                                   const std::shared_ptr<CSpaceBitmap>& bitmap)
{
    if (!table || !bitmap) throw LkIOException(LkError::InvalidParameter, kSource, kLineBitmapArguments);
    const uint64_t sectors = bitmap->bitCount();
    // Clears [first, first + count) as far as the card reaches.
    const auto clear = [&](uint64_t first, uint64_t count) {
        if (first < sectors) bitmap->BitOff(first, std::min(count, sectors - first));
    };
    // Nothing before the data area is stream data.
    clear(0, table->convertClusterToLBA(2));
    // Clusters that a FAT find or a signature find claims, run by run.
    const uint64_t sectorsPerCluster = table->getSectorPerCluster();
    const uint32_t entries = table->getFATNumberOfIndex();
    for (uint32_t cluster = 2; cluster < entries;) {
        if (!table->isSkipAnalyzeCluster(cluster)) {
            ++cluster;
            continue;
        }
        const uint32_t first = cluster;
        while (cluster < entries && table->isSkipAnalyzeCluster(cluster)) ++cluster;
        clear(table->convertClusterToLBA(first), uint64_t{cluster - first} * sectorsPerCluster);
    }
}

uint32_t FileRescueController::getNumberOfRescueFiles() const
{
    const Guard guard(criticalSection_);
    return archiveFileVector_ ? static_cast<uint32_t>(archiveFileVector_->size()) : 0;
}

ArchiveFileInfoPtr FileRescueController::getArchiveFileInfo(uint32_t index) const
{
    const Guard guard(criticalSection_);
    if (!archiveFileVector_ || index >= archiveFileVector_->size()) return nullptr;
    return (*archiveFileVector_)[index];
}

uint32_t FileRescueController::advanceRescue()
{
    const Guard guard(criticalSection_);
    const uint32_t result = advancePhase(weightedProgress());
    // Never back: the bar of a rescue only moves on (a rescue starts at 0).
    lastProgress_ = std::max({result, kProgressFloor, lastProgress_});
    return lastProgress_;
}

uint32_t FileRescueController::weightedProgress()
{
    const ProgressWeights weights = avchdRescue_ ? kWeightsWithAvchd : kWeightsWithoutAvchd;
    if (fatRescue_) rescueLevel_ = fatRescue_->getRescueLevel();
    uint64_t read = cardReadPercent();
    uint64_t weighted = uint64_t{kProgressFloor} * 100;
    const bool analysing = isFATAnalyzeRunning();
    if (fileFormatRescue_ && !analysing && threadRescueProgress_ != THREAD_RESCUE_FAT_ANALYZE) {
        // While it prepares, the engine is in its check (a value left from an
        // earlier rescue is not taken for more).
        const uint32_t signature =
            std::min(fileFormatRescue_->getRescueProgress(),
                     fileFormatRescue_->getPreparing() ? FileFormatRescue::kCheckDoneProgress : kDone);
        if (signature >= FileFormatRescue::kScanDoneProgress) read = kDone;
        weighted += uint64_t{weights.signature} * signature;
    }
    // The carver starts once the scan has ended.
    if (threadRescueProgress_ == THREAD_RESCUE_AVCHD) read = kDone;
    if (avchdRescue_ && avchdRescueObject_ && !analysing) {
        weighted += uint64_t{weights.avchd} * std::min(avchdRescueObject_->getRescueProgress(), kDone);
    }
    weighted += uint64_t{weights.read} * read;
    // 100 is told only once the rescue is over.
    return std::min(static_cast<uint32_t>(weighted / 100), kRunningCap);
}

uint64_t FileRescueController::cardReadPercent() const
{
    if (cardBytes_ == 0) return kDone;
    const uint64_t read = card_ ? card_->bytesRead() - readAtStart_ : 0;
    return std::min<uint64_t>(read / (cardBytes_ / 100 + 1), kDone);
}

void FileRescueController::throwStoredError(const LKSP_ERR_DETAIL& detail)
{
    cancelThread();
    throw raiseFromDetail(detail);
}

void FileRescueController::throwIfStored(const LKSP_ERR_DETAIL& detail)
{
    if (detail.errorCode != LkError::None) throwStoredError(detail);
}

void FileRescueController::keepSignatureError()
{
    if (signatureError_.errorCode == LkError::None) signatureError_ = fileFormatRescue_->getErrDetail();
}

LKSP_ERR_DETAIL FileRescueController::fatError() const
{
    LKSP_ERR_DETAIL detail;
    if (fatRescue_) fatRescue_->getErrDetail(detail);
    return detail;
}

uint32_t FileRescueController::advancePhase(uint32_t weighted)
{
    const ProgressWeights weights = avchdRescue_ ? kWeightsWithAvchd : kWeightsWithoutAvchd;
    switch (threadRescueProgress_) {
    case THREAD_RESCUE_IDLE:
    case THREAD_RESCUE_COMPLETE: return kDone;

    case THREAD_RESCUE_FAT_ANALYZE:
        if (isFATAnalyzeRunning()) return weighted;
        endObservation();
        offerKeptCardData(true);
        // Also an error raised before an analyser existed (a card that is
        // gone): the facade keeps it, and it must not pass for an empty card.
        throwIfStored(fatError());
        rescueMedia(RESCUE_MODE_FILE_FORMAT);
        threadRescueProgress_ = THREAD_RESCUE_FILE_FORMAT;
        return weighted;

    case THREAD_RESCUE_FILE_FORMAT: {
        if (!fileFormatRescue_) throw LkIOException(LkError::NotEnoughMemory, kSource, kLinePreparingNoEngine);
        const bool running = isFileFormatRunning();
        if (!running) keepSignatureError();
        // A worker that has ended is past its check, whatever the flag says.
        if (running && fileFormatRescue_->getPreparing()) return weighted;
        offerKeptCardData(false);
        rescueMedia(RESCUE_MODE_FAT);
        threadRescueProgress_ = THREAD_RESCUE_FAT;
        return weighted;
    }

    case THREAD_RESCUE_FAT: {
        const bool fat = isFATRunning();
        if (fat) {
            entryArchiveFileListFromFATRescueFiles();
        } else if (fatRescue_) {
            throwIfStored(fatError());
            if (finalFatPass_) {
                entryArchiveFileListFromFATRescueFiles();
                finalFatPass_ = false;
            }
        }
        uint32_t result = weighted;
        bool signature = false;
        if (fileFormatRescue_) {
            signature = isFileFormatRunning();
            if (!signature) keepSignatureError();
            result = std::min(weighted, kProgressFloor + weights.read + weights.signature);
            // Signature records follow every FAT find.
            if (!fat) takeSettledRecords(signatureFinds_.get(), takenFileFormatCount_);
        }
        if (fat || signature) return result;
        if (avchdRescue_) rescueMedia(RESCUE_MODE_AVCHD);
        threadRescueProgress_ = THREAD_RESCUE_AVCHD;
        return result;
    }

    case THREAD_RESCUE_AVCHD: {
        uint32_t result = weighted;
        if (avchdRescueObject_) {
            const bool running = isAvchdRunning();
            if (!running) throwIfStored(*avchdRescueObject_->getErrDetail());
            result = std::min(weighted, kAvchdPhaseCap);
            takeSettledRecords(streamFinds_.get(), takenAvchdCount_);
            if (running) return result;
        }
        if (avchdRescue_ || operatorMode_) appendHeldBackFinds();
        dropKeptCardData();
        threadRescueProgress_ = THREAD_RESCUE_COMPLETE;
        // Every find is listed; now the signature engine's failure is told.
        if (signatureError_.errorCode != LkError::None) throwStoredError(signatureError_);
        return kDone;
    }
    }
    return weighted;
}

uint32_t FileRescueController::entryArchiveFileListFromFATRescueFiles()
{
    if (!archiveFileVector_ || !fatFinds_) return getNumberOfRescueFiles();
    // Uncertain finds wait for the AVCHD overlap check (or, in operator
    // mode, for the signature finds) and are appended at the end.
    const bool holdBack = avchdRescue_ || operatorMode_;
    // A find passed over here is looked at again only if no later one is
    // listed meanwhile; the held-back ones are all appended at the end.
    const size_t first = nextFatIndex_;
    const ArchiveFileInfoList finds = fatFinds_->from(first);
    for (size_t at = 0; at < finds.size(); ++at) {
        const ArchiveFileInfoPtr& record = finds[at];
        if (record->isHidden()) continue;
        if (holdBack && isUncertainFind(record->howFound())) continue;
        archiveFileVector_->push_back(record);
        nextFatIndex_ = first + at + 1;
    }
    return getNumberOfRescueFiles();
}

void FileRescueController::takeSettledRecords(const ReceivedFinds* finds, size_t& taken)
{
    if (!finds) return;
    for (const ArchiveFileInfoPtr& record : finds->from(taken)) {
        // A carve that only repeats whole FAT finds is settled hidden.
        if (!record->isHidden()) archiveFileVector_->push_back(record);
        ++taken;
    }
}

int FileRescueController::isIncludeCluster(const std::shared_ptr<ClusterList>& a,
                                           const std::shared_ptr<ClusterList>& b) const
{
    if (!a || !b || a->empty() || b->empty()) return 0;
    const std::unordered_set<uint32_t> inB(b->begin(), b->end());
    return sharesCluster(*a, inB) ? 1 : 0;
}

int FileRescueController::isIncludeClusterInFileFormatVector(const std::shared_ptr<ClusterList>& clusters) const
{
    if (!clusters || clusters->empty() || !fileFormatRescue_) return 0;
    const ArchiveFileInfoListPtr records = fileFormatRescue_->getArchiveFileVector();
    if (!records) return 0;
    for (const ArchiveFileInfoPtr& record : *records)
        if (record && record->isSettled() && isIncludeCluster(clusters, record->clusters())) return 1;
    return 0;
}

void FileRescueController::appendHeldBackFinds()
{
    if (!fatFinds_) return;
    // In operator mode a find whose clusters a signature record claims would
    // be zeroed twice over when both are saved: the signature record wins.
    const std::unordered_set<uint32_t> claimed =
        operatorMode_ && signatureFinds_ ? clustersOf(signatureFinds_->from(0)) : std::unordered_set<uint32_t>{};
    // The finds held back are those not listed yet: the AVCHD check may have
    // graded some of them up since (a find found to be one whole stream).
    std::unordered_set<const ARCHIVE_FILE_INFO*> listed;
    for (const ArchiveFileInfoPtr& record : *archiveFileVector_) listed.insert(record.get());
    for (const ArchiveFileInfoPtr& record : fatFinds_->from(0)) {
        if (record->isHidden() || listed.count(record.get())) continue;
        if (operatorMode_ && record->clusters() && sharesCluster(*record->clusters(), claimed)) continue;
        archiveFileVector_->push_back(record);
    }
}
