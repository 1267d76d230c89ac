/*
 * Turns byte counts and second counts into display text, choosing the unit from the whole number
 * before any rounding.
 */
#include "sizetext.h"

#include <charconv>
#include <cstdio>

namespace {
// Three decimals with a point, independent of LC_NUMERIC (std::to_chars never
// looks at the locale, unlike printf).
std::string threeDecimals(double value, const char* unit)
{
    // The largest value, 2^64 bytes in GB, takes 15 characters, so the conversion cannot run out
    // of room.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return std::string(buffer, result.ptr) + unit;
}

std::string twoDigits(int64_t value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(value));
    return buffer;
}
}  // namespace

std::string FormatSize(uint64_t bytes)
{
    const double value = static_cast<double>(bytes);
    // The limits are compared as integers: 1048575 bytes is still below 1 MB and reads "1023.999
    // KB".
    if (bytes >= (uint64_t{1} << 30)) return threeDecimals(value / (1 << 30), " GB");
    if (bytes >= (uint64_t{1} << 20)) return threeDecimals(value / (1 << 20), " MB");
    if (bytes == 0) return "0KB";
    if (bytes >= 1024) return threeDecimals(value / 1024, " KB");
    char buffer[16];
    // Only 1 to 1023 get here, at most nine characters with the terminator.
    std::snprintf(buffer, sizeof buffer, "%3u Byte", static_cast<unsigned>(bytes));
    return buffer;
}

std::string FormatMinutesSeconds(int64_t seconds, const std::string& minuteUnit, const std::string& secondUnit)
{
    if (seconds < 0) seconds = 0;
    return twoDigits(seconds / 60) + minuteUnit + " " + twoDigits(seconds % 60) + secondUnit;
}
