// The output of a tool run that makes a test file (an ffmpeg encode), kept
// for the other test processes of the same ctest run. Each test is a process
// of its own, so without it every test would encode its streams again. The
// encodes pin their thread counts, so the same command gives the same bytes
// and a kept output is the output a new run would write.
//
// ctest names the folder in LKSP_ENCODE_CACHE and empties it when a run
// starts; without the variable every call runs the command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The bytes the command `argv` writes to its last argument, the output file.
// Throws std::runtime_error with the tool's messages when it fails or writes
// nothing.
std::vector<uint8_t> cachedCommandOutput(const std::vector<std::string>& argv);
