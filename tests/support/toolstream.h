// Clips as other tools mux them, for the clip analysis and the folder
// rebuild: ffmpeg in its 192-byte-packet mode (at a constant mux rate, with
// null packets wherever the rate leaves room, or without one), and
// GStreamer's mpegtsmux in its m2ts mode, which writes the HDMV registration
// of every video entry as 1080i 29.97 and nests its AC-3 descriptors. The
// AVCHD PIDs throughout (PMT 0x0100, video 0x1011, audio 0x1100); every
// encode runs on one thread, so the bytes are the same on any machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ClipAudio { Ac3Stereo, Ac3Surround, LpcmStereo };
enum class ClipMuxer { Ffmpeg, Gstreamer };

struct ToolStreamSpec {
    int width = 1920;
    int height = 1080;
    bool interlaced = true;
    int fpsNum = 25;
    int fpsDen = 1;
    int gopLength = 13;  // fixed closed GOPs; the last one holds what is left
    int pictures = 40;
    ClipAudio audio = ClipAudio::Ac3Stereo;
    ClipMuxer muxer = ClipMuxer::Ffmpeg;
    uint32_t muxRate = 0;  // ffmpeg only: a constant mux rate in bit/s; 0 none

    // A short name for messages and file names.
    std::string name() const;
    double seconds() const { return static_cast<double>(pictures) * fpsDen / fpsNum; }
};

// The stream of `spec`, made once per spec and test run. Throws
// std::runtime_error when a tool fails.
const std::vector<uint8_t>& toolStream(const ToolStreamSpec& spec);
