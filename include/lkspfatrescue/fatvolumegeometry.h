// Where the parts of a FAT12/16/32 volume lie, read once from the boot
// sector image (valid or rebuilt) and the partition start of the master boot
// record image.
#pragma once

#include <cstdint>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lkspcommon/clustergeometry.h"

struct FatVolumeGeometry {
    uint32_t fatType = 0;  // PartitionType code the FAT entries are decoded with; 0 when none is known
    uint64_t partitionStart = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t numberOfFATs = 0;
    uint32_t rootEntries = 0;  // 0 on FAT32
    uint32_t fatSize = 0;      // sectors per FAT
    uint32_t rootCluster = 0;  // FAT32
    uint32_t sectorSize = 0;   // the working sector size

    // The FAT type of a valid boot sector comes from the boot sector itself
    // (the FAT32 layout, else the cluster count), whatever the partition
    // type byte says; only a boot sector that is not valid (rebuilt or
    // empty) takes the partition type, or, when that is no FAT type, the
    // type a rebuild deduced from the FAT copies. `volumeSectors` stands in
    // for a total-sectors field that is missing or too small.
    static FatVolumeGeometry fromBootRecords(const MBRData& mbr, const PBRData& pbr, uint32_t rebuiltType,
                                             uint64_t volumeSectors, uint32_t sectorSize);

    bool isFat32() const;
    uint64_t fatStartLBA() const { return partitionStart + reservedSectors; }
    uint64_t rootDirectoryLBA() const { return fatStartLBA() + uint64_t{numberOfFATs} * fatSize; }
    // The data area: cluster 2 begins behind the root directory.
    ClusterGeometry clusters() const;
    // LBA of a cluster's first sector (ClusterGeometry::clusterLBA).
    uint64_t clusterLBA(uint32_t cluster) const { return clusters().clusterLBA(cluster); }
    uint32_t clusterBytes() const { return sectorSize * sectorsPerCluster; }
};

// Where the clusters of an exFAT volume lie: the analysis derives it from the
// boot sector or from a root directory found by searching, and keeps it here.
struct ExFatVolumeGeometry {
    uint64_t clusterHeapLBA = 0;  // LBA of cluster 2
    uint32_t sectorsPerClusterShift = 0;
    uint32_t sectorSize = 0;  // the working sector size

    uint32_t sectorsPerCluster() const { return uint32_t{1} << sectorsPerClusterShift; }
    uint32_t clusterBytes() const { return sectorSize << sectorsPerClusterShift; }
    ClusterGeometry clusters() const { return {clusterHeapLBA, sectorsPerCluster()}; }
    // LBA of a cluster's first sector, and the cluster holding a sector
    // (ClusterGeometry::clusterLBA and clusterOf).
    uint64_t clusterLBA(uint32_t cluster) const { return clusters().clusterLBA(cluster); }
    uint32_t clusterOf(uint64_t lba) const { return clusters().clusterOf(lba); }
};
