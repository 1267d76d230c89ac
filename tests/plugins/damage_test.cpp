// Every kind of file the plug-ins find, offered to all the plug-ins in the
// order the program loads them: the kind's own plug-in is the first to
// claim its first sector; a file between random data is found whole with
// the range ending where the next file starts; a file cut short gives
// nothing or a find inside its range. A sector right after the range
// reports the medium gone, so a plug-in that reads past its range loses
// the find.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jpegsamples.h"
#include "plugintesting.h"
#include "rawsamples.h"

namespace {
using namespace PluginTesting;
constexpr uint32_t kMediumGone = 21;
constexpr uint64_t kLead = 3;
const char* const kDrive = "damage-card";

struct Sample {
    std::string extension;
    Bytes file;
};

// The plug-ins in the order the program loads them: sorted by file name.
const std::vector<std::pair<std::string, std::string>> kPlugins = {
    {"audio", LKSP_AUDIO_PLUGIN}, {"image", LKSP_IMAGE_PLUGIN}, {"jpeg", LKSP_JPEG_PLUGIN},
    {"tiff", LKSP_TIFF_PLUGIN},   {"video", LKSP_VIDEO_PLUGIN},
};

const std::map<std::string, std::string> kOwner = {
    {"JPG", "jpeg"},  {"MPO", "jpeg"},  {"TIF", "tiff"},  {"CR2", "tiff"},  {"NEF", "tiff"},
    {"ARW", "tiff"},  {"SR2", "tiff"},  {"SRF", "tiff"},  {"PNG", "image"}, {"GIF", "image"},
    {"BMP", "image"}, {"ICO", "image"}, {"MP4", "video"}, {"MOV", "video"}, {"MPG", "video"},
    {"AVI", "audio"}, {"WAV", "audio"}, {"MP3", "audio"}, {"MID", "audio"},
};

std::vector<Sample> makeSamples()
{
    const std::string picture = "testsrc=size=320x240";
    const std::string motion = "testsrc=size=160x120:rate=10:duration=1";
    const Bytes jpg = makeWithFfmpeg(picture, {"-frames:v", "1"}, "a.jpg");
    const Bytes other = makeWithFfmpeg("mandelbrot=size=160x120", {"-frames:v", "1"}, "b.jpg");
    const std::string tone = "sine=frequency=440:duration=1";
    return {
        {"JPG", jpg},
        {"MPO", JpegSamples::multiPictureFile(jpg, other)},
        {"TIF", makeWithFfmpeg(picture, {"-frames:v", "1", "-compression_algo", "lzw"}, "a.tif")},
        {"CR2", RawSamples::cr2(jpg)},
        {"NEF", RawSamples::nef(jpg)},
        {"ARW", RawSamples::sony("ILCE-7M3", jpg)},
        {"SR2", RawSamples::sony("DSC-R1", jpg)},
        {"SRF", RawSamples::sony("DSC-F828", jpg)},
        {"PNG", makeWithFfmpeg(picture, {"-frames:v", "1"}, "a.png")},
        {"GIF", makeWithFfmpeg("testsrc=size=96x64:rate=10", {"-frames:v", "4"}, "a.gif")},
        {"BMP", makeWithFfmpeg("testsrc=size=96x64", {"-frames:v", "1"}, "a.bmp")},
        {"ICO", makeWithFfmpeg("testsrc=size=64x64", {"-frames:v", "1", "-c:v", "png", "-pix_fmt", "rgba"}, "a.ico")},
        {"MP4", makeWithFfmpeg(motion, {"-c:v", "mpeg4"}, "a.mp4")},
        {"MOV", makeWithFfmpeg(motion, {"-c:v", "mpeg4"}, "a.mov")},
        {"MPG", makeWithFfmpeg("testsrc=size=160x120:rate=25:duration=1", {"-f", "mpeg"}, "a.mpg")},
        {"AVI", makeWithFfmpeg(motion, {"-c:v", "mjpeg"}, "a.avi")},
        {"WAV", makeWithFfmpeg(tone, {"-c:a", "pcm_s16le"}, "a.wav")},
        {"MP3", makeWithFfmpeg(tone, {"-c:a", "libmp3lame", "-b:a", "128k"}, "a.mp3")},
        {"MID", makeMidi(3)},
    };
}

class DamageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const auto& [name, path] : kPlugins) plugins_.push_back({name, std::make_unique<LoadedPlugin>(path)});
        samples_ = makeSamples();
    }
    static void TearDownTestSuite() { plugins_.clear(); }
    void SetUp() override
    {
        ASSERT_EQ(samples_.size(), kOwner.size()) << "a sample for every kind";
        for (const auto& [name, plugin] : plugins_) {
            ASSERT_NE(plugin->get(), nullptr) << name;
            (*plugin)->setDriveLetter(kDrive);
        }
    }

    // The first plug-in in load order that claims the sector; "" for none.
    static std::string claimantOf(const uint8_t* sector)
    {
        for (const auto& [name, plugin] : plugins_)
            if ((*plugin)->checkFileHeader(sector, kSector) == 1) return name;
        return "";
    }

    static FileRescuePluginInterface& pluginFor(const Sample& sample)
    {
        for (const auto& [name, plugin] : plugins_)
            if (name == kOwner.at(sample.extension)) return *plugin->get();
        throw std::logic_error("no plug-in for " + sample.extension);
    }

    static inline std::vector<std::pair<std::string, std::unique_ptr<LoadedPlugin>>> plugins_;
    static inline std::vector<Sample> samples_;
};

// Random sectors, the file twice with random data between, random sectors
// after: each copy is found whole, the first with its range ending right
// before the second and the sector after that range failing.
TEST_F(DamageTest, FilesBetweenRandomDataAreFoundWholeByTheirOwnPlugin)
{
    for (const Sample& sample : samples_) {
        SCOPED_TRACE(sample.extension);
        ASSERT_GT(sample.file.size(), 64u) << "the sample could not be made";
        EXPECT_EQ(claimantOf(sample.file.data()), kOwner.at(sample.extension));

        const uint64_t fileSectors = sectorsOf(sample.file.size());
        const uint64_t second = kLead + fileSectors + 7;
        Bytes image = randomBytes((second + fileSectors + 20) * kSector, 11);
        std::copy(sample.file.begin(), sample.file.end(), image.begin() + kLead * kSector);
        std::copy(sample.file.begin(), sample.file.end(),
                  image.begin() + static_cast<std::ptrdiff_t>(second * kSector));
        const uint64_t last = image.size() / kSector - 1;

        installCard(pluginFor(sample), image, kDrive)->failSector(second, kMediumGone);
        auto find = analyze(pluginFor(sample), kLead, second - 1, last);
        ASSERT_NE(find, nullptr) << "first copy";
        EXPECT_EQ(find->fileSize, sample.file.size());
        EXPECT_EQ(find->extension, sample.extension);

        installCard(pluginFor(sample), image, kDrive);
        find = analyze(pluginFor(sample), second, last, last);
        ASSERT_NE(find, nullptr) << "second copy";
        EXPECT_EQ(find->fileSize, sample.file.size());
        EXPECT_EQ(find->endLBA, second + fileSectors - 1);
    }
}

// The file cut short, random data after it: with the range running on to
// the card's end, and with the range ending at the cut (the sector after it
// failing), any find stays inside its range.
TEST_F(DamageTest, FilesCutShortStayInsideTheirRange)
{
    for (const Sample& sample : samples_) {
        ASSERT_GT(sample.file.size(), 64u) << sample.extension;
        for (const size_t cut : {sample.file.size() / 3, sample.file.size() * 2 / 3, sample.file.size() - 1}) {
            SCOPED_TRACE(sample.extension + " cut at " + std::to_string(cut));
            const uint64_t cutSectors = sectorsOf(cut);
            Bytes image = randomBytes((kLead + cutSectors + 40) * kSector, 13);
            std::copy_n(sample.file.begin(), cut, image.begin() + kLead * kSector);
            const uint64_t last = image.size() / kSector - 1;

            installCard(pluginFor(sample), image, kDrive);
            auto find = analyze(pluginFor(sample), kLead, last, last);
            if (find) {
                EXPECT_LE(find->endLBA, last);
                EXPECT_LE(find->fileSize, (last - kLead + 1) * kSector);
            }

            const uint64_t endLba = kLead + cutSectors - 1;
            installCard(pluginFor(sample), image, kDrive)->failSector(endLba + 1, kMediumGone);
            find = analyze(pluginFor(sample), kLead, endLba, last);
            if (find) {
                EXPECT_LE(find->endLBA, endLba);
                EXPECT_LE(find->fileSize, cutSectors * kSector);
            }
        }
    }
}

// Each plug-in reads the card it was handed last and no other: handed a card
// of random data under the same name after the one holding the file, it
// finds nothing at the same hit and never reads the first card again;
// handed no card, it finds nothing and no error leaves it.
TEST_F(DamageTest, EachPluginReadsOnlyTheCardItWasHandedLast)
{
    for (const Sample& sample : samples_) {
        SCOPED_TRACE(sample.extension);
        ASSERT_GT(sample.file.size(), 64u) << "the sample could not be made";
        FileRescuePluginInterface& plugin = pluginFor(sample);
        const Bytes random = randomBytes((kLead + sectorsOf(sample.file.size()) + 8) * kSector, 17);
        Bytes image = random;
        std::copy(sample.file.begin(), sample.file.end(), image.begin() + kLead * kSector);
        const uint64_t last = image.size() / kSector - 1;

        const auto holding = installCard(plugin, image, kDrive);
        ASSERT_NE(analyze(plugin, kLead, last, last), nullptr);
        const uint64_t readsOfHolding = holding->readCount();
        installCard(plugin, random, kDrive);
        EXPECT_EQ(analyze(plugin, kLead, last, last), nullptr);
        EXPECT_EQ(holding->readCount(), readsOfHolding) << "the card handed before was read";

        plugin.setCard(nullptr);
        int result = -1;
        EXPECT_NO_THROW(analyze(plugin, kLead, last, last, &result));
        EXPECT_EQ(result, 0);
    }
}
}  // namespace
