// The found-file lists of the FAT12/16/32 analyser, by rescue level, its
// lost chains, and the copy of the listed files into the archive.
//
// Claims are first come, first served: a cluster claimed by an earlier step
// (in the use table) makes every later find that needs it fail, so the order
// of the steps is the order of trust. The skip table handed to the
// controller gets only the clusters of finds through the FAT (state 0);
// lost chains and contiguous finds stay open to the signature search.
#include <algorithm>
#include <new>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspfatrescue/stdfatrescue.h"

namespace {
constexpr const char* kSource = "stdfatrescue";
constexpr uint32_t kLineEntryRecordMemory = 1931;
constexpr uint32_t kLineLostChainMemory = 2146;
constexpr uint32_t kLineLevel2Memory = 2189;
constexpr uint32_t kLineLevel1Memory = 2313;

constexpr const char* kLostChainName = ".DAT";
}  // namespace

void StdFATRescue::PredecessorIndex::build(const FATData* fat, std::vector<uint32_t> asked)
{
    pointed_.reset();
    std::sort(asked.begin(), asked.end());
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    const uint32_t count = fat ? fat->getEntryCount() : 0;
    // Most entries point to no cluster asked about: a filter on the low bits
    // of the asked clusters turns them away before any search.
    constexpr uint32_t kFilterBits = 1u << 16;
    std::vector<bool> filter(kFilterBits, false);
    for (const uint32_t cluster : asked) filter[cluster % kFilterBits] = true;
    std::vector<bool> found(asked.size(), false);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t value = fat->getEntry(i);
        if (value >= count || !filter[value % kFilterBits]) continue;
        const auto at = std::lower_bound(asked.begin(), asked.end(), value);
        if (at != asked.end() && *at == value) found[static_cast<size_t>(at - asked.begin())] = true;
    }
    auto pointed = std::make_shared<std::vector<uint32_t>>();
    for (size_t k = 0; k < asked.size(); ++k)
        if (found[k]) pointed->push_back(asked[k]);
    pointed_ = std::move(pointed);
}

void StdFATRescue::buildPredecessorIndexes()
{
    std::vector<uint32_t> firstClusters;
    for (const DirectoryBufferPtr& buffer : *directoryList_)
        for (size_t i = 0; i < buffer->entryCount(); ++i)
            firstClusters.push_back(FatDirectoryEntry::decode(buffer->entry(i)).firstCluster(geometry_.isFat32()));
    const FATDataPtr first = getValidFATData(GET_FATDATA_FIRST);
    const FATDataPtr second = getValidFATData(GET_FATDATA_NEXT);
    if (first && second && second->sameEntriesAs(*first)) {
        firstCopyPredecessors_.build(first.get(), std::move(firstClusters));
        secondCopyPredecessors_ = firstCopyPredecessors_;
        return;
    }
    firstCopyPredecessors_.build(first.get(), firstClusters);
    secondCopyPredecessors_.build(second.get(), std::move(firstClusters));
}

void StdFATRescue::makeLevel4FileList()
{
    searchDirectoryClusters();
    addDirectoryEntryFiles(1, FatEntryEvaluator::kLiveEntries, FOUND_FAT_LIVE);
    addLostChainFiles();
    addDirectoryEntryFiles(0, FatEntryEvaluator::kLiveEntries, FOUND_FAT_CONTIGUOUS);
    addDirectoryEntryFiles(0, FatEntryEvaluator::kDeletedEntries, FOUND_FAT_CONTIGUOUS);
}

void StdFATRescue::makeLevel3FileList()
{
    searchDirectoryClusters();
    addDirectoryEntryFiles(0, FatEntryEvaluator::kLiveEntries, FOUND_FAT_CONTIGUOUS);
    addDirectoryEntryFiles(0, FatEntryEvaluator::kDeletedEntries, FOUND_FAT_CONTIGUOUS);
}

// The tree held no acceptable file entry: only directories that the scan of
// the data area finds are listed, then what the FAT still holds.
void StdFATRescue::makeLevel2FileList()
{
    try {
        directoryList_ = std::make_shared<DirectoryBufferList>();
        searchDirectoryClusters();
        if (directoryList_->empty()) {
            addLostChainFiles();
            return;
        }
        addDirectoryEntryFiles(1, FatEntryEvaluator::kLiveEntries, FOUND_FAT_LIVE);
        addLostChainFiles();
        addDirectoryEntryFiles(0, FatEntryEvaluator::kLiveEntries, FOUND_FAT_CONTIGUOUS);
        addDirectoryEntryFiles(0, FatEntryEvaluator::kDeletedEntries, FOUND_FAT_CONTIGUOUS);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineLevel2Memory);
    }
}

void StdFATRescue::makeLevel1FileList()
{
    try {
        directoryList_ = std::make_shared<DirectoryBufferList>();
        searchDirectoryClusters();
        if (directoryList_->empty()) return;
        addDirectoryEntryFiles(0, FatEntryEvaluator::kLiveEntries, FOUND_FAT_SCANNED);
        addDirectoryEntryFiles(0, FatEntryEvaluator::kDeletedEntries, FOUND_FAT_SCANNED);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineLevel1Memory);
    }
}

void StdFATRescue::addDirectoryEntryFiles(int useFAT, int mode, uint32_t foundState)
{
    if (cancelled()) return;
    entryEvaluator_->clearLongName();
    if (useFAT) buildPredecessorIndexes();
    try {
        for (const DirectoryBufferPtr& buffer : *directoryList_) {
            if (cancelled()) return;
            for (size_t i = 0; i < buffer->entryCount(); ++i) {
                if (cancelled()) return;
                const FatEntryBytes entry = buffer->entry(i);
                if (entryEvaluator_->checkDirectoryEntry(entry, mode) != 1) continue;
                const FatDirectoryEntry decoded = FatDirectoryEntry::decode(entry);
                const uint32_t first = decoded.firstCluster(geometry_.isFat32());
                auto clusters = std::make_shared<ClusterList>();
                if (!makeClusterList(decoded.fileSize, first, useFAT, clusters.get())) continue;
                bool contested = false;
                if (!claimClusters(*clusters)) {
                    // Two deleted files taken as consecutive clusters that
                    // overlap: one of them was fragmented. The later one is
                    // kept, hidden and claiming nothing, so that the plug-in
                    // check of the finds can tell which of the two holds the
                    // clusters; otherwise it stays hidden, as if dropped.
                    if (useFAT || mode != FatEntryEvaluator::kDeletedEntries ||
                        !overlapsOnlyConsecutiveFinds(*clusters))
                        continue;
                    contested = true;
                } else if (!useFAT) {
                    if (!clusters->empty()) consecutiveClaims_.add(clusters->front(), clusters->size());
                }
                if (foundState == FOUND_FAT_LIVE) skipFATTableInfo_->SetFATSkipTable(*clusters, 1);

                const std::string shortName = listedShortName(entry);
                const std::string longName = entryEvaluator_->getLongFileName();
                entryEvaluator_->clearLongName();
                auto record = std::make_shared<ARCHIVE_FILE_INFO>(FindNames{shortName, longName}, decoded.fileSize,
                                                                  foundState, ClusterPlace{first}, std::move(clusters));
                if (contested) record->hide();
                appendRecord(record);
            }
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineEntryRecordMemory);
    }
    releasePredecessorIndexes();
}

// The clusters of a file of `fileSize` bytes from `firstCluster`: along the
// FAT chain with `useFAT` (it must start a chain and end with an end mark
// exactly where the size ends), else consecutive. 1 when the list was made,
// 0 (and an empty list) when not.
int StdFATRescue::makeClusterList(uint32_t fileSize, uint32_t firstCluster, int useFAT, std::vector<uint32_t>* clusters)
{
    clusters->clear();
    const auto fail = [clusters] {
        clusters->clear();
        return 0;
    };
    const FATDataPtr firstCopy = getValidFATData(GET_FATDATA_FIRST);
    const FATDataPtr secondCopy = getValidFATData(GET_FATDATA_NEXT);
    const FATData* current = firstCopy.get();
    if (useFAT) {
        if (!firstCopy || !secondCopy) return fail();
        bool startsChain = false;
        if (firstCopy->isUsedOrEnd(firstCluster)) {
            startsChain = firstCopy->isValid() && firstCluster <= firstCopy->getEntryCount() &&
                          !firstCopyPredecessors_.pointedTo(firstCluster);
        } else if (secondCopy->isUsedOrEnd(firstCluster)) {
            current = secondCopy.get();
        } else {
            return fail();
        }
        if (!startsChain && !(secondCopy->isValid() && firstCluster <= secondCopy->getEntryCount() &&
                              !secondCopyPredecessors_.pointedTo(firstCluster)))
            return fail();
    }
    if (fileSize == 0) return 1;
    const uint64_t clusterBytes = geometry_.clusterBytes();
    if (clusterBytes == 0) return fail();
    const uint64_t needed = (uint64_t{fileSize} + clusterBytes - 1) / clusterBytes;

    if (!useFAT) {
        if (firstCluster > lastCluster_ || needed - 1 > lastCluster_ - firstCluster) return fail();
        clusters->reserve(needed);
        for (uint64_t i = 0; i < needed; ++i) clusters->push_back(static_cast<uint32_t>(firstCluster + i));
        return 1;
    }
    // The chain is read from the copy that holds its start; the first copy
    // hands over to the second where one of its entries links past the card.
    FATData::ChainRules rules;
    rules.lastCluster = lastCluster_;
    rules.maxClusters = needed;
    rules.fallback = current == firstCopy.get() ? secondCopy.get() : nullptr;
    const FATData::ChainEnd end = current->followChain(*clusters, firstCluster, rules);
    if (end != FATData::ChainEnd::EndMark || clusters->size() != needed) return fail();
    return 1;
}

// Claims every cluster of the list in the use table, or none when any of
// them is claimed already (or appears twice in the list: its second
// occurrence finds the claim of its first).
bool StdFATRescue::claimClusters(const ClusterList& clusters)
{
    size_t taken = 0;
    for (; taken < clusters.size(); ++taken) {
        const uint32_t cluster = clusters[taken];
        if (cluster >= clusterUseTable_.size() || clusterUseTable_[cluster]) break;
        clusterUseTable_[cluster] = true;
    }
    const bool claimed = taken == clusters.size();
    if (!claimed)
        for (size_t i = 0; i < taken; ++i) clusterUseTable_[clusters[i]] = false;
    if (claimed) claimedClusters_ += static_cast<uint32_t>(clusters.size());
    return claimed;
}

bool StdFATRescue::overlapsOnlyConsecutiveFinds(const ClusterList& clusters) const
{
    return std::all_of(clusters.begin(), clusters.end(), [&](uint32_t cluster) {
        return cluster < clusterUseTable_.size() &&
               (!clusterUseTable_[cluster] || consecutiveClaims_.covers(cluster, 1));
    });
}

void StdFATRescue::addLostChainFiles()
{
    if (cancelled()) return;
    const FATDataPtr fat = getValidFATData(GET_FATDATA_FIRST);
    if (!fat) return;
    try {
        // Chains are claimed here in order, each up to the clusters claimed
        // before it.
        LostChainList chains;
        fat->findLostChains(chains, lastCluster_, clusterUseTable_);
        for (std::shared_ptr<ClusterList>& chain : chains) {
            if (!chain) continue;
            *chain = unclaimedChainHead(*chain, [&](uint32_t cluster) {
                return cluster >= clusterUseTable_.size() || clusterUseTable_[cluster];
            });
            if (chain->empty() || !claimClusters(*chain)) chain.reset();
        }
        const uint64_t clusterBytes = geometry_.clusterBytes();
        for (const std::shared_ptr<ClusterList>& chain : chains) {
            if (cancelled()) return;
            if (!chain || chain->empty()) continue;
            if (chain->size() == 1) {
                // A lone cluster that begins like a directory is a lost
                // directory, not a file.
                const DirectoryBufferPtr cluster =
                    readDirectoryBuffer(geometry_.clusterLBA(chain->front()), geometry_.sectorsPerCluster);
                if (cluster && isDirectoryCluster(cluster->clusterBuffer(), 0, 0)) continue;
            }
            appendRecord(std::make_shared<ARCHIVE_FILE_INFO>(FindNames{kLostChainName}, chain->size() * clusterBytes,
                                                             FOUND_FAT_LOST_CHAIN, ClusterPlace{chain->front()},
                                                             chain));
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineLostChainMemory);
    }
}
