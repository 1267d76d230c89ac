// The exFAT directory walk: reads the root directory and every directory
// below it, breadth first, in use or deleted; reads the allocation bitmap;
// flags the clusters of the directories, the bitmap and the up-case table in
// the skip table; and sorts every file entry set it meets into a live and a
// deleted list for the found-file passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lkspfatrescue/allocationbitmapdata.h"
#include "directoryentrydatamanagerex.h"
#include "lkspfatrescue/exfatrescuefile.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspfatrescue/fatvolumegeometry.h"

class LkSectorStream;
struct BSRData;

class ExFATDirectoryWalk {
public:
    // The largest directory exFAT allows; no directory is read beyond it,
    // whatever length its entry claims.
    static constexpr uint64_t kMaxDirectoryBytes = uint64_t{256} << 20;
    // The up-case table holds at most one 16-bit value per UTF-16 unit.
    static constexpr uint64_t kMaxUpcaseBytes = uint64_t{128} << 10;
    // The exFAT boot region: the backup boot sector lies this many sectors
    // after the main one.
    static constexpr uint64_t kBackupBootOffset = 12;

    // `listBuilder` lays out cluster lists (its last cluster must be set);
    // `skipTable` receives the flags; `bsrData` is lowered with the heap when
    // the root directory is found 12 sectors early (the boot sector used was
    // the backup). `cancel` is polled between directories and reads.
    ExFATDirectoryWalk(LkSectorStream& sectorStream, CExFATRescueFile& listBuilder, FATTableInfo& skipTable,
                       BSRData& bsrData, const std::atomic<int>& cancel);

    // 1 when at least one file entry set went into one of the two lists,
    // else 0 (also after a cancel). A read error in the root directory passes
    // on; a subdirectory that cannot be read is left out.
    // The clusters are read where `geometry` places them.
    int walkDirectories(uint32_t rootCluster, const ExFatVolumeGeometry& geometry);
    // The geometry the walk read the tree with: the one given, or with the
    // heap 12 sectors earlier when the root was found only there.
    const ExFatVolumeGeometry& geometry() const { return geometry_; }

    // Empty when the root directory has no usable Allocation Bitmap entry.
    const std::shared_ptr<AllocationBitmapData>& allocationBitmap() const { return allocationBitmap_; }
    const EntrySetListPtr& liveEntrySets() const { return liveEntrySets_; }
    const EntrySetListPtr& deletedEntrySets() const { return deletedEntrySets_; }

private:
    struct QueuedDirectory {
        ClusterList clusters;
        std::shared_ptr<DirectoryEntryDataManagerEx> manager;
    };

    ClusterList rootClusters(uint32_t rootCluster);
    std::shared_ptr<DirectoryEntryDataManagerEx> readRoot(const ClusterList& clusters);
    void loadAllocationBitmap(const DirectoryEntryDataManagerEx& root);
    void flagUpcaseTable(const DirectoryEntryDataManagerEx& root);
    // Cuts the root's clusters, and its data, where they stop reading as
    // directory entries.
    void keepDirectoryData(ClusterList& clusters, DirectoryEntryDataManagerEx& manager) const;
    uint64_t confirmedUpcaseLength(const ClusterList& clusters, uint64_t length, uint32_t checksum);
    // The clusters of a directory entry set's directory, cut to the card,
    // the skip table and the largest directory; empty when none is usable.
    // A chain that breaks is used as far as it goes.
    ClusterList subdirectoryClusters(const DirectoryEntryDataControlEx& set);
    void clampDirectory(ClusterList& clusters) const;

    // false when cancelled before every cluster was read.
    bool readDirectoryClusters(DirectoryEntryDataManagerEx& manager, const ClusterList& clusters);
    bool readAllocationBitmap(AllocationBitmapData& bitmap, const ClusterList& clusters);
    // Reads the clusters end to end into `data`, consecutive clusters in
    // large runs; false when cancelled.
    bool readClusters(std::vector<uint8_t>& data, const ClusterList& clusters, uint32_t outOfMemoryLine);
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }

    LkSectorStream& sectorStream_;
    CExFATRescueFile& listBuilder_;
    FATTableInfo& skipTable_;
    BSRData& bsrData_;
    const std::atomic<int>& cancel_;
    ExFatVolumeGeometry geometry_;
    uint32_t sectorsPerCluster_ = 0;
    uint64_t clusterBytes_ = 0;

    std::shared_ptr<AllocationBitmapData> allocationBitmap_;
    EntrySetListPtr liveEntrySets_;
    EntrySetListPtr deletedEntrySets_;
};
