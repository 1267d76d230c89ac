// Measures a TIFF file, or a camera raw file built like one, by the
// structures it references: the chain of IFDs from the header, their
// sub-IFDs (tag 330), the EXIF, GPS and interoperability IFDs, the maker
// note (with its own IFDs where the maker's layout is known), every value
// stored outside its entry, and the image data of strips, tiles and JPEG
// previews. The file ends at the furthest byte any of them reaches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CardRange;

namespace Tiff {

struct Layout {
    uint64_t size = 0;      // the furthest byte referenced, from the file's start
    std::string make;       // tag 271 of the first IFD
    std::string model;      // tag 272 of the first IFD
    bool dng = false;       // the first IFD holds a DNG version (tag 50706)
    bool canonRaw = false;  // "CR" and version 2 after the header
};

// The file at the start of the range; nothing when its first IFD is not
// there, or when a directory of the main chain, its sub-IFDs or EXIF IFD,
// or their image data, lies past the range (the file is cut short). Values
// and maker-note structures that point past the range are not counted.
std::optional<Layout> walk(CardRange& range);

}  // namespace Tiff
