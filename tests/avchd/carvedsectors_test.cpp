#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "carvedsectors.h"
#include "lkspavchd/spacebitmap.h"

// The carved sectors answer what a bitmap of the card, all set and cleared
// where streams were carved, answers: a range is clear of streams only when
// it lies inside the card and no carved sector is in it.
TEST(CarvedSectors, AgreesWithABitmapOfTheCard)
{
    std::mt19937 rng(23);
    for (int round = 0; round < 200; ++round) {
        const uint64_t sectors = 1 + rng() % 300;
        CarvedSectors carved(sectors);
        CSpaceBitmap model(sectors);
        const int adds = static_cast<int>(rng() % 12);
        for (int i = 0; i < adds; ++i) {
            const uint64_t start = rng() % (sectors + 20);
            const uint64_t count = rng() % 40;
            carved.add(start, count);
            if (start < sectors && count > 0) model.BitOff(start, std::min(count, sectors - start));
        }
        for (uint64_t start = 0; start < sectors + 3; ++start)
            for (uint64_t count = 0; count < 45; ++count)
                ASSERT_EQ(carved.isUncarved(start, count), model.IsValid(start, count))
                    << "round " << round << " sectors " << sectors << " range " << start << "+" << count;
    }
}

TEST(CarvedSectors, RangesNearTheTopOfSixtyFourBitsDoNotWrap)
{
    const uint64_t sectors = UINT64_MAX - 5;
    CarvedSectors carved(sectors);
    carved.add(sectors - 2, UINT64_MAX);  // cut at the card's end
    carved.add(UINT64_MAX - 1, 10);       // past the card: nothing
    struct Case {
        uint64_t start, count;
        bool uncarved;
    };
    const Case cases[] = {
        {sectors - 3, 1, true},           {sectors - 3, 2, false}, {sectors - 1, 1, false},
        {sectors - 3, UINT64_MAX, false}, {0, sectors - 2, true},  {0, sectors, false},
    };
    for (const Case& c : cases) EXPECT_EQ(carved.isUncarved(c.start, c.count), c.uncarved) << c.start << "+" << c.count;
}
