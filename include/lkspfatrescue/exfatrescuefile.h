// The exFAT found-file list builder: turns what the exFAT analysis found (file
// entry sets from the directory walk, lost FAT chains, clusters the allocation
// bitmap marks as used) into found-file records, in an order of trust set by
// the rescue level. A claim table of its own makes sure that no cluster goes
// into two finds. It also lays out cluster lists for the directory walk.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "lkspfatrescue/allocationbitmapdata.h"
#include "lksprestore/archivefileinfo.h"
#include "lkspfatrescue/directoryentrydatacontrolex.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatrescueinterface.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspfatrescue/fatvolumegeometry.h"
#include "lksprestore/lkspcriticalsection.h"

using EntrySetPtr = std::shared_ptr<DirectoryEntryDataControlEx>;
using EntrySetList = std::vector<EntrySetPtr>;
using EntrySetListPtr = std::shared_ptr<EntrySetList>;

// Which try an entry set is in. 0-5 are the first tries of the passes (0-3
// check alike), 6-8 the retries, each looser than the one before.
enum E_EXEC_FES_RESCUE_LEVEL : uint32_t {
    FES_PASS_FAT_BITMAP = 0,
    FES_PASS_FAT = 1,
    FES_PASS_BITMAP = 2,
    FES_PASS_DELETED = 3,
    FES_PASS_FAT_CHAIN = 4,     // only sets that follow the FAT chain
    FES_PASS_NO_FAT_CHAIN = 5,  // only sets marked NoFatChain (or not file sets)
    FES_RETRY_LENIENT = 6,      // lenient entry-set check
    FES_RETRY_CLUSTERS = 7,     // no entry-set check; a failed chain becomes contiguous
    FES_RETRY_NO_BITMAP = 8,    // as 7, without the bitmap check
};

class CExFATRescueFile {
public:
    // `cancel` is the analyser's flag, read here by reference; `fatData` is
    // the analysis's first FAT (may be empty); `geometry` gives the cluster
    // size that lengths are counted in.
    CExFATRescueFile(FATDataPtr fatData, const ExFatVolumeGeometry& geometry, const std::atomic<int>& cancel);
    CExFATRescueFile(const CExFATRescueFile&) = delete;
    CExFATRescueFile& operator=(const CExFATRescueFile&) = delete;

    // The card's last cluster: no cluster list runs beyond it.
    void setLastCluster(uint32_t cluster) { lastCluster_ = cluster; }
    uint32_t getLastCluster() const { return lastCluster_; }

    // Builds the found-file list of a rescue level, appending to `list`
    // while holding `lock`. Records of finds that the analyser trusts (entry
    // sets confirmed by FAT and bitmap) are also flagged in `skipTable`.
    void makeArchiveFileList(E_RESCUE_LEVEL level, const ArchiveFileInfoListPtr& list,
                             const std::shared_ptr<AllocationBitmapData>& bitmap, const EntrySetListPtr& liveSets,
                             const EntrySetListPtr& deletedSets, const std::shared_ptr<FATTableInfo>& skipTable,
                             LKSPCriticalSection& lock);

    // The clusters of `length` bytes from `firstCluster`: consecutive ones, or
    // along the FAT chain (to its end mark, whatever the length says). 1 when
    // the list is whole: a contiguous run that fits on the card, a chain that
    // ends at an end mark without a loop, and with `checkCount` the cluster
    // count `length` needs. A run that does not fit on the card leaves `out`
    // empty; a broken chain leaves what was followed of it, up to the first
    // cluster it would visit twice.
    int getClusterList(ClusterList& out, uint32_t firstCluster, uint64_t length, int useFatChain, int checkCount);
    // Whether `count` clusters are what `length` bytes need.
    int isClusterCountMatching(uint64_t count, uint64_t length) const;
    uint32_t clusterBytes() const;

private:
    using RetryItem = std::pair<E_EXEC_FES_RESCUE_LEVEL, EntrySetPtr>;

    void runPasses(E_RESCUE_LEVEL level);
    void entryPass(const EntrySetListPtr& sets, bool useFAT, bool checkBitmap, E_EXEC_FES_RESCUE_LEVEL pass);
    void retryPass(bool useFAT, bool checkBitmap);
    int makeEntryClusterList(const EntrySetPtr& set, ClusterList& out, bool useFAT, bool checkBitmap,
                             E_EXEC_FES_RESCUE_LEVEL pass);
    void lostChainPass(bool checkBitmap);
    void bitmapClusterPass();

    // Queues the set for a looser try; a set never goes back to a try it
    // has had, so every set is tried at most four times.
    void queueRetry(E_EXEC_FES_RESCUE_LEVEL current, E_EXEC_FES_RESCUE_LEVEL next, const EntrySetPtr& set);
    void addEntryRecord(const DirectoryEntryDataControlEx& set, ClusterList clusters, bool useFAT, bool checkBitmap);
    void addClusterRecord(ClusterList clusters, uint32_t foundState);
    void append(ArchiveFileInfoPtr record);
    bool isClaimed(const ClusterList& clusters) const;
    // Whether a live file could hold the chain: none of its clusters is one
    // the bitmap marks free or another find holds.
    bool mayBeLiveChain(const ClusterList& clusters) const;
    // Whether the FAT links `cluster`, along its chain, to a cluster the
    // bitmap marks free before the chain ends. `walked` keeps the answer of
    // every cluster passed (0 not yet known), so that each is followed once.
    bool runsIntoFreeClusters(uint32_t cluster, std::vector<uint8_t>& walked) const;
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }

    FATDataPtr fatData_;
    const ExFatVolumeGeometry geometry_;
    const std::atomic<int>& cancel_;
    uint32_t lastCluster_ = 0;

    std::shared_ptr<AllocationBitmapData> allocationBitmap_;
    EntrySetListPtr liveEntrySets_;
    EntrySetListPtr deletedEntrySets_;
    std::shared_ptr<FATTableInfo> skipFATTableInfo_;
    std::shared_ptr<FATTableInfo> claimTableInfo_;
    ArchiveFileInfoListPtr archiveFileVector_;
    LKSPCriticalSection* criticalSection_ = nullptr;
    std::deque<RetryItem> retryQueue_;
    std::shared_ptr<LostChainList> lostChains_;
};
