#include "lkspcommon/lkspworker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>

#include "lkspcommon/lkexception.h"

struct LkWorker::Run {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<uint32_t> exitValue;  // set when the procedure has returned
};

namespace {
// The worker keeps no record of an error: its exit value is the code.
constexpr WorkerFenceSite kSite{"lkspworker", 0, 0};

uint32_t runGuarded(const std::function<uint32_t()>& procedure)
{
    uint32_t result = 0;
    const uint32_t exit = runFenced(
        kSite, [&] { result = procedure(); }, [](const LkIOException&) {});
    return exit == LkWorker::kExitNormal ? result : exit;
}
}  // namespace

LkWorker::LkWorker() = default;

LkWorker::~LkWorker() { release(); }

// Joins the thread of the last start when it has ended; otherwise lets it
// finish on its own.
void LkWorker::release()
{
    if (thread_.joinable() && !wait(0)) thread_.detach();
}

uint32_t LkWorker::start(std::function<uint32_t()> procedure)
{
    release();
    auto run = std::make_shared<Run>();
    try {
        thread_ = std::thread([run, procedure = std::move(procedure)]() mutable {
            const uint32_t exitValue = runGuarded(procedure);
            // Let go of what the procedure holds before reporting the end, so
            // that an owner who sees the worker ended holds the last shares.
            procedure = nullptr;
            {
                std::lock_guard<std::mutex> guard(run->mutex);
                run->exitValue = exitValue;
            }
            run->ended.notify_all();
        });
    } catch (const std::system_error& error) {
        run_.reset();
        return lkErrorFromErrno(error.code().value(), false);
    }
    run_ = std::move(run);
    return 0;
}

bool LkWorker::isRunning() const
{
    if (!run_) return false;
    std::lock_guard<std::mutex> guard(run_->mutex);
    return !run_->exitValue.has_value();
}

bool LkWorker::wait(uint32_t timeoutMs)
{
    if (!run_) return true;
    {
        std::unique_lock<std::mutex> lock(run_->mutex);
        if (!run_->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return run_->exitValue.has_value(); }))
            return false;
    }
    // The procedure has returned; the thread only unlocks and ends.
    if (thread_.joinable()) thread_.join();
    return true;
}

std::optional<uint32_t> LkWorker::exitValue() const
{
    if (!run_) return std::nullopt;
    std::lock_guard<std::mutex> guard(run_->mutex);
    return run_->exitValue;
}
