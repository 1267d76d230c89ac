/*
 * Builds repeatable test streams and card images in memory. buildStream writes group after group:
 * PAT, PMT, SIT and PCR packets, then the pictures, the first one intra, each followed by an audio
 * frame if the spec asks for audio. The section and PES helpers only return bytes; one Packetizer
 * cuts them into packets and holds what runs through the whole stream, the arrival clock and the
 * continuity counters, so the order of calls is the order in the stream. CardImage lays such
 * streams over filler by 512-byte sector.
 */
#include "teststream.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

#include "faultsectordevice.h"
#include "lkspcommon/lksectorstream.h"

namespace {
// A source packet is a 4-byte arrival stamp and a 188-byte transport packet, whose own 4-byte
// header leaves 184 bytes for payload.
constexpr size_t kPacket = 192;
constexpr size_t kPayload = 184;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kSitPid = 0x001F;
constexpr uint16_t kPcrPid = 0x1001;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint32_t kFrameTicks = 3003;  // 29.97 frames/s in 90 kHz ticks
constexpr uint8_t kMdpmUuid[16] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                                   0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// The MPEG-2 section CRC: high bit first, all ones to start and no final inversion, so running it
// over a section with its CRC appended gives zero.
uint32_t mpegCrc32(const std::vector<uint8_t>& data)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t byte : data) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000) ? (crc << 1) ^ 0x04C11DB7 : crc << 1;
    }
    return crc;
}

// Holds for 0 to 99: 24 becomes 0x24.
uint8_t bcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

// Splits a 33-bit time into 3, 15 and 15 bits, each closed by a marker bit of 1. With prefix 2,
// 900000 becomes 21 00 37 77 41: its bits from 15 up are 27, giving 0x37, and its low seven bits
// are 32, giving 0x41.
void appendTimeStamp(std::vector<uint8_t>& out, int prefix, uint64_t value)
{
    out.push_back(static_cast<uint8_t>((prefix << 4) | (((value >> 30) & 7) << 1) | 1));
    out.push_back(static_cast<uint8_t>(value >> 22));
    out.push_back(static_cast<uint8_t>((((value >> 15) & 0x7F) << 1) | 1));
    out.push_back(static_cast<uint8_t>(value >> 7));
    out.push_back(static_cast<uint8_t>(((value & 0x7F) << 1) | 1));
}

// Writes source packets with a running ATS and a continuity counter per PID.
class Packetizer {
public:
    // Keeps a reference to `out` and appends to it, so the vector has to outlive the packetizer.
    Packetizer(std::vector<uint8_t>& out, uint32_t atsStart, uint32_t atsStep)
        : out_(out), ats_(atsStart), step_(atsStep)
    {
    }

    // One packet; a payload shorter than 184 bytes is preceded by stuffing.
    void packet(uint16_t pid, bool unitStart, const uint8_t* payload, size_t length, bool countContinuity = true)
    {
        uint8_t packet[kPacket];
        std::memset(packet, 0xFF, sizeof packet);
        // The arrival stamp has 30 bits; the two bits above it are written as zero and the stamp
        // wraps to 0 after 0x3FFFFFFF.
        const uint32_t ats = ats_ & 0x3FFFFFFF;
        packet[0] = static_cast<uint8_t>(ats >> 24);
        packet[1] = static_cast<uint8_t>(ats >> 16);
        packet[2] = static_cast<uint8_t>(ats >> 8);
        packet[3] = static_cast<uint8_t>(ats);
        packet[4] = 0x47;
        packet[5] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
        packet[6] = static_cast<uint8_t>(pid);
        // A PID seen for the first time gets a counter of 0 from the map.
        uint8_t& counter = counters_[pid];
        const bool adaptation = length < kPayload;
        packet[7] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | counter);
        if (countContinuity) counter = (counter + 1) & 0x0F;
        size_t at = 8;
        if (adaptation) {
            // The length byte does not count itself: a payload of 100 gives 83, and 1 + 83 + 100
            // fills the 184 bytes. A payload of 183 gives 0, the length byte alone.
            const size_t fieldLength = kPayload - length - 1;
            packet[at++] = static_cast<uint8_t>(fieldLength);
            if (fieldLength > 0) packet[at] = 0x00;  // no flags, then stuffing
            at += fieldLength;
        }
        std::memcpy(packet + at, payload, length);
        out_.insert(out_.end(), packet, packet + kPacket);
        ats_ += step_;
    }

    void pes(uint16_t pid, const std::vector<uint8_t>& bytes)
    {
        // Only the first packet carries the unit start flag, and only the last can be short: 6019
        // bytes make 32 full packets and one with 131 bytes behind stuffing.
        for (size_t at = 0; at < bytes.size(); at += kPayload)
            packet(pid, at == 0, bytes.data() + at, std::min(kPayload, bytes.size() - at));
    }

    // Takes the section without its CRC and appends it, high byte first. Pointer field, section
    // and CRC must fit the 184 bytes of one packet, since nothing here splits a section; the 0xFF
    // left behind it is section stuffing.
    void section(uint16_t pid, std::vector<uint8_t> section)
    {
        const uint32_t crc = mpegCrc32(section);
        for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
        std::vector<uint8_t> payload(kPayload, 0xFF);
        payload[0] = 0;  // pointer field
        std::copy(section.begin(), section.end(), payload.begin() + 1);
        packet(pid, true, payload.data(), payload.size());
    }

    // Written by hand because the packet has no payload, and such a packet must not advance the
    // continuity counter. `base` is the 33-bit part in 90 kHz ticks; the 27 MHz extension stays 0.
    void pcr(uint64_t base)
    {
        uint8_t packet[kPacket];
        std::memset(packet, 0xFF, sizeof packet);
        const uint32_t ats = ats_ & 0x3FFFFFFF;
        packet[0] = static_cast<uint8_t>(ats >> 24);
        packet[1] = static_cast<uint8_t>(ats >> 16);
        packet[2] = static_cast<uint8_t>(ats >> 8);
        packet[3] = static_cast<uint8_t>(ats);
        packet[4] = 0x47;
        packet[5] = static_cast<uint8_t>(kPcrPid >> 8);
        packet[6] = static_cast<uint8_t>(kPcrPid);
        packet[7] = 0x20;  // adaptation field only
        // The adaptation field fills the packet: 184 bytes less this length byte.
        packet[8] = 183;
        packet[9] = 0x10;  // PCR flag
        packet[10] = static_cast<uint8_t>(base >> 25);
        packet[11] = static_cast<uint8_t>(base >> 17);
        packet[12] = static_cast<uint8_t>(base >> 9);
        packet[13] = static_cast<uint8_t>(base >> 1);
        packet[14] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E);
        packet[15] = 0;
        out_.insert(out_.end(), packet, packet + kPacket);
        ats_ += step_;
    }

    void nullPacket()
    {
        // A full payload, so that no adaptation field is added; the counter stays at 0 because
        // null packets have no continuity to keep.
        std::vector<uint8_t> payload(kPayload, 0xFF);
        packet(kNullPid, false, payload.data(), payload.size(), false);
    }

private:
    std::vector<uint8_t>& out_;
    uint32_t ats_;
    const uint32_t step_;
    std::map<uint16_t, uint8_t> counters_;
};

std::vector<uint8_t> patSection()
{
    // The 13 is the section length, counted from behind its own field: 5 bytes of header, 4 for
    // the one program and 4 for the CRC that section() adds.
    return {0x00,
            0xB0,
            13,
            0x00,
            0x01,
            0xC1,
            0x00,
            0x00,
            0x00,
            0x01,
            static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)),
            static_cast<uint8_t>(kPmtPid)};
}

std::vector<uint8_t> pmtSection(const StreamSpec& spec)
{
    std::vector<uint8_t> loop;
    // One stream of the PMT loop: type, 13-bit PID, 12-bit descriptor length and the descriptors,
    // with the reserved bits set to 1.
    auto entry = [&](uint8_t type, uint16_t pid, const std::vector<uint8_t>& descriptors) {
        loop.push_back(type);
        loop.push_back(static_cast<uint8_t>(0xE0 | (pid >> 8)));
        loop.push_back(static_cast<uint8_t>(pid));
        loop.push_back(static_cast<uint8_t>(0xF0 | (descriptors.size() >> 8)));
        loop.push_back(static_cast<uint8_t>(descriptors.size()));
        loop.insert(loop.end(), descriptors.begin(), descriptors.end());
    };
    // The frame-rate code sits in the low four bits, so code 4 gives 0x44; a code above 15 would
    // spill into the upper half.
    entry(0x1B, spec.videoPid,
          {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, static_cast<uint8_t>(0x40 | spec.frameRateCode), 0x3F});
    if (spec.audio) entry(0x81, spec.audioPid, {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x81, 0x31, 0xFF});
    if (spec.interactiveGraphics) entry(0x91, 0x1400, {});
    // 9 bytes of fixed fields behind the length, the loop and the CRC still to come. Video and
    // audio take 15 bytes each, so the default spec gives 9 + 30 + 4 = 43.
    const size_t sectionLength = 9 + loop.size() + 4;
    std::vector<uint8_t> section = {0x02,
                                    static_cast<uint8_t>(0xB0 | (sectionLength >> 8)),
                                    static_cast<uint8_t>(sectionLength),
                                    0x00,
                                    0x01,
                                    0xC1,
                                    0x00,
                                    0x00,
                                    static_cast<uint8_t>(0xE0 | (kPcrPid >> 8)),
                                    static_cast<uint8_t>(kPcrPid),
                                    0xF0,
                                    0x00};
    section.insert(section.end(), loop.begin(), loop.end());
    return section;
}

// An SIT that lists no service; its length of 11 is the 7 bytes that follow and the CRC.
std::vector<uint8_t> sitSection() { return {0x7F, 0xF0, 11, 0xFF, 0xFF, 0xC1, 0x00, 0x00, 0xF0, 0x00}; }

std::vector<uint8_t> mdpmSei(const StreamTime& time)
{
    // A count of two entries, then each as a tag and four bytes. The default time reads 20 24 05
    // in the first and 17 10 00 00 in the second.
    const uint8_t data[] = {
        2,    0x18,          0x00,           bcd(time.year / 100), bcd(time.year % 100), bcd(time.month),
        0x19, bcd(time.day), bcd(time.hour), bcd(time.minute),     bcd(time.second)};
    // The SEI size covers UUID, "MDPM" and data, 16 + 4 + 11 = 31, but not the closing 0x80, which
    // holds the stop bit.
    std::vector<uint8_t> sei = {0x00, 0x00, 0x01, 0x06, 0x05, static_cast<uint8_t>(sizeof kMdpmUuid + 4 + sizeof data)};
    sei.insert(sei.end(), std::begin(kMdpmUuid), std::end(kMdpmUuid));
    sei.insert(sei.end(), {'M', 'D', 'P', 'M'});
    sei.insert(sei.end(), std::begin(data), std::end(data));
    sei.push_back(0x80);
    return sei;
}

// Carries into minutes and hours but leaves the date as it is, so a recording has to end on the
// day it starts.
StreamTime addSeconds(StreamTime time, int seconds)
{
    time.second += seconds;
    time.minute += time.second / 60;
    time.second %= 60;
    time.hour += time.minute / 60;
    time.minute %= 60;
    return time;
}

std::vector<uint8_t> videoPes(const StreamSpec& spec, bool intra, int picture, uint64_t dts)
{
    std::vector<uint8_t> es = {0x00, 0x00, 0x00, 0x01, 0x09, static_cast<uint8_t>(intra ? 0x10 : 0x30)};
    if (intra && spec.recordingTime) {
        // Whole seconds at about 30 pictures each: an I-picture at 45 is stamped one second after
        // the start.
        const std::vector<uint8_t> sei = mdpmSei(addSeconds(*spec.recordingTime, picture / 30));
        es.insert(es.end(), sei.begin(), sei.end());
    }
    es.insert(es.end(), {0x00, 0x00, 0x01, static_cast<uint8_t>(intra ? 0x65 : 0x41)});
    const size_t size = intra ? spec.iPictureBytes : spec.pPictureBytes;
    // Filler only lengthens the picture; a size below that of the headers leaves them whole.
    if (es.size() < size) es.resize(size, 0x55);
    // The two zeros are the length, filled in once it is known; 0x0A is the ten bytes of PTS and
    // DTS that follow.
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xE0, 0, 0, 0x80, 0xC0, 0x0A};
    appendTimeStamp(pes, 3, dts + kFrameTicks);
    appendTimeStamp(pes, 1, dts);
    pes.insert(pes.end(), es.begin(), es.end());
    // The length leaves out the six bytes up to and including its own field: 6000 picture bytes
    // and 19 of header give 6013, written 17 7D.
    const size_t length = pes.size() - 6;
    if (length > 0xFFFF) throw std::invalid_argument("picture too large for a PES length");
    pes[4] = static_cast<uint8_t>(length >> 8);
    pes[5] = static_cast<uint8_t>(length);
    return pes;
}

std::vector<uint8_t> audioPes(uint64_t pts)
{
    // Sized to fill one packet without stuffing: 178 is 184 less the six bytes the length does not
    // count.
    std::vector<uint8_t> pes = {0x00, 0x00, 0x01, 0xBD, 0, 178, 0x80, 0x80, 0x05};
    appendTimeStamp(pes, 2, pts);
    pes.insert(pes.end(), {0x0B, 0x77});
    pes.resize(kPayload, 0x66);
    return pes;
}
}  // namespace

BuiltStream buildStream(const StreamSpec& spec)
{
    BuiltStream built;
    Packetizer out(built.bytes, spec.atsStart, spec.atsStep);
    int picture = 0;
    for (int group = 0; group < spec.groups; ++group) {
        out.section(kPatPid, patSection());
        out.section(kPmtPid, pmtSection(spec));
        out.section(kSitPid, sitSection());
        const uint64_t dts = spec.timeStampBase + static_cast<uint64_t>(picture) * kFrameTicks;
        out.pcr(dts);
        // `picture` runs on across groups, so time stamps continue over a group boundary whatever
        // the group sizes.
        const int pictures = group + 1 == spec.groups ? spec.lastGroupPictures : spec.picturesPerGroup;
        for (int index = 0; index < pictures; ++index, ++picture) {
            const uint64_t stamp = spec.timeStampBase + static_cast<uint64_t>(picture) * kFrameTicks;
            // Taken before the picture is written, so it points at the arrival stamp of its first
            // packet.
            if (index == 0) built.iPictureOffsets.push_back(built.bytes.size());
            out.pes(spec.videoPid, videoPes(spec, index == 0, picture, stamp));
            // The same time as the PTS of the picture just written, which is one frame after its
            // DTS.
            if (spec.audio) out.pes(spec.audioPid, audioPes(stamp + kFrameTicks));
        }
    }
    // 6144 bytes are 32 packets, and the stream grows by whole packets, so the loop ends: 100
    // packets get 28 null packets.
    if (spec.padToAlignedUnit)
        while (built.bytes.size() % 6144 != 0) out.nullPacket();
    return built;
}

CardImage::CardImage(uint64_t sectors, uint32_t seed, bool randomFiller) : bytes_(sectors * 512, 0)
{
    // Zero filler is what the constructor has already set; the seed then has no effect.
    if (!randomFiller) return;
    std::mt19937 random(seed);
    for (size_t at = 0; at + 4 <= bytes_.size(); at += 4) {
        const uint32_t value = random();
        std::memcpy(bytes_.data() + at, &value, 4);
    }
}

void CardImage::place(uint64_t lba, const std::vector<uint8_t>& bytes, size_t from, size_t length)
{
    // Cuts the default SIZE_MAX to what is left behind `from`, which must not exceed the size of
    // `bytes`, or the subtraction wraps.
    length = std::min(length, bytes.size() - from);
    if (lba * 512 + length > bytes_.size()) throw std::out_of_range("stream does not fit the card");
    // Later calls overwrite earlier ones where they overlap. `lba` counts 512-byte sectors,
    // whatever sector size open() is given.
    std::memcpy(bytes_.data() + lba * 512, bytes.data() + from, length);
}

std::shared_ptr<FaultSectorDevice> CardImage::open(LkSectorStream& card, uint32_t sectorSize) const
{
    auto device = std::make_shared<FaultSectorDevice>(bytes_, sectorSize);
    card.OpenDevice(device, "testcard");
    return device;
}

void CardImage::writeFile(const std::string& path) const
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
}

std::vector<uint8_t> readFileBytes(const std::string& path)
{
    // A file that cannot be opened reads as empty, without an exception.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
