// The sector stream over the in-memory test backend: ranges, tolerant reads,
// faults, writes, cards side by side and the search for the last readable
// sector.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "errorcodeof.h"
#include "faultsectordevice.h"
#include "lkspcommon/keptcarddata.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"

namespace {
constexpr uint32_t kSector = 512;

// Every byte of sector n is (n * 7 + offset) & 0xFF, so a misplaced read shows.
std::vector<uint8_t> patternImage(uint64_t sectors)
{
    std::vector<uint8_t> image(sectors * kSector);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i / kSector) * 7 + i % kSector);
    return image;
}

class SectorStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<FaultSectorDevice> open(uint64_t sectors, uint32_t sectorSize = kSector)
    {
        auto device = std::make_shared<FaultSectorDevice>(patternImage(sectors), sectorSize);
        stream.OpenDevice(device, "memory:test");
        return device;
    }
    bool sectorMatches(const uint8_t* data, uint64_t lba)
    {
        const std::vector<uint8_t> image = patternImage(lba + 1);
        return std::equal(data, data + kSector, image.begin() + static_cast<long>(lba * kSector));
    }

    // One read and where each of its sectors must come from.
    struct SourceCase {
        uint64_t lba;
        uint32_t count;
        const char* sources;  // per sector: K kept (inverted), M medium
    };
    // Kept sectors hold the medium's bytes inverted, so that each sector
    // shows where it came from; only the medium's bytes are counted.
    void expectSources(const SourceCase& c)
    {
        SCOPED_TRACE(std::to_string(c.lba) + "+" + std::to_string(c.count));
        std::vector<uint8_t> buffer(c.count * kSector);
        const uint64_t before = stream.bytesRead();
        ASSERT_EQ(stream.ReadSector(buffer.data(), c.count * kSector, c.lba, c.count, false), c.count * kSector);
        uint64_t fromMedium = 0;
        for (uint32_t i = 0; i < c.count; ++i) {
            std::vector<uint8_t> sector(buffer.begin() + i * kSector, buffer.begin() + (i + 1) * kSector);
            if (c.sources[i] == 'K')
                for (uint8_t& byte : sector) byte = static_cast<uint8_t>(~byte);
            else
                ++fromMedium;
            EXPECT_TRUE(sectorMatches(sector.data(), c.lba + i)) << "sector " << c.lba + i;
        }
        EXPECT_EQ(stream.bytesRead() - before, fromMedium * kSector);
    }

    LkSectorStream stream;  // each test's own card
};

// The medium's sectors [first, first + count), every byte inverted.
std::vector<uint8_t> invertedSectors(uint64_t first, uint32_t count)
{
    std::vector<uint8_t> inverted = patternImage(first + count);
    inverted.erase(inverted.begin(), inverted.begin() + static_cast<long>(first * kSector));
    for (uint8_t& byte : inverted) byte = static_cast<uint8_t>(~byte);
    return inverted;
}
}  // namespace

TEST_F(SectorStreamTest, ReadsTheSectorsAskedFor)
{
    open(64);
    EXPECT_EQ(stream.available(), 64u);
    EXPECT_EQ(stream.ComputeAvailableLastSector(), 63u);
    std::vector<uint8_t> buffer(4 * kSector);
    EXPECT_EQ(stream.ReadSector(buffer.data(), 4 * kSector, 60, 4, true), 4 * kSector);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(sectorMatches(buffer.data() + i * kSector, 60 + i));
    EXPECT_EQ(stream.ReadSector(buffer.data(), 4 * kSector, 10, 0, false), 0u);
}

TEST_F(SectorStreamTest, RefusesBadRequests)
{
    std::vector<uint8_t> buffer(8 * kSector);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, 0, 1, false); }), LkError::NotReady);

    open(64);
    struct Case {
        uint32_t bytes;
        uint64_t lba;
        uint32_t count;
        uint32_t code;
    };
    const Case cases[] = {
        {kSector, 64, 1, LkError::InvalidData},          // first sector past the end
        {2 * kSector, 63, 2, LkError::InvalidData},      // runs past the end
        {kSector, UINT64_MAX, 1, LkError::InvalidData},  // no wrap of lba + count
        {kSector - 1, 0, 1, LkError::InvalidParameter},  // buffer too small
        {kSector, 63, 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), c.bytes, c.lba, c.count, true); }), c.code)
            << "lba " << c.lba << " count " << c.count;
}

TEST_F(SectorStreamTest, MediumWithAnotherSectorSizeIsOpenButNotRead)
{
    open(16, 4096);
    EXPECT_EQ(stream.getNumberOfBytesPerSector(), 4096u);
    EXPECT_EQ(stream.getDefaultNumberOfBytesPerSector(), 512u);
    std::vector<uint8_t> buffer(4096);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), 4096, 0, 1, false); }), LkError::InvalidData);
}

TEST_F(SectorStreamTest, TolerantReadZeroesOnlyTheBadSector)
{
    auto device = open(32);
    device->failSector(5, LkError::InvalidFunction);
    std::vector<uint8_t> buffer(8 * kSector, 0xAA);

    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), 8 * kSector, 2, 8, false); }), LkError::InvalidFunction);

    EXPECT_EQ(stream.ReadSector(buffer.data(), 8 * kSector, 2, 8, true), 8 * kSector);
    for (uint64_t lba = 2; lba < 10; ++lba) {
        const uint8_t* sector = buffer.data() + (lba - 2) * kSector;
        if (lba == 5)
            EXPECT_TRUE(std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; }));
        else
            EXPECT_TRUE(sectorMatches(sector, lba)) << lba;
    }
    EXPECT_EQ(stream.readDefect(buffer.data(), 8 * kSector, 2, 8), 7 * kSector);
}

TEST_F(SectorStreamTest, CountsTheBytesTakenFromTheMedium)
{
    auto device = open(32);
    device->failSector(5, LkError::InvalidFunction);
    device->shortReadAt(30);
    std::vector<uint8_t> buffer(8 * kSector);
    const uint64_t before = stream.bytesRead();
    stream.ReadSector(buffer.data(), 8 * kSector, 10, 8, false);
    EXPECT_EQ(stream.bytesRead() - before, 8 * kSector);
    // A failed run read retried sector by sector: only the sectors that came.
    stream.ReadSector(buffer.data(), 8 * kSector, 2, 8, true);
    EXPECT_EQ(stream.bytesRead() - before, 15 * kSector);
    stream.readDefect(buffer.data(), 4 * kSector, 4, 4);
    EXPECT_EQ(stream.bytesRead() - before, 18 * kSector);
    // A read that comes back short failed: none of its bytes count.
    EXPECT_THROW(stream.ReadSector(buffer.data(), 2 * kSector, 29, 2, false), LkIOException);
    EXPECT_EQ(stream.bytesRead() - before, 18 * kSector);
}

TEST_F(SectorStreamTest, ObserverSeesEveryRunTakenFromTheMediumUntilRemoved)
{
    auto device = open(32);
    device->failSector(5, LkError::InvalidFunction);
    device->shortReadAt(30);
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    bool dataMatches = true;
    stream.setReadObserver([&](uint64_t lba, const uint8_t* data, uint32_t sectors) {
        runs.emplace_back(lba, sectors);
        for (uint32_t i = 0; i < sectors; ++i)
            if (lba + i != 5 && lba + i != 30 && !sectorMatches(data + size_t{i} * kSector, lba + i))
                dataMatches = false;
    });
    std::vector<uint8_t> buffer(8 * kSector);
    stream.ReadSector(buffer.data(), 8 * kSector, 10, 8, false);
    stream.ReadSector(buffer.data(), 8 * kSector, 2, 8, true);  // retried sector by sector
    stream.readDefect(buffer.data(), 2 * kSector, 4, 2);
    EXPECT_THROW(stream.ReadSector(buffer.data(), 2 * kSector, 29, 2, false), LkIOException);  // came back short
    stream.ReadSector(buffer.data(), 2 * kSector, 29, 2, true);                                // sector 30 zero-filled
    EXPECT_THROW(stream.ReadSector(buffer.data(), 8 * kSector, 2, 8, false), LkIOException);
    stream.setReadObserver(nullptr);
    stream.ReadSector(buffer.data(), kSector, 0, 1, false);
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{10, 8}, {2, 8}, {4, 2}, {29, 2}};
    EXPECT_EQ(runs, expected);
    EXPECT_TRUE(dataMatches);
}

// Kept sectors are taken instead of the medium's (they are kept inverted here,
// so that each sector shows where it came from), the rest is read around
// them, and only the medium's bytes are counted; nothing is taken while an
// observer must see every sector, while writes are enabled, or from another
// medium than the one they were kept for.
TEST_F(SectorStreamTest, KeptSectorsAreTakenInsteadOfTheMedium)
{
    auto device = open(32);
    ScratchDir folder;
    auto kept = std::make_shared<KeptCardData>(folder.path().string(), "KEPT.BIN", kSector, 1 << 20);
    for (const auto& [first, count] : std::vector<std::pair<uint64_t, uint32_t>>{{4, 4}, {12, 2}})
        kept->keep(first, count, invertedSectors(first, count).data());
    stream.setKeptSectors({{kept, 0, 1}});

    for (const SourceCase& c : std::vector<SourceCase>{{4, 4, "KKKK"},
                                                       {5, 2, "KK"},
                                                       {2, 8, "MMKKKKMM"},
                                                       {6, 8, "KKMMMMKK"},
                                                       {3, 12, "MKKKKMMMMKKM"},
                                                       {20, 4, "MMMM"}})
        expectSources(c);

    // An observer sees every sector: while one is installed, all come from
    // the medium.
    stream.setReadObserver([](uint64_t, const uint8_t*, uint32_t) {});
    expectSources({4, 4, "MMMM"});
    stream.setReadObserver(nullptr);
    // Writes may change the card under what was kept.
    stream.setWriteEnabled(true);
    expectSources({4, 4, "MMMM"});
    stream.setWriteEnabled(false);
    expectSources({4, 4, "KKKK"});
    // Another medium: what was kept of the first is never taken for it.
    open(32);
    expectSources({4, 4, "MMMM"});
}

// Clusters kept by the FAT analysis are handed out as sectors beside sectors
// kept one by one: a read may begin or end inside a kept cluster and pass
// from one source to the other; cluster 2 may lie less than two clusters
// into the card.
TEST_F(SectorStreamTest, KeptClustersAreTakenSectorBySectorBesideKeptSectors)
{
    constexpr uint32_t kClusterSectors = 4;
    struct Layout {
        const char* what;
        uint64_t cluster2Lba;
        std::vector<uint64_t> keptClusters;
        std::vector<SourceCase> reads;
    };
    const Layout layouts[] = {
        {"cluster 2 at sector 16",
         16,
         {3, 4, 7},
         {{21, 2, "KK"},
          {18, 12, "MMKKKKKKKKMM"},
          {3, 6, "MKKKKM"},
          {35, 6, "MKKKKM"},
          {6, 16, "KKMMMMMMMMMMMMKK"},
          {7, 40, "KMMMMMMMMMMMMKKKKKKKKMMMMMMMMKKKKMMMMMMM"}}},
        {"cluster 2 at sector 2", 2, {2, 3}, {{0, 12, "MMKKKKKKKKMM"}, {5, 2, "KK"}}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        open(48);
        ScratchDir folder;
        // Sectors 4 to 7 kept one by one (in the second layout, inside kept
        // clusters: either source may give them).
        auto sectors = std::make_shared<KeptCardData>(folder.path().string(), "SECTORS.BIN", kSector, 1 << 20);
        sectors->keep(4, 4, invertedSectors(4, 4).data());
        auto clusters =
            std::make_shared<KeptCardData>(folder.path().string(), "CLUSTERS.BIN", kClusterSectors * kSector, 1 << 20);
        for (const uint64_t cluster : layout.keptClusters) {
            const uint64_t lba = layout.cluster2Lba + (cluster - 2) * kClusterSectors;
            clusters->keep(cluster, 1, invertedSectors(lba, kClusterSectors).data());
        }
        const int64_t unitZero = static_cast<int64_t>(layout.cluster2Lba) - 2 * int64_t{kClusterSectors};
        stream.setKeptSectors({{sectors, 0, 1}, {clusters, unitZero, kClusterSectors}});
        for (const SourceCase& c : layout.reads) expectSources(c);
        // Units of another size than the sectors named are never taken.
        stream.setKeptSectors({{clusters, unitZero, 2 * kClusterSectors}});
        expectSources({layout.cluster2Lba + 4, 4, "MMMM"});
        stream.setKeptSectors({});
    }
}

TEST_F(SectorStreamTest, MediumGoneIsNeverMaskedAsZeros)
{
    for (uint32_t code : {LkError::NotReady, LkError::FileNotFound}) {
        auto device = open(32);
        device->failSector(3, code);
        std::vector<uint8_t> buffer(4 * kSector);
        EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), 4 * kSector, 0, 4, true); }), code);
        EXPECT_EQ(codeOf([&] { stream.readDefect(buffer.data(), 4 * kSector, 0, 4); }), code);
    }
}

// A read whose failure costs only itself: every failure but a medium that is
// gone comes back as false, that one as its code.
TEST_F(SectorStreamTest, TryReadRaisesOnlyMediumGone)
{
    struct Case {
        uint32_t code;
        bool tolerant;
        bool read;    // what tryReadSector returns when it returns
        bool raised;  // it raises the device's code instead
    };
    const Case cases[] = {
        {LkError::InvalidFunction, false, false, false}, {LkError::InvalidFunction, true, true, false},
        {LkError::AccessDenied, false, false, false},    {LkError::NotReady, false, false, true},
        {LkError::NotReady, true, false, true},          {LkError::FileNotFound, false, false, true},
    };
    for (const Case& c : cases) {
        auto device = open(32);
        device->failSector(3, c.code);
        std::vector<uint8_t> buffer(4 * kSector);
        bool read = false;
        EXPECT_EQ(codeOf([&] { read = stream.tryReadSector(buffer.data(), 4 * kSector, 0, 4, c.tolerant); }),
                  c.raised ? c.code : 0u)
            << c.code;
        EXPECT_EQ(read, c.read) << c.code << " " << c.tolerant;
    }
    std::vector<uint8_t> buffer(kSector);
    EXPECT_FALSE(stream.tryReadSector(buffer.data(), kSector, 32, 1, true));  // past the end (code 13)
    EXPECT_TRUE(stream.tryReadSector(buffer.data(), kSector, 31, 1, false));
    EXPECT_TRUE(sectorMatches(buffer.data(), 31));
}

// A read the medium answers short failed, as a card that fails the sectors
// it did not give: an image cut under the rescue (at the read's first
// sector, inside it, inside a sector, before its last sector) gives no
// zeros that pass for data. A tolerant read zero-fills and counts the
// sectors past the cut and remembers them as unreadable; a strict one fails
// with code 1; neither counts a byte of the short read.
TEST_F(SectorStreamTest, ShortReadFailsAsACardThatFailsThoseSectors)
{
    constexpr uint64_t kFirst = 64;
    constexpr uint32_t kCount = 16;
    struct Case {
        const char* what;
        uint64_t cutAt;       // bytes from the read's first sector
        uint32_t unreadable;  // sectors of the read past the cut
    };
    const Case cases[] = {
        {"cut at the read's first sector", 0, kCount},
        {"cut in the middle", 5 * kSector, kCount - 5},
        {"cut inside a sector", 5 * kSector + 100, kCount - 5},
        {"cut before the last sector", (kCount - 1) * kSector, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(256);
        device->shrinkTo(kFirst * kSector + c.cutAt);
        std::vector<uint8_t> buffer(kCount * kSector, 0xAA);
        const uint64_t bytesBefore = stream.bytesRead();
        EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kCount * kSector, kFirst, kCount, false); }),
                  LkError::InvalidFunction);
        EXPECT_EQ(stream.bytesRead(), bytesBefore);

        const LkSectorStream::ZeroFillCount zeros(stream);
        ASSERT_EQ(stream.ReadSector(buffer.data(), kCount * kSector, kFirst, kCount, true), kCount * kSector);
        EXPECT_EQ(zeros.sectors(), c.unreadable);
        const uint32_t readable = kCount - c.unreadable;
        EXPECT_EQ(stream.bytesRead() - bytesBefore, readable * kSector);
        for (uint32_t i = 0; i < kCount; ++i) {
            const uint8_t* sector = buffer.data() + size_t{i} * kSector;
            if (i < readable)
                EXPECT_TRUE(sectorMatches(sector, kFirst + i)) << i;
            else
                EXPECT_TRUE(std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; })) << i;
        }
        const std::vector<std::pair<uint64_t, uint64_t>> expected = {{kFirst + readable, kFirst + kCount}};
        EXPECT_EQ(stream.unreadableSectors(0, 256), expected);
    }

    // A read of no sectors asks the medium nothing, short or not.
    auto device = open(256);
    device->shrinkTo(0);
    std::vector<uint8_t> buffer(kSector, 0xAA);
    const LkSectorStream::ZeroFillCount zeros(stream);
    EXPECT_EQ(stream.ReadSector(buffer.data(), kSector, 0, 0, true), 0u);
    EXPECT_EQ(stream.ReadSector(buffer.data(), kSector, 0, 0, false), 0u);
    EXPECT_EQ(device->readCount(), 0u);
    EXPECT_EQ(zeros.sectors(), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(kSector, 0xAA));
}

TEST_F(SectorStreamTest, RemovalReachesTheCaller)
{
    auto device = open(32);
    std::vector<uint8_t> buffer(4 * kSector);
    device->removeAfterReads(device->readCount() + 2);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, 0, 1, false); }), 0u);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, 1, 1, false); }), 0u);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, 2, 1, true); }), LkError::NotReady);
}

TEST_F(SectorStreamTest, WritesOnlyWhileEnabled)
{
    auto device = open(16);
    const std::vector<uint8_t> zeros(2 * kSector, 0);
    EXPECT_EQ(codeOf([&] { stream.WriteSector(zeros.data(), 2 * kSector, 4, 2, nullptr); }), LkError::AccessDenied);
    EXPECT_EQ(device->writeCount(), 0u);

    stream.setWriteEnabled(true);
    EXPECT_EQ(stream.WriteSector(zeros.data(), 2 * kSector, 4, 2, nullptr), 2 * kSector);
    EXPECT_EQ(codeOf([&] { stream.WriteSector(zeros.data(), 2 * kSector, 15, 2, nullptr); }), LkError::InvalidData);
    const std::vector<uint8_t>& image = device->image();
    EXPECT_TRUE(
        std::all_of(image.begin() + 4 * kSector, image.begin() + 6 * kSector, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(sectorMatches(image.data() + 3 * kSector, 3));
    EXPECT_TRUE(sectorMatches(image.data() + 6 * kSector, 6));
}

TEST_F(SectorStreamTest, OpeningTheOpenDriveAgainKeepsIt)
{
    auto device = open(16);
    device->failSector(3, LkError::InvalidFunction);
    std::vector<uint8_t> buffer(4 * kSector);
    ASSERT_EQ(stream.ReadSector(buffer.data(), 4 * kSector, 0, 4, true), 4 * kSector);  // finds sector 3 unreadable
    const uint64_t reads = device->readCount();
    stream.OpenDrive("memory:test");  // no such path: the open device is kept, with what was found on it
    EXPECT_EQ(stream.available(), 16u);
    EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, 3, 1, false); }), LkError::InvalidFunction);
    ASSERT_EQ(stream.ReadSector(buffer.data(), kSector, 4, 1, false), kSector);
    EXPECT_TRUE(sectorMatches(buffer.data(), 4));
    EXPECT_EQ(device->readCount(), reads + 1);
}

// Two cards open at once (two rescues, a tool beside the wizard) share
// nothing: each reads its own medium, counts its own bytes, and keeps its
// own observer, kept sectors, write permission and unreadable areas.
TEST_F(SectorStreamTest, CardsOpenSideBySideShareNothing)
{
    auto first = open(32);
    std::vector<uint8_t> otherImage = patternImage(32);
    for (uint8_t& byte : otherImage) byte ^= 0x55;
    auto second = std::make_shared<FaultSectorDevice>(otherImage);
    LkSectorStream other;
    other.OpenDevice(second, "memory:test");  // the same name, another medium
    first->failSector(6, LkError::InvalidFunction);

    ScratchDir folder;
    auto kept = std::make_shared<KeptCardData>(folder.path().string(), "KEPT.BIN", kSector, 1 << 20);
    kept->keep(8, 2, invertedSectors(8, 2).data());
    stream.setKeptSectors({{kept, 0, 1}});
    uint32_t observed = 0;
    stream.setReadObserver([&](uint64_t, const uint8_t*, uint32_t sectors) { observed += sectors; });
    stream.setWriteEnabled(true);

    std::vector<uint8_t> buffer(4 * kSector);
    ASSERT_EQ(stream.ReadSector(buffer.data(), 4 * kSector, 4, 4, true), 4 * kSector);  // sector 6 unreadable
    const uint32_t seen = observed;
    EXPECT_GT(seen, 0u);
    const uint64_t firstRead = stream.bytesRead();

    // The other card: its own bytes, all from its medium, none of the first
    // card's unreadable areas, its observer absent, writes refused.
    ASSERT_EQ(other.ReadSector(buffer.data(), 4 * kSector, 6, 4, false), 4 * kSector);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_TRUE(std::equal(buffer.begin() + i * kSector, buffer.begin() + (i + 1) * kSector,
                               otherImage.begin() + (6 + i) * kSector))
            << "sector " << 6 + i;
    EXPECT_EQ(observed, seen);
    EXPECT_EQ(other.bytesRead(), 4 * kSector);
    EXPECT_EQ(stream.bytesRead(), firstRead);
    const std::vector<uint8_t> zeros(kSector, 0);
    EXPECT_EQ(codeOf([&] { other.WriteSector(zeros.data(), kSector, 0, 1, nullptr); }), LkError::AccessDenied);
    EXPECT_EQ(second->writeCount(), 0u);

    // Closing one leaves the other open.
    stream.CloseDrive();
    EXPECT_EQ(other.IsOpen(), 1);
    EXPECT_EQ(other.ReadSector(buffer.data(), kSector, 0, 1, false), kSector);
}

// Two cards read on one thread: each copy's count holds the sectors its own
// card zero-filled, whichever card the thread reads in between, and a count
// made inside another counts only what is read while it lives.
TEST_F(SectorStreamTest, ZeroFillCountsBelongToTheirCardOnOneThread)
{
    auto first = open(64);
    first->failSectors(10, 3, LkError::InvalidFunction);
    auto secondDevice = std::make_shared<FaultSectorDevice>(patternImage(64));
    secondDevice->failSector(40, LkError::InvalidFunction);
    LkSectorStream second;
    second.OpenDevice(secondDevice, "memory:second");
    std::vector<uint8_t> buffer(16 * kSector);

    const LkSectorStream::ZeroFillCount firstCopy(stream);
    const LkSectorStream::ZeroFillCount secondCopy(second);
    ASSERT_EQ(stream.ReadSector(buffer.data(), 16 * kSector, 0, 16, true), 16 * kSector);
    ASSERT_EQ(second.ReadSector(buffer.data(), 16 * kSector, 32, 16, true), 16 * kSector);
    {
        const LkSectorStream::ZeroFillCount inner(second);
        EXPECT_EQ(second.readDefect(buffer.data(), 4 * kSector, 38, 4), 3 * kSector);
        ASSERT_EQ(stream.ReadSector(buffer.data(), 4 * kSector, 9, 4, true), 4 * kSector);
        EXPECT_EQ(inner.sectors(), 1u);
    }
    EXPECT_EQ(firstCopy.sectors(), 3u + 3u);
    EXPECT_EQ(secondCopy.sectors(), 1u + 1u);
}

TEST_F(SectorStreamTest, SearchFindsTheLastReadableSector)
{
    for (uint64_t firstBad : {999ull, 998ull, 700ull, 1ull}) {
        auto device = open(1000);
        for (uint64_t lba = firstBad; lba < 1000; ++lba) device->failSector(lba, LkError::InvalidFunction);
        EXPECT_EQ(stream.SearchAvailableLastSector(), firstBad - 1) << firstBad;
    }
    auto device = open(1000);
    EXPECT_EQ(stream.SearchAvailableLastSector(), 999u);
    device->failSector(0, LkError::InvalidFunction);
    for (uint64_t lba = 1; lba < 1000; ++lba) device->failSector(lba, LkError::InvalidFunction);
    EXPECT_EQ(stream.SearchAvailableLastSector(), 0u);
}

// A failed run read is split down to the unreadable sectors only: each case
// gives the card's unreadable ranges inside one read of 512 sectors, the
// failed reads that finding them may cost (a failed read of a failing card
// can take long: three for an isolated bad sector, about the log of its
// length more for an area; halving took ten per bad sector) and the reads in
// all. Only those sectors are zeros, they are counted, and a second read of
// the run never asks the card for them again.
TEST_F(SectorStreamTest, FailedRunIsSplitDownToTheUnreadableAreasOnly)
{
    constexpr uint64_t kFirst = 1000;
    constexpr uint32_t kCount = 512;
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> bad;  // [first, end) from the run's start
        uint64_t maxFailedReads;
        uint64_t maxReads;
    };
    const Case cases[] = {
        {"first sector", {{0, 1}}, 3, 8},
        {"one sector inside", {{300, 301}}, 3, 36},
        {"last sector", {{511, 512}}, 3, 36},
        {"two sectors apart", {{17, 18}, {400, 401}}, 6, 72},
        {"an area of 2 sectors", {{250, 252}}, 5, 40},
        {"an area of 300 sectors", {{100, 400}}, 14, 44},
        {"an area to the run's end", {{200, 512}}, 14, 44},
        {"the whole run", {{0, 512}}, 14, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = open(4096);
        uint64_t unreadable = 0;
        for (const auto& [first, end] : c.bad) {
            device->failSectors(kFirst + first, end - first, LkError::InvalidFunction);
            unreadable += end - first;
        }
        std::vector<uint8_t> buffer(kCount * kSector, 0xAA);
        const uint64_t readsBefore = device->readCount();
        const LkSectorStream::ZeroFillCount zeros(stream);
        ASSERT_EQ(stream.ReadSector(buffer.data(), kCount * kSector, kFirst, kCount, true), kCount * kSector);
        const uint64_t failedReads = device->failedReadCount();
        EXPECT_LE(failedReads, c.maxFailedReads);
        EXPECT_LE(device->readCount() - readsBefore, c.maxReads);
        EXPECT_EQ(zeros.sectors(), unreadable);
        for (uint64_t i = 0; i < kCount; ++i) {
            const uint8_t* sector = buffer.data() + i * kSector;
            const bool bad = std::any_of(c.bad.begin(), c.bad.end(),
                                         [&](const auto& range) { return i >= range.first && i < range.second; });
            if (bad)
                EXPECT_TRUE(std::all_of(sector, sector + kSector, [](uint8_t b) { return b == 0; })) << i;
            else
                EXPECT_TRUE(sectorMatches(sector, kFirst + i)) << i;
        }
        std::vector<std::pair<uint64_t, uint64_t>> expected;
        for (const auto& [first, end] : c.bad) expected.emplace_back(kFirst + first, kFirst + end);
        EXPECT_EQ(stream.unreadableSectors(0, 4096), expected);

        // Again: the known areas are zeros without a failed read, and a read
        // without tolerance that touches one fails at once.
        const uint64_t readsAgain = device->readCount();
        std::vector<uint8_t> again(kCount * kSector, 0xAA);
        ASSERT_EQ(stream.ReadSector(again.data(), kCount * kSector, kFirst, kCount, true), kCount * kSector);
        EXPECT_EQ(again, buffer);
        EXPECT_LE(device->readCount() - readsAgain, 2 * c.bad.size() + 1);
        EXPECT_EQ(device->failedReadCount(), failedReads);
        const uint64_t readsBeforeStrict = device->readCount();
        const uint64_t firstBad = kFirst + c.bad.front().first;
        EXPECT_EQ(codeOf([&] { stream.ReadSector(again.data(), kSector, firstBad, 1, false); }),
                  LkError::InvalidFunction);
        EXPECT_EQ(device->readCount(), readsBeforeStrict);
    }
}

// What one medium was found to lack is never taken for another.
TEST_F(SectorStreamTest, UnreadableAreasBelongToTheMediumTheyWereFoundOn)
{
    auto device = open(64);
    device->failSector(10, LkError::InvalidFunction);
    std::vector<uint8_t> buffer(16 * kSector);
    stream.ReadSector(buffer.data(), 16 * kSector, 0, 16, true);
    EXPECT_FALSE(stream.unreadableSectors(0, 64).empty());
    open(64);
    EXPECT_TRUE(stream.unreadableSectors(0, 64).empty());
    ASSERT_EQ(stream.ReadSector(buffer.data(), 16 * kSector, 0, 16, false), 16 * kSector);
    EXPECT_TRUE(sectorMatches(buffer.data() + 10 * kSector, 10));
}

// A card that gives nothing any more ends the reading with code 30 after a
// bounded number of reads, however it is read: in large runs, a sector at a
// time, or without tolerance; every later read that fails again raises 30 at
// its first failure. A bad area smaller than the limit, followed by data,
// never does.
TEST_F(SectorStreamTest, CardThatGivesNothingEndsTheReadingAfterBoundedReads)
{
    constexpr uint64_t kCardSectors = 64ull << 11;  // 64 MiB
    struct Case {
        const char* what;
        uint32_t runSectors;
        bool tolerant;
    };
    const Case cases[] = {{"runs of 256 KiB", 512, true},
                          {"runs of 64 KiB", 128, true},
                          {"single sectors", 1, true},
                          {"without tolerance", 128, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto device = std::make_shared<FaultSectorDevice>(std::vector<uint8_t>(kCardSectors * kSector));
        stream.OpenDevice(device, "memory:nothing");
        // The first MiB reads, then nothing.
        std::vector<uint8_t> buffer(size_t{c.runSectors} * kSector);
        uint64_t lba = 0;
        for (; lba < 2048; lba += c.runSectors)
            stream.ReadSector(buffer.data(), c.runSectors * kSector, lba, c.runSectors, c.tolerant);
        device->failAfterReads(device->readCount(), LkError::InvalidFunction);
        const uint64_t readsBefore = device->readCount();
        // Without tolerance each read fails on its own (code 1) until then.
        const uint32_t failedRead = c.tolerant ? 0 : LkError::InvalidFunction;
        uint32_t code = failedRead;
        for (; lba + c.runSectors <= kCardSectors && code == failedRead; lba += c.runSectors)
            code = codeOf(
                [&] { stream.ReadSector(buffer.data(), c.runSectors * kSector, lba, c.runSectors, c.tolerant); });
        EXPECT_EQ(code, LkError::CardGivesNothing);
        EXPECT_LE(lba, 2048 + (16ull << 11) + c.runSectors);  // at most 16 MiB past the last data
        EXPECT_LE(device->readCount() - readsBefore, 4096u);
        const uint64_t readsAfter = device->readCount();
        EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, kCardSectors - 1, 1, true); }),
                  LkError::CardGivesNothing);
        EXPECT_EQ(codeOf([&] { stream.ReadSector(buffer.data(), kSector, kCardSectors - 2, 1, false); }),
                  LkError::CardGivesNothing);
        EXPECT_EQ(device->readCount() - readsAfter, 2u);
    }

    // 8 MiB unreadable, then data again: read through without an error.
    auto device = std::make_shared<FaultSectorDevice>(std::vector<uint8_t>(kCardSectors * kSector));
    stream.OpenDevice(device, "memory:bad-area");
    device->failSectors(4096, 8ull << 11, LkError::InvalidFunction);
    std::vector<uint8_t> buffer(512 * kSector);
    const LkSectorStream::ZeroFillCount zeros(stream);
    for (uint64_t lba = 0; lba < kCardSectors; lba += 512)
        ASSERT_EQ(stream.ReadSector(buffer.data(), 512 * kSector, lba, 512, true), 512 * kSector) << lba;
    EXPECT_EQ(zeros.sectors(), 8ull << 11);
    EXPECT_LE(device->readCount(), kCardSectors / 512 + 4 * 16 + 24);
}
