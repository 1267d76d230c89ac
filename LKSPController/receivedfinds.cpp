/*
 * Appends settled finds under a mutex and skips null ones, so a reader can count what it has taken
 * and continue there.
 */
#include "receivedfinds.h"

void ReceivedFinds::settled(const ArchiveFileInfoPtr& find)
{
    if (!find) return;
    std::lock_guard<std::mutex> guard(mutex_);
    finds_.push_back(find);
}

ArchiveFileInfoList ReceivedFinds::from(size_t from) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (from >= finds_.size()) return {};
    return ArchiveFileInfoList(finds_.begin() + static_cast<std::ptrdiff_t>(from), finds_.end());
}
