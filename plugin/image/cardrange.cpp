/*
 * Presents sector runs as one stretch of bytes, read through a window that loadWindow fills from
 * the shared LkSectorStream instance. read copies from the window and reloads it when the offset
 * leaves it, so a long read may pass through several windows. A window is loaded whole or not at
 * all: one short card read fails the request.
 */
#include "cardrange.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lksectorstream.h"

CardRange::CardRange(std::vector<Run> runs, uint32_t sectorSize, std::function<bool()> stopRequested)
    : runs_(std::move(runs)), sectorSize_(sectorSize), stopRequested_(std::move(stopRequested))
{
    for (const Run& run : runs_) {
        runStarts_.push_back(size_);
        size_ += run.sectors * sectorSize_;
    }
}

bool CardRange::read(uint64_t offset, uint8_t* out, size_t length)
{
    // Testing offset first keeps size_ - offset from wrapping. A zero length inside the range
    // succeeds without touching the card.
    if (sectorSize_ == 0 || offset > size_ || length > size_ - offset) return false;
    while (length > 0) {
        const bool inWindow = offset >= windowStart_ && offset < windowStart_ + window_.size();
        if (!inWindow && !loadWindow(offset)) return false;
        const uint64_t inner = offset - windowStart_;
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, window_.size() - inner));
        std::memcpy(out, window_.data() + inner, take);
        out += take;
        offset += take;
        length -= take;
    }
    return true;
}

bool CardRange::loadWindow(uint64_t offset)
{
    // Asked before the window changes, so after a stop the bytes already loaded still match
    // windowStart_ and can be served.
    if (stopRequested_ && stopRequested_()) return false;
    windowStart_ = offset - offset % sectorSize_;
    const uint64_t windowBytes = std::max<uint64_t>(1, kWindowBytes / sectorSize_) * sectorSize_;
    window_.assign(static_cast<size_t>(std::min(windowBytes, size_ - windowStart_)), 0);
    uint64_t filled = 0;
    while (filled < window_.size()) {
        const uint64_t at = windowStart_ + filled;
        // The last run starting at or before the position holds it; the first start is 0, so there
        // is one for each position.
        const size_t run = static_cast<size_t>(
            std::distance(runStarts_.begin(), std::upper_bound(runStarts_.begin(), runStarts_.end(), at)) - 1);
        const uint64_t sectorInRun = (at - runStarts_[run]) / sectorSize_;
        const uint64_t sectors =
            std::min(runs_[run].sectors - sectorInRun, (window_.size() - filled) / sectorSize_);
        const uint32_t bytes = static_cast<uint32_t>(sectors * sectorSize_);
        const uint32_t got = LkSectorStream::GetInstance().ReadSector(
            window_.data() + filled, bytes, runs_[run].firstLba + sectorInRun, static_cast<uint32_t>(sectors), true);
        if (got < bytes) {
            // Emptied so that a later read cannot take the unfilled zeros for card data.
            window_.clear();
            return false;
        }
        filled += bytes;
    }
    return true;
}
