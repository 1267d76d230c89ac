/*
 * Runs the analysis and rescue of a card through one installed analyser at a time, picked from the
 * boot records. analyzeRescueLevel clears the earlier state, reads the records and tries analysers
 * until one gives a level; run then executes the one left in place and does nothing without a
 * level. mutex_ guards the installed objects and the settings handed over between threads. Getters
 * such as getRescueProgress take a share of the analyser under it and call the analyser after
 * letting go, so a replacement meanwhile cannot destroy the object in use. The thread entry points
 * turn exceptions into a stored error and an exit value.
 */
#include "lkspfatrescue/fatrescue.h"

#include <new>
#include <utility>

#include "lkspcommon/lkspworker.h"

namespace {
constexpr const char* kSource = "fatrescue";
constexpr uint32_t kLineFolderTooLong = 40;
constexpr uint32_t kLineAnalysisMemory = 130;
constexpr uint32_t kLineWorkerMemory = 200;
constexpr uint32_t kLineWorkerUnexpected = 201;

std::string checkedFolder(const char* folder)
{
    // A null folder becomes an empty path here, because a std::string must not be built from a
    // null pointer.
    if (!folder) return {};
    std::string path(folder);
    // A path of exactly kMaxFolderLength bytes still passes. The throw leaves the constructor's
    // initializer list, so no facade comes into being with a longer one.
    if (path.size() > FATRescue::kMaxFolderLength)
        throw LkIOException(LkError::FilenameTooLong, kSource, kLineFolderTooLong);
    return path;
}

// Runs one job of a worker on its own share of the facade. Whatever the job
// throws is stored in the facade and becomes the exit value: a thread that
// let an exception out would end the whole process.
template <typename Job>
uint32_t runWorker(const std::shared_ptr<FATRescue>& fatRescue, Job job) noexcept
{
    if (!fatRescue) return LkWorker::kExitNormal;
    return runFenced(
        {kSource, kLineWorkerMemory, kLineWorkerUnexpected}, [&] { job(*fatRescue); },
        [&](const LkIOException& error) { fatRescue->setErrDetail(error); });
}
}  // namespace

FATRescue::FATRescue(std::shared_ptr<LkSectorStream> card, const std::string& drive, const char* archiveFolder,
                     AnalyzerFactory makeAnalyzerOfKind)
    : card_(std::move(card)),
      makeAnalyzerOfKind_(std::move(makeAnalyzerOfKind)),
      tempFolder_(checkedFolder(archiveFolder)),
      drive_(drive)
{
}

FATRescue::~FATRescue() = default;

// Drops the analyser but keeps its cluster geometry, so clusterGeometry can still answer
// afterwards. rescueLevel_ stays as it was; run stops all the same because no analyser is
// installed.
void FATRescue::cleanup() { resetAnalysis(false); }

void FATRescue::resetAnalysis(bool startingAnalysis)
{
    // Declared before the guard: the old objects are released after it, so
    // that freeing a large analysis never holds up the controller's getters.
    std::shared_ptr<FATRescueInterface> oldAnalyzer;
    std::shared_ptr<BootRecordAnalysis> oldBootRecordAnalysis;
    std::lock_guard<std::mutex> guard(mutex_);
    if (startingAnalysis)
        earlierGeometry_ = ClusterGeometry{};
    else
        keepGeometryOf(analyzer_);
    // The geometry had to be taken above, since the swap leaves analyzer_ null.
    oldAnalyzer.swap(analyzer_);
    oldBootRecordAnalysis.swap(bootRecordAnalysis_);
    errDetail_ = LKSP_ERR_DETAIL{};
    // A cancel given before the first analysis started is meant for it; one
    // left over from an earlier analysis is not.
    if (!startingAnalysis || analysedBefore_) cancelFlag_ = 0;
    // Set only after the test above: set any earlier, it would make the first analysis discard a
    // cancel that was meant for it.
    if (startingAnalysis) {
        analysedBefore_ = true;
        // A failed analysis must not leave run the level of an earlier one.
        rescueLevel_ = RESCUE_LEVEL_NONE;
    }
}

void FATRescue::setDriveLetter(const std::string& drive)
{
    std::lock_guard<std::mutex> guard(mutex_);
    drive_ = drive;
}

std::string FATRescue::getDrive() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return drive_;
}

void FATRescue::setArchiveFileInfo(uint32_t archiveLimit, uint32_t archiveCount)
{
    // An installed analyser is not told at once. The values reach it in installAnalyzer and again
    // when run starts.
    archiveFileSize_ = archiveLimit;
    archiveFileCount_ = archiveCount;
}

void FATRescue::setListedSectors(std::shared_ptr<ListedSectors> listed)
{
    // Only analysers installed after this call receive the list; run does not hand it over again.
    std::lock_guard<std::mutex> guard(mutex_);
    listedSectors_ = std::move(listed);
}

E_RESCUE_LEVEL FATRescue::analyzeRescueLevel()
{
    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
    try {
        level = chooseAndAnalyze();
    } catch (const LkIOException& error) {
        // An error that meansNothingUsable accepts is an ordinary result with no level. After any
        // other error rescueLevel_ keeps the RESCUE_LEVEL_NONE that resetAnalysis gave it, so a
        // later run does nothing.
        if (!meansNothingUsable(error.getErrorCode())) rethrowLkIOException(error);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineAnalysisMemory);
    }
    rescueLevel_ = level;
    return level;
}

// Reads the boot records and runs the analysers they call for (see
// analyzersToRun) until one gives a level; the last one run stays installed.
E_RESCUE_LEVEL FATRescue::chooseAndAnalyze()
{
    resetAnalysis(true);
    const std::shared_ptr<BootRecordAnalysis> bootRecordAnalysis = newBootRecordAnalysis();
    BootRecords records;
    const uint32_t found = bootRecordAnalysis->analyze(records.mbr, records.pbr, records.bsr);
    // Leaving here installs no analyser, so a cancel during the boot record read also leaves run
    // with nothing to execute.
    if (cancelFlag_) return RESCUE_LEVEL_NONE;

    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
    // The order of the kinds matters, as the first level found ends the search. An exception from
    // an analyser ends it too, without trying the rest.
    for (const FileSystemKind kind : analyzersToRun(found)) {
        level = installAnalyzer(kind, records)->analyzeRescueLevel();
        if (level != RESCUE_LEVEL_NONE) break;
    }
    return level;
}

std::shared_ptr<BootRecordAnalysis> FATRescue::newBootRecordAnalysis()
{
    auto bootRecordAnalysis = std::make_shared<BootRecordAnalysis>(*card_);
    std::lock_guard<std::mutex> guard(mutex_);
    // Flag and pointer are handled under one lock: an earlier cancel is copied from cancelFlag_,
    // and a later one finds the object through bootRecordAnalysis_.
    bootRecordAnalysis->setCancel(cancelFlag_);
    bootRecordAnalysis_ = bootRecordAnalysis;
    return bootRecordAnalysis;
}

// Makes the analyser and puts it in place of the previous one. A cancel that
// came while it was being made is handed to it here, under the same lock
// that cancel takes, so no cancel falls between the two.
std::shared_ptr<FATRescueInterface> FATRescue::installAnalyzer(FileSystemKind kind, const BootRecords& records)
{
    // Made before the lock is taken, so that cancel and the getters need not wait for it.
    std::shared_ptr<FATRescueInterface> analyzer = makeAnalyzerOfKind_(card_, kind, records);
    // The analysis may keep card data for the archive copy: it needs the
    // folder and the limit already.
    analyzer->setTempFolder(tempFolder_.c_str());
    analyzer->setArchiveFileInfo(archiveFileSize_, archiveFileCount_);
    std::shared_ptr<FATRescueInterface> previous;  // released after the guard
    std::lock_guard<std::mutex> guard(mutex_);
    analyzer->setListedSectors(listedSectors_);
    if (cancelFlag_) analyzer->setCancel(1);
    // Saves the geometry of the analyser about to be replaced, in case the next one never learns
    // its own.
    keepGeometryOf(analyzer_);
    previous = std::exchange(analyzer_, analyzer);
    return analyzer;
}

void FATRescue::run() const
{
    // This share keeps the analyser alive until execute returns, even if cleanup takes it out of
    // the facade meanwhile.
    const std::shared_ptr<FATRescueInterface> current = analyzer();
    if (rescueLevel_ == RESCUE_LEVEL_NONE || !current) return;
    std::shared_ptr<FindSink> sink;
    bool streamFilesListed = true;
    {
        // The settings are copied and the lock is released before execute. Holding it throughout
        // would block cancel until the rescue had ended.
        std::lock_guard<std::mutex> guard(mutex_);
        sink = findSink_;
        streamFilesListed = streamFilesListed_;
    }
    if (!streamFilesListed) hideStreamFiles(*current);
    current->setTempFolder(tempFolder_.c_str());
    current->setArchiveFileInfo(archiveFileSize_, archiveFileCount_);
    current->setFindSink(std::move(sink));
    current->execute(1);
}

void FATRescue::hideStreamFiles(FATRescueInterface& analyser)
{
    LKSPCriticalSection* lock = analyser.getCriticalSection();
    const ArchiveFileInfoListPtr finds = analyser.getArchiveFileVector();
    if (!lock || !finds) return;
    // The analyser's own lock, not mutex_, is held while its list is walked.
    const CriticalSectionLock guard(*lock);
    for (const ArchiveFileInfoPtr& find : *finds)
        if (find && isStreamFileName(find->shortName())) find->hide();
}

void FATRescue::setFindSink(std::shared_ptr<FindSink> sink)
{
    std::lock_guard<std::mutex> guard(mutex_);
    findSink_ = std::move(sink);
}

void FATRescue::setStreamFilesListed(bool listed)
{
    std::lock_guard<std::mutex> guard(mutex_);
    streamFilesListed_ = listed;
}

void FATRescue::cancel()
{
    // The flag stays 1 until resetAnalysis clears it, so an analyser installed later in the same
    // analysis is cancelled as well.
    std::lock_guard<std::mutex> guard(mutex_);
    cancelFlag_ = 1;
    if (analyzer_) analyzer_->setCancel(1);
    if (bootRecordAnalysis_) bootRecordAnalysis_->setCancel(1);
}

int FATRescue::getCancel() const { return cancelFlag_; }

std::shared_ptr<FATRescueInterface> FATRescue::analyzer() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return analyzer_;
}

ArchiveFileInfoListPtr FATRescue::getArchiveFileVector() const
{
    const auto current = analyzer();
    return current ? current->getArchiveFileVector() : nullptr;
}

uint32_t FATRescue::getClusterBufferSize() const
{
    const auto current = analyzer();
    return current ? current->getClusterBufferSize() : 0;
}

uint64_t FATRescue::convertClusterToLBA(uint32_t cluster) const
{
    const auto current = analyzer();
    return current ? current->convertClusterToLBA(cluster) : 0;
}

// The caller must hold mutex_, as earlierGeometry_ is written here. An unknown geometry never
// replaces a known one.
void FATRescue::keepGeometryOf(const std::shared_ptr<FATRescueInterface>& analyzer)
{
    if (!analyzer) return;
    const ClusterGeometry geometry = analyzer->clusterGeometry();
    if (geometry.known()) earlierGeometry_ = geometry;
}

ClusterGeometry FATRescue::clusterGeometry() const
{
    // Uses analyzer_ directly: analyzer() would lock mutex_ a second time, which a std::mutex does
    // not allow.
    std::lock_guard<std::mutex> guard(mutex_);
    if (analyzer_) {
        const ClusterGeometry geometry = analyzer_->clusterGeometry();
        if (geometry.known()) return geometry;
    }
    return earlierGeometry_;
}

uint32_t FATRescue::getSectorPerCluster() const
{
    const auto current = analyzer();
    return current ? current->getSectorPerCluster() : 0;
}

uint64_t FATRescue::getAvailableLastSector() const
{
    const auto current = analyzer();
    return current ? current->getAvailableLastSector() : 0;
}

std::shared_ptr<LKSPCriticalSection> FATRescue::getCriticalSection() const
{
    const auto current = analyzer();
    if (!current) return nullptr;
    // The pointer refers to the analyser's lock but shares ownership of the analyser itself, so
    // the lock stays valid for as long as the caller holds the result.
    return std::shared_ptr<LKSPCriticalSection>(current, current->getCriticalSection());
}

std::shared_ptr<FATTableInfo> FATRescue::getSkipFATTableInfo() const
{
    const auto current = analyzer();
    return current ? current->getSkipFATTableInfo() : nullptr;
}

void FATRescue::releaseSkipFATTableInfo() const
{
    if (const auto current = analyzer()) current->releaseSkipFATTableInfo();
}

uint64_t FATRescue::getHeldCardBytes() const
{
    const auto current = analyzer();
    return current ? current->getHeldCardBytes() : 0;
}

KeptSectors FATRescue::getHeldCardSectors() const
{
    const auto current = analyzer();
    return current ? current->getHeldCardSectors() : KeptSectors{};
}

uint32_t FATRescue::getRescueLevel() const
{
    const auto current = analyzer();
    // Asks the analyser, not rescueLevel_, which is set only once analyzeRescueLevel has finished.
    return current ? current->getRescueLevel() : RESCUE_LEVEL_NONE;
}

uint32_t FATRescue::getRescueProgress() const
{
    const auto current = analyzer();
    return current ? current->getRescueProgress() : 0;
}

void FATRescue::getErrDetail(LKSP_ERR_DETAIL& detail) const
{
    std::shared_ptr<FATRescueInterface> current;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // An error stored in the facade comes before the analyser's. With neither an error nor an
        // analyser, `detail` is left unchanged.
        if (errDetail_.errorCode != 0) {
            detail = errDetail_;
            return;
        }
        current = analyzer_;
    }
    if (current) current->getErrDetail(detail);
}

void FATRescue::setErrDetail(const LkIOException& error)
{
    std::shared_ptr<FATRescueInterface> current;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // A failure before any analyser is installed, such as one while the boot records are read,
        // has only the facade to hold it. Later ones go to the analyser, after the lock is
        // released.
        if (!analyzer_) {
            storeErrDetail(errDetail_, error);
            return;
        }
        current = analyzer_;
    }
    current->setErrDetail(error);
}

FATRescueThread::~FATRescueThread() = default;

uint32_t FATRescueThread::analyzeRescueLevel(FATRescueThreadParam param) noexcept
{
    // The level found is not the exit value; it is left in the facade. `param` is held by value,
    // so its share keeps the facade alive until the job ends.
    return runWorker(param.fatRescue, [](FATRescue& fatRescue) { fatRescue.analyzeRescueLevel(); });
}

uint32_t FATRescueThread::run(FATRescueThreadParam param) noexcept
{
    return runWorker(param.fatRescue, [](const FATRescue& fatRescue) { fatRescue.run(); });
}
