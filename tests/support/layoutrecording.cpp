#include "layoutrecording.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>

#include "encodecache.h"
#include "muxedstream.h"
#include "scratchdir.h"
#include "mpegsections.h"

namespace {
using Bytes = std::vector<uint8_t>;
constexpr size_t kPacket = 192;
constexpr uint16_t kPatPid = 0x0000;
constexpr uint16_t kSdtPid = 0x0011;
constexpr uint16_t kSitPid = 0x001F;
constexpr uint16_t kPmtPid = 0x0100;
constexpr uint16_t kPcrPid = 0x1001;
constexpr uint16_t kVideoPid = 0x1011;
constexpr uint16_t kNullPid = 0x1FFF;
constexpr uint32_t kAtsMask = 0x3FFFFFFF;
constexpr size_t kAlignedUnit = 6144;

[[noreturn]] void reject(const std::string& why) { throw std::runtime_error("cannot shape the recording: " + why); }

uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }
void setPid(uint8_t* p, uint16_t pid)
{
    p[5] = static_cast<uint8_t>((p[5] & 0xE0) | (pid >> 8));
    p[6] = static_cast<uint8_t>(pid & 0xFF);
}
uint32_t atsOf(const uint8_t* p) { return (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3]) & kAtsMask; }
void setAts(uint8_t* p, uint32_t ats)
{
    p[0] = static_cast<uint8_t>((p[0] & 0xC0) | ((ats >> 24) & 0x3F));
    p[1] = static_cast<uint8_t>(ats >> 16);
    p[2] = static_cast<uint8_t>(ats >> 8);
    p[3] = static_cast<uint8_t>(ats);
}
bool hasAdaptation(const uint8_t* p) { return (p[7] & 0x20) != 0; }
bool hasPayload(const uint8_t* p) { return (p[7] & 0x10) != 0; }
// Whether the packet's adaptation field carries a PCR.
bool carriesPcr(const uint8_t* p) { return hasAdaptation(p) && p[8] >= 7 && (p[9] & 0x10) != 0; }

// The 27 MHz PCR of a packet that carries one.
uint64_t pcrOf(const uint8_t* p)
{
    const uint8_t* f = p + 10;
    const uint64_t base =
        uint64_t{f[0]} << 25 | uint64_t{f[1]} << 17 | uint64_t{f[2]} << 9 | uint64_t{f[3]} << 1 | (f[4] >> 7);
    const uint64_t extension = static_cast<uint64_t>(f[4] & 0x01) << 8 | f[5];
    return base * 300 + extension;
}

void putPcr(uint8_t* field, uint64_t pcr)
{
    const uint64_t base = (pcr / 300) & ((uint64_t{1} << 33) - 1);
    const uint64_t extension = pcr % 300;
    field[0] = static_cast<uint8_t>(base >> 25);
    field[1] = static_cast<uint8_t>(base >> 17);
    field[2] = static_cast<uint8_t>(base >> 9);
    field[3] = static_cast<uint8_t>(base >> 1);
    field[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E | (extension >> 8));
    field[5] = static_cast<uint8_t>(extension);
}

// A packet of `pid` in the slot of `slot`, which keeps its arrival stamp.
void clearSlot(uint8_t* slot, uint16_t pid, uint8_t headerFlags)
{
    std::fill(slot + 4, slot + kPacket, 0xFF);
    slot[4] = 0x47;
    slot[5] = 0;
    setPid(slot, pid);
    slot[7] = headerFlags;
}

void makeNull(uint8_t* slot)
{
    clearSlot(slot, kNullPid, 0x10);
    std::fill(slot + 8, slot + kPacket, 0);
}

// A PCR-only packet on PID 0x1001: an adaptation field alone, so its
// continuity counter never advances.
void makePcrPacket(uint8_t* slot, uint64_t pcr)
{
    clearSlot(slot, kPcrPid, 0x20);
    slot[8] = 183;
    slot[9] = 0x10;
    putPcr(slot + 10, pcr);
}

// The SIT a camcorder sends behind its PMT: a partial transport stream
// descriptor with the peak rate (units of 400 bit/s) and one service entry
// for program 1.
void makeSitPacket(uint8_t* slot, unsigned counter, uint32_t muxRate)
{
    const Bytes section = selectionInformationSection(muxRate);
    clearSlot(slot, kSitPid, static_cast<uint8_t>(0x10 | (counter & 0x0F)));
    slot[5] |= 0x40;  // the section starts here
    slot[8] = 0;      // pointer field
    std::copy(section.begin(), section.end(), slot + 9);
}

// The PMT's PCR_PID set to 0x1001, with a new CRC.
void movePmtPcrPid(uint8_t* p)
{
    size_t payload = 8;
    if (hasAdaptation(p)) payload += 1 + p[8];
    if (payload >= kPacket) reject("a PMT packet has no payload");
    const size_t sectionAt = payload + 1 + p[payload];
    if (sectionAt + 12 > kPacket) reject("a PMT header runs past its packet");
    uint8_t* s = p + sectionAt;
    const size_t sectionLength = static_cast<size_t>(((s[1] & 0x0F) << 8) | s[2]);
    if (sectionAt + 3 + sectionLength > kPacket || sectionLength < 13) reject("a PMT spans packets");
    s[8] = static_cast<uint8_t>(0xE0 | (kPcrPid >> 8));
    s[9] = static_cast<uint8_t>(kPcrPid & 0xFF);
    const uint32_t crc = sectionCrc(s, 3 + sectionLength - 4);
    for (int i = 0; i < 4; ++i) s[3 + sectionLength - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// A video packet's PCR taken out of it: the flag cleared and its six
// bytes made stuffing, which is only valid when no other optional field
// follows it.
void takeOutPcr(uint8_t* p)
{
    if ((p[9] & 0x0F) != 0) reject("a video packet's PCR is followed by other adaptation fields");
    p[9] = static_cast<uint8_t>(p[9] & ~0x10);
    std::fill(p + 10, p + 16, 0xFF);
}

// 27 MHz ticks from the first packet to packet `k` at the mux rate.
uint64_t ticksAt(size_t k, uint32_t muxRate) { return uint64_t{k} * 188 * 8 * 27000000 / muxRate; }

// The stream again with the PCR on PID 0x1001: a PCR-only packet of that PID
// before each video packet that carried a PCR (whose PCR becomes stuffing),
// ffmpeg's own PCR-only packets moved to that PID, a SIT behind every PMT,
// null packets at the end up to a whole aligned unit; every packet stamped
// anew at the mux rate from the first one's stamp, and every PCR set from the
// stamp of its packet as ffmpeg related them. (ffmpeg leaves too few null
// packets around its PCRs to take their slots instead.)
Bytes withPcrOnOwnPid(const Bytes& shaped, uint32_t muxRate)
{
    const size_t packets = shaped.size() / kPacket;
    int64_t pcrLessTicks = 0;
    bool related = false;
    for (size_t k = 0; k < packets && !related; ++k) {
        const uint8_t* p = shaped.data() + k * kPacket;
        if (pidOf(p) != kVideoPid || !carriesPcr(p)) continue;
        pcrLessTicks = static_cast<int64_t>(pcrOf(p)) - static_cast<int64_t>(ticksAt(k, muxRate));
        related = true;
    }
    if (!related) reject("the stream carries no PCR");

    Bytes out;
    out.reserve(shaped.size() + 256 * kPacket);
    std::vector<size_t> pcrPackets;  // of the output
    unsigned sitCounter = 0;
    const auto append = [&out] {
        out.insert(out.end(), kPacket, 0);
        return out.data() + out.size() - kPacket;
    };
    for (size_t k = 0; k < packets; ++k) {
        const uint8_t* p = shaped.data() + k * kPacket;
        const bool pcr = pidOf(p) == kVideoPid && carriesPcr(p);
        if (pcr) {
            pcrPackets.push_back(out.size() / kPacket);
            makePcrPacket(append(), 0);
            if (!hasPayload(p)) continue;
        }
        uint8_t* slot = append();
        std::copy(p, p + kPacket, slot);
        if (pcr) takeOutPcr(slot);
        if (pidOf(p) == kPmtPid) {
            movePmtPcrPid(slot);
            makeSitPacket(append(), sitCounter++, muxRate);
        }
    }
    while (out.size() > kPacket && pidOf(out.data() + out.size() - kPacket) == kNullPid)
        out.resize(out.size() - kPacket);
    while (out.size() % kAlignedUnit != 0) makeNull(append());
    const uint32_t firstStamp = atsOf(shaped.data());
    for (size_t k = 0; k < out.size() / kPacket; ++k)
        setAts(out.data() + k * kPacket, static_cast<uint32_t>((firstStamp + ticksAt(k, muxRate)) & kAtsMask));
    for (const size_t k : pcrPackets)
        putPcr(out.data() + k * kPacket + 10,
               static_cast<uint64_t>(pcrLessTicks + static_cast<int64_t>(ticksAt(k, muxRate))));
    return out;
}

std::string formatted(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}
}  // namespace

std::string LayoutClipSpec::name() const
{
    std::string named = std::to_string(height) + (interlaced ? "i" : "p") +
                        formatted("%.2f", static_cast<double>(fpsNum) / fpsDen) + "-" +
                        std::to_string(muxRate / 1000000) + "M-g" + std::to_string(gopLength) + "+" +
                        std::to_string(lastGopLength) + "-p" + std::to_string(picture);
    if (pcrOwnPid) named += "-pcr";
    return named;
}

std::vector<LayoutClipSpec> layoutClipFormats()
{
    LayoutClipSpec interlaced;
    LayoutClipSpec film;
    film.interlaced = false;
    film.fpsNum = 24000;
    film.gopLength = 12;
    film.lastGopLength = 5;
    film.muxRate = 24000000;
    LayoutClipSpec progressive;
    progressive.width = 1280;
    progressive.height = 720;
    progressive.interlaced = false;
    progressive.fpsNum = 50;
    progressive.fpsDen = 1;
    progressive.gopLength = 24;
    progressive.lastGopLength = 9;
    return {interlaced, film, progressive};
}

std::vector<std::string> layoutClipCommand(const LayoutClipSpec& spec, const std::string& output)
{
    const std::string rate = std::to_string(spec.fpsNum) + "/" + std::to_string(spec.fpsDen);
    // Half a picture short of the last one, so that exactly the pictures of
    // the GOPs are made whatever the rounding.
    const std::string duration = formatted("%.6f", (spec.pictures() - 0.5) * spec.fpsDen / spec.fpsNum);
    // The video takes three quarters of the mux rate, in a buffer of half a
    // second, so that the muxer never runs short of room.
    const std::string videoRate = std::to_string(spec.muxRate / 4 * 3);
    const std::string buffer = std::to_string(spec.muxRate / 8 * 3);
    std::string x264 = "keyint=" + std::to_string(spec.gopLength) + ":min-keyint=" + std::to_string(spec.gopLength) +
                       ":scenecut=0:aud=1:bframes=2:threads=1";
    if (spec.interlaced) x264 += ":interlaced=1:tff=1";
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
            "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ":rate=" + rate +
                ":duration=" + duration,
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=1000:sample_rate=48000:duration=" + duration,
            "-vf",
            "noise=alls=12:allf=t:all_seed=" + std::to_string(1 + spec.picture),
            "-c:v",
            "libx264",
            "-preset",
            "veryfast",
            "-pix_fmt",
            "yuv420p",
            "-b:v",
            videoRate,
            "-maxrate",
            videoRate,
            "-bufsize",
            buffer,
            "-x264-params",
            x264,
            "-threads",
            "1",
            "-c:a",
            "ac3",
            "-b:a",
            "256k",
            "-ac",
            "2",
            "-ar",
            "48000",
            "-f",
            "mpegts",
            "-mpegts_m2ts_mode",
            "1",
            "-muxrate",
            std::to_string(spec.muxRate),
            "-mpegts_pmt_start_pid",
            "0x0100",
            "-streamid",
            "0:0x1011",
            "-streamid",
            "1:0x1100",
            output};
}

std::vector<uint8_t> shapeAsCamcorder(const std::vector<uint8_t>& stream, const LayoutClipSpec& spec)
{
    if (stream.size() < 3 * kPacket || stream.size() % kPacket != 0) reject("not whole 192-byte packets");
    Bytes out = stream;
    const size_t packets = out.size() / kPacket;
    uint8_t* first = out.data();
    // ffmpeg opens with SDT, PAT, PMT: the tables move up one slot each.
    if (pidOf(first) != kSdtPid || pidOf(first + kPacket) != kPatPid || pidOf(first + 2 * kPacket) != kPmtPid)
        reject("the stream does not open with SDT, PAT, PMT");
    for (int slot = 0; slot < 2; ++slot)
        std::copy(first + (slot + 1) * kPacket + 4, first + (slot + 2) * kPacket, first + slot * kPacket + 4);
    makeNull(first + 2 * kPacket);
    for (size_t k = 3; k < packets; ++k)
        if (pidOf(out.data() + k * kPacket) == kSdtPid) makeNull(out.data() + k * kPacket);

    const uint8_t videoFormat = spec.height == 1080 ? (spec.interlaced ? 4 : 6) : 5;
    const double fps = static_cast<double>(spec.fpsNum) / spec.fpsDen;
    const uint8_t frameRate = fps < 23.99 ? 1 : fps < 24.5 ? 2 : fps < 26 ? 3 : fps < 31 ? 4 : fps < 55 ? 6 : 7;
    out = addHdmvRegistration(out, videoFormat, frameRate);
    return spec.pcrOwnPid ? withPcrOnOwnPid(out, spec.muxRate) : out;
}

const std::vector<uint8_t>& layoutRecording(const LayoutClipSpec& spec)
{
    static std::map<std::string, Bytes> kept;
    static std::unique_ptr<ScratchDir> scratch;
    const std::string key = spec.name() + "/" + std::to_string(spec.width) + "/" + std::to_string(spec.gops);
    const auto found = kept.find(key);
    if (found != kept.end()) return found->second;
    if (!scratch) scratch = std::make_unique<ScratchDir>();
    LayoutClipSpec unshaped = spec;
    unshaped.pcrOwnPid = false;
    const Bytes source = cachedCommandOutput(layoutClipCommand(spec, scratch->file(unshaped.name() + ".m2ts")));
    return kept[key] = shapeAsCamcorder(source, spec);
}

std::vector<uint8_t> wrapArrivalClockAt(const std::vector<uint8_t>& stream, size_t packet)
{
    const size_t packets = stream.size() / kPacket;
    if (packet == 0 || packet >= packets) throw std::invalid_argument("the wrap must fall inside the stream");
    const uint32_t before = atsOf(stream.data() + (packet - 1) * kPacket);
    const uint32_t at = atsOf(stream.data() + packet * kPacket);
    // The packet lands half its spacing past the wrap.
    const uint32_t shift = ((kAtsMask + 1) - at + ((at - before) & kAtsMask) / 2) & kAtsMask;
    Bytes out = stream;
    for (size_t k = 0; k < packets; ++k) {
        uint8_t* p = out.data() + k * kPacket;
        setAts(p, (atsOf(p) + shift) & kAtsMask);
    }
    return out;
}
