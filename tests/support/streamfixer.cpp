#include "streamfixer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "mpegsections.h"

const uint8_t kMdpmUuid[16] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                               0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
// The readers select closed-caption user data by the "GA94" tag after the
// identifier and do not look at the identifier itself; this one is ours.
const uint8_t kClosedCaptionUuid[16] = {0x8B, 0x7B, 0x0C, 0x5D, 0x4E, 0x3A, 0x4F, 0x1E,
                                        0x9A, 0x2C, 0x61, 0xD5, 0x0B, 0x7E, 0x33, 0xA1};

namespace {

constexpr size_t kPacketSize = 192;  // 4-byte TP_extra_header + 188-byte transport packet
constexpr size_t kHeaderEnd = 8;     // first byte after the transport packet header
constexpr size_t kPacketsPerAlignedUnit = 32;
constexpr uint32_t kAtsModulus = 1u << 30;

constexpr uint16_t kPidSdt = 0x0011;
constexpr uint16_t kPidSit = 0x001F;
constexpr uint16_t kPidPmt = 0x0100;
constexpr uint16_t kPidPcr = 0x1001;
constexpr uint16_t kPidVideo = 0x1011;
constexpr uint16_t kPidNull = 0x1FFF;

constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalDelimiter = 9;
constexpr uint8_t kSeiUserDataUnregistered = 5;

// The banner SEI that x264 writes into the first access unit.
constexpr uint8_t kEncoderBannerUuid[16] = {0xDC, 0x45, 0xE9, 0xBD, 0xE6, 0xD9, 0x48, 0xB7,
                                            0x96, 0x2C, 0xD8, 0x20, 0xD9, 0x23, 0xEE, 0xEF};

using Packet = std::array<uint8_t, kPacketSize>;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void reject(const std::string& why) { throw std::invalid_argument("fixStream: " + why); }

uint16_t pidOf(const Packet& p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }
bool startsUnit(const Packet& p) { return (p[5] & 0x40) != 0; }
bool hasAdaptationField(const Packet& p) { return (p[7] & 0x20) != 0; }
bool hasPayload(const Packet& p) { return (p[7] & 0x10) != 0; }
uint8_t counterOf(const Packet& p) { return p[7] & 0x0F; }
void setCounter(Packet& p, unsigned counter) { p[7] = static_cast<uint8_t>((p[7] & 0xF0) | (counter & 0x0F)); }

// Offset of the payload within the source packet; kPacketSize when the
// adaptation field fills the packet or runs past it.
size_t payloadOffset(const Packet& p)
{
    if (!hasPayload(p)) return kPacketSize;
    if (!hasAdaptationField(p)) return kHeaderEnd;
    return std::min<size_t>(kHeaderEnd + 1 + p[kHeaderEnd], kPacketSize);
}

// The adaptation field's flag byte, 0 when there is none or it is empty.
uint8_t adaptationFlags(const Packet& p) { return hasAdaptationField(p) && p[kHeaderEnd] > 0 ? p[kHeaderEnd + 1] : 0; }

Packet emptyPacket(uint16_t pid, bool unitStart)
{
    Packet p{};
    p[4] = 0x47;
    p[5] = static_cast<uint8_t>((unitStart ? 0x40 : 0x00) | (pid >> 8));
    p[6] = static_cast<uint8_t>(pid & 0xFF);
    return p;
}

// A null packet the way the stream restore pads: payload only, counter 0,
// zero payload.
Packet nullPacket()
{
    Packet p = emptyPacket(kPidNull, false);
    p[7] = 0x10;
    return p;
}

void appendCrc(Bytes& section)
{
    const uint32_t crc = sectionCrc(section.data(), section.size());
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
}

// A section in one payload-only packet that starts the unit: pointer field 0,
// the section, 0xFF after it.
Packet sectionPacket(uint16_t pid, unsigned counter, const Bytes& section)
{
    if (section.size() > kPacketSize - kHeaderEnd - 1) reject("a rebuilt table does not fit one packet");
    Packet p = emptyPacket(pid, true);
    p[7] = static_cast<uint8_t>(0x10 | (counter & 0x0F));
    p[kHeaderEnd] = 0;  // pointer field
    std::copy(section.begin(), section.end(), p.begin() + kHeaderEnd + 1);
    std::fill(p.begin() + static_cast<long>(kHeaderEnd + 1 + section.size()), p.end(), 0xFF);
    return p;
}

// --- Program map -----------------------------------------------------------

// The HDMV registration descriptor the carver and the clip analysis read the
// frame rate from: "HDMV", stuffing, stream_coding_type, then video_format |
// frame_rate in byte 8 and aspect_ratio in the high nibble of byte 9.
Bytes videoRegistrationDescriptor(const StreamFixOptions& options)
{
    return {0x05,
            0x08,
            'H',
            'D',
            'M',
            'V',
            0xFF,
            0x1B,
            static_cast<uint8_t>((options.videoFormat << 4) | options.frameRateCode),
            static_cast<uint8_t>((options.aspectRatio << 4) | 0x0F)};
}

// The AC-3 audio descriptor (tag 0x81) for what the generator encodes:
// sample_rate_code 0 (48 kHz) | bsid 8; bit_rate_code 12 (256 kbit/s, exact) |
// surround_mode 0; bsmod 0 | num_channels 2 (2/0 stereo) | full_svc 1;
// langcod 0xFF (not given).
Bytes ac3AudioDescriptor() { return {0x81, 0x04, 0x08, 12 << 2, (2 << 1) | 1, 0xFF}; }

// Descriptors of one elementary-stream entry, each {tag, length, body}.
std::vector<Bytes> splitDescriptors(const uint8_t* data, size_t length)
{
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 2 <= length) {
        const size_t size = 2u + data[at + 1];
        if (at + size > length) reject("a PMT descriptor runs past its entry");
        out.emplace_back(data + at, data + at + size);
        at += size;
    }
    if (at != length) reject("a PMT entry ends inside a descriptor header");
    return out;
}

// The camcorder's PMT from ffmpeg's: PCR on its own PID, the video entry led
// by the HDMV registration descriptor (any registration ffmpeg wrote there is
// replaced), the audio entry given the AC-3 descriptor, a new CRC.
Packet rewriteProgramMap(const Packet& source, const StreamFixOptions& options)
{
    const size_t pointerAt = payloadOffset(source);
    if (!startsUnit(source) || pointerAt >= kPacketSize) reject("a PMT packet does not start its section");
    const size_t sectionAt = pointerAt + 1 + source[pointerAt];
    if (sectionAt + 12 > kPacketSize) reject("a PMT section header runs past its packet");
    const uint8_t* s = source.data() + sectionAt;
    const size_t sectionLength = static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]);
    if (s[0] != 0x02 || sectionAt + 3 + sectionLength > kPacketSize || sectionLength < 13)
        reject("a PMT section is malformed or spans packets");
    if (sectionCrc(s, 3 + sectionLength) != 0) reject("a PMT section has a bad CRC");
    const size_t programInfoLength = static_cast<size_t>(((s[10] & 0x0F) << 8) | s[11]);
    const size_t loopEnd = 3 + sectionLength - 4;
    if (12 + programInfoLength > loopEnd) reject("a PMT program info runs past its section");

    Bytes section(s, s + 12 + programInfoLength);
    section[8] = static_cast<uint8_t>(0xE0 | (kPidPcr >> 8));
    section[9] = static_cast<uint8_t>(kPidPcr & 0xFF);
    for (size_t at = 12 + programInfoLength; at < loopEnd;) {
        if (at + 5 > loopEnd) reject("a PMT entry is cut short");
        const uint8_t streamType = s[at];
        const size_t infoLength = static_cast<size_t>(((s[at + 3] & 0x0F) << 8) | s[at + 4]);
        if (at + 5 + infoLength > loopEnd) reject("a PMT entry runs past its section");
        std::vector<Bytes> descriptors = splitDescriptors(s + at + 5, infoLength);
        const auto hasTag = [&](uint8_t tag) {
            return std::any_of(descriptors.begin(), descriptors.end(), [tag](const Bytes& d) { return d[0] == tag; });
        };
        if (streamType == 0x1B) {
            std::erase_if(descriptors, [](const Bytes& d) { return d[0] == 0x05; });
            descriptors.insert(descriptors.begin(), videoRegistrationDescriptor(options));
        } else if (streamType == 0x81 && !hasTag(0x81)) {
            descriptors.push_back(ac3AudioDescriptor());
        }
        Bytes info;
        for (const Bytes& d : descriptors) info.insert(info.end(), d.begin(), d.end());
        section.insert(section.end(), s + at, s + at + 3);
        section.push_back(static_cast<uint8_t>(0xF0 | (info.size() >> 8)));
        section.push_back(static_cast<uint8_t>(info.size() & 0xFF));
        section.insert(section.end(), info.begin(), info.end());
        at += 5 + infoLength;
    }
    const size_t newLength = section.size() - 3 + 4;
    section[1] = static_cast<uint8_t>((s[1] & 0xF0) | (newLength >> 8));
    section[2] = static_cast<uint8_t>(newLength & 0xFF);
    appendCrc(section);
    return sectionPacket(kPidPmt, counterOf(source), section);
}

// --- Selection information table --------------------------------------------

// The SIT for the peak rate that the packet spacing implies.
Bytes selectionInformationSectionForStep(uint32_t atsStep)
{
    return selectionInformationSection(188ull * 8 * 27'000'000 / atsStep);
}

// A packet that only carries a PCR on the PCR PID: adaptation field only, so
// its continuity counter never advances.
Packet pcrPacket(const uint8_t pcr[6])
{
    Packet p = emptyPacket(kPidPcr, false);
    p[7] = 0x20;
    p[kHeaderEnd] = 183;
    p[kHeaderEnd + 1] = 0x10;
    std::copy(pcr, pcr + 6, p.begin() + kHeaderEnd + 2);
    std::fill(p.begin() + kHeaderEnd + 8, p.end(), 0xFF);
    return p;
}

// --- User data -------------------------------------------------------------

// Emulation prevention: a 0x03 goes before any byte 0-3 that follows two zero
// bytes, so that no start code appears inside the NAL unit.
Bytes escapeRbsp(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(0x03);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// A whole SEI NAL unit (3-byte start code) with one user-data-unregistered
// message: identifier, four-character tag, body.
Bytes userDataSei(const uint8_t uuid[16], const char tag[4], const Bytes& body)
{
    const size_t payloadSize = 16 + 4 + body.size();
    if (payloadSize >= 255) reject("a user-data SEI grew too large");
    Bytes rbsp = {kSeiUserDataUnregistered, static_cast<uint8_t>(payloadSize)};
    rbsp.insert(rbsp.end(), uuid, uuid + 16);
    rbsp.insert(rbsp.end(), tag, tag + 4);
    rbsp.insert(rbsp.end(), body.begin(), body.end());
    rbsp.push_back(0x80);  // rbsp_trailing_bits
    Bytes nal = {0x00, 0x00, 0x01, kNalSei};
    const Bytes escaped = escapeRbsp(rbsp);
    nal.insert(nal.end(), escaped.begin(), escaped.end());
    return nal;
}

uint8_t bcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

// Time-zone byte: 0, daylight-saving flag, sign, hours (4 bits), half hour.
// The sign and hours follow the folder files: from the bias B = UTC - local
// in minutes, H = B / 60 (toward zero), sign 1 when H >= 0.
uint8_t timeZoneByte(const RecordingDate& date)
{
    const int bias = -date.utcOffsetMinutes;
    const int hours = bias / 60;
    const bool halfHour = bias != hours * 60;
    return static_cast<uint8_t>((date.daylightSaving ? 0x40 : 0) | (hours >= 0 ? 0x20 : 0) |
                                ((std::abs(hours) & 0x0F) << 1) | (halfHour ? 1 : 0));
}

// MDPM body: the entry count, then 5-byte entries (tag + four data bytes) in
// rising tag order as camcorders write them: 0x18 time zone, year, month;
// 0x19 day, hour, minute, second; 0x70 and 0x71 camera settings, here "not
// recorded".
Bytes mdpmBody(const RecordingDate& date)
{
    return {4,
            0x18,
            timeZoneByte(date),
            bcd(date.year / 100),
            bcd(date.year % 100),
            bcd(date.month),
            0x19,
            bcd(date.day),
            bcd(date.hour),
            bcd(date.minute),
            bcd(date.second),
            0x70,
            0xFF,
            0xFF,
            0xFF,
            0xFF,
            0x71,
            0xFF,
            0xFF,
            0xFF,
            0xFF};
}

// ATSC cc_data as carried after "GA94": user_data_type_code 3, process flag
// and a count of 2, em_data, two empty caption triplets (valid, 0x80 0x80 is a
// null pair with odd parity), marker.
Bytes closedCaptionBody() { return {0x03, 0xC2, 0xFF, 0xFC, 0x80, 0x80, 0xFD, 0x80, 0x80, 0xFF}; }

void checkDate(const RecordingDate& d)
{
    const bool valid = d.year >= 1970 && d.year <= 9999 && d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 &&
                       d.hour >= 0 && d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 &&
                       d.second <= 59 && d.utcOffsetMinutes > -16 * 60 && d.utcOffsetMinutes < 16 * 60;
    if (!valid) reject("the recording date is out of range");
}

// The recording date `seconds` later. The fields are local time; the
// arithmetic runs in UTC so that no time-zone rule of the test machine applies.
RecordingDate advanced(const RecordingDate& date, int64_t seconds)
{
    std::tm t{};
    t.tm_year = date.year - 1900;
    t.tm_mon = date.month - 1;
    t.tm_mday = date.day;
    t.tm_hour = date.hour;
    t.tm_min = date.minute;
    t.tm_sec = date.second;
    const std::time_t moved = ::timegm(&t) + static_cast<std::time_t>(seconds);
    std::tm out{};
    ::gmtime_r(&moved, &out);
    RecordingDate result = date;
    result.year = out.tm_year + 1900;
    result.month = out.tm_mon + 1;
    result.day = out.tm_mday;
    result.hour = out.tm_hour;
    result.minute = out.tm_min;
    result.second = out.tm_sec;
    return result;
}

// --- Video access units ------------------------------------------------------

struct NalUnit {
    size_t begin;  // first byte of its start code (a 4-byte start code's leading zero included)
    size_t end;
    uint8_t type;
};

std::vector<NalUnit> splitNalUnits(const Bytes& es)
{
    std::vector<NalUnit> units;
    size_t i = 0;
    while (i + 3 <= es.size()) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            const size_t begin = i > 0 && es[i - 1] == 0 ? i - 1 : i;
            if (!units.empty()) units.back().end = begin;
            units.push_back({begin, es.size(), static_cast<uint8_t>(i + 3 < es.size() ? es[i + 3] & 0x1F : 0)});
            i += 3;
        } else {
            ++i;
        }
    }
    return units;
}

// Whether a NAL unit is x264's banner: an SEI whose first message is user
// data unregistered with x264's identifier.
bool isEncoderBanner(const Bytes& es, const NalUnit& nal)
{
    if (nal.type != kNalSei) return false;
    size_t at = nal.begin;
    while (es[at] == 0) ++at;
    at += 2;  // the 01 of the start code, the NAL header
    if (at >= nal.end || es[at] != kSeiUserDataUnregistered) return false;
    ++at;
    while (at < nal.end && es[at] == 0xFF) ++at;
    ++at;  // last byte of the payload size
    return at + 16 <= nal.end &&
           std::equal(kEncoderBannerUuid, kEncoderBannerUuid + 16, es.begin() + static_cast<long>(at));
}

// The camcorder's access unit: delimiter and parameter sets stay first (the
// clip analysis takes an entry point only when the SPS follows the delimiter
// at once), then MDPM and GA94 user data as the first SEI messages (the
// carver examines the first SEI it finds in a packet), then the rest of the
// encoder's NAL units without its banner. After a delimiter and x264's
// parameter sets the MDPM SEI starts within the first 80 bytes of the PES's
// first packet, where the carver looks for it (bytes 8-165, header whole in
// the packet).
Bytes editAccessUnit(const Bytes& es, const std::optional<RecordingDate>& date, bool closedCaptions)
{
    const std::vector<NalUnit> units = splitNalUnits(es);
    if (units.empty() || units.front().begin != 0 || units.front().type != kNalDelimiter)
        reject("a video PES does not start with an access unit delimiter");
    Bytes out;
    size_t index = 0;
    for (; index < units.size(); ++index) {
        const uint8_t type = units[index].type;
        if (type != kNalDelimiter && type != kNalSps && type != kNalPps) break;
        out.insert(out.end(), es.begin() + static_cast<long>(units[index].begin),
                   es.begin() + static_cast<long>(units[index].end));
    }
    if (date) {
        const Bytes mdpm = userDataSei(kMdpmUuid, "MDPM", mdpmBody(*date));
        out.insert(out.end(), mdpm.begin(), mdpm.end());
    }
    if (closedCaptions) {
        const Bytes cc = userDataSei(kClosedCaptionUuid, "GA94", closedCaptionBody());
        out.insert(out.end(), cc.begin(), cc.end());
    }
    for (; index < units.size(); ++index) {
        if (isEncoderBanner(es, units[index])) continue;
        out.insert(out.end(), es.begin() + static_cast<long>(units[index].begin),
                   es.begin() + static_cast<long>(units[index].end));
    }
    return out;
}

// --- Video PES ---------------------------------------------------------------

struct VideoPes {
    std::vector<size_t> sourcePackets;  // indices of the source packets that carried it, in order
    Bytes bytes;                        // the PES as the source carries it
    bool randomAccess = false;          // random_access_indicator of its first packet
};

// The PES anew around an edited access unit. The header keeps the stream id
// and only the PTS, or PTS and DTS, of the source header, so that it is 14 or
// 19 bytes long as the carver expects; data_alignment_indicator is set since
// every PES begins with an access unit delimiter. PES_packet_length counts
// everything after the length field.
Bytes rebuildPes(const VideoPes& pes, size_t pictureIndex, const StreamFixOptions& options)
{
    const Bytes& in = pes.bytes;
    if (in.size() < 9 || in[0] != 0 || in[1] != 0 || in[2] != 1 || (in[3] & 0xF0) != 0xE0)
        reject("a video PES does not start with a video PES header");
    const uint8_t timeFlags = in[7] & 0xC0;
    const size_t stampBytes = timeFlags == 0xC0 ? 10 : timeFlags == 0x80 ? 5 : 0;
    const size_t headerLength = 9u + in[8];
    if (in[8] < stampBytes || headerLength > in.size()) reject("a video PES header is malformed");

    std::optional<RecordingDate> date;
    if (options.recordingDate) {
        const int64_t seconds = static_cast<int64_t>(pictureIndex) * options.fpsDen / options.fpsNum;
        date = advanced(*options.recordingDate, seconds);
    }
    const Bytes es =
        editAccessUnit(Bytes(in.begin() + static_cast<long>(headerLength), in.end()), date, options.closedCaptions);

    Bytes out = {0x00, 0x00, 0x01, in[3], 0x00, 0x00, 0x84, timeFlags, static_cast<uint8_t>(stampBytes)};
    out.reserve(out.size() + stampBytes + es.size());
    out.insert(out.end(), in.begin() + 9, in.begin() + 9 + static_cast<long>(stampBytes));
    out.insert(out.end(), es.begin(), es.end());
    const size_t length = out.size() - 6;
    if (options.exactVideoPesLength && length <= 0xFFFF) {
        out[4] = static_cast<uint8_t>(length >> 8);
        out[5] = static_cast<uint8_t>(length & 0xFF);
    }
    return out;
}

// Cuts a PES into video packets. A packet that is not filled to the end gets
// an adaptation field of stuffing in front of its payload; the first packet of
// an I-picture carries the random_access_indicator. Continuity counters are
// set by the caller.
std::vector<Packet> packetiseVideo(const Bytes& pes, bool randomAccess)
{
    constexpr size_t kPayloadSpace = kPacketSize - kHeaderEnd;  // 184
    std::vector<Packet> out;
    size_t pos = 0;
    while (pos < pes.size()) {
        const bool flagged = out.empty() && randomAccess;
        const size_t chunk = std::min(pes.size() - pos, kPayloadSpace - (flagged ? 2 : 0));
        const size_t fieldBytes = kPayloadSpace - chunk;  // adaptation field, its length byte included
        Packet p = emptyPacket(kPidVideo, out.empty());
        p[7] = fieldBytes == 0 ? 0x10 : 0x30;
        if (fieldBytes > 0) p[kHeaderEnd] = static_cast<uint8_t>(fieldBytes - 1);
        if (fieldBytes > 1) {
            p[kHeaderEnd + 1] = flagged ? 0x40 : 0x00;
            std::fill(p.begin() + kHeaderEnd + 2, p.begin() + static_cast<long>(kHeaderEnd + fieldBytes), 0xFF);
        }
        std::copy(pes.begin() + static_cast<long>(pos), pes.begin() + static_cast<long>(pos + chunk),
                  p.begin() + static_cast<long>(kHeaderEnd + fieldBytes));
        pos += chunk;
        out.push_back(p);
    }
    return out;
}

// --- The whole stream ----------------------------------------------------------

std::vector<Packet> readPackets(const Bytes& source)
{
    if (source.empty() || source.size() % kPacketSize != 0)
        reject("the source is not a whole number of 192-byte packets");
    std::vector<Packet> packets(source.size() / kPacketSize);
    for (size_t i = 0; i < packets.size(); ++i) {
        std::copy_n(source.begin() + static_cast<long>(i * kPacketSize), kPacketSize, packets[i].begin());
        if (packets[i][4] != 0x47) reject("packet " + std::to_string(i) + " lost the sync byte");
    }
    return packets;
}

struct VideoLayout {
    std::vector<VideoPes> pes;
    std::vector<long> pesOfPacket;        // per source packet: its video PES, -1 for other packets
    std::vector<size_t> ordinalOfPacket;  // per source video packet: its place in its PES
};

VideoLayout collectVideo(const std::vector<Packet>& packets)
{
    VideoLayout layout{{}, std::vector<long>(packets.size(), -1), std::vector<size_t>(packets.size(), 0)};
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (pidOf(p) != kPidVideo) continue;
        if (startsUnit(p)) layout.pes.push_back({{}, {}, (adaptationFlags(p) & 0x40) != 0});
        if (layout.pes.empty()) reject("video data comes before the first video PES start");
        VideoPes& pes = layout.pes.back();
        layout.pesOfPacket[i] = static_cast<long>(layout.pes.size() - 1);
        layout.ordinalOfPacket[i] = pes.sourcePackets.size();
        pes.sourcePackets.push_back(i);
        pes.bytes.insert(pes.bytes.end(), p.begin() + static_cast<long>(payloadOffset(p)), p.end());
    }
    if (layout.pes.empty()) reject("the source has no video on PID 0x1011");
    return layout;
}

// The camcorder's packet sequence, before arrival time stamps are set.
std::vector<Packet> assemble(const std::vector<Packet>& packets, const VideoLayout& video,
                             const std::vector<std::vector<Packet>>& rebuilt, const StreamFixOptions& options)
{
    // ffmpeg pads its stream to whole aligned units with null packets; they go,
    // and the fixed stream is padded anew at its end.
    size_t end = packets.size();
    while (end > 0 && pidOf(packets[end - 1]) == kPidNull) --end;

    const Bytes sitSection = selectionInformationSectionForStep(options.atsStep);
    unsigned videoCounter = counterOf(packets[video.pes.front().sourcePackets.front()]);
    unsigned sitCounter = 0;
    bool sawProgramMap = false;
    std::vector<Packet> out;
    out.reserve(end + end / 8);
    for (size_t i = 0; i < end; ++i) {
        const Packet& p = packets[i];
        switch (pidOf(p)) {
        case kPidSdt: out.push_back(nullPacket()); break;
        case kPidPmt:
            sawProgramMap = true;
            out.push_back(rewriteProgramMap(p, options));
            out.push_back(sectionPacket(kPidSit, sitCounter++, sitSection));
            break;
        case kPidVideo: {
            // The PCR moves to its own PID, in a packet right before the video
            // packet that carried it.
            if ((adaptationFlags(p) & 0x10) && p[kHeaderEnd] >= 7) out.push_back(pcrPacket(p.data() + kHeaderEnd + 2));
            // The rebuilt PES takes the places of the source's packets in turn;
            // the packets it has beyond those follow its last place.
            const size_t pesIndex = static_cast<size_t>(video.pesOfPacket[i]);
            const std::vector<Packet>& pes = rebuilt[pesIndex];
            const size_t ordinal = video.ordinalOfPacket[i];
            const bool lastPlace = ordinal + 1 == video.pes[pesIndex].sourcePackets.size();
            const size_t until = lastPlace ? pes.size() : std::min(ordinal + 1, pes.size());
            for (size_t k = ordinal; k < until; ++k) {
                out.push_back(pes[k]);
                setCounter(out.back(), videoCounter++);
            }
            break;
        }
        default: out.push_back(p); break;
        }
    }
    if (!sawProgramMap) reject("the source has no PMT on PID 0x0100");
    while (out.size() % kPacketsPerAlignedUnit != 0) out.push_back(nullPacket());
    return out;
}

// The packets one after another, the k-th (from 0) with the TP_extra_header
// copy_permission_indicator 00 and ATS (atsStart + k x atsStep) mod 2^30.
Bytes withArrivalTimes(std::vector<Packet>& packets, const StreamFixOptions& options)
{
    Bytes out(packets.size() * kPacketSize);
    for (size_t k = 0; k < packets.size(); ++k) {
        const uint32_t ats =
            static_cast<uint32_t>((options.atsStart + static_cast<uint64_t>(k) * options.atsStep) % kAtsModulus);
        packets[k][0] = static_cast<uint8_t>(ats >> 24);
        packets[k][1] = static_cast<uint8_t>(ats >> 16);
        packets[k][2] = static_cast<uint8_t>(ats >> 8);
        packets[k][3] = static_cast<uint8_t>(ats);
        std::copy(packets[k].begin(), packets[k].end(), out.begin() + static_cast<long>(k * kPacketSize));
    }
    return out;
}

void checkOptions(const StreamFixOptions& o)
{
    if (o.videoFormat > 15 || o.frameRateCode > 15 || o.aspectRatio > 15) reject("a descriptor value exceeds 4 bits");
    if (o.fpsNum <= 0 || o.fpsDen <= 0) reject("the frame rate is not positive");
    if (o.atsStep == 0 || o.atsStep >= kAtsModulus || o.atsStart >= kAtsModulus)
        reject("an ATS option is out of range");
    if (o.recordingDate) checkDate(*o.recordingDate);
}
}  // namespace

std::vector<uint8_t> fixStream(const std::vector<uint8_t>& source, const StreamFixOptions& options)
{
    checkOptions(options);
    const std::vector<Packet> packets = readPackets(source);
    const VideoLayout video = collectVideo(packets);
    std::vector<std::vector<Packet>> rebuilt;
    rebuilt.reserve(video.pes.size());
    for (size_t i = 0; i < video.pes.size(); ++i)
        rebuilt.push_back(packetiseVideo(rebuildPes(video.pes[i], i, options), video.pes[i].randomAccess));

    std::vector<Packet> out = assemble(packets, video, rebuilt, options);
    return withArrivalTimes(out, options);
}
