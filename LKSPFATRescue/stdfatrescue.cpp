// The analysis of a FAT12/16/32 card: boot parameters, FAT copies, the gate
// and the rescue level, the tables, and the controller's view of them.
#include "lkspfatrescue/stdfatrescue.h"

#include <algorithm>
#include <new>

#include "fatbootrebuild.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "stdfatrescue";
constexpr uint32_t kLineTableInfoMemory = 327;
constexpr uint32_t kLineAnalysisMemory = 365;
constexpr uint32_t kLineFATStartBeyondMedium = 649;
constexpr uint32_t kLineFATDataMemory = 681;
constexpr uint32_t kLineLastSectorBelowCluster = 2356;
constexpr uint32_t kLineArchiveCreate = 422;
constexpr uint32_t kLineArchiveMemory = 521;

// Without a valid boot sector or valid FAT copies, only a card with a real
// master boot record and at most this many bytes is analysed further.
constexpr uint64_t kGateCapacity = 0xC800000;
// A valid or rebuilt boot sector names two FAT copies; the bound keeps a
// damaged count from sizing the load.
constexpr uint32_t kMaxFATCopies = 2;
constexpr uint32_t kMinProgress = 10;
// The archive settings before the facade sets them.
constexpr uint32_t kArchiveLimit = 0x20000000;
constexpr uint32_t kArchiveCount = 1;

constexpr const char* kNoteContradicted =
    "boot sector rebuilt: the volume's subdirectories lie where no root size and cluster size put them";
constexpr const char* kNoteRootSizeGuessed =
    "boot sector rebuilt: no subdirectory and no file header confirms the root directory's size";

// The bad-cluster mark of a FAT type; 0 for a type without one.
uint32_t badClusterMark(uint32_t type)
{
    switch (type) {
    case PartitionType::FAT12: return 0xFF7;
    case PartitionType::FAT16Small:
    case PartitionType::FAT16: return 0xFFF7;
    case PartitionType::ExFAT:
    case PartitionType::FAT32:
    case PartitionType::FAT32LBA: return 0x0FFFFFF7;
    default: return 0;
    }
}
}  // namespace

StdFATRescue::StdFATRescue(std::shared_ptr<LkSectorStream> card, std::shared_ptr<MBRData> mbrData,
                           std::shared_ptr<PBRData> pbrData)
    : FatFamilyRescue(std::move(card), {kSource, kLineArchiveCreate, kLineArchiveMemory}, kArchiveLimit, kArchiveCount),
      mbrData_(mbrData ? std::move(mbrData) : std::make_shared<MBRData>()),
      pbrData_(pbrData ? std::move(pbrData) : std::make_shared<PBRData>())
{
    geometry_ = FatVolumeGeometry::fromBootRecords(*mbrData_, *pbrData_, 0, 0, LkSectorStream::kWorkingSectorSize);
}

StdFATRescue::~StdFATRescue() = default;

// The directory buffers and the analysis' tables live only while it runs.
void StdFATRescue::analyze()
{
    try {
        analyzeFAT();
    } catch (...) {
        directoryList_.reset();
        releaseAnalysisTables();
        throw;
    }
    directoryList_.reset();
    releaseAnalysisTables();
}

void StdFATRescue::releaseAnalysisTables()
{
    clusterUseTable_ = std::vector<bool>();
    consecutiveClaims_.clear();
    walkedClusters_.clear();
    releasePredecessorIndexes();
}

void StdFATRescue::releasePredecessorIndexes()
{
    firstCopyPredecessors_.release();
    secondCopyPredecessors_.release();
}

std::string StdFATRescue::getAnalysisNote() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return analysisNote_;
}

void StdFATRescue::setAnalysisNote(std::string note)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    analysisNote_ = std::move(note);
}

uint64_t StdFATRescue::convertClusterToLBA(uint32_t cluster)
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return geometry_.clusterLBA(cluster);
}

uint32_t StdFATRescue::getClusterBufferSize()
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return geometry_.clusterBytes();
}

uint32_t StdFATRescue::getSectorPerCluster()
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return geometry_.sectorsPerCluster;
}

// Claimed clusters out of the usable ones, at least 10 once the tables
// exist; not capped at 100.
uint32_t StdFATRescue::getRescueProgress()
{
    if (analysisDone_.load()) return 100;
    if (!tablesReady_.load()) return 0;
    const uint32_t last = getAvailableLastCluster();
    const uint64_t percent = last == 0 ? 0 : uint64_t{claimedClusters_.load()} * 100 / last;
    return static_cast<uint32_t>(std::max<uint64_t>(percent, kMinProgress));
}

// Codes 50, 13 and 1 mean that the card holds nothing this analyser can use:
// level 0, no error. Everything else passes on.
void StdFATRescue::analyzeFAT()
{
    try {
        gradeAndList();
    } catch (const LkIOException& error) {
        const uint32_t code = error.getErrorCode();
        if (code != LkError::NotSupported && code != LkError::InvalidData && code != LkError::InvalidFunction)
            throw LkIOException(code, error.getErrorFileName(), error.getErrorLineNo());
        setRescueLevel(RESCUE_LEVEL_NONE);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineAnalysisMemory);
    }
}

void StdFATRescue::gradeAndList()
{
    setRescueLevel(RESCUE_LEVEL_NONE);
    setAvailableLastCluster(0);
    lastCluster_ = 0;
    directoryDepth_ = 0;
    tablesReady_ = false;
    claimedClusters_ = 0;
    setAvailableLastSector(card().ComputeAvailableLastSector());
    setAnalysisNote({});
    const uint32_t sectorSize = card().getDefaultNumberOfBytesPerSector();
    if (card().getNumberOfBytesPerSector() != sectorSize || usableSectorsPerCluster() == 0) return;
    if (cancelled()) return;
    startFoundFileList(true);

    const bool mbrValid = mbrData_->valid != 0;
    const bool pbrValid = pbrData_->validFAT != 0 || pbrData_->validFAT32 != 0;
    mbrBuilt_ = mbrData_->foundByScan != 0;
    pbrRebuilt_ = false;
    rebuildConfirmed_ = false;
    uint32_t rebuiltType = 0;
    if (!pbrValid) {
        FATBootRebuild rebuild(card(), *mbrData_, *pbrData_, getAvailableLastSector(), mbrBuilt_,
                               [this] { return cancelled(); });
        rebuild.searchFATSignature();
        mbrBuilt_ = rebuild.mbrBuilt();
        pbrRebuilt_ = rebuild.pbrRebuilt();
        rebuiltType = rebuild.deducedType();
        rebuildConfirmed_ = rebuild.confirmed() && pbrRebuilt_;
        // A geometry the volume's own directories contradict would put every
        // file on the wrong clusters: no FAT analysis, the carving finds them.
        if (rebuild.contradicted()) {
            setAnalysisNote(kNoteContradicted);
            return;
        }
        // So would a root size that nothing on the card confirms: each listed
        // file would be saved under its own name with another file's bytes.
        if (rebuild.rootSizeGuessed()) {
            setAnalysisNote(kNoteRootSizeGuessed);
            return;
        }
    }
    settleGeometry(rebuiltType);
    if (pbrValid) setStreamGeometry();
    if (cancelled()) return;

    const uint32_t usableLast = computeAvailableLastCluster();
    setAvailableLastCluster(usableLast);
    if (usableLast == 0) return;
    const int allValid = checkFATData();
    if (!pbrValid && !allValid) {
        const bool smallCard = getAvailableLastSector() * sectorSize <= kGateCapacity;
        if (!mbrValid || !smallCard) return;
    }
    if (cancelled()) return;

    const FATDataPtr first = getValidFATData(GET_FATDATA_FIRST);
    if (!first || first->getEntryCount() == 0) return;
    lastCluster_ = std::min(usableLast, first->getEntryCount() - 1);
    setAvailableLastCluster(lastCluster_);

    setRescueLevel(RESCUE_LEVEL_FAT_BOOT);
    if (allValid) {
        for (const FATDataPtr& copy : *fatDataList_) {
            if (copy->hasUsedChains(lastCluster_)) {
                setRescueLevel(RESCUE_LEVEL_FAT_TABLE);
                break;
            }
        }
    }

    buildTables();
    if (!pbrValid) setStreamGeometry();
    entryEvaluator_ = std::make_unique<FatEntryEvaluator>(lastCluster_, geometry_.isFat32());
    walkRootDirectory();
    if (cancelled()) {
        setRescueLevel(RESCUE_LEVEL_NONE);
        return;
    }
    if (hasValidDirectoryEntry()) {
        setRescueLevel(getRescueLevel() == RESCUE_LEVEL_FAT_TABLE ? RESCUE_LEVEL_FAT_TABLE_ENTRIES
                                                                  : RESCUE_LEVEL_FAT_BOOT_ENTRIES);
    }
    executeRescueLevel();
}

void StdFATRescue::settleGeometry(uint32_t rebuiltType)
{
    const uint64_t start = mbrData_->getStartLBA();
    const uint64_t last = getAvailableLastSector();
    const uint64_t volumeSectors = start <= last ? last + 1 - start : 0;
    const FatVolumeGeometry geometry = FatVolumeGeometry::fromBootRecords(
        *mbrData_, *pbrData_, rebuiltType, volumeSectors, card().getDefaultNumberOfBytesPerSector());
    std::lock_guard<std::mutex> guard(stateMutex_);
    geometry_ = geometry;
}

void StdFATRescue::setStreamGeometry() { publishClusterGeometry(geometry_.clusters()); }

int StdFATRescue::checkFATData()
{
    loadFATData();
    if (fatDataList_->empty()) return 0;
    for (const FATDataPtr& copy : *fatDataList_)
        if (!copy->isValid()) return 0;
    return 1;
}

// Reads every FAT copy in card order. A copy that cannot be read (or that
// would reach past the card) is kept as zeros, so it fails its test; codes 2
// and 21 end the load.
void StdFATRescue::loadFATData()
{
    uint64_t copyStart = geometry_.fatStartLBA();
    const uint64_t lastSector = getAvailableLastSector();
    if (copyStart >= lastSector) throw LkIOException(LkError::InvalidData, kSource, kLineFATStartBeyondMedium);

    auto list = std::make_shared<FATDataList>();
    const uint32_t type = geometry_.fatType;
    const uint32_t sectorSize = geometry_.sectorSize;
    const uint32_t copies = std::min(geometry_.numberOfFATs, kMaxFATCopies);
    for (uint32_t copy = 0; copy < copies; ++copy, copyStart += geometry_.fatSize) {
        const uint64_t onCard = copyStart <= lastSector ? (lastSector + 1 - copyStart) * sectorSize : 0;
        const uint64_t nominal = uint64_t{geometry_.fatSize} * sectorSize;
        const uint32_t bytes = static_cast<uint32_t>(std::min({nominal, uint64_t{FATData::maxFATBytes(type)}, onCard}));
        FATDataPtr fat;
        try {
            fat = std::make_shared<FATData>();
        } catch (const std::bad_alloc&) {
            throw LkIOException(LkError::NotEnoughMemory, kSource, kLineFATDataMemory);
        }
        // The FAT is decoded as it is read, never held raw; a copy equal to
        // the one before it shares that copy's entries.
        const bool onTheCard = nominal <= onCard;
        const auto read = [&](uint32_t offset, uint32_t length, uint8_t* into) {
            if (!onTheCard) return false;
            const uint32_t sectors = (length + sectorSize - 1) / sectorSize;
            return readFATRuns(into, length, copyStart + offset / sectorSize, sectors);
        };
        fat->setWholeEntryLimit(wholeFATEntryLimit());
        fat->loadInRuns(bytes, type, read, list->empty() ? nullptr : list->back().get());
        list->push_back(fat);
    }

    publishFATData(list);
}

FATDataPtr StdFATRescue::getValidFATData(int which) const
{
    return selectFATData(fatDataList_, which == 0 ? GET_FATDATA_FIRST : GET_FATDATA_NEXT);
}

// The cluster of the last readable sector.
uint32_t StdFATRescue::computeAvailableLastCluster()
{
    const uint64_t last = lastReadableSector();
    const uint32_t streamSectorsPerCluster = usableSectorsPerCluster();
    const uint32_t oneCluster = (mbrBuilt_ || pbrRebuilt_) ? geometry_.sectorsPerCluster : streamSectorsPerCluster;
    if (last < oneCluster) throw LkIOException(LkError::InvalidData, kSource, kLineLastSectorBelowCluster);
    const uint64_t cluster2 = geometry_.clusterLBA(2);
    if (cluster2 > last) return 0;
    const uint32_t divisor = geometry_.sectorsPerCluster != 0 ? geometry_.sectorsPerCluster : streamSectorsPerCluster;
    if (divisor == 0) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>((last - cluster2) / divisor + 2, UINT32_MAX));
}

void StdFATRescue::buildTables()
{
    tablesReady_ = false;
    releaseAnalysisTables();
    claimedClusters_ = 0;
    publishSkipTable(nullptr);
    const FATDataPtr first = getValidFATData(GET_FATDATA_FIRST);
    if (!first) return;
    clusterUseTable_.assign(first->getEntryCount(), false);
    std::shared_ptr<FATTableInfo> table;
    try {
        table = std::make_shared<FATTableInfo>(fatDataList_, geometry_.clusterLBA(2), geometry_.sectorsPerCluster,
                                               geometry_.sectorSize);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineTableInfoMemory);
    }
    publishSkipTable(table);
    tablesReady_ = true;
}

void StdFATRescue::executeRescueLevel()
{
    if (!skipFATTableInfo_ || clusterUseTable_.empty()) return;
    for (uint32_t reserved = 0; reserved < 2 && reserved < clusterUseTable_.size(); ++reserved) {
        if (!clusterUseTable_[reserved]) ++claimedClusters_;
        clusterUseTable_[reserved] = true;
    }
    const FATDataPtr fat = getValidFATData(GET_FATDATA_FIRST);
    const uint32_t badMark = badClusterMark(fat->getFileSystemType());
    if (fat->isValid() && badMark != 0) {
        for (uint32_t cluster = 0; cluster < fat->getEntryCount(); ++cluster)
            if (fat->getEntry(cluster) == badMark) markCluster(cluster);
    }

    switch (getRescueLevel()) {
    case RESCUE_LEVEL_FAT_BOOT: makeLevel1FileList(); break;
    case RESCUE_LEVEL_FAT_TABLE: makeLevel2FileList(); break;
    case RESCUE_LEVEL_FAT_BOOT_ENTRIES: makeLevel3FileList(); break;
    case RESCUE_LEVEL_FAT_TABLE_ENTRIES: makeLevel4FileList(); break;
    default: break;
    }
}
