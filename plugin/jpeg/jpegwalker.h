// Finds where a JPEG file ends by walking its marker segments by their
// lengths and the entropy-coded data after each SOS, to the EOI of the
// outermost picture. Pictures inside segments (an EXIF thumbnail in APP1)
// are skipped whole with their segment, so their EOI never ends the file.
// A file whose first picture holds a multi-picture index (APP2 "MPF") runs
// on over the pictures the index lists, as far as they are whole.
#pragma once

#include <cstdint>
#include <optional>

class CardRange;

namespace Jpeg {

struct FoundFile {
    uint64_t size = 0;
    bool multiPicture = false;  // more than one whole picture, listed by the MPF index
};

// 1 when the bytes start a JPEG: SOI, then a marker segment a JPEG may open with.
bool startsJpeg(const uint8_t* data, uint64_t length);

// The file that starts at byte 0 of the range: its size up to the end of
// the last whole picture the index lists, or nothing when not even the
// first picture is whole. A damaged or missing index, or a listed picture
// missing or cut short, leaves the pictures before it.
std::optional<FoundFile> findFile(CardRange& range);

}  // namespace Jpeg
