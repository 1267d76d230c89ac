// Owns one open file descriptor and closes it once, on every way out.
#pragma once

#include <unistd.h>

class HandleManager {
public:
    static constexpr int kNoHandle = -1;

    explicit HandleManager(int handle = kNoHandle) : handle_(handle) {}
    ~HandleManager() { close(); }
    HandleManager(const HandleManager&) = delete;
    HandleManager& operator=(const HandleManager&) = delete;
    HandleManager(HandleManager&& other) noexcept : handle_(other.release()) {}
    HandleManager& operator=(HandleManager&& other) noexcept
    {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }

    int get() const { return handle_; }

    // Gives the descriptor up without closing it.
    int release()
    {
        const int handle = handle_;
        handle_ = kNoHandle;
        return handle;
    }

    // Closes the descriptor when one is held; after that it holds none. The
    // result is that of ::close (0 when nothing was held), since a failed
    // close of a written file can mean lost data.
    int close()
    {
        if (handle_ < 0) return 0;
        const int result = ::close(handle_);
        handle_ = kNoHandle;
        return result;
    }

private:
    int handle_;
};
