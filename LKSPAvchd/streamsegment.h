// A fragment of a carved stream: one run of source packets read from
// consecutive sectors, with what the carver learnt about its packets, and
// the list that holds the fragments of one scan in chain order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "sourcepacket.h"

inline constexpr uint32_t kNone32 = UINT32_MAX;
inline constexpr uint64_t kNoLba = UINT64_MAX;
inline constexpr int32_t kNoValue = -1;
// Bytes of a packet that one fragment may hold before its first whole packet
// or after its last one.
inline constexpr uint32_t kPartialPacketCapacity = 128;

using PacketCopy = std::array<uint8_t, kSourcePacketSize>;

// Bits of STREAM_SEGMENT::piece.
inline constexpr uint8_t kPieceGap = 1;
inline constexpr uint8_t kPieceHeadless = 2;
inline constexpr uint8_t kPieceCut = 4;

struct CounterPair {
    int32_t first = kNoValue;
    int32_t last = kNoValue;
};

struct StampPair {
    uint64_t first = kNoTimeStamp;
    uint64_t last = kNoTimeStamp;
};

class FragmentList;

struct STREAM_SEGMENT {
    STREAM_SEGMENT() { resetPesState(); }
    STREAM_SEGMENT(const STREAM_SEGMENT&) = delete;
    STREAM_SEGMENT& operator=(const STREAM_SEGMENT&) = delete;
    STREAM_SEGMENT(STREAM_SEGMENT&&) = default;
    STREAM_SEGMENT& operator=(STREAM_SEGMENT&&) = default;

    void resetPesState()
    {
        for (int slot = 0; slot < kPesSlots; ++slot)
            pesLength[slot] = leadingPesBytes[slot] = lastPesBytes[slot] = kNone32;
    }

    STREAM_SEGMENT* prev = nullptr;
    STREAM_SEGMENT* next = nullptr;
    // The list that holds the fragment, and its place in it: a later
    // fragment of the list has a larger label (FragmentList keeps them).
    const FragmentList* owner = nullptr;
    uint64_t listOrder = 0;
    // During a join pass, on a chain's last fragment: the chain's summary,
    // valid while `summaryGeneration` is the pass's (ChainSummaries).
    std::unique_ptr<STREAM_SEGMENT> chainSummary;
    uint64_t summaryGeneration = 0;
    uint64_t startLba = 0;   // first sector of the run
    uint64_t byteCount = 0;  // bytes from the start of startLba to the end of the run
    uint8_t chainEnd = 0;    // 1: last fragment of its chain
    uint8_t carried = 0;     // 1: a split part that starts with copies of the PAT and PMT
    // Why the chain is a piece of a recording that cannot be carved whole
    // (kPiece... bits): a gap lies behind this fragment (the last of its
    // chain) or before it (the first), the chain lost its head, or its end
    // was cut off.
    uint8_t piece = 0;
    // The class of the first packet that is not a null packet or a service
    // table (0: none yet): a recording opens with its PAT.
    uint8_t openingClass = 0;
    int32_t excluded = kNoValue;       // 1: the stream carries interactive graphics
    int32_t frameRateCode = kNoValue;  // video frame-rate code 1-4, 6, 7 from the PMT
    int64_t firstRecordingTime = 0;    // local time values of the first and last MDPM seen
    int64_t lastRecordingTime = 0;
    uint32_t firstAts = kNone32;
    uint32_t lastAts = kNone32;
    CounterPair counters[kCounterSlots];
    // Per counter slot (bit = slot): the slot's first packet carried no
    // payload, so its counter repeats the one before the fragment; the slot's
    // last packet repeated the counter of the packet before it (a duplicate,
    // which may occur once).
    uint16_t firstCounterRepeats = 0;
    uint16_t lastCounterRepeated = 0;
    // Per counter slot: the transport digest of the slot's first and last
    // packet with payload (kNone32: none). A repeated counter is a duplicate
    // only when the packet repeats the one before it byte for byte.
    uint32_t firstPacketDigest[kCounterSlots] = {kNone32, kNone32, kNone32, kNone32, kNone32, kNone32,
                                                 kNone32, kNone32, kNone32, kNone32, kNone32};
    uint32_t lastPacketDigest[kCounterSlots] = {kNone32, kNone32, kNone32, kNone32, kNone32, kNone32,
                                                kNone32, kNone32, kNone32, kNone32, kNone32};
    // The smallest and largest ATS step between consecutive packets seen:
    // a recorder muxing at a constant rate spaces its packets evenly (to
    // within one tick).
    uint32_t minAtsStep = kNone32;
    uint32_t maxAtsStep = 0;
    // The program clock against the arrival stamps: (PCR - ATS) modulo 2^30
    // of the first and last PCR, how many PCRs were seen (at most 2), and
    // the largest change between consecutive ones. A recorder stamps its
    // packets by the clock it sends, so the difference holds still within a
    // recording.
    uint32_t firstPcrOffset = kNone32;
    uint32_t lastPcrOffset = kNone32;
    uint8_t pcrsSeen = 0;
    uint32_t maxPcrDrift = 0;
    StampPair stamps[kStampSlots];  // DTS, else PTS, of each PES start (audio: PTS)
    // The largest step between two consecutive stamps of each stream: how
    // far apart its PES starts lie (one AC-3 frame per PES for a camcorder,
    // several for other muxers).
    uint32_t maxStampStep[kStampSlots] = {};
    // PES state per video and audio stream: PES_packet_length of the last PES
    // that started, payload bytes of the PES already running when the
    // fragment began, and payload bytes of the last PES so far.
    uint32_t pesLength[kPesSlots];
    uint32_t leadingPesBytes[kPesSlots];
    uint32_t lastPesBytes[kPesSlots];
    // Where the last packet that starts an I-picture begins (sector and byte
    // offset from that sector's start), the position it held before a merge
    // replaced it, and the pictures counted since.
    uint64_t gopLba = kNoLba;
    uint32_t gopOffset = 0;
    uint64_t prevGopLba = kNoLba;
    uint32_t prevGopOffset = kNone32;
    uint32_t picturesInGop = 0;
    int32_t lastPictureType = kNoValue;
    // Pictures before the first I-picture (all pictures when there is
    // none), and the pictures of the longest group that began and ended
    // inside: the group length the stream itself uses.
    uint32_t leadingPictures = 0;
    uint32_t longestGop = 0;
    std::unique_ptr<PacketCopy> patPacket;  // only on carried fragments
    std::unique_ptr<PacketCopy> pmtPacket;
    uint32_t leadingBytes = 0;  // bytes before the first whole packet
    uint8_t leadingData[kPartialPacketCapacity] = {};
    uint32_t trailingBytes = 0;  // bytes after the last whole packet
    uint8_t trailingData[kPartialPacketCapacity] = {};
};

// A new fragment of one block at `lba`, `blockBytes` long, holding `packet`
// as its first packet.
STREAM_SEGMENT* newFragment(uint64_t lba, uint64_t blockBytes, const uint8_t* packet);
// Applies one packet to a fragment: program map facts, ATS, continuity
// counter and time stamp.
void updateFragment(STREAM_SEGMENT& fragment, const uint8_t* packet);

// A digest of a packet's transport bytes (the arrival stamp left out): its
// header and both ends of its payload. Packets with equal digests are taken
// for one packet sent twice. Never kNone32.
uint32_t transportDigest(const uint8_t* packet);

// Notes a PCR offset (PCR - ATS modulo 2^30) of a fragment, after its others.
void notePcrOffset(STREAM_SEGMENT& fragment, uint32_t offset);
// The distance of two PCR offsets, either way round.
uint32_t pcrOffsetDistance(uint32_t a, uint32_t b);

// Widens a fragment's ATS spacing by one step; a whole multiple of an even
// spacing (skipped slots) leaves it as it is.
void noteAtsStep(STREAM_SEGMENT& fragment, uint32_t step);
// Whether `step` fits the constant packet spacing that `fragment` has shown:
// all its steps and `step` lie within one tick of each other.
bool fitsAtsSpacing(const STREAM_SEGMENT& fragment, uint32_t step);
// Whether `step` may follow the packets of a run: at its even spacing or a
// whole multiple of it (slots the muxer left empty), or, for a run whose
// steps vary, at least a tick and at most its largest step.
bool continuesRunSpacing(const STREAM_SEGMENT& run, uint32_t step);

// Whether `step` keeps the even spacing of a run: one packet at it, or a
// whole multiple of it (slots the muxer left empty). False for a run that
// shows no even spacing.
bool keepsEvenSpacing(const STREAM_SEGMENT& run, uint32_t step);

// The packet split between the end of `a` and the start of `b`, when their
// partial bytes add up to one packet.
bool assembleBoundaryPacket(const STREAM_SEGMENT& a, const STREAM_SEGMENT& b, uint8_t* packet);
// Class of the partial packet at the end of a fragment.
PACKET_CLASS trailingPacketClass(const STREAM_SEGMENT& fragment);

// The doubly linked list of fragments of one scan. It owns its fragments; a
// fragment taken out of it is owned by whoever took it.
class FragmentList {
public:
    FragmentList() = default;
    ~FragmentList();
    FragmentList(const FragmentList&) = delete;
    FragmentList& operator=(const FragmentList&) = delete;
    FragmentList(FragmentList&& other) noexcept;
    FragmentList& operator=(FragmentList&& other) noexcept;

    STREAM_SEGMENT* head() const { return head_; }
    STREAM_SEGMENT* tail() const { return tail_; }
    uint64_t count() const { return count_; }
    bool empty() const { return head_ == nullptr; }

    void append(STREAM_SEGMENT* fragment);
    // Whether `a` comes before `b`; both must be in this list.
    static bool before(const STREAM_SEGMENT* a, const STREAM_SEGMENT* b) { return a->listOrder < b->listOrder; }
    // Links `fragment` behind `after`, or at the head when `after` is null.
    void insertAfter(STREAM_SEGMENT* after, STREAM_SEGMENT* fragment);
    // Moves every fragment of `other` behind `after` (at the head when null),
    // in order, labelling them evenly in the room between the neighbours.
    void spliceAfter(STREAM_SEGMENT* after, FragmentList& other);
    // Unlinks a fragment; the caller owns it afterwards.
    void unlink(STREAM_SEGMENT* fragment);
    // Unlinks and frees a fragment.
    void erase(STREAM_SEGMENT* fragment);
    // Frees every fragment.
    void clear();

private:
    // Labels are spread this far apart when the list is labelled afresh.
    static constexpr uint64_t kOrderGap = 1ull << 32;
    void labelInserted(STREAM_SEGMENT* fragment);
    void relabel();

    STREAM_SEGMENT* head_ = nullptr;
    STREAM_SEGMENT* tail_ = nullptr;
    uint64_t count_ = 0;
};
