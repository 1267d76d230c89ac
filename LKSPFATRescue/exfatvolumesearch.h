// The search for an exFAT volume whose boot region is lost: the FAT by its
// first entries, the up-case table by its first 128 values, and the root
// directory by its Allocation Bitmap and Up-case Table entries, all within
// the first 0.5 % of the card. From what it finds it derives the cluster
// size, the cluster heap offset and the root directory's cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

class LkSectorStream;
class DirectoryEntryDataManagerEx;

// The geometry derived from a root directory found by the search.
struct ExFATFoundRoot {
    uint64_t rootLBA = 0;    // the root directory's first sector
    uint64_t upcaseLBA = 0;  // the up-case table's first sector
    uint32_t sectorsPerClusterShift = 0;
    uint32_t rootCluster = 0;
    uint64_t clusterHeapOffset = 0;  // LBA of cluster 2
};

class ExFATVolumeSearch {
public:
    // Sectors read per call while searching: 128 KiB runs.
    static constexpr uint32_t kRunSectors = 256;
    // The searches start here, after the boot sector and its neighbours.
    static constexpr uint64_t kFirstSearchLBA = 3;

    ExFATVolumeSearch(LkSectorStream& sectorStream, const std::atomic<int>& cancel, uint64_t availableLastSector);

    // LBAs searched lie below this: 0.5 % of the card.
    uint64_t searchLimit() const { return searchLimit_; }

    // The first sector whose first bytes are F8 FF FF FF. Code 13 when the
    // medium's sector size is not the working one.
    std::optional<uint64_t> searchFATSignature();
    // The first sector that begins like the recommended up-case table.
    std::optional<uint64_t> searchUpcaseTable();
    // The first sector holding both an Allocation Bitmap and an Up-case Table
    // entry, and the geometry derived from it. Code 13 when the medium's
    // sector size is not the working one or no cluster size can be guessed.
    std::optional<ExFATFoundRoot> searchRootDirectory();

private:
    // Calls `test` on each sector from kFirstSearchLBA below the limit,
    // reading large runs; the first LBA it accepts. Unreadable sectors read
    // as zeros and match nothing; a medium that is gone passes its error on.
    template <typename Test>
    std::optional<uint64_t> findSector(Test&& test);
    std::optional<ExFATFoundRoot> deriveGeometry(uint64_t rootLBA, uint64_t upcaseLBA,
                                                 const DirectoryEntryDataManagerEx& root);
    // Whether the allocation bitmap, read where the candidate geometry puts
    // it, marks the bitmap's, the up-case table's and the root's clusters.
    bool bitmapConfirms(const DirectoryEntryDataManagerEx& root, const ExFATFoundRoot& candidate,
                        uint32_t upcaseClusters);
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed) != 0; }

    LkSectorStream& sectorStream_;
    const std::atomic<int>& cancel_;
    uint64_t searchLimit_ = 0;
};
