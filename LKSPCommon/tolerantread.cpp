#include "tolerantread.h"

#include <algorithm>
#include <cmath>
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
    while (position < end) {
        const auto known = areas_.within(position, end - position);
        if (!known.empty() && known.front().first == position) {
            zeroFill(position, known.front().second);
            position = known.front().second;
            continue;
        }
        const uint64_t stop = known.empty() ? end : known.front().first;
        // Right after an unreadable area the area may go on: its next sector
        // is tried alone before the rest is read whole.
        const uint64_t runEnd = areas_.lengthBefore(position) > 0 ? position + 1 : stop;
        if (readOnce(position, runEnd - position) == Outcome::Data) {
            position = runEnd;
            continue;
        }
        const uint64_t first = firstUnreadable(position, runEnd);
        if (first == runEnd) {  // it read when asked again
            position = runEnd;
            continue;
        }
        const uint64_t areaEnd = unreadableEnd(first, stop);
        giveUp(first, areaEnd);
        position = readThrough_;
    }
    return result_;
}

namespace {
// The length of the first part when a run of `sectors` is read in parts of
// falling length (n, n - 1, ..., 1): the least n whose parts cover it.
uint64_t firstPartLength(uint64_t sectors)
{
    auto part = static_cast<uint64_t>(std::sqrt(2.0 * static_cast<double>(sectors)));
    while (part > 1 && (part - 1) * part / 2 >= sectors) --part;
    while (part * (part + 1) / 2 < sectors) ++part;
    return part;
}
}  // namespace

uint64_t TolerantRead::firstUnreadable(uint64_t first, uint64_t end)
{
    // [first, end) just failed. It is read again in parts of falling length
    // (about the square root of twice its length at first), and the first
    // part that fails sector by sector: two more failed reads at most find
    // the first unreadable sector, where halving failed about once per
    // halving.
    if (end - first == 1) return first;
    uint64_t part = firstPartLength(end - first);
    for (uint64_t position = first; position < end; part = std::max<uint64_t>(1, part - 1)) {
        const uint64_t stop = std::min(end, position + part);
        if (readOnce(position, stop - position) == Outcome::Failed) {
            if (stop - position == 1) return position;
            for (uint64_t sector = position; sector < stop; ++sector)
                if (readOnce(sector, 1) == Outcome::Failed) return sector;
        }
        position = stop;
    }
    return end;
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
    // Skips ahead past the failed sector: single sectors at distances 1, 2,
    // 4, ... until one reads (or the run ends: the area is taken to reach its
    // end). The sectors passed over between two that failed are taken as
    // unreadable unread. Then the gap between the last that failed and the
    // first that read is trimmed from the readable side.
    // An area that goes on from one found before grows on from its length,
    // so that reading on through a large area costs a few reads per run.
    uint64_t failed = first;
    readThrough_ = end;
    for (uint64_t step = std::max<uint64_t>(1, areas_.lengthBefore(first)); failed + 1 < end; step *= 2) {
        const uint64_t probe = std::min(first + step, end - 1);
        if (readOnce(probe, 1) == Outcome::Data) {
            readThrough_ = probe + 1;
            return trimmedEnd(failed, probe);
        }
        failed = probe;
    }
    return end;
}

uint64_t TolerantRead::trimmedEnd(uint64_t failed, uint64_t readable)
{
    // (failed, readable) is not known; the area ends somewhere in it. It is
    // read backwards from `readable` in parts of falling length, and the
    // first part that fails sector by sector from its end: two failed reads
    // at most find the area's end.
    uint64_t end = readable;  // the area's end as far as known
    for (uint64_t part = firstPartLength(readable - failed - 1); end > failed + 1;
         part = std::max<uint64_t>(1, part - 1)) {
        const uint64_t from = std::max(failed + 1, end > part ? end - part : 0);
        if (readOnce(from, end - from) == Outcome::Data) {
            end = from;
            continue;
        }
        for (uint64_t sector = end - 1; sector > from; --sector) {
            if (readOnce(sector, 1) == Outcome::Failed) return sector + 1;
            end = sector;
        }
        return from + 1;  // the part's first sector is the one that failed
    }
    return end;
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
