// Chains over the split size become parts that each start at an I-picture
// with copies of the PAT and PMT; operator-mode restores zero exactly the
// stream's own bytes on the card.
#include <gtest/gtest.h>

#include <cstring>

#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "lksprestore/streamrestore.h"
#include "carvedsectors.h"
#include "salcmdavc.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "teststream.h"

namespace {
struct Part {
    uint64_t key = 0;
    uint64_t size = 0;
    std::vector<uint8_t> restored;
};

// The engine the carved records name; the tests restore through the carver.
class CarverOwner : public StreamRestore {
public:
    uint32_t getRestoreFileProgress() const override { return 0; }
    bool restoreStreamFile(ArchiveFileInfoPtr, const char*, uint64_t, int) override { return false; }
};

class CarverParts : public ::testing::Test {
protected:
    // Carves cardStream with `splitSize`, without an archive, and restores
    // every part.
    std::vector<Part> carve(CSalCmdAvc& carver, uint64_t splitSize)
    {
        const uint64_t sectors = cardStream.available();
        carver.setOperatorMode(1);
        carver.setSplitSize(splitSize);
        CSpaceBitmap bitmap(sectors);
        EXPECT_TRUE(carver.scan(&bitmap));
        CarvedSectors carved(sectors);
        std::vector<ArchiveFileInfoPtr> records;
        CarverOwner owner;
        EXPECT_TRUE(carver.makeArchiveList([&](const ArchiveFileInfoPtr& record) { records.push_back(record); }, carved,
                                           owner));
        std::vector<Part> parts;
        for (const ArchiveFileInfoPtr& record : records) {
            const StreamPlace place = record->streamPlace().value();
            EXPECT_EQ(place.engine, &owner);
            Part part;
            part.key = place.streamKey;
            part.size = record->size();
            part.restored = restore(carver, part, 0);
            parts.push_back(part);
        }
        return parts;
    }

    std::vector<uint8_t> restore(CSalCmdAvc& carver, const Part& part, int wipe)
    {
        const std::string path = scratch.file("part.MTS");
        carver.restoreStream(part.key, path, part.size, wipe);
        return readFileBytes(path);
    }

    LkSectorStream cardStream;
    ScratchDir scratch;
};

constexpr size_t kCarried = 384;

// Where each part starts in the stream; checks that the parts, less their
// copies of the PAT and PMT, are the stream back to back, and that every part
// after the first starts with those copies and an I-picture.
std::vector<size_t> expectPartsCoverStream(const std::vector<Part>& parts, const BuiltStream& stream)
{
    std::vector<size_t> starts;
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        EXPECT_EQ(part.restored.size() % 6144, 0u) << i;
        const size_t skip = i == 0 ? 0 : kCarried;
        EXPECT_GE(part.size, skip + 192) << i;
        if (part.size < skip + 192 || part.restored.size() < part.size) return starts;
        if (i > 0) {
            EXPECT_TRUE(std::equal(stream.bytes.begin(), stream.bytes.begin() + kCarried, part.restored.begin()))
                << "part " << i << " starts with the stream's PAT and PMT";
            EXPECT_NE(std::find(stream.iPictureOffsets.begin(), stream.iPictureOffsets.end(), joined.size()),
                      stream.iPictureOffsets.end())
                << "part " << i << " starts at an I-picture";
        }
        starts.push_back(joined.size());
        joined.insert(joined.end(), part.restored.begin() + static_cast<long>(skip),
                      part.restored.begin() + static_cast<long>(part.size));
    }
    EXPECT_EQ(joined, stream.bytes);
    return starts;
}
}  // namespace

TEST_F(CarverParts, LongChainsSplitAtIPicturesBelowTheSplitSize)
{
    StreamSpec spec;
    spec.groups = 12;
    const BuiltStream stream = buildStream(spec);
    CardImage card(4096, 21);
    card.place(64, stream.bytes);
    card.open(cardStream);
    CSalCmdAvc carver(cardStream);
    const uint64_t splitSize = stream.bytes.size() / 3;
    const std::vector<Part> parts = carve(carver, splitSize);
    ASSERT_GE(parts.size(), 3u);
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_LE(parts[i].size - (i == 0 ? 0 : kCarried), splitSize) << i;
        if (i > 0) {
            EXPECT_GT(parts[i].key, parts[i - 1].key) << "every part has its own key";
        }
    }
    expectPartsCoverStream(parts, stream);
}

TEST_F(CarverParts, APartIsNeverSplitAtItsOwnFirstPacket)
{
    // After the first split the next mark falls inside the part's first
    // group: its only I-picture is its first packet, so it stays whole
    // rather than leave an empty part under the same key.
    const BuiltStream stream = buildStream({});
    CardImage card(2048, 22);
    card.place(64, stream.bytes);
    card.open(cardStream);
    CSalCmdAvc carver(cardStream);
    const std::vector<Part> parts = carve(carver, 20000);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(parts[0].key, parts[1].key);
    const std::vector<size_t> starts = expectPartsCoverStream(parts, stream);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], stream.iPictureOffsets[0]);
}

TEST_F(CarverParts, MarkInTheFirstSectorOfAFragmentAtLbaZero)
{
    // The second piece lies at LBA 0 and the split mark in its first sector:
    // the I-picture is looked for in the first piece, never below LBA 0.
    StreamSpec spec;
    spec.groups = 6;
    const BuiltStream stream = buildStream(spec);
    const size_t cut = stream.bytes.size() / 2 / 2048 * 2048;
    CardImage card(4096, 23);
    card.place(0, stream.bytes, cut);
    card.place(2000, stream.bytes, 0, cut);
    card.open(cardStream);
    CSalCmdAvc carver(cardStream);
    const std::vector<Part> parts = carve(carver, cut + 100);
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0].key, 2000u);
    const std::vector<size_t> starts = expectPartsCoverStream(parts, stream);
    ASSERT_EQ(starts.size(), parts.size());
    size_t lastBeforeCut = 0;
    for (size_t offset : stream.iPictureOffsets)
        if (offset < cut) lastBeforeCut = offset;
    EXPECT_EQ(starts[1], lastBeforeCut);
}

TEST_F(CarverParts, WipeZeroesOnlyTheStreamsOwnBytesAfterTheCopy)
{
    StreamSpec spec;
    spec.groups = 12;
    const BuiltStream stream = buildStream(spec);
    const uint64_t streamLba = 64;
    CardImage card(4096, 24);
    card.place(streamLba, stream.bytes);
    const std::shared_ptr<FaultSectorDevice> device = card.open(cardStream);
    CSalCmdAvc carver(cardStream);
    const std::vector<Part> parts = carve(carver, stream.bytes.size() / 3);
    ASSERT_GE(parts.size(), 3u);
    const std::vector<size_t> starts = expectPartsCoverStream(parts, stream);
    ASSERT_EQ(starts.size(), parts.size());
    const size_t begin = starts[1];
    const size_t end = starts[2];
    ASSERT_NE(begin % 512, 0u) << "the middle part should share its first sector with the part before";
    ASSERT_NE(end % 512, 0u);

    // Without wipe, nothing is written to the card.
    const std::vector<uint8_t> before = device->image();
    EXPECT_EQ(restore(carver, parts[1], 0), parts[1].restored);
    EXPECT_EQ(device->image(), before);

    // Writes are refused unless enabled: the copy stands, the card is untouched.
    EXPECT_THROW(restore(carver, parts[1], 1), LkIOException);
    EXPECT_EQ(device->image(), before);

    cardStream.setWriteEnabled(true);
    EXPECT_EQ(restore(carver, parts[1], 1), parts[1].restored);
    const std::vector<uint8_t>& after = device->image();
    const size_t from = streamLba * 512 + begin;
    const size_t to = streamLba * 512 + end;
    for (size_t at = 0; at < after.size(); ++at) {
        if (at >= from && at < to) {
            if (after[at] != 0) {
                ADD_FAILURE() << "stream byte " << at - streamLba * 512 << " was not zeroed";
                break;
            }
        } else if (after[at] != before[at]) {
            ADD_FAILURE() << "byte " << at << " outside the part was changed";
            break;
        }
    }
    EXPECT_EQ(restore(carver, parts[0], 0), parts[0].restored) << "the part before is intact";
    EXPECT_EQ(restore(carver, parts[2], 0), parts[2].restored) << "the part after is intact";
}
