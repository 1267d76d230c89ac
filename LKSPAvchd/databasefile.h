// Writes one finished AVCHD folder file (clip information, playlist, movie
// object or index image) to disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace databasefile_error {
// The folder rebuild reports its file writes under its own name, the one the
// error log shows for every step of the rebuild.
inline constexpr const char* kSource = "databasecreate";
inline constexpr uint32_t kLineJoin = 88;   // folder and name cannot be joined
inline constexpr uint32_t kLineOpen = 94;   // the file cannot be created
inline constexpr uint32_t kLineWrite = 95;  // a write failed (disk full: 112)
inline constexpr uint32_t kLineClose = 96;  // the close reported a failed write
}  // namespace databasefile_error

// Writes `bytes` as the file `name` in `folder`: created (mode 0600) or
// truncated, never through a symbolic link. The joined path must stay below
// 260 characters and `name` must be one plain path component, else
// ERR_PATH_COMBINE_FAILED. Any failure of the create, a write or the close
// raises its error code (a full disk is 112); the file is never taken as
// written when part of it is missing.
void writeDatabaseFile(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes);
