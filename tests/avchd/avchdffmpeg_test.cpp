// The carver on real video: streams that ffmpeg encodes and the stream
// fixer lays out like a camcorder recording, carved from card images and
// decoded again by ffmpeg.
#include <gtest/gtest.h>

#include <memory>

#include "lkspavchd/avchdrescue.h"
#include "camcorderstream.h"
#include "lkspcommon/clustergeometry.h"
#include "lkspcommon/lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "testcard.h"
#include "teststream.h"

namespace {
class CamcorderCarving : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }

    ArchiveFileInfoListPtr carve(AvchdRescue& rescue)
    {
        rescue.setArchiveFolder(scratch.path().string() + "/");
        rescue.setArchiveFileInfo(0, 1);
        rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(cardStream->available()));
        return rescue.getArchiveFileVector();
    }

    std::vector<uint8_t> restore(AvchdRescue& rescue, const ArchiveFileInfoPtr& record, const std::string& path)
    {
        rescue.restoreStreamFile(record, path.c_str(), record->size(), 0);
        return readFileBytes(path);
    }

    // ffmpeg decodes the file to the end without a word.
    void expectDecodesSilently(const std::string& path)
    {
        std::string errors;
        const CommandResult result =
            runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"}, &errors);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(errors, "");
    }

    // Three seconds of 1080i at 25 frames/s, made once for the tests that share it.
    const std::vector<uint8_t>& recording()
    {
        if (!recording_) {
            CamcorderStreamSpec spec;
            spec.seconds = 3;
            recording_ = std::make_unique<std::vector<uint8_t>>(makeCamcorderStream(spec, scratch));
        }
        return *recording_;
    }

    // The test's card.
    const std::shared_ptr<LkSectorStream> cardStream = std::make_shared<LkSectorStream>();
    ScratchDir scratch;
    static std::unique_ptr<std::vector<uint8_t>> recording_;
};

std::unique_ptr<std::vector<uint8_t>> CamcorderCarving::recording_;

uint64_t sectorsOf(size_t bytes) { return (bytes + 511) / 512; }

// The free space of a FAT card as the controller hands it to the carver:
// nothing before the data area, nothing in a live file's or folder's clusters.
std::shared_ptr<CSpaceBitmap> freeClustersOf(const CardManifest& card, const LkSectorStream& cardStream)
{
    const CardGeometry& geometry = card.geometry;
    auto bitmap = std::make_shared<CSpaceBitmap>(cardStream.available());
    const auto clear = [&](const std::vector<uint32_t>& clusters) {
        for (const auto& [first, count] : clusterRuns(clusters))
            EXPECT_TRUE(bitmap->BitOff(geometry.clusterLba(first), uint64_t{count} * geometry.sectorsPerCluster));
    };
    EXPECT_TRUE(bitmap->BitOff(0, geometry.firstDataSector));
    clear({geometry.rootCluster});
    for (const CardFolder& folder : card.folders)
        if (!folder.deleted) clear(folder.clusters);
    for (const CardFile& file : card.files)
        if (!file.deleted) clear(file.clusters);
    return bitmap;
}

ArchiveFileInfoPtr fatFind(uint32_t foundState, std::vector<uint32_t> clusters)
{
    const uint32_t first = clusters.front();
    return std::make_shared<ARCHIVE_FILE_INFO>(FindNames{}, 0, foundState, ClusterPlace{first},
                                               std::make_shared<ClusterList>(std::move(clusters)));
}

// The card key of a carved stream's record.
uint64_t streamKeyOf(const ArchiveFileInfoPtr& record) { return record->streamPlace().value().streamKey; }

std::vector<uint32_t> lastRunOf(const std::vector<uint32_t>& clusters)
{
    const auto [first, count] = clusterRuns(clusters).back();
    std::vector<uint32_t> run(count);
    for (uint32_t i = 0; i < count; ++i) run[i] = first + i;
    return run;
}
}  // namespace

TEST_F(CamcorderCarving, ContiguousRecordingIsRestoredWhole)
{
    ASSERT_EQ(recording().size() % 6144, 0u);
    CardImage card(sectorsOf(recording().size()) + 512, 31);
    card.place(77, recording());
    card.open(*cardStream);
    AvchdRescue rescue(cardStream);
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(streamKeyOf(records->front()), 77u);
    const std::string path = scratch.file("restored.MTS");
    EXPECT_EQ(restore(rescue, records->front(), path), recording());
    expectDecodesSilently(path);
}

TEST_F(CamcorderCarving, ThreePiecesOutOfOrderBecomeOneRecording)
{
    const std::vector<uint8_t>& stream = recording();
    const size_t a = stream.size() / 3 / 2048 * 2048;
    const size_t b = 2 * stream.size() / 3 / 2048 * 2048;
    CardImage card(sectorsOf(stream.size()) + 1024, 32);
    // On the card: the last piece, the first, then the middle one.
    const uint64_t last = 20;
    const uint64_t first = last + sectorsOf(stream.size() - b) + 111;
    const uint64_t middle = first + sectorsOf(a) + 97;
    card.place(last, stream, b);
    card.place(first, stream, 0, a);
    card.place(middle, stream, a, b - a);
    card.open(*cardStream);
    AvchdRescue rescue(cardStream);
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(streamKeyOf(records->front()), first);
    const std::string path = scratch.file("joined.MTS");
    EXPECT_EQ(restore(rescue, records->front(), path), stream);
    expectDecodesSilently(path);
}

TEST_F(CamcorderCarving, RecordingsAreListedByTheirDates)
{
    CamcorderStreamSpec ten;
    ten.recordingDate->hour = 10;
    ten.recordingDate->minute = 0;
    CamcorderStreamSpec nine = ten;
    nine.recordingDate->hour = 9;
    nine.atsStart = 400000000;
    const std::vector<uint8_t> tenOClock = makeCamcorderStream(ten, scratch);
    const std::vector<uint8_t> nineOClock = makeCamcorderStream(nine, scratch);
    CardImage card(sectorsOf(tenOClock.size() + nineOClock.size()) + 512, 33);
    const uint64_t nineLba = 30 + sectorsOf(tenOClock.size()) + 63;
    card.place(30, tenOClock);
    card.place(nineLba, nineOClock);
    card.open(*cardStream);
    AvchdRescue rescue(cardStream);
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(streamKeyOf(records->at(0)), nineLba) << "09:00 first";
    EXPECT_EQ(streamKeyOf(records->at(1)), 30u);
    const std::string path = scratch.file("nine.MTS");
    EXPECT_EQ(restore(rescue, records->at(0), path), nineOClock);
    expectDecodesSilently(path);
}

// A FAT32 card (mkfs.fat, mtools) on which the recording went into the holes
// that two deleted pictures left and on behind the last picture, and was then
// deleted itself. Carved from the whole card and from its free clusters only,
// it comes back whole; of the FAT rescue's uncertain finds only the one on
// the recording's clusters is hidden.
TEST_F(CamcorderCarving, FragmentedRecordingDeletedFromFat32CardIsRestoredWhole)
{
    if (!haveTool("mkfs.fat") || !haveTool("mcopy")) GTEST_SKIP() << "mkfs.fat or mtools is not installed";
    const std::string kStream = "PRIVATE/AVCHD/BDMV/STREAM/00000.MTS";
    const std::string kFirstHole = "DCIM/100TEST/IMG_0001.JPG";
    const std::string kBetween = "DCIM/100TEST/IMG_0002.JPG";
    const std::string kSecondHole = "DCIM/100TEST/IMG_0003.JPG";
    const std::string kBehind = "DCIM/100TEST/IMG_0004.JPG";
    const uint64_t streamBytes = recording().size();
    CardSpec spec;
    spec.fatType = 32;
    // The carver reads 2048-byte blocks, and camcorder cards have clusters
    // of 2 KiB and more; FAT32 needs at least 65525 of them: 144 MiB (sparse).
    spec.sizeBytes = 144u << 20;
    spec.sectorsPerCluster = 4;
    spec.partitioning = CardPartitioning::Mbr;
    spec.partitionStart = 8192;
    spec.partitionType = 0x0C;
    // Holes of odd sizes, so that the pieces do not end on a packet boundary.
    spec.makeFolder("PRIVATE/AVCHD/BDMV/STREAM")
        .writeFile(kFirstHole, streamBytes / 4 + 1000)
        .writeFile(kBetween, 70000)
        .writeFile(kSecondHole, streamBytes / 3 + 3000)
        .writeFile(kBehind, 50000)
        .deleteFile(kFirstHole)
        .deleteFile(kSecondHole)
        .rewindAllocation()
        .writeFileBytes(kStream, recording())
        .deleteFile(kStream);
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    const CardGeometry& geometry = card.geometry;
    const CardFile& stream = card.file(kStream);
    ASSERT_TRUE(stream.deleted);
    ASSERT_TRUE(stream.intact) << "the recording's bytes are not at its clusters";
    ASSERT_EQ(clusterRuns(stream.clusters).size(), 3u) << "first hole, second hole, behind the last picture";
    EXPECT_EQ(stream.clusters.front(), card.file(kFirstHole).clusters.front());

    cardStream->OpenDrive(card.image);
    // What the FAT analysis publishes once it has read the boot sector.
    const ClusterGeometry analysed{geometry.firstDataSector, geometry.sectorsPerCluster};

    struct BitmapCase {
        const char* name;
        std::shared_ptr<CSpaceBitmap> bitmap;
    };
    const BitmapCase cases[] = {
        {"whole card", std::make_shared<CSpaceBitmap>(cardStream->available())},
        {"free clusters", freeClustersOf(card, *cardStream)},
    };
    for (const BitmapCase& bitmapCase : cases) {
        SCOPED_TRACE(bitmapCase.name);
        // On the recording's last piece, so that a check that saw only the
        // chain's first fragment would let it through.
        const ArchiveFileInfoPtr onRecording = fatFind(FOUND_FAT_CONTIGUOUS, lastRunOf(stream.clusters));
        const ArchiveFileInfoPtr onPictureBetween = fatFind(FOUND_FAT_CONTIGUOUS, card.file(kBetween).clusters);
        const ArchiveFileInfoPtr onPictureBehind = fatFind(FOUND_FAT_SCANNED, card.file(kBehind).clusters);
        const ArchiveFileInfoPtr certainOnRecording = fatFind(FOUND_FAT_LIVE, stream.clusters);
        AvchdRescue rescue(cardStream);
        rescue.setFatFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{
                                    onRecording, onPictureBetween, onPictureBehind, certainOnRecording}),
                                analysed);
        rescue.setArchiveFolder(scratch.path().string() + "/");
        rescue.setArchiveFileInfo(0, 1);
        rescue.analyzeStreamFile(bitmapCase.bitmap);
        const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ(streamKeyOf(records->front()), geometry.clusterLba(stream.clusters.front()));
        const std::string path = scratch.file("restored.MTS");
        EXPECT_TRUE(restore(rescue, records->front(), path) == recording()) << "the restored stream differs";
        expectDecodesSilently(path);

        EXPECT_TRUE(onRecording->isHidden());
        EXPECT_FALSE(onPictureBetween->isHidden());
        EXPECT_FALSE(onPictureBehind->isHidden());
        EXPECT_FALSE(certainOnRecording->isHidden()) << "only uncertain finds give way to a carved stream";
    }
}
