// A camcorder stream (made by ffmpeg) with unreadable sectors inside it:
// carved as one stream, the unreadable sectors saved as zeros and counted on
// the record, whether the stream is archived or restored from the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "lksprestore/archivefile.h"
#include "lkspavchd/avchdrescue.h"
#include "camcorderstream.h"
#include "carverfixture.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "teststream.h"

namespace {
constexpr uint32_t kSector = 512;
constexpr uint64_t kStreamLba = 2048;

const std::vector<uint8_t>& recording()
{
    static const std::vector<uint8_t> stream = [] {
        ScratchDir scratch;
        CamcorderStreamSpec spec;
        spec.seconds = 4;
        return makeCamcorderStream(spec, scratch);
    }();
    return stream;
}

class UnreadableStream : public CarverFixture {};
}  // namespace

// Unreadable sectors inside the stream, scattered or together: one record of
// the stream's whole length, its unreadable sectors counted and saved as
// zeros, every other byte as recorded, whether the stream is archived or
// restored from the card.
TEST_F(UnreadableStream, IsKeptWholeWithItsUnreadableSectorsZeroFilledAndFlagged)
{
    const std::vector<uint8_t>& stream = recording();
    const uint64_t streamSectors = stream.size() / kSector;
    ASSERT_EQ(stream.size() % kSector, 0u);
    CardImage card(kStreamLba + streamSectors + 2048, 3);
    card.place(kStreamLba, stream);
    struct Case {
        const char* what;
        std::vector<uint64_t> bad;  // sectors from the stream's start
    };
    const uint64_t middle = streamSectors / 2;
    std::vector<uint64_t> scattered;
    std::vector<uint64_t> together;
    for (uint64_t i = 0; i < 8; ++i) {
        scattered.push_back(middle / 4 + i * 331);
        together.push_back(middle + i);
    }
    const Case cases[] = {
        {"one sector", {middle}}, {"8 sectors scattered", scattered}, {"8 sectors together", together}};
    for (const Case& c : cases) {
        std::vector<uint8_t> expected = stream;
        for (const uint64_t sector : c.bad)
            std::fill_n(expected.begin() + static_cast<long>(sector * kSector), kSector, uint8_t{0});
        for (const uint64_t archiveLimit : {uint64_t{1} << 30, uint64_t{0}}) {
            SCOPED_TRACE(std::string(c.what) + (archiveLimit ? ", archived" : ", kept on the card"));
            const std::shared_ptr<FaultSectorDevice> device = card.open(*cardStream);
            for (const uint64_t sector : c.bad) device->failSector(kStreamLba + sector, LkError::InvalidFunction);
            auto rescue = makeRescue(archiveLimit);
            rescue->analyzeStreamFile(std::make_shared<CSpaceBitmap>(cardStream->available()));
            const ArchiveFileInfoListPtr records = rescue->getArchiveFileVector();
            ASSERT_TRUE(records);
            ASSERT_EQ(records->size(), 1u);
            const ARCHIVE_FILE_INFO& record = *records->front();
            EXPECT_EQ(record.size(), stream.size());
            EXPECT_EQ(record.zeroFilled(), c.bad.size());
            EXPECT_EQ(record.kind(), archiveLimit ? RESTORE_ARCHIVE_FILE : RESTORE_AVCHD);
            if (archiveLimit) {
                const std::vector<uint8_t> archive =
                    readFileBytes(scratch.file(ArchiveFile::name(ArchiveFile::kAvchdPattern)));
                const uint64_t offset = record.archivedCopy().value().offset;
                ASSERT_GE(archive.size(), offset + record.size());
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), archive.begin() + static_cast<long>(offset)));
            } else {
                const std::string path = scratch.file("restored.MTS");
                rescue->restoreStreamFile(records->front(), path.c_str(), record.size(), 0);
                EXPECT_EQ(readFileBytes(path), expected);
            }
        }
    }
}

// In operator mode a stream restored with zero-filled sectors leaves the
// card's copy as it is; a whole one is zeroed.
TEST_F(UnreadableStream, OperatorModeKeepsTheCardsCopyOfAStreamWithUnreadableSectors)
{
    const std::vector<uint8_t>& stream = recording();
    const uint64_t streamSectors = stream.size() / kSector;
    CardImage card(kStreamLba + streamSectors + 2048, 4);
    card.place(kStreamLba, stream);
    for (const bool unreadable : {true, false}) {
        SCOPED_TRACE(unreadable ? "an unreadable sector" : "whole");
        const std::shared_ptr<FaultSectorDevice> device = card.open(*cardStream);
        if (unreadable) device->failSector(kStreamLba + streamSectors / 3, LkError::InvalidFunction);
        auto rescue = makeRescue(0);
        rescue->analyzeStreamFile(std::make_shared<CSpaceBitmap>(cardStream->available()));
        const ArchiveFileInfoListPtr records = rescue->getArchiveFileVector();
        ASSERT_TRUE(records);
        ASSERT_EQ(records->size(), 1u);
        cardStream->setWriteEnabled(true);
        const std::string path = scratch.file("operator.MTS");
        rescue->restoreStreamFile(records->front(), path.c_str(), records->front()->size(), 1);
        cardStream->setWriteEnabled(false);
        EXPECT_EQ(readFileBytes(path).size(), stream.size());
        EXPECT_EQ(device->writeCount() > 0, !unreadable);
    }
}
