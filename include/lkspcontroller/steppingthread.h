// A thread that runs one step, then another after each pause, until a step
// says the work is over or its owner stops it. The controller moves the
// phases of a rescue on with it, so that no caller has to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SteppingThread {
public:
    SteppingThread() = default;
    ~SteppingThread() { stop(); }
    SteppingThread(const SteppingThread&) = delete;
    SteppingThread& operator=(const SteppingThread&) = delete;

    // Runs `step` now and again `pause` after each run while it returns true.
    // A thread still stepping is stopped first.
    void start(std::chrono::milliseconds pause, std::function<bool()> step);
    // Waits for the step under way and ends the thread; never called from a
    // step.
    void stop();

private:
    void run(std::chrono::milliseconds pause, const std::function<bool()>& step);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};
