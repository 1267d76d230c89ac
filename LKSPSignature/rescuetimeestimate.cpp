#include "rescuetimeestimate.h"

#include <algorithm>

namespace {
constexpr uint64_t kProbeSeconds = 2;
// One read of the card, plus a tenth for the steps after it.
constexpr uint64_t kWorkTenths = 11;
}  // namespace

uint64_t estimateRescueSeconds(const RescueTimeInputs& inputs)
{
    // Sectors read per second; a probe that read nothing still divides.
    const uint64_t perSecond = std::max<uint64_t>(inputs.sectorsInProbe / kProbeSeconds, 1);
    // A sector count of a real card (below 2^60) cannot overflow here.
    return inputs.sectors * kWorkTenths / 10 / perSecond;
}
