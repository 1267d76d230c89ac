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
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libbluray/bluray.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "camcorderstream.h"
#include "exfatfixture.h"
#include "mediafiles.h"
#include "muxedstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "watchedrun.h"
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
                        const std::vector<std::string>& options = {}, const std::vector<std::string>& environment = {},
                        fs::path temp = {})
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
        EXPECT_TRUE(std::any_of(outcome.manifest.begin(), outcome.manifest.end(),
                                [&](const auto& entry) {
                                    return entry.first.rfind("PRIVATE/AVCHD/BDMV/STREAM/", 0) == 0 &&
                                           fs::file_size(out / entry.first) == record.size;
                                }))
            << "not saved: " << record.line;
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

// A FAT32 volume in an MBR partition of type 0x0C, as a camcorder formats
// a card.
CardSpec camcorderFat32Card(uint64_t sizeBytes)
{
    CardSpec spec;
    spec.fatType = 32;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionType = 0x0C;
    spec.sizeBytes = sizeBytes;
    return spec;
}

// Photos DCIM/100TEST/IMG_1001.JPG on, `count` of them, each 1000 bytes
// larger than the one before (the first `firstSize` + 1000); every
// `deleteEvery`th is deleted.
void addPhotos(CardSpec& spec, int count, uint64_t firstSize, int deleteEvery)
{
    for (int i = 1; i <= count; ++i) {
        const std::string name = "DCIM/100TEST/IMG_" + std::to_string(1000 + i) + ".JPG";
        spec.writeFile(name, firstSize + 1000 * i);
        if (i % deleteEvery == 0) spec.deleteFile(name);
    }
}

// Twelve live movies of a little over 6 MiB each: a saving long enough to
// stop in the middle of.
void addLongMovies(CardSpec& spec)
{
    for (int file = 0; file < 12; ++file)
        spec.writeFile("DCIM/100TEST/MOV_" + std::to_string(1000 + file) + ".MP4", (6u << 20) + 4096u * file);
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
        if (c.largeFileSize)
            spec.writeFile("DCIM/100TEST/MOV_0002.MP4", c.largeFileSize).deleteFile("DCIM/100TEST/MOV_0002.MP4");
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
    const CommandResult result =
        runCommand({lksp(), "fatscan", image, "--archive", folder.string(), "4000000000"}, &errors);
    FatscanArchive scan;
    scan.output = result.output + errors;
    const Bytes archive =
        fs::exists(folder / "FAT0001.BIN") ? readWholeFile((folder / "FAT0001.BIN").string()) : Bytes();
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
        scan.sha256.insert(sha256Hex(
            Bytes(archive.begin() + static_cast<long>(offset), archive.begin() + static_cast<long>(offset + size))));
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
                EXPECT_TRUE(scan.sha256.count(file.sha256)) << file.path << " not exact through fatscan\n"
                                                            << scan.output;
                EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved exact";
            }
            untouched.expectUnchanged();
        }
    }
}

// What lksp fatscan makes of a card: its level, its note ("" when none),
// and how many records list each name (the long name, else the short one).
struct FatscanLevel {
    std::string level;
    std::string note;
    std::map<std::string, int> listed;
    std::string output;
};

FatscanLevel fatscanLevel(const std::string& image)
{
    std::string errors;
    const CommandResult result = runCommand({lksp(), "fatscan", image}, &errors);
    FatscanLevel scan;
    scan.output = result.output + errors;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("level: ", 0) == 0) scan.level = line.substr(7);
        if (line.rfind("note: ", 0) == 0) scan.note = line.substr(6);
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        if (fields.size() < 7) continue;
        ++scan.listed[fields.size() > 7 && !fields[7].empty() ? fields[7] : fields[6]];
    }
    return scan;
}

// The name a card file is saved under: its long name, else its short name
// (a deleted one's first letter an E).
std::string savedName(const CardFile& file)
{
    if (!file.longName.empty()) return file.longName;
    return file.deleted ? "E" + file.shortName.substr(1) : file.shortName;
}

// The saved files whose name is that of a card file but whose bytes are not
// that file's; and how many card files (live, and deleted ones still whole)
// were saved exact.
struct SavedByName {
    std::vector<std::string> wrongBytes;
    size_t exact = 0;
    size_t expected = 0;
};

SavedByName savedByName(const CardManifest& card, const RescueOutcome& outcome)
{
    std::map<std::string, std::string> byName;  // saved name -> sha256
    for (const CardFile& file : card.files) byName[savedName(file)] = file.sha256;
    SavedByName saved;
    for (const auto& [path, sha256] : outcome.manifest) {
        const size_t dash = path.find('-');
        if (path.find('/') != std::string::npos || dash == std::string::npos) continue;
        const auto known = byName.find(path.substr(dash + 1));
        if (known != byName.end() && known->second != sha256) saved.wrongBytes.push_back(path);
    }
    for (const CardFile& file : card.files) {
        if (file.deleted && !(file.intact && file.contiguous())) continue;
        ++saved.expected;
        if (outcome.holds(file.sha256)) ++saved.exact;
    }
    return saved;
}

// FAT12 and FAT16 volumes made by mkfs.fat with every root size (-r 112 to
// 2048), a subdirectory at cluster 2 holding a deleted file, and a root
// filled, where it can hold them, past 512 entries with long and short names
// and with deleted files in slots past 512. lksp rescue lists every live and
// deleted file once and saves it exact. The same cards with sector 0 (their
// boot sector) zeroed: no file is saved under its own name with other bytes;
// the level and the count of exact files are printed for each.
TEST_F(LkspRescue, FatRootsOfEverySizeGiveBackEveryFileOnce)
{
    struct RootCase {
        int fatType;
        uint64_t sizeBytes;
        uint32_t sectorsPerCluster;  // 0: mkfs.fat's choice
        uint32_t rootEntries;
        bool alignData;
    };
    std::vector<RootCase> cases;
    for (const uint32_t entries : {112u, 224u, 512u, 1024u, 2048u}) {
        cases.push_back({12, 4u << 20, 0, entries, true});
        cases.push_back({16, 8u << 20, 2, entries, false});
    }
    for (const RootCase& c : cases) {
        const std::string name = "r" + std::to_string(c.rootEntries) + "-fat" + std::to_string(c.fatType);
        SCOPED_TRACE(name);
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = c.sizeBytes;
        spec.sectorsPerCluster = c.sectorsPerCluster;
        spec.rootEntries = c.rootEntries;
        spec.alignData = c.alignData;
        // The first folder made takes cluster 2.
        spec.makeFolder("SUB").writeFile("SUB/GONE.TXT", 3000);
        // Root slots: one for SUB; a long name takes one for its short entry
        // and one for each 13 characters (four for 32 characters, nine for 101).
        const uint32_t slots = std::min<uint32_t>(c.rootEntries - 12, 540);
        uint32_t used = 1;
        int file = 0;
        for (;; ++file) {
            std::string longName = "Vakantie foto nummer " + std::to_string(100 + file) + " zee";
            if (file % 2 == 1) longName += " met de hele familie, de hond en de buren op het strand van Zandvoort";
            longName += ".txt";
            const uint32_t needed = static_cast<uint32_t>(longName.size() + 12) / 13 + 1;
            if (used + needed > slots) break;
            used += needed;
            spec.writeFile(longName, file % 10 == 0 ? 9000 + file : 700 + 13 * file);
        }
        for (; used < slots + 6; ++used, ++file) spec.writeFile("LATE" + std::to_string(file) + ".TXT", 1500 + file);
        // Two more files, past slot 512 on the large roots, deleted at the end.
        spec.writeFile("Weggegooid lang bestand.txt", 4100).writeFile("GONE2.TXT", 2100);
        spec.deleteFile("SUB/GONE.TXT").deleteFile("Weggegooid lang bestand.txt").deleteFile("GONE2.TXT");
        const CardManifest card = buildTestCard(spec, scratch_.file(name + ".img"));
        ASSERT_EQ(card.folders.front().clusters.front(), 2u);
        if (!c.alignData) {
            ASSERT_EQ(card.geometry.rootEntryCount, c.rootEntries);
        }
        if (c.rootEntries > 512) {
            EXPECT_GT(card.file("GONE2.TXT").entryOffset, card.geometry.rootDirectoryLba() * kSector + 512 * 32);
        }

        const FatscanLevel listing = fatscanLevel(card.image);
        EXPECT_EQ(listing.level, "4") << listing.output;
        for (const CardFile& f : card.files) {
            EXPECT_EQ(listing.listed.count(savedName(f)) ? listing.listed.at(savedName(f)) : 0, 1)
                << savedName(f) << " is not listed once";
        }
        // The same card with sector 0 zeroed, rescued beside it.
        const std::string gone = scratch_.file(name + "-sector0.img");
        copyImage(card.image, gone);
        zeroSectors(gone, 0, 1);
        auto goneRun = std::async(std::launch::async,
                                  [&] { return runRescue(gone, scratch_.path() / (name + "-sector0-out"), scratch_); });

        const UntouchedImage untouched(card.image);
        const fs::path out = scratch_.path() / (name + "-out");
        const RescueOutcome outcome = runRescue(card.image, out, scratch_);
        const RescueOutcome goneOutcome = goneRun.get();
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        for (const CardFile& f : card.files) {
            ASSERT_TRUE(f.intact && f.contiguous()) << f.path;
            const auto saved = std::count_if(outcome.manifest.begin(), outcome.manifest.end(),
                                             [&](const auto& entry) { return entry.second == f.sha256; });
            EXPECT_EQ(saved, 1) << f.path << (f.deleted ? " (deleted)" : "") << " saved " << saved << " times";
        }
        EXPECT_TRUE(savedByName(card, outcome).wrongBytes.empty());
        untouched.expectUnchanged();

        const FatscanLevel scan = fatscanLevel(gone);
        ASSERT_EQ(goneOutcome.status, 0) << goneOutcome.errors;
        const SavedByName saved = savedByName(card, goneOutcome);
        EXPECT_TRUE(saved.wrongBytes.empty())
            << "saved under a card file's name with other bytes: " << ::testing::PrintToString(saved.wrongBytes) << "\n"
            << scan.output;
        std::printf("[ sector 0 zeroed ] %s (%u root entries): level %s, %zu of %zu files exact%s%s\n", name.c_str(),
                    card.geometry.rootEntryCount, scan.level.c_str(), saved.exact, saved.expected,
                    scan.note.empty() ? "" : "; note: ", scan.note.c_str());
    }
}

// A FAT16 volume whose root of 1024 or 2048 entries lists no subdirectory,
// with its boot sector zeroed (sector 0 of a card without partition table,
// the partition's first sector of one with): the rebuild can only guess the
// root's size. Files whose bytes are no known kind leave the guess
// unconfirmed: the FAT analysis gives no level and says why, and nothing is
// saved under a file's name with other bytes. Pictures, films and sounds
// made by ffmpeg confirm it by their headers: level 4, every file exact
// under its name.
TEST_F(LkspRescue, RootSizeOnlyGuessedIsConfirmedByFileHeadersOrNotTrusted)
{
    struct GuessCase {
        uint32_t rootEntries;
        bool realFiles;
        CardPartitioning partitioning;
    };
    const GuessCase cases[] = {
        {1024, false, CardPartitioning::None}, {1024, true, CardPartitioning::None},
        {2048, false, CardPartitioning::None}, {2048, true, CardPartitioning::None},
        {1024, true, CardPartitioning::Mbr},   {2048, false, CardPartitioning::Mbr},
    };
    const std::vector<MediaFile> media = makeMediaFiles(scratch_);
    for (const GuessCase& c : cases) {
        const bool partitioned = c.partitioning == CardPartitioning::Mbr;
        const std::string name = "guess" + std::to_string(c.rootEntries) + (c.realFiles ? "-media" : "-tagged") +
                                 (partitioned ? "-partitioned" : "");
        SCOPED_TRACE(name);
        CardSpec spec;
        spec.fatType = 16;
        spec.sizeBytes = 16u << 20;
        spec.sectorsPerCluster = 4;
        spec.rootEntries = c.rootEntries;
        spec.partitioning = c.partitioning;
        if (c.realFiles) {
            for (size_t i = 0; i < media.size(); ++i)
                spec.writeFileBytes("FILE" + std::to_string(i) + "." + media[i].extension, media[i].bytes);
        } else {
            for (int i = 1; i <= 5; ++i) spec.writeFile("IMG_000" + std::to_string(i) + ".JPG", 20000 + 999 * i);
        }
        const CardManifest card = buildTestCard(spec, scratch_.file(name + ".img"));
        zeroSectors(card.image, card.geometry.partitionStart, 1);

        const FatscanLevel scan = fatscanLevel(card.image);
        const RescueOutcome outcome = runRescue(card.image, scratch_.path() / (name + "-out"), scratch_);
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        const SavedByName saved = savedByName(card, outcome);
        EXPECT_TRUE(saved.wrongBytes.empty()) << ::testing::PrintToString(saved.wrongBytes) << "\n" << scan.output;
        if (c.realFiles) {
            EXPECT_EQ(scan.level, "4") << scan.output;
            EXPECT_EQ(saved.exact, saved.expected);
        } else {
            EXPECT_EQ(scan.level, "0") << scan.output;
            EXPECT_FALSE(scan.note.empty()) << scan.output;
        }
        std::printf("[ boot sector zeroed ] %s: level %s, %zu of %zu files exact\n", name.c_str(), scan.level.c_str(),
                    saved.exact, saved.expected);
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
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("NOTES.TXT", 3000)
        .writeFile("OLD.TXT", 9000)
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

// ---------------------------------------------------------------- wrong boot values

// Writes `bytes` at byte `offset` of an image.
void patchImage(const std::string& image, uint64_t offset, const Bytes& bytes)
{
    std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << image;
}

Bytes littleEndian(uint64_t value, size_t width)
{
    Bytes bytes(width);
    for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// How many of the `shas` a rescue of `image` gives back whole.
size_t wholeFilesRescued(const std::string& image, const std::vector<std::string>& shas, const ScratchDir& scratch)
{
    const fs::path out = scratch.path() / (fs::path(image).stem().string() + "-out");
    const RescueOutcome outcome = runRescue(image, out, scratch, {"--no-avchd"});
    EXPECT_EQ(outcome.status, 0) << image << ": " << outcome.errors;
    return static_cast<size_t>(
        std::count_if(shas.begin(), shas.end(), [&](const std::string& sha) { return outcome.holds(sha); }));
}

// A boot value that passes for plausible but is wrong, and a FAT that links
// every cluster to the next, on cards made with mkfs.fat and on the exFAT
// fixture: each rescue gives back at least as many whole files as the same
// card with its boot sector zeroed (the rebuild path), which gives them all.
// A card formatted with 64 sectors per cluster stays whole and named.
TEST_F(LkspRescue, WrongBootValuesRescueAsWellAsAMissingBootSector)
{
    std::vector<Bytes> pictures;
    std::vector<std::string> pictureShas;
    for (int i = 0; i < 5; ++i) {
        pictures.push_back(makeJpeg(scratch_, 640 + 16 * i, 480, "photo" + std::to_string(i) + ".jpg"));
        pictureShas.push_back(sha256Hex(pictures.back()));
    }
    const auto photoCard = [&](int fatType, uint32_t sectorsPerCluster, const std::string& name) {
        CardSpec spec;
        spec.fatType = fatType;
        spec.sizeBytes = 64u << 20;
        spec.sectorsPerCluster = sectorsPerCluster;
        for (int i = 0; i < 5; ++i)
            spec.writeFileBytes("DCIM/100TEST/IMG_000" + std::to_string(i + 1) + ".JPG", pictures[i]);
        return buildTestCard(spec, scratch_.file(name + ".img"));
    };

    struct FatCase {
        const char* name;
        int fatType;
        std::function<void(const CardManifest&)> damage;
    };
    const auto sectorsPerCluster = [](uint8_t value) {
        return [value](const CardManifest& card) {
            patchImage(card.image, card.geometry.partitionStart * kSector + 13, {value});
        };
    };
    // Every FAT entry from cluster 2 on names the next cluster, in both copies.
    const auto allLinked = [](const CardManifest& card) {
        const CardGeometry& g = card.geometry;
        const size_t width = g.fatType == 32 ? 4 : 2;
        Bytes fat(size_t{g.sectorsPerFat} * kSector);
        const auto mark = littleEndian(g.fatType == 32 ? 0x0FFFFFF8 : 0xFFF8, width);
        const auto end = littleEndian(g.fatType == 32 ? 0x0FFFFFFF : 0xFFFF, width);
        std::copy(mark.begin(), mark.end(), fat.begin());
        std::copy(end.begin(), end.end(), fat.begin() + static_cast<long>(width));
        for (size_t entry = 2; entry < fat.size() / width; ++entry) {
            const Bytes next = littleEndian(entry + 1, width);
            std::copy(next.begin(), next.end(), fat.begin() + static_cast<long>(entry * width));
        }
        for (uint32_t copy = 0; copy < g.fatCount; ++copy) patchImage(card.image, g.fatLba(copy) * kSector, fat);
    };
    const FatCase fatCases[] = {
        {"FAT16 sectors per cluster 0", 16, sectorsPerCluster(0)},
        {"FAT16 sectors per cluster 3", 16, sectorsPerCluster(3)},
        {"FAT16 sectors per cluster 64", 16, sectorsPerCluster(64)},
        {"FAT16 sectors per cluster 128", 16, sectorsPerCluster(128)},
        {"FAT16 sectors per cluster 255", 16, sectorsPerCluster(255)},
        {"FAT32 sectors per cluster 64", 32, sectorsPerCluster(64)},
        {"FAT32 sectors per cluster 128", 32, sectorsPerCluster(128)},
        {"FAT32 sectors per cluster 255", 32, sectorsPerCluster(255)},
        {"FAT32 reserved sectors 65535 in both boot sectors", 32,
         [](const CardManifest& card) {
             const uint64_t boot = card.geometry.partitionStart * kSector;
             patchImage(card.image, boot + 14, littleEndian(65535, 2));
             patchImage(card.image, boot + 6 * kSector + 14, littleEndian(65535, 2));
         }},
        {"FAT16 every cluster linked to the next", 16, allLinked},
        {"FAT32 every cluster linked to the next", 32, allLinked},
    };
    std::map<int, CardManifest> cards;
    std::map<int, size_t> zeroedBaseline;
    for (const int fatType : {16, 32}) {
        const std::string name = "photos" + std::to_string(fatType);
        cards.emplace(fatType, photoCard(fatType, 0, name));
        const std::string zeroed = scratch_.file(name + "-zeroed.img");
        copyImage(cards.at(fatType).image, zeroed);
        zeroSectors(zeroed, cards.at(fatType).geometry.partitionStart, 1);
        zeroedBaseline[fatType] = wholeFilesRescued(zeroed, pictureShas, scratch_);
        EXPECT_EQ(zeroedBaseline[fatType], pictures.size()) << "FAT" << fatType << " with its boot sector zeroed";
    }
    int index = 0;
    for (const FatCase& c : fatCases) {
        SCOPED_TRACE(c.name);
        const std::string image = scratch_.file("damaged" + std::to_string(index++) + ".img");
        copyImage(cards.at(c.fatType).image, image);
        c.damage(CardManifest{image, cards.at(c.fatType).geometry, {}, {}});
        EXPECT_GE(wholeFilesRescued(image, pictureShas, scratch_), zeroedBaseline[c.fatType]);
    }

    {
        SCOPED_TRACE("FAT12 formatted with 64 sectors per cluster");
        const CardManifest valid = photoCard(12, 64, "valid64");
        ASSERT_EQ(valid.geometry.sectorsPerCluster, 64u);
        const fs::path out = scratch_.path() / "valid64-out";
        const RescueOutcome outcome = runRescue(valid.image, out, scratch_, {"--no-avchd"});
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        for (int i = 0; i < 5; ++i) {
            const std::string named = "IMG_000" + std::to_string(i + 1) + ".JPG";
            EXPECT_TRUE(std::any_of(outcome.manifest.begin(), outcome.manifest.end(),
                                    [&](const auto& entry) {
                                        return entry.second == pictureShas[i] &&
                                               entry.first.find(named) != std::string::npos;
                                    }))
                << named << " not saved whole under its name";
        }
    }

    {
        SCOPED_TRACE("exFAT up-case table length past the volume");
        const ExfatFixture card = loadExfatFixture("exfat-default", scratch_);
        std::vector<std::string> shas;
        for (const ExfatFixtureFile& file : card.files)
            if (file.size != 0 && !(file.deleted && !file.noFatChain)) shas.push_back(file.sha256);
        const std::string zeroed = scratch_.file("exfat-zeroed.img");
        copyImage(card.image, zeroed);
        zeroSectors(zeroed, 0, 1);
        const size_t baseline = wholeFilesRescued(zeroed, shas, scratch_);
        EXPECT_EQ(baseline, shas.size());

        const Bytes root = readWholeFile(card.image);
        const uint64_t rootOffset = card.geometry.clusterLba(card.geometry.rootCluster) * kSector;
        uint64_t upcaseEntry = 0;
        for (uint64_t at = rootOffset; at < rootOffset + uint64_t{card.geometry.sectorsPerCluster} * kSector; at += 32)
            if (root[at] == 0x82) upcaseEntry = at;
        ASSERT_NE(upcaseEntry, 0u) << "no up-case table entry in the root";
        const std::string upcase = scratch_.file("exfat-upcase.img");
        copyImage(card.image, upcase);
        patchImage(upcase, upcaseEntry + 24, littleEndian(UINT64_MAX, 8));
        EXPECT_GE(wholeFilesRescued(upcase, shas, scratch_), baseline);

        // A FAT whose entries all link to the next cluster gives back at
        // least what a FAT of random bytes does.
        const uint64_t entries = uint64_t{card.geometry.clusterCount} + 2;
        Bytes linked(entries * 4), random(entries * 4);
        std::mt19937 bytes(31);
        for (uint64_t entry = 0; entry < entries; ++entry) {
            const Bytes next = littleEndian(entry < 2 ? (entry == 0 ? 0xFFFFFFF8 : 0xFFFFFFFF) : entry + 1, 4);
            std::copy(next.begin(), next.end(), linked.begin() + static_cast<long>(entry * 4));
            for (uint64_t i = entry < 2 ? 4 : 0; i < 4; ++i) random[entry * 4 + i] = static_cast<uint8_t>(bytes());
        }
        std::copy(linked.begin(), linked.begin() + 8, random.begin());
        for (const auto& [name, fat] : {std::pair{"exfat-linked", &linked}, std::pair{"exfat-random", &random}}) {
            copyImage(card.image, scratch_.file(std::string(name) + ".img"));
            patchImage(scratch_.file(std::string(name) + ".img"), card.geometry.fatLba * kSector, *fat);
        }
        EXPECT_GE(wholeFilesRescued(scratch_.file("exfat-linked.img"), shas, scratch_),
                  wholeFilesRescued(scratch_.file("exfat-random.img"), shas, scratch_));
    }
}

// A deleted MOV in three pieces whose first piece is followed by a deleted
// MP3 whose bytes are intact, on FAT32, both made by ffmpeg: the MP3 comes
// back exact and is not listed as uncertain; the MOV, taken as consecutive
// clusters, is listed only with an uncertain state, unless it is found whole
// around the MP3's clusters.
TEST_F(LkspRescue, IntactMp3ComesBackBesideAFragmentedMovTakenAsConsecutive)
{
    const std::vector<MediaFile> media = makeMediaFiles(scratch_);
    const auto kind = [&](const std::string& extension) {
        return *std::find_if(media.begin(), media.end(),
                             [&](const MediaFile& file) { return file.extension == extension; });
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
        const bool fromClip = !record.clusterRuns.empty() &&
                              record.clusterRuns.front().first == clip.clusters.front() && record.size == clip.size;
        if (fromSong && record.size == song.size) {
            EXPECT_FALSE(isUncertainFind(state)) << record.line;
        }
        // The signature engine may find the MOV's pieces around the claimed
        // MP3; offered as good it must then be the MOV as it was.
        if (fromClip && !isUncertainFind(state)) {
            const auto saved = outcome.manifest.find(jsonField(record.line, "output"));
            EXPECT_TRUE(saved != outcome.manifest.end() && saved->second == clip.sha256)
                << "the broken MOV presented as good: " << record.line;
        }
    }
}

// A deleted MOV and a deleted MP4, each in three pieces on FAT32, both as
// ffmpeg muxes them with the movie box first (the MP4 with a sound track
// too): taken as consecutive clusters from their entries, the boxes follow
// each other to the entries' sizes, but the video samples after the first
// piece are other data. Neither is offered as good: no record of either
// clip's clusters or size has a certain state.
TEST_F(LkspRescue, FragmentedClipsWithTheirMovieBoxFirstAreNotOfferedAsGood)
{
    const auto encode = [&](const std::vector<std::string>& args, const std::string& name) {
        std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
                                         "error",  "-y",           "-f",
                                         "lavfi",  "-i",           "testsrc2=size=320x240:rate=25:duration=2"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-threads", "1", "-x264-params", "threads=1",
                     "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-fflags", "+bitexact", scratch_.file(name)});
        std::string errors;
        EXPECT_EQ(runCommand(argv, &errors).status, 0) << errors;
        return readWholeFile(scratch_.file(name));
    };
    const Bytes mov = encode({}, "clip.mov");
    const Bytes mp4 = encode({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "aac"}, "clip.mp4");
    ASSERT_FALSE(mov.empty());
    ASSERT_FALSE(mp4.empty());

    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 68u << 20;
    spec.sectorsPerCluster = 1;
    // Each clip fills two holes of a third of its size and goes on behind a
    // fence; between the holes lies a deleted file whose clusters a walk
    // taking consecutive clusters reads in the clip's place.
    const auto inThreePieces = [&](const std::string& name, const Bytes& clip, char tag) {
        const std::string hole1 = std::string("HOLE1") + tag + ".BIN", hole2 = std::string("HOLE2") + tag + ".BIN";
        const uint64_t third = clip.size() / kSector / 3 * kSector;
        spec.writeFileBytes(hole1, Bytes(third, 0x11))
            .writeFileBytes(std::string("OTHER") + tag + ".BIN", Bytes(60000, static_cast<uint8_t>(tag)))
            .writeFileBytes(hole2, Bytes(third, 0x22))
            .writeFileBytes(std::string("FENCE") + tag + ".BIN", Bytes(kSector, 0x33))
            .deleteFile(hole1)
            .deleteFile(hole2)
            .rewindAllocation()
            .writeFileBytes(name, clip);
    };
    inThreePieces("CLIP.MOV", mov, 'A');
    inThreePieces("CLIP.MP4", mp4, 'B');
    spec.deleteFile("CLIP.MOV").deleteFile("CLIP.MP4").deleteFile("OTHERA.BIN").deleteFile("OTHERB.BIN");
    const CardManifest card = buildTestCard(spec, scratch_.file("clips.img"));

    const RescueOutcome outcome = runRescue(card.image, scratch_.path() / "clips-out", scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const char* name : {"CLIP.MOV", "CLIP.MP4"}) {
        const CardFile& clip = card.file(name);
        ASSERT_EQ(clusterRuns(clip.clusters).size(), 3u) << name;
        EXPECT_FALSE(outcome.holds(clip.sha256)) << name << " cannot come back whole";
        for (const ListedRecord& record : outcome.records) {
            const uint32_t state = static_cast<uint32_t>(std::stoul("0" + jsonField(record.line, "foundState")));
            const bool fromClip =
                !record.clusterRuns.empty() && record.clusterRuns.front().first == clip.clusters.front();
            if (fromClip || record.size == clip.size) {
                EXPECT_TRUE(isUncertainFind(state)) << name << " offered as good: " << record.line;
            }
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
        for (const auto& [path, sha256] : outcome.manifest)
            EXPECT_EQ(sha256OfFile((out / path).string()), sha256) << path;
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
            EXPECT_TRUE(outcome.holds(sha256Hex(file.bytes)))
                << file.extension << " of " << file.bytes.size() << " bytes not given back whole";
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
            EXPECT_TRUE(first.holds(sha256Hex(file.bytes)))
                << file.extension << " of " << file.bytes.size() << " bytes not given back whole";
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
        made("long.mp4",
             withTone("testsrc2=size=640x480:rate=25", {"-t", "20", "-vf", "noise=alls=20:allf=t", "-c:v", "libx264",
                                                        "-preset", "ultrafast", "-b:v", "3M", "-c:a", "aac"})),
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

    CardSpec spec = camcorderFat32Card(68u << 20);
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

// Recordings deleted between photos with their STREAM folder: lksp rescue
// gives each back byte for byte from its directory entry, once, and saves no
// carve of it beside (a carve is the recording followed by null packets).
TEST_F(LkspRescue, DeletedRecordsLyingWholeComeBackOnceByteForByte)
{
    const std::vector<Bytes> streams = {muxedStream(MuxedStreamSpec{}), muxedStream(progressiveMuxedStream())};

    CardSpec spec = camcorderFat32Card(80u << 20);
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", streams[0])
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .writeFileBytes("PRIVATE/AVCHD/BDMV/STREAM/00001.MTS", streams[1])
        .deleteFolder("PRIVATE/AVCHD/BDMV/STREAM");
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));

    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_);
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string sha = sha256Hex(streams[i]);
        size_t exact = 0, carved = 0;
        for (const auto& [path, fileSha] : outcome.manifest) {
            if (fileSha == sha)
                ++exact;
            else if (fs::file_size(out / path) > streams[i].size() &&
                     isSourceWithPadding(readWholeFile((out / path).string()), streams[i]))
                ++carved;
        }
        EXPECT_EQ(exact, 1u) << "recording " << i;
        EXPECT_EQ(carved, 0u) << "recording " << i << " was also saved from its carve";
    }
    expectEveryListedRecordSaved(outcome, out);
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
    CardSpec spec = camcorderFat32Card(68u << 20);
    addPhotos(spec, 12, 20000, 3);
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

// A run of lksp rescue driven from outside: its record lines and its
// standard error as they come, signals sent when they show what is awaited.
struct SignalledRun : WatchedRun {
    unsigned signalsSent = 0;
};

// Runs lksp rescue IMAGE OUT OPTIONS with TMPDIR `temp` and the extra
// `environment`; once `sendAt` says so (given the output and errors so far,
// at each piece of them) it sends `signal`, `times` times in all.
SignalledRun runSignalled(const std::string& image, const fs::path& out, const fs::path& temp,
                          const std::vector<std::string>& options, const std::vector<std::string>& environment,
                          int signal, unsigned times,
                          const std::function<bool(const std::string& records, const std::string& errors)>& sendAt)
{
    SignalledRun run;
    std::vector<std::string> args = {"rescue", image, out.string()};
    args.insert(args.end(), options.begin(), options.end());
    static_cast<WatchedRun&>(run) =
        runWatched(lksp(), args, temp, environment, [&](const WatchedRun& soFar, pid_t pid) {
            if (!sendAt(soFar.records, soFar.errors) || run.signalsSent >= times) return;
            for (; run.signalsSent < times; ++run.signalsSent) {
                ::kill(pid, signal);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    return run;
}

// The output names of the record lines.
std::set<std::string> outputsOf(const std::string& records)
{
    std::set<std::string> outputs;
    std::istringstream lines(records);
    for (std::string line; std::getline(lines, line);) outputs.insert(jsonField(line, "output"));
    return outputs;
}

// The files a run left in `out` (the manifest aside), each checked to be one
// of the card's files whole.
std::set<std::string> savedWhole(const fs::path& out, const CardManifest& card)
{
    std::set<std::string> sources, saved;
    for (const CardFile& file : card.files) sources.insert(file.sha256);
    if (!fs::exists(out)) return saved;
    for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        if (name == "manifest.txt") continue;
        EXPECT_TRUE(sources.count(sha256OfFile(entry.path().string()))) << name << " is cut short or wrong";
        saved.insert(name);
    }
    return saved;
}

// A stop signal acts as a cancel at the same moment: the records listed so
// far are saved. At the point --cancel-after-ms cancels, a run that sends
// itself SIGINT there instead lists and saves what the cancelled one does;
// a SIGINT from outside once records are listed saves every one of them.
TEST_F(LkspRescue, AStopSignalSavesWhatACancelAtTheSameMomentSaves)
{
    CardSpec spec = camcorderFat32Card(68u << 20);
    for (int i = 1; i <= 200; ++i)
        spec.writeFile("DCIM/100TEST/IMG_" + std::to_string(1000 + i) + ".JPG", 9000 + 10 * i);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const auto anyTime = [](const std::string&, const std::string&) { return false; };

    // At the first chance (nothing listed yet) the two stops are the same
    // run, whatever the machine's speed.
    const fs::path cancelled = scratch_.path() / "cancelled";
    const SignalledRun byCancel = runSignalled(card.image, cancelled, scratch_.path() / "t-cancelled",
                                               {"--no-avchd", "--cancel-after-ms", "0"}, {}, SIGINT, 0, anyTime);
    const fs::path signalled = scratch_.path() / "signalled";
    const SignalledRun bySignal =
        runSignalled(card.image, signalled, scratch_.path() / "t-signalled", {"--no-avchd", "--cancel-after-ms", "0"},
                     {"LKSP_SIGNAL_AT_CANCEL=" + std::to_string(SIGINT)}, SIGINT, 0, anyTime);
    ASSERT_TRUE(WIFEXITED(byCancel.status)) << byCancel.errors;
    ASSERT_TRUE(WIFSIGNALED(bySignal.status)) << bySignal.errors;
    EXPECT_EQ(WTERMSIG(bySignal.status), SIGINT);
    EXPECT_NE(bySignal.errors.find("stopped by signal 2"), std::string::npos) << bySignal.errors;
    EXPECT_EQ(outputsOf(bySignal.records), outputsOf(byCancel.records));
    EXPECT_EQ(savedWhole(signalled, card), savedWhole(cancelled, card));

    // SIGINT once the first record is listed, while the rescue runs on.
    const fs::path midway = scratch_.path() / "midway";
    fs::create_directories(scratch_.path() / "t-midway");
    const SignalledRun stopped =
        runSignalled(card.image, midway, scratch_.path() / "t-midway", {"--no-avchd"}, {}, SIGINT, 1,
                     [](const std::string& records, const std::string&) { return !records.empty(); });
    ASSERT_TRUE(WIFSIGNALED(stopped.status)) << stopped.errors;
    const std::set<std::string> listed = outputsOf(stopped.records);
    EXPECT_FALSE(listed.empty());
    const std::set<std::string> saved = savedWhole(midway, card);
    if (stopped.errors.find("rescue: stopped by signal") != std::string::npos) {
        EXPECT_EQ(saved, listed) << stopped.errors;
    } else {
        // The listing ended before the signal came: it stopped the saving.
        EXPECT_TRUE(std::includes(listed.begin(), listed.end(), saved.begin(), saved.end())) << stopped.errors;
    }
    std::ifstream manifest(midway / "manifest.txt");
    EXPECT_TRUE(manifest.good()) << stopped.errors;
}

// Two stop signals in the saving end the run at once, yet the file half
// copied is removed, the work folder keeps no card data and what was saved
// belongs to the user who ran the command.
TEST_F(LkspRescue, ASecondSignalEndsAtOnceAndStillHandsOverAndScrubs)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    CardSpec spec = camcorderFat32Card(96u << 20);
    addLongMovies(spec);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    const fs::path out = scratch_.path() / "out";
    const fs::path temp = scratch_.path() / "tmp";
    fs::create_directories(temp);
    const SignalledRun run = runSignalled(
        card.image, out, temp, {"--no-avchd"}, {"SUDO_UID=54321", "SUDO_GID=54322", "SUDO_USER=someone"}, SIGINT, 2,
        [](const std::string&, const std::string& errors) { return errors.find("save ") != std::string::npos; });
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.errors;
    EXPECT_EQ(WTERMSIG(run.status), SIGINT);
    EXPECT_NE(run.errors.find("second signal"), std::string::npos) << run.errors;
    const std::set<std::string> saved = savedWhole(out, card);
    for (const std::string& name : saved) {
        struct stat status {};
        ASSERT_EQ(::lstat((out / name).c_str(), &status), 0) << name;
        EXPECT_EQ(status.st_uid, 54321u) << name;
    }
    EXPECT_EQ(keptFilesLeft(temp), std::vector<std::string>{});
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(temp / "__Larkspan"))
        EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " left in the work folder";
}

// Operator mode on a write-protected card: every file is copied, the copy
// kept and the failed zeroing reported; the card stays as it was.
// SIGINT or SIGTERM in the rescue or in the saving: the run ends by that
// signal, its archives scrubbed and its run folder gone, no file cut short
// in OUTDIR, and a manifest of exactly what was saved.
TEST_F(LkspRescue, ASignalStopsTheRunCleanly)
{
    CardSpec spec = camcorderFat32Card(96u << 20);
    addLongMovies(spec);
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

        // A run that saved nothing has no manifest; one that saved files has.
        const bool savedAny = fs::exists(out) && !fs::is_empty(out);
        std::ifstream manifestFile(out / "manifest.txt");
        EXPECT_EQ(manifestFile.good(), savedAny) << "a manifest only of what was saved";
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
    for (int file = 0; file < 6; ++file)
        spec.writeFile("DCIM/100TEST/IMG_000" + std::to_string(file) + ".JPG", 9000 + file);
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
        EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '\\';
        })) << name;
    }
    for (const ListedRecord& record : outcome.records)
        EXPECT_TRUE(std::none_of(record.line.begin(), record.line.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20;
        })) << record.line;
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

// Names that lose their meaning when kept as they are: a NUL inside a long
// name does not end it (the extension after it stays), and a direction
// control cannot make an extension look like another.
TEST_F(LkspRescue, CardNamesKeepTheirExtensionAndLoseDirectionControls)
{
    const std::string reversed = "photo\u202Egpj.exe";
    const std::string withNul = "nul name long.txt";
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.makeFolder("DCIM").writeFile("DCIM/" + reversed, 2100).writeFile("DCIM/" + withNul, 2200);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    // Unit 4 of the long name (its first space) becomes a NUL; the entry
    // right before the 8.3 entry holds units 1-13.
    {
        std::fstream image(card.image, std::ios::in | std::ios::out | std::ios::binary);
        image.seekp(static_cast<std::streamoff>(card.file("DCIM/" + withNul).entryOffset - 32 + 7));
        image.write("\0\0", 2);
    }
    const fs::path out = scratch_.path() / "out";
    const RescueOutcome outcome = runRescue(card.image, out, scratch_, {"--no-avchd"});
    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    for (const CardFile& file : card.files) EXPECT_TRUE(outcome.holds(file.sha256)) << file.path << " not saved";
    std::set<std::string> names;
    for (const auto& [name, sha256] : outcome.manifest) names.insert(name.substr(name.find('-') + 1));
    EXPECT_TRUE(names.count("photo_gpj.exe")) << outcome.manifestText;
    EXPECT_TRUE(names.count("nul_name long.txt")) << outcome.manifestText;
    for (const std::string& name : names) EXPECT_EQ(name.find("\u202E"), std::string::npos) << name;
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

    // What cannot be a card is named for what it is, refused before it is
    // opened, and the output folder is not made.
    const std::string fifo = scratch_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    writeWholeFile(scratch_.file("empty.img"), Bytes{});
    writeWholeFile(scratch_.file("tiny.img"), Bytes(511, 0xF6));
    const struct {
        std::string drive;
        int status;
        const char* message;
    } cards[] = {
        {scratch_.file("empty.img"), 21, "is empty"},
        {scratch_.file("tiny.img"), 21, "holds no whole sector"},
        {fifo, 50, "is a FIFO"},
        {"/dev/null", 50, "is a character device"},
        {scratch_.path().string(), 50, "is a folder"},
        {scratch_.file("missing.img"), 2, "error 2"},
    };
    for (const auto& c : cards) {
        const fs::path out = scratch_.path() / "refused-out";
        std::string errors;
        EXPECT_EQ(
            runCommand({"env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue", c.drive, out.string()}, &errors)
                .status,
            c.status)
            << c.drive;
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(out)) << c.drive << ": the output folder was made for a refused card";
    }
    // A block device of size 0, as a reader without a card is: refused the
    // same way once it is open.
    const LoopDevice noCard(scratch_.file("empty.img"));
    if (noCard.attached()) {
        const fs::path out = scratch_.path() / "no-card-out";
        std::string errors;
        EXPECT_EQ(
            runCommand({"env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue", noCard.path(), out.string()},
                       &errors)
                .status,
            21);
        EXPECT_NE(errors.find("holds no whole sector"), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(out)) << "the output folder was made for a reader without a card";
    }

    // A card that gives nothing leaves an empty output folder: no manifest
    // that sha256sum -c would fail on.
    writeWholeFile(scratch_.file("blank.img"), Bytes(1u << 20, 0));
    const RescueOutcome blank = runRescue(scratch_.file("blank.img"), scratch_.path() / "blank-out", scratch_);
    EXPECT_EQ(blank.status, 0) << blank.errors;
    EXPECT_TRUE(blank.records.empty());
    EXPECT_TRUE(fs::is_empty(scratch_.path() / "blank-out"));
    EXPECT_NE(blank.errors.find("manifest: none"), std::string::npos) << blank.errors;

    // A temporary folder that is not there is named.
    std::string errors;
    EXPECT_NE(
        runCommand({"env", "TMPDIR=/no/such/tmp", lksp(), "rescue", card.image, scratch_.file("o6")}, &errors).status,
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
        mounted_ = ::geteuid() == 0 && runCommand({"mount", "-t", "tmpfs", "-o",
                                                   "size=" + size + (readOnly ? ",ro" : ""), "tmpfs", where.string()},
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
        std::vector<std::string> argv = {"env",      "TMPDIR=" + scratch_.path().string(), lksp(), "rescue",
                                         card.image, (scratch_.path() / "ro").string()};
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
// A card image with a partition, attached as loop devices: the whole card
// and its partition at its offset, the partition's ext2 file system mounted
// while it lives. attached() is false where the machine allows none of it.
class MountedCardPartition {
public:
    MountedCardPartition(const std::string& image, const fs::path& where, uint64_t partitionLba) : where_(where)
    {
        if (::geteuid() != 0 || !haveTool("losetup") || !haveTool("mkfs.ext2")) return;
        std::string ignored;
        const CommandResult partition = runCommand(
            {"losetup", "--find", "--show", "--offset", std::to_string(partitionLba * kSector), image}, &ignored);
        if (partition.status != 0) return;
        partition_ = partition.output.substr(0, partition.output.find('\n'));
        const CommandResult whole = runCommand({"losetup", "--find", "--show", image}, &ignored);
        if (whole.status == 0) whole_ = whole.output.substr(0, whole.output.find('\n'));
        fs::create_directories(where);
        mounted_ = !whole_.empty() && runCommand({"mkfs.ext2", "-q", "-F", partition_}, &ignored).status == 0 &&
                   runCommand({"mount", "-t", "ext2", partition_, where.string()}, &ignored).status == 0;
    }
    ~MountedCardPartition()
    {
        std::string ignored;
        if (mounted_) runCommand({"umount", where_.string()}, &ignored);
        for (const std::string& device : {partition_, whole_})
            if (!device.empty()) runCommand({"losetup", "--detach", device}, &ignored);
    }
    MountedCardPartition(const MountedCardPartition&) = delete;
    MountedCardPartition& operator=(const MountedCardPartition&) = delete;

    bool attached() const { return mounted_; }
    const std::string& partition() const { return partition_; }
    const std::string& whole() const { return whole_; }

private:
    fs::path where_;
    std::string partition_;
    std::string whole_;
    bool mounted_ = false;
};

// A destination on the card being rescued is refused before anything is
// made there, whether the card is named by its image, by a loop device of
// the whole card or by the partition's own; a destination elsewhere is not.
TEST_F(LkspRescue, ADestinationOnTheCardItselfIsRefused)
{
    const std::string image = scratch_.file("card.img");
    {
        std::ofstream(image).close();
        fs::resize_file(image, 64u << 20);
    }
    constexpr uint64_t kPartitionLba = 2048;
    std::string errors;
    if (!haveTool("sfdisk") ||
        runCommand({"sh", "-c", "echo 'start=2048, type=83' | sfdisk -q " + image}, &errors).status != 0)
        GTEST_SKIP() << "sfdisk is needed: " << errors;
    const fs::path mount = scratch_.path() / "mnt";
    const MountedCardPartition card(image, mount, kPartitionLba);
    if (!card.attached()) GTEST_SKIP() << "no loop device or mount on this machine";

    for (const std::string& drive : {image, card.whole(), card.partition()}) {
        SCOPED_TRACE(drive);
        const fs::path out = mount / "saved";
        std::vector<std::string> argv = {
            "env", "TMPDIR=" + scratch_.path().string(), lksp(), "rescue", drive, out.string(), "--no-avchd"};
        EXPECT_EQ(runCommand(argv, &errors).status, 87) << errors;
        EXPECT_NE(errors.find("lies on the card being rescued"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("estimate: "), std::string::npos) << "the card was read first: " << errors;
        EXPECT_FALSE(fs::exists(out));
    }
    const RescueOutcome elsewhere = runRescue(card.whole(), scratch_.path() / "out", scratch_, {"--no-avchd"});
    EXPECT_EQ(elsewhere.errors.find("lies on the card"), std::string::npos) << elsewhere.errors;
}
// A card image inside an exFAT file system served by its FUSE driver,
// whose reads hang while the driver is stopped (SIGSTOP), as a card's do
// when it stops answering. attached() is false where the machine has no
// loop device, FUSE or exFAT driver.
class HangingCardImage {
public:
    HangingCardImage(const ScratchDir& scratch, const std::string& card)
        : host_(scratch.file("host.img")), mount_(scratch.path() / "fuse")
    {
        if (::geteuid() != 0 || !haveTool("mkfs.exfat") || !haveTool("mount.exfat-fuse")) return;
        std::ofstream(host_).close();
        fs::resize_file(host_, 64u << 20);
        std::string ignored;
        if (runCommand({"mkfs.exfat", host_}, &ignored).status != 0) return;
        loop_ = std::make_unique<LoopDevice>(host_);
        if (!loop_->attached()) return;
        fs::create_directories(mount_);
        if (runCommand({"mount.exfat-fuse", loop_->path(), mount_.string()}, &ignored).status != 0) return;
        mounted_ = true;
        // The driver is the process that serves this mount.
        for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline");
            std::string command((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (command.rfind("mount.exfat-fuse", 0) == 0 && command.find(mount_.string()) != std::string::npos)
                driver_ = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        }
        std::error_code error;
        if (driver_ > 0) fs::copy_file(card, image(), error);
        copied_ = !error;
    }
    ~HangingCardImage()
    {
        resume();
        std::string ignored;
        if (mounted_) runCommand({"umount", mount_.string()}, &ignored);
    }
    HangingCardImage(const HangingCardImage&) = delete;
    HangingCardImage& operator=(const HangingCardImage&) = delete;

    bool attached() const { return mounted_ && driver_ > 0 && copied_; }
    std::string image() const { return (mount_ / "card.img").string(); }
    void hang() { ::kill(driver_, SIGSTOP); }
    void resume()
    {
        if (driver_ > 0) ::kill(driver_, SIGCONT);
    }

private:
    std::string host_;
    fs::path mount_;
    std::unique_ptr<LoopDevice> loop_;
    bool mounted_ = false;
    bool copied_ = false;
    pid_t driver_ = 0;
};

// SIGINT while a read hangs: in the estimate, or on the run's own thread
// before it (the card's open), the run still ends within seconds, saving
// nothing, and by that signal; so does a second SIGINT that follows the
// first in the estimate. No run leaves its work folder behind. (The process
// itself is reaped only once the hanging read returns, which no program can
// hasten.)
TEST_F(LkspRescue, AStopEndsARunWhoseReadHangs)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 40000);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    HangingCardImage hanging(scratch_, card.image);
    if (!hanging.attached()) GTEST_SKIP() << "no loop device, FUSE or exFAT driver on this machine";

    const struct {
        const char* name;
        bool hangAtOpen;
        bool secondSignal;  // once the first has stopped the estimate
        const char* said;
    } cases[] = {
        {"InTheEstimate", false, false, "estimate: stopped by signal 2"},
        {"InTheEstimateTwice", false, true, "second signal: ending now"},
        {"AtTheOpen", true, false, "the run does not answer the stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = scratch_.path() / (std::string("out-") + c.name);
        const std::string temp = "TMPDIR=" + (scratch_.path() / (std::string("tmp-") + c.name)).string();
        fs::create_directories(scratch_.path() / (std::string("tmp-") + c.name));
        int errors[2];
        ASSERT_EQ(::pipe(errors), 0);
        ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, errors[0]);
        std::vector<std::string> args = {lksp(), "rescue", hanging.image(), out.string(), "--no-avchd"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        char* envp[] = {const_cast<char*>(temp.c_str()), nullptr};
        if (c.hangAtOpen) hanging.hang();
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(errors[1]);
        if (!c.hangAtOpen) {
            // Once the card is open, its reads hang.
            const auto openedBy = [&] {
                std::error_code error;
                for (const fs::directory_entry& fd :
                     fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error))
                    if (fs::read_symlink(fd.path(), error) == hanging.image()) return true;
                return false;
            };
            while (!openedBy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hanging.hang();
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto stopAt = std::chrono::steady_clock::now();
        ::kill(pid, SIGINT);
        std::string seen;
        char buffer[4096];
        bool secondSent = false;
        while (std::chrono::steady_clock::now() - stopAt < std::chrono::seconds(30) &&
               seen.find("bytes: saved") == std::string::npos && seen.find("ending now") == std::string::npos) {
            if (c.secondSignal && !secondSent && seen.find("estimate: stopped by signal") != std::string::npos) {
                ::kill(pid, SIGINT);
                secondSent = true;
            }
            const ssize_t got = ::read(errors[0], buffer, sizeof buffer);
            if (got > 0)
                seen.append(buffer, static_cast<size_t>(got));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto took = std::chrono::steady_clock::now() - stopAt;
        hanging.resume();
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(errors[0]);
        EXPECT_LT(took, std::chrono::seconds(12)) << seen;
        EXPECT_NE(seen.find(c.said), std::string::npos) << seen;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status << "\n" << seen;
        EXPECT_FALSE(fs::exists(out / "manifest.txt"));
        std::error_code error;
        for (const fs::directory_entry& entry :
             fs::directory_iterator(scratch_.path() / (std::string("tmp-") + c.name) / "__Larkspan", error))
            EXPECT_NE(entry.path().filename().string().rfind("run.", 0), 0u) << entry.path() << " left behind";
    }
}
// The work folder removed in the middle of a run (a cleaner of the
// temporary folder): the run says so, makes it again and goes on; finds
// whose archive went with it are read from the card again, so that every
// file an undisturbed run gives back still comes back whole.
TEST_F(LkspRescue, AWorkFolderRemovedMidRunIsSaidAndTheRunGoesOn)
{
    CardSpec spec = camcorderFat32Card(128u << 20);
    addPhotos(spec, 8, 30000, 4);
    const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
    // What a run that keeps its work folder gives back.
    const RescueOutcome undisturbed = runRescue(card.image, scratch_.path() / "undisturbed", scratch_, {"--no-avchd"});
    ASSERT_EQ(undisturbed.status, 0) << undisturbed.errors;
    const struct {
        const char* name;
        std::function<bool(const std::string& records, const std::string& errors)> when;
        bool saidForSure;  // removed before the run's end, whatever the machine's speed
    } cases[] = {
        {"InTheAnalysis",
         [](const std::string&, const std::string& errors) { return errors.find("fat-analysis") != std::string::npos; },
         true},
        {"OnceFilesAreListed", [](const std::string& records, const std::string&) { return !records.empty(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = scratch_.path() / (std::string("out-") + c.name);
        const fs::path temp = scratch_.path() / (std::string("tmp-") + c.name);
        bool removed = false;
        const SignalledRun run = runSignalled(card.image, out, temp, {"--no-avchd"}, {}, SIGINT, 0,
                                              [&](const std::string& records, const std::string& errors) {
                                                  if (!removed && c.when(records, errors))
                                                      removed = fs::remove_all(temp / "__Larkspan") > 0;
                                                  return false;
                                              });
        ASSERT_TRUE(removed);
        ASSERT_TRUE(WIFEXITED(run.status)) << run.errors;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.errors;
        if (c.saidForSure) {
            EXPECT_NE(run.errors.find("the work folder was removed during the run"), std::string::npos) << run.errors;
        }
        std::set<std::string> saved;
        for (const fs::directory_entry& entry : fs::directory_iterator(out))
            if (entry.path().filename() != "manifest.txt") saved.insert(sha256OfFile(entry.path().string()));
        for (const auto& [name, sha256] : undisturbed.manifest)
            EXPECT_TRUE(saved.count(sha256)) << "not saved whole: " << name << "\n" << run.errors;
    }
}
}  // namespace
