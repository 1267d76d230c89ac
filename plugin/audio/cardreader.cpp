/*
 * Turns byte offsets within a file candidate into sector reads. CardReader::read copies from a
 * buffered window and calls fill when an offset lies outside it; fill asks the placement for the
 * sector's LBA and contiguous run, then loads as much of that run as the window holds. The
 * placements do the address arithmetic alone and read no sectors.
 */
#include "cardreader.h"

#include <algorithm>
#include <cstring>

#include "fattableinfo.h"
#include "lksectorstream.h"

namespace LkspAudio {

void ConsecutiveSectors::locate(uint64_t index, uint64_t& lba, uint64_t& run) const
{
    lba = first_ + index;
    run = sectorCount() - index;
}

// The FAT info and the cluster list are held by reference, so both must outlive this object.
ClusterSectors::ClusterSectors(const FATTableInfo& fat, const std::vector<uint32_t>& clusters,
                               uint64_t skipSectors)
    : fat_(fat), clusters_(clusters), sectorsPerCluster_(fat.getSectorPerCluster()), skip_(skipSectors)
{
}

uint64_t ClusterSectors::sectorCount() const
{
    const uint64_t total = sectorsPerCluster_ * clusters_.size();
    return total > skip_ ? total - skip_ : 0;
}

void ClusterSectors::locate(uint64_t index, uint64_t& lba, uint64_t& run) const
{
    // With 8 sectors per cluster, 3 skipped and clusters 5, 6, 9, index 0 gives sector 3 of
    // cluster 5 and a run of 5 + 8 = 13.
    const uint64_t absolute = index + skip_;
    const uint64_t inCluster = absolute % sectorsPerCluster_;
    size_t position = static_cast<size_t>(absolute / sectorsPerCluster_);
    lba = fat_.convertClusterToLBA(clusters_[position]) + inCluster;
    run = sectorsPerCluster_ - inCluster;
    // Clusters that follow each other in the list and on the card form one run.
    while (position + 1 < clusters_.size() && clusters_[position + 1] == clusters_[position] + 1) {
        run += sectorsPerCluster_;
        ++position;
    }
}

CardReader::CardReader(const SectorPlacement& placement, uint64_t byteOffset, uint32_t bytesPerSector,
                       std::function<bool()> cancelled)
    : placement_(placement),
      byteOffset_(byteOffset),
      bytesPerSector_(bytesPerSector),
      cancelled_(std::move(cancelled)),
      window_(kWindowSectors * bytesPerSector)
{
    const uint64_t span = placement.sectorCount() * bytesPerSector;
    limit_ = span > byteOffset ? span - byteOffset : 0;
}

bool CardReader::read(uint64_t offset, uint8_t* out, size_t length)
{
    // Testing the offset first keeps the subtraction from wrapping, and no sum can overflow.
    if (offset > limit_ || length > limit_ - offset) return false;
    while (length > 0) {
        if (offset < windowStart_ || offset >= windowStart_ + windowLength_) {
            // Cancellation is checked just here, so bytes already in the window are still
            // delivered.
            if (cancelled_() || !fill(offset)) return false;
        }
        const uint64_t inWindow = offset - windowStart_;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, windowLength_ - inWindow));
        std::memcpy(out, window_.data() + inWindow, take);
        out += take;
        offset += take;
        length -= take;
    }
    return true;
}

// Loads the window with the run of sectors that holds `offset`.
bool CardReader::fill(uint64_t offset)
{
    const uint64_t absolute = offset + byteOffset_;
    const uint64_t index = absolute / bytesPerSector_;
    uint64_t lba = 0;
    uint64_t run = 0;
    placement_.locate(index, lba, run);
    const uint64_t count = std::min({run, kWindowSectors, placement_.sectorCount() - index});
    const uint32_t bytes = static_cast<uint32_t>(count * bytesPerSector_);
    const uint32_t got = LkSectorStream::GetInstance().ReadSector(window_.data(), bytes, lba,
                                                                  static_cast<uint32_t>(count), true);
    const uint64_t sectorStart = index * bytesPerSector_;
    // A short read is enough if it reaches the wanted byte; read comes back for the rest.
    if (got <= absolute - sectorStart) return false;
    // With byteOffset_ 100 and 512-byte sectors, a full first window starts at 0 and holds 65436
    // bytes; the next starts at 65536 - 100 = 65436, without a gap.
    windowStart_ = sectorStart - std::min(sectorStart, byteOffset_);
    // The first sector may hold bytes before the candidate's start.
    const uint64_t lead = byteOffset_ > sectorStart ? byteOffset_ - sectorStart : 0;
    if (lead > 0) std::memmove(window_.data(), window_.data() + lead, got - lead);
    windowLength_ = got - lead;
    return true;
}

}  // namespace LkspAudio
