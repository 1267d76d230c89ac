// The 32-byte exFAT directory entries the FAT rescue reads, as plain records
// with their on-disk offsets, one decoder each, and the entry-set checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr size_t kExFatEntrySize = 32;

using ExFatEntryBytes = std::span<const uint8_t, kExFatEntrySize>;

// Type bytes of the entries (in-use form). Bit 7 is the in-use bit: a deleted
// entry keeps its type with that bit clear (0x85 becomes 0x05, ...).
namespace ExFatEntryType {
inline constexpr uint8_t InUseBit = 0x80;
inline constexpr uint8_t AllocationBitmap = 0x81;
inline constexpr uint8_t UpcaseTable = 0x82;
inline constexpr uint8_t VolumeLabel = 0x83;
inline constexpr uint8_t File = 0x85;
inline constexpr uint8_t VolumeGuid = 0xA0;
inline constexpr uint8_t Padding = 0xA1;
inline constexpr uint8_t AccessControlTable = 0xA2;
inline constexpr uint8_t StreamExtension = 0xC0;
inline constexpr uint8_t FileName = 0xC1;
inline constexpr uint8_t AccessControl = 0xC2;
inline constexpr uint8_t VendorExtension = 0xE0;
inline constexpr uint8_t VendorAllocation = 0xE1;
// The type given to a first byte that is none of the above, in use or deleted.
inline constexpr uint32_t Unknown = 255;

// Whether `type` is one of the types above, in use or deleted.
bool isRecognised(uint8_t type);
// Whether `type` is the given in-use type or its deleted form.
constexpr bool isEither(uint8_t type, uint8_t inUseType) { return (type | InUseBit) == inUseType; }
}  // namespace ExFatEntryType

// File entry: the primary entry of a file entry set.
struct ExFatFileEntry {
    static constexpr uint16_t kDirectoryAttribute = 0x10;

    uint8_t entryType = 0;                  // 0
    uint8_t secondaryCount = 0;             // 1
    uint16_t setChecksum = 0;               // 2
    uint16_t fileAttributes = 0;            // 4
    uint16_t reserved1 = 0;                 // 6
    uint32_t createTimestamp = 0;           // 8
    uint32_t lastModifiedTimestamp = 0;     // 12
    uint32_t lastAccessedTimestamp = 0;     // 16
    uint8_t create10msIncrement = 0;        // 20
    uint8_t lastModified10msIncrement = 0;  // 21
    uint8_t createUtcOffset = 0;            // 22
    uint8_t lastModifiedUtcOffset = 0;      // 23
    uint8_t lastAccessedUtcOffset = 0;      // 24
    uint8_t reserved2[7] = {};              // 25

    static ExFatFileEntry decode(ExFatEntryBytes entry);
};

// Stream Extension: the first secondary entry of a file entry set.
struct ExFatStreamExtensionEntry {
    static constexpr uint8_t kNoFatChainFlag = 0x02;

    uint8_t entryType = 0;              // 0
    uint8_t generalSecondaryFlags = 0;  // 1
    uint8_t reserved1 = 0;              // 2
    uint8_t nameLength = 0;             // 3, in UTF-16 code units
    uint16_t nameHash = 0;              // 4
    uint16_t reserved2 = 0;             // 6
    uint64_t validDataLength = 0;       // 8
    uint32_t reserved3 = 0;             // 16
    uint32_t firstCluster = 0;          // 20
    uint64_t dataLength = 0;            // 24

    static ExFatStreamExtensionEntry decode(ExFatEntryBytes entry);
};

// File Name entry: up to 15 UTF-16 code units of the name.
struct ExFatFileNameEntry {
    static constexpr size_t kUnitsPerEntry = 15;

    uint8_t entryType = 0;                   // 0
    uint8_t generalSecondaryFlags = 0;       // 1
    uint16_t fileName[kUnitsPerEntry] = {};  // 2

    static ExFatFileNameEntry decode(ExFatEntryBytes entry);
};

// Allocation Bitmap entry of the root directory.
struct ExFatAllocationBitmapEntry {
    uint8_t entryType = 0;      // 0
    uint8_t bitmapFlags = 0;    // 1
    uint8_t reserved[18] = {};  // 2
    uint32_t firstCluster = 0;  // 20
    uint64_t dataLength = 0;    // 24

    static ExFatAllocationBitmapEntry decode(ExFatEntryBytes entry);
};

// Up-case Table entry of the root directory.
struct ExFatUpcaseTableEntry {
    uint8_t entryType = 0;       // 0
    uint8_t reserved1[3] = {};   // 1
    uint32_t tableChecksum = 0;  // 4
    uint8_t reserved2[12] = {};  // 8
    uint32_t firstCluster = 0;   // 20
    uint64_t dataLength = 0;     // 24

    static ExFatUpcaseTableEntry decode(ExFatEntryBytes entry);
};

static_assert(sizeof(ExFatFileEntry) == kExFatEntrySize);
static_assert(sizeof(ExFatStreamExtensionEntry) == kExFatEntrySize);
static_assert(sizeof(ExFatFileNameEntry) == kExFatEntrySize);
static_assert(sizeof(ExFatAllocationBitmapEntry) == kExFatEntrySize);
static_assert(sizeof(ExFatUpcaseTableEntry) == kExFatEntrySize);

// The EntrySetChecksum of an entry set: every byte but the checksum field
// itself (bytes 2 and 3 of the primary entry). With `asLive` the type bytes of
// a deleted file entry set (0x05, 0x40, 0x41) count in their in-use form, so
// that a deleted set checks against the checksum written while it was live.
uint16_t entrySetChecksum(std::span<const uint8_t> entrySet, bool asLive);
