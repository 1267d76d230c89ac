/*
 * Keeps one run of sectors in memory; callers test covers, call load on a miss, then read through
 * sector.
 */
#include "cardwindow.h"

#include "lkspcommon/lksectorstream.h"

CardWindow::CardWindow(LkSectorStream& stream, uint32_t bytesPerSector, uint32_t capacity)
    : stream_(stream),
      bytesPerSector_(bytesPerSector),
      capacity_(capacity),
      buffer_(static_cast<size_t>(bytesPerSector) * capacity)
{
}

bool CardWindow::covers(uint64_t lba, uint64_t count) const
{
    // Subtracting avoids overflow near the top of the range: with 50 sectors held from 100, (140,
    // 10) passes and (140, 11) fails.
    return held_ != 0 && lba >= first_ && count <= held_ && lba - first_ <= held_ - count;
}

void CardWindow::load(uint64_t lba, uint32_t count)
{
    // Emptied first, so a read that throws leaves no stale range.
    held_ = 0;
    if (count > capacity_) count = capacity_;
    if (count == 0) return;
    const uint32_t bytes = stream_.ReadSector(buffer_.data(), static_cast<uint32_t>(buffer_.size()), lba, count, true);
    first_ = lba;
    held_ = bytes / bytesPerSector_;
}

const uint8_t* CardWindow::sector(uint64_t lba) const
{
    return buffer_.data() + static_cast<size_t>(lba - first_) * bytesPerSector_;
}
