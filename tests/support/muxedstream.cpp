/*
 * Produces the muxed test streams, cuts them into pieces and checks restored copies against them.
 * A spec becomes one ffmpeg command, or an ffmpeg run for the elementary streams followed by
 * gst-launch-1.0. muxedStream runs it, requires whole 192-byte packets, then takes out SDT packets
 * or adds the registration descriptor as the spec asks, and keeps the result in a map until the
 * process ends. Callers get references into that map, and the pieces point into it too. The packet
 * walks here step in 192-byte strides from the first byte, so a stream has to begin on a packet.
 */
#include "muxedstream.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "encodecache.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "mpegsections.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr size_t kPacket = 192;
constexpr size_t kAlignedUnit = 6144;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint8_t kStreamTypeH264 = 0x1B;

// Bytes 0 to 3 hold the arrival stamp and byte 4 the sync byte, so the 13-bit PID starts in byte
// 5. The mask drops the three flag bits above it.
uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }

// The codes are those of the HDMV descriptor's video format field. A height that is not listed is
// treated as 480 lines.
uint8_t videoFormatOf(const MuxedStreamSpec& spec)
{
    switch (spec.height) {
    case 1080: return spec.interlaced ? 4 : 6;
    case 720: return 5;
    case 576: return spec.interlaced ? 2 : 7;
    default: return spec.interlaced ? 1 : 3;
    }
}

uint8_t frameRateCodeOf(const MuxedStreamSpec& spec)
{
    // The limits lie between neighbouring rates, so the quotient need not be exact: 24000/1001 is
    // 23.976 and gives 1, while 24 gives 2. 29.97 and 30 share code 4, and 59.94 and 60 share code
    // 7.
    const double fps = static_cast<double>(spec.fpsNum) / spec.fpsDen;
    if (fps < 23.99) return 1;
    if (fps < 24.5) return 2;
    if (fps < 26) return 3;
    if (fps < 31) return 4;
    if (fps < 55) return 6;
    return 7;
}

Bytes readFile(const std::string& path)
{
    // A file that cannot be opened throws here, while an empty one comes back as no bytes and is
    // turned down later by muxedStream.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> audioCodecArgs(MuxedStreamSpec::Audio audio)
{
    switch (audio) {
    case MuxedStreamSpec::Audio::Ac3Surround: return {"-c:a", "ac3", "-b:a", "448k", "-ac", "6"};
    case MuxedStreamSpec::Audio::Lpcm: return {"-c:a", "pcm_bluray", "-ac", "2"};
    case MuxedStreamSpec::Audio::Ac3Stereo: break;
    }
    return {"-c:a", "ac3", "-b:a", "256k", "-ac", "2"};
}

void run(const std::vector<std::string>& argv)
{
    std::string errors;
    if (runCommand(argv, &errors).status != 0) throw std::runtime_error(argv.front() + " failed: " + errors);
}

// Takes the SDT packets out and pads with null packets to a whole aligned
// unit, stamped on at the stream's last step.
Bytes withoutServiceTables(const Bytes& stream)
{
    Bytes out;
    out.reserve(stream.size());
    for (size_t at = 0; at + kPacket <= stream.size(); at += kPacket)
        if (pidOf(stream.data() + at) != kSdtPid)
            out.insert(out.end(), stream.begin() + at, stream.begin() + at + kPacket);
    // The old padding goes first, so that the loop below adds no more than the last unit needs. At
    // least one packet is kept even if the stream holds nothing but null packets.
    while (out.size() > kPacket && pidOf(out.data() + out.size() - kPacket) == kNullPid)
        out.resize(out.size() - kPacket);
    const auto atsOf = [&](size_t at) {
        // The mask removes the two copy-permission bits above the 30-bit arrival clock.
        return (static_cast<uint32_t>(out[at]) << 24 | out[at + 1] << 16 | out[at + 2] << 8 | out[at + 3]) & 0x3FFFFFFF;
    };
    // The difference is taken modulo 2^30, so a clock wrap between the last two packets still
    // gives their true spacing: 0x3FFFFFF0 followed by 0x10 is a step of 0x20. Both reads need at
    // least two packets in out.
    const uint32_t step = (atsOf(out.size() - kPacket) - atsOf(out.size() - 2 * kPacket)) & 0x3FFFFFFF;
    uint32_t ats = atsOf(out.size() - kPacket);
    // A unit is 32 packets, so this adds at most 31 and ends exactly on the boundary, provided out
    // holds whole packets.
    while (out.size() % kAlignedUnit != 0) {
        ats = (ats + step) & 0x3FFFFFFF;
        // A null packet: sync byte, PID 0x1FFF, payload only, and zeros for the rest of the array.
        // Its stamp has the copy-permission bits clear.
        uint8_t packet[kPacket] = {static_cast<uint8_t>(ats >> 24),
                                   static_cast<uint8_t>(ats >> 16),
                                   static_cast<uint8_t>(ats >> 8),
                                   static_cast<uint8_t>(ats),
                                   0x47,
                                   0x1F,
                                   0xFF,
                                   0x10};
        out.insert(out.end(), packet, packet + kPacket);
    }
    return out;
}

// The lavfi sources and the video encoder of `spec`, which both muxers'
// streams start from; every encoder runs on encoderThreads threads.
std::vector<std::string> encoderArgs(const MuxedStreamSpec& spec)
{
    const std::string rate = std::to_string(spec.fpsNum) + "/" + std::to_string(spec.fpsDen);
    // Half a picture short of the last one, so that exactly the pictures of
    // the GOPs are made whatever the rounding.
    const int pictures = (spec.gops - 1) * spec.gopLength + (spec.lastGopLength ? spec.lastGopLength : spec.gopLength);
    char duration[32];
    // The default spec has 39 pictures at 25 per second, so the duration is 38.5 / 25 = 1.54 s.
    // The last picture starts at 1.52 s and is made, the next would start at 1.56 s and is not.
    // The 0.5 also keeps the division out of integer arithmetic.
    std::snprintf(duration, sizeof duration, "%.6f", (pictures - 0.5) * spec.fpsDen / spec.fpsNum);
    // Equal keyint and min-keyint with scene cuts off put an I-picture at every gopLength-th
    // picture whatever the content. The shorter last GOP needs no option of its own, it comes from
    // the duration ending early.
    std::string x264 = "keyint=" + std::to_string(spec.gopLength) + ":min-keyint=" + std::to_string(spec.gopLength) +
                       ":scenecut=0:aud=1:bframes=2:threads=" + std::to_string(spec.encoderThreads);
    if (spec.interlaced) x264 += ":interlaced=1:tff=1";
    // The list stops before the audio codec and the output, which the callers append. Input 0 is
    // the picture and input 1 the tone, the numbers that -map and -streamid refer to later.
    return {"ffmpeg",
            "-v",
            "error",
            "-nostdin",
            "-y",
            "-filter_threads",
            "1",
            "-f",
            "lavfi",
            "-i",
            std::string(spec.otherPicture ? "testsrc" : "testsrc2") + "=size=" + std::to_string(spec.width) + "x" +
                std::to_string(spec.height) + ":rate=" + rate + ":duration=" + duration,
            "-f",
            "lavfi",
            "-i",
            std::string("sine=frequency=1000:sample_rate=48000:duration=") + duration,
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-pix_fmt",
            "yuv420p",
            "-x264-params",
            x264,
            "-threads",
            std::to_string(spec.encoderThreads)};
}

// Elementary streams from ffmpeg, muxed by GStreamer with the camcorder's
// PIDs: sink pads named by PID, the PMT's PID in the program map.
Bytes muxWithGStreamer(const MuxedStreamSpec& spec, const ScratchDir& scratch)
{
    // The name leaves out the width and the number of GOPs, so two specs may use the same files.
    // That works because each run overwrites them and the result is read into memory before
    // returning.
    const std::string video = scratch.file(spec.name() + ".h264");
    const std::string audio = scratch.file(spec.name() + ".ac3");
    const std::string output = scratch.file(spec.name() + ".m2ts");
    const std::vector<std::string> audioArgs = audioCodecArgs(spec.audio);
    std::vector<std::string> elementary = encoderArgs(spec);
    // One ffmpeg run writes two outputs. Options apply to the next output named, so the video
    // encoder settings belong to the first file and those after it to the audio file.
    elementary.insert(elementary.end(), {"-map", "0:v", "-f", "h264", video, "-map", "1:a"});
    elementary.insert(elementary.end(), audioArgs.begin(), audioArgs.end());
    elementary.insert(elementary.end(), {"-ar", "48000", "-f", "ac3", audio});
    run(elementary);
    // The sink numbers are the decimal PIDs 0x1011 and 0x1100, and 256 is 0x0100, as in the ffmpeg
    // streams. addHdmvRegistration finds the PMT by that last PID, so both muxers have to agree on
    // it.
    run({"gst-launch-1.0",
         "-q",
         "filesrc",
         "location=" + video,
         "!",
         "h264parse",
         "!",
         "mux.sink_4113",
         "filesrc",
         "location=" + audio,
         "!",
         "ac3parse",
         "!",
         "mux.sink_4352",
         "mpegtsmux",
         "name=mux",
         "m2ts-mode=true",
         "prog-map=program_map,sink_4113=(int)1,sink_4352=(int)1,PMT_1=(uint)256",
         "!",
         "filesink",
         "location=" + output});
    return readFile(output);
}
}  // namespace

std::vector<std::string> muxedStreamCommand(const MuxedStreamSpec& spec, const std::string& output)
{
    std::vector<std::string> argv = encoderArgs(spec);
    const std::vector<std::string> audioArgs = audioCodecArgs(spec.audio);
    argv.insert(argv.end(), audioArgs.begin(), audioArgs.end());
    argv.insert(argv.end(),
                {"-ar", "48000", "-f", "mpegts", "-mpegts_m2ts_mode", "1", "-muxrate", std::to_string(spec.muxRate),
                 "-mpegts_pmt_start_pid", "0x0100", "-streamid", "0:0x1011", "-streamid", "1:0x1100", output});
    return argv;
}

std::string MuxedStreamSpec::name() const
{
    char text[64];
    const double fps = static_cast<double>(fpsNum) / fpsDen;
    // The default spec gives "1080i25.00-17M". The parts appended below appear only where a spec
    // departs from the defaults.
    std::snprintf(text, sizeof text, "%d%c%.2f-%uM%s", height, interlaced ? 'i' : 'p', fps, muxRate / 1000000,
                  hdmvRegistration ? "-hdmv" : "");
    std::string named = text;
    // Built front to back: GCC 12 at -O3 reports a false overlap for a
    // literal prepended to a temporary string.
    if (encoderThreads != 1) {
        named += '-';
        named += std::to_string(encoderThreads);
        named += 't';
    }
    // Without a last GOP length of its own a spec's GOP length does not show in the name, which is
    // why muxedStream adds it to its cache key, together with the width and the GOP count.
    if (lastGopLength != 0) {
        named += "-g";
        named += std::to_string(gopLength);
        named += '+';
        named += std::to_string(lastGopLength);
    }
    if (audio == Audio::Ac3Surround) named += "-ac3-5.1";
    if (audio == Audio::Lpcm) named += "-lpcm";
    if (gstreamer) named += "-gst";
    if (withoutServiceTables) named += "-nosdt";
    if (otherPicture) named += "-other";
    return named;
}

MuxedStreamSpec otherRecorderStream(int height, bool interlaced, int fpsNum, int fpsDen, uint32_t muxRate,
                                    int gopLength, int lastGopLength)
{
    MuxedStreamSpec spec;
    spec.width = height == 720 ? 1280 : 1440;
    spec.height = height;
    spec.interlaced = interlaced;
    spec.fpsNum = fpsNum;
    spec.fpsDen = fpsDen;
    spec.muxRate = muxRate;
    spec.gopLength = gopLength;
    spec.lastGopLength = lastGopLength;
    spec.gops = 2;
    return spec;
}

const std::vector<MuxedStreamSpec>& otherRecorderStreams()
{
    // Built on the first call and kept, so the returned reference stays valid for later callers.
    static const std::vector<MuxedStreamSpec> streams = [] {
        std::vector<MuxedStreamSpec> specs = {
            otherRecorderStream(1080, true, 25, 1, 17000000, 10, 4),
            otherRecorderStream(1080, true, 30000, 1001, 24000000, 15, 7),
            otherRecorderStream(720, false, 50, 1, 17000000, 24, 9),
            otherRecorderStream(720, false, 60000, 1001, 24000000, 20, 11),
            otherRecorderStream(1080, true, 25, 1, 0, 13, 5),
            otherRecorderStream(720, false, 60000, 1001, 0, 30, 30),
            otherRecorderStream(1080, true, 30000, 1001, 17000000, 15, 6),
        };
        // These settings go by position in the list above, so inserting or moving an entry means
        // changing the indices too. Entries 4 and 5 have mux rate 0 because the GStreamer path
        // does not use it.
        specs[1].audio = MuxedStreamSpec::Audio::Ac3Surround;
        specs[2].audio = MuxedStreamSpec::Audio::Lpcm;
        specs[4].gstreamer = true;
        specs[5].gstreamer = true;
        specs[6].withoutServiceTables = true;
        return specs;
    }();
    return streams;
}

MuxedStreamSpec progressiveMuxedStream()
{
    MuxedStreamSpec progressive;
    progressive.width = 1280;
    progressive.height = 720;
    progressive.interlaced = false;
    progressive.fpsNum = 50;
    // With fpsDen and lastGopLength left at their defaults this makes 50 pictures, one second of
    // video.
    progressive.gopLength = 25;
    progressive.gops = 2;
    progressive.muxRate = 24000000;
    return progressive;
}

std::vector<StreamPiece> piecesAtClusterBoundaries(std::span<const MuxedStreamSpec> specs)
{
    std::vector<StreamPiece> pieces;
    for (size_t n = 0; n < specs.size(); ++n) {
        // The pieces keep a pointer to this stream. It stays valid because a std::map does not
        // move its entries when others are added.
        const Bytes& stream = muxedStream(specs[n]);
        const size_t parts = 1 + n % 5;
        const size_t cluster = 2048u << (n % 3);
        size_t from = 0;
        for (size_t part = 1; part <= parts; ++part) {
            // Multiplying before dividing keeps the cut near its even share, then it is rounded
            // down to a cluster. For n = 1 and 620,544 bytes, the half, 310,272, becomes 75
            // clusters of 4096, or 307,200, and the last piece takes the remaining 313,344. A
            // stream that is short for its cluster size can give pieces of length 0.
            const size_t to = part == parts ? stream.size() : stream.size() * part / parts / cluster * cluster;
            pieces.push_back({&stream, from, to - from});
            from = to;
        }
    }
    return pieces;
}

const std::vector<uint8_t>& muxedStream(const MuxedStreamSpec& spec)
{
    static std::map<std::string, Bytes> cache;
    static std::unique_ptr<ScratchDir> scratch;
    const std::string key = spec.name() + "/" + std::to_string(spec.width) + "/" + std::to_string(spec.gopLength) +
                            "/" + std::to_string(spec.gops);
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    if (!scratch) scratch = std::make_unique<ScratchDir>();
    Bytes stream = spec.gstreamer ? muxWithGStreamer(spec, *scratch)
                                  : cachedCommandOutput(muxedStreamCommand(spec, scratch->file(spec.name() + ".m2ts")));
    // This has to come before the shaping steps, which rely on whole packets.
    if (stream.empty() || stream.size() % kPacket != 0) throw std::runtime_error("the muxer wrote no whole packets");
    if (spec.withoutServiceTables) stream = withoutServiceTables(stream);
    if (spec.hdmvRegistration) stream = addHdmvRegistration(stream, videoFormatOf(spec), frameRateCodeOf(spec));
    // Stored only once shaped, so a failure above leaves no entry and the next call tries again.
    return cache[key] = std::move(stream);
}

std::vector<uint8_t> addHdmvRegistration(const std::vector<uint8_t>& stream, uint8_t videoFormat, uint8_t frameRateCode)
{
    Bytes out = stream;
    // The tag and the length 8 are followed by the registration's own bytes. Video format and
    // frame rate share one byte: 1080i at 25 pictures gives 0x43.
    const Bytes descriptor = {
        0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, kStreamTypeH264, static_cast<uint8_t>((videoFormat << 4) | frameRateCode),
        0x3F};
    for (size_t at = 0; at + kPacket <= out.size(); at += kPacket) {
        uint8_t* p = out.data() + at;
        // The second test passes only packets in which a section begins, as the parsing below
        // starts from a pointer field.
        if (pidOf(p) != kPmtPid || !(p[5] & 0x40)) continue;
        size_t payload = 8;
        // An adaptation field, when present, puts its length byte and that many bytes before the
        // payload.
        if (p[7] & 0x20) payload += 1 + p[8];
        // The payload opens with a pointer field: skip that byte and as many more as it says.
        const size_t sectionAt = payload + 1 + p[payload];
        if (sectionAt + 12 > kPacket) throw std::invalid_argument("a PMT header runs past its packet");
        const uint8_t* s = p + sectionAt;
        const size_t sectionLength = static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]);
        if (sectionAt + 3 + sectionLength + descriptor.size() > kPacket)
            throw std::invalid_argument("a PMT does not fit one packet");
        const size_t programInfo = static_cast<size_t>(((s[10] & 0x0F) << 8) | s[11]);
        Bytes section(s, s + 12 + programInfo);
        // The entries end where the old CRC begins. That CRC is not copied, since it no longer
        // fits the changed bytes.
        const size_t loopEnd = 3 + sectionLength - 4;
        // The entries are rebuilt in a separate buffer because an inserted descriptor shifts what
        // follows, while s still points into the packet being read.
        for (size_t e = 12 + programInfo; e + 5 <= loopEnd;) {
            const size_t infoLength = static_cast<size_t>(((s[e + 3] & 0x0F) << 8) | s[e + 4]);
            Bytes info(s + e + 5, s + e + 5 + infoLength);
            if (s[e] == kStreamTypeH264) info.insert(info.begin(), descriptor.begin(), descriptor.end());
            section.insert(section.end(), s + e, s + e + 3);
            section.push_back(static_cast<uint8_t>(0xF0 | (info.size() >> 8)));
            section.push_back(static_cast<uint8_t>(info.size() & 0xFF));
            section.insert(section.end(), info.begin(), info.end());
            e += 5 + infoLength;
        }
        // section has no CRC yet, so 4 is added for it. Two entries without descriptors had length
        // 23, and the 10 new bytes make section 32 bytes long, giving 32 - 3 + 4 = 33.
        const size_t newLength = section.size() - 3 + 4;
        section[1] = static_cast<uint8_t>((section[1] & 0xF0) | (newLength >> 8));
        section[2] = static_cast<uint8_t>(newLength & 0xFF);
        const uint32_t crc = sectionCrc(section.data(), section.size());
        for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<uint8_t>(crc >> shift));
        std::copy(section.begin(), section.end(), p + sectionAt);
        // 0xFF is the stuffing after a section. The packet keeps its size and place, so stamps and
        // later packets are untouched.
        std::fill(p + sectionAt + section.size(), p + kPacket, 0xFF);
    }
    return out;
}

bool isSourceWithPadding(const std::vector<uint8_t>& carved, const std::vector<uint8_t>& source)
{
    if (carved.size() < source.size() || !std::equal(source.begin(), source.end(), carved.begin())) return false;
    // Fewer than 6144 extra bytes means at most 31 null packets. An exact copy without padding
    // passes as well.
    if (carved.size() - source.size() >= kAlignedUnit || carved.size() % kPacket != 0) return false;
    for (size_t at = source.size(); at < carved.size(); at += kPacket)
        if (pidOf(carved.data() + at) != 0x1FFF) return false;
    return true;
}
