// The clip analyser: reads one saved stream file from start to end and fills
// a clip record (ST_CLIP_INFORMATION_FILE) with what the AVCHD folder needs,
// or rejects the file. It checks the 192-byte packets and their arrival
// times, reads the program map and the presentation times, and has the
// video parsers (Mpeg4Avc, Mpeg4MvcDep) build the entry points.
//
// One analyser serves every file of a rebuild; analyze starts afresh for each
// file. A rejection is a false result, never an exception: only a bit field
// that cannot hold its value throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "lkspavchd/mpeg4avc.h"
#include "lkspavchd/mpeg4mvcdep.h"
#include "lkspavchd/stclipinformationfile.h"

class DatabaseElement {
public:
    // Results of parseVideoDescriptor.
    enum DescriptorResult : int { kDescriptorReject = 0, kDescriptorSkip = 1, kDescriptorCodingFound = 2 };

    DatabaseElement() = default;
    virtual ~DatabaseElement() = default;
    DatabaseElement(const DatabaseElement&) = delete;
    DatabaseElement& operator=(const DatabaseElement&) = delete;

    // True when the file at `path` became a usable clip record in `clip`.
    // The file must be a regular file of whole 192-byte packets; a cancel
    // request ends the analysis with false.
    virtual bool analyze(const std::string& path, ST_CLIP_INFORMATION_FILE& clip);

    // Set from another thread; read for every packet.
    void setCancel(int cancel) { cancel_ = cancel; }
    int getCancel() const { return cancel_; }

    // The 33-bit PTS of a PES-starting packet, -1 when it has none or its
    // PES header does not fit in the packet.
    static int64_t readPesPts(const uint8_t* packet, size_t available);
    // Reads the elementary-stream loop of a program map into `streams` and
    // `mvcStreams`; false when a stream that the folder would list is not
    // described well enough, or is listed twice.
    static bool parseProgramMap(const uint8_t* loop, size_t length, ST_CLIP_INFORMATION_FILE& clip);
    // One descriptor of a video entry; `length` is set to its size.
    static DescriptorResult parseVideoDescriptor(const uint8_t* descriptor, size_t bytesLeft, size_t& length,
                                                 StreamCodingInfo& coding);
    // Presentation start and end (45 kHz) from the video times; false when a
    // time is missing, the end does not fit 32 bits or does not follow the
    // start.
    bool computePresentationTimes(ST_CLIP_INFORMATION_FILE& clip) const;
    // The final checks of a filled record; sets the closed-caption flag of
    // the primary video.
    bool validateClip(ST_CLIP_INFORMATION_FILE& clip) const;

private:
    bool analyzePacket(uint32_t number, const uint8_t* packet, ST_CLIP_INFORMATION_FILE& clip);
    static bool readProgramMapPacket(const uint8_t* packet, ST_CLIP_INFORMATION_FILE& clip);
    // The mean rate of the file's packets by their arrival stamps, in bytes
    // a second rounded up to 10,000; 0 without two stamped packets.
    uint32_t meanRecordingRate() const;

    std::atomic<int> cancel_{0};
    uint32_t lastAts_ = UINT32_MAX;
    uint32_t lastAtsPacket_ = 0;         // number of the packet that carried lastAts_
    uint64_t atsTicks_ = 0;              // ticks from the first stamped packet to the last
    uint64_t atsPackets_ = 0;            // packets those ticks span
    std::set<uint16_t> audioDescribed_;  // audio PIDs whose first frame was read
    Mpeg4Avc primary_;
    Mpeg4MvcDep dependent_;
};
