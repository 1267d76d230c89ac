// The time-zone byte and the maker entry (time zone and a BCD date and time)
// that the playlist and index files carry.
#pragma once

#include <cstdint>

#include "lkspavchd/bslbf.h"

class DatabaseOutput;

// The computer's time zone: sign 0 east of UTC, 1 west of it (and at UTC);
// whole hours and a half-hour flag.
struct TimeZoneInfo {
    bslbf<1> flag;  // always 0
    bslbf<1> sign;
    uimsbf<uint8_t> hours{4};
    bslbf<1> halfHour;

    friend bool operator==(const TimeZoneInfo&, const TimeZoneInfo&) = default;
};

// A time zone and a date and time as seven BCD bytes: the year as four digits,
// then month, day, hour, minute and second as two digits each.
struct MakerInfo {
    TimeZoneInfo timeZone;
    bslbf<56> recordingTime;

    friend bool operator==(const MakerInfo&, const MakerInfo&) = default;
};

// The time-zone byte: a 0 bit, then flag, sign, hours (4 bits) and halfHour.
void writeTimeZoneByte(DatabaseOutput& out, const TimeZoneInfo& zone);
