// A stored error that one thread writes and another reads.
#pragma once

#include <mutex>

#include "lkspcommon/lkexception.h"

// Guards one error detail with a mutex: store, clear and get each hold it for the whole access, so
// a reader gets a complete copy, never a half-written one.
class SharedErrDetail {
public:
    void store(const LkIOException& error)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        storeErrDetail(detail_, error);
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        detail_ = LKSP_ERR_DETAIL{};
    }
    LKSP_ERR_DETAIL get() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return detail_;
    }

private:
    mutable std::mutex mutex_;
    LKSP_ERR_DETAIL detail_;
};
