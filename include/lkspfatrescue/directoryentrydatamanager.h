// One FAT12/16/32 directory buffer: a cluster (or the fixed FAT12/16 root
// area) read from the card, seen as 32-byte directory entries. The walk
// repairs entry names in place, so the entries are writable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

inline constexpr size_t kFatDirectoryEntrySize = 32;

class DirectoryEntryDataManager {
public:
    // A zero-filled buffer of bytesPerSector x sectorsPerCluster bytes.
    DirectoryEntryDataManager(uint32_t bytesPerSector, uint32_t sectorsPerCluster);
    virtual ~DirectoryEntryDataManager();

    uint32_t bytesPerSector() const { return bytesPerSector_; }
    uint32_t sectorsPerCluster() const { return sectorsPerCluster_; }
    std::vector<uint8_t>& clusterBuffer() { return clusterBuffer_; }
    const std::vector<uint8_t>& clusterBuffer() const { return clusterBuffer_; }

    // Number of directory entries: whole entries of each sector.
    size_t entryCount() const { return size_t{bytesPerSector_ / kFatDirectoryEntrySize} * sectorsPerCluster_; }
    // Entry `index`; std::out_of_range when index >= entryCount().
    std::span<uint8_t, kFatDirectoryEntrySize> entry(size_t index);
    std::span<const uint8_t, kFatDirectoryEntrySize> entry(size_t index) const;

private:
    uint32_t bytesPerSector_;
    uint32_t sectorsPerCluster_;
    std::vector<uint8_t> clusterBuffer_;
};
