/*
 * Brings up a private X display and tears it down again. The constructor's start() spawns Xvfb,
 * reads the display number it picked from a pipe, exports that as DISPLAY and only then spawns
 * openbox, since children get the environment as it is when they are spawned. A failed start stops
 * whatever was already running. Processes from startProcess() are children of this one, so they
 * must be reaped, through stop() for the session's own or endProcess() for a caller's.
 */
#include "desktopsession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "runcommand.h"

extern char** environ;

namespace {
constexpr int kStartSeconds = 20;

}  // namespace

pid_t startProcess(const std::vector<std::string>& argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The others point into
    // `argv`, which outlives the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns an error number instead of setting errno, and `pid` is meaningful only
    // when that is 0.
    return spawned == 0 ? pid : -1;
}

int endProcess(pid_t pid, int ms)
{
    if (pid <= 0) return -1;
    int status = 0;
    // Time is counted in sleeps of 20 ms, not read from a clock: 10000 ms makes up to 500 polls.
    // With `ms` at 0 or below the process is killed without a poll.
    for (int waited = 0; waited < ms; waited += 20) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended < 0 && errno != EINTR) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL only ends the process; this wait reaps it, so that no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return -1;
}

namespace {

// Takes the id by reference and resets it to -1, so that the destructor's calls do nothing after
// the constructor has stopped a failed start.
void stop(pid_t& pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// Reads the display number Xvfb writes to `fd` once it accepts clients.
std::string readDisplayNumber(int fd)
{
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline && text.find('\n') == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, which checks the deadline at least
        // about every 200 ms.
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char buffer[32];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // End of file means the server has gone without finishing its line. It shows up here only
        // because start() closes its own copy of the write end first.
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    const size_t end = text.find('\n');
    // The number may arrive in pieces, so text without its newline counts as no number.
    return end == std::string::npos ? std::string() : text.substr(0, end);
}
}  // namespace

DesktopSession::DesktopSession(int width, int height)
{
    ready_ = start(width, height);
    if (!ready_) {
        stop(windowManager_);
        stop(server_);
    }
}

DesktopSession::~DesktopSession()
{
    // The window manager goes first because it is a client of the server.
    stop(windowManager_);
    stop(server_);
}

bool DesktopSession::start(int width, int height)
{
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
        if (!haveTool(tool)) {
            problem_ = std::string(tool) + " is not installed";
            return false;
        }
    }
    int displayPipe[2];
    if (::pipe2(displayPipe, O_CLOEXEC) != 0) return false;
    // Only the write end passes to the server, which names its display there.
    ::fcntl(displayPipe[1], F_SETFD, 0);
    server_ =
        startProcess({"Xvfb", "-displayfd", std::to_string(displayPipe[1]), "-screen", "0",
                      std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp", "-noreset"});
    ::close(displayPipe[1]);
    const std::string number = server_ > 0 ? readDisplayNumber(displayPipe[0]) : std::string();
    ::close(displayPipe[0]);
    if (number.empty()) {
        problem_ = "Xvfb did not start";
        return false;
    }
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    windowManager_ = startProcess({"openbox", "--sm-disable"});
    // The window manager is up once it names itself on the root window.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string errors;
        const CommandResult result = runCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &errors);
        // The status alone proves little: xprop also succeeds when it reports the property as
        // missing.
        if (result.status == 0 && result.output.find("window id") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    problem_ = "openbox did not start";
    return false;
}

int stackingPosition(unsigned long window)
{
    std::string errors;
    const CommandResult result = runCommand({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, &errors);
    // "_NET_CLIENT_LIST_STACKING(WINDOW): window id # 0x400007, 0x600003"
    const size_t hash = result.output.find('#');
    if (result.status != 0 || hash == std::string::npos) return -1;
    std::stringstream ids(result.output.substr(hash + 1));
    std::string id;
    // strtoul skips the space after a comma and accepts the 0x prefix. In the sample above, window
    // 0x600003 is the second entry and gives 1.
    for (int position = 0; std::getline(ids, id, ','); ++position)
        if (std::strtoul(id.c_str(), nullptr, 16) == window) return position;
    return -1;
}
