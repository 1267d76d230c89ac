/*
 * Builds each case by generating recordings, choosing cut points on cluster boundaries and
 * appending the pieces to an image between runs of noise. ImageLayout does the appending and notes
 * in the case where each piece went, so the image and the list of pieces agree. Recordings must be
 * in the case before their pieces are laid. pictureStarts scans the packets for picture
 * beginnings, from which the first case picks its cluster.
 */
#include "seamcases.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace {
using Bytes = std::vector<uint8_t>;
constexpr size_t kPacket = 192;
constexpr uint16_t kVideoPid = 0x1011;

// Clips made here share one format and differ only in `picture`.
LayoutClipSpec seamClip(int picture)
{
    LayoutClipSpec clip = layoutClipFormats().front();
    clip.pcrOwnPid = true;
    clip.picture = picture;
    return clip;
}

// Lays out a case: pieces and runs of noise clusters in the order given.
class ImageLayout {
public:
    // The fixed seed gives the same noise on every run, so a failing case can be repeated.
    explicit ImageLayout(SeamCase& seamCase) : case_(seamCase), random_(0x5EA3CA5E) {}

    ImageLayout& noise(size_t clusters)
    {
        // Noise grows by 8 bytes a step, so the cluster size must be a multiple of 8 for the image
        // to stay aligned.
        for (size_t i = 0; i < clusters * case_.clusterBytes; i += 8) {
            const uint64_t value = random_();
            const size_t at = case_.image.size();
            case_.image.resize(at + 8);
            std::memcpy(case_.image.data() + at, &value, 8);
        }
        return *this;
    }

    // Bytes [from, from + length) of recording `recording`, padded with noise
    // to a whole cluster.
    ImageLayout& piece(size_t recording, size_t from, size_t length)
    {
        const Bytes& bytes = case_.recordings.at(recording);
        if (from + length > bytes.size()) throw std::logic_error("a piece runs past its recording");
        // The offset is taken before the bytes go in. It is a whole cluster because noise and
        // earlier pieces both end on a cluster boundary.
        case_.pieces.push_back({recording, from, length, case_.image.size()});
        case_.image.insert(case_.image.end(), bytes.begin() + static_cast<long>(from),
                           bytes.begin() + static_cast<long>(from + length));
        // With 4096-byte clusters, a 5000-byte piece gets 3192 bytes of noise and ends at 8192.
        // The fill is not counted in the piece's length.
        const size_t rest = case_.image.size() % case_.clusterBytes;
        if (rest != 0) {
            const size_t fill = case_.clusterBytes - rest;
            for (size_t i = 0; i < fill; ++i) case_.image.push_back(static_cast<uint8_t>(random_()));
        }
        return *this;
    }

private:
    SeamCase& case_;
    std::mt19937_64 random_;
};

// The first whole cluster inside the first I-picture of `stream`, with at
// least one packet of the picture before it and after it: its index.
size_t clusterInsideFirstIPicture(const Bytes& stream, uint32_t clusterBytes)
{
    const std::vector<PictureStart> starts = pictureStarts(stream);
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        if (!starts[i].intra) continue;
        // Leaves out the picture's first packet, which starts the unit, and its last. With
        // pictures starting at packets 10 and 60, the range is bytes 2112 to 11328; rounding up
        // gives cluster 1, which ends at 8192 and fits.
        const size_t begin = (starts[i].packet + 1) * kPacket;
        const size_t end = (starts[i + 1].packet - 1) * kPacket;
        const size_t cluster = (begin + clusterBytes - 1) / clusterBytes;
        if ((cluster + 1) * clusterBytes <= end) return cluster;
    }
    throw std::runtime_error("no I-picture spans a whole cluster");
}
}  // namespace

std::vector<PictureStart> pictureStarts(const std::vector<uint8_t>& stream)
{
    std::vector<PictureStart> starts;
    // Bytes after the last whole packet are ignored.
    for (size_t k = 0; k < stream.size() / kPacket; ++k) {
        const uint8_t* p = stream.data() + k * kPacket;
        const uint16_t pid = static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]);
        if (pid != kVideoPid || !(p[5] & 0x40)) continue;
        // p[8] is the adaptation field's length. At 0 the field has no flag byte and p[9] is
        // already payload, so the length is tested before the random-access bit.
        const bool adaptation = (p[7] & 0x20) != 0 && p[8] > 0;
        starts.push_back({k, adaptation && (p[9] & 0x40) != 0});
    }
    return starts;
}

SeamCase oneClusterInsideAnIPicture()
{
    SeamCase seamCase;
    seamCase.name = "one cluster inside an I-picture";
    seamCase.clips = {seamClip(0)};
    seamCase.recordings = {layoutRecording(seamCase.clips[0])};
    const Bytes& stream = seamCase.recordings[0];
    const size_t cluster = clusterInsideFirstIPicture(stream, seamCase.clusterBytes);
    const size_t middle = cluster * seamCase.clusterBytes;
    const size_t after = middle + seamCase.clusterBytes;
    // The middle cluster lies at cluster 8 and the head at cluster 14, so the image order is
    // middle, head, tail.
    ImageLayout(seamCase)
        .noise(8)
        .piece(0, middle, seamCase.clusterBytes)
        .noise(5)
        .piece(0, 0, middle)
        .noise(3)
        .piece(0, after, stream.size() - after)
        .noise(8);
    return seamCase;
}

SeamCase clipsAlikeRoundRobin()
{
    SeamCase seamCase;
    seamCase.name = "clips alike, round robin";
    for (int picture = 0; picture < 3; ++picture) {
        seamCase.clips.push_back(seamClip(picture));
        seamCase.recordings.push_back(layoutRecording(seamCase.clips.back()));
    }
    size_t longest = 0;
    for (const Bytes& recording : seamCase.recordings) longest = std::max(longest, recording.size());
    // Pieces of 1, 24, 3, 1, 16, 2, ... clusters: one-cluster pieces among
    // longer ones, so that short pieces meet their look-alikes on both sides.
    static constexpr size_t kClusters[] = {1, 24, 3, 1, 16, 2, 9, 1, 5};
    ImageLayout layout(seamCase);
    layout.noise(4);
    // All recordings share `from`, which keeps their cuts at the same places. The first piece
    // covers bytes 0 to 4096, the second 4096 to 102400, and the lengths repeat after nine pieces.
    for (size_t from = 0, n = 0; from < longest; ++n) {
        const size_t length = kClusters[n % std::size(kClusters)] * seamCase.clusterBytes;
        for (size_t r = 0; r < seamCase.recordings.size(); ++r) {
            const size_t size = seamCase.recordings[r].size();
            // A recording that has ended drops out of the round; its last piece is cut to the
            // bytes left.
            if (from < size) layout.piece(r, from, std::min(length, size - from));
        }
        from += length;
    }
    layout.noise(4);
    return seamCase;
}

SeamCase clockWrapAtSeam()
{
    SeamCase seamCase;
    seamCase.name = "clock wrap at a seam";
    seamCase.clips = {seamClip(0)};
    const Bytes& source = layoutRecording(seamCase.clips[0]);
    // The seam 40 % into the stream, on a cluster boundary; the wrap at the
    // first packet that starts behind it.
    const size_t seam = source.size() * 2 / 5 / seamCase.clusterBytes * seamCase.clusterBytes;
    // Rounds up to a packet index, since a cluster boundary may fall inside a packet. For a seam
    // at 8192 it gives packet 43, at byte 8256; packet 42 straddles the seam and keeps the clock
    // from before the wrap.
    seamCase.recordings = {wrapArrivalClockAt(source, (seam + kPacket - 1) / kPacket)};
    const size_t size = source.size();
    ImageLayout(seamCase).noise(6).piece(0, seam, size - seam).noise(2).piece(0, 0, seam).noise(6);
    return seamCase;
}

SeamCase headLostShortLastGop()
{
    SeamCase seamCase;
    seamCase.name = "head lost, short last GOP";
    seamCase.clips = {seamClip(0)};
    seamCase.recordings = {layoutRecording(seamCase.clips[0])};
    const size_t size = seamCase.recordings[0].size();
    size_t head = size * 2 / 5 / seamCase.clusterBytes * seamCase.clusterBytes;
    // `head` is a multiple of 4096, so one more cluster is enough to leave the 6144-byte grid:
    // 12288 becomes 16384, which leaves a remainder of 4096.
    if (head % 6144 == 0) head += seamCase.clusterBytes;
    seamCase.headLost = head;
    // `pieces` holds only this one entry, while recording 0 stays complete in the case, head
    // included.
    ImageLayout(seamCase).noise(6).piece(0, head, size - head).noise(6);
    return seamCase;
}

std::vector<SeamCase> seamCases()
{
    return {oneClusterInsideAnIPicture(), clipsAlikeRoundRobin(), clockWrapAtSeam(), headLostShortLastGop()};
}

void writeSeamImage(const SeamCase& seamCase, const std::string& path)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(seamCase.image.data()),
              static_cast<std::streamsize>(seamCase.image.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}
