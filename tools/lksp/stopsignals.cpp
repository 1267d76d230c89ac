#include "stopsignals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {
std::atomic<int> takenSignals{0};
std::atomic<int> firstSignal{0};
std::atomic<bool> ending{false};
using Clock = std::chrono::steady_clock;
std::atomic<int> offCardSteps{0};
std::atomic<Clock::rep> lastAlive{Clock::now().time_since_epoch().count()};
std::mutex lastStepsMutex;
std::function<void()> lastSteps;  // under lastStepsMutex

sigset_t stopSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process by `signal` from the calling thread: the default action
// of a signal sent to this thread alone, with the signal let through here.
[[noreturn]] void endBy(int signal)
{
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::pthread_kill(::pthread_self(), signal);
    // Not reached: the default action of both signals ends the process.
    ::_exit(128 + signal);
}

// Runs the last steps and ends the process by `signal`.
[[noreturn]] void endNow(int signal, const char* why)
{
    std::fprintf(stderr, "lksp rescue: %s: ending now\n", why);
    ending = true;
    {
        const std::lock_guard<std::mutex> lock(lastStepsMutex);
        if (lastSteps) lastSteps();
    }
    endBy(signal);
}

bool runLooksStuck()
{
    if (offCardSteps.load() > 0) return false;
    const auto silence = Clock::now().time_since_epoch() - Clock::duration(lastAlive.load());
    return silence > std::chrono::seconds(StopSignals::kStuckRunSeconds);
}

void watchLoop()
{
    const sigset_t set = stopSet();
    for (;;) {
        int signal = 0;
        if (takenSignals.load() == 0) {
            if (::sigwait(&set, &signal) != 0) continue;
        } else {
            // Stopping: a run that shows no sign of life is ended.
            const timespec second{1, 0};
            signal = ::sigtimedwait(&set, nullptr, &second);
            if (signal < 0) {
                if (runLooksStuck()) endNow(firstSignal.load(), "the run does not answer the stop");
                continue;
            }
        }
        // The signal is known before the count shows it.
        int none = 0;
        const bool first = firstSignal.compare_exchange_strong(none, signal);
        if (first) StopSignals::alive();
        takenSignals.fetch_add(1);
        if (!first) endNow(signal, "second signal");
    }
}
}  // namespace

void StopSignals::watch()
{
    const sigset_t set = stopSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Never joined: it waits for signals as long as the process lives.
    std::thread(watchLoop).detach();
}

StopSignals::OffCardStep::OffCardStep() { ++offCardSteps; }

StopSignals::OffCardStep::~OffCardStep()
{
    StopSignals::alive();
    --offCardSteps;
}

void StopSignals::alive() { lastAlive = Clock::now().time_since_epoch().count(); }

bool StopSignals::stopRequested() { return takenSignals.load() != 0; }

int StopSignals::count() { return takenSignals.load(); }

int StopSignals::signal() { return firstSignal.load(); }

void StopSignals::setLastSteps(std::function<void()> steps)
{
    const std::lock_guard<std::mutex> lock(lastStepsMutex);
    lastSteps = std::move(steps);
}

void StopSignals::holdIfEnding()
{
    while (ending.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void StopSignals::raiseAndWait(int signal)
{
    const int before = count();
    ::kill(::getpid(), signal);
    while (count() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void StopSignals::endByStopSignal()
{
    holdIfEnding();
    const int signal = firstSignal.load();
    if (signal != 0) endBy(signal);
}
