/*
 * Turns a byte range of a fragment into a range of sectors and copies it out of the sector window,
 * which is loaded anew when it does not cover that range.
 */
#include "fragmentreader.h"

#include <algorithm>
#include <cstring>

#include "lkspcommon/lksectorstream.h"

namespace {
constexpr uint32_t kWindowBytes = 32768;
}

FragmentReader::FragmentReader(LkSectorStream& stream, uint32_t bytesPerSector)
    : stream_(stream), bytesPerSector_(bytesPerSector), window_(stream, bytesPerSector, kWindowBytes / bytesPerSector)
{
}

bool FragmentReader::read(const STREAM_SEGMENT& fragment, uint64_t offset, uint32_t length, uint8_t* out,
                          bool backwards)
{
    // With length 0, the last-byte calculation below would wrap at offset 0.
    if (length == 0) return true;
    const uint64_t first = fragment.startLba + offset / bytesPerSector_;
    const uint64_t last = fragment.startLba + (offset + length - 1) / bytesPerSector_;
    const uint64_t count = last - first + 1;
    if (!window_.covers(first, count)) {
        const uint64_t capacity = window_.capacity();
        uint64_t start = first;
        // Places the window to end with sector `last`, but not before the fragment: with a
        // capacity of 16 and last 100 it starts at 85.
        if (backwards) start = std::max<uint64_t>(fragment.startLba, last + 1 >= capacity ? last + 1 - capacity : 0);
        const uint64_t end = std::min(start + capacity, stream_.available());
        if (end <= start) return false;
        window_.load(start, static_cast<uint32_t>(end - start));
        if (!window_.covers(first, count)) return false;
    }
    std::memcpy(out, window_.sector(first) + offset % bytesPerSector_, length);
    return true;
}
