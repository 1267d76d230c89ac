// Card data kept for a later step: only wanted units are kept (or, by keep,
// every unit not held yet), the held front of a run is handed out with the
// bytes it was offered with, the limit holds, and the file is private and
// gone with the object.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "lkspcommon/keptcarddata.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kClusterBytes = 512;
constexpr const char* kFileName = "HELD.BIN";

// Cluster `cluster` as the card would hold it, marked with `version` so that
// a second offer of other bytes can be told apart.
std::vector<uint8_t> clusters(uint64_t first, uint32_t count, uint8_t version = 0)
{
    std::vector<uint8_t> bytes(size_t{count} * kClusterBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((first + i / kClusterBytes) * 7 + i % kClusterBytes % 251 + version);
    return bytes;
}

struct Offer {
    uint64_t first;
    uint32_t count;
    uint8_t version = 0;
};
struct Take {
    uint64_t first;
    uint32_t count;
    uint32_t held;  // clusters at its front that are held
};
struct Case {
    const char* what;
    std::vector<KeptCardData::Run> wanted;  // none: every offer is kept with keep
    std::vector<Offer> offers;
    uint64_t limitClusters;
    std::vector<Take> takes;
    uint64_t heldClusters;
};
}  // namespace

TEST(KeptCardData, KeepsWantedUnitsAndHandsOutWhatIsHeld)
{
    const std::vector<Case> cases = {
        {"a wanted run inside a larger read",
         {{10, 4}},
         {{8, 8}},
         100,
         {{10, 4, 4}, {11, 2, 2}, {9, 2, 0}, {13, 2, 1}, {8, 1, 0}},
         4},
        {"pieces read one after the other join", {{10, 8}}, {{10, 3}, {13, 5}}, 100, {{10, 8, 8}, {12, 3, 3}}, 8},
        {"a piece never read leaves a gap",
         {{10, 8}},
         {{10, 3}, {14, 4}},
         100,
         {{10, 8, 3}, {10, 3, 3}, {13, 1, 0}, {14, 4, 4}, {13, 5, 0}},
         7},
        {"overlapping wanted runs are one run", {{10, 4}, {12, 4}}, {{10, 6}}, 100, {{10, 6, 6}}, 6},
        {"wanted runs in any order", {{30, 2}, {10, 2}}, {{0, 40}}, 100, {{10, 2, 2}, {30, 2, 2}, {12, 18, 0}}, 4},
        {"the limit keeps the first clusters only", {{10, 8}}, {{10, 8}}, 3, {{10, 8, 3}, {13, 1, 0}}, 3},
        {"a second offer keeps the first bytes", {{10, 4}}, {{10, 4, 0}, {10, 4, 1}, {12, 4, 1}}, 100, {{10, 4, 4}}, 4},
        {"nothing wanted, nothing kept", {}, {{0, 16}}, 100, {{0, 1, 0}}, 0},
        {"reads out of order are kept too",
         {{10, 4}, {20, 4}},
         {{20, 4}, {10, 4}},
         100,
         {{10, 4, 4}, {20, 4, 4}, {10, 14, 4}},
         8},
        {"keep: everything offered", {}, {{10, 4}, {14, 4}}, 100, {{10, 8, 8}, {9, 2, 0}}, 8},
        {"keep: held units split a later run and keep their bytes", {}, {{12, 2, 0}, {10, 8, 1}}, 100, {{12, 2, 2}}, 8},
        {"keep: the limit", {}, {{10, 8}}, 5, {{10, 8, 5}}, 5},
        {"keep: past 2^32", {}, {{(1ull << 32) - 2, 4}}, 100, {{(1ull << 32) - 2, 4, 4}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir folder;
        KeptCardData capture(folder.path().string(), kFileName, kClusterBytes, c.limitClusters * kClusterBytes);
        const bool keepAll = std::string(c.what).starts_with("keep:");
        capture.want(c.wanted);
        for (const Offer& offer : c.offers) {
            const std::vector<uint8_t> data = clusters(offer.first, offer.count, offer.version);
            if (keepAll)
                capture.keep(offer.first, offer.count, data.data());
            else
                capture.offer(offer.first, offer.count, data.data());
        }
        for (const Take& take : c.takes) {
            SCOPED_TRACE(std::to_string(take.first) + "+" + std::to_string(take.count));
            std::vector<uint8_t> buffer(size_t{take.count} * kClusterBytes, 0xAA);
            ASSERT_EQ(capture.take(take.first, take.count, buffer.data()), take.held);
            buffer.resize(size_t{take.held} * kClusterBytes);
            EXPECT_EQ(buffer, clusters(take.first, take.held));
        }
        EXPECT_EQ(capture.heldBytes(), c.heldClusters * kClusterBytes);
        EXPECT_EQ(std::filesystem::exists(folder.file(kFileName)), c.heldClusters > 0);
    }
}

// The keeping step learns of wanted units as it reads (a lost directory names
// files further on): units wanted later join those wanted before, and a read
// past before they were wanted is not kept after the fact.
TEST(KeptCardData, UnitsWantedLaterJoinTheEarlierOnes)
{
    ScratchDir folder;
    KeptCardData capture(folder.path().string(), kFileName, kClusterBytes, 100 * kClusterBytes);
    capture.want({{10, 2}});
    capture.offer(8, 8, clusters(8, 8).data());
    capture.want({{30, 4}, {12, 2}});
    capture.offer(28, 8, clusters(28, 8).data());
    std::vector<uint8_t> buffer(4 * kClusterBytes);
    EXPECT_EQ(capture.take(10, 4, buffer.data()), 2u);
    EXPECT_EQ(capture.take(30, 4, buffer.data()), 4u);
    buffer.resize(4 * kClusterBytes);
    EXPECT_EQ(buffer, clusters(30, 4));
    EXPECT_EQ(capture.heldBytes(), 6 * kClusterBytes);
}

TEST(KeptCardData, TheFileIsPrivateAndGoesWithTheObject)
{
    ScratchDir folder;
    const std::string path = folder.file(kFileName);
    {
        // A leftover of an earlier run, or a link planted in its place, is
        // replaced, never written through.
        const std::string target = folder.file("elsewhere");
        std::filesystem::create_symlink(target, path);
        KeptCardData capture(folder.path().string(), kFileName, kClusterBytes, 1 << 20);
        capture.want({{2, 2}});
        capture.offer(2, 2, clusters(2, 2).data());
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(KeptCardData, AFolderThatCannotTakeTheFileKeepsNothing)
{
    ScratchDir folder;
    KeptCardData capture(folder.file("missing"), kFileName, kClusterBytes, 1 << 20);
    capture.want({{2, 4}});
    capture.offer(2, 4, clusters(2, 4).data());
    std::vector<uint8_t> buffer(4 * kClusterBytes);
    EXPECT_EQ(capture.take(2, 4, buffer.data()), 0u);
    EXPECT_EQ(capture.heldBytes(), 0u);
}
