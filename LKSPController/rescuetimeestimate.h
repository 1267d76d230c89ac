// The estimate of a rescue's duration from the card's size, its free space
// and the measured read speed.
#pragma once

#include <cstdint>

struct RescueTimeInputs {
    uint64_t sectors = 0;          // the card's sector count
    uint32_t bytesPerSector = 512;
    bool haveFreeSpace = false;    // the card's file system could be queried
    uint64_t freeBytes = 0;        // free to the caller
    uint64_t totalBytes = 0;
    uint64_t sectorsInProbe = 0;   // sectors read in the two-second probe
};

// Seconds. With a file system the work is both its bytes and its free bytes
// (plus the part beyond 512 MiB once more); without one, twice the card.
// Long rescues of large cards are scaled down, the least when the card is
// nearly empty or nearly full.
uint64_t estimateRescueSeconds(const RescueTimeInputs& inputs);
