/*
 * Starts a program directly with posix_spawn, collects what it writes through pipes and turns its
 * end into a status. toolPath finds the executable, runCommand runs it and drain empties each
 * pipe. LoopDevice builds on runCommand: its constructor attaches an image with losetup and keeps
 * the device path, and its destructor uses that path to detach.
 */
#include "runcommand.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

extern char** environ;

namespace {
// Reads until end of file, which comes only once no process holds the pipe's write end; so the
// caller must close its own copies first. A read error other than EINTR ends the text early,
// without a report.
std::string drain(int fd)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}
// The tool's path from PATH; the system folders are searched too, since the
// file-system tools live there and a test may run without them in PATH.
std::string toolPath(const std::string& name)
{
    // A name with a slash is returned unchecked, so a wrong path shows up only when the spawn
    // fails.
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}
}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, std::string* errors)
{
    CommandResult result;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the child from inheriting spare pipe ends; the dup2 copies on
    // descriptors 1 and 2 do not carry the flag and stay open.
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    // Without `errors` the child keeps the caller's standard error, and the error pipe reads as
    // empty at once.
    if (errors) posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const std::string program = toolPath(argv[0]);
    // A tool that was not found counts as a failed spawn, so the clean-up below runs in that case
    // too and the status stays -1.
    const int spawned =
        program.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned == 0) {
        // Standard error is small for these tools; read it after the output.
        result.output = drain(outPipe[0]);
        const std::string errorText = drain(errPipe[0]);
        if (errors) *errors = errorText;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
}

bool haveTool(const std::string& name) { return !toolPath(name).empty(); }

LoopDevice::LoopDevice(const std::string& image, unsigned sectorSize, bool readOnly)
{
    if (::geteuid() != 0 || !haveTool("losetup")) return;
    std::string ignored;
    std::vector<std::string> argv = {"losetup", "--find", "--show", "--sector-size", std::to_string(sectorSize)};
    if (readOnly) argv.push_back("--read-only");
    argv.push_back(image);
    const CommandResult result = runCommand(argv, &ignored);
    if (result.status != 0) return;
    // --show prints the device path on a line of its own; the newline must not become part of the
    // path.
    path_ = result.output.substr(0, result.output.find('\n'));
}

LoopDevice::~LoopDevice()
{
    if (!attached()) return;
    std::string ignored;
    runCommand({"losetup", "--detach", path_}, &ignored);
}
