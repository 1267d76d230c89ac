// The source name and lines that the controller's errors carry.
#pragma once

#include <cstdint>

namespace ControllerLine {
inline constexpr const char* kSource = "filerescuecontroller";

inline constexpr uint32_t kLineArchiveFreeSpace = 217;
inline constexpr uint32_t kLineFatRescueStart = 254;
inline constexpr uint32_t kLineBadRescueMode = 306;
inline constexpr uint32_t kLineNoSignatureEngine = 315;
inline constexpr uint32_t kLineSignatureStart = 342;
inline constexpr uint32_t kLineNoAvchdEngine = 355;
inline constexpr uint32_t kLineAvchdAnalysisStart = 376;
inline constexpr uint32_t kLineFatAnalyzeStart = 467;
inline constexpr uint32_t kLineRescueMemory = 489;
inline constexpr uint32_t kLinePreparingNoEngine = 774;
inline constexpr uint32_t kLineRescueTimeNoEngine = 1062;
inline constexpr uint32_t kLineVersionMemory = 1183;
inline constexpr uint32_t kLineVersionNoEngine = 1212;
inline constexpr uint32_t kLineAvchdRestoreRefused = 1530;
inline constexpr uint32_t kLineAvchdRestoreStart = 1543;
inline constexpr uint32_t kLineNameBadIndex = 1788;
inline constexpr uint32_t kLineBitmapArguments = 2006;
// Lines of our own: a request while the restore worker runs, a path that
// does not fit the pending restore, the index of IsAvchdStreamFile; the
// thread that moves the phases on not starting, a step of it running out
// of memory or failing otherwise than with an LkIOException.
inline constexpr uint32_t kLineRestoreBusy = 2100;
inline constexpr uint32_t kLinePathTooLong = 2101;
inline constexpr uint32_t kLineStreamBadIndex = 2102;
inline constexpr uint32_t kLineStepperStart = 2103;
inline constexpr uint32_t kLineStepMemory = 2104;
inline constexpr uint32_t kLineStepUnexpected = 2105;

// The lines of saveFile and restoreFile, step by step.
struct SaveLines {
    uint32_t noRecord;
    uint32_t destinationFreeSpace;
    uint32_t archiveFreeSpace;
    uint32_t diskFull;
    uint32_t workerStart;
};
inline constexpr SaveLines kSaveLines{1404, 1428, 1434, 1440, 1470};
inline constexpr SaveLines kRestoreLines{1579, 1603, 1609, 1615, 1645};
}  // namespace ControllerLine
