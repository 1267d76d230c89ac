// Finds where a JPEG file ends by walking its marker segments by their
// lengths and the entropy-coded data after each SOS, to the EOI of the
// outermost picture. Pictures inside segments (an EXIF thumbnail in APP1)
// are skipped whole with their segment, so their EOI never ends the file.
// A file whose first picture announces a multi-picture index (APP2 "MPF")
// runs on over the pictures that follow it directly.
#pragma once

#include <cstdint>
#include <optional>

class CardByteReader;

namespace Jpeg {

struct FoundFile {
    uint64_t size = 0;
    bool multiPicture = false;  // more than one whole picture, announced by MPF
};

// 1 when the bytes start a JPEG: SOI, then a marker segment a JPEG may open with.
bool startsJpeg(const uint8_t* data, uint64_t length);

// The file that starts at byte 0 of the reader: its size up to the last
// whole picture, or nothing when not even the first picture is whole.
std::optional<FoundFile> findFile(CardByteReader& reader);

}  // namespace Jpeg
