#include "exfatdirectorywalk.h"

#include <algorithm>
#include <deque>
#include <new>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/exfatentries.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// The walk belongs to the exFAT analyser and reports under its name.
constexpr const char* kSource = "exfatrescue";
constexpr uint32_t kLineBitmapMemory = 501;
constexpr uint32_t kLineDirectoryMemory = 553;
// Consecutive clusters are read in runs of up to 1 MiB.
constexpr uint32_t kMaxRunSectors = 2048;
}  // namespace

ExFATDirectoryWalk::ExFATDirectoryWalk(LkSectorStream& sectorStream, CExFATRescueFile& listBuilder,
                                       FATTableInfo& skipTable, BSRData& bsrData, const std::atomic<int>& cancel)
    : sectorStream_(sectorStream), listBuilder_(listBuilder), skipTable_(skipTable), bsrData_(bsrData), cancel_(cancel)
{
}

int ExFATDirectoryWalk::walkDirectories(uint32_t rootCluster, const ExFatVolumeGeometry& geometry)
{
    geometry_ = geometry;
    sectorsPerCluster_ = geometry.sectorsPerCluster();
    clusterBytes_ = geometry.clusterBytes();
    liveEntrySets_ = std::make_shared<EntrySetList>();
    deletedEntrySets_ = std::make_shared<EntrySetList>();
    allocationBitmap_.reset();
    if (clusterBytes_ == 0) return 0;

    ClusterList root = rootClusters(rootCluster);
    std::shared_ptr<DirectoryEntryDataManagerEx> rootManager = readRoot(root);
    if (!rootManager) return 0;
    keepDirectoryData(root, *rootManager);

    std::deque<QueuedDirectory> queue;
    queue.push_back({root, rootManager});
    skipTable_.SetFATSkipTable(root, 1);
    loadAllocationBitmap(*rootManager);
    flagUpcaseTable(*rootManager);
    rootManager.reset();

    int result = 0;
    uint32_t index = 0;
    while (!queue.empty()) {
        if (cancelled()) return 0;
        QueuedDirectory& front = queue.front();
        if (!front.manager->isParsed()) {
            try {
                if (!readDirectoryClusters(*front.manager, front.clusters)) return 0;
            } catch (const LkIOException& error) {
                // One unreadable directory costs only itself.
                if (isMediumGone(error.getErrorCode()) || error.getErrorCode() == LkError::NotEnoughMemory) throw;
                queue.pop_front();
                index = 0;
                continue;
            }
        }
        auto set = std::make_shared<DirectoryEntryDataControlEx>();
        if (!front.manager->getEntrySet(index, *set)) {
            queue.pop_front();
            index = 0;
            continue;
        }
        ++index;
        if ((set->getFileAttributes() & ExFatFileEntry::kDirectoryAttribute) == 0) {
            result = 1;
            (set->entryType() == ExFatEntryType::File ? liveEntrySets_ : deletedEntrySets_)->push_back(std::move(set));
            continue;
        }
        // Directories are followed in use or deleted. One whose first cluster
        // is already flagged has been queued before (or is the root, the
        // bitmap or the up-case table), so a damaged card cannot make the
        // walk go round in circles.
        ClusterList clusters = subdirectoryClusters(*set);
        if (clusters.empty() || skipTable_.isSkipAnalyzeCluster(clusters.front())) continue;
        skipTable_.SetFATSkipTable(clusters, 1);
        queue.push_back({std::move(clusters), std::make_shared<DirectoryEntryDataManagerEx>()});
    }
    return result;
}

ClusterList ExFATDirectoryWalk::rootClusters(uint32_t rootCluster)
{
    ClusterList clusters;
    listBuilder_.getClusterList(clusters, rootCluster, 0, 1, 0);
    if (clusters.empty()) clusters.push_back(rootCluster);
    clampDirectory(clusters);
    return clusters;
}

std::shared_ptr<DirectoryEntryDataManagerEx> ExFATDirectoryWalk::readRoot(const ClusterList& clusters)
{
    auto manager = std::make_shared<DirectoryEntryDataManagerEx>();
    if (clusters.empty() || !readDirectoryClusters(*manager, clusters)) return nullptr;
    if (manager->hasBitmapAndUpcase()) return manager;

    // The boot sector used may have been the backup, 12 sectors after the
    // main one, which puts the heap 12 sectors too far: try the root there.
    const uint64_t heap = geometry_.clusterHeapLBA;
    if (bsrData_.bootSectorLBA < kBackupBootOffset || heap < kBackupBootOffset) return manager;
    geometry_.clusterHeapLBA = heap - kBackupBootOffset;
    auto retry = std::make_shared<DirectoryEntryDataManagerEx>();
    bool found = false;
    try {
        found = readDirectoryClusters(*retry, clusters) && retry->hasBitmapAndUpcase();
    } catch (...) {
        geometry_.clusterHeapLBA = heap;
        throw;
    }
    if (!found) {
        geometry_.clusterHeapLBA = heap;
        return cancelled() ? nullptr : manager;
    }
    bsrData_.bootSectorLBA -= kBackupBootOffset;
    return retry;
}

void ExFATDirectoryWalk::loadAllocationBitmap(const DirectoryEntryDataManagerEx& root)
{
    DirectoryEntryDataControlEx entry;
    if (!root.getAllocationBitmapEntry(entry)) return;
    // One bit per cluster from cluster 2 to the last one; a longer bitmap
    // would only be read to be ignored.
    const uint64_t lastCluster = listBuilder_.getLastCluster();
    const uint64_t neededBytes = lastCluster < 2 ? 0 : (lastCluster - 2) / 8 + 1;
    const uint64_t length = std::min(entry.getDataLength(), neededBytes);
    ClusterList clusters;
    if (!listBuilder_.getClusterList(clusters, entry.getFirstCluster(), length, 0, 1) || clusters.empty()) return;
    auto bitmap = std::make_shared<AllocationBitmapData>();
    if (!readAllocationBitmap(*bitmap, clusters)) return;
    allocationBitmap_ = std::move(bitmap);
    skipTable_.SetFATSkipTable(clusters, 1);
}

// The up-case table's checksum covers exactly its length. A length that
// passes the largest table or that the checksum does not confirm is damage:
// the table's length is then the first one that the checksum confirms, or,
// when none does, only its first cluster, where it surely begins, is flagged.
// A wrong length so never claims the directories and files behind the table.
void ExFATDirectoryWalk::flagUpcaseTable(const DirectoryEntryDataManagerEx& root)
{
    DirectoryEntryDataControlEx entry;
    if (!root.getUpcaseTableEntry(entry)) return;
    const uint32_t first = entry.getFirstCluster();
    const uint32_t checksum = entry.getUpcaseTableEntry().tableChecksum;
    uint64_t length = entry.getDataLength();
    ClusterList clusters;
    if (length > kMaxUpcaseBytes || !listBuilder_.getClusterList(clusters, first, length, 0, 1) ||
        confirmedUpcaseLength(clusters, length, checksum) != length) {
        uint64_t largest = kMaxUpcaseBytes;
        while (largest > clusterBytes_ && !listBuilder_.getClusterList(clusters, first, largest, 0, 1)) largest /= 2;
        length = confirmedUpcaseLength(clusters, largest, checksum);
        if (length == 0) length = std::min<uint64_t>(entry.getDataLength(), clusterBytes_);
        if (!listBuilder_.getClusterList(clusters, first, length, 0, 1)) return;
    }
    skipTable_.SetFATSkipTable(clusters, 1);
}

// The shortest whole-table length up to `length` bytes of the clusters whose
// bytes sum to `checksum`; 0 for none.
uint64_t ExFATDirectoryWalk::confirmedUpcaseLength(const ClusterList& clusters, uint64_t length, uint32_t checksum)
{
    std::vector<uint8_t> table;
    if (clusters.empty() || !readClusters(table, clusters, kLineDirectoryMemory)) return 0;
    length = std::min<uint64_t>(length, table.size());
    uint32_t sum = 0;
    for (uint64_t i = 0; i < length; ++i) {
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + table[i];
        // The table holds 16-bit values.
        if (i % 2 == 1 && sum == checksum) return i + 1;
    }
    return 0;
}

ClusterList ExFATDirectoryWalk::subdirectoryClusters(const DirectoryEntryDataControlEx& set)
{
    const uint32_t first = set.getFirstCluster();
    ClusterList clusters;
    // A length beyond the largest directory, or a run beyond the card, is
    // not one the entry was written with (a stale deleted entry): of such a
    // directory only the first cluster is read, so that neither the read
    // nor the flags in the skip table reach far past it.
    const bool lengthUsable = set.getDataLength() <= kMaxDirectoryBytes;
    const bool whole =
        lengthUsable && listBuilder_.getClusterList(clusters, first, set.getDataLength(), set.isUsingFatChain(), 1);
    if (!whole && clusters.empty()) clusters.assign(1, first);
    // Nor does a chain that runs on past the length (a FAT whose entries all
    // link to the next cluster) make the directory longer than it is.
    const uint64_t lengthClusters = std::max<uint64_t>(1, (set.getDataLength() + clusterBytes_ - 1) / clusterBytes_);
    if (lengthUsable && clusters.size() > lengthClusters) clusters.resize(lengthClusters);
    clampDirectory(clusters);
    return clusters;
}

// The root has no length, only its FAT chain; a chain that runs on through
// the card's data (a FAT whose entries all link to the next cluster) would
// make the whole card the root. The root ends before the first cluster after
// its first that does not read as directory entries: one in eight of its
// entries may be damaged, more are some file's data.
void ExFATDirectoryWalk::keepDirectoryData(ClusterList& clusters, DirectoryEntryDataManagerEx& manager) const
{
    const std::vector<uint8_t>& data = manager.directoryData();
    const size_t entries = clusterBytes_ / kExFatEntrySize;
    size_t kept = 1;
    for (; kept < clusters.size() && (kept + 1) * clusterBytes_ <= data.size(); ++kept) {
        size_t foreign = 0;
        for (size_t entry = 0; entry < entries; ++entry) {
            const uint8_t type = data[kept * clusterBytes_ + entry * kExFatEntrySize];
            if (type != 0 && !ExFatEntryType::isRecognised(type)) ++foreign;
        }
        if (foreign * 8 > entries) break;
    }
    if (kept >= clusters.size()) return;
    clusters.resize(kept);
    manager.setDirectoryData(
        std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(kept * clusterBytes_)));
}

void ExFATDirectoryWalk::clampDirectory(ClusterList& clusters) const
{
    const uint32_t lastCluster = listBuilder_.getLastCluster();
    const auto unusable = std::find_if(clusters.begin(), clusters.end(), [&](uint32_t cluster) {
        return cluster < 2 || cluster > lastCluster || cluster >= skipTable_.getFATNumberOfIndex();
    });
    clusters.erase(unusable, clusters.end());
    const uint64_t maxClusters = std::max<uint64_t>(1, kMaxDirectoryBytes / clusterBytes_);
    if (clusters.size() > maxClusters) clusters.resize(maxClusters);
}

bool ExFATDirectoryWalk::readDirectoryClusters(DirectoryEntryDataManagerEx& manager, const ClusterList& clusters)
{
    std::vector<uint8_t> data;
    if (!readClusters(data, clusters, kLineDirectoryMemory)) return false;
    manager.setDirectoryData(std::move(data));
    return true;
}

bool ExFATDirectoryWalk::readAllocationBitmap(AllocationBitmapData& bitmap, const ClusterList& clusters)
{
    std::vector<uint8_t> data;
    if (!readClusters(data, clusters, kLineBitmapMemory)) return false;
    bitmap.bitmap = std::move(data);
    return true;
}

bool ExFATDirectoryWalk::readClusters(std::vector<uint8_t>& data, const ClusterList& clusters, uint32_t outOfMemoryLine)
{
    const uint32_t sectorBytes = sectorStream_.getDefaultNumberOfBytesPerSector();
    const uint32_t runClusters = std::max<uint32_t>(1, kMaxRunSectors / sectorsPerCluster_);
    try {
        data.assign(clusters.size() * clusterBytes_, 0);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, outOfMemoryLine);
    }
    size_t index = 0;
    while (index < clusters.size()) {
        if (cancelled()) return false;
        size_t run = 1;
        while (index + run < clusters.size() && run < runClusters && clusters[index + run] == clusters[index] + run)
            ++run;
        const uint64_t sectors = uint64_t{run} * sectorsPerCluster_;
        // The buffer is zeroed, so a run the medium ends inside reads as
        // empty entries past its end.
        sectorStream_.ReadSector(data.data() + index * clusterBytes_, static_cast<uint32_t>(sectors * sectorBytes),
                                 geometry_.clusterLBA(clusters[index]), static_cast<uint32_t>(sectors), true);
        index += run;
    }
    return true;
}
