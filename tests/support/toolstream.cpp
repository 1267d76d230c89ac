/*
 * Makes short test clips by running ffmpeg and GStreamer as child processes and reading back the
 * file they write. A spec is turned into argument lists for the sources, the video codec and the
 * audio codec, which both muxing paths share, so their clips differ in the muxer and not in the
 * encoder settings. Results are cached for the whole process under a key made from the spec. A
 * tool that fails, or output that is not whole packets, ends in an exception and is not cached.
 */
#include "toolstream.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>

#include "runcommand.h"
#include "scratchdir.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<std::string>& argv)
{
    std::string errors;
    if (runCommand(argv, &errors).status != 0) throw std::runtime_error(argv[0] + " failed: " + errors);
}

std::string rateOf(const ToolStreamSpec& spec)
{
    return std::to_string(spec.fpsNum) + "/" + std::to_string(spec.fpsDen);
}

// Input 0 is the picture source and input 1 the tone; the stream maps and ids further down rely on
// that order. The picture source has no end of its own, so -frames:v stops it, while the tone gets
// a duration: 40 pictures at 25/1 give 1.600000 seconds.
std::vector<std::string> sources(const ToolStreamSpec& spec)
{
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.6f", spec.seconds());
    return {"-f",
            "lavfi",
            "-i",
            "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ":rate=" + rateOf(spec),
            "-f",
            "lavfi",
            "-i",
            std::string("sine=frequency=1000:sample_rate=48000:duration=") + duration,
            "-frames:v",
            std::to_string(spec.pictures)};
}

std::vector<std::string> videoCodec(const ToolStreamSpec& spec)
{
    // Equal keyint and min-keyint with scene cuts off put the key pictures at a fixed distance,
    // whatever the picture shows.
    std::string x264 = "keyint=" + std::to_string(spec.gopLength) + ":min-keyint=" + std::to_string(spec.gopLength) +
                       ":scenecut=0:aud=1:bframes=2:threads=1";
    if (spec.interlaced) x264 += ":interlaced=1:tff=1";
    return {"-c:v", "libx264", "-threads", "1", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-x264-params", x264};
}

std::vector<std::string> audioCodec(const ToolStreamSpec& spec)
{
    switch (spec.audio) {
    case ClipAudio::Ac3Stereo: return {"-c:a", "ac3", "-b:a", "192k", "-ac", "2", "-ar", "48000"};
    case ClipAudio::Ac3Surround: return {"-c:a", "ac3", "-b:a", "448k", "-ac", "6", "-ar", "48000"};
    case ClipAudio::LpcmStereo: return {"-c:a", "pcm_bluray", "-ac", "2", "-ar", "48000"};
    }
    // Each enumerator returns above, so this is reached just for a value outside the enumeration.
    return {};
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes muxWithFfmpeg(const ToolStreamSpec& spec, const ScratchDir& scratch)
{
    const std::string output = scratch.file(spec.name() + ".m2ts");
    // The ids name output streams by index: 0 is the video, 1 the audio.
    std::vector<std::string> mux = {"-f",     "mpegts",    "-mpegts_m2ts_mode", "1",         "-mpegts_pmt_start_pid",
                                    "0x0100", "-streamid", "0:0x1011",          "-streamid", "1:0x1100"};
    if (spec.muxRate) mux.insert(mux.end(), {"-muxrate", std::to_string(spec.muxRate)});
    run(join({{"ffmpeg", "-v", "error", "-nostdin", "-y"},
              sources(spec),
              videoCodec(spec),
              audioCodec(spec),
              mux,
              {output}}));
    return readFile(output);
}

Bytes muxWithGstreamer(const ToolStreamSpec& spec, const ScratchDir& scratch)
{
    // Refused before any encode is run, since the audio below is written and parsed as AC-3.
    if (spec.audio == ClipAudio::LpcmStereo) throw std::runtime_error("mpegtsmux is given AC-3 audio only here");
    const std::string video = scratch.file(spec.name() + ".h264");
    const std::string audio = scratch.file(spec.name() + ".ac3");
    const std::string output = scratch.file(spec.name() + ".m2ts");
    // The muxer is fed elementary streams, so ffmpeg runs twice, once for each stream. The video
    // needs start codes in place of length prefixes to stand alone as a .h264 file.
    run(join({{"ffmpeg", "-v", "error", "-nostdin", "-y"},
              sources(spec),
              videoCodec(spec),
              {"-map", "0:v", "-bsf:v", "h264_mp4toannexb", "-f", "h264", video}}));
    run(join({{"ffmpeg", "-v", "error", "-nostdin", "-y"},
              sources(spec),
              audioCodec(spec),
              {"-map", "1:a", "-f", "ac3", audio}}));
    // The pad names carry the PIDs in decimal: 4113 is 0x1011, 4352 is 0x1100, and the PMT's 256
    // is 0x0100. Both pads are mapped to program 1.
    run({"gst-launch-1.0",
         "-q",
         "mpegtsmux",
         "name=mux",
         "m2ts-mode=true",
         "prog-map=program_map,sink_4113=(int)1,sink_4352=(int)1,PMT_1=(uint)256",
         "!",
         "filesink",
         "location=" + output,
         "filesrc",
         "location=" + video,
         "!",
         "h264parse",
         "!",
         "video/x-h264,framerate=" + rateOf(spec),
         "!",
         "mux.sink_4113",
         "filesrc",
         "location=" + audio,
         "!",
         "ac3parse",
         "!",
         "mux.sink_4352"});
    return readFile(output);
}
}  // namespace

std::string ToolStreamSpec::name() const
{
    // Indexed by the value of ClipAudio, so the order must follow the enumeration and a new
    // enumerator needs an entry here.
    static const char* const kAudio[] = {"ac3-2.0", "ac3-5.1", "lpcm-2.0"};
    char text[96];
    // The default spec gives "ffmpeg-1080i25.00-gop13-40pic-ac3-2.0-0M".
    std::snprintf(text, sizeof text, "%s-%d%c%.2f-gop%d-%dpic-%s-%uM", muxer == ClipMuxer::Ffmpeg ? "ffmpeg" : "gst",
                  height, interlaced ? 'i' : 'p', static_cast<double>(fpsNum) / fpsDen, gopLength, pictures,
                  kAudio[static_cast<int>(audio)], muxRate / 1000000);
    return text;
}

const std::vector<uint8_t>& toolStream(const ToolStreamSpec& spec)
{
    static std::map<std::string, Bytes> cache;
    static std::unique_ptr<ScratchDir> scratch;
    // The name holds the height but not the width, so the width is added to keep such specs apart.
    const std::string key = spec.name() + "/" + std::to_string(spec.width);
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    if (!scratch) scratch = std::make_unique<ScratchDir>();
    Bytes stream = spec.muxer == ClipMuxer::Ffmpeg ? muxWithFfmpeg(spec, *scratch) : muxWithGstreamer(spec, *scratch);
    if (stream.empty() || stream.size() % 192 != 0) throw std::runtime_error(spec.name() + ": no whole packets");
    // References to map elements stay valid when others are inserted, so callers may hold the
    // result while further clips are made.
    return cache[key] = std::move(stream);
}
