/*
 * Starts a child process with its output and error streams on two pipes, gathers both until they
 * end, and then collects the wait status. One poll loop serves both pipes, so a child that fills
 * one cannot stall while the other is being waited on. The callback runs on the same thread
 * between reads, so reading pauses until it returns.
 */
#include "watchedrun.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

WatchedRun runWatched(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& temp, const std::vector<std::string>& environment,
                      const std::function<void(const WatchedRun& soFar, pid_t pid)>& watch)
{
    WatchedRun run;
    std::filesystem::create_directories(temp);
    int output[2], errors[2];
    if (::pipe(output) != 0 || ::pipe(errors) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addclose(&actions, errors[0]);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // This is the child's whole environment: nothing is inherited from the caller, PATH included.
    std::vector<std::string> env = {"TMPDIR=" + temp.string()};
    env.insert(env.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(output[0]);
        ::close(errors[0]);
        return run;
    }
    pollfd fds[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
    char buffer[4096];
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0) break;
        for (pollfd& fd : fds) {
            // A closed pipe may report POLLHUP without POLLIN; it must still be read to notice the
            // end.
            if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
            const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fd.fd);
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop.
                fd.fd = -1;
                --open;
                continue;
            }
            (fd.fd == output[0] ? run.records : run.errors).append(buffer, static_cast<size_t>(got));
        }
        // Called once per poll round, also when a round brought only an end of file. The child is
        // not reaped until the loop is over, so `pid` still belongs to it here, even if it has
        // exited.
        watch(run, pid);
    }
    ::waitpid(pid, &run.status, 0);
    return run;
}
