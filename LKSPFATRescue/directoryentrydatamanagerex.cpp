#include "directoryentrydatamanagerex.h"

#include <algorithm>

namespace {

// Offsets are kept as 32-bit values; an exFAT directory is at most 256 MiB,
// so data beyond 4 GiB is not directory data and is not indexed.
constexpr size_t kMaxIndexedBytes = size_t{1} << 32;

// The number of entries of the file entry set whose primary is the slot at
// `offset`: the primary, a Stream Extension right after it, then File Name
// entries, at most 18 secondaries, whole slots of `size` bytes only. The
// secondaries' in-use bits need not match the primary's.
uint32_t countEntrySetEntries(const std::vector<uint8_t>& data, size_t offset, size_t size)
{
    uint32_t count = 1;
    for (uint32_t position = 1; position <= DirectoryEntryDataControlEx::kMaxSecondaryCount; ++position) {
        const size_t slot = offset + size_t{position} * kExFatEntrySize;
        if (slot + kExFatEntrySize > size) break;
        const uint8_t type = data[slot];
        const bool isStream = ExFatEntryType::isEither(type, ExFatEntryType::StreamExtension);
        const bool isName = ExFatEntryType::isEither(type, ExFatEntryType::FileName);
        if (!(position == 1 ? isStream : isName)) break;
        ++count;
    }
    return count;
}

}  // namespace

void DirectoryEntryDataManagerEx::setDirectoryData(std::vector<uint8_t> directoryData)
{
    directoryData_ = std::move(directoryData);
    entrySets_.clear();
    bitmapEntryOffset_ = bitmapEntryFound_ = 0;
    upcaseEntryOffset_ = upcaseEntryFound_ = 0;
    indexSlots();
    parsed_ = 1;
}

void DirectoryEntryDataManagerEx::indexSlots()
{
    const size_t size = std::min(directoryData_.size() / kExFatEntrySize * kExFatEntrySize, kMaxIndexedBytes);
    size_t offset = 0;
    while (offset < size) {
        const uint8_t type = directoryData_[offset];
        if (ExFatEntryType::isEither(type, ExFatEntryType::AllocationBitmap)) {
            if (bitmapEntryFound_ == 0) {
                bitmapEntryOffset_ = static_cast<uint32_t>(offset);
                bitmapEntryFound_ = 1;
            }
        } else if (ExFatEntryType::isEither(type, ExFatEntryType::UpcaseTable)) {
            if (upcaseEntryFound_ == 0) {
                upcaseEntryOffset_ = static_cast<uint32_t>(offset);
                upcaseEntryFound_ = 1;
            }
        } else if (ExFatEntryType::isEither(type, ExFatEntryType::File)) {
            const uint32_t count = countEntrySetEntries(directoryData_, offset, size);
            const auto index = static_cast<uint32_t>(entrySets_.size());
            entrySets_[index] = EntrySetPlace{static_cast<uint32_t>(offset), count};
            offset += size_t{count} * kExFatEntrySize;
            continue;
        }
        // Everything else, the end-of-directory mark included, is passed
        // over: deleted entries behind the mark are still indexed.
        offset += kExFatEntrySize;
    }
}

bool DirectoryEntryDataManagerEx::getEntrySet(uint32_t index, DirectoryEntryDataControlEx& out) const
{
    const auto found = entrySets_.find(index);
    if (found == entrySets_.end()) return false;
    const size_t begin = found->second.offset;
    const size_t end = begin + size_t{found->second.entryCount} * kExFatEntrySize;
    if (end > directoryData_.size()) return false;
    out.setEntrySet(std::vector<uint8_t>(directoryData_.begin() + begin, directoryData_.begin() + end));
    return true;
}

bool DirectoryEntryDataManagerEx::getSingleEntry(uint32_t found, uint32_t offset,
                                                 DirectoryEntryDataControlEx& out) const
{
    out.setEntrySet({});
    if (found == 0 || size_t{offset} + kExFatEntrySize > directoryData_.size()) return false;
    const auto begin = directoryData_.begin() + offset;
    out.setEntrySet(std::vector<uint8_t>(begin, begin + kExFatEntrySize));
    return true;
}

bool DirectoryEntryDataManagerEx::getAllocationBitmapEntry(DirectoryEntryDataControlEx& out) const
{
    return getSingleEntry(bitmapEntryFound_, bitmapEntryOffset_, out);
}

bool DirectoryEntryDataManagerEx::getUpcaseTableEntry(DirectoryEntryDataControlEx& out) const
{
    return getSingleEntry(upcaseEntryFound_, upcaseEntryOffset_, out);
}

bool DirectoryEntryDataManagerEx::hasBitmapAndUpcase() const
{
    // The index visits every slot that is not a secondary of a file entry
    // set, and a secondary is never a bitmap or up-case entry, so the first
    // of each recorded there is the first in the data.
    return bitmapEntryFound_ != 0 && upcaseEntryFound_ != 0;
}
