// The estimate of a rescue's duration from the card's size and the measured
// read speed.
#pragma once

#include <cstdint>

struct RescueTimeInputs {
    uint64_t sectors = 0;         // the card's sector count
    uint64_t sectorsInProbe = 0;  // sectors read in the two-second probe
};

// Seconds. A rescue reads the card once: the file-system analysis reads it
// whole (the sector scan does on a card without a file system), and every
// later step takes what that read kept, apart from a few parts of the card
// read again. So the estimate is one read of the card at the probe's rate,
// and a tenth more for the steps after it.
uint64_t estimateRescueSeconds(const RescueTimeInputs& inputs);
