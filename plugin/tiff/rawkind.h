// The extension a TIFF-structured file is saved with, from its maker and
// model strings and its structure.
#pragma once

#include "tiffwalker.h"

namespace Tiff {
// "CR2" for a Canon raw ("CR" after the header); "NEF" for Nikon; "ARW",
// "SR2" or "SRF" for Sony by model; "TIF" for everything else, DNG included.
const char* extensionOf(const Layout& layout);
}  // namespace Tiff
