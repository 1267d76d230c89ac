#include "exfatvolumesearch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "directoryentrydatamanagerex.h"
#include "lkspfatrescue/exfatentries.h"
#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// The searches belong to the exFAT analyser and report under its name.
constexpr const char* kSource = "exfatrescue";
constexpr uint32_t kLineFATSearchSectorSize = 425;
constexpr uint32_t kLineRootSearchSectorSize = 760;
constexpr double kSearchShare = 0.005;

// The first entries of an exFAT FAT: the media entry for media 0xF8.
constexpr std::array<uint8_t, 4> kFATSignature{0xF8, 0xFF, 0xFF, 0xFF};
// The up-case table starts with the first 128 values of the recommended one.
constexpr size_t kUpcasePrefixValues = 128;
// With 512-byte sectors a cluster of at most 32 MiB has at most 2^16 sectors.
constexpr uint32_t kMaxSectorsPerClusterShift = ExFatBootSector::kMaxClusterShift - 9;
// The highest cluster number exFAT allows.
constexpr uint64_t kMaxClusterNumber = ExFatBootSector::kMaxClusterCount + 1;

using SectorView = std::span<const uint8_t>;

bool isUpcaseTableStart(SectorView sector)
{
    if (sector.size() < kUpcasePrefixValues * 2) return false;
    for (uint32_t codePoint = 0; codePoint < kUpcasePrefixValues; ++codePoint) {
        const uint32_t upper = (codePoint >= 'a' && codePoint <= 'z') ? codePoint - ('a' - 'A') : codePoint;
        const uint16_t stored = fieldLE<uint16_t, 0>(viewAt<2>(sector.data() + 2 * codePoint));
        if (stored != upper) return false;
    }
    return true;
}

// A quick test before the directory index is made: some entry slot of the
// sector has the type of an Allocation Bitmap and some the type of an
// Up-case Table entry (in use or deleted).
bool mayHoldRootEntries(SectorView sector)
{
    bool bitmap = false, upcase = false;
    for (size_t slot = 0; slot + kExFatEntrySize <= sector.size(); slot += kExFatEntrySize) {
        bitmap = bitmap || ExFatEntryType::isEither(sector[slot], ExFatEntryType::AllocationBitmap);
        upcase = upcase || ExFatEntryType::isEither(sector[slot], ExFatEntryType::UpcaseTable);
    }
    return bitmap && upcase;
}

uint64_t clustersFor(uint64_t bytes, uint64_t clusterBytes)
{
    return std::max<uint64_t>(1, bytes / clusterBytes + (bytes % clusterBytes != 0));
}
}  // namespace

ExFATVolumeSearch::ExFATVolumeSearch(LkSectorStream& sectorStream, const std::atomic<int>& cancel,
                                     uint64_t availableLastSector)
    : sectorStream_(sectorStream),
      cancel_(cancel),
      searchLimit_(static_cast<uint64_t>(static_cast<double>(availableLastSector) * kSearchShare))
{
}

template <typename Test>
std::optional<uint64_t> ExFATVolumeSearch::findSector(Test&& test)
{
    const uint32_t sectorBytes = sectorStream_.getDefaultNumberOfBytesPerSector();
    const uint64_t end = std::min(searchLimit_, sectorStream_.available());
    std::vector<uint8_t> run(size_t{kRunSectors} * sectorBytes);
    for (uint64_t lba = kFirstSearchLBA; lba < end;) {
        if (cancelled()) return std::nullopt;
        const auto count = static_cast<uint32_t>(std::min<uint64_t>(kRunSectors, end - lba));
        const uint32_t bytes = count * sectorBytes;
        const uint32_t got = sectorStream_.ReadSector(run.data(), bytes, lba, count, true);
        if (got < bytes) std::memset(run.data() + got, 0, bytes - got);
        for (uint32_t i = 0; i < count; ++i)
            if (test(SectorView(run.data() + size_t{i} * sectorBytes, sectorBytes))) return lba + i;
        lba += count;
    }
    return std::nullopt;
}

std::optional<uint64_t> ExFATVolumeSearch::searchFATSignature()
{
    if (sectorStream_.getNumberOfBytesPerSector() != sectorStream_.getDefaultNumberOfBytesPerSector())
        throw LkIOException(LkError::InvalidData, kSource, kLineFATSearchSectorSize);
    return findSector(
        [](SectorView sector) { return std::equal(kFATSignature.begin(), kFATSignature.end(), sector.begin()); });
}

std::optional<uint64_t> ExFATVolumeSearch::searchUpcaseTable() { return findSector(isUpcaseTableStart); }

std::optional<ExFATFoundRoot> ExFATVolumeSearch::searchRootDirectory()
{
    if (sectorStream_.getNumberOfBytesPerSector() != sectorStream_.getDefaultNumberOfBytesPerSector() ||
        sectorStream_.available() == 0)
        throw LkIOException(LkError::InvalidData, kSource, kLineRootSearchSectorSize);

    // Formatters write the bitmap and up-case entries into the root's first
    // sector, so the sector that holds them is where the root begins; a
    // block of sectors around it would put the root too early.
    DirectoryEntryDataManagerEx root;
    const std::optional<uint64_t> rootLBA = findSector([&](SectorView sector) {
        if (!mayHoldRootEntries(sector)) return false;
        root.setDirectoryData(std::vector<uint8_t>(sector.begin(), sector.end()));
        return root.hasBitmapAndUpcase();
    });
    if (!rootLBA) return std::nullopt;
    const std::optional<uint64_t> upcaseLBA = searchUpcaseTable();
    if (!upcaseLBA || *upcaseLBA >= *rootLBA) return std::nullopt;
    return deriveGeometry(*rootLBA, *upcaseLBA, root);
}

// The up-case table is taken to fill the clusters right before the root
// directory, so the sectors between the two are a whole number of clusters:
// as many as the table's length needs. Where more than one cluster size fits
// (a table of two 4 KiB clusters fits one 8 KiB cluster as well), the
// allocation bitmap decides; without its word, the table is taken to fill
// exactly one cluster.
std::optional<ExFATFoundRoot> ExFATVolumeSearch::deriveGeometry(uint64_t rootLBA, uint64_t upcaseLBA,
                                                                const DirectoryEntryDataManagerEx& root)
{
    DirectoryEntryDataControlEx upcase;
    if (!root.getUpcaseTableEntry(upcase)) return std::nullopt;
    const uint64_t upcaseCluster = upcase.getFirstCluster();
    if (upcaseCluster < 2) return std::nullopt;
    const uint64_t gap = rootLBA - upcaseLBA;
    const uint32_t sectorBytes = sectorStream_.getDefaultNumberOfBytesPerSector();

    const auto candidate = [&](uint32_t shift, uint64_t upcaseClusters) -> std::optional<ExFATFoundRoot> {
        const uint64_t rootCluster = upcaseCluster + upcaseClusters;
        const uint64_t heapSectors = (rootCluster - 2) << shift;
        if (rootCluster > kMaxClusterNumber || heapSectors > rootLBA) return std::nullopt;
        return ExFATFoundRoot{rootLBA, upcaseLBA, shift, static_cast<uint32_t>(rootCluster), rootLBA - heapSectors};
    };

    for (uint32_t shift = 0; shift <= kMaxSectorsPerClusterShift; ++shift) {
        const uint64_t sectorsPerCluster = uint64_t{1} << shift;
        const uint64_t upcaseClusters = clustersFor(upcase.getDataLength(), sectorsPerCluster * sectorBytes);
        if (upcaseClusters * sectorsPerCluster != gap) continue;
        const std::optional<ExFATFoundRoot> found = candidate(shift, upcaseClusters);
        if (found && bitmapConfirms(root, *found, static_cast<uint32_t>(upcaseClusters))) return found;
    }
    if (gap == 0 || (gap & (gap - 1)) != 0) return std::nullopt;
    const auto shift = static_cast<uint32_t>(__builtin_ctzll(gap));
    if (shift > kMaxSectorsPerClusterShift) return std::nullopt;
    return candidate(shift, 1);
}

bool ExFATVolumeSearch::bitmapConfirms(const DirectoryEntryDataManagerEx& root, const ExFATFoundRoot& candidate,
                                       uint32_t upcaseClusters)
{
    DirectoryEntryDataControlEx bitmapEntry;
    if (!root.getAllocationBitmapEntry(bitmapEntry)) return false;
    const uint64_t bitmapCluster = bitmapEntry.getFirstCluster();
    if (bitmapCluster < 2) return false;
    const uint32_t sectorBytes = sectorStream_.getDefaultNumberOfBytesPerSector();
    const uint64_t clusterBytes = (uint64_t{1} << candidate.sectorsPerClusterShift) * sectorBytes;
    const uint64_t bitmapClusters = clustersFor(bitmapEntry.getDataLength(), clusterBytes);

    std::vector<uint64_t> required;
    for (uint64_t i = 0; i < bitmapClusters && i < kRunSectors; ++i) required.push_back(bitmapCluster + i);
    for (uint64_t i = 0; i < upcaseClusters; ++i) required.push_back(candidate.rootCluster - upcaseClusters + i);
    required.push_back(candidate.rootCluster);
    const uint64_t highestBit = *std::max_element(required.begin(), required.end()) - 2;
    if (highestBit / 8 >= bitmapEntry.getDataLength()) return false;

    const uint64_t sectors = highestBit / 8 / sectorBytes + 1;
    const uint64_t lba = candidate.clusterHeapOffset + ((bitmapCluster - 2) << candidate.sectorsPerClusterShift);
    if (sectors > kRunSectors || lba >= sectorStream_.available() || sectors > sectorStream_.available() - lba)
        return false;
    std::vector<uint8_t> bits(sectors * sectorBytes, 0);
    sectorStream_.ReadSector(bits.data(), static_cast<uint32_t>(bits.size()), lba, static_cast<uint32_t>(sectors),
                             true);
    return std::all_of(required.begin(), required.end(), [&](uint64_t cluster) {
        const uint64_t bit = cluster - 2;
        return (bits[bit / 8] >> (bit % 8) & 1) != 0;
    });
}
