// The first bytes of files of well-known kinds, by the extension a FAT
// directory entry gives them: enough to tell whether a sector begins the file
// an entry names. The rebuild of a lost boot sector uses it to confirm where
// the clusters lie when no subdirectory can. The file-format plug-ins, which
// measure whole files, belong to the signature engine that runs after the
// analysis; this check needs only a file's first sector, so the analysis keeps
// its own, and so does `lksp fatscan`, which runs it without plug-ins.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace FatFileHeaders {
// The 8.3 extension of an entry: its three stored bytes without trailing
// spaces (upper case, as stored).
std::string_view extensionOf(std::span<const uint8_t, 3> stored);
// Whether this check knows the header of files with the extension.
bool knows(std::string_view extension);
// Whether `sector` (one sector of at least 512 bytes) begins a file with the
// extension; false for an extension it does not know.
bool begins(std::string_view extension, std::span<const uint8_t> sector);
}  // namespace FatFileHeaders
