// The source name and lines the errors raised by the flow carry.
#pragma once

#include <cstdint>

namespace FlowLines {
inline constexpr const char* kSource = "larkspandlg";
// The rescue run met an exception that is not an LkIOException.
inline constexpr uint32_t kRescueUnexpected = 1433;
// Saving: another exception in the file loop, in the camcorder folder step,
// and a chosen file the controller no longer has.
inline constexpr uint32_t kSaveUnexpected = 1560;
inline constexpr uint32_t kAvchdUnexpected = 1561;
inline constexpr uint32_t kSaveNoRecord = 1562;
// A file was saved, but some of its sectors could not be read and hold zeros.
inline constexpr uint32_t kSaveZeroFilled = 1563;
// A whole copy could not take its own name (a file took it meanwhile).
inline constexpr uint32_t kSaveMoveIntoPlace = 1564;
// The numbered folder could not be made, opened or locked.
inline constexpr uint32_t kSaveFolder = 1565;
// A carved camcorder stream was saved that is a piece of a recording.
inline constexpr uint32_t kSavePiece = 1566;
}  // namespace FlowLines
