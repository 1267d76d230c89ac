// Gathers the camcorder's recording-time user data (MDPM), which can span
// video packets, into a fixed buffer and parses it once complete.
#pragma once

#include <cstddef>
#include <cstdint>

class MdpmGatherer {
public:
    static constexpr size_t kCapacity = 300;

    // Forgets a partly gathered record (a new run starts: what went before
    // belongs to another recording).
    void reset();
    // Feeds one video packet. True when a record completed with this packet;
    // `time` is then its recording time (0 when the record was malformed).
    bool feed(const uint8_t* packet, int64_t& time);

private:
    bool complete(int64_t& time);

    uint8_t buffer_[kCapacity] = {};
    uint32_t needed_ = 0;
    uint32_t gathered_ = 0;
};
