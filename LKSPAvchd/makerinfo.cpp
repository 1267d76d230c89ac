#include "lkspavchd/makerinfo.h"

#include "lkspavchd/databaseoutput.h"

void writeTimeZoneByte(DatabaseOutput& out, const TimeZoneInfo& zone)
{
    // The hours always take four bits here, whatever width the value
    // carries, so that the byte stays one byte.
    out.putBits(1, 0);
    out << zone.flag << zone.sign;
    out.putBits(4, zone.hours.value);
    out << zone.halfHour;
}
