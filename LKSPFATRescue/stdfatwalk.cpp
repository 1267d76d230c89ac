// The directory walk of the FAT12/16/32 analyser: the tree from the root,
// and the scan of the data area for directories the tree no longer reaches.
//
// The walk enters every directory cluster at most once: a damaged or crafted
// card whose directories point back at their ancestors (or at each other)
// would otherwise be walked over and over, branching at every entry. On a
// sane tree every cluster is reached once anyway, so the result is the same.
#include <algorithm>
#include <new>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspfatrescue/stdfatrescue.h"

namespace {
constexpr const char* kSource = "stdfatrescue";
constexpr uint32_t kLineDirectoryBufferMemory = 949;
constexpr uint32_t kLineMarkerFileMissing = 1133;
constexpr uint32_t kLineRootWalkMemory = 1173;
constexpr uint32_t kLineScanMemory = 2280;

// Directories nested deeper than this are not walked.
constexpr uint32_t kMaxDirectoryDepth = 320;
// Cards of a rebuilt boot sector, a real master boot record and less than
// this many bytes must hold the marker file as their first root entry.
constexpr uint64_t kMarkerCardCapacity = 0xC800000;
// The data-area scan reads runs of this many bytes.
constexpr uint32_t kScanRunBytes = 1024 * 1024;
// A FAT directory holds at most 65536 entries of 32 bytes.
constexpr uint64_t kMaxDirectoryBytes = uint64_t{65536} * kFatDirectoryEntrySize;

ConstFatEntryBytes entryAt(std::span<const uint8_t> cluster, size_t index)
{
    return ConstFatEntryBytes(cluster.data() + index * kFatDirectoryEntrySize, kFatDirectoryEntrySize);
}
}  // namespace

void StdFATRescue::markCluster(uint32_t cluster)
{
    if (cluster < clusterUseTable_.size() && !clusterUseTable_[cluster]) {
        clusterUseTable_[cluster] = true;
        ++claimedClusters_;
    }
    if (skipFATTableInfo_) skipFATTableInfo_->SetFATSkipTable(cluster, 1);
}

DirectoryBufferPtr StdFATRescue::readDirectoryBuffer(uint64_t lba, uint32_t sectors)
{
    DirectoryBufferPtr buffer;
    try {
        buffer = std::make_shared<DirectoryEntryDataManager>(geometry_.sectorSize, sectors);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineDirectoryBufferMemory);
    }
    std::vector<uint8_t>& bytes = buffer->clusterBuffer();
    // One cluster the card cannot give (it lies past the end, say) is passed
    // over; only a medium that is gone ends the analysis.
    if (!card().tryReadSector(bytes.data(), static_cast<uint32_t>(bytes.size()), lba, sectors, true)) return nullptr;
    return buffer;
}

bool StdFATRescue::readClusters(uint32_t first, uint32_t count, uint8_t* buffer)
{
    const uint32_t sectors = count * geometry_.sectorsPerCluster;
    return card().tryReadSector(buffer, sectors * geometry_.sectorSize, geometry_.clusterLBA(first), sectors, true);
}

void StdFATRescue::walkRootDirectory()
{
    try {
        directoryList_ = std::make_shared<DirectoryBufferList>();
        walkStopped_ = false;
        DirectoryBufferPtr root;
        if (geometry_.isFat32()) {
            const uint32_t rootCluster = geometry_.rootCluster;
            if (rootCluster < 2 || lastCluster_ < rootCluster) return;
            markCluster(rootCluster);
            walkedClusters_.add(rootCluster, 1);
            root = readDirectoryBuffer(geometry_.clusterLBA(rootCluster), geometry_.sectorsPerCluster);
        } else {
            // The root holds exactly the entries the boot sector names: a
            // larger read would take the first clusters for root entries, a
            // smaller one would lose the entries behind it.
            const uint64_t rootLBA = geometry_.rootDirectoryLBA();
            const uint64_t last = getAvailableLastSector();
            const uint64_t onCard = rootLBA <= last ? last + 1 - rootLBA : 0;
            const uint64_t sectors =
                std::min(fatRootDirectorySectors(geometry_.rootEntries, geometry_.sectorSize), onCard);
            if (sectors != 0) root = readDirectoryBuffer(rootLBA, static_cast<uint32_t>(sectors));
        }
        if (root) {
            directoryList_->push_back(root);
            // The marker guards against a guessed geometry; one that the
            // root's subdirectories or files confirmed needs no marker.
            const bool markerTest = !mbrBuilt_ && pbrRebuilt_ && !rebuildConfirmed_ &&
                                    getAvailableLastSector() * geometry_.sectorSize < kMarkerCardCapacity;
            for (size_t i = 0; i < root->entryCount(); ++i) {
                if (cancelled()) return;
                const FatEntryBytes entry = root->entry(i);
                if (markerTest && i == 0 &&
                    entryEvaluator_->checkDirectoryEntry(entry, FatEntryEvaluator::kMarkerFile) != 1)
                    throw LkIOException(LkError::InvalidData, kSource, kLineMarkerFileMissing);
                if (isSubDirectoryEntry(entry)) {
                    walkDirectory(FatDirectoryEntry::decode(entry).firstCluster(geometry_.isFat32()), 0, 0);
                    if (walkStopped_) return;
                }
            }
        }
        if (geometry_.isFat32()) {
            const FATDataPtr fat = getValidFATData(GET_FATDATA_FIRST);
            const uint32_t next = fat ? fat->getEntry(geometry_.rootCluster) : 0;
            if (fat && fat->isChainLink(geometry_.rootCluster) && next <= lastCluster_ &&
                isDirectoryChain(geometry_.rootCluster))
                walkDirectory(next, 0, 1);
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineRootWalkMemory);
    }
}

// Walks one directory from `cluster` along its FAT chain, and every
// directory below it. `continuation` 1: `cluster` is a further cluster of a
// directory already entered, so it is not tested for "." and "..".
void StdFATRescue::walkDirectory(uint32_t cluster, uint32_t ownerCluster, int continuation)
{
    if (directoryDepth_ > kMaxDirectoryDepth) return;
    ++directoryDepth_;
    const uint32_t nextOwner = continuation ? ownerCluster : cluster;
    bool testAsDirectory = continuation == 0;
    // The caller of a continuation has judged the chain from its start.
    const bool followChain = continuation != 0 || isDirectoryChain(cluster);
    uint32_t current = cluster;
    while (!walkStopped_ && current >= 2 && current <= lastCluster_ && !walkedClusters_.covers(current, 1)) {
        const DirectoryBufferPtr buffer =
            readDirectoryBuffer(geometry_.clusterLBA(current), geometry_.sectorsPerCluster);
        if (testAsDirectory && (!buffer || !isDirectoryCluster(buffer->clusterBuffer(), ownerCluster, 1))) break;
        walkedClusters_.add(current, 1);
        if (buffer) {
            directoryList_->push_back(buffer);
            markCluster(current);
            for (size_t i = 0; i < buffer->entryCount() && !walkStopped_; ++i) {
                if (cancelled()) {
                    walkStopped_ = true;
                    break;
                }
                const FatEntryBytes entry = buffer->entry(i);
                if (isSubDirectoryEntry(entry))
                    walkDirectory(FatDirectoryEntry::decode(entry).firstCluster(geometry_.isFat32()), nextOwner, 0);
            }
        }
        const FATDataPtr fat = getValidFATData(GET_FATDATA_FIRST);
        if (walkStopped_ || !followChain || !fat || !fat->isChainLink(current)) break;
        current = fat->getEntry(current);
        testAsDirectory = false;
    }
    leaveDirectory();
}

// A chain that runs on past the largest directory without its end mark is no
// directory's (a FAT whose entries all link to the next cluster, say): of such
// a directory only its first cluster is walked, so that the walk neither lists
// the card's data as entries nor claims it. A chain that breaks off sooner is
// a damaged directory, and what it still links is walked.
bool StdFATRescue::isDirectoryChain(uint32_t first) const
{
    const FATDataPtr fat = getValidFATData(GET_FATDATA_FIRST);
    const uint64_t clusterBytes = geometry_.clusterBytes();
    if (!fat || clusterBytes == 0) return false;
    FATData::ChainRules rules;
    rules.lastCluster = lastCluster_;
    rules.maxClusters = (kMaxDirectoryBytes + clusterBytes - 1) / clusterBytes;
    ClusterList chain;
    return fat->followChain(chain, first, rules) == FATData::ChainEnd::EndMark || chain.size() < rules.maxClusters;
}

void StdFATRescue::leaveDirectory()
{
    if (directoryDepth_ > 0) --directoryDepth_;
}

int StdFATRescue::isDirectoryCluster(std::span<const uint8_t> cluster, uint32_t parentCluster, int checkParent) const
{
    if (cluster.size() < 2 * kFatDirectoryEntrySize) return 0;
    const FatDirectoryEntry dot = FatDirectoryEntry::decode(entryAt(cluster, 0));
    const FatDirectoryEntry dotDot = FatDirectoryEntry::decode(entryAt(cluster, 1));
    if (!(dot.attribute & FatDirectoryEntry::kAttributeDirectory) ||
        !(dotDot.attribute & FatDirectoryEntry::kAttributeDirectory))
        return 0;
    if (!dot.isDotEntry() || !dotDot.isDotDotEntry()) return 0;
    if (checkParent && dotDot.firstCluster(geometry_.isFat32()) != parentCluster) return 0;
    return 1;
}

// A directory entry worth walking into. The first name byte is not looked
// at: deleted subdirectories are walked too.
int StdFATRescue::isSubDirectoryEntry(ConstFatEntryBytes bytes) const
{
    const FatDirectoryEntry entry = FatDirectoryEntry::decode(bytes);
    if (entry.isLongName() || (entry.attribute & FatDirectoryEntry::kAttributeVolume) ||
        !(entry.attribute & FatDirectoryEntry::kAttributeDirectory))
        return 0;
    const uint32_t first = entry.firstCluster(geometry_.isFat32());
    if (first < 2 || first > lastCluster_) return 0;
    return !(entry.isDotEntry() || entry.isDotDotEntry());
}

int StdFATRescue::hasValidDirectoryEntry()
{
    for (const DirectoryBufferPtr& buffer : *directoryList_) {
        for (size_t i = 0; i < buffer->entryCount(); ++i)
            if (entryEvaluator_->checkDirectoryEntry(buffer->entry(i), FatEntryEvaluator::kAllEntries) == 1) return 1;
    }
    return 0;
}

// Every cluster that nothing has accounted for yet is read (in large runs)
// and tested as the first cluster of a directory; a directory found this way
// is listed, and the directories below it are walked.
void StdFATRescue::searchDirectoryClusters()
{
    if (!skipFATTableInfo_ || geometry_.sectorsPerCluster == 0) return;
    const FATTableInfo& skip = *skipFATTableInfo_;
    const uint32_t clusterBytes = geometry_.clusterBytes();
    // A run never holds more clusters than the scan covers (2 up to the last).
    const uint32_t perRun = std::max<uint32_t>(
        1, std::min<uint32_t>(kScanRunBytes / clusterBytes, lastCluster_ > 2 ? lastCluster_ - 2 : 1));
    startArchiveCapture();
    const std::shared_ptr<KeptCardData> kept = capture();
    try {
        std::vector<uint8_t> run(size_t{perRun} * clusterBytes);
        std::vector<bool> readable(perRun);
        for (uint32_t start = 2; start < lastCluster_;) {
            if (cancelled()) return;
            if (skip.isSkipAnalyzeCluster(start)) {
                ++start;
                continue;
            }
            uint32_t count = 1;
            while (count < perRun && start + count < lastCluster_ && !skip.isSkipAnalyzeCluster(start + count)) ++count;
            const LkSectorStream::ZeroFillCount zeros(card());
            const bool whole = readClusters(start, count, run.data());
            const bool clean = whole && zeros.sectors() == 0;
            for (uint32_t i = 0; i < count; ++i)
                readable[i] = whole || readClusters(start + i, 1, run.data() + size_t{i} * clusterBytes);

            for (uint32_t i = 0; i < count; ++i) {
                if (cancelled()) return;
                const uint32_t cluster = start + i;
                // A walk from an earlier cluster of the run may have claimed it.
                if (!readable[i] || skip.isSkipAnalyzeCluster(cluster)) continue;
                const std::span<const uint8_t> bytes(run.data() + size_t{i} * clusterBytes, clusterBytes);
                if (!isDirectoryCluster(bytes, cluster, 0)) continue;
                const size_t listedBefore = directoryList_->size();
                bool dropped = false;
                for (size_t e = 0; e < bytes.size() / kFatDirectoryEntrySize && !dropped; ++e) {
                    if (cancelled()) return;
                    const ConstFatEntryBytes entry = entryAt(bytes, e);
                    if (!isSubDirectoryEntry(entry)) continue;
                    const uint32_t child = FatDirectoryEntry::decode(entry).firstCluster(geometry_.isFat32());
                    if (skip.isSkipAnalyzeCluster(child)) {
                        dropped = true;  // it names a directory already walked: not a lost one
                    } else {
                        walkStopped_ = false;
                        walkDirectory(child, cluster, 0);
                    }
                }
                if (!dropped) {
                    auto buffer =
                        std::make_shared<DirectoryEntryDataManager>(geometry_.sectorSize, geometry_.sectorsPerCluster);
                    std::copy(bytes.begin(), bytes.end(), buffer->clusterBuffer().begin());
                    directoryList_->push_back(buffer);
                    walkedClusters_.add(cluster, 1);
                }
                // The files of the directories just listed mostly lie further
                // on, where the search has yet to read.
                wantFilesListedFrom(listedBefore);
            }
            // Offered once its own directories have named what they want. A
            // run with zeros for unreadable sectors is not kept: the copy
            // reads it again and counts them.
            if (kept && clean) kept->offer(start, count, run.data());
            start += count;
        }
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kSource, kLineScanMemory);
    }
    // The last walk of directories has ended: the lists need not its marks.
    walkedClusters_.clear();
}
