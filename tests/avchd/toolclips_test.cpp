// Clips that ffmpeg and GStreamer mux (not camcorders, and not reshaped by
// us) become clips of a rebuilt AVCHD folder that libbluray opens: their null
// packets' stamps, LPCM without a descriptor, a registration that names the
// wrong format, nested AC-3 descriptors and a constant mux rate are read as
// the streams themselves say; libbluray plays each clip once, as long as its
// source within one group of pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "blurayclips.h"
#include "lkspavchd/databasecreate.h"
#include "lkspavchd/databaseelement.h"
#include "scratchdir.h"
#include "toolstream.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

struct ClipCase {
    ToolStreamSpec spec;
    uint8_t videoFormat;   // of the clip information: 4 1080i, 5 720p
    uint8_t frameRate;     // 3 25, 4 29.97, 6 50, 7 59.94
    uint8_t presentation;  // 3 stereo, 6 multichannel
};

ToolStreamSpec spec(ClipMuxer muxer, int height, bool interlaced, int fpsNum, int fpsDen, int gop, int pictures,
                    ClipAudio audio, uint32_t muxRate = 0)
{
    ToolStreamSpec s;
    s.muxer = muxer;
    s.width = height == 1080 ? 1920 : 1280;
    s.height = height;
    s.interlaced = interlaced;
    s.fpsNum = fpsNum;
    s.fpsDen = fpsDen;
    s.gopLength = gop;
    s.pictures = pictures;
    s.audio = audio;
    s.muxRate = muxRate;
    return s;
}

// One family of frame rates per folder: the rebuild lists one family only.
const std::vector<ClipCase>& palClips()
{
    static const std::vector<ClipCase> clips = {
        // Null packets throughout, stamped all ones; a last GOP of one picture.
        {spec(ClipMuxer::Ffmpeg, 1080, true, 25, 1, 13, 40, ClipAudio::Ac3Stereo, 17000000), 4, 3, 3},
        // LPCM without a registration descriptor; a GOP length of no table.
        {spec(ClipMuxer::Ffmpeg, 720, false, 50, 1, 24, 60, ClipAudio::LpcmStereo, 24000000), 5, 6, 3},
        // Registered as 1080i 29.97, nested AC-3 descriptors.
        {spec(ClipMuxer::Gstreamer, 720, false, 50, 1, 25, 70, ClipAudio::Ac3Surround), 5, 6, 6},
        {spec(ClipMuxer::Gstreamer, 1080, true, 25, 1, 12, 30, ClipAudio::Ac3Stereo), 4, 3, 3},
    };
    return clips;
}

const std::vector<ClipCase>& ntscClips()
{
    static const std::vector<ClipCase> clips = {
        {spec(ClipMuxer::Ffmpeg, 1080, true, 30000, 1001, 15, 50, ClipAudio::Ac3Surround, 17000000), 4, 4, 6},
        {spec(ClipMuxer::Gstreamer, 720, false, 60000, 1001, 30, 75, ClipAudio::Ac3Stereo), 5, 7, 3},
        {spec(ClipMuxer::Ffmpeg, 720, false, 60000, 1001, 12, 40, ClipAudio::LpcmStereo, 24000000), 5, 7, 3},
    };
    return clips;
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ToolClips : public ::testing::TestWithParam<const std::vector<ClipCase>* (*)()> {};

TEST(ToolClipAnalysis, ReadsWhatTheStreamsSay)
{
    ScratchDir scratch;
    for (const auto* clips : {&palClips(), &ntscClips()}) {
        for (const ClipCase& c : *clips) {
            SCOPED_TRACE(c.spec.name());
            const Bytes& stream = toolStream(c.spec);
            const std::string path = scratch.file(c.spec.name() + ".MTS");
            writeFile(path, stream);
            DatabaseElement analyser;
            ST_CLIP_INFORMATION_FILE clip;
            ASSERT_TRUE(analyser.analyze(path, clip)) << "rejected";
            ASSERT_EQ(clip.streams.size(), 2u);
            const StreamCodingInfo& video = clip.streams[0].codingInfo;
            const StreamCodingInfo& audio = clip.streams[1].codingInfo;
            EXPECT_EQ(video.videoFormat.toU8(), c.videoFormat);
            EXPECT_EQ(video.frameRate.toU8(), c.frameRate);
            EXPECT_EQ(audio.audioPresentation.toU8(), c.presentation);
            EXPECT_EQ(audio.samplingFrequency.toU8(), 1);  // 48 kHz
            // The mean rate: a constant mux rate as set (bytes a second of
            // 188-byte packets), else about the file's bytes over its time.
            const double rate = clip.tsRecordingRate.value;
            const double expected =
                c.spec.muxRate ? c.spec.muxRate / 8.0 : stream.size() * 188.0 / 192.0 / c.spec.seconds();
            EXPECT_NEAR(rate, expected, expected * (c.spec.muxRate ? 0.02 : 0.25));
        }
    }
}

TEST_P(ToolClips, RebuiltFolderPlaysEachClipOnceAsLongAsItsSource)
{
    const std::vector<ClipCase>& clips = *GetParam()();
    ScratchDir saved;
    ScratchDir destination;
    std::vector<std::string> paths;
    for (size_t i = 0; i < clips.size(); ++i) {
        paths.push_back(saved.file("clip" + std::to_string(i) + ".MTS"));
        writeFile(paths.back(), toolStream(clips[i].spec));
    }
    DatabaseCreate builder;
    builder.create(paths, destination.path().string());
    const fs::path avchd = destination.path() / "PRIVATE" / "AVCHD";
    const auto folderClips = playedClips(avchd);
    ASSERT_TRUE(folderClips) << "libbluray does not open the rebuilt folder";
    // Like clips share a title (a playlist); every clip plays once, as long
    // as its source and described as it is.
    std::vector<int> played(clips.size(), 0);
    for (const PlayedClip& clipInfo : *folderClips) {
        const Bytes stream = readFile(avchd / "BDMV" / "STREAM" / (clipInfo.clipId + ".MTS"));
        size_t source = clips.size();
        for (size_t i = 0; i < clips.size(); ++i)
            if (stream == toolStream(clips[i].spec)) source = i;
        ASSERT_LT(source, clips.size()) << "clip " << clipInfo.clipId << " plays no source";
        ++played[source];
        const ClipCase& c = clips[source];
        SCOPED_TRACE(c.spec.name());
        const double gop = 90000.0 * c.spec.gopLength * c.spec.fpsDen / c.spec.fpsNum;
        EXPECT_NEAR(static_cast<double>(clipInfo.duration), 90000.0 * c.spec.seconds(), gop);
        EXPECT_EQ(clipInfo.videoFormats, std::vector<uint8_t>{c.videoFormat});
        EXPECT_EQ(clipInfo.videoRates, std::vector<uint8_t>{c.frameRate});
        EXPECT_EQ(clipInfo.audioFormats, std::vector<uint8_t>{c.presentation});
    }
    for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(played[i], 1) << clips[i].spec.name();
}

INSTANTIATE_TEST_SUITE_P(Families, ToolClips,
                         ::testing::Values(
                             +[] { return &palClips(); }, +[] { return &ntscClips(); }),
                         [](const auto& info) { return std::string(info.index == 0 ? "pal" : "ntsc"); });
}  // namespace
