// lksp rescue end to end, as a user runs it, on cards made at test time:
// FAT12/16/32 cards with deleted files, the committed exFAT card, a card
// reformatted over real pictures, videos and sounds, an image without a file
// system holding files of every kind, a fragmented JPEG that only its FAT
// chain holds together, and a card with a camcorder stream. What comes back
// is checked against the sources' sha256 through the manifest; the card
// image is checked to be untouched (or, in operator mode, zeroed exactly
// where the saved files lay).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libbluray/bluray.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "archivefileinfo.h"
#include "camcorderstream.h"
#include "exfatfixture.h"
#include "mediafiles.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSector = 512;

std::string lksp() { return (binDir() / "lksp").string(); }

// A string or number field of one JSON line of lksp rescue (its escapes of
// quotes and backslashes undone; \uXXXX kept as written).
std::string jsonField(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    size_t pos = at + tag.size();
    if (line[pos] != '"') return line.substr(pos, line.find_first_of(",}", pos) - pos);
    std::string value;
    for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\' && (line[pos + 1] == '"' || line[pos + 1] == '\\')) ++pos;
        value += line[pos];
    }
    return value;
}

struct ListedRecord {
    std::string line;
    std::string output;
    uint64_t size = 0;
    std::vector<std::pair<uint32_t, uint32_t>> clusterRuns;
};

std::vector<std::pair<uint32_t, uint32_t>> parseRuns(const std::string& line)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    const std::string tag = "\"clusters\":[";
    size_t pos = line.find(tag);
    if (pos == std::string::npos) return runs;
    pos += tag.size();
    unsigned first = 0, count = 0;
    int used = 0;
    while (std::sscanf(line.c_str() + pos, "[%u,%u]%n", &first, &count, &used) == 2) {
        runs.emplace_back(first, count);
        pos += static_cast<size_t>(used);
        if (line[pos] == ',') ++pos;
    }
    return runs;
}

struct RescueOutcome {
    int status = -1;
    std::string errors;
    std::vector<ListedRecord> records;
    std::string manifestText;
    std::map<std::string, std::string> manifest;  // relative path -> sha256

    bool holds(const std::string& sha256) const
    {
        return std::any_of(manifest.begin(), manifest.end(), [&](const auto& entry) { return entry.second == sha256; });
    }
};

std::string sha256OfFile(const std::string& path) { return sha256Hex(readWholeFile(path)); }

// Runs lksp rescue IMAGE OUT OPTIONS with its own work folder (TMPDIR), so
// that tests running side by side do not share archive files.
RescueOutcome runRescue(const std::string& image, const fs::path& out, const ScratchDir& scratch,
                        const std::vector<std::string>& options = {},
                        const std::vector<std::string>& environment = {}, fs::path temp = {})
{
    if (temp.empty()) temp = scratch.path() / ("tmp-" + out.filename().string());
    fs::create_directories(temp);
    std::vector<std::string> argv = {"env", "TMPDIR=" + temp.string()};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.insert(argv.end(), {lksp(), "rescue", image, out.string()});
    argv.insert(argv.end(), options.begin(), options.end());
    RescueOutcome outcome;
    const CommandResult result = runCommand(argv, &outcome.errors);
    outcome.status = result.status;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        ListedRecord record;
        record.line = line;
        record.output = jsonField(line, "output");
        const std::string size = jsonField(line, "size");
        record.size = size.empty() ? 0 : std::stoull(size);
        record.clusterRuns = parseRuns(line);
        outcome.records.push_back(record);
    }
    std::ifstream manifest(out / "manifest.txt");
    std::stringstream text;
    text << manifest.rdbuf();
    outcome.manifestText = text.str();
    std::istringstream manifestLines(outcome.manifestText);
    for (std::string line; std::getline(manifestLines, line);)
        if (line.size() > 66) outcome.manifest[line.substr(66)] = line.substr(0, 64);
    return outcome;
}

// The files of card data a run kept in its work folder (TMPDIR `temp`) that
// are still there: none once the run has ended, however it ended.
std::vector<std::string> keptFilesLeft(const fs::path& temp)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(temp))
        if (entry.path().filename().string().find("HELD") != std::string::npos) left.push_back(entry.path());
    return left;
}

// Every listed record was saved: its output file is in the manifest with the
// record's size (a stream moved into the AVCHD folder is found there by size).
void expectEveryListedRecordSaved(const RescueOutcome& outcome, const fs::path& out)
{
    for (const ListedRecord& record : outcome.records) {
        if (outcome.manifest.count(record.output)) {
            EXPECT_EQ(fs::file_size(out / record.output), record.size) << record.line;
            continue;
        }
        EXPECT_TRUE(std::any_of(outcome.manifest.begin(), outcome.manifest.end(), [&](const auto& entry) {
            return entry.first.rfind("PRIVATE/AVCHD/BDMV/STREAM/", 0) == 0 && fs::file_size(out / entry.first) == record.size;
        })) << "not saved: " << record.line;
    }
}

// The image's bytes before a rescue, to compare after it.
class UntouchedImage {
public:
    explicit UntouchedImage(std::string image) : image_(std::move(image)), sha256_(sha256OfFile(image_)) {}
    void expectUnchanged() const { EXPECT_EQ(sha256OfFile(image_), sha256_) << image_ << " was written to"; }

private:
    std::string image_;
    std::string sha256_;
};

void reformat(const std::string& image, int fatType)
{
    std::string errors;
    ASSERT_EQ(runCommand({"mkfs.fat", "-F", std::to_string(fatType), image}, &errors).status, 0) << errors;
}

// Writes `files` one after another into a new image without a file system,
// each at a 64 KiB boundary behind the one before, zeros between them.
void writeRawImage(const std::string& image, const std::vector<MediaFile>& files)
{
    constexpr uint64_t kAlign = 64 * 1024;
    Bytes bytes(kAlign);  // an empty first window, like a card's reserved area
    for (const MediaFile& file : files) {
        bytes.insert(bytes.end(), file.bytes.begin(), file.bytes.end());
        bytes.resize((bytes.size() + kAlign - 1) / kAlign * kAlign + kAlign);
    }
    writeWholeFile(image, bytes);
}

class LkspRescue : public ::testing::Test {
protected:
    ScratchDir scratch_;
};

// ---------------------------------------------------------------- FAT and exFAT

struct FatCardCase {
    int fatType;
    CardPartitioning partitioning;
    uint64_t sizeBytes;
    uint64_t largeFileSize;  // a deleted file saved on the background worker (over 5 MiB); 0: none
};

TEST_F(LkspRescue, FatCardsGiveBackLiveAndDeletedFiles)
{
    const FatCardCase cases[] = {
        {12, CardPartitioning::None, 4u << 20, 0},
        {16, CardPartitioning::Mbr, 20u << 20, (6u << 20) + 123},
        {32, CardPartitioning::Mbr, 68u << 20, (7u << 20) + 5},
    };
    for (const FatCardCase& c : cases) {
        SCOPED_TRACE("FAT" + std::to_string(c.fatType));
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.partitioning = c.partitioning;
        spec.partitionType = c.fatType == 32 ? 0x0C : 0x06;
        spec.sizeBytes = c.sizeBytes;
        spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
            .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
            .writeFile("NOTES.TXT", 1000)
            .writeFile("Été à Paris, crème brûlée.txt", 5000)
            .writeFile("DCIM/100TEST/MOV_0001.MP4", 300000);
        if (c.largeFileSize) spec.writeFile("DCIM/100TEST/MOV_0002.MP4", c.largeFileSize).deleteFile("DCIM/100TEST/MOV_0002.MP4");
        spec.deleteFile("DCIM/100TEST/IMG_0002.JPG")
            .deleteFile("Été à Paris, crème brûlée.txt")
            .deleteFile("DCIM/100TEST/MOV_0001.MP4");
        const CardManifest card = buildTestCard(spec, scratch_.file("fat" + std::to_string(c.fatType) + ".img"));
        const UntouchedImage untouched(card.image);

        const fs::path out = scratch_.path() / ("out" + std::to_string(c.fatType));
        const RescueOutcome outcome = runRescue(card.image, out, scratch_);
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        for (const CardFile& file : card.files)
            if (!file.deleted || (file.intact && file.contiguous())) {
                EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";
            }
        expectEveryListedRecordSaved(outcome, out);
        if (c.largeFileSize) {
            const auto large = std::find_if(outcome.records.begin(), outcome.records.end(),
                                            [&](const ListedRecord& record) { return record.size == c.largeFileSize; });
            ASSERT_NE(large, outcome.records.end());
            EXPECT_NE(outcome.errors.find("save " + large->output + ": 100%"), std::string::npos) << outcome.errors;
        }
        untouched.expectUnchanged();
    }
}

// What lksp fatscan --archive made of a card: its level and the sha256 of
// every record's bytes in the archive.
struct FatscanArchive {
    std::string level;
    std::set<std::string> sha256;
    std::string output;
};

FatscanArchive fatscanArchive(const std::string& image, const fs::path& folder)
{
    fs::create_directories(folder);
    std::string errors;
    const CommandResult result = runCommand({lksp(), "fatscan", image, "--archive", folder.string(), "4000000000"}, &errors);
    FatscanArchive scan;
    scan.output = result.output + errors;
    const Bytes archive = fs::exists(folder / "FAT0001.BIN") ? readWholeFile((folder / "FAT0001.BIN").string()) : Bytes();
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("level: ", 0) == 0) scan.level = line.substr(7);
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 6 || fields[5] == "-") continue;
        const uint64_t size = std::stoull(fields[2]);
        const uint64_t offset = std::stoull(fields[5]);
        if (offset + size > archive.size()) continue;
        scan.sha256.insert(sha256Hex(Bytes(archive.begin() + static_cast<long>(offset),
                                           archive.begin() + static_cast<long>(offset + size))));
    }
    return scan;
}

// FAT12/16 volumes with the root sizes formatters write, without and with a
// partition table, with their boot sector intact and with it gone (the
// rebuild must then find the root's size from the volume's subdirectories):
// each is analysed at level 4 and gives back every live file and every
// intact deleted file exact, through lksp fatscan and lksp rescue.
TEST_F(LkspRescue, FatRootSizesFormattersWriteGiveBackEveryFileExact)
{
    struct RootCase {
        const char* name;
        int fatType;
        uint64_t sizeBytes;
        uint32_t rootEntries;  // 0: mkfs.fat's choice
        bool alignData;
        CardPartitioning partitioning;
    };
    const RootCase cases[] = {
        {"FAT12 8 MiB -r 112 (aligned: 128 slots)", 12, 8u << 20, 112, true, CardPartitioning::None},
        {"FAT12 8 MiB 112 entries", 12, 8u << 20, 112, false, CardPartitioning::None},
        {"FAT12 8 MiB 224 entries, partitioned", 12, 8u << 20, 224, false, CardPartitioning::Mbr},
        {"FAT12 4 MiB mkfs.fat's own geometry", 12, 4u << 20, 0, true, CardPartitioning::None},
        {"FAT16 128 MiB mkfs.fat -F 16", 16, 128u << 20, 0, true, CardPartitioning::None},
        {"FAT16 20 MiB 512 entries, partitioned", 16, 20u << 20, 512, false, CardPartitioning::Mbr},
        {"FAT16 32 MiB 1024 entries", 16, 32u << 20, 1024, false, CardPartitioning::None},
        {"FAT16 32 MiB 1024 entries, partitioned", 16, 32u << 20, 1024, true, CardPartitioning::Mbr},
        {"FAT16 24 MiB 224 entries", 16, 24u << 20, 224, false, CardPartitioning::None},
    };
    int index = 0;
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = c.sizeBytes;
        spec.rootEntries = c.rootEntries;
        spec.alignData = c.alignData;
        spec.partitioning = c.partitioning;
        spec.partitionType = c.fatType == 12 ? 0x01 : 0x06;
        spec.writeFile("NOTES.TXT", 3000)
            .writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
            .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
            .writeFile("MISC/Vakantie foto's.txt", 9000)
            .writeFile("OLD.TXT", 20000)
            .deleteFile("DCIM/100TEST/IMG_0002.JPG")
            .deleteFile("OLD.TXT");
        const std::string name = "root" + std::to_string(index++);
        const CardManifest card = buildTestCard(spec, scratch_.file(name + ".img"));
        if (c.rootEntries != 0 && !c.alignData) {
            ASSERT_EQ(card.geometry.rootEntryCount, c.rootEntries);
        }
        // The same card with its boot sector gone.
        const std::string gone = scratch_.file(name + "-gone.img");
        copyImage(card.image, gone);
        zeroSectors(gone, card.geometry.partitionStart, 1);

        for (const std::string& image : {card.image, gone}) {
            SCOPED_TRACE(image == gone ? "boot sector gone" : "boot sector intact");
            const UntouchedImage untouched(image);
            const std::string run = fs::path(image).stem().string();
            const FatscanArchive scan = fatscanArchive(image, scratch_.path() / (run + "-archive"));
            EXPECT_EQ(scan.level, "4") << scan.output;
            const fs::path out = scratch_.path() / (run + "-out");
            const RescueOutcome outcome = runRescue(image, out, scratch_);
            ASSERT_EQ(outcome.status, 0) << outcome.errors;
            for (const CardFile& file : card.files) {
                if (file.deleted && !(file.intact && file.contiguous())) continue;
                EXPECT_TRUE(scan.sha256.count(file.sha256)) << file.path << " not exact through fatscan\n" << scan.output;
                EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved exact";
            }
            untouched.expectUnchanged();
        }
    }
}

// A boot sector whose root count ends inside a sector (500 entries; no
// formatter writes that, and mkfs.fat rounds -r up to whole sectors) is
// refused; the rebuild then finds the root's real size from its
// subdirectory, and every file still comes back exact.
TEST_F(LkspRescue, RootCountEndingInsideASectorIsRefusedAndRebuilt)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.rootEntries = 512;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000).writeFile("NOTES.TXT", 3000).writeFile("OLD.TXT", 9000)
        .deleteFile("OLD.TXT");
    const CardManifest card = buildTestCard(spec, scratch_.file("root500.img"));
    {
        std::fstream image(card.image, std::ios::binary | std::ios::in | std::ios::out);
        image.seekp(static_cast<std::streamoff>(card.geometry.partitionStart * kSector + 17));
        const char count[2] = {static_cast<char>(500 & 0xFF), static_cast<char>(500 >> 8)};
        image.write(count, 2);
    }
    std::string errors;
    const std::string boot = runCommand({lksp(), "boot", card.image}, &errors).output;
    EXPECT_EQ(boot.rfind("result: 0\n", 0), 0u) << boot;

    const FatscanArchive scan = fatscanArchive(card.image, scratch_.path() / "root500-archive");
    EXPECT_EQ(scan.level, "4") << scan.output;
    for (const CardFile& file : card.files) {
        if (file.deleted && !(file.intact && file.contiguous())) continue;
        EXPECT_TRUE(scan.sha256.count(file.sha256)) << file.path << " not exact\n" << scan.output;
    }
}

// A volume whose boot sector is gone and whose subdirectory lies where no
// root size and cluster size put it (its "." entry overwritten): the rebuild
// fails, and the FAT analysis gives no level at all rather than a level 4
// with every file on the wrong clusters.
TEST_F(LkspRescue, RebuildThatTheDirectoriesContradictGivesNoLevel)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 24u << 20;
    spec.rootEntries = 224;
    spec.alignData = false;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000).writeFile("NOTES.TXT", 3000);
    const CardManifest card = buildTestCard(spec, scratch_.file("contradicted.img"));
    zeroSectors(card.image, card.geometry.partitionStart, 1);
    zeroSectors(card.image, card.geometry.clusterLba(card.folders.front().clusters.front()), 1);
    const FatscanArchive scan = fatscanArchive(card.image, scratch_.path() / "contradicted-archive");
    EXPECT_EQ(scan.level, "0") << scan.output;
}

// A deleted MOV in three pieces whose first piece is followed by a deleted
// MP3 whose bytes are intact, on FAT32, both made by ffmpeg: the MP3 comes
// back exact and is not listed as uncertain; the MOV, taken as consecutive
// clusters, is listed only with an uncertain state.
TEST_F(LkspRescue, IntactMp3ComesBackBesideAFragmentedMovTakenAsConsecutive)
{
    const std::vector<MediaFile> media = makeMediaFiles(scratch_);
    const auto kind = [&](const std::string& extension) {
        return *std::find_if(media.begin(), media.end(), [&](const MediaFile& file) { return file.extension == extension; });
    };
    const Bytes mov = kind("MOV").bytes;
    const Bytes mp3 = kind("MP3").bytes;
    const uint64_t movClusters = (mov.size() + kSector - 1) / kSector;
    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 68u << 20;
    spec.sectorsPerCluster = 1;
    spec.writeFileBytes("HOLE1.BIN", Bytes(movClusters / 3 * kSector, 0x11))
        .writeFileBytes("SONG.MP3", mp3)
        .writeFileBytes("HOLE2.BIN", Bytes(movClusters / 3 * kSector, 0x22))
        .writeFileBytes("FENCE.BIN", Bytes(kSector, 0x33))
        .deleteFile("HOLE1.BIN")
        .deleteFile("HOLE2.BIN")
        .rewindAllocation()
        .writeFileBytes("CLIP.MOV", mov)
        .deleteFile("CLIP.MOV")
        .deleteFile("SONG.MP3");
    const CardManifest card = buildTestCard(spec, scratch_.file("movmp3.img"));
    const CardFile& song = card.file("SONG.MP3");
    const CardFile& clip = card.file("CLIP.MOV");
    ASSERT_TRUE(song.intact);
    ASSERT_EQ(clusterRuns(clip.clusters).size(), 3u);
    ASSERT_LT(clip.entryOffset, song.entryOffset) << "the walk must meet the MOV first";

    const RescueOutcome outcome = runRescue(card.image, scratch_.path() / "movmp3-out", scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_TRUE(outcome.holds(song.sha256)) << "the intact MP3 was not saved exact";
    for (const ListedRecord& record : outcome.records) {
        const uint32_t state = static_cast<uint32_t>(std::stoul("0" + jsonField(record.line, "foundState")));
        const bool fromSong = !record.clusterRuns.empty() && record.clusterRuns.front().first == song.clusters.front();
        const bool fromClip = !record.clusterRuns.empty() && record.clusterRuns.front().first == clip.clusters.front() &&
                              record.size == clip.size;
        if (fromSong && record.size == song.size) {
            EXPECT_FALSE(isUncertainFind(state)) << record.line;
        }
        if (fromClip) {
            EXPECT_TRUE(isUncertainFind(state)) << "the broken MOV presented as good: " << record.line;
        }
    }
}

// Three rescues at once with one temporary folder: each keeps its own
// archives, so none scrubs another's, and every file saved matches its source.
TEST_F(LkspRescue, ThreeRescuesAtOnceShareTheTemporaryFolderAndLoseNothing)
{
    const fs::path sharedTemp = scratch_.path() / "shared-tmp";
    std::vector<CardManifest> cards;
    for (int card = 0; card < 3; ++card) {
        CardSpec spec;
        spec.fatType = 16;
        spec.partitioning = CardPartitioning::Mbr;
        spec.partitionType = 0x06;
        spec.sizeBytes = 24u << 20;
        for (int file = 0; file < 30; ++file) {
            char name[40];
            std::snprintf(name, sizeof name, "DCIM/10%dTEST/IMG_%04d.JPG", card, file);
            spec.writeFile(name, 20000 + 4096 * static_cast<uint64_t>(file) + static_cast<uint64_t>(card));
            if (file % 3 == 0) spec.deleteFile(name);
        }
        cards.push_back(buildTestCard(spec, scratch_.file("card" + std::to_string(card) + ".img")));
    }

    std::vector<std::future<RescueOutcome>> runs;
    for (int card = 0; card < 3; ++card)
        runs.push_back(std::async(std::launch::async, [&, card] {
            return runRescue(cards[card].image, scratch_.path() / ("out" + std::to_string(card)), scratch_, {}, {},
                             sharedTemp);
        }));
    for (int card = 0; card < 3; ++card) {
        SCOPED_TRACE("card " + std::to_string(card));
        const RescueOutcome outcome = runs[card].get();
        const fs::path out = scratch_.path() / ("out" + std::to_string(card));
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        for (const CardFile& file : cards[card].files)
            if (!file.deleted || (file.intact && file.contiguous())) {
                EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";
            }
        // The manifest verifies: each file it names has the sha256 it gives.
        EXPECT_EQ(outcome.manifest.size(), outcome.records.size());
        for (const auto& [path, sha256] : outcome.manifest) EXPECT_EQ(sha256OfFile((out / path).string()), sha256) << path;
        for (const ListedRecord& record : outcome.records) EXPECT_EQ(jsonField(record.line, "zeroFilledSectors"), "0");
        expectEveryListedRecordSaved(outcome, out);
    }
    // Each run removed its own run folder.
    EXPECT_TRUE(fs::is_empty(sharedTemp / "__Larkspan"));
}

TEST_F(LkspRescue, ExfatCardGivesBackLiveAndContiguousDeletedFiles)
{
    const ExfatFixture card = loadExfatFixture("exfat-default", scratch_);
    const UntouchedImage untouched(card.image);
    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const ExfatFixtureFile& file : card.files) {
        if (file.size == 0 || (file.deleted && !file.noFatChain)) continue;  // nothing the engines can find
        EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";
    }
    expectEveryListedRecordSaved(outcome, out);
    untouched.expectUnchanged();
}

// ---------------------------------------------------------------- the plug-ins

// TIFF pictures need the TIFF plug-in, which not every build holds yet; every
// other kind is expected back.
bool pluginFindsKind(const std::string& extension)
{
    if (extension != "TIF") return true;
    for (const auto& entry : fs::directory_iterator(binDir() / "plugin"))
        if (entry.path().filename().string().find("tiff") != std::string::npos) return true;
    return false;
}

// The files lie in the root folder, which mkfs.fat clears on FAT16: no entry
// of them is left, only the plug-ins can find them.
TEST_F(LkspRescue, ReformattedCardGivesBackEveryKindThroughThePlugins)
{
    const std::vector<MediaFile> media = makeMediaFiles(scratch_);
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.writeFile("NOTES.TXT", 3000);
    for (size_t i = 0; i < media.size(); ++i)
        spec.writeFileBytes("FILE" + std::to_string(i) + "." + media[i].extension, media[i].bytes);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    reformat(card.image, 16);
    const UntouchedImage untouched(card.image);

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const MediaFile& file : media)
        if (pluginFindsKind(file.extension)) {
            EXPECT_TRUE(outcome.holds(sha256Hex(file.bytes))) << file.extension << " of " << file.bytes.size() << " bytes not given back whole";
        }
    expectEveryListedRecordSaved(outcome, out);
    untouched.expectUnchanged();
}

TEST_F(LkspRescue, RawImageGivesBackEveryKindAndTheSameManifestTwice)
{
    const std::vector<MediaFile> media = makeMediaFiles(scratch_);
    const std::string image = scratch_.file("raw.img");
    writeRawImage(image, media);
    const UntouchedImage untouched(image);

    const RescueOutcome first = runRescue(image, scratch_.path() / "first", scratch_);
    ASSERT_EQ(first.status, 0) << first.errors;
    for (const MediaFile& file : media)
        if (pluginFindsKind(file.extension)) {
            EXPECT_TRUE(first.holds(sha256Hex(file.bytes))) << file.extension << " of " << file.bytes.size() << " bytes not given back whole";
        }
    expectEveryListedRecordSaved(first, scratch_.path() / "first");

    const RescueOutcome second = runRescue(image, scratch_.path() / "second", scratch_);
    ASSERT_EQ(second.status, 0) << second.errors;
    EXPECT_FALSE(first.manifestText.empty());
    EXPECT_EQ(first.manifestText, second.manifestText);
    untouched.expectUnchanged();
}

// Long recordings hold, deep inside, sectors that look like the start of a
// file: chance MPEG audio frames in an MP4's media data, and the pack and
// system header an MPEG program stream repeats in every DVD navigation pack
// or every 40 packs of a VOB. Such a sector must not end the recording's
// range: each file comes back whole, not as pieces.
TEST_F(LkspRescue, RawImageGivesBackLongRecordingsWhole)
{
    // The MediaFile's "extension" holds a label for the messages here.
    const auto made = [this](const std::string& name, std::vector<std::string> args) {
        const std::string path = scratch_.file(name);
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"-fflags", "+bitexact", "-threads", "1", path});
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, 0) << errors;
        return MediaFile{name, readWholeFile(path)};
    };
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440"};
    const auto withTone = [&](std::string video, std::vector<std::string> options) {
        std::vector<std::string> args{std::move(video)};
        args.insert(args.end(), tone.begin(), tone.end());
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    const std::vector<MediaFile> media = {
        made("long.mp4", withTone("testsrc2=size=640x480:rate=25", {"-t", "20", "-vf", "noise=alls=20:allf=t", "-c:v",
                                                                    "libx264", "-preset", "ultrafast", "-b:v", "3M",
                                                                    "-c:a", "aac"})),
        made("dvd.mpg", withTone("testsrc2=size=720x576:rate=25", {"-t", "6", "-b:v", "6M", "-f", "dvd"})),
        made("vob.mpg", withTone("testsrc2=size=720x576:rate=25", {"-t", "4", "-b:v", "9M", "-f", "vob"})),
        // Every frame of motion-JPEG video is a JPEG picture; those that start
        // on a sector boundary must not end the video's search range.
        made("mjpeg.avi", withTone("testsrc2=size=640x480:rate=25", {"-t", "4", "-c:v", "mjpeg", "-q:v", "3"})),
    };
    const std::string image = scratch_.file("raw.img");
    writeRawImage(image, media);

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(image, out, scratch_, {"--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const MediaFile& file : media)
        EXPECT_TRUE(outcome.holds(sha256Hex(file.bytes)))
            << file.extension << " of " << file.bytes.size() << " bytes not given back whole";
    expectEveryListedRecordSaved(outcome, out);
}

// A fragmented JPEG whose folder entry is gone: only the FAT chain holds its
// pieces together, and the JPEG plug-in finds its true size along it.
TEST_F(LkspRescue, FragmentedJpegComesBackAlongItsLostFatChain)
{
    const Bytes picture = makeJpeg(scratch_, 640, 480, "frag.jpg");
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.sectorsPerCluster = 4;
    // What writeFragmented does, with the picture's bytes: a hole of half
    // its size before a one-sector fence, so that it fills the hole and goes
    // on behind the fence.
    spec.writeFile("DCIM/100TEST/HOLE.BIN", picture.size() / 2)
        .writeFile("DCIM/100TEST/FENCE.BIN", 512)
        .deleteFile("DCIM/100TEST/HOLE.BIN")
        .rewindAllocation()
        .writeFileBytes("DCIM/100TEST/IMG_0001.JPG", picture);
    spec.steps.back().mustFragment = true;
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const CardFile& fragmented = card.file("DCIM/100TEST/IMG_0001.JPG");
    ASSERT_FALSE(fragmented.contiguous());
    // The folder's entries go: the picture is a lost chain now.
    zeroSectors(card.image, fragmented.entryOffset / kSector, 1);
    const UntouchedImage untouched(card.image);

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_TRUE(outcome.holds(sha256Hex(picture))) << "the fragmented picture is not given back whole";
    untouched.expectUnchanged();
}

// ---------------------------------------------------------------- AVCHD

struct BlurayCloser {
    void operator()(BLURAY* bd) const { bd_close(bd); }
};

TEST_F(LkspRescue, CarvedCamcorderStreamIsRebuiltIntoAFolderLibblurayOpens)
{
    CamcorderStreamSpec streamSpec;
    streamSpec.width = 1280;
    streamSpec.height = 720;
    streamSpec.interlaced = false;
    streamSpec.fpsNum = 60000;
    streamSpec.fpsDen = 1001;
    const Bytes stream = makeCamcorderStream(streamSpec, scratch_);

    CardSpec spec;
    spec.fatType = 32;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionType = 0x0C;
    spec.sizeBytes = 68u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", stream)
        .deleteFile("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    reformat(card.image, 32);
    const UntouchedImage untouched(card.image);

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    const fs::path bdmv = out / "PRIVATE" / "AVCHD" / "BDMV";
    ASSERT_TRUE(fs::exists(bdmv / "STREAM" / "00000.MTS")) << outcome.errors;
    EXPECT_EQ(outcome.manifest.at("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS"), sha256Hex(stream));
    for (const char* file : {"INDEX.BDM", "MOVIEOBJ.BDM", "CLIPINF/00000.CPI", "PLAYLIST/00000.MPL"})
        EXPECT_EQ(outcome.manifest.count("PRIVATE/AVCHD/BDMV/" + std::string(file)), 1u) << file;

    const std::unique_ptr<BLURAY, BlurayCloser> bd(bd_open((out / "PRIVATE" / "AVCHD").c_str(), nullptr));
    ASSERT_TRUE(bd) << "libbluray does not open the rebuilt folder";
    EXPECT_EQ(bd_get_titles(bd.get(), TITLES_ALL, 0), 1u);
    untouched.expectUnchanged();

    // The analysis read the stream in the free space and kept it: the carver
    // takes it from the work folder instead of reading the card again, and
    // nothing of it is left there.
    std::smatch avchdRead;
    ASSERT_TRUE(std::regex_search(outcome.errors, avchdRead, std::regex("read: avchd ([0-9]+)"))) << outcome.errors;
    EXPECT_LT(std::stoull(avchdRead[1]), stream.size() / 16) << outcome.errors;
    EXPECT_EQ(keptFilesLeft(scratch_.path() / "tmp-out"), std::vector<std::string>{});
}

// Run through sudo, everything saved (the camcorder folder the rebuild makes
// too) belongs to the user who ran sudo, with that user's modes; the work
// folder stays private.
TEST_F(LkspRescue, RunThroughSudoTheOutputBelongsToTheUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", makeCamcorderStream(CamcorderStreamSpec{}, scratch_))
        .deleteFile("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));

    const fs::path out = scratch_.path() / "out";
    const mode_t previousUmask = ::umask(022);  // the usual one, which the command inherits
    const RescueOutcome outcome =
        runRescue(card.image, out, scratch_, {}, {"SUDO_UID=54321", "SUDO_GID=54322", "SUDO_USER=someone"});
    ::umask(previousUmask);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    ASSERT_TRUE(fs::exists(out / "PRIVATE" / "AVCHD" / "BDMV" / "STREAM" / "00000.MTS")) << outcome.errors;
    std::vector<fs::path> entries = {out};
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(out)) entries.push_back(entry.path());
    for (const fs::path& path : entries) {
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_EQ(status.st_uid, 54321u) << path;
        EXPECT_EQ(status.st_gid, 54322u) << path;
        EXPECT_EQ(status.st_mode & 07777, S_ISDIR(status.st_mode) ? 0755u : 0644u) << path;
    }
    struct stat work {};
    ASSERT_EQ(::stat((scratch_.path() / "tmp-out" / "__Larkspan").c_str(), &work), 0);
    EXPECT_EQ(work.st_uid, 0u);
    EXPECT_EQ(work.st_mode & 07777, 0700u) << "the work folder stays private";
}

// ---------------------------------------------------------------- cancel

TEST_F(LkspRescue, CancelSavesTheRecordsListedSoFar)
{
    CardSpec spec;
    spec.fatType = 32;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionType = 0x0C;
    spec.sizeBytes = 68u << 20;
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "DCIM/100TEST/IMG_" + std::to_string(1000 + i) + ".JPG";
        spec.writeFile(name, 20000 + 1000 * i);
        if (i % 3 == 0) spec.deleteFile(name);
    }
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    for (const int ms : {0, 30, 300}) {
        SCOPED_TRACE(ms);
        const fs::path out = scratch_.path() / ("out" + std::to_string(ms));
        const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--cancel-after-ms", std::to_string(ms)});
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        EXPECT_EQ(outcome.manifest.size(), outcome.records.size()) << outcome.errors;
        expectEveryListedRecordSaved(outcome, out);
        if (ms == 0) {
            EXPECT_NE(outcome.errors.find("rescue: cancelled after"), std::string::npos) << outcome.errors;
        }
        EXPECT_EQ(keptFilesLeft(scratch_.path() / ("tmp-" + out.filename().string())), std::vector<std::string>{});
    }
}

// ---------------------------------------------------------------- operator mode

// On a copy of the card, operator mode zeroes the saved files' bytes along
// their chains and nothing else.
// Runs lksp rescue IMAGE OUT with TMPDIR `temp` and sends it `signal` once
// its standard error has shown `trigger`; returns the wait status.
int rescueStoppedBySignal(const std::string& image, const fs::path& out, const fs::path& temp, int signal,
                          const std::string& trigger)
{
    int errors[2];
    if (::pipe(errors) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, errors[0]);
    const std::string tmpdir = "TMPDIR=" + temp.string();
    const std::string program = lksp();
    std::vector<std::string> args = {program, "rescue", image, out.string(), "--no-avchd"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(tmpdir.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (spawned != 0) {
        ::close(errors[0]);
        return -1;
    }
    std::string seen;
    char buffer[4096];
    bool sent = false;
    for (ssize_t got; (got = ::read(errors[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<size_t>(got));
        if (!sent && seen.find(trigger) != std::string::npos) {
            ::kill(pid, signal);
            sent = true;
        }
    }
    ::close(errors[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(sent) << "never saw " << trigger << " in:\n" << seen;
    return status;
}

// Operator mode on a write-protected card: every file is copied, the copy
// kept and the failed zeroing reported; the card stays as it was.
// SIGINT or SIGTERM in the rescue or in the saving: the run ends by that
// signal, its archives scrubbed and its run folder gone, no file cut short
// in OUTDIR, and a manifest of exactly what was saved.
TEST_F(LkspRescue, ASignalStopsTheRunCleanly)
{
    CardSpec spec;
    spec.fatType = 32;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionType = 0x0C;
    spec.sizeBytes = 96u << 20;
    for (int file = 0; file < 12; ++file)
        spec.writeFile("DCIM/100TEST/MOV_" + std::to_string(1000 + file) + ".MP4", (6u << 20) + 4096u * file);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const struct {
        int signal;
        const char* trigger;
    } cases[] = {{SIGTERM, "rescue: "}, {SIGINT, "save "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        const fs::path out = scratch_.path() / ("out-" + std::to_string(c.signal));
        const fs::path temp = scratch_.path() / ("tmp-" + std::to_string(c.signal));
        fs::create_directories(temp);
        const int status = rescueStoppedBySignal(card.image, out, temp, c.signal, c.trigger);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal);
        EXPECT_TRUE(fs::is_empty(temp / "__Larkspan")) << "archives left in the work folder";

        std::ifstream manifestFile(out / "manifest.txt");
        ASSERT_TRUE(manifestFile.good()) << "no manifest";
        std::set<std::string> listed;
        for (std::string line; std::getline(manifestFile, line);) {
            if (line.size() <= 66 || line[0] == '#') continue;
            const std::string path = line.substr(66);
            listed.insert(path);
            EXPECT_EQ(sha256OfFile((out / path).string()), line.substr(0, 64)) << path;
        }
        std::set<std::string> sources;
        for (const CardFile& file : card.files) sources.insert(file.sha256);
        for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
            const std::string name = entry.path().filename().string();
            if (name == "manifest.txt") continue;
            EXPECT_TRUE(listed.count(name)) << name << " is not in the manifest";
            EXPECT_TRUE(sources.count(sha256OfFile(entry.path().string()))) << name << " is cut short or wrong";
        }
    }
}

TEST_F(LkspRescue, OperatorModeOnAWriteProtectedCardKeepsEveryCopy)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    for (int file = 0; file < 6; ++file) spec.writeFile("DCIM/100TEST/IMG_000" + std::to_string(file) + ".JPG", 9000 + file);
    spec.deleteFile("DCIM/100TEST/IMG_0002.JPG");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const UntouchedImage untouched(card.image);
    const LoopDevice protectedCard(card.image, 512, true);
    if (!protectedCard.attached()) GTEST_SKIP() << "no loop device on this machine";

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(protectedCard.path(), out, scratch_, {"--operator", "--no-avchd"});
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    for (const CardFile& file : card.files) EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not kept";
    expectEveryListedRecordSaved(outcome, out);
    EXPECT_NE(outcome.errors.find("could not be zeroed"), std::string::npos) << outcome.errors;
    untouched.expectUnchanged();
}

TEST_F(LkspRescue, OperatorModeZeroesExactlyTheSavedFiles)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.sectorsPerCluster = 4;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70001)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .writeFile("NOTES.TXT", 1000)
        .deleteFile("DCIM/100TEST/IMG_0002.JPG");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const std::string copy = scratch_.file("copy.img");
    copyImage(card.image, copy);

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(copy, out, scratch_, {"--operator", "--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const CardFile& file : card.files) EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";

    Bytes expected = readWholeFile(card.image);
    const uint64_t clusterBytes = uint64_t{card.geometry.sectorsPerCluster} * kSector;
    for (const ListedRecord& record : outcome.records) {
        ASSERT_FALSE(record.clusterRuns.empty()) << record.line;
        uint64_t remaining = record.size;
        for (const auto& [first, count] : record.clusterRuns) {
            for (uint32_t cluster = first; cluster < first + count && remaining > 0; ++cluster) {
                const uint64_t offset = card.geometry.clusterLba(cluster) * kSector;
                const uint64_t length = std::min(remaining, clusterBytes);
                std::fill_n(expected.begin() + static_cast<long>(offset), length, 0);
                remaining -= length;
            }
        }
    }
    const Bytes actual = readWholeFile(copy);
    ASSERT_EQ(actual.size(), expected.size());
    size_t differing = 0;
    for (size_t i = 0; i < actual.size(); ++i) differing += actual[i] != expected[i];
    EXPECT_EQ(differing, 0u) << "bytes that differ from the card with exactly the saved files zeroed";
    std::string errors;
    EXPECT_NE(runCommand({"cmp", "-s", card.image, copy}, &errors).status, 0) << "operator mode zeroed nothing";
}

// ---------------------------------------------------------------- names and errors

// Long names from the card with path separators, control characters and
// more bytes than a file name may have: every saved file lands in the output
// folder under a name without them, and the JSON lines stay valid.
TEST_F(LkspRescue, CardNamesStayInsideTheOutputFolder)
{
    const std::string hostile = "HOSTILE-NAME-PLACEHOLDER.TXT";
    std::string longName;
    for (int i = 0; i < 120; ++i) longName += "é";
    longName += ".txt";
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.makeFolder("DCIM").writeFile("DCIM/" + hostile, 3000).writeFile("DCIM/" + longName, 2000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    // Chars 1-13 of the long name live in the entry right before the 8.3
    // entry; their checksum covers only the 8.3 name, so the edit stands.
    const char16_t evil[13] = {u'.', u'.', u'/', u'.', u'.', u'/', u'x', u'\n', u'y', u'\x1b', u'[', u'3', u'1'};
    const uint64_t entry = card.file("DCIM/" + hostile).entryOffset - 32;
    std::fstream image(card.image, std::ios::in | std::ios::out | std::ios::binary);
    const size_t slots[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
        const char bytes[2] = {static_cast<char>(evil[i] & 0xFF), static_cast<char>(evil[i] >> 8)};
        image.seekp(static_cast<std::streamoff>(entry + slots[i]));
        image.write(bytes, 2);
    }
    image.close();

    const fs::path parent = scratch_.path() / "deep" / "er";
    fs::create_directories(parent);
    const fs::path out = parent / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const CardFile& file : card.files) EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";
    for (const auto& entry : fs::recursive_directory_iterator(scratch_.path() / "deep"))
        if (entry.path() != parent && entry.path() != out) {
            EXPECT_EQ(entry.path().parent_path(), out) << entry.path();
        }
    for (const auto& [name, sha256] : outcome.manifest) {
        EXPECT_LE((out / name).string().size(), 259u) << name;
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\\'; }))
            << name;
    }
    for (const ListedRecord& record : outcome.records)
        EXPECT_TRUE(std::none_of(record.line.begin(), record.line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
            << record.line;
    // The edited name reached the tool: its newline and escape are escaped
    // in the JSON line, and dropped from the file name.
    const auto edited = std::find_if(outcome.records.begin(), outcome.records.end(), [](const ListedRecord& record) {
        return record.line.find("x\\u000ay\\u001b[31") != std::string::npos;
    });
    ASSERT_NE(edited, outcome.records.end());
    EXPECT_EQ(edited->output.substr(edited->output.find('-') + 1), "x_y_[31PLACEHOLDER.TXT");
    // The long name is cut on a whole character, its extension kept.
    EXPECT_TRUE(std::any_of(outcome.manifest.begin(), outcome.manifest.end(), [](const auto& entry) {
        return entry.first.find("-éééé") != std::string::npos && entry.first.size() > 4 &&
               entry.first.compare(entry.first.size() - 4, 4, ".txt") == 0;
    }));
}

TEST_F(LkspRescue, ErrorsEndWithClearCodes)
{
    CardSpec spec;
    spec.fatType = 12;
    spec.sizeBytes = 4u << 20;
    spec.writeFile("NOTES.TXT", 1000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const fs::path full = scratch_.path() / "full";
    fs::create_directories(full);
    writeWholeFile((full / "keep.txt").string(), Bytes{'k'});
    writeWholeFile(scratch_.file("plain-file"), Bytes{'p'});
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{card.image}, 64, "usage"},
        {{card.image, scratch_.file("o1"), "--cancel-after-ms"}, 64, "usage"},
        {{card.image, scratch_.file("o2"), "--cancel-after-ms", "soon"}, 64, "usage"},
        {{card.image, scratch_.file("o3"), "--bogus"}, 64, "usage"},
        {{card.image, scratch_.file("o5"), "--cancel-after-ms", "18446744073709551615"}, 64, "usage"},
        {{card.image, full.string()}, 80, "must be new or empty"},
        {{card.image, scratch_.file("plain-file")}, 3, "not a folder"},
        {{card.image, scratch_.file("no/such/parent")}, 2, "cannot make the output folder"},
        {{scratch_.file("missing.img"), scratch_.file("o4")}, 2, "error 2"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {"env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, c.status) << c.args.back();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    EXPECT_TRUE(fs::exists(full / "keep.txt"));
    EXPECT_EQ(fs::file_size(scratch_.file("plain-file")), 1u);

    // A temporary folder that is not there is named.
    std::string errors;
    EXPECT_NE(runCommand({"env", "TMPDIR=/no/such/tmp", lksp(), "rescue", card.image, scratch_.file("o6")}, &errors)
                  .status,
              0);
    EXPECT_NE(errors.find("/no/such/tmp"), std::string::npos) << errors;
}

// Other subcommands: a missing or useless input and a missing folder are
// named, with a non-zero status, before anything is written.
TEST_F(LkspRescue, OtherSubcommandsNameWhatFailed)
{
    writeWholeFile(scratch_.file("garbage.MTS"), Bytes(64 * 1024, 0x5A));
    CardSpec spec;
    spec.fatType = 12;
    spec.sizeBytes = 4u << 20;
    spec.writeFile("NOTES.TXT", 1000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"rebuild-avchd", scratch_.file("dest1"), scratch_.file("missing.MTS")}, 2, "missing.MTS is not a file"},
        {{"rebuild-avchd", scratch_.file("dest2"), scratch_.file("garbage.MTS")}, 13, "none of the streams"},
        {{"fatscan", card.image, "--archive", scratch_.file("no-folder"), "1000"}, 3, "no-folder is not a folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {lksp()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, c.status) << c.args[0];
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
    EXPECT_FALSE(fs::exists(scratch_.file("dest1")));
}

// Mounts a tmpfs of `size` at `where` (read-only when asked) while it
// lives; mounted() is false where the machine allows no mount.
class ScratchMount {
public:
    ScratchMount(const fs::path& where, const std::string& size, bool readOnly) : where_(where)
    {
        fs::create_directories(where);
        std::string ignored;
        mounted_ = ::geteuid() == 0 &&
                   runCommand({"mount", "-t", "tmpfs", "-o", "size=" + size + (readOnly ? ",ro" : ""), "tmpfs",
                               where.string()},
                              &ignored)
                           .status == 0;
    }
    ~ScratchMount()
    {
        std::string ignored;
        if (mounted_) runCommand({"umount", where_.string()}, &ignored);
    }
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path where_;
    bool mounted_ = false;
};

// A read-only destination is refused before the card is scanned; a full
// one fails the saves that do not fit (the partial files removed) and
// leaves no manifest that vouches for less than the folder holds.
TEST_F(LkspRescue, ReadOnlyOrFullDestination)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    for (int file = 0; file < 4; ++file) spec.writeFile("DCIM/100TEST/IMG_000" + std::to_string(file) + ".JPG", 300000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));

    {
        const ScratchMount readOnly(scratch_.path() / "ro", "1m", true);
        if (!readOnly.mounted()) GTEST_SKIP() << "no mount on this machine";
        std::vector<std::string> argv = {"env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue", card.image,
                                         (scratch_.path() / "ro").string()};
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, 19) << errors;
        EXPECT_NE(errors.find("cannot write into the output folder"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("estimate: "), std::string::npos) << "the card was read first: " << errors;
    }
    const ScratchMount small(scratch_.path() / "small", "700k", false);
    ASSERT_TRUE(small.mounted());
    const fs::path out = scratch_.path() / "small" / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--no-avchd"});
    EXPECT_EQ(outcome.status, 1) << outcome.errors;
    EXPECT_NE(outcome.errors.find("error 112"), std::string::npos) << outcome.errors;
    std::set<std::string> sources;
    for (const CardFile& file : card.files) sources.insert(file.sha256);
    for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
        if (entry.path().filename() == "manifest.txt") continue;
        EXPECT_TRUE(sources.count(sha256OfFile(entry.path().string()))) << entry.path() << " is cut short";
    }
    if (fs::exists(out / "manifest.txt")) {
        for (const auto& [path, sha256] : outcome.manifest) EXPECT_EQ(sha256OfFile((out / path).string()), sha256);
        EXPECT_EQ(outcome.manifest.size() + 1, static_cast<size_t>(std::distance(fs::directory_iterator(out), {})));
    }
}
}  // namespace
