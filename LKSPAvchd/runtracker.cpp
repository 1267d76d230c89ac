/*
 * Keeps the statistics of a run while its blocks arrive in stream order. PES counts and the
 * recording-time gatherer live in the tracker across blocks, so startRun must clear them before a
 * new run; picture counts and times go straight into the fragments. A packet split between two
 * blocks is rebuilt first and credited to the earlier fragment, where it began. At the end
 * completePesState copies the open PES counts into the run.
 */
#include "runtracker.h"

#include <algorithm>
#include <cstring>

namespace {
uint32_t addSaturated(uint32_t a, int32_t b)
{
    // Summed in 64 bits and capped at kNone32 - 1, so that a huge count cannot wrap or be mistaken
    // for the "none" value. A negative payload size adds nothing.
    const uint64_t sum = static_cast<uint64_t>(a) + static_cast<uint64_t>(b < 0 ? 0 : b);
    return sum >= kNone32 ? kNone32 - 1 : static_cast<uint32_t>(sum);
}

// The packet that `previous` left unfinished, completed from the block's
// first bytes.
bool completeBoundaryPacket(const STREAM_SEGMENT* previous, const uint8_t* block, uint8_t* packet)
{
    if (!previous || previous->trailingBytes == 0 || previous->trailingBytes > kPartialPacketCapacity) return false;
    std::memcpy(packet, previous->trailingData, previous->trailingBytes);
    std::memcpy(packet + previous->trailingBytes, block, kSourcePacketSize - previous->trailingBytes);
    return true;
}
}  // namespace

void RunTracker::startRun()
{
    for (PesEntry& entry : pes_) entry = PesEntry();
    mdpm_.reset();
}

void RunTracker::countPesBytes(const uint8_t* packet, STREAM_SEGMENT& fragment)
{
    const int slot = pesSlot(classifyPacket(packet));
    if (slot < 0) return;
    PesEntry& entry = pes_[slot];
    const int32_t payload = getPesPayloadBytes(packet);
    if (readPacketHeader(packet).payloadUnitStart) {
        // Bytes received before the fragment's first PES start belong to a
        // PES that began elsewhere.
        if (fragment.leadingPesBytes[slot] == kNone32 && entry.bytes != 0) fragment.leadingPesBytes[slot] = entry.bytes;
        // A PES start replaces both length and count, so bytes of the PES before it are not
        // carried into the new one.
        entry.length = getPesPacketLength(packet);
        entry.bytes = addSaturated(0, payload);
    } else {
        entry.bytes = addSaturated(entry.bytes, payload);
    }
}

void RunTracker::completePesState(STREAM_SEGMENT& run) const
{
    for (int slot = 0; slot < kPesSlots; ++slot) {
        const PesEntry& entry = pes_[slot];
        run.pesLength[slot] = entry.length;
        // Without a known length the run's lastPesBytes is left as it was.
        if (entry.length != kNone32) run.lastPesBytes[slot] = entry.bytes;
        if (run.leadingPesBytes[slot] == kNone32 && entry.bytes != 0) run.leadingPesBytes[slot] = entry.bytes;
    }
}

void RunTracker::countPicture(const uint8_t* packet, uint64_t lba, uint32_t offset, STREAM_SEGMENT& fragment) const
{
    if (classifyPacket(packet) != PKT_VIDEO || !readPacketHeader(packet).payloadUnitStart) return;
    const int type = getPictureType(packet);
    fragment.lastPictureType = type;
    // Type 0 closes the group before it and opens a new one. Types 1, 2, 0, 1, 1, 0 in a new
    // fragment give two leading pictures, a longest group of 3 and one picture in the open group.
    // The pictures before the first type 0 do not count as a group, since its start was not seen.
    if (type == 0) {
        if (fragment.gopLba != kNoLba) fragment.longestGop = std::max(fragment.longestGop, fragment.picturesInGop);
        fragment.gopLba = lba;
        fragment.gopOffset = offset;
        fragment.picturesInGop = 1;
    } else if (type == 1 || type == 2) {
        ++fragment.picturesInGop;
        if (fragment.gopLba == kNoLba) ++fragment.leadingPictures;
    }
}

void RunTracker::trackPictures(const uint8_t* block, uint64_t lba, STREAM_SEGMENT* previous, STREAM_SEGMENT& fragment)
{
    fragment.picturesInGop = 0;
    uint8_t boundary[kSourcePacketSize];
    // The split packet began in the sector just before this block: with 512-byte sectors and 128
    // trailing bytes, at offset 384 of sector lba - 1.
    if (completeBoundaryPacket(previous, block, boundary))
        countPicture(boundary, lba - 1, bytesPerSector_ - previous->trailingBytes, *previous);
    forEachWholePacket(block, fragment,
                       [&](const uint8_t* packet, uint32_t offset) { countPicture(packet, lba, offset, fragment); });
}

void RunTracker::takeRecordingTime(const uint8_t* packet, STREAM_SEGMENT& fragment, bool first)
{
    if (classifyPacket(packet) != PKT_VIDEO) return;
    int64_t time = 0;
    if (!mdpm_.feed(packet, time) || !isRecordingTimeSet(time)) return;
    fragment.lastRecordingTime = time;
    // The first time is set once and then kept, while the last follows each new one.
    if (first && !isRecordingTimeSet(fragment.firstRecordingTime)) fragment.firstRecordingTime = time;
}

void RunTracker::collectRecordingTime(const uint8_t* block, STREAM_SEGMENT* previous, STREAM_SEGMENT& fragment)
{
    uint8_t boundary[kSourcePacketSize];
    // The split packet is fed before the block's own packets because the gatherer keeps state from
    // packet to packet. It can update the earlier fragment's last time, but not its first.
    if (completeBoundaryPacket(previous, block, boundary)) takeRecordingTime(boundary, *previous, false);
    forEachWholePacket(block, fragment,
                       [&](const uint8_t* packet, uint32_t) { takeRecordingTime(packet, fragment, true); });
}
