// The clip analysis: camcorder streams made by ffmpeg are analysed and the
// record compared with what ffprobe reads from the same file; damaged files
// are rejected; the H.264 walk and the program map are checked on
// hand-built packets where a real encoder cannot be steered.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "camcorderstream.h"
#include "lkspavchd/databaseelement.h"
#include "lkspavchd/mpeg4avc.h"
#include "lkspavchd/mpeg4mvcdep.h"
#include "scratchdir.h"
#include "streamfixer.h"
#include "streamprobe.h"

namespace {
using Bytes = std::vector<uint8_t>;
// A source packet is a 4-byte arrival time stamp followed by a 188-byte transport packet. The
// offsets used below follow from it: sync byte at 4, PID in 5 and 6, adaptation and continuity
// bits in 7, and the payload or adaptation field from 8.
constexpr size_t kPacket = 192;

// Puts the tens in the high four bits and the units in the low four, so 59 becomes 0x59. It holds
// for 0 to 99 only, which is why the year is split before it gets here.
uint8_t bcd(int value) { return static_cast<uint8_t>(((value / 10) << 4) | (value % 10)); }

// The seven bytes are century, year of the century, month, day, hour, minute and second:
// 2023-12-31 23:59:58 gives 20 23 12 31 23 59 58 in hex.
std::array<uint8_t, 7> bcdDate(const RecordingDate& d)
{
    return {bcd(d.year / 100), bcd(d.year % 100), bcd(d.month), bcd(d.day), bcd(d.hour), bcd(d.minute), bcd(d.second)};
}

uint32_t expectedRate(uint32_t atsStep)
{
    // 188 bytes pass every atsStep ticks of a 27 MHz clock. The product is 5,076,000,000, more
    // than 32 bits hold, so it is formed in 64.
    const uint64_t rate = 188ull * 27'000'000ull / atsStep;
    // Rounds up to the next 10,000: a step of 1451 gives 3,498,277 and so 3,500,000, while a step
    // of 1692 gives exactly 3,000,000 and stays as it is.
    return static_cast<uint32_t>((rate + 9999) / 10000 * 10000);
}

uint64_t frameTicks(uint8_t rateCode)
{
    // The length of one frame in 90 kHz ticks, with fractions dropped: 59.94 frames a second would
    // be 1501.5 and counts as 1501. A code not listed here falls to 3750, which is 24 frames a
    // second.
    switch (rateCode) {
    case 1: return 3753;
    case 3: return 3600;
    case 4: return 3003;
    case 6: return 1800;
    case 7: return 1501;
    default: return 3750;
    }
}

// The top three bits of byte 5 are flags and must be masked off: 0x50 0x11, with the payload unit
// start bit set, is still PID 0x1011.
uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }

// --- Camcorder streams made by ffmpeg ---------------------------------------

struct FormatCase {
    const char* name;
    int width, height;
    bool interlaced;
    int fpsNum, fpsDen;
    // The code the analysis must give for the width; in the table below 1 stands for 1920, 2 for
    // 1440, 3 for 1280 and 4 for 720.
    uint8_t widthCode;
    // Depends on the height and on interlacing: the table has 4 for 1080i, 5 for 720p, 6 for 1080p
    // and 1 for 480i.
    uint8_t videoFormat;
};

// Two sources give the expected values. What the stream was made with (size, rate, date, packet
// spacing) comes from the table and the spec; what only the finished file can tell (time stamps
// and key frame positions) comes from ffprobe.
TEST(ClipAnalysis, CamcorderStreamsMatchWhatFfprobeReads)
{
    const FormatCase cases[] = {
        {"1920x1080i 29.97", 1920, 1080, true, 30000, 1001, 1, 4}, {"1440x1080i 25", 1440, 1080, true, 25, 1, 2, 4},
        {"1280x720p 59.94", 1280, 720, false, 60000, 1001, 3, 5},  {"1920x1080p 50", 1920, 1080, false, 50, 1, 1, 6},
        {"720x480i 29.97", 720, 480, true, 30000, 1001, 4, 1},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        CamcorderStreamSpec spec;
        spec.width = c.width;
        spec.height = c.height;
        spec.interlaced = c.interlaced;
        spec.fpsNum = c.fpsNum;
        spec.fpsDen = c.fpsDen;
        spec.recordingDate = RecordingDate{2023, 12, 31, 23, 59, 58};
        const std::string path = dir.file("00001.MTS");
        writeStreamFile(path, makeCamcorderStream(spec, dir));
        const ProbedStream probed = probeStream(path);
        // With a single key frame the loop over the entry points would not show that later entries
        // are placed correctly.
        ASSERT_GE(probed.keyFrames.size(), 2u) << "two GOPs at least";

        DatabaseElement analyser;
        ST_CLIP_INFORMATION_FILE clip;
        ASSERT_TRUE(analyser.analyze(path, clip));
        EXPECT_EQ(clip.sourcePath, path);
        const uint8_t rate = frameRateCode(c.fpsNum, c.fpsDen);
        ASSERT_EQ(clip.streams.size(), 2u);
        EXPECT_EQ(clip.streams[0].pid.value, 0x1011);
        EXPECT_EQ(clip.streams[0].codingInfo.codingType.toU8(), 0x1B);
        EXPECT_EQ(clip.streams[0].codingInfo.videoFormat.toU8(), c.videoFormat);
        EXPECT_EQ(clip.streams[0].codingInfo.frameRate.toU8(), rate);
        EXPECT_EQ(clip.streams[0].codingInfo.aspectRatio.toU8(), 3);
        EXPECT_EQ(clip.streams[0].codingInfo.ccFlag.toU8(), 1) << "GA94 user data";
        EXPECT_EQ(clip.streams[1].pid.value, 0x1100);
        EXPECT_EQ(clip.streams[1].codingInfo.codingType.toU8(), 0x81);
        EXPECT_EQ(clip.streams[1].codingInfo.audioPresentation.toU8(), 3) << "stereo";
        EXPECT_EQ(clip.streams[1].codingInfo.samplingFrequency.toU8(), 1) << "48 kHz";
        EXPECT_TRUE(clip.mvcStreams.empty());
        EXPECT_TRUE(clip.dependentEpMaps.empty());
        EXPECT_EQ(clip.extension.widthCode.value, c.widthCode);
        EXPECT_EQ(clip.extension.profileIdc.value, 100) << "x264's High profile";
        EXPECT_EQ(clip.recordingDate, bcdDate(*spec.recordingDate));
        EXPECT_EQ(clip.tsRecordingRate.value, expectedRate(spec.atsStep));
        EXPECT_EQ(clip.sourcePacketCount.value, std::filesystem::file_size(path) / kPacket);
        // ffprobe's time stamps count at 90 kHz and the record's at 45 kHz, so 90000 there is
        // 45000 here.
        EXPECT_EQ(clip.presentationStartTime.value, probed.firstVideoPts / 2);
        // The last picture is shown for one frame more, so the end is its time stamp plus the
        // frame length. The halving comes after the sum; halving each part first could lose a tick
        // when both are odd.
        EXPECT_EQ(clip.presentationEndTime.value, (probed.lastVideoPts + frameTicks(rate)) / 2);

        // One entry point per key frame: packet number and fine time stamp.
        ASSERT_EQ(clip.epMap.fine.size(), probed.keyFrames.size());
        for (size_t i = 0; i < probed.keyFrames.size(); ++i) {
            const ProbedKeyFrame& key = probed.keyFrames[i];
            // The fine time is bits 9 to 19 of the time stamp, in units of 512 ticks: 90000 >> 9
            // is 175.
            EXPECT_EQ(clip.epMap.fine[i].ptsFine.value, (key.pts >> 9) & 0x7FF) << "key frame " << i;
            // Only the low 17 bits of the packet number are kept here; the full number is in the
            // coarse entry.
            EXPECT_EQ(clip.epMap.fine[i].spnFine.value, key.packet & 0x1FFFF) << "key frame " << i;
            EXPECT_GE(clip.epMap.fine[i].iEndOffset.toU8(), 1);
        }
        ASSERT_FALSE(clip.epMap.coarse.empty());
        EXPECT_EQ(clip.epMap.coarse[0].refToFine.value, 0u);
        // The coarse time is bits 19 to 32 of the time stamp, so bit 19 is held by both the coarse
        // and the fine entry.
        EXPECT_EQ(clip.epMap.coarse[0].ptsCoarse.value, (probed.keyFrames[0].pts >> 19) & 0x3FFF);
        // Compared without a mask, unlike the fine entry's packet number.
        EXPECT_EQ(clip.epMap.coarse[0].spnCoarse.value, probed.keyFrames[0].packet);
    }
}

// Encoding is the slow part, so the suite encodes once and keeps the result in static members.
// Each test derives its own stream from source_ with fixStream, and must leave source_ and spec_
// unchanged because the other tests read them too.
class ClipAnalysisOfOneEncode : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new ScratchDir;
        spec_.fpsNum = 30000;
        spec_.fpsDen = 1001;
        // The encoder needs both the folder and the finished spec_, so this has to come last.
        source_ = new Bytes(encodeCamcorderSource(spec_, *dir_));
    }
    static void TearDownTestSuite()
    {
        delete source_;
        delete dir_;
    }

    // Starts from the spec the source was encoded with, so a test states only what it changes.
    static StreamFixOptions options() { return fixOptionsFor(spec_); }
    // The analysis of `stream` written as a file; nullopt when rejected.
    static std::optional<ST_CLIP_INFORMATION_FILE> analyse(const Bytes& stream)
    {
        // Each call writes to this same name, so a file lasts only until the next call. Tests that
        // need a file of their own pick another name.
        const std::string path = dir_->file("stream.MTS");
        writeStreamFile(path, stream);
        DatabaseElement analyser;
        ST_CLIP_INFORMATION_FILE clip;
        if (!analyser.analyze(path, clip)) return std::nullopt;
        return clip;
    }

    static ScratchDir* dir_;
    static CamcorderStreamSpec spec_;
    static Bytes* source_;
};
ScratchDir* ClipAnalysisOfOneEncode::dir_ = nullptr;
CamcorderStreamSpec ClipAnalysisOfOneEncode::spec_;
Bytes* ClipAnalysisOfOneEncode::source_ = nullptr;

TEST_F(ClipAnalysisOfOneEncode, ReadsRateDateAndCaptionsAsRecorded)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of these lambdas captures anything.
        void (*change)(StreamFixOptions&);
        void (*check)(const ST_CLIP_INFORMATION_FILE&);
    };
    // In the second case the clock starts 40 packets of 1692 ticks before 2^30, where the 30-bit
    // arrival time returns to 0. A rate taken from a plain difference across that point would not
    // come out as 3,000,000.
    const Case cases[] = {
        // 188 x 27,000,000 does not fit 32 bits.
        {"packets 1451 ticks apart", [](StreamFixOptions& o) { o.atsStep = 1451; },
         [](const ST_CLIP_INFORMATION_FILE& c) { EXPECT_EQ(c.tsRecordingRate.value, 3'500'000u); }},
        {"the arrival clock wraps", [](StreamFixOptions& o) { o.atsStart = (1u << 30) - 1692 * 40; },
         [](const ST_CLIP_INFORMATION_FILE& c) { EXPECT_EQ(c.tsRecordingRate.value, 3'000'000u); }},
        // 00:00:00 puts 00 00 00 into the user data, which the stream
        // carries as 00 00 03 00.
        {"recorded at midnight", [](StreamFixOptions& o) { o.recordingDate = RecordingDate{2024, 5, 17, 0, 0, 0}; },
         [](const ST_CLIP_INFORMATION_FILE& c) {
             // The expected bytes are those from before escaping: the 03 that the stream carries
             // between the zeros must not show up in the date.
             EXPECT_EQ(c.recordingDate, (std::array<uint8_t, 7>{0x20, 0x24, 0x05, 0x17, 0, 0, 0}));
         }},
        {"no recording date", [](StreamFixOptions& o) { o.recordingDate.reset(); },
         [](const ST_CLIP_INFORMATION_FILE& c) { EXPECT_EQ(c.recordingDate, (std::array<uint8_t, 7>{})); }},
        {"no closed captions", [](StreamFixOptions& o) { o.closedCaptions = false; },
         [](const ST_CLIP_INFORMATION_FILE& c) { EXPECT_EQ(c.streams.at(0).codingInfo.ccFlag.toU8(), 0); }},
        {"video PES lengths 0", [](StreamFixOptions& o) { o.exactVideoPesLength = false; },
         [](const ST_CLIP_INFORMATION_FILE& c) { EXPECT_GE(c.epMap.fine.size(), 2u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one change does not carry over into the next.
        StreamFixOptions o = options();
        c.change(o);
        const std::optional<ST_CLIP_INFORMATION_FILE> clip = analyse(fixStream(*source_, o));
        ASSERT_TRUE(clip);
        c.check(*clip);
    }
}

TEST_F(ClipAnalysisOfOneEncode, RejectsDamagedAndForeignFiles)
{
    const Bytes stream = fixStream(*source_, options());
    // Without this, the rejections below could come from the stream itself and not from the
    // damage.
    ASSERT_TRUE(analyse(stream)) << "the undamaged stream is accepted";
    const size_t packets = stream.size() / kPacket;
    auto packet = [](Bytes& s, size_t k) { return s.data() + k * kPacket; };
    // Finds the first packet of a PID, or returns the packet count when there is none. It goes by
    // the count of the undamaged stream, so a damage must call it before it changes the length.
    auto firstOf = [&](const Bytes& s, uint16_t pid) {
        for (size_t k = 0; k < packets; ++k)
            if (pidOf(s.data() + k * kPacket) == pid) return k;
        return packets;
    };

    struct Case {
        const char* name;
        // A std::function, because several damages capture the helpers above.
        std::function<void(Bytes&)> damage;
    };
    const Case cases[] = {
        {"cut inside a packet", [](Bytes& s) { s.erase(s.end() - 100, s.end()); }},
        {"a partial packet after the last", [](Bytes& s) { s.insert(s.end(), 100, 0x47); }},
        {"a lost sync byte", [&](Bytes& s) { packet(s, 10)[4] = 0x00; }},
        {"two packets with one arrival time", [&](Bytes& s) { std::copy_n(packet(s, 5), 4, packet(s, 6)); }},
        {"no video",
         [&](Bytes& s) {
             // Whole packets are dropped, so the file length stays a multiple of 192 and the
             // missing video is what is left to object to.
             Bytes kept;
             for (size_t k = 0; k < packets; ++k)
                 if (pidOf(packet(s, k)) != 0x1011) kept.insert(kept.end(), packet(s, k), packet(s, k) + kPacket);
             s = kept;
         }},
        {"a picture that starts with a slice",
         [&](Bytes& s) {
             uint8_t* p = packet(s, firstOf(s, 0x1011));
             // Looks for a start code followed by NAL type 9, the delimiter, from the first byte
             // after the packet header. The bound keeps the type byte inside the packet.
             for (size_t i = 8; i + 3 < kPacket; ++i)
                 if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && (p[i + 3] & 0x1F) == 9) {
                     // NAL type 1 is a slice. Only the first delimiter is changed, so a single
                     // such picture must be enough for a refusal.
                     p[i + 3] = 0x01;
                     return;
                 }
             // If nothing was changed, the case would be handing on a sound stream; this names the
             // real cause.
             ADD_FAILURE() << "no delimiter in the first video packet";
         }},
        {"interactive graphics",
         [&](Bytes& s) {
             uint8_t* p = packet(s, firstOf(s, 0x1FFF));
             // Gives the first null packet PID 0x1400 and keeps the three flag bits above the PID.
             p[5] = static_cast<uint8_t>((p[5] & 0xE0) | 0x14);
             p[6] = 0x00;
         }},
        {"junk",
         [](Bytes& s) {
             // A fixed pattern over the same length, so the file still divides into whole packets
             // and must be refused for its content.
             for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7919 >> 3);
         }},
        {"empty", [](Bytes& s) { s.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = stream;
        c.damage(damaged);
        EXPECT_FALSE(analyse(damaged));
    }

    DatabaseElement analyser;
    ST_CLIP_INFORMATION_FILE clip;
    EXPECT_FALSE(analyser.analyze(dir_->file("missing.MTS"), clip));
    EXPECT_FALSE(analyser.analyze(dir_->path().string(), clip)) << "a folder";

    // A cancel request ends the analysis of a sound stream with a no.
    const std::string path = dir_->file("sound.MTS");
    writeStreamFile(path, stream);
    analyser.setCancel(1);
    EXPECT_FALSE(analyser.analyze(path, clip));
    // The same analyser and file are accepted once the request is taken back, so the refusal came
    // from the request and leaves nothing behind.
    analyser.setCancel(0);
    EXPECT_TRUE(analyser.analyze(path, clip));
}

TEST_F(ClipAnalysisOfOneEncode, RandomDamageIsReadWithinBounds)
{
    // Saved streams come from the card: whatever their bytes, the analysis
    // ends with a yes or a no (the sanitizer builds catch a read astray).
    // The damage favours the bytes that steer the parsers: start codes, NAL
    // types, lengths and counts.
    const Bytes stream = fixStream(*source_, options());
    // A fixed seed gives the same draws on each run, so a failing variant can be run again.
    std::mt19937 random(20240517);
    const uint8_t steering[] = {0x00, 0x01, 0x03, 0x06, 0x07, 0x09, 0x18, 0x19, 0x47, 0xFF};
    int accepted = 0;
    for (int variant = 0; variant < 200; ++variant) {
        Bytes damaged = stream;
        // From 1 to 40 changes: variant 0 makes one, variant 39 makes forty and variant 40 starts
        // again at one.
        const int changes = 1 + variant % 40;
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % damaged.size();
            // About a third of the changes write a whole start code with a steering NAL type.
            // Random single bytes would seldom form one. Near the end, where four bytes do not
            // fit, one byte is changed instead.
            if (random() % 3 == 0 && at + 4 <= damaged.size()) {
                const uint8_t startCode[] = {0, 0, 1, steering[random() % std::size(steering)]};
                // Overwrites and does not insert, so the length and the packet grid stay as they
                // were.
                std::copy(std::begin(startCode), std::end(startCode),
                          damaged.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                damaged[at] = random() % 2 ? steering[random() % std::size(steering)] : static_cast<uint8_t>(random());
            }
        }
        if (analyse(damaged)) ++accepted;
    }
    // If each variant were refused, the damage might be stopping the analysis early and leaving
    // the later parsing untried.
    EXPECT_GT(accepted, 0) << "some damage leaves a usable clip";
}

// --- Hand-built H.264 -----------------------------------------------------------

// Writes H.264 syntax elements most significant bit first.
class BitWriter {
public:
    // Writes the low `bits` bits of `value`, adding a zero byte whenever the last one is full:
    // put(5, 3) on an empty writer leaves 0xA0. With `bits` 0 it writes nothing, which ue relies
    // on for the value 0.
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            ++used_;
        }
    }
    // Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has digits. 0 is
    // the single bit 1; 119 becomes 120, or 1111000, after six zeros, 13 bits in all.
    void ue(uint64_t value)
    {
        const uint64_t code = value + 1;
        int bits = 0;
        while ((code >> bits) > 1) ++bits;
        put(0, bits);
        put(code, bits + 1);
    }
    // Signed values take turns on the unsigned codes: 1 becomes 1, -1 becomes 2, 8 becomes 15 and
    // 0 stays 0.
    void se(int64_t value) { ue(value > 0 ? 2 * static_cast<uint64_t>(value) - 1 : 2 * static_cast<uint64_t>(-value)); }
    // The bits so far, the last byte filled with zeros.
    const Bytes& bytes() const { return bytes_; }
    // rbsp_trailing_bits.
    Bytes finish()
    {
        // Only the stop bit is written, since the rest of the byte is zero already. When the bits
        // so far end on a byte boundary this adds a byte 0x80.
        put(1, 1);
        return bytes_;
    }

private:
    Bytes bytes_;
    // Bits written so far; bytes_ holds this number divided by eight, rounded up.
    size_t used_ = 0;
};

// The NAL unit form of a payload: a 0x03 before any byte 0-3 after two zeros.
Bytes escape(const Bytes& rbsp)
{
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // The zero count starts again after the inserted byte, so 00 00 00 00 becomes 00 00 03 00
        // 00, and 00 00 01 becomes 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The tests fill this by position, as in {77, 89, 0, false, true}, so the order of the fields must
// stay.
struct SpsShape {
    uint8_t profile = 77;
    // The width in macroblocks of 16 pixels, less one: 119 is 1920, 89 is 1440, 79 is 1280, 44 is
    // 720 and 59 is 960.
    uint32_t widthMbsMinus1 = 119;
    uint32_t spsId = 0;
    bool scalingLists = false;    // high profile with every scaling list present
    bool largePocOffset = false;  // picture order type 1 with a large offset: long runs of zero bits
};

// Writes the fields in the order of the H.264 syntax. The width comes after several fields of
// variable length, so a parser that misreads one of them gets a wrong width; the shapes use this
// to test the optional parts.
Bytes spsRbsp(const SpsShape& shape)
{
    BitWriter w;
    w.put(shape.profile, 8);
    w.put(0x40, 8);  // constraint_set1
    w.put(40, 8);    // level 4.0
    w.ue(shape.spsId);
    // These fields exist only for high profiles such as 100; a main profile set (77) goes straight
    // on to the frame number field.
    if (shape.profile == 100) {
        w.ue(1);  // 4:2:0
        w.ue(0);
        w.ue(0);
        w.put(0, 1);
        w.put(shape.scalingLists ? 1 : 0, 1);
        for (int list = 0; shape.scalingLists && list < 8; ++list) {
            w.put(1, 1);
            // The first six lists are 4x4 with 16 values and the last two 8x8 with 64.
            const int size = list < 6 ? 16 : 64;
            // Each value is a difference from the one before, starting from 8: the first 8 gives
            // 16, each 1 adds one. A value of 0 would end the list's differences early, and the
            // bits after it would be read as something else.
            for (int j = 0; j < size; ++j) w.se(j == 0 ? 8 : 1);  // 16, 17, ... never 0
        }
    }
    w.ue(0);  // log2_max_frame_num_minus4
    if (shape.largePocOffset) {
        w.ue(1);
        w.put(0, 1);
        // Coded as 2^23 + 1 after 23 zero bits. A run that long covers two whole zero bytes at any
        // bit position, which is what makes an escape byte likely.
        w.se(-(int64_t{1} << 22));
        w.se(0);
        w.ue(1);
        w.se(1);
    } else {
        // Picture order type 2 has no further fields.
        w.ue(2);
    }
    w.ue(4);  // max_num_ref_frames
    w.put(0, 1);
    w.ue(shape.widthMbsMinus1);
    // 67 + 1 rows of 16 lines make 1088.
    w.ue(67);     // height in map units
    w.put(1, 1);  // frame_mbs_only_flag
    return w.finish();
}

Bytes nalUnit(uint8_t header, const Bytes& rbsp)
{
    // The start code and the header byte stay outside the escaping; escaping them would destroy
    // the start code.
    Bytes out = {0, 0, 1, header};
    const Bytes escaped = escape(rbsp);
    out.insert(out.end(), escaped.begin(), escaped.end());
    return out;
}

// NAL type 9 behind a four-byte start code. The picture type takes the top three bits and 0x10 is
// the stop bit: type 0 gives 0x10, type 1 gives 0x30.
Bytes delimiter(int primaryPicType) { return {0, 0, 0, 1, 0x09, static_cast<uint8_t>((primaryPicType << 5) | 0x10)}; }

// User data "MDPM" with the given entries (tag + four bytes each).
Bytes mdpmSei(const std::vector<std::array<uint8_t, 5>>& entries)
{
    Bytes body = {static_cast<uint8_t>(entries.size())};
    for (const auto& entry : entries) body.insert(body.end(), entry.begin(), entry.end());
    // SEI type 5 is unregistered user data. The size counts the 16-byte UUID, the four letters and
    // the body: two entries make a body of 11 and a size of 31. It is written as one byte, so it
    // must stay below 255.
    Bytes rbsp = {5, static_cast<uint8_t>(20 + body.size())};
    rbsp.insert(rbsp.end(), kMdpmUuid, kMdpmUuid + 16);
    rbsp.insert(rbsp.end(), {'M', 'D', 'P', 'M'});
    rbsp.insert(rbsp.end(), body.begin(), body.end());
    rbsp.push_back(0x80);
    return nalUnit(0x06, rbsp);
}

// The date is the last three bytes of entry 0x18 and then the four of 0x19: 20 24 05, 17 10 30 00,
// or 17 May 2024, 10:30:00.
const std::vector<std::array<uint8_t, 5>> kMay17 = {{0x18, 0x00, 0x20, 0x24, 0x05}, {0x19, 0x17, 0x10, 0x30, 0x00}};

// An access unit: delimiter, parameter sets (for an I-picture), user data,
// one slice of `sliceBytes` bytes.
Bytes accessUnit(int primaryPicType, const SpsShape& sps, const std::vector<std::array<uint8_t, 5>>& mdpm,
                 size_t sliceBytes = 300)
{
    Bytes es = delimiter(primaryPicType);
    auto add = [&es](const Bytes& nal) { es.insert(es.end(), nal.begin(), nal.end()); };
    if (primaryPicType == 0) {
        add(nalUnit(0x67, spsRbsp(sps)));
        add(nalUnit(0x68, {0xCE, 0x38, 0x80}));
    }
    if (!mdpm.empty()) add(mdpmSei(mdpm));
    // 0x65 is a slice of an IDR picture and 0x41 one of another picture. The 0xAA filler holds no
    // zeros, so it forms no start code and needs no escape, and the NAL unit is exactly sliceBytes
    // + 4 long.
    add(nalUnit(primaryPicType == 0 ? 0x65 : 0x41, Bytes(sliceBytes, 0xAA)));
    return es;
}

// Video packets of PID 0x1011 (192 bytes each) carrying PES.
class VideoPackets {
public:
    // One PES of `es` with `pts`; `chunks` gives the PES bytes of the first
    // packets (the rest take 184 each), stuffing fills a short packet.
    void addPes(const Bytes& es, uint64_t pts, const std::vector<size_t>& chunks = {})
    {
        // A 14-byte header: start code, stream id, length 0 for an open-ended video PES, flags
        // saying that only a PTS follows, 5 more header bytes, and the 33-bit PTS spread over them
        // with a marker bit at the end of its three parts.
        Bytes pes = {0,
                     0,
                     1,
                     0xE0,
                     0,
                     0,
                     0x80,
                     0x80,
                     0x05,
                     static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                     static_cast<uint8_t>(pts >> 22),
                     static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                     static_cast<uint8_t>(pts >> 7),
                     static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
        pes.insert(pes.end(), es.begin(), es.end());
        // Taken before the packets are added, so it is the number of the packet that opens this
        // PES.
        pesStarts_.push_back(packets_.size());
        for (size_t at = 0, index = 0; at < pes.size(); ++index) {
            const size_t wanted = index < chunks.size() ? chunks[index] : 184;
            const size_t chunk = std::min({wanted, pes.size() - at, size_t{184}});
            Bytes p(kPacket, 0xFF);
            // All arrival times are 0. That does no harm here, since feed hands the packets
            // straight to the walk and not through the checks on a whole file.
            p[0] = p[1] = p[2] = p[3] = 0;
            p[4] = 0x47;
            // Only the first packet of a PES has the payload unit start bit; feed tells pictures
            // apart by it.
            p[5] = static_cast<uint8_t>((index == 0 ? 0x40 : 0) | 0x10);
            p[6] = 0x11;
            p[7] = chunk == 184 ? 0x10 : 0x30;
            if (chunk < 184) {
                // The adaptation field fills what the payload leaves. A chunk of 100 gives length
                // 83: 8 + 1 + 83 + 100 is 192. A chunk of 183 leaves room for the length byte
                // alone, so its length is 0 and there is no flags byte.
                p[8] = static_cast<uint8_t>(183 - chunk);
                if (chunk < 183) p[9] = 0x00;
            }
            // The payload sits at the end of the packet, with any stuffing in front of it.
            std::copy_n(pes.begin() + static_cast<std::ptrdiff_t>(at), chunk,
                        p.end() - static_cast<std::ptrdiff_t>(chunk));
            packets_.push_back(p);
            at += chunk;
        }
    }

    // Feeds the packets to `avc` as the clip analysis does; false when the
    // walk failed the stream.
    bool feed(Mpeg4Avc& avc, ST_CLIP_INFORMATION_FILE& clip) const
    {
        for (size_t k = 0; k < packets_.size(); ++k) {
            // Each packet in a buffer of its own size, so that a read past
            // it is caught.
            const auto packet = std::make_unique<uint8_t[]>(kPacket);
            std::copy(packets_[k].begin(), packets_[k].end(), packet.get());
            const bool unitStart = (packet[5] & 0x40) != 0;
            if (unitStart) {
                // Has to come before setPictureTime: the picture that ends here still goes with
                // the earlier time stamp.
                avc.endPicture(clip);
                const int64_t pts = DatabaseElement::readPesPts(packet.get(), kPacket);
                if (pts < 0) return false;
                avc.setPictureTime(static_cast<uint64_t>(pts));
            }
            if (!avc.processVideoPacket(static_cast<uint32_t>(k), packet.get(), kPacket, unitStart, clip)) return false;
        }
        // No further PES follows to end the last picture, so it is ended here.
        avc.endPicture(clip);
        return true;
    }

    size_t size() const { return packets_.size(); }
    // The packet that starts the `index`-th PES.
    uint32_t pesStart(size_t index) const { return static_cast<uint32_t>(pesStarts_.at(index)); }

private:
    std::vector<Bytes> packets_;
    std::vector<size_t> pesStarts_;
};

TEST(Mpeg4AvcParsing, SequenceParameterSetGivesWidthCode)
{
    struct Case {
        const char* name;
        SpsShape sps;
        bool accepted;
        uint8_t widthCode;
    };
    // The 960 case is well formed but its width has no code. The two last cases place optional
    // fields before the width, which must be passed over bit by bit to reach it.
    const Case cases[] = {
        {"1920", {77, 119}, true, 1},
        {"1440", {77, 89}, true, 2},
        {"1280", {77, 79}, true, 3},
        {"720", {77, 44}, true, 4},
        {"960", {77, 59}, false, 0},
        {"high profile with scaling lists", {100, 119, 3, true}, true, 1},
        {"picture order type 1", {77, 89, 0, false, true}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mpeg4Avc avc;
        ST_CLIP_INFORMATION_FILE clip;
        // In the 1920 case the width takes bits 35 to 47, so even the longest cut below, five
        // bytes or 40 bits, ends inside it.
        const Bytes rbsp = spsRbsp(c.sps);
        EXPECT_EQ(avc.parseSps(rbsp, clip), c.accepted);
        if (!c.accepted) continue;
        EXPECT_EQ(clip.extension.widthCode.value, c.widthCode);
        EXPECT_EQ(clip.extension.profileIdc.value, c.sps.profile);
        EXPECT_EQ(clip.extension.levelIdc.value, 40);
        EXPECT_EQ(clip.extension.constraintSet1.toU8(), 1);
        EXPECT_EQ(clip.extension.constraintSet0.toU8(), 0);
        // Cut anywhere before the width, the set is refused.
        for (size_t cut = 0; cut < 6; ++cut)
            EXPECT_FALSE(Mpeg4Avc().parseSps(std::span<const uint8_t>(rbsp).first(cut), clip)) << cut;
    }
}

TEST(Mpeg4AvcParsing, EscapedParameterSetIsReadWithoutItsEmulationPrevention)
{
    // A parameter set whose NAL form holds emulation-prevention bytes before
    // the width, so that read as it is carried it is refused.
    SpsShape shape{77, 119, 0, false, true};
    // True when the set is refused if parsed with its escape bytes still in, which shows that
    // leaving them in matters for this shape.
    auto misreadAsCarried = [](const SpsShape& sps) {
        ST_CLIP_INFORMATION_FILE clip;
        return !Mpeg4Avc().parseSps(escape(spsRbsp(sps)), clip);
    };
    while (shape.spsId < 31 && !misreadAsCarried(shape)) ++shape.spsId;
    // The search above raises the set's id, whose code grows from 1 to 11 bits and so shifts the
    // fields behind it to other bit positions. This stops the test if none of them gave an escape
    // byte that matters.
    ASSERT_TRUE(misreadAsCarried(shape));
    VideoPackets packets;
    packets.addPes(accessUnit(0, shape, kMay17), 90000);
    Mpeg4Avc avc;
    ST_CLIP_INFORMATION_FILE clip;
    ASSERT_TRUE(packets.feed(avc, clip));
    EXPECT_EQ(clip.extension.widthCode.value, 1);
}

TEST(Mpeg4AvcParsing, StartCodesSplitAcrossPacketsAreFound)
{
    const Bytes es = accessUnit(0, {}, kMay17);
    // addPes counts chunks in PES bytes, so a boundary within the elementary stream needs the
    // length of the PES header added.
    const size_t pesHeader = 14;
    // Every place of the packet boundary within the start codes of the
    // parameter set and the user data, and just after their header bytes.
    std::vector<size_t> boundaries;
    // Starts after the six bytes of the delimiter.
    for (size_t i = 6; i + 3 < es.size(); ++i)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && (es[i + 3] == 0x67 || es[i + 3] == 0x06))
            for (size_t split = 1; split <= 5; ++split) boundaries.push_back(i + split);
    // Two start codes with five places each: after each of the three start code bytes, after the
    // NAL header, and one byte further on.
    ASSERT_EQ(boundaries.size(), 10u);
    for (size_t boundary : boundaries) {
        SCOPED_TRACE("boundary after ES byte " + std::to_string(boundary));
        VideoPackets packets;
        packets.addPes(es, 0x1234567, {pesHeader + boundary});
        // The second picture is not an I-picture: it moves lastTime but must add no entry point.
        packets.addPes(accessUnit(2, {}, kMay17), 0x1234567 + 3003);
        ASSERT_GE(packets.size(), 3u);
        Mpeg4Avc avc;
        ST_CLIP_INFORMATION_FILE clip;
        ASSERT_TRUE(packets.feed(avc, clip));
        EXPECT_EQ(clip.extension.widthCode.value, 1);
        EXPECT_EQ(clip.recordingDate, (std::array<uint8_t, 7>{0x20, 0x24, 0x05, 0x17, 0x10, 0x30, 0x00}));
        ASSERT_EQ(clip.epMap.fine.size(), 1u) << "the parameter set follows the delimiter";
        // 0x1234567 >> 9 is 0x91A2, of which the low 11 bits are 0x1A2.
        EXPECT_EQ(clip.epMap.fine[0].ptsFine.value, (0x1234567 >> 9) & 0x7FF);
        EXPECT_EQ(avc.firstITime(), 0x1234567u);
        EXPECT_EQ(avc.lastTime(), 0x1234567u + 3003);
    }
}

TEST(Mpeg4AvcParsing, PicturesAndEntryPoints)
{
    struct Picture {
        int type;
        uint64_t pts;
        size_t sliceBytes;
    };
    struct Case {
        const char* name;
        std::vector<Picture> pictures;
        std::vector<std::array<uint8_t, 5>> mdpm;
        // Fine entries expected: {I_end_position_offset, index of the PES}.
        std::vector<std::pair<uint8_t, size_t>> fine;
        size_t coarse;
        std::array<uint8_t, 7> date;
    };
    const std::array<uint8_t, 7> may17 = {0x20, 0x24, 0x05, 0x17, 0x10, 0x30, 0x00};
    // The times are chosen around the fine unit of 512 ticks. 90000 and 90100 both give 175, so
    // the second picture adds no entry. 2^20 - 512 and 2^20 + 512 give fine values 2047 and 1 and
    // coarse values 1 and 2, so a second coarse entry is needed. In the last case the time comes
    // before the date, and the expected date stays all zero.
    const Case cases[] = {
        {"I-picture of 100 packets", {{0, 90000, 100 * 184 - 700}, {1, 93003, 200}}, kMay17, {{1, 0}}, 1, may17},
        {"I-picture of 1000 packets", {{0, 90000, 1000 * 184 - 700}, {1, 93003, 200}}, kMay17, {{2, 0}}, 1, may17},
        {"I-pictures less than 512 ticks apart", {{0, 90000, 200}, {0, 90100, 200}}, kMay17, {{1, 0}}, 1, may17},
        {"fine time wraps: a new coarse entry",
         {{0, (1u << 20) - 512, 200}, {0, (1u << 20) + 512, 200}},
         kMay17,
         {{1, 0}, {1, 1}},
         2,
         may17},
        {"time before date in the user data",
         {{0, 90000, 200}},
         {{0x19, 0x17, 0x10, 0x30, 0x00}, {0x18, 0x00, 0x20, 0x24, 0x05}},
         {{1, 0}},
         1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoPackets packets;
        for (const Picture& picture : c.pictures)
            packets.addPes(accessUnit(picture.type, {}, c.mdpm, picture.sliceBytes), picture.pts);
        Mpeg4Avc avc;
        ST_CLIP_INFORMATION_FILE clip;
        ASSERT_TRUE(packets.feed(avc, clip));
        ASSERT_EQ(clip.epMap.fine.size(), c.fine.size());
        for (size_t i = 0; i < c.fine.size(); ++i) {
            EXPECT_EQ(clip.epMap.fine[i].iEndOffset.toU8(), c.fine[i].first) << i;
            // An entry must point to the packet that opens the PES of its picture, not to the one
            // where the slice begins.
            EXPECT_EQ(clip.epMap.fine[i].spnFine.value, packets.pesStart(c.fine[i].second)) << i;
        }
        EXPECT_EQ(clip.epMap.coarse.size(), c.coarse);
        EXPECT_EQ(clip.recordingDate, c.date);
    }

    // A PES whose first NAL unit is not a delimiter fails the stream.
    VideoPackets sliceFirst;
    sliceFirst.addPes(nalUnit(0x65, Bytes(300, 0xAA)), 90000);
    Mpeg4Avc avc;
    ST_CLIP_INFORMATION_FILE clip;
    EXPECT_FALSE(sliceFirst.feed(avc, clip));
}

// The dependent view's user data: "OFMD" with `offsets` in byte 26 of the
// payload, nested in an MVC scalable nesting SEI with `header`.
Bytes nestedOffsetSei(const Bytes& header, uint8_t offsets)
{
    // 30 bytes: a 16-byte id, the four letters and ten bytes of filler, of which byte 26 is
    // replaced.
    Bytes payload(16, 0x5C);
    payload.insert(payload.end(), {'O', 'F', 'M', 'D'});
    payload.resize(30, 0x11);
    payload[26] = offsets;
    Bytes nested = {5, static_cast<uint8_t>(payload.size())};
    nested.insert(nested.end(), payload.begin(), payload.end());
    // SEI type 37 wraps the inner message. Its size takes in the header and the inner type and
    // size bytes: a one-byte header gives 1 + 2 + 30, or 33.
    Bytes rbsp = {37, static_cast<uint8_t>(header.size() + nested.size())};
    rbsp.insert(rbsp.end(), header.begin(), header.end());
    rbsp.insert(rbsp.end(), nested.begin(), nested.end());
    rbsp.push_back(0x80);
    return nalUnit(0x06, rbsp);
}

// A picture of the dependent view: its delimiter, the subset parameter set
// of a random access point, user data, then slice extensions whose first
// decides whether it is an anchor picture.
Bytes dependentPicture(bool subsetSps, const Bytes& sei, bool anchor, int slices)
{
    // The dependent view has a delimiter of its own, NAL type 24 (0x18), where the primary view
    // uses 9.
    Bytes es = {0, 0, 0, 1, 0x18, 0x10};
    auto add = [&es](const Bytes& nal) { es.insert(es.end(), nal.begin(), nal.end()); };
    if (subsetSps) add(nalUnit(0x6F, {0x76, 0x00, 0x28, 0xAC, 0xAA}));
    add(sei);
    for (int slice = 0; slice < slices; ++slice) {
        // Three bytes of MVC extension follow the NAL header. In the last one 0x40 is the low end
        // of view id 1 and 0x04 the anchor picture flag.
        Bytes extension = {0x40, 0x00, static_cast<uint8_t>(anchor ? 0x44 : 0x40)};
        extension.insert(extension.end(), 200, 0xAA);
        add(nalUnit(0x74, extension));
    }
    return es;
}

TEST(Mpeg4AvcParsing, DependentViewAnchorsAndOffsetMetadata)
{
    struct Header {
        const char* name;
        Bytes bytes;
    };
    BitWriter operationPoint;  // two views and a temporal id
    // A set first bit announces an operation point: the number of views less one, a 10-bit id for
    // each and a 3-bit temporal id. That makes 27 bits, and bytes() fills them up to 32 with
    // zeros.
    operationPoint.put(1, 1);
    operationPoint.ue(1);
    operationPoint.put(0, 10);
    operationPoint.put(1, 10);
    operationPoint.put(0, 3);
    BitWriter listed;  // not all views: one listed
    // Both flags are clear: no operation point, and not all views. One 10-bit view id follows the
    // count.
    listed.put(0, 2);
    listed.ue(0);
    listed.put(1, 10);
    // The headers are 1, 4 and 2 bytes long, so the nested message is found only when the header's
    // length is worked out from its fields.
    const Header headers[] = {
        {"all view components", {0x40}},
        {"an operation point", operationPoint.bytes()},
        {"listed views", listed.bytes()},
    };
    for (const Header& header : headers) {
        SCOPED_TRACE(header.name);
        const Bytes sei = nestedOffsetSei(header.bytes, 0xE5);
        // Four pictures separate the two conditions for an entry point: the first and third have
        // both the subset parameter set and the anchor flag, the second has neither, and the
        // fourth has the flag alone.
        VideoPackets packets;
        packets.addPes(dependentPicture(true, sei, true, 1), 90000);
        packets.addPes(dependentPicture(false, sei, false, 2), 93003);
        // Its user data comes too late: the first is kept.
        packets.addPes(dependentPicture(true, nestedOffsetSei(header.bytes, 0x11), true, 2), 96006);
        packets.addPes(dependentPicture(false, sei, true, 1), 99009);
        Mpeg4MvcDep dependent;
        ST_CLIP_INFORMATION_FILE clip;
        ASSERT_TRUE(packets.feed(dependent, clip));
        EXPECT_EQ(clip.ofmdValue, 0x25u) << "the low six bits";
        ASSERT_EQ(clip.dependentEpMaps.size(), 1u);
        const EpMap& map = clip.dependentEpMaps[0];
        EXPECT_EQ(map.pid.value, 0x1012);
        // Anchor pictures that follow a subset parameter set, a single slice
        // extension included.
        ASSERT_EQ(map.fine.size(), 2u);
        EXPECT_EQ(map.fine[0].spnFine.value, packets.pesStart(0));
        EXPECT_EQ(map.fine[1].spnFine.value, packets.pesStart(2));
        EXPECT_EQ(map.fine[1].ptsFine.value, (96006 >> 9) & 0x7FF);
        EXPECT_TRUE(clip.epMap.fine.empty()) << "the primary map is not touched";
        EXPECT_EQ(dependent.firstITime(), 90000u);
        // The last picture gets no entry point but still counts for the time.
        EXPECT_EQ(dependent.lastTime(), 99009u);
    }

    // The primary view's delimiter does not start a dependent picture.
    VideoPackets primaryDelimiter;
    primaryDelimiter.addPes(accessUnit(0, {}, kMay17), 90000);
    Mpeg4MvcDep dependent;
    ST_CLIP_INFORMATION_FILE clip;
    EXPECT_FALSE(primaryDelimiter.feed(dependent, clip));
}

// --- Program map and PES header ------------------------------------------------

Bytes entry(uint8_t type, uint16_t pid, const Bytes& descriptors)
{
    // The PID and the descriptor length run over two bytes each, with reserved bits set above
    // them: PID 0x1011 is written F0 11, and ten bytes of descriptors F0 0A.
    Bytes out = {type, static_cast<uint8_t>(0xE0 | (pid >> 8)), static_cast<uint8_t>(pid),
                 static_cast<uint8_t>(0xF0 | (descriptors.size() >> 8)), static_cast<uint8_t>(descriptors.size())};
    out.reserve(out.size() + descriptors.size());
    out.insert(out.end(), descriptors.begin(), descriptors.end());
    return out;
}
// The defaults pack into 0x44 for format and rate and 0x3F for the aspect ratio, whose low four
// bits are filled with ones.
Bytes videoRegistration(uint8_t format = 4, uint8_t rate = 4, uint8_t aspect = 3)
{
    return {0x05,
            0x08,
            'H',
            'D',
            'M',
            'V',
            0xFF,
            0x1B,
            static_cast<uint8_t>((format << 4) | rate),
            static_cast<uint8_t>((aspect << 4) | 0x0F)};
}
Bytes ac3Descriptor(uint8_t rateCode, uint8_t channels)
{
    // The sample rate code takes the top three bits of its byte, and the channel code sits above a
    // low bit that is set: code 2 gives 0x05.
    return {
        0x81, 0x04, static_cast<uint8_t>((rateCode << 5) | 0x08), 12 << 2, static_cast<uint8_t>((channels << 1) | 1),
        0xFF};
}
Bytes lpcmRegistration(uint8_t presentation, uint8_t frequency)
{
    return {0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x80, static_cast<uint8_t>((presentation << 4) | frequency), 0x0F};
}
Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(ProgramMap, EntriesAndDescriptors)
{
    const Bytes video = entry(0x1B, 0x1011, videoRegistration());
    struct Case {
        const char* name;
        Bytes loop;
        bool accepted;
        size_t streams;
        uint8_t audioPresentation;  // of the second stream, 0 when not checked
    };
    // For a refused loop the stream count is not looked at and is written as 0. Several accepted
    // cases list an entry that must be skipped without refusing the whole map, so there the count
    // shows what was kept.
    const Case cases[] = {
        {"video and AC-3 stereo", join({video, entry(0x81, 0x1100, ac3Descriptor(0, 2))}), true, 2, 3},
        {"AC-3 mono", join({video, entry(0x81, 0x1100, ac3Descriptor(0, 1))}), true, 2, 1},
        {"AC-3 5.1", join({video, entry(0x81, 0x1100, ac3Descriptor(4, 7))}), true, 2, 6},
        // Values a descriptor cannot give are left to the syncframes.
        {"AC-3 channel code 14", join({video, entry(0x81, 0x1100, ac3Descriptor(0, 14))}), true, 2, 0},
        {"AC-3 at 44.1 kHz", join({video, entry(0x81, 0x1100, ac3Descriptor(1, 2))}), true, 2, 0},
        // As one muxer writes it: an "AC-3" registration and an AC-3
        // descriptor, each holding the AC-3 descriptor (here mono).
        {"AC-3 descriptors nested",
         join({video, entry(0x81, 0x1100,
                            join({{0x05, 0x0A, 'A', 'C', '-', '3'}, ac3Descriptor(0, 1), {0x81, 0x06}, ac3Descriptor(0, 1)}))}),
         true, 2, 1},
        {"LPCM without its descriptor", join({video, entry(0x80, 0x1101, {})}), true, 2, 0},
        // Left open for the syncframe to describe (a presentation of 0 here).
        {"AC-3 without its descriptor", join({video, entry(0x81, 0x1100, {})}), true, 2, 0},
        {"LPCM stereo 48 kHz", join({video, entry(0x80, 0x1101, lpcmRegistration(3, 1))}), true, 2, 3},
        {"LPCM at an unknown rate", join({video, entry(0x80, 0x1101, lpcmRegistration(3, 2))}), false, 0, 0},
        // Left open for the sequence parameter set to describe.
        {"video without registration", entry(0x1B, 0x1011, {}), true, 1, 0},
        {"dependent video without registration", join({video, entry(0x20, 0x1012, {})}), false, 0, 0},
        {"a still-picture video", entry(0x1B, 0x1011, join({{0x28, 0x04, 100, 0, 40, 0x80}, videoRegistration()})),
         false, 0, 0},
        {"an AVC descriptor of moving video", entry(0x1B, 0x1011, join({{0x28, 0x04, 100, 0, 40, 0x3F}, videoRegistration()})),
         true, 1, 0},
        {"aspect ratio 1", entry(0x1B, 0x1011, videoRegistration(4, 4, 1)), false, 0, 0},
        {"frame rate code 5", entry(0x1B, 0x1011, videoRegistration(4, 5, 3)), false, 0, 0},
        {"a descriptor running past its entry", [] {
             Bytes e = entry(0x1B, 0x1011, videoRegistration());
             // The entry now claims six bytes of descriptors and is cut to match, while the
             // registration inside it still states a length of 8 after its own two bytes.
             e[4] = 6;
             e.resize(5 + 6);
             return e;
         }(),
         false, 0, 0},
        {"one stream listed twice", join({video, entry(0x81, 0x1100, ac3Descriptor(0, 2)), entry(0x81, 0x1100, ac3Descriptor(0, 2))}),
         false, 0, 0},
        {"graphics need no descriptor", join({video, entry(0x90, 0x1200, {})}), true, 2, 0},
        {"a PID the folder does not list", join({video, entry(0x1B, 0x1300, {})}), true, 1, 0},
        {"a cut entry ends the loop", join({video, {0x81, 0xF1, 0x00}}), true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ST_CLIP_INFORMATION_FILE clip;
        // A buffer of exactly the loop's size lets a sanitizer build catch a read past its end.
        const auto loop = std::make_unique<uint8_t[]>(c.loop.size());
        std::copy(c.loop.begin(), c.loop.end(), loop.get());
        EXPECT_EQ(DatabaseElement::parseProgramMap(loop.get(), c.loop.size(), clip), c.accepted);
        if (!c.accepted) continue;
        ASSERT_EQ(clip.streams.size(), c.streams);
        if (c.audioPresentation) {
            EXPECT_EQ(clip.streams[1].codingInfo.audioPresentation.toU8(), c.audioPresentation);
        }
    }

    // The dependent view of a 3D clip.
    ST_CLIP_INFORMATION_FILE clip;
    // Stream type 0x20 on PID 0x1012 goes to mvcStreams and gets an entry point map of its own, so
    // the count of ordinary streams stays 1.
    const Bytes mvc = join({video, entry(0x20, 0x1012, videoRegistration(6, 4, 3))});
    ASSERT_TRUE(DatabaseElement::parseProgramMap(mvc.data(), mvc.size(), clip));
    EXPECT_EQ(clip.streams.size(), 1u);
    ASSERT_EQ(clip.mvcStreams.size(), 1u);
    EXPECT_EQ(clip.mvcStreams[0].videoFormat.toU8(), 6);
    ASSERT_EQ(clip.dependentEpMaps.size(), 1u);
    EXPECT_EQ(clip.dependentEpMaps[0].pid.value, 0x1012);
    // A second dependent view on the same PID is refused, as is one on the primary view's PID
    // below.
    const Bytes twice = join({mvc, entry(0x20, 0x1012, videoRegistration(6, 4, 3))});
    ST_CLIP_INFORMATION_FILE other;
    EXPECT_FALSE(DatabaseElement::parseProgramMap(twice.data(), twice.size(), other));
    const Bytes wrongPid = entry(0x20, 0x1011, videoRegistration(6, 4, 3));
    EXPECT_FALSE(DatabaseElement::parseProgramMap(wrongPid.data(), wrongPid.size(), other));
}

TEST(ProgramMap, PesTimeStampIsReadOnlyInsideThePacket)
{
    auto packet = [](uint8_t adaptationLength, uint8_t flags, uint64_t pts) {
        auto p = std::make_unique<uint8_t[]>(kPacket);
        std::fill_n(p.get(), kPacket, 0xFF);
        const uint8_t header[] = {0, 0, 0, 0, 0x47, 0x50, 0x11, 0x30, adaptationLength, 0x00};
        std::copy(std::begin(header), std::end(header), p.get());
        // The PES begins behind the 8 header bytes, the adaptation length byte and the field
        // itself.
        uint8_t* pes = p.get() + 9 + adaptationLength;
        // The header is written only when all its 14 bytes fit; otherwise the packet keeps its
        // 0xFF filler there and nothing is written past the buffer.
        if (pes + 14 <= p.get() + kPacket) {
            const uint8_t fields[] = {0,
                                      0,
                                      1,
                                      0xE0,
                                      0,
                                      0,
                                      0x80,
                                      static_cast<uint8_t>(flags << 6),
                                      5,
                                      static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                                      static_cast<uint8_t>(pts >> 22),
                                      static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1),
                                      static_cast<uint8_t>(pts >> 7),
                                      static_cast<uint8_t>(((pts << 1) & 0xFE) | 1)};
            std::copy(std::begin(fields), std::end(fields), pes);
        }
        return p;
    };
    // Above 2^32, so a reader that keeps only 32 bits would return 12345.
    const uint64_t pts33 = (uint64_t{1} << 32) + 12345;
    EXPECT_EQ(DatabaseElement::readPesPts(packet(1, 2, pts33).get(), kPacket), static_cast<int64_t>(pts33));
    EXPECT_EQ(DatabaseElement::readPesPts(packet(1, 3, 90000).get(), kPacket), 90000);
    EXPECT_EQ(DatabaseElement::readPesPts(packet(1, 0, 90000).get(), kPacket), -1) << "no PTS";
    // 9 + 169 + 14 is exactly 192, so the time stamp ends on the last byte of the packet.
    EXPECT_EQ(DatabaseElement::readPesPts(packet(169, 2, 90000).get(), kPacket), 90000) << "the last place it fits";
    EXPECT_EQ(DatabaseElement::readPesPts(packet(170, 2, 90000).get(), kPacket), -1) << "one byte beyond";
    // The PES would begin at byte 191, leaving one byte of payload.
    EXPECT_EQ(DatabaseElement::readPesPts(packet(182, 2, 90000).get(), kPacket), -1);
    // The time stamp itself lies well within the 191 bytes, so the refusal is for the length of
    // the packet.
    EXPECT_EQ(DatabaseElement::readPesPts(packet(1, 2, 90000).get(), kPacket - 1), -1) << "a partial packet";
}
}  // namespace
