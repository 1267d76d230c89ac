// What libbluray, an independent reader of the format, plays from an AVCHD
// folder: every clip of every title, as the tests of the folder rebuild
// compare them with their sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct PlayedClip {
    std::string clipId;                 // the stream's file name without ".MTS" ("00000")
    uint64_t duration = 0;              // out time less in time, 90 kHz
    std::vector<uint8_t> videoFormats;  // per video stream, libbluray's codes
    std::vector<uint8_t> videoRates;
    std::vector<uint8_t> audioFormats;  // per audio stream: 3 stereo, 6 multichannel
};

// Every clip of every title of the folder `avchd` (holding BDMV), once per
// title that plays it; nothing when libbluray does not open the folder.
std::optional<std::vector<PlayedClip>> playedClips(const std::filesystem::path& avchd);
