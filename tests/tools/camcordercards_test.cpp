// lksp rescue on camcorder cards where recordings lie in small pieces among
// look-alikes: cards of random layout (camcordercard.h) and the small seam
// cases (seamcases.h). What it saved is told against the recordings by
// content (rescuetally.h): every recording must come back byte for byte, or
// in pieces that are its own bytes and are flagged incomplete; no saved
// stream may hold packets of two recordings, and none with a gap may be
// called whole. Beside them, the tests of the cards, recordings and tally
// these rest on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camcordercard.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "seamcases.h"
#include "sha256.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
// A 4-byte arrival stamp followed by a 188-byte transport packet, so the sync byte is at 4 and the
// PID in bytes 5 and 6.
constexpr size_t kPacket = 192;

// The PID is 13 bits wide; the mask drops the three flag bits above it, so bytes 0x50 0x11 give
// 0x1011. The packet must lie wholly inside the stream, as no bounds are checked.
uint16_t pidOf(const Bytes& stream, size_t packet)
{
    const uint8_t* p = stream.data() + packet * kPacket;
    return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]);
}

// The arrival stamp is the low 30 bits of the big-endian word; the two bits above it are the
// copy-permission bits and must not enter comparisons.
uint32_t atsOf(const Bytes& stream, size_t packet)
{
    const uint8_t* p = stream.data() + packet * kPacket;
    return (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | p[2] << 8 | p[3]) & 0x3FFFFFFF;
}

// Whether two files hold the same bytes, compared a MiB at a time.
bool sameBytes(const std::string& first, const std::string& second)
{
    std::ifstream a(first, std::ios::binary), b(second, std::ios::binary);
    std::vector<char> x(1 << 20), y(1 << 20);
    // Files of different length show up as different read counts. At a length that is an exact
    // multiple of the buffer, one more round reads 0 bytes from both and sets their end flags.
    while (a && b) {
        a.read(x.data(), static_cast<std::streamsize>(x.size()));
        b.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (a.gcount() != b.gcount() || !std::equal(x.begin(), x.begin() + a.gcount(), y.begin())) return false;
    }
    // A file that could not be opened skips the loop without reaching its end, so two missing
    // files do not count as equal.
    return a.eof() && b.eof();
}

bool haveCardTools() { return haveTool("ffmpeg") && haveTool("mkfs.fat") && haveTool("mcopy"); }

std::string lksp() { return (binDir() / "lksp").string(); }

// ------------------------------------------------------------------ recordings

class LayoutRecordings : public ::testing::TestWithParam<bool> {
protected:
    // A skip raised in SetUp keeps the test body from running, so the body may assume ffmpeg is
    // there.
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

// Shaped as a camcorder shapes its stream: the program tables
// first, the HDMV registration, whole aligned units, PCR and SIT where the
// variant puts them, the stamps on the mux rate.
TEST_P(LayoutRecordings, ShapedAsACamcorder)
{
    LayoutClipSpec spec = layoutClipFormats().front();
    spec.pcrOwnPid = GetParam();
    const Bytes& stream = layoutRecording(spec);
    // An aligned unit is 32 packets of 192 bytes, 6144 in all.
    ASSERT_EQ(stream.size() % 6144, 0u);
    EXPECT_EQ(pidOf(stream, 0), 0x0000) << "PAT first";
    EXPECT_EQ(pidOf(stream, 1), 0x0100) << "PMT second";
    const auto pmt = stream.begin() + kPacket;
    // A registration descriptor: tag 5, length 8, then the identifier. The search is limited to
    // the second packet, where the first PMT was just found.
    const std::string hdmv = {0x05, 0x08, 'H', 'D', 'M', 'V'};
    EXPECT_NE(std::search(pmt, pmt + kPacket, hdmv.begin(), hdmv.end()), pmt + kPacket) << "HDMV registration";

    size_t sdt = 0, sit = 0, pcrPackets = 0, videoPcr = 0;
    for (size_t k = 0; k < stream.size() / kPacket; ++k) {
        const uint8_t* p = stream.data() + k * kPacket;
        const uint16_t pid = pidOf(stream, k);
        // A PCR is there when the packet has an adaptation field (0x20), the field is long enough
        // for the flags and the 6 PCR bytes (at least 7), and its PCR flag (0x10) is set. Testing
        // these in turn keeps payload bytes from being taken for flags.
        const bool pcr = (p[7] & 0x20) && p[8] >= 7 && (p[9] & 0x10);
        sdt += pid == 0x0011;
        sit += pid == 0x001F;
        pcrPackets += pid == 0x1001 && pcr;
        videoPcr += pid == 0x1011 && pcr;
    }
    EXPECT_EQ(sdt, 0u);
    // The two variants are told apart by both presence and absence: a PCR on the wrong PID fails
    // the test even when the right one carries it too.
    if (spec.pcrOwnPid) {
        EXPECT_EQ(pidOf(stream, 2), 0x001F) << "SIT behind the first PMT";
        EXPECT_GT(sit, 1u);
        EXPECT_GT(pcrPackets, 10u);
        EXPECT_EQ(videoPcr, 0u);
    } else {
        EXPECT_EQ(sit, 0u);
        EXPECT_EQ(pcrPackets, 0u);
        EXPECT_GT(videoPcr, 10u);
    }
    // The stamps step on a constant spacing (within a tick of rounding).
    const uint32_t step = atsOf(stream, 1) - atsOf(stream, 0);
    // The stamps are unsigned, so the difference from the step is taken as larger minus smaller; a
    // plain subtraction would wrap to a huge number when a step is one tick short.
    for (size_t k = 1; k < stream.size() / kPacket; ++k)
        ASSERT_LE(std::max(atsOf(stream, k) - atsOf(stream, k - 1), step) -
                      std::min(atsOf(stream, k) - atsOf(stream, k - 1), step),
                  1u)
            << "packet " << k;
}

INSTANTIATE_TEST_SUITE_P(PcrPid, LayoutRecordings, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Own" : "Video"; });

TEST(LayoutRecordingClock, WrapsExactlyAtTheGivenPacket)
{
    Bytes stream(4 * kPacket, 0);
    for (size_t k = 0; k < 4; ++k) {
        // Stamps 1692 ticks apart starting at 1000, far from the 30-bit limit, so a wrap seen
        // afterwards comes from the function under test.
        const uint32_t ats = 0xC0000000u | static_cast<uint32_t>(1000 + 1692 * k);  // copy bits set
        for (int i = 0; i < 4; ++i) stream[k * kPacket + i] = static_cast<uint8_t>(ats >> (24 - 8 * i));
    }
    const Bytes wrapped = wrapArrivalClockAt(stream, 2);
    // The wrap must fall between packets 1 and 2: the one before lies less than a step below 2^30,
    // the one after less than a step above 0. The spacing on either side of it stays 1692.
    EXPECT_GT(atsOf(wrapped, 1), 0x3FFFFFFFu - 1692);
    EXPECT_LT(atsOf(wrapped, 2), 1692u);
    EXPECT_EQ((atsOf(wrapped, 3) - atsOf(wrapped, 2)), 1692u);
    EXPECT_EQ((atsOf(wrapped, 1) - atsOf(wrapped, 0)), 1692u);
    EXPECT_EQ(wrapped[0] & 0xC0, 0xC0) << "copy-permission bits kept";
}

// ------------------------------------------------------------------ tally

// Recordings of distinct packets (a counter in each) with a program table
// shared by all, as clips alike share theirs.
class TallyOfSavedFiles : public ::testing::Test {
protected:
    // Builds two recordings of 64 packets each. Bytes 8 and 9 hold the recording and packet
    // number, which makes a packet unique across both, except for packets 0, 16, 32 and 48.
    TallyOfSavedFiles()
    {
        for (uint32_t r = 0; r < 2; ++r) {
            Bytes bytes;
            for (uint32_t k = 0; k < 64; ++k) {
                // A stamp whose last byte is the packet number, the sync byte 0x47, PID 0x1011,
                // and 0x10 for a packet with payload and no adaptation field.
                uint8_t packet[kPacket] = {0, 0, 0, static_cast<uint8_t>(k), 0x47, 0x10, 0x11, 0x10};
                if (k % 16 != 0) {  // every 16th packet is the same in both
                    packet[8] = static_cast<uint8_t>(r + 1);
                    packet[9] = static_cast<uint8_t>(k);
                }
                bytes.insert(bytes.end(), packet, packet + kPacket);
            }
            bytes_.push_back(bytes);
        }
        // The recordings keep pointers into bytes_, so they are added in a second loop once bytes_
        // has its final size. Growing it afterwards would move its elements and leave the pointers
        // dangling.
        for (size_t r = 0; r < bytes_.size(); ++r)
            recordings_.push_back({"recording " + std::to_string(r), &bytes_[r], 3600, 10, 5});
    }

    // Takes the packets from fromPacket up to but not including toPacket, so part(1, 0, 30) and
    // part(1, 30, 64) join without overlap.
    Bytes part(size_t r, size_t fromPacket, size_t toPacket) const
    {
        return {bytes_[r].begin() + static_cast<long>(fromPacket * kPacket),
                bytes_[r].begin() + static_cast<long>(toPacket * kPacket)};
    }

    // Not flagged by default, which means the file claims to be whole.
    SavedFile saved(Bytes bytes, bool flagged = false) const { return {"file", std::move(bytes), flagged, false}; }

    std::vector<Bytes> bytes_;
    std::vector<TallyRecording> recordings_;
};

TEST_F(TallyOfSavedFiles, SortsEachFileAndRecording)
{
    Bytes padded = bytes_[0];
    // A null packet, PID 0x1FFF. Added behind a whole recording it must not spoil the match.
    const uint8_t null[kPacket] = {0, 0, 0, 0, 0x47, 0x1F, 0xFF, 0x10};
    padded.insert(padded.end(), null, null + kPacket);
    // Packets 0 to 19 of one recording run on into 20 to 63 of the other, so the numbering is
    // continuous and just the content gives the mix away.
    Bytes mixed = part(0, 0, 20);
    const Bytes other = part(1, 20, 64);
    mixed.insert(mixed.end(), other.begin(), other.end());
    Bytes holed = bytes_[1];
    // Packets 10 and 11 become zeros while the length stays that of the whole recording.
    std::fill(holed.begin() + 10 * kPacket, holed.begin() + 12 * kPacket, 0);

    struct Case {
        const char* name;
        std::vector<SavedFile> files;
        size_t exact, apart, incomplete, lost, mixed, gapWhole, gapFlagged, cutWhole, extra;
    };
    // The first four counts sort the two recordings and so add up to 2 in each row; the other five
    // count faults and surplus among the files. A mixed file saves neither of its recordings,
    // which is why that row has two lost. In the row with a gap, packet 30 is the one left out.
    const Case cases[] = {
        {"whole, once with padding", {saved(bytes_[0]), saved(padded)}, 1, 0, 0, 1, 0, 0, 0, 0, 1},
        {"flagged pieces that cover it",
         {saved(part(1, 0, 30), true), saved(part(1, 30, 64), true)},
         0,
         1,
         0,
         1,
         0,
         0,
         0,
         0,
         0},
        {"flagged pieces that leave a gap",
         {saved(part(1, 0, 30), true), saved(part(1, 31, 64), true)},
         0,
         0,
         1,
         1,
         0,
         0,
         0,
         0,
         0},
        {"a piece not flagged", {saved(part(0, 5, 64))}, 0, 0, 1, 1, 0, 0, 0, 1, 0},
        {"two recordings in one file", {saved(mixed)}, 0, 0, 0, 2, 1, 0, 0, 0, 0},
        {"zeros inside, not flagged", {saved(holed)}, 0, 0, 1, 1, 0, 1, 0, 0, 0},
        {"zeros inside, flagged", {saved(holed, true)}, 0, 0, 1, 1, 0, 0, 1, 0, 0},
        {"shared packets alone tell nothing", {saved(part(0, 16, 17))}, 0, 0, 0, 2, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RescueTally tally = tallyRescue(recordings_, c.files);
        EXPECT_EQ(tally.recordings, 2u);
        EXPECT_EQ(tally.exact, c.exact);
        EXPECT_EQ(tally.savedApart, c.apart);
        EXPECT_EQ(tally.incomplete, c.incomplete);
        EXPECT_EQ(tally.lost, c.lost);
        EXPECT_EQ(tally.mixed, c.mixed);
        EXPECT_EQ(tally.gapCalledWhole, c.gapWhole);
        EXPECT_EQ(tally.gapFlagged, c.gapFlagged);
        EXPECT_EQ(tally.cutCalledWhole, c.cutWhole);
        EXPECT_EQ(tally.extraCopies, c.extra);
    }
}

TEST_F(TallyOfSavedFiles, AClipOfTheRebuiltFolderIsNeverFlagged)
{
    // The file holds 40 of 64 packets and is marked as flagged, yet as a clip of the folder it
    // still counts as a cut called whole: a player that opens the folder sees no flag.
    SavedFile clip = saved(part(0, 0, 40), true);
    clip.listedAsClip = true;
    const RescueTally tally = tallyRescue(recordings_, {clip});
    EXPECT_EQ(tally.cutCalledWhole, 1u);
    EXPECT_FALSE(tally.clean());
}

TEST(RescueOutputFlags, RecordLinesFlagTheirOutputFiles)
{
    const ScratchDir scratch;
    const fs::path out = scratch.path();
    fs::create_directories(out / "PRIVATE/AVCHD/BDMV/STREAM");
    const std::vector<std::pair<std::string, std::string>> files = {{"00001-00000.MTS", "a"},
                                                                    {"00002-carved.MTS", "b"},
                                                                    {"00003-IMG.JPG", "c"},
                                                                    {"PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", "d"},
                                                                    {"PRIVATE/AVCHD/BDMV/INDEX.BDM", "e"}};
    std::string manifest;
    for (const auto& [path, content] : files) {
        Bytes bytes(content.begin(), content.end());
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the output is read back.
        std::ofstream(out / path) << content;
        manifest += sha256Hex(bytes) + "  " + path + "\n";
    }
    std::ofstream(out / "manifest.txt") << manifest;
    // The first record is flagged through its zero-filled sectors alone, the second through
    // "incomplete" alone, so each of the two reasons is tested by itself. The folder's clip has no
    // record of its own.
    const std::string lines =
        "{\"index\":1,\"zeroFilledSectors\":3,\"output\":\"00001-00000.MTS\"}\n"
        "{\"index\":2,\"zeroFilledSectors\":0,\"incomplete\":true,\"output\":\"00002-carved.MTS\"}\n"
        "{\"index\":3,\"zeroFilledSectors\":0,\"output\":\"00003-IMG.JPG\"}\n";
    const std::vector<SavedFile> saved = readRescueOutput(out, lines);
    // The image and the index file are in the manifest as well but are no streams, so three of the
    // five files remain.
    ASSERT_EQ(saved.size(), 3u) << "streams only, the rebuilt folder's clips among them";
    EXPECT_TRUE(saved[0].flagged);
    EXPECT_TRUE(saved[1].flagged);
    EXPECT_FALSE(saved[2].flagged);
    EXPECT_TRUE(saved[2].listedAsClip);
}

// The rebuilt folder as libbluray plays it: two recordings rebuilt whole are
// two clips of their length; a recording cut after its first GOP is a clip
// that plays no recording whole.
TEST(RebuiltFolderTally, ClipsMustBeRecordingsWhole)
{
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    LayoutClipSpec first = layoutClipFormats().front();
    LayoutClipSpec second = first;
    second.picture = 1;
    const Bytes& whole = layoutRecording(first);
    const Bytes& other = layoutRecording(second);
    const std::vector<TallyRecording> recordings = {
        {"first", &whole, first.ticksPerPicture(), first.pictures(), first.gopLength},
        {"second", &other, second.ticksPerPicture(), second.pictures(), second.gopLength}};
    const std::vector<PictureStart> starts = pictureStarts(other);
    // The search begins behind the first picture, so it finds the start of the second GOP.
    const auto secondIntra =
        std::find_if(starts.begin() + 1, starts.end(), [](const PictureStart& s) { return s.intra; });
    ASSERT_NE(secondIntra, starts.end());
    // Cuts before the second GOP and rounds down to whole aligned units: if the picture starts in
    // packet 100, at byte 19200, the cut falls at 18432, or 96 packets.
    const Bytes cut(other.begin(), other.begin() + static_cast<long>(secondIntra->packet * kPacket / 6144 * 6144));

    struct Case {
        const char* name;
        const Bytes* secondStream;
        size_t clipsNotWhole;
    };
    // The first stream is whole in both rounds, so the one clip expected not to be whole must come
    // from the cut second stream.
    for (const Case& c : {Case{"both whole", &other, 0}, Case{"the second cut", &cut, 1}}) {
        SCOPED_TRACE(c.name);
        const ScratchDir scratch;
        const std::vector<std::pair<std::string, const Bytes*>> streams = {{"first.MTS", &whole},
                                                                           {"second.MTS", c.secondStream}};
        // The output folder comes before the inputs on the command line; the loop below appends
        // the streams in the order they are listed.
        std::vector<std::string> argv = {lksp(), "rebuild-avchd", (scratch.path() / "out").string()};
        for (const auto& [name, bytes] : streams) {
            // The temporary stream is flushed and closed here, before the command that reads the
            // file is started.
            std::ofstream(scratch.file(name), std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
            argv.push_back(scratch.file(name));
        }
        std::string errors;
        ASSERT_EQ(runCommand(argv, &errors).status, 0) << errors;
        // Starts from an empty tally, as no saved files are judged here; the checks below read
        // just what the folder adds.
        RescueTally tally;
        tallyRebuiltFolder(scratch.path() / "out", recordings, tally);
        EXPECT_TRUE(tally.folderOpens);
        EXPECT_EQ(tally.clipsNotWhole, c.clipsNotWhole);
        EXPECT_EQ(tally.clipsTwice, 0u);
        EXPECT_EQ(tally.clipsWrongLength, 0u);
    }
}

// ------------------------------------------------------------------ cards

// A few seeds of the suite's cards: one camcorder format (1080i 29.97 at
// 17 Mbit/s) so that they share their encodes with the seam cases; clusters
// of 4 and 32 KiB, with and without a partition, holes of random and equal
// size, the folder deleted and the card reformatted, PCR on the video PID
// and on its own, the clock wrapping mid-recording and at a seam.
constexpr uint64_t kSuiteSeeds[] = {18, 35, 43, 51};

TEST(CamcorderCards, TheSameSeedMakesTheSameCard)
{
    if (!haveCardTools()) GTEST_SKIP() << "ffmpeg, mkfs.fat or mtools is not installed";
    const ScratchDir scratch;
    // The layout is drawn once and built twice, so a difference between the images can come just
    // from the building.
    const CamcorderCardLayout layout = drawCardLayout(kSuiteSeeds[1]);
    const CamcorderCard first = buildCamcorderCard(layout, scratch.file("first.img"));
    const CamcorderCard second = buildCamcorderCard(layout, scratch.file("second.img"));
    EXPECT_TRUE(sameBytes(first.image, second.image));
}

TEST(CamcorderCards, RecordingsLieInSmallPiecesAsTheLayoutSays)
{
    if (!haveCardTools()) GTEST_SKIP() << "ffmpeg, mkfs.fat or mtools is not installed";
    for (const uint64_t seed : kSuiteSeeds) {
        const CamcorderCardLayout layout = drawCardLayout(seed);
        SCOPED_TRACE(layout.describe());
        const ScratchDir scratch;
        const CamcorderCard card = buildCamcorderCard(layout, scratch.file("card.img"));
        ASSERT_EQ(card.recordings.size(), static_cast<size_t>(layout.recordings));
        // Sectors have 512 bytes, two to a KiB: clusters of 4 KiB have 8 sectors, those of 32 KiB
        // have 64.
        EXPECT_EQ(card.geometry.sectorsPerCluster, layout.clusterKiB * 2);
        EXPECT_EQ(card.geometry.partitionStart, layout.partitioned ? 8192u : 0u);
        size_t pieces = 0;
        for (const CardRecording& recording : card.recordings) pieces += recording.pieces();
        // At least a quarter of all pieces on the card must be four clusters or shorter; otherwise
        // the layout would not test what these cards are for.
        EXPECT_GE(card.piecesUpTo(4), pieces / 4) << "few pieces of one to four clusters";
        for (const CardRecording& recording : card.recordings) {
            SCOPED_TRACE(recording.path);
            // Packet 0 as the wrap position means that the clock of this recording does not wrap.
            // Its first stamp must then equal that of the unchanged recording, so the stamps alone
            // cannot tell such recordings apart.
            if (recording.wrapPacket == 0) {
                EXPECT_EQ(atsOf(recording.bytes, 0), atsOf(layoutRecording(layout.clip), 0)) << "same starting stamps";
                continue;
            }
            EXPECT_LT(atsOf(recording.bytes, recording.wrapPacket), atsOf(recording.bytes, recording.wrapPacket - 1));
            if (layout.wrap != CamcorderCardLayout::Wrap::AtSeam) continue;
            // The packet after the wrap is the first that starts in a piece.
            const uint64_t cluster = uint64_t{layout.clusterKiB} * 1024;
            // The cluster in which the wrapped packet starts. With 4 KiB clusters, packet 43
            // starts at byte 8256 and so in cluster 2.
            const size_t index = recording.wrapPacket * kPacket / cluster;
            ASSERT_LT(index, recording.clusters.size());
            // Consecutive clusters of the recording that do not follow each other on the card mark
            // a seam between two pieces.
            EXPECT_NE(recording.clusters[index], recording.clusters[index - 1] + 1) << "the wrap is at a seam";
            // The packet before must start ahead of the cluster, though it may reach into it:
            // packet 42 starts at 8064 and crosses the boundary at 8192.
            EXPECT_LT((recording.wrapPacket - 1) * kPacket, index * cluster);
        }
    }
}

// Every recording of a card saved exact or apart and flagged, nothing
// mixed, nothing with a gap called whole, every clip of the rebuilt folder a
// recording whole, once. Disabled until the carver gets there: it cuts,
// loses and mixes recordings on all of the suite's cards.
class CardRescue : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override
    {
        if (!haveCardTools()) GTEST_SKIP() << "ffmpeg, mkfs.fat or mtools is not installed";
    }
};

TEST_P(CardRescue, EveryRecordingExactOrApartAndFlagged)
{
    const CamcorderCardLayout layout = drawCardLayout(GetParam());
    SCOPED_TRACE(layout.describe());
    const ScratchDir scratch;
    const CamcorderCard card = buildCamcorderCard(layout, scratch.file("card.img"));
    // The leading :: picks the result type from the global namespace; without it the name would
    // mean the test fixture of this file.
    const ::CardRescue rescue = rescueAndTally(card, lksp(), scratch.path());
    // Other non-zero statuses do not stop the test; the saved files are judged by their content.
    ASSERT_NE(rescue.status, -1) << rescue.errors;
    const RescueTally& tally = rescue.tally;
    EXPECT_TRUE(tally.clean()) << tally.summary();
    // Each note becomes a failure of its own, so a failed card lists its details and not just the
    // summary.
    for (const std::string& note : tally.notes) ADD_FAILURE() << note;
}

// GoogleTest skips suites with the DISABLED_ prefix unless told to run them, but they are still
// compiled and so keep up with the interfaces they use.
INSTANTIATE_TEST_SUITE_P(DISABLED_Seeds, CardRescue, ::testing::ValuesIn(kSuiteSeeds),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

// ------------------------------------------------------------------ seam cases

class SeamCases : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

// The cases hold what their names say.
TEST_F(SeamCases, EachCaseHoldsItsSituation)
{
    const SeamCase inside = oneClusterInsideAnIPicture();
    ASSERT_EQ(inside.pieces.size(), 3u);
    const SeamCase::Piece& lone = inside.pieces[0];
    EXPECT_EQ(lone.length, inside.clusterBytes);
    EXPECT_LT(lone.offset, inside.pieces[1].offset) << "the lone cluster lies first";
    const Bytes& stream = inside.recordings[0];
    // From the packet that holds the first byte to the one that holds the last, rounded up at the
    // end, so packets that straddle the cluster's edges are checked as well.
    for (size_t k = lone.from / kPacket; k < (lone.from + lone.length + kPacket - 1) / kPacket; ++k) {
        EXPECT_EQ(pidOf(stream, k), 0x1011) << "packet " << k << " of the lone cluster";
        // Bit 0x40 is the payload unit start flag. Without it nothing in the cluster marks the
        // beginning of a picture.
        EXPECT_FALSE(stream[k * kPacket + 5] & 0x40) << "no PES starts in the lone cluster";
    }

    const SeamCase alike = clipsAlikeRoundRobin();
    ASSERT_EQ(alike.recordings.size(), 3u);
    // Equal first stamps mean the clock does not help to tell these clips apart.
    EXPECT_EQ(atsOf(alike.recordings[0], 0), atsOf(alike.recordings[1], 0));
    // No two pieces next to each other in the list belong to the same recording, so each step to
    // the next piece is a change of recording.
    for (size_t i = 1; i < alike.pieces.size(); ++i)
        EXPECT_NE(alike.pieces[i].recording, alike.pieces[i - 1].recording) << "piece " << i;

    const SeamCase wrap = clockWrapAtSeam();
    ASSERT_EQ(wrap.pieces.size(), 2u);
    // The first piece listed is the later part of the recording, so the position it is taken from
    // is where the two parts meet.
    const size_t seam = wrap.pieces[0].from;
    // Rounds up to the first packet that starts at or behind the seam: for a seam at 4096 that is
    // packet 22, as packet 21 starts at 4032 and crosses it.
    const size_t after = (seam + kPacket - 1) / kPacket;
    EXPECT_LT(atsOf(wrap.recordings[0], after), atsOf(wrap.recordings[0], after - 1));

    const SeamCase lost = headLostShortLastGop();
    ASSERT_EQ(lost.pieces.size(), 1u);
    EXPECT_EQ(lost.pieces[0].from, lost.headLost);
    EXPECT_EQ(lost.pieces[0].from + lost.pieces[0].length, lost.recordings[0].size());
    // The part that is left is not a whole number of aligned units, so a rescue that works in
    // steps of 6144 bytes would lose some of it at one end.
    EXPECT_NE(lost.pieces[0].length % 6144, 0u);
    EXPECT_LT(lost.clips[0].lastGopLength, lost.clips[0].gopLength);

    // What holds for all four cases: pieces start on cluster boundaries, and the image has at each
    // piece's offset exactly the bytes of the recording it names.
    for (const SeamCase& seamCase : {inside, alike, wrap, lost})
        for (const SeamCase::Piece& piece : seamCase.pieces) {
            EXPECT_EQ(piece.offset % seamCase.clusterBytes, 0u);
            EXPECT_TRUE(
                std::equal(seamCase.recordings[piece.recording].begin() + static_cast<long>(piece.from),
                           seamCase.recordings[piece.recording].begin() + static_cast<long>(piece.from + piece.length),
                           seamCase.image.begin() + static_cast<long>(piece.offset)))
                << seamCase.name;
        }
}

// The same goal on each seam case: a recording with its head lost must come
// back from where the image holds it to its very end (its short last GOP
// whole), flagged. The carver gets the clock wrap and the lost head right
// today; the other cases stay disabled until it gets them right too.
struct SeamCaseMaker {
    const char* name;
    // A function pointer, so registering the tests encodes nothing. The case is made in the test
    // body, after SetUp has checked for ffmpeg.
    SeamCase (*make)();
};

// GoogleTest finds this by argument type and shows the name; its default would dump the bytes of
// the struct, pointers included.
void PrintTo(const SeamCaseMaker& maker, std::ostream* out) { *out << maker.name; }

class SeamCaseRescue : public ::testing::TestWithParam<SeamCaseMaker> {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
};

TEST_P(SeamCaseRescue, EveryRecordingExactOrApartAndFlagged)
{
    const SeamCase seamCase = GetParam().make();
    const ScratchDir scratch;
    const std::string image = scratch.file("card.img");
    writeSeamImage(seamCase, image);
    const fs::path out = scratch.path() / "out";
    const fs::path temp = scratch.path() / "tmp";
    // The folder must exist before the command runs, as TMPDIR points to it. The temporary files
    // then go away with the scratch folder.
    fs::create_directories(temp);
    std::string errors;
    const CommandResult result =
        runCommand({"env", "TMPDIR=" + temp.string(), lksp(), "rescue", image, out.string()}, &errors);
    ASSERT_NE(result.status, -1) << errors;
    std::vector<TallyRecording> recordings;
    // The tally gets pointers into seamCase, which therefore has to live, unchanged, until the
    // last check.
    for (size_t r = 0; r < seamCase.recordings.size(); ++r)
        recordings.push_back({"recording " + std::to_string(r), &seamCase.recordings[r],
                              seamCase.clips[r].ticksPerPicture(), seamCase.clips[r].pictures(),
                              seamCase.clips[r].gopLength});
    RescueTally tally = tallyRescue(recordings, readRescueOutput(out, result.output));
    // Adds the folder's findings to the tally made from the saved files, so it has to come second.
    tallyRebuiltFolder(out, recordings, tally);
    // A recording that lies whole in the image must meet the full goal. One with its head lost
    // cannot be exact or covered by pieces, so it gets the weaker checks below.
    if (seamCase.headLost == 0) {
        EXPECT_TRUE(tally.clean()) << tally.summary();
        for (const std::string& note : tally.notes) ADD_FAILURE() << note;
        return;
    }
    EXPECT_EQ(tally.savedApart + tally.exact, 0u);
    // The counts are unsigned, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(tally.mixed + tally.gapCalledWhole + tally.gapFlagged + tally.cutCalledWhole, 0u) << tally.summary();
    EXPECT_EQ(tally.clipsNotWhole, 0u);
    // Kept pieces are ranges of the recording; one has to end exactly at its last byte. Its start
    // is left open here.
    const auto& kept = tally.keptPieces.at(0);
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& piece) {
        return piece.second == seamCase.recordings[0].size();
    })) << "the recording's end is not saved";
}

// Shared by both instantiations below. GoogleTest accepts letters, digits and underscores in such
// names, hence names without spaces.
const auto seamCaseName = [](const auto& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Carved, SeamCaseRescue,
                         ::testing::Values(SeamCaseMaker{"ClockWrapAtSeam", clockWrapAtSeam},
                                           SeamCaseMaker{"HeadLostShortLastGop", headLostShortLastGop}),
                         seamCaseName);
// A second instantiation of the same suite needs a prefix of its own. To enable a case, its maker
// moves to the list above.
INSTANTIATE_TEST_SUITE_P(DISABLED_NotYet, SeamCaseRescue,
                         ::testing::Values(SeamCaseMaker{"OneClusterInsideAnIPicture", oneClusterInsideAnIPicture},
                                           SeamCaseMaker{"ClipsAlikeRoundRobin", clipsAlikeRoundRobin}),
                         seamCaseName);
}  // namespace
