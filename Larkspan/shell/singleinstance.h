// The lock that lets only one copy of the program run. It is an abstract
// socket name, which the kernel frees when the process ends in any way, so a
// start after a crash is never refused.
#pragma once

#include <memory>
#include <string>

class SingleInstanceLock {
public:
    // Takes the lock `name`; null when another process holds it.
    static std::unique_ptr<SingleInstanceLock> acquire(const std::string& name);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

inline constexpr const char* kInstanceLockName = "LARKSPAN";
