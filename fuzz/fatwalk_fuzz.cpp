// The FAT12/16/32 analysis (FAT copies, directory walk, data-area scan,
// entry evaluation and the found-file lists) over a card whose FATs,
// directories and data come from the fuzz input.
//
// Input: 1 byte, the layout (modulo 4: FAT12, FAT16 or FAT32 behind a valid
// boot sector made here, or no boot sector at all, so that the geometry is
// rebuilt from what the input holds); 2 bytes little-endian, an LBA whose
// reads fail; 1 byte, the failure (0 none, odd code 1, even code 21); then
// the card's bytes from LBA 1 on (zeros after them).
//
// Checked: the analysis ends; every listed file's clusters lie on the card
// and belong to no other listed (not hidden) file; every listed name is one
// plain file name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspfatrescue/fatdirectoryentry.h"
#include "fuzzcard.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspfatrescue/stdfatrescue.h"

namespace {
constexpr uint32_t kSector = FuzzCard::kSector;
constexpr size_t kHeaderSize = 4;

// Small volumes of each type; FAT16 needs 4085 clusters to be taken for one.
struct Layout {
    uint32_t clusters;
    uint16_t fatSectors;
    uint16_t rootEntries;
    bool fat32;
};
constexpr Layout kLayouts[] = {
    {1000, 3, 512, false},   // FAT12
    {4200, 17, 512, false},  // FAT16
    {1000, 8, 0, true},      // FAT32
};

void putLE(uint8_t* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A boot sector that passes the FAT12/16 or the FAT32 test, one sector per
// cluster, one reserved sector.
void writeBootSector(uint8_t* sector, const Layout& layout, uint64_t totalSectors)
{
    sector[0] = 0xEB;
    putLE(sector + FatBootSector::kBytesPerSector, kSector, 2);
    sector[FatBootSector::kSectorsPerCluster] = 1;
    putLE(sector + FatBootSector::kReservedSectors, 1, 2);
    sector[FatBootSector::kNumberOfFATs] = 2;
    putLE(sector + FatBootSector::kRootEntries, layout.rootEntries, 2);
    putLE(sector + FatBootSector::kTotalSectors32, totalSectors, 4);
    sector[FatBootSector::kMedia] = 0xF8;
    if (layout.fat32) {
        putLE(sector + FatBootSector::kFATSize32, layout.fatSectors, 4);
        putLE(sector + FatBootSector::kRootCluster, 2, 4);
        sector[FatBootSector::kExtendedSignature32] = 0x29;
    } else {
        putLE(sector + FatBootSector::kFATSize16, layout.fatSectors, 2);
        sector[FatBootSector::kExtendedSignature16] = 0x29;
    }
    putLE(sector + FatBootSector::kSignature, kBootSignature, 2);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize) return 0;
    const unsigned mode = data[0] % 4;
    const Layout& layout = kLayouts[mode % 3];
    const uint64_t badLBA = data[1] | uint64_t{data[2]} << 8;
    const uint32_t badCode = data[3] == 0 ? 0 : data[3] % 2 ? LkError::InvalidFunction : LkError::NotReady;

    const uint64_t dataStart = 1 + 2 * uint64_t{layout.fatSectors} + layout.rootEntries * 32 / kSector;
    const uint64_t sectors = dataStart + layout.clusters;
    std::vector<uint8_t> card(kSector);
    if (mode < 3) writeBootSector(card.data(), layout, sectors);
    card.insert(card.end(), data + kHeaderSize, data + size);
    auto stream = std::make_shared<LkSectorStream>();
    stream->OpenDevice(std::make_shared<FuzzCard>(std::move(card), sectors, badLBA, badCode), "fuzz:fatwalk");

    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<BSRData> bsr;
    try {
        BootRecordAnalysis(*stream).analyze(mbr, pbr, bsr);
    } catch (const LkIOException&) {
    }
    if (!mbr) mbr = std::make_shared<MBRData>();
    if (!pbr) pbr = std::make_shared<PBRData>();
    StdFATRescue rescue(stream, mbr, pbr);
    try {
        rescue.analyzeRescueLevel();
    } catch (const LkIOException&) {
        return 0;  // the medium "gone": codes 2 and 21 pass on
    }

    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    if (!records) return 0;
    // Finds name clusters: the later steps are told where the clusters lie.
    if (!records->empty() && !rescue.clusterGeometry().known()) __builtin_trap();
    const uint32_t lastCluster = rescue.getAvailableLastCluster();
    std::set<uint32_t> claimed;
    for (const ArchiveFileInfoPtr& record : *records) {
        const std::shared_ptr<ClusterList>& clusters = record->clusters();
        if (!clusters || clusters->empty()) __builtin_trap();
        for (const uint32_t cluster : *clusters) {
            if (cluster < 2) __builtin_trap();
            // A chain through the FAT may end on an end mark past the
            // readable card; everything else lies on it.
            if (record->howFound() != FOUND_FAT_LIVE && record->howFound() != FOUND_FAT_LOST_CHAIN &&
                cluster > lastCluster)
                __builtin_trap();
            // A hidden find is kept beside the find that holds its clusters
            // until the plug-ins tell which of the two is whole; it is not
            // listed.
            if (!record->isHidden() && !claimed.insert(cluster).second) __builtin_trap();
        }
        if (!isCreatableFileName(record->shortName())) __builtin_trap();
    }
    return 0;
}
