// MPEG program streams (MPEG-1 and MPEG-2 system layer): packs, each a pack
// header followed by a system header and PES packets, ended by the end code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cardbytes.h"
#include "videofile.h"

namespace ProgramStream {
// Whether `data` starts with a pack header with sound marker bits.
bool isFileStart(const uint8_t* data, size_t length);

// Walks packs and packets by their lengths from offset 0 up to the end code,
// or up to the last whole packet before an invalid start code or before a
// pack whose system clock steps back (the next stream).
std::optional<VideoFile> walk(CardBytes& bytes, const CancelCheck& cancelled);
}  // namespace ProgramStream
