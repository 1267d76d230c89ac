/*
 * Runs a step repeatedly on its own thread, pausing between calls, until the step returns false or
 * stop is called.
 */
#include "lkspcontroller/steppingthread.h"

void SteppingThread::start(std::chrono::milliseconds pause, std::function<bool()> step)
{
    // Assigning to a std::thread that is still joinable would terminate the program, so the
    // earlier one is joined first.
    stop();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this, pause, step = std::move(step)] { run(pause, step); });
}

void SteppingThread::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SteppingThread::run(std::chrono::milliseconds pause, const std::function<bool()>& step)
{
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        if (!step()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate ignores spurious wake-ups and catches a stop requested while the step was
        // running, when nobody was waiting.
        if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
    }
}
