// The image formats this plug-in finds: how each is recognised from its
// first sector, and how long a file of it is, measured by walking its
// structure on the card. A measure gives the file's size only when the
// whole structure, up to its end marker, lies inside the range; a file that
// is cut short or damaged gives nothing.
#pragma once

#include <cstdint>
#include <optional>

class CardRange;

namespace ImageFormats {
enum class Kind { Png, Gif, Bmp, Ico };

// The format whose file starts at `sector` (`length` bytes of it).
std::optional<Kind> recognise(const uint8_t* sector, uint32_t length);
// The size of the file of `kind` at the start of `range`.
std::optional<uint64_t> measure(Kind kind, CardRange& range);
// The extension found files of `kind` get, without dot.
const char* extension(Kind kind);
}  // namespace ImageFormats
