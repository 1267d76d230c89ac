// The record of where stream blocks can begin: a carver that reads only the
// sectors it leaves set finds exactly what it finds reading all free space,
// and reads little beyond the streams.
#include <gtest/gtest.h>

#include <memory>

#include "lkspavchd/avchdrescue.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "lkspavchd/streamstarts.h"
#include "teststream.h"

namespace {
struct Carved {
    std::vector<std::pair<uint64_t, uint64_t>> records;  // start, size
    uint64_t bytesRead = 0;
};

// Carves `card` with `bitmap`, archiving nothing.
Carved carve(const std::shared_ptr<LkSectorStream>& card, const std::shared_ptr<CSpaceBitmap>& bitmap)
{
    ScratchDir scratch;
    AvchdRescue rescue(card);
    rescue.setCancel(0);
    rescue.setOperatorMode(0);
    rescue.setArchiveFolder(scratch.path().string() + "/");
    rescue.setArchiveFileInfo(0, 1);
    const uint64_t before = card->bytesRead();
    rescue.analyzeStreamFile(bitmap);
    Carved carved;
    carved.bytesRead = card->bytesRead() - before;
    const ArchiveFileInfoListPtr records = rescue.getArchiveFileVector();
    for (const ArchiveFileInfoPtr& record : *records)
        carved.records.emplace_back(record->streamPlace().value().streamKey, record->size());
    return carved;
}
}  // namespace

TEST(StreamStartsTest, CarverFindsTheSameStreamsReadingOnlyWhereBlocksCanBegin)
{
    // Two streams, one in three pieces out of order at odd sectors (packets
    // then fall at every offset a block can hold), in random filler.
    StreamSpec spec;
    spec.groups = 9;
    const BuiltStream first = buildStream(spec);
    spec.atsStart = 5000000;
    spec.groups = 3;
    const BuiltStream second = buildStream(spec);
    const size_t size = first.bytes.size();
    const size_t a = size / 3 / 2048 * 2048 + 192 * 5, b = 2 * size / 3;
    CardImage card(16384, 7);
    card.place(9001, first.bytes, b, size - b);
    card.place(53, first.bytes, 0, a);
    card.place(4001, first.bytes, a, b - a);
    card.place(13001, second.bytes);
    const auto cardStream = std::make_shared<LkSectorStream>();
    card.open(*cardStream);

    const uint64_t sectors = card.sectors();
    const Carved whole = carve(cardStream, std::make_shared<CSpaceBitmap>(sectors));
    ASSERT_GE(whole.records.size(), 2u);

    auto recorded = std::make_shared<CSpaceBitmap>(sectors);
    StreamStarts::clearSectorsWithoutPackets(*cardStream, *recorded, card.bytes().data(), 0,
                                             static_cast<uint32_t>(sectors), 512);
    const Carved sparse = carve(cardStream, recorded);
    EXPECT_EQ(sparse.records, whole.records);
    // The streams, with a block of slack at each place a run ends.
    EXPECT_LT(sparse.bytesRead, first.bytes.size() + second.bytes.size() + 64 * 2048);
    EXPECT_GE(whole.bytesRead, sectors * 512 - 4 * 2048);
}

TEST(StreamStartsTest, OnlySectorsWithoutAPacketStartAreCleared)
{
    const LkSectorStream noCard;
    std::vector<uint8_t> sectors(4 * 512, 0x00);
    const BuiltStream stream = buildStream({});
    // Sector 1: a packet at byte 64; sector 3: at byte 128; sector 2: at 32 only.
    std::copy_n(stream.bytes.begin(), 192, sectors.begin() + 512 + 64);
    std::copy_n(stream.bytes.begin(), 192, sectors.begin() + 1024 + 32);
    std::copy_n(stream.bytes.begin(), 192, sectors.begin() + 1536 + 128);
    CSpaceBitmap bitmap(8);
    StreamStarts::clearSectorsWithoutPackets(noCard, bitmap, sectors.data(), 2, 4, 512);
    for (uint64_t bit = 0; bit < 8; ++bit) EXPECT_EQ(bitmap.IsValid(bit, 1), bit != 2 && bit != 4) << bit;
    // Sectors past the map are left alone; so are sectors too small to tell.
    StreamStarts::clearSectorsWithoutPackets(noCard, bitmap, sectors.data(), 6, 4, 512);
    EXPECT_TRUE(bitmap.IsValid(7, 1));
    StreamStarts::clearSectorsWithoutPackets(noCard, bitmap, sectors.data(), 0, 1, 128);
    EXPECT_TRUE(bitmap.IsValid(0, 1));
}

// The zeros a tolerant read gave for sectors the card could not give may
// stand for a stream: of the card whose reads they are, those sectors stay.
TEST(StreamStartsTest, SectorsTheCardCouldNotGiveStay)
{
    CardImage image(8, 5, false);
    LkSectorStream card;
    image.open(card)->failSector(3, LkError::InvalidFunction);
    std::vector<uint8_t> zeros(8 * 512);
    ASSERT_EQ(card.ReadSector(zeros.data(), static_cast<uint32_t>(zeros.size()), 0, 8, true), zeros.size());
    ASSERT_EQ(card.unreadableSectors(0, 8), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 4}}));

    CSpaceBitmap bitmap(8);
    StreamStarts::clearSectorsWithoutPackets(card, bitmap, zeros.data(), 0, 8, 512);
    for (uint64_t bit = 0; bit < 8; ++bit) EXPECT_EQ(bitmap.IsValid(bit, 1), bit == 3) << bit;
    // Another card's unreadable sectors are nothing to this read.
    const LkSectorStream otherCard;
    CSpaceBitmap other(8);
    StreamStarts::clearSectorsWithoutPackets(otherCard, other, zeros.data(), 0, 8, 512);
    EXPECT_FALSE(other.IsValid(3, 1));
}
