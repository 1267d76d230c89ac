/*
 * Holds the raw bytes of one exFAT entry set, or of a single bitmap or up-case entry, and reads
 * its fields on request. setEntrySet stores the bytes and takes the type from the first one; the
 * getters then decode the slot they need from those bytes at each call, so a change by
 * setDataLength shows at once. First cluster and data length come from different entries depending
 * on that type. checkEntrySet judges the stored set, strictly or leniently, and replaces it with
 * the checked copy only when it is accepted.
 */
#include "lkspfatrescue/directoryentrydatacontrolex.h"

#include <algorithm>

#include "lkspcommon/fieldview.h"
#include "nameconversion.h"

namespace {

constexpr size_t kPrimaryIndex = 0;
constexpr size_t kStreamExtensionIndex = 1;
constexpr size_t kFirstFileNameIndex = 2;
constexpr uint32_t kFirstDataCluster = 2;

// Reads without a bounds check: the caller passes only indexes of whole entries.
uint8_t typeOfEntry(const std::vector<uint8_t>& entrySet, size_t index) { return entrySet[index * kExFatEntrySize]; }

// Whether the secondary entries carry the types a file entry set needs: a
// Stream Extension first, File Name entries after it; in use behind an
// in-use File entry, deleted behind any other primary.
bool hasFileSetSecondaries(const std::vector<uint8_t>& entrySet, size_t entryCount)
{
    // Clearing the in-use bit gives the deleted form of a type, 0xC0 becoming 0x40 for a Stream
    // Extension. A set with mixed live and deleted entries therefore fails.
    const uint8_t inUse = typeOfEntry(entrySet, kPrimaryIndex) == ExFatEntryType::File ? ExFatEntryType::InUseBit : 0;
    for (size_t i = kStreamExtensionIndex; i < entryCount; ++i) {
        const uint8_t liveType =
            i == kStreamExtensionIndex ? ExFatEntryType::StreamExtension : ExFatEntryType::FileName;
        if (typeOfEntry(entrySet, i) != ((liveType & ~ExFatEntryType::InUseBit) | inUse)) return false;
    }
    return true;
}

}  // namespace

void DirectoryEntryDataControlEx::setEntrySet(std::vector<uint8_t> entrySet)
{
    entrySet_ = std::move(entrySet);
    // The emptiness test must come first, as the type byte is read from index 0.
    const bool recognised = !entrySet_.empty() && ExFatEntryType::isRecognised(entrySet_[0]);
    entryType_ = recognised ? entrySet_[0] : ExFatEntryType::Unknown;
}

// Does no bounds check, so callers ask holdsEntry first. Index 2 starts at byte 64.
ExFatEntryBytes DirectoryEntryDataControlEx::entryAt(size_t index) const
{
    return ExFatEntryBytes(entrySet_.data() + index * kExFatEntrySize, kExFatEntrySize);
}

ExFatFileEntry DirectoryEntryDataControlEx::getFileEntry() const
{
    return holdsEntry(kPrimaryIndex) ? ExFatFileEntry::decode(entryAt(kPrimaryIndex)) : ExFatFileEntry{};
}

ExFatStreamExtensionEntry DirectoryEntryDataControlEx::getStreamExtensionEntry() const
{
    return holdsEntry(kStreamExtensionIndex) ? ExFatStreamExtensionEntry::decode(entryAt(kStreamExtensionIndex))
                                             : ExFatStreamExtensionEntry{};
}

ExFatAllocationBitmapEntry DirectoryEntryDataControlEx::getAllocationBitmapEntry() const
{
    return holdsEntry(kPrimaryIndex) ? ExFatAllocationBitmapEntry::decode(entryAt(kPrimaryIndex))
                                     : ExFatAllocationBitmapEntry{};
}

ExFatUpcaseTableEntry DirectoryEntryDataControlEx::getUpcaseTableEntry() const
{
    return holdsEntry(kPrimaryIndex) ? ExFatUpcaseTableEntry::decode(entryAt(kPrimaryIndex)) : ExFatUpcaseTableEntry{};
}

bool DirectoryEntryDataControlEx::isOfType(uint8_t inUseType) const
{
    // Unknown is ruled out before the cast, since narrowing it to a byte could otherwise give a
    // value that matches a real type.
    return entryType_ != ExFatEntryType::Unknown &&
           ExFatEntryType::isEither(static_cast<uint8_t>(entryType_), inUseType);
}

uint32_t DirectoryEntryDataControlEx::getFirstCluster() const
{
    if (isFileSet()) return getStreamExtensionEntry().firstCluster;
    if (isOfType(ExFatEntryType::AllocationBitmap)) return getAllocationBitmapEntry().firstCluster;
    if (isOfType(ExFatEntryType::UpcaseTable)) return getUpcaseTableEntry().firstCluster;
    // 0 lies below the first data cluster, 2, so checkEntrySet treats an unsupported type as
    // having no data.
    return 0;
}

uint64_t DirectoryEntryDataControlEx::getDataLength() const
{
    if (isFileSet()) return getStreamExtensionEntry().dataLength;
    if (isOfType(ExFatEntryType::AllocationBitmap)) return getAllocationBitmapEntry().dataLength;
    if (isOfType(ExFatEntryType::UpcaseTable)) return getUpcaseTableEntry().dataLength;
    return 0;
}

bool DirectoryEntryDataControlEx::setDataLength(uint64_t length)
{
    constexpr size_t kDataLengthOffset = 24;  // in the Stream Extension
    // Only this field is written: ValidDataLength and the set checksum stay as they were, and a
    // strict checkEntrySet compares both.
    if (!isFileSet() || !holdsEntry(kStreamExtensionIndex)) return false;
    uint8_t* entry = entrySet_.data() + kStreamExtensionIndex * kExFatEntrySize;
    putFieldLE<uint64_t, kDataLengthOffset>(viewAt<kExFatEntrySize>(entry), length);
    return true;
}

uint16_t DirectoryEntryDataControlEx::getFileAttributes() const
{
    return isFileSet() ? getFileEntry().fileAttributes : 0;
}

int DirectoryEntryDataControlEx::isUsingFatChain() const
{
    if (!isFileSet()) return 0;
    // A set flag means the clusters are contiguous and the FAT is not consulted. The 0 returned
    // above for other entry types says nothing about their layout.
    return (getStreamExtensionEntry().generalSecondaryFlags & ExFatStreamExtensionEntry::kNoFatChainFlag) == 0 ? 1 : 0;
}

std::string DirectoryEntryDataControlEx::getLongFileName() const
{
    if (!isFileSet()) return {};
    // NameLength is read from the card: the name ends where the set's File
    // Name entries end, whatever length the Stream Extension claims.
    const size_t nameLength = getStreamExtensionEntry().nameLength;
    std::u16string name;
    for (size_t index = kFirstFileNameIndex; holdsEntry(index) && name.size() < nameLength; ++index) {
        const ExFatFileNameEntry entry = ExFatFileNameEntry::decode(entryAt(index));
        // The last entry is used only in part: with 15 units per entry and a name of 20, the first
        // entry gives 15 and the second 5.
        const size_t take = std::min(ExFatFileNameEntry::kUnitsPerEntry, nameLength - name.size());
        name.append(entry.fileName, entry.fileName + take);
    }
    return wideToMultiByte(withInnerNulsReplaced(name));
}

uint32_t DirectoryEntryDataControlEx::checkEntrySet(int lenient)
{
    const bool strict = lenient == 0;
    // Only whole entries are checked; a cut entry at the end is not part of
    // the set.
    const size_t wholeEntries = entrySet_.size() / kExFatEntrySize;
    if (wholeEntries == 0) return kNoData;
    // Trimming works on a copy, so that a rejected set leaves this object unchanged.
    std::vector<uint8_t> checked(entrySet_.begin(), entrySet_.begin() + wholeEntries * kExFatEntrySize);

    const ExFatFileEntry primary = getFileEntry();
    // The secondary count is a byte on the card; the count of entries is
    // compared as one.
    const auto secondaries = static_cast<uint8_t>(wholeEntries - 1);
    const uint8_t secondaryCount = isFileSet() ? primary.secondaryCount : 0;

    bool countWrong = false;
    size_t checkedEntries = wholeEntries;
    if (secondaryCount != secondaries) {
        // With 5 whole entries and a claim of 2 secondaries, a strict check keeps 3 entries, 96
        // bytes. A claim of 6, or of 0, counts as wrong instead. A lenient check never trims and
        // ignores the mismatch.
        if (strict && secondaryCount > 0 && secondaryCount < secondaries) {
            // More entries than the primary claims: the set ends where it says.
            checkedEntries = size_t{secondaryCount} + 1;
            checked.resize(checkedEntries * kExFatEntrySize);
        } else {
            countWrong = true;
        }
    }
    if (secondaries == 0) return kNoData;
    if (strict) {
        // The limit applies to the entries supplied, before trimming, so a set that is too long is
        // refused even when its primary claims fewer.
        if (secondaries > kMaxSecondaryCount || countWrong) return kInconsistent;
        if (!hasFileSetSecondaries(checked, checkedEntries)) return kInconsistent;
        // Deletion clears in-use bits and can leave the stored checksum as it was, so any primary
        // other than an in-use File is summed as live.
        const bool asLive = entryType_ != ExFatEntryType::File;
        const uint16_t storedChecksum = isFileSet() ? primary.setChecksum : 0;
        if (entrySetChecksum(checked, asLive) != storedChecksum) return kInconsistent;
    }

    // The location and length are read from the trimmed copy, in lenient mode too. An empty file
    // ends here as kNoData.
    DirectoryEntryDataControlEx checkedSet;
    checkedSet.setEntrySet(std::move(checked));
    if (checkedSet.getFirstCluster() < kFirstDataCluster) return kNoData;
    if (checkedSet.getDataLength() == 0) return kNoData;
    if (strict) {
        const uint64_t validDataLength =
            checkedSet.isFileSet() ? checkedSet.getStreamExtensionEntry().validDataLength : 0;
        if (validDataLength != checkedSet.getDataLength()) return kInconsistent;
    }
    *this = std::move(checkedSet);
    return kAccepted;
}
