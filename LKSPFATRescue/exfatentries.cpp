#include "exfatentries.h"

namespace {

uint16_t readU16(ExFatEntryBytes entry, size_t offset)
{
    return static_cast<uint16_t>(entry[offset] | entry[offset + 1] << 8);
}

uint32_t readU32(ExFatEntryBytes entry, size_t offset)
{
    return static_cast<uint32_t>(readU16(entry, offset)) |
           static_cast<uint32_t>(readU16(entry, offset + 2)) << 16;
}

uint64_t readU64(ExFatEntryBytes entry, size_t offset)
{
    return static_cast<uint64_t>(readU32(entry, offset)) |
           static_cast<uint64_t>(readU32(entry, offset + 4)) << 32;
}

template <size_t N>
void readBytes(ExFatEntryBytes entry, size_t offset, uint8_t (&field)[N])
{
    for (size_t i = 0; i < N; ++i) field[i] = entry[offset + i];
}

// The type byte as it was while the entry was in use, for the three types a
// deleted file entry set is made of.
uint8_t liveTypeOf(uint8_t type)
{
    switch (type) {
    case ExFatEntryType::File & 0x7F: return ExFatEntryType::File;
    case ExFatEntryType::StreamExtension & 0x7F: return ExFatEntryType::StreamExtension;
    case ExFatEntryType::FileName & 0x7F: return ExFatEntryType::FileName;
    default: return type;
    }
}

}  // namespace

bool ExFatEntryType::isRecognised(uint8_t type)
{
    switch (type | InUseBit) {
    case AllocationBitmap:
    case UpcaseTable:
    case VolumeLabel:
    case File:
    case VolumeGuid:
    case Padding:
    case AccessControlTable:
    case StreamExtension:
    case FileName:
    case AccessControl:
    case VendorExtension:
    case VendorAllocation: return true;
    default: return false;
    }
}

ExFatFileEntry ExFatFileEntry::decode(ExFatEntryBytes entry)
{
    ExFatFileEntry record;
    record.entryType = entry[0];
    record.secondaryCount = entry[1];
    record.setChecksum = readU16(entry, 2);
    record.fileAttributes = readU16(entry, 4);
    record.reserved1 = readU16(entry, 6);
    record.createTimestamp = readU32(entry, 8);
    record.lastModifiedTimestamp = readU32(entry, 12);
    record.lastAccessedTimestamp = readU32(entry, 16);
    record.create10msIncrement = entry[20];
    record.lastModified10msIncrement = entry[21];
    record.createUtcOffset = entry[22];
    record.lastModifiedUtcOffset = entry[23];
    record.lastAccessedUtcOffset = entry[24];
    readBytes(entry, 25, record.reserved2);
    return record;
}

ExFatStreamExtensionEntry ExFatStreamExtensionEntry::decode(ExFatEntryBytes entry)
{
    ExFatStreamExtensionEntry record;
    record.entryType = entry[0];
    record.generalSecondaryFlags = entry[1];
    record.reserved1 = entry[2];
    record.nameLength = entry[3];
    record.nameHash = readU16(entry, 4);
    record.reserved2 = readU16(entry, 6);
    record.validDataLength = readU64(entry, 8);
    record.reserved3 = readU32(entry, 16);
    record.firstCluster = readU32(entry, 20);
    record.dataLength = readU64(entry, 24);
    return record;
}

ExFatFileNameEntry ExFatFileNameEntry::decode(ExFatEntryBytes entry)
{
    ExFatFileNameEntry record;
    record.entryType = entry[0];
    record.generalSecondaryFlags = entry[1];
    for (size_t i = 0; i < kUnitsPerEntry; ++i) record.fileName[i] = readU16(entry, 2 + 2 * i);
    return record;
}

ExFatAllocationBitmapEntry ExFatAllocationBitmapEntry::decode(ExFatEntryBytes entry)
{
    ExFatAllocationBitmapEntry record;
    record.entryType = entry[0];
    record.bitmapFlags = entry[1];
    readBytes(entry, 2, record.reserved);
    record.firstCluster = readU32(entry, 20);
    record.dataLength = readU64(entry, 24);
    return record;
}

ExFatUpcaseTableEntry ExFatUpcaseTableEntry::decode(ExFatEntryBytes entry)
{
    ExFatUpcaseTableEntry record;
    record.entryType = entry[0];
    readBytes(entry, 1, record.reserved1);
    record.tableChecksum = readU32(entry, 4);
    readBytes(entry, 8, record.reserved2);
    record.firstCluster = readU32(entry, 20);
    record.dataLength = readU64(entry, 24);
    return record;
}

uint16_t entrySetChecksum(std::span<const uint8_t> entrySet, bool asLive)
{
    uint16_t checksum = 0;
    for (size_t i = 0; i < entrySet.size(); ++i) {
        if (i == 2 || i == 3) continue;  // the stored checksum itself
        uint8_t value = entrySet[i];
        if (asLive && i % kExFatEntrySize == 0) value = liveTypeOf(value);
        checksum = static_cast<uint16_t>(((checksum & 1) << 15) + (checksum >> 1) + value);
    }
    return checksum;
}
