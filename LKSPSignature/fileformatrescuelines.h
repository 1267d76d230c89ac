// Source names and lines that errors of the signature engine carry.
#pragma once

#include <cstdint>

inline constexpr const char* kFileFormatRescueSource = "fileformatrescue";

namespace FileFormatRescueLine {
inline constexpr uint32_t kSectorWrite = 415;
inline constexpr uint32_t kSectorMemory = 445;
inline constexpr uint32_t kClusterWrite = 719;
inline constexpr uint32_t kClusterMemory = 755;
inline constexpr uint32_t kFatFileWrite = 881;
inline constexpr uint32_t kArchiveCreate = 945;
inline constexpr uint32_t kCheckFatMemory = 1285;
inline constexpr uint32_t kRescueTimeMemory = 1443;
inline constexpr uint32_t kExecuteMemory = 1598;
// A folder that does not fit, a failed close of the archive.
inline constexpr uint32_t kFolderTooLong = 1800;
inline constexpr uint32_t kArchiveClose = 1801;
// A search or probe with no card handed over.
inline constexpr uint32_t kNoCard = 1802;
}  // namespace FileFormatRescueLine
