/*
 * Holds private deep copies of a volume's FATs, converts between clusters and LBAs, and keeps one
 * skip flag per cluster. The flags are packed into atomic words sized from the first FAT copy, so
 * threads can set and test them without a lock. A running count of flagged clusters is kept in
 * step with the bits.
 */
#include "lkspfatrescue/fattableinfo.h"

#include <new>

#include "lkspcommon/lkexception.h"

namespace {
constexpr const char* kSource = "fattableinfo";
constexpr uint32_t kLineCopyMemory = 30;
}  // namespace

FATTableInfo::FATTableInfo(const FATDataListPtr& fatDataList, uint64_t dataStartLBA, uint32_t sectorsPerCluster,
                           uint32_t bytesPerSector)
    : clusters_{dataStartLBA, sectorsPerCluster}, bytesPerSector_(bytesPerSector)
{
    copyFATData(fatDataList);
}

FATTableInfo::FATTableInfo(const FATTableInfo& other)
    : clusters_(other.clusters_), bytesPerSector_(other.bytesPerSector_)
{
    copyFATData(other.fatDataList_);
    // Both tables are sized from copies of the same FAT, so they match.
    uint32_t flagged = 0;
    // The count is rebuilt from the words just copied, not taken from the other table, so it
    // matches these bits even if another thread is flagging clusters there.
    for (size_t word = 0; word < skipTable_.size(); ++word) {
        const uint64_t flags = other.skipTable_[word].load(std::memory_order_relaxed);
        skipTable_[word].store(flags, std::memory_order_relaxed);
        flagged += static_cast<uint32_t>(__builtin_popcountll(flags));
    }
    flaggedCount_.store(flagged, std::memory_order_relaxed);
}

FATTableInfo::~FATTableInfo() = default;

void FATTableInfo::copyFATData(const FATDataListPtr& source)
{
    // Without a source the skip table stays empty.
    if (!source || source->empty()) return;
    try {
        auto copies = std::make_shared<FATDataList>();
        copies->reserve(source->size());
        for (const FATDataPtr& original : *source) {
            auto copy = std::make_shared<FATData>();
            if (original) original->copyTo(*copy);  // a missing copy stays empty, hence invalid
            copies->push_back(std::move(copy));
        }
        fatDataList_ = std::move(copies);
        // Needs fatDataList_ assigned first, because getFATData reads it.
        fatEntryCount_ = getFATData(GET_FATDATA_FIRST)->getEntryCount();
        // Rounds up so a partly used last word exists: at 64 flags a word, 100 entries take 163 /
        // 64 = 2 words. Atomics cannot be moved, so a new vector replaces the old one instead of a
        // resize.
        skipTable_ = std::vector<FlagWord>((size_t{fatEntryCount_} + kFlagBits - 1) / kFlagBits);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineCopyMemory);
    }
}

FATDataPtr FATTableInfo::getFATData(GET_FATDATA which) const { return selectFATData(fatDataList_, which); }

uint64_t FATTableInfo::convertClusterToLBA(uint32_t cluster) const { return clusters_.clusterLBA(cluster); }

uint32_t FATTableInfo::convertLBAToCluster(uint64_t lba) const
{
    if (lba < clusters_.clusterHeapLBA) return 0;
    return clusters_.clusterOf(lba);
}

int FATTableInfo::isSkipAnalyzeCluster(uint32_t cluster) const
{
    // Clusters beyond the FAT count as flagged, which also keeps the index inside the table.
    if (cluster >= fatEntryCount_) return 1;
    return static_cast<int>(skipTable_[cluster / kFlagBits].load(std::memory_order_relaxed) >> (cluster % kFlagBits) &
                            1);
}

int FATTableInfo::isSkipAnalyzeCluster(const std::vector<uint32_t>& clusters) const
{
    // An empty list counts as skipped, and one flagged cluster is enough to skip the whole list.
    if (clusters.empty()) return 1;
    for (const uint32_t cluster : clusters)
        if (isSkipAnalyzeCluster(cluster)) return 1;
    return 0;
}

void FATTableInfo::GetFATSkipTable(std::vector<bool>& table) const
{
    table.resize(fatEntryCount_);
    for (uint32_t cluster = 0; cluster < fatEntryCount_; ++cluster) table[cluster] = isSkipAnalyzeCluster(cluster) != 0;
}

void FATTableInfo::SetFATSkipTable(const std::vector<uint32_t>& clusters, int flag)
{
    for (const uint32_t cluster : clusters) SetFATSkipTable(cluster, flag);
}

void FATTableInfo::SetFATSkipTable(uint32_t cluster, int flag)
{
    if (cluster >= fatEntryCount_) return;
    const bool value = flag != 0;
    const uint64_t bit = uint64_t{1} << (cluster % kFlagBits);
    FlagWord& word = skipTable_[cluster / kFlagBits];
    // Both calls return the word as it was before, so when two threads set the same bit only one
    // sees it change.
    const uint64_t before =
        value ? word.fetch_or(bit, std::memory_order_relaxed) : word.fetch_and(~bit, std::memory_order_relaxed);
    // Flagging a cluster twice must not count it twice.
    if (((before & bit) != 0) == value) return;
    if (value)
        flaggedCount_.fetch_add(1, std::memory_order_relaxed);
    else
        flaggedCount_.fetch_sub(1, std::memory_order_relaxed);
}
