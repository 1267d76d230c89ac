// The check that a FAT find's bytes are one whole stream, over streams as
// ffmpeg muxes them and as a camcorder lays them out, whole and damaged the
// ways a find taken as consecutive is damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "camcorderstream.h"
#include "muxedstream.h"
#include "scratchdir.h"
#include "wholestream.h"

namespace {
using Bytes = std::vector<uint8_t>;

bool walkWhole(const Bytes& bytes, size_t piece)
{
    StreamPacketWalk walk;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t size = std::min(piece, bytes.size() - at);
        if (!walk.feed(bytes.data() + at, size)) return false;
    }
    return walk.whole();
}

Bytes splice(const Bytes& first, size_t at, const Bytes& second, size_t from)
{
    // Copied into a vector of its final size: GCC 12 at -O3 reports a false
    // overflow for ranges inserted one after the other.
    Bytes out(at + (second.size() - from));
    std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(at), out.begin());
    std::copy(second.begin() + static_cast<std::ptrdiff_t>(from), second.end(),
              out.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
}

TEST(WholeStream, TellsWholeStreamsFromDamagedOnes)
{
    ScratchDir scratch;
    const Bytes& muxed = muxedStream(MuxedStreamSpec{});
    const Bytes camcorder = makeCamcorderStream(CamcorderStreamSpec{}, scratch);
    MuxedStreamSpec otherSpec;
    otherSpec.muxRate = 24000000;
    const Bytes& other = muxedStream(otherSpec);
    constexpr size_t kCluster = 4096;

    struct Case {
        std::string name;
        Bytes bytes;
        bool whole;
    };
    const std::vector<Case> cases = {
        {"ffmpeg stream", muxed, true},
        {"camcorder stream", camcorder, true},
        {"cut inside a packet", Bytes(muxed.begin(), muxed.end() - 100), false},
        // A find taken as consecutive: from a cluster boundary on, another
        // recording's clusters, in and out of packet phase.
        {"other recording out of phase", splice(muxed, 400 * kCluster, other, 401 * kCluster), false},
        {"other recording in phase", splice(muxed, 400 * kCluster, other, 403 * kCluster), false},
        {"zeros from a cluster on", splice(muxed, 400 * kCluster, Bytes(muxed.size(), 0), 0), false},
        {"no tables first", Bytes(muxed.begin() + 192 * 40, muxed.end()), false},
    };
    for (const Case& c : cases)
        for (const size_t piece : {size_t{192}, size_t{1000}, kCluster, size_t{1} << 20})
            EXPECT_EQ(walkWhole(c.bytes, piece), c.whole) << c.name << " in pieces of " << piece;
}
}  // namespace
