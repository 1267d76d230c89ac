#include "lkspavchd/databaseelement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lkspcommon/fieldview.h"
#include "lkspcommon/fileio.h"
#include "lkspcommon/handlemanager.h"
#include "transportpacket.h"

namespace {
constexpr size_t kPacketSize = kSourcePacketSize;
constexpr size_t kBlockPackets = 1024;  // packets read at a time
constexpr uint32_t kAtsMask = kTransportAtsMask;
constexpr uint32_t kNoAts = UINT32_MAX;
// Bytes of a transport packet times the 27 MHz arrival clock: the recording
// rate is this over the ticks between two packets.
constexpr uint64_t kRateNumerator = 188ull * 27'000'000ull;
constexpr uint64_t kRateStep = 10'000;

constexpr uint16_t kPidProgramMap = 0x0100;
constexpr uint16_t kPidPrimaryVideo = 0x1011;
constexpr uint16_t kPidDependentVideo = 0x1012;
constexpr uint16_t kPidNull = 0x1FFF;
constexpr uint8_t kProgramMapTable = 0x02;
constexpr size_t kSectionHeaderSize = 12;  // up to and with program_info_length
constexpr size_t kSectionTrailer = 13;     // the header after section_length and the CRC

constexpr size_t kMaxStreams = 9;
constexpr size_t kMaxCoarseEntries = 24576;
constexpr size_t kMaxFineEntries = 180000;

bool isInteractiveGraphicsPid(uint16_t pid) { return pid == 0x1400 || pid == 0x1401; }

bool isListedPid(uint16_t pid)
{
    return pid == kPidPrimaryVideo || pid == kPidDependentVideo || (pid >= 0x1100 && pid <= 0x1103) || pid == 0x1200 ||
           pid == 0x1201 || isInteractiveGraphicsPid(pid);
}

bool isListedType(uint8_t type)
{
    return type == CodingType::kH264 || type == CodingType::kMvcDependent || type == CodingType::kLpcm ||
           type == CodingType::kAc3 || type == CodingType::kPresentationGraphics ||
           type == CodingType::kInteractiveGraphics;
}

bool isAudioPid(uint16_t pid) { return pid >= 0x1100 && pid <= 0x1103; }

// The coding values the clip information file needs of a stream whose
// program map entry did not give them (they are then completed from the
// stream itself): the video format and frame rate of H.264 video, the
// presentation and sampling frequency of AC-3 audio.
bool codingComplete(const StreamCodingInfo& coding)
{
    switch (coding.codingType.toU8()) {
    case CodingType::kH264:
        return coding.videoFormat.toU8() != 0 && coding.frameRate.toU8() != 0 && coding.aspectRatio.toU8() != 0;
    case CodingType::kAc3:
    case CodingType::kLpcm: return coding.audioPresentation.toU8() != 0 && coding.samplingFrequency.toU8() != 0;
    default: return true;
    }
}

// Presentation type of an AC-3 audio coding mode (acmod), as the AC-3
// descriptor's channel codes map: 1+1 and 2/0 stereo, 1/0 mono, the others
// multichannel.
uint8_t presentationOfAcmod(uint8_t acmod)
{
    if (acmod == 1) return 1;
    if (acmod == 0 || acmod == 2) return 3;
    return 6;
}

// Fills the coding values of an AC-3 stream from the first syncframe that
// starts in a PES-starting packet: syncword 0B 77, crc1, fscod and
// frmsizecod, bsid and bsmod, then acmod. Only 48 kHz (fscod 0) AC-3
// (bsid 10 and below) is taken; false when the packet holds no such frame.
bool readAc3Syncframe(const uint8_t* packet, size_t payload, StreamCodingInfo& coding)
{
    constexpr size_t kSyncframeHeader = 7;
    if (payload + 9 > kPacketSize) return false;
    const size_t frame = payload + 9 + packet[payload + 8];
    for (size_t at = frame; at + kSyncframeHeader <= kPacketSize; ++at) {
        if (packet[at] != 0x0B || packet[at + 1] != 0x77) continue;
        const uint8_t fscod = packet[at + 4] >> 6;
        const uint8_t bsid = packet[at + 5] >> 3;
        if (fscod != 0 || bsid > 10) return false;
        coding.audioPresentation.set(presentationOfAcmod(packet[at + 6] >> 5));
        coding.samplingFrequency.set(1);  // 48 kHz
        return true;
    }
    return false;
}

// Fills the coding values of an LPCM stream from the 4-byte audio header
// that opens the payload of each of its PES packets: the payload size, then
// channel_assignment and sampling_frequency, then bits_per_sample. False when
// the header is not in the packet or names a layout a clip cannot list.
bool readLpcmHeader(const uint8_t* packet, size_t payload, StreamCodingInfo& coding)
{
    constexpr size_t kAudioHeader = 4;
    if (payload + 9 > kPacketSize) return false;
    const size_t header = payload + 9 + packet[payload + 8];
    if (header + kAudioHeader > kPacketSize) return false;
    const uint8_t channels = packet[header + 2] >> 4;
    const uint8_t frequency = packet[header + 2] & 0x0F;
    uint8_t presentation = 0;
    if (channels == 1)
        presentation = 1;  // mono
    else if (channels == 3)
        presentation = 3;  // stereo
    else if (channels >= 4 && channels <= 11)
        presentation = 6;  // multichannel
    if (presentation == 0 || (frequency != 1 && frequency != 4 && frequency != 5)) return false;
    coding.audioPresentation.set(presentation);
    coding.samplingFrequency.set(frequency);
    return true;
}

// The video format, frame rate and aspect ratio of H.264 video from its
// sequence parameter set. Format and rate replace the registration
// descriptor's; the aspect ratio only fills a gap (a parameter set without
// a sample aspect ratio does not tell it); what it does not say stays.
void completeVideoCoding(const SequenceFacts& facts, StreamCodingInfo& coding)
{
    struct Rate {
        uint64_t num, den;
        uint8_t code;
    };
    static constexpr Rate kRates[] = {{24000, 1001, 1}, {24, 1, 2}, {25, 1, 3},
                                      {30000, 1001, 4}, {50, 1, 6}, {60000, 1001, 7}};
    uint8_t format = 0;
    switch (facts.height) {
    case 1080: format = facts.interlaced ? 4 : 6; break;
    case 720: format = facts.interlaced ? 0 : 5; break;
    case 576: format = facts.interlaced ? 2 : 0; break;
    case 480: format = facts.interlaced ? 1 : 3; break;
    default: break;
    }
    // What the sequence parameter set says wins over the program map's
    // registration descriptor: a muxer may write one value for every stream.
    if (format != 0) coding.videoFormat.set(format);
    // A frame lasts two ticks (the tick counts fields).
    if (facts.unitsInTick != 0)
        for (const Rate& rate : kRates)
            if (uint64_t{facts.timeScale} * rate.den == 2 * uint64_t{facts.unitsInTick} * rate.num)
                coding.frameRate.set(rate.code);
    if (coding.aspectRatio.toU8() == 0 && facts.height != 0) {
        const uint64_t sarWidth = facts.sarWidth != 0 && facts.sarHeight != 0 ? facts.sarWidth : 1;
        const uint64_t sarHeight = facts.sarWidth != 0 && facts.sarHeight != 0 ? facts.sarHeight : 1;
        // Display width over height at least 3:2: 16:9, else 4:3.
        const bool wide = 2 * uint64_t{facts.width} * sarWidth >= 3 * uint64_t{facts.height} * sarHeight;
        coding.aspectRatio.set(wide ? 3 : 2);
    }
}

// Frame duration in 90 kHz ticks of a frame-rate code.
uint64_t frameDuration(uint8_t rateCode)
{
    switch (rateCode) {
    case 1: return 3753;
    case 2: return 3750;
    case 3: return 3600;
    case 4: return 3003;
    case 6: return 1800;
    case 7: return 1501;
    default: return 0;
    }
}

// The size of the descriptor at `descriptor`; false when its header or body
// runs past `bytesLeft`.
bool descriptorSize(const uint8_t* descriptor, size_t bytesLeft, size_t& length)
{
    if (bytesLeft < 2) return false;
    length = 2u + descriptor[1];
    return length <= bytesLeft;
}

using DescriptorResult = DatabaseElement::DescriptorResult;

// The HDMV registration descriptor of an LPCM entry.
DescriptorResult parseLpcmDescriptor(const uint8_t* d, size_t bytesLeft, size_t& length, StreamCodingInfo& coding)
{
    if (!descriptorSize(d, bytesLeft, length)) return DatabaseElement::kDescriptorReject;
    if (d[0] != 0x05) return DatabaseElement::kDescriptorSkip;
    if (length < 10) return DatabaseElement::kDescriptorReject;
    const uint8_t presentation = d[8] >> 4;
    const uint8_t frequency = d[8] & 0x0F;
    if ((presentation != 1 && presentation != 3 && presentation != 6) ||
        (frequency != 1 && frequency != 4 && frequency != 5))
        return DatabaseElement::kDescriptorReject;
    coding.audioPresentation.set(presentation);
    coding.samplingFrequency.set(frequency);
    return DatabaseElement::kDescriptorCodingFound;
}

// The AC-3 audio descriptor that `d` (of `length` bytes) holds: itself, or
// one nested in its body or in an "AC-3" registration descriptor's
// additional information, as some muxers write it; null when none.
const uint8_t* innerAc3Descriptor(const uint8_t* d, size_t length)
{
    constexpr uint8_t kAc3Tag = 0x81;
    constexpr uint8_t kRegistrationTag = 0x05;
    for (int depth = 0; depth < 4; ++depth) {
        size_t nested = 0;
        if (d[0] == kAc3Tag && length >= 4 && d[2] == kAc3Tag)
            nested = 2;
        else if (d[0] == kRegistrationTag && length >= 8 && d[2] == 'A' && d[3] == 'C' && d[4] == '-' && d[5] == '3' &&
                 d[6] == kAc3Tag)
            nested = 6;
        else
            return d[0] == kAc3Tag ? d : nullptr;
        const size_t inner = 2u + d[nested + 1];
        if (nested + inner > length) return nullptr;
        d += nested;
        length = inner;
    }
    return nullptr;
}

// The AC-3 audio descriptor: channel layout and sample rate. Values it
// cannot give leave the coding to the stream's syncframes.
DescriptorResult parseAc3Descriptor(const uint8_t* descriptor, size_t bytesLeft, size_t& length,
                                    StreamCodingInfo& coding)
{
    if (!descriptorSize(descriptor, bytesLeft, length)) return DatabaseElement::kDescriptorReject;
    const uint8_t* d = innerAc3Descriptor(descriptor, length);
    if (!d || d[1] < 3) return DatabaseElement::kDescriptorSkip;
    const uint8_t channels = (d[4] >> 1) & 0x0F;
    const uint8_t rateCode = d[2] >> 5;
    uint8_t presentation = 0;
    if (channels == 0 || channels == 2 || channels == 9)
        presentation = 3;
    else if (channels == 1 || channels == 8)
        presentation = 1;
    else if (channels <= 13)
        presentation = 6;
    else
        return DatabaseElement::kDescriptorSkip;
    if (rateCode != 0 && rateCode != 4 && rateCode != 5 && rateCode != 7) return DatabaseElement::kDescriptorSkip;
    coding.audioPresentation.set(presentation);
    coding.samplingFrequency.set(1);  // 48 kHz
    return DatabaseElement::kDescriptorCodingFound;
}

// Reads `length` bytes at `offset`; false on an error or when the file ends
// first (it shrank while it was read).
bool readFully(int fd, uint8_t* buffer, size_t length, uint64_t offset)
{
    return readAll(fd, buffer, length, offset).done == length;
}
}  // namespace

bool DatabaseElement::analyze(const std::string& path, ST_CLIP_INFORMATION_FILE& clip)
{
    lastAts_ = kNoAts;
    lastAtsPacket_ = 0;
    atsTicks_ = 0;
    atsPackets_ = 0;
    audioDescribed_.clear();
    primary_.reset();
    dependent_.reset();

    const HandleManager file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() < 0) return false;
    clip.sourcePath = path;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // A file cut inside a packet is no whole stream.
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (size == 0 || size % kPacketSize != 0 || size / kPacketSize > UINT32_MAX) return false;
    const uint64_t packetCount = size / kPacketSize;

    std::vector<uint8_t> block(kBlockPackets * kPacketSize);
    for (uint64_t first = 0; first < packetCount; first += kBlockPackets) {
        const size_t packets = static_cast<size_t>(std::min<uint64_t>(kBlockPackets, packetCount - first));
        if (!readFully(file.get(), block.data(), packets * kPacketSize, first * kPacketSize)) return false;
        for (size_t i = 0; i < packets; ++i) {
            if (cancel_) return false;
            if (!analyzePacket(static_cast<uint32_t>(first + i), block.data() + i * kPacketSize, clip)) return false;
        }
    }

    primary_.endPicture(clip);
    if (!clip.mvcStreams.empty()) dependent_.endPicture(clip);
    for (StreamEntry& stream : clip.streams)
        if (stream.pid.value == kPidPrimaryVideo && stream.codingInfo.codingType.toU8() == CodingType::kH264)
            completeVideoCoding(primary_.sequenceFacts(), stream.codingInfo);
    if (!computePresentationTimes(clip)) return false;
    clip.tsRecordingRate.value = meanRecordingRate();
    clip.sourcePacketCount.value = static_cast<uint32_t>(packetCount);
    return validateClip(clip);
}

bool DatabaseElement::analyzePacket(uint32_t number, const uint8_t* packet, ST_CLIP_INFORMATION_FILE& clip)
{
    const TransportPacket decoded = decodeTransportPacket(packet);
    if (decoded.header.syncByte != kTransportSyncByte) return false;
    const uint16_t pid = decoded.header.pid;
    // Null packets fill the mux (and pad the end to a whole unit); muxers
    // stamp them as they like, so only the other packets must arrive in
    // order. The packets they span still count for the rate.
    if (pid != kPidNull) {
        const uint32_t ats = decoded.ats;
        if (lastAts_ != kNoAts) {
            const uint32_t ticks = (ats - lastAts_) & kAtsMask;
            if (ticks < 2) return false;
            atsTicks_ += ticks;
            atsPackets_ += number - lastAtsPacket_;
        }
        lastAts_ = ats;
        lastAtsPacket_ = number;
    }

    const bool unitStart = decoded.startsUnit();
    if (isInteractiveGraphicsPid(pid)) return false;
    if (isAudioPid(pid) && unitStart) {
        // The first frame of each audio stream describes it, over what the
        // program map said.
        for (StreamEntry& stream : clip.streams) {
            if (stream.pid.value != pid || audioDescribed_.count(pid)) continue;
            const uint8_t type = stream.codingInfo.codingType.toU8();
            if ((type == CodingType::kAc3 && readAc3Syncframe(packet, decoded.payloadOffset, stream.codingInfo)) ||
                (type == CodingType::kLpcm && readLpcmHeader(packet, decoded.payloadOffset, stream.codingInfo)))
                audioDescribed_.insert(pid);
        }
        return true;
    }
    if (pid == kPidDependentVideo) {
        if (clip.dependentEpMaps.empty()) {
            clip.dependentEpMaps.emplace_back();
            clip.dependentEpMaps.back().pid.value = kPidDependentVideo;
        }
        if (unitStart) {
            dependent_.endPicture(clip);
            const int64_t pts = readPesPts(packet, kPacketSize);
            if (pts < 0) return false;
            dependent_.setPictureTime(static_cast<uint64_t>(pts));
        }
        return dependent_.processVideoPacket(number, packet, kPacketSize, unitStart, clip);
    }
    if (pid == kPidProgramMap && clip.streams.empty()) return readProgramMapPacket(packet, clip);
    if (pid == kPidPrimaryVideo) {
        if (unitStart) {
            primary_.endPicture(clip);
            const int64_t pts = readPesPts(packet, kPacketSize);
            if (pts < 0) return false;
            primary_.setPictureTime(static_cast<uint64_t>(pts));
        }
        return primary_.processVideoPacket(number, packet, kPacketSize, unitStart, clip);
    }
    return true;
}

bool DatabaseElement::readProgramMapPacket(const uint8_t* packet, ST_CLIP_INFORMATION_FILE& clip)
{
    const TransportPacket decoded = decodeTransportPacket(packet);
    if (!decoded.startsUnit() || !decoded.adaptationFieldValid) return false;  // the section must start here
    const size_t pointer = decoded.payloadOffset;
    if (pointer >= kPacketSize) return false;
    const size_t section = pointer + 1 + packet[pointer];
    if (section + kSectionHeaderSize > kPacketSize) return false;
    const uint8_t* s = packet + section;
    if (s[0] != kProgramMapTable) return false;
    const FieldView<kSectionHeaderSize> header = viewAt<kSectionHeaderSize>(s);
    const size_t sectionLength = fieldBE<uint16_t, 1>(header) & 0x0FFFu;
    const size_t programInfoLength = fieldBE<uint16_t, 10>(header) & 0x0FFFu;
    if (sectionLength < programInfoLength + kSectionTrailer) return false;
    const size_t loop = section + kSectionHeaderSize + programInfoLength;
    const size_t loopLength = sectionLength - programInfoLength - kSectionTrailer;
    if (loop + loopLength > kPacketSize) return false;
    return parseProgramMap(packet + loop, loopLength, clip);
}

DatabaseElement::DescriptorResult DatabaseElement::parseVideoDescriptor(const uint8_t* d, size_t bytesLeft,
                                                                        size_t& length, StreamCodingInfo& coding)
{
    if (!descriptorSize(d, bytesLeft, length)) return kDescriptorReject;
    if (d[0] == 0x28) {
        // AVC video descriptor: still pictures cannot be played from a clip.
        if (length < 6 || (d[5] & 0x80)) return kDescriptorReject;
        return kDescriptorSkip;
    }
    if (d[0] != 0x05) return kDescriptorSkip;
    // HDMV registration: video_format | frame_rate, then aspect_ratio.
    if (length < 10) return kDescriptorReject;
    const uint8_t format = d[8] >> 4;
    const uint8_t rate = d[8] & 0x0F;
    const uint8_t aspect = d[9] >> 4;
    if (format < 1 || format > 6 || frameDuration(rate) == 0 || (aspect != 2 && aspect != 3)) return kDescriptorReject;
    coding.videoFormat.set(format);
    coding.frameRate.set(rate);
    coding.aspectRatio.set(aspect);
    return kDescriptorCodingFound;
}

bool DatabaseElement::parseProgramMap(const uint8_t* loop, size_t length, ST_CLIP_INFORMATION_FILE& clip)
{
    // Entries while five bytes remain; fewer end the loop.
    for (size_t at = 0, next = 0; at + 5 <= length; at = next) {
        const uint8_t type = loop[at];
        const FieldView<5> header = viewAt<5>(loop + at);
        const auto pid = static_cast<uint16_t>(fieldBE<uint16_t, 1>(header) & 0x1FFF);
        const size_t infoLength = fieldBE<uint16_t, 3>(header) & 0x0FFFu;
        next = at + 5 + infoLength;
        const size_t end = std::min(next, length);

        StreamCodingInfo coding;
        bool codingFound = type == CodingType::kPresentationGraphics || type == CodingType::kInteractiveGraphics;
        auto parse = [&]() -> DescriptorResult (*)(const uint8_t*, size_t, size_t&, StreamCodingInfo&) {
            if (type == CodingType::kH264 || type == CodingType::kMvcDependent) return parseVideoDescriptor;
            if (type == CodingType::kLpcm) return parseLpcmDescriptor;
            if (type == CodingType::kAc3) return parseAc3Descriptor;
            return nullptr;
        }();
        for (size_t d = at + 5; parse && d < end;) {
            size_t descriptorLength = 0;
            const DescriptorResult result = parse(loop + d, end - d, descriptorLength, coding);
            if (result == kDescriptorReject) return false;
            if (result == kDescriptorCodingFound) codingFound = true;
            d += descriptorLength;
        }

        if (!isListedPid(pid) || !isListedType(type)) continue;
        // Primary H.264 video without the HDMV registration and AC-3 and
        // LPCM audio without their descriptors are described from the stream
        // itself (sequence parameter set, syncframe, LPCM audio header); the
        // analysis rejects the file when the stream does not tell either.
        const bool describedByStream = (type == CodingType::kH264 && pid == kPidPrimaryVideo) ||
                                       type == CodingType::kAc3 || type == CodingType::kLpcm;
        if (!codingFound && !describedByStream) return false;
        coding.codingType.set(type);
        if (type == CodingType::kMvcDependent) {
            if (pid != kPidDependentVideo || !clip.mvcStreams.empty()) return false;
            MvcStream mvc;
            mvc.videoFormat = coding.videoFormat;
            mvc.frameRate = coding.frameRate;
            mvc.aspectRatio = coding.aspectRatio;
            clip.mvcStreams.push_back(mvc);
            if (clip.dependentEpMaps.empty()) {
                clip.dependentEpMaps.emplace_back();
                clip.dependentEpMaps.back().pid.value = kPidDependentVideo;
            }
            continue;
        }
        // A stream listed twice would be listed twice in the playlist too.
        const bool listedBefore = std::any_of(clip.streams.begin(), clip.streams.end(),
                                              [pid](const StreamEntry& stream) { return stream.pid.value == pid; });
        if (listedBefore) return false;
        StreamEntry entry;
        entry.pid.value = pid;
        entry.codingInfo = coding;
        clip.streams.push_back(entry);
    }
    return true;
}

uint32_t DatabaseElement::meanRecordingRate() const
{
    if (atsTicks_ == 0) return 0;
    // Packets over the ticks they took, in bytes a second, rounded up to a
    // multiple of 10,000.
    const unsigned __int128 bytes = static_cast<unsigned __int128>(kRateNumerator) * atsPackets_;
    const uint64_t rate = static_cast<uint64_t>((bytes + atsTicks_ - 1) / atsTicks_);
    const uint64_t rounded = (rate + kRateStep - 1) / kRateStep * kRateStep;
    return static_cast<uint32_t>(std::min<uint64_t>(rounded, UINT32_MAX / kRateStep * kRateStep));
}

int64_t DatabaseElement::readPesPts(const uint8_t* packet, size_t available)
{
    if (available < kPacketSize) return -1;
    const size_t pes = decodeTransportPacket(packet).payloadOffset;
    // PTS_DTS_flags in byte 7, the PTS in bytes 9-13 of the PES header.
    if (pes + 14 > kPacketSize) return -1;
    const uint8_t flags = packet[pes + 7] >> 6;
    if (flags != 2 && flags != 3) return -1;
    return static_cast<int64_t>(pesTimeStamp(packet + pes + 9));
}

bool DatabaseElement::computePresentationTimes(ST_CLIP_INFORMATION_FILE& clip) const
{
    const uint64_t duration = frameDuration(clip.getVideoRateCode());
    uint64_t end = primary_.lastTime();
    if (dependent_.lastTime() != kNoVideoTime && dependent_.lastTime() < end) end = dependent_.lastTime();
    if (end == kNoVideoTime) return false;
    const uint64_t endTime = (end + duration) / 2;
    if (endTime > UINT32_MAX) return false;

    uint64_t start = primary_.firstITime();
    if (primary_.firstIsIdr() && primary_.firstOpenTime() < start) start = primary_.firstOpenTime();
    if (start == kNoVideoTime) return false;
    clip.presentationStartTime.value = static_cast<uint32_t>(start / 2);
    clip.presentationEndTime.value = static_cast<uint32_t>(endTime);
    return start / 2 < endTime;
}

bool DatabaseElement::validateClip(ST_CLIP_INFORMATION_FILE& clip) const
{
    if (clip.sourcePacketCount.value == 0 || clip.presentationEndTime.value == 0) return false;
    if (clip.streams.empty() || clip.streams.size() > kMaxStreams) return false;
    for (const StreamEntry& stream : clip.streams)
        if (!codingComplete(stream.codingInfo)) return false;
    if (primary_.entryPointsOverflowed() || dependent_.entryPointsOverflowed()) return false;
    size_t coarse = clip.epMap.coarse.size();
    size_t fine = clip.epMap.fine.size();
    if (coarse == 0 || fine == 0) return false;
    if (!clip.dependentEpMaps.empty()) {
        const EpMap& dependent = clip.dependentEpMaps.front();
        if (dependent.coarse.empty() || dependent.fine.empty()) return false;
        coarse += dependent.coarse.size();
        fine += dependent.fine.size();
    }
    if (coarse > kMaxCoarseEntries || fine > kMaxFineEntries) return false;
    if (clip.extension.widthCode.value < 1 || clip.extension.widthCode.value > 4) return false;
    for (StreamEntry& stream : clip.streams) {
        if (stream.pid.value != kPidPrimaryVideo) continue;
        stream.codingInfo.ccFlag.set(primary_.closedCaptions() ? 1 : 0);
        break;
    }
    return true;
}
