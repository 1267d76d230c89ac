// Reads bytes of a fragment from the card, counted from the start of the
// fragment's first sector, through a window of sectors so that packet-sized
// reads in either direction cost one device read per run of sectors.
#pragma once

#include <cstdint>

#include "cardwindow.h"
#include "streamsegment.h"

class FragmentReader {
public:
    FragmentReader(LkSectorStream& stream, uint32_t bytesPerSector);

    // Copies `length` bytes (at most one packet) from byte `offset` of the
    // fragment. A fresh run of sectors is placed to end at the requested
    // bytes when `backwards`, else to start at them. False when the medium
    // returned fewer sectors than asked.
    bool read(const STREAM_SEGMENT& fragment, uint64_t offset, uint32_t length, uint8_t* out, bool backwards);

private:
    LkSectorStream& stream_;
    const uint32_t bytesPerSector_;
    CardWindow window_;
};
