// Streams exactly as ffmpeg muxes them at a constant mux rate (no camcorder
// layout: PCR in adaptation-field-only video packets, delimiters that name no
// picture type, null packets between, no recording times, the HDMV
// registration descriptor only in some), on raw images and on a FAT32 card
// whose stream folder was deleted, whole and in pieces between pictures:
// every stream is carved with its exact bytes, and the AVCHD folder rebuilt
// around the carved streams opens in libbluray, every clip in one title.
#include <gtest/gtest.h>
#include <libbluray/bluray.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lkspavchd/avchdrescue.h"
#include "lkspavchd/databasecreate.h"
#include "lkspavchd/databaseelement.h"
#include "lkspcommon/lksectorstream.h"
#include "muxedstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sourcepacket.h"
#include "lkspavchd/spacebitmap.h"
#include "testcard.h"
#include "teststream.h"

namespace {
using Bytes = std::vector<uint8_t>;

MuxedStreamSpec muxed(int width, int height, bool interlaced, int fpsNum, int fpsDen, uint32_t muxRate, bool hdmv)
{
    MuxedStreamSpec spec;
    spec.width = width;
    spec.height = height;
    spec.interlaced = interlaced;
    spec.fpsNum = fpsNum;
    spec.fpsDen = fpsDen;
    spec.gopLength = fpsDen == 1 ? 13 : 15;
    spec.muxRate = muxRate;
    spec.hdmvRegistration = hdmv;
    return spec;
}

MuxedStreamSpec withThreads(MuxedStreamSpec spec, int threads)
{
    spec.encoderThreads = threads;
    return spec;
}

// Both frame-rate families, both scans, both mux rates, with and without
// the HDMV registration.
const MuxedStreamSpec kSpecs[] = {
    muxed(1920, 1080, true, 25, 1, 17000000, true),
    muxed(1920, 1080, false, 25, 1, 24000000, false),
    muxed(1920, 1080, true, 30000, 1001, 24000000, false),
    muxed(1440, 1080, true, 30000, 1001, 17000000, true),
    // x264 with two threads lays out its slices and references otherwise.
    withThreads(muxed(1440, 1080, true, 30000, 1001, 17000000, true), 2),
};

uint64_t sectorsOf(size_t bytes) { return (bytes + 511) / 512; }

struct BlurayCloser {
    void operator()(BLURAY* bd) const { bd_close(bd); }
};

// Random bytes standing in for pictures between the pieces.
Bytes picture(size_t size, uint32_t seed)
{
    Bytes bytes(size);
    std::mt19937 random(seed);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
}

class MuxedStreamCarving : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }

    // Carves cardStream and restores every record into the scratch folder.
    std::vector<std::string> carveAndRestore(AvchdRescue& rescue, const std::string& prefix)
    {
        rescue.setArchiveFolder(scratch.path().string() + "/");
        rescue.setArchiveFileInfo(0, 1);
        rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(cardStream->available()));
        const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
        std::vector<std::string> paths;
        if (!records) return paths;
        for (const ArchiveFileInfoPtr& record : *records) {
            const std::string path = scratch.file(prefix + std::to_string(paths.size()) + ".MTS");
            rescue.restoreStreamFile(record, path.c_str(), record->size(), 0);
            paths.push_back(path);
        }
        return paths;
    }

    // Writes the streams of `specs` as 00000.MTS on into kFolder, deletes
    // the folder, builds the card and opens it as cardStream, for the
    // carver. Every stream must lie deleted and intact at its clusters;
    // `fragmented` counts those that lie in more than one piece.
    void openCardOfDeletedStreams(CardSpec& spec, std::span<const MuxedStreamSpec> specs, size_t& fragmented)
    {
        for (size_t n = 0; n < specs.size(); ++n)
            spec.writeFileBytes(kFolder + "/0000" + std::to_string(n) + ".MTS", muxedStream(specs[n]));
        spec.deleteFolder(kFolder);
        const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
        fragmented = 0;
        for (size_t n = 0; n < specs.size(); ++n) {
            const CardFile& stream = card.file(kFolder + "/0000" + std::to_string(n) + ".MTS");
            ASSERT_TRUE(stream.deleted);
            ASSERT_TRUE(stream.intact) << "a stream's bytes are not at its clusters";
            if (clusterRuns(stream.clusters).size() > 1) ++fragmented;
        }
        cardStream->OpenDrive(card.image);
    }

    // How openPiecesBetweenPictures lays pieces out on a raw image.
    struct PieceLayout {
        unsigned shuffleSeed;           // the order of the pieces
        uint64_t spareSectorsPerPiece;  // room on the image per piece, for its picture and gap
        uint32_t fillerSeed;            // of the random bytes the image starts with
        uint64_t firstLba;
        size_t pictureBytes, pictureStep;  // a picture's size: pictureBytes + pictureStep x its seed
        uint32_t firstPictureSeed;         // counted up by one a picture
        uint64_t gapSectors;               // left after each piece
    };

    // Lays `pieces` out of order on a raw image, each behind a picture of
    // random bytes, and opens the image as cardStream.
    void openPiecesBetweenPictures(std::vector<StreamPiece> pieces, const PieceLayout& layout)
    {
        std::mt19937 shuffle(layout.shuffleSeed);
        std::shuffle(pieces.begin(), pieces.end(), shuffle);
        uint64_t sectors = 64;
        for (const StreamPiece& piece : pieces) sectors += sectorsOf(piece.length) + layout.spareSectorsPerPiece;
        CardImage card(sectors, layout.fillerSeed);
        uint64_t lba = layout.firstLba;
        uint32_t seed = layout.firstPictureSeed;
        for (const StreamPiece& piece : pieces) {
            const Bytes photo = picture(layout.pictureBytes + layout.pictureStep * seed, seed);
            card.place(lba, photo);
            lba += sectorsOf(photo.size());
            card.place(lba, *piece.stream, piece.from, piece.length);
            lba += sectorsOf(piece.length) + layout.gapSectors;
            ++seed;
        }
        ASSERT_LE(lba, card.sectors());
        card.open(*cardStream);
    }

    // Every source comes back exactly once, byte for byte (padding aside),
    // and nothing else: no carved file holds bytes of two recordings.
    void expectEveryStreamCarved(const std::vector<std::string>& paths, std::span<const MuxedStreamSpec> specs)
    {
        EXPECT_EQ(paths.size(), specs.size());
        for (const MuxedStreamSpec& spec : specs) {
            const Bytes& source = muxedStream(spec);
            const auto matches = std::count_if(paths.begin(), paths.end(), [&](const std::string& path) {
                return isSourceWithPadding(readFileBytes(path), source);
            });
            EXPECT_EQ(matches, 1) << spec.name() << " is not carved whole";
        }
    }

    const std::string kFolder = "PRIVATE/AVCHD/BDMV/STREAM";
    // The test's card.
    const std::shared_ptr<LkSectorStream> cardStream = std::make_shared<LkSectorStream>();
    ScratchDir scratch;
};

}  // namespace

TEST_F(MuxedStreamCarving, WholeStreamsOnARawImageAreCarvedAnalysedAndRebuilt)
{
    uint64_t sectors = 64;
    for (const MuxedStreamSpec& spec : kSpecs) sectors += sectorsOf(muxedStream(spec).size()) + 77;
    CardImage card(sectors, 41);
    uint64_t lba = 13;
    for (const MuxedStreamSpec& spec : kSpecs) {
        card.place(lba, muxedStream(spec));
        lba += sectorsOf(muxedStream(spec).size()) + 77;
    }
    card.open(*cardStream);
    AvchdRescue rescue(cardStream);
    const std::vector<std::string> carved = carveAndRestore(rescue, "whole");
    expectEveryStreamCarved(carved, kSpecs);

    // The clip analysis reads what the program map does not say from the
    // streams: the video format and frame rate from the sequence parameter
    // set, the AC-3 layout from the syncframe.
    for (const MuxedStreamSpec& spec : kSpecs) {
        SCOPED_TRACE(spec.name());
        const std::string path = scratch.file(spec.name() + ".MTS");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(muxedStream(spec).data()),
                   static_cast<std::streamsize>(muxedStream(spec).size()));
        DatabaseElement analyser;
        ST_CLIP_INFORMATION_FILE clip;
        ASSERT_TRUE(analyser.analyze(path, clip));
        ASSERT_EQ(clip.streams.size(), 2u);
        const StreamCodingInfo& video = clip.streams[0].codingInfo;
        EXPECT_EQ(video.videoFormat.toU8(), spec.height == 1080 ? (spec.interlaced ? 4 : 6) : 5);
        EXPECT_EQ(video.frameRate.toU8(), spec.fpsDen == 1 ? 3 : 4);
        const StreamCodingInfo& audio = clip.streams[1].codingInfo;
        EXPECT_EQ(audio.audioPresentation.toU8(), 3) << "stereo";
        EXPECT_EQ(audio.samplingFrequency.toU8(), 1) << "48 kHz";
        EXPECT_FALSE(clip.epMap.fine.empty());
    }

    // One folder per frame-rate family, as a player takes one family only.
    for (const bool pal : {true, false}) {
        SCOPED_TRACE(pal ? "25 frames/s" : "29.97 frames/s");
        std::vector<std::string> clips;
        for (const std::string& path : carved) {
            const Bytes bytes = readFileBytes(path);
            for (const MuxedStreamSpec& spec : kSpecs)
                if ((spec.fpsDen == 1) == pal && isSourceWithPadding(bytes, muxedStream(spec))) clips.push_back(path);
        }
        ASSERT_EQ(clips.size(), static_cast<size_t>(std::count_if(
                                    std::begin(kSpecs), std::end(kSpecs),
                                    [&](const MuxedStreamSpec& spec) { return (spec.fpsDen == 1) == pal; })));
        ScratchDir destination;
        DatabaseCreate builder;
        builder.create(clips, destination.path().string());
        const std::unique_ptr<BLURAY, BlurayCloser> bd(
            bd_open((destination.path() / "PRIVATE" / "AVCHD").c_str(), nullptr));
        ASSERT_TRUE(bd) << "libbluray does not open the rebuilt folder";
        // Like clips (same width and rate) share a playlist: every clip is
        // played by exactly one title.
        const uint32_t titles = bd_get_titles(bd.get(), TITLES_ALL, 0);
        ASSERT_GE(titles, 1u);
        uint32_t clipsPlayed = 0;
        for (uint32_t title = 0; title < titles; ++title) {
            BLURAY_TITLE_INFO* info = bd_get_title_info(bd.get(), title, 0);
            ASSERT_NE(info, nullptr);
            clipsPlayed += info->clip_count;
            bd_free_title_info(info);
        }
        EXPECT_EQ(clipsPlayed, clips.size()) << "one title entry per clip";
    }
}

TEST_F(MuxedStreamCarving, StreamsInPiecesBetweenPicturesOnARawImageAreCarvedWhole)
{
    // Each stream in two or three pieces cut inside packets; the pieces lie
    // out of order between pictures.
    std::vector<StreamPiece> pieces;
    for (size_t n = 0; n < std::size(kSpecs); ++n) {
        const Bytes& stream = muxedStream(kSpecs[n]);
        const size_t parts = n % 2 == 0 ? 3 : 2;
        size_t from = 0;
        for (size_t part = 1; part <= parts; ++part) {
            const size_t to = part == parts ? stream.size() : stream.size() * part / parts / 2048 * 2048 + 512 * part;
            pieces.push_back({&stream, from, to - from});
            from = to;
        }
    }
    ASSERT_NO_FATAL_FAILURE(openPiecesBetweenPictures(pieces, {.shuffleSeed = 7,
                                                               .spareSectorsPerPiece = 200,
                                                               .fillerSeed = 42,
                                                               .firstLba = 9,
                                                               .pictureBytes = 60000,
                                                               .pictureStep = 1000,
                                                               .firstPictureSeed = 1,
                                                               .gapSectors = 3}));
    AvchdRescue rescue(cardStream);
    expectEveryStreamCarved(carveAndRestore(rescue, "pieces"), kSpecs);
}

// A FAT32 card (mkfs.fat and mtools, mkfs.fat's own geometry) with pictures
// and the four streams, two of them written into the holes that deleted
// pictures left; then the stream folder is deleted.
TEST_F(MuxedStreamCarving, StreamsOfADeletedFolderOnAFat32CardAreCarvedWhole)
{
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 256u << 20;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionStart = 8192;
    spec.partitionType = 0x0C;
    spec.makeFolder(kFolder).makeFolder("DCIM/100TEST");
    const size_t first = muxedStream(kSpecs[0]).size();
    const size_t second = muxedStream(kSpecs[1]).size();
    spec.writeFile("DCIM/100TEST/IMG_0001.JPG", first / 3 + 1000)
        .writeFile("DCIM/100TEST/IMG_0002.JPG", 70000)
        .writeFile("DCIM/100TEST/IMG_0003.JPG", second / 2 + 3000)
        .writeFile("DCIM/100TEST/IMG_0004.JPG", 50000)
        .deleteFile("DCIM/100TEST/IMG_0001.JPG")
        .deleteFile("DCIM/100TEST/IMG_0003.JPG")
        .rewindAllocation();
    size_t fragmented = 0;
    ASSERT_NO_FATAL_FAILURE(openCardOfDeletedStreams(spec, kSpecs, fragmented));
    EXPECT_GE(fragmented, 1u);

    AvchdRescue rescue(cardStream);
    expectEveryStreamCarved(carveAndRestore(rescue, "card"), kSpecs);
}

// The streams of real muxers in one to five pieces each, cut at cluster
// boundaries of 2, 4 and 8 KiB, out of order between pictures.
TEST_F(MuxedStreamCarving, RealMuxerStreamsInPiecesAreCarvedWhole)
{
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    ASSERT_NO_FATAL_FAILURE(
        openPiecesBetweenPictures(piecesAtClusterBoundaries(otherRecorderStreams()), {.shuffleSeed = 11,
                                                                                      .spareSectorsPerPiece = 200,
                                                                                      .fillerSeed = 43,
                                                                                      .firstLba = 16,
                                                                                      .pictureBytes = 40000,
                                                                                      .pictureStep = 4096,
                                                                                      .firstPictureSeed = 1,
                                                                                      .gapSectors = 0}));
    AvchdRescue rescue(cardStream);
    expectEveryStreamCarved(carveAndRestore(rescue, "tools"), otherRecorderStreams());
}

// The real muxers' streams on FAT32 cards of 2, 4 and 8 KiB clusters, the
// streams written into the holes that deleted pictures left (so that they
// lie in pieces between pictures), then the stream folder deleted.
TEST_F(MuxedStreamCarving, RealMuxerStreamsOfADeletedFolderOnFat32CardsAreCarvedWhole)
{
    if (!haveTool("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    for (const uint32_t sectorsPerCluster : {4u, 8u, 16u}) {
        SCOPED_TRACE(std::to_string(sectorsPerCluster / 2) + " KiB clusters");
        CardSpec spec;
        spec.fatType = 32;
        // Enough clusters for FAT32 at each cluster size.
        spec.sizeBytes = (uint64_t{66000} * sectorsPerCluster * 512 + (8u << 20)) / (1u << 20) * (1u << 20);
        spec.sectorsPerCluster = sectorsPerCluster;
        spec.makeFolder(kFolder).makeFolder("DCIM/100TEST");
        for (int photo = 1; photo <= 8; ++photo)
            spec.writeFile("DCIM/100TEST/IMG_000" + std::to_string(photo) + ".JPG", 150000 + 90000 * photo);
        for (int photo = 1; photo <= 8; photo += 2)
            spec.deleteFile("DCIM/100TEST/IMG_000" + std::to_string(photo) + ".JPG");
        spec.rewindAllocation();
        size_t fragmented = 0;
        ASSERT_NO_FATAL_FAILURE(openCardOfDeletedStreams(spec, otherRecorderStreams(), fragmented));
        EXPECT_GE(fragmented, 2u);

        AvchdRescue rescue(cardStream);
        expectEveryStreamCarved(carveAndRestore(rescue, "fat" + std::to_string(sectorsPerCluster) + "-"),
                                otherRecorderStreams());
        cardStream->CloseDrive();
    }
}

// Two recordings with the same settings start from the same arrival stamps
// and time stamps; cut at the same places, every piece of the one has a
// piece of the other that ends exactly one packet before it. No carved
// file may hold bytes of both.
TEST_F(MuxedStreamCarving, TwoRecordingsWithTheSameStampsAreNotJoined)
{
    MuxedStreamSpec first = otherRecorderStream(1080, true, 25, 1, 17000000, 13, 6);
    MuxedStreamSpec second = first;
    second.otherPicture = true;
    const MuxedStreamSpec twins[] = {first, second};
    std::vector<StreamPiece> pieces;
    for (const MuxedStreamSpec& spec : twins) {
        const Bytes& stream = muxedStream(spec);
        const size_t cuts[] = {0, 200704, 405504, 602112, stream.size()};
        ASSERT_GT(stream.size(), cuts[3]);
        for (size_t part = 0; part + 1 < std::size(cuts); ++part)
            pieces.push_back({&stream, cuts[part], cuts[part + 1] - cuts[part]});
    }
    ASSERT_EQ(packetAts(muxedStream(first).data()), packetAts(muxedStream(second).data()));
    ASSERT_NO_FATAL_FAILURE(openPiecesBetweenPictures(pieces, {.shuffleSeed = 5,
                                                               .spareSectorsPerPiece = 100,
                                                               .fillerSeed = 44,
                                                               .firstLba = 8,
                                                               .pictureBytes = 30000,
                                                               .pictureStep = 2048,
                                                               .firstPictureSeed = 3,
                                                               .gapSectors = 0}));
    AvchdRescue rescue(cardStream);
    expectEveryStreamCarved(carveAndRestore(rescue, "twins"), twins);
}
