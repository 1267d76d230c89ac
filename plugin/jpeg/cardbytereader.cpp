/*
 * Lays the sector runs end to end as one stream of bytes and serves positions from a single
 * buffered window. A position outside the window makes load() find its run and refill the buffer,
 * so a pointer from view() holds only until the next refill. A cancel, a short read and the end of
 * the data look alike to the caller.
 */
#include "cardbytereader.h"

#include <algorithm>

#include "lksectorstream.h"

CardByteReader::CardByteReader(std::vector<SectorRun> runs, uint32_t sectorSize, std::function<bool()> cancelled)
    : runs_(std::move(runs)), sectorSize_(sectorSize), cancelled_(std::move(cancelled))
{
    // With no runs size_ stays 0, so load() refuses every position before it would divide by zero.
    if (sectorSize_ == 0) runs_.clear();
    for (const SectorRun& run : runs_) size_ += run.sectors * sectorSize_;
}

const uint8_t* CardByteReader::view(uint64_t position, size_t& length)
{
    if (!(position >= windowStart_ && position - windowStart_ < window_.size()) && !load(position)) return nullptr;
    length = static_cast<size_t>(window_.size() - (position - windowStart_));
    return window_.data() + (position - windowStart_);
}

// Reads the window holding `position`: from its sector to at most
// kWindowSectors further, never past the end of its run.
bool CardByteReader::load(uint64_t position)
{
    if (position >= size_ || (cancelled_ && cancelled_())) return false;
    uint64_t runStart = 0;
    for (const SectorRun& run : runs_) {
        const uint64_t runBytes = run.sectors * sectorSize_;
        if (position - runStart < runBytes) {
            const uint64_t sectorInRun = (position - runStart) / sectorSize_;
            // In a first run of 200 sectors of 512 bytes, position 70000 lies in sector 136: 64
            // sectors are read and the window starts at 69632.
            const uint64_t count = std::min(kWindowSectors, run.sectors - sectorInRun);
            window_.assign(static_cast<size_t>(count * sectorSize_), 0);
            const uint32_t got = LkSectorStream::GetInstance().ReadSector(
                window_.data(), static_cast<uint32_t>(window_.size()), run.firstLba + sectorInRun,
                static_cast<uint32_t>(count), true);
            window_.resize(std::min<size_t>(got, window_.size()));
            windowStart_ = runStart + sectorInRun * sectorSize_;
            return position - windowStart_ < window_.size();
        }
        runStart += runBytes;
    }
    return false;
}
