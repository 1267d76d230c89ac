#include "fatbootrebuild.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "fatrootsizeprobe.h"
#include "lkspcommon/fieldview.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
constexpr const char* kSource = "stdfatrescue";
constexpr uint32_t kLineSearchSectorSize = 730;
constexpr uint32_t kLineRebuildSectorSize = 2647;

constexpr double kSearchFraction = 0.005;
// The first sector behind the boot sector.
constexpr uint64_t kFirstSearchedLBA = 1;
// The search reads runs of this many sectors; a run that fails is read again
// sector by sector so that only the bad sectors are passed over.
constexpr uint32_t kSearchRunSectors = 256;
constexpr std::array<uint8_t, 3> kFATStart{0xF8, 0xFF, 0xFF};

constexpr uint32_t kMaxSectorsPerCluster = 128;
constexpr uint32_t kMaxFAT12Entries = 4095;
constexpr uint32_t kMaxFAT16Entries = 65535;
constexpr uint16_t kFAT16RootEntries = 512;
constexpr uint16_t kFAT32DefaultReserved = 32;
constexpr uint32_t kFAT32RootCluster = 2;
constexpr uint8_t kNumberOfFATs = 2;

// Default sectors per cluster and FAT size by capacity in bytes: the first
// row whose bound lies above the capacity.
struct CapacityRow {
    uint64_t below;
    uint32_t value;
};
constexpr CapacityRow kDefaultSectorsPerCluster[] = {{0xE00000, 16}, {0x8100000, 32}, {UINT64_MAX, 64}};
constexpr CapacityRow kDefaultFATSize[] = {
    {0x600000, 2},    {0x1800000, 3},   {0x3C00000, 6},    {0x6400000, 12},   {0xC800000, 31},
    {0x12C00000, 30}, {0x32000000, 60}, {0x3FFFFFFF, 122}, {0x8FFFFFFF, 244}, {UINT64_MAX, 969},
};

template <size_t N>
uint32_t byCapacity(const CapacityRow (&rows)[N], uint64_t capacity)
{
    for (const CapacityRow& row : rows)
        if (capacity < row.below) return row.value;
    return rows[N - 1].value;
}

// Writes one field of the boot sector image being rebuilt.
template <typename T, size_t Offset>
void writeBootField(PBRData& pbr, T value)
{
    putFieldLE<T, Offset>(BootRecordBytes(pbr.sector), value);
}
}  // namespace

FATBootRebuild::FATBootRebuild(LkSectorStream& card, MBRData& mbr, PBRData& pbr, uint64_t availableLastSector,
                               bool mbrBuilt, CancelQuery cancelled)
    : mbr_(mbr),
      pbr_(pbr),
      sectorStream_(card),
      availableLastSector_(availableLastSector),
      mbrBuilt_(mbrBuilt),
      cancelled_(std::move(cancelled))
{
}

int FATBootRebuild::searchFATSignature()
{
    const uint32_t sectorSize = sectorStream_.getNumberOfBytesPerSector();
    if (sectorSize != sectorStream_.getDefaultNumberOfBytesPerSector())
        throw LkIOException(LkError::InvalidData, kSource, kLineSearchSectorSize);
    // A volume's first FAT follows its boot sector, at LBA 1 on a card
    // without partition table when one sector is reserved; on a partitioned
    // card it lies behind the partition start, which on small cards is
    // beyond 0.5 % of the card. The window of 0.5 % starts behind the
    // partition when the master boot record names one.
    // When sector 0 cannot be read, whether and where a partition starts is
    // unknown: the window then reaches as far as the boot-record search does
    // on such a card, so that a partitioned card is searched like one
    // without partition table.
    const bool usable = mbrUsable();
    const uint64_t searchStart = (usable ? uint64_t{mbr_.getStartLBA()} : 0) + kFirstSearchedLBA;
    uint64_t window = static_cast<uint32_t>(static_cast<double>(availableLastSector_) * kSearchFraction);
    if (!usable && !sectorZeroReadable()) window = std::max(window, BootRecordAnalysis::kUnreadableTableSearchSectors);
    const uint64_t limit = std::min(searchStart + window, availableLastSector_ + 1);

    std::vector<uint64_t> found;
    std::vector<uint8_t> run(size_t{kSearchRunSectors} * sectorSize);
    std::vector<bool> readable(kSearchRunSectors);
    for (uint64_t runStart = searchStart; runStart < limit && found.size() < 2; runStart += kSearchRunSectors) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kSearchRunSectors, limit - runStart));
        if (sectorStream_.tryReadSector(run.data(), static_cast<uint32_t>(run.size()), runStart, count, false)) {
            std::fill(readable.begin(), readable.end(), true);
        } else {
            for (uint32_t i = 0; i < count; ++i)
                readable[i] = sectorStream_.tryReadSector(run.data() + size_t{i} * sectorSize, sectorSize, runStart + i,
                                                          1, false);
        }
        for (uint32_t i = 0; i < count && found.size() < 2; ++i) {
            if (cancelled_()) return 0;
            if (readable[i] && std::equal(kFATStart.begin(), kFATStart.end(), run.begin() + size_t{i} * sectorSize))
                found.push_back(runStart + i);
        }
    }

    const uint64_t capacity = availableLastSector_ * sectorSize;
    if (found.size() == 2) {
        if (!rebuildBootRecords(static_cast<uint32_t>(found[0]), static_cast<uint32_t>(found[1])) && !contradicted_)
            setDefaultBootParameters(capacity);
        return 1;
    }
    setDefaultBootParameters(capacity);
    return 0;
}

int FATBootRebuild::rebuildBootRecords(uint32_t firstFAT, uint32_t secondFAT)
{
    if (sectorStream_.getNumberOfBytesPerSector() != sectorStream_.getDefaultNumberOfBytesPerSector())
        throw LkIOException(LkError::InvalidData, kSource, kLineRebuildSectorSize);
    if (secondFAT <= firstFAT) return 0;
    const uint32_t fatSectors = secondFAT - firstFAT;
    const uint64_t fatBytes = uint64_t{fatSectors} * sectorStream_.getNumberOfBytesPerSector();

    struct Candidate {
        uint32_t type;
        uint64_t entries;
    };
    const Candidate candidates[] = {{PartitionType::FAT12, fatBytes * 2 / 3},
                                    {PartitionType::FAT16, fatBytes / 2},
                                    {PartitionType::FAT32LBA, fatBytes / 4}};
    size_t first = 2;
    if (candidates[0].entries - 1 <= kMaxFAT12Entries)
        first = 0;
    else if (candidates[1].entries - 1 <= kMaxFAT16Entries)
        first = 1;

    uint32_t sectorsPerCluster = 0;
    uint32_t type = 0;
    for (size_t i = first; i < std::size(candidates) && type == 0; ++i) {
        const uint32_t entries = static_cast<uint32_t>(std::min<uint64_t>(candidates[i].entries, UINT32_MAX));
        if (guessSectorsPerCluster(entries, sectorsPerCluster)) type = candidates[i].type;
    }
    if (type == 0) return 0;
    deducedType_ = type;

    const bool mbrOK = mbrUsable();
    const bool pbrOK = pbr_.isValidFAT() || pbr_.isValidFAT32();
    if (!mbrOK) {
        mbr_.setPartition(static_cast<uint8_t>(type), firstFAT - 1);
        mbrBuilt_ = true;
    }
    if (pbrOK) return 1;

    const bool fat32 = isFAT32Partition();
    uint32_t rootEntries = 0;
    if (!fat32) {
        // The root's size places every cluster: the subdirectories it lists
        // decide it (and the cluster size with it) where they can. A
        // geometry they contradict is no rebuild at all.
        FatRootSizeProbe probe(sectorStream_, uint64_t{secondFAT} + fatSectors, availableLastSector_);
        const FatRootSizeProbe::Result root = probe.probe(sectorsPerCluster);
        if (root.verdict == FatRootSizeProbe::Verdict::Contradicted) {
            contradicted_ = true;
            return 0;
        }
        rootEntries = root.rootEntries;
        sectorsPerCluster = root.sectorsPerCluster;
        confirmed_ = root.verdict == FatRootSizeProbe::Verdict::Confirmed;
    }

    clearBootSector(sectorsPerCluster);
    // The FAT follows the reserved sectors of the volume. When the volume
    // start is known, the reserved sectors are what lies between it and the
    // first FAT: formatters that align the data area reserve more than one.
    const uint64_t partitionStart = mbr_.getStartLBA();
    writeBootField<uint16_t, FatBootSector::kRootEntries>(pbr_, static_cast<uint16_t>(rootEntries));
    if (partitionStart >= firstFAT || firstFAT - partitionStart > UINT16_MAX) return 0;
    rootSizeGuessed_ = !fat32 && !confirmed_;
    writeBootField<uint16_t, FatBootSector::kReservedSectors>(pbr_, static_cast<uint16_t>(firstFAT - partitionStart));
    if (fat32) {
        writeBootField<uint32_t, FatBootSector::kFATSize32>(pbr_, fatSectors);
        writeBootField<uint32_t, FatBootSector::kRootCluster>(pbr_, kFAT32RootCluster);
    } else {
        writeBootField<uint16_t, FatBootSector::kFATSize16>(pbr_, static_cast<uint16_t>(fatSectors));
    }
    pbrRebuilt_ = true;
    return 1;
}

void FATBootRebuild::setDefaultBootParameters(uint64_t capacity)
{
    if (!(mbr_.valid || mbrBuilt_) || pbr_.validFAT) return;
    clearBootSector(byCapacity(kDefaultSectorsPerCluster, capacity));
    const uint32_t fatSize = byCapacity(kDefaultFATSize, capacity);
    if (isFAT32Partition()) {
        writeBootField<uint16_t, FatBootSector::kReservedSectors>(pbr_, kFAT32DefaultReserved);
        writeBootField<uint32_t, FatBootSector::kFATSize32>(pbr_, fatSize);
        writeBootField<uint32_t, FatBootSector::kRootCluster>(pbr_, kFAT32RootCluster);
    } else {
        writeBootField<uint16_t, FatBootSector::kRootEntries>(pbr_, kFAT16RootEntries);
        writeBootField<uint16_t, FatBootSector::kReservedSectors>(pbr_, 1);
        writeBootField<uint16_t, FatBootSector::kFATSize16>(pbr_, static_cast<uint16_t>(fatSize));
    }
    pbrRebuilt_ = true;
}

int FATBootRebuild::guessSectorsPerCluster(uint32_t entryCount, uint32_t& sectorsPerCluster) const
{
    const uint64_t sectors = availableLastSector_;
    uint64_t perCluster = 1;
    uint64_t count = sectors;
    uint64_t distanceAbove = 0;  // how far the last count at or above the entry count lay above it
    while (count >= entryCount) {
        if (perCluster >= kMaxSectorsPerCluster) return 0;
        const uint64_t previous = count;
        perCluster *= 2;
        count = sectors / perCluster;
        distanceAbove = previous - entryCount;
    }
    // The count above lay nearer: take the smaller clusters. A card with
    // fewer sectors than entries has no count above at all.
    if (entryCount - count > distanceAbove) perCluster /= 2;
    if (perCluster == 0) return 0;
    sectorsPerCluster = static_cast<uint32_t>(perCluster);
    return 1;
}

// A boot sector image of zeros but for the fields every layout shares.
void FATBootRebuild::clearBootSector(uint32_t sectorsPerCluster)
{
    std::memset(pbr_.sector, 0, sizeof pbr_.sector);
    pbr_.sector[FatBootSector::kNumberOfFATs] = kNumberOfFATs;
    writeBootField<uint16_t, FatBootSector::kBytesPerSector>(
        pbr_, static_cast<uint16_t>(sectorStream_.getDefaultNumberOfBytesPerSector()));
    pbr_.sector[FatBootSector::kSectorsPerCluster] = static_cast<uint8_t>(sectorsPerCluster);
}

bool FATBootRebuild::isFAT32Partition() const { return isFat32PartitionType(mbr_.getPartitionType()); }

bool FATBootRebuild::mbrUsable() { return mbr_.isValid() || mbrBuilt_; }

bool FATBootRebuild::sectorZeroReadable()
{
    std::vector<uint8_t> sector(sectorStream_.getNumberOfBytesPerSector());
    return sectorStream_.tryReadSector(sector.data(), static_cast<uint32_t>(sector.size()), 0, 1, false);
}
