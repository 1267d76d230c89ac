/*
 * Builds sample media as byte vectors: ffmpeg encodes most of them, one run per sample, and the
 * MIDI sample is assembled byte by byte. makeMediaFiles turns a table of recipes into runFfmpeg
 * calls, which encode into the scratch folder and load the result through readWholeFile. makeJpeg
 * takes the same path with a picture source of its own, while makeMidiFile starts no program and
 * builds on appendDelta and appendChunk. Nothing here deletes the encoded files, and a reused name
 * overwrites the earlier file.
 */
#include "mediafiles.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "runcommand.h"

namespace {
struct MediaRecipe {
    const char* extension;
    std::vector<std::string> ffmpegArgs;  // inputs and codec options, before the output
};

// The test source has no duration and would run forever; "-frames:v 1" is what ends the encoding.
const std::vector<std::string> kPicture = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=1", "-frames:v", "1"};
const std::vector<std::string> kClip = {"-f", "lavfi", "-i", "testsrc=duration=1:size=160x120:rate=10"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> runFfmpeg(const ScratchDir& scratch, const std::vector<std::string>& args, const std::string& name)
{
    const std::string output = scratch.file(name);
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These follow the recipe's inputs because ffmpeg applies options to the next file named, here
    // the output. Bit-exact muxing and a single thread keep the bytes from varying between runs.
    argv.insert(argv.end(), {"-fflags", "+bitexact", "-threads", "1", output});
    std::string errors;
    if (runCommand(argv, &errors).status != 0) throw std::runtime_error("ffmpeg failed for " + name + ": " + errors);
    return readWholeFile(output);
}

// A variable-length quantity of a MIDI event time.
void appendDelta(std::vector<uint8_t>& track, uint32_t ticks)
{
    // Four groups of seven bits hold values below 2^28; a larger tick count would overrun the
    // array.
    uint8_t bytes[4];
    int count = 0;
    do {
        // Groups are collected lowest first and written highest first, with the top bit set on all
        // but the last. 200 gives 0x48 and then 0x01, written as 0x81 0x48; 0 still gives one
        // byte, thanks to the do-while.
        bytes[count++] = static_cast<uint8_t>(ticks & 0x7F);
        ticks >>= 7;
    } while (ticks != 0);
    while (count > 1) track.push_back(static_cast<uint8_t>(bytes[--count] | 0x80));
    track.push_back(bytes[0]);
}

void appendChunk(std::vector<uint8_t>& file, const char* id, const std::vector<uint8_t>& body)
{
    // Exactly four characters of `id` are copied, without the terminating null.
    file.insert(file.end(), id, id + 4);
    const auto size = static_cast<uint32_t>(body.size());
    // The length goes out with its high byte first and counts the body alone: the 68 bytes of the
    // notes track become 00 00 00 44.
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(size >> shift));
    file.insert(file.end(), body.begin(), body.end());
}
}  // namespace

std::vector<uint8_t> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Stream buffer iterators take the bytes raw, whitespace included; an empty file gives an
    // empty vector.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> makeJpeg(const ScratchDir& scratch, int width, int height, const std::string& name)
{
    const std::string source = "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1";
    return runFfmpeg(scratch,
                     {"-f", "lavfi", "-i", source, "-vf", "noise=alls=40:allf=t", "-frames:v", "1", "-q:v", "2"}, name);
}

std::vector<uint8_t> makeMidiFile()
{
    std::vector<uint8_t> tempo = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00};
    std::vector<uint8_t> notes;
    const uint8_t tune[] = {60, 62, 64, 65, 67, 69, 71, 72};
    for (const uint8_t note : tune) {
        // Times are relative to the previous event, so each note starts as the one before it ends,
        // and is released 96 ticks later.
        appendDelta(notes, 0);
        notes.insert(notes.end(), {0x90, note, 0x60});
        appendDelta(notes, 96);
        notes.insert(notes.end(), {0x80, note, 0x40});
    }
    notes.insert(notes.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file;
    // The track count of 2 must match the MTrk chunks that follow.
    appendChunk(file, "MThd", {0x00, 0x01, 0x00, 0x02, 0x00, 0x60});
    appendChunk(file, "MTrk", tempo);
    appendChunk(file, "MTrk", notes);
    return file;
}

std::vector<MediaFile> makeMediaFiles(const ScratchDir& scratch)
{
    const std::vector<MediaRecipe> recipes = {
        {"PNG", kPicture},
        {"GIF", kPicture},
        {"BMP", kPicture},
        {"ICO", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=1", "-frames:v", "1"}},
        {"TIF", kPicture},
        {"MP4", join(kClip, {"-c:v", "libx264", "-pix_fmt", "yuv420p"})},
        {"MOV", join(kClip, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"})},
        {"AVI", join(kClip, {"-c:v", "mpeg4"})},
        {"MPG",
         join(kClip, {"-f", "lavfi", "-i", "sine=duration=1", "-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"})},
        {"WAV", {"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=8000"}},
        {"MP3", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame"}},
    };
    std::vector<MediaFile> files;
    files.push_back({"JPG", makeJpeg(scratch, 320, 240, "media.jpg")});
    for (const MediaRecipe& recipe : recipes) {
        // The lower-case extension matters: ffmpeg picks the container from the output name unless
        // the recipe sets "-f" for the output.
        std::string name = "media.";
        for (const char* c = recipe.extension; *c; ++c) name += static_cast<char>(std::tolower(*c));
        files.push_back({recipe.extension, runFfmpeg(scratch, recipe.ffmpegArgs, name)});
    }
    // A clip of some hundred KiB: its media data is long enough to hold
    // sectors that look like the start of another kind of file.
    files.push_back(
        {"MP4", runFfmpeg(scratch,
                          {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-vf",
                           "noise=alls=20:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                          "large.mp4")});
    files.push_back({"MID", makeMidiFile()});
    return files;
}
