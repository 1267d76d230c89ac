// The carver on real video: streams that ffmpeg encodes and the stream
// fixer lays out like a camcorder recording, carved from card images and
// decoded again by ffmpeg.
#include <gtest/gtest.h>

#include <memory>

#include "avchdrescue.h"
#include "camcorderstream.h"
#include "lksectorstream.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "spacebitmap.h"
#include "teststream.h"

namespace {
class CamcorderCarving : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    }
    void TearDown() override { LkSectorStream::GetInstance().CloseDrive(); }

    ArchiveFileInfoListPtr carve(AvchdRescue& rescue)
    {
        rescue.setArchiveFolder(scratch.path().string() + "/");
        rescue.setArchiveFileInfo(0, 1);
        rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(LkSectorStream::GetInstance().available()));
        return rescue.getArchiveFileVector();
    }

    std::vector<uint8_t> restore(AvchdRescue& rescue, const ArchiveFileInfoPtr& record, const std::string& path)
    {
        rescue.restoreStreamFile(record, path.c_str(), record->fileSize, 0);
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

    ScratchDir scratch;
    static std::unique_ptr<std::vector<uint8_t>> recording_;
};

std::unique_ptr<std::vector<uint8_t>> CamcorderCarving::recording_;

uint64_t sectorsOf(size_t bytes) { return (bytes + 511) / 512; }
}  // namespace

TEST_F(CamcorderCarving, ContiguousRecordingIsRestoredWhole)
{
    ASSERT_EQ(recording().size() % 6144, 0u);
    CardImage card(sectorsOf(recording().size()) + 512, 31);
    card.place(77, recording());
    card.open();
    AvchdRescue rescue;
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front()->startPosition, 77u);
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
    card.open();
    AvchdRescue rescue;
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front()->startPosition, first);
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
    card.open();
    AvchdRescue rescue;
    const ArchiveFileInfoListPtr records = carve(rescue);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->at(0)->startPosition, nineLba) << "09:00 first";
    EXPECT_EQ(records->at(1)->startPosition, 30u);
    const std::string path = scratch.file("nine.MTS");
    EXPECT_EQ(restore(rescue, records->at(0), path), nineOClock);
    expectDecodesSilently(path);
}
