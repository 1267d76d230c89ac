// The committed exFAT cards against their manifests: every file's bytes at
// its clusters, the geometry against the boot sector, fsck.exfat, the kinds
// of file the engines' tests rely on, and the manifest reader's refusals.
#include <gtest/gtest.h>

#include <sstream>

#include "exfatfixture.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "sha256.h"
#include "testcard.h"
#include "testcontent.h"

namespace {
constexpr uint32_t kSector = 512;

// Puts four bytes together lowest first, whatever the host's byte order: 00 08 00 00 gives 2048.
// The last byte is widened before its shift, because a value of 0x80 or more moved up 24 bits
// would not fit a signed int.
uint32_t le32(const uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24; }

// Reads the clusters in list order, one device read for each run that clusterRuns finds, and joins
// the runs into the file's content. An empty list gives an empty result without touching the
// device.
std::vector<uint8_t> readClusters(LkSectorStream& stream, const ExfatGeometry& geometry,
                                  const std::vector<uint32_t>& clusters, uint64_t size)
{
    std::vector<uint8_t> bytes;
    for (const auto& [first, count] : clusterRuns(clusters)) {
        const uint32_t sectors = count * geometry.sectorsPerCluster;
        std::vector<uint8_t> run(size_t{sectors} * kSector);
        // A short read is recorded as a failure and the loop goes on; the ASSERT macros can't be
        // used in a function that returns a value.
        EXPECT_EQ(stream.ReadSector(run.data(), static_cast<uint32_t>(run.size()), geometry.clusterLba(first), sectors,
                                    false),
                  run.size());
        bytes.insert(bytes.end(), run.begin(), run.end());
    }
    // Cuts off the slack behind the file's end: 5000 bytes in two 4096-byte clusters are read as
    // 8192 and cut to 5000. The minimum keeps resize from padding with zeros when the list holds
    // too few clusters, so the missing bytes still show.
    bytes.resize(std::min<size_t>(bytes.size(), size));
    return bytes;
}

// The parameter is a fixture's name. Each test gets its own folder and stream, and the stream,
// declared last, is destroyed before the folder.
class ExfatFixtureTest : public ::testing::TestWithParam<std::string> {
protected:
    ScratchDir scratch;
    LkSectorStream stream;
};
}  // namespace

TEST_P(ExfatFixtureTest, EveryFileLiesAtItsManifestClusters)
{
    const ExfatFixture card = loadExfatFixture(GetParam(), scratch);
    const ExfatGeometry& geometry = card.geometry;
    stream.OpenDrive(card.image);

    uint8_t boot[kSector];
    // Has to stop the test on failure, since boot is not initialised and the checks below would
    // read indeterminate bytes.
    ASSERT_EQ(stream.ReadSector(boot, kSector, 0, 1, false), kSector);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(boot + 3), 8), "EXFAT   ");
    EXPECT_EQ(le32(boot + 80), geometry.fatLba);
    EXPECT_EQ(le32(boot + 88), geometry.heapLba);
    EXPECT_EQ(le32(boot + 92), geometry.clusterCount);
    EXPECT_EQ(le32(boot + 96), geometry.rootCluster);
    // The boot sector keeps the cluster size as a power of two: a byte of 3 means 8 sectors.
    EXPECT_EQ(1u << boot[109], geometry.sectorsPerCluster);

    const uint64_t clusterBytes = uint64_t{geometry.sectorsPerCluster} * kSector;
    // Deleted files are in this list too, so their content must still lie intact at the clusters
    // the manifest names.
    for (const ExfatFixtureFile& file : card.files) {
        SCOPED_TRACE(file.path);
        // Rounds up to whole clusters: with 4096-byte clusters 5000 bytes need 2, and an empty
        // file needs none.
        EXPECT_EQ(file.clusters.size(), (file.size + clusterBytes - 1) / clusterBytes);
        // An empty file has first cluster 0, which is no data cluster; the check also keeps
        // front() off an empty list.
        EXPECT_EQ(file.firstCluster, file.clusters.empty() ? 0 : file.clusters.front());
        // Without a FAT chain nothing links one cluster to the next, so the clusters must be
        // consecutive. An empty file has no run at all, hence at most one.
        if (file.noFatChain) {
            EXPECT_LE(clusterRuns(file.clusters).size(), 1u);
        }
        EXPECT_EQ(file.tagId, contentTagId(file.path, file.seed));
        const std::vector<uint8_t> bytes = readClusters(stream, geometry, file.clusters, file.size);
        EXPECT_EQ(sha256Hex(bytes), file.sha256);
        EXPECT_TRUE(bytes == file.content());
    }

    // What the engines' tests count on finding in every card.
    const auto has = [&card](auto&& test) { return std::any_of(card.files.begin(), card.files.end(), test); };
    // A live file in several pieces, which can only be followed through its FAT chain.
    EXPECT_TRUE(has(
        [](const ExfatFixtureFile& f) { return !f.deleted && !f.noFatChain && clusterRuns(f.clusters).size() > 1; }));
    EXPECT_TRUE(has(
        [](const ExfatFixtureFile& f) { return f.deleted && !f.noFatChain && clusterRuns(f.clusters).size() > 1; }));
    // A deleted file without a chain, longer than one cluster, so that its first cluster alone
    // does not hold it all.
    EXPECT_TRUE(has([](const ExfatFixtureFile& f) { return f.deleted && f.noFatChain && f.clusters.size() > 1; }));
    EXPECT_TRUE(
        has([](const ExfatFixtureFile& f) { return !f.deleted && f.path.find("日本語") != std::string::npos; }));
    EXPECT_TRUE(
        std::any_of(card.folders.begin(), card.folders.end(), [](const ExfatFixtureFolder& f) { return f.deleted; }));
}

TEST_P(ExfatFixtureTest, FsckFindsNoFault)
{
    const ExfatFixture card = loadExfatFixture(GetParam(), scratch);
    std::string errors;
    // With -n the checker only reports and repairs nothing, so the exit status speaks for the
    // image as it was loaded.
    const CommandResult fsck = runCommand({"fsck.exfat", "-n", card.image}, &errors);
    EXPECT_EQ(fsck.status, 0) << fsck.output << errors;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExfatFixtureTest, ::testing::ValuesIn(exfatFixtureNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // hyphens are replaced. Two fixtures whose names differ only in that
                             // character would clash.
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A well-formed manifest is parsed first, to show that the refusals below come from the fault put
// into each text and not from the layout they share.
TEST(ExfatManifest, MalformedManifestsAreRefused)
{
    const std::string geometry = "geometry\t2048\t4096\t8\t100\t5\n";
    const std::string good = geometry + "file\tlive\tA.BIN\t5000\tab\t10\t10-11\t1\t1\t7\n";
    std::istringstream goodIn(good);
    const ExfatFixture parsed = parseExfatManifest(goodIn);
    ASSERT_EQ(parsed.files.size(), 1u);
    // A run names both its ends: 10-11 is clusters 10 and 11.
    EXPECT_EQ(parsed.files[0].clusters, (std::vector<uint32_t>{10, 11}));

    // Stops just before the cluster field, so a case adds its own run and the remaining fields.
    // The complete ending is like 10, 1, 1, 7; the case that is a field short leaves out the last.
    const std::string file = "file\tlive\tA.BIN\t1\tab\t10\t";
    const std::pair<const char*, std::string> bad[] = {
        {"record before the geometry", good.substr(geometry.size()) + geometry},
        {"no geometry", ""},
        {"a field short", geometry + file + "10\t1\t1\n"},
        {"unknown state", geometry + "file\tgone\tA.BIN\t1\tab\t10\t10\t1\t1\t7\n"},
        {"negative size", geometry + "file\tlive\tA.BIN\t-1\tab\t10\t10\t1\t1\t7\n"},
        {"run past the card", geometry + file + "10-200\t1\t1\t7\n"},
        {"run backwards", geometry + file + "12-10\t1\t1\t7\n"},
        {"cluster below 2", geometry + file + "1\t1\t1\t7\n"},
        {"huge cluster", geometry + file + "99999999999999\t1\t1\t7\n"},
        {"flag not 0 or 1", geometry + file + "10\t2\t1\t7\n"},
        {"unknown record", geometry + "entry\tlive\tA.BIN\n"},
    };
    for (const auto& [what, text] : bad) {
        std::istringstream in(text);
        EXPECT_THROW(parseExfatManifest(in), std::runtime_error) << what;
    }
}
