// Turns a transport stream that ffmpeg wrote in its 192-byte-packet mode
// (`-f mpegts -mpegts_m2ts_mode 1`, H.264 with access unit delimiters, AC-3)
// into a stream laid out the way an AVCHD camcorder records it, so that the
// AVCHD carver and the clip analysis can be tested with real video.
//
// What ffmpeg already writes and the fixer keeps: PAT on PID 0x0000, PMT on
// PID 0x0100 (program 1, HDMV registration and copy-control descriptors in the
// program info), H.264 video on PID 0x1011, AC-3 audio on PID 0x1100 (PES
// with lengths, stream id 0xFD), null packets on PID 0x1FFF.
// The AC-3 descriptor the fixer adds describes what the generator encodes
// (camcorderstream.h): 48 kHz, 2/0 stereo, 256 kbit/s.
//
// What the fixer changes, in stream order:
//  - every arrival time stamp becomes (atsStart + k x atsStep) mod 2^30 for the
//    k-th packet (from 0), copy-permission bits 00;
//  - SDT packets (PID 0x0011) become null packets (47 1F FF 10, zero payload);
//  - each PMT gets PCR_PID 0x1001, the HDMV registration descriptor as the
//    first descriptor of the video entry (video format, frame-rate code,
//    aspect ratio) and an AC-3 audio descriptor (tag 0x81) on the audio entry,
//    with a new CRC;
//  - a SIT packet (PID 0x001F, table 0x7F) follows every PMT packet;
//  - every video packet that carried a PCR is preceded by a PCR-only packet
//    on PID 0x1001 carrying that PCR;
//  - every video access unit gets, right after its delimiter and parameter
//    sets, an MDPM user-data SEI with the recording date and time of that
//    picture and a "GA94" closed-caption user-data SEI; the encoder's own
//    banner SEI is removed; the video PES is packetised anew (exact
//    PES_packet_length where it fits 16 bits, random-access flag on the first
//    packet of an I-picture, continuity counters renumbered);
//  - the stream ends with null packets up to a whole number of 32-packet
//    aligned units (6144 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// A recording date as the camcorder's MDPM user data holds it: the local date
// and time of the first picture, and the time zone the camera was set to.
// MDPM entry 0x18 carries the time-zone byte, then the year (four BCD digits)
// and the month; entry 0x19 the day, hour, minute and second (BCD). The
// time-zone byte is laid out like the one of the AVCHD folder files: a 0 bit,
// the daylight-saving flag, the sign (1 when the zone is at or behind UTC),
// the whole hours of the offset (4 bits) and a half-hour bit.
struct RecordingDate {
    int year = 2024;
    int month = 5;
    int day = 17;
    int hour = 10;
    int minute = 30;
    int second = 0;
    int utcOffsetMinutes = 0;  // local time minus UTC (UTC+9: 540, UTC-5: -300)
    bool daylightSaving = false;
};

struct StreamFixOptions {
    // Values of the video entry's HDMV registration descriptor.
    uint8_t videoFormat = 4;    // 1 480i, 2 576i, 3 480p, 4 1080i, 5 720p, 6 1080p, 7 576p
    uint8_t frameRateCode = 3;  // 1 23.976, 2 24, 3 25, 4 29.97, 6 50, 7 59.94
    uint8_t aspectRatio = 3;    // 2 4:3, 3 16:9
    // Frame rate of the video: the MDPM time of picture i (decoding order) is
    // the recording date plus floor(i x fpsDen / fpsNum) seconds.
    int fpsNum = 25;
    int fpsDen = 1;
    // Without a date the stream carries no MDPM user data.
    std::optional<RecordingDate> recordingDate = RecordingDate{};
    bool closedCaptions = true;  // a "GA94" user-data SEI in every access unit
    uint32_t atsStep = 1692;     // 27 MHz ticks per packet: 2256, 1692, 1451 = 18, 24, 28 Mbit/s
    uint32_t atsStart = 0;       // ATS of the first packet (below 2^30)
    // True: each video PES_packet_length is exact when it fits 16 bits, else 0.
    // False: every video PES_packet_length is 0, as ffmpeg writes it.
    bool exactVideoPesLength = true;
};

// The fixed stream. Throws std::invalid_argument when `source` is not a
// stream of whole 192-byte packets with a PMT on PID 0x0100 and H.264 video
// on PID 0x1011 whose PES each start in a packet of their own, or when an
// option is out of range.
std::vector<uint8_t> fixStream(const std::vector<uint8_t>& source, const StreamFixOptions& options);

// The MDPM and GA94 user-data identifiers the fixer writes.
extern const uint8_t kMdpmUuid[16];
extern const uint8_t kClosedCaptionUuid[16];
