// Where the clusters of the analysed volume lie on the card: the first sector
// of cluster 2 and the cluster size. The file-system analysis finds it; every
// later step that turns clusters into sectors (the carvers' checks of FAT
// finds, the restore) is handed this value. It is the one place where a
// cluster number becomes a sector number.
#pragma once

#include <cstdint>

#include "lkspcommon/lkspexport.h"

struct LKSP_COMMON_EXPORT ClusterGeometry {
    uint64_t clusterHeapLBA = 0;     // LBA of cluster 2
    uint32_t sectorsPerCluster = 0;  // 0 while no analysis has found the volume

    bool known() const { return sectorsPerCluster != 0; }

    // First sector of a cluster. Code 87 below cluster 2 (0 and 1 are no
    // clusters of the data area) and where the sector number would not fit
    // in 64 bits.
    uint64_t clusterLBA(uint32_t cluster) const;
    // The cluster holding a sector. Code 87 before the heap, without a
    // cluster size, or past cluster number 2^32 - 1.
    uint32_t clusterOf(uint64_t lba) const;

    // The cluster size the usual card formatters choose for a capacity, for
    // use where the volume's own is not known.
    static uint32_t typicalSectorsPerCluster(uint64_t capacityBytes);
};
