/*
 * Runs the analysis of one exFAT card, from finding the volume to handing the found files to the
 * list builder. The geometry and FAT come from a valid boot sector or, without one, from a search
 * of the card that fills in an empty boot sector image. From these come the skip table and the
 * list builder, which the directory walk needs, and what the walk yields decides the rescue level.
 * The geometry, builder, bitmap and entry set lists are shared under stateMutex_, so progress and
 * geometry can be asked for while the analysis runs.
 */
#include "lkspfatrescue/exfatrescue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "exfatdirectorywalk.h"
#include "exfatvolumesearch.h"
#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "exfatrescue";
constexpr uint32_t kLineOutOfMemory = 339;
constexpr uint32_t kLineArchiveCreate = 944;
constexpr uint32_t kLineArchiveMemory = 1025;
constexpr uint32_t kLineBelowOneCluster = 1179;

// With 512-byte sectors a cluster of at most 32 MiB has at most 2^16 sectors.
constexpr uint32_t kMaxSectorsPerClusterShift = ExFatBootSector::kMaxClusterShift - 9;
// Cluster numbers start at 2, so the last of N clusters has the number N + 1.
constexpr uint64_t kMaxClusterNumber = ExFatBootSector::kMaxClusterCount + 1;
constexpr uint64_t kFATEntryBytes = 4;
// The archive settings before the facade sets them.
constexpr uint32_t kArchiveLimit = 0;
constexpr uint32_t kArchiveCount = 0;

// The level records which of three sources are usable: directories, FAT and allocation bitmap.
// With none of them it is RESCUE_LEVEL_NONE.
E_RESCUE_LEVEL levelFor(bool walked, bool fatOk, bool bitmap)
{
    if (walked) {
        if (fatOk) return bitmap ? RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP : RESCUE_LEVEL_EXFAT_DIRECTORY_FAT;
        return bitmap ? RESCUE_LEVEL_EXFAT_DIRECTORY_BITMAP : RESCUE_LEVEL_EXFAT_DIRECTORY;
    }
    if (fatOk) return bitmap ? RESCUE_LEVEL_EXFAT_FAT_BITMAP : RESCUE_LEVEL_EXFAT_FAT;
    return bitmap ? RESCUE_LEVEL_EXFAT_BITMAP : RESCUE_LEVEL_NONE;
}
}  // namespace

// Null records are replaced by empty ones, so the rest of the class can use mbrData_ and bsrData_
// without a null test. The geometry set here has only a cluster size; the heap's place follows
// with setGeometry.
ExFATRescue::ExFATRescue(std::shared_ptr<LkSectorStream> card, std::shared_ptr<MBRData> mbrData,
                         std::shared_ptr<BSRData> bsrData)
    : FatFamilyRescue(std::move(card), {kSource, kLineArchiveCreate, kLineArchiveMemory}, kArchiveLimit, kArchiveCount),
      mbrData_(mbrData ? std::move(mbrData) : std::make_shared<MBRData>()),
      bsrData_(bsrData ? std::move(bsrData) : std::make_shared<BSRData>())
{
    geometry_.sectorsPerClusterShift =
        std::min<uint32_t>(bsrData_->fields().sectorsPerClusterShift, kMaxSectorsPerClusterShift);
    geometry_.sectorSize = LkSectorStream::kWorkingSectorSize;
}

ExFATRescue::~ExFATRescue() = default;

uint64_t ExFATRescue::convertClusterToLBA(uint32_t cluster) { return geometry().clusterLBA(cluster); }

uint32_t ExFATRescue::getClusterBufferSize() { return geometry().clusterBytes(); }

uint32_t ExFATRescue::getSectorPerCluster() { return geometry().sectorsPerCluster(); }

// Progress is the share of FAT entries whose clusters are flagged in the skip table. It is 0 until
// the FAT list and the skip table are both published, then at least 5, and 100 once analysisDone_
// is set.
uint32_t ExFATRescue::getRescueProgress()
{
    if (analysisDone_) return 100;
    std::shared_ptr<FATTableInfo> skipTable;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (!fatDataList_) return 0;
        skipTable = skipFATTableInfo_;
    }
    if (!skipTable) return 0;
    constexpr uint32_t kLeast = 5;
    const uint32_t entries = skipTable->getFATNumberOfIndex();
    if (entries == 0) return kLeast;
    // For example, 250 flagged clusters of 1000 entries give 25, while 10 of 1000 give 1, which is
    // raised to 5.
    const auto percent =
        static_cast<uint32_t>(static_cast<double>(skipTable->getFlaggedClusterCount()) / entries * 100.0);
    return std::max(percent, kLeast);
}

ExFatVolumeGeometry ExFATRescue::geometry() const
{
    std::lock_guard<std::mutex> guard(stateMutex_);
    return geometry_;
}

void ExFATRescue::setGeometry(uint64_t clusterHeapLBA, uint32_t sectorsPerClusterShift)
{
    ExFatVolumeGeometry volume;
    volume.clusterHeapLBA = clusterHeapLBA;
    // The shift sizes every cluster buffer: a value no exFAT volume can have
    // must not make a cluster of 0 bytes or gigabytes.
    volume.sectorsPerClusterShift = std::min(sectorsPerClusterShift, kMaxSectorsPerClusterShift);
    volume.sectorSize = card().getDefaultNumberOfBytesPerSector();
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        geometry_ = volume;
    }
    publishClusterGeometry(volume.clusters());
}

// May run out of memory or lose the medium, and both leave as LkIOException; bad_alloc is
// translated here so that callers have one exception type to handle.
void ExFATRescue::analyze()
{
    try {
        analyzeCard();
    } catch (const LkIOException& error) {
        // A card that is gone ends the rescue; any other error only this
        // analysis, which then found nothing usable.
        if (isMediumGone(error.getErrorCode())) rethrowLkIOException(error);
        setRescueLevel(RESCUE_LEVEL_NONE);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineOutOfMemory);
    }
}

void ExFATRescue::analyzeCard()
{
    // These tests come before any reset, so a card with an unsuitable sector or cluster size
    // leaves the earlier results as they were.
    if (card().getNumberOfBytesPerSector() != card().getDefaultNumberOfBytesPerSector() ||
        usableSectorsPerCluster() == 0)
        return;
    setRescueLevel(RESCUE_LEVEL_NONE);
    setAvailableLastSector(card().ComputeAvailableLastSector());
    setAvailableLastCluster(0);
    startFoundFileList(false);
    // An empty list rather than null, since the code below calls empty() on it without a null
    // test.
    publishFATData(std::make_shared<FATDataList>());
    publishSkipTable(nullptr);
    {
        // Results of an earlier run are dropped now, so that an early return below cannot leave
        // them beside the new FAT list.
        std::lock_guard<std::mutex> guard(stateMutex_);
        listBuilder_.reset();
        allocationBitmap_.reset();
        liveEntrySets_.reset();
        deletedEntrySets_.reset();
    }

    bool fatOk = false;
    bool rootFound = false;
    if (bsrData_->valid)
        fatOk = loadFromBootSector();
    else
        rootFound = searchVolume(fatOk);
    // A valid boot sector is enough to go on even when its FAT is unusable, because
    // loadFromBootSector then adds a FAT with every entry free.
    if (!mbrData_->valid && !bsrData_->valid && !fatOk && !rootFound) return;

    const FATDataListPtr fats = fatDataList_;
    const ArchiveFileInfoListPtr list = getArchiveFileVector();
    // A search can find the root but no FAT. The skip table and the builder both need one, so the
    // analysis ends here with the level still at NONE.
    if (fats->empty()) return;

    const ExFatVolumeGeometry volume = geometry();
    auto skipTable =
        std::make_shared<FATTableInfo>(fats, volume.clusterLBA(2), volume.sectorsPerCluster(), volume.sectorSize);
    auto builder = std::make_shared<CExFATRescueFile>(fats->front(), volume, cancel_);
    // The walk cuts cluster lists at the builder's last cluster, so this has to be set before
    // walkDirectories runs.
    builder->setLastCluster(getAvailableLastCluster());
    publishSkipTable(skipTable);
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        listBuilder_ = builder;
    }

    const bool walked = walkDirectories(bsrData_->fields().firstClusterOfRootDirectory) != 0;
    std::shared_ptr<AllocationBitmapData> bitmap;
    EntrySetListPtr liveSets, deletedSets;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        bitmap = allocationBitmap_;
        liveSets = liveEntrySets_;
        deletedSets = deletedEntrySets_;
    }
    // The walk fills only the bitmap's bytes; the last cluster is added here, before the list
    // builder gets the bitmap.
    if (bitmap) bitmap->lastCluster = getAvailableLastCluster();
    // A cancelled walk returns 0, just like one that found no files, so without this test a cancel
    // would set a level as if the directories were empty.
    if (cancelled()) return;

    const E_RESCUE_LEVEL level = levelFor(walked, fatOk, bitmap != nullptr);
    setRescueLevel(level);
    builder->makeArchiveFileList(level, list, bitmap, liveSets, deletedSets, skipTable, criticalSection_);
}

// Returns whether the boot sector's FAT is usable, read where the sector says or 12 sectors
// earlier. The geometry, the last cluster and one FAT are set up in either case.
bool ExFATRescue::loadFromBootSector()
{
    BSRData& bsr = *bsrData_;
    const ExFatBootSector boot = bsr.fields();
    setGeometry(bsr.bootSectorLBA + boot.clusterHeapOffset, boot.sectorsPerClusterShift);
    // Needs the geometry just set, and has to precede fatSectorsToRead, which limits the FAT by
    // this cluster.
    setAvailableLastCluster(computeAvailableLastCluster());

    auto fat = std::make_shared<FATData>();
    bool fatOk = readFATData(*fat, bsr.getFATStartLBA(), fatSectorsToRead(boot.fatLength, boot.clusterCount)) != 0;

    // The boot sector found may be the backup, 12 sectors after the main
    // one; then the FAT and the heap lie 12 sectors earlier than it says.
    // A main boot sector at LBA 0 has its backup at 12, so 12 is enough.
    const uint64_t heap = geometry().clusterHeapLBA;
    constexpr uint64_t kBackup = ExFATDirectoryWalk::kBackupBootOffset;
    // A cancelled read fails too but says nothing about the place, so it must not start the retry.
    // The two comparisons keep the unsigned subtractions from wrapping.
    if (!fatOk && !cancelled() && bsr.bootSectorLBA >= kBackup && heap >= kBackup) {
        // Lowered before the read because getFATStartLBA is asked again, and put back if the retry
        // fails. With the boot sector at 2060 and the heap at 6156, the retry assumes 2048 and
        // 6144.
        bsr.bootSectorLBA -= kBackup;
        auto retry = std::make_shared<FATData>();
        if (readFATData(*retry, bsr.getFATStartLBA(), fatSectorsToRead(boot.fatLength, boot.clusterCount))) {
            fat = std::move(retry);
            fatOk = true;
            setGeometry(heap - kBackup, boot.sectorsPerClusterShift);
        } else {
            bsr.bootSectorLBA += kBackup;
        }
    }
    addFATData(fat);
    return fatOk;
}

// Returns whether a root directory was found; fatOk is written only once a FAT signature is found
// as well. The image starts zeroed with the boot sector at LBA 0, so the offsets written into it
// are plain card LBAs.
bool ExFATRescue::searchVolume(bool& fatOk)
{
    BSRData& bsr = *bsrData_;
    std::memset(bsr.sector, 0, sizeof bsr.sector);
    bsr.bootSectorLBA = 0;
    ExFATVolumeSearch search(card(), cancel_, getAvailableLastSector());
    const std::optional<ExFATFoundRoot> found = search.searchRootDirectory();
    if (!found) return false;
    applyFoundRoot(*found);
    setAvailableLastCluster(computeAvailableLastCluster());

    const std::optional<uint64_t> fatLBA = search.searchFATSignature();
    if (!fatLBA) return true;
    const uint64_t entriesPerSector = card().getDefaultNumberOfBytesPerSector() / kFATEntryBytes;
    const uint64_t entries = uint64_t{getAvailableLastCluster()} + 1;
    // Rounds up to whole sectors: last cluster 1000 means 1001 entries, and at 128 entries per
    // 512-byte sector that is 7 full sectors and a part, so 8.
    const uint64_t fatLength = entries / entriesPerSector + (entries % entriesPerSector != 0);
    const BootRecordBytes image(bsr.sector);
    putFieldLE<uint32_t, ExFatBootSector::kFATOffset>(image, static_cast<uint32_t>(*fatLBA));
    putFieldLE<uint32_t, ExFatBootSector::kFATLength>(image, static_cast<uint32_t>(fatLength));
    auto fat = std::make_shared<FATData>();
    // The search yields no cluster count; 0 leaves the card's last cluster as the limit.
    fatOk = readFATData(*fat, *fatLBA, fatSectorsToRead(fatLength, 0)) != 0;
    addFATData(fat);
    return true;
}

// Writes the found values into the boot sector image, from which analyzeCard later takes the root
// cluster, and sets the same geometry.
void ExFATRescue::applyFoundRoot(const ExFATFoundRoot& found)
{
    BSRData& bsr = *bsrData_;
    const uint32_t sectorBytes = card().getDefaultNumberOfBytesPerSector();
    const BootRecordBytes image(bsr.sector);
    putFieldLE<uint8_t, ExFatBootSector::kSectorsPerClusterShift>(image,
                                                                  static_cast<uint8_t>(found.sectorsPerClusterShift));
    putFieldLE<uint32_t, ExFatBootSector::kFirstClusterOfRootDirectory>(image, found.rootCluster);
    putFieldLE<uint32_t, ExFatBootSector::kClusterHeapOffset>(image, static_cast<uint32_t>(found.clusterHeapOffset));
    // Only a power of two can be stored as a shift; 512 gives 9.
    if ((sectorBytes & (sectorBytes - 1)) == 0)
        putFieldLE<uint8_t, ExFatBootSector::kBytesPerSectorShift>(image,
                                                                   static_cast<uint8_t>(__builtin_ctz(sectorBytes)));
    setGeometry(found.clusterHeapOffset, found.sectorsPerClusterShift);
}

// The smallest of three limits: the FAT's stated length, the sectors that the usable clusters
// need, and the largest FAT that FATData takes. The last one also keeps the byte count in
// readFATData within 32 bits.
uint64_t ExFATRescue::fatSectorsToRead(uint64_t fatLength, uint64_t clusterCount) const
{
    const uint64_t entriesPerSector = card().getDefaultNumberOfBytesPerSector() / kFATEntryBytes;
    uint64_t entries = uint64_t{getAvailableLastCluster()} + 1;
    // Entries 0 and 1 belong to no cluster, hence the 2 on top. A count of 0 stands for unknown
    // and sets no limit.
    if (clusterCount != 0) entries = std::min(entries, clusterCount + 2);
    const uint64_t needed = entries / entriesPerSector + (entries % entriesPerSector != 0);
    const uint64_t largest = FATData::maxFATBytes(PartitionType::ExFAT) / card().getDefaultNumberOfBytesPerSector();
    return std::min({fatLength, needed, largest});
}

// Returns 1 for a usable FAT and 0 otherwise; in both cases `fat` has been loaded at the same
// size.
int ExFATRescue::readFATData(FATData& fat, uint64_t lba, uint64_t length)
{
    const uint32_t sectorBytes = card().getDefaultNumberOfBytesPerSector();
    const auto bytes = static_cast<uint32_t>(length * sectorBytes);  // at most maxFATBytes
    // Decoded as it is read, never held raw.
    const auto read = [&](uint32_t offset, uint32_t runBytes, uint8_t* into) {
        // The offset is divided down to a sector, so each run has to start on a sector boundary;
        // only its length is rounded up.
        return readFATRuns(into, runBytes, lba + offset / sectorBytes, (runBytes + sectorBytes - 1) / sectorBytes);
    };
    fat.setWholeEntryLimit(wholeFATEntryLimit());
    if (fat.loadInRuns(bytes, PartitionType::ExFAT, read) && fat.isValid()) return 1;
    // An unusable FAT still gives every cluster an entry, all free, so that
    // the skip table covers the card and the directory walk's finds can be
    // placed without it.
    fat.loadInRuns(bytes, PartitionType::ExFAT, [](uint32_t, uint32_t, uint8_t*) { return false; });
    return 0;
}

// Throws when the readable part of the card is smaller than one cluster. The limit also makes the
// cast to 32 bits lossless.
uint32_t ExFATRescue::computeAvailableLastCluster()
{
    const uint64_t lastSector = lastReadableSector();
    const ExFatVolumeGeometry volume = geometry();
    if (lastSector < volume.sectorsPerCluster())
        throw LkIOException(LkError::InvalidData, kSource, kLineBelowOneCluster);
    // No exFAT volume numbers its clusters beyond this, whatever the card's size.
    return static_cast<uint32_t>(std::min<uint64_t>(volume.clusterOf(lastSector), kMaxClusterNumber));
}

// analyzeCard must have published the builder and the skip table, as both are dereferenced
// untested. The lock is held only to fetch them and to store the results, not during the long
// walk, so getRescueProgress can read the growing skip table meanwhile.
int ExFATRescue::walkDirectories(uint32_t rootCluster)
{
    std::shared_ptr<CExFATRescueFile> builder;
    std::shared_ptr<FATTableInfo> skipTable;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        builder = listBuilder_;
        skipTable = skipFATTableInfo_;
    }
    ExFATDirectoryWalk walk(card(), *builder, *skipTable, *bsrData_, cancel_);
    const ExFatVolumeGeometry before = geometry();
    const int result = walk.walkDirectories(rootCluster, before);
    // The walk may have found the root 12 sectors earlier; the new heap start is taken over so
    // that later cluster addresses match what was read.
    if (walk.geometry().clusterHeapLBA != before.clusterHeapLBA)
        setGeometry(walk.geometry().clusterHeapLBA, walk.geometry().sectorsPerClusterShift);
    std::lock_guard<std::mutex> guard(stateMutex_);
    allocationBitmap_ = walk.allocationBitmap();
    liveEntrySets_ = walk.liveEntrySets();
    deletedEntrySets_ = walk.deletedEntrySets();
    return result;
}
