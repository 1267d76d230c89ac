/*
 * Serialises a clip record into a clip information image: a 40-byte header of tag and addresses,
 * then the blocks those addresses point to. Each block is built in a buffer of its own, because
 * the header needs the sizes of the blocks before any of them is appended. A block reserves a
 * length field, writes its fields bit by bit and then closes the length, checking values against
 * their allowed ranges on the way. Separate queries classify the clip's video by frame-rate code
 * and format.
 */
#include "lkspavchd/stclipinformationfile.h"

#include "extensiondata.h"
#include "fieldrangecheck.h"
#include "lkspcommon/lkexception.h"

using namespace stclipinformationfile_error;

namespace {
constexpr uint32_t kHeaderSize = 40;
constexpr uint32_t kClipMarkSize = 4;
// Nine is also the most that one play item may list in the playlist writer: 1 video, 4 audio, 2
// presentation graphics and 2 interactive graphics streams.
constexpr size_t kMaxStreams = 9;
// The two entry limits fit the fields that hold the counts: 24576 is below 65536 for 16 bits, and
// 180000 is below 262144 for 18 bits.
constexpr size_t kMaxCoarseEntries = 24576;
constexpr size_t kMaxFineEntries = 180000;
constexpr uint16_t kPrimaryVideoPid = 0x1011;
constexpr uint16_t kDependentVideoPid = 0x1012;

constexpr FieldRangeCheck kRange{kSource};

// Must agree with padToEven: this computes the addresses and that one writes the filler, so a
// change to one alone puts the header addresses off the blocks.
uint64_t roundUpToEven(uint64_t value) { return value + (value & 1); }

// A zero byte after a block of odd size, so that the next one starts at an
// even address.
void padToEven(DatabaseOutput& out, size_t blockSize)
{
    if (blockSize & 1) out.putBits(8, 0);
}

// Two zero bytes when the part written so far is not a multiple of 4 bytes.
void padToFour(DatabaseOutput& out)
{
    // The size has to be even at this point: two bytes take 38 to 40, but they could not align an
    // odd count.
    if (out.byteCount() % 4 != 0) out.putBits(16, 0);
}

std::vector<uint8_t> clipInfoBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(16);
    out.putBits(8, 1);  // clip stream type
    out << clip.applicationType;
    out.skip(31);
    out.putBits(1, 0);  // no ATC delta
    out << clip.tsRecordingRate << clip.sourcePacketCount;
    out.skip(1024);
    // The 30 bytes are the next four writes, 1 + 4 + 9 + 16. No reserved length tracks them, so
    // the number has to follow any change to those fields.
    out.putBits(16, 30);  // type information length, a plain number
    out.putBits(8, 0x80);
    out << clip.formatIdentifier;
    out.skip(72);   // network information
    out.skip(128);  // stream format name
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> sequenceInfoBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(15);
    out.putBits(1, 1);   // one ATC sequence
    out.putBits(32, 0);  // starting at packet 0
    out.putBits(8, 1);   // one STC sequence
    out.skip(8);
    out.putBits(16, 0x1001);  // PCR PID
    out.putBits(32, 0);
    out << clip.presentationStartTime << clip.presentationEndTime;
    out.closeLength();
    return out.getBuffer();
}

// Writes one length-prefixed record whose layout depends on the coding type. A type outside the
// five handled here is refused; the dependent view's type is one of those and is written by
// clexPartR instead.
void writeStreamCodingBlock(DatabaseOutput& out, const StreamCodingInfo& coding)
{
    const uint8_t type = coding.codingType.toU8();
    out.reserveLength(8);
    out << coding.codingType;
    if (type == CodingType::kH264) {
        if (coding.videoFormat.toU8() < 1 || coding.videoFormat.toU8() > 6) kRange.fail(kLineVideoFormat);
        if (!FieldRangeCheck::oneOf(coding.frameRate.toU8(), {1, 2, 3, 4, 6, 7})) kRange.fail(kLineVideoRate);
        if (!FieldRangeCheck::oneOf(coding.aspectRatio.toU8(), {2, 3})) kRange.fail(kLineVideoAspect);
        out << coding.videoFormat << coding.frameRate << coding.aspectRatio;
        out.skip(2);
        out << coding.ccFlag;
        out.skip(17 + 128);
    } else if (type == CodingType::kLpcm || type == CodingType::kAc3) {
        if (!FieldRangeCheck::oneOf(coding.audioPresentation.toU8(), {1, 3, 6})) kRange.fail(kLineAudioPresentation);
        if (!FieldRangeCheck::oneOf(coding.samplingFrequency.toU8(), {1, 4, 5})) kRange.fail(kLineAudioFrequency);
        out << coding.audioPresentation << coding.samplingFrequency;
        out.putText("und");
        out.skip(128);
    } else if (type == CodingType::kPresentationGraphics || type == CodingType::kInteractiveGraphics) {
        out.putText("und");
        // Graphics carry no format codes, so the reserved tail is longer than for audio: 24 + 136
        // = 160 bits, 20 bytes after the coding type.
        out.skip(136);
    } else {
        kRange.fail(kLineCodingType);
    }
    out.closeLength();
}

std::vector<uint8_t> programInfoBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(15);
    out.putBits(1, 1);        // one program sequence
    out.putBits(32, 0);       // starting at packet 0
    out.putBits(16, 0x0100);  // program map PID
    if (clip.streams.empty() || clip.streams.size() > kMaxStreams) kRange.fail(kLineStreamCount);
    out.putBits(8, clip.streams.size());
    out.skip(8);
    for (const StreamEntry& stream : clip.streams) {
        out << stream.pid;
        writeStreamCodingBlock(out, stream.codingInfo);
    }
    out.closeLength();
    return out.getBuffer();
}

// The EP map of one video stream. The entries keep the widths they carry.
void writeEpMap(DatabaseOutput& out, const EpMap& map)
{
    const size_t coarseCount = map.coarse.size();
    const size_t fineCount = map.fine.size();
    out.skip(8);
    out.putBits(8, 1);  // one stream
    // A zero PID is written as 0x1011. That also applies to a map passed in by clexPartS, so a map
    // of another stream must carry its own PID.
    out.putBits(16, map.pid.value != 0 ? map.pid.value : kPrimaryVideoPid);
    out.skip(10);
    out.putBits(4, 1);  // EP stream type
    if (coarseCount == 0 || coarseCount > kMaxCoarseEntries) kRange.fail(kLineCoarseCount);
    out.putBits(16, coarseCount);
    if (fineCount == 0 || fineCount > kMaxFineEntries) kRange.fail(kLineFineCount);
    out.putBits(18, fineCount);
    // The 14 bytes end with this field: 1 + 1 + 2 bytes, then 10 + 4 + 16 + 18 bits, which make 6
    // bytes, then these 4.
    out.putBits(32, 14);                   // entry table: 14 bytes from the map's start
    // This field takes 4 bytes and each coarse entry 8, so three coarse entries give 4 + 24 = 28.
    // The three fields of a coarse entry must therefore add up to 64 bits.
    out.putBits(32, 4 + 8 * coarseCount);  // fine table: counted from this field
    for (const EpCoarseEntry& entry : map.coarse) out << entry.refToFine << entry.ptsCoarse << entry.spnCoarse;
    for (const EpFineEntry& entry : map.fine) {
        if (entry.iEndOffset.toU8() == 0) kRange.fail(kLineIEndOffset);
        out.putBits(1, 0);  // no angle change
        out << entry.iEndOffset << entry.ptsFine << entry.spnFine;
    }
}

std::vector<uint8_t> cpiBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(12);
    out.putBits(4, 1);  // CPI type: EP map
    writeEpMap(out, clip.epMap);
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> clexPartP()
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.putBits(16, 0x0108);
    out.putBits(16, 0xA000);
    out.closeLength();
    return out.getBuffer();
}

std::vector<uint8_t> clexPartQ(const ClipExtension& extension)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(8);
    out.putBits(8, 1);
    out.putBits(8, 1);
    out.skip(8);
    out.putBits(16, kPrimaryVideoPid);
    // This 8-bit length nests inside the 32-bit one: the first closeLength below ends the coding
    // values, the second the whole part.
    out.reserveLength(8);
    out.putBits(8, CodingType::kH264);
    if (extension.widthCode.value < 1 || extension.widthCode.value > 4) kRange.fail(kLineWidthCode);
    out << extension.widthCode << extension.profileIdc;
    out << extension.constraintSet0 << extension.constraintSet1 << extension.constraintSet2 << extension.constraintSet3;
    out.skip(4);
    out << extension.levelIdc;
    out.skip(48);
    out.closeLength();
    out.closeLength();
    return out.getBuffer();
}

// The coding values of the dependent view.
std::vector<uint8_t> clexPartR(const MvcStream& mvc)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(15);
    out.putBits(1, 1);
    out.putBits(32, 0);
    out.putBits(16, 0x0100);
    out.putBits(8, 1);
    out.skip(8);
    out.putBits(16, kDependentVideoPid);
    out.reserveLength(8);
    out.putBits(8, CodingType::kMvcDependent);
    if (!FieldRangeCheck::oneOf(mvc.videoFormat.toU8(), {4, 5, 6})) kRange.fail(kLineMvcFormat);
    if (!FieldRangeCheck::oneOf(mvc.frameRate.toU8(), {1, 3, 4, 6, 7})) kRange.fail(kLineMvcRate);
    if (mvc.aspectRatio.toU8() != 3) kRange.fail(kLineMvcAspect);
    out << mvc.videoFormat << mvc.frameRate << mvc.aspectRatio;
    out.skip(2);
    out.putBits(1, 0);
    out.skip(17 + 128);
    out.closeLength();
    padToFour(out);
    out.closeLength();
    return out.getBuffer();
}

// The entry points of the dependent view.
std::vector<uint8_t> clexPartS(const EpMap& map)
{
    DatabaseOutput out;
    out.reserveLength(32);
    out.skip(12);
    out.putBits(4, 1);
    writeEpMap(out, map);
    padToFour(out);
    out.closeLength();
    return out.getBuffer();
}

// Uses just the first entry of mvcStreams and of dependentEpMaps. When a list is empty its part is
// passed to makerBlock as a null pointer, which keeps a part left out distinct from one that is
// present.
std::vector<uint8_t> clexBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    const std::vector<uint8_t> p = clexPartP();
    const std::vector<uint8_t> q = clexPartQ(clip.extension);
    std::vector<uint8_t> r, s;
    if (!clip.mvcStreams.empty()) r = clexPartR(clip.mvcStreams.front());
    if (!clip.dependentEpMaps.empty()) s = clexPartS(clip.dependentEpMaps.front());
    return makerBlock("CLEX", p, q, clip.mvcStreams.empty() ? nullptr : &r,
                      clip.dependentEpMaps.empty() ? nullptr : &s);
}

std::vector<uint8_t> extensionDataBlock(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    writeExtensionData(out, clip.extension.extensionId.value, clexBlock(clip));
    return out.getBuffer();
}
}  // namespace

FRAME_RATE_FAMILY frameRateFamily(uint8_t rateCode)
{
    switch (rateCode) {
    case FrameRate::k23_976:
    case FrameRate::k29_97:
    case FrameRate::k59_94: return FAMILY_NTSC;
    case FrameRate::k25:
    case FrameRate::k50: return FAMILY_PAL;
    default: return FAMILY_NONE;
    }
}

uint8_t ST_CLIP_INFORMATION_FILE::getVideoRateCode() const
{
    for (const StreamEntry& stream : streams)
        if (stream.codingInfo.codingType.toU8() == CodingType::kH264) return stream.codingInfo.frameRate.toU8();
    return 0;
}

// The first H.264 stream decides and later ones are not looked at. Format 6 at the 23.976 rate
// gives false, since only 50 and 59.94 count.
bool ST_CLIP_INFORMATION_FILE::isProgressive1080() const
{
    for (const StreamEntry& stream : streams) {
        if (stream.codingInfo.codingType.toU8() != CodingType::kH264) continue;
        const uint8_t rate = stream.codingInfo.frameRate.toU8();
        return stream.codingInfo.videoFormat.toU8() == 6 && (rate == FrameRate::k50 || rate == FrameRate::k59_94);
    }
    return false;
}

void writeClipInformationFile(DatabaseOutput& out, const ST_CLIP_INFORMATION_FILE& clip)
{
    out.putText("HDMV");
    out.putText("0100");
    const std::vector<uint8_t> clipInfo = clipInfoBlock(clip);
    const std::vector<uint8_t> sequenceInfo = sequenceInfoBlock(clip);
    const std::vector<uint8_t> programInfo = programInfoBlock(clip);
    const std::vector<uint8_t> cpi = cpiBlock(clip);
    const std::vector<uint8_t> extensionData = extensionDataBlock(clip);

    // Each address is the end of the block before it, rounded up. A first block of 61 bytes ends
    // at 40 + 61 = 101, so the next starts at 102 and one zero byte fills the gap.
    const uint64_t sequenceStart = roundUpToEven(kHeaderSize + clipInfo.size());
    const uint64_t programStart = roundUpToEven(sequenceStart + sequenceInfo.size());
    const uint64_t cpiStart = roundUpToEven(programStart + programInfo.size());
    const uint64_t clipMarkStart = roundUpToEven(cpiStart + cpi.size());
    const uint64_t extensionStart = roundUpToEven(clipMarkStart + kClipMarkSize);
    for (uint64_t address : {sequenceStart, programStart, cpiStart, clipMarkStart, extensionStart})
        out.putBits(32, address);
    // Completes the 40 bytes of kHeaderSize: 8 of text, 20 of addresses and these 12.
    out.skip(96);

    // The order must be that of the addresses above; a block moved here alone would leave them
    // pointing at the wrong data.
    for (const std::vector<uint8_t>* block : {&clipInfo, &sequenceInfo, &programInfo, &cpi}) {
        out.append(*block);
        padToEven(out, block->size());
    }
    out.putBits(32, 0);  // ClipMark: empty
    padToEven(out, kClipMarkSize);
    out.append(extensionData);
}

std::vector<uint8_t> clipInformationFileImage(const ST_CLIP_INFORMATION_FILE& clip)
{
    DatabaseOutput out;
    writeClipInformationFile(out, clip);
    return out.getBuffer();
}
