#include "continuity.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kGraphicsStampWindow = 54000;  // 0.6 s
constexpr uint32_t kOwnStampStepLimit = 45000;    // 0.5 s
constexpr uint64_t kMediumStampWindow = 3600;     // the medium and loose tests' window
constexpr uint32_t kPcrJitter = 2700;             // 0.1 ms of 27 MHz ticks

// How far the first PES start of a stream after a seam may lie from its last
// one before it: the test's window, widened to the stream's own step between
// PES starts (audio frames packed several to a PES) up to half a second.
// A stream that neither side shows two PES starts of (a fragment shorter
// than a few of its PES) has no known step; it may step up to half a second
// when `anchored`: another stream of the seam, whose step is known,
// continues within it.
uint64_t stampStepLimit(int slot, uint64_t window, uint32_t stepA, uint32_t stepB, bool anchored)
{
    if (slot >= kSlotGraphics0) return kGraphicsStampWindow;
    const uint32_t own = std::max(stepA, stepB);
    if (own == 0) return anchored ? std::max<uint64_t>(window, kOwnStampStepLimit) : window;
    return std::max<uint64_t>(window, std::min(kOwnStampStepLimit, own));
}

uint64_t sectorsOf(uint64_t bytes, uint32_t bytesPerSector) { return (bytes + bytesPerSector - 1) / bytesPerSector; }

// The partial packets at the seam of a and b: none, or exactly one packet.
bool seamAddsUp(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    const uint32_t sum = a.trailingBytes + b.leadingBytes;
    return sum == 0 || sum == kSourcePacketSize;
}

// The boundary packet of a and b when there is one; false when the seam has
// partial bytes that do not form a packet with a class.
bool seamPacket(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint8_t* packet, bool& present)
{
    present = false;
    if (a.trailingBytes + b.leadingBytes == 0) return true;
    if (!assembleBoundaryPacket(a, b, packet)) return false;
    if (classifyPacket(packet) == PKT_NONE) return false;
    present = true;
    return true;
}

uint32_t addSaturated(uint32_t a, uint32_t b)
{
    const uint64_t sum = static_cast<uint64_t>(a) + b;
    return sum >= kNone32 ? kNone32 - 1 : static_cast<uint32_t>(sum);
}

// The ATS step from a to b is one packet: at a camcorder's rate, or at the
// constant spacing that a itself (and b, when it shows one) has shown.
int testExactPacketStep(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    for (uint32_t step : kPacketAtsSteps)
        if (testAtsStep(a, b, step, step) == kContinues) return kContinues;
    uint32_t step = 0;
    if (!seamAtsStep(a, b, step) || !fitsAtsSpacing(a, step)) return kBreaks;
    if (b.minAtsStep != kNone32 && (!fitsAtsSpacing(a, b.minAtsStep) || !fitsAtsSpacing(a, b.maxAtsStep)))
        return kBreaks;
    return kContinues;
}
}  // namespace

void mergeFragment(STREAM_SEGMENT& old, const STREAM_SEGMENT& added, uint32_t bytesPerSector)
{
    uint8_t boundary[kSourcePacketSize];
    if (assembleBoundaryPacket(old, added, boundary)) updateFragment(old, boundary);
    // The step across the seam belongs to the merged spacing too.
    if (old.lastAts != kNone32 && added.firstAts != kNone32)
        noteAtsStep(old, atsDifference(old.lastAts, added.firstAts));
    if (added.minAtsStep != kNone32) {
        noteAtsStep(old, added.minAtsStep);
        noteAtsStep(old, added.maxAtsStep);
    }

    old.piece |= added.piece;
    if (old.openingClass == 0) old.openingClass = added.openingClass;
    if (old.excluded == kNoValue) old.excluded = added.excluded;
    if (old.frameRateCode == kNoValue) old.frameRateCode = added.frameRateCode;

    if (!isRecordingTimeSet(old.firstRecordingTime) && isRecordingTimeSet(added.firstRecordingTime))
        old.firstRecordingTime = added.firstRecordingTime;
    if (isRecordingTimeSet(added.lastRecordingTime)) old.lastRecordingTime = added.lastRecordingTime;

    // The group running at the end of old ends at added's first I-picture.
    if (added.gopLba != kNoLba && old.gopLba != kNoLba)
        old.longestGop = std::max(old.longestGop, old.picturesInGop + added.leadingPictures);
    else if (old.gopLba == kNoLba)
        old.leadingPictures += added.leadingPictures;
    old.longestGop = std::max(old.longestGop, added.longestGop);
    if (added.gopLba != kNoLba) {
        if (old.gopLba != kNoLba) {
            old.prevGopLba = old.gopLba;
            old.prevGopOffset = old.gopOffset;
        }
        old.gopLba = added.gopLba;
        old.gopOffset = added.gopOffset;
    }
    if (added.lastPictureType != kNoValue) {
        old.lastPictureType = added.lastPictureType;
        // Pictures counted by `added` run from its last I-picture when it has
        // one (the group restarts there), else they continue old's group.
        if (added.gopLba != kNoLba)
            old.picturesInGop = added.picturesInGop;
        else
            old.picturesInGop += added.picturesInGop;
    }

    if (added.firstPcrOffset != kNone32) {
        const uint8_t seen = old.pcrsSeen;
        const uint32_t drift = std::max(old.maxPcrDrift, added.maxPcrDrift);
        notePcrOffset(old, added.firstPcrOffset);
        old.maxPcrDrift = std::max(old.maxPcrDrift, drift);
        old.lastPcrOffset = added.lastPcrOffset;
        old.pcrsSeen = static_cast<uint8_t>(std::min(2, seen + added.pcrsSeen));
    }
    if (old.firstAts == kNone32) old.firstAts = added.firstAts;
    if (added.lastAts != kNone32) old.lastAts = added.lastAts;
    for (int slot = 0; slot < kCounterSlots; ++slot) {
        const uint16_t bit = static_cast<uint16_t>(1u << slot);
        if (old.counters[slot].first == kNoValue) {
            old.counters[slot].first = added.counters[slot].first;
            old.firstPacketDigest[slot] = added.firstPacketDigest[slot];
            old.firstCounterRepeats =
                static_cast<uint16_t>((old.firstCounterRepeats & ~bit) | (added.firstCounterRepeats & bit));
        }
        if (added.counters[slot].last != kNoValue) {
            old.counters[slot].last = added.counters[slot].last;
            old.lastCounterRepeated =
                static_cast<uint16_t>((old.lastCounterRepeated & ~bit) | (added.lastCounterRepeated & bit));
        }
        if (added.lastPacketDigest[slot] != kNone32) old.lastPacketDigest[slot] = added.lastPacketDigest[slot];
    }
    for (int slot = 0; slot < kStampSlots; ++slot) {
        old.maxStampStep[slot] = std::max(old.maxStampStep[slot], added.maxStampStep[slot]);
        // The step across the seam is one of the stream's own steps too: a
        // stream whose PES starts lie further apart than a block learns its
        // step only there.
        const uint64_t before = old.stamps[slot].last;
        const uint64_t after = added.stamps[slot].first;
        if (before != kNoTimeStamp && after != kNoTimeStamp && after > before)
            old.maxStampStep[slot] =
                std::max(old.maxStampStep[slot], static_cast<uint32_t>(std::min<uint64_t>(after - before, kNone32)));
        if (old.stamps[slot].first == kNoTimeStamp) old.stamps[slot].first = added.stamps[slot].first;
        if (added.stamps[slot].last != kNoTimeStamp) old.stamps[slot].last = added.stamps[slot].last;
    }

    old.trailingBytes = added.trailingBytes;
    std::memcpy(old.trailingData, added.trailingData, sizeof old.trailingData);
    const uint64_t sectors = sectorsOf(old.byteCount, bytesPerSector) + sectorsOf(added.byteCount, bytesPerSector);
    old.byteCount = static_cast<uint64_t>(bytesPerSector) * sectors;
}

void summarizeChain(STREAM_SEGMENT& summary, const STREAM_SEGMENT* first, uint32_t bytesPerSector)
{
    summary = STREAM_SEGMENT();
    if (!first) return;
    for (const STREAM_SEGMENT* fragment = first; fragment; fragment = fragment->next) {
        mergeFragment(summary, *fragment, bytesPerSector);
        if (fragment->chainEnd) break;
    }
    summary.startLba = first->startLba;
    summary.leadingBytes = first->leadingBytes;
    std::memcpy(summary.leadingData, first->leadingData, sizeof summary.leadingData);
}

bool seamAtsStep(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint32_t& step)
{
    uint32_t endAts = a.lastAts;
    if (a.trailingBytes != 0) {
        if (trailingPacketClass(a) == PKT_NONE) return false;
        endAts = packetAts(a.trailingData);
    }
    if (endAts == kNone32 || b.firstAts == kNone32) return false;
    step = atsDifference(endAts, b.firstAts);
    return true;
}

int testAtsStep(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint32_t low, uint32_t high)
{
    uint32_t step = 0;
    if (!seamAtsStep(a, b, step)) return kBreaks;
    if (low == high) return step == high ? kContinues : kBreaks;
    return step <= high ? kContinues : kBreaks;
}

int testTimeStamps(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint64_t window)
{
    uint64_t last[kStampSlots];
    for (int slot = 0; slot < kStampSlots; ++slot) last[slot] = a.stamps[slot].last;
    uint8_t boundary[kSourcePacketSize];
    bool present = false;
    if (!seamPacket(a, b, boundary, present)) return kBreaks;
    if (present) {
        const PACKET_CLASS cls = classifyPacket(boundary);
        const int slot = stampSlot(cls);
        if (slot >= 0) {
            const uint64_t stamp = getDecodingStamp(boundary, cls);
            if (stamp != kNoTimeStamp) last[slot] = stamp;
        }
    }
    bool anchored = false;
    for (int slot = 0; slot < kSlotGraphics0 && !anchored; ++slot) {
        const uint64_t first = b.stamps[slot].first;
        if (first == kNoTimeStamp || last[slot] == kNoTimeStamp || first < last[slot]) continue;
        if (a.maxStampStep[slot] == 0 && b.maxStampStep[slot] == 0) continue;
        anchored =
            first - last[slot] <= stampStepLimit(slot, window, a.maxStampStep[slot], b.maxStampStep[slot], false);
    }
    bool compared = false;
    for (int slot = 0; slot < kStampSlots; ++slot) {
        const uint64_t first = b.stamps[slot].first;
        if (first == kNoTimeStamp || last[slot] == kNoTimeStamp) continue;
        const uint64_t limit = stampStepLimit(slot, window, a.maxStampStep[slot], b.maxStampStep[slot], anchored);
        if (first < last[slot] || first - last[slot] > limit) return kBreaks;
        compared = true;
        if (slot == kSlotGraphics1) return kContinues;
    }
    return compared ? kContinues : kCannotTell;
}

namespace {
// The counters of every stream at the seam of a and b. A packet with payload
// adds one to its stream's counter, or repeats it once when it is the packet
// before it sent again (the same transport bytes); a packet without payload
// keeps it. With `stopAtSit` a following SIT counter settles the seam at
// once; otherwise every stream both sides show is compared. `compared`
// counts the streams compared.
int compareCounters(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, bool stopAtSit, int& compared)
{
    compared = 0;
    int32_t last[kCounterSlots];
    uint32_t lastDigest[kCounterSlots];
    uint16_t repeated = a.lastCounterRepeated;
    for (int slot = 0; slot < kCounterSlots; ++slot) {
        last[slot] = a.counters[slot].last;
        lastDigest[slot] = a.lastPacketDigest[slot];
    }
    if (a.trailingBytes != 0) {
        const PACKET_CLASS cls = trailingPacketClass(a);
        if (cls == PKT_NONE) return kBreaks;
        const int slot = counterSlot(cls);
        if (slot >= 0) {
            const int32_t value = a.trailingData[7] & 0x0F;
            const uint16_t bit = static_cast<uint16_t>(1u << slot);
            if (hasPayload(a.trailingData)) {
                uint8_t boundary[kSourcePacketSize];
                const uint32_t digest = assembleBoundaryPacket(a, b, boundary) ? transportDigest(boundary) : kNone32;
                const bool duplicate =
                    value == last[slot] && !(repeated & bit) && digest != kNone32 && digest == lastDigest[slot];
                if (last[slot] != kNoValue && value != ((last[slot] + 1) & 0x0F) && !duplicate) return kBreaks;
                repeated = static_cast<uint16_t>(duplicate ? repeated | bit : repeated & ~bit);
                last[slot] = value;
                lastDigest[slot] = digest;
            } else if (last[slot] == kNoValue) {
                last[slot] = value;
            } else if (value != last[slot]) {
                return kBreaks;
            }
        }
    }
    for (int slot = 0; slot < kCounterSlots; ++slot) {
        const int32_t first = b.counters[slot].first;
        if (first == kNoValue || last[slot] == kNoValue) continue;
        const uint16_t bit = static_cast<uint16_t>(1u << slot);
        const bool follows = first == ((last[slot] + 1) & 0x0F);
        const bool keeps = first == last[slot] && b.firstCounterRepeats & bit;
        const bool duplicate = first == last[slot] && !(repeated & bit) && b.firstPacketDigest[slot] != kNone32 &&
                               b.firstPacketDigest[slot] == lastDigest[slot];
        if (!follows && !keeps && !duplicate) return kBreaks;
        ++compared;
        if (stopAtSit && slot == kSlotSit) return kContinues;
    }
    return compared != 0 ? kContinues : kCannotTell;
}
}  // namespace

int testContinuityCounters(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    int compared = 0;
    return compareCounters(a, b, true, compared);
}

int packetContinues(const STREAM_SEGMENT& fragment, const uint8_t* packet)
{
    const PACKET_CLASS cls = classifyPacket(packet);
    if (cls == PKT_NONE) return kBreaks;
    const int slot = counterSlot(cls);
    if (slot < 0) return kCannotTell;
    const int32_t last = fragment.counters[slot].last;
    if (last == kNoValue) return kCannotTell;
    const int32_t value = transportContinuityCounter(packet);
    // A packet without payload (an adaptation field alone, such as a PCR)
    // keeps the counter; a packet with payload adds one, or repeats the last
    // counter once (a duplicate packet).
    if (!hasPayload(packet)) return value == last ? kContinues : kBreaks;
    if (value == ((last + 1) & 0x0F)) return kContinues;
    const bool duplicateSeen = (fragment.lastCounterRepeated >> slot) & 1;
    const bool repeatsLast = fragment.lastPacketDigest[slot] == transportDigest(packet);
    return value == last && !duplicateSeen && repeatsLast ? kContinues : kBreaks;
}

int testProgramClock(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    if (a.lastPcrOffset == kNone32 || b.firstPcrOffset == kNone32) return kCannotTell;
    // How far the offset may move is learnt from the stream: until one side
    // has seen two PCRs there is nothing to measure against.
    if (a.pcrsSeen < 2 && b.pcrsSeen < 2) return kCannotTell;
    const uint64_t limit = kPcrJitter + 4ull * std::max(a.maxPcrDrift, b.maxPcrDrift);
    return pcrOffsetDistance(a.lastPcrOffset, b.firstPcrOffset) <= limit ? kContinues : kBreaks;
}

int testRecordingTime(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    if (!isRecordingTimeSet(a.lastRecordingTime) || !isRecordingTimeSet(b.firstRecordingTime)) return kCannotTell;
    return b.firstRecordingTime > a.lastRecordingTime + 1 ? kBreaks : kContinues;
}

int testPesLengths(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    uint32_t length[kPesSlots];
    uint32_t bytes[kPesSlots];
    for (int slot = 0; slot < kPesSlots; ++slot) {
        length[slot] = a.pesLength[slot];
        bytes[slot] = a.lastPesBytes[slot];
    }
    uint8_t boundary[kSourcePacketSize];
    bool present = false;
    if (!seamPacket(a, b, boundary, present)) return kBreaks;
    if (present) {
        const int slot = pesSlot(classifyPacket(boundary));
        if (slot >= 0) {
            if (readPacketHeader(boundary).payloadUnitStart) {
                length[slot] = getPesPacketLength(boundary);
                bytes[slot] = 0;
            }
            if (bytes[slot] == kNone32) bytes[slot] = 0;
            bytes[slot] = addSaturated(bytes[slot], static_cast<uint32_t>(getPesPayloadBytes(boundary)));
        }
    }
    bool compared = false;
    for (int slot = 0; slot < kPesSlots; ++slot) {
        const uint32_t expected = length[slot];
        if (expected == kNone32 || expected == 0) continue;
        if (b.leadingPesBytes[slot] == b.lastPesBytes[slot]) continue;
        compared = true;
        const uint32_t received = bytes[slot];
        const uint64_t withLeading = static_cast<uint64_t>(b.leadingPesBytes[slot]) + received;
        if (received != expected && withLeading != expected) return kBreaks;
        if (slot == kSlotAudio0 + 3) return kContinues;
    }
    return compared ? kContinues : kCannotTell;
}

int continuesStrict(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b)
{
    if (!a || !b || !seamAddsUp(*a, *b)) return kBreaks;
    if (testExactPacketStep(*a, *b) != kContinues) return kBreaks;
    if (testProgramClock(*a, *b) == kBreaks) return kBreaks;
    const int recording = testRecordingTime(*a, *b);
    if (recording != kContinues) return recording;
    if (testTimeStamps(*a, *b, 90000) == kBreaks) return kBreaks;
    if (testContinuityCounters(*a, *b) == kBreaks) return kBreaks;
    if (testPesLengths(*a, *b) == kBreaks) return kBreaks;
    return kContinues;
}

int continuesWithoutStamps(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    uint32_t step = 0;
    if (!seamAtsStep(a, b, step)) return kBreaks;
    if (testExactPacketStep(a, b) != kContinues && !keepsEvenSpacing(a, step)) return kCannotTell;
    int compared = 0;
    const int counters = compareCounters(a, b, false, compared);
    if (counters != kContinues) return counters;
    // One counter of four bits alone is too little to tell two recordings of
    // the same settings apart: a second stream must agree too.
    return compared >= 2 ? kContinues : kCannotTell;
}

namespace {
// The steps that the medium and loose tests share after their ATS step.
int continuesAfterAts(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    if (testProgramClock(a, b) == kBreaks) return kBreaks;
    if (testRecordingTime(a, b) == kBreaks) return kBreaks;
    const int stamps = testTimeStamps(a, b, kMediumStampWindow);
    if (stamps == kBreaks) return kBreaks;
    // Where no stamp can be compared, the packet grid and every stream's
    // counter decide.
    const int counters = stamps == kContinues ? testContinuityCounters(a, b) : continuesWithoutStamps(a, b);
    if (counters != kContinues) return counters;
    if (testPesLengths(a, b) == kBreaks) return kBreaks;
    return kContinues;
}
}  // namespace

int continuesMedium(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b)
{
    if (!a || !b || !seamAddsUp(*a, *b)) return kBreaks;
    if (testExactPacketStep(*a, *b) != kContinues) return kBreaks;
    return continuesAfterAts(*a, *b);
}

int continuesLoose(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b)
{
    if (!a || !b || !seamAddsUp(*a, *b)) return kBreaks;
    const int ats = testAtsStep(*a, *b, 0, kMaxAtsGap);
    if (ats != kContinues) return ats;
    return continuesAfterAts(*a, *b);
}

bool keepsPacketGrid(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    uint32_t step = 0;
    if (!seamAtsStep(a, b, step)) return false;
    return std::find(std::begin(kPacketAtsSteps), std::end(kPacketAtsSteps), step) != std::end(kPacketAtsSteps) ||
           continuesRunSpacing(a, step);
}

SeamEvidence seamEvidence(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b)
{
    SeamEvidence evidence;
    int counters = 0;
    if (compareCounters(a, b, false, counters) == kContinues) evidence.agreements += counters;
    for (int slot = 0; slot < kStampSlots; ++slot)
        if (a.stamps[slot].last != kNoTimeStamp && b.stamps[slot].first != kNoTimeStamp) ++evidence.agreements;
    if (testProgramClock(a, b) == kContinues) ++evidence.agreements;
    if (testRecordingTime(a, b) == kContinues) ++evidence.agreements;
    if (testPesLengths(a, b) == kContinues) ++evidence.agreements;

    uint32_t step = 0;
    if (!seamAtsStep(a, b, step)) {
        evidence.deviation = UINT64_MAX;
        return evidence;
    }
    if (a.minAtsStep != kNone32 && a.minAtsStep != 0) {
        if (step < a.minAtsStep)
            evidence.deviation = a.minAtsStep - step;
        else if (step > a.maxAtsStep)
            evidence.deviation = step - a.maxAtsStep;
    } else if (std::find(std::begin(kPacketAtsSteps), std::end(kPacketAtsSteps), step) == std::end(kPacketAtsSteps)) {
        evidence.deviation = step;
    }
    if (a.lastPcrOffset != kNone32 && b.firstPcrOffset != kNone32)
        evidence.deviation += pcrOffsetDistance(a.lastPcrOffset, b.firstPcrOffset);
    return evidence;
}

int compareEvidence(const SeamEvidence& x, const SeamEvidence& y)
{
    if (x.agreements != y.agreements) return x.agreements > y.agreements ? 1 : -1;
    if (x.deviation != y.deviation) return x.deviation < y.deviation ? 1 : -1;
    return 0;
}

void SeamChoice::offer(STREAM_SEGMENT* candidate, const SeamEvidence& evidence)
{
    const int order = best_ ? compareEvidence(evidence, bestEvidence_) : 1;
    if (order > 0) {
        best_ = candidate;
        bestEvidence_ = evidence;
        tied_ = false;
    } else if (order == 0) {
        tied_ = true;
    }
}

bool canContinueBy(int mode, const STREAM_SEGMENT& b)
{
    if (mode == static_cast<int>(JoinMode::Strict)) return isRecordingTimeSet(b.firstRecordingTime);
    for (const StampPair& stamp : b.stamps)
        if (stamp.first != kNoTimeStamp) return true;
    // Without a stamp the counters decide.
    for (const CounterPair& counter : b.counters)
        if (counter.first != kNoValue) return true;
    return false;
}

bool tailMayContinue(const STREAM_SEGMENT& last, const STREAM_SEGMENT& b, bool wholeChain)
{
    if (!seamAddsUp(last, b)) return false;
    // A packet across the seam (its header lies in a's part, which holds at
    // least 64 bytes of it) may give the last stamp of its own stream.
    int seamSlot = -1;
    if (last.trailingBytes != 0) {
        const PACKET_CLASS cls = trailingPacketClass(last);
        if (cls == PKT_NONE) return false;
        seamSlot = stampSlot(cls);
    }
    bool compared = false;
    for (int slot = 0; slot < kStampSlots; ++slot) {
        const uint64_t first = b.stamps[slot].first;
        const uint64_t previous = last.stamps[slot].last;
        if (slot == seamSlot) {
            compared = compared || first != kNoTimeStamp;
            continue;
        }
        if (first == kNoTimeStamp || previous == kNoTimeStamp) continue;
        // The chain's own largest step is the last fragment's when the
        // fragment is the whole chain; otherwise it may be anything up to
        // the cap.
        const uint64_t widest =
            wholeChain ? stampStepLimit(slot, kMediumStampWindow, last.maxStampStep[slot], b.maxStampStep[slot], true)
            : slot < kSlotGraphics0 ? kOwnStampStepLimit
                                    : kGraphicsStampWindow;
        if (first < previous || first - previous > widest) return false;
        compared = true;
    }
    if (compared || !wholeChain) return true;
    // No stamp to compare: only a step on the packet grid may join.
    uint32_t step = 0;
    return seamAtsStep(last, b, step) && (testExactPacketStep(last, b) == kContinues || keepsEvenSpacing(last, step));
}

int continuesBy(JoinMode mode, const STREAM_SEGMENT* a, const STREAM_SEGMENT* b)
{
    switch (mode) {
    case JoinMode::Strict: return continuesStrict(a, b);
    case JoinMode::Medium: return continuesMedium(a, b);
    case JoinMode::Loose: return continuesLoose(a, b);
    }
    return kBreaks;
}
