// lksp rescue on camcorder cards as recorders other than camcorders leave
// them: streams exactly as ffmpeg (constant mux rates of 17 and 24 Mbit/s)
// and GStreamer's m2ts mode (the camcorder PIDs) mux them, at 25, 29.97, 50
// and 59.94 frames a second, GOPs of the camcorder's length and others with a
// shorter last one, AC-3 stereo and 5.1 and LPCM, one stream without its SDT
// packets, and two recordings with the same settings and the same starting
// stamps. They lie in pieces between photos on FAT32 cards of 2, 4 and 8 KiB
// clusters whose STREAM folder was deleted, or on a card without a file
// system. Every stream must be saved byte for byte (from its directory entry
// or its carve, padded with null packets at most), no saved stream may hold
// bytes of two recordings, and the rebuilt folder must play each clip of
// its frame-rate family once in libbluray, as long as its source within one
// group of pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "blurayclips.h"
#include "mediafiles.h"
#include "muxedstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr size_t kPacket = 192;

MuxedStreamSpec otherPicture(MuxedStreamSpec spec)
{
    spec.otherPicture = true;
    return spec;
}

bool pal(const MuxedStreamSpec& spec) { return spec.fpsDen == 1; }

// Two recordings with the same settings, stamps and time stamps, other
// pictures; they tip the rebuild towards their family.
std::vector<MuxedStreamSpec> twins(bool inPal)
{
    const MuxedStreamSpec first = inPal ? otherRecorderStream(1080, true, 25, 1, 17000000, 13, 6)
                                        : otherRecorderStream(1080, true, 30000, 1001, 17000000, 15, 8);
    return {first, otherPicture(first)};
}

struct RescueCase {
    const char* name;
    uint32_t sectorsPerCluster;  // of the FAT32 card; 0: a card without a file system
    bool partitioned;            // the volume in an MBR partition, as a camcorder formats it
    bool palTwins;               // the family of the twins, which the rebuilt folder takes
};

// Random bytes standing in for photos between the pieces.
Bytes photo(size_t size, uint32_t seed)
{
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

// A FAT32 card (mkfs.fat and mtools) of photos, every other one deleted, the
// streams written into the holes they left (a few hundred KiB to a MiB, so
// that each stream lies in one to five pieces between photos); then the
// STREAM folder deleted.
std::string fat32Card(const std::vector<MuxedStreamSpec>& streams, uint32_t sectorsPerCluster, bool partitioned,
                      const ScratchDir& scratch)
{
    const std::string kFolder = "PRIVATE/AVCHD/BDMV/STREAM";
    CardSpec spec;
    spec.fatType = 32;
    // Enough clusters for FAT32 at each cluster size.
    spec.sizeBytes = (uint64_t{66000} * sectorsPerCluster * 512 + (8u << 20)) / (1u << 20) * (1u << 20);
    spec.sectorsPerCluster = sectorsPerCluster;
    if (partitioned) {
        spec.partitioning = CardPartitioning::Mbr;
        spec.partitionStart = 8192;
        spec.partitionType = 0x0C;
    }
    spec.makeFolder(kFolder).makeFolder("DCIM/100TEST");
    uint64_t streamBytes = 0;
    for (const MuxedStreamSpec& stream : streams) streamBytes += muxedStream(stream).size();
    std::vector<std::string> holes;
    for (uint64_t holeBytes = 0, n = 0; holeBytes < streamBytes; ++n) {
        const std::string name = "DCIM/100TEST/IMG_" + std::to_string(1000 + n);
        const uint64_t hole = 500000 + 170000 * (n % 4);
        spec.writeFile(name + ".JPG", hole).writeFile(name + "K.JPG", 40000 + 15000 * (n % 3));
        holes.push_back(name + ".JPG");
        holeBytes += hole;
    }
    for (const std::string& hole : holes) spec.deleteFile(hole);
    spec.rewindAllocation();
    for (size_t n = 0; n < streams.size(); ++n)
        spec.writeFileBytes(kFolder + "/0000" + std::to_string(n) + ".MTS", muxedStream(streams[n]));
    spec.deleteFolder(kFolder);
    const CardManifest card = buildTestCard(spec, scratch.file("card" + std::to_string(sectorsPerCluster) + ".img"));
    size_t fragmented = 0;
    for (size_t n = 0; n < streams.size(); ++n) {
        const CardFile& file = card.file(kFolder + "/0000" + std::to_string(n) + ".MTS");
        EXPECT_TRUE(file.deleted && file.intact) << streams[n].name() << " is not at its clusters";
        const size_t pieces = clusterRuns(file.clusters).size();
        EXPECT_LE(pieces, 5u) << streams[n].name();
        if (pieces > 1) ++fragmented;
    }
    EXPECT_GE(fragmented, streams.size() - 2) << "the streams do not lie in pieces";
    return card.image;
}

// An image without a file system: each stream in one to five pieces cut at
// cluster boundaries of 2, 4 and 8 KiB, out of order between photos.
std::string rawCard(const std::vector<MuxedStreamSpec>& streams, const ScratchDir& scratch)
{
    std::vector<StreamPiece> pieces = piecesAtClusterBoundaries(streams);
    std::mt19937 shuffle(13);
    std::shuffle(pieces.begin(), pieces.end(), shuffle);
    Bytes image(64 * 1024, 0);
    uint32_t seed = 1;
    for (const StreamPiece& piece : pieces) {
        const Bytes between = photo(40000 + 4096 * seed, seed);
        image.insert(image.end(), between.begin(), between.end());
        image.resize((image.size() + 511) / 512 * 512);
        image.insert(image.end(), piece.stream->begin() + static_cast<long>(piece.from),
                     piece.stream->begin() + static_cast<long>(piece.from + piece.length));
        image.resize((image.size() + 511) / 512 * 512);
        ++seed;
    }
    image.resize(image.size() + (1u << 20));
    const std::string path = scratch.file("raw.img");
    writeWholeFile(path, image);
    return path;
}

// The streams lksp rescue saved (every .MTS the manifest lists), by path.
std::map<std::string, Bytes> savedStreams(const fs::path& out)
{
    std::map<std::string, Bytes> saved;
    std::ifstream manifest(out / "manifest.txt");
    for (std::string line; std::getline(manifest, line);) {
        if (line.size() <= 66 || line[0] == '#') continue;
        const std::string path = line.substr(66);
        std::string extension = fs::path(path).extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::toupper);
        if (extension == ".MTS" || extension == ".M2TS") saved[path] = readWholeFile((out / path).string());
    }
    return saved;
}

// The sources some packet of `bytes` belongs to alone (packets that more than
// one source holds, such as program tables and null packets, tell nothing).
std::set<size_t> recordingsIn(const Bytes& bytes, const std::map<std::string, size_t>& owner)
{
    std::set<size_t> found;
    for (size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
        const auto it = owner.find(
            std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kPacket)));
        if (it != owner.end() && it->second != SIZE_MAX) found.insert(it->second);
    }
    return found;
}

TEST(LkspRescueAvchd, RealMuxerStreamsInPiecesComeBackWholeAndPlayInTheRebuiltFolder)
{
    if (!haveTool("ffmpeg") || !haveTool("gst-launch-1.0")) GTEST_SKIP() << "ffmpeg or GStreamer is not installed";
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    const RescueCase cases[] = {
        {"FAT32, 2 KiB clusters", 4, false, true},
        {"FAT32, 4 KiB clusters, partitioned", 8, true, false},
        {"FAT32, 8 KiB clusters", 16, false, true},
        {"no file system", 0, false, false},
    };
    for (const RescueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        std::vector<MuxedStreamSpec> streams = otherRecorderStreams();
        for (const MuxedStreamSpec& twin : twins(c.palTwins)) streams.push_back(twin);
        // Another stream comes first on each card, so that the streams meet
        // other holes and other neighbours on each.
        std::rotate(streams.begin(), streams.begin() + 3 * static_cast<long>(&c - cases), streams.end());
        const std::string image = c.sectorsPerCluster ? fat32Card(streams, c.sectorsPerCluster, c.partitioned, scratch)
                                                      : rawCard(streams, scratch);
        const fs::path out = scratch.path() / "out";
        const fs::path temp = scratch.path() / "tmp";
        fs::create_directories(temp);
        std::string errors;
        const CommandResult result = runCommand(
            {"env", "TMPDIR=" + temp.string(), (binDir() / "lksp").string(), "rescue", image, out.string()}, &errors);
        ASSERT_EQ(result.status, 0) << errors;
        const std::map<std::string, Bytes> saved = savedStreams(out);
        // Each saved stream the rebuilt folder did not take is named, with
        // the place it was saved to.
        for (const auto& [path, bytes] : saved) {
            if (path.rfind("PRIVATE/AVCHD/BDMV/STREAM/", 0) == 0) continue;
            EXPECT_NE(errors.find("not in the AVCHD folder; saved as " + (out / path).string()), std::string::npos)
                << path << " is not named as left out";
        }

        // Every recording saved once, byte for byte up to its length.
        for (const MuxedStreamSpec& spec : streams) {
            const auto copies = std::count_if(saved.begin(), saved.end(), [&](const auto& file) {
                return isSourceWithPadding(file.second, muxedStream(spec));
            });
            EXPECT_EQ(copies, 1) << spec.name() << " is not saved whole once";
        }
        // No saved stream holds packets of two recordings.
        std::map<std::string, size_t> owner;
        for (size_t n = 0; n < streams.size(); ++n) {
            const Bytes& bytes = muxedStream(streams[n]);
            for (size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
                const auto [it, added] = owner.emplace(
                    std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + kPacket)),
                    n);
                if (!added && it->second != n) it->second = SIZE_MAX;
            }
        }
        for (const auto& [path, bytes] : saved)
            EXPECT_LE(recordingsIn(bytes, owner).size(), 1u) << path << " holds bytes of two recordings";

        // The rebuilt folder takes the family of the twins: each of its clips
        // plays once, as long as its source within one GOP.
        const auto clips = playedClips(out / "PRIVATE" / "AVCHD");
        ASSERT_TRUE(clips) << "libbluray does not open the rebuilt folder";
        std::vector<int> played(streams.size(), 0);
        for (const PlayedClip& clip : *clips) {
            const auto file = saved.find("PRIVATE/AVCHD/BDMV/STREAM/" + clip.clipId + ".MTS");
            ASSERT_NE(file, saved.end()) << "clip " << clip.clipId << " is not a saved stream";
            const auto source = std::find_if(streams.begin(), streams.end(), [&](const MuxedStreamSpec& spec) {
                return isSourceWithPadding(file->second, muxedStream(spec));
            });
            ASSERT_NE(source, streams.end()) << "clip " << clip.clipId << " plays no recording whole";
            SCOPED_TRACE(source->name());
            ++played[static_cast<size_t>(source - streams.begin())];
            const int pictures = (source->gops - 1) * source->gopLength + source->lastGopLength;
            const double ticksPerPicture = 90000.0 * source->fpsDen / source->fpsNum;
            EXPECT_NEAR(static_cast<double>(clip.duration), pictures * ticksPerPicture,
                        source->gopLength * ticksPerPicture);
        }
        for (size_t n = 0; n < streams.size(); ++n)
            EXPECT_EQ(played[n], pal(streams[n]) == c.palTwins ? 1 : 0) << streams[n].name();
    }
}
}  // namespace
