#include "unreadableareas.h"

void UnreadableAreas::add(uint64_t first, uint64_t count)
{
    {
        std::lock_guard<std::mutex> guard(mutex_);
        sectors_.add(first, count);
    }
    sectorsSinceData_.fetch_add(count, std::memory_order_relaxed);
}

std::vector<std::pair<uint64_t, uint64_t>> UnreadableAreas::within(uint64_t first, uint64_t count) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sectors_.within(first, count);
}

bool UnreadableAreas::meets(uint64_t first, uint64_t count) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sectors_.meets(first, count);
}

uint64_t UnreadableAreas::lengthBefore(uint64_t sector) const
{
    if (sector == 0) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    const auto [first, end] = sectors_.rangeHolding(sector - 1);
    return end == sector ? end - first : 0;
}

void UnreadableAreas::noteData()
{
    sectorsSinceData_.store(0, std::memory_order_relaxed);
    failedReadsSinceData_.store(0, std::memory_order_relaxed);
}

void UnreadableAreas::noteFailedRead(uint64_t sectors)
{
    failedReadsSinceData_.fetch_add(1, std::memory_order_relaxed);
    sectorsSinceData_.fetch_add(sectors, std::memory_order_relaxed);
}

bool UnreadableAreas::givesNothing() const
{
    return sectorsSinceData_.load(std::memory_order_relaxed) >= kNothingSectors ||
           failedReadsSinceData_.load(std::memory_order_relaxed) >= kNothingReads;
}
