// Whether one fragment continues another, and what a merge keeps.
#include <gtest/gtest.h>

#include <vector>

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

// A piece wholly inside one large picture holds no PES start: no time stamp
// can be compared at its seams. The packet grid, every stream's counter (two
// streams at least: one counter of four bits tells two recordings of the
// same settings apart too seldom) and the program clock decide; off the
// grid, or with too little to compare, the seam is not joined.
TEST(Continuity, SeamsWithoutStampsAreDecidedByTheGridAndEveryCounter)
{
    struct Case {
        const char* name;
        uint32_t step;
        int32_t videoFirst;
        int32_t audioFirst;  // kNoValue: b holds no audio
        bool otherClock;     // b's PCR lies elsewhere against its arrival stamps
        int medium;
        int loose;
    };
    // a's last counters: video 5, audio 9; its PCR offset 1000.
    const Case cases[] = {
        {"on the grid, video alone runs on: too little", 1692, 6, kNoValue, false, kCannotTell, kCannotTell},
        {"on the grid, video and audio run on", 1692, 6, 10, false, kContinues, kContinues},
        {"the video counter jumps", 1692, 7, 10, false, kBreaks, kBreaks},
        {"the audio counter jumps", 1692, 6, 12, false, kBreaks, kBreaks},
        {"another program clock", 1692, 6, 10, true, kBreaks, kBreaks},
        {"off the grid", 1700, 6, 10, false, kBreaks, kCannotTell},
        {"nothing to compare", 1692, kNoValue, kNoValue, false, kCannotTell, kCannotTell},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.a.lastRecordingTime = 0;
        pair.b.firstRecordingTime = 0;
        pair.a.counters[kSlotAudio0] = {2, 9};
        pair.b.stamps[kSlotVideo] = {};
        pair.b.leadingPesBytes[kSlotVideo] = pair.b.lastPesBytes[kSlotVideo] = kNone32;
        pair.b.firstAts = pair.a.lastAts + c.step;
        pair.b.counters[kSlotVideo] = {c.videoFirst, c.videoFirst};
        pair.b.counters[kSlotAudio0] = {c.audioFirst, c.audioFirst};
        notePcrOffset(pair.a, 1000);
        notePcrOffset(pair.a, 1010);
        notePcrOffset(pair.b, c.otherClock ? 900000 : 1005);
        EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kCannotTell);
        EXPECT_EQ(continuesMedium(&pair.a, &pair.b), c.medium);
        EXPECT_EQ(continuesLoose(&pair.a, &pair.b), c.loose);
    }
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

namespace {
// A video packet of one counter: with payload, or with an adaptation field
// alone (a PCR, as muxers put it on the video PID).
PacketCopy videoPacket(uint8_t counter, bool payload, uint32_t ats = 0, uint8_t content = 0)
{
    PacketCopy p{};
    p[0] = static_cast<uint8_t>(ats >> 24);
    p[1] = static_cast<uint8_t>(ats >> 16);
    p[2] = static_cast<uint8_t>(ats >> 8);
    p[3] = static_cast<uint8_t>(ats);
    p[4] = 0x47;
    p[5] = 0x10;
    p[6] = 0x11;
    p[7] = static_cast<uint8_t>((payload ? 0x30 : 0x20) | counter);
    p[8] = payload ? 7 : 183;
    p[9] = 0x10;  // PCR flag
    p[180] = content;
    return p;
}
}  // namespace

// MPEG-2 systems: a packet without payload keeps its PID's counter; one
// packet may repeat the one before it (a duplicate: the same packet sent
// again), not two; another packet with the same counter is no duplicate.
TEST(Continuity, PacketsWithoutPayloadKeepTheCounterAndOneDuplicatePasses)
{
    struct Step {
        uint8_t counter;
        bool payload;
        int expected;
        uint8_t content = 0;  // the first packet's is 0
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after a first packet of counter 5 with payload
    };
    const Case cases[] = {
        {"next counter", {{6, true, kContinues}}},
        {"a PCR-only packet keeps 5, the next payload has 6", {{5, false, kContinues}, {6, true, kContinues}}},
        {"a PCR-only packet with 6 breaks", {{6, false, kBreaks}}},
        {"one duplicate passes", {{5, true, kContinues}, {6, true, kContinues}}},
        {"a second duplicate breaks", {{5, true, kContinues}, {5, true, kBreaks}}},
        {"another packet with the same counter breaks", {{5, true, kBreaks, 9}}},
        {"a duplicate after a PCR-only packet passes", {{5, false, kContinues}, {5, true, kContinues}}},
        {"a skipped counter breaks", {{7, true, kBreaks}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        STREAM_SEGMENT fragment;
        const PacketCopy first = videoPacket(5, true);
        updateFragment(fragment, first.data());
        for (const Step& step : c.steps) {
            const PacketCopy packet = videoPacket(step.counter, step.payload, 0, step.content);
            EXPECT_EQ(packetContinues(fragment, packet.data()), step.expected);
            if (step.expected != kContinues) break;
            updateFragment(fragment, packet.data());
        }
    }
}

TEST(Continuity, SeamCountersFollowTheSameRules)
{
    struct Case {
        const char* name;
        bool bStartsWithoutPayload;  // b's first video packet is PCR-only
        bool aEndsWithDuplicate;
        int32_t bFirst;
        uint32_t bFirstDigest;  // a's last video packet has digest 77
        int expected;
    };
    // a's last video counter is 5.
    const Case cases[] = {
        {"6 follows", false, false, 6, 12, kContinues},
        {"a PCR-only packet of 5 follows", true, false, 5, kNone32, kContinues},
        {"the same packet of 5 again follows", false, false, 5, 77, kContinues},
        {"another packet of 5 does not", false, false, 5, 12, kBreaks},
        {"a third 5 does not", false, true, 5, 77, kBreaks},
        {"4 does not", false, false, 4, 12, kBreaks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair;
        pair.a.lastPacketDigest[kSlotVideo] = 77;
        pair.b.counters[kSlotVideo].first = c.bFirst;
        pair.b.firstPacketDigest[kSlotVideo] = c.bFirstDigest;
        if (c.bStartsWithoutPayload) pair.b.firstCounterRepeats = 1u << kSlotVideo;
        if (c.aEndsWithDuplicate) pair.a.lastCounterRepeated = 1u << kSlotVideo;
        EXPECT_EQ(testContinuityCounters(pair.a, pair.b), c.expected);
    }
}

// A recorder muxing at a constant rate other than a camcorder's spaces its
// packets evenly, to within a tick (17 Mbit/s: 2388.7 ticks).
TEST(Continuity, SeamsAtTheFragmentsOwnConstantSpacingJoin)
{
    Pair pair;
    pair.a.lastRecordingTime = pair.b.firstRecordingTime = 0;
    pair.a.minAtsStep = 2388;
    pair.a.maxAtsStep = 2389;
    pair.b.minAtsStep = 2388;
    pair.b.maxAtsStep = 2389;
    struct Case {
        uint32_t step;
        int expected;
    };
    for (const Case& c : {Case{2388, kContinues}, Case{2389, kContinues}, Case{2390, kBreaks}, Case{4777, kBreaks}}) {
        SCOPED_TRACE(c.step);
        pair.b.firstAts = pair.a.lastAts + c.step;
        EXPECT_EQ(continuesMedium(&pair.a, &pair.b), c.expected);
    }
    // A fragment of uneven spacing shows no rate to join by.
    pair.a.maxAtsStep = 2500;
    pair.b.firstAts = pair.a.lastAts + 2389;
    EXPECT_EQ(continuesMedium(&pair.a, &pair.b), kBreaks);
    // updateFragment learns the spacing from the packets.
    STREAM_SEGMENT fragment;
    for (uint32_t ats : {1000u, 3388u, 5777u, 8165u}) {
        const PacketCopy packet = videoPacket(0, false, ats);
        updateFragment(fragment, packet.data());
    }
    EXPECT_EQ(fragment.minAtsStep, 2388u);
    EXPECT_EQ(fragment.maxAtsStep, 2389u);
    EXPECT_TRUE(fitsAtsSpacing(fragment, 2389));
    EXPECT_FALSE(fitsAtsSpacing(fragment, 2387));
}

// Audio PES that hold several frames lie further apart than the medium
// window; the stream's own step inside the fragments is allowed.
TEST(Continuity, StampsMayStepAsFarAsTheStreamDoesInside)
{
    Pair pair;
    pair.a.lastRecordingTime = pair.b.firstRecordingTime = 0;
    pair.a.stamps[kSlotAudio0] = {0, 100000};
    pair.b.stamps[kSlotAudio0] = {108640, 120000};
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks);
    pair.a.maxStampStep[kSlotAudio0] = 8640;
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kContinues);
    pair.b.stamps[kSlotAudio0].first = 108641;
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks);
}

// A fragment shorter than a few of its audio PES shows no step of its own
// for the audio: it may step up to half a second when the video, whose step
// is known, continues within its own step; not when nothing anchors it.
TEST(Continuity, AStreamWithoutAKnownStepIsAnchoredByOneWithIt)
{
    Pair pair;
    pair.a.lastRecordingTime = pair.b.firstRecordingTime = 0;
    pair.a.stamps[kSlotVideo] = {90000, 100000};
    pair.b.stamps[kSlotVideo] = {103003, 110000};
    pair.a.stamps[kSlotAudio0] = {97000, 97000};
    pair.b.stamps[kSlotAudio0] = {102760, 102760};
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks) << "no step known: the window holds";
    pair.a.maxStampStep[kSlotVideo] = 3003;
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kContinues) << "video within its step, audio anchored";
    pair.b.stamps[kSlotVideo].first = 100000 + 3601;
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks) << "video beyond its step anchors nothing";
    pair.b.stamps[kSlotVideo].first = 103003;
    pair.b.stamps[kSlotAudio0] = {97000 + 45001, 150000};
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks) << "beyond half a second";
    pair.b.stamps[kSlotAudio0] = {96000, 150000};
    EXPECT_EQ(testTimeStamps(pair.a, pair.b, 3600), kBreaks) << "backwards";
}

// A recorder stamps its packets by the clock it sends: the PCR less the
// ATS holds still within a recording (to within its own change between
// PCRs), and a seam that moves it by more breaks.
TEST(Continuity, ProgramClockKeepsItsOffsetFromTheArrivalStamps)
{
    Pair pair;
    EXPECT_EQ(testProgramClock(pair.a, pair.b), kCannotTell) << "no PCR";
    notePcrOffset(pair.a, 1000);
    notePcrOffset(pair.b, 5000000);
    EXPECT_EQ(testProgramClock(pair.a, pair.b), kCannotTell) << "one PCR each: no change to measure against";
    notePcrOffset(pair.a, 1000);
    EXPECT_EQ(testProgramClock(pair.a, pair.b), kBreaks);
    EXPECT_EQ(continuesStrict(&pair.a, &pair.b), kBreaks);
    EXPECT_EQ(continuesLoose(&pair.a, &pair.b), kBreaks);

    Pair same;
    notePcrOffset(same.a, (1u << 30) - 500);
    notePcrOffset(same.a, (1u << 30) - 400);
    notePcrOffset(same.b, 300);
    EXPECT_EQ(testProgramClock(same.a, same.b), kContinues) << "across the wrap, within 0.1 ms and the stream's change";
    EXPECT_EQ(continuesStrict(&same.a, &same.b), kContinues);
}
