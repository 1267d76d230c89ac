// The image plug-in against real PNG, GIF, BMP and ICO files made by ffmpeg,
// placed on an in-memory card between random bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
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
// The hit under test starts at byte 4096, with eight sectors of random bytes in front, so a find
// that reports positions from the card's start instead of the hit's LBA fails.
constexpr uint64_t kFileLba = 8;
constexpr const char* kDrive = "image-plugin-card";

// One ffmpeg-made file per extension, made once for all tests.
const std::map<std::string, std::vector<uint8_t>>& sampleFiles()
{
    // The lambda runs on the first call only, so ffmpeg makes each file once and later calls share
    // the map. Without ffmpeg the map stays empty, and a failed recipe leaves out just its own
    // key; both end as skipped tests.
    static const std::map<std::string, std::vector<uint8_t>> files = [] {
        std::map<std::string, std::vector<uint8_t>> made;
        if (!haveTool("ffmpeg")) return made;
        ScratchDir dir;
        const std::vector<std::pair<std::string, std::vector<std::string>>> recipes = {
            {"PNG", {"-frames:v", "1"}},
            {"GIF", {"-frames:v", "4"}},
            {"BMP", {"-frames:v", "1"}},
            {"ICO", {"-frames:v", "1", "-c:v", "png", "-pix_fmt", "rgba"}},
        };
        for (const auto& [extension, options] : recipes) {
            const std::string output = dir.file("sample." + extension);
            std::vector<std::string> argv = {"ffmpeg", "-v",    "error", "-y",
                                             "-f",     "lavfi", "-i",    "testsrc=size=96x64:rate=10"};
            argv.insert(argv.end(), options.begin(), options.end());
            // ffmpeg applies options to the next file named, so these follow the input and the
            // output path must come last.
            argv.insert(argv.end(), {"-threads", "1", output});
            std::string errors;
            if (runCommand(argv, &errors).status == 0) made[extension] = readFile(output);
        }
        return made;
    }();
    return files;
}

// The parameter is the extension: it picks the sample, is the extension expected in the find, and
// selects the damage list. All three must use the same spelling.
class ImagePluginTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        library_ = ::dlopen(LKSP_IMAGE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        // A fatal failure here leaves SetUp and skips the test body, but TearDown still runs,
        // which is why it checks the handle for null.
        ASSERT_NE(library_, nullptr) << ::dlerror();
        auto get = reinterpret_cast<GetPluginInstanceFunction>(::dlsym(library_, kGetPluginInstanceSymbol));
        ASSERT_NE(get, nullptr);
        plugin_ = get();
        ASSERT_NE(plugin_, nullptr);
        // The same name goes to handCard later. This call also starts a new search, which is what
        // ends an earlier cancel.
        plugin_->setDriveLetter(kDrive);
    }

    void TearDown() override
    {
        // The plug-in's code lives in the library, so plugin_ must not be used after this.
        if (library_) ::dlclose(library_);
    }

    // Returns a reference, so the missing case needs the member empty_ rather than a temporary.
    // Tests must check for empty before they use the bytes.
    const std::vector<uint8_t>& sample()
    {
        const auto found = sampleFiles().find(GetParam());
        if (found == sampleFiles().end()) return empty_;
        return found->second;
    }

    // A card of random bytes with `file` written at kFileLba and `sectorsAfter`
    // sectors of random bytes after it.
    void placeOnCard(const std::vector<uint8_t>& file, uint64_t sectorsAfter = 64)
    {
        // Rounded up to whole sectors: 1000 bytes take 2, giving a card of 8 + 2 + 64 = 74 sectors
        // and lastLba_ 73. The rest of the file's last sector keeps its random bytes, so the size
        // can't be taken from sector bounds.
        const uint64_t fileSectors = (file.size() + kSector - 1) / kSector;
        std::vector<uint8_t> image = randomBytes((kFileLba + fileSectors + sectorsAfter) * kSector, 7);
        std::copy(file.begin(), file.end(), image.begin() + kFileLba * kSector);
        lastLba_ = image.size() / kSector - 1;
        // Copied before the image is moved into the device, because checkHeader and the
        // removed-card test still need the bytes.
        card_ = image;
        PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(std::move(image)), kDrive);
    }

    int checkHeader() { return plugin_->checkFileHeader(card_.data() + kFileLba * kSector, kSector); }

    // The analysis of a hit at kFileLba over the range up to `endLba`.
    std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(uint64_t endLba, int* result)
    {
        return PluginTesting::analyze(*plugin_, kFileLba, endLba, lastLba_, result);
    }

    void* library_ = nullptr;
    FileRescuePluginInterface* plugin_ = nullptr;
    std::vector<uint8_t> card_;
    uint64_t lastLba_ = 0;
    const std::vector<uint8_t> empty_{};
};

// GTEST_SKIP returns from the function it stands in, so this works in a test body but not in a
// helper. The closing static_assert takes the caller's semicolon.
#define REQUIRE_SAMPLE()                                                            \
    if (sample().empty()) GTEST_SKIP() << "ffmpeg could not make a " << GetParam(); \
    static_assert(true)

TEST_P(ImagePluginTest, FindsTheWholeFileFollowedByRandomBytes)
{
    REQUIRE_SAMPLE();
    placeOnCard(sample());
    EXPECT_EQ(checkHeader(), 1);
    int result = 0;
    const auto find = analyze(lastLba_, &result);
    ASSERT_EQ(result, 1);
    EXPECT_EQ(find->fileSize, sample().size());
    EXPECT_EQ(find->startLBA, kFileLba);
    EXPECT_EQ(find->byteOffset, 0u);
    // endLBA is the last sector used, not the one after it: 1024 bytes end on LBA 9, 1025 bytes on
    // LBA 10.
    EXPECT_EQ(find->endLBA, kFileLba + (sample().size() - 1) / kSector);
    EXPECT_STREQ(find->extension, GetParam().c_str());
    EXPECT_EQ(find->restoreByPlugin, 0u);
}

// A file larger than the range handed over (the next hit comes first, or the
// medium ends) is not described past the range.
TEST_P(ImagePluginTest, NeverReachesPastTheRange)
{
    REQUIRE_SAMPLE();
    const uint64_t fileSectors = (sample().size() + kSector - 1) / kSector;
    // With a single sector, the second range below would end at LBA 7, before the file starts.
    ASSERT_GE(fileSectors, 2u);
    for (const uint64_t sectorsAfter : {uint64_t{0}, uint64_t{64}}) {
        placeOnCard(sample(), sectorsAfter);
        // One range holds the first sector only, the other stops one sector short: a file of 5
        // sectors is tried with ends 8 and 11 though it ends on 12. Finding nothing is accepted as
        // well.
        for (const uint64_t endLba : {kFileLba, kFileLba + fileSectors - 2}) {
            int result = 0;
            const auto find = analyze(endLba, &result);
            if (result == 1) {
                EXPECT_LE(find->endLBA, endLba);
                EXPECT_LE(find->fileSize, (endLba - kFileLba + 1) * kSector);
            }
        }
    }
}

// The file cut short on the card, random bytes where its end should be: no
// size past the range, and none longer than the bytes that are there.
TEST_P(ImagePluginTest, FileCutShortIsNotTakenWhole)
{
    REQUIRE_SAMPLE();
    std::vector<uint8_t> cut(sample().begin(), sample().begin() + static_cast<std::ptrdiff_t>(sample().size() / 2));
    // No sectors follow, so the card ends in the sector where the file was cut.
    placeOnCard(cut, 0);
    int result = 0;
    const auto find = analyze(lastLba_, &result);
    if (result == 1) {
        EXPECT_LE(find->endLBA, lastLba_);
        EXPECT_NE(find->fileSize, sample().size());
    }
}

TEST_P(ImagePluginTest, CancelledAnalysisFindsNothingUntilTheNextSearch)
{
    REQUIRE_SAMPLE();
    placeOnCard(sample());
    plugin_->cancel();
    // Starts at the value not expected, so the 0 checked below has to come from the analysis.
    int result = 1;
    analyze(lastLba_, &result);
    EXPECT_EQ(result, 0);
    // The card is not handed over again: the new search alone must make the same hit succeed.
    plugin_->setDriveLetter(kDrive);
    analyze(lastLba_, &result);
    EXPECT_EQ(result, 1);
}

// A card removed under the analysis ends that find, not the search.
TEST_P(ImagePluginTest, RemovedCardGivesNothing)
{
    REQUIRE_SAMPLE();
    placeOnCard(sample());
    auto device = std::make_shared<FaultSectorDevice>(card_);
    device->removeAfterReads(0);
    // Replaces the working device that placeOnCard handed over.
    PluginTesting::handCard(*plugin_, device, kDrive);
    int result = 1;
    EXPECT_NO_THROW(analyze(lastLba_, &result));
    EXPECT_EQ(result, 0);
}

// With a FAT: the file spread over non-adjacent candidate clusters; the
// chain handed back holds just the clusters the file needs.
TEST_P(ImagePluginTest, FollowsTheCandidateClusters)
{
    REQUIRE_SAMPLE();
    constexpr uint32_t kSectorsPerCluster = 2;
    constexpr uint64_t kClusterBytes = kSectorsPerCluster * kSector;
    constexpr uint64_t kDataStart = 4;
    const uint64_t needed = (sample().size() + kClusterBytes - 1) / kClusterBytes;
    // Cluster n lies at kDataStart + (n - 2) * 2; the file takes every second cluster from 3.
    std::vector<uint32_t> candidates;
    // Gives 3, 5, 7 and so on, with three clusters more than the file needs, which the plug-in
    // must drop from the chain.
    for (uint32_t i = 0; i < needed + 3; ++i) candidates.push_back(3 + 2 * i);
    std::vector<uint8_t> image = randomBytes((kDataStart + (candidates.back() + 2) * kSectorsPerCluster) * kSector, 9);
    for (uint64_t i = 0; i < needed; ++i) {
        const uint64_t from = i * kClusterBytes;
        // The last piece may be shorter than a cluster: 2500 bytes are copied as 1024, 1024 and
        // 452.
        const uint64_t length = std::min<uint64_t>(kClusterBytes, sample().size() - from);
        // Cluster 5 starts at sector 4 + 3 * 2 = 10. The clusters skipped keep random bytes, so
        // reading straight on from the first one gives a broken file.
        const uint64_t to = (kDataStart + (candidates[i] - 2) * kSectorsPerCluster) * kSector;
        std::copy_n(sample().begin() + static_cast<std::ptrdiff_t>(from), length,
                    image.begin() + static_cast<std::ptrdiff_t>(to));
    }
    const uint64_t lastLba = image.size() / kSector - 1;
    PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(std::move(image)), kDrive);

    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    // A copy, because the plug-in changes this list and the original is needed for the comparison
    // at the end.
    find->clusterList = std::make_shared<std::vector<uint32_t>>(candidates);
    find->fatTableInfo = std::make_shared<FATTableInfo>(FATDataListPtr{}, kDataStart, kSectorsPerCluster, kSector);
    // Must be the sector where the loop put the first piece: LBA 6 for cluster 3.
    find->startLBA = find->fatTableInfo->convertClusterToLBA(candidates.front());
    find->lastLBA = lastLba;
    find->bytesPerSector = kSector;
    FileFormatClusterInfoList finds{find};
    ASSERT_EQ(plugin_->analyzeFileFormatCluster(finds), 1);
    EXPECT_EQ(find->fileSize, sample().size());
    EXPECT_STREQ(find->extension, GetParam().c_str());
    EXPECT_EQ(*find->clusterList,
              std::vector<uint32_t>(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(needed)));
}

// The caller must make sure four bytes exist at the offset. Each byte is widened before the shift,
// as a high byte of 0x80 or more would overflow a signed int.
uint32_t readU32le(const std::vector<uint8_t>& file, size_t at)
{
    return uint32_t{file[at]} | uint32_t{file[at + 1]} << 8 | uint32_t{file[at + 2]} << 16 |
           uint32_t{file[at + 3]} << 24;
}

void writeU32le(std::vector<uint8_t>& file, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// PNG stores its lengths with the high byte first, unlike BMP and ICO: 0x7FFFFFF0 is written as 7F
// FF FF F0.
void writeU32be(std::vector<uint8_t>& file, size_t at, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

struct Damage {
    const char* what;
    // A plain function pointer, so the lambdas can't capture; they can still use the constexpr
    // offsets by value.
    void (*apply)(std::vector<uint8_t>& file);
};

// Damage in the structure of a file: the header check refuses it, or the
// analysis finds nothing; never a size from a broken walk.
TEST_P(ImagePluginTest, DamagedStructureGivesNothing)
{
    REQUIRE_SAMPLE();
    // A chunk is length, type, data and checksum, so IHDR takes 4 + 4 + 13 + 4 bytes. The second
    // chunk's length is at 33 and its type at 37.
    constexpr size_t kPngSecondChunk = 33;  // signature 8, IHDR 25
    constexpr size_t kIcoFirstEntry = 6;
    // Each entry breaks one field. IEND's type starts 8 bytes before the end, ahead of its
    // checksum. BMP keeps the file size at 2 and the pixel offset at 10. An ICO entry holds the
    // image size at +8 and its offset at +12; offset 8 falls inside the directory, which is at
    // least 6 + 16 bytes long.
    const std::map<std::string, std::vector<Damage>> damages = {
        {"PNG",
         {{"second chunk type not a letter", [](auto& f) { f[kPngSecondChunk + 4] = 0x01; }},
          {"second chunk length past the card", [](auto& f) { writeU32be(f, kPngSecondChunk, 0x7FFFFFF0); }},
          {"no IEND", [](auto& f) { std::memcpy(f.data() + f.size() - 8, "IDAT", 4); }}}},
        {"GIF", {{"no trailer", [](auto& f) { f.back() = 0x00; }}}},
        {"BMP",
         {{"file size below the pixel data", [](auto& f) { writeU32le(f, 2, readU32le(f, 10) + 4); }},
          {"pixel data past the file size", [](auto& f) { writeU32le(f, 10, readU32le(f, 2)); }},
          {"file size past the card", [](auto& f) { writeU32le(f, 2, 0x7FFFFFF0); }}}},
        {"ICO",
         {{"image past the card", [](auto& f) { writeU32le(f, kIcoFirstEntry + 8, 0x7FFFFFF0); }},
          {"image offset inside the directory", [](auto& f) { writeU32le(f, kIcoFirstEntry + 12, 8); }},
          {"image offset not at an image",
           [](auto& f) { writeU32le(f, kIcoFirstEntry + 12, readU32le(f, kIcoFirstEntry + 12) + 1); }}}},
    };
    // at() throws for a missing key, so a format added to the suite needs its own list here.
    for (const Damage& damage : damages.at(GetParam())) {
        SCOPED_TRACE(damage.what);
        // A fresh copy each time, so damage doesn't add up from one case to the next.
        std::vector<uint8_t> file = sample();
        damage.apply(file);
        placeOnCard(file);
        if (checkHeader() == 0) continue;
        int result = 1;
        analyze(lastLba_, &result);
        EXPECT_EQ(result, 0);
    }
}

// The second lambda names each case after its format, so parameters may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ImagePluginTest, ::testing::Values("PNG", "GIF", "BMP", "ICO"),
                         [](const auto& info) { return info.param; });

// Random sectors are not taken for the start of an image.
TEST(ImagePluginHeader, RandomSectorsAreNotImages)
{
    void* library = ::dlopen(LKSP_IMAGE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto get = reinterpret_cast<GetPluginInstanceFunction>(::dlsym(library, kGetPluginInstanceSymbol));
    ASSERT_NE(get, nullptr);
    FileRescuePluginInterface* plugin = get();
    const std::vector<uint8_t> noise = randomBytes(size_t{4096} * kSector, 11);
    int hits = 0;
    // Adds up the return values, 1 for a claimed sector and 0 otherwise, over 4096 separate
    // sectors.
    for (size_t at = 0; at < noise.size(); at += kSector) hits += plugin->checkFileHeader(noise.data() + at, kSector);
    EXPECT_EQ(hits, 0);
    EXPECT_EQ(plugin->checkFileHeader(nullptr, kSector), 0);
    ::dlclose(library);
}
}  // namespace
