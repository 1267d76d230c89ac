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
#include <new>
#include <optional>
#include <thread>

#include "lkspcommon/lkexception.h"
#include "lkspcommon/lkspexport.h"

class LKSP_COMMON_EXPORT LkWorker {
public:
    static constexpr uint32_t kExitNormal = 0xFFFFFFFF;

    LkWorker();
    // Joins a thread that has ended; detaches one that still runs.
    ~LkWorker();
    LkWorker(const LkWorker&) = delete;
    LkWorker& operator=(const LkWorker&) = delete;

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

// Where a worker fence raises the errors it makes itself: the source name and
// the lines of an allocation failure and of an exception of another type.
struct WorkerFenceSite {
    const char* source;
    uint32_t memoryLine;
    uint32_t unexpectedLine;
};

// Runs `job`, the whole work of a worker thread, and lets no exception out
// (one that left the thread would end the process). The result is
// kExitNormal when the job ended normally, else the code of what it threw: an
// LkIOException's own code, an allocation failure 8, anything else
// 0xE0000001, both raised under `site`. Each of these errors is handed to
// `store` (as its only record; a store that fails is passed over, the code
// still is the result), an LkIOException of the job itself only with
// `storeJobErrors` (false for an engine that stores its own).
template <typename Job, typename Store>
uint32_t runFenced(const WorkerFenceSite& site, Job&& job, Store&& store, bool storeJobErrors = true) noexcept
{
    auto fail = [&](const LkIOException& error) {
        try {
            store(error);
        } catch (...) {
        }
        return error.getErrorCode();
    };
    try {
        job();
        return LkWorker::kExitNormal;
    } catch (const LkIOException& error) {
        return storeJobErrors ? fail(error) : error.getErrorCode();
    } catch (const std::bad_alloc&) {
        return fail(LkIOException(LkError::NotEnoughMemory, site.source, site.memoryLine));
    } catch (...) {
        return fail(LkIOException(LkError::UnexpectedException, site.source, site.unexpectedLine));
    }
}
