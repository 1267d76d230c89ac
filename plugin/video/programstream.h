// MPEG program streams (MPEG-1 and MPEG-2 system layer): packs, each a pack
// header followed by a system header and PES packets, ended by the end code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cardrange.h"
#include "formatplugin.h"

namespace ProgramStream {
// Whether `data` (one sector of `length` bytes) starts a file: a pack
// header with sound marker bits and stuffing, directly followed by a sound
// system header, in the first pack of a recording (as its DVD navigation
// data names it, or else by its system clock at zero).
bool isFileStart(const uint8_t* data, size_t length);

// Walks packs and packets by their lengths from offset 0 up to the end code,
// or up to the last whole packet before an invalid start code or before a
// pack whose system clock steps back (the next stream).
std::optional<FoundFile> walk(CardRange& bytes);
}  // namespace ProgramStream
