// The clusters the FAT analysis keeps for the archive copy: only wanted
// clusters are kept, the held front of a run is handed out with the bytes it
// was offered with, the limit holds, and the file is private and gone with
// the capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "clustercapture.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kClusterBytes = 512;

// Cluster `cluster` as the card would hold it, marked with `version` so that
// a second offer of other bytes can be told apart.
std::vector<uint8_t> clusters(uint32_t first, uint32_t count, uint8_t version = 0)
{
    std::vector<uint8_t> bytes(size_t{count} * kClusterBytes);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((first + i / kClusterBytes) * 7 + i % kClusterBytes % 251 + version);
    return bytes;
}

struct Offer {
    uint32_t first;
    uint32_t count;
    uint8_t version = 0;
};
struct Take {
    uint32_t first;
    uint32_t count;
    uint32_t held;  // clusters at its front that are held
};
struct Case {
    const char* what;
    std::vector<ClusterCapture::Run> wanted;
    std::vector<Offer> offers;
    uint64_t limitClusters;
    std::vector<Take> takes;
    uint64_t heldClusters;
};
}  // namespace

TEST(ClusterCapture, KeepsWantedClustersAndHandsOutWhatIsHeld)
{
    const std::vector<Case> cases = {
        {"a wanted run inside a larger read", {{10, 4}}, {{8, 8}}, 100,
         {{10, 4, 4}, {11, 2, 2}, {9, 2, 0}, {13, 2, 1}, {8, 1, 0}}, 4},
        {"pieces read one after the other join", {{10, 8}}, {{10, 3}, {13, 5}}, 100, {{10, 8, 8}, {12, 3, 3}}, 8},
        {"a piece never read leaves a gap", {{10, 8}}, {{10, 3}, {14, 4}}, 100,
         {{10, 8, 3}, {10, 3, 3}, {13, 1, 0}, {14, 4, 4}, {13, 5, 0}}, 7},
        {"overlapping wanted runs are one run", {{10, 4}, {12, 4}}, {{10, 6}}, 100, {{10, 6, 6}}, 6},
        {"wanted runs in any order", {{30, 2}, {10, 2}}, {{0, 40}}, 100, {{10, 2, 2}, {30, 2, 2}, {12, 18, 0}}, 4},
        {"the limit keeps the first clusters only", {{10, 8}}, {{10, 8}}, 3, {{10, 8, 3}, {13, 1, 0}}, 3},
        {"a second offer keeps the first bytes", {{10, 4}}, {{10, 4, 0}, {10, 4, 1}, {12, 4, 1}}, 100, {{10, 4, 4}}, 4},
        {"nothing wanted, nothing kept", {}, {{0, 16}}, 100, {{0, 1, 0}}, 0},
        {"reads out of order are kept too", {{10, 4}, {20, 4}}, {{20, 4}, {10, 4}}, 100,
         {{10, 4, 4}, {20, 4, 4}, {10, 14, 4}}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir folder;
        ClusterCapture capture(folder.path().string(), kClusterBytes, c.limitClusters * kClusterBytes);
        capture.want(c.wanted);
        for (const Offer& offer : c.offers)
            capture.offer(offer.first, offer.count, clusters(offer.first, offer.count, offer.version).data());
        for (const Take& take : c.takes) {
            SCOPED_TRACE(std::to_string(take.first) + "+" + std::to_string(take.count));
            std::vector<uint8_t> buffer(size_t{take.count} * kClusterBytes, 0xAA);
            ASSERT_EQ(capture.take(take.first, take.count, buffer.data()), take.held);
            buffer.resize(size_t{take.held} * kClusterBytes);
            EXPECT_EQ(buffer, clusters(take.first, take.held));
        }
        EXPECT_EQ(capture.heldBytes(), c.heldClusters * kClusterBytes);
        EXPECT_EQ(std::filesystem::exists(folder.file(ClusterCapture::kFileName)), c.heldClusters > 0);
    }
}

TEST(ClusterCapture, TheFileIsPrivateAndGoesWithTheCapture)
{
    ScratchDir folder;
    const std::string path = folder.file(ClusterCapture::kFileName);
    {
        // A leftover of an earlier run, or a link planted in its place, is
        // replaced, never written through.
        const std::string target = folder.file("elsewhere");
        std::filesystem::create_symlink(target, path);
        ClusterCapture capture(folder.path().string(), kClusterBytes, 1 << 20);
        capture.want({{2, 2}});
        capture.offer(2, 2, clusters(2, 2).data());
        struct stat info{};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(ClusterCapture, AFolderThatCannotTakeTheFileKeepsNothing)
{
    ScratchDir folder;
    ClusterCapture capture(folder.file("missing"), kClusterBytes, 1 << 20);
    capture.want({{2, 4}});
    capture.offer(2, 4, clusters(2, 4).data());
    std::vector<uint8_t> buffer(4 * kClusterBytes);
    EXPECT_EQ(capture.take(2, 4, buffer.data()), 0u);
    EXPECT_EQ(capture.heldBytes(), 0u);
}
