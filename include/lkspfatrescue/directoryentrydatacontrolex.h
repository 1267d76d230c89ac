// One exFAT entry set as read from a directory: a file entry set (File,
// Stream Extension, File Name entries) or a single Allocation Bitmap or
// Up-case Table entry, in use or deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lkspfatrescue/exfatentries.h"

class DirectoryEntryDataControlEx {
public:
    // Results of checkEntrySet.
    static constexpr uint32_t kAccepted = 0;
    static constexpr uint32_t kNoData = 1;
    static constexpr uint32_t kInconsistent = 2;
    // A file entry set holds at most 18 secondary entries.
    static constexpr uint32_t kMaxSecondaryCount = 18;

    // Replaces the set by a copy of `entrySet`; the type comes from its first
    // byte.
    void setEntrySet(std::vector<uint8_t> entrySet);
    const std::vector<uint8_t>& entrySet() const { return entrySet_; }
    // The primary entry's type byte when it is a recognised type (in use or
    // deleted), else ExFatEntryType::Unknown.
    uint32_t entryType() const { return entryType_; }

    // The entries' fields; an all-zero record when the set is too short to
    // hold the entry (the Stream Extension is always the second entry).
    ExFatFileEntry getFileEntry() const;
    ExFatStreamExtensionEntry getStreamExtensionEntry() const;
    ExFatAllocationBitmapEntry getAllocationBitmapEntry() const;
    ExFatUpcaseTableEntry getUpcaseTableEntry() const;

    // First cluster and length of a file set's data or of the bitmap or the
    // up-case table; 0 for any other type.
    uint32_t getFirstCluster() const;
    uint64_t getDataLength() const;
    // Rewrites the DataLength of a file set whose Stream Extension the set
    // holds whole (bytes 56-63 of the set); false, with nothing changed, for
    // any other set. The checksum is left as it was.
    bool setDataLength(uint64_t length);
    // FileAttributes of a file set, else 0.
    uint16_t getFileAttributes() const;
    // 1 for a file set whose data follows the FAT chain (NoFatChain clear).
    int isUsingFatChain() const;
    // The long name of a file set in UTF-8, as stored, any character
    // included; empty for any other type.
    std::string getLongFileName() const;

    // Decides whether the set can be trusted: kAccepted (and the set is
    // replaced by the checked copy), kNoData (no secondary entry, no first
    // cluster or no data) or kInconsistent. A lenient check rejects only sets
    // without data.
    uint32_t checkEntrySet(int lenient);

private:
    // Whether the primary is of `inUseType`, in use or deleted.
    bool isOfType(uint8_t inUseType) const;
    bool isFileSet() const { return isOfType(ExFatEntryType::File); }
    // The entry at `index` when the set holds it whole.
    bool holdsEntry(size_t index) const { return entrySet_.size() >= (index + 1) * kExFatEntrySize; }
    ExFatEntryBytes entryAt(size_t index) const;

    std::vector<uint8_t> entrySet_;
    uint32_t entryType_ = ExFatEntryType::Unknown;
};
