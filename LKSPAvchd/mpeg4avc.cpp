/*
 * Reads H.264 video packet by packet and fills the clip information with stream parameters, the
 * recording date and the entry point map. processVideoPacket finds the start codes and passes each
 * NAL unit to handleNal, which gathers parameter set and SEI bytes in nalBytes_ until a later unit
 * ends them; finishNal then unescapes and parses them. Flags for the current picture build up
 * meanwhile, and endPicture turns them into times and an entry point before clearing them. It has
 * to run before the next picture's first packet, and reset before another clip.
 */
#include "lkspavchd/mpeg4avc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "rbspbitreader.h"
#include "sourcepacket.h"
#include "transportpacket.h"

namespace {
constexpr size_t kPacketSize = kSourcePacketSize;
constexpr size_t kPesFixedHeader = 9;  // start code, stream id, length, flags, header data length
// A start code and its header byte take four bytes, so at most three of them can end a packet
// without the header byte.
constexpr size_t kCarrySize = 3;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr size_t kUserDataTagEnd = 20;  // 16-byte identifier, then a four-character tag

constexpr size_t kMaxCoarseEntries = 24576;
constexpr size_t kMaxFineEntries = 180000;

constexpr uint8_t kMdpmDateTag = 0x18;
constexpr uint8_t kMdpmTimeTag = 0x19;
constexpr size_t kMdpmEntrySize = 5;

// Profiles whose sequence parameter set carries chroma format, bit depths and
// scaling lists.
constexpr uint8_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118};
constexpr int64_t kMaxRefFramesInPocCycle = 255;

// The first 00 00 01 at or after `from` in `window` whose NAL header byte
// lies at or after `firstHeader`.
bool findStartCode(const uint8_t* window, size_t size, size_t from, size_t firstHeader, size_t& code)
{
    // The bound keeps the header byte inside the window. A four-byte start code 00 00 00 01 is
    // found at its second byte, so its first zero counts as part of the unit before it.
    for (size_t i = from; i + 3 < size; ++i) {
        if (window[i] != 0 || window[i + 1] != 0 || window[i + 2] != 1) continue;
        if (i + 3 < firstHeader) continue;
        code = i;
        return true;
    }
    return false;
}

// Reads payload bytes 16 to 19, so the caller has to check for kUserDataTagEnd bytes first.
bool tagIs(std::span<const uint8_t> payload, const char* tag) { return std::memcmp(payload.data() + 16, tag, 4) == 0; }

// Skips a scaling list of `size` entries (signed deltas, stopping at 0).
bool skipScalingList(RbspBitReader& reader, int size)
{
    int64_t last = 8;
    int64_t next = 8;
    for (int j = 0; j < size && next != 0; ++j) {
        int64_t delta = 0;
        if (!reader.readSe(delta)) return false;
        // The remainder of a negative number is negative in C++, hence the second step: last 8 and
        // delta -10 give -2, then 254. A result of 0 ends the list, with no further deltas stored
        // for it.
        next = ((last + delta) % 256 + 256) % 256;
        if (next != 0) last = next;
    }
    return true;
}

// The fields after pic_width_in_mbs_minus1 up to the VUI timing: the frame
// height, the scan, the sample aspect ratio and the frame rate. Fields that
// the parameter set does not hold (it ends, or has no VUI) stay 0.
void readSequenceFacts(RbspBitReader& reader, int64_t chromaFormat, SequenceFacts& facts)
{
    constexpr int kExtendedSar = 255;
    // Sample aspect ratios of aspect_ratio_idc 1 to 16.
    constexpr uint16_t kSar[17][2] = {{0, 0},   {1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33},
                                      {24, 11}, {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11},
                                      {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    const int64_t heightInMapUnits = reader.readUe();
    bool frameMbsOnly = false;
    if (heightInMapUnits < 0 || !reader.readFlag(frameMbsOnly)) return;
    bool flag = false;
    if (!frameMbsOnly && !reader.readFlag(flag)) return;  // mb_adaptive_frame_field_flag
    if (!reader.readFlag(flag)) return;                   // direct_8x8_inference_flag
    const uint32_t frameFactor = frameMbsOnly ? 1 : 2;
    // In a stream that is not frame-only a map unit spans two macroblock rows. For 1080-line
    // interlaced video the field is 33: 34 * 16 * 2 = 1088 rows.
    uint64_t height = static_cast<uint64_t>(heightInMapUnits + 1) * 16 * frameFactor;
    bool cropping = false;
    if (!reader.readFlag(cropping)) return;
    if (cropping) {
        int64_t crop[4];
        for (int64_t& value : crop)
            if ((value = reader.readUe()) < 0) return;
        // Only 4:2:0 (format 1) halves the chroma rows, and field coding doubles the unit again.
        // The 1088 rows above with a bottom crop of 2 lose 2 * 4 = 8 and become 1080. The left and
        // right crops are read just to get past them.
        const uint64_t cropUnitY = (chromaFormat == 1 ? 2 : 1) * frameFactor;
        const uint64_t cropped = static_cast<uint64_t>(crop[2] + crop[3]) * cropUnitY;
        // A crop that leaves no rows ends the reading before anything is stored, so the height
        // stays 0.
        if (cropped >= height) return;
        height -= cropped;
    }
    facts.height = static_cast<uint32_t>(std::min<uint64_t>(height, UINT32_MAX));
    facts.interlaced = !frameMbsOnly;

    bool vui = false;
    if (!reader.readFlag(vui) || !vui) return;
    bool aspectInfo = false;
    if (!reader.readFlag(aspectInfo)) return;
    if (aspectInfo) {
        const int64_t idc = reader.readBits(8);
        if (idc < 0) return;
        // The extended code carries the ratio as two explicit 16-bit numbers. Code 0 and the codes
        // from 17 to 254 leave the ratio at 0, which stands for unknown.
        if (idc == kExtendedSar) {
            const int64_t sarWidth = reader.readBits(16);
            const int64_t sarHeight = reader.readBits(16);
            if (sarWidth < 0 || sarHeight < 0) return;
            facts.sarWidth = static_cast<uint32_t>(sarWidth);
            facts.sarHeight = static_cast<uint32_t>(sarHeight);
        } else if (idc >= 1 && idc <= 16) {
            facts.sarWidth = kSar[idc][0];
            facts.sarHeight = kSar[idc][1];
        }
    }
    bool present = false;
    if (!reader.readFlag(present)) return;  // overscan_info_present_flag
    if (present && !reader.readFlag(flag)) return;
    if (!reader.readFlag(present)) return;  // video_signal_type_present_flag
    if (present) {
        if (reader.readBits(4) < 0) return;  // video_format, video_full_range_flag
        bool colour = false;
        if (!reader.readFlag(colour)) return;
        if (colour && reader.readBits(24) < 0) return;
    }
    if (!reader.readFlag(present)) return;  // chroma_loc_info_present_flag
    if (present && (reader.readUe() < 0 || reader.readUe() < 0)) return;
    bool timing = false;
    if (!reader.readFlag(timing) || !timing) return;
    const int64_t unitsInTick = reader.readBits(32);
    const int64_t timeScale = reader.readBits(32);
    // Both values are stored or neither, so a nonzero time scale comes with a nonzero divisor. In
    // H.264 a frame lasts two ticks: 60000 and 1001 mean 60000 / (2 * 1001), about 29.97 frames a
    // second.
    if (unitsInTick <= 0 || timeScale <= 0) return;
    facts.unitsInTick = static_cast<uint32_t>(unitsInTick);
    facts.timeScale = static_cast<uint32_t>(timeScale);
}

// Compares the coded width, without cropping; the four widths are all multiples of 16, so they
// match exactly. The result 0 makes parseSps refuse the parameter set.
uint8_t widthCodeOf(int64_t width)
{
    switch (width) {
    case 1920: return 1;
    case 1440: return 2;
    case 1280: return 3;
    case 720: return 4;
    default: return 0;
    }
}

// I_end_position_offset of an I-picture of `bytes` bytes.
uint8_t endPositionOffset(uint64_t bytes)
{
    // The first limit above the size picks the value: 131071 bytes give 1, exactly 0x20000
    // (131072) gives 2, and 0x140000 or more gives 7.
    constexpr uint64_t kLimits[] = {0x20000, 0x40000, 0x60000, 0x90000, 0xE0000, 0x140000};
    for (uint8_t i = 0; i < std::size(kLimits); ++i)
        if (bytes < kLimits[i]) return static_cast<uint8_t>(i + 1);
    return 7;
}
}  // namespace

// Clears the state of the whole clip as well as that of the picture. With spsParsed_ false, the
// next sequence parameter set is gathered and parsed again.
void Mpeg4Avc::reset()
{
    carryLength_ = 0;
    spsParsed_ = false;
    sequenceFacts_ = SequenceFacts();
    closedCaptions_ = false;
    userDataDone_ = false;
    collecting_ = false;
    truncated_ = false;
    nalBytes_.clear();
    firstIsIdr_ = false;
    splitAccessUnits_ = false;
    entryPointsOverflowed_ = false;
    firstITime_ = kNoVideoTime;
    firstOpenTime_ = kNoVideoTime;
    lastTime_ = kNoVideoTime;
    firstPacket_ = 0;
    lastPacket_ = 0;
    resetPicture();
    resetView();
}

// Clears what belongs to one picture. Without the reset of pictureTime_, a picture that has no
// time would inherit that of the one before.
void Mpeg4Avc::resetPicture()
{
    randomAccess_ = false;
    extraDelimiter_ = false;
    afterDelimiter_ = false;
    kindFromSlice_ = false;
    spsAfterDelimiter_ = false;
    idrSeen_ = false;
    pictureTime_ = kNoVideoTime;
    pictureKind_ = kPictureOther;
}

bool Mpeg4Avc::processVideoPacket(uint32_t packetNumber, const uint8_t* packet, size_t available, bool unitStart,
                                  ST_CLIP_INFORMATION_FILE& clip)
{
    if (available < kPacketSize) return false;
    const TransportPacket decoded = decodeTransportPacket(packet);
    // A packet without payload (a PCR in an adaptation field alone) holds
    // nothing of a picture.
    if (!decoded.hasPayload) return decoded.adaptationFieldValid && !unitStart;
    size_t start = decoded.payloadOffset;
    if (unitStart) {
        // The length of the remaining header is its byte 8, so the fixed nine bytes must fit
        // before it is read. That length may still point past the packet, which the next check
        // refuses.
        if (start + kPesFixedHeader > kPacketSize) return false;
        start += kPesFixedHeader + packet[start + 8];
    }
    if (start >= kPacketSize) return false;

    // The carried bytes of the previous packet, then this payload: a start
    // code may begin in the one and end in the other. A new PES starts a new
    // access unit, so nothing is carried into it.
    std::array<uint8_t, kCarrySize + kPacketSize> window{};
    const size_t carried = unitStart ? 0 : carryLength_;
    std::copy_n(startCodeCarry_, carried, window.begin());
    std::copy(packet + start, packet + kPacketSize, window.begin() + static_cast<ptrdiff_t>(carried));
    const size_t windowSize = carried + (kPacketSize - start);

    packet_ = packet;
    // A unit still being gathered goes on at this packet's payload, so appendNalBytes must not
    // copy the headers before it.
    segmentStart_ = start;
    lastPacket_ = packetNumber;
    bool awaitingDelimiter = unitStart;
    size_t from = 0;
    size_t code = 0;
    // A start code counts where its header byte is in this packet; one whose
    // header byte is in the next packet is found there through the carry.
    while (findStartCode(window.data(), windowSize, from, carried, code)) {
        const uint8_t type = window[code + 3] & 0x1F;
        // The position of the start code counted in this packet, which falls before `start` when
        // the code began in the carry. With start 8, three carried bytes and code 1 it is 6: two
        // bytes of the code came from the previous packet, and the header byte is at index 9.
        const ptrdiff_t codeBegin = static_cast<ptrdiff_t>(start + code) - static_cast<ptrdiff_t>(carried);
        const size_t typeIndex = static_cast<size_t>(codeBegin) + 3;
        if (awaitingDelimiter) {
            // The first NAL unit of a new PES must be a delimiter, and the byte after its header
            // must be in the same packet, because beginPicture takes the picture type from it.
            if (type != delimiterType() || typeIndex + 1 >= kPacketSize) return false;
            beginPicture(packet[typeIndex + 1]);
            firstPacket_ = packetNumber;
            afterDelimiter_ = true;
            awaitingDelimiter = false;
        } else if (!handleNal(type, codeBegin, typeIndex, clip)) {
            return false;
        }
        from = code + 4;
    }
    if (awaitingDelimiter) return false;
    // No further start code was found, so the rest of the packet is gathered. It may end with the
    // first bytes of the next start code, which finishNal takes off again.
    if (collecting_) appendNalBytes(segmentStart_, kPacketSize);

    // Limited to the payload, so that header bytes before `start` are not taken for video. A
    // packet without payload returns earlier and leaves the carry as it is.
    carryLength_ = std::min(kCarrySize, kPacketSize - start);
    std::copy(packet + kPacketSize - carryLength_, packet + kPacketSize, startCodeCarry_);
    packet_ = nullptr;
    return true;
}

bool Mpeg4Avc::handleNal(uint8_t type, ptrdiff_t codeBegin, size_t typeIndex, ST_CLIP_INFORMATION_FILE& clip)
{
    // Looks at the one unit that directly follows the delimiter. When the delimiter did not tell
    // the picture type, a parameter set here is just remembered, and the first slice decides below
    // whether the picture is a random access point.
    if (afterDelimiter_) {
        afterDelimiter_ = false;
        if (startsRandomAccess(type)) randomAccess_ = true;
        if (kindFromSlice_ && type == NalType::kSps) spsAfterDelimiter_ = true;
    }
    switch (type) {
    case NalType::kSliceNonIdr:
    case 2:
    case 3:
    case 4:
    case NalType::kSliceIdr:
        // The first slice settles the kind, and later slices leave it alone. An IDR slice is an
        // I-picture without a look at its header; a slice of another type whose header would begin
        // in the next packet counts as kPictureOther.
        if (kindFromSlice_) {
            kindFromSlice_ = false;
            const int kind = type == NalType::kSliceIdr || typeIndex + 1 >= kPacketSize
                                 ? (type == NalType::kSliceIdr ? kPictureI : kPictureOther)
                                 : sliceHeaderKind(packet_ + typeIndex + 1, kPacketSize - typeIndex - 1);
            pictureKind_ = static_cast<PictureKind>(kind);
            if (pictureKind_ == kPictureI && spsAfterDelimiter_) randomAccess_ = true;
        }
        if (!finishNal(NalType::kSei, codeBegin, clip)) return false;
        if (type == NalType::kSliceIdr) idrSeen_ = true;
        return true;
    case NalType::kSei:
        // SEI units can follow each other directly, so the one being gathered is parsed before its
        // buffer is reused.
        if (!finishNal(NalType::kSei, codeBegin, clip)) return false;
        if (gathersSei()) startGathering(NalType::kSei, typeIndex);
        return true;
    case NalType::kSps:
        // Once a parameter set has been accepted, later ones are not gathered, so the clip keeps
        // the facts of the first.
        if (!spsParsed_) startGathering(NalType::kSps, typeIndex);
        return true;
    case NalType::kPps: return finishNal(NalType::kSps, codeBegin, clip);
    default:
        if (type == delimiterType()) {
            // A second delimiter within one PES; endPicture uses it to recognise streams that
            // split their access units.
            extraDelimiter_ = true;
            return true;
        }
        return handleViewNal(type, codeBegin, typeIndex, clip);
    }
}

bool Mpeg4Avc::handleViewNal(uint8_t, ptrdiff_t, size_t, ST_CLIP_INFORMATION_FILE&) { return true; }

void Mpeg4Avc::beginPicture(uint8_t pictureTypeByte)
{
    // The picture type is in the top three bits: 0x10 gives 0 and 0x50 gives 2. Values above
    // kPictureIPB leave the decision to the first slice in handleNal.
    const uint8_t primaryPicType = pictureTypeByte >> 5;
    pictureKind_ = primaryPicType <= kPictureIPB ? static_cast<PictureKind>(primaryPicType) : kPictureOther;
    kindFromSlice_ = pictureKind_ == kPictureOther;
}

bool Mpeg4Avc::startsRandomAccess(uint8_t type) const { return pictureKind_ == kPictureI && type == NalType::kSps; }

void Mpeg4Avc::startGathering(uint8_t type, size_t typeIndex)
{
    collecting_ = true;
    truncated_ = false;
    nalType_ = type;
    nalBytes_.clear();
    // Starts after the header byte, so that index 0 of the gathered bytes is the unit's first
    // content byte, as parseSps expects. If the header ended the packet, nothing is added until
    // the next one sets a new start.
    segmentStart_ = typeIndex + 1;
}

void Mpeg4Avc::appendNalBytes(size_t from, size_t to)
{
    if (to <= from) return;
    const size_t room = kMaxGatheredBytes - nalBytes_.size();
    const size_t count = std::min(to - from, room);
    // The unit keeps its first kMaxGatheredBytes bytes and the rest is dropped. finishNal must
    // know this: the start code bytes it would cut from the end may not have been stored.
    if (count < to - from) truncated_ = true;
    nalBytes_.insert(nalBytes_.end(), packet_ + from, packet_ + from + count);
    segmentStart_ = to;
}

bool Mpeg4Avc::finishNal(uint8_t type, ptrdiff_t codeBegin, ST_CLIP_INFORMATION_FILE& clip)
{
    if (!gathering(type)) return true;
    const ptrdiff_t segment = static_cast<ptrdiff_t>(segmentStart_);
    if (codeBegin >= segment) {
        appendNalBytes(segmentStart_, static_cast<size_t>(codeBegin));
    } else if (!truncated_) {
        // The start code began in the bytes gathered from the previous
        // packet: they are not part of this NAL unit.
        const size_t overlap = static_cast<size_t>(segment - codeBegin);
        nalBytes_.resize(nalBytes_.size() - std::min(overlap, nalBytes_.size()));
    }
    collecting_ = false;
    // Done on the whole unit, because an escape sequence 00 00 03 can itself lie across two
    // packets.
    const std::vector<uint8_t> rbsp = removeEmulationPrevention(nalBytes_);
    nalBytes_.clear();
    return completeNal(type, rbsp, clip);
}

// Only a bad parameter set gives false, which makes processVideoPacket refuse the packet; SEI that
// cannot be used is passed over.
bool Mpeg4Avc::completeNal(uint8_t type, std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip)
{
    if (type == NalType::kSps) return parseSps(rbsp, clip);
    if (type == NalType::kSei) dispatchSei(rbsp, 0, clip);
    return true;
}

bool Mpeg4Avc::parseSps(std::span<const uint8_t> rbsp, ST_CLIP_INFORMATION_FILE& clip)
{
    if (rbsp.size() < 3) return false;
    const uint8_t profile = rbsp[0];
    clip.extension.profileIdc.value = profile;
    clip.extension.constraintSet0.set((rbsp[1] >> 7) & 1);
    clip.extension.constraintSet1.set((rbsp[1] >> 6) & 1);
    clip.extension.constraintSet2.set((rbsp[1] >> 5) & 1);
    clip.extension.constraintSet3.set((rbsp[1] >> 4) & 1);
    clip.extension.levelIdc.value = rbsp[2];

    RbspBitReader reader(rbsp, 3);
    bool flag = false;
    // Profiles outside kHighProfiles do not carry the field, and 4:2:0 is implied for them.
    int64_t chromaFormat = 1;
    if (reader.readUe() < 0) return false;  // seq_parameter_set_id
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
        chromaFormat = reader.readUe();
        if (chromaFormat < 0) return false;
        if (chromaFormat == 3 && !reader.readFlag(flag)) return false;  // separate_colour_plane_flag
        if (reader.readUe() < 0 || reader.readUe() < 0) return false;   // bit depths
        if (!reader.readFlag(flag)) return false;                       // qpprime_y_zero_transform_bypass_flag
        bool scalingMatrix = false;
        if (!reader.readFlag(scalingMatrix)) return false;
        if (scalingMatrix) {
            // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; 4:4:4 video has
            // six of the latter instead of two.
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                bool present = false;
                if (!reader.readFlag(present)) return false;
                if (present && !skipScalingList(reader, i < 6 ? 16 : 64)) return false;
            }
        }
    }
    if (reader.readUe() < 0) return false;  // log2_max_frame_num_minus4
    const int64_t pocType = reader.readUe();
    if (pocType < 0) return false;
    // Type 0 has one more field, type 1 the offsets below, and other types add nothing. Each has
    // to be read exactly, or the width would be taken from the wrong bits.
    if (pocType == 0) {
        if (reader.readUe() < 0) return false;
    } else if (pocType == 1) {
        int64_t offset = 0;
        if (!reader.readFlag(flag) || !reader.readSe(offset) || !reader.readSe(offset)) return false;
        const int64_t cycle = reader.readUe();
        if (cycle < 0 || cycle > kMaxRefFramesInPocCycle) return false;
        for (int64_t i = 0; i < cycle; ++i)
            if (!reader.readSe(offset)) return false;
    }
    if (reader.readUe() < 0) return false;     // max_num_ref_frames
    if (!reader.readFlag(flag)) return false;  // gaps_in_frame_num_value_allowed_flag
    const int64_t widthInMacroblocks = reader.readUe();
    if (widthInMacroblocks < 0) return false;
    // The field holds the number of macroblocks less one: 119 gives 120 * 16 = 1920 and code 1. A
    // width without a code refuses the set, and spsParsed_ stays false so that a later one is
    // tried.
    const uint8_t widthCode = widthCodeOf((widthInMacroblocks + 1) * 16);
    if (widthCode == 0) return false;
    clip.extension.widthCode.value = widthCode;
    spsParsed_ = true;
    sequenceFacts_ = SequenceFacts();
    sequenceFacts_.width = static_cast<uint32_t>((widthInMacroblocks + 1) * 16);
    // Its result is optional: a set that ends early is still accepted, since the width is already
    // known.
    readSequenceFacts(reader, chromaFormat, sequenceFacts_);
    return true;
}

void Mpeg4Avc::dispatchSei(std::span<const uint8_t> rbsp, size_t offset, ST_CLIP_INFORMATION_FILE& clip)
{
    // payloadType and payloadSize are each a run of 0xFF bytes (255 each)
    // and a last byte.
    size_t at = offset;
    uint64_t values[2] = {0, 0};
    for (uint64_t& value : values) {
        // The bytes FF 2D, for example, make 255 + 45 = 300.
        while (at < rbsp.size() && rbsp[at] == 0xFF) {
            value += 255;
            ++at;
        }
        if (at >= rbsp.size()) return;
        value += rbsp[at++];
    }
    if (values[0] != kUserDataUnregistered) return;
    // A unit cut short in gathering can announce more bytes than it holds, so the size is limited
    // to what is there.
    const size_t size = static_cast<size_t>(std::min<uint64_t>(values[1], rbsp.size() - at));
    handleUserData(rbsp.subspan(at, size), clip);
}

void Mpeg4Avc::handleUserData(std::span<const uint8_t> payload, ST_CLIP_INFORMATION_FILE& clip)
{
    if (payload.size() < kUserDataTagEnd) return;
    if (tagIs(payload, "GA94")) {
        closedCaptions_ = true;
        return;
    }
    // A payload that ends with the tag has no count byte to read. Once a full date and time are
    // stored, later records are ignored.
    if (!tagIs(payload, "MDPM") || userDataDone_ || payload.size() == kUserDataTagEnd) return;

    // A count, then entries of a tag and four data bytes.
    const size_t count = payload[kUserDataTagEnd];
    std::array<uint8_t, 7> date{};
    bool haveDate = false;
    bool haveTime = false;
    size_t at = kUserDataTagEnd + 1;
    for (size_t entry = 0; entry < count && at + kMdpmEntrySize <= payload.size(); ++entry, at += kMdpmEntrySize) {
        if (payload[at] == kMdpmDateTag) {
            // The first data byte of the date entry is skipped; the other three fill date[0] to
            // date[2], and the four of the time entry fill date[3] to date[6]. The time entry ends
            // the search, so the date has to come before it.
            std::copy_n(payload.begin() + static_cast<ptrdiff_t>(at + 2), 3, date.begin());
            haveDate = true;
        } else if (payload[at] == kMdpmTimeTag) {
            std::copy_n(payload.begin() + static_cast<ptrdiff_t>(at + 1), 4, date.begin() + 3);
            haveTime = true;
            break;
        }
    }
    // Half a record stores nothing and leaves userDataDone_ false, so a later one can still supply
    // the date.
    if (!haveDate || !haveTime) return;
    clip.recordingDate = date;
    userDataDone_ = true;
}

// Ends a unit that no start code follows. Passing segmentStart_ as the code position makes
// finishNal neither add nor cut bytes. It has to come before endPicture, which discards gathered
// bytes.
bool Mpeg4Avc::completeGathering(ST_CLIP_INFORMATION_FILE& clip)
{
    return !collecting_ || finishNal(nalType_, static_cast<ptrdiff_t>(segmentStart_), clip);
}

void Mpeg4Avc::endPicture(ST_CLIP_INFORMATION_FILE& clip)
{
    closePicture(clip);
    if (pictureKind_ == entryPointKind()) {
        // A first I-picture without a time leaves firstITime_ unset, so the next one is tried.
        if (firstITime_ == kNoVideoTime) {
            firstITime_ = pictureTime_;
            firstIsIdr_ = idrSeen_;
            // The first I-picture's PES holds a second delimiter: from now on
            // only such PES are whole pictures.
            if (extraDelimiter_) splitAccessUnits_ = true;
        }
        addEntryPoint(clip);
    }
    if (pictureKind_ == kPictureIPB && tracksOpenPictures() && firstOpenTime_ == kNoVideoTime)
        firstOpenTime_ = pictureTime_;
    // Pictures arrive in decoding order, where a B-picture can have an earlier time than the one
    // before it, so the maximum is kept.
    if (pictureTime_ != kNoVideoTime && !excludedBySplitUnits())
        lastTime_ = lastTime_ == kNoVideoTime ? pictureTime_ : std::max(lastTime_, pictureTime_);
    resetPicture();
    collecting_ = false;
    truncated_ = false;
    nalBytes_.clear();
}

void Mpeg4Avc::addEntryPoint(ST_CLIP_INFORMATION_FILE& clip)
{
    if (pictureTime_ == kNoVideoTime || !randomAccess_ || excludedBySplitUnits()) return;
    EpMap& map = entryPointMap(clip);
    // The coarse part counts steps of 2^19 ticks, the fine part steps of 512, and they overlap in
    // bit 19. Time 900000 gives coarse 1 and fine 1757.
    const uint16_t ptsCoarse = static_cast<uint16_t>((pictureTime_ >> 19) & 0x3FFF);
    const uint16_t ptsFine = static_cast<uint16_t>((pictureTime_ >> 9) & 0x7FF);
    // Two pictures within the same 512-tick step would have the same fine time; the first one is
    // kept.
    if (!map.fine.empty() && map.fine.back().ptsFine.value == ptsFine) return;
    if (lastPacket_ < firstPacket_) return;

    const uint32_t spnFine = firstPacket_ & 0x1FFFF;
    // Within one coarse entry both fine values must rise, so a new one starts when either does
    // not: packet 131000 has fine number 131000, but packet 131080 wraps to 8. Testing for an
    // empty map first protects the back() calls.
    const bool newCoarse =
        map.coarse.empty() || ptsFine <= map.fine.back().ptsFine.value || spnFine <= map.fine.back().spnFine.value;
    // A full map drops the entry before either list is changed, so the two stay consistent, and
    // the flag records the loss.
    if (map.fine.size() >= kMaxFineEntries || (newCoarse && map.coarse.size() >= kMaxCoarseEntries)) {
        entryPointsOverflowed_ = true;
        return;
    }

    EpFineEntry fine;
    fine.iEndOffset.set(endPositionOffset((static_cast<uint64_t>(lastPacket_) - firstPacket_ + 1) * kPacketSize));
    fine.ptsFine.value = ptsFine;
    fine.spnFine.value = spnFine;
    map.fine.push_back(fine);
    if (newCoarse) {
        EpCoarseEntry coarse;
        // The index of the fine entry just added, so the coarse entry has to be made after it.
        coarse.refToFine.value = static_cast<uint32_t>(map.fine.size() - 1);
        coarse.ptsCoarse.value = ptsCoarse;
        coarse.spnCoarse.value = firstPacket_;
        map.coarse.push_back(coarse);
    }
}
