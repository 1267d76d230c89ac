/*
 * Turns a CamcorderStreamSpec into the bytes of a camcorder-like stream in two stages: an ffmpeg
 * command encodes a test pattern, then fixStream rewrites the result with options drawn from the
 * same spec. Both stages read size, scan and rate from the spec, so descriptors and pictures
 * agree. The GOP length sets the picture count, which in turn sets the duration given to ffmpeg.
 * Unsupported sizes or rates throw std::invalid_argument.
 */
#include "camcorderstream.h"

#include <cmath>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>

#include "encodecache.h"

namespace {

// HDMV video_format of a picture size and scan.
uint8_t videoFormatOf(const CamcorderStreamSpec& spec)
{
    // Only height and scan decide; the width is not checked. Interlaced 720 leaves the switch and
    // throws like an unknown height.
    switch (spec.height) {
    case 1080: return spec.interlaced ? 4 : 6;
    case 720:
        if (!spec.interlaced) return 5;
        break;
    case 576: return spec.interlaced ? 2 : 7;
    case 480: return spec.interlaced ? 1 : 3;
    default: break;
    }
    throw std::invalid_argument("no camcorder format has " + std::to_string(spec.height) + " lines" +
                                (spec.interlaced ? " interlaced" : " progressive"));
}

// Microseconds are far finer than the half picture of slack in the duration: 25.5 pictures at 25 a
// second give "1.020000".
std::string formatSeconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}
}  // namespace

uint8_t frameRateCode(int fpsNum, int fpsDen)
{
    struct Rate {
        int num, den;
        uint8_t code;
    };
    static constexpr Rate kRates[] = {{24000, 1001, 1}, {24, 1, 2}, {25, 1, 3},
                                      {30000, 1001, 4}, {50, 1, 6}, {60000, 1001, 7}};
    // Cross-multiplying compares the fractions exactly, so 50/2 matches 25/1 and gives 3; 64 bits
    // keep the products from overflowing.
    for (const Rate& rate : kRates)
        if (static_cast<int64_t>(fpsNum) * rate.den == static_cast<int64_t>(rate.num) * fpsDen) return rate.code;
    throw std::invalid_argument("no camcorder records " + std::to_string(fpsNum) + "/" + std::to_string(fpsDen) +
                                " frames/s");
}

int cameraGopLength(uint8_t code)
{
    switch (code) {
    case 1:
    case 2: return 12;
    case 3: return 13;
    case 4: return 15;
    case 6: return 24;
    case 7: return 30;
    default: throw std::invalid_argument("no GOP length for frame-rate code " + std::to_string(code));
    }
}

int gopLengthOf(const CamcorderStreamSpec& spec)
{
    // A length set in the spec skips the rate lookup, so an unlisted rate is then refused only by
    // fixOptionsFor.
    return spec.gopLength > 0 ? spec.gopLength : cameraGopLength(frameRateCode(spec.fpsNum, spec.fpsDen));
}

int pictureCount(const CamcorderStreamSpec& spec)
{
    const int gop = gopLengthOf(spec);
    const double pictures = spec.seconds * spec.fpsNum / spec.fpsDen;
    // One second at 25 a second with GOPs of 13 is 1.92 GOPs, rounded up to 2, so 26 pictures. The
    // 1e-9 keeps a quotient that rounding left just above a whole number from adding a GOP, and
    // the max gives zero seconds one GOP.
    const int gops = std::max(1, static_cast<int>(std::ceil(pictures / gop - 1e-9)));
    return gops * gop;
}

StreamFixOptions fixOptionsFor(const CamcorderStreamSpec& spec)
{
    StreamFixOptions options;
    options.videoFormat = videoFormatOf(spec);
    options.frameRateCode = frameRateCode(spec.fpsNum, spec.fpsDen);
    // The code for 16:9, which the pixel shape set in camcorderSourceCommand has to match.
    options.aspectRatio = 3;
    options.fpsNum = spec.fpsNum;
    options.fpsDen = spec.fpsDen;
    options.recordingDate = spec.recordingDate;
    options.closedCaptions = spec.closedCaptions;
    options.atsStep = spec.atsStep;
    options.atsStart = spec.atsStart;
    return options;
}

std::vector<std::string> camcorderSourceCommand(const CamcorderStreamSpec& spec, const std::string& output)
{
    videoFormatOf(spec);  // refuses sizes no camcorder records before ffmpeg runs
    const int gop = gopLengthOf(spec);
    const std::string rate = std::to_string(spec.fpsNum) + "/" + std::to_string(spec.fpsDen);
    // The sources end half a picture before the last picture would start, so
    // that exactly pictureCount pictures are made whatever the rounding.
    const std::string duration = formatSeconds((pictureCount(spec) - 0.5) * spec.fpsDen / spec.fpsNum);
    // Pixels shaped so that every size shows 16:9, as the descriptor says.
    const int sarGcd = std::gcd(16 * spec.height, 9 * spec.width);
    // For 1440x1080 this is 17280/12960, reduced by 4320 to 4/3; 1920x1080 gives 1/1.
    const std::string sar = std::to_string(16 * spec.height / sarGcd) + "/" + std::to_string(9 * spec.width / sarGcd);
    // Fixed closed GOPs (an I-picture every `gop` pictures, no scene cuts), two
    // B-pictures as camcorders use, an access unit delimiter before each picture;
    // one encoder thread, since x264's bytes depend on its thread count.
    std::string x264 = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                       ":scenecut=0:aud=1:bframes=2:threads=1";
    if (spec.interlaced) x264 += ":interlaced=1:tff=1";

    // ffmpeg applies options to the next file named, so the order counts: inputs first, then the
    // encoder settings, then the output.
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-filter_threads",
                                     "1",
                                     "-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc2=size=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                                         ":rate=" + rate + ":duration=" + duration};
    // The tone is a second input, so it must precede the output options; it gets the pictures'
    // duration.
    if (spec.withAudio)
        argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" + duration});
    argv.insert(argv.end(), {"-vf", "setsar=" + sar, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                             "-x264-params", x264});
    if (spec.withAudio)
        argv.insert(argv.end(), {"-c:a", "ac3", "-b:a", "256k", "-ac", "2", "-ar", "48000"});
    else
        argv.push_back("-an");
    // The m2ts mode makes packets of 192 bytes instead of 188. The output path must stay last,
    // because cachedCommandOutput reads the result from there.
    argv.insert(argv.end(), {"-threads", "1", "-f", "mpegts", "-mpegts_m2ts_mode", "1", output});
    return argv;
}

std::vector<uint8_t> encodeCamcorderSource(const CamcorderStreamSpec& spec, const ScratchDir& scratch)
{
    // The file name is fixed because it is part of the cache key; the scratch folder is not.
    return cachedCommandOutput(camcorderSourceCommand(spec, scratch.file("camcorder-source.m2ts")));
}

std::vector<uint8_t> makeCamcorderStream(const CamcorderStreamSpec& spec, const ScratchDir& scratch)
{
    // Fixing comes after the cache, so specs that differ only in date, captions or arrival stamps
    // share one encode.
    return fixStream(encodeCamcorderSource(spec, scratch), fixOptionsFor(spec));
}
