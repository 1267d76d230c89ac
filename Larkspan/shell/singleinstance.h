// The lock that lets only one copy of the program run. It is an abstract
// socket name, which the kernel frees when the process ends in any way, so a
// start after a crash is never refused. The holder listens on it: a later
// start connects and asks it to bring its windows to the front, so that the
// user sees the copy that runs, and the holder answers once it has.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

class SingleInstanceLock {
public:
    // Takes the lock `name`; null when another process holds it.
    static std::unique_ptr<SingleInstanceLock> acquire(const std::string& name);
    // Asks the process that holds `name` to bring its windows to the front,
    // and waits up to `wait` for its answer; false when none came.
    static bool askHolderToShow(const std::string& name, std::chrono::milliseconds wait);

    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    // From now on every ask runs `show` on the Qt thread, then is answered.
    // An ask carries no data: nothing is read from the asking process.
    void answerAsks(std::function<void()> show);

private:
    explicit SingleInstanceLock(int fd);
    void answerWaitingAsks();

    int fd_;
    std::function<void()> show_;
    std::unique_ptr<QSocketNotifier> asks_;
};

inline constexpr const char* kInstanceLockName = "LARKSPAN";
// How long a second start waits for the running copy to come to the front.
inline constexpr std::chrono::milliseconds kShowRunningWait{2000};
