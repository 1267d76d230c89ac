#include "clustercapture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "fileio.h"

namespace {
// The file is overwritten in blocks of this size before it goes.
constexpr size_t kWipeBlock = 1024 * 1024;
}  // namespace

ClusterCapture::ClusterCapture(std::string folder, uint32_t clusterBytes, uint64_t byteLimit)
    : path_((std::filesystem::path(std::move(folder)) / kFileName).string()),
      clusterBytes_(clusterBytes),
      byteLimit_(byteLimit)
{
}

ClusterCapture::~ClusterCapture() { wipe(); }

void ClusterCapture::want(std::vector<Run> runs)
{
    std::erase_if(runs, [](const Run& run) { return run.count == 0; });
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    std::vector<Run> merged;
    for (const Run& run : runs) {
        const uint64_t end = uint64_t{run.first} + run.count;
        if (!merged.empty() && run.first <= uint64_t{merged.back().first} + merged.back().count) {
            Run& last = merged.back();
            last.count = static_cast<uint32_t>(std::max<uint64_t>(uint64_t{last.first} + last.count, end) - last.first);
        } else {
            merged.push_back(run);
        }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    wanted_ = std::move(merged);
}

void ClusterCapture::offer(uint32_t first, uint32_t count, const uint8_t* data)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (failed_ || clusterBytes_ == 0 || count == 0) return;
    const uint64_t end = uint64_t{first} + count;
    // The first wanted run that ends after `first`.
    auto run = std::upper_bound(wanted_.begin(), wanted_.end(), uint64_t{first},
                                [](uint64_t cluster, const Run& r) { return cluster < uint64_t{r.first} + r.count; });
    for (; run != wanted_.end() && run->first < end && !failed_; ++run) {
        const uint64_t from = std::max<uint64_t>(first, run->first);
        const uint64_t to = std::min<uint64_t>(end, uint64_t{run->first} + run->count);
        keep(static_cast<uint32_t>(from), static_cast<uint32_t>(to - from), data + (from - first) * clusterBytes_);
    }
}

// Appends clusters to the file, as far as the limit allows, and records them.
void ClusterCapture::keep(uint32_t first, uint32_t count, const uint8_t* data)
{
    const uint64_t room = byteLimit_ > size_ ? (byteLimit_ - size_) / clusterBytes_ : 0;
    count = static_cast<uint32_t>(std::min<uint64_t>(count, room));
    if (count == 0) return;
    // A cluster is kept once: the analysis reads each at most once, but a
    // caller's second offer must not leave two records of it.
    const auto next = held_.upper_bound(first);
    if (next != held_.end() && next->first < uint64_t{first} + count) return;
    if (next != held_.begin()) {
        const auto before = std::prev(next);
        if (uint64_t{before->first} + before->second.count > first) return;
    }
    if (file_.get() < 0 && !openFile()) return;
    const size_t bytes = size_t{count} * clusterBytes_;
    const IoResult written = writeAll(file_.get(), data, bytes, size_);
    if (written.error != 0 || written.done != bytes) {
        failed_ = true;
        return;
    }
    // Joined to the run before it when it continues it in both the card and
    // the file, so that a copy's long runs are found whole.
    if (next != held_.begin()) {
        const auto before = std::prev(next);
        if (uint64_t{before->first} + before->second.count == first &&
            before->second.offset + uint64_t{before->second.count} * clusterBytes_ == size_) {
            before->second.count += count;
            size_ += bytes;
            return;
        }
    }
    held_.emplace(first, Held{count, size_});
    size_ += bytes;
}

uint32_t ClusterCapture::take(uint32_t first, uint32_t count, uint8_t* buffer)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (count == 0 || file_.get() < 0) return 0;
    auto next = held_.upper_bound(first);
    if (next == held_.begin()) return 0;
    const auto& [heldFirst, held] = *std::prev(next);
    const uint64_t heldEnd = uint64_t{heldFirst} + held.count;
    if (first >= heldEnd) return 0;
    const auto taken = static_cast<uint32_t>(std::min<uint64_t>(count, heldEnd - first));
    const size_t bytes = size_t{taken} * clusterBytes_;
    const uint64_t offset = held.offset + uint64_t{first - heldFirst} * clusterBytes_;
    const IoResult read = readAll(file_.get(), buffer, bytes, offset);
    return read.error == 0 && read.done == bytes ? taken : 0;
}

uint64_t ClusterCapture::heldBytes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return size_;
}

bool ClusterCapture::openFile()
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
void ClusterCapture::wipe()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (file_.get() < 0) return;
    const std::vector<uint8_t> zeros(std::min<uint64_t>(kWipeBlock, std::max<uint64_t>(size_, 1)), 0);
    for (uint64_t done = 0; done < size_;) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(zeros.size(), size_ - done));
        if (writeAll(file_.get(), zeros.data(), length, done).done != length) break;
        done += length;
    }
    (void)::fdatasync(file_.get());
    file_.close();
    ::unlink(path_.c_str());
    held_.clear();
    size_ = 0;
}
