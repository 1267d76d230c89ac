// The clip record: what the AVCHD folder rebuild knows of one saved stream
// file, and the writer of its clip information file ("%05d.CPI").
//
// The clip analysis fills the record; the rebuild sets applicationType,
// formatIdentifier, extension.extensionId and targetName (and cuts the EP map
// of a 3D clip); writeClipInformationFile serialises it. The record is a plain
// value, copied and moved member-wise.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lkspavchd/bslbf.h"
#include "lkspavchd/bslbfchar.h"
#include "lkspavchd/databaseoutput.h"
#include "lkspavchd/makerinfo.h"

// Frame-rate codes of the stream coding values.
namespace FrameRate {
inline constexpr uint8_t k23_976 = 1;
inline constexpr uint8_t k24 = 2;
inline constexpr uint8_t k25 = 3;
inline constexpr uint8_t k29_97 = 4;
inline constexpr uint8_t k50 = 6;
inline constexpr uint8_t k59_94 = 7;
}  // namespace FrameRate

// Frame-rate families: 25/50 Hz countries and 30/60 Hz countries.
enum FRAME_RATE_FAMILY : uint32_t {
    FAMILY_NTSC = 0,  // codes 1, 4, 7
    FAMILY_PAL = 1,   // codes 3, 6
    FAMILY_NONE = 2,  // no family (codes 0, 2, 5 and above 7)
};

FRAME_RATE_FAMILY frameRateFamily(uint8_t rateCode);

// Coding types of the stream entries.
namespace CodingType {
inline constexpr uint8_t kH264 = 0x1B;
inline constexpr uint8_t kMvcDependent = 0x20;
inline constexpr uint8_t kLpcm = 0x80;
inline constexpr uint8_t kAc3 = 0x81;
inline constexpr uint8_t kPresentationGraphics = 0x90;
inline constexpr uint8_t kInteractiveGraphics = 0x91;
}  // namespace CodingType

struct StreamCodingInfo {
    bslbf<8> codingType;
    bslbf<4> videoFormat;  // 1 480i, 2 576i, 3 480p, 4 1080i, 5 720p, 6 1080p
    bslbf<4> frameRate;
    bslbf<4> aspectRatio;  // 2 4:3, 3 16:9
    bslbf<1> ccFlag;       // the video carries closed captions ("GA94" user data)
    bslbf<4> audioPresentation;
    bslbf<4> samplingFrequency;
};

struct StreamEntry {
    uimsbf<uint16_t> pid{16};
    StreamCodingInfo codingInfo;
};

struct EpCoarseEntry {
    uimsbf<uint32_t> refToFine{18};  // index of its first fine entry
    uimsbf<uint16_t> ptsCoarse{14};
    uimsbf<uint32_t> spnCoarse{32};
};

struct EpFineEntry {
    bslbf<3> iEndOffset;
    uimsbf<uint16_t> ptsFine{11};
    uimsbf<uint32_t> spnFine{17};
};

// Entry points of one video stream.
struct EpMap {
    uimsbf<uint16_t> pid{16};  // 0: the primary video, written as 0x1011
    std::vector<EpCoarseEntry> coarse;
    std::vector<EpFineEntry> fine;
};

// Values of the clip's "CLEX" block.
struct ClipExtension {
    uimsbf<uint16_t> extensionId{16};  // 0x0100, or 0x0110 for a progressive 1080-line clip
    uimsbf<uint8_t> widthCode{8};      // 1 1920, 2 1440, 3 1280, 4 720 pixels a line
    uimsbf<uint8_t> profileIdc{8};
    bslbf<1> constraintSet0;
    bslbf<1> constraintSet1;
    bslbf<1> constraintSet2;
    bslbf<1> constraintSet3;
    uimsbf<uint8_t> levelIdc{8};
};

// Coding values of the dependent (3D) view.
struct MvcStream {
    bslbf<4> videoFormat;
    bslbf<4> frameRate;
    bslbf<4> aspectRatio;
};

struct ST_CLIP_INFORMATION_FILE {
    std::string sourcePath;                // the stream file handed to the rebuild
    bslbf<8> applicationType;              // 1, or 10 for a progressive 1080-line clip
    uimsbf<uint32_t> tsRecordingRate{32};  // bytes per second
    uimsbf<uint32_t> sourcePacketCount{32};
    bslbfchar<4> formatIdentifier;               // "HDMV", or "HDPR" for a progressive 1080-line clip
    uimsbf<uint32_t> presentationStartTime{32};  // 45 kHz
    uimsbf<uint32_t> presentationEndTime{32};    // 45 kHz
    std::vector<StreamEntry> streams;            // the program map's streams, 1 to 9
    EpMap epMap;                                 // entry points of the primary video
    ClipExtension extension;
    std::vector<MvcStream> mvcStreams;       // the dependent view; empty for a 2D clip
    std::vector<EpMap> dependentEpMaps;      // entry points of the dependent view; only the first is used
    std::array<uint8_t, 7> recordingDate{};  // BCD, as MakerInfo::recordingTime; zeros when unknown
    std::string targetName;                  // "%05d.MTS" in the STREAM folder
    uint32_t ofmdValue = 0;                  // six-bit value of the dependent view's "OFMD" user data

    // The frame rate of the first H.264 stream; 0 when there is none.
    uint8_t getVideoRateCode() const;
    // The first H.264 stream is 1080p at 50 or 59.94 frames a second.
    bool isProgressive1080() const;
};

namespace stclipinformationfile_error {
inline constexpr const char* kSource = "stclipinformationfile";
inline constexpr uint32_t kLineStreamCount = 605;
inline constexpr uint32_t kLineVideoFormat = 516;
inline constexpr uint32_t kLineVideoRate = 525;
inline constexpr uint32_t kLineVideoAspect = 530;
inline constexpr uint32_t kLineAudioPresentation = 547;
inline constexpr uint32_t kLineAudioFrequency = 553;
inline constexpr uint32_t kLineCodingType = 573;
inline constexpr uint32_t kLineCoarseCount = 325;
inline constexpr uint32_t kLineFineCount = 330;
inline constexpr uint32_t kLineIEndOffset = 253;
inline constexpr uint32_t kLineWidthCode = 204;
inline constexpr uint32_t kLineMvcFormat = 135;
inline constexpr uint32_t kLineMvcRate = 144;
inline constexpr uint32_t kLineMvcAspect = 148;
}  // namespace stclipinformationfile_error

// Writes the whole clip information file image of `clip` into `out`. Raises
// 0xE0010006 for a value outside its allowed range (nothing is written to a
// file then: the caller writes the image only once it is complete).
void writeClipInformationFile(DatabaseOutput& out, const ST_CLIP_INFORMATION_FILE& clip);
// The finished image, built in memory. Used as a dry run too: a clip that
// fails here must not be numbered.
std::vector<uint8_t> clipInformationFileImage(const ST_CLIP_INFORMATION_FILE& clip);
