// The index record and the writer of "INDEX.BDM": the first-playback object,
// the top menu and one title per playlist.
#pragma once

#include <cstdint>
#include <vector>

#include "lkspavchd/bslbf.h"
#include "lkspavchd/databaseoutput.h"
#include "lkspavchd/makerinfo.h"

struct IndexMakerInfo {
    bslbf<1> firstPlayList3d;  // the first playlist plays a 3D clip
    bslbf<1> contains3d;
    bslbf<4> format3d;
    bslbf<4> rate3d;
    bslbf<1> familyNtsc;
    bslbf<1> familyPal;
    bslbf<1> endFlag;
    TimeZoneInfo timeZone;
    bslbf<56> recordingTime;  // BCD, as MakerInfo::recordingTime
};

struct ST_INDEX_TABLE_FILE {
    uimsbf<uint16_t> topMenuObject{16};  // playlists + 1
    uimsbf<uint16_t> titleCount{16};     // one title per playlist
    IndexMakerInfo makerInfo;
    uimsbf<uint16_t> playListCount{16};
};

namespace stindextablefile_error {
inline constexpr const char* kSource = "stindextablefile";
inline constexpr uint32_t kLineTitleCount = 257;
inline constexpr uint32_t kLineBothFamilies = 136;
inline constexpr uint32_t kLineNoFlag = 140;
inline constexpr uint32_t kLinePlayListCount = 97;
}  // namespace stindextablefile_error

// Writes the image of "INDEX.BDM" into `out`; 0xE0010006 for a value outside
// its allowed range.
void writeIndexTableFile(DatabaseOutput& out, const ST_INDEX_TABLE_FILE& index);
// The finished image, built in memory.
std::vector<uint8_t> indexTableFileImage(const ST_INDEX_TABLE_FILE& index);
