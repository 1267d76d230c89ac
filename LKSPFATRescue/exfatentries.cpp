/*
 * Turns raw 32-byte exFAT directory entries into typed records and computes the checksum over a
 * file entry set. Each decoder reads little-endian fields at fixed offsets and checks nothing, so
 * the caller has to pick the decoder by the entry's type byte. Deleted entries, whose type byte
 * has lost its in-use bit, can be recognised, decoded and summed as well.
 */
#include "lkspfatrescue/exfatentries.h"

#include <utility>

#include "lkspcommon/fieldview.h"

namespace {

// The destination array sets how many bytes are copied, so offset + N must not pass the entry's
// end.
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
    // Deletion clears only the top bit, so a deleted File entry reads 0x05 and maps back to 0x85.
    case ExFatEntryType::File & 0x7F: return ExFatEntryType::File;
    case ExFatEntryType::StreamExtension & 0x7F: return ExFatEntryType::StreamExtension;
    case ExFatEntryType::FileName & 0x7F: return ExFatEntryType::FileName;
    default: return type;
    }
}

}  // namespace

// Setting the in-use bit first lets one list match live and deleted entries. Type 0, the end mark,
// becomes a bare 0x80 and is not recognised, so a caller that accepts unused entries tests for 0
// itself.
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
    record.setChecksum = fieldLE<uint16_t, 2>(entry);
    record.fileAttributes = fieldLE<uint16_t, 4>(entry);
    record.reserved1 = fieldLE<uint16_t, 6>(entry);
    record.createTimestamp = fieldLE<uint32_t, 8>(entry);
    record.lastModifiedTimestamp = fieldLE<uint32_t, 12>(entry);
    record.lastAccessedTimestamp = fieldLE<uint32_t, 16>(entry);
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
    record.nameHash = fieldLE<uint16_t, 4>(entry);
    record.reserved2 = fieldLE<uint16_t, 6>(entry);
    record.validDataLength = fieldLE<uint64_t, 8>(entry);
    record.reserved3 = fieldLE<uint32_t, 16>(entry);
    record.firstCluster = fieldLE<uint32_t, 20>(entry);
    record.dataLength = fieldLE<uint64_t, 24>(entry);
    return record;
}

ExFatFileNameEntry ExFatFileNameEntry::decode(ExFatEntryBytes entry)
{
    ExFatFileNameEntry record;
    record.entryType = entry[0];
    record.generalSecondaryFlags = entry[1];
    // fieldLE takes its offset as a template argument, which a run-time loop cannot supply; the
    // index sequence expands to one read per UTF-16 unit, at bytes 2, 4, 6 and so on.
    [&]<size_t... Unit>(std::index_sequence<Unit...>)
    {
        ((record.fileName[Unit] = fieldLE<uint16_t, 2 + 2 * Unit>(entry)), ...);
    }
    (std::make_index_sequence<kUnitsPerEntry>{});
    return record;
}

ExFatAllocationBitmapEntry ExFatAllocationBitmapEntry::decode(ExFatEntryBytes entry)
{
    ExFatAllocationBitmapEntry record;
    record.entryType = entry[0];
    record.bitmapFlags = entry[1];
    readBytes(entry, 2, record.reserved);
    record.firstCluster = fieldLE<uint32_t, 20>(entry);
    record.dataLength = fieldLE<uint64_t, 24>(entry);
    return record;
}

ExFatUpcaseTableEntry ExFatUpcaseTableEntry::decode(ExFatEntryBytes entry)
{
    ExFatUpcaseTableEntry record;
    record.entryType = entry[0];
    readBytes(entry, 1, record.reserved1);
    record.tableChecksum = fieldLE<uint32_t, 4>(entry);
    readBytes(entry, 8, record.reserved2);
    record.firstCluster = fieldLE<uint32_t, 20>(entry);
    record.dataLength = fieldLE<uint64_t, 24>(entry);
    return record;
}

// Rotates the 16-bit sum right by one and adds the next byte; an empty set gives 0. With asLive
// the first byte of each 32-byte entry is summed as it was in use, because a deleted set's stored
// checksum dates from before the deletion.
uint16_t entrySetChecksum(std::span<const uint8_t> entrySet, bool asLive)
{
    uint16_t checksum = 0;
    for (size_t i = 0; i < entrySet.size(); ++i) {
        if (i == 2 || i == 3) continue;  // the stored checksum itself
        uint8_t value = entrySet[i];
        if (asLive && i % kExFatEntrySize == 0) value = liveTypeOf(value);
        // Sum 0x0003 and byte 0x05 give 0x8000 + 0x0001 + 0x05 = 0x8006; the cast drops a carry
        // beyond 16 bits.
        checksum = static_cast<uint16_t>(((checksum & 1) << 15) + (checksum >> 1) + value);
    }
    return checksum;
}
