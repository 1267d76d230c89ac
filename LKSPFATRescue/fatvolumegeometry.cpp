/*
 * Builds a FAT volume's layout from its MBR and PBR and works out the FAT type. A valid boot
 * sector decides the type by its own fields; otherwise the partition type does, with the rebuilt
 * type as last resort.
 */
#include "lkspfatrescue/fatvolumegeometry.h"

#include "lkspfatrescue/fatdata.h"

namespace {

uint32_t typeOfValidBootSector(const FatBootSector& boot, uint64_t volumeSectors, uint32_t sectorSize)
{
    // FAT32 keeps its root in a cluster chain, so its fixed root has no entries.
    if (boot.rootEntries == 0) return PartitionType::FAT32LBA;
    const uint64_t dataStart = uint64_t{boot.reservedSectors} + uint64_t{boot.numberOfFATs} * boot.fatSize() +
                               fatRootDirectorySectors(boot.rootEntries, sectorSize);
    uint64_t total = boot.totalSectors();
    // A total that ends before the data area is unusable, so the caller's volume size stands in.
    if (total <= dataStart) total = volumeSectors;
    // sectorsPerCluster must not be 0 here. With 1 reserved sector, two FATs of 63 and 32 root
    // sectors, data starts at 159; a total of 64159 at 4 sectors per cluster gives 16000 clusters,
    // hence FAT16.
    const uint64_t clusters = total > dataStart ? (total - dataStart) / boot.sectorsPerCluster : 0;
    return isFat12ClusterCount(clusters) ? PartitionType::FAT12 : PartitionType::FAT16;
}

uint32_t typeOfPartition(uint32_t partitionType, uint32_t rebuiltType)
{
    switch (partitionType) {
    case PartitionType::FAT12:
    case PartitionType::FAT16Small:
    case PartitionType::FAT16:
    case PartitionType::FAT32:
    case PartitionType::FAT32LBA: return partitionType;
    default: return rebuiltType;
    }
}
}  // namespace

FatVolumeGeometry FatVolumeGeometry::fromBootRecords(const MBRData& mbr, const PBRData& pbr, uint32_t rebuiltType,
                                                     uint64_t volumeSectors, uint32_t sectorSize)
{
    const FatBootSector boot = pbr.fields();
    FatVolumeGeometry geometry;
    geometry.partitionStart = mbr.getStartLBA();
    geometry.sectorsPerCluster = boot.sectorsPerCluster;
    geometry.reservedSectors = boot.reservedSectors;
    geometry.numberOfFATs = boot.numberOfFATs;
    geometry.rootEntries = boot.rootEntries;
    geometry.fatSize = pbr.getFATSize();
    geometry.rootCluster = boot.rootCluster;
    geometry.sectorSize = sectorSize;
    const bool valid = pbr.validFAT || pbr.validFAT32;
    geometry.fatType = valid ? typeOfValidBootSector(boot, volumeSectors, sectorSize)
                             : typeOfPartition(mbr.getPartitionType(), rebuiltType);
    return geometry;
}

bool FatVolumeGeometry::isFat32() const { return isFat32PartitionType(fatType); }

ClusterGeometry FatVolumeGeometry::clusters() const
{
    // With rootEntries 0 the root adds no sectors, so the clusters start at rootDirectoryLBA
    // itself.
    return {rootDirectoryLBA() + fatRootDirectorySectors(rootEntries, sectorSize), sectorsPerCluster};
}
