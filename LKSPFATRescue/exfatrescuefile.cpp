/*
 * Turns directory entry sets, the FAT and the allocation bitmap into found-file records, in an
 * order of passes that depends on the rescue level. Each pass works out a find's clusters, drops
 * the find if they are already claimed, then claims them and appends a record, so an earlier pass
 * wins over a later one. Claims go into a copy of the skip table made at the start of the run.
 * Entry sets that fail a test may wait in a retry queue, which is drained under looser rules
 * before the next pass begins. Cancelling stops the passes and leaves the records made so far.
 */
#include "lkspfatrescue/exfatrescuefile.h"

#include <algorithm>

#include "nameconversion.h"

namespace {
constexpr const char* kLostChainName = ".DAT";

// The lenient stage is not counted here: it still runs the entry check and can still queue a set
// for one of these two later stages.
bool isRetry(E_EXEC_FES_RESCUE_LEVEL pass) { return pass == FES_RETRY_CLUSTERS || pass == FES_RETRY_NO_BITMAP; }

// The state follows the flags of the pass, not the route one file took: a set without a FAT chain
// gets a FAT state too when the pass uses the FAT.
uint32_t entryFoundState(bool useFAT, bool checkBitmap)
{
    if (useFAT) return checkBitmap ? FOUND_EXFAT_FAT_BITMAP : FOUND_EXFAT_FAT;
    return checkBitmap ? FOUND_EXFAT_BITMAP_NO_FAT : FOUND_EXFAT_NO_FAT;
}
}  // namespace

CExFATRescueFile::CExFATRescueFile(FATDataPtr fatData, const ExFatVolumeGeometry& geometry,
                                   const std::atomic<int>& cancel)
    : fatData_(std::move(fatData)), geometry_(geometry), cancel_(cancel)
{
}

uint32_t CExFATRescueFile::clusterBytes() const { return geometry_.clusterBytes(); }

int CExFATRescueFile::isClusterCountMatching(uint64_t count, uint64_t length) const
{
    const uint32_t bytes = clusterBytes();
    // Rounds up without adding to the length first, which could overflow for lengths near 2^64.
    // With 4096-byte clusters, 10000 bytes give 2 plus 1 for the remainder, so 3. An unknown
    // cluster size of 0 gives 0 instead of a division by zero.
    const uint64_t needed = bytes == 0 ? 0 : length / bytes + (length % bytes != 0);
    return count == needed ? 1 : 0;
}

int CExFATRescueFile::getClusterList(ClusterList& out, uint32_t firstCluster, uint64_t length, int useFatChain,
                                     int checkCount)
{
    const uint32_t bytes = clusterBytes();
    const uint64_t expected = bytes == 0 ? 0 : length / bytes + (length % bytes != 0);
    out.clear();
    int ok = 1;
    if (useFatChain == 0) {
        // A length read from a card may claim far more than the card holds
        // (a stale entry of 2^60 bytes): such a run is refused before any
        // list is made for it.
        const uint64_t available =
            (firstCluster >= 2 && firstCluster <= lastCluster_) ? uint64_t{lastCluster_} - firstCluster + 1 : 0;
        // With a last cluster of 100 and a first cluster of 98, three clusters are available: a
        // run of 3 passes and a run of 4 is refused. A first cluster outside the range leaves 0
        // available. A length of 0 passes with an empty list, which makeEntryClusterList turns
        // down at its end.
        if (expected > available) return 0;
        out.reserve(expected);
        for (uint64_t i = 0; i < expected; ++i) out.push_back(static_cast<uint32_t>(firstCluster + i));
    } else {
        if (!fatData_ || cancelled()) return 0;
        FATData::ChainRules rules;
        rules.lastCluster = lastCluster_;
        rules.cancel = &cancel_;
        const FATData::ChainEnd end = fatData_->followChain(out, firstCluster, rules);
        if (end == FATData::ChainEnd::Cancelled) return 0;
        // Only a chain that reaches its end mark counts as a success; a chain that stops in
        // another way returns 0.
        ok = end == FATData::ChainEnd::EndMark ? 1 : 0;
    }
    if (checkCount && out.size() != expected) ok = 0;
    return ok;
}

void CExFATRescueFile::makeArchiveFileList(E_RESCUE_LEVEL level, const ArchiveFileInfoListPtr& list,
                                           const std::shared_ptr<AllocationBitmapData>& bitmap,
                                           const EntrySetListPtr& liveSets, const EntrySetListPtr& deletedSets,
                                           const std::shared_ptr<FATTableInfo>& skipTable, LKSPCriticalSection& lock)
{
    archiveFileVector_ = list;
    allocationBitmap_ = bitmap;
    liveEntrySets_ = liveSets;
    deletedEntrySets_ = deletedSets;
    skipFATTableInfo_ = skipTable;
    // Only the address is kept, so the lock must outlive the passes, which append through it.
    criticalSection_ = &lock;
    claimTableInfo_ = skipTable ? std::make_shared<FATTableInfo>(*skipTable) : nullptr;
    retryQueue_.clear();
    // The lost chains are cached for one run; keeping them would carry over chains found with an
    // earlier run's claims.
    lostChains_.reset();
    runPasses(level);
}

void CExFATRescueFile::runPasses(E_RESCUE_LEVEL level)
{
    const EntrySetListPtr& live = liveEntrySets_;
    const EntrySetListPtr& deleted = deletedEntrySets_;
    // Retries run straight after their own pass and with its flags, so a retried live file claims
    // its clusters before any deleted one is tried.
    const auto pass = [&](const EntrySetListPtr& sets, bool useFAT, bool checkBitmap, E_EXEC_FES_RESCUE_LEVEL first) {
        entryPass(sets, useFAT, checkBitmap, first);
        retryPass(useFAT, checkBitmap);
    };
    switch (level) {
    case RESCUE_LEVEL_EXFAT_FAT: lostChainPass(false); break;
    case RESCUE_LEVEL_EXFAT_DIRECTORY:
        // Without a FAT, every set is read as consecutive clusters. That is what a set without a
        // FAT chain declares, so those claim first; for the others it is an assumption.
        pass(live, false, false, FES_PASS_NO_FAT_CHAIN);
        pass(live, false, false, FES_PASS_FAT_CHAIN);
        pass(deleted, false, false, FES_PASS_NO_FAT_CHAIN);
        pass(deleted, false, false, FES_PASS_FAT_CHAIN);
        break;
    case RESCUE_LEVEL_EXFAT_DIRECTORY_FAT:
        pass(live, true, false, FES_PASS_FAT);
        pass(deleted, true, false, FES_PASS_DELETED);
        lostChainPass(false);
        break;
    case RESCUE_LEVEL_EXFAT_BITMAP: bitmapClusterPass(); break;
    case RESCUE_LEVEL_EXFAT_FAT_BITMAP:
        // Chains that the bitmap confirms claim their clusters before the unconfirmed ones.
        lostChainPass(true);
        lostChainPass(false);
        bitmapClusterPass();
        break;
    case RESCUE_LEVEL_EXFAT_DIRECTORY_BITMAP:
        pass(live, false, true, FES_PASS_BITMAP);
        // Deleting a file frees its clusters in the bitmap, so deleted sets are not tested against
        // it.
        pass(deleted, false, false, FES_PASS_DELETED);
        bitmapClusterPass();
        break;
    case RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP:
        pass(live, true, true, FES_PASS_FAT_BITMAP);
        lostChainPass(true);
        pass(deleted, true, false, FES_PASS_FAT);
        lostChainPass(false);
        bitmapClusterPass();
        break;
    default: break;
    }
}

void CExFATRescueFile::entryPass(const EntrySetListPtr& sets, bool useFAT, bool checkBitmap,
                                 E_EXEC_FES_RESCUE_LEVEL pass)
{
    if (!sets) return;
    for (const EntrySetPtr& set : *sets) {
        if (cancelled()) return;
        if (!set) continue;
        if (pass == FES_PASS_NO_FAT_CHAIN && set->isUsingFatChain() == 1) continue;
        if (pass == FES_PASS_FAT_CHAIN && set->isUsingFatChain() == 0) continue;
        ClusterList clusters;
        if (!makeEntryClusterList(set, clusters, useFAT, checkBitmap, pass)) continue;
        claimTableInfo_->SetFATSkipTable(clusters, 1);
        // In a pass that uses both FAT and bitmap, first-try finds are marked in the skip table
        // itself as well; retried finds are marked in the claim table only.
        if (useFAT && checkBitmap) skipFATTableInfo_->SetFATSkipTable(clusters, 1);
        addEntryRecord(*set, std::move(clusters), useFAT, checkBitmap);
    }
}

void CExFATRescueFile::retryPass(bool useFAT, bool checkBitmap)
{
    while (!retryQueue_.empty() && !cancelled()) {
        // The item is copied because pop_front destroys the queue's own element.
        const RetryItem item = retryQueue_.front();
        retryQueue_.pop_front();
        ClusterList clusters;
        if (!makeEntryClusterList(item.second, clusters, useFAT, checkBitmap, item.first)) continue;
        claimTableInfo_->SetFATSkipTable(clusters, 1);
        addEntryRecord(*item.second, std::move(clusters), useFAT, checkBitmap);
    }
}

void CExFATRescueFile::queueRetry(E_EXEC_FES_RESCUE_LEVEL current, E_EXEC_FES_RESCUE_LEVEL next, const EntrySetPtr& set)
{
    // A set can only move to a higher stage, so it is retried a limited number of times and the
    // queue runs empty. A set that is still inconsistent in the lenient stage is dropped here.
    if (next <= current) return;
    retryQueue_.emplace_back(next, set);
}

int CExFATRescueFile::makeEntryClusterList(const EntrySetPtr& entrySet, ClusterList& out, bool useFAT, bool checkBitmap,
                                           E_EXEC_FES_RESCUE_LEVEL pass)
{
    if (!skipFATTableInfo_) return 0;
    DirectoryEntryDataControlEx& set = *entrySet;
    // Sets in these stages were accepted by the entry check before they were queued, so it is not
    // repeated.
    if (!isRetry(pass)) {
        const uint32_t verdict = set.checkEntrySet(pass == FES_RETRY_LENIENT ? 1 : 0);
        if (verdict == DirectoryEntryDataControlEx::kInconsistent) {
            queueRetry(pass, FES_RETRY_LENIENT, entrySet);
            return 0;
        }
        if (verdict != DirectoryEntryDataControlEx::kAccepted) return 0;
    }
    const uint64_t length = set.getDataLength();
    const uint32_t first = set.getFirstCluster();

    if (useFAT && set.isUsingFatChain() == 1) {
        if (!getClusterList(out, first, length, 1, 0)) {
            if (!isRetry(pass)) {
                queueRetry(pass, FES_RETRY_CLUSTERS, entrySet);
                return 0;
            }
            // Only a retry may replace a broken chain with consecutive clusters, so sets with
            // intact chains get to claim first.
            if (!getClusterList(out, first, length, 0, 0)) return 0;
        }
        // For example, 10000 bytes in 4096-byte clusters need 3. A chain of 5 is queued first; on
        // the retry, a file either falls back to 3 consecutive clusters or keeps the chain and
        // gets a length of 20480.
        if (!isClusterCountMatching(out.size(), length)) {
            if (!isRetry(pass)) {
                queueRetry(pass, FES_RETRY_CLUSTERS, entrySet);
                return 0;
            }
            if (set.entryType() == ExFatEntryType::File && !mayBeLiveChain(out)) {
                // A chain that runs on through clusters the bitmap marks free,
                // or through another find's clusters, is not this file's (a
                // FAT whose entries all link to the next cluster, say): the
                // length stands, and the clusters are taken as consecutive.
                if (!getClusterList(out, first, length, 0, 0)) return 0;
            } else {
                // The chain is trusted over the length: the record's size
                // becomes what the chain holds.
                set.setDataLength(uint64_t{out.size()} * clusterBytes());
            }
        }
    } else if (!getClusterList(out, first, length, 0, 0)) {
        return 0;
    }

    // A missing bitmap counts as a failed test. The set then returns in the stage that skips this
    // test, where its clusters are worked out anew.
    if (checkBitmap && pass != FES_RETRY_NO_BITMAP && !(allocationBitmap_ && allocationBitmap_->areAllAllocated(out))) {
        queueRetry(pass, FES_RETRY_NO_BITMAP, entrySet);
        return 0;
    }
    // An empty list is refused as well, so a zero-length file gets no record.
    if (out.empty() || isClaimed(out)) return 0;
    return 1;
}

bool CExFATRescueFile::isClaimed(const ClusterList& clusters) const
{
    return claimTableInfo_->isSkipAnalyzeCluster(clusters) != 0;
}

bool CExFATRescueFile::mayBeLiveChain(const ClusterList& clusters) const
{
    // Without a bitmap, the claims alone decide.
    return !(allocationBitmap_ && !allocationBitmap_->areAllAllocated(clusters)) && !isClaimed(clusters);
}

// Follows the chain from an allocated cluster and stores the answer for each cluster passed, so
// later calls stop at the first known one. If 5 links to 6, 6 to 7, and 7 to a free cluster 8,
// then 5, 6 and 7 are all marked as reaching free space. The caller must supply a bitmap, a FAT
// and an array with a slot for each number up to the last cluster.
bool CExFATRescueFile::runsIntoFreeClusters(uint32_t cluster, std::vector<uint8_t>& walked) const
{
    enum : uint8_t { kUnknown, kStaysAllocated, kReachesFree, kOnThisWalk };
    std::vector<uint32_t> path;
    uint8_t answer = kStaysAllocated;
    for (uint32_t at = cluster;;) {
        if (walked[at] == kStaysAllocated || walked[at] == kReachesFree) {
            answer = walked[at];
            break;
        }
        // A loop, an end mark or a link off the card: not this test's to judge.
        if (walked[at] == kOnThisWalk || !fatData_->isChainLink(at)) break;
        // Marked before the link is followed, so a chain that returns to this cluster ends the
        // walk instead of circling.
        walked[at] = kOnThisWalk;
        path.push_back(at);
        const uint32_t next = fatData_->getEntry(at);
        if (next < 2 || next > lastCluster_) break;
        if (!allocationBitmap_->isAllocated(next)) {
            answer = kReachesFree;
            break;
        }
        at = next;
    }
    // Replaces the temporary mark on the whole path, so no later call meets it.
    for (const uint32_t passed : path) walked[passed] = answer;
    return answer == kReachesFree;
}

void CExFATRescueFile::lostChainPass(bool checkBitmap)
{
    if (!fatData_ || !skipFATTableInfo_) return;
    // Searched once per run, with the claims held at that moment; claims made afterwards are taken
    // into account chain by chain below.
    if (!lostChains_) {
        auto chains = std::make_shared<LostChainList>();
        std::vector<bool> claimed;
        claimTableInfo_->GetFATSkipTable(claimed);
        fatData_->findLostChains(*chains, lastCluster_ + 1, claimed);
        lostChains_ = std::move(chains);
    }
    const uint32_t state = checkBitmap ? FOUND_EXFAT_LOST_CHAIN : FOUND_EXFAT_LOST_CHAIN_NO_BITMAP;
    for (const std::shared_ptr<ClusterList>& chain : *lostChains_) {
        if (cancelled()) return;
        if (!chain) continue;
        // Each pass takes what earlier finds left of the chain; the list of
        // chains stays whole for the next pass.
        ClusterList head = unclaimedChainHead(
            *chain, [&](uint32_t cluster) { return claimTableInfo_->isSkipAnalyzeCluster(cluster); });
        if (head.empty()) continue;
        // A FAT read from a damaged card may link past the card's end.
        if (*std::max_element(head.begin(), head.end()) > lastCluster_) continue;
        // A chain refused here is not lost: it stays in the list for a pass without the bitmap
        // test.
        if (checkBitmap && !(allocationBitmap_ && allocationBitmap_->areAllAllocated(head))) continue;
        claimTableInfo_->SetFATSkipTable(head, 1);
        addClusterRecord(std::move(head), state);
    }
}

// Every allocated cluster that no find holds, one record each; but not a
// cluster whose FAT chain runs on into clusters the bitmap marks free, which
// no live file's cluster does.
void CExFATRescueFile::bitmapClusterPass()
{
    if (!allocationBitmap_ || !skipFATTableInfo_) return;
    std::vector<uint8_t> walked;
    if (fatData_ && fatData_->isValid()) walked.assign(uint64_t{lastCluster_} + 1, 0);
    // The counter is 64-bit so that the loop ends even if the last cluster is the largest 32-bit
    // number.
    for (uint64_t cluster = 2; cluster <= lastCluster_; ++cluster) {
        if (cancelled()) return;
        const auto c = static_cast<uint32_t>(cluster);
        if (claimTableInfo_->isSkipAnalyzeCluster(c) || !allocationBitmap_->isAllocated(c)) continue;
        if (!walked.empty() && runsIntoFreeClusters(c, walked)) continue;
        claimTableInfo_->SetFATSkipTable(c, 1);
        addClusterRecord(ClusterList{c}, FOUND_EXFAT_BITMAP_CLUSTER);
    }
}

void CExFATRescueFile::addEntryRecord(const DirectoryEntryDataControlEx& set, ClusterList clusters, bool useFAT,
                                      bool checkBitmap)
{
    const std::string longName = set.getLongFileName();
    const std::string shortName = makeShortFileName(longName);
    append(std::make_shared<ARCHIVE_FILE_INFO>(
        FindNames{shortName, longName}, set.getDataLength(), entryFoundState(useFAT, checkBitmap),
        ClusterPlace{set.getFirstCluster()}, std::make_shared<ClusterList>(std::move(clusters))));
}

void CExFATRescueFile::addClusterRecord(ClusterList clusters, uint32_t foundState)
{
    // 64-bit: a chain of 4 GiB or more keeps its whole size.
    const uint64_t size = uint64_t{clusters.size()} * clusterBytes();
    // Read before the list is moved: inside the call below, the move could be evaluated first. The
    // list must not be empty, which the callers ensure.
    const uint32_t first = clusters.front();
    append(std::make_shared<ARCHIVE_FILE_INFO>(FindNames{kLostChainName}, size, foundState, ClusterPlace{first},
                                               std::make_shared<ClusterList>(std::move(clusters))));
}

void CExFATRescueFile::append(ArchiveFileInfoPtr record)
{
    // Held for one record at a time, so other users of the lock can get in between appends during
    // a long pass.
    CriticalSectionLock hold(*criticalSection_);
    archiveFileVector_->push_back(std::move(record));
}
