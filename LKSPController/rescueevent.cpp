/*
 * Passes rescue events between threads: post appends a batch under the mutex and wakes waiters,
 * and take removes everything queued in one swap, in posting order.
 */
#include "lkspcontroller/rescueevent.h"

#include <iterator>

void RescueEventQueue::post(std::vector<RescueEvent> events)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        events_.insert(events_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    posted_.notify_all();
}

std::vector<RescueEvent> RescueEventQueue::take(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A zero wait only polls. The predicate guards against false wake-ups, and a timeout yields an
    // empty vector.
    if (events_.empty() && wait.count() > 0) posted_.wait_for(lock, wait, [this] { return !events_.empty(); });
    std::vector<RescueEvent> taken;
    taken.swap(events_);
    return taken;
}

void RescueEventQueue::clear()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}
