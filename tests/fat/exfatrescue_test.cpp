// The exFAT analyser on the committed exFAT cards, intact and damaged: the
// rescue level, which files come out with which found state, their cluster
// lists (as the manifest and the Sleuth Kit's istat know them) and their
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "lkspcommon/boundedcopy.h"
#include "exfatcard.h"
#include "lkspfatrescue/exfatentries.h"
#include "runcommand.h"
#include "sha256.h"
#include "testcard.h"

namespace {

// How one file of the manifest must come out of an analysis.
enum class Outcome {
    Entry,        // a record of its entry set: its name, size, clusters and bytes
    LostChain,    // a ".DAT" record of its FAT chain: its clusters, whole clusters of bytes
    EachCluster,  // one record of state 113 for each of its clusters
    Absent,       // no record carries its name
    NotChecked,   // without a FAT a fragmented file's clusters are guessed wrongly
};

struct Expectation {
    Outcome outcome = Outcome::NotChecked;
    uint32_t state = 0;
};

using Rule = std::function<Expectation(const ExfatFixtureFile&)>;
using Patch = std::function<void(ExfatFixture&)>;

bool fragmented(const ExfatFixtureFile& file) { return !file.noFatChain && file.clusters.size() > 1; }

// What a walk with the given passes lists: live files by entry, deleted files
// that lie in one run too; without a FAT the fragmented ones are guessed.
Rule byEntries(uint32_t liveState, uint32_t deletedState, bool withFAT)
{
    return [=](const ExfatFixtureFile& file) -> Expectation {
        if (file.size == 0) return {Outcome::Absent, 0};
        if (file.deleted) {
            if (!file.noFatChain) return {withFAT ? Outcome::Absent : Outcome::NotChecked, 0};
            return {Outcome::Entry, deletedState};
        }
        if (!withFAT && fragmented(file)) return {Outcome::NotChecked, 0};
        return {Outcome::Entry, liveState};
    };
}

// Without the walk: live fragmented files are lost chains, and at levels with
// a bitmap every other allocated cluster is a find of its own.
Rule byChainsAndBitmap(uint32_t chainState, bool withFAT, bool withBitmap)
{
    return [=](const ExfatFixtureFile& file) -> Expectation {
        if (file.deleted || file.size == 0) return {Outcome::NotChecked, 0};
        if (withFAT && fragmented(file)) return {Outcome::LostChain, chainState};
        if (withBitmap) return {Outcome::EachCluster, FOUND_EXFAT_BITMAP_CLUSTER};
        return {Outcome::NotChecked, 0};
    };
}

Rule except(Rule rule, const std::set<std::string>& paths, Expectation instead)
{
    return [=](const ExfatFixtureFile& file) {
        const bool listed = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return file.path == path || file.path.rfind(path + "/", 0) == 0;
        });
        return listed ? instead : rule(file);
    };
}

const ExfatFixtureFolder& folder(const ExfatFixture& card, const std::string& path)
{
    for (const ExfatFixtureFolder& found : card.folders)
        if (found.path == path) return found;
    throw std::runtime_error("no folder " + path);
}

void zeroRootCluster(ExfatFixture& card)
{
    zeroSectors(card.image, card.geometry.clusterLba(card.geometry.rootCluster), card.geometry.sectorsPerCluster);
}

void zeroFirstFATSector(ExfatFixture& card) { zeroSectors(card.image, card.geometry.fatLba, 1); }

void removeBitmapEntry(ExfatFixture& card)
{
    ExfatImageEditor(card.image, card.geometry)
        .removeEntries(card.geometry.rootCluster, {ExFatEntryType::AllocationBitmap});
}

void removeRootFileEntries(ExfatFixture& card)
{
    ExfatImageEditor(card.image, card.geometry)
        .removeEntries(card.geometry.rootCluster,
                       {ExFatEntryType::File, ExFatEntryType::StreamExtension, ExFatEntryType::FileName});
}

// Points the entry of folder `path` at another cluster.
void pointFolderAt(ExfatFixture& card, const std::string& path, const std::string& parent, uint32_t cluster)
{
    ExfatImageEditor editor(card.image, card.geometry);
    const uint64_t set = editor.entrySetOffset(folder(card, parent).firstCluster, folder(card, path).firstCluster);
    editor.setStreamFirstCluster(set, cluster);
}

// A deleted entry set that claims 2^60 bytes, with a checksum that matches.
void claimHugeSize(ExfatFixture& card, uint32_t directoryCluster, uint32_t firstCluster)
{
    ExfatImageEditor editor(card.image, card.geometry);
    const uint64_t set = editor.entrySetOffset(directoryCluster, firstCluster);
    editor.setStreamLengths(set, uint64_t{1} << 60);
    editor.rewriteChecksum(set);
}

struct LevelCase {
    const char* name;
    const char* fixture;
    Patch patch;
    E_RESCUE_LEVEL level;
    Rule rule;
    bool onlyEntries;  // the list holds exactly the Entry records
};

std::vector<LevelCase> levelCases()
{
    const Rule intact = byEntries(FOUND_EXFAT_FAT_BITMAP, FOUND_EXFAT_FAT, true);
    const Patch none = [](ExfatFixture&) {};
    // The files of a folder the walk cannot reach are still allocated: the
    // bitmap pass lists their clusters one by one.
    const Rule lostFolder = except(intact, {"Sub folder/nested"}, {Outcome::EachCluster, FOUND_EXFAT_BITMAP_CLUSTER});
    return {
        {"IntactDefault", "exfat-default", none, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        {"Intact32K", "exfat-32k", none, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        {"IntactAlign4K", "exfat-align4k", none, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        // The boot-record search finds the backup 12 sectors on: the FAT
        // is read again 12 sectors earlier and the heap lowered by 12.
        {"MainBootSectorZeroed", "exfat-default", [](ExfatFixture& card) { zeroSectors(card.image, 0, 1); },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        // No boot sector at all: the root directory, the up-case table and
        // the FAT are searched for (the up-case table takes two clusters).
        {"BootRegionZeroed", "exfat-align4k", [](ExfatFixture& card) { zeroSectors(card.image, 0, 24); },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        {"NoBootSectorNoRoot", "exfat-align4k",
         [](ExfatFixture& card) {
             zeroSectors(card.image, 0, 24);
             zeroRootCluster(card);
         },
         RESCUE_LEVEL_NONE,
         [](const ExfatFixtureFile&) {
             return Expectation{Outcome::Absent, 0};
         },
         true},
        {"FirstFATSectorZeroed", "exfat-default", zeroFirstFATSector, RESCUE_LEVEL_EXFAT_DIRECTORY_BITMAP,
         byEntries(FOUND_EXFAT_BITMAP_NO_FAT, FOUND_EXFAT_NO_FAT, false), false},
        // The backup boot sector found and no FAT to move the heap by: the
        // root is not where the backup says, and is read 12 sectors earlier.
        {"MainBootSectorAndFirstFATSectorZeroed", "exfat-default",
         [](ExfatFixture& card) {
             zeroSectors(card.image, 0, 1);
             zeroFirstFATSector(card);
         },
         RESCUE_LEVEL_EXFAT_DIRECTORY_BITMAP, byEntries(FOUND_EXFAT_BITMAP_NO_FAT, FOUND_EXFAT_NO_FAT, false), false},
        {"NoAllocationBitmap", "exfat-default", removeBitmapEntry, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT,
         byEntries(FOUND_EXFAT_FAT, FOUND_EXFAT_FAT, true), false},
        {"NoBitmapNoFAT", "exfat-default",
         [](ExfatFixture& card) {
             removeBitmapEntry(card);
             zeroFirstFATSector(card);
         },
         RESCUE_LEVEL_EXFAT_DIRECTORY, byEntries(FOUND_EXFAT_NO_FAT, FOUND_EXFAT_NO_FAT, false), false},
        {"RootWithoutFileEntries", "exfat-default", removeRootFileEntries, RESCUE_LEVEL_EXFAT_FAT_BITMAP,
         byChainsAndBitmap(FOUND_EXFAT_LOST_CHAIN, true, true), false},
        {"RootWithoutFileEntriesNoFAT", "exfat-default",
         [](ExfatFixture& card) {
             removeRootFileEntries(card);
             zeroFirstFATSector(card);
         },
         RESCUE_LEVEL_EXFAT_BITMAP, byChainsAndBitmap(0, false, true), false},
        {"RootClusterZeroed", "exfat-default", zeroRootCluster, RESCUE_LEVEL_EXFAT_FAT,
         byChainsAndBitmap(FOUND_EXFAT_LOST_CHAIN_NO_BITMAP, true, false), false},
        // A damaged folder entry leads back to the root or to its parent:
        // the walk does not go round in circles, and only that folder's
        // contents are lost.
        {"FolderEntryPointsAtRoot", "exfat-default",
         [](ExfatFixture& card) { pointFolderAt(card, "Sub folder/nested", "Sub folder", card.geometry.rootCluster); },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, lostFolder, false},
        {"FolderEntryPointsAtItsParent", "exfat-default",
         [](ExfatFixture& card) {
             pointFolderAt(card, "Sub folder/nested", "Sub folder", folder(card, "Sub folder").firstCluster);
         },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, lostFolder, false},
        // Stale deleted entries that claim 2^60 bytes cost nothing but
        // themselves.
        {"DeletedFileClaimsHugeSize", "exfat-default",
         [](ExfatFixture& card) {
             claimHugeSize(card, folder(card, "DCIM/100EXFAT").firstCluster,
                           card.file("DCIM/100EXFAT/IMG_0002.JPG").firstCluster);
         },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, except(intact, {"DCIM/100EXFAT/IMG_0002.JPG"}, {Outcome::Absent, 0}),
         true},
        {"DeletedFolderClaimsHugeSize", "exfat-default",
         [](ExfatFixture& card) { claimHugeSize(card, card.geometry.rootCluster, folder(card, "OLD").firstCluster); },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, intact, true},
        // The card ends inside the deleted folder OLD: it cannot be read and
        // is left out; the rest of the tree is listed.
        {"CardEndsInsideAFolder", "exfat-default",
         [](ExfatFixture& card) {
             const std::string cut = card.image + ".cut";
             copyImage(card.image, cut, 0, card.geometry.clusterLba(folder(card, "OLD").firstCluster) + 4);
             card.image = cut;
         },
         RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, except(intact, {"OLD"}, {Outcome::Absent, 0}), true},
    };
}

class ExfatLevels : public ::testing::TestWithParam<LevelCase> {};

const ARCHIVE_FILE_INFO* findRecord(const ArchiveFileInfoList& records, uint32_t state, uint64_t start)
{
    for (const ArchiveFileInfoPtr& record : records)
        if (record->howFound() == state && record->clusterPlace() && record->clusterPlace()->firstCluster == start)
            return record.get();
    return nullptr;
}

bool hasRecordNamed(const ArchiveFileInfoList& records, const std::string& name)
{
    return std::any_of(records.begin(), records.end(),
                       [&](const ArchiveFileInfoPtr& record) { return std::string_view(record->longName()) == name; });
}

TEST_P(ExfatLevels, LevelFoundStatesClustersAndBytes)
{
    const LevelCase& c = GetParam();
    ScratchDir scratch;
    ExfatFixture card = copyExfatFixture(c.fixture, scratch, "card");
    c.patch(card);

    const ExfatAnalysis analysis = analyseExfatCard(card.image);
    ASSERT_EQ(analysis.level, c.level);
    EXPECT_EQ(analysis.rescue->getRescueLevel(), c.level);
    EXPECT_EQ(analysis.rescue->getRescueProgress(), 100u);
    const ExfatGeometry& geometry = card.geometry;
    const uint32_t clusterBytes = geometry.sectorsPerCluster * 512;
    // Whichever way the geometry was found, it is the card's.
    if (c.level != RESCUE_LEVEL_NONE) {
        const ClusterGeometry published = analysis.rescue->clusterGeometry();
        EXPECT_EQ(published.clusterHeapLBA, geometry.heapLba);
        EXPECT_EQ(published.sectorsPerCluster, geometry.sectorsPerCluster);
        EXPECT_EQ(analysis.rescue->getSectorPerCluster(), geometry.sectorsPerCluster);
        EXPECT_EQ(analysis.rescue->getClusterBufferSize(), clusterBytes);
    }

    size_t entryRecords = 0;
    for (const ExfatFixtureFile& file : card.files) {
        SCOPED_TRACE(file.path);
        const Expectation expect = c.rule(file);
        switch (expect.outcome) {
        case Outcome::Entry: {
            ++entryRecords;
            const ARCHIVE_FILE_INFO* record = findRecord(analysis.records, expect.state, file.firstCluster);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::string_view(record->longName()), baseName(file.path));
            EXPECT_EQ(record->kind(), RESTORE_CLUSTER);
            EXPECT_EQ(record->size(), file.size);
            ASSERT_TRUE(record->clusters());
            EXPECT_EQ(*record->clusters(), file.clusters);
            EXPECT_EQ(sha256Hex(readAlongClusters(card.image, geometry, *record->clusters(), file.size)), file.sha256);
            break;
        }
        case Outcome::LostChain: {
            const ARCHIVE_FILE_INFO* record = findRecord(analysis.records, expect.state, file.firstCluster);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(std::string_view(record->shortName()), ".DAT");
            EXPECT_EQ(record->size(), uint64_t{file.clusters.size()} * clusterBytes);
            ASSERT_TRUE(record->clusters());
            EXPECT_EQ(*record->clusters(), file.clusters);
            EXPECT_EQ(sha256Hex(readAlongClusters(card.image, geometry, *record->clusters(), file.size)), file.sha256);
            break;
        }
        case Outcome::EachCluster:
            for (const uint32_t cluster : file.clusters) {
                const ARCHIVE_FILE_INFO* record = findRecord(analysis.records, expect.state, cluster);
                ASSERT_NE(record, nullptr) << "cluster " << cluster;
                EXPECT_EQ(*record->clusters(), std::vector<uint32_t>{cluster});
                EXPECT_EQ(record->size(), clusterBytes);
            }
            break;
        case Outcome::Absent: EXPECT_FALSE(hasRecordNamed(analysis.records, baseName(file.path))); break;
        case Outcome::NotChecked: break;
        }
    }
    if (c.onlyEntries) {
        EXPECT_EQ(analysis.records.size(), entryRecords);
    }
}

INSTANTIATE_TEST_SUITE_P(Cards, ExfatLevels, ::testing::ValuesIn(levelCases()),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return info.param.name; });

// Two lost chains that share their tail, written into free clusters of the
// FAT of a card mkfs.exfat made: 1000-1001-1100-1101 and 1200-1201-1100. Both
// heads are listed, and every cluster of both chains is in exactly one record.
TEST(ExfatLostChains, ChainsSharingATailKeepBothHeads)
{
    ScratchDir scratch;
    const ExfatFixture card = copyExfatFixture("exfat-default", scratch, "sharedtail");
    ASSERT_GT(card.geometry.clusterCount, 1201u);
    ExfatImageEditor editor(card.image, card.geometry);
    const std::vector<std::pair<uint32_t, uint32_t>> links = {{1000, 1001},       {1001, 1100}, {1100, 1101},
                                                              {1101, 0xFFFFFFFF}, {1200, 1201}, {1201, 1100}};
    for (const auto& [cluster, next] : links) {
        ASSERT_EQ(editor.read(card.geometry.fatLba * 512 + uint64_t{cluster} * 4, 4), std::vector<uint8_t>(4, 0))
            << "cluster " << cluster << " is not free";
        editor.write(card.geometry.fatLba * 512 + uint64_t{cluster} * 4,
                     {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next >> 16),
                      static_cast<uint8_t>(next >> 24)});
    }

    const ExfatAnalysis analysis = analyseExfatCard(card.image);
    ASSERT_EQ(analysis.level, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
    std::map<uint32_t, int> listed;
    std::vector<ClusterList> chains;
    for (const ArchiveFileInfoPtr& record : analysis.records) {
        if (!record->clusters()) continue;
        for (const uint32_t cluster : *record->clusters()) ++listed[cluster];
        if (std::string_view(record->shortName()) == ".DAT" && record->clusters()->front() >= 1000)
            chains.push_back(*record->clusters());
    }
    EXPECT_EQ(chains, (std::vector<ClusterList>{{1000, 1001, 1100, 1101}, {1200, 1201}}));
    for (const uint32_t cluster : {1000u, 1001u, 1100u, 1101u, 1200u, 1201u})
        EXPECT_EQ(listed[cluster], 1) << "cluster " << cluster;
}

// fls -r -p lines: "r/r 771:\tDCIM/100EXFAT/IMG_0001.JPG", deleted ones "r/r * 774:\t...".
std::map<std::string, std::string> sleuthKitInodes(const std::string& image)
{
    std::string errors;
    const CommandResult listing = runCommand({"timeout", "30", "fls", "-r", "-p", image}, &errors);
    if (listing.status != 0) throw std::runtime_error("fls failed: " + errors);
    std::map<std::string, std::string> inodes;
    std::istringstream lines(listing.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        const size_t colon = line.rfind(':', tab);
        const size_t space = line.rfind(' ', colon);
        if (tab == std::string::npos || colon == std::string::npos || space == std::string::npos) continue;
        inodes[line.substr(tab + 1)] = line.substr(space + 1, colon - space - 1);
    }
    return inodes;
}

// The clusters of istat's sector list, in file order.
std::vector<uint32_t> istatClusters(const std::string& image, const std::string& inode, const ExfatGeometry& geometry)
{
    std::string errors;
    const CommandResult result = runCommand({"timeout", "30", "istat", image, inode}, &errors);
    if (result.status != 0) throw std::runtime_error("istat failed: " + errors);
    const size_t list = result.output.find("Sectors:");
    if (list == std::string::npos) throw std::runtime_error("istat lists no sectors");
    std::istringstream numbers(result.output.substr(list + 8));
    std::vector<uint32_t> clusters;
    uint64_t sector = 0;
    while (numbers >> sector) {
        if (sector == 0) continue;  // istat pads the last line with zeros
        const auto cluster = static_cast<uint32_t>((sector - geometry.heapLba) / geometry.sectorsPerCluster + 2);
        if (clusters.empty() || clusters.back() != cluster) clusters.push_back(cluster);
    }
    return clusters;
}

TEST(ExfatSleuthKit, LiveFilesHaveTheClustersIstatLists)
{
    if (!haveTool("istat") || !haveTool("fls") || !haveTool("timeout"))
        GTEST_SKIP() << "the Sleuth Kit is not installed";
    for (const char* name : {"exfat-default", "exfat-32k"}) {
        SCOPED_TRACE(name);
        const ExfatFixture& card = sharedExfatFixture(name);
        const ExfatAnalysis analysis = analyseExfatCard(card.image);
        ASSERT_EQ(analysis.level, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
        const std::map<std::string, std::string> inodes = sleuthKitInodes(card.image);
        size_t compared = 0;
        for (const ExfatFixtureFile& file : card.files) {
            if (file.deleted || file.size == 0) continue;
            SCOPED_TRACE(file.path);
            ASSERT_EQ(inodes.count(file.path), 1u);
            const ARCHIVE_FILE_INFO* record = findRecord(analysis.records, FOUND_EXFAT_FAT_BITMAP, file.firstCluster);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(*record->clusters(), istatClusters(card.image, inodes.at(file.path), card.geometry));
            ++compared;
        }
        EXPECT_GE(compared, 9u);
    }
}

}  // namespace

namespace {
// A FAT whose entries all link to the next cluster, the last one ending the
// chain: the files stored in one run still come back whole, no record takes
// a chain that runs on through clusters the bitmap marks free or through
// another record's clusters, and the clusters of the fragmented files are
// not listed one by one as lost pieces.
TEST(ExfatLinkedFAT, AChainThroughFreeOrOtherFilesClustersIsNoFile)
{
    for (const std::string& name : exfatFixtureNames()) {
        SCOPED_TRACE(name);
        ScratchDir scratch;
        const ExfatFixture card = copyExfatFixture(name, scratch, "linked");
        const uint64_t entries = uint64_t{card.geometry.clusterCount} + 2;
        std::vector<uint8_t> fat;
        for (uint64_t entry = 0; entry < entries; ++entry) {
            const uint32_t value = entry == 0                           ? 0xFFFFFFF8
                                   : entry == 1 || entry == entries - 1 ? 0xFFFFFFFF
                                                                        : static_cast<uint32_t>(entry + 1);
            for (int i = 0; i < 4; ++i) fat.push_back(static_cast<uint8_t>(value >> (8 * i)));
        }
        ExfatImageEditor(card.image, card.geometry).write(card.geometry.fatLba * 512, fat);

        const ExfatAnalysis analysis = analyseExfatCard(card.image);
        ASSERT_EQ(analysis.level, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP);
        // Files in folders: the root has no length, and a short file right
        // behind it reads as the root's unused entries.
        for (const ExfatFixtureFile& file : card.files) {
            if (file.deleted || file.size == 0 || !file.noFatChain || file.path.find('/') == std::string::npos)
                continue;
            SCOPED_TRACE(file.path);
            const ARCHIVE_FILE_INFO* record = findRecord(analysis.records, FOUND_EXFAT_FAT_BITMAP, file.firstCluster);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(*record->clusters(), file.clusters);
        }
        std::map<uint32_t, int> holders;
        for (const ArchiveFileInfoPtr& record : analysis.records) {
            EXPECT_NE(record->howFound(), FOUND_EXFAT_BITMAP_CLUSTER)
                << "cluster " << record->clusters()->front() << " listed as a lost piece";
            // A record keeps the size its entry names.
            const bool named = std::any_of(card.files.begin(), card.files.end(), [&](const ExfatFixtureFile& file) {
                return baseName(file.path) == record->longName() && file.size == record->size();
            });
            EXPECT_TRUE(named) << record->longName() << " of " << record->size() << " bytes";
            for (const uint32_t cluster : *record->clusters()) ++holders[cluster];
        }
        for (const auto& [cluster, count] : holders) EXPECT_EQ(count, 1) << "cluster " << cluster;
    }
}
}  // namespace
