// The exFAT allocation bitmap: one bit per cluster of the volume, read from
// the clusters the root directory's Allocation Bitmap entry names.
#pragma once

#include <cstdint>
#include <vector>

class AllocationBitmapData {
public:
    AllocationBitmapData() = default;
    virtual ~AllocationBitmapData();

    // The bitmap's clusters end to end: bit i (bit 0 of byte 0 first) stands
    // for cluster i + 2.
    std::vector<uint8_t> bitmap;
    // The last cluster of the card; clusters beyond it never count as
    // allocated. 0 until the analysis sets it.
    uint32_t lastCluster = 0;

    // Whether the bit of one cluster is set: false below cluster 2, beyond
    // `lastCluster` and beyond the bitmap's bytes.
    bool isAllocated(uint32_t cluster) const;
    // False for an empty list; else whether every listed cluster is allocated.
    bool areAllAllocated(const std::vector<uint32_t>& clusters) const;
};
