#include "fatlayoutevidence.h"

#include <algorithm>

#include "lkspcommon/fieldview.h"
#include "lkspfatrescue/fatdirectoryentry.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr uint32_t kMaxSectorsPerCluster = 128;
// The FAT search reads runs of this many sectors.
constexpr uint32_t kSearchRunSectors = 256;
// Sectors of the root read for its subdirectories; subdirectories checked.
constexpr uint32_t kRootSectorsRead = 4;
constexpr size_t kMaxSubdirectories = 16;
constexpr uint8_t kMediaFixedDisk = 0xF8;
// Of the FAT, this many sectors at most are read to follow the files'
// chains: the whole FAT of any FAT12/16 volume.
constexpr uint32_t kMaxFATSectorsRead = 256;
// A file needing more clusters than this is not followed, and one cluster
// size's files are followed for this many links in all, so that a crafted
// card costs no more than a real one.
constexpr uint64_t kMaxChainClusters = 4096;
constexpr uint64_t kMaxLinksFollowed = 65536;
// Files whose chains must fit another cluster size before it wins.
constexpr uint32_t kLeastFittingChains = 2;

bool isListedFile(const FatDirectoryEntry& entry)
{
    return !entry.isLongName() && !entry.isDeleted() &&
           !(entry.attribute & (FatDirectoryEntry::kAttributeVolume | FatDirectoryEntry::kAttributeDirectory)) &&
           entry.fileSize != 0;
}

bool isSubdirectory(const FatDirectoryEntry& entry)
{
    return !entry.isLongName() && !entry.isDeleted() && !(entry.attribute & FatDirectoryEntry::kAttributeVolume) &&
           (entry.attribute & FatDirectoryEntry::kAttributeDirectory) && !entry.isDotEntry() && !entry.isDotDotEntry();
}

ConstFatEntryBytes entryAt(const std::vector<uint8_t>& bytes, size_t index)
{
    return ConstFatEntryBytes(bytes.data() + index * kFatDirectoryEntrySize, kFatDirectoryEntrySize);
}
}  // namespace

FatLayoutEvidence::FatLayoutEvidence(LkSectorStream& stream, const FatBootSector& boot, uint64_t volumeLBA,
                                     uint64_t searchSectors, uint64_t lastSector)
    : stream_(stream),
      boot_(boot),
      volumeLBA_(volumeLBA),
      searchSectors_(searchSectors),
      lastSector_(lastSector),
      sectorSize_(stream.getDefaultNumberOfBytesPerSector())
{
}

bool FatLayoutEvidence::contradicted()
{
    if (sectorSize_ < 2 * kFatDirectoryEntrySize) return false;
    if (!fatWhereStated() && fatElsewhere()) return true;
    return clusterSizeContradicted();
}

// Entry 0 of a FAT holds the media byte with every other bit set, entry 1 an
// end mark: the first three bytes of every FAT type.
bool FatLayoutEvidence::beginsLikeFAT(const uint8_t* sector) const
{
    return (sector[0] == boot_.media || sector[0] == kMediaFixedDisk) && sector[1] == 0xFF && sector[2] == 0xFF;
}

bool FatLayoutEvidence::read(uint64_t lba, uint32_t sectors, std::vector<uint8_t>& buffer)
{
    buffer.assign(size_t{sectors} * sectorSize_, 0);
    if (lba > lastSector_ || lastSector_ - lba + 1 < sectors) return false;
    return stream_.tryReadSector(buffer.data(), static_cast<uint32_t>(buffer.size()), lba, sectors, false);
}

// A copy the card cannot give counts as found: it shows nothing against the
// boot sector.
bool FatLayoutEvidence::fatWhereStated()
{
    std::vector<uint8_t> sector;
    for (uint32_t copy = 0; copy < std::max<uint32_t>(boot_.numberOfFATs, 1); ++copy) {
        const uint64_t lba = volumeLBA_ + boot_.fatOffset() + uint64_t{copy} * boot_.fatSize();
        if (lba > lastSector_) continue;
        if (!read(lba, 1, sector) || beginsLikeFAT(sector.data())) return true;
    }
    return false;
}

bool FatLayoutEvidence::fatElsewhere()
{
    const uint64_t first = volumeLBA_ + 1;
    const uint64_t end = std::min(first + searchSectors_, lastSector_ + 1);
    std::vector<uint8_t> run;
    for (uint64_t start = first; start < end; start += kSearchRunSectors) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kSearchRunSectors, end - start));
        if (!read(start, count, run)) continue;
        for (uint32_t i = 0; i < count; ++i)
            if (beginsLikeFAT(run.data() + size_t{i} * sectorSize_)) return true;
    }
    return false;
}

// The boot sector's cluster size is contradicted when another one puts more
// of the volume's subdirectories in place, or gives more of the listed files
// a FAT chain of just the clusters their sizes need. A subdirectory that
// every cluster size puts in the same place (cluster 2) tells nothing, but
// the chains of the files it lists do.
bool FatLayoutEvidence::clusterSizeContradicted()
{
    const uint32_t stated = boot_.sectorsPerCluster;
    const Placement statedPlacement = placementWith(stated);
    const uint32_t statedChains = chainsFitting(statedPlacement, stated);
    for (uint32_t size = 1; size <= kMaxSectorsPerCluster; size *= 2) {
        if (size == stated) continue;
        const Placement placement = placementWith(size);
        if (placement.subdirectoriesInPlace > statedPlacement.subdirectoriesInPlace) return true;
        const uint32_t chains = chainsFitting(placement, size);
        if (chains > statedChains && chains >= kLeastFittingChains) return true;
    }
    return false;
}

const std::vector<uint8_t>& FatLayoutEvidence::firstFAT()
{
    if (fatRead_) return fat_;
    fatRead_ = true;
    const uint32_t sectors = std::min(boot_.fatSize(), kMaxFATSectorsRead);
    if (sectors == 0 || !read(volumeLBA_ + boot_.fatOffset(), sectors, fat_)) fat_.clear();
    return fat_;
}

bool FatLayoutEvidence::fatEntry(uint32_t cluster, uint32_t entryBits, uint32_t& value)
{
    const std::vector<uint8_t>& fat = firstFAT();
    const uint64_t offset = uint64_t{cluster} * entryBits / 8;
    if (offset + entryBits / 8 + 1 > fat.size()) return false;
    const uint8_t* at = fat.data() + offset;
    if (entryBits == 12) {
        const uint32_t pair = fieldLE<uint16_t, 0>(viewAt<2>(at));
        value = cluster % 2 == 0 ? pair & 0x0FFF : pair >> 4;
    } else if (entryBits == 16) {
        value = fieldLE<uint16_t, 0>(viewAt<2>(at));
    } else {
        value = fieldLE<uint32_t, 0>(viewAt<4>(at)) & 0x0FFFFFFF;
    }
    return true;
}

uint32_t FatLayoutEvidence::chainsFitting(const Placement& placement, uint32_t sectorsPerCluster)
{
    const uint64_t dataStart = boot_.clusterHeapOffset();
    const uint64_t total = boot_.totalSectors();
    if (total <= dataStart) return 0;
    const uint64_t clusters = (total - dataStart) / sectorsPerCluster;
    const uint32_t entryBits = boot_.rootEntries == 0 ? 32 : isFat12ClusterCount(clusters) ? 12 : 16;
    const uint32_t endMark = entryBits == 12 ? 0xFF8 : entryBits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * sectorSize_;
    uint32_t fitting = 0;
    uint64_t links = 0;
    for (const ListedFile& file : placement.files) {
        const uint64_t needed = (uint64_t{file.size} + clusterBytes - 1) / clusterBytes;
        if (needed > kMaxChainClusters) continue;
        if (links + needed > kMaxLinksFollowed) break;
        links += needed;
        uint32_t cluster = file.firstCluster;
        for (uint64_t step = 1;; ++step) {
            uint32_t next = 0;
            if (cluster < 2 || cluster > clusters + 1 || !fatEntry(cluster, entryBits, next)) break;
            if (next >= endMark) {
                fitting += step == needed;
                break;
            }
            if (step == needed) break;
            cluster = next;
        }
    }
    return fitting;
}

ClusterGeometry FatLayoutEvidence::clustersWith(uint32_t sectorsPerCluster) const
{
    return {volumeLBA_ + boot_.clusterHeapOffset(), sectorsPerCluster};
}

FatLayoutEvidence::Placement FatLayoutEvidence::placementWith(uint32_t sectorsPerCluster)
{
    Placement placement;
    const bool fat32 = boot_.rootEntries == 0;
    const uint32_t directorySectors = std::min(sectorsPerCluster, kRootSectorsRead);
    std::vector<uint8_t> root;
    if (fat32) {
        if (boot_.rootCluster < 2) return placement;
        if (!read(clustersWith(sectorsPerCluster).clusterLBA(boot_.rootCluster), directorySectors, root))
            return placement;
    } else {
        const uint64_t rootLBA = volumeLBA_ + boot_.fatOffset() + uint64_t{boot_.numberOfFATs} * boot_.fatSize();
        const uint32_t sectors = static_cast<uint32_t>(
            std::min<uint64_t>(fatRootDirectorySectors(boot_.rootEntries, sectorSize_), kRootSectorsRead));
        if (sectors == 0 || !read(rootLBA, sectors, root)) return placement;
    }
    std::vector<Subdirectory> pending;
    for (size_t i = 0; i < root.size() / kFatDirectoryEntrySize; ++i) {
        const FatDirectoryEntry entry = FatDirectoryEntry::decode(entryAt(root, i));
        if (entry.name[0] == 0) break;
        if (isListedFile(entry)) placement.files.push_back({entry.firstCluster(fat32), entry.fileSize});
        if (isSubdirectory(entry) && entry.firstCluster(fat32) >= 2 && pending.size() < kMaxSubdirectories)
            pending.push_back({entry.firstCluster(fat32), 0});
    }
    size_t checked = 0;
    std::vector<uint8_t> start;
    for (size_t next = 0; next < pending.size() && checked < kMaxSubdirectories; ++next, ++checked) {
        const Subdirectory subdirectory = pending[next];
        if (!read(clustersWith(sectorsPerCluster).clusterLBA(subdirectory.cluster), directorySectors, start)) continue;
        const FatDirectoryEntry dot = FatDirectoryEntry::decode(entryAt(start, 0));
        const FatDirectoryEntry dotDot = FatDirectoryEntry::decode(entryAt(start, 1));
        if (!dot.isDotEntry() || dot.firstCluster(fat32) != subdirectory.cluster || !dotDot.isDotDotEntry() ||
            dotDot.firstCluster(fat32) != subdirectory.parent)
            continue;
        ++placement.subdirectoriesInPlace;
        // The first subdirectories of a subdirectory in place follow its dot
        // entries: they tell cluster sizes apart where the root's own
        // subdirectories all lie in cluster 2.
        for (size_t i = 2; i < start.size() / kFatDirectoryEntrySize; ++i) {
            const FatDirectoryEntry entry = FatDirectoryEntry::decode(entryAt(start, i));
            if (entry.name[0] == 0) break;
            if (isListedFile(entry)) placement.files.push_back({entry.firstCluster(fat32), entry.fileSize});
            if (subdirectory.parent == 0 && isSubdirectory(entry) && entry.firstCluster(fat32) >= 2 &&
                pending.size() < kMaxSubdirectories)
                pending.push_back({entry.firstCluster(fat32), subdirectory.cluster});
        }
    }
    return placement;
}
