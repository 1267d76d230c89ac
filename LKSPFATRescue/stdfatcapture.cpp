// Which clusters the archive copy of the FAT12/16/32 analyser will want, as
// far as the directories walked before the search for lost directories tell
// and then each lost directory the search finds (its files mostly lie further
// on), so that the search keeps them as it reads them (see KeptCardData).
// The sectors of every file listed so far, whether the copy takes it or not,
// are recorded as well (see ListedSectors): whoever watches the search's reads
// then knows which data belongs to no listed file.
//
// Only a guess, made without claiming anything: the copy takes each run the
// capture holds and reads the others from the card, so a guess that the
// lists later contradict costs a read and changes no find.
#include <algorithm>
#include <new>

#include "lkspfatrescue/stdfatrescue.h"

namespace {
// Each file entry the lists may take, in the order the copy takes them:
// live entries first (through the FAT at level 4), then deleted ones.
enum class EntryKind { Live, Deleted };
}  // namespace

void StdFATRescue::startArchiveCapture()
{
    captureArchivedBytes_ = 0;
    if (!directoryList_ || geometry_.clusterBytes() == 0) return;
    startCapture();
    wantFilesListedFrom(0);
}

void StdFATRescue::wantFilesListedFrom(size_t firstBuffer)
{
    const std::shared_ptr<KeptCardData> kept = capture();
    const std::shared_ptr<ListedSectors> listed = listedSectors();
    if ((!kept && !listed) || !directoryList_ || firstBuffer >= directoryList_->size()) return;
    const bool throughFAT = getRescueLevel() == RESCUE_LEVEL_FAT_TABLE_ENTRIES;
    // The chain-start test knows only the first clusters of the entries
    // listed when its index was built; the index is not kept while the data
    // area is read.
    if (throughFAT) buildPredecessorIndexes();
    std::vector<KeptCardData::Run> wanted;
    std::vector<KeptCardData::Run> listedRuns;
    const bool done = fileRunsOf(firstBuffer, throughFAT, wanted, listedRuns);
    releasePredecessorIndexes();
    if (!done) return;
    if (kept) kept->want(std::move(wanted));
    if (listed)
        for (const KeptCardData::Run& run : listedRuns)
            listed->add(convertClusterToLBA(static_cast<uint32_t>(run.first)), run.count * geometry_.sectorsPerCluster);
}

bool StdFATRescue::fileRunsOf(size_t firstBuffer, bool throughFAT, std::vector<KeptCardData::Run>& wanted,
                              std::vector<KeptCardData::Run>& listed)
{
    ClusterList chain;
    std::vector<KeptCardData::Run> fileRuns;
    // The copy fills the archive in list order and passes over a file that
    // no longer fits: the files are chosen the same way, so that what is
    // kept is what the copy will take, not the first clusters of the card.
    try {
        for (const EntryKind kind : {EntryKind::Live, EntryKind::Deleted}) {
            for (size_t index = firstBuffer; index < directoryList_->size(); ++index) {
                const DirectoryBufferPtr& buffer = (*directoryList_)[index];
                for (size_t i = 0; i < buffer->entryCount(); ++i) {
                    if (cancelled()) return false;
                    const FatDirectoryEntry entry = FatDirectoryEntry::decode(buffer->entry(i));
                    if (entry.name[0] == 0 || entry.isLongName() || entry.fileSize == 0 ||
                        (entry.attribute &
                         (FatDirectoryEntry::kAttributeVolume | FatDirectoryEntry::kAttributeDirectory)))
                        continue;
                    if (entry.isDeleted() != (kind == EntryKind::Deleted)) continue;
                    const uint32_t first = entry.firstCluster(geometry_.isFat32());
                    if (first < 2 || first > lastCluster_) continue;
                    fileRuns.clear();
                    if (kind == EntryKind::Live && throughFAT && makeClusterList(entry.fileSize, first, 1, &chain)) {
                        // The chain's runs of consecutive clusters.
                        for (size_t at = 0; at < chain.size();) {
                            size_t end = at + 1;
                            while (end < chain.size() && chain[end] == chain[end - 1] + 1) ++end;
                            fileRuns.push_back({chain[at], end - at});
                            at = end;
                        }
                    } else {
                        const uint64_t needed =
                            (uint64_t{entry.fileSize} + geometry_.clusterBytes() - 1) / geometry_.clusterBytes();
                        const uint64_t last = std::min<uint64_t>(uint64_t{first} + needed - 1, lastCluster_);
                        fileRuns.push_back({first, last - first + 1});
                    }
                    listed.insert(listed.end(), fileRuns.begin(), fileRuns.end());
                    if (!archiveCouldTake(captureArchivedBytes_, entry.fileSize)) continue;
                    captureArchivedBytes_ += entry.fileSize;
                    wanted.insert(wanted.end(), fileRuns.begin(), fileRuns.end());
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // The capture only saves reads: without memory for it, nothing more is kept.
        return false;
    }
    return true;
}
