// A run of lksp driven from outside: its record lines and its standard error
// as they come, handed to the test at each piece of them together with the
// process id, so that a test can act (signal, move folders) at a chosen
// moment of the run.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct WatchedRun {
    int status = 0;       // the wait status
    std::string records;  // standard output: one JSON line per record
    std::string errors;   // standard error
};

// Runs `program` with `args` (after the program's own name), TMPDIR `temp`
// (made first) and the extra `environment` ("NAME=value"); `watch` is called
// with the output and errors so far and the process id at each piece of
// them. A run that cannot be started returns an empty WatchedRun.
WatchedRun runWatched(const std::string& program, const std::vector<std::string>& args,
                      const std::filesystem::path& temp, const std::vector<std::string>& environment,
                      const std::function<void(const WatchedRun& soFar, pid_t pid)>& watch);
