// The AVCHD rescue end to end on card images: carving streams out of free
// sectors, joining their pieces, listing them in recording order, archive
// limits, the overlap check of FAT finds, bad geometry, cancel and hostile
// card data.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "lksprestore/archivefile.h"
#include "lksprestore/findsink.h"
#include "lkspavchd/avchdrescue.h"
#include "carverfixture.h"
#include "lkspcommon/clustergeometry.h"
#include "faultsectordevice.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"
#include "lkspavchd/spacebitmap.h"
#include "teststream.h"

namespace {
constexpr uint64_t kMiB = 1ull << 20;

class AvchdCarver : public CarverFixture {
protected:
    // Carves the whole open card.
    ArchiveFileInfoListPtr analyze(AvchdRescue& rescue)
    {
        rescue.analyzeStreamFile(std::make_shared<CSpaceBitmap>(cardStream->available()));
        return rescue.getArchiveFileVector();
    }

    std::vector<uint8_t> restore(AvchdRescue& rescue, const ArchiveFileInfoPtr& record,
                                 const std::string& name = "out.MTS")
    {
        const std::string path = scratch.file(name);
        rescue.restoreStreamFile(record, path.c_str(), record->size(), 0);
        return readFileBytes(path);
    }

    std::vector<uint8_t> archiveBytes(const ARCHIVE_FILE_INFO& record)
    {
        const std::optional<ArchivedCopy> copy = record.archivedCopy();
        if (!copy) return {};
        const std::vector<uint8_t> archive = readFileBytes(scratch.file(ArchiveFile::name(ArchiveFile::kAvchdPattern)));
        if (copy->offset + record.size() > archive.size()) return {};
        return std::vector<uint8_t>(archive.begin() + static_cast<long>(copy->offset),
                                    archive.begin() + static_cast<long>(copy->offset + record.size()));
    }
};

// The card key of a carved stream's record.
uint64_t streamKeyOf(const ArchiveFileInfoPtr& record) { return record->streamPlace().value().streamKey; }

uint64_t sectorsOf(size_t bytes) { return (bytes + 511) / 512; }

// Puts back the time zone of the process when it goes.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~TimeZone()
    {
        if (old_.empty())
            unsetenv("TZ");
        else
            setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};
}  // namespace

TEST_F(AvchdCarver, ContiguousStreamIsOneRecordRestoredWhole)
{
    const BuiltStream stream = buildStream({});
    ASSERT_EQ(stream.bytes.size() % 6144, 0u);
    CardImage card(2048);
    card.place(101, stream.bytes);
    card.open(*cardStream);

    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    const ARCHIVE_FILE_INFO& record = *records->front();
    EXPECT_STREQ(record.shortName(), ".MTS");
    EXPECT_EQ(record.howFound(), FOUND_AVCHD_STREAM);
    EXPECT_EQ(record.kind(), RESTORE_AVCHD) << "an archive limit of 0 keeps every stream on the card";
    ASSERT_TRUE(record.streamPlace());
    EXPECT_EQ(record.streamPlace()->streamKey, 101u);
    EXPECT_EQ(record.streamPlace()->engine, rescue.get());
    EXPECT_EQ(record.size(), stream.bytes.size());
    EXPECT_TRUE(record.isSettled());
    EXPECT_EQ(rescue->getRescueProgress(), 100u);

    EXPECT_EQ(rescue->getRestoreFileProgress(), 0u);
    EXPECT_EQ(restore(*rescue, records->front()), stream.bytes);
    EXPECT_EQ(rescue->getRestoreFileProgress(), 90u);
    EXPECT_EQ(std::filesystem::status(scratch.file("out.MTS")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Records the carves the rescue hands on; each must be settled by then.
class HandedCarves : public FindSink {
public:
    std::vector<ArchiveFileInfoPtr> finds;
    void settled(const ArchiveFileInfoPtr& find) override
    {
        EXPECT_TRUE(find->isSettled());
        finds.push_back(find);
    }
};

// Every carve reaches the sink the rescue was given, once and in the order of
// the rescue's own list.
TEST_F(AvchdCarver, EveryCarveReachesTheSinkInListOrder)
{
    StreamSpec secondSpec;
    secondSpec.groups = 2;
    secondSpec.atsStart = 5000000;
    const BuiltStream first = buildStream({});
    const BuiltStream second = buildStream(secondSpec);
    CardImage card(4096);
    card.place(101, first.bytes);
    card.place(101 + sectorsOf(first.bytes.size()) + 300, second.bytes);
    card.open(*cardStream);

    auto rescue = makeRescue();
    auto sink = std::make_shared<HandedCarves>();
    rescue->setFindSink(sink);
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(sink->finds, *records);
}

// Two cards open at once, each with a stream at its own place: each rescue
// carves and restores the card it was handed, and only that one.
TEST_F(AvchdCarver, EachRescueReadsTheCardItWasHanded)
{
    StreamSpec secondSpec;
    secondSpec.groups = 2;
    secondSpec.atsStart = 5000000;
    const BuiltStream firstStream = buildStream({});
    const BuiltStream secondStream = buildStream(secondSpec);
    CardImage firstCard(2048, 51);
    firstCard.place(101, firstStream.bytes);
    CardImage secondCard(2048, 52);
    secondCard.place(333, secondStream.bytes);
    firstCard.open(*cardStream);
    const auto secondCardStream = std::make_shared<LkSectorStream>();
    secondCard.open(*secondCardStream);

    auto first = makeRescue();
    AvchdRescue second(secondCardStream);
    second.setCancel(0);
    second.setOperatorMode(0);
    second.setArchiveFolder(scratch.path().string() + "/");
    second.setArchiveFileInfo(0, 1);
    const ArchiveFileInfoListPtr firstRecords = analyze(*first);
    second.analyzeStreamFile(std::make_shared<CSpaceBitmap>(secondCardStream->available()));
    const ArchiveFileInfoListPtr secondRecords = second.getArchiveFileVector();
    ASSERT_TRUE(firstRecords && secondRecords);
    ASSERT_EQ(firstRecords->size(), 1u);
    ASSERT_EQ(secondRecords->size(), 1u);
    EXPECT_EQ(streamKeyOf(firstRecords->front()), 101u);
    EXPECT_EQ(streamKeyOf(secondRecords->front()), 333u);
    EXPECT_EQ(restore(*first, firstRecords->front(), "first.MTS"), firstStream.bytes);

    // With the first card closed, the second rescue still restores its own
    // stream; the first one has no card left to read.
    cardStream->CloseDrive();
    EXPECT_EQ(restore(second, secondRecords->front(), "second.MTS"), secondStream.bytes);
    EXPECT_THROW(restore(*first, firstRecords->front(), "again.MTS"), LkIOException);
}

TEST_F(AvchdCarver, IncompleteLastGroupIsCutAndPaddedWithNullPackets)
{
    StreamSpec spec;
    spec.groups = 5;
    spec.lastGroupPictures = 7;
    spec.padToAlignedUnit = false;
    spec.atsStep = 1476;
    // The cut falls before the last I-picture; choose the stamps so that the
    // last two packets kept wrap around 2^30: 2^30 - 256, then 1220.
    const size_t cut = buildStream(spec).iPictureOffsets.back();
    ASSERT_NE(cut % 6144, 0u);
    const uint64_t lastKept = cut / 192 - 1;
    const int64_t modulus = 1ll << 30;
    const int64_t start = (1220 - static_cast<int64_t>(lastKept * 1476 % modulus)) % modulus;
    spec.atsStart = static_cast<uint32_t>((start + modulus) % modulus);
    const BuiltStream stream = buildStream(spec);

    // Other data right behind the stream: nothing says the stream ended
    // there, so its short last group may have lost its tail.
    CardImage card(2048, 2);
    card.place(64, stream.bytes);
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front()->size(), cut);

    const std::vector<uint8_t> restored = restore(*rescue, records->front());
    ASSERT_EQ(restored.size(), (cut / 6144 + 1) * 6144);
    EXPECT_TRUE(std::equal(stream.bytes.begin(), stream.bytes.begin() + static_cast<long>(cut), restored.begin()));
    uint32_t expectedAts = 2696;
    for (size_t at = cut; at < restored.size(); at += 192) {
        const uint8_t* packet = restored.data() + at;
        const uint32_t ats = (static_cast<uint32_t>(packet[0]) << 24 | packet[1] << 16 | packet[2] << 8 | packet[3]);
        EXPECT_EQ(ats, expectedAts) << at;
        EXPECT_EQ(packet[4], 0x47);
        EXPECT_EQ(packet[5], 0x1F);
        EXPECT_EQ(packet[6], 0xFF);
        EXPECT_EQ(packet[7], 0x10);
        expectedAts += 1476;
    }
}

// A recording's last group is seldom full. It stays when the stream ends
// with it; it is cut only where its tail may be missing. The groups are of
// 10 pictures, not the 15 a camcorder uses at 29.97 frames/s.
TEST_F(AvchdCarver, ShortLastGroupStaysWhereTheStreamEnds)
{
    enum class Behind { Padding, Zeros, Erased, NextRecording, OtherData, TailLost };
    struct Case {
        const char* name;
        Behind behind;
        int lastGroupPictures;
        bool kept;
        size_t headLost = 0;  // bytes of the stream's start that are not on the card
    };
    const Case cases[] = {
        {"null packets to a whole aligned unit, other data behind", Behind::Padding, 6, true},
        {"head lost, null packets at the end, other data behind", Behind::Padding, 6, true, 9216},
        {"head lost, other data behind", Behind::OtherData, 6, false, 9216},
        {"never written space behind", Behind::Zeros, 6, true},
        {"erased space behind", Behind::Erased, 6, true},
        {"the next recording behind", Behind::NextRecording, 6, true},
        {"other data behind", Behind::OtherData, 6, false},
        {"as long as the stream's other groups, other data behind", Behind::OtherData, 10, true},
        {"the last picture cut short, never written space behind", Behind::TailLost, 6, false},
    };
    for (const Case& test : cases) {
        StreamSpec spec;
        spec.groups = 4;
        spec.picturesPerGroup = 10;
        spec.lastGroupPictures = test.lastGroupPictures;
        const BuiltStream built = buildStream(spec);
        SCOPED_TRACE(test.name);
        std::vector<uint8_t> stream = built.bytes;
        if (test.behind != Behind::Padding) {
            // Without the padding, but ending at a sector boundary as every
            // sector of a card is written whole.
            while (stream[stream.size() - 192 + 5] == 0x1F && stream[stream.size() - 192 + 6] == 0xFF)
                stream.resize(stream.size() - 192);
            while (stream.size() % 512 != 0)
                stream.insert(stream.end(), built.bytes.begin() + static_cast<long>(stream.size()),
                              built.bytes.begin() + static_cast<long>(stream.size() + 192));
            ASSERT_EQ(stream.size() % 512, 0u);
            ASSERT_NE(stream.size() % 6144, 0u);
        }
        if (test.behind == Behind::TailLost) stream.resize((built.iPictureOffsets.back() + 3000) / 512 * 512);
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(test.headLost));
        const uint64_t sectors = sectorsOf(stream.size());
        const uint64_t lba = 100;
        const bool randomFiller = test.behind == Behind::Padding || test.behind == Behind::OtherData;
        CardImage card(1024, 9, randomFiller);
        if (test.behind == Behind::Erased) std::fill(card.bytes().begin(), card.bytes().end(), 0xFF);
        card.place(lba, stream);
        StreamSpec nextSpec;
        nextSpec.atsStart = 90000000;
        nextSpec.groups = 2;
        const std::vector<uint8_t> next = buildStream(nextSpec).bytes;
        if (test.behind == Behind::NextRecording) card.place(lba + sectors, next);
        card.open(*cardStream);

        auto rescue = makeRescue();
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        ASSERT_EQ(records->size(), test.behind == Behind::NextRecording ? 2u : 1u);
        const auto found = std::find_if(records->begin(), records->end(),
                                        [&](const ArchiveFileInfoPtr& record) { return streamKeyOf(record) == lba; });
        ASSERT_NE(found, records->end());
        const ArchiveFileInfoPtr record = *found;
        const size_t expected = test.kept ? stream.size() : built.iPictureOffsets.back() - test.headLost;
        EXPECT_EQ(record->size(), expected);
        const std::vector<uint8_t> restored = restore(*rescue, record);
        ASSERT_GE(restored.size(), expected);
        EXPECT_TRUE(std::equal(stream.begin(), stream.begin() + static_cast<long>(expected), restored.begin()));
        EXPECT_EQ(restored.size() % 6144, 0u);
        if (test.behind == Behind::NextRecording) {
            EXPECT_EQ(restore(*rescue, records->at(records->front() == record ? 1 : 0), "next.MTS"), next);
        }
    }
}

// A stream whose last sector on the card ends inside a packet (here one
// of its padding packets): the record holds whole packets only, and the
// restored file is padded to a whole aligned unit again.
TEST_F(AvchdCarver, RecordSizeIsCutToWholePackets)
{
    StreamSpec spec;
    spec.groups = 4;
    spec.picturesPerGroup = 10;
    spec.lastGroupPictures = 10;
    const BuiltStream stream = buildStream(spec);
    size_t padding = stream.bytes.size();
    while (stream.bytes[padding - 192 + 5] == 0x1F && stream.bytes[padding - 192 + 6] == 0xFF) padding -= 192;
    size_t cut = (padding + 192 + 511) / 512 * 512;
    while (cut % 192 == 0) cut += 512;
    ASSERT_LT(cut, stream.bytes.size()) << "the padding is long enough";
    CardImage card(1024, 4);
    card.place(50, stream.bytes, 0, cut);
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    const size_t whole = cut / 192 * 192;
    EXPECT_EQ(records->front()->size(), whole);
    const std::vector<uint8_t> restored = restore(*rescue, records->front());
    ASSERT_EQ(restored.size(), stream.bytes.size());
    EXPECT_TRUE(std::equal(restored.begin(), restored.begin() + static_cast<long>(whole), stream.bytes.begin()));
    for (size_t at = whole; at < restored.size(); at += 192)
        EXPECT_TRUE(restored[at + 5] == 0x1F && restored[at + 6] == 0xFF) << "a null packet at " << at;
}

TEST_F(AvchdCarver, PiecesWrittenOutOfOrderJoinIntoOneStream)
{
    StreamSpec spec;
    spec.groups = 9;
    const BuiltStream stream = buildStream(spec);
    const size_t size = stream.bytes.size();
    // Three pieces cut at block boundaries.
    const size_t a = size / 3 / 2048 * 2048;
    const size_t b = 2 * size / 3 / 2048 * 2048;
    const size_t starts[] = {0, a, b};
    const size_t lengths[] = {a, b - a, size - b};

    const int orders[][3] = {{2, 0, 1}, {1, 2, 0}, {2, 1, 0}};
    for (const auto& order : orders) {
        CardImage card(8192, 3);
        uint64_t lba = 37;
        uint64_t firstPieceLba = 0;
        for (int piece : order) {
            card.place(lba, stream.bytes, starts[piece], lengths[piece]);
            if (piece == 0) firstPieceLba = lba;
            lba += sectorsOf(lengths[piece]) + 29;
        }
        card.open(*cardStream);
        auto rescue = makeRescue();
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        ASSERT_EQ(records->size(), 1u) << order[0] << order[1] << order[2];
        EXPECT_EQ(streamKeyOf(records->front()), firstPieceLba);
        EXPECT_EQ(records->front()->size(), size);
        EXPECT_EQ(restore(*rescue, records->front()), stream.bytes) << order[0] << order[1] << order[2];
    }
}

// At a high bit rate an I-picture spans many clusters: a piece of a few
// clusters inside one holds video packets only, without a PES start or a
// recording time, and one counter is too little to join it by. The pieces
// around it are not joined across the gap it leaves either (the counters
// jump): each is saved apart, as the stream's own bytes, and told as a
// piece of a recording.
TEST_F(AvchdCarver, PiecesAroundAGapAreSavedApartAndToldAsPieces)
{
    StreamSpec spec;
    spec.iPictureBytes = 60000;
    const BuiltStream stream = buildStream(spec);
    const size_t size = stream.bytes.size();
    const size_t a = (stream.iPictureOffsets[2] + 8192) / 2048 * 2048;
    const size_t b = a + 4096;
    ASSERT_LT(b + 4096, stream.iPictureOffsets[2] + spec.iPictureBytes);
    const size_t starts[] = {0, a, b};
    const size_t lengths[] = {a, b - a, size - b};
    CardImage card(8192, 11);
    uint64_t lba = 50;
    uint64_t firstPieceLba = 0;
    for (int piece : {1, 2, 0}) {
        card.place(lba, stream.bytes, starts[piece], lengths[piece]);
        if (piece == 0) firstPieceLba = lba;
        lba += sectorsOf(lengths[piece]) + 33;
    }
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 2u);
    int index = 0;
    for (const ArchiveFileInfoPtr& record : *records) {
        EXPECT_TRUE(record->isIncomplete());
        char name[32];
        std::snprintf(name, sizeof name, "p%d.MTS", index++);
        std::vector<uint8_t> restored = restore(*rescue, record, name);
        restored.resize(record->size());
        const bool head = streamKeyOf(record) == firstPieceLba;
        const size_t from = head ? 0 : b;
        ASSERT_LE(from + restored.size(), size);
        EXPECT_TRUE(std::equal(restored.begin(), restored.end(), stream.bytes.begin() + static_cast<long>(from)))
            << (head ? "the head" : "the tail") << " holds the stream's own bytes";
        // The head ends in a group it does not hold whole: cut before that
        // group's I-picture, as an unfinished group always is.
        EXPECT_EQ(restored.size(), head ? stream.iPictureOffsets[2] : size - b);
    }
}

// Two recordings of the same settings that start from the same stamps,
// each in two pieces cut at the same place: the second piece of the
// earlier recording passes the seams of both first pieces alike (the later
// recording's times only lie after its own). Nothing singles one out, so it
// is joined to neither: no saved stream holds packets of both recordings,
// and the later recording, whose piece only one seam passes, comes back
// whole.
TEST_F(AvchdCarver, APieceThatTwoSeamsPassAlikeIsJoinedToNeither)
{
    StreamSpec early;
    early.groups = 6;
    StreamSpec late = early;
    late.recordingTime->minute = 5;
    const std::vector<uint8_t> x = buildStream(early).bytes;
    const BuiltStream builtY = buildStream(late);
    const std::vector<uint8_t>& y = builtY.bytes;
    ASSERT_EQ(x.size(), y.size());
    const size_t cut = (builtY.iPictureOffsets[3] + 10000) / 2048 * 2048;
    struct Piece {
        const std::vector<uint8_t>* stream;
        size_t from;
        size_t length;
    };
    const Piece x1{&x, 0, cut}, y1{&y, 0, cut}, x2{&x, cut, x.size() - cut}, y2{&y, cut, y.size() - cut};
    for (const auto& layout : {std::vector<Piece>{x1, y1, x2, y2}, std::vector<Piece>{y1, x1, y2, x2}}) {
        SCOPED_TRACE(layout.front().stream == &x ? "earlier recording first" : "later recording first");
        CardImage card(8192, 17);
        uint64_t lba = 40;
        uint64_t yStart = 0;
        for (const Piece& piece : layout) {
            if (piece.stream == &y && piece.from == 0) yStart = lba;
            card.place(lba, *piece.stream, piece.from, piece.length);
            lba += sectorsOf(piece.length) + 21;
        }
        card.open(*cardStream);
        auto rescue = makeRescue();
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        bool lateWhole = false;
        int index = 0;
        for (const ArchiveFileInfoPtr& record : *records) {
            char name[32];
            std::snprintf(name, sizeof name, "r%d.MTS", index++);
            std::vector<uint8_t> restored = restore(*rescue, record, name);
            restored.resize(record->size());
            // Where its first packet lies in the recordings (the same place in both).
            const auto at = std::search(x.begin(), x.end(), restored.begin(), restored.begin() + 192);
            ASSERT_NE(at, x.end());
            const auto offset = at - x.begin();
            ASSERT_LE(offset + restored.size(), x.size());
            const bool ofX = std::equal(restored.begin(), restored.end(), x.begin() + offset);
            const bool ofY = std::equal(restored.begin(), restored.end(), y.begin() + offset);
            EXPECT_TRUE(ofX || ofY) << "record at " << streamKeyOf(record) << " mixes the recordings";
            lateWhole = lateWhole || (streamKeyOf(record) == yStart && ofY && restored.size() == y.size());
        }
        EXPECT_TRUE(lateWhole) << "the later recording whole";
    }
}

// A recorder whose packets are not evenly spaced: every ATS step between
// 1200 and 2200 ticks. Only the loose pass joins such pieces, and a seam it
// accepted stays when the walk takes the next chain out and puts it back.
TEST_F(AvchdCarver, PiecesOfAnUnevenlySpacedStreamJoinInTheLoosePass)
{
    StreamSpec spec;
    spec.groups = 9;
    std::vector<uint8_t> stream = buildStream(spec).bytes;
    std::mt19937 random(31);
    uint32_t ats = 5000;
    for (size_t at = 0; at < stream.size(); at += 192) {
        stream[at] = static_cast<uint8_t>((ats >> 24) & 0x3F);
        stream[at + 1] = static_cast<uint8_t>(ats >> 16);
        stream[at + 2] = static_cast<uint8_t>(ats >> 8);
        stream[at + 3] = static_cast<uint8_t>(ats);
        ats += 1200 + random() % 1001;
    }
    // Three pieces in order, cut inside packets, with other data between.
    const size_t a = stream.size() / 3 / 2048 * 2048 + 512;
    const size_t b = 2 * stream.size() / 3 / 2048 * 2048 + 1024;
    const size_t starts[] = {0, a, b};
    const size_t lengths[] = {a, b - a, stream.size() - b};
    CardImage card(8192, 5);
    uint64_t lba = 21;
    for (int piece = 0; piece < 3; ++piece) {
        card.place(lba, stream, starts[piece], lengths[piece]);
        lba += sectorsOf(lengths[piece]) + 40 + 7 * piece;
    }
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(streamKeyOf(records->front()), 21u);
    const std::vector<uint8_t> restored = restore(*rescue, records->front());
    EXPECT_EQ(restored.size(), stream.size());
    EXPECT_TRUE(restored == stream) << "the stream byte for byte";
}

// A muxer at a constant rate that leaves slots empty (its service-table
// packets taken out, idle slots): stamps step by two or three packets now
// and then, also where only null packets fill whole blocks. The stream is
// one recording, carved whole.
TEST_F(AvchdCarver, StampsThatSkipEmptySlotsKeepTheRunWhole)
{
    StreamSpec spec;
    spec.groups = 6;
    spec.atsStep = 2389;  // 17 Mbit/s, not a camcorder's rate
    const std::vector<uint8_t> built = buildStream(spec).bytes;
    // Null packets, two blocks' worth, after every 300th packet; the packets
    // after a skipped slot (every 97th, and two inside each stretch of nulls)
    // are stamped one or two packets later.
    std::vector<uint8_t> stream;
    uint32_t ats = spec.atsStart;
    const auto append = [&](const uint8_t* packet) {
        stream.insert(stream.end(), packet, packet + 192);
        uint8_t* copy = stream.data() + stream.size() - 192;
        copy[0] = static_cast<uint8_t>((ats >> 24) & 0x3F);
        copy[1] = static_cast<uint8_t>(ats >> 16);
        copy[2] = static_cast<uint8_t>(ats >> 8);
        copy[3] = static_cast<uint8_t>(ats);
    };
    const uint8_t null[192] = {0, 0, 0, 0, 0x47, 0x1F, 0xFF, 0x10};
    for (size_t index = 0; index * 192 < built.size(); ++index) {
        append(built.data() + index * 192);
        ats += index % 97 == 96 ? 2 * 2389 : 2389;
        if (index % 300 != 299) continue;
        for (int n = 0; n < 24; ++n) {
            append(null);
            ats += n == 5 ? 2 * 2389 : n == 17 ? 3 * 2389 : 2389;
        }
    }
    while (stream.size() % 6144 != 0) {
        append(null);
        ats += 2389;
    }
    CardImage card(stream.size() / 512 + 200, 6);
    card.place(77, stream);
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(streamKeyOf(records->front()), 77u);
    EXPECT_TRUE(restore(*rescue, records->front()) == stream) << "the stream byte for byte";
}

TEST_F(AvchdCarver, LastPieceWithoutAProgramMapKeepsItsCompleteGroup)
{
    // The last piece starts after the stream's last PMT, so it never learns
    // the frame rate itself; its complete last group must still be kept.
    const BuiltStream stream = buildStream({});
    const size_t lastProgramMapEnd = stream.iPictureOffsets.back() - 2 * 192;
    const size_t cut = (lastProgramMapEnd + 2047) / 2048 * 2048;
    ASSERT_LT(cut + 2048, stream.bytes.size());
    CardImage card(4096, 14);
    card.place(900, stream.bytes, cut);
    card.place(30, stream.bytes, 0, cut);
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(streamKeyOf(records->front()), 30u);
    EXPECT_EQ(restore(*rescue, records->front()), stream.bytes);
}

TEST_F(AvchdCarver, StreamsAreListedByRecordingTimeInEveryTimeZone)
{
    StreamSpec ten;
    ten.recordingTime = StreamTime{2024, 5, 17, 10, 0, 0};
    StreamSpec nine;
    nine.recordingTime = StreamTime{2024, 5, 17, 9, 0, 0};
    nine.atsStart = 500000000;
    const BuiltStream first = buildStream(ten);
    const BuiltStream second = buildStream(nine);
    CardImage card(4096, 4);
    card.place(40, first.bytes);
    const uint64_t secondLba = 40 + sectorsOf(first.bytes.size()) + 77;
    card.place(secondLba, second.bytes);

    std::vector<std::pair<uint64_t, uint64_t>> reference;
    for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo"}) {
        TimeZone tz(zone);
        card.open(*cardStream);
        auto rescue = makeRescue();
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        ASSERT_EQ(records->size(), 2u) << zone;
        EXPECT_EQ(streamKeyOf(records->at(0)), secondLba) << zone << ": 09:00 comes first";
        EXPECT_EQ(streamKeyOf(records->at(1)), 40u) << zone;
        std::vector<std::pair<uint64_t, uint64_t>> found;
        for (const ArchiveFileInfoPtr& record : *records) found.emplace_back(streamKeyOf(record), record->size());
        if (reference.empty()) reference = found;
        EXPECT_EQ(found, reference) << zone;
    }
}

TEST_F(AvchdCarver, StreamsThatAreNotCamcorderRecordingsGiveNoRecord)
{
    struct Case {
        const char* name;
        StreamSpec spec;
    };
    std::vector<Case> cases(4);
    cases[0].name = "video only";
    cases[0].spec.audio = false;
    cases[1].name = "interactive graphics in the program map";
    cases[1].spec.interactiveGraphics = true;
    cases[2].name = "broadcast PIDs";
    cases[2].spec.videoPid = 0x31;
    cases[2].spec.audioPid = 0x34;
    cases[3].name = "control case";
    for (const Case& c : cases) {
        CardImage card(2048, 5);
        card.place(16, buildStream(c.spec).bytes);
        card.open(*cardStream);
        auto rescue = makeRescue();
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        ASSERT_TRUE(records) << c.name;
        EXPECT_EQ(records->size(), &c == &cases[3] ? 1u : 0u) << c.name;
    }
}

TEST_F(AvchdCarver, ArchiveLimitsAndContent)
{
    // One stream of whole 6144-byte units, one that needs padding.
    StreamSpec aligned;
    StreamSpec cutSpec;
    cutSpec.recordingTime = StreamTime{2024, 5, 17, 11, 0, 0};
    cutSpec.lastGroupPictures = 5;
    cutSpec.padToAlignedUnit = false;
    cutSpec.atsStart = 300000000;
    const BuiltStream first = buildStream(aligned);
    const BuiltStream second = buildStream(cutSpec);
    CardImage card(4096, 6);
    card.place(20, first.bytes);
    card.place(20 + sectorsOf(first.bytes.size()) + 50, second.bytes);
    card.open(*cardStream);

    // The streams as a restore writes them.
    auto reference = makeRescue(0);
    const ArchiveFileInfoListPtr onCard = analyze(*reference);
    ASSERT_EQ(onCard->size(), 2u);
    const std::vector<uint8_t> firstRestored = restore(*reference, onCard->at(0), "first.MTS");
    const std::vector<uint8_t> secondRestored = restore(*reference, onCard->at(1), "second.MTS");
    ASSERT_EQ(firstRestored, first.bytes);
    ASSERT_GT(secondRestored.size(), onCard->at(1)->size()) << "the second stream is padded";

    const uint64_t bothPadded = firstRestored.size() + secondRestored.size();
    struct Case {
        const char* name;
        uint64_t limit;
        uint32_t firstKind;
        uint32_t secondKind;
    };
    const Case cases[] = {
        {"no room", 0, RESTORE_AVCHD, RESTORE_AVCHD},
        {"room for both", 64 * kMiB, RESTORE_ARCHIVE_FILE, RESTORE_ARCHIVE_FILE},
        {"room for both unpadded only", bothPadded - 1, RESTORE_ARCHIVE_FILE, RESTORE_AVCHD},
        {"exactly both padded", bothPadded, RESTORE_ARCHIVE_FILE, RESTORE_ARCHIVE_FILE},
        {"a limit beyond 32 bits", (1ull << 32) + 64 * 1024, RESTORE_ARCHIVE_FILE, RESTORE_ARCHIVE_FILE},
    };
    ASSERT_LT(firstRestored.size() + onCard->at(1)->size(), bothPadded - 1);
    for (const Case& c : cases) {
        auto rescue = makeRescue(c.limit);
        const ArchiveFileInfoListPtr records = analyze(*rescue);
        ASSERT_EQ(records->size(), 2u) << c.name;
        const ARCHIVE_FILE_INFO& one = *records->at(0);
        const ARCHIVE_FILE_INFO& two = *records->at(1);
        EXPECT_EQ(one.kind(), c.firstKind) << c.name;
        EXPECT_EQ(two.kind(), c.secondKind) << c.name;
        if (one.kind() == RESTORE_ARCHIVE_FILE) {
            EXPECT_STREQ(one.archiveName(), "AVCHD0001.BIN");
            EXPECT_EQ(one.archivedCopy().value().offset, 0u);
            EXPECT_EQ(archiveBytes(one), firstRestored) << c.name;
        }
        if (two.kind() == RESTORE_ARCHIVE_FILE) {
            EXPECT_EQ(two.archivedCopy().value().offset, one.size()) << c.name;
            EXPECT_EQ(two.size(), secondRestored.size());
            EXPECT_EQ(archiveBytes(two), secondRestored) << c.name;
        } else {
            ASSERT_TRUE(two.streamPlace()) << c.name;
            EXPECT_EQ(two.streamPlace()->streamKey, streamKeyOf(onCard->at(1)));
            EXPECT_EQ(two.streamPlace()->engine, rescue.get());
        }
    }

    // Operator mode writes no archive at all.
    std::filesystem::remove(scratch.file("AVCHD0001.BIN"));
    auto operatorRescue = makeRescue(64 * kMiB);
    operatorRescue->setOperatorMode(1);
    const ArchiveFileInfoListPtr operatorRecords = analyze(*operatorRescue);
    ASSERT_EQ(operatorRecords->size(), 2u);
    EXPECT_EQ(operatorRecords->at(0)->kind(), RESTORE_AVCHD);
    EXPECT_FALSE(std::filesystem::exists(scratch.file("AVCHD0001.BIN")));
}

TEST_F(AvchdCarver, AFullWorkFolderStopsArchivingButNotTheRescue)
{
    StreamSpec early;
    StreamSpec late;
    late.recordingTime = StreamTime{2024, 5, 17, 11, 0, 0};
    late.atsStart = 300000000;
    const BuiltStream first = buildStream(early);
    const BuiltStream second = buildStream(late);
    CardImage card(4096, 7);
    card.place(20, first.bytes);
    const uint64_t secondLba = 20 + sectorsOf(first.bytes.size()) + 50;
    card.place(secondLba, second.bytes);
    card.open(*cardStream);

    auto rescue = makeRescue(64 * kMiB);
    {
        // Files of this process may not grow past the first stream and a bit:
        // the second copy fails part-way, as on a full disk.
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previous);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = first.bytes.size() + 10000;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        EXPECT_NO_THROW(analyze(*rescue));
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &previous, nullptr);
    }
    EXPECT_EQ(rescue->getErrDetail()->errorCode, 0u);
    const ArchiveFileInfoListPtr records = rescue->getArchiveFileVector();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(records->at(0)->kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_EQ(archiveBytes(*records->at(0)), first.bytes);
    ASSERT_EQ(records->at(1)->kind(), RESTORE_AVCHD);
    EXPECT_EQ(streamKeyOf(records->at(1)), secondLba);
    EXPECT_EQ(restore(*rescue, records->at(1)), second.bytes);
}

TEST_F(AvchdCarver, OverlapCheckHidesOnlyUncertainFindsInsideAStream)
{
    const BuiltStream stream = buildStream({});
    CardImage card(4096, 8);
    const uint64_t streamLba = 200;
    card.place(streamLba, stream.bytes);
    card.open(*cardStream);
    const ClusterGeometry geometry{8, 4};
    const uint32_t inside = (streamLba - 8) / 4 + 2 + 3;
    const uint32_t outside = 10;
    const uint32_t pastTheStream = static_cast<uint32_t>((streamLba + sectorsOf(stream.bytes.size()) - 8) / 4 + 2 + 2);

    struct Case {
        const char* name;
        uint32_t state;
        std::vector<uint32_t> clusters;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {"lost chain outside", FOUND_FAT_LOST_CHAIN, {outside, outside + 1, pastTheStream}, false},
        {"lost chain with one cluster inside", FOUND_FAT_LOST_CHAIN, {outside, inside}, true},
        {"contiguous entry inside", FOUND_FAT_CONTIGUOUS, {inside}, true},
        {"exFAT bitmap cluster inside", FOUND_EXFAT_BITMAP_CLUSTER, {inside}, true},
        {"live entry inside", FOUND_FAT_LIVE, {inside}, false},
        {"exFAT entry set with FAT and bitmap inside", FOUND_EXFAT_FAT_BITMAP, {inside}, false},
        {"cluster numbers below 2", FOUND_FAT_LOST_CHAIN, {0, 1}, false},
    };
    auto fatFiles = std::make_shared<ArchiveFileInfoList>();
    for (const Case& c : cases)
        fatFiles->push_back(std::make_shared<ARCHIVE_FILE_INFO>(
            FindNames{}, 0, c.state, ClusterPlace{c.clusters.front()}, std::make_shared<ClusterList>(c.clusters)));
    // No cluster list (read back from consecutive sectors, here the stream's).
    fatFiles->push_back(
        std::make_shared<ARCHIVE_FILE_INFO>(FindNames{}, 0, FOUND_FAT_LOST_CHAIN, SectorPlace{streamLba}));

    auto rescue = makeRescue();
    rescue->setFatFileVector(fatFiles, geometry);
    ASSERT_EQ(analyze(*rescue)->size(), 1u);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(fatFiles->at(i)->isHidden(), cases[i].hidden) << cases[i].name;
    EXPECT_FALSE(fatFiles->back()->isHidden());

    // Without the analysis' geometry no find can be placed: none is hidden.
    for (const ArchiveFileInfoPtr& record : *fatFiles) record->show();
    auto withoutGeometry = makeRescue();
    withoutGeometry->setFatFileVector(fatFiles, ClusterGeometry{});
    ASSERT_EQ(analyze(*withoutGeometry)->size(), 1u);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_FALSE(fatFiles->at(i)->isHidden()) << cases[i].name;
}

TEST_F(AvchdCarver, NothingFreeMeansNoStreamsAndNothingHidden)
{
    CardImage card(2048, 9);
    card.place(16, buildStream({}).bytes);
    card.open(*cardStream);
    auto fatFiles = std::make_shared<ArchiveFileInfoList>(
        1, std::make_shared<ARCHIVE_FILE_INFO>(FindNames{}, 0, FOUND_FAT_LOST_CHAIN, ClusterPlace{5},
                                               std::make_shared<ClusterList>(ClusterList{5, 6})));

    auto rescue = makeRescue();
    rescue->setFatFileVector(fatFiles, ClusterGeometry{0, 4});
    EXPECT_FALSE(rescue->getArchiveFileVector()) << "no list before the first analysis";
    auto bitmap = std::make_shared<CSpaceBitmap>(card.sectors());
    bitmap->BitOff(0, card.sectors());
    rescue->analyzeStreamFile(bitmap);
    ASSERT_TRUE(rescue->getArchiveFileVector());
    EXPECT_TRUE(rescue->getArchiveFileVector()->empty());
    EXPECT_FALSE(fatFiles->front()->isHidden());
}

TEST_F(AvchdCarver, UnusableGeometryIsRefused)
{
    struct Case {
        const char* name;
        uint32_t sectorSize;  // 0: no card open
        uint32_t code;
    };
    const Case cases[] = {{"4096-byte sectors", 4096, LkError::InvalidData},
                          {"520-byte sectors", 520, LkError::InvalidData},
                          {"no card", 0, LkError::NotReady}};
    for (const Case& c : cases) {
        cardStream->CloseDrive();
        if (c.sectorSize != 0)
            cardStream->OpenDevice(
                std::make_shared<FaultSectorDevice>(std::vector<uint8_t>(c.sectorSize * 64, 0), c.sectorSize), "odd");
        auto rescue = makeRescue();
        try {
            rescue->analyzeStreamFile(std::make_shared<CSpaceBitmap>(64));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), c.code) << c.name;
            EXPECT_STREQ(error.getErrorFileName(), "salcmdavc") << c.name;
        }
        EXPECT_EQ(rescue->getErrDetail()->errorCode, c.code) << c.name;
        EXPECT_FALSE(rescue->getArchiveFileVector()) << c.name;
    }
}

TEST_F(AvchdCarver, ShortBlockAtTheBitmapEndIsNeverRead)
{
    // The stream runs on past the end of the bitmap, whose last block is
    // short; the sectors after the bitmap's end cannot be read at all.
    const BuiltStream stream = buildStream({});
    const uint64_t bitmapSectors = sectorsOf(stream.bytes.size()) / 2 / 4 * 4 + 2;
    CardImage card(2048, 10);
    card.place(0, stream.bytes);
    const std::shared_ptr<FaultSectorDevice> device = card.open(*cardStream);
    for (uint64_t lba = bitmapSectors; lba < card.sectors(); ++lba) device->failSector(lba, LkError::NotReady);

    auto rescue = makeRescue();
    rescue->analyzeStreamFile(std::make_shared<CSpaceBitmap>(bitmapSectors));
    const ArchiveFileInfoListPtr records = rescue->getArchiveFileVector();
    ASSERT_EQ(records->size(), 1u);
    const uint64_t size = records->front()->size();
    EXPECT_LE(size, (bitmapSectors - 2) * 512);
    const std::vector<uint8_t> restored = restore(*rescue, records->front());
    ASSERT_GE(restored.size(), size);
    EXPECT_TRUE(std::equal(restored.begin(), restored.begin() + static_cast<long>(size), stream.bytes.begin()));
}

TEST_F(AvchdCarver, UnknownStreamKeyIsRefused)
{
    CardImage card(2048, 11);
    card.place(16, buildStream({}).bytes);
    card.open(*cardStream);
    auto rescue = makeRescue();
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_EQ(records->size(), 1u);
    // The carved stream's record, but for a key the scan did not produce.
    const ARCHIVE_FILE_INFO& carved = *records->front();
    auto stranger = std::make_shared<ARCHIVE_FILE_INFO>(FindNames{carved.shortName()}, carved.size(), carved.howFound(),
                                                        StreamPlace{rescue.get(), 17});
    const std::string path = scratch.file("stranger.MTS");
    try {
        rescue->restoreStreamFile(stranger, path.c_str(), stranger->size(), 0);
        ADD_FAILURE() << "no error";
    } catch (const LkIOException& error) {
        EXPECT_EQ(error.getErrorCode(), LkError::InvalidParameter);
        EXPECT_STREQ(error.getErrorFileName(), "salcmdavc");
    }
    EXPECT_EQ(rescue->getErrDetail()->errorCode, LkError::InvalidParameter);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(AvchdCarver, CancelEndsAScanWithinASecond)
{
    // A sparse 8 GiB card: far more than a second of scanning.
    const std::string image = scratch.file("big.img");
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 8ull << 30);
    }
    cardStream->OpenDrive(image);
    auto rescue = makeRescue();
    auto bitmap = std::make_shared<CSpaceBitmap>(cardStream->available());
    std::thread worker([&] { rescue->analyzeStreamFile(bitmap); });
    const auto started = std::chrono::steady_clock::now();
    while (rescue->getRescueProgress() == 0 && std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rescue->setCancel(1);
    const auto cancelled = std::chrono::steady_clock::now();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    EXPECT_LT(rescue->getRescueProgress(), 100u);
    EXPECT_FALSE(rescue->getArchiveFileVector()) << "a cancelled scan builds no list";
    EXPECT_EQ(rescue->getErrDetail()->errorCode, 0u);
}

TEST_F(AvchdCarver, ProgressStaysAPercentageOnLargeCards)
{
    // 24 GiB: sector numbers times 100 no longer fit 32 bits. Only the last
    // 512 MiB are free, so every value reported while scanning lies above 90.
    const std::string image = scratch.file("large.img");
    {
        std::ofstream(image).close();
        std::filesystem::resize_file(image, 24ull << 30);
    }
    cardStream->OpenDrive(image);
    const uint64_t sectors = cardStream->available();
    auto bitmap = std::make_shared<CSpaceBitmap>(sectors);
    const uint64_t freeFrom = sectors - (512 * kMiB / 512);
    bitmap->BitOff(0, freeFrom);
    auto rescue = makeRescue();
    std::atomic<bool> done{false};
    std::vector<uint32_t> seen;
    std::thread worker([&] {
        rescue->analyzeStreamFile(bitmap);
        done = true;
    });
    while (!done) {
        const uint32_t progress = rescue->getRescueProgress();
        if (seen.empty() || seen.back() != progress) seen.push_back(progress);
    }
    worker.join();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(rescue->getRescueProgress(), 100u);
    for (uint32_t progress : seen) {
        EXPECT_LE(progress, 100u);
        if (progress != 0) {
            EXPECT_GE(progress, 88u) << "100 x freeFrom / (1.1 x sectors) is 89";
        }
    }
}

TEST_F(AvchdCarver, HostileCardDataScansCleanAndKeepsTheRealStream)
{
    // 64 MiB of random bytes and of packets that look right on the outside
    // (sync byte, camcorder PIDs, following counters and stamps) but carry
    // random adaptation fields, PES headers, program maps and user data.
    const uint64_t sectors = 64 * kMiB / 512;
    CardImage card(sectors, 12);
    std::mt19937 random(13);
    std::vector<uint8_t>& bytes = card.bytes();
    const uint16_t pids[] = {0x0000, 0x0100, 0x001F, 0x1001, 0x1011, 0x1012,
                             0x1100, 0x1101, 0x1200, 0x1201, 0x1400, 0x1FFF};
    for (uint64_t region = 0; region < sectors; region += 64 + random() % 512) {
        uint32_t ats = random() & 0x3FFFFFFF;
        uint8_t counters[0x2000] = {};
        const uint64_t end = std::min<uint64_t>(sectors, region + 16 + random() % 48) * 512;
        for (uint64_t at = region * 512 + (random() % 3) * 64; at + 192 <= end; at += 192) {
            uint8_t* packet = bytes.data() + at;
            const uint16_t pid = pids[random() % (sizeof pids / sizeof pids[0])];
            ats += 1 + random() % 3000;
            packet[0] = static_cast<uint8_t>((ats >> 24) & 0x3F);
            packet[1] = static_cast<uint8_t>(ats >> 16);
            packet[2] = static_cast<uint8_t>(ats >> 8);
            packet[3] = static_cast<uint8_t>(ats);
            packet[4] = 0x47;
            packet[5] = static_cast<uint8_t>((random() % 2 ? 0x40 : 0) | (pid >> 8));
            packet[6] = static_cast<uint8_t>(pid);
            packet[7] = static_cast<uint8_t>(((1 + random() % 3) << 4) | (counters[pid]++ & 0x0F));
            if (random() % 4 == 0) {
                const uint8_t pes[] = {0,
                                       0,
                                       1,
                                       0xE0,
                                       static_cast<uint8_t>(random()),
                                       static_cast<uint8_t>(random()),
                                       0x80,
                                       static_cast<uint8_t>(random()),
                                       static_cast<uint8_t>(random())};
                std::memcpy(packet + 8 + (packet[7] & 0x20 ? 1 + packet[8] % 32 : 0), pes, sizeof pes);
            }
            if (random() % 8 == 0) {
                const uint8_t delimiter[] = {0, 0, 1, 0x09, static_cast<uint8_t>(random())};
                std::memcpy(packet + 100 + random() % 80, delimiter, sizeof delimiter);
            }
            if (random() % 8 == 0) {
                const uint8_t sei[] = {0, 0, 1, 0x06, 0x05, 0xFF, 0xFF, static_cast<uint8_t>(random())};
                std::memcpy(packet + 8 + random() % 150, sei, sizeof sei);
            }
        }
    }
    StreamSpec spec;
    spec.groups = 6;
    const BuiltStream stream = buildStream(spec);
    const uint64_t streamLba = sectors / 2 + 3;
    card.place(streamLba, stream.bytes);
    card.open(*cardStream);

    auto rescue = makeRescue(8 * kMiB);
    const ArchiveFileInfoListPtr records = analyze(*rescue);
    ASSERT_TRUE(records);
    bool realStreamFound = false;
    auto reference = makeRescue(0);
    const ArchiveFileInfoListPtr onCard = analyze(*reference);
    ASSERT_EQ(onCard->size(), records->size());
    for (const ArchiveFileInfoPtr& record : *onCard) {
        const std::vector<uint8_t> restored = restore(*reference, record);
        EXPECT_EQ(restored.size() % 6144, 0u);
        realStreamFound = realStreamFound || (streamKeyOf(record) == streamLba && restored == stream.bytes);
    }
    EXPECT_TRUE(realStreamFound);
}
