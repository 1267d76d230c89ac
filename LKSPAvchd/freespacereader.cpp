#include "freespacereader.h"

#include <algorithm>

#include "lkspavchd/spacebitmap.h"

namespace {
// Large enough that a run is extended with few device reads.
constexpr uint32_t kWindowBytes = 256 * 1024;
}  // namespace

FreeSpaceReader::FreeSpaceReader(LkSectorStream& stream, const CSpaceBitmap& bitmap, uint64_t end,
                                 uint32_t bytesPerSector, uint32_t blockSectors)
    : bitmap_(bitmap),
      end_(end),
      blockSectors_(blockSectors),
      window_(stream, bytesPerSector, std::max(kWindowBytes / bytesPerSector, blockSectors))
{
}

const uint8_t* FreeSpaceReader::readBlock(uint64_t& lba)
{
    uint64_t found = CSpaceBitmap::kNotFound;
    if (lba >= end_ || !bitmap_.Search(lba, &found) || found == CSpaceBitmap::kNotFound || found >= end_)
        return nullptr;
    lba = found;
    return windowBlock(found);
}

const uint8_t* FreeSpaceReader::readBlockAt(uint64_t lba)
{
    uint64_t found = CSpaceBitmap::kNotFound;
    if (lba >= end_ || !bitmap_.Search(lba, &found) || found != lba) return nullptr;
    return windowBlock(lba);
}

const uint8_t* FreeSpaceReader::windowBlock(uint64_t lba)
{
    if (end_ - lba < blockSectors_) return nullptr;
    if (!window_.covers(lba, blockSectors_)) {
        // The window reaches as far as blocks can begin on free sectors, so
        // that sectors nobody examines (cleared ones) are not read for it.
        const uint64_t limit = lba + std::min<uint64_t>(window_.capacity(), end_ - lba);
        const uint64_t reach = std::min(limit, bitmap_.SetRunEnd(lba, limit) + blockSectors_ - 1);
        window_.load(lba, static_cast<uint32_t>(reach - lba));
        if (!window_.covers(lba, blockSectors_)) return nullptr;
    }
    return window_.sector(lba);
}
