// The playlist record and the writer of its movie playlist file ("%05d.MPL"):
// one PlayItem per clip of a group of consecutive like clips.
#pragma once

#include <cstdint>
#include <vector>

#include "lkspavchd/bslbf.h"
#include "lkspavchd/databaseoutput.h"
#include "lkspavchd/makerinfo.h"

struct StreamAttributes {
    bslbf<8> codingType;
    bslbf<4> videoFormat;
    bslbf<4> frameRate;
    bslbf<4> audioPresentation;
    bslbf<4> samplingFrequency;
};

struct StnEntry {
    uimsbf<uint16_t> pid{16};
    StreamAttributes attributes;
};

struct PlayItem {
    uint16_t clipNumber = 0;      // names the clip information file "%05d"
    uimsbf<uint32_t> inTime{32};  // 45 kHz, as the clip's presentation times
    uimsbf<uint32_t> outTime{32};
    // Counts kept for the builder; the file takes the lengths of the lists.
    uimsbf<uint8_t> videoCount{8};
    uimsbf<uint8_t> audioCount{8};
    uimsbf<uint8_t> pgCount{8};
    uimsbf<uint8_t> igCount{8};
    std::vector<StnEntry> videoStreams;
    std::vector<StnEntry> audioStreams;
    std::vector<StnEntry> pgStreams;  // presentation graphics
    std::vector<StnEntry> igStreams;  // interactive graphics
};

struct PlayListMark {
    uimsbf<uint16_t> playItemIndex{16};
    uimsbf<uint32_t> markTime{32};
};

struct SsStreamEntry {
    uimsbf<uint16_t> pid{16};  // 0x1012
    bslbf<4> videoFormat;
    bslbf<4> frameRate;
    uimsbf<uint8_t> offsetCount{6};
};

// The 3D stream table of one PlayItem.
struct SsStnTable {
    std::vector<SsStreamEntry> ssStreams;
    std::vector<uimsbf<uint8_t>> pgOffsets;  // one per presentation-graphics stream, width 8
};

struct ST_MOVIE_PLAY_LIST_FILE {
    std::vector<PlayItem> playItems;                // 1 to 900 when written
    std::vector<PlayListMark> marks;                // one per PlayItem
    uimsbf<uint16_t> extensionId{16};               // 0x0100, or 0x0110 after a progressive 1080-line clip
    MakerInfo playListMaker;                        // time zone and time of writing
    std::vector<MakerInfo> itemMakers;              // one per PlayItem: time zone and the clip's recording date
    std::vector<MakerInfo> ssMakers;                // a copy of playListMaker when the playlist holds 3D PlayItems
    std::vector<std::vector<SsStnTable>> ssTables;  // only the first inner list is used
};

namespace stmovieplaylistfile_error {
inline constexpr const char* kSource = "stmovieplaylistfile";
inline constexpr uint32_t kLinePlayItemCount = 673;
inline constexpr uint32_t kLineMarkCount = 480;
inline constexpr uint32_t kLineMarkItem = 458;
inline constexpr uint32_t kLineNoStream = 593;
inline constexpr uint32_t kLineStreamCount = 601;
inline constexpr uint32_t kLineVideoFormat = 513;
inline constexpr uint32_t kLineVideoRate = 522;
inline constexpr uint32_t kLineAudioPresentation = 535;
inline constexpr uint32_t kLineAudioFrequency = 541;
inline constexpr uint32_t kLineCodingType = 560;
inline constexpr uint32_t kLineItemMakers = 309;
inline constexpr uint32_t kLineSsFormat = 159;
inline constexpr uint32_t kLineSsRate = 168;
}  // namespace stmovieplaylistfile_error

// Writes the whole playlist file image into `out`; 0xE0010006 for a value
// outside its allowed range.
void writeMoviePlayListFile(DatabaseOutput& out, const ST_MOVIE_PLAY_LIST_FILE& playList);
// The finished image, built in memory (also as a dry run).
std::vector<uint8_t> moviePlayListFileImage(const ST_MOVIE_PLAY_LIST_FILE& playList);
