#include "localclock.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "lkspcommon/lkexception.h"

using namespace localclock_error;

namespace {
constexpr std::time_t kHalfYear = 182 * 24 * 3600;

bool localTime(std::time_t when, std::tm& local)
{
    return when != static_cast<std::time_t>(-1) && ::localtime_r(&when, &local) != nullptr;
}
}  // namespace

std::array<uint8_t, 7> currentTimeBcd()
{
    std::tm local{};
    if (!localTime(std::time(nullptr), local)) throw LkIOException(LkError::InvalidParameter, kSource, kLineLocalTime);
    char digits[16];
    // Fourteen digits: a year beyond 9999 or before 1000 cannot be written.
    if (std::strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &local) != 14)
        throw LkIOException(LkError::InvalidParameter, kSource, kLineLocalTime);
    std::array<uint8_t, 7> bcd{};
    for (size_t k = 0; k < bcd.size(); ++k)
        bcd[k] = static_cast<uint8_t>(((digits[2 * k] - '0') << 4) | (digits[2 * k + 1] - '0'));
    return bcd;
}

TimeZoneInfo readTimeZone()
{
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localTime(now, local)) throw LkIOException(LkError::InvalidParameter, kSource, kLineTimeZone);
    // The base offset is that of standard time: while daylight saving is in
    // force, the offset half a year away (either hemisphere) is taken.
    long offsetSeconds = local.tm_gmtoff;
    std::tm other{};
    if (local.tm_isdst > 0 && localTime(now + kHalfYear, other) && other.tm_isdst == 0) offsetSeconds = other.tm_gmtoff;

    const long bias = -offsetSeconds / 60;  // minutes, UTC - local
    const long hours = bias / 60;
    TimeZoneInfo zone;
    zone.sign.set(hours >= 0 ? 1 : 0);
    zone.hours.value = static_cast<uint8_t>(std::labs(hours) & 0x0F);
    zone.halfHour.set(bias != hours * 60 ? 1 : 0);
    return zone;
}
