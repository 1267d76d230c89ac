// Single source packets: classes, time stamps, payload counts and picture
// types, reads that stay inside the packet whatever it claims, and the
// camcorder's recording-time user data in every time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "mdpmgatherer.h"
#include "sourcepacket.h"

namespace {
constexpr uint8_t kMdpmUuid[16] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                                   0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// A packet on `pid`; `unitStart` sets the payload unit start indicator.
std::vector<uint8_t> packet(uint16_t pid, bool unitStart = false)
{
    std::vector<uint8_t> bytes(192, 0x55);
    bytes[0] = 0x01;
    bytes[1] = bytes[2] = bytes[3] = 0x00;
    bytes[4] = 0x47;
    bytes[5] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    bytes[6] = static_cast<uint8_t>(pid);
    bytes[7] = 0x10;
    return bytes;
}

void putStamp(uint8_t* at, int prefix, uint64_t value)
{
    at[0] = static_cast<uint8_t>((prefix << 4) | (((value >> 30) & 7) << 1) | 1);
    at[1] = static_cast<uint8_t>(value >> 22);
    at[2] = static_cast<uint8_t>((((value >> 15) & 0x7F) << 1) | 1);
    at[3] = static_cast<uint8_t>(value >> 7);
    at[4] = static_cast<uint8_t>(((value & 0x7F) << 1) | 1);
}

// A video packet that starts a PES with the given PTS_DTS_flags.
std::vector<uint8_t> pesStart(int flags, uint64_t pts = 0x1'2345'6789, uint64_t dts = 0x0'2345'0000)
{
    std::vector<uint8_t> bytes = packet(0x1011, true);
    const uint8_t header[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, static_cast<uint8_t>(flags << 6), 0x0A};
    std::memcpy(bytes.data() + 8, header, sizeof header);
    putStamp(bytes.data() + 17, flags == 3 ? 3 : 2, pts);
    putStamp(bytes.data() + 22, 1, dts);
    return bytes;
}

// MDPM entries after the count byte.
std::vector<uint8_t> mdpm(std::vector<uint8_t> entries)
{
    entries.insert(entries.begin(), static_cast<uint8_t>(entries.size() / 5));
    return entries;
}

// Runs a body with TZ set, and puts the previous zone back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

constexpr const char* kZones[] = {"UTC", "America/New_York", "Asia/Tokyo"};
}  // namespace

TEST(SourcePacket, ClassesByPidAndRejections)
{
    struct Case {
        uint16_t pid;
        PACKET_CLASS cls;
    };
    const Case cases[] = {{0x0000, PKT_PAT},     {0x0100, PKT_PMT},        {0x001F, PKT_SIT},
                          {0x1001, PKT_PCR},     {0x1011, PKT_VIDEO},      {0x1012, PKT_VIDEO_DEPENDENT},
                          {0x1103, PKT_AUDIO_3}, {0x1201, PKT_GRAPHICS_1}, {0x1400, PKT_INTERACTIVE_0},
                          {0x1FFF, PKT_NULL},    {0x0031, PKT_NONE},       {0x1104, PKT_NONE}};
    for (const Case& c : cases) EXPECT_EQ(classifyPacket(packet(c.pid).data()), c.cls) << std::hex << c.pid;

    std::vector<uint8_t> copyProtected = packet(0x1011);
    copyProtected[0] = 0x40;
    EXPECT_EQ(classifyPacket(copyProtected.data()), PKT_NONE);
    std::vector<uint8_t> noSync = packet(0x1011);
    noSync[4] = 0x48;
    EXPECT_EQ(classifyPacket(noSync.data()), PKT_NONE);
    std::vector<uint8_t> scrambled = packet(0x1011);
    scrambled[7] = 0x90;
    EXPECT_EQ(classifyPacket(scrambled.data()), PKT_NONE);
    EXPECT_EQ(classifyPartialPacket(packet(0x1011).data(), 7), PKT_NONE);
    EXPECT_EQ(classifyPartialPacket(packet(0x1011).data(), 8), PKT_VIDEO);
}

TEST(SourcePacket, TimeStampsByFlags)
{
    EXPECT_EQ(getPts(pesStart(2).data()), 0x2345'6789u) << "33-bit stamps are kept modulo 2^32";
    EXPECT_EQ(getDts(pesStart(2).data()), kNoTimeStamp);
    EXPECT_EQ(getPts(pesStart(3).data()), 0x2345'6789u);
    EXPECT_EQ(getDts(pesStart(3).data()), 0x2345'0000u);
    EXPECT_EQ(getPts(pesStart(0).data()), kNoTimeStamp);
    EXPECT_EQ(getDts(pesStart(0).data()), kNoTimeStamp);
    std::vector<uint8_t> continued = pesStart(3);
    continued[5] &= ~0x40;
    EXPECT_EQ(getPts(continued.data()), kNoTimeStamp) << "only a PES start carries stamps";
    EXPECT_EQ(pesHeaderSize(pesStart(2).data()), 14u);
    EXPECT_EQ(pesHeaderSize(pesStart(3).data()), 19u);
}

TEST(SourcePacket, PayloadBytesStayWithinThePacket)
{
    std::vector<uint8_t> start = pesStart(2);
    EXPECT_EQ(getPesPayloadBytes(start.data()), 178);
    start[7] = 0x30;  // adaptation field and payload
    start[8] = 7;
    EXPECT_EQ(getPesPayloadBytes(start.data()), 170);

    // Adaptation field lengths that reach or overrun the packet end leave no
    // payload: nothing is read beyond byte 191 and no count goes negative.
    for (int length : {182, 183, 184, 200, 255}) {
        std::vector<uint8_t> bytes = pesStart(3);
        bytes[7] = 0x30;
        bytes[8] = static_cast<uint8_t>(length);
        EXPECT_GE(getPesPayloadBytes(bytes.data()), 0) << length;
        EXPECT_LE(payloadOffset(bytes.data()), 192u);
        EXPECT_EQ(getPts(bytes.data()), kNoTimeStamp) << length;
        EXPECT_EQ(getPesPacketLength(bytes.data()), UINT32_MAX) << length;
        EXPECT_EQ(getPictureType(bytes.data()), 3) << length;
    }
    std::vector<uint8_t> adaptationOnly = pesStart(3);
    adaptationOnly[7] = 0x20;
    EXPECT_EQ(getPesPayloadBytes(adaptationOnly.data()), 0);
    EXPECT_EQ(getPesPayloadBytes(packet(0x0100).data()), -1);
}

TEST(SourcePacket, PictureTypeFromTheDelimiter)
{
    for (int type = 0; type < 8; ++type) {
        std::vector<uint8_t> bytes = pesStart(3);
        const uint8_t delimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, static_cast<uint8_t>(type << 5 | 0x10)};
        std::memcpy(bytes.data() + 8 + 19, delimiter, sizeof delimiter);
        EXPECT_EQ(getPictureType(bytes.data()), type < 3 ? type : 3) << type;
    }
    EXPECT_EQ(getPictureType(pesStart(3).data()), 3) << "no delimiter";
    // A delimiter whose type byte would lie past the packet end is not read.
    std::vector<uint8_t> atEnd = packet(0x1011);
    const uint8_t tail[] = {0x00, 0x00, 0x01, 0x09};
    std::memcpy(atEnd.data() + 188, tail, sizeof tail);
    EXPECT_EQ(getPictureType(atEnd.data()), 3);
}

// A delimiter of type 7 ("any slice type", as x264 writes it), or none: the
// NAL units that follow in the packet decide.
TEST(SourcePacket, PictureTypeFromTheNalUnitsWhenTheDelimiterNamesNone)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> units;  // after the PES header
        int expected;
    };
    const std::vector<uint8_t> any = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
    const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Slice headers: first_mb_in_slice 0 ("1"), then slice_type as ue(v).
    const std::vector<uint8_t> iSlice = {0x00, 0x00, 0x01, 0x01, 0x88};  // 1 0001000: type 7 (I)
    const std::vector<uint8_t> pSlice = {0x00, 0x00, 0x01, 0x01, 0x98};  // 1 00110: type 5 (P)
    const std::vector<uint8_t> bSlice = {0x00, 0x00, 0x01, 0x01, 0x9C};  // 1 00111: type 6 (B)
    const Case cases[] = {
        {"an IDR slice", join(any, {0x00, 0x00, 0x01, 0x65, 0x88}), 0},
        {"a parameter set", join(any, {0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x28}), 0},
        {"an I slice", join(any, iSlice), 0},
        {"a P slice", join(any, pSlice), 1},
        {"a B slice", join(any, bSlice), 2},
        {"an I slice without delimiter", iSlice, 0},
        {"nothing but the delimiter", any, 3},
        {"the delimiter decides when it can", join({0x00, 0x00, 0x00, 0x01, 0x09, 0x30}, iSlice), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = pesStart(3);
        std::fill(bytes.begin() + 8 + 19, bytes.end(), 0xFF);
        std::copy(c.units.begin(), c.units.end(), bytes.begin() + 8 + 19);
        EXPECT_EQ(getPictureType(bytes.data()), c.expected);
    }
}

TEST(SourcePacket, AtsDifferencesWrap)
{
    EXPECT_EQ(atsDifference((1u << 30) - 256, 1220), 1476u);
    EXPECT_EQ(atsDifference(1000, 2692), 1692u);
    std::vector<uint8_t> bytes = packet(0x1011);
    bytes[0] = 0xFF;  // copy-permission bits are not part of the stamp
    bytes[1] = bytes[2] = bytes[3] = 0xFF;
    EXPECT_EQ(packetAts(bytes.data()), (1u << 30) - 1);
}

TEST(SourcePacket, MdpmDatesInEveryTimeZone)
{
    const std::vector<uint8_t> may17 = mdpm({0x18, 0x00, 0x20, 0x24, 0x05, 0x19, 0x17, 0x10, 0x30, 0x00});
    for (const char* zone : kZones) {
        TimeZone tz(zone);
        std::tm expected{};
        expected.tm_year = 124;
        expected.tm_mon = 4;
        expected.tm_mday = 17;
        expected.tm_hour = 10;
        expected.tm_min = 30;
        expected.tm_isdst = -1;
        const int64_t time = parseMdpm(may17.data(), may17.size());
        EXPECT_EQ(time, static_cast<int64_t>(std::mktime(&expected))) << zone;
        EXPECT_TRUE(isRecordingTimeSet(time)) << zone;

        // 1 January 1970 is unset whether its time value is positive
        // (west of UTC), zero or negative (east of UTC).
        const std::vector<uint8_t> epoch = mdpm({0x18, 0x00, 0x19, 0x70, 0x01, 0x19, 0x01, 0x00, 0x00, 0x00});
        EXPECT_FALSE(isRecordingTimeSet(parseMdpm(epoch.data(), epoch.size()))) << zone;
        const std::vector<uint8_t> lateEpoch = mdpm({0x18, 0x00, 0x19, 0x70, 0x12, 0x19, 0x31, 0x23, 0x00, 0x00});
        EXPECT_FALSE(isRecordingTimeSet(parseMdpm(lateEpoch.data(), lateEpoch.size()))) << zone;
        EXPECT_FALSE(isRecordingTimeSet(0)) << zone;
    }
}

TEST(SourcePacket, MalformedMdpmGivesNoTime)
{
    const std::vector<std::vector<uint8_t>> cases = {
        mdpm({0x18, 0x00, 0x20, 0x24, 0x05, 0x19, 0x17, 0x24, 0x30, 0x00}),  // hour 24
        mdpm({0x19, 0x17, 0x10, 0x30, 0x00, 0x18, 0x00, 0x20, 0x24, 0x05}),  // time before date stops the walk
        mdpm({0x18, 0x00, 0x20, 0x24, 0x13, 0x19, 0x17, 0x10, 0x30, 0x00}),  // month 13
        mdpm({0x18, 0x00, 0x20, 0x2A, 0x05, 0x19, 0x17, 0x10, 0x30, 0x00}),  // not a BCD digit
        mdpm({0x18, 0x00, 0x20, 0x24, 0x05}),                                // no time
        mdpm({0x18, 0x00, 0x20, 0x24, 0x05, 0x19, 0x17, 0x10}),              // cut short
    };
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(parseMdpm(cases[i].data(), cases[i].size()), 0) << i;
    const uint8_t countOnly[] = {200};
    EXPECT_EQ(parseMdpm(countOnly, sizeof countOnly), 0);
}

TEST(SourcePacket, MdpmEmulationPreventionBytes)
{
    TimeZone tz("UTC");
    // 00 00 03 before a byte below 4 in the last data bytes: the 03 is
    // dropped and the entry takes the byte after it.
    const std::vector<uint8_t> lastByte = {2, 0x18, 0x00, 0x20, 0x24, 0x05, 0x19, 0x01, 0x00, 0x00, 0x03, 0x02};
    EXPECT_EQ(parseMdpm(lastByte.data(), lastByte.size()), 1714521602) << "1 May 2024 00:00:02 UTC";
    // 00 00 03 in the first three data bytes: one more byte is consumed, so
    // the entries after it are still read in step.
    const std::vector<uint8_t> earlier = {3,    0x13, 0x00, 0x00, 0x03, 0x01, 0x02, 0x18, 0x00,
                                          0x20, 0x24, 0x05, 0x19, 0x17, 0x10, 0x30, 0x00};
    EXPECT_EQ(parseMdpm(earlier.data(), earlier.size()), 1715941800) << "17 May 2024 10:30:00 UTC";
}

TEST(SourcePacket, FindMdpmAndGatherAcrossPackets)
{
    TimeZone tz("UTC");
    // An SEI late in the packet: six entries do not fit, the rest of the
    // record arrives in the next video packet.
    const std::vector<uint8_t> entries = {0x13, 0x01, 0x02, 0x03, 0x04, 0x14, 0x05, 0x06, 0x07, 0x08,
                                          0x15, 0x09, 0x0A, 0x0B, 0x0C, 0x16, 0x0D, 0x0E, 0x0F, 0x10,
                                          0x18, 0x00, 0x20, 0x24, 0x05, 0x19, 0x17, 0x10, 0x30, 0x00};
    std::vector<uint8_t> data = entries;
    data.insert(data.begin(), 6);
    std::vector<uint8_t> sei = {0x00, 0x00, 0x01, 0x06, 0x05, static_cast<uint8_t>(20 + data.size())};
    sei.insert(sei.end(), std::begin(kMdpmUuid), std::end(kMdpmUuid));
    sei.insert(sei.end(), {'M', 'D', 'P', 'M'});
    sei.insert(sei.end(), data.begin(), data.end());

    std::vector<uint8_t> first = packet(0x1011);
    const size_t start = 150;
    const size_t inFirst = 192 - start;
    std::memcpy(first.data() + start, sei.data(), inFirst);
    std::vector<uint8_t> second = packet(0x1011);
    std::memcpy(second.data() + 8, sei.data() + inFirst, sei.size() - inFirst);

    size_t offset = 0;
    uint32_t needed = 0;
    ASSERT_TRUE(findMdpm(first.data(), offset, needed));
    EXPECT_EQ(offset, start + 6 + 16 + 4);
    EXPECT_EQ(needed, data.size());

    MdpmGatherer gatherer;
    int64_t time = -1;
    EXPECT_FALSE(gatherer.feed(first.data(), time));
    ASSERT_TRUE(gatherer.feed(second.data(), time));
    EXPECT_EQ(time, 1715941800) << "17 May 2024 10:30:00 UTC";

    // A gatherer that is reset (a new run) does not complete an old record.
    EXPECT_FALSE(gatherer.feed(first.data(), time));
    gatherer.reset();
    EXPECT_FALSE(gatherer.feed(second.data(), time));
}

TEST(SourcePacket, MdpmSizesNeverOverrunTheGatherer)
{
    // A payload size of thousands of bytes (runs of 255) gathers at most
    // 300 bytes and completes.
    std::vector<uint8_t> first = packet(0x1011);
    std::vector<uint8_t> sei = {0x00, 0x00, 0x01, 0x06, 0x05};
    sei.insert(sei.end(), 40, 0xFF);
    sei.push_back(0x10);
    sei.insert(sei.end(), std::begin(kMdpmUuid), std::end(kMdpmUuid));
    sei.insert(sei.end(), {'M', 'D', 'P', 'M', 0xFF});
    std::memcpy(first.data() + 8, sei.data(), sei.size());
    size_t offset = 0;
    uint32_t needed = 0;
    ASSERT_TRUE(findMdpm(first.data(), offset, needed));
    EXPECT_EQ(needed, 40u * 255 + 0x10 - 20);
    MdpmGatherer gatherer;
    int64_t time = -1;
    int packets = 1;
    bool done = gatherer.feed(first.data(), time);
    while (!done && packets < 10) {
        done = gatherer.feed(packet(0x1011).data(), time);
        ++packets;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(packets, 2) << "300 bytes gathered: the record ends there";
    EXPECT_EQ(time, 0);
}
