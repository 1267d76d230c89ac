#include "lkspcommon/keptcarddata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "lkspcommon/fileio.h"

namespace {
// The file is overwritten in blocks of this size before it goes.
constexpr size_t kWipeBlock = 1024 * 1024;
}  // namespace

KeptCardData::KeptCardData(const std::string& folder, const std::string& fileName, uint32_t unitBytes,
                           uint64_t byteLimit)
    : path_((std::filesystem::path(folder) / fileName).string()), unitBytes_(unitBytes), byteLimit_(byteLimit)
{
}

KeptCardData::~KeptCardData() { discard(); }

void KeptCardData::want(std::vector<Run> runs)
{
    std::erase_if(runs, [](const Run& run) { return run.count == 0; });
    std::lock_guard<std::mutex> guard(mutex_);
    runs.insert(runs.end(), wanted_.begin(), wanted_.end());
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> merged;
    for (const Run& run : runs) {
        if (!merged.empty() && run.first <= merged.back().first + merged.back().count) {
            Run& last = merged.back();
            last.count = std::max(last.first + last.count, run.first + run.count) - last.first;
        } else {
            merged.push_back(run);
        }
    }
    wanted_ = std::move(merged);
}

void KeptCardData::offer(uint64_t first, uint32_t count, const uint8_t* data)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_ || unitBytes_ == 0 || count == 0) return;
    const uint64_t end = first + count;
    // The first wanted run that ends after `first`.
    auto run = std::upper_bound(wanted_.begin(), wanted_.end(), first,
                                [](uint64_t unit, const Run& r) { return unit < r.first + r.count; });
    for (; run != wanted_.end() && run->first < end && !failed_; ++run) {
        const uint64_t from = std::max(first, run->first);
        const uint64_t to = std::min(end, run->first + run->count);
        keepLocked(from, to - from, data + (from - first) * unitBytes_);
    }
}

void KeptCardData::keep(uint64_t first, uint32_t count, const uint8_t* data)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_ || unitBytes_ == 0 || count == 0) return;
    // Units held already split the run: the parts between them are kept.
    uint64_t at = first;
    const uint64_t end = first + count;
    while (at < end && !failed_) {
        auto next = held_.upper_bound(at);
        if (next != held_.begin()) {
            const auto before = std::prev(next);
            if (before->first + before->second.count > at) {
                at = before->first + before->second.count;
                continue;
            }
        }
        const uint64_t partEnd = next == held_.end() ? end : std::min(end, next->first);
        const uint64_t sizeBefore = size_;
        keepLocked(at, partEnd - at, data + (at - first) * unitBytes_);
        if (size_ == sizeBefore) break;  // the limit is reached
        at = partEnd;
    }
}

// Appends units to the file, as far as the limit allows, and records them.
void KeptCardData::keepLocked(uint64_t first, uint64_t count, const uint8_t* data)
{
    const uint64_t room = byteLimit_ > size_ ? (byteLimit_ - size_) / unitBytes_ : 0;
    count = std::min(count, room);
    if (count == 0) return;
    // A unit is held once: an offer of held units leaves them as they are.
    const auto next = held_.upper_bound(first);
    if (next != held_.end() && next->first < first + count) return;
    if (next != held_.begin()) {
        const auto before = std::prev(next);
        if (before->first + before->second.count > first) return;
    }
    if (file_.get() < 0 && !openFile()) return;
    const size_t bytes = static_cast<size_t>(count * unitBytes_);
    const IoResult written = writeAll(file_.get(), data, bytes, size_);
    if (written.error != 0 || written.done != bytes) {
        failed_ = true;
        return;
    }
    // Joined to the run before it when it continues it on the card and in
    // the file, so that long reads find it whole.
    if (next != held_.begin()) {
        const auto before = std::prev(next);
        if (before->first + before->second.count == first &&
            before->second.offset + before->second.count * unitBytes_ == size_) {
            before->second.count += count;
            size_ += bytes;
            return;
        }
    }
    held_.emplace(first, Held{count, size_});
    size_ += bytes;
}

uint32_t KeptCardData::take(uint64_t first, uint32_t count, uint8_t* buffer)
{
    if (unitBytes_ == 0) return 0;
    return static_cast<uint32_t>(takeBytes(first, 0, uint64_t{count} * unitBytes_, buffer) / unitBytes_);
}

uint64_t KeptCardData::takeBytes(uint64_t first, uint64_t skipBytes, uint64_t bytes, uint8_t* buffer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (bytes == 0 || file_.get() < 0 || skipBytes >= unitBytes_) return 0;
    const auto next = held_.upper_bound(first);
    if (next == held_.begin()) return 0;
    const auto& [heldFirst, held] = *std::prev(next);
    const uint64_t heldEnd = heldFirst + held.count;
    if (first >= heldEnd) return 0;
    const uint64_t from = (first - heldFirst) * unitBytes_ + skipBytes;
    const auto taken = static_cast<size_t>(std::min<uint64_t>(bytes, held.count * unitBytes_ - from));
    const IoResult read = readAll(file_.get(), buffer, taken, held.offset + from);
    return read.error == 0 && read.done == taken ? taken : 0;
}

uint64_t KeptCardData::nextHeld(uint64_t first) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto next = held_.upper_bound(first);
    if (next != held_.begin()) {
        const auto before = std::prev(next);
        if (before->first + before->second.count > first) return first;
    }
    return next == held_.end() ? UINT64_MAX : next->first;
}

uint64_t KeptCardData::heldBytes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return size_;
}

bool KeptCardData::openFile()
{
    // Removing a leftover first makes O_EXCL create a file of ours.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        failed_ = true;
        return false;
    }
    file_ = HandleManager(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file_.get() < 0) {
        failed_ = true;
        return false;
    }
    return true;
}

// Found data must not stay in freed blocks of the work folder's disk: the
// file is overwritten and synced before its name goes.
void KeptCardData::discard()
{
    std::lock_guard<std::mutex> guard(mutex_);
    failed_ = true;
    if (file_.get() < 0) return;
    const std::vector<uint8_t> zeros(std::min<uint64_t>(kWipeBlock, std::max<uint64_t>(size_, 1)), 0);
    // Removed even when the overwrite fails: nothing better can be done here.
    (void)overwriteAndSync(file_.get(), size_, zeros.data(), zeros.size());
    file_.close();
    ::unlink(path_.c_str());
    held_.clear();
    size_ = 0;
}

uint32_t KeptSectors::take(uint64_t lba, uint32_t count, uint8_t* buffer, uint32_t sectorSize) const
{
    if (!data || sectorsPerUnit == 0 || data->unitBytes() != uint64_t{sectorsPerUnit} * sectorSize) return 0;
    if (unitZeroLba > 0 && lba < static_cast<uint64_t>(unitZeroLba)) return 0;
    const uint64_t sector = lba - static_cast<uint64_t>(unitZeroLba);
    const uint64_t taken = data->takeBytes(sector / sectorsPerUnit, (sector % sectorsPerUnit) * sectorSize,
                                           uint64_t{count} * sectorSize, buffer);
    return static_cast<uint32_t>(taken / sectorSize);
}

uint64_t KeptSectors::nextHeld(uint64_t lba) const
{
    if (!data || sectorsPerUnit == 0) return UINT64_MAX;
    const uint64_t base = static_cast<uint64_t>(unitZeroLba);
    const uint64_t unit = unitZeroLba > 0 && lba < base ? 0 : (lba - base) / sectorsPerUnit;
    const uint64_t held = data->nextHeld(unit);
    if (held == UINT64_MAX) return UINT64_MAX;
    return std::max(lba, base + held * sectorsPerUnit);
}
