// The TIFF tags the plug-ins, the raw preview and their tests look at: the
// structures that place a file's data (strips, tiles, the JPEG thumbnail,
// sub-directories), how an image is compressed, and the strings that tell a
// camera raw kind apart.
#pragma once

#include <cstdint>

namespace Tiff {
enum Tag : uint16_t {
    kNikonPreviewIfd = 0x0011,
    kCompression = 259,
    kMake = 271,
    kModel = 272,
    kStripOffsets = 273,
    kStripByteCounts = 279,
    kTileOffsets = 324,
    kTileByteCounts = 325,
    kSubIfds = 330,
    kJpegOffset = 513,
    kJpegLength = 514,
    kSonyPrivateIfd = 0x7200,
    kExifIfd = 34665,
    kGpsIfd = 34853,
    kMakerNote = 37500,
    kInteroperabilityIfd = 40965,
    kDngVersion = 50706,
};
}  // namespace Tiff
