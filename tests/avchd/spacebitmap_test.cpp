/*
 * Checks CSpaceBitmap, a map of bits numbered from 0 that starts with its bits set, by its return
 * values and by what it reports afterwards. BitOn and BitOff change a range, IsValid asks whether
 * a whole range is set, and Search looks for the first set bit from a position. A range that is
 * empty or passes the end is refused and must leave the map as it was. Hand-picked edge cases come
 * with a randomized comparison against a simple model, and with sizes beyond 32 bits and beyond
 * memory.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lkspcommon/lkexception.h"
#include "lkspavchd/spacebitmap.h"

TEST(SpaceBitmap, EmptyBitmapRefusesEverything)
{
    CSpaceBitmap none;
    CSpaceBitmap zero(0);
    for (CSpaceBitmap* map : {&none, &zero}) {
        uint64_t found = 1;
        EXPECT_FALSE(map->BitOn(0, 1));
        EXPECT_FALSE(map->BitOff(0, 1));
        EXPECT_FALSE(map->Search(0, &found));
        EXPECT_FALSE(map->IsValid(0, 1));
        // A refused Search must leave its output alone, so the 1 put there before the calls has to
        // survive.
        EXPECT_EQ(found, 1u);
    }
}

TEST(SpaceBitmap, TenBitsSearchAndBounds)
{
    CSpaceBitmap map(10);
    uint64_t found = 0;
    ASSERT_TRUE(map.Search(9, &found));
    EXPECT_EQ(found, 9u);
    ASSERT_TRUE(map.BitOff(9, 1));
    ASSERT_TRUE(map.Search(9, &found));
    EXPECT_EQ(found, CSpaceBitmap::kNotFound);  // the padding bits of the last byte never count
    EXPECT_FALSE(map.Search(10, &found));

    // Bits 5 to 10 would be needed, one past the end. Bit 9 was cleared above, so finding it still
    // clear shows that the refusal came before any write.
    EXPECT_FALSE(map.BitOn(5, 6));
    EXPECT_FALSE(map.IsValid(9, 1)) << "a refused BitOn changed the map";
    EXPECT_TRUE(map.BitOn(5, 5));
    EXPECT_TRUE(map.IsValid(0, 10));
    EXPECT_FALSE(map.IsValid(3, 0));
    EXPECT_FALSE(map.IsValid(5, 6));
}

TEST(SpaceBitmap, RangesNearTheTopDoNotWrap)
{
    CSpaceBitmap map(100);
    // The sum wraps to 39, which a plain "start + count <= 100" test would accept.
    EXPECT_FALSE(map.BitOff(90, UINT64_MAX - 50));  // start + count wraps past zero
    EXPECT_FALSE(map.IsValid(90, UINT64_MAX - 50));
    EXPECT_FALSE(map.BitOff(UINT64_MAX, 2));
    EXPECT_TRUE(map.IsValid(0, 100));
}

TEST(SpaceBitmap, IsValidFailsOnAnyClearBit)
{
    for (uint64_t clear = 0; clear < 8; ++clear) {
        CSpaceBitmap map(16);
        map.BitOff(clear, 1);
        EXPECT_FALSE(map.IsValid(0, 8)) << clear;
        EXPECT_TRUE(map.IsValid(8, 8));
    }
}

// Random operations against a plain vector<bool> model, over sizes that
// cross byte and word boundaries.
TEST(SpaceBitmap, AgreesWithASimpleModel)
{
    std::mt19937_64 random(42);
    for (uint64_t bits : {1ull, 7ull, 8ull, 9ull, 63ull, 64ull, 65ull, 1000ull, 4099ull}) {
        CSpaceBitmap map(bits);
        std::vector<bool> model(bits, true);
        for (int step = 0; step < 400; ++step) {
            const uint64_t start = random() % (bits + 2);
            const uint64_t count = random() % (bits + 2);
            // Comparing the count with the space left avoids a sum that could wrap, and testing
            // start first keeps that subtraction from going below zero.
            const bool inRange = count != 0 && start < bits && count <= bits - start;
            switch (random() % 3) {
            case 0:
            case 1: {
                const bool value = random() % 2;
                ASSERT_EQ(value ? map.BitOn(start, count) : map.BitOff(start, count), inRange);
                if (inRange) std::fill(model.begin() + start, model.begin() + start + count, value);
                break;
            }
            default: {
                const bool all = inRange && std::all_of(model.begin() + start, model.begin() + start + count,
                                                        [](bool b) { return b; });
                ASSERT_EQ(map.IsValid(start, count), all);
            }
            }
            uint64_t found = 0;
            const uint64_t from = random() % (bits + 1);
            ASSERT_EQ(map.Search(from, &found), from < bits);
            if (from < bits) {
                uint64_t expected = CSpaceBitmap::kNotFound;
                for (uint64_t i = from; i < bits; ++i)
                    if (model[i]) {
                        expected = i;
                        break;
                    }
                ASSERT_EQ(found, expected) << "bits " << bits << " from " << from;
            }
            const uint64_t limit = random() % (bits + 2);
            // The run end is exclusive and stays at from when that bit is clear or from is not
            // below both limit and the size.
            uint64_t runEnd = from;
            if (from < std::min(limit, bits))
                while (runEnd < std::min(limit, bits) && model[runEnd]) ++runEnd;
            ASSERT_EQ(map.SetRunEnd(from, limit), runEnd) << "bits " << bits << " from " << from << " to " << limit;
        }
    }
}

// A card of 2^32 sectors or more (2 TiB at 512 bytes) is covered whole.
TEST(SpaceBitmap, CoversMoreThanTwoToTheThirtyTwoSectors)
{
    const uint64_t bits = (1ull << 32) + 100;
    CSpaceBitmap map(bits);
    ASSERT_EQ(map.bitCount(), bits);
    ASSERT_TRUE(map.BitOff(0, bits - 1));
    uint64_t found = 0;
    ASSERT_TRUE(map.Search(0, &found));
    EXPECT_EQ(found, bits - 1);
    EXPECT_TRUE(map.IsValid(bits - 1, 1));
    // Bit 2^32 + 99 is the one left set. An index cut to 32 bits would land on 99, which was
    // cleared, and the two would then show the same state.
    EXPECT_FALSE(map.IsValid(99, 1)) << "sector 2^32 + 99 must not alias sector 99";
}

TEST(SpaceBitmap, FailedAllocationIsReportedAsOutOfMemory)
{
    try {
        CSpaceBitmap map(UINT64_MAX - 7);
        FAIL() << "an impossible bitmap was built";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::NotEnoughMemory);
    }
}
