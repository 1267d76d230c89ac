// Short AVCHD camcorder streams made at test time: ffmpeg encodes a test
// pattern (H.264 with access unit delimiters and fixed closed GOPs, AC-3
// stereo) into 192-byte packets, and fixStream makes the result look like a
// camcorder recording (see streamfixer.h for what the stream then holds).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scratchdir.h"
#include "streamfixer.h"

struct CamcorderStreamSpec {
    int width = 1920;   // 1920, 1440, 1280 or 720
    int height = 1080;  // 1080, 720, 576 or 480
    bool interlaced = true;
    // Frames per second (an interlaced stream has two fields a frame): 24000/1001,
    // 24, 25, 30000/1001, 50 or 60000/1001.
    int fpsNum = 25;
    int fpsDen = 1;
    double seconds = 1.0;  // rounded up to whole GOPs, at least one
    int gopLength = 0;     // pictures per GOP; 0 = the camcorder's for the frame rate
    bool withAudio = true;
    std::optional<RecordingDate> recordingDate = RecordingDate{};
    bool closedCaptions = true;
    uint32_t atsStep = 1692;
    uint32_t atsStart = 0;
};

// The frame-rate code of the HDMV descriptors for a frame rate; throws
// std::invalid_argument for a rate the camcorders do not record.
uint8_t frameRateCode(int fpsNum, int fpsDen);
// Pictures per GOP a camcorder writes at a frame-rate code: 12 (23.976, 24),
// 13 (25), 15 (29.97), 24 (50), 30 (59.94).
int cameraGopLength(uint8_t frameRateCode);
int gopLengthOf(const CamcorderStreamSpec& spec);
// The number of pictures the stream holds: whole GOPs covering `seconds`.
int pictureCount(const CamcorderStreamSpec& spec);

// The options that make ffmpeg's stream for `spec` a camcorder stream: the
// descriptor values follow from size, scan and rate (16:9 throughout).
StreamFixOptions fixOptionsFor(const CamcorderStreamSpec& spec);

// The ffmpeg command that writes the stream of `spec`, before fixing, to `output`.
std::vector<std::string> camcorderSourceCommand(const CamcorderStreamSpec& spec, const std::string& output);

// ffmpeg's stream before fixing, written in `scratch` (or kept from an earlier
// test of the same run, see encodecache.h). Throws std::runtime_error with
// ffmpeg's messages when ffmpeg fails.
std::vector<uint8_t> encodeCamcorderSource(const CamcorderStreamSpec& spec, const ScratchDir& scratch);

// fixStream (encodeCamcorderSource (spec), fixOptionsFor (spec)).
std::vector<uint8_t> makeCamcorderStream(const CamcorderStreamSpec& spec, const ScratchDir& scratch);
