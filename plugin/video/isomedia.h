// ISO base media files (MP4, and MOV with or without an "ftyp" box): a run
// of top-level boxes, each starting with its size and a four-character type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cardrange.h"
#include "formatplugin.h"

namespace IsoMedia {
// Whether `data` starts with a box that opens such a file.
bool isFileStart(const uint8_t* data, size_t length);

// Walks the top-level boxes from offset 0. The file ends after the last
// whole box; it is found only when it holds a whole "moov" and "mdat" and
// its video samples lie where the "moov" says (isosamples.h).
std::optional<FoundFile> walk(CardRange& bytes);
}  // namespace IsoMedia
