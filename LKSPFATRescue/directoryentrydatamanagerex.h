// One exFAT directory: its clusters end to end, indexed into file entry sets,
// with the places of the first Allocation Bitmap and Up-case Table entries.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lkspfatrescue/directoryentrydatacontrolex.h"

class DirectoryEntryDataManagerEx {
public:
    // Where one file entry set lies in the directory data.
    struct EntrySetPlace {
        uint32_t offset = 0;      // bytes from the start of the data
        uint32_t entryCount = 0;  // 32-byte entries, the primary included
    };

    // Takes the directory's bytes and indexes them. Deleted entries are
    // indexed like live ones, also behind an end-of-directory mark.
    void setDirectoryData(std::vector<uint8_t> directoryData);

    // Entry set `index` (0, 1, ... in the order found) into `out`; false when
    // there is no such set.
    bool getEntrySet(uint32_t index, DirectoryEntryDataControlEx& out) const;
    // The first Allocation Bitmap or Up-case Table entry (in use or deleted)
    // into `out`; false, with `out` emptied, when there is none.
    bool getAllocationBitmapEntry(DirectoryEntryDataControlEx& out) const;
    bool getUpcaseTableEntry(DirectoryEntryDataControlEx& out) const;
    // Whether the data holds an Allocation Bitmap and an Up-case Table entry,
    // in use or deleted, in any order: the mark of a root directory.
    bool hasBitmapAndUpcase() const;
    bool isParsed() const { return parsed_ != 0; }

    const std::map<uint32_t, EntrySetPlace>& entrySets() const { return entrySets_; }
    const std::vector<uint8_t>& directoryData() const { return directoryData_; }

private:
    void indexSlots();
    bool getSingleEntry(uint32_t found, uint32_t offset, DirectoryEntryDataControlEx& out) const;

    uint32_t bitmapEntryOffset_ = 0;
    uint32_t bitmapEntryFound_ = 0;
    uint32_t upcaseEntryOffset_ = 0;
    uint32_t upcaseEntryFound_ = 0;
    std::map<uint32_t, EntrySetPlace> entrySets_;  // file entry sets only
    std::vector<uint8_t> directoryData_;
    uint32_t parsed_ = 0;
};
