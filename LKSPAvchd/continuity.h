// Whether one fragment (or chain of fragments) continues another: merging
// fragments, and the tests on arrival time stamps, recording times,
// presentation/decoding time stamps, continuity counters and PES lengths.
#pragma once

#include <cstdint>

#include "streamsegment.h"

// Results of the continuity tests. Callers treat only kContinues as success
// unless they say otherwise.
enum ContinuityResult : int {
    kCannotTell = 0,
    kContinues = 1,
    kBreaks = 2,
};

// The ATS steps of one packet at 18, 24 and 28 Mbit/s, in this order.
inline constexpr uint32_t kPacketAtsSteps[3] = {2256, 1692, 1451};
// The largest ATS gap inside one recording: one second.
inline constexpr uint32_t kMaxAtsGap = 27000000;

// Appends `added` to `old`: the boundary packet between them is applied to
// `old`, first values kept, last values taken from `added`. `old` keeps its
// start, leading bytes and PES state.
void mergeFragment(STREAM_SEGMENT& old, const STREAM_SEGMENT& added, uint32_t bytesPerSector);
// Describes the chain that starts at `first` as one fragment (no PES state).
void summarizeChain(STREAM_SEGMENT& summary, const STREAM_SEGMENT* first, uint32_t bytesPerSector);

// The ATS step from a's last packet (its partial trailing packet when it has
// one) to b's first; false when a step cannot be taken.
bool seamAtsStep(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint32_t& step);
// With low == high the ATS step from a to b must be exactly that value;
// otherwise at most `high`.
int testAtsStep(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint32_t low, uint32_t high);
int testTimeStamps(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint64_t window);
int testContinuityCounters(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);
int testRecordingTime(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);
// Whether b's first PCR keeps the offset from the arrival stamps that a's
// last one had, within the change the stream shows between its PCRs.
int testProgramClock(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);
int testPesLengths(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);
// A seam whose time stamps cannot tell (no PES start on one side, such as a
// piece wholly inside one large picture): b continues a when its first
// packet keeps a's packet grid (one packet at a's spacing, or whole
// multiples of an even spacing) and the counter of every stream both show
// runs on, two streams at least; cannot tell off the grid or with fewer
// counters to compare.
int continuesWithoutStamps(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);
// Whether `packet` follows the fragment's last continuity counter of its class.
int packetContinues(const STREAM_SEGMENT& fragment, const uint8_t* packet);

// Does b continue a, by falling strictness. A missing fragment, or partial
// packets at the seam that do not add up to one packet, never continue.
int continuesStrict(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b);
int continuesMedium(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b);
int continuesLoose(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b);

// Whether b's first packet lies on a's packet grid: one packet at a
// camcorder's rate or at a's spacing, a whole multiple of an even spacing,
// or within the steps an unevenly spaced a has shown. A seam off it leaves
// packets out: a gap.
bool keepsPacketGrid(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);

// How strongly a seam that passed its test is supported: how many checks
// agree (each stream whose counter or stamps both sides show, the program
// clock, the recording time, the PES lengths), and how far the arrival
// stamp lies off a's packet spacing and b's program clock off a's.
struct SeamEvidence {
    int agreements = 0;
    uint64_t deviation = 0;
};
SeamEvidence seamEvidence(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b);

// Of the candidates that passed one seam, the one the evidence singles out:
// the most agreements, then the least deviation. None when the best two are
// alike: two pieces kept apart are better than one file of two recordings.
class SeamChoice {
public:
    void offer(STREAM_SEGMENT* candidate, const SeamEvidence& evidence);
    STREAM_SEGMENT* chosen() const { return tied_ ? nullptr : best_; }
    const SeamEvidence& bestEvidence() const { return bestEvidence_; }

private:
    STREAM_SEGMENT* best_ = nullptr;
    SeamEvidence bestEvidence_;
    bool tied_ = false;
};
// 1 when x is stronger evidence than y, -1 when weaker, 0 when alike.
int compareEvidence(const SeamEvidence& x, const SeamEvidence& y);

// Quick checks that rule out most pairs before a chain is summarised. Each
// is a necessary condition only.
// Whether b carries what the test of `mode` must compare: a recording time
// for the strict test, a time stamp for the others.
bool canContinueBy(int mode, const STREAM_SEGMENT& b);
// Whether a chain whose last fragment is `last` may continue into b by the
// medium or loose test (their windows reach half a second at most): without a partial packet at the seam, the chain's
// last stamp of every stream is the last fragment's own, and each must lie
// within the widest window the tests allow. When `last` is the whole chain,
// it must also carry a stamp of a stream that b carries.
bool tailMayContinue(const STREAM_SEGMENT& last, const STREAM_SEGMENT& b, bool wholeChain);

enum class JoinMode : int { Strict = 0, Medium = 1, Loose = 2 };
int continuesBy(JoinMode mode, const STREAM_SEGMENT* a, const STREAM_SEGMENT* b);
