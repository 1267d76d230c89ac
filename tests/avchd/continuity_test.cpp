// Whether one fragment continues another, and what a merge keeps.
#include <gtest/gtest.h>

#include "continuity.h"

namespace {
constexpr int64_t kTenOClock = 1715940000;  // 17 May 2024, a set recording time anywhere

// The end of one recording's fragment and the start of the next, as a
// camcorder writes them: one packet at 24 Mbit/s apart, the same recording
// time, video stamps one frame apart, counters and PES bytes that follow.
struct Pair {
    STREAM_SEGMENT a;
    STREAM_SEGMENT b;
    Pair()
    {
        a.firstAts = 0;
        a.lastAts = 10000;
        a.lastRecordingTime = kTenOClock;
        a.counters[kSlotVideo] = {0, 5};
        a.stamps[kSlotVideo] = {90000, 100000};
        a.pesLength[kSlotVideo] = 5000;
        a.lastPesBytes[kSlotVideo] = 3000;
        b.firstAts = 11692;
        b.lastAts = 20000;
        b.firstRecordingTime = kTenOClock;
        b.counters[kSlotVideo] = {6, 9};
        b.stamps[kSlotVideo] = {101501, 110000};
        b.leadingPesBytes[kSlotVideo] = 2000;
        b.lastPesBytes[kSlotVideo] = 1234;
    }
};
}  // namespace

TEST(Continuity, OneRecordingContinuesStrictly)
{
    Pair pair;
    EXPECT_EQ(continuesStrict(&pair.a, &pair.b), kContinues);
    EXPECT_EQ(continuesStrict(&pair.a, nullptr), kBreaks);

    // Without recording times the strict test cannot tell; the medium test
    // joins on stamps within 3600 ticks and following counters.
    pair.a.lastRecordingTime = 0;
    pair.b.firstRecordingTime = 0;
    EXPECT_EQ(continuesStrict(&pair.a, &pair.b), kCannotTell);
    EXPECT_EQ(continuesMedium(&pair.a, &pair.b), kContinues);
    pair.b.stamps[kSlotVideo].first = 100000 + 3601;
    EXPECT_EQ(continuesMedium(&pair.a, &pair.b), kBreaks);

    Pair late;
    late.b.firstRecordingTime = kTenOClock + 2;
    EXPECT_EQ(continuesStrict(&late.a, &late.b), kBreaks);
    Pair wrongPes;
    wrongPes.b.leadingPesBytes[kSlotVideo] = 1999;
    EXPECT_EQ(continuesStrict(&wrongPes.a, &wrongPes.b), kBreaks);
    Pair otherRate;
    otherRate.b.firstAts = 10000 + 1700;
    EXPECT_EQ(continuesStrict(&otherRate.a, &otherRate.b), kBreaks);
    EXPECT_EQ(continuesLoose(&otherRate.a, &otherRate.b), kContinues);
}

TEST(Continuity, SeamsThatDoNotMakeAPacketNeverJoin)
{
    Pair pair;
    pair.a.trailingBytes = 64;
    pair.b.leadingBytes = 64;
    EXPECT_EQ(continuesStrict(&pair.a, &pair.b), kBreaks);
    EXPECT_EQ(continuesMedium(&pair.a, &pair.b), kBreaks);
    EXPECT_EQ(continuesLoose(&pair.a, &pair.b), kBreaks);
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 90000), kBreaks);
    EXPECT_EQ(testPesLengths(pair.a, pair.b), kBreaks);
}

TEST(Continuity, CountersWrapAfterFifteen)
{
    Pair pair;
    pair.a.counters[kSlotVideo].last = 15;
    pair.b.counters[kSlotVideo].first = 0;
    EXPECT_EQ(testContinuityCounters(pair.a, pair.b), kContinues);
    pair.b.counters[kSlotVideo].first = 1;
    EXPECT_EQ(testContinuityCounters(pair.a, pair.b), kBreaks);
    STREAM_SEGMENT empty;
    EXPECT_EQ(testContinuityCounters(empty, pair.b), kCannotTell);
}

TEST(Continuity, GraphicsStampsOverSixTenthsOfASecondBreakEvenLoosely)
{
    Pair pair;
    pair.a.stamps[kSlotGraphics0].last = 0;
    pair.b.stamps[kSlotGraphics0].first = 54001;
    EXPECT_EQ(continuesLoose(&pair.a, &pair.b), kBreaks);
    pair.b.stamps[kSlotGraphics0].first = 54000;
    EXPECT_EQ(continuesLoose(&pair.a, &pair.b), kContinues);
}

TEST(Continuity, MergeRestartsTheGroupAtTheAddedIPicture)
{
    // The added block holds an I-picture and then a P-picture: the group of
    // the merged run has two pictures, whatever the run counted before.
    STREAM_SEGMENT run;
    run.byteCount = 2048;
    run.gopLba = 10;
    run.picturesInGop = 5;
    run.lastPictureType = 1;
    STREAM_SEGMENT added;
    added.byteCount = 2048;
    added.gopLba = 14;
    added.gopOffset = 384;
    added.picturesInGop = 2;
    added.lastPictureType = 1;
    mergeFragment(run, added, 512);
    EXPECT_EQ(run.picturesInGop, 2u);
    EXPECT_EQ(run.gopLba, 14u);
    EXPECT_EQ(run.gopOffset, 384u);
    EXPECT_EQ(run.prevGopLba, 10u);
    EXPECT_EQ(run.byteCount, 4096u);

    // A block without an I-picture goes on counting.
    STREAM_SEGMENT more;
    more.byteCount = 2048;
    more.picturesInGop = 3;
    more.lastPictureType = 1;
    mergeFragment(run, more, 512);
    EXPECT_EQ(run.picturesInGop, 5u);
    EXPECT_EQ(run.gopLba, 14u);
}
