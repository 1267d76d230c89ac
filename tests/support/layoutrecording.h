// Camcorder recordings at a constant rate for the card layouts of
// camcordercard.h: ffmpeg encodes a noisy test picture with x264 (fixed closed
// GOPs, two B-pictures, one thread) and AC-3 stereo and muxes them in its
// 192-byte-packet mode at a constant mux rate of 17 or 24 Mbit/s, so that an
// I-picture takes 100-400 KB as it does in a camcorder. The result is then
// shaped as camcorders shape their streams:
//  - the PAT and PMT open the stream (the SDT packet before them gives its
//    slot to them), every other SDT packet becomes a null packet;
//  - the video entry of every PMT carries the HDMV registration descriptor;
//  - that is all, in place, without moving a packet or changing a stamp,
//    unless `pcrOwnPid`: then the PCR moves to PID 0x1001 (the PMT's
//    PCR_PID too), in a PCR-only packet of that PID before each video
//    packet that carried one (whose PCR becomes stuffing), a SIT packet
//    (PID 0x001F) follows every PMT, and every packet is stamped anew at the
//    mux rate, each PCR on its packet's stamp as ffmpeg related them.
// ffmpeg's m2ts mode already ends the stream on a whole 6144-byte unit.
//
// Recordings of the same spec but another `picture` have the same settings,
// the same arrival stamps and the same time stamps at the start, and other
// bytes: the clips alike that a carver must not join.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LayoutClipSpec {
    int width = 1920;
    int height = 1080;
    bool interlaced = true;
    int fpsNum = 30000;
    int fpsDen = 1001;
    int gopLength = 15;
    int gops = 2;  // the stream holds gops - 1 whole GOPs and a last one of lastGopLength
    int lastGopLength = 7;
    uint32_t muxRate = 17000000;  // bit/s
    int picture = 0;              // the noise seed of the test picture
    bool pcrOwnPid = false;

    int pictures() const { return (gops - 1) * gopLength + lastGopLength; }
    // 90 kHz ticks of one picture.
    double ticksPerPicture() const { return 90000.0 * fpsDen / fpsNum; }
    // "1080i29.97-17M-g15+7-p3-pcr".
    std::string name() const;
};

// The camcorder formats the layouts draw from: 1080i 29.97 in GOPs of 15,
// 1080p 23.976 in GOPs of 12 and 720p 50 in GOPs of 24, each with a short
// last GOP, at 17 or 24 Mbit/s.
std::vector<LayoutClipSpec> layoutClipFormats();

// The ffmpeg command that writes the stream of `spec` before shaping.
std::vector<std::string> layoutClipCommand(const LayoutClipSpec& spec, const std::string& output);

// The shaped recording of `spec`, encoded once per process (and kept for the
// test run, encodecache.h). Throws std::runtime_error when ffmpeg fails or
// writes a stream that cannot be shaped.
const std::vector<uint8_t>& layoutRecording(const LayoutClipSpec& spec);

// Shapes ffmpeg's stream as described above.
std::vector<uint8_t> shapeAsCamcorder(const std::vector<uint8_t>& stream, const LayoutClipSpec& spec);

// The arrival stamps of `stream` moved by one constant (mod 2^30, the
// copy-permission bits kept) so that the stamp of packet `packet` is the
// first one past the wrap: the packet before it ends the 30-bit clock, it
// starts it again. The stamps' spacing is unchanged everywhere else.
std::vector<uint8_t> wrapArrivalClockAt(const std::vector<uint8_t>& stream, size_t packet);
