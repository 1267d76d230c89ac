/*
 * Runs ffprobe on the first video stream of a file and folds its one line per packet into the
 * lowest and highest PTS and the list of key frames, kept in the order ffprobe prints them. A
 * nonzero ffprobe status, a file that does not open and a failed write all throw
 * std::runtime_error.
 */
#include "streamprobe.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "runcommand.h"

namespace {
// The value of `key=` in one line of ffprobe's compact output ("a=1|b=2").
std::string field(const std::string& line, const std::string& key)
{
    std::stringstream parts(line);
    std::string part;
    // The part has to begin with the key and its equals sign, so "pts" does not pick up
    // "pts_time=1.5".
    while (std::getline(parts, part, '|'))
        if (part.rfind(key + "=", 0) == 0) return part.substr(key.size() + 1);
    return {};
}
}  // namespace

ProbedStream probeStream(const std::string& path)
{
    std::string errors;
    const CommandResult result = runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "packet=pts,pos,flags", "-of", "compact=p=0", path},
                                            &errors);
    if (result.status != 0) throw std::runtime_error("ffprobe failed: " + errors);
    ProbedStream probed;
    std::stringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string pts = field(line, "pts");
        // std::stoull would throw on either text; such packets count neither for the range nor as
        // key frames.
        if (pts.empty() || pts == "N/A") continue;
        const uint64_t value = std::stoull(pts);
        probed.firstVideoPts = std::min(probed.firstVideoPts, value);
        probed.lastVideoPts = std::max(probed.lastVideoPts, value);
        // The division drops any offset inside a packet: pos 1920 gives packet 10, and so does
        // 1924.
        if (field(line, "flags").find('K') != std::string::npos)
            probed.keyFrames.push_back({value, static_cast<uint32_t>(std::stoull(field(line, "pos")) / 192)});
    }
    return probed;
}

std::vector<uint8_t> readStreamFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeStreamFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}
