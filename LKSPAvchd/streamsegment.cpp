#include "streamsegment.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lkspcommon/fieldview.h"

namespace {
constexpr uint8_t kStreamTypeH264 = 0x1B;
constexpr uint8_t kStreamTypeInteractiveGraphics = 0x91;
constexpr uint8_t kStreamTypeStuffing = 0xFF;
constexpr size_t kSectionHeaderSize = 12;  // table_id .. program_info_length
constexpr size_t kSectionCrcSize = 4;
constexpr size_t kEntryHeaderSize = 5;  // stream_type, PID, ES_info_length
constexpr size_t kFrameRateByte = 8;    // in the registration descriptor

bool isCamcorderFrameRate(int code)
{
    return code == 1 || code == 2 || code == 3 || code == 4 || code == 6 || code == 7;
}

// The frame-rate code of a video stream whose program map does not give it
// (no HDMV registration): from the step between two consecutive decoding
// stamps, in 90 kHz ticks. kNoValue for any other step.
int32_t frameRateCodeOfStep(uint64_t step)
{
    switch (step) {
    case 3753:
    case 3754: return 1;
    case 3750: return 2;
    case 3600: return 3;
    case 3003: return 4;
    case 1800: return 6;
    case 1501:
    case 1502: return 7;
    default: return kNoValue;
    }
}

// Reads the elementary-stream loop of a program map section that starts in
// this packet (after a pointer field taken to be 0). Every read stays inside
// both the section and the packet; a loop cut off by the packet end leaves
// `excluded` undecided, since its unseen entries may still name interactive
// graphics.
void applyProgramMap(STREAM_SEGMENT& fragment, const uint8_t* packet)
{
    const size_t payload = payloadOffset(packet);
    const size_t section = payload + 1;
    if (section + kSectionHeaderSize > kSourcePacketSize) return;
    const FieldView<kSectionHeaderSize> header = viewAt<kSectionHeaderSize>(packet + section);
    const size_t sectionLength = fieldBE<uint16_t, 1>(header) & 0x0FFFu;
    const size_t programInfoLength = fieldBE<uint16_t, 10>(header) & 0x0FFFu;
    const size_t loopStart = section + kSectionHeaderSize + programInfoLength;
    const size_t sectionEnd = section + 3 + sectionLength;
    if (sectionEnd < loopStart + kSectionCrcSize) return;  // lengths that contradict each other
    const size_t declaredLoopEnd = sectionEnd - kSectionCrcSize;
    const size_t loopEnd = std::min(declaredLoopEnd, kSourcePacketSize);

    bool interactive = false;
    bool loopEnded = false;
    bool frameRateLooked = fragment.frameRateCode != kNoValue;
    size_t position = loopStart;
    while (true) {
        if (position >= declaredLoopEnd) {
            loopEnded = true;
            break;
        }
        if (position + kEntryHeaderSize > loopEnd) break;  // the rest lies beyond the packet
        const uint8_t streamType = packet[position];
        if (streamType == kStreamTypeStuffing) {
            loopEnded = true;
            break;
        }
        const size_t infoLength = fieldBE<uint16_t, 3>(viewAt<kEntryHeaderSize>(packet + position)) & 0x0FFFu;
        const size_t descriptors = position + kEntryHeaderSize;
        if (streamType == kStreamTypeInteractiveGraphics) interactive = true;
        if (streamType == kStreamTypeH264 && !frameRateLooked) {
            // The first H.264 entry decides; its first descriptor is the
            // registration descriptor whose byte 8 holds the frame rate.
            frameRateLooked = true;
            const size_t entryEnd = std::min(descriptors + infoLength, loopEnd);
            if (descriptors + kFrameRateByte < entryEnd) {
                const int code = packet[descriptors + kFrameRateByte] & 0x0F;
                if (isCamcorderFrameRate(code)) fragment.frameRateCode = code;
            }
        }
        position = descriptors + infoLength;
    }
    if (fragment.excluded == kNoValue) {
        if (interactive)
            fragment.excluded = 1;
        else if (loopEnded)
            fragment.excluded = 0;
    }
}
}  // namespace

STREAM_SEGMENT* newFragment(uint64_t lba, uint64_t blockBytes, const uint8_t* packet)
{
    auto* fragment = new STREAM_SEGMENT();
    fragment->startLba = lba;
    fragment->byteCount = blockBytes;
    updateFragment(*fragment, packet);
    return fragment;
}

void updateFragment(STREAM_SEGMENT& fragment, const uint8_t* packet)
{
    const PACKET_CLASS cls = classifyPacket(packet);
    // A muxer may put null packets and its service tables before the PAT.
    if (fragment.openingClass == 0 && cls != PKT_NULL && cls != PKT_SDT && cls != PKT_SIT)
        fragment.openingClass = static_cast<uint8_t>(cls);
    if (cls == PKT_PMT && (fragment.excluded == kNoValue || fragment.frameRateCode == kNoValue))
        applyProgramMap(fragment, packet);
    if ((cls == PKT_INTERACTIVE_0 || cls == PKT_INTERACTIVE_1) && fragment.excluded == kNoValue) fragment.excluded = 1;

    const uint32_t ats = packetAts(packet);
    uint64_t pcr = 0;
    if (getPcr(packet, pcr)) notePcrOffset(fragment, static_cast<uint32_t>(pcr - ats) & (kAtsModulus - 1));
    if (fragment.firstAts == kNone32)
        fragment.firstAts = ats;
    else
        noteAtsStep(fragment, atsDifference(fragment.lastAts, ats));
    fragment.lastAts = ats;

    const int counter = counterSlot(cls);
    if (counter >= 0) {
        const int32_t value = transportContinuityCounter(packet);
        const uint16_t bit = static_cast<uint16_t>(1u << counter);
        CounterPair& pair = fragment.counters[counter];
        const bool payload = hasPayload(packet);
        const uint32_t digest = payload ? transportDigest(packet) : kNone32;
        if (pair.first == kNoValue) {
            pair.first = value;
            if (!payload) fragment.firstCounterRepeats |= bit;
            fragment.firstPacketDigest[counter] = digest;
        } else if (payload && value == pair.last) {
            fragment.lastCounterRepeated |= bit;
        } else if (payload) {
            fragment.lastCounterRepeated &= static_cast<uint16_t>(~bit);
        }
        if (payload) fragment.lastPacketDigest[counter] = digest;
        pair.last = value;
    }

    const int stamp = stampSlot(cls);
    if (stamp >= 0) {
        const uint64_t value = getDecodingStamp(packet, cls);
        if (value != kNoTimeStamp) {
            if (fragment.stamps[stamp].first == kNoTimeStamp) fragment.stamps[stamp].first = value;
            const uint64_t previous = fragment.stamps[stamp].last;
            if (previous != kNoTimeStamp && value > previous) {
                if (cls == PKT_VIDEO && fragment.frameRateCode == kNoValue)
                    fragment.frameRateCode = frameRateCodeOfStep(value - previous);
                const uint64_t step = std::min<uint64_t>(value - previous, kNone32);
                fragment.maxStampStep[stamp] = std::max(fragment.maxStampStep[stamp], static_cast<uint32_t>(step));
            }
            fragment.stamps[stamp].last = value;
        }
    }
}

namespace {
// A muxer at a constant rate that leaves a slot empty (a service-table
// packet taken out, an idle slot) steps by a whole multiple of its spacing.
constexpr uint32_t kMostSkippedSlots = 8;

bool isEvenlySpaced(const STREAM_SEGMENT& fragment)
{
    return fragment.minAtsStep != kNone32 && fragment.minAtsStep != 0 && fragment.maxAtsStep - fragment.minAtsStep <= 1;
}

bool isWholeMultipleOfSpacing(const STREAM_SEGMENT& fragment, uint32_t step)
{
    if (!isEvenlySpaced(fragment)) return false;
    for (uint32_t slots = 2; slots <= kMostSkippedSlots; ++slots) {
        // Each slot may be a tick longer or shorter than the lowest step.
        const uint64_t low = static_cast<uint64_t>(fragment.minAtsStep) * slots;
        const uint64_t high = static_cast<uint64_t>(fragment.maxAtsStep) * slots + slots;
        if (step + static_cast<uint64_t>(slots) >= low && step <= high) return true;
    }
    return false;
}
}  // namespace

uint32_t transportDigest(const uint8_t* packet)
{
    // The header and the first and last 32 bytes after it: a duplicate
    // repeats every byte, and two different packets of one stream differ in
    // their header (counter, flags) or throughout their payload. Two lanes
    // keep it to a few cycles a packet on the scan's hot path.
    constexpr size_t kEdgeWords = 4;
    const uint8_t* const transport = packet + 4;
    const uint8_t* const tail = packet + kSourcePacketSize - kEdgeWords * 8;
    uint64_t front = 0x9E3779B97F4A7C15ull;
    uint64_t back = 0xC2B2AE3D27D4EB4Full;
    for (size_t word = 0; word < kEdgeWords; ++word) {
        uint64_t value = 0;
        std::memcpy(&value, transport + word * 8, sizeof value);
        front = (front ^ value) * 0x100000001B3ull;
        std::memcpy(&value, tail + word * 8, sizeof value);
        back = (back ^ value) * 0x100000001B3ull;
    }
    uint64_t digest = (front ^ (back * 31) ^ (back >> 29)) * 0xFF51AFD7ED558CCDull;
    digest ^= digest >> 32;
    const auto folded = static_cast<uint32_t>(digest);
    return folded == kNone32 ? 0 : folded;
}

uint32_t pcrOffsetDistance(uint32_t a, uint32_t b)
{
    const uint32_t forward = (b - a) & (kAtsModulus - 1);
    return std::min(forward, kAtsModulus - forward);
}

void notePcrOffset(STREAM_SEGMENT& fragment, uint32_t offset)
{
    if (fragment.lastPcrOffset != kNone32)
        fragment.maxPcrDrift = std::max(fragment.maxPcrDrift, pcrOffsetDistance(fragment.lastPcrOffset, offset));
    if (fragment.firstPcrOffset == kNone32) fragment.firstPcrOffset = offset;
    fragment.lastPcrOffset = offset;
    if (fragment.pcrsSeen < 2) ++fragment.pcrsSeen;
}

void noteAtsStep(STREAM_SEGMENT& fragment, uint32_t step)
{
    // Skipped slots leave the spacing as it is.
    if (isWholeMultipleOfSpacing(fragment, step)) return;
    fragment.minAtsStep = std::min(fragment.minAtsStep, step);
    fragment.maxAtsStep = std::max(fragment.maxAtsStep, step);
}

bool fitsAtsSpacing(const STREAM_SEGMENT& fragment, uint32_t step)
{
    if (fragment.minAtsStep == kNone32 || fragment.minAtsStep == 0) return false;
    const uint32_t low = std::min(fragment.minAtsStep, step);
    const uint32_t high = std::max(fragment.maxAtsStep, step);
    return high - low <= 1;
}

bool continuesRunSpacing(const STREAM_SEGMENT& run, uint32_t step)
{
    if (run.minAtsStep == kNone32) return false;
    if (isEvenlySpaced(run)) return fitsAtsSpacing(run, step) || isWholeMultipleOfSpacing(run, step);
    // A muxer that stamps packets as they come may stamp its closing null
    // packets a tick apart; none lies further apart than the run has shown.
    return step >= 1 && step <= run.maxAtsStep;
}

bool keepsEvenSpacing(const STREAM_SEGMENT& run, uint32_t step)
{
    return isEvenlySpaced(run) && (fitsAtsSpacing(run, step) || isWholeMultipleOfSpacing(run, step));
}

bool assembleBoundaryPacket(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint8_t* packet)
{
    if (a.trailingBytes == 0 || b.leadingBytes == 0 || a.trailingBytes + b.leadingBytes != kSourcePacketSize)
        return false;
    // A split part may start further into its sector than the partial
    // packet a fragment keeps; such a start is never half of a seam packet.
    if (a.trailingBytes > kPartialPacketCapacity || b.leadingBytes > kPartialPacketCapacity) return false;
    std::memcpy(packet, a.trailingData, a.trailingBytes);
    std::memcpy(packet + a.trailingBytes, b.leadingData, b.leadingBytes);
    return true;
}

PACKET_CLASS trailingPacketClass(const STREAM_SEGMENT& fragment)
{
    return classifyPartialPacket(fragment.trailingData, fragment.trailingBytes);
}

FragmentList::~FragmentList() { clear(); }

FragmentList::FragmentList(FragmentList&& other) noexcept
    : head_(std::exchange(other.head_, nullptr)),
      tail_(std::exchange(other.tail_, nullptr)),
      count_(std::exchange(other.count_, 0))
{
    for (STREAM_SEGMENT* fragment = head_; fragment; fragment = fragment->next) fragment->owner = this;
}

FragmentList& FragmentList::operator=(FragmentList&& other) noexcept
{
    if (this != &other) {
        clear();
        head_ = std::exchange(other.head_, nullptr);
        tail_ = std::exchange(other.tail_, nullptr);
        count_ = std::exchange(other.count_, 0);
        for (STREAM_SEGMENT* fragment = head_; fragment; fragment = fragment->next) fragment->owner = this;
    }
    return *this;
}

void FragmentList::append(STREAM_SEGMENT* fragment) { insertAfter(tail_, fragment); }

void FragmentList::insertAfter(STREAM_SEGMENT* after, STREAM_SEGMENT* fragment)
{
    fragment->prev = after;
    fragment->next = after ? after->next : head_;
    if (fragment->next)
        fragment->next->prev = fragment;
    else
        tail_ = fragment;
    if (after)
        after->next = fragment;
    else
        head_ = fragment;
    ++count_;
    fragment->owner = this;
    labelInserted(fragment);
}

void FragmentList::spliceAfter(STREAM_SEGMENT* after, FragmentList& other)
{
    if (other.empty()) return;
    STREAM_SEGMENT* const first = std::exchange(other.head_, nullptr);
    STREAM_SEGMENT* const last = std::exchange(other.tail_, nullptr);
    const uint64_t moved = std::exchange(other.count_, 0);
    STREAM_SEGMENT* const next = after ? after->next : head_;
    first->prev = after;
    last->next = next;
    if (after)
        after->next = first;
    else
        head_ = first;
    if (next)
        next->prev = last;
    else
        tail_ = last;
    count_ += moved;
    // One labelling for the whole run: inserting its fragments one by one
    // would halve the room at this place for each.
    const uint64_t low = after ? after->listOrder : 0;
    uint64_t step = kOrderGap;
    if (next)
        step = (next->listOrder - low) / (moved + 1);
    else if (moved > (UINT64_MAX - low) / kOrderGap)
        step = 0;
    uint64_t label = low;
    for (STREAM_SEGMENT* fragment = first; fragment != next; fragment = fragment->next) {
        fragment->owner = this;
        fragment->listOrder = label += step;
    }
    if (step == 0) relabel();
}

void FragmentList::labelInserted(STREAM_SEGMENT* fragment)
{
    // Half way between the neighbours' labels; when they leave no room, the
    // whole list is labelled afresh (rare: each insertion at one place halves
    // the room there).
    const uint64_t low = fragment->prev ? fragment->prev->listOrder : 0;
    if (!fragment->next) {
        if (low <= UINT64_MAX - kOrderGap) {
            fragment->listOrder = low + kOrderGap;
            return;
        }
    } else if (fragment->next->listOrder - low >= 2) {
        fragment->listOrder = low + (fragment->next->listOrder - low) / 2;
        return;
    }
    relabel();
}

void FragmentList::relabel()
{
    uint64_t label = 0;
    for (STREAM_SEGMENT* fragment = head_; fragment; fragment = fragment->next)
        fragment->listOrder = label += kOrderGap;
}

void FragmentList::unlink(STREAM_SEGMENT* fragment)
{
    if (fragment->prev)
        fragment->prev->next = fragment->next;
    else
        head_ = fragment->next;
    if (fragment->next)
        fragment->next->prev = fragment->prev;
    else
        tail_ = fragment->prev;
    fragment->prev = fragment->next = nullptr;
    fragment->owner = nullptr;
    --count_;
}

void FragmentList::erase(STREAM_SEGMENT* fragment)
{
    unlink(fragment);
    delete fragment;
}

void FragmentList::clear()
{
    while (head_) erase(head_);
}
