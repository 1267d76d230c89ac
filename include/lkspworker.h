// A worker thread: runs one procedure whose result is the worker's exit
// value (kExitNormal when the work ended normally, else an error code).
//
// A thread cannot be stopped by force, so a worker that has not ended when
// its owner gives up waiting is left to finish on its own: restarting or
// destroying the worker detaches it. The procedure must therefore own,
// through shared pointers it captures, everything it touches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "lkspexport.h"

class LKSP_COMMON_EXPORT LkspWorker {
public:
    static constexpr uint32_t kExitNormal = 0xFFFFFFFF;

    LkspWorker();
    // Joins a thread that has ended; detaches one that still runs.
    ~LkspWorker();
    LkspWorker(const LkspWorker&) = delete;
    LkspWorker& operator=(const LkspWorker&) = delete;

    // Runs `procedure` on a new thread. The thread of an earlier start is
    // joined when it has ended and detached when it still runs. No exception
    // leaves the thread: an LkIOException becomes its code, an allocation
    // failure code 8, anything else 0xE0000001. Returns 0 when the thread
    // started, else the system's error code (the caller raises it with its
    // own source line).
    [[nodiscard]] uint32_t start(std::function<uint32_t()> procedure);

    // True from start until the procedure has returned.
    bool isRunning() const;

    // Waits up to `timeoutMs` for the procedure to return; true when it has
    // (or when nothing was started), false when it still runs.
    bool wait(uint32_t timeoutMs);

    // The exit value of the last start once its procedure has returned;
    // empty while it runs and before any start.
    std::optional<uint32_t> exitValue() const;

private:
    struct Run;  // one start's state, shared with its thread

    void release();

    std::shared_ptr<Run> run_;
    std::thread thread_;
};
