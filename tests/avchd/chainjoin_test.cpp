// The join passes on many fragments: they report progress as they go and
// stop at the next chain once cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "chainjoin.h"

namespace {
// Fragments that join nothing: one video packet each, far apart in time.
FragmentList unrelatedFragments(uint32_t count)
{
    FragmentList list;
    for (uint32_t i = 0; i < count; ++i) {
        PacketCopy packet{};
        const uint32_t ats = i * 5000000u;
        // The arrival time is stored most significant byte first, cut to its low 30 bits;
        // neighbouring fragments lie 5,000,000 ticks apart.
        packet[0] = static_cast<uint8_t>((ats >> 24) & 0x3F);
        packet[1] = static_cast<uint8_t>(ats >> 16);
        packet[2] = static_cast<uint8_t>(ats >> 8);
        packet[3] = static_cast<uint8_t>(ats);
        packet[4] = 0x47;
        // Bytes 5 and 6 together give PID 0x1011 with the payload unit start bit clear.
        packet[5] = 0x10;
        // The low four bits are the continuity counter, so fragment 17 gets 0x11.
        packet[6] = 0x11;
        packet[7] = static_cast<uint8_t>(0x10 | (i & 0x0F));
        STREAM_SEGMENT* fragment = newFragment(i * 4ull, 2048, packet.data());
        fragment->chainEnd = 1;
        list.append(fragment);
    }
    return list;
}
}  // namespace

TEST(ChainJoin, ProgressMovesThroughThePasses)
{
    FragmentList list = unrelatedFragments(3000);
    std::atomic<int> cancel{0};
    std::vector<double> shares;
    ChainJoiner joiner(list, 512, cancel, [&](double share) { shares.push_back(share); });
    joiner.joinStrict();
    joiner.joinMedium();
    joiner.joinLoose();
    ASSERT_FALSE(shares.empty());
    // The three passes share one scale: equal reports in a row are allowed, a step back is not.
    EXPECT_TRUE(std::is_sorted(shares.begin(), shares.end()));
    EXPECT_GT(shares.back(), 0.8);
    EXPECT_LE(shares.back(), 1.0);
    EXPECT_EQ(list.count(), 3000u) << "nothing lost";
}

TEST(ChainJoin, CancelStopsAPassAtTheNextChain)
{
    FragmentList list = unrelatedFragments(3000);
    std::atomic<int> cancel{0};
    // The first report brings this to 0 and a second would make it 1; with no report at all it
    // stays -1, which fails as well.
    int reportsAfterCancel = -1;
    ChainJoiner joiner(list, 512, cancel, [&](double) {
        ++reportsAfterCancel;
        // An atomic cannot be copied, so the joiner reads this very flag.
        cancel = 1;
    });
    joiner.joinStrict();
    joiner.joinMedium();
    joiner.joinLoose();
    EXPECT_EQ(reportsAfterCancel, 0) << "no pass went on after the cancel";
    EXPECT_EQ(list.count(), 3000u) << "nothing lost";
}
