// A snapshot of the analysed card's FAT copies with the cluster geometry and
// the skip table: one flag per cluster, 0 while the cluster is open to further
// analysis, 1 once an analyser or a signature find has accounted for it.
//
// The skip table is written by the one thread that owns the snapshot and may
// be read meanwhile by another (progress, copies), so its flags are atomic.
// It holds one bit per cluster (a large card has millions of clusters, and
// the controller keeps a copy of the analyser's table beside it); the FAT
// copies are shared with the list given, as loaded entries never change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "lkspcommon/clustergeometry.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspcommon/lkspexport.h"
#include "lksprestore/clustertable.h"

class LKSP_FAT_EXPORT FATTableInfo final : public ClusterTable {
public:
    // Takes copies of the FAT copies (sharing their entries). The skip table gets one open flag
    // per entry of the first valid copy (of the last copy when none is
    // valid); an empty or missing list gives no copies and an empty table.
    // Out of memory raises code 8.
    FATTableInfo(const FATDataListPtr& fatDataList, uint64_t dataStartLBA, uint32_t sectorsPerCluster,
                 uint32_t bytesPerSector);
    // A copy with flags of its own, taken from `other`'s.
    FATTableInfo(const FATTableInfo& other);
    FATTableInfo& operator=(const FATTableInfo&) = delete;
    ~FATTableInfo() override;

    // The snapshot's own copy picked as selectFATData picks it.
    FATDataPtr getFATData(GET_FATDATA which) const;

    // First sector of a cluster (ClusterGeometry::clusterLBA: code 87 below
    // cluster 2).
    uint64_t convertClusterToLBA(uint32_t cluster) const override;
    // The cluster holding a sector; 0 before the data area. Code 87 without
    // a cluster size, or for a cluster number past 2^32 - 1.
    uint32_t convertLBAToCluster(uint64_t lba) const;
    const ClusterGeometry& clusters() const { return clusters_; }

    // 1 when the cluster is accounted for or lies beyond the table.
    int isSkipAnalyzeCluster(uint32_t cluster) const;
    // 1 for an empty list and when any listed cluster is accounted for or
    // lies beyond the table.
    int isSkipAnalyzeCluster(const std::vector<uint32_t>& clusters) const;

    uint32_t getSectorPerCluster() const override { return clusters_.sectorsPerCluster; }
    uint32_t getBytesPerSector() const { return bytesPerSector_; }
    // Size of the skip table.
    uint32_t getFATNumberOfIndex() const override { return fatEntryCount_; }
    // Clusters whose flag is 1, kept as flags change, for progress readers
    // on another thread.
    uint32_t getFlaggedClusterCount() const { return flaggedCount_.load(std::memory_order_relaxed); }

    // The caller's vector becomes a copy of the skip table.
    void GetFATSkipTable(std::vector<bool>& table) const;
    // Sets the flag (any non-zero value counts as 1) of each listed cluster;
    // clusters beyond the table are ignored.
    void SetFATSkipTable(const std::vector<uint32_t>& clusters, int flag);
    void SetFATSkipTable(uint32_t cluster, int flag);

private:
    void copyFATData(const FATDataListPtr& source);
    using FlagWord = std::atomic<uint64_t>;
    static constexpr uint32_t kFlagBits = 64;

    FATDataListPtr fatDataList_;
    ClusterGeometry clusters_;
    uint32_t bytesPerSector_;
    std::vector<FlagWord> skipTable_;  // bit cluster % 64 of word cluster / 64
    uint32_t fatEntryCount_ = 0;
    std::atomic<uint32_t> flaggedCount_{0};
};
