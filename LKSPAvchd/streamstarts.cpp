/*
 * Clears the bits of sectors in which no source packet is recognised at an offset where a block's
 * first packet can start; bits of unreadable sectors stay as they are.
 */
#include "lkspavchd/streamstarts.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "lkspcommon/lksectorstream.h"
#include "sourcepacket.h"
#include "lkspavchd/spacebitmap.h"

namespace StreamStarts {
namespace {
// In a packet run that starts on a sector boundary, 512-byte sector 1 begins 128 bytes into a
// packet, so its first packet start is at 64; sector 2 gives 128, sector 3 gives 0.
constexpr uint32_t kPacketOffsets[] = {0, 64, 128};
}

bool mayBeginBlock(const uint8_t* sector)
{
    for (uint32_t offset : kPacketOffsets)
        if (classifyPacket(sector + offset) != PKT_NONE) return true;
    return false;
}

void clearSectorsWithoutPackets(const LkSectorStream& card, CSpaceBitmap& bitmap, const uint8_t* data, uint64_t first,
                                uint32_t count, uint32_t bytesPerSector)
{
    if (bytesPerSector < kMinSectorBytes) return;
    const uint64_t bits = bitmap.bitCount();
    // Must precede the subtraction below, which would otherwise wrap.
    if (first >= bits) return;
    if (count > bits - first) count = static_cast<uint32_t>(bits - first);
    // Sectors the card could not give read as zeros: a stream may run
    // through them, so they are never cleared.
    const std::vector<std::pair<uint64_t, uint64_t>> unreadable = card.unreadableSectors(first, count);
    // Only moves forward, so the half-open ranges must come in ascending order.
    auto nextUnreadable = unreadable.begin();
    // Cleared run by run: the stretches without packets are long.
    uint32_t runStart = 0;
    bool inRun = false;
    for (uint32_t i = 0; i < count; ++i) {
        while (nextUnreadable != unreadable.end() && nextUnreadable->second <= first + i) ++nextUnreadable;
        const bool keep = mayBeginBlock(data + size_t{i} * bytesPerSector) ||
                          (nextUnreadable != unreadable.end() && nextUnreadable->first <= first + i);
        if (!keep && !inRun) {
            runStart = i;
            inRun = true;
        } else if (keep && inRun) {
            bitmap.BitOff(first + runStart, i - runStart);
            inRun = false;
        }
    }
    // A run reaching the last sector meets no kept sector that would end it.
    if (inRun) bitmap.BitOff(first + runStart, count - runStart);
}
}  // namespace StreamStarts
