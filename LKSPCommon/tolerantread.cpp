#include "tolerantread.h"

#include <algorithm>
#include <cstring>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/sectordevice.h"
#include "unreadableareas.h"

namespace {
constexpr const char* kSource = "tolerantread";
constexpr uint32_t kLineGivesNothing = 30;
}  // namespace

TolerantRead::TolerantRead(SectorDevice& medium, UnreadableAreas& areas, std::atomic<uint64_t>& bytesRead)
    : medium_(medium), areas_(areas), bytesRead_(bytesRead), sectorSize_(medium.sectorSize())
{
}

TolerantRead::Result TolerantRead::read(uint8_t* buffer, uint64_t lba, uint32_t count)
{
    buffer_ = buffer;
    lba_ = lba;
    result_ = {};
    const uint64_t end = lba + count;
    uint64_t position = lba;
    // Right after an unreadable area the area may go on: its first sector is
    // tried alone before the rest is read whole.
    uint64_t chunk = areas_.lengthBefore(lba) > 0 ? 1 : count;
    bool splitting = false;
    while (position < end) {
        uint64_t stop = std::min(end, position + chunk);
        const auto known = areas_.within(position, end - position);
        if (!known.empty() && known.front().first == position) {
            zeroFill(position, known.front().second);
            position = known.front().second;
            chunk = 1;
            splitting = false;
            continue;
        }
        if (!known.empty()) stop = std::min(stop, known.front().first);
        switch (readOnce(position, stop - position)) {
        case Outcome::Data:
            position = stop;
            // While splitting, the other half of the failed run comes next;
            // else the rest is read whole.
            if (!splitting) chunk = end - position;
            break;
        case Outcome::Failed:
            if (stop - position > 1) {
                chunk = (stop - position + 1) / 2;
                splitting = true;
                break;
            }
            // The first sector of an unreadable area.
            const uint64_t areaEnd = unreadableEnd(position, end);
            giveUp(position, areaEnd);
            // The search read the sector after the area already.
            position = areaEnd + (areaEndRead_ ? 1 : 0);
            chunk = end - position;
            splitting = false;
            break;
        }
    }
    return result_;
}

TolerantRead::Outcome TolerantRead::readOnce(uint64_t first, uint64_t count)
{
    const size_t length = static_cast<size_t>(count) * sectorSize_;
    size_t got = 0;
    try {
        got = medium_.readAt(buffer_ + static_cast<size_t>(first - lba_) * sectorSize_, length, first * sectorSize_);
    } catch (const LkIOException& error) {
        if (isMediumGone(error.getErrorCode())) throw;
        return failed();
    }
    // A read that comes back short failed: the card did not give what it
    // holds (a card or image that shrank under the rescue).
    if (got < length) return failed();
    bytesRead_.fetch_add(got, std::memory_order_relaxed);
    result_.goodBytes += static_cast<uint32_t>(got);
    areas_.noteData();
    return Outcome::Data;
}

TolerantRead::Outcome TolerantRead::failed()
{
    areas_.noteFailedRead(0);
    if (areas_.givesNothing()) throw LkIOException(LkError::CardGivesNothing, kSource, kLineGivesNothing);
    return Outcome::Failed;
}

uint64_t TolerantRead::unreadableEnd(uint64_t first, uint64_t end)
{
    // Single sectors at distances 1, 2, 4, ... until one reads (or the run
    // ends: the area is taken to reach its end), then bisection between the
    // last that failed and the first that read. The sectors passed over
    // between two that failed are taken as unreadable unread.
    // An area that goes on from one found before grows on from its length,
    // so that reading on through a large area costs a few reads per run.
    uint64_t failed = first;
    uint64_t readable = end;
    areaEndRead_ = false;
    for (uint64_t step = std::max<uint64_t>(1, areas_.lengthBefore(first)); failed + 1 < end; step *= 2) {
        const uint64_t probe = std::min(first + step, end - 1);
        const Outcome outcome = readOnce(probe, 1);
        if (outcome != Outcome::Failed) {
            readable = probe;
            areaEndRead_ = true;
            break;
        }
        failed = probe;
    }
    while (readable < end && readable - failed > 1) {
        const uint64_t middle = failed + (readable - failed) / 2;
        const Outcome outcome = readOnce(middle, 1);
        if (outcome == Outcome::Failed) {
            failed = middle;
        } else {
            readable = middle;
            areaEndRead_ = true;
        }
    }
    return readable;
}

void TolerantRead::zeroFill(uint64_t first, uint64_t end)
{
    std::memset(buffer_ + static_cast<size_t>(first - lba_) * sectorSize_, 0,
                static_cast<size_t>(end - first) * sectorSize_);
    result_.zeroFilled += static_cast<uint32_t>(end - first);
}

void TolerantRead::giveUp(uint64_t first, uint64_t end)
{
    zeroFill(first, end);
    areas_.add(first, end - first);
    if (areas_.givesNothing()) throw LkIOException(LkError::CardGivesNothing, kSource, kLineGivesNothing);
}
