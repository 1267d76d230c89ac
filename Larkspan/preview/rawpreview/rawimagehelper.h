// Finds the JPEG preview that cameras embed in their TIFF-structured raw
// files. Every offset, length and count comes from the file and is checked
// before it is used: a damaged file yields "no preview", never a read outside
// the file or an allocation larger than the file's own preview could be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rawpreviewsource.h"

// Limits on what a file may make the finder do.
namespace RawPreviewLimits {
// Image file directories walked per file (main chain and sub-IFDs together).
inline constexpr size_t kMaxIfds = 1024;
// Directory entries decoded per file, over all directories; the walk ends there.
inline constexpr size_t kMaxEntries = size_t{1} << 18;
// Bytes of out-of-line values read per file; entries past it are passed over.
inline constexpr size_t kMaxValueBytes = size_t{4} << 20;
// Sub-IFD offsets taken from one SubIFDs entry.
inline constexpr size_t kMaxSubIfdsPerEntry = 256;
// Characters kept of a Make or Model string; longer strings never match a name.
inline constexpr size_t kMaxStringLength = 4096;
// Largest preview handed back; embedded previews are a few MiB at most.
inline constexpr uint32_t kMaxPreviewBytes = 64u << 20;
}  // namespace RawPreviewLimits

// Looks for the embedded preview of the TIFF whose header starts at `offset`.
// On success returns true with `offset` set to the preview's first byte and
// `length` (> 0) to its size; the preview then lies wholly inside the file.
// Returns false, with `length` 0, when the file has no usable preview.
bool FindRawPreview(RawPreviewSource& file, uint64_t& offset, uint32_t& length);

// The embedded preview's bytes (the JPEG data), empty when there is none or it
// cannot be read. Never throws.
std::vector<uint8_t> ReadRawPreview(RawPreviewSource& file);
std::vector<uint8_t> ReadRawPreview(const std::string& path);
