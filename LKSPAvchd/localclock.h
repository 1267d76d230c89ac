// The computer's clock as the AVCHD folder files record it: the time zone
// (TimeZoneInfo) and the local date and time as seven BCD bytes.
#pragma once

#include <array>
#include <cstdint>

#include "lkspavchd/makerinfo.h"

namespace localclock_error {
// Reported under the name of the folder rebuild, which these serve.
inline constexpr const char* kSource = "databasecreate";
inline constexpr uint32_t kLineTimeZone = 922;   // the time zone cannot be read
inline constexpr uint32_t kLineLocalTime = 150;  // the local time cannot be converted
}  // namespace localclock_error

// The local time now, "%Y%m%d%H%M%S" packed two digits a byte. Raises
// LkIOException 87 when the clock or its conversion fails.
std::array<uint8_t, 7> currentTimeBcd();

// The computer's base time zone (standard time, without daylight saving):
// with B = UTC - local in minutes and H = B / 60 toward zero, `sign` 1 when
// H >= 0, `hours` |H| and `halfHour` 1 when B is not whole hours. Raises
// LkIOException when the local time cannot be read.
TimeZoneInfo readTimeZone();
