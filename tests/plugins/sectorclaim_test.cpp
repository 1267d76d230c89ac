// The signature scan ends a file's range at the next sector any plug-in's
// header check claims, so a claim on a sector inside another file cuts that
// file short. Every sector of real files made by ffmpeg (long recordings
// whose data holds chance signatures: MP4 media data, PCM samples, MPEG
// program streams with repeated pack and system headers, JPEG and PNG
// picture data) and of random data is offered to every plug-in: the file's
// first sector is claimed by its own plug-in, no later sector by any.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugintesting.h"

namespace {
using namespace PluginTesting;

const std::vector<std::pair<std::string, std::string>> kPlugins = {
    {"audio", LKSP_AUDIO_PLUGIN}, {"image", LKSP_IMAGE_PLUGIN}, {"jpeg", LKSP_JPEG_PLUGIN},
    {"tiff", LKSP_TIFF_PLUGIN},   {"video", LKSP_VIDEO_PLUGIN},
};

struct ContentCase {
    const char* name;
    std::string source;                // lavfi source of the first input
    std::vector<std::string> options;  // further inputs and output options
    const char* fileName;
    const char* owner;           // the plug-in that claims the first sector
    const char* mayClaimInside;  // a plug-in whose claims inside are whole files of its own, or ""
};

void PrintTo(const ContentCase& content, std::ostream* out) { *out << content.name; }

const std::string kNoisyVideo = "testsrc2=size=640x480:rate=25";
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440"};

std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const ContentCase kCases[] = {
    {"MP4 with AAC audio", kNoisyVideo,
     with(kTone, {"-t", "20", "-vf", "noise=alls=20:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "3M",
                  "-c:a", "aac"}),
     "aac.mp4", "video", ""},
    {"MP4 with MP3 audio", kNoisyVideo,
     with(kTone, {"-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libmp3lame"}), "mp3.mp4", "video",
     ""},
    {"WAV stereo tone",
     "sine=frequency=440:duration=20",
     {"-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le"},
     "tone.wav",
     "audio",
     ""},
    {"WAV noise", "anoisesrc=d=10:c=pink:a=0.1", {"-ac", "2", "-ar", "44100"}, "noise.wav", "audio", ""},
    // DVD muxing repeats the pack and system header in a navigation pack
    // every half second, VOB and SVCD muxing every 40 packs.
    {"MPG for DVD", "testsrc2=size=720x576:rate=25", with(kTone, {"-t", "6", "-b:v", "6M", "-f", "dvd"}), "dvd.mpg",
     "video", ""},
    {"MPG as VOB", "testsrc2=size=720x576:rate=25", with(kTone, {"-t", "4", "-b:v", "9M", "-f", "vob"}), "vob.mpg",
     "video", ""},
    {"MPG for SVCD", "testsrc2=size=480x576:rate=25", with(kTone, {"-t", "6", "-f", "svcd"}), "svcd.mpg", "video", ""},
    {"MPG MPEG-1", "testsrc2=size=352x288:rate=25", with(kTone, {"-t", "8", "-c:v", "mpeg1video", "-f", "mpeg"}),
     "mpeg1.mpg", "video", ""},
    // Each frame of a motion-JPEG AVI is a whole JPEG picture; the scan
    // does not end ranges at the JPEG plug-in's claims.
    {"AVI motion JPEG", "testsrc2=size=640x480:rate=25", with(kTone, {"-t", "4", "-c:v", "mjpeg", "-c:a", "pcm_s16le"}),
     "mjpeg.avi", "audio", "jpeg"},
    {"JPEG",
     "testsrc2=size=1920x1080",
     {"-vf", "noise=alls=40:allf=t", "-frames:v", "1", "-q:v", "2"},
     "big.jpg",
     "jpeg",
     ""},
    {"PNG", "testsrc2=size=1280x720", {"-vf", "noise=alls=40:allf=t", "-frames:v", "1"}, "big.png", "image", ""},
};

class SectorClaimTest : public ::testing::TestWithParam<ContentCase> {
protected:
    static void SetUpTestSuite()
    {
        for (const auto& [name, path] : kPlugins) plugins_.push_back({name, std::make_unique<LoadedPlugin>(path)});
    }
    static void TearDownTestSuite() { plugins_.clear(); }

    void SetUp() override
    {
        for (const auto& [name, plugin] : plugins_) ASSERT_NE(plugin->get(), nullptr) << name;
    }

    // The plug-ins, other than `except`, whose header check claims the
    // sector at `at`.
    static std::string claimsOf(const uint8_t* at, const std::string& except)
    {
        std::string claims;
        for (const auto& [name, plugin] : plugins_)
            if (name != except && (*plugin)->checkFileHeader(at, kSector) != 0) claims += " " + name;
        return claims;
    }

    static inline std::vector<std::pair<std::string, std::unique_ptr<LoadedPlugin>>> plugins_;
};

TEST_P(SectorClaimTest, OnlyTheFirstSectorOfARealFileIsClaimed)
{
    const ContentCase& content = GetParam();
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    Bytes file = makeWithFfmpeg(content.source, content.options, content.fileName);
    ASSERT_GT(file.size(), 64 * kSector) << "ffmpeg could not make " << content.fileName;
    file.resize(sectorsOf(file.size()) * kSector);
    EXPECT_EQ(claimsOf(file.data(), ""), std::string(" ") + content.owner);
    uint64_t claimed = 0;
    std::string firstClaims;
    for (uint64_t sector = 1; sector < file.size() / kSector; ++sector) {
        const std::string claims = claimsOf(file.data() + sector * kSector, content.mayClaimInside);
        if (!claims.empty() && claimed++ < 10) firstClaims += "\n  sector " + std::to_string(sector) + ":" + claims;
    }
    EXPECT_EQ(claimed, 0u) << "sectors of " << file.size() / kSector << " inside " << content.fileName
                           << " claimed, first ones:" << firstClaims;
}

INSTANTIATE_TEST_SUITE_P(Content, SectorClaimTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ContentCase>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// Random bytes hold chance signatures; 64 MiB of them start no file.
TEST(SectorClaim, RandomDataIsNotClaimed)
{
    std::vector<std::unique_ptr<LoadedPlugin>> plugins;
    for (const auto& [name, path] : kPlugins) plugins.push_back(std::make_unique<LoadedPlugin>(path));
    constexpr size_t kChunk = 1 << 20;
    for (uint32_t seed = 1; seed <= 64; ++seed) {
        const Bytes noise = randomBytes(kChunk, seed);
        for (size_t at = 0; at < kChunk; at += kSector)
            for (size_t p = 0; p < plugins.size(); ++p)
                EXPECT_EQ((*plugins[p])->checkFileHeader(noise.data() + at, kSector), 0)
                    << kPlugins[p].first << " claims random sector " << at / kSector << " of seed " << seed;
    }
}
}  // namespace
