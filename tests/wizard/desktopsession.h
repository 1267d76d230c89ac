// A desktop of the test's own: an X server (Xvfb) with a window manager
// (openbox) on a free display, for tests and screenshots of how the wizard's
// windows meet a real window manager. Started before the QApplication, which
// then runs on the xcb platform; both processes end with the session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class DesktopSession {
public:
    // Starts the server with one screen of `width` x `height`; `ready()`
    // tells whether it and the window manager came up.
    DesktopSession(int width, int height);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ready() const { return ready_; }
    // Why it is not ready (a tool missing, the server did not start).
    const std::string& problem() const { return problem_; }
    // ":N"
    const std::string& display() const { return display_; }

private:
    bool start(int width, int height);

    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
    std::string problem_;
    bool ready_ = false;
};

// The place of the client window `window` in the window manager's stacking
// order (0 at the bottom), or -1 when it is not listed.
int stackingPosition(unsigned long window);

// Starts `argv` (searched in PATH) with no input and no output; its process
// id, or -1.
pid_t startProcess(const std::vector<std::string>& argv);
// Waits up to `ms` for the process `pid` to end; its exit status, or -1 when
// it ended by a signal or did not end in time (it is then killed).
int endProcess(pid_t pid, int ms);
