// The audio plug-in (AVI, WAV, MIDI, MP3) over card images in memory: real
// files made by ffmpeg where it can write them, MIDI built by hand, each
// placed at a sector boundary between random bytes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faultsectordevice.h"
#include "fattableinfo.h"
#include "filerescueplugininterface.h"
#include "lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint64_t kLeadSectors = 7;
constexpr uint64_t kTailSectors = 40;

std::vector<uint8_t> randomBytes(size_t count, uint32_t seed)
{
    std::mt19937 generator(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
    return bytes;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void putBE32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void putLE32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A format-1 MIDI file with `tracks` tracks of a few notes each.
std::vector<uint8_t> makeMidi(uint16_t tracks)
{
    std::vector<uint8_t> file{'M', 'T', 'h', 'd'};
    putBE32(file, 6);
    for (uint16_t value : {uint16_t{1}, tracks, uint16_t{96}}) {
        file.push_back(static_cast<uint8_t>(value >> 8));
        file.push_back(static_cast<uint8_t>(value));
    }
    for (uint16_t track = 0; track < tracks; ++track) {
        std::vector<uint8_t> events;
        for (int note = 0; note < 40 + track * 30; ++note) {
            const uint8_t pitch = static_cast<uint8_t>(60 + note % 12);
            events.insert(events.end(), {0x00, 0x90, pitch, 0x40, 0x30, 0x80, pitch, 0x00});
        }
        events.insert(events.end(), {0x00, 0xFF, 0x2F, 0x00});
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        putBE32(file, static_cast<uint32_t>(events.size()));
        file.insert(file.end(), events.begin(), events.end());
    }
    return file;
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
            argv.push_back(scratch.file(name));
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
        mp2.insert(mp2.end(), {"-c:a", "mp2", "-f", "mp2"});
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
        LkSectorStream::GetInstance().CloseDrive();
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
        LkSectorStream::GetInstance().OpenDevice(std::make_shared<FaultSectorDevice>(image), "audio-card");
        return kLeadSectors;
    }

    int headerAt(uint64_t lba) const { return plugin_->checkFileHeader(image_.data() + lba * kSector, kSector); }

    // The find for a header hit at `lba` with the range ending at `endLBA`.
    std::shared_ptr<LK_FILE_FORMAT_INFO> analyze(uint64_t lba, uint64_t endLBA, int* result = nullptr)
    {
        auto find = std::make_shared<LK_FILE_FORMAT_INFO>();
        find->startLBA = lba;
        find->endLBA = endLBA;
        find->lastLBA = lastLBA_;
        find->bytesPerSector = kSector;
        FileFormatInfoList finds{find};
        const int answer = plugin_->analyzeFileFormat(finds);
        if (result) *result = answer;
        return answer == 1 ? find : nullptr;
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
    {"wav", &Samples::wav, "WAV"},   {"avi", &Samples::avi, "AVI"},       {"mp3", &Samples::mp3, "MP3"},
    {"bare mp3", &Samples::mp3Bare, "MP3"}, {"mp2", &Samples::mp2, "MP3"}, {"midi", &Samples::midi, "MID"},
};

TEST_F(AudioPluginTest, FindsEachKindWithItsTrueSize)
{
    for (const KindCase& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        const std::vector<uint8_t>& file = samples().*kind.file;
        ASSERT_GT(file.size(), 2 * kSector) << "ffmpeg could not make the file";
        const uint64_t lba = placeOnCard(file);
        ASSERT_EQ(headerAt(lba), 1);
        const auto find = analyze(lba, lastLBA_);
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(find->fileSize, file.size());
        EXPECT_STREQ(find->extension, kind.extension);
        EXPECT_EQ(find->startLBA, lba);
        EXPECT_EQ(find->byteOffset, 0u);
        EXPECT_EQ(find->endLBA, lba + (file.size() - 1) / kSector);
        EXPECT_EQ(find->restoreByPlugin, 0u);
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
    const std::string starts[] = {"RIFF\xff\xff\xff\x7f" "WAVEfmt "s, "MThd\0\0\0\x06\0\x01\0\x09\0\x60"s,
                                  "ID3\x03\0\0\0\0\x7f\x7f"s, "\xff\xfb\x90\x64"s};
    for (size_t i = 0; i < std::size(starts); ++i)
        std::copy(starts[i].begin(), starts[i].end(), noise.begin() + static_cast<std::ptrdiff_t>((10 + 20 * i) * kSector));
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
    LkSectorStream::GetInstance().OpenDevice(std::make_shared<FaultSectorDevice>(image), "audio-card");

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
    EXPECT_EQ(*find->clusterList,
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
