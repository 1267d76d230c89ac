/*
 * Keeps one cluster of FAT directory data in a zero-filled buffer and gives access to its
 * fixed-size entries by index.
 */
#include "lkspfatrescue/directoryentrydatamanager.h"

#include <stdexcept>

// One factor is widened to size_t before multiplying, so the product is not computed in 32 bits;
// 512 bytes by 8 sectors gives 4096.
DirectoryEntryDataManager::DirectoryEntryDataManager(uint32_t bytesPerSector, uint32_t sectorsPerCluster)
    : bytesPerSector_(bytesPerSector),
      sectorsPerCluster_(sectorsPerCluster),
      clusterBuffer_(size_t{bytesPerSector} * sectorsPerCluster, 0)
{
}

DirectoryEntryDataManager::~DirectoryEntryDataManager() = default;

// The span points into the cluster buffer, so writes through it change the stored entry. An index
// past the end throws before any pointer is formed.
std::span<uint8_t, kFatDirectoryEntrySize> DirectoryEntryDataManager::entry(size_t index)
{
    if (index >= entryCount()) throw std::out_of_range("directory entry index");
    return std::span<uint8_t, kFatDirectoryEntrySize>(clusterBuffer_.data() + index * kFatDirectoryEntrySize,
                                                      kFatDirectoryEntrySize);
}

std::span<const uint8_t, kFatDirectoryEntrySize> DirectoryEntryDataManager::entry(size_t index) const
{
    if (index >= entryCount()) throw std::out_of_range("directory entry index");
    return std::span<const uint8_t, kFatDirectoryEntrySize>(clusterBuffer_.data() + index * kFatDirectoryEntrySize,
                                                            kFatDirectoryEntrySize);
}
