// The video plug-in on files made by ffmpeg, placed into card images with
// random bytes around them: MP4 with the media data before and after the
// movie box, MOV, and MPEG program streams.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "faultsectordevice.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lksprestore/filerescueplugininterface.h"
#include "lkspcommon/lksectorstream.h"
#include "plugintesting.h"
#include "runcommand.h"
#include "scratchdir.h"

namespace {
using PluginTesting::randomBytes;
using PluginTesting::readFile;
constexpr uint32_t kSector = 512;
constexpr uint64_t kLeadSectors = 8;
const char* const kDrive = "video-plugin-card";

struct MadeFile {
    const char* name;
    std::vector<std::string> options;  // ffmpeg output options
    const char* extension;
    bool prefixKept;  // a cut copy still gives its whole leading packets
};

const MadeFile kFiles[] = {
    {"media-last.mp4", {"-c:v", "mpeg4"}, "MP4", false},
    {"movie-first.mp4", {"-c:v", "mpeg4", "-movflags", "+faststart"}, "MP4", false},
    {"clip.mov", {"-c:v", "mpeg4"}, "MOV", false},
    // H.264, whose samples the plug-in follows NAL unit by NAL unit.
    {"movie-first-h264.mp4",
     {"-c:v", "libx264", "-threads", "1", "-x264-params", "threads=1", "-pix_fmt", "yuv420p", "-movflags",
      "+faststart"},
     "MP4",
     false},
    {"h264.mov",
     {"-c:v", "libx264", "-threads", "1", "-x264-params", "threads=1", "-pix_fmt", "yuv420p"},
     "MOV",
     false},
    {"stream.mpg", {"-f", "mpeg"}, "MPG", true},
    {"dvd.mpg", {"-f", "dvd"}, "MPG", true},
    {"stream.vob", {"-f", "vob"}, "MPG", true},
};

class VideoPluginTest : public ::testing::TestWithParam<MadeFile> {
protected:
    static void SetUpTestSuite()
    {
        library_ = dlopen(LKSP_VIDEO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto entry = reinterpret_cast<GetPluginInstanceFunction>(dlsym(library_, kGetPluginInstanceSymbol));
        ASSERT_NE(entry, nullptr);
        plugin_ = entry();
        ASSERT_NE(plugin_, nullptr);
    }

    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        file_ = make(GetParam());
        ASSERT_FALSE(file_.empty());
        plugin_->setDriveLetter(kDrive);
    }

    std::vector<uint8_t> make(const MadeFile& made) const
    {
        const std::string path = scratch_.file(made.name);
        std::vector<std::string> argv = {"ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=160x120:rate=25",
                                         "-t",
                                         "2"};
        argv.insert(argv.end(), made.options.begin(), made.options.end());
        argv.insert(argv.end(), {"-threads", "1", path});
        if (runCommand(argv).status != 0) return {};
        return readFile(path);
    }

    // An image: random lead sectors, the file at a sector boundary, then
    // `tailBytes` random bytes (rounded up to whole sectors).
    uint64_t install(const std::vector<uint8_t>& file, size_t tailBytes)
    {
        std::vector<uint8_t> image = randomBytes(kLeadSectors * kSector, 1);
        image.insert(image.end(), file.begin(), file.end());
        const std::vector<uint8_t> tail = randomBytes(tailBytes + kSector - image.size() % kSector, 2);
        image.insert(image.end(), tail.begin(), tail.end());
        const uint64_t lastLba = image.size() / kSector - 1;
        card_ = PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(std::move(image)), kDrive);
        return lastLba;
    }

    // A sector of the card the plug-in was handed last.
    std::vector<uint8_t> sectorAt(uint64_t lba) const
    {
        std::vector<uint8_t> sector(kSector);
        card_->ReadSector(sector.data(), kSector, lba, 1, false);
        return sector;
    }

    // The plug-in's answer for a file starting at kLeadSectors, with the range
    // ending at `endLba`; null when it found nothing.
    static std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(uint64_t endLba, uint64_t lastLba)
    {
        return PluginTesting::analyze(*plugin_, kLeadSectors, endLba, lastLba);
    }

    static inline void* library_ = nullptr;
    static inline FileRescuePluginInterface* plugin_ = nullptr;
    std::shared_ptr<LkSectorStream> card_;
    ScratchDir scratch_;
    std::vector<uint8_t> file_;
};

TEST_P(VideoPluginTest, FindsTheWholeFileAmongRandomBytes)
{
    const uint64_t lastLba = install(file_, 256 * 1024);
    ASSERT_EQ(plugin_->checkFileHeader(sectorAt(kLeadSectors).data(), kSector), 1);
    const auto find = analyze(lastLba, lastLba);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->startLBA, kLeadSectors);
    EXPECT_EQ(find->byteOffset, 0u);
    EXPECT_EQ(find->fileSize, file_.size());
    EXPECT_EQ(find->endLBA, kLeadSectors + (file_.size() - 1) / kSector);
    EXPECT_STREQ(find->extension, GetParam().extension);
    EXPECT_EQ(find->restoreByPlugin, 0u);
}

// A cancelled search finds nothing until the next search clears the cancel.
TEST_P(VideoPluginTest, ACancelledSearchFindsNothing)
{
    const uint64_t lastLba = install(file_, 4096);
    plugin_->cancel();
    EXPECT_EQ(analyze(lastLba, lastLba), nullptr);
    plugin_->setDriveLetter(kDrive);
    EXPECT_NE(analyze(lastLba, lastLba), nullptr);
}

// A second file right behind the first is not taken for part of it.
TEST_P(VideoPluginTest, StopsWhereTheNextFileStarts)
{
    std::vector<uint8_t> twice = file_;
    twice.insert(twice.end(), file_.begin(), file_.end());
    const uint64_t lastLba = install(twice, 4096);
    const auto find = analyze(lastLba, lastLba);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->fileSize, file_.size());
}

// A range that ends inside the file gives its whole leading packets (a
// program stream) or nothing (ISO media needs its whole movie and media
// data), never a size past the range.
TEST_P(VideoPluginTest, AFileCutShortNeverReachesPastItsRange)
{
    const uint64_t lastLba = install(file_, 64 * 1024);
    for (const uint64_t keep : {uint64_t{1}, file_.size() / kSector / 2, (file_.size() - 1) / kSector}) {
        const uint64_t endLba = kLeadSectors + keep - 1;
        const auto find = analyze(endLba, lastLba);
        ASSERT_EQ(find != nullptr, GetParam().prefixKept) << keep;
        if (find) {
            EXPECT_GT(find->fileSize, 0u) << keep;
            EXPECT_LE(find->fileSize, keep * kSector) << keep;
            EXPECT_LE(find->endLBA, endLba) << keep;
        }
    }
}

// The file in scattered clusters listed in file order, with more candidate
// clusters than it needs: the size is found and the chain cut to the file.
TEST_P(VideoPluginTest, FollowsTheCandidateClusters)
{
    constexpr uint32_t kSectorsPerCluster = 4;
    constexpr uint64_t kClusterBytes = kSectorsPerCluster * kSector;
    const uint64_t needed = (file_.size() + kClusterBytes - 1) / kClusterBytes;
    const uint64_t clusterCount = 2 * needed + 8;
    std::vector<uint8_t> image = randomBytes((kLeadSectors + clusterCount * kSectorsPerCluster) * kSector, 3);
    std::vector<uint32_t> chain;
    for (uint64_t i = 0; i < needed + 4; ++i) chain.push_back(static_cast<uint32_t>(2 + 2 * i + (i % 3 == 0)));
    for (uint64_t i = 0; i < needed; ++i) {
        const uint64_t at = (kLeadSectors + (chain[i] - 2) * kSectorsPerCluster) * kSector;
        const uint64_t take = std::min<uint64_t>(kClusterBytes, file_.size() - i * kClusterBytes);
        std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(i * kClusterBytes), take,
                    image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const uint64_t lastLba = image.size() / kSector - 1;
    PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(std::move(image)), kDrive);
    auto table = std::make_shared<FATTableInfo>(FATDataListPtr{}, kLeadSectors, kSectorsPerCluster, kSector);

    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    find->clusterList = std::make_shared<std::vector<uint32_t>>(chain);
    find->startLBA = table->convertClusterToLBA(chain.front());
    find->lastLBA = lastLba;
    find->bytesPerSector = kSector;
    find->fatTableInfo = table;
    FileFormatClusterInfoList finds{find};
    ASSERT_EQ(plugin_->analyzeFileFormatCluster(finds), 1);
    EXPECT_EQ(find->fileSize, file_.size());
    EXPECT_STREQ(find->extension, GetParam().extension);
    EXPECT_EQ(*find->clusterList,
              std::vector<uint32_t>(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(needed)));
}

INSTANTIATE_TEST_SUITE_P(Files, VideoPluginTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<MadeFile>& info) {
                             std::string name = info.param.name;
                             std::replace_if(
                                 name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                             return name;
                         });

// An H.264 file with its movie box first whose media data holds other bytes
// from some point on (a file in pieces read as if it were in one): its boxes
// still follow each other to its end, but its video samples break, and it
// is not found. Other bytes that leave every sample whole are not noticed.
TEST(VideoPluginSamples, OtherDataInTheMediaOfAMovieFirstFileIsNoFile)
{
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    ScratchDir scratch;
    const std::string path = scratch.file("clip.mp4");
    ASSERT_EQ(runCommand({"ffmpeg",
                          "-hide_banner",
                          "-loglevel",
                          "error",
                          "-y",
                          "-f",
                          "lavfi",
                          "-i",
                          "testsrc=size=160x120:rate=25",
                          "-t",
                          "2",
                          "-c:v",
                          "libx264",
                          "-threads",
                          "1",
                          "-x264-params",
                          "threads=1",
                          "-pix_fmt",
                          "yuv420p",
                          "-movflags",
                          "+faststart",
                          "-fflags",
                          "+bitexact",
                          path})
                  .status,
              0);
    const std::vector<uint8_t> clip = readFile(path);
    ASSERT_GT(clip.size(), 8 * kSector);
    struct Case {
        const char* what;
        size_t from;  // other bytes from here to the end
        bool found;
    };
    const Case cases[] = {
        {"whole", clip.size(), true},
        {"other bytes from the middle on", clip.size() / 2 / kSector * kSector, false},
        {"other bytes in the last sectors", (clip.size() - 2 * kSector) / kSector * kSector, false},
    };
    auto* plugin = reinterpret_cast<GetPluginInstanceFunction>(
        dlsym(dlopen(LKSP_VIDEO_PLUGIN, RTLD_NOW | RTLD_LOCAL), kGetPluginInstanceSymbol))();
    ASSERT_NE(plugin, nullptr);
    for (const Case& c : cases) {
        std::vector<uint8_t> image = randomBytes(kLeadSectors * kSector, 1);
        image.insert(image.end(), clip.begin(), clip.end());
        const std::vector<uint8_t> other = randomBytes(clip.size() - c.from, 7);
        std::copy(other.begin(), other.end(),
                  image.begin() + static_cast<std::ptrdiff_t>(kLeadSectors * kSector + c.from));
        image.resize((image.size() / kSector + 1) * kSector);
        const uint64_t lastLba = image.size() / kSector - 1;
        PluginTesting::handCard(*plugin, std::make_shared<FaultSectorDevice>(std::move(image)), kDrive);
        plugin->setDriveLetter(kDrive);
        const auto find = PluginTesting::analyze(*plugin, kLeadSectors, lastLba, lastLba);
        EXPECT_EQ(find != nullptr, c.found) << c.what;
        if (find && c.found) {
            EXPECT_EQ(find->fileSize, clip.size());
        }
    }
}

TEST(VideoPluginHeader, RefusesSectorsThatStartNoFile)
{
    void* library = dlopen(LKSP_VIDEO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto* plugin = reinterpret_cast<GetPluginInstanceFunction>(dlsym(library, kGetPluginInstanceSymbol))();
    std::vector<uint8_t> sector(kSector, 0);
    EXPECT_EQ(plugin->checkFileHeader(sector.data(), kSector), 0);
    sector = randomBytes(kSector, 4);
    EXPECT_EQ(plugin->checkFileHeader(sector.data(), kSector), 0);
    // An "ftyp" box larger than the sector, and a pack header with broken markers.
    const uint8_t hugeType[] = {0, 0, 0x10, 0, 'f', 't', 'y', 'p'};
    std::copy(std::begin(hugeType), std::end(hugeType), sector.begin());
    EXPECT_EQ(plugin->checkFileHeader(sector.data(), kSector), 0);
    const uint8_t badPack[] = {0, 0, 1, 0xBA, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::copy(std::begin(badPack), std::end(badPack), sector.begin());
    EXPECT_EQ(plugin->checkFileHeader(sector.data(), kSector), 0);
    EXPECT_EQ(plugin->checkFileHeader(nullptr, kSector), 0);
}

// DVD muxing repeats the first pack's headers in a navigation pack every
// half second. Whether such a pack opens a file: its navigation data tells
// where a writer filled it in (block 0 of the file or a later one);
// where it is blank, as ffmpeg leaves it, only a clock at zero does.
TEST(VideoPluginHeader, ANavigationPackOpensAFileOnlyAsTheFirstOne)
{
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const PluginTesting::LoadedPlugin plugin(LKSP_VIDEO_PLUGIN);
    ASSERT_NE(plugin.get(), nullptr);
    const std::vector<uint8_t> dvd =
        PluginTesting::makeWithFfmpeg("testsrc=size=160x120:rate=25:duration=1", {"-f", "dvd"}, "nav.mpg");
    ASSERT_GT(dvd.size(), kSector);
    constexpr size_t kControl = 44;  // pack 14, system header 24, packet header 6
    ASSERT_EQ(dvd[kControl - 3], 0xBF) << "no navigation pack first";
    // The 33-bit system clock base of the MPEG-2 pack header.
    const auto setClock = [](std::vector<uint8_t>& sector, uint64_t clock) {
        sector[4] = static_cast<uint8_t>(0x44 | (clock >> 27 & 0x38) | (clock >> 28 & 0x03));
        sector[5] = static_cast<uint8_t>(clock >> 20);
        sector[6] = static_cast<uint8_t>((clock >> 12 & 0xF8) | 0x04 | (clock >> 13 & 0x03));
        sector[7] = static_cast<uint8_t>(clock >> 5);
        sector[8] = static_cast<uint8_t>((clock << 3 & 0xF8) | 0x04 | (sector[8] & 0x03));
    };
    const auto putBE32 = [](std::vector<uint8_t>& sector, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) sector[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    struct Case {
        const char* name;
        uint64_t clock;      // 90 kHz ticks
        uint32_t block;      // the navigation pack's block in its file
        uint32_t startTime;  // its unit's start time; 0: left blank
        int claimed;
    };
    const Case cases[] = {
        {"as ffmpeg writes it", 0, 0, 0, 1},
        {"blank, half a second in", 45000, 0, 0, 0},
        {"blank, 120 ticks in", 120, 0, 0, 0},
        {"filled in, first block, clock not at zero", 900000, 0, 900000, 1},
        {"filled in, a later block", 945000, 1234, 945000, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sector(dvd.begin(), dvd.begin() + kSector);
        setClock(sector, c.clock);
        putBE32(sector, kControl + 1, c.block);
        putBE32(sector, kControl + 13, c.startTime);
        EXPECT_EQ(plugin->checkFileHeader(sector.data(), kSector), c.claimed) << c.name;
    }
}
}  // namespace
