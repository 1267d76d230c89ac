#include "fatlayoutevidence.h"

#include <algorithm>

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
// of the volume's subdirectories in place.
bool FatLayoutEvidence::clusterSizeContradicted()
{
    const uint32_t stated = boot_.sectorsPerCluster;
    const uint32_t statedInPlace = subdirectoriesInPlace(stated);
    for (uint32_t size = 1; size <= kMaxSectorsPerCluster; size *= 2)
        if (size != stated && subdirectoriesInPlace(size) > statedInPlace) return true;
    return false;
}

ClusterGeometry FatLayoutEvidence::clustersWith(uint32_t sectorsPerCluster) const
{
    return {volumeLBA_ + boot_.clusterHeapOffset(), sectorsPerCluster};
}

uint32_t FatLayoutEvidence::subdirectoriesInPlace(uint32_t sectorsPerCluster)
{
    const bool fat32 = boot_.rootEntries == 0;
    std::vector<uint8_t> root;
    if (fat32) {
        if (boot_.rootCluster < 2) return 0;
        const uint32_t sectors = std::min(sectorsPerCluster, kRootSectorsRead);
        if (!read(clustersWith(sectorsPerCluster).clusterLBA(boot_.rootCluster), sectors, root)) return 0;
    } else {
        const uint64_t rootLBA = volumeLBA_ + boot_.fatOffset() + uint64_t{boot_.numberOfFATs} * boot_.fatSize();
        const uint32_t sectors = static_cast<uint32_t>(
            std::min<uint64_t>(fatRootDirectorySectors(boot_.rootEntries, sectorSize_), kRootSectorsRead));
        if (sectors == 0 || !read(rootLBA, sectors, root)) return 0;
    }
    std::vector<Subdirectory> pending;
    for (size_t i = 0; i < root.size() / kFatDirectoryEntrySize && pending.size() < kMaxSubdirectories; ++i) {
        const FatDirectoryEntry entry = FatDirectoryEntry::decode(entryAt(root, i));
        if (entry.name[0] == 0) break;
        if (isSubdirectory(entry) && entry.firstCluster(fat32) >= 2) pending.push_back({entry.firstCluster(fat32), 0});
    }
    uint32_t inPlace = 0;
    size_t checked = 0;
    std::vector<uint8_t> sector;
    for (size_t next = 0; next < pending.size() && checked < kMaxSubdirectories; ++next, ++checked) {
        const Subdirectory subdirectory = pending[next];
        if (!read(clustersWith(sectorsPerCluster).clusterLBA(subdirectory.cluster), 1, sector)) continue;
        const FatDirectoryEntry dot = FatDirectoryEntry::decode(entryAt(sector, 0));
        const FatDirectoryEntry dotDot = FatDirectoryEntry::decode(entryAt(sector, 1));
        if (!dot.isDotEntry() || dot.firstCluster(fat32) != subdirectory.cluster || !dotDot.isDotDotEntry() ||
            dotDot.firstCluster(fat32) != subdirectory.parent)
            continue;
        ++inPlace;
        // The first subdirectories of a subdirectory in place follow its dot
        // entries: they tell cluster sizes apart where the root's own
        // subdirectories all lie in cluster 2.
        if (subdirectory.parent != 0) continue;
        for (size_t i = 2; i < sector.size() / kFatDirectoryEntrySize && pending.size() < kMaxSubdirectories; ++i) {
            const FatDirectoryEntry entry = FatDirectoryEntry::decode(entryAt(sector, i));
            if (entry.name[0] == 0) break;
            if (isSubdirectory(entry) && entry.firstCluster(fat32) >= 2)
                pending.push_back({entry.firstCluster(fat32), subdirectory.cluster});
        }
    }
    return inPlace;
}
