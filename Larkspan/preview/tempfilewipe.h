// Temporary copies of rescued files (previews, thumbnails) hold the user's
// data: before such a file is deleted its content is overwritten.
#pragma once

#include <cstddef>
#include <string>

// Size of the block of random bytes written over a file, again and again.
inline constexpr size_t kWipeBlockSize = 16384;

// Overwrites the existing file `path` from its start to its length with one
// block of pseudo-random bytes, 16 KiB at a time and the remainder last. A
// symbolic link is not followed and no file is created. A failed write ends
// the overwriting silently: the caller deletes the file all the same.
void OverwriteWithRandomBytes(const std::string& path);

// Deletes `path`; true when it is gone afterwards (also when it was gone).
bool DeleteFileIfPresent(const std::string& path);

// Overwrites `path` and deletes it; true when it is gone afterwards.
bool WipeAndDelete(const std::string& path);
