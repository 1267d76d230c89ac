/*
 * Decodes single source packets for the carver: their kind, arrival, presentation and decoding
 * stamps, PES sizes, the kind of picture they start and the recording time a camcorder embeds. The
 * functions for PTS, DTS, payload count and picture type call classifyPacket themselves and answer
 * with a "nothing here" value for a class they do not cover. They then take the payload offset and
 * read fields at fixed distances from it. Recording time takes two steps: findMdpm locates the
 * data in a packet, and parseMdpm decodes the bytes once they have been gathered.
 */
#include "sourcepacket.h"

#include <cstring>
#include <ctime>

#include "lkspcommon/fieldview.h"
#include "rbspbitreader.h"

namespace {
constexpr size_t kHeaderEnd = kTransportHeaderEnd;

// The unregistered user-data identifier that precedes a camcorder's MDPM data.
constexpr uint8_t kMdpmUuid[16] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                                   0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
constexpr uint8_t kMdpmTag[4] = {'M', 'D', 'P', 'M'};
// With a single size byte, the tag of a match at 165 ends at 165 + 5 + 1 + 16 + 4 = 191, which
// leaves one data byte in the packet.
constexpr size_t kMdpmSearchEnd = 165;  // last offset at which the SEI start code is looked for
constexpr uint8_t kSeiNalType = 6;
constexpr uint8_t kUserDataUnregistered = 5;
constexpr uint8_t kAccessUnitDelimiter = 9;
// Exclusive bound: the last start code tried lies at 186, so its NAL header is byte 189 and the
// byte after that 190, still inside the packet.
constexpr size_t kDelimiterSearchEnd = 187;
constexpr uint8_t kSliceNalType = 1;
constexpr uint8_t kIdrSliceNalType = 5;
constexpr uint8_t kSpsNalType = 7;

constexpr uint8_t kMdpmDateTag = 0x18;
constexpr uint8_t kMdpmTimeTag = 0x19;
constexpr size_t kMdpmEntrySize = 5;

// The start flag counts only together with a payload; a packet that holds just an adaptation field
// has no PES header to read.
bool isPesStart(const uint8_t* packet)
{
    return transportPayloadUnitStart(packet) != 0 && (transportAdaptationFieldControl(packet) & 1) != 0;
}

// The 33-bit PTS/DTS field of five bytes, kept modulo 2^32.
uint64_t readTimeStamp(const uint8_t* field) { return pesTimeStamp(field) & 0xFFFFFFFFull; }

// PTS_DTS_flags of a PES-starting packet, or -1 when its PES header does not
// fit in the packet that far.
int ptsDtsFlags(const uint8_t* packet)
{
    if (!isPesStart(packet)) return -1;
    const size_t payload = payloadOffset(packet);
    // The flags are the top two bits of PES header byte 7, so eight bytes must be present. An
    // adaptation field that fills the packet puts the offset at 192 and fails here too.
    if (payload + 8 > kSourcePacketSize) return -1;
    return packet[payload + 7] >> 6;
}

// Two BCD digits; false when a nibble is not a decimal digit.
bool decodeBcd(uint8_t byte, int& value)
{
    const int high = byte >> 4;
    const int low = byte & 0x0F;
    // 0x59 gives 5 * 10 + 9 = 59, while 0x5A is refused and leaves `value` as it was.
    if (high > 9 || low > 9) return false;
    value = high * 10 + low;
    return true;
}
}  // namespace

// The subtraction relies on PACKET_CLASS and StreamSlot listing the streams in the same order:
// PKT_AUDIO_0 gives 26 - 24 = 2, which is kSlotAudio0. Reordering one enum alone would mix up the
// streams' state.
int pesSlot(PACKET_CLASS cls) { return cls >= PKT_VIDEO && cls <= PKT_AUDIO_3 ? cls - PKT_VIDEO : -1; }

int stampSlot(PACKET_CLASS cls) { return cls >= PKT_VIDEO && cls <= PKT_GRAPHICS_1 ? cls - PKT_VIDEO : -1; }

// The three table classes lie below PKT_VIDEO and need explicit slots. The rest share the stamp
// slots, so PCR, null, SDT and interactive packets get -1.
int counterSlot(PACKET_CLASS cls)
{
    switch (cls) {
    case PKT_PAT: return kSlotPat;
    case PKT_PMT: return kSlotPmt;
    case PKT_SIT: return kSlotSit;
    default: return stampSlot(cls);
    }
}

PACKET_CLASS classifyPacket(const uint8_t* packet)
{
    // Twelve bits must match (two copy-permission, eight sync, two scrambling) before the PID is
    // considered, which already turns away most data that is not a transport stream.
    if (transportCopyPermission(packet) != 0 || transportSyncByte(packet) != kTransportSyncByte ||
        transportScramblingControl(packet) != 0)
        return PKT_NONE;
    const uint16_t pid = transportPid(packet);
    switch (pid) {
    case 0x0000: return PKT_PAT;
    case 0x0100: return PKT_PMT;
    case 0x001F: return PKT_SIT;
    case 0x1001: return PKT_PCR;
    case 0x1011: return PKT_VIDEO;
    case 0x1012: return PKT_VIDEO_DEPENDENT;
    case 0x1100:
    case 0x1101:
    case 0x1102:
    case 0x1103: return static_cast<PACKET_CLASS>(PKT_AUDIO_0 + (pid - 0x1100));
    case 0x1200: return PKT_GRAPHICS_0;
    case 0x1201: return PKT_GRAPHICS_1;
    case 0x1400: return PKT_INTERACTIVE_0;
    case 0x1401: return PKT_INTERACTIVE_1;
    case 0x1FFF: return PKT_NULL;
    case 0x0011: return PKT_SDT;
    default: return PKT_NONE;
    }
}

PACKET_CLASS classifyPartialPacket(const uint8_t* packet, uint32_t bytes)
{
    // Classification reads the header alone, so a packet cut off anywhere after it can still be
    // classified.
    return bytes >= kHeaderEnd ? classifyPacket(packet) : PKT_NONE;
}

PacketHeader readPacketHeader(const uint8_t* packet) { return decodeTransportHeader(packet).header; }

bool hasPayload(const uint8_t* packet) { return (transportAdaptationFieldControl(packet) & 1) != 0; }

uint32_t packetAts(const uint8_t* packet) { return transportAts(packet); }

// Unsigned subtraction wraps modulo 2^32, a multiple of 2^30, so the mask gives the right step
// across a wrap: from 0x3FFFFFF0 to 0x10 is 0x20. A step backwards shows up as a very large value.
uint32_t atsDifference(uint32_t earlier, uint32_t later) { return (later - earlier) & (kAtsModulus - 1); }

bool getPcr(const uint8_t* packet, uint64_t& pcr)
{
    // Bytes 4-7: transport header; 8: adaptation_field_length; 9: flags;
    // 10-15: the PCR when its flag is set.
    const bool adaptationField = (packet[7] & 0x20) != 0;
    // The length must cover the flags byte and the six PCR bytes, hence at least 7; a shorter
    // field would have payload bytes read as a clock.
    if (!adaptationField || packet[8] < 7 || (packet[9] & 0x10) == 0) return false;
    const uint8_t* field = packet + 10;
    // The 33-bit base fills four bytes and the top bit of the fifth. The extension is that byte's
    // lowest bit and the sixth byte; the six bits between them are reserved.
    const uint64_t base = static_cast<uint64_t>(field[0]) << 25 | static_cast<uint64_t>(field[1]) << 17 |
                          static_cast<uint64_t>(field[2]) << 9 | static_cast<uint64_t>(field[3]) << 1 | field[4] >> 7;
    const uint64_t extension = static_cast<uint64_t>(field[4] & 0x01) << 8 | field[5];
    pcr = base * 300 + extension;
    return true;
}

size_t payloadOffset(const uint8_t* packet) { return decodeTransportPacket(packet).payloadOffset; }

// Each stamp adds five bytes to the nine fixed ones. Flags without a PTS, and the -1 of a header
// that cannot be read, both give 9.
size_t pesHeaderSize(const uint8_t* packet)
{
    switch (ptsDtsFlags(packet)) {
    case 2: return 14;
    case 3: return 19;
    default: return 9;
    }
}

uint64_t getPts(const uint8_t* packet)
{
    const PACKET_CLASS cls = classifyPacket(packet);
    if (cls < PKT_VIDEO || cls > PKT_GRAPHICS_1) return kNoTimeStamp;
    const int flags = ptsDtsFlags(packet);
    if (flags != 2 && flags != 3) return kNoTimeStamp;
    const size_t payload = payloadOffset(packet);
    // The PTS takes header bytes 9 to 13, so 14 bytes must fit.
    if (payload + 14 > kSourcePacketSize) return kNoTimeStamp;
    return readTimeStamp(packet + payload + 9);
}

uint64_t getDts(const uint8_t* packet)
{
    const PACKET_CLASS cls = classifyPacket(packet);
    if (cls != PKT_VIDEO && cls != PKT_VIDEO_DEPENDENT && cls != PKT_GRAPHICS_0 && cls != PKT_GRAPHICS_1)
        return kNoTimeStamp;
    // A DTS is present only with flags 3 and follows the PTS, in header bytes 14 to 18.
    if (ptsDtsFlags(packet) != 3) return kNoTimeStamp;
    const size_t payload = payloadOffset(packet);
    if (payload + 19 > kSourcePacketSize) return kNoTimeStamp;
    return readTimeStamp(packet + payload + 14);
}

uint64_t getDecodingStamp(const uint8_t* packet, PACKET_CLASS cls)
{
    if (cls >= PKT_AUDIO_0 && cls <= PKT_AUDIO_3) return getPts(packet);
    const uint64_t dts = getDts(packet);
    return dts != kNoTimeStamp ? dts : getPts(packet);
}

int32_t getPesPayloadBytes(const uint8_t* packet)
{
    const PACKET_CLASS cls = classifyPacket(packet);
    if (pesSlot(cls) < 0) return -1;
    // A packet without payload has offset 192 and counts 0. With the payload at offset 8 the count
    // is 184, or 178 when a PES starts there.
    const int32_t bytes = static_cast<int32_t>(kSourcePacketSize - payloadOffset(packet));
    if (!isPesStart(packet)) return bytes;
    return bytes > 6 ? bytes - 6 : 0;
}

uint32_t getPesPacketLength(const uint8_t* packet)
{
    // UINT32_MAX cannot be confused with a real 16-bit length, nor with 0, which a video PES may
    // carry to leave its length open.
    if (!isPesStart(packet)) return UINT32_MAX;
    const size_t payload = payloadOffset(packet);
    if (payload + 6 > kSourcePacketSize) return UINT32_MAX;
    return fieldBE<uint16_t, 4>(viewAt<6>(packet + payload));  // PES_packet_length
}

int sliceHeaderKind(const uint8_t* header, size_t size)
{
    RbspBitReader reader(std::span<const uint8_t>(header, size));
    // first_mb_in_slice is of no interest itself, but its code has a variable length and must be
    // read to reach slice_type.
    if (reader.readUe() < 0) return 3;
    const int64_t sliceType = reader.readUe();
    if (sliceType < 0 || sliceType > 9) return 3;
    switch (sliceType % 5) {
    case 0:
    case 3: return 1;
    case 1: return 2;
    default: return 0;
    }
}

int getPictureType(const uint8_t* packet)
{
    if (classifyPacket(packet) != PKT_VIDEO) return 3;
    size_t position = payloadOffset(packet);
    // Skipping the PES header keeps its own 00 00 01 prefix and its stamps from being tested as
    // NAL units.
    if (isPesStart(packet)) position += pesHeaderSize(packet);
    for (; position < kDelimiterSearchEnd; ++position) {
        if (packet[position] != 0 || packet[position + 1] != 0 || packet[position + 2] != 1) continue;
        const uint8_t nalType = packet[position + 3] & 0x1F;
        if (nalType == kAccessUnitDelimiter) {
            const int type = packet[position + 4] >> 5;
            // A larger value leaves the type open, so the search goes on to the NAL units behind
            // the delimiter.
            if (type < 3) return type;
            continue;
        }
        if (nalType == kIdrSliceNalType || nalType == kSpsNalType) return 0;
        if (nalType == kSliceNalType) return sliceHeaderKind(packet + position + 4, kSourcePacketSize - position - 4);
    }
    return 3;
}

bool findMdpm(const uint8_t* packet, size_t& dataOffset, uint32_t& needed)
{
    for (size_t start = kHeaderEnd; start <= kMdpmSearchEnd; ++start) {
        if (packet[start] != 0 || packet[start + 1] != 0 || packet[start + 2] != 1) continue;
        if ((packet[start + 3] & 0x1F) != kSeiNalType || packet[start + 4] != kUserDataUnregistered) continue;
        // The payload size is a sum of bytes; each 255 adds 255 and goes on.
        size_t position = start + 5;
        uint32_t payloadSize = 0;
        while (position < kSourcePacketSize && packet[position] == 0xFF) {
            payloadSize += 0xFF;
            ++position;
        }
        // The size bytes ran to the end of the packet; a later start code may still match.
        if (position >= kSourcePacketSize) continue;
        payloadSize += packet[position++];
        const size_t tagEnd = position + sizeof kMdpmUuid + sizeof kMdpmTag;
        if (tagEnd > kSourcePacketSize) continue;
        if (std::memcmp(packet + position, kMdpmUuid, sizeof kMdpmUuid) != 0) continue;
        if (std::memcmp(packet + position + sizeof kMdpmUuid, kMdpmTag, sizeof kMdpmTag) != 0) continue;
        const uint32_t header = sizeof kMdpmUuid + sizeof kMdpmTag;
        if (payloadSize <= header) continue;  // no room for a single entry
        dataOffset = tagEnd;
        // May exceed what is left of this packet, the rest then lying in later ones. Size bytes FF
        // 0A mean 255 + 10 = 265, of which 265 - 20 = 245 are needed.
        needed = payloadSize - header;
        return true;
    }
    return false;
}

int64_t parseMdpm(const uint8_t* data, size_t length)
{
    if (length == 0) return 0;
    // The first byte is the entry count, but `length` bounds the loop as well: a count of 3 with
    // 11 bytes yields two entries.
    const unsigned entries = data[0];
    size_t position = 1;
    bool haveDate = false, haveTime = false;
    int yearHigh = 0, yearLow = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool digitsValid = true;
    for (unsigned entry = 0; entry < entries && position + kMdpmEntrySize <= length; ++entry) {
        const uint8_t tag = data[position];
        uint8_t value[4];
        std::memcpy(value, data + position + 1, sizeof value);
        position += kMdpmEntrySize;
        // An emulation-prevention byte (00 00 03 before a byte below 4) inside
        // the entry: drop it and take one more byte.
        if (value[1] == 0 && value[2] == 0 && value[3] == 3 && position < length && data[position] < 4) {
            // The entry then took six bytes; advancing `position` keeps the next tag aligned.
            value[3] = data[position++];
        } else if (value[0] == 0 && value[1] == 0 && value[2] == 3 && value[3] < 4 && position < length) {
            value[2] = value[3];
            value[3] = data[position++];
        }
        if (tag == kMdpmDateTag) {
            // The first value byte is not part of the date. 20 10 07 in the other three gives July
            // 2010.
            digitsValid = digitsValid && decodeBcd(value[1], yearHigh) && decodeBcd(value[2], yearLow) &&
                          decodeBcd(value[3], month);
            haveDate = true;
        } else if (tag == kMdpmTimeTag) {
            digitsValid = digitsValid && decodeBcd(value[0], day) && decodeBcd(value[1], hour) &&
                          decodeBcd(value[2], minute) && decodeBcd(value[3], second);
            haveTime = true;
        }
        // Entries are expected in ascending tag order, so nothing after the time tag is read; a
        // date placed behind it would count as missing.
        if (tag >= kMdpmTimeTag) break;
    }
    if (!haveDate || !haveTime || !digitsValid) return 0;
    const int year = yearHigh * 100 + yearLow;
    if (year < 1970 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 59)
        return 0;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;  // daylight saving as the system knows it for that date
    const std::time_t value = std::mktime(&local);
    // mktime reports failure as -1, which becomes the 0 that stands for "no time".
    return value == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(value);
}

bool isRecordingTimeSet(int64_t time)
{
    if (time == 0) return false;
    const std::time_t value = static_cast<std::time_t>(time);
    std::tm local{};
    // A value the system cannot convert counts as unset.
    if (localtime_r(&value, &local) == nullptr) return false;
    return local.tm_year + 1900 > 1970;
}
