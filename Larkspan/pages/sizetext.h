// Texts of sizes and durations shown on the pages. They are always written
// with a point as the decimal mark, whatever locale the program runs under.
#pragma once

#include <cstdint>
#include <string>

// 1.500 KB, 1.000 GB, "  5 Byte", "0KB": the size text of the drive list, the
// found-file list and the totals.
std::string FormatSize(uint64_t bytes);

// The minutes (not capped at 59) and seconds of a span, each at least two
// digits, followed by the unit texts: "02min. 05sec." for 125 seconds.
std::string FormatMinutesSeconds(int64_t seconds, const std::string& minuteUnit, const std::string& secondUnit);
