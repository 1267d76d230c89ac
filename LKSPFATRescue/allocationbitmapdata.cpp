/*
 * Answers from a bitmap in memory whether clusters are in use; a cluster outside the valid range
 * or past the bitmap's end counts as not allocated.
 */
#include "lkspfatrescue/allocationbitmapdata.h"

AllocationBitmapData::~AllocationBitmapData() = default;

bool AllocationBitmapData::isAllocated(uint32_t cluster) const
{
    if (cluster < 2 || cluster > lastCluster) return false;
    // Cluster numbers start at 2: cluster 11 is bit 9, so byte 1, bit 1.
    const uint64_t bit = uint64_t{cluster} - 2;
    if (bit / 8 >= bitmap.size()) return false;
    return (bitmap[bit / 8] >> (bit % 8) & 1) != 0;
}

bool AllocationBitmapData::areAllAllocated(const std::vector<uint32_t>& clusters) const
{
    // Without this, an empty list would pass as fully allocated.
    if (clusters.empty()) return false;
    for (const uint32_t cluster : clusters)
        if (!isAllocated(cluster)) return false;
    return true;
}
