// What the carver carries from block to block while it follows one run of
// packets: the running PES byte counts per elementary stream and the
// recording-time gatherer, and the per-block bookkeeping of pictures,
// recording times and PES bytes.
#pragma once

#include <cstdint>

#include "lkspavchd/carverblock.h"
#include "mdpmgatherer.h"
#include "streamsegment.h"

class RunTracker {
public:
    explicit RunTracker(uint32_t bytesPerSector) : bytesPerSector_(bytesPerSector) {}

    void setBytesPerSector(uint32_t bytesPerSector) { bytesPerSector_ = bytesPerSector; }

    // A new run starts: nothing of an earlier run carries over.
    void startRun();
    // Counts a video or audio packet's payload towards its PES.
    void countPesBytes(const uint8_t* packet, STREAM_SEGMENT& fragment);
    // Counts the pictures that start in a block (`fragment` describes the
    // block, read at `lba`); a packet that `previous` left unfinished at the
    // end of the block before is completed and counted for `previous`.
    void trackPictures(const uint8_t* block, uint64_t lba, STREAM_SEGMENT* previous, STREAM_SEGMENT& fragment);
    // Gathers recording times from the video packets of a block, the same way.
    void collectRecordingTime(const uint8_t* block, STREAM_SEGMENT* previous, STREAM_SEGMENT& fragment);
    // When the run ends: its last PES of each stream and the bytes that ran
    // before its first PES start.
    void completePesState(STREAM_SEGMENT& run) const;

private:
    struct PesEntry {
        uint32_t length = kNone32;  // PES_packet_length of the running PES
        uint32_t bytes = 0;         // payload bytes received of it
    };

    void countPicture(const uint8_t* packet, uint64_t lba, uint32_t offset, STREAM_SEGMENT& fragment) const;
    void takeRecordingTime(const uint8_t* packet, STREAM_SEGMENT& fragment, bool first);

    uint32_t bytesPerSector_;
    PesEntry pes_[kPesSlots];
    MdpmGatherer mdpm_;
};

// Calls `visit(packet, offset)` for every whole packet of a block (or of the
// first sectors of one) that a fragment describes: from its leading bytes to
// its end less its trailing bytes.
template <typename Visit>
void forEachWholePacket(const uint8_t* block, const STREAM_SEGMENT& fragment, Visit visit)
{
    const uint64_t end = fragment.byteCount - fragment.trailingBytes;
    for (uint32_t offset = fragment.leadingBytes; offset + kSourcePacketSize <= end; offset += kSourcePacketSize)
        visit(block + offset, offset);
}
