// The FAT12/16 decision and the start of the data area that the analysis
// takes from a boot sector, against the values lksp boot prints for it, and
// the FAT type a boot sector that is not valid takes instead.
#include <gtest/gtest.h>

#include <cstring>

#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fatvolumegeometry.h"

namespace {
constexpr uint32_t kSector = 512;

void put16(uint8_t* sector, size_t offset, uint16_t value)
{
    sector[offset] = static_cast<uint8_t>(value);
    sector[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// A valid FAT12/16 boot sector image: 1 reserved sector, 2 FATs of
// `fatSize` sectors, `rootEntries` root entries, `clusters` data clusters
// of one sector after the root directory.
PBRData bootSector(uint16_t rootEntries, uint16_t fatSize, uint32_t clusters)
{
    PBRData pbr;
    uint8_t* s = pbr.sector;
    put16(s, FatBootSector::kBytesPerSector, kSector);
    s[FatBootSector::kSectorsPerCluster] = 1;
    put16(s, FatBootSector::kReservedSectors, 1);
    s[FatBootSector::kNumberOfFATs] = 2;
    put16(s, FatBootSector::kRootEntries, rootEntries);
    put16(s, FatBootSector::kFATSize16, fatSize);
    const uint64_t rootSectors = (uint64_t{rootEntries} * 32 + kSector - 1) / kSector;
    put16(s, FatBootSector::kTotalSectors16, static_cast<uint16_t>(1 + 2 * fatSize + rootSectors + clusters));
    put16(s, 510, 0xAA55);
    pbr.validFAT = 1;
    return pbr;
}
}  // namespace

TEST(FatVolumeGeometry, TypeAndDataAreaFollowTheFatRules)
{
    struct Case {
        uint16_t rootEntries;
        uint32_t clusters;
        uint32_t type;
        uint64_t dataStart;  // 1 reserved + 2 FATs of 12 + root sectors, rounded up
    };
    const Case cases[] = {
        {512, 4084, PartitionType::FAT12, 1 + 24 + 32},  // the largest FAT12 volume
        {512, 4085, PartitionType::FAT16, 1 + 24 + 32},  // the smallest FAT16 volume
        {16, 100, PartitionType::FAT12, 1 + 24 + 1},
        {24, 100, PartitionType::FAT12, 1 + 24 + 2},  // a partly filled root sector is a whole one
        {24, 4084, PartitionType::FAT12, 1 + 24 + 2},
        {24, 4085, PartitionType::FAT16, 1 + 24 + 2},
    };
    const MBRData mbr;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rootEntries) + " root entries, " + std::to_string(c.clusters) + " clusters");
        const PBRData pbr = bootSector(c.rootEntries, 12, c.clusters);
        const FatVolumeGeometry geometry = FatVolumeGeometry::fromBootRecords(mbr, pbr, 0, 0, kSector);
        EXPECT_EQ(geometry.fatType, c.type);
        EXPECT_EQ(geometry.clusterLBA(2), c.dataStart);
        // lksp boot prints the boot sector's own cluster heap offset.
        EXPECT_EQ(pbr.fields().clusterHeapOffset(), c.dataStart);
    }
}

// A boot sector that is not valid (rebuilt or empty) takes its FAT type from
// the partition type byte when that names a FAT; otherwise the type a rebuild
// deduced from the FAT copies. Whatever it takes, the FAT copies must decode
// with it.
TEST(FatVolumeGeometry, AnInvalidBootSectorTakesThePartitionsFatTypeElseTheRebuiltOne)
{
    struct Case {
        uint8_t partitionType;
        uint32_t rebuiltType;
        uint32_t type;
        bool fat32;
    };
    const Case cases[] = {
        {PartitionType::FAT12, PartitionType::FAT32LBA, PartitionType::FAT12, false},
        {PartitionType::FAT16Small, PartitionType::FAT32LBA, PartitionType::FAT16Small, false},
        {PartitionType::FAT16, PartitionType::FAT12, PartitionType::FAT16, false},
        {PartitionType::FAT32, PartitionType::FAT12, PartitionType::FAT32, true},
        {PartitionType::FAT32LBA, PartitionType::FAT12, PartitionType::FAT32LBA, true},
        {PartitionType::ExFAT, PartitionType::FAT16, PartitionType::FAT16, false},  // not a FAT12/16/32 type
        {PartitionType::Extended, PartitionType::FAT12, PartitionType::FAT12, false},
        {0x0E, PartitionType::FAT32LBA, PartitionType::FAT32LBA, true},  // reads as no type
        {0x00, PartitionType::None, PartitionType::None, false},         // nothing known
    };
    const PBRData pbr;
    for (const Case& c : cases) {
        SCOPED_TRACE("partition type " + std::to_string(c.partitionType) + ", rebuilt " +
                     std::to_string(c.rebuiltType));
        MBRData mbr;
        mbr.setPartition(c.partitionType, 2048);
        const FatVolumeGeometry geometry = FatVolumeGeometry::fromBootRecords(mbr, pbr, c.rebuiltType, 0, kSector);
        EXPECT_EQ(geometry.fatType, c.type);
        EXPECT_EQ(geometry.isFat32(), c.fat32);
        if (c.type != PartitionType::None) {
            EXPECT_NO_THROW(FATData::countEntries(kSector, geometry.fatType));
        }
    }
}
