// One decoded copy of a file allocation table (FAT12, FAT16, FAT32 or exFAT),
// its validity tests and the search for lost cluster chains.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "lkspfatrescue/fatentrytable.h"
#include "lkspcommon/lkspexport.h"
#include "lkspfatrescue/partitiontype.h"

// Which copy a selection among the FAT copies returns. Every non-zero value
// acts as GET_FATDATA_NEXT.
enum GET_FATDATA : int {
    GET_FATDATA_FIRST = 0,  // the first valid copy
    GET_FATDATA_NEXT = 1,   // the first valid copy after the first valid one
};

using LostChainList = std::vector<std::shared_ptr<ClusterList>>;

// The clusters of a lost chain that a list may still take: those before the
// first cluster `claimed` answers true for. The search tests only a chain's
// head against the claims, and two heads may share a tail: a chain that runs
// into clusters claimed before (a tail an earlier chain took, or a cross-link
// into a file) keeps its head up to there as a lost chain of its own, so that
// no cluster is listed twice and none is dropped.
template <typename Claimed>
ClusterList unclaimedChainHead(const ClusterList& chain, Claimed claimed)
{
    ClusterList head;
    for (const uint32_t cluster : chain) {
        if (claimed(cluster)) break;
        head.push_back(cluster);
    }
    return head;
}

class LKSP_FAT_EXPORT FATData {
public:
    FATData();
    virtual ~FATData();
    FATData(const FATData&) = delete;
    FATData& operator=(const FATData&) = delete;

    // Decodes `bytes` bytes of a raw FAT of the given type; entries are kept
    // as their low 12, 16 or 28 bits. An unknown type raises code 13 and
    // leaves the copy empty. Entries past the highest cluster number the
    // type can express are not decoded, so a FAT size read from a damaged
    // card cannot make the table larger than the type allows. With a `twin`
    // (another copy of the same FAT, already loaded), a copy whose entries
    // all equal the twin's shares the twin's entries instead of holding its
    // own: the second FAT copy of a card then costs no memory.
    void load(const uint8_t* raw, uint32_t bytes, uint32_t type, const FATData* twin = nullptr);
    // Fills `length` bytes of the raw FAT from byte `offset` into `into`;
    // false when they cannot be had.
    using RawReader = std::function<bool(uint32_t offset, uint32_t length, uint8_t* into)>;
    // The raw FAT is asked for in runs of this many bytes, in order (the
    // last run may be shorter): whole sectors of every sector size, and
    // whole entries of every type.
    static constexpr uint32_t kLoadRunBytes = 3 * 1024 * 1024;
    // As load, with the raw FAT of `bytes` bytes read run by run through
    // `read`, so that it is never held whole. When a read fails, no more is
    // read, every entry is 0 and the result is false; the same when the
    // entries pass the limit of setWholeEntryLimit.
    bool loadInRuns(uint32_t bytes, uint32_t type, const RawReader& read, const FATData* twin = nullptr);
    // The entries `load` decodes from a FAT of `bytes` bytes; code 13 for an
    // unknown type.
    static uint32_t countEntries(uint32_t bytes, uint32_t type);
    // The largest FAT, in bytes, whose entries a type can address; callers
    // bound the FAT size read from a boot sector by it before they size a
    // read. Code 13 for an unknown type.
    static uint32_t maxFATBytes(uint32_t type);

    // The most memory the entries of a later load may take when they cannot
    // be packed (see FatEntryTable: most of them neither free, nor a link to
    // the next cluster, nor an end mark). A FAT past it is so damaged, on a
    // card with so many clusters, that it is taken for unreadable rather
    // than let the rescue's memory grow with it.
    void setWholeEntryLimit(uint64_t bytes) { wholeEntryLimit_ = bytes; }

    // Drops the entries; the type stays.
    void clear();
    // Copies type and entries into `target` (not the cancel flag). Loaded
    // entries never change, so the two share them; a later load or clear of
    // either leaves the other as it was.
    void copyTo(FATData& target) const;

    // Whether every entry reads as `other`'s because the two share them (a
    // copy, or a twin loaded equal).
    bool sameEntriesAs(const FATData& other) const
    {
        return entries_ == other.entries_ && entryCount_ == other.entryCount_ && valid_ == other.valid_;
    }

    uint32_t getFileSystemType() const { return fileSystemType_; }
    uint32_t getEntryCount() const { return entryCount_; }
    // The entry of a valid copy, 0 for an invalid copy or an index past the end.
    uint32_t getEntry(uint32_t index) const;

    // 1 when entry 0 holds the media mark for the media descriptor 0xF8 and
    // entry 1 has the end-of-chain bits of the type.
    int isValid() const;
    // 1 when the copy holds enough chain marks among clusters 2 and up to be
    // worth following: end marks and links to clusters 2..lastCluster.
    int hasUsedChains(uint32_t lastCluster) const;
    // 1 when the cluster is in use: its entry is neither free (0) nor 1.
    int isUsedOrEnd(uint32_t index) const;
    // 1 when the entry is exactly the end mark of the type.
    int isEndOfChain(uint32_t index) const;
    // 1 when the entry of cluster `index` (2 and up) links on: it is none of
    // free, 1, the media mark and the end mark (a bad-cluster mark counts).
    int isChainLink(uint32_t index) const;

    // How a followed chain ended.
    enum class ChainEnd { EndMark, Broken, Cancelled };
    // What a chain may do while it is followed.
    struct ChainRules {
        uint32_t lastCluster = 0;  // a cluster past it breaks the chain
        // A chain that reaches this many clusters without its end mark breaks.
        uint64_t maxClusters = UINT64_MAX;
        // Read instead of this copy from the first entry of this copy that
        // links past lastCluster on; null for none.
        const FATData* fallback = nullptr;
        // Polled after each cluster; null for none.
        const std::atomic<int>* cancel = nullptr;
    };
    // Appends the chain from `first` to `out`, each cluster once, up to and
    // including the cluster whose entry is the end mark. The chain breaks at
    // a cluster below 2 or past lastCluster, at a cluster that is free or 1,
    // at a cluster met before (a loop) and at maxClusters; what was appended
    // until then stays in `out`.
    ChainEnd followChain(ClusterList& out, uint32_t first, const ChainRules& rules) const;

    // Appends every lost chain to `chains`: a chain whose head is a used
    // cluster below `limit` that no FAT entry points to and that `claimed`
    // does not hold, and that runs through used clusters without a loop to an
    // exact end mark. Heads are searched only below the size of `claimed`
    // (one flag per cluster, only read). Two chains may share a tail. Stops
    // early when the cancel flag is set (chains already found stay). Out of
    // memory raises code 8.
    void findLostChains(LostChainList& chains, uint32_t limit, const std::vector<bool>& claimed) const;

    // Set from another thread to stop a running search.
    void setCancel(int cancel) { cancel_.store(cancel, std::memory_order_relaxed); }
    int getCancel() const { return cancel_.load(std::memory_order_relaxed); }

private:
    bool cancelled() const { return getCancel() != 0; }
    // false when the entries passed the whole-entry limit (nothing is kept).
    template <typename Decode>
    bool decodeEntries(uint32_t count, uint32_t endMark, const FATData* twin, Decode decode);
    int computeValid() const;

    uint32_t fileSystemType_ = 0;
    uint32_t entryCount_ = 0;
    // index = cluster number; shared with copies and equal twins, never
    // changed once loaded; null while empty.
    std::shared_ptr<const FatEntryTable> entries_;
    int valid_ = 0;  // isValid, worked out once per load
    uint64_t wholeEntryLimit_ = UINT64_MAX;
    std::atomic<int> cancel_{0};
};

using FATDataPtr = std::shared_ptr<FATData>;
using FATDataList = std::vector<FATDataPtr>;
using FATDataListPtr = std::shared_ptr<FATDataList>;

// The copy a selector picks among FAT copies in card order: the first valid
// copy (GET_FATDATA_FIRST) or the first valid one after it (any other value);
// when there is no such copy, the last copy of the list. Empty for an empty
// or missing list.
FATDataPtr selectFATData(const FATDataListPtr& list, GET_FATDATA which);
