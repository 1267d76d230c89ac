/*
 * Turns card size, free space and probe result into seconds: sectors of work divided by sectors
 * per second, then reduced for results above one hour.
 */
#include "rescuetimeestimate.h"

#include <algorithm>

namespace {
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kSmallestFileSystem = 0x400000;  // 4 MiB
constexpr uint64_t kArchiveLimit = 0x20000000;      // 512 MiB
constexpr uint64_t kSmallCard = 0x500000;
constexpr uint64_t kOneHour = 3600;
constexpr uint64_t kProbeSeconds = 2;
}  // namespace

uint64_t estimateRescueSeconds(const RescueTimeInputs& inputs)
{
    const uint64_t bps = std::max<uint32_t>(inputs.bytesPerSector, 1);
    uint64_t work = 0;
    double used = 0;
    uint64_t size = 0;
    if (inputs.haveFreeSpace && inputs.totalBytes > kSmallestFileSystem) {
        const uint64_t total = inputs.totalBytes;
        // Clamped so that the used share below cannot wrap below zero.
        const uint64_t free = std::min(inputs.freeBytes, total);
        // For 1 GiB with 512 MiB free and 512-byte sectors this is 3,145,728 sectors, and the next
        // line adds 1,048,576.
        work = (total + free) / bps;
        if (total > kArchiveLimit) work += (total - kArchiveLimit) / bps;
        const uint64_t totalMiB = total / kMiB;
        used = static_cast<double>(totalMiB - free / kMiB) / static_cast<double>(totalMiB);
        size = total;
    } else {
        work = 2 * inputs.sectors;
        size = inputs.sectors;
    }
    // Sectors read per second; a probe that read nothing still divides.
    const uint64_t perSecond = std::max<uint64_t>(inputs.sectorsInProbe / kProbeSeconds, 1);
    const uint64_t seconds = work / perSecond;
    if (size <= kSmallCard || seconds <= kOneHour) return seconds;
    // 10,000 seconds become 6,000 at half full and 8,000 at 95% full. Without file-system figures
    // `used` stays 0, which selects 0.8.
    const double factor = (used < 0.05 || used > 0.9) ? 0.8 : 0.6;
    const auto scaled = static_cast<uint64_t>(static_cast<double>(seconds) * factor);
    return scaled == 0 ? seconds : scaled;
}
