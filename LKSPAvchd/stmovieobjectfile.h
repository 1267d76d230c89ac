// The writer of "MOVIEOBJ.BDM": movie objects that play the playlists one
// after another. With N objects (playlists + 2), object 0 is the first
// playback, object N - 1 the top menu, and object t (title t) plays playlist
// t - 1 and jumps to title t + 1; the last title stops after its playlist.
#pragma once

#include <cstdint>
#include <vector>

#include "lkspavchd/databaseoutput.h"

namespace stmovieobjectfile_error {
inline constexpr const char* kSource = "stmovieobjectfile";
inline constexpr uint32_t kLineObjectCount = 37;
}  // namespace stmovieobjectfile_error

// Writes the image of "MOVIEOBJ.BDM" for `objectCount` objects (3 to 1001)
// into `out`; 0xE0010006 for any other count.
void writeMovieObjectFile(DatabaseOutput& out, uint16_t objectCount);
// The finished image, built in memory.
std::vector<uint8_t> movieObjectFileImage(uint16_t objectCount);
