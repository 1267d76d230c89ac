// The audio plug-in (AVI, WAV, MIDI, MP3) over card images in memory: real
// files made by ffmpeg where it can write them, MIDI built by hand, each
// placed at a sector boundary between random bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
constexpr uint32_t kSector = 512;
constexpr uint64_t kLeadSectors = 7;
constexpr uint64_t kTailSectors = 40;

using PluginTesting::makeMidi;
using PluginTesting::randomBytes;
using PluginTesting::readFile;

void putLE32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Files made once per test program.
struct Samples {
    std::vector<uint8_t> wav, avi, mp3, mp3Bare, mp2, midi;
};

const Samples& samples()
{
    static const Samples made = [] {
        Samples s;
        ScratchDir scratch;
        auto make = [&](const std::vector<std::string>& args, const std::string& name) {
            std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"-threads", "1", scratch.file(name)});
            std::string errors;
            if (runCommand(argv, &errors).status != 0) return std::vector<uint8_t>{};
            return readFile(scratch.file(name));
        };
        const std::vector<std::string> tone{"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
        s.wav = make({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "pcm_s16le"}, "a.wav");
        s.avi = make({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                      "sine=duration=1", "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-shortest"},
                     "a.avi");
        std::vector<std::string> mp3 = tone;
        mp3.insert(mp3.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-metadata", "title=Larkspan tone"});
        s.mp3 = make(mp3, "a.mp3");
        std::vector<std::string> bare = tone;
        bare.insert(bare.end(), {"-c:a", "libmp3lame", "-b:a", "64k", "-id3v2_version", "0", "-write_xing", "0"});
        s.mp3Bare = make(bare, "b.mp3");
        std::vector<std::string> mp2 = tone;
        // Two frames of 128 kbit/s start in one sector: without a bit
        // reservoir to check, a bare Layer II start needs its second header.
        mp2.insert(mp2.end(), {"-c:a", "mp2", "-b:a", "128k", "-f", "mp2"});
        s.mp2 = make(mp2, "c.mp2");
        s.midi = makeMidi(3);
        return s;
    }();
    return made;
}

class AudioPluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        library_ = dlopen(LKSP_AUDIO_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        auto entry = reinterpret_cast<GetPluginInstanceFunction>(dlsym(library_, kGetPluginInstanceSymbol));
        ASSERT_NE(entry, nullptr);
        plugin_ = entry();
        ASSERT_NE(plugin_, nullptr);
        plugin_->setDriveLetter("audio-card");
    }

    void TearDown() override
    {
        if (library_) dlclose(library_);
    }

    // Random sectors, the file at a sector boundary, random sectors after it;
    // returns the file's LBA.
    uint64_t placeOnCard(const std::vector<uint8_t>& file, uint32_t seed = 1)
    {
        std::vector<uint8_t> image = randomBytes(kLeadSectors * kSector, seed);
        image.insert(image.end(), file.begin(), file.end());
        const std::vector<uint8_t> tail = randomBytes(kTailSectors * kSector - file.size() % kSector, seed + 1);
        image.insert(image.end(), tail.begin(), tail.end());
        lastLBA_ = image.size() / kSector - 1;
        image_ = image;
        PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(image), "audio-card");
        return kLeadSectors;
    }

    int headerAt(uint64_t lba) const { return plugin_->checkFileHeader(image_.data() + lba * kSector, kSector); }

    // The find for a header hit at `lba` with the range ending at `endLBA`.
    std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(uint64_t lba, uint64_t endLBA, int* result = nullptr)
    {
        return PluginTesting::analyze(*plugin_, lba, endLBA, lastLBA_, result);
    }

    // The file placed on the card: its first sector is claimed, and the
    // find has the file's size and `extension`; null (with a failure) when not.
    std::shared_ptr<LK_FILE_FORMAT_INFO> findOnCard(const std::vector<uint8_t>& file, const char* extension)
    {
        if (file.size() <= 2 * kSector) {
            ADD_FAILURE() << "ffmpeg could not make the file";
            return nullptr;
        }
        const uint64_t lba = placeOnCard(file);
        EXPECT_EQ(headerAt(lba), 1);
        auto find = analyze(lba, lastLBA_);
        EXPECT_NE(find, nullptr);
        if (!find) return nullptr;
        EXPECT_EQ(find->fileSize, file.size());
        EXPECT_STREQ(find->extension, extension);
        return find;
    }

    FileRescuePluginInterface* plugin_ = nullptr;
    uint64_t lastLBA_ = 0;
    std::vector<uint8_t> image_;

private:
    void* library_ = nullptr;
};

struct KindCase {
    const char* name;
    std::vector<uint8_t> Samples::*file;
    const char* extension;
};

const KindCase kKinds[] = {
    {"wav", &Samples::wav, "WAV"},          {"avi", &Samples::avi, "AVI"}, {"mp3", &Samples::mp3, "MP3"},
    {"bare mp3", &Samples::mp3Bare, "MP3"}, {"mp2", &Samples::mp2, "MP3"}, {"midi", &Samples::midi, "MID"},
};

TEST_F(AudioPluginTest, FindsEachKindWithItsTrueSize)
{
    for (const KindCase& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t>& file = samples().*kind.file;
        const auto find = findOnCard(file, kind.extension);
        ASSERT_NE(find, nullptr);
        const uint64_t lba = kLeadSectors;
        EXPECT_EQ(find->startLBA, lba);
        EXPECT_EQ(find->byteOffset, 0u);
        EXPECT_EQ(find->endLBA, lba + (file.size() - 1) / kSector);
        EXPECT_EQ(find->restoreByPlugin, 0u);
    }
}

// MP3 files as encoders write them: with and without an ID3v2 tag and an
// information frame, constant and variable bit rates, MPEG-1 at 32, 44.1
// and 48 kHz, MPEG-2 at 22.05 kHz and MPEG-2.5 at 11.025 kHz, frames from
// far smaller to far larger than a sector. Each one's first sector starts a
// file, and the file is measured whole.
TEST_F(AudioPluginTest, FindsMp3FilesAsEncodersWriteThem)
{
    const std::vector<std::string> untagged{"-id3v2_version", "0"};
    const std::vector<std::string> bare{"-id3v2_version", "0", "-write_xing", "0"};
    struct Mp3Case {
        const char* name;
        std::vector<std::string> rateAndBits;
        const std::vector<std::string>* tags;  // null: ffmpeg's ID3v2 tag
    };
    const Mp3Case cases[] = {
        {"44.1 kHz 128k tagged", {"-ar", "44100", "-b:a", "128k"}, nullptr},
        {"32 kHz 320k untagged", {"-ar", "32000", "-b:a", "320k"}, &untagged},
        {"32 kHz 32k bare", {"-ar", "32000", "-b:a", "32k"}, &bare},
        {"48 kHz VBR bare", {"-ar", "48000", "-q:a", "2"}, &bare},
        {"48 kHz 320k bare", {"-ar", "48000", "-b:a", "320k"}, &bare},
        {"44.1 kHz VBR untagged", {"-ar", "44100", "-q:a", "7"}, &untagged},
        {"22.05 kHz 64k bare", {"-ar", "22050", "-b:a", "64k"}, &bare},
        {"22.05 kHz VBR tagged", {"-ar", "22050", "-q:a", "4"}, nullptr},
        {"11.025 kHz 16k bare", {"-ar", "11025", "-b:a", "16k"}, &bare},
    };
    for (const Mp3Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = c.rateAndBits;
        options.insert(options.end(), {"-c:a", "libmp3lame"});
        if (c.tags) options.insert(options.end(), c.tags->begin(), c.tags->end());
        findOnCard(PluginTesting::makeWithFfmpeg("anoisesrc=d=3:a=0.3", options, "case.mp3"), "MP3");
    }
}

// A writer that cannot seek back leaves the RIFF size 0; a damaged one may
// leave it larger than the card: the chunks then give the size.
TEST_F(AudioPluginTest, RiffSizeZeroOrTooLargeIsMeasuredByItsChunks)
{
    for (const KindCase& kind : {kKinds[0], kKinds[1]}) {
        for (uint32_t declared : {0u, 0xFFFFFFF0u}) {
            SCOPED_TRACE(std::string(kind.name) + " size " + std::to_string(declared));
            std::vector<uint8_t> file = samples().*kind.file;
            putLE32(file.data() + 4, declared);
            const uint64_t lba = placeOnCard(file);
            const auto find = analyze(lba, lastLBA_);
            ASSERT_NE(find, nullptr);
            EXPECT_EQ(find->fileSize, file.size());
        }
    }
}

// Written to a pipe, as by a recorder that never finished: ffmpeg leaves
// the RIFF size and the open chunk's size (WAV "data", AVI "LIST movi")
// unfinished. The file is the longest valid prefix: the WAV samples to the
// range's end in whole sample frames, the AVI "movi" chunks that are whole.
TEST_F(AudioPluginTest, UnfinishedRiffGivesItsLongestValidPrefix)
{
    const auto piped = [](const std::vector<std::string>& input, const char* format) {
        std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i"};
        argv.insert(argv.end(), input.begin(), input.end());
        argv.insert(argv.end(), {"-threads", "1", "-f", format, "pipe:1"});
        std::string errors;
        const CommandResult made = runCommand(argv, &errors);
        return std::vector<uint8_t>(made.output.begin(), made.output.end());
    };
    const std::vector<uint8_t> wav = piped({"sine=frequency=440:duration=1", "-c:a", "pcm_s16le"}, "wav");
    const std::vector<uint8_t> avi = piped({"testsrc=size=160x120:rate=10:duration=1", "-c:v", "mjpeg"}, "avi");
    ASSERT_GT(wav.size(), 2 * kSector);
    ASSERT_GT(avi.size(), 4 * kSector);
    ASSERT_EQ(std::string(wav.begin() + 4, wav.begin() + 8), "\xff\xff\xff\xff") << "not an unfinished RIFF";

    const auto dataAt = static_cast<uint64_t>(
        std::search(wav.begin(), wav.end(), std::begin("data"), std::end("data") - 1) - wav.begin());
    uint64_t lba = placeOnCard(wav);
    auto find = analyze(lba, lastLBA_);
    ASSERT_NE(find, nullptr);
    const uint64_t rangeBytes = (lastLBA_ - lba + 1) * kSector;
    const uint64_t frameAlign = 2;  // 16-bit mono
    EXPECT_EQ(find->fileSize, dataAt + 8 + (rangeBytes - dataAt - 8) / frameAlign * frameAlign);
    EXPECT_STREQ(find->extension, "WAV");

    lba = placeOnCard(avi);
    find = analyze(lba, lastLBA_);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->fileSize, avi.size());
    EXPECT_STREQ(find->extension, "AVI");

    // Cut inside the movi list: the chunks before the cut.
    const uint64_t endLBA = lba + avi.size() / 2 / kSector;
    find = analyze(lba, endLBA);
    ASSERT_NE(find, nullptr);
    EXPECT_LE(find->fileSize, (endLBA - lba + 1) * kSector);
    EXPECT_GT(find->fileSize, (endLBA - lba + 1) * kSector - 16 * 1024);  // at most one frame's chunk lost
}

// A finished WAV or AVI whose range ends inside its samples or frames (the
// next file's header, a bad sector, the card's end) gives what it holds up
// to there: the whole sample frames of "data", the whole chunks of "movi".
TEST_F(AudioPluginTest, FinishedRiffCutShortGivesItsLongestValidPrefix)
{
    for (const KindCase& kind : {kKinds[0], kKinds[1]}) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t>& file = samples().*kind.file;
        const uint64_t lba = placeOnCard(file);
        const uint64_t rangeSectors = file.size() / 2 / kSector;
        const auto find = analyze(lba, lba + rangeSectors - 1);
        ASSERT_NE(find, nullptr);
        EXPECT_LE(find->fileSize, rangeSectors * kSector);
        EXPECT_GT(find->fileSize, rangeSectors * kSector - 16 * 1024);  // at most one frame's chunk left out
    }
}

// Cut short by the range, or overwritten in the middle: the longest whole
// prefix or nothing, and never a byte past the range handed over.
TEST_F(AudioPluginTest, DamagedFilesStayInsideTheirRange)
{
    for (const KindCase& kind : kKinds) {
        const std::vector<uint8_t>& original = samples().*kind.file;
        ASSERT_GT(original.size(), 2 * kSector) << kind.name << ": ffmpeg could not make the file";
        for (int damage = 0; damage < 2; ++damage) {
            SCOPED_TRACE(std::string(kind.name) + (damage ? " overwritten" : " cut"));
            std::vector<uint8_t> file = original;
            uint64_t rangeSectors = (file.size() + kSector - 1) / kSector + kTailSectors - 1;
            if (damage == 0) {
                rangeSectors = file.size() / 2 / kSector;
            } else {
                const std::vector<uint8_t> noise = randomBytes(file.size() / 4, 99);
                std::copy(noise.begin(), noise.end(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 3));
            }
            const uint64_t lba = placeOnCard(file, 5);
            const uint64_t endLBA = lba + rangeSectors - 1;
            const auto find = analyze(lba, endLBA);
            if (!find) continue;
            EXPECT_LE(find->fileSize, rangeSectors * kSector);
            EXPECT_LE(find->endLBA, endLBA);
            EXPECT_GT(find->fileSize, 0u);
        }
    }
}

// An AVI whose frames hold other bytes from some point on (a file in pieces
// read as if it were in one) keeps its RIFF size, but its frames no longer
// follow each other to the end of their list: it is no file. A WAV's samples
// have no structure to follow; only its chunks are walked.
TEST_F(AudioPluginTest, AnAviWithOtherDataAmongItsFramesIsNoFile)
{
    const std::vector<uint8_t>& original = samples().avi;
    ASSERT_GT(original.size(), 8 * kSector) << "ffmpeg could not make the file";
    findOnCard(original, "AVI");
    for (const size_t from :
         {original.size() / 2 / kSector * kSector, (original.size() - 2 * kSector) / kSector * kSector}) {
        std::vector<uint8_t> file = original;
        const std::vector<uint8_t> other = randomBytes(file.size() - from, 17);
        std::copy(other.begin(), other.end(), file.begin() + static_cast<std::ptrdiff_t>(from));
        const uint64_t lba = placeOnCard(file, 9);
        const auto find = analyze(lba, lastLBA_);
        EXPECT_TRUE(find == nullptr || find->fileSize != original.size())
            << "other bytes from " << from << " of " << original.size() << " taken for the AVI";
    }
}

TEST_F(AudioPluginTest, MidiCutInALaterTrackKeepsTheWholeTracks)
{
    const std::vector<uint8_t> file = makeMidi(3);
    const uint64_t firstTrackEnd = 14 + 8 + (40 * 8 + 4);
    const uint64_t secondTrackEnd = firstTrackEnd + 8 + (70 * 8 + 4);
    const uint64_t lba = placeOnCard(file);
    const uint64_t endLBA = lba + secondTrackEnd / kSector;  // ends inside the third track
    const auto find = analyze(lba, endLBA);
    ASSERT_NE(find, nullptr);
    EXPECT_EQ(find->fileSize, secondTrackEnd);
}

// Random sectors with a stray file signature: whatever the header check
// accepts, the walk never reaches past the range.
TEST_F(AudioPluginTest, RandomDataGivesNothingPastTheRange)
{
    std::vector<uint8_t> noise = randomBytes(256 * kSector, 17);
    using namespace std::string_literals;
    const std::string starts[] = {
        "RIFF\xff\xff\xff\x7f"
        "WAVEfmt "s,
        "MThd\0\0\0\x06\0\x01\0\x09\0\x60"s, "ID3\x03\0\0\0\0\x7f\x7f"s, "\xff\xfb\x90\x64"s};
    for (size_t i = 0; i < std::size(starts); ++i)
        std::copy(starts[i].begin(), starts[i].end(),
                  noise.begin() + static_cast<std::ptrdiff_t>((10 + 20 * i) * kSector));
    placeOnCard(noise);
    for (uint64_t lba = 0; lba <= lastLBA_; ++lba) {
        if (headerAt(lba) != 1) continue;
        const uint64_t endLBA = std::min(lastLBA_, lba + 19);
        const auto find = analyze(lba, endLBA);
        if (find) {
            EXPECT_LE(find->endLBA, endLBA) << "at " << lba;
        }
    }
    // A lone frame header is not an MP3 file: the frames after it must follow.
    EXPECT_EQ(headerAt(kLeadSectors + 70), 0);
}

// Along a cluster chain: the candidates hold the file in list order, with a
// gap on the card; the chain handed back is the clusters the file needs.
TEST_F(AudioPluginTest, FindsAFileAlongItsCandidateClusters)
{
    const std::vector<uint8_t>& file = samples().mp3;
    constexpr uint32_t kSectorsPerCluster = 4;
    constexpr uint64_t kClusterBytes = kSectorsPerCluster * kSector;
    constexpr uint64_t kDataStart = 8;
    const uint64_t clustersNeeded = (file.size() + kClusterBytes - 1) / kClusterBytes;
    // Clusters 2.. on the card; the file takes cluster 2, skips 3, then 4 onwards.
    std::vector<uint32_t> candidates{2};
    for (uint32_t cluster = 4; candidates.size() < clustersNeeded + 3; ++cluster) candidates.push_back(cluster);
    const uint64_t totalClusters = candidates.back() + 2;
    std::vector<uint8_t> image = randomBytes((kDataStart + totalClusters * kSectorsPerCluster) * kSector, 3);
    for (uint64_t i = 0; i < clustersNeeded; ++i) {
        const uint64_t take = std::min<uint64_t>(kClusterBytes, file.size() - i * kClusterBytes);
        const uint64_t at = (kDataStart + (candidates[i] - 2) * kSectorsPerCluster) * kSector;
        std::memcpy(image.data() + at, file.data() + i * kClusterBytes, take);
    }
    const uint64_t lastLBA = image.size() / kSector - 1;
    PluginTesting::handCard(*plugin_, std::make_shared<FaultSectorDevice>(image), "audio-card");

    auto find = std::make_shared<LK_FILE_FORMAT_CLUSTER_INFO>();
    find->clusterList = std::make_shared<std::vector<uint32_t>>(candidates);
    find->startLBA = kDataStart;
    find->lastLBA = lastLBA;
    find->bytesPerSector = kSector;
    find->fatTableInfo = std::make_shared<FATTableInfo>(nullptr, kDataStart, kSectorsPerCluster, kSector);
    FileFormatClusterInfoList finds{find};
    ASSERT_EQ(plugin_->analyzeFileFormatCluster(finds), 1);
    EXPECT_EQ(find->fileSize, file.size());
    EXPECT_STREQ(find->extension, "MP3");
    EXPECT_EQ(
        *find->clusterList,
        std::vector<uint32_t>(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(clustersNeeded)));
}

TEST_F(AudioPluginTest, CancelStopsTheWalkUntilTheNextSearch)
{
    const uint64_t lba = placeOnCard(samples().wav);
    plugin_->cancel();
    int result = -1;
    EXPECT_EQ(analyze(lba, lastLBA_, &result), nullptr);
    EXPECT_EQ(result, 0);
    plugin_->setDriveLetter("audio-card");
    EXPECT_NE(analyze(lba, lastLBA_), nullptr);
}
}  // namespace
