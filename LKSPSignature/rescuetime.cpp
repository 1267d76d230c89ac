// The rescue-time estimate of the signature engine and where it takes the
// clock from.
#include <chrono>
#include <memory>
#include <new>

#include "fileformatrescuelines.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcommon/lksectorstream.h"
#include "readspeedprobe.h"
#include "rescuetimeestimate.h"

namespace {
// A steady clock never runs backwards, so the probe's unsigned subtraction of two readings cannot
// wrap.
uint64_t monotonicMilliseconds()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

RescueTimeSources RescueTimeSources::system() { return {monotonicMilliseconds}; }

uint64_t FileFormatRescue::getRescueTime()
{
    try {
        const std::string drive = getDriveLetter();
        RescueTimeInputs inputs;
        // Must come before the probe is built: this call sets sectorStream_, which the next line
        // dereferences, and raises NotReady without a card.
        inputs.sectors = getAvailableSector(drive);
        ReadSpeedProbe probe(*sectorStream_, drive, bytesPerSector(),
                             rescueTimeSources_.tickCount ? rescueTimeSources_.tickCount : monotonicMilliseconds);
        inputs.sectorsInProbe = probe.measure();
        // For example, 200000 sectors in the probe make 100000 a second, so a card of 10000000
        // sectors takes 110 seconds with the added tenth.
        return estimateRescueSeconds(inputs);
    } catch (const std::bad_alloc&) {
        throw LkIOException(LkError::NotEnoughMemory, kFileFormatRescueSource, FileFormatRescueLine::kRescueTimeMemory);
    }
}
