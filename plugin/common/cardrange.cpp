/*
 * Serves byte reads over a list of sector runs out of one buffered window, which load refills from
 * the card. Two ways of counting meet here: callers' offsets start byteOffset_ bytes into the
 * first sector, while runStarts_ and windowStart_ count from that sector's first byte, so view and
 * load add byteOffset_ before they compare. read copies what view hands back, window after window.
 * A pointer from view lasts only until the next load, which reuses the buffer.
 */
#include "cardrange.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "lkspcommon/lksectorstream.h"

CardRange::CardRange(LkSectorStream& card, std::vector<SectorRun> runs, uint32_t sectorSize, uint64_t byteOffset,
                     std::function<bool()> stopRequested)
    : card_(card),
      runs_(std::move(runs)),
      sectorSize_(sectorSize),
      byteOffset_(byteOffset),
      stopRequested_(std::move(stopRequested))
{
    // A zero sector size leaves no runs, so size_ stays 0 and load returns before it divides by
    // sectorSize_.
    if (sectorSize_ == 0) runs_.clear();
    uint64_t total = 0;
    std::erase_if(runs_, [](const SectorRun& run) { return run.sectors == 0; });
    for (const SectorRun& run : runs_) {
        runStarts_.push_back(total);
        total += run.sectors * sectorSize_;
    }
    size_ = total > byteOffset_ ? total - byteOffset_ : 0;
}

bool CardRange::read(uint64_t offset, uint8_t* out, size_t length)
{
    // Subtracting rather than adding keeps a huge length from wrapping round and passing the
    // check.
    if (offset > size_ || length > size_ - offset) return false;
    while (length > 0) {
        size_t available = 0;
        const uint8_t* bytes = view(offset, available);
        if (!bytes) return false;
        const size_t take = std::min(length, available);
        std::memcpy(out, bytes, take);
        out += take;
        offset += take;
        length -= take;
    }
    return true;
}

const uint8_t* CardRange::view(uint64_t offset, size_t& length)
{
    const uint64_t at = offset + byteOffset_;
    if (!(at >= windowStart_ && at - windowStart_ < window_.size()) && !load(offset)) return nullptr;
    length = static_cast<size_t>(window_.size() - (at - windowStart_));
    return window_.data() + (at - windowStart_);
}

// Fills the window from the sector holding `offset`, run after run, up to
// kWindowBytes; a medium that ends early leaves the window shorter.
bool CardRange::load(uint64_t offset)
{
    window_.clear();
    if (offset >= size_ || stopRequested()) return false;
    const uint64_t at = offset + byteOffset_;
    windowStart_ = at - at % sectorSize_;
    const uint64_t windowBytes = std::max<uint64_t>(1, kWindowBytes / sectorSize_) * sectorSize_;
    // Both limits are whole sectors, since size_ + byteOffset_ is the full length of the runs
    // here, so each pass below has at least one sector to ask for.
    const uint64_t wanted = std::min(windowBytes, size_ + byteOffset_ - windowStart_);
    window_.resize(static_cast<size_t>(wanted));
    uint64_t filled = 0;
    while (filled < wanted) {
        const uint64_t position = windowStart_ + filled;
        // Picks the last run that starts at or before the position. With 512-byte sectors and two
        // runs of 8, the starts are 0 and 4096, so position 4608 is sector 1 of run 1.
        const size_t run = static_cast<size_t>(
            std::distance(runStarts_.begin(), std::upper_bound(runStarts_.begin(), runStarts_.end(), position)) - 1);
        const uint64_t sectorInRun = (position - runStarts_[run]) / sectorSize_;
        const uint64_t sectors = std::min(runs_[run].sectors - sectorInRun, (wanted - filled) / sectorSize_);
        const uint32_t bytes = static_cast<uint32_t>(sectors * sectorSize_);
        const uint32_t got = card_.ReadSector(window_.data() + filled, bytes, runs_[run].firstLba + sectorInRun,
                                              static_cast<uint32_t>(sectors), true);
        filled += std::min(got, bytes);
        if (got < bytes) break;
    }
    window_.resize(static_cast<size_t>(filled));
    // A short read still succeeds when the byte asked for came in before the break.
    return at - windowStart_ < window_.size();
}
