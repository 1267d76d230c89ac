// The error log: one report per caught engine error, appended to
// "Log/LKSP_<local time>.log" under the current folder, CR LF line ends.
#pragma once

#include "lkspcontroller/sessioncontroller.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

class LkIOException;

// Everything one report names.
struct ErrorReport {
    std::string title;           // the program's title (string 10100)
    std::string osName;          // the running system
    std::string programName;     // the program's file name
    std::string programVersion;  // its version
    std::vector<ModuleVersion> modules;
    std::string drive;          // the chosen drive; empty when none was chosen
    std::string driveSizeText;  // its capacity text
    bool operatorMode = false;
    int part = 0;  // ErrorPartCode
};

// The report's text with "\n" line ends. Each line keeps at most 259
// characters with its line break: a longer content is cut on a whole UTF-8
// character and the break kept.
std::string formatErrorReport(const ErrorReport& report, const LkIOException& error, const std::tm& now);

// The report file's name for `now`: LKSP_%Y%m%d%H%M%S.log.
std::string errorLogFileName(const std::tm& now);

// Appends `reportText` to the log file of `now` in `folder`/Log (made with
// every missing level), each "\n" written as CR LF. The file, and the Log
// folder when it is made here, are handed to the user who started the
// program (savedfileowner.h). False when nothing could be written; never
// throws.
bool appendErrorLog(const std::filesystem::path& folder, const std::tm& now, const std::string& reportText);

// The system's name for line "OS": "Linux <kernel release> ".
std::string systemNameForLog();
