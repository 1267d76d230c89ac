// The one rule that turns a cluster number into a sector and back: 64-bit,
// clusters below 2 and sums past 64 bits refused, the two directions each
// other's inverse at a cluster's first and last sector.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "lkspcommon/clustergeometry.h"
#include "errorcodeof.h"
#include "lkspcommon/lkexception.h"

namespace {
constexpr uint64_t kMaxLba = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kMaxCluster = std::numeric_limits<uint32_t>::max();
}  // namespace

TEST(ClusterGeometry, ClusterToSectorIsSixtyFourBitAndRefusesNonsense)
{
    struct Case {
        ClusterGeometry geometry;
        uint32_t cluster;
        uint64_t lba;   // when code is 0
        uint32_t code;  // 87, or 0
    };
    const Case cases[] = {
        {{8192, 64}, 2, 8192, 0},
        {{8192, 64}, 3, 8256, 0},
        {{8192, 64}, 0x0FFFFFF5, 8192 + (0x0FFFFFF5ull - 2) * 64, 0},    // beyond 2^32 sectors
        {{0, 0x80000000u}, kMaxCluster, (kMaxCluster - 2ull) << 31, 0},  // the largest product
        {{8192, 64}, 0, 0, LkError::InvalidParameter},                   // 0 and 1 are no data clusters
        {{8192, 64}, 1, 0, LkError::InvalidParameter},
        {{}, 1, 0, LkError::InvalidParameter},
        {{kMaxLba - 64, 64}, 3, kMaxLba, 0},                    // ends on the last sector number
        {{kMaxLba - 63, 64}, 3, 0, LkError::InvalidParameter},  // one past it
        {{kMaxLba - 4, 8}, 2, kMaxLba - 4, 0},
        {{kMaxLba - 4, 8}, 3, 0, LkError::InvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("heap " + std::to_string(c.geometry.clusterHeapLBA) + " x" +
                     std::to_string(c.geometry.sectorsPerCluster) + " cluster " + std::to_string(c.cluster));
        uint64_t lba = 0;
        EXPECT_EQ(codeOf([&] { lba = c.geometry.clusterLBA(c.cluster); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(lba, c.lba);
        }
    }
}

TEST(ClusterGeometry, SectorToClusterRefusesWhatNoClusterHolds)
{
    struct Case {
        ClusterGeometry geometry;
        uint64_t lba;
        uint32_t cluster;  // when code is 0
        uint32_t code;
    };
    const Case cases[] = {
        {{1000, 8}, 1000, 2, 0},
        {{1000, 8}, 1007, 2, 0},
        {{1000, 8}, 1008, 3, 0},
        {{1000, 8}, (1ull << 32) + 1000, 0x20000002, 0},  // the low 32 bits alone would give cluster 2
        {{1000, 8}, 1000 + (kMaxCluster - 2ull) * 8 + 7, kMaxCluster, 0},
        {{1000, 8}, 1000 + (kMaxCluster - 1ull) * 8, 0, LkError::InvalidParameter},  // cluster 2^32
        {{1000, 8}, kMaxLba, 0, LkError::InvalidParameter},
        {{1000, 8}, 999, 0, LkError::InvalidParameter},   // before the heap
        {{1000, 0}, 5000, 0, LkError::InvalidParameter},  // no cluster size known
        {{0, 0}, 0, 0, LkError::InvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("heap " + std::to_string(c.geometry.clusterHeapLBA) + " x" +
                     std::to_string(c.geometry.sectorsPerCluster) + " lba " + std::to_string(c.lba));
        uint32_t cluster = 0;
        EXPECT_EQ(codeOf([&] { cluster = c.geometry.clusterOf(c.lba); }), c.code);
        if (c.code == 0) {
            EXPECT_EQ(cluster, c.cluster);
        }
    }
}

// A cluster's first and last sector give the cluster back, and the sector
// before its first is the previous cluster's: for the geometries the
// formatters write (a heap behind the FATs, 1 to 256 sectors a cluster) and
// at the ends of the cluster numbers.
TEST(ClusterGeometry, SectorToClusterIsTheInverseAtEveryClusterEdge)
{
    const ClusterGeometry geometries[] = {{0, 1}, {32, 4}, {8192, 64}, {65536, 256}, {(1ull << 40) + 3, 128}};
    const uint32_t clusters[] = {2, 3, 4, 1000, 0x0FFFFFF5, kMaxCluster - 1, kMaxCluster};
    for (const ClusterGeometry& geometry : geometries) {
        EXPECT_TRUE(geometry.known());
        for (const uint32_t cluster : clusters) {
            SCOPED_TRACE("heap " + std::to_string(geometry.clusterHeapLBA) + " x" +
                         std::to_string(geometry.sectorsPerCluster) + " cluster " + std::to_string(cluster));
            const uint64_t first = geometry.clusterLBA(cluster);
            EXPECT_EQ(geometry.clusterOf(first), cluster);
            EXPECT_EQ(geometry.clusterOf(first + geometry.sectorsPerCluster - 1), cluster);
            if (cluster > 2) {
                EXPECT_EQ(geometry.clusterOf(first - 1), cluster - 1);
            }
        }
    }
    EXPECT_FALSE(ClusterGeometry{}.known());
    EXPECT_FALSE((ClusterGeometry{8192, 0}.known()));
}

// The size a formatter would choose, for a card whose own is not known yet:
// the steps fall at 8 MiB, 1 GiB and 32 GiB.
TEST(ClusterGeometry, TypicalClusterSizeFollowsTheCapacity)
{
    constexpr uint64_t MiB = 1ull << 20;
    const std::pair<uint64_t, uint32_t> cases[] = {
        {512, 16},
        {8 * MiB, 16},
        {8 * MiB + 512, 32},
        {1024 * MiB, 32},
        {1024 * MiB + 512, 64},
        {32768 * MiB, 64},
        {32768 * MiB + 512, 256},
        {kMaxLba, 256},
    };
    for (const auto& [bytes, sectors] : cases)
        EXPECT_EQ(ClusterGeometry::typicalSectorsPerCluster(bytes), sectors) << bytes << " bytes";
}
