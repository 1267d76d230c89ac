// What ffprobe, a reader independent of ours, sees in a stream file: the
// video key frames (PTS and the 192-byte packet that starts them) and the
// range of video times. Used to check the clip analysis and the rebuilt
// folder against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProbedKeyFrame {
    uint64_t pts;     // 90 kHz
    uint32_t packet;  // pos / 192
};

struct ProbedStream {
    std::vector<ProbedKeyFrame> keyFrames;
    uint64_t firstVideoPts = UINT64_MAX;
    uint64_t lastVideoPts = 0;
};

ProbedStream probeStream(const std::string& path);

std::vector<uint8_t> readStreamFile(const std::string& path);
void writeStreamFile(const std::string& path, const std::vector<uint8_t>& bytes);
