// The FAT12/16/32 analyser on cards made with mkfs.fat and mtools: what it
// finds must agree with the card builder's manifest (clusters and content),
// with fls (names) and with fsck.fat (lost chains); damaged cards grade to
// the levels 0-4; a zeroed boot sector is rebuilt to the geometry minfo
// reported; loops in the directory tree end at once; the archive holds the
// archived files back to back in list order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lkspfatrescue/bootrecordanalysis.h"
#include "lksprestore/archivefile.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "lkspfatrescue/stdfatrescue.h"
#include "testcard.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint32_t kEntrySize = 32;

// ---------------------------------------------------------------- analysis

struct Analysis {
    std::shared_ptr<LkSectorStream> card;
    std::shared_ptr<MBRData> mbr;
    std::shared_ptr<PBRData> pbr;
    std::shared_ptr<StdFATRescue> rescue;
    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
    ArchiveFileInfoList records;
};

std::shared_ptr<LkSectorStream> openImage(const std::string& image)
{
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDrive(image);
    return card;
}

std::shared_ptr<LkSectorStream> openDevice(std::shared_ptr<SectorDevice> device, const std::string& name)
{
    auto card = std::make_shared<LkSectorStream>();
    card->OpenDevice(std::move(device), name);
    return card;
}

// The boot-record analysis, then the FAT analyser over its records, as the
// facade runs them on a card it did not take for exFAT.
Analysis analyzeOpenCard(const std::shared_ptr<LkSectorStream>& card, const std::string& workFolder = "")
{
    Analysis analysis;
    analysis.card = card;
    std::shared_ptr<BSRData> bsr;
    BootRecordAnalysis boot(*card);
    try {
        EXPECT_NE(boot.analyze(analysis.mbr, analysis.pbr, bsr), BootRecordAnalysis::kFoundExFAT);
    } catch (const LkIOException& error) {
        if (error.getErrorCode() != LkError::NotSupported) throw;
    }
    analysis.rescue = std::make_shared<StdFATRescue>(card, analysis.mbr, analysis.pbr);
    if (!workFolder.empty()) analysis.rescue->setTempFolder(workFolder.c_str());
    analysis.level = analysis.rescue->analyzeRescueLevel();
    if (const ArchiveFileInfoListPtr list = analysis.rescue->getArchiveFileVector()) analysis.records = *list;
    return analysis;
}

Analysis analyzeImage(const std::string& image, const std::string& workFolder = "")
{
    return analyzeOpenCard(openImage(image), workFolder);
}

// ---------------------------------------------------------------- card access

std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, size_t length)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::vector<uint8_t> bytes(length);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void patchImage(const std::string& image, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void putLe16(std::vector<uint8_t>& bytes, size_t offset, uint32_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The card's bytes along a cluster list, with the geometry minfo reported
// when the card was made, cut at `size`.
std::vector<uint8_t> readAlong(const CardManifest& card, const ClusterList& clusters, uint64_t size)
{
    const uint64_t clusterBytes = uint64_t{card.geometry.sectorsPerCluster} * kSector;
    std::vector<uint8_t> data;
    for (const uint32_t cluster : clusters) {
        if (data.size() >= size) break;
        const auto bytes = readBytes(card.image, card.geometry.clusterLba(cluster) * kSector, clusterBytes);
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    data.resize(std::min<uint64_t>(size, data.size()));
    return data;
}

std::vector<uint8_t> recordData(const CardManifest& card, const ARCHIVE_FILE_INFO& record)
{
    return record.clusters() ? readAlong(card, *record.clusters(), record.size()) : std::vector<uint8_t>{};
}

// The card-based record of a manifest file: its first cluster and size.
const ARCHIVE_FILE_INFO* recordOf(const Analysis& analysis, const CardFile& file)
{
    for (const ArchiveFileInfoPtr& record : analysis.records)
        if (!file.clusters.empty() && record->clusterPlace() &&
            record->clusterPlace()->firstCluster == file.clusters.front() && record->size() == file.size)
            return record.get();
    return nullptr;
}

std::vector<const ARCHIVE_FILE_INFO*> recordsInState(const Analysis& analysis, uint32_t state)
{
    std::vector<const ARCHIVE_FILE_INFO*> found;
    for (const ArchiveFileInfoPtr& record : analysis.records)
        if (record->howFound() == state) found.push_back(record.get());
    return found;
}

std::string upper(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------- cards

// Lost chains: files whose directory entries are marked deleted after the
// card was made while their FAT chains stay allocated.
const char* const kLostFiles[] = {"LOST1.BIN", "LOST2.BIN"};

bool isLostFile(const CardFile& file)
{
    return std::find(std::begin(kLostFiles), std::end(kLostFiles), file.path) != std::end(kLostFiles);
}

void loseFile(const CardManifest& card, const CardFile& file) { patchImage(card.image, file.entryOffset, {0xE5}); }

struct RichCardKind {
    int fatType;
    CardPartitioning partitioning;
    uint8_t partitionType;
    uint64_t sizeBytes;
};

// FAT12 in a type-6 (FAT16) partition and FAT16 without a partition table
// take their FAT type from the boot sector, not from the partition type.
const RichCardKind kRichCards[] = {
    {12, CardPartitioning::Mbr, 0x06, 6u << 20},
    {16, CardPartitioning::None, 0, 32u << 20},
    {32, CardPartitioning::Mbr, 0x0C, 68u << 20},
};

// Live files in a folder and the root, long and short names, a fragmented
// file, lost chains, deleted files and a deleted folder with files in it.
CardManifest buildRichCard(const RichCardKind& kind, const std::string& image)
{
    CardSpec spec;
    spec.fatType = kind.fatType;
    spec.sizeBytes = kind.sizeBytes;
    spec.partitioning = kind.partitioning;
    spec.partitionType = kind.partitionType;
    spec.writeFragmented("DCIM/100TEST/MOV_0001.MP4", 60000, "DCIM/100TEST/HOLE.BIN", "DCIM/100TEST/FENCE.BIN")
        .writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("DCIM/100TEST/Holiday picture.jpeg", 20000)
        .writeFile("readme.txt", 3000)
        .writeFile(kLostFiles[0], 6000)
        .writeFile(kLostFiles[1], 2500)
        .writeFile("OLD/A1.JPG", 5000)
        .writeFile("OLD/Old holiday.jpeg", 6000)
        .writeFile("DELME.JPG", 9000)
        .writeFile("Deleted long name.mov", 40000)
        .deleteFolder("OLD")
        .deleteFile("DELME.JPG")
        .deleteFile("Deleted long name.mov");
    CardManifest card = buildTestCard(spec, image);
    for (const CardFile& file : card.files)
        if (isLostFile(file)) loseFile(card, file);
    return card;
}

// Cards are made once per test process.
ScratchDir& cardFolder()
{
    static ScratchDir folder;
    return folder;
}

const CardManifest& richCard(int fatType)
{
    static std::map<int, CardManifest> cards;
    const auto found = cards.find(fatType);
    if (found != cards.end()) return found->second;
    for (const RichCardKind& kind : kRichCards)
        if (kind.fatType == fatType)
            return cards.emplace(fatType, buildRichCard(kind, cardFolder().file("rich" + std::to_string(fatType))))
                .first->second;
    throw std::runtime_error("no rich card of that type");
}

std::string copyOf(const CardManifest& card, const std::string& name)
{
    const std::string copy = cardFolder().file(name);
    std::filesystem::remove(copy);
    copyImage(card.image, copy);
    return copy;
}

// ---------------------------------------------------------------- reference tools

std::string toolOutput(const std::vector<std::string>& argv, const std::vector<int>& okStatus = {0})
{
    std::string errors;
    const CommandResult result = runCommand(argv, &errors);
    if (std::find(okStatus.begin(), okStatus.end(), result.status) == okStatus.end())
        throw std::runtime_error(argv[0] + " failed: " + errors);
    return result.output;
}

struct FlsFile {
    std::string name;  // the shown name, without its folder
    bool deleted = false;
};

// Regular files as `fls -r -p` lists them: "r/r * 517:\t_LD/_1.JPG".
std::vector<FlsFile> flsFiles(const CardManifest& card)
{
    std::vector<std::string> argv = {"fls", "-r", "-p"};
    if (card.geometry.partitionStart != 0)
        argv.insert(argv.end(), {"-o", std::to_string(card.geometry.partitionStart)});
    argv.push_back(card.image);
    std::istringstream lines(toolOutput(argv));
    std::vector<FlsFile> files;
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || !startsWith(line, "r/r")) continue;
        const std::string path = line.substr(tab + 1);
        if (startsWith(path, "$")) continue;
        files.push_back({baseName(path), line.find(" * ") != std::string::npos});
    }
    return files;
}

// The name a record is shown under; fls shows a deleted short name with '_'
// where the deleted mark is, the analyser with 'E'. Short names compare
// without case (fls applies the entry's lower-case flags).
bool sameShownName(const ARCHIVE_FILE_INFO& record, const FlsFile& listed)
{
    const std::string longName = record.longName();
    if (!longName.empty()) return longName == listed.name;
    std::string name = listed.name;
    if (listed.deleted && startsWith(name, "_")) name[0] = 'E';
    return upper(name) == upper(record.shortName());
}

// The lost chains fsck.fat salvages into FSCK0000.REC, ... on a copy.
std::vector<std::vector<uint8_t>> fsckSalvagedChains(const CardManifest& card)
{
    const std::string copy = cardFolder().file("fsck.img");
    std::filesystem::remove(copy);
    copyImage(card.image, copy, card.geometry.partitionStart, card.geometry.volumeSectors);
    toolOutput({"fsck.fat", "-a", "-f", copy}, {0, 1});
    std::istringstream names(toolOutput({"mdir", "-b", "-i", copy, "::"}));
    std::vector<std::vector<uint8_t>> chains;
    std::string name;
    while (std::getline(names, name)) {
        if (name.find("FSCK") == std::string::npos) continue;
        const std::string out = cardFolder().file("salvaged");
        std::filesystem::remove(out);
        toolOutput({"mcopy", "-n", "-i", copy, name, out});
        chains.push_back(readFile(out));
    }
    return chains;
}

// ---------------------------------------------------------------- what is found

class RichCardTest : public ::testing::TestWithParam<int> {};

TEST_P(RichCardTest, FindsLiveDeletedAndLostFilesAsTheReferenceToolsDo)
{
    const CardManifest& card = richCard(GetParam());
    const Analysis analysis = analyzeImage(card.image);
    ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    const std::shared_ptr<FATTableInfo> skip = analysis.rescue->getSkipFATTableInfo();
    ASSERT_TRUE(skip);
    EXPECT_EQ(analysis.rescue->convertClusterToLBA(2), card.geometry.firstDataSector);
    const ClusterGeometry published = analysis.rescue->clusterGeometry();
    EXPECT_EQ(published.clusterHeapLBA, card.geometry.firstDataSector);
    EXPECT_EQ(published.sectorsPerCluster, card.geometry.sectorsPerCluster);

    // Live files: through the FAT, every cluster and byte as written, and
    // flagged for the signature search to pass over.
    size_t live = 0;
    for (const CardFile& file : card.files) {
        if (file.deleted || isLostFile(file)) continue;
        SCOPED_TRACE(file.path);
        const ARCHIVE_FILE_INFO* record = recordOf(analysis, file);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->howFound(), FOUND_FAT_LIVE);
        EXPECT_EQ(record->kind(), RESTORE_CLUSTER);
        EXPECT_EQ(*record->clusters(), file.clusters);
        EXPECT_EQ(recordData(card, *record), file.content());
        EXPECT_EQ(std::string(record->shortName()), file.shortName);
        EXPECT_EQ(std::string(record->longName()), file.longName);
        EXPECT_TRUE(std::all_of(file.clusters.begin(), file.clusters.end(),
                                [&](uint32_t cluster) { return skip->isSkipAnalyzeCluster(cluster) == 1; }));
        ++live;
    }
    EXPECT_EQ(live, 5u);
    EXPECT_EQ(recordsInState(analysis, FOUND_FAT_LIVE).size(), live);

    // Deleted files that still lie whole and in one run, the files of the
    // deleted folder among them: taken as consecutive clusters, left open to
    // the signature search.
    std::vector<std::string> deletedFound;
    for (const CardFile& file : card.files) {
        if (!file.deleted || !file.intact || !file.contiguous()) continue;
        SCOPED_TRACE(file.path);
        const ARCHIVE_FILE_INFO* record = recordOf(analysis, file);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->howFound(), FOUND_FAT_CONTIGUOUS);
        EXPECT_EQ(recordData(card, *record), file.content());
        EXPECT_EQ(record->shortName()[0], 'E');
        EXPECT_EQ(std::string(record->longName()), file.longName);
        EXPECT_EQ(skip->isSkipAnalyzeCluster(file.clusters), 0);
        deletedFound.push_back(file.path);
    }
    for (const char* path : {"DELME.JPG", "Deleted long name.mov", "OLD/A1.JPG", "OLD/Old holiday.jpeg"})
        EXPECT_NE(std::find(deletedFound.begin(), deletedFound.end(), path), deletedFound.end()) << path;

    // Names: every listed file is one fls shows, and every live file fls
    // shows is listed.
    const std::vector<FlsFile> listed = flsFiles(card);
    for (const ArchiveFileInfoPtr& record : analysis.records) {
        if (record->howFound() == FOUND_FAT_LOST_CHAIN) continue;
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                                [&](const FlsFile& file) { return sameShownName(*record, file); }))
            << record->shortName() << " / " << record->longName();
    }
    for (const FlsFile& file : listed) {
        if (file.deleted) continue;
        EXPECT_TRUE(std::any_of(analysis.records.begin(), analysis.records.end(),
                                [&](const ArchiveFileInfoPtr& record) { return sameShownName(*record, file); }))
            << file.name;
    }

    // Lost chains: what fsck.fat salvages, chain for chain.
    std::vector<std::vector<uint8_t>> ours;
    for (const ARCHIVE_FILE_INFO* record : recordsInState(analysis, FOUND_FAT_LOST_CHAIN)) {
        EXPECT_STREQ(record->shortName(), ".DAT");
        EXPECT_EQ(record->size(), record->clusters()->size() * card.geometry.sectorsPerCluster * kSector);
        EXPECT_EQ(skip->isSkipAnalyzeCluster(*record->clusters()), 0);
        ours.push_back(recordData(card, *record));
    }
    std::vector<std::vector<uint8_t>> salvaged = fsckSalvagedChains(card);
    EXPECT_EQ(ours.size(), std::size(kLostFiles));
    // An explicit order: vector's own operator< makes GCC 12 at -O3 report a
    // false -Wstringop-overread.
    const auto byContent = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    std::sort(ours.begin(), ours.end(), byContent);
    std::sort(salvaged.begin(), salvaged.end(), byContent);
    EXPECT_EQ(ours, salvaged);
}

INSTANTIATE_TEST_SUITE_P(FatTypes, RichCardTest, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "FAT" + std::to_string(info.param); });

// Two lost chains that share their tail, in free clusters of a FAT16 card:
// A -> A+1 -> T -> T+1 (end) and B -> B+1 -> T. Both heads come back, the
// tail once: A's record holds the whole chain A, B's record its clusters up
// to the shared tail; no cluster is listed twice.
TEST(StdFATLostChains, ChainsSharingATailKeepBothHeads)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 20u << 20;
    spec.writeFile("NOTES.TXT", 3000);
    const CardManifest card = buildTestCard(spec, cardFolder().file("sharedtail.img"));
    const CardGeometry& g = card.geometry;
    const uint32_t a = 100, b = 200, t = 300;
    const std::vector<std::pair<uint32_t, uint16_t>> links = {{a, a + 1},      {a + 1, t}, {t, t + 1},
                                                              {t + 1, 0xFFFF}, {b, b + 1}, {b + 1, t}};
    for (uint32_t copy = 0; copy < g.fatCount; ++copy)
        for (const auto& [cluster, next] : links)
            patchImage(card.image, g.fatLba(copy) * kSector + uint64_t{cluster} * 2,
                       {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8)});

    const Analysis analysis = analyzeImage(card.image);
    ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    std::vector<ClusterList> lost;
    std::map<uint32_t, int> listed;
    for (const ArchiveFileInfoPtr& record : analysis.records) {
        if (record->howFound() == FOUND_FAT_LOST_CHAIN) lost.push_back(*record->clusters());
        for (const uint32_t cluster : *record->clusters()) ++listed[cluster];
    }
    const uint64_t clusterBytes = uint64_t{g.sectorsPerCluster} * kSector;
    EXPECT_EQ(lost, (std::vector<ClusterList>{{a, a + 1, t, t + 1}, {b, b + 1}}));
    for (const ArchiveFileInfoPtr& record : analysis.records)
        if (record->howFound() == FOUND_FAT_LOST_CHAIN) {
            EXPECT_EQ(record->size(), record->clusters()->size() * clusterBytes);
            EXPECT_EQ(record->clusterPlace().value().firstCluster, record->clusters()->front());
        }
    for (const auto& [cluster, times] : listed) EXPECT_EQ(times, 1) << "cluster " << cluster;
}

// ---------------------------------------------------------------- levels

// A FAT16 volume in a 0x0E partition (a type the boot records do not name
// as FAT): graded by its boot sector. Damage takes it down level by level.
TEST(StdFATLevels, DamageGradesTheCard)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 34u << 20;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionType = 0x0E;
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 30000)
        .writeFile("NOTE.TXT", 4000)
        .writeFile("DEL.JPG", 8000)
        .deleteFile("DEL.JPG");
    const CardManifest card = buildTestCard(spec, cardFolder().file("levels.img"));
    const CardGeometry& g = card.geometry;
    const uint64_t rootSectors = uint64_t{g.rootEntryCount} * kEntrySize / kSector;

    struct Case {
        const char* damage;
        std::vector<std::pair<uint64_t, uint64_t>> zeroed;  // first LBA, count
        E_RESCUE_LEVEL level;
        uint32_t imageState;  // how IMG_0001.JPG is found
    };
    const Case cases[] = {
        {"healthy", {}, RESCUE_LEVEL_FAT_TABLE_ENTRIES, FOUND_FAT_LIVE},
        {"first FAT damaged", {{g.fatLba(0), 1}}, RESCUE_LEVEL_FAT_BOOT_ENTRIES, FOUND_FAT_CONTIGUOUS},
        {"root zeroed", {{g.rootDirectoryLba(), rootSectors}}, RESCUE_LEVEL_FAT_TABLE, FOUND_FAT_LIVE},
        {"FATs damaged, root zeroed",
         {{g.fatLba(0), 1}, {g.fatLba(1), 1}, {g.rootDirectoryLba(), rootSectors}},
         RESCUE_LEVEL_FAT_BOOT,
         FOUND_FAT_SCANNED},
        {"nothing usable", {{0, 1}, {g.partitionStart, 1}, {g.fatLba(0), 1}, {g.fatLba(1), 1}}, RESCUE_LEVEL_NONE, 0},
    };
    const CardFile& image = card.file("DCIM/100TEST/IMG_0001.JPG");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const std::string copy = copyOf(card, "damaged.img");
        for (const auto& [lba, count] : c.zeroed) zeroSectors(copy, lba, count);
        const Analysis analysis = analyzeImage(copy);
        EXPECT_EQ(analysis.level, c.level);
        if (c.level == RESCUE_LEVEL_NONE) {
            EXPECT_TRUE(analysis.records.empty());
            continue;
        }
        const ARCHIVE_FILE_INFO* record = recordOf(analysis, image);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->howFound(), c.imageState);
        EXPECT_EQ(readAlong(card, *record->clusters(), record->size()), image.content());
        // Below level 2 no find goes through the FAT.
        if (c.level == RESCUE_LEVEL_FAT_BOOT || c.level == RESCUE_LEVEL_FAT_BOOT_ENTRIES) {
            EXPECT_TRUE(recordsInState(analysis, FOUND_FAT_LIVE).empty());
        }
        // With the root gone, the root's file is only a lost chain.
        if (c.level == RESCUE_LEVEL_FAT_TABLE) {
            EXPECT_EQ(recordsInState(analysis, FOUND_FAT_LOST_CHAIN).size(), 1u);
        }
    }
}

// Neither the boot sector nor the second FAT copy is valid: the geometry
// would be guessed from the capacity. Only a card with a real partition table and at
// most 200 MiB is analysed so; any other card gives level 0 and no find.
TEST(StdFATLevels, AGuessedGeometryOnlyOnASmallPartitionedCard)
{
    struct Case {
        const char* what;
        CardPartitioning partitioning;
        uint64_t sizeBytes;
        bool analysed;
    };
    const Case cases[] = {
        {"partition table, 256 MiB", CardPartitioning::Mbr, 256u << 20, false},
        {"no partition table, 64 MiB", CardPartitioning::None, 64u << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardSpec spec;
        spec.fatType = 16;
        spec.sizeBytes = c.sizeBytes;
        spec.partitioning = c.partitioning;
        spec.alignData = false;  // one reserved sector: the first FAT lies where the guess puts it
        // A small card analysed on a guess must begin its root with the marker.
        spec.writeFile("MEMSTICK.IND", 0).writeFile("DCIM/100TEST/IMG_0001.JPG", 70000).writeFile("NOTES.TXT", 3000);
        const CardManifest card = buildTestCard(spec, cardFolder().file("gate.img"));
        const CardGeometry& g = card.geometry;
        ASSERT_EQ(g.reservedSectors, 1u);
        zeroSectors(card.image, g.partitionStart, 1);
        zeroSectors(card.image, g.fatLba(1), 1);
        const Analysis analysis = analyzeImage(card.image);
        EXPECT_EQ(analysis.level != RESCUE_LEVEL_NONE, c.analysed);
        if (!c.analysed) {
            EXPECT_TRUE(analysis.records.empty());
        }
    }
}

// ---------------------------------------------------------------- chains and walks

// A live file whose link in the first FAT copy points past the last cluster
// goes on along the second copy, and comes back whole through the FAT.
TEST(StdFATChains, ALinkPastTheCardInTheFirstCopyGoesOnInTheSecond)
{
    for (const int fatType : {16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(fatType));
        CardSpec spec;
        spec.fatType = fatType;
        spec.sizeBytes = fatType == 32 ? 68u << 20 : 16u << 20;
        spec.writeFragmented("DCIM/100TEST/MOV_0001.MP4", 60000, "DCIM/100TEST/HOLE.BIN", "DCIM/100TEST/FENCE.BIN")
            .writeFile("DCIM/100TEST/IMG_0001.JPG", 20000);
        const CardManifest card = buildTestCard(spec, cardFolder().file("fallback.img"));
        const CardGeometry& g = card.geometry;
        const CardFile& movie = card.file("DCIM/100TEST/MOV_0001.MP4");
        ASSERT_GE(movie.clusters.size(), 3u);
        // The link out of the movie's first run, in the first copy only.
        const std::vector<std::pair<uint32_t, uint32_t>> runs = clusterRuns(movie.clusters);
        const uint32_t lastOfRun = runs.front().first + runs.front().second - 1;
        const uint32_t pastTheCard = g.clusterCount + 1000;
        const size_t width = fatType == 32 ? 4 : 2;
        std::vector<uint8_t> link(width);
        for (size_t i = 0; i < width; ++i) link[i] = static_cast<uint8_t>(pastTheCard >> (8 * i));
        patchImage(card.image, g.fatLba(0) * kSector + uint64_t{lastOfRun} * width, link);

        const Analysis analysis = analyzeImage(card.image);
        ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
        const ARCHIVE_FILE_INFO* record = recordOf(analysis, movie);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->howFound(), FOUND_FAT_LIVE);
        EXPECT_EQ(*record->clusters(), movie.clusters);
        EXPECT_EQ(recordData(card, *record), movie.content());
    }
}

// A stale folder entry of the root names a cluster that a file now holds and
// whose bytes look like a folder of DCIM (its ".." names DCIM): walked from
// the root, its entry GHOST.JPG would take IMG_0001.JPG's clusters under its
// own name. A folder is walked only when its ".." names the folder that
// lists it, so IMG_0001.JPG keeps its name and its clusters.
TEST(StdFATWalk, AFolderWhoseDotDotNamesAnotherOwnerIsNotWalked)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.writeFile("OLD.BIN", 1000)
        .writeFile("DATA.BIN", 8000)
        .makeFolder("DCIM")
        .writeFile("DCIM/IMG_0001.JPG", 20000);
    const CardManifest card = buildTestCard(spec, cardFolder().file("owner.img"));
    const CardGeometry& g = card.geometry;
    const CardFile& image = card.file("DCIM/IMG_0001.JPG");
    const uint32_t data = card.file("DATA.BIN").clusters.front();
    uint32_t dcim = 0;
    for (const CardFolder& folder : card.folders)
        if (folder.path == "DCIM") dcim = folder.clusters.front();
    ASSERT_NE(dcim, 0u);

    const auto entry = [](const char* name11, uint8_t attribute, uint32_t cluster, uint32_t size) {
        std::vector<uint8_t> bytes(kEntrySize, 0);
        std::memcpy(bytes.data(), name11, 11);
        bytes[11] = attribute;
        putLe16(bytes, 26, cluster);
        for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<uint8_t>(size >> (8 * i));
        return bytes;
    };
    std::vector<uint8_t> folder = entry(".          ", 0x10, data, 0);
    const std::vector<uint8_t> dotDot = entry("..         ", 0x10, dcim, 0);
    const std::vector<uint8_t> ghost =
        entry("GHOST   JPG", 0x20, image.clusters.front(), static_cast<uint32_t>(image.size));
    folder.insert(folder.end(), dotDot.begin(), dotDot.end());
    folder.insert(folder.end(), ghost.begin(), ghost.end());
    patchImage(card.image, g.clusterLba(data) * kSector, folder);
    // OLD.BIN's entry, the first of the root, becomes a deleted folder's.
    patchImage(card.image, card.file("OLD.BIN").entryOffset, entry("\xE5OLD       ", 0x10, data, 0));

    const Analysis analysis = analyzeImage(card.image);
    ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    const ARCHIVE_FILE_INFO* record = recordOf(analysis, image);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::string(record->shortName()), image.shortName);
    EXPECT_EQ(record->howFound(), FOUND_FAT_LIVE);
    for (const ArchiveFileInfoPtr& listed : analysis.records) EXPECT_NE(std::string(listed->shortName()), "GHOST.JPG");
}

// ---------------------------------------------------------------- rebuilt boot sector

struct RebuildCase {
    const char* what;
    int fatType;
    CardPartitioning partitioning;
    uint8_t partitionType;
    uint64_t sizeBytes;
    uint32_t sectorsPerCluster;
    bool knownStart;  // a real partition table tells where the volume starts
};

// A card formatted with mkfs.fat's default alignment (reserved sectors that
// align the data area), its boot sector zeroed: the geometry deduced from the
// FAT copies (or, on FAT32, read from the backup boot sector) puts every
// cluster where minfo said it was, and the files come out whole.
TEST(StdFATRebuild, ZeroedBootSectorGivesTheOriginalGeometry)
{
    const RebuildCase cases[] = {
        {"FAT16, partition table", 16, CardPartitioning::Mbr, 0x06, 32u << 20, 0, true},
        {"FAT12, partition table", 12, CardPartitioning::Mbr, 0x01, 16u << 20, 8, true},
        {"FAT16, no partition table", 16, CardPartitioning::None, 0, 32u << 20, 0, false},
        {"FAT32, backup boot sector", 32, CardPartitioning::Mbr, 0x0C, 68u << 20, 0, true},
    };
    for (const RebuildCase& c : cases) {
        SCOPED_TRACE(c.what);
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = c.sizeBytes;
        spec.partitioning = c.partitioning;
        spec.partitionType = c.partitionType;
        spec.sectorsPerCluster = c.sectorsPerCluster;
        spec.partitionStart = 128;  // the FAT copies lie in the first 0.5 % of the card
        // A small card whose boot sector was rebuilt must begin its root with
        // this marker file.
        spec.writeFile("MEMSTICK.IND", 0)
            .writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
            .writeFile("Holiday picture.jpeg", 20000);
        const CardManifest card = buildTestCard(spec, cardFolder().file("rebuild.img"));
        const CardGeometry& g = card.geometry;
        zeroSectors(card.image, g.partitionStart, 1);

        const Analysis analysis = analyzeImage(card.image);
        ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
        const FatBootSector boot = analysis.pbr->fields();
        EXPECT_EQ(boot.sectorsPerCluster, g.sectorsPerCluster);
        EXPECT_EQ(boot.numberOfFATs, g.fatCount);
        EXPECT_EQ(boot.fatSize(), g.sectorsPerFat);
        EXPECT_EQ(boot.rootEntries, g.rootEntryCount);
        EXPECT_EQ(analysis.mbr->getStartLBA() + boot.reservedSectors, g.partitionStart + g.reservedSectors);
        if (c.knownStart) {
            EXPECT_EQ(analysis.mbr->getStartLBA(), g.partitionStart);
            EXPECT_EQ(boot.reservedSectors, g.reservedSectors);
        }
        EXPECT_EQ(analysis.rescue->convertClusterToLBA(2), g.firstDataSector);
        for (const CardFile& file : card.files) {
            if (file.size == 0) continue;
            SCOPED_TRACE(file.path);
            const ARCHIVE_FILE_INFO* record = recordOf(analysis, file);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->howFound(), FOUND_FAT_LIVE);
            EXPECT_EQ(readAlong(card, *record->clusters(), record->size()), file.content());
        }

        // Without the marker as first root entry such a card is trusted only
        // because its root's subdirectory confirms the rebuilt geometry;
        // without a subdirectory to confirm it, it is not trusted.
        if (c.partitioning == CardPartitioning::Mbr && c.fatType == 16) {
            patchImage(card.image, card.file("MEMSTICK.IND").entryOffset + 10, {'X'});
            EXPECT_EQ(analyzeImage(card.image).level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
            const std::vector<uint8_t> image = readFile(card.image);
            const uint64_t root = g.rootDirectoryLba() * 512;
            for (uint64_t entry = root; entry < root + uint64_t{g.rootEntryCount} * 32; entry += 32) {
                if (std::equal(image.begin() + static_cast<long>(entry), image.begin() + static_cast<long>(entry + 11),
                               "DCIM       "))
                    patchImage(card.image, entry + 11, {0x20});  // DCIM is now a file entry
            }
            EXPECT_EQ(analyzeImage(card.image).level, RESCUE_LEVEL_NONE);
        }
    }
}

// A card whose sector 0, boot sector and (FAT32) backup boot sector cannot be
// read: where, or whether, a partition starts is unknown, so the FAT copies
// are searched for as far as the boot-record search looks, and a partitioned
// card is rebuilt like one without partition table: every file, the
// fragmented one too, listed through the FAT under its name and whole.
TEST(StdFATRebuild, UnreadableTableAndBootSectorsRebuildAPartitionedCardToo)
{
    struct Case {
        const char* what;
        int fatType;
        CardPartitioning partitioning;
        uint8_t partitionType;
    };
    const Case cases[] = {
        {"FAT32, no partition table", 32, CardPartitioning::None, 0},
        {"FAT32, partition at 1 MiB", 32, CardPartitioning::Mbr, 0x0C},
        {"FAT16, no partition table", 16, CardPartitioning::None, 0},
        {"FAT16, partition at 1 MiB", 16, CardPartitioning::Mbr, 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardSpec spec;
        spec.fatType = c.fatType;
        spec.sizeBytes = 64u << 20;
        spec.partitioning = c.partitioning;
        spec.partitionType = c.partitionType;
        spec.writeFile("DCIM/100TEST/IMG_0001.JPG", 70000)
            .writeFragmented("DCIM/100TEST/MOV_0001.MP4", 90000, "DCIM/100TEST/HOLE.BIN", "DCIM/100TEST/FENCE.BIN")
            .writeFile("Holiday picture.jpeg", 20000);
        const CardManifest card = buildTestCard(spec, cardFolder().file("unreadable-boot.img"));
        const CardGeometry& g = card.geometry;
        auto device = std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card.image));
        device->failSector(0, LkError::InvalidFunction);
        device->failSector(g.partitionStart, LkError::InvalidFunction);
        // mkfs.fat keeps the FAT32 backup boot sector 6 sectors in.
        if (c.fatType == 32) device->failSector(g.partitionStart + 6, LkError::InvalidFunction);
        const Analysis analysis = analyzeOpenCard(openDevice(device, "unreadable-boot"));
        ASSERT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
        EXPECT_EQ(analysis.rescue->convertClusterToLBA(2), g.firstDataSector);
        for (const CardFile& file : card.files) {
            if (file.deleted || !file.intact) continue;
            SCOPED_TRACE(file.path);
            const ARCHIVE_FILE_INFO* record = recordOf(analysis, file);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->howFound(), FOUND_FAT_LIVE);
            EXPECT_EQ(std::string(record->shortName()), file.shortName);
            EXPECT_EQ(readAlong(card, *record->clusters(), record->size()), file.content());
        }
    }
}

// ---------------------------------------------------------------- wrong boot values

// A card of live files, most of them fragmented (filler files written
// between their parts and deleted); the sizes come from `seed`, and so does
// the layout: files in the root and one folder (seed 1), in one folder
// (seed 2), in a folder and a subfolder (seed 3).
CardManifest buildFragmentedCard(int fatType, CardPartitioning partitioning, uint64_t seed, const std::string& image)
{
    CardSpec spec;
    spec.fatType = fatType;
    spec.sizeBytes = fatType == 12 ? 8u << 20 : 32u << 20;
    spec.partitioning = partitioning;
    spec.partitionType = fatType == 12 ? 0x01 : 0x06;
    spec.seed = seed;
    std::mt19937 random(static_cast<uint32_t>(seed));
    const auto size = [&](uint64_t least, uint64_t most) { return least + random() % (most - least); };
    const std::string folder = "DCIM/";
    const std::string subfolder = seed == 1 ? "" : seed == 3 ? "DCIM/SUB/" : folder;
    for (int i = 0; i < 6; ++i) {
        const std::string n = std::to_string(i);
        spec.writeFragmented(folder + "MOV_000" + n + ".MP4", size(30000, 90000), folder + "HOLE" + n + ".BIN",
                             "FENCE" + n + ".BIN");
        spec.writeFile((i % 2 ? subfolder : folder) + "IMG_000" + n + ".JPG", size(3000, 40000));
    }
    spec.writeFile("NOTES.TXT", size(500, 5000));
    return buildTestCard(spec, image);
}

// How many of the card's live files the analysis lists with exactly their
// bytes, read along the clusters where the analysis put them.
size_t exactFiles(const CardManifest& card, const Analysis& analysis)
{
    const uint64_t clusterBytes = uint64_t{analysis.rescue->getSectorPerCluster()} * kSector;
    const auto along = [&](const ARCHIVE_FILE_INFO& record) {
        std::vector<uint8_t> data;
        for (const uint32_t cluster : *record.clusters()) {
            if (data.size() >= record.size()) break;
            const auto bytes = readBytes(card.image, analysis.rescue->convertClusterToLBA(cluster) * kSector,
                                         static_cast<size_t>(clusterBytes));
            data.insert(data.end(), bytes.begin(), bytes.end());
        }
        data.resize(std::min<uint64_t>(record.size(), data.size()));
        return data;
    };
    size_t exact = 0;
    for (const CardFile& file : card.files) {
        if (file.deleted || file.size == 0) continue;
        const std::vector<uint8_t> content = file.content();
        exact += std::any_of(analysis.records.begin(), analysis.records.end(), [&](const ArchiveFileInfoPtr& record) {
            return record->size() == file.size && record->clusters() && along(*record) == content;
        });
    }
    return exact;
}

// A boot sector whose sectors per cluster were changed to another value that
// passes for plausible: the card's FAT, subdirectories and root show that it
// is wrong, and the analysis gives as many exact files as with the boot
// sector zeroed (every live file). The card's own boot sector stays trusted.
TEST(StdFATBootValues, AWrongClusterSizeLosesNoFileAgainstAZeroedBootSector)
{
    struct Case {
        int fatType;
        uint8_t wrongSectorsPerCluster;
    };
    const Case cases[] = {{16, 2}, {16, 8}, {16, 16}, {16, 64}, {16, 128},
                          {12, 1}, {12, 8}, {12, 32}, {12, 64}, {12, 128}};
    for (const int fatType : {12, 16}) {
        for (const uint64_t seed : {1, 2, 3}) {
            const CardPartitioning partitioning = seed == 2 ? CardPartitioning::Mbr : CardPartitioning::None;
            const CardManifest card = buildFragmentedCard(fatType, partitioning, seed, cardFolder().file("frag.img"));
            const CardGeometry& g = card.geometry;
            size_t live = 0;
            for (const CardFile& file : card.files) live += !file.deleted && file.size > 0;
            SCOPED_TRACE("FAT" + std::to_string(fatType) + " seed " + std::to_string(seed) + ", " +
                         std::to_string(g.sectorsPerCluster) + " sectors per cluster");
            const Analysis trusted = analyzeImage(card.image);
            EXPECT_TRUE(trusted.pbr->isValidFAT());
            EXPECT_EQ(exactFiles(card, trusted), live);

            const std::string zeroed = copyOf(card, "frag-zeroed.img");
            zeroSectors(zeroed, g.partitionStart, 1);
            const size_t baseline = exactFiles(card, analyzeImage(zeroed));
            EXPECT_EQ(baseline, live) << "boot sector zeroed";

            for (const Case& c : cases) {
                if (c.fatType != fatType || c.wrongSectorsPerCluster == g.sectorsPerCluster) continue;
                SCOPED_TRACE("boot sector saying " + std::to_string(c.wrongSectorsPerCluster));
                const std::string wrong = copyOf(card, "frag-wrong.img");
                patchImage(wrong, g.partitionStart * kSector + 13, {c.wrongSectorsPerCluster});
                EXPECT_GE(exactFiles(card, analyzeImage(wrong)), baseline);
            }
        }
    }
}

// ---------------------------------------------------------------- loops and read errors

// A folder whose ".." names itself and which holds 16 entries that all name
// it again, and whose FAT chain loops back to itself. Walked as the entries
// say, the tree would branch 16 ways at each of 320 levels.
TEST(StdFATWalk, DirectoryLoopFinishesAtOnce)
{
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.makeFolder("LOOP").writeFile("LOOP/X.JPG", 3000).writeFile("KEEP.JPG", 5000);
    const CardManifest card = buildTestCard(spec, cardFolder().file("loop.img"));
    const CardGeometry& g = card.geometry;
    const uint32_t loop = card.folders.front().clusters.front();
    const uint64_t loopOffset = g.clusterLba(loop) * kSector;

    std::vector<uint8_t> dotDot = readBytes(card.image, loopOffset + kEntrySize, kEntrySize);
    putLe16(dotDot, 26, loop);
    patchImage(card.image, loopOffset + kEntrySize, dotDot);
    for (uint32_t i = 0; i < 16; ++i) {
        std::vector<uint8_t> entry(kEntrySize, 0);
        std::string name = "L";
        name += std::to_string(10 + i);
        name.append(8, ' ');
        std::memcpy(entry.data(), name.data(), 11);
        entry[11] = 0x10;
        putLe16(entry, 26, loop);
        patchImage(card.image, loopOffset + (3 + i) * kEntrySize, entry);
    }
    for (uint32_t copy = 0; copy < g.fatCount; ++copy) {
        std::vector<uint8_t> link(2);
        putLe16(link, 0, loop);
        patchImage(card.image, g.fatLba(copy) * kSector + 2 * loop, link);
    }

    const auto start = std::chrono::steady_clock::now();
    const Analysis analysis = analyzeImage(card.image);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(1));
    EXPECT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    for (const char* path : {"KEEP.JPG", "LOOP/X.JPG"}) {
        const CardFile& file = card.file(path);
        const ARCHIVE_FILE_INFO* record = recordOf(analysis, file);
        ASSERT_NE(record, nullptr) << path;
        EXPECT_EQ(readAlong(card, *record->clusters(), record->size()), file.content()) << path;
    }
}

// One directory cluster the card cannot give is passed over; the rest of the
// card is still analysed. Only a medium that is gone ends the analysis.
TEST(StdFATWalk, UnreadableDirectoryClustersArePassedOver)
{
    const CardManifest& card = richCard(16);
    const CardGeometry& g = card.geometry;
    const std::vector<uint8_t> image = FaultSectorDevice::loadImage(card.image);
    const CardFile& inFolder = card.file("DCIM/100TEST/IMG_0001.JPG");
    const CardFile& inRoot = card.file("readme.txt");
    uint32_t folderCluster = 0;
    for (const CardFolder& folder : card.folders)
        if (folder.path == "DCIM/100TEST") folderCluster = folder.clusters.front();
    ASSERT_NE(folderCluster, 0u);

    // A read error on the folder's cluster: the bad sector reads as zeros.
    auto failing = std::make_shared<FaultSectorDevice>(image);
    failing->failSector(g.clusterLba(folderCluster), LkError::InvalidFunction);
    Analysis analysis = analyzeOpenCard(openDevice(failing, "failing"));
    EXPECT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    EXPECT_NE(recordOf(analysis, inRoot), nullptr);
    EXPECT_EQ(recordOf(analysis, inFolder), nullptr);

    // A folder entry naming the last cluster, which the card holds only in
    // part: that cluster cannot be read as a whole and is passed over.
    std::vector<uint8_t> cut(image.begin(), image.end() - kSector);
    const uint64_t cutSectors = cut.size() / kSector;
    const uint32_t lastCluster = static_cast<uint32_t>((cutSectors - g.firstDataSector) / g.sectorsPerCluster + 2);
    std::vector<uint8_t> folderEntry(kEntrySize, 0);
    std::memcpy(folderEntry.data(), "PARTIAL    ", 11);
    folderEntry[11] = 0x10;
    putLe16(folderEntry, 26, lastCluster);
    const uint64_t freeSlot = g.rootDirectoryLba() * kSector + (g.rootEntryCount - 1) * kEntrySize;
    std::copy(folderEntry.begin(), folderEntry.end(), cut.begin() + static_cast<long>(freeSlot));
    analysis = analyzeOpenCard(openDevice(std::make_shared<FaultSectorDevice>(cut), "cut"));
    EXPECT_EQ(analysis.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
    EXPECT_NE(recordOf(analysis, inFolder), nullptr);

    // The medium gone while a folder is read: the error passes on.
    auto removed = std::make_shared<FaultSectorDevice>(image);
    removed->failSector(g.clusterLba(folderCluster), LkError::NotReady);
    try {
        analyzeOpenCard(openDevice(removed, "removed"));
        FAIL() << "no error";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
    }
}

// ---------------------------------------------------------------- progress and cancel

// The controller's thread polls progress, the skip table and the list while
// the worker analyses, and may cancel at any moment.
TEST(StdFATThreads, ControllerReadsAndCancelsWhileTheWorkerRuns)
{
    const CardManifest& card = richCard(32);
    for (const int cancelAfterPolls : {-1, 0, 3}) {
        SCOPED_TRACE(cancelAfterPolls);
        const std::shared_ptr<LkSectorStream> cardStream = openImage(card.image);
        std::shared_ptr<MBRData> mbr;
        std::shared_ptr<PBRData> pbr;
        std::shared_ptr<BSRData> bsr;
        BootRecordAnalysis(*cardStream).analyze(mbr, pbr, bsr);
        auto rescue = std::make_shared<StdFATRescue>(cardStream, mbr, pbr);
        EXPECT_EQ(rescue->getRescueProgress(), 0u);
        if (cancelAfterPolls == 0) rescue->setCancel(1);

        std::atomic<bool> done{false};
        E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
        std::thread worker([&] {
            level = rescue->analyzeRescueLevel();
            done = true;
        });
        int polls = 0;
        while (!done) {
            const uint32_t progress = rescue->getRescueProgress();
            EXPECT_TRUE(progress == 0 || progress >= 10) << progress;
            if (const auto skip = rescue->getSkipFATTableInfo()) (void)skip->getFlaggedClusterCount();
            if (const ArchiveFileInfoListPtr list = rescue->getArchiveFileVector()) {
                CriticalSectionLock guard(*rescue->getCriticalSection());
                for (const ArchiveFileInfoPtr& record : *list) (void)record->size();
            }
            if (++polls == cancelAfterPolls) rescue->setCancel(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        worker.join();
        EXPECT_EQ(rescue->getRescueProgress(), 100u);
        if (cancelAfterPolls == -1) {
            EXPECT_EQ(level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
        } else if (cancelAfterPolls == 0) {
            EXPECT_EQ(level, RESCUE_LEVEL_NONE);
        }
        EXPECT_EQ(level, rescue->getRescueLevel());
    }
}

// ---------------------------------------------------------------- archive

TEST(StdFATArchive, ArchiveHoldsTheArchivedFilesInListOrder)
{
    const CardManifest& card = richCard(16);
    struct Case {
        const char* what;
        size_t fitting;  // records the limit leaves room for; all when larger than the list
    };
    for (const Case& c : {Case{"room for all", SIZE_MAX}, Case{"room for two", 2}}) {
        SCOPED_TRACE(c.what);
        Analysis analysis = analyzeImage(card.image);
        ASSERT_GT(analysis.records.size(), 4u);
        uint64_t limit = 0x20000000;
        if (c.fitting < analysis.records.size()) {
            limit = 1;
            for (size_t i = 0; i < c.fitting; ++i) limit += analysis.records[i]->size();
        }
        ScratchDir work;
        analysis.rescue->setTempFolder((work.path().string() + "/").c_str());
        analysis.rescue->setArchiveFileInfo(static_cast<uint32_t>(limit), 1);
        EXPECT_EQ(analysis.rescue->execute(1), RESCUE_LEVEL_FAT_TABLE_ENTRIES);

        std::vector<uint8_t> expected;
        for (size_t i = 0; i < analysis.records.size(); ++i) {
            const ARCHIVE_FILE_INFO& record = *analysis.records[i];
            SCOPED_TRACE(i);
            EXPECT_TRUE(record.isSettled());
            if (i >= c.fitting) {
                EXPECT_EQ(record.kind(), RESTORE_CLUSTER);
                EXPECT_STREQ(record.archiveName(), "");
                EXPECT_EQ(record.clusterPlace().value().firstCluster, record.clusters()->front());
                continue;
            }
            EXPECT_EQ(record.kind(), RESTORE_ARCHIVE_FILE);
            EXPECT_STREQ(record.archiveName(), "FAT0001.BIN");
            EXPECT_EQ(record.archivedCopy().value().offset, expected.size());
            const auto data = recordData(card, record);
            expected.insert(expected.end(), data.begin(), data.end());
        }
        EXPECT_EQ(readFile(work.file("FAT0001.BIN")), expected);
    }
}

// One archive copy after an analysis, with what it read of the card.
struct ArchiveCopy {
    E_RESCUE_LEVEL level = RESCUE_LEVEL_NONE;
    std::vector<uint8_t> archive;
    uint64_t cardBytesRead = 0;
    bool keptFileLeft = true;
    uint64_t clusterBytes = 0;
    std::vector<std::pair<uint32_t, uint64_t>> records;  // kind, offset or cluster
};

// Analyses `image` and copies its finds into an archive of `limit` bytes;
// with `folderBeforeAnalysis` the analyser knows its work folder while it
// reads, and so may keep what the copy will want.
ArchiveCopy copyArchive(const std::string& image, bool folderBeforeAnalysis, uint64_t limit)
{
    ScratchDir work;
    const std::string folder = work.path().string() + "/";
    std::shared_ptr<BSRData> bsr;
    Analysis analysis;
    analysis.card = openImage(image);
    BootRecordAnalysis boot(*analysis.card);
    boot.analyze(analysis.mbr, analysis.pbr, bsr);
    analysis.rescue = std::make_shared<StdFATRescue>(analysis.card, analysis.mbr, analysis.pbr);
    analysis.rescue->setArchiveFileInfo(static_cast<uint32_t>(limit), 1);
    if (folderBeforeAnalysis) analysis.rescue->setTempFolder(folder.c_str());
    ArchiveCopy result;
    result.level = analysis.rescue->analyzeRescueLevel();
    analysis.records = *analysis.rescue->getArchiveFileVector();
    analysis.rescue->setTempFolder(folder.c_str());
    const uint64_t before = analysis.card->bytesRead();
    EXPECT_EQ(analysis.rescue->execute(1), result.level);
    result.cardBytesRead = analysis.card->bytesRead() - before;
    result.archive = readFile(work.file("FAT0001.BIN"));
    result.keptFileLeft = std::filesystem::exists(work.file(ArchiveFile::kFatKeptName));
    result.clusterBytes = analysis.rescue->getClusterBufferSize();
    for (const ArchiveFileInfoPtr& record : analysis.records) {
        EXPECT_EQ(record->zeroFilled(), 0u);
        const std::optional<ArchivedCopy> copy = record->archivedCopy();
        result.records.emplace_back(record->kind(), copy ? copy->offset : record->clusterPlace().value().firstCluster);
    }
    return result;
}

// With its work folder known before the analysis, the analyser keeps the
// files of the directories it walked as its search reads them, and the copy
// takes them from there: the same records and archive, far fewer reads. With
// room for only the first two finds, it keeps those two (but for their last
// clusters past the limit), not the first clusters of the card.
TEST(StdFATArchive, TheCopyTakesWhatTheAnalysisKeptInsteadOfReadingItAgain)
{
    for (const int fatType : {12, 16, 32}) {
        const CardManifest& card = richCard(fatType);
        for (const bool roomForTwo : {false, true}) {
            SCOPED_TRACE(std::to_string(fatType) + (roomForTwo ? ", room for two" : ", room for all"));
            // The limit the analysis sees is the one the copy gets.
            const Analysis sizes = analyzeImage(card.image);
            const uint64_t limit = roomForTwo ? sizes.records[0]->size() + sizes.records[1]->size() + 1 : 0x20000000;
            const ArchiveCopy readAgain = copyArchive(card.image, false, limit);
            const ArchiveCopy kept = copyArchive(card.image, true, limit);
            EXPECT_EQ(kept.level, RESCUE_LEVEL_FAT_TABLE_ENTRIES);
            EXPECT_EQ(kept.archive, readAgain.archive);
            EXPECT_EQ(kept.records, readAgain.records);
            EXPECT_FALSE(kept.keptFileLeft);
            if (roomForTwo) {
                // The kept file holds no more than the limit, which counts
                // file bytes: each file's last cluster may pass it.
                EXPECT_GT(readAgain.cardBytesRead, 4 * kept.clusterBytes);
                EXPECT_LE(kept.cardBytesRead, 2 * kept.clusterBytes);
            } else {
                // Only the lost chains (and whatever the search found before
                // the folder naming it) are read again.
                EXPECT_GT(readAgain.cardBytesRead, 150000u);
                EXPECT_LT(kept.cardBytesRead, readAgain.cardBytesRead / 3);
            }
        }
    }
}

// A card formatted again by mkfs.fat (same geometry, empty FAT and root): its
// folders are found only by the search, which then keeps the files they name
// further on as it reads them, so the copy reads almost nothing again.
TEST(StdFATArchive, AReformattedCardsFoundFoldersKeepTheirFilesForTheCopy)
{
    for (const int fatType : {16, 32}) {
        SCOPED_TRACE(fatType);
        const CardManifest& card = richCard(fatType);
        const std::string image = copyOf(card, "reformatted" + std::to_string(fatType));
        const CardGeometry& g = card.geometry;
        std::vector<std::string> mkfs = {"mkfs.fat", "-F", std::to_string(fatType), "-s",
                                         std::to_string(g.sectorsPerCluster)};
        if (g.partitionStart != 0) {
            const std::string start = std::to_string(g.partitionStart);
            mkfs.insert(mkfs.end(), {"--offset=" + start, "-h", start, image, std::to_string(g.volumeSectors / 2)});
        } else {
            mkfs.push_back(image);
        }
        toolOutput(mkfs);
        const ArchiveCopy readAgain = copyArchive(image, false, 0x20000000);
        const ArchiveCopy kept = copyArchive(image, true, 0x20000000);
        ASSERT_NE(kept.level, RESCUE_LEVEL_NONE);
        ASSERT_GT(readAgain.records.size(), 3u);
        EXPECT_EQ(kept.archive, readAgain.archive);
        EXPECT_EQ(kept.records, readAgain.records);
        EXPECT_FALSE(kept.keptFileLeft);
        EXPECT_GT(readAgain.cardBytesRead, 150000u);
        EXPECT_LT(kept.cardBytesRead, readAgain.cardBytesRead / 10);
    }
}

// lksp fatscan prints the level and every record, and with --archive writes
// the archive; its records are the analyser's.
TEST(StdFATArchive, FatscanListsAndArchives)
{
    const CardManifest& card = richCard(32);
    const Analysis analysis = analyzeImage(card.image);
    ScratchDir work;
    const uint64_t limit = analysis.records[0]->size() + analysis.records[1]->size() + 1;
    const std::string output = toolOutput({(binDir() / "lksp").string(), "fatscan", card.image, "--archive",
                                           work.path().string(), std::to_string(limit)});

    std::istringstream lines(output);
    std::string line;
    std::vector<std::vector<std::string>> rows;
    std::map<std::string, std::string> values;
    while (std::getline(lines, line)) {
        if (line.find('\t') == std::string::npos) {
            const size_t colon = line.find(": ");
            if (colon != std::string::npos) values[line.substr(0, colon)] = line.substr(colon + 2);
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) fields.push_back(field);
        rows.push_back(fields);
    }
    EXPECT_EQ(values["level"], "4");
    EXPECT_EQ(values["archived"], "2");
    EXPECT_EQ(values["records"], std::to_string(analysis.records.size()));
    ASSERT_EQ(rows.size(), analysis.records.size());

    std::vector<uint8_t> expected;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ARCHIVE_FILE_INFO& record = *analysis.records[i];
        const std::vector<std::string>& row = rows[i];
        ASSERT_GE(row.size(), 7u);
        SCOPED_TRACE(row[6]);
        EXPECT_EQ(row[0], std::to_string(record.howFound()));
        EXPECT_EQ(row[1], i < 2 ? "0" : "1");
        EXPECT_EQ(row[2], std::to_string(record.size()));
        EXPECT_EQ(row[3], std::to_string(record.clusters()->front()));
        EXPECT_EQ(row[4], std::to_string(record.clusters()->size()));
        EXPECT_EQ(row[5], i < 2 ? std::to_string(expected.size()) : "-");
        EXPECT_EQ(row[6], record.shortName());
        if (i < 2) {
            const auto data = recordData(card, record);
            expected.insert(expected.end(), data.begin(), data.end());
        }
    }
    EXPECT_EQ(readFile(work.file("FAT0001.BIN")), expected);
}

}  // namespace
