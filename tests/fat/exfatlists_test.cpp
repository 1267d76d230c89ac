// The exFAT list builder on FATs, bitmaps and entry sets made by hand: cluster
// lists along chains and runs, the retries an entry set climbs through, claims,
// lost chains and single bitmap clusters.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "lkspfatrescue/allocationbitmapdata.h"
#include "lkspfatrescue/exfatentries.h"
#include "lkspfatrescue/exfatrescuefile.h"
#include "lkspfatrescue/fatdata.h"
#include "lkspfatrescue/fattableinfo.h"

namespace {
constexpr uint32_t kEnd = 0xFFFFFFFF;
constexpr uint32_t kSectorsPerClusterShift = 3;  // 4 KiB clusters
constexpr uint32_t kSectorsPerCluster = 1u << kSectorsPerClusterShift;
constexpr uint64_t kClusterBytes = 4096;
constexpr uint32_t kLastCluster = 100;

// A valid exFAT FAT of `entries` entries with the given links.
FATDataPtr makeFAT(const std::vector<std::pair<uint32_t, uint32_t>>& links, uint32_t entries = 128)
{
    std::vector<uint8_t> raw(size_t{entries} * 4, 0);
    const auto put = [&](uint32_t index, uint32_t value) {
        for (int i = 0; i < 4; ++i) raw[index * 4 + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    put(0, 0xFFFFFFF8);
    put(1, kEnd);
    for (const auto& [cluster, next] : links) put(cluster, next);
    auto fat = std::make_shared<FATData>();
    fat->load(raw.data(), static_cast<uint32_t>(raw.size()), PartitionType::ExFAT);
    return fat;
}

ExFatVolumeGeometry volumeOf(uint32_t sectorsPerClusterShift)
{
    ExFatVolumeGeometry volume;
    volume.sectorsPerClusterShift = sectorsPerClusterShift;
    volume.sectorSize = 512;
    return volume;
}

// The list builder over a FAT, with 4 KiB clusters (unless told) and cluster
// 100 last.
struct Builder {
    explicit Builder(FATDataPtr fatData, uint32_t sectorsPerClusterShift = kSectorsPerClusterShift)
        : fat(std::move(fatData)), files(fat, volumeOf(sectorsPerClusterShift), cancel)
    {
        files.setLastCluster(kLastCluster);
    }

    FATDataPtr fat;
    std::atomic<int> cancel{0};
    CExFATRescueFile files;
};

TEST(ExfatClusterLists, ChainsAndRunsStopAtLoopsGapsAndTheCardEnd)
{
    Builder builder(makeFAT({{10, 11}, {11, 12}, {12, kEnd}, {20, 21}, {21, 20}, {30, 31}, {40, 1000}}));
    struct Case {
        const char* name;
        uint32_t first;
        uint64_t length;
        int useFatChain;
        int checkCount;
        int ok;
        std::vector<uint32_t> clusters;
    };
    const Case cases[] = {
        {"chain to its end mark", 10, 3 * kClusterBytes, 1, 1, 1, {10, 11, 12}},
        {"chain longer than the length, counted", 10, kClusterBytes, 1, 1, 0, {10, 11, 12}},
        {"chain longer than the length, not counted", 10, kClusterBytes, 1, 0, 1, {10, 11, 12}},
        {"loop stops before the repeat", 20, 0, 1, 0, 0, {20, 21}},
        {"free first cluster", 31, kClusterBytes, 1, 0, 0, {}},
        {"link into a free cluster", 30, 0, 1, 0, 0, {30}},
        {"link beyond the card", 40, 0, 1, 0, 0, {40}},
        {"run inside the card", 50, 2 * kClusterBytes + 1, 0, 1, 1, {50, 51, 52}},
        {"run up to the last cluster", 98, 3 * kClusterBytes, 0, 1, 1, {98, 99, 100}},
        {"run past the last cluster", 98, 4 * kClusterBytes, 0, 0, 0, {}},
        {"run of 2^60 bytes", 99, uint64_t{1} << 60, 0, 0, 0, {}},
        {"run from cluster 0", 0, kClusterBytes, 0, 0, 0, {}},
        {"no bytes, no clusters", 50, 0, 0, 1, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> out{7, 7};
        EXPECT_EQ(builder.files.getClusterList(out, c.first, c.length, c.useFatChain, c.checkCount), c.ok);
        EXPECT_EQ(out, c.clusters);
    }
    // A cancelled builder follows no chain.
    builder.cancel = 1;
    std::vector<uint32_t> out;
    EXPECT_EQ(builder.files.getClusterList(out, 10, 0, 1, 0), 0);
}

TEST(ExfatAllocationBitmap, CountsOnlyClustersInsideTheBitmapAndTheCard)
{
    AllocationBitmapData bitmap;
    bitmap.bitmap = {0b00000101, 0xFF};  // clusters 2, 4 and 10-17
    bitmap.lastCluster = 16;
    EXPECT_TRUE(bitmap.areAllAllocated({2, 4, 10, 16}));
    EXPECT_FALSE(bitmap.areAllAllocated({}));
    EXPECT_FALSE(bitmap.areAllAllocated({2, 3}));
    EXPECT_FALSE(bitmap.areAllAllocated({17}));  // set, but beyond the card
    EXPECT_FALSE(bitmap.areAllAllocated({0, 1}));
    bitmap.lastCluster = 1000;
    EXPECT_FALSE(bitmap.areAllAllocated({18}));  // beyond the bitmap
}

// A file entry set: File, Stream Extension, one File Name entry, with the
// checksum the file system writes.
std::shared_ptr<DirectoryEntryDataControlEx> fileSet(const std::string& name, uint32_t first, uint64_t length,
                                                     bool noFatChain, bool deleted = false,
                                                     std::optional<uint64_t> validLength = std::nullopt)
{
    std::vector<uint8_t> set(3 * kExFatEntrySize, 0);
    const auto put = [&](size_t at, uint64_t value, int width) {
        for (int i = 0; i < width; ++i) set[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    set[0] = ExFatEntryType::File;
    set[1] = 2;
    put(4, 0x20, 2);
    set[32] = ExFatEntryType::StreamExtension;
    set[33] = noFatChain ? 0x03 : 0x01;
    set[35] = static_cast<uint8_t>(name.size());
    put(40, validLength.value_or(length), 8);
    put(52, first, 4);
    put(56, length, 8);
    set[64] = ExFatEntryType::FileName;
    for (size_t i = 0; i < name.size(); ++i) put(66 + 2 * i, static_cast<uint8_t>(name[i]), 2);
    put(2, entrySetChecksum(set, false), 2);
    if (deleted)
        for (size_t at = 0; at < set.size(); at += kExFatEntrySize) set[at] &= 0x7F;
    auto control = std::make_shared<DirectoryEntryDataControlEx>();
    control->setEntrySet(set);
    return control;
}

struct ListRun {
    ArchiveFileInfoList records;
    std::shared_ptr<FATTableInfo> skipTable;
};

// Builds the list of a level over the builder's FAT (as the only FAT copy).
ListRun buildList(Builder& builder, E_RESCUE_LEVEL level, const EntrySetList& live, const EntrySetList& deleted,
                  std::shared_ptr<AllocationBitmapData> bitmap = nullptr)
{
    auto fats = std::make_shared<FATDataList>(FATDataList{builder.fat});
    ListRun run;
    run.skipTable = std::make_shared<FATTableInfo>(fats, 1000, kSectorsPerCluster, 512);
    if (bitmap) bitmap->lastCluster = kLastCluster;
    auto list = std::make_shared<ArchiveFileInfoList>();
    LKSPCriticalSection lock;
    builder.files.makeArchiveFileList(level, list, bitmap, std::make_shared<EntrySetList>(live),
                                      std::make_shared<EntrySetList>(deleted), run.skipTable, lock);
    run.records = *list;
    return run;
}

std::shared_ptr<AllocationBitmapData> bitmapOf(const std::vector<uint32_t>& clusters)
{
    auto bitmap = std::make_shared<AllocationBitmapData>();
    bitmap->bitmap.assign(16, 0);
    for (const uint32_t cluster : clusters) bitmap->bitmap[(cluster - 2) / 8] |= 1 << ((cluster - 2) % 8);
    return bitmap;
}

TEST(ExfatFileLists, EntrySetsClimbThroughTheRetriesOnceEach)
{
    // 10-11-12 is a chain; 20-21 loops; 40 and up are free in the FAT.
    Builder builder(makeFAT({{10, 11}, {11, 12}, {12, kEnd}, {20, 21}, {21, 20}, {60, 61}, {61, kEnd}}));
    const EntrySetList live = {
        fileSet("CHAIN.JPG", 10, 3 * kClusterBytes, false),
        // ValidDataLength below DataLength: strict check fails, lenient passes.
        fileSet("VALID.JPG", 30, kClusterBytes, true, false, 100),
        // The chain is longer than the length: taken, with the chain's size.
        fileSet("SHORT.JPG", 60, 10, false),
        // A loop: the chain fails, the retry lays the file out as a run.
        fileSet("LOOP.JPG", 20, 2 * kClusterBytes, false),
    };
    const EntrySetList deleted = {
        fileSet("GONE.JPG", 40, 2 * kClusterBytes, true, true),
        // Claims GONE.JPG's clusters again: only the first gets them.
        fileSet("TWICE.JPG", 40, kClusterBytes, true, true),
    };
    const auto bitmap = bitmapOf({10, 11, 12, 20, 21, 30, 60, 61});
    const ListRun run = buildList(builder, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, live, deleted, bitmap);

    struct Expected {
        const char* name;
        uint32_t state;
        uint64_t size;
        std::vector<uint32_t> clusters;
    };
    const Expected expected[] = {
        {"CHAIN.JPG", FOUND_EXFAT_FAT_BITMAP, 3 * kClusterBytes, {10, 11, 12}},
        {"VALID.JPG", FOUND_EXFAT_FAT_BITMAP, kClusterBytes, {30}},
        {"SHORT.JPG", FOUND_EXFAT_FAT_BITMAP, 2 * kClusterBytes, {60, 61}},
        {"LOOP.JPG", FOUND_EXFAT_FAT_BITMAP, 2 * kClusterBytes, {20, 21}},
        {"GONE.JPG", FOUND_EXFAT_FAT, 2 * kClusterBytes, {40, 41}},
    };
    ASSERT_EQ(run.records.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        const ARCHIVE_FILE_INFO& record = *run.records[i];
        EXPECT_EQ(std::string(record.longName()), expected[i].name);
        EXPECT_EQ(record.howFound(), expected[i].state);
        EXPECT_EQ(record.size(), expected[i].size);
        EXPECT_EQ(*record.clusters(), expected[i].clusters);
        EXPECT_EQ(record.kind(), RESTORE_CLUSTER);
    }
    // Only the first try with FAT and bitmap marks the skip table.
    EXPECT_EQ(run.skipTable->isSkipAnalyzeCluster(std::vector<uint32_t>{10, 11, 12}), 1);
    EXPECT_EQ(run.skipTable->isSkipAnalyzeCluster(30), 0);
    EXPECT_EQ(run.skipTable->isSkipAnalyzeCluster(40), 0);
}

TEST(ExfatFileLists, LostChainsKeepTheirWholeSizeBeyond4GiB)
{
    // 32 MiB clusters: a chain of 129 clusters holds 4 GiB + 32 MiB.
    std::vector<std::pair<uint32_t, uint32_t>> links;
    for (uint32_t cluster = 2; cluster < 130; ++cluster) links.emplace_back(cluster, cluster + 1);
    links.emplace_back(130, kEnd);
    Builder builder(makeFAT(links, 256), 16);
    // On a card that ends at cluster 100 the chain runs off the card.
    EXPECT_TRUE(buildList(builder, RESCUE_LEVEL_EXFAT_FAT, {}, {}).records.empty());
    builder.files.setLastCluster(200);
    const ListRun run = buildList(builder, RESCUE_LEVEL_EXFAT_FAT, {}, {});
    ASSERT_EQ(run.records.size(), 1u);
    EXPECT_EQ(run.records[0]->howFound(), FOUND_EXFAT_LOST_CHAIN_NO_BITMAP);
    EXPECT_EQ(run.records[0]->size(), uint64_t{129} << 25);
    EXPECT_EQ(run.records[0]->clusters()->size(), 129u);
}

// Two lost chains that share their tail: A 10-11-50-51 and B 20-21-50. Each
// pass takes what earlier finds left of a chain, so both heads come back and
// the tail once. With the bitmap holding B alone, B takes the tail in the
// bitmap pass and A keeps its head in the pass without the bitmap.
TEST(ExfatFileLists, LostChainsSharingATailKeepBothHeads)
{
    const std::vector<std::pair<uint32_t, uint32_t>> links = {{10, 11},   {11, 50}, {50, 51},
                                                              {51, kEnd}, {20, 21}, {21, 50}};
    struct Case {
        const char* name;
        E_RESCUE_LEVEL level;
        std::shared_ptr<AllocationBitmapData> bitmap;
        std::vector<std::pair<uint32_t, ClusterList>> records;  // state, clusters
    };
    const Case cases[] = {
        {"FAT only",
         RESCUE_LEVEL_EXFAT_FAT,
         nullptr,
         {{FOUND_EXFAT_LOST_CHAIN_NO_BITMAP, {10, 11, 50, 51}}, {FOUND_EXFAT_LOST_CHAIN_NO_BITMAP, {20, 21}}}},
        {"bitmap holds B",
         RESCUE_LEVEL_EXFAT_FAT_BITMAP,
         bitmapOf({20, 21, 50, 51}),
         {{FOUND_EXFAT_LOST_CHAIN, {20, 21, 50, 51}}, {FOUND_EXFAT_LOST_CHAIN_NO_BITMAP, {10, 11}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Builder builder(makeFAT(links));
        const ListRun run = buildList(builder, c.level, {}, {}, c.bitmap);
        std::vector<std::pair<uint32_t, ClusterList>> records;
        for (const ArchiveFileInfoPtr& record : run.records) {
            records.emplace_back(record->howFound(), *record->clusters());
            EXPECT_EQ(record->size(), record->clusters()->size() * kClusterBytes);
            EXPECT_EQ(record->clusterPlace().value().firstCluster, record->clusters()->front());
        }
        EXPECT_EQ(records, c.records);
    }
}

TEST(ExfatFileLists, BitmapClustersAreFindsOfTheirOwnAndCancelEndsThePasses)
{
    Builder builder(makeFAT({}));
    const auto bitmap = bitmapOf({5, 6, 7, 90});
    const ListRun run = buildList(builder, RESCUE_LEVEL_EXFAT_BITMAP, {}, {}, bitmap);
    ASSERT_EQ(run.records.size(), 4u);
    const uint32_t clusters[] = {5, 6, 7, 90};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(run.records[i]->howFound(), FOUND_EXFAT_BITMAP_CLUSTER);
        EXPECT_EQ(run.records[i]->clusterPlace().value().firstCluster, clusters[i]);
        EXPECT_EQ(run.records[i]->size(), kClusterBytes);
        EXPECT_EQ(std::string(run.records[i]->shortName()), ".DAT");
    }

    builder.cancel = 1;
    const EntrySetList live = {fileSet("A.JPG", 10, 10, true)};
    EXPECT_TRUE(buildList(builder, RESCUE_LEVEL_EXFAT_DIRECTORY_FAT_BITMAP, live, {}, bitmap).records.empty());
}

}  // namespace
