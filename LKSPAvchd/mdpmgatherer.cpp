/*
 * Collects one MDPM record over successive packets. needed_ is 0 while feed looks for a record;
 * once findMdpm has found one, later packets are appended until the needed bytes or the capacity
 * are reached, and complete parses the record and returns to searching.
 */
#include "mdpmgatherer.h"

#include <algorithm>
#include <cstring>

#include "sourcepacket.h"

void MdpmGatherer::reset()
{
    needed_ = 0;
    gathered_ = 0;
}

bool MdpmGatherer::feed(const uint8_t* packet, int64_t& time)
{
    if (needed_ != 0) {
        // Continue a record: the packet's payload after its PES header.
        size_t start = payloadOffset(packet);
        // A packet that starts a PES has a header in front of its payload, whose bytes would
        // otherwise land inside the record.
        if (start < kSourcePacketSize && readPacketHeader(packet).payloadUnitStart) start += pesHeaderSize(packet);
        const size_t length = start < kSourcePacketSize ? kSourcePacketSize - start : 0;
        if (length > 0 && gathered_ < kCapacity) {
            const size_t room = kCapacity - gathered_;
            std::memcpy(buffer_ + gathered_, packet + start, std::min(length, room));
        }
        // Counts the whole payload even where the copy was cut at kCapacity; complete limits the
        // parsed length again.
        gathered_ += static_cast<uint32_t>(length);
        if (gathered_ >= needed_ || gathered_ >= kCapacity) return complete(time);
        return false;
    }
    size_t offset = 0;
    uint32_t needed = 0;
    if (!findMdpm(packet, offset, needed)) {
        reset();
        return false;
    }
    const size_t length = kSourcePacketSize - offset;
    std::memcpy(buffer_, packet + offset, std::min(length, kCapacity));
    needed_ = needed;
    gathered_ = static_cast<uint32_t>(length);
    if (gathered_ >= needed_) return complete(time);
    return false;
}

bool MdpmGatherer::complete(int64_t& time)
{
    // Only the record's own bytes are parsed, never what follows it.
    const size_t length = std::min<size_t>({gathered_, needed_, kCapacity});
    time = parseMdpm(buffer_, length);
    reset();
    return true;
}
