// The camcorder streams the AVCHD tests are built on: ffmpeg's output after
// fixStream, read back here with parsers of the test's own that look at the
// stream the way the carver and the clip analysis do.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camcorderstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "streamfixer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// A source packet is a 4-byte arrival-time header and a 188-byte transport packet. Hence the
// offsets used below: sync byte at 4, PID in 5 and 6, control bits in 7, and adaptation field or
// payload from 8.
constexpr size_t kPacket = 192;
constexpr uint32_t kAtsModulus = 1u << 30;

// --- A small reader of source packets, independent of the fixer ----------------

const uint8_t* packetAt(const Bytes& s, size_t k) { return s.data() + k * kPacket; }
size_t packetCount(const Bytes& s) { return s.size() / kPacket; }
uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }
bool unitStart(const uint8_t* p) { return (p[5] & 0x40) != 0; }
// Bit 0 says that payload is present and bit 1 that an adaptation field is, so 3 means both, with
// the field first.
unsigned fieldControl(const uint8_t* p) { return (p[7] >> 4) & 3; }
// The arrival time is the low 30 bits; the mask drops the two copy-permission bits above it. The
// first byte is widened to unsigned before the shift because a value of 0x80 or more would not fit
// a signed int.
uint32_t atsOf(const uint8_t* p)
{
    return ((uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) & (kAtsModulus - 1);
}
// Bytes of the adaptation field, its length byte included.
size_t fieldBytes(const uint8_t* p) { return (fieldControl(p) & 2) ? 1u + p[8] : 0; }
// A packet without payload yields kPacket, so the range from here to the packet's end is empty.
// With an adaptation length byte of 7, the field takes 8 bytes and the payload starts at 16.
size_t payloadStart(const uint8_t* p) { return (fieldControl(p) & 1) ? 8 + fieldBytes(p) : kPacket; }

// Works from the top bit down, starting from all ones and without a final inversion. Run over a
// section together with its stored CRC it therefore gives 0, which is the test sectionOf makes.
uint32_t crc32Mpeg(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < length; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = ((crc >> 31) & 1) != (((data[i] >> bit) & 1) != 0);
            crc = (crc << 1) ^ (top ? 0x04C11DB7 : 0);
        }
    return crc;
}

// The section of a packet that starts one (pointer field followed), empty
// when its CRC does not match or it runs past the packet.
Bytes sectionOf(const uint8_t* p)
{
    const size_t at = payloadStart(p);
    if (!unitStart(p) || at >= kPacket) return {};
    // The byte at the payload start is the pointer field, the number of bytes to skip before the
    // section. With no adaptation field and a pointer of 0, the section starts at byte 9.
    const size_t start = at + 1 + p[at];
    if (start + 3 > kPacket) return {};
    // The 12-bit length counts what follows the first three bytes, CRC included, so those three
    // are added to get the whole section.
    const size_t length = 3u + (((p[start + 1] & 0x0F) << 8) | p[start + 2]);
    if (start + length > kPacket || crc32Mpeg(p + start, length) != 0) return {};
    return Bytes(p + start, p + start + length);
}

struct PesUnit {
    std::vector<size_t> packets;
    Bytes bytes;
    size_t carverPayloadBytes = 0;  // 184 less adaptation field per packet, 6 less in the first
};

// Gathers the payload of one PID into PES units. A unit opens at a packet with the unit-start bit
// and runs until the next such packet; packets of the PID without payload are passed over. Data
// ahead of the first start is a test failure and is dropped, since no unit exists to hold it.
std::vector<PesUnit> collectPes(const Bytes& s, uint16_t pid)
{
    std::vector<PesUnit> units;
    for (size_t k = 0; k < packetCount(s); ++k) {
        const uint8_t* p = packetAt(s, k);
        if (pidOf(p) != pid || !(fieldControl(p) & 1)) continue;
        if (unitStart(p)) units.emplace_back();
        if (units.empty()) {
            ADD_FAILURE() << "PID " << pid << " data before its first PES";
            continue;
        }
        units.back().packets.push_back(k);
        units.back().bytes.insert(units.back().bytes.end(), p + payloadStart(p), p + kPacket);
        // PES_packet_length counts what follows its own field, the first six bytes of the PES.
        // Without adaptation fields, a unit of three packets therefore counts 178 + 184 + 184 =
        // 546.
        units.back().carverPayloadBytes += 184 - fieldBytes(p) - (unitStart(p) ? 6 : 0);
    }
    return units;
}

// The access unit of a video PES (after its header).
Bytes elementaryStream(const PesUnit& pes) { return Bytes(pes.bytes.begin() + 9 + pes.bytes[8], pes.bytes.end()); }

struct Nal {
    size_t header;  // offset of the NAL header byte
    size_t end;     // start of the next start code, or the end
    uint8_t type;
};

// Splits an Annex B byte stream at its 00 00 01 start codes. Each unit is first given the end of
// the stream as its end, and the next start code found moves that back. The bytes are still
// escaped, so callers that parse the contents must run unescape first.
std::vector<Nal> nalUnits(const Bytes& es)
{
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (es[i] != 0 || es[i + 1] != 0 || es[i + 2] != 1) continue;
        // A zero just before 00 00 01 belongs to a four-byte start code, not to the previous unit.
        // If the four bytes begin at 20, the match is at 21 and the previous unit ends at 20.
        if (!out.empty()) out.back().end = i > 0 && es[i - 1] == 0 ? i - 1 : i;
        out.push_back({i + 3, es.size(), static_cast<uint8_t>(es[i + 3] & 0x1F)});
        // With the loop's own increment this resumes the scan at the NAL header byte.
        i += 2;
    }
    return out;
}

// Drops the emulation-prevention byte, a 3 that follows two zeros: 00 00 03 00 becomes 00 00 00.
// The zero count restarts after a dropped byte, so that a later 3 is judged only by the zeros that
// follow the removed one.
Bytes unescape(const uint8_t* data, size_t length)
{
    Bytes out;
    int zeros = 0;
    for (size_t i = 0; i < length; ++i) {
        if (zeros >= 2 && data[i] == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(data[i]);
        zeros = data[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

const uint8_t kMdpmId[16] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                             0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

struct UserData {
    std::string tag;  // the four characters after the identifier
    Bytes uuid, body;
};

// The user-data-unregistered messages of an access unit's SEI NAL units.
std::vector<UserData> userData(const Bytes& es)
{
    std::vector<UserData> out;
    for (const Nal& nal : nalUnits(es)) {
        if (nal.type != 6) continue;
        const Bytes rbsp = unescape(es.data() + nal.header + 1, nal.end - nal.header - 1);
        size_t at = 0;
        // An SEI unit is a chain of messages closed by the stop byte 0x80. Messages are collected
        // in stream order, which checkRecordingTimes relies on when it expects MDPM first and GA94
        // second.
        while (at < rbsp.size() && rbsp[at] != 0x80) {
            // Type and size are each coded as a run of 0xFF bytes, worth 255 apiece, plus one last
            // smaller byte. A size of 300 is written FF 2D, that is 255 + 45.
            size_t type = 0, size = 0;
            while (at < rbsp.size() && rbsp[at] == 0xFF) type += rbsp[at++];
            if (at < rbsp.size()) type += rbsp[at++];
            while (at < rbsp.size() && rbsp[at] == 0xFF) size += rbsp[at++];
            if (at < rbsp.size()) size += rbsp[at++];
            // A message that claims more bytes than remain ends the scan of this unit, which keeps
            // the copies below inside the buffer.
            if (at + size > rbsp.size()) break;
            // Type 5 is user data unregistered. The 20 bytes are the 16 of the identifier and the
            // 4 of the tag; the body may be empty.
            if (type == 5 && size >= 20)
                out.push_back({std::string(rbsp.begin() + at + 16, rbsp.begin() + at + 20),
                               Bytes(&rbsp[at], &rbsp[at] + 16),
                               Bytes(rbsp.begin() + at + 20, rbsp.begin() + at + size)});
            at += size;
        }
    }
    return out;
}

int fromBcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

struct ReadDate {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    uint8_t timeZone = 0;
    bool operator==(const ReadDate&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ReadDate& d)
{
    return out << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute << ":" << d.second
               << " tz " << int(d.timeZone);
}

// Entries 0x18 (time zone, year, month) and 0x19 (day, hour, minute, second)
// of an MDPM body.
std::optional<ReadDate> readMdpmDate(const Bytes& body)
{
    // The first byte is the number of entries, and each entry is a tag with four value bytes. Two
    // entries need 1 + 5 * 2 = 11 bytes; a shorter body gives no date instead of a read past its
    // end.
    if (body.empty() || body.size() < 1u + 5u * body[0]) return std::nullopt;
    ReadDate date;
    bool first = false, second = false;
    for (size_t e = 0; e < body[0]; ++e) {
        const uint8_t* entry = &body[1 + 5 * e];
        if (entry[0] == 0x18) {
            first = true;
            date.timeZone = entry[1];
            // Century and year are separate BCD bytes: 0x20 and 0x24 give 20 * 100 + 24 = 2024.
            date.year = fromBcd(entry[2]) * 100 + fromBcd(entry[3]);
            date.month = fromBcd(entry[4]);
        } else if (entry[0] == 0x19) {
            second = true;
            date.day = fromBcd(entry[1]);
            date.hour = fromBcd(entry[2]);
            date.minute = fromBcd(entry[3]);
            date.second = fromBcd(entry[4]);
        }
    }
    if (!first || !second) return std::nullopt;
    return date;
}

// Moves a recording date on by whole seconds. Treating the local time as UTC leaves just the
// calendar carry, independent of the test machine's zone: 2024-02-28 23:59:59 plus 1 gives
// February 29 at 00:00:00. The zone byte is passed through and never shifts the time.
ReadDate expectedDate(const RecordingDate& base, int64_t seconds, uint8_t timeZone)
{
    std::tm t{};
    t.tm_year = base.year - 1900;
    t.tm_mon = base.month - 1;
    t.tm_mday = base.day;
    t.tm_hour = base.hour;
    t.tm_min = base.minute;
    t.tm_sec = base.second;
    const std::time_t moved = ::timegm(&t) + static_cast<std::time_t>(seconds);
    ::gmtime_r(&moved, &t);
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, timeZone};
}

// Video packets in which the carver finds an MDPM header: 00 00 01 06 at
// bytes 8-165, payload type 5, its size, then the identifier and "MDPM", all
// in the packet.
size_t packetsWithMdpmHeader(const Bytes& s)
{
    size_t found = 0;
    for (size_t k = 0; k < packetCount(s); ++k) {
        const uint8_t* p = packetAt(s, k);
        if (pidOf(p) != 0x1011) continue;
        // The scan starts at byte 8 even if an adaptation field is there, and compares raw bytes
        // without unescaping. Unlike userData, it therefore misses a header that is split over two
        // packets.
        for (size_t at = 8; at <= 165; ++at) {
            if (p[at] != 0 || p[at + 1] != 0 || p[at + 2] != 1 || (p[at + 3] & 0x1F) != 6 || p[at + 4] != 5) continue;
            size_t idAt = at + 5;
            while (idAt < kPacket && p[idAt] == 0xFF) ++idAt;
            // Steps over the last size byte after any 0xFF bytes. With a match at 165 and a
            // one-byte size, the identifier starts at 171 and the tag ends at 191, still inside
            // the 192 bytes.
            ++idAt;
            if (idAt + 20 <= kPacket && std::equal(kMdpmId, kMdpmId + 16, p + idAt) &&
                std::string(p + idAt + 16, p + idAt + 20) == "MDPM") {
                ++found;
                break;
            }
        }
    }
    return found;
}

std::string writeFile(const ScratchDir& dir, const std::string& name, const Bytes& bytes)
{
    const std::string path = dir.file(name);
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path reaches ffprobe.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

struct Probe {
    int videoFrames = 0, audioFrames = 0;
    std::string streams;  // the codec_name=, width= and height= lines of the streams
};

// What ffprobe decodes from a file; its complaints, if any, go to `errors`.
Probe probe(const std::string& path, std::string* errors)
{
    const CommandResult result =
        runCommand({"ffprobe", "-v", "error", "-show_entries", "frame=media_type:stream=codec_name,width,height", "-of",
                    "default=nw=1", path},
                   errors);
    EXPECT_EQ(result.status, 0) << *errors;
    Probe out;
    std::istringstream lines(result.output);
    // Lines that are not frame types are kept in ffprobe's order, because the decoding test
    // searches them for a codec, width and height sequence.
    for (std::string line; std::getline(lines, line);) {
        if (line == "media_type=video")
            ++out.videoFrames;
        else if (line == "media_type=audio")
            ++out.audioFrames;
        else
            out.streams += line + "\n";
    }
    return out;
}

// --- Streams, made once per test program -------------------------------------

struct Generated {
    // The encoder's output before and after fixStream. Both are kept so that tests can compare the
    // two, or fix the same source again with other options.
    Bytes source, fixed;
};

// Built on first use and kept until the program ends, so the encodings made at different times can
// share one directory.
const ScratchDir& sharedScratch()
{
    static const ScratchDir dir;
    return dir;
}

// Encodes and fixes a stream once per name and returns the stored result afterwards. The name
// alone is the key: a second spec under a known name would get the first one's stream, so a name
// must stand for one spec. The returned reference stays good as the cache grows, since map
// insertions do not move existing entries.
const Generated& generated(const std::string& name, const CamcorderStreamSpec& spec)
{
    static std::map<std::string, Generated> cache;
    auto found = cache.find(name);
    if (found == cache.end()) {
        Generated made;
        made.source = encodeCamcorderSource(spec, sharedScratch());
        made.fixed = fixStream(made.source, fixOptionsFor(spec));
        found = cache.emplace(name, std::move(made)).first;
    }
    return found->second;
}

struct Variant {
    const char* name;
    CamcorderStreamSpec spec;
};

// GoogleTest picks this overload up when it prints a parameter, so failures show the variant's
// name and not the raw bytes of the struct.
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

CamcorderStreamSpec makeSpec(int width, int height, bool interlaced, int fpsNum, int fpsDen)
{
    CamcorderStreamSpec s;
    s.width = width;
    s.height = height;
    s.interlaced = interlaced;
    s.fpsNum = fpsNum;
    s.fpsDen = fpsDen;
    s.seconds = 1.0;
    s.recordingDate = RecordingDate{2024, 5, 17, 10, 30, 58, 540, false};  // the second turns over mid-stream
    return s;
}

const Variant kVariants[] = {
    {"i1080x25", makeSpec(1920, 1080, true, 25, 1)},           {"i1440x2997", makeSpec(1440, 1080, true, 30000, 1001)},
    {"p1080x23976", makeSpec(1920, 1080, false, 24000, 1001)}, {"p1080x50", makeSpec(1920, 1080, false, 50, 1)},
    {"p720x5994", makeSpec(1280, 720, false, 60000, 1001)},
};

// --- What the carver and the clip analysis look at ------------------------------

void checkPacketsAndArrivalTimes(const Bytes& s, const CamcorderStreamSpec& spec)
{
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.size() % kPacket, 0u);
    // An aligned unit is 32 source packets, 32 * 192 = 6144 bytes.
    EXPECT_EQ(s.size() % 6144, 0u) << "not whole aligned units";
    for (size_t k = 0; k < packetCount(s); ++k) {
        const uint8_t* p = packetAt(s, k);
        ASSERT_EQ(p[4], 0x47) << "packet " << k;
        ASSERT_EQ(p[0] >> 6, 0) << "copy permission, packet " << k;
        // The expected time is computed from the packet index, not from the previous packet, so a
        // small error cannot build up unnoticed. The 64-bit product keeps the step total from
        // overflowing before the modulus is taken.
        ASSERT_EQ(atsOf(p), (spec.atsStart + uint64_t(k) * spec.atsStep) % kAtsModulus) << "packet " << k;
        ASSERT_EQ(p[7] >> 6, 0) << "scrambled, packet " << k;
    }
}

void checkPidsAndCounters(const Bytes& s)
{
    std::map<uint16_t, int> lastCounter;
    std::map<uint16_t, size_t> seen;
    for (size_t k = 0; k < packetCount(s); ++k) {
        const uint8_t* p = packetAt(s, k);
        const uint16_t pid = pidOf(p);
        ++seen[pid];
        ASSERT_TRUE(pid == 0x0000 || pid == 0x0100 || pid == 0x001F || pid == 0x1001 || pid == 0x1011 ||
                    pid == 0x1100 || pid == 0x1FFF)
            << "PID " << std::hex << pid << " in packet " << std::dec << k << " (0x11 is the SDT)";
        if (pid == 0x1001) {
            EXPECT_EQ(fieldControl(p), 2u) << "a PCR packet carries payload";
        }
        // The continuity counter advances only on packets with payload, and null packets have no
        // meaningful one. Counting the payload-free PCR packets would break the sequence.
        if (pid == 0x1FFF || !(fieldControl(p) & 1)) continue;
        const int counter = p[7] & 0x0F;
        if (lastCounter.count(pid)) {
            // The counter has four bits, so 15 is followed by 0. The first packet of a PID may
            // carry any value and sets the starting point.
            ASSERT_EQ(counter, (lastCounter[pid] + 1) % 16) << "PID " << std::hex << pid << std::dec << " packet " << k;
        }
        lastCounter[pid] = counter;
    }
    for (uint16_t pid : {0x0000, 0x0100, 0x001F, 0x1001, 0x1011, 0x1100})
        EXPECT_GT(seen[pid], 0u) << "PID " << std::hex << pid;
    EXPECT_EQ(seen[0x0100], seen[0x001F]) << "a SIT follows every PMT";
}

void checkTables(const Bytes& s, const StreamFixOptions& options)
{
    // The next-to-last byte packs two codes, the video format in the high four bits and the frame
    // rate in the low four: format 4 with rate 3 would give 0x43.
    const Bytes registration = {
        0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, uint8_t(options.videoFormat << 4 | options.frameRateCode), 0x3F};
    size_t maps = 0;
    for (size_t k = 0; k < packetCount(s); ++k) {
        const uint8_t* p = packetAt(s, k);
        if (pidOf(p) == 0x001F) {
            const Bytes sit = sectionOf(p);
            ASSERT_FALSE(sit.empty()) << "SIT with a bad CRC in packet " << k;
            EXPECT_EQ(sit[0], 0x7F);
        }
        if (pidOf(p) != 0x0100) continue;
        ++maps;
        // sectionOf returns empty for a bad CRC, for a packet that does not start a section and
        // for one that runs past the packet. Each packet of this PID must therefore hold a
        // complete PMT.
        const Bytes pmt = sectionOf(p);
        ASSERT_FALSE(pmt.empty()) << "PMT with a bad CRC in packet " << k;
        ASSERT_EQ(pmt[0], 0x02);
        EXPECT_EQ(((pmt[8] & 0x1F) << 8) | pmt[9], 0x1001) << "PCR_PID";
        const size_t infoLength = ((pmt[10] & 0x0F) << 8) | pmt[11];
        bool video = false, audio = false;
        // Elementary stream entries follow the 12 fixed bytes and the program descriptors. Each
        // has 5 bytes of type, PID and length before its descriptors. The last 4 bytes of the
        // section are the CRC and must not be read as an entry.
        for (size_t at = 12 + infoLength; at + 5 <= pmt.size() - 4;) {
            const uint8_t type = pmt[at];
            const uint16_t pid = ((pmt[at + 1] & 0x1F) << 8) | pmt[at + 2];
            const size_t length = ((pmt[at + 3] & 0x0F) << 8) | pmt[at + 4];
            const Bytes descriptors(pmt.begin() + at + 5, pmt.begin() + at + 5 + length);
            if (type == 0x1B && pid == 0x1011) {
                video = true;
                ASSERT_GE(descriptors.size(), registration.size());
                EXPECT_TRUE(std::equal(registration.begin(), registration.end(), descriptors.begin()))
                    << "the HDMV registration is not the first video descriptor";
            }
            if (type == 0x81 && pid == 0x1100) {
                // Descriptors are a tag, a length and that many bytes, so each step is the length
                // plus 2.
                for (size_t d = 0; d + 2 <= descriptors.size(); d += 2 + descriptors[d + 1]) {
                    if (descriptors[d] != 0x81) continue;
                    audio = true;
                    // The channel count sits in the third data byte, at d + 4, so a shorter
                    // descriptor has to stop the check before that read.
                    ASSERT_GE(descriptors[d + 1], 3) << "AC-3 descriptor too short";
                    EXPECT_EQ(descriptors[d + 2] >> 5, 0) << "sample_rate_code (48 kHz)";
                    EXPECT_EQ((descriptors[d + 4] >> 1) & 0x0F, 2) << "num_channels (2/0)";
                }
            }
            at += 5 + length;
        }
        EXPECT_TRUE(video) << "no H.264 entry";
        EXPECT_TRUE(audio) << "no AC-3 entry with an AC-3 descriptor";
    }
    EXPECT_GT(maps, 0u);
}

void checkAccessUnits(const Bytes& s, const CamcorderStreamSpec& spec)
{
    const std::vector<PesUnit> pictures = collectPes(s, 0x1011);
    const int gop = gopLengthOf(spec);
    ASSERT_EQ(pictures.size(), size_t(pictureCount(spec)));
    for (size_t i = 0; i < pictures.size(); ++i) {
        const PesUnit& pes = pictures[i];
        const uint8_t* first = packetAt(s, pes.packets.front());
        // Byte 8 is the length of the optional header data after the 9 fixed bytes: 5 for one
        // timestamp gives 14, and 10 for two gives 19.
        ASSERT_TRUE(pes.bytes[8] == 5 || pes.bytes[8] == 10) << "the carver expects a 14- or 19-byte header";
        const size_t length = (pes.bytes[4] << 8) | pes.bytes[5];
        // The length field has 16 bits. A picture of 40000 bytes must state 40000, while one of
        // 70000 cannot and must state 0, which transport streams allow for video.
        const size_t expectedLength = pes.carverPayloadBytes <= 0xFFFF ? pes.carverPayloadBytes : 0;
        EXPECT_EQ(length, expectedLength) << "PES_packet_length of picture " << i;

        const Bytes es = elementaryStream(pes);
        const std::vector<Nal> nals = nalUnits(es);
        ASSERT_GE(nals.size(), 2u);
        // The header byte is at offset 3 after a three-byte start code and at 4 after a four-byte
        // one; anything later means other data comes first.
        ASSERT_LE(nals[0].header, 4u) << "picture " << i << " does not open with a start code";
        ASSERT_EQ(nals[0].type, 9) << "picture " << i << " does not open with a delimiter";
        const int pictureType = es[nals[0].header + 1] >> 5;
        if (i % gop == 0) {
            EXPECT_EQ(pictureType, 0) << "picture " << i;
            EXPECT_EQ(nals[1].type, 7) << "no SPS right after the delimiter of I-picture " << i;
            // The flags byte at offset 9 exists only if the adaptation field holds more than its
            // length byte, so the size is tested before the flag.
            EXPECT_TRUE(fieldBytes(first) >= 2 && (first[9] & 0x40)) << "no random-access flag on I-picture " << i;
        } else {
            EXPECT_TRUE(pictureType == 1 || pictureType == 2) << "picture " << i << " type " << pictureType;
        }
    }
}

void checkRecordingTimes(const Bytes& s, const CamcorderStreamSpec& spec, uint8_t timeZone)
{
    const std::vector<PesUnit> pictures = collectPes(s, 0x1011);
    // The raw packet scan must find as many headers as there are pictures. A header cut by a
    // packet boundary would lower this count even though userData, which works on joined payloads,
    // could still read it.
    EXPECT_EQ(packetsWithMdpmHeader(s), pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::vector<UserData> data = userData(elementaryStream(pictures[i]));
        ASSERT_GE(data.size(), 2u) << "picture " << i;
        ASSERT_EQ(data[0].tag, "MDPM") << "picture " << i;
        EXPECT_TRUE(std::equal(kMdpmId, kMdpmId + 16, data[0].uuid.begin()));
        EXPECT_EQ(data[1].tag, "GA94") << "picture " << i;
        const std::optional<ReadDate> date = readMdpmDate(data[0].body);
        ASSERT_TRUE(date) << "picture " << i;
        // The integer division gives whole seconds since the first picture. At 30000/1001, picture
        // 29 gives 29029 / 30000 = 0 and picture 30 gives 30030 / 30000 = 1.
        EXPECT_EQ(*date, expectedDate(*spec.recordingDate, int64_t(i) * spec.fpsDen / spec.fpsNum, timeZone))
            << "picture " << i;
        for (const UserData& d : data) EXPECT_NE(d.tag, "x264") << "the encoder's banner stayed";
    }
}

// Runs each test once per entry of kVariants. The streams come from the cache under the variant's
// name, so the tests of one variant share a single encoding.
class CamcorderStream : public testing::TestWithParam<Variant> {
protected:
    const CamcorderStreamSpec& spec() const { return GetParam().spec; }
    const Generated& streams() const { return generated(GetParam().name, spec()); }
    const Bytes& fixed() const { return streams().fixed; }
};

// A fatal assertion in a helper returns from that helper only, so the later groups still run. The
// scoped trace tells which group a failure came from.
TEST_P(CamcorderStream, LaidOutLikeACamcorderRecording)
{
    {
        SCOPED_TRACE("packets and arrival times");
        checkPacketsAndArrivalTimes(fixed(), spec());
    }
    {
        SCOPED_TRACE("PIDs and continuity counters");
        checkPidsAndCounters(fixed());
    }
    {
        SCOPED_TRACE("PMT and SIT");
        checkTables(fixed(), fixOptionsFor(spec()));
    }
    {
        SCOPED_TRACE("access units and GOPs");
        checkAccessUnits(fixed(), spec());
    }
    {
        SCOPED_TRACE("MDPM and GA94");
        checkRecordingTimes(fixed(), spec(), 0x12);  // UTC+9: sign 0, 9 hours
    }
}

TEST_P(CamcorderStream, FfmpegDecodesItSilentlyWithAllFrames)
{
    const ScratchDir dir;
    std::string errors;
    const Probe before = probe(writeFile(dir, "source.m2ts", streams().source), &errors);
    const Probe after = probe(writeFile(dir, "fixed.m2ts", fixed()), &errors);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(after.videoFrames, pictureCount(spec()));
    // The source is decoded as the reference: fixing must neither lose nor add a frame, in video
    // or audio.
    EXPECT_EQ(after.videoFrames, before.videoFrames);
    EXPECT_EQ(after.audioFrames, before.audioFrames);
    EXPECT_GT(after.audioFrames, 0);
    const std::string size =
        "width=" + std::to_string(spec().width) + "\nheight=" + std::to_string(spec().height) + "\n";
    // ffprobe lists the streams once for the program and once on their own.
    EXPECT_NE(after.streams.find("codec_name=h264\n" + size + "codec_name=ac3\n"), std::string::npos) << after.streams;
}

INSTANTIATE_TEST_SUITE_P(Formats, CamcorderStream, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// --- Options, on one 25 frame/s source -----------------------------------------

const Bytes& source25()
{
    CamcorderStreamSpec s = makeSpec(1920, 1080, true, 25, 1);
    // Uses the name and the settings of the first entry of kVariants, so whichever test runs first
    // makes the stream for the others. The two specs have to stay equal, because the cache does
    // not compare them.
    return generated("i1080x25", s).source;
}

StreamFixOptions options25()
{
    CamcorderStreamSpec s = makeSpec(1920, 1080, true, 25, 1);
    return fixOptionsFor(s);
}

TEST(StreamFixer, ArrivalTimesWrapAtTwoToThe30)
{
    for (const uint32_t step : {2256u, 1692u, 1451u}) {
        StreamFixOptions options = options25();
        options.atsStep = step;
        // Puts the wrap between packets 2 and 3. With a step of 2256 the start is 2^30 - 6761; two
        // steps later the time is 2^30 - 2249, and the third passes the modulus and leaves 7.
        options.atsStart = kAtsModulus - 3 * step + 7;
        const Bytes s = fixStream(source25(), options);
        EXPECT_EQ(atsOf(packetAt(s, 2)), kAtsModulus - step + 7);
        EXPECT_EQ(atsOf(packetAt(s, 3)), 7u) << "step " << step;
        for (size_t k = 1; k < packetCount(s); ++k)
            ASSERT_EQ((atsOf(packetAt(s, k)) + kAtsModulus - atsOf(packetAt(s, k - 1))) % kAtsModulus, step) << k;
    }
}

TEST(StreamFixer, DatesTurnOverAndSurviveEmulationPrevention)
{
    struct Case {
        RecordingDate date;
        // Bit 6 is the summer time flag, bit 5 the sign, bits 4 to 1 the hours and bit 0 the half
        // hour. For UTC+5:30, 5 << 1 is 0x0A and the half hour makes it 0x0B.
        uint8_t timeZone;
    };
    // The last second of a year: the second half of the stream records
    // 00:00:00, whose three zero bytes need an emulation-prevention byte.
    const Case cases[] = {
        {{2023, 12, 31, 23, 59, 59, 330, false}, 0x0B},  // UTC+5:30: sign 0, 5 hours, half hour
        {{1999, 12, 31, 23, 59, 59, -300, true}, 0x6A},  // UTC-5 in summer time: flag, sign 1, 5 hours
        {{2024, 2, 28, 23, 59, 59, 0, false}, 0x20},     // UTC: sign 1, 0 hours
    };
    for (const Case& c : cases) {
        StreamFixOptions options = options25();
        options.recordingDate = c.date;
        const Bytes s = fixStream(source25(), options);
        const std::vector<PesUnit> pictures = collectPes(s, 0x1011);
        ASSERT_EQ(pictures.size(), 26u);
        // At 25 frames per second, picture 24 is the last one in the starting second and picture
        // 25 the first in the next, so these two enclose the turn of the day.
        for (size_t i : {size_t(0), size_t(24), size_t(25)}) {
            const Bytes es = elementaryStream(pictures[i]);
            const std::vector<UserData> data = userData(es);
            ASSERT_FALSE(data.empty());
            EXPECT_EQ(readMdpmDate(data[0].body), expectedDate(c.date, i / 25, c.timeZone))
                << c.date.year << " picture " << i;
        }
        const ReadDate midnight = expectedDate(c.date, 1, c.timeZone);
        const uint8_t dayBcd = uint8_t((midnight.day / 10) << 4 | midnight.day % 10);
        // Searched for in the escaped bytes, because unescape would remove the very byte under
        // test. It is the day, hour 0, minute 0, the inserted 3, then second 0. For the 2024 case
        // the day byte is 0x29, February 29.
        const Bytes escapedMidnight = {0x19, dayBcd, 0x00, 0x00, 0x03, 0x00};
        const Bytes es = elementaryStream(pictures[25]);
        EXPECT_NE(std::search(es.begin(), es.end(), escapedMidnight.begin(), escapedMidnight.end()), es.end())
            << "00:00:00 not escaped";
    }
}

TEST(StreamFixer, WithoutDateCaptionsOrPesLengths)
{
    StreamFixOptions options = options25();
    options.recordingDate.reset();
    options.closedCaptions = false;
    options.exactVideoPesLength = false;
    const Bytes s = fixStream(source25(), options);
    EXPECT_EQ(packetsWithMdpmHeader(s), 0u);
    const std::vector<PesUnit> pictures = collectPes(s, 0x1011);
    ASSERT_EQ(pictures.size(), 26u);
    for (const PesUnit& pes : pictures) {
        EXPECT_TRUE(userData(elementaryStream(pes)).empty());
        // Zero leaves the length open, whatever the picture's size. The audio check below shows
        // that the option touches video only.
        EXPECT_EQ((pes.bytes[4] << 8) | pes.bytes[5], 0) << "PES_packet_length";
    }
    for (const PesUnit& pes : collectPes(s, 0x1100))
        EXPECT_EQ(size_t((pes.bytes[4] << 8) | pes.bytes[5]), pes.carverPayloadBytes) << "audio keeps its lengths";

    const ScratchDir dir;
    std::string errors;
    EXPECT_EQ(probe(writeFile(dir, "plain.m2ts", s), &errors).videoFrames, 26);
    EXPECT_EQ(errors, "");
}

TEST(StreamFixer, VideoWithoutAudio)
{
    CamcorderStreamSpec silent = makeSpec(1280, 720, false, 50, 1);
    silent.withAudio = false;
    silent.seconds = 0.2;
    const Bytes s = makeCamcorderStream(silent, sharedScratch());
    // At 50 frames per second, 0.2 seconds would be 10 pictures; the stream is filled up to the
    // full GOP of 24.
    EXPECT_EQ(collectPes(s, 0x1011).size(), 24u) << "one whole GOP";
    EXPECT_TRUE(collectPes(s, 0x1100).empty());
}

TEST(StreamFixer, RefusesWhatItCannotFix)
{
    // An aligned unit of null packets: whole packets, but nothing to fix.
    Bytes nulls(32 * kPacket, 0);
    // A null packet here is the sync byte 0x47, PID 0x1FFF in the next two bytes, and 0x10 for
    // payload without an adaptation field.
    for (size_t k = 0; k < 32; ++k) {
        nulls[k * kPacket + 4] = 0x47;
        nulls[k * kPacket + 5] = 0x1F;
        nulls[k * kPacket + 6] = 0xFF;
        nulls[k * kPacket + 7] = 0x10;
    }
    const StreamFixOptions options;
    EXPECT_THROW(fixStream(nulls, options), std::invalid_argument) << "no video";
    EXPECT_THROW(fixStream(Bytes(nulls.begin(), nulls.end() - 1), options), std::invalid_argument) << "cut packet";
    EXPECT_THROW(fixStream(Bytes(), options), std::invalid_argument);
    Bytes lostSync = nulls;
    lostSync[3 * kPacket + 4] = 0x46;
    EXPECT_THROW(fixStream(lostSync, options), std::invalid_argument);

    StreamFixOptions bad;
    bad.atsStep = 0;
    EXPECT_THROW(fixStream(nulls, bad), std::invalid_argument);
    bad = StreamFixOptions();
    // Relies on default options already holding a recording date; writing through an empty
    // optional would be undefined.
    bad.recordingDate->hour = 24;
    EXPECT_THROW(fixStream(nulls, bad), std::invalid_argument);
    EXPECT_THROW(frameRateCode(30, 1), std::invalid_argument);
}

}  // namespace
