// The program's version facts, shown in the About box and the error log.
#pragma once

struct ProgramVersion {
    const char* fileVersion;      // empty when unknown
    const char* fileDescription;  // gates the version text; empty when unknown
    const char* legalCopyright;
};

// The facts of this build.
ProgramVersion programVersion();
// The program's file name as the About box and the error log name it.
inline constexpr const char* kProgramFileName = "Larkspan";
