// Partition types, as the master boot record's type byte stores them. They
// also serve as the file-system type codes of the FAT rescue: the type a FAT
// copy is decoded with and the type of a volume's geometry.
#pragma once

#include <cstdint>

namespace PartitionType {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t FAT12 = 1;
inline constexpr uint32_t FAT16Small = 4;  // FAT16 below 32 MiB
inline constexpr uint32_t Extended = 5;
inline constexpr uint32_t FAT16 = 6;
inline constexpr uint32_t ExFAT = 7;
inline constexpr uint32_t FAT32 = 11;
inline constexpr uint32_t FAT32LBA = 12;
inline constexpr uint32_t ExtendedLBA = 15;
}  // namespace PartitionType

// FAT32 volumes come with either of two partition types.
inline constexpr bool isFat32PartitionType(uint32_t type)
{
    return type == PartitionType::FAT32 || type == PartitionType::FAT32LBA;
}
