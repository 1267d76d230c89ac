// The TIFF plug-in on TIFFs written by ffmpeg and on small raw-like files
// built with each maker's structures, placed between random sectors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugintesting.h"
#include "rawsamples.h"

namespace {
using namespace PluginTesting;
constexpr uint64_t kLead = 5;
constexpr uint64_t kTail = 24;
const char* const kDrive = "tiff-plugin-card";

class TiffPluginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        plugin_ = new LoadedPlugin(LKSP_TIFF_PLUGIN);
        jpeg_ = makeWithFfmpeg("testsrc=size=160x120", {"-frames:v", "1"}, "preview.jpg");
    }
    static void TearDownTestSuite() { delete plugin_; }
    void SetUp() override
    {
        ASSERT_NE(plugin_->get(), nullptr);
        ASSERT_FALSE(jpeg_.empty()) << "ffmpeg could not make a JPEG";
        (*plugin_)->setDriveLetter(kDrive);
    }

    // Random sectors, the file at kLead, random sectors after it; the last LBA.
    static uint64_t placeOnCard(const Bytes& file)
    {
        Bytes image = randomBytes((kLead + sectorsOf(file.size()) + kTail) * kSector, 3);
        std::copy(file.begin(), file.end(), image.begin() + kLead * kSector);
        installCard(*plugin_->get(), image, kDrive);
        return image.size() / kSector - 1;
    }

    static std::shared_ptr<LK_FILE_FORMAT_INFO> analyzeTo(uint64_t endLba, uint64_t lastLba)
    {
        return analyze(*plugin_->get(), kLead, endLba, lastLba);
    }

    static inline LoadedPlugin* plugin_ = nullptr;
    static inline Bytes jpeg_;
};

TEST_F(TiffPluginTest, FfmpegTiffsAreMeasuredExactly)
{
    for (const char* compression : {"raw", "packbits", "lzw", "deflate"}) {
        SCOPED_TRACE(compression);
        const Bytes file =
            makeWithFfmpeg("testsrc=size=320x240", {"-frames:v", "1", "-compression_algo", compression}, "picture.tif");
        ASSERT_GT(file.size(), kSector);
        const uint64_t last = placeOnCard(file);
        EXPECT_EQ((*plugin_)->checkFileHeader(file.data(), kSector), 1);
        const auto find = analyzeTo(last, last);
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(find->fileSize, file.size());
        EXPECT_STREQ(find->extension, "TIF");
        EXPECT_EQ(find->endLBA, kLead + sectorsOf(file.size()) - 1);
        EXPECT_EQ(find->restoreByPlugin, 0u);
    }
}

struct RawCase {
    const char* name;
    std::function<Bytes(const Bytes& jpeg)> make;
    const char* extension;
};

// Each file ends with the structure its case is about: a maker note's
// preview (NEF), the raw strip of the fourth IFD (CR2), the last of four
// tiles listed out of order in a sub-IFD (Sony), a strip (DNG), an old-style
// JPEG thumbnail in the second IFD (TIF).
TEST_F(TiffPluginTest, RawLikeFilesGetTheirTrueSizeAndExtension)
{
    const std::vector<RawCase> cases = {
        {"NEF, big-endian, Nikon maker note", RawSamples::nef, "NEF"},
        {"CR2, four IFDs", RawSamples::cr2, "CR2"},
        {"ARW", [](const Bytes& jpeg) { return RawSamples::sony("ILCE-7M3", jpeg); }, "ARW"},
        {"SR2", [](const Bytes& jpeg) { return RawSamples::sony("DSC-R1", jpeg); }, "SR2"},
        {"SRF", [](const Bytes& jpeg) { return RawSamples::sony("DSC-F828", jpeg); }, "SRF"},
        {"DNG from a Nikon camera", [](const Bytes&) { return RawSamples::dng(); }, "TIF"},
        {"TIF with JPEG thumbnail", RawSamples::tifWithThumbnail, "TIF"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = c.make(jpeg_);
        const uint64_t last = placeOnCard(file);
        EXPECT_EQ((*plugin_)->checkFileHeader(file.data(), kSector), 1);
        const auto find = analyzeTo(last, last);
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(find->fileSize, file.size());
        EXPECT_STREQ(find->extension, c.extension);
    }
}

uint32_t readU32(const Bytes& file, size_t at, bool big)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{file[at + i]} << (big ? 8 * (3 - i) : 8 * i);
    return value;
}

void writeU32(Bytes& file, size_t at, uint32_t value, bool big)
{
    for (size_t i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(value >> (big ? 8 * (3 - i) : 8 * i));
}

// The position of the value field of `tag` in the IFD at `ifd`.
size_t valueFieldOf(const Bytes& file, size_t ifd, uint16_t tag, bool big)
{
    const size_t count = big ? (file[ifd] << 8 | file[ifd + 1]) : (file[ifd + 1] << 8 | file[ifd]);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        const uint16_t entryTag =
            static_cast<uint16_t>(big ? file[entry] << 8 | file[entry + 1] : file[entry + 1] << 8 | file[entry]);
        if (entryTag == tag) return entry + 8;
    }
    ADD_FAILURE() << "no tag " << tag;
    return 0;
}

enum class Outcome { Whole, Nothing };

struct Damage {
    const char* what;
    std::function<void(Bytes& file, size_t ifd0, bool big)> apply;
    Outcome outcome;
};

// Damaged directories and offsets in a Sony-shaped file (little-endian) and
// a Nikon-shaped one (big-endian): loops end, counts and offsets read from
// the file are bounded, and data that must be there but lies past the range
// gives nothing.
TEST_F(TiffPluginTest, DamagedStructuresAreBounded)
{
    const std::vector<Damage> damages = {
        {"IFD0 names itself as the next IFD",
         [](Bytes& f, size_t ifd0, bool big) {
             const size_t count = big ? (f[ifd0] << 8 | f[ifd0 + 1]) : (f[ifd0 + 1] << 8 | f[ifd0]);
             writeU32(f, ifd0 + 2 + 12 * count, static_cast<uint32_t>(ifd0), big);
         },
         Outcome::Whole},
        {"sub-IFD list points back at IFD0",
         [](Bytes& f, size_t ifd0, bool big) {
             writeU32(f, valueFieldOf(f, ifd0, 330, big), static_cast<uint32_t>(ifd0), big);
         },
         Outcome::Whole},
        {"strip offset far past the card",
         [](Bytes& f, size_t ifd0, bool big) { writeU32(f, valueFieldOf(f, ifd0, 273, big), 0xFFFFFF00u, big); },
         Outcome::Nothing},
        {"strip count of four billion values",
         [](Bytes& f, size_t ifd0, bool big) { writeU32(f, valueFieldOf(f, ifd0, 273, big) - 4, 0xFFFFFFFFu, big); },
         Outcome::Whole},
        {"EXIF IFD past the card",
         [](Bytes& f, size_t ifd0, bool big) { writeU32(f, valueFieldOf(f, ifd0, 34665, big), 0x7FFFFFF0u, big); },
         Outcome::Nothing},
        {"first IFD past the card", [](Bytes& f, size_t, bool big) { writeU32(f, 4, 0xFFFFFFF0u, big); },
         Outcome::Nothing},
        {"first IFD with entry count 0", [](Bytes& f, size_t ifd0, bool) { f[ifd0] = f[ifd0 + 1] = 0; },
         Outcome::Nothing},
    };
    const std::vector<std::pair<const char*, Bytes>> files = {{"Sony", RawSamples::sony("ILCE-7M3", jpeg_)},
                                                              {"Nikon", RawSamples::nef(jpeg_)}};
    for (const auto& [maker, original] : files) {
        const bool big = original[0] == 'M';
        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(maker) + ": " + damage.what);
            Bytes file = original;
            const size_t ifd0 = readU32(file, 4, big);
            damage.apply(file, ifd0, big);
            const uint64_t last = placeOnCard(file);
            const auto find = analyzeTo(last, last);
            if (damage.outcome == Outcome::Nothing) {
                EXPECT_EQ(find, nullptr);
            } else {
                ASSERT_NE(find, nullptr);
                EXPECT_LE(find->fileSize, original.size());
                EXPECT_GE(find->fileSize, original.size() - 12000);  // at most the raw data lost
            }
        }
    }
}

// A range that ends inside the file: nothing when required data lies past
// it, never a size past the range.
TEST_F(TiffPluginTest, ARangeEndingInsideTheFileNeverReachesPastIt)
{
    for (const Bytes& file : {RawSamples::nef(jpeg_), RawSamples::cr2(jpeg_), RawSamples::sony("ILCE-7M3", jpeg_)}) {
        const uint64_t last = placeOnCard(file);
        const uint64_t fileSectors = sectorsOf(file.size());
        for (const uint64_t keep : {uint64_t{1}, fileSectors / 2, fileSectors - 1}) {
            SCOPED_TRACE(keep);
            const auto find = analyzeTo(kLead + keep - 1, last);
            if (find) {
                EXPECT_LE(find->fileSize, keep * kSector);
                EXPECT_LE(find->endLBA, kLead + keep - 1);
            }
        }
        // The CR2's and the Sony file's raw data end the file: cut, they give nothing.
        if (file[8] == 'C' || file[0] == 'I') {
            EXPECT_EQ(analyzeTo(kLead + fileSectors - 2, last), nullptr);
        }
    }
}

TEST_F(TiffPluginTest, HeaderCheckWantsAByteOrderAndASoundFirstDirectory)
{
    const Bytes nef = RawSamples::nef(jpeg_);
    EXPECT_EQ((*plugin_)->checkFileHeader(nef.data(), kSector), 1);
    struct HeaderCase {
        const char* what;
        Bytes sector;
    };
    // Three entries of type SHORT, tags 1, 2 and ImageWidth (256).
    Bytes imageIfd(kSector, 0);
    const Bytes start{'I', 'I', 42, 0, 8, 0, 0, 0, 3, 0};
    std::copy(start.begin(), start.end(), imageIfd.begin());
    for (const auto& [entry, tag] : {std::pair{0, 1}, std::pair{1, 2}, std::pair{2, 256}}) {
        imageIfd[10 + 12 * entry] = static_cast<uint8_t>(tag);
        imageIfd[10 + 12 * entry + 1] = static_cast<uint8_t>(tag >> 8);
        imageIfd[10 + 12 * entry + 2] = 3;
    }
    Bytes makerNote = imageIfd;  // tags 1, 2 and 17, as in a Nikon maker note's own header
    makerNote[10 + 12 * 2] = 17;
    makerNote[10 + 12 * 2 + 1] = 0;
    Bytes unknownTypes = imageIfd;
    for (size_t entry = 0; entry < 3; ++entry) unknownTypes[10 + 12 * entry + 2] = 0x77;
    Bytes noEntries = imageIfd;
    noEntries[8] = 0;
    Bytes headerOnly = imageIfd;
    headerOnly[4] = 4;  // first IFD inside the header
    for (const HeaderCase& c : std::vector<HeaderCase>{{"a maker note's own header", makerNote},
                                                       {"entries of unknown types", unknownTypes},
                                                       {"no entries", noEntries},
                                                       {"first IFD inside the header", headerOnly},
                                                       {"random bytes", randomBytes(kSector, 5)}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((*plugin_)->checkFileHeader(c.sector.data(), kSector), 0);
    }
    EXPECT_EQ((*plugin_)->checkFileHeader(imageIfd.data(), kSector), 1);
    EXPECT_EQ((*plugin_)->checkFileHeader(nullptr, kSector), 0);
}
}  // namespace
