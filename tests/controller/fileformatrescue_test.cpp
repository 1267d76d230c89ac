// The signature engine: plug-in loading, the sector scan and carving on
// cards without a file system and on FAT cards, the check of FAT finds, its
// worker, cancel, and what it makes of faulty plug-in answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lksprestore/archivefilecontrol.h"
#include "lkspfatrescue/fatrescue.h"
#include "lkspfatrescue/fattableinfo.h"
#include "lkspsignature/fileformatrescue.h"
#include "lkspcontroller/fileformatrescuethread.h"
#include "liarformat.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcommon/lkspworker.h"
#include "observedsectors.h"
#include "runcommand.h"
#include "scratchdir.h"
#include "sha256.h"
#include "signaturecard.h"
#include "lkspavchd/spacebitmap.h"
#include "testcard.h"
#include "testformat.h"

namespace {
namespace fs = std::filesystem;

constexpr const char* kDrive = "memory:signature-card";

// `frames` pictures of a lavfi source, written by ffmpeg with its defaults
// for the file name's format, as the file's bytes.
std::vector<uint8_t> ffmpegFile(const ScratchDir& scratch, const std::string& name, const std::string& source,
                                int frames = 1)
{
    const std::string path = scratch.file(name);
    std::string errors;
    const CommandResult made = runCommand({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", source,
                                           "-frames:v", std::to_string(frames), "-threads", "1", path},
                                          &errors);
    if (made.status != 0) throw std::runtime_error("ffmpeg failed: " + errors);
    return FaultSectorDevice::loadImage(path);
}

std::vector<uint8_t> ffmpegPicture(const ScratchDir& scratch, const std::string& name, const std::string& source)
{
    return ffmpegFile(scratch, name, source);
}

// A find of the FAT analysis along `clusters`, as the engine gets it to check.
ArchiveFileInfoPtr fatFind(uint32_t foundState, const ClusterList& clusters, uint64_t size = 0, FindNames names = {""})
{
    return std::make_shared<ARCHIVE_FILE_INFO>(names, size, foundState, ClusterPlace{clusters.front(), 0, 0},
                                               std::make_shared<ClusterList>(clusters));
}

class SignatureEngineTest : public ::testing::Test {
protected:
    fs::path archiveFolder() const { return scratch_.path(); }
    fs::path archivePath() const { return scratch_.path() / "FILE0001.BIN"; }

    std::unique_ptr<FileFormatRescue> engineWith(const std::vector<std::pair<std::string, std::string>>& plugins,
                                                 const std::string& folderName = "plugin")
    {
        const PluginFolder folder(scratch_.path() / folderName, plugins);
        auto engine = std::make_unique<FileFormatRescue>(folder.path());
        prepareEngine(*engine, card_, archiveFolder(), kDrive);
        return engine;
    }

    // The sha256 of every find the real plug-ins beside the program carve
    // into the archive from the test's card.
    std::vector<std::string> carvedByThePlugins()
    {
        FileFormatRescue engine(LKSP_PLUGIN_DIR);
        EXPECT_GE(engine.getPluginVector().size(), 2u);
        prepareEngine(engine, card_, archiveFolder(), kDrive);
        engine.execute();
        std::vector<std::string> found;
        for (const auto& record : recordsOf(engine.getArchiveFileVector()))
            if (record.kind() == RESTORE_ARCHIVE_FILE)
                found.push_back(sha256Hex(archivedBytes(archiveFolder(), record)));
        return found;
    }

    ScratchDir scratch_;
    // The card the test opens its images on and the engines read.
    std::shared_ptr<LkSectorStream> card_ = std::make_shared<LkSectorStream>();
};

// ---------------------------------------------------------------- loading

TEST_F(SignatureEngineTest, LoadsPluginsInNameOrderAndSkipsPathsThatWouldBeCut)
{
    // The long name makes a path of 260 characters or more.
    const std::string longName = std::string(260, 'x').substr(0, 250) + ".so";
    auto engine = engineWith({{"b_test.so", "testformat.so"},
                              {"a_liar.so", "liar.so"},
                              {longName, "testformat.so"},
                              {"c_null.so", "nullinstance.so"}});
    const auto& plugins = engine->getPluginVector();
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(fs::path(plugins[0]->path).filename(), "a_liar.so");
    EXPECT_EQ(fs::path(plugins[1]->path).filename(), "b_test.so");
    for (const auto& plugin : plugins) {
        EXPECT_LT(plugin->path.size(), FileFormatRescue::kMaxPathLength);
        EXPECT_FALSE(plugin->version.empty());
    }
}

TEST_F(SignatureEngineTest, WithoutPluginsExecuteOnlyClearsPreparing)
{
    for (const char* folder : {"missing", "empty"}) {
        SCOPED_TRACE(folder);
        if (std::string(folder) == "empty") fs::create_directory(scratch_.path() / folder);
        FileFormatRescue engine(scratch_.path() / folder);
        EXPECT_EQ(engine.getPreparing(), 1);
        prepareEngine(engine, card_, archiveFolder(), kDrive);
        RawCard(256).place(10, testFormatFile(100)).open(*card_);
        const ArchiveFileInfoPtr find = fatFind(FOUND_FAT_LOST_CHAIN, {2});
        engine.setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{find}));
        engine.execute();
        EXPECT_EQ(engine.getPreparing(), 0);
        EXPECT_EQ(find->howFound(), FOUND_FAT_LOST_CHAIN);
        EXPECT_FALSE(fs::exists(archivePath()));
        EXPECT_EQ(engine.getArchiveFileVector(), nullptr);
    }
}

// ------------------------------------------------- cards without file system

TEST_F(SignatureEngineTest, CarvesFilesFromARawCardInLargeReads)
{
    const std::vector<uint8_t> plain = testFormatFile(70000);
    const std::vector<uint8_t> scrambled = testFormatFile(3000, TestFormat::kScrambled);
    RawCard card(8192);
    card.place(100, plain).place(3000, scrambled);
    // A header in the card's very last sector is never examined.
    card.place(card.lastSector(), testFormatFile(10));
    const auto device = card.open(*card_);

    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    // Without a file system (no skip table) FAT finds are not examined.
    const ArchiveFileInfoPtr find = fatFind(FOUND_FAT_LOST_CHAIN, {2});
    engine->setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{find}));
    engine->execute();
    EXPECT_EQ(find->howFound(), FOUND_FAT_LOST_CHAIN);

    const auto& hits = engine->getHeaderList();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].lba, 100u);
    EXPECT_EQ(hits[1].lba, 3000u);
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 2u);

    EXPECT_EQ(records[0].kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_EQ(records[0].howFound(), FOUND_BY_SIGNATURE);
    EXPECT_STREQ(records[0].shortName(), ".TFM");
    EXPECT_STREQ(records[0].archiveName(), "FILE0001.BIN");
    EXPECT_TRUE(records[0].isSettled());
    EXPECT_EQ(archivedBytes(archiveFolder(), records[0]), plain);

    EXPECT_EQ(records[1].howFound(), FOUND_SPECIAL_FORMAT);
    EXPECT_EQ(records[1].kind(), RESTORE_SPECIAL_FILE_FORMAT);
    const std::optional<PluginPlace> byPlugin = records[1].pluginPlace();
    ASSERT_TRUE(byPlugin);
    EXPECT_EQ(byPlugin->start, 3000u);
    EXPECT_FALSE(byPlugin->byClusters);
    EXPECT_NE(byPlugin->plugin, nullptr);
    EXPECT_EQ(records[1].size(), scrambled.size());
    EXPECT_EQ(engine->getRescueProgress(), 100u);

    // 4 MiB of card: a reader of one sector (or 64 KiB) per call would need
    // hundreds (or 64) reads; large runs need a handful besides the plug-in's own.
    EXPECT_LT(device->readCount(), 40u);
}

TEST_F(SignatureEngineTest, UnreadableSectorsDoNotEndTheRescue)
{
    const std::vector<uint8_t> file = testFormatFile(20000);
    RawCard card(4096);
    card.place(500, file);
    const auto device = card.open(*card_);
    device->failSector(10, 1);        // in the scan, outside any file
    device->failSector(500 + 20, 1);  // inside the file: its bytes become zeros
    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    engine->execute();

    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 1u);
    std::vector<uint8_t> expected = file;
    std::fill_n(expected.begin() + 20 * 512, 512, 0);
    EXPECT_EQ(archivedBytes(archiveFolder(), records[0]), expected);
    EXPECT_EQ(engine->getErrDetail().errorCode, 0u);
}

// A card removed during the scan, or no card handed to the engine at all,
// ends the rescue with code 21 (not ready).
TEST_F(SignatureEngineTest, ARemovedCardEndsTheRescueWithCode21)
{
    RawCard card(8192);
    card.place(6000, testFormatFile(100));
    const auto device = card.open(*card_);
    device->removeAfterReads(2);
    for (const bool handed : {true, false}) {
        SCOPED_TRACE(handed ? "removed" : "no card handed");
        auto engine = engineWith({{"testformat.so", "testformat.so"}}, handed ? "removed" : "none");
        if (!handed) engine->setCard(nullptr);
        try {
            engine->execute();
            ADD_FAILURE() << "no error";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), LkError::NotReady);
        }
        EXPECT_EQ(engine->getPreparing(), 0);
    }
}

// The archive limit: a file that would fill the archive exactly does not fit;
// with limit 0 (operator mode) the archive stays empty and finds point at the card.
TEST_F(SignatureEngineTest, FilesThatDoNotFitTheArchiveStayOnTheCard)
{
    const std::vector<uint8_t> first = testFormatFile(1000);
    const std::vector<uint8_t> second = testFormatFile(2000, 0, 9);
    struct Case {
        uint32_t limit;
        bool firstArchived;
        bool secondArchived;
    };
    const uint32_t both = static_cast<uint32_t>(first.size() + second.size());
    for (const Case c : {Case{both + 1, true, true}, Case{both, true, false}, Case{0, false, false}}) {
        SCOPED_TRACE(c.limit);
        RawCard card(2048);
        card.place(64, first).place(1024, second).open(*card_);
        auto engine = engineWith({{"testformat.so", "testformat.so"}});
        engine->setArchiveFileSize(c.limit);
        engine->execute();
        const auto records = recordsOf(engine->getArchiveFileVector());
        ASSERT_EQ(records.size(), 2u);
        const std::pair<bool, uint64_t> expected[] = {{c.firstArchived, 64}, {c.secondArchived, 1024}};
        for (size_t i = 0; i < 2; ++i) {
            if (expected[i].first) {
                EXPECT_EQ(records[i].kind(), RESTORE_ARCHIVE_FILE) << i;
            } else {
                EXPECT_EQ(records[i].kind(), RESTORE_SECTOR) << i;
                ASSERT_TRUE(records[i].sectorPlace()) << i;
                EXPECT_EQ(records[i].sectorPlace()->firstLba, expected[i].second) << i;
                EXPECT_STREQ(records[i].archiveName(), "") << i;
            }
        }
        ASSERT_TRUE(fs::exists(archivePath()));
        EXPECT_EQ(fs::file_size(archivePath()),
                  (c.firstArchived ? first.size() : 0) + (c.secondArchived ? second.size() : 0));
    }
}

// A picture may hold other pictures: the JPEG plug-in's search range runs to
// the end of the card; any other plug-in's stops before the next header.
TEST_F(SignatureEngineTest, OnlyTheJpegPluginSearchesPastTheNextHeader)
{
    const std::vector<uint8_t> inner = testFormatFile(1000, 0, 3);
    std::vector<uint8_t> outer = testFormatFile(150 * 512, 0, 5);
    std::copy(inner.begin(), inner.end(), outer.begin() + 100 * 512);  // a header 100 sectors in
    struct Case {
        const char* pluginName;
        std::vector<uint64_t> sizes;
    };
    for (const Case& c :
         {Case{"lksptest.so", {inner.size()}}, Case{"lkspjpeg_test.so", {outer.size(), inner.size()}}}) {
        SCOPED_TRACE(c.pluginName);
        RawCard(4096).place(200, outer).open(*card_);
        auto engine = engineWith({{c.pluginName, "testformat.so"}}, c.pluginName);
        engine->execute();
        std::vector<uint64_t> sizes;
        for (const auto& record : recordsOf(engine->getArchiveFileVector())) sizes.push_back(record.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

// The real plug-ins beside the program find real pictures on a card without
// file system and carve them byte for byte.
TEST_F(SignatureEngineTest, RealPluginsCarveRealPicturesFromARawCard)
{
    const std::vector<uint8_t> jpeg = ffmpegPicture(scratch_, "a.jpg", "testsrc=size=320x240");
    const std::vector<uint8_t> png = ffmpegPicture(scratch_, "b.png", "mandelbrot=size=160x120");
    RawCard card(8192);
    card.place(100, jpeg).place(2000, png).open(*card_);
    const std::vector<std::string> found = carvedByThePlugins();
    EXPECT_NE(std::find(found.begin(), found.end(), sha256Hex(jpeg)), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), sha256Hex(png)), found.end());
}

// Compressed video may hold, at a sector start, bytes another format's
// header check accepts. That hit must not cut the video short: the file is
// measured again up to the next hit of its own plug-in and carved whole (the
// inner hit is carved too, as before).
TEST_F(SignatureEngineTest, AFileWhoseDataHoldsAnotherFormatsHeaderIsCarvedWhole)
{
    const std::vector<uint8_t> png = ffmpegPicture(scratch_, "inner.png", "mandelbrot=size=160x120");
    std::vector<uint8_t> video = ffmpegFile(scratch_, "clip.mp4", "testsrc=size=320x240:rate=25", 50);
    const std::string mediaData = "mdat";
    const auto mdat = std::search(video.begin(), video.end(), mediaData.begin(), mediaData.end());
    ASSERT_NE(mdat, video.end());
    const size_t inner = (static_cast<size_t>(mdat - video.begin()) / 512 + 4) * 512;
    ASSERT_LT(inner + 512, video.size());
    std::copy(png.begin(), png.begin() + static_cast<long>(std::min<size_t>(512, png.size())),
              video.begin() + static_cast<long>(inner));

    RawCard card(8192);
    card.place(100, video).open(*card_);
    const std::vector<std::string> found = carvedByThePlugins();
    EXPECT_NE(std::find(found.begin(), found.end(), sha256Hex(video)), found.end());
}

TEST_F(SignatureEngineTest, TheFirstPluginThatKnowsASectorWinsIt)
{
    RawCard(1024).place(40, testFormatFile(100)).open(*card_);
    auto engine = engineWith({{"b.so", "testformat.so"}, {"a.so", "testformat.so"}});
    engine->execute();
    ASSERT_EQ(engine->getHeaderList().size(), 1u);
    EXPECT_EQ(engine->getHeaderList()[0].pluginIndex, 0u);
    EXPECT_EQ(recordsOf(engine->getArchiveFileVector()).size(), 1u);
}

// A plug-in that places a file past the card's end or leaves its extension
// unterminated: the find is cut to the card, nothing is read past it, and
// the name stays within the extension's four bytes; the last sector a find
// the plug-in rebuilds is handed back is cut to the card too. A find that
// starts past the card is dropped. The last hit's search ends at the card's
// last sector - 1.
TEST_F(SignatureEngineTest, FindsOfAFaultyPluginAreCutToTheCard)
{
    RawCard card(1024);
    LiarFormat::Claim pastEnd;
    pastEnd.fileSize = 1ull << 40;
    std::memcpy(pastEnd.extension, "ABCD", 4);
    pastEnd.flags = LiarFormat::kEndPastCard;
    LiarFormat::Claim rebuiltPastEnd;
    rebuiltPastEnd.fileSize = 100;
    std::memcpy(rebuiltPastEnd.extension, "RB\0", 4);
    rebuiltPastEnd.flags = LiarFormat::kEndPastCard | LiarFormat::kRestoreByPlugin;
    LiarFormat::Claim offsetPastEnd;
    offsetPastEnd.fileSize = 10;
    std::memcpy(offsetPastEnd.extension, "XY\0", 4);
    offsetPastEnd.byteOffset = 1ull << 30;
    LiarFormat::Claim honest;
    honest.fileSize = 700;
    std::memcpy(honest.extension, "OK\0", 4);
    honest.flags = LiarFormat::kRestoreByPlugin;
    card.place(500, LiarFormat::makeSector(pastEnd))
        .place(700, LiarFormat::makeSector(rebuiltPastEnd))
        .place(900, LiarFormat::makeSector(offsetPastEnd))
        .place(1010, LiarFormat::makeSector(honest));
    card.open(*card_);
    auto engine = engineWith({{"liar.so", "liar.so"}});
    engine->execute();

    EXPECT_EQ(engine->getErrDetail().errorCode, 0u);
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[0].shortName(), ".ABCD");
    EXPECT_EQ(records[0].size(), (card.lastSector() - 500 + 1) * 512);
    EXPECT_EQ(records[0].kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_EQ(archivedBytes(archiveFolder(), records[0]),
              std::vector<uint8_t>(card.image().begin() + 500 * 512, card.image().end()));
    EXPECT_STREQ(records[1].shortName(), ".RB");
    ASSERT_TRUE(records[1].pluginPlace());
    EXPECT_EQ(records[1].pluginPlace()->lastLba, card.lastSector());
    EXPECT_STREQ(records[2].shortName(), ".OK");
    ASSERT_TRUE(records[2].pluginPlace());
    EXPECT_EQ(records[2].pluginPlace()->lastLba, card.lastSector() - 1);
}

// ------------------------------------------------------------ FAT cards

// A FAT16 card with 2 KiB clusters, analysed by the FAT rescue; the engine
// gets a copy of its skip table as the controller hands it over.
class SignatureFatCardTest : public SignatureEngineTest {
protected:
    static constexpr uint32_t kSectorsPerCluster = 4;
    static constexpr uint32_t kClusterBytes = kSectorsPerCluster * 512;

    void build(CardSpec spec)
    {
        spec.fatType = 16;
        spec.sizeBytes = 32u << 20;
        spec.sectorsPerCluster = kSectorsPerCluster;
        manifest_ = buildTestCard(spec, scratch_.file("card.img"));
        image_ = FaultSectorDevice::loadImage(manifest_.image);
    }

    void writeCluster(uint32_t cluster, const std::vector<uint8_t>& bytes, size_t from)
    {
        const size_t length = std::min<size_t>(kClusterBytes, bytes.size() - from);
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), length,
                    image_.begin() + static_cast<std::ptrdiff_t>(manifest_.geometry.clusterLba(cluster) * 512));
    }

    // Opens the card and runs the FAT analysis; returns the rescue's copy of its skip table.
    std::shared_ptr<FATTableInfo> openAndAnalyse()
    {
        device_ = std::make_shared<FaultSectorDevice>(image_);
        card_->OpenDevice(device_, kDrive);
        fatRescue_ = std::make_shared<FATRescue>(card_, kDrive, (archiveFolder().string() + "/").c_str());
        fatRescue_->analyzeRescueLevel();
        EXPECT_NE(fatRescue_->getSkipFATTableInfo(), nullptr);
        return freshTable();
    }

    // Another copy of the analysed skip table, for one more run.
    std::shared_ptr<FATTableInfo> freshTable() const
    {
        return std::make_shared<FATTableInfo>(*fatRescue_->getSkipFATTableInfo());
    }

    CardManifest manifest_;
    std::vector<uint8_t> image_;
    std::shared_ptr<FaultSectorDevice> device_;
    std::shared_ptr<FATRescue> fatRescue_;
};

// Carving along free clusters: a claimed cluster inside a file's range is
// jumped over; a file only its plug-in can rebuild keeps its chain.
TEST_F(SignatureFatCardTest, CarvesChainsAroundClaimedClusters)
{
    build(CardSpec().writeFile("KEEP.BIN", 4000));
    const uint32_t x = 600;
    const std::vector<uint8_t> file = testFormatFile(5000);  // three clusters
    writeCluster(x, file, 0);
    writeCluster(x + 2, file, kClusterBytes);
    writeCluster(x + 3, file, 2 * kClusterBytes);
    const std::vector<uint8_t> scrambled = testFormatFile(1000, TestFormat::kScrambled);
    writeCluster(900, scrambled, 0);
    openAndAnalyse();

    // With the default limit the file is archived; with limit 0 (operator
    // mode) it stays on the card as a cluster record.
    for (const uint32_t limit : {FileFormatRescue::kDefaultArchiveLimit, 0u}) {
        SCOPED_TRACE(limit);
        auto table = freshTable();
        table->SetFATSkipTable(x + 1, 1);  // claimed by someone else
        auto engine = engineWith({{"testformat.so", "testformat.so"}});
        engine->setArchiveFileSize(limit);
        engine->setSkipFATTableInfo(table);
        engine->execute();

        const auto records = recordsOf(engine->getArchiveFileVector());
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(*records[0].clusters(), (ClusterList{x, x + 2, x + 3}));
        EXPECT_EQ(records[0].size(), file.size());
        for (uint32_t cluster : {x, x + 2, x + 3}) EXPECT_EQ(table->isSkipAnalyzeCluster(cluster), 1) << cluster;
        if (limit != 0) {
            EXPECT_EQ(records[0].kind(), RESTORE_ARCHIVE_FILE);
            EXPECT_EQ(archivedBytes(archiveFolder(), records[0]), file);
        } else {
            EXPECT_EQ(records[0].kind(), RESTORE_CLUSTER);
            ASSERT_TRUE(records[0].clusterPlace());
            EXPECT_EQ(records[0].clusterPlace()->firstCluster, x);
            EXPECT_EQ(fs::file_size(archivePath()), 0u);
        }

        EXPECT_EQ(records[1].howFound(), FOUND_SPECIAL_FORMAT);
        EXPECT_EQ(records[1].kind(), RESTORE_SPECIAL_FILE_FORMAT);
        const std::optional<PluginPlace> byPlugin = records[1].pluginPlace();
        ASSERT_TRUE(byPlugin);
        EXPECT_EQ(byPlugin->start, 900u);
        EXPECT_TRUE(byPlugin->byClusters);
        EXPECT_EQ(*records[1].clusters(), ClusterList{900});
    }
}

// With the JPEG plug-in the outer file claims the clusters of the inner
// header, which then yields nothing; with another plug-in the outer search
// stops before the inner header and only the inner file is found.
TEST_F(SignatureFatCardTest, AHeaderInAClaimedClusterYieldsNothing)
{
    const std::vector<uint8_t> inner = testFormatFile(1000, 0, 3);
    std::vector<uint8_t> outer = testFormatFile(4 * kClusterBytes - 32, 0, 5);
    std::copy(inner.begin(), inner.end(), outer.begin() + 2 * kClusterBytes);
    struct Case {
        const char* pluginName;
        std::vector<uint64_t> sizes;
    };
    for (const Case& c : {Case{"lksptest.so", {inner.size()}}, Case{"lkspjpeg_test.so", {outer.size()}}}) {
        SCOPED_TRACE(c.pluginName);
        build(CardSpec());
        for (uint32_t i = 0; i < 4; ++i) writeCluster(700 + i, outer, i * kClusterBytes);
        auto table = openAndAnalyse();
        auto engine = engineWith({{c.pluginName, "testformat.so"}}, c.pluginName);
        engine->setSkipFATTableInfo(table);
        engine->execute();
        EXPECT_EQ(engine->getHeaderList().size(), 2u);
        std::vector<uint64_t> sizes;
        for (const auto& record : recordsOf(engine->getArchiveFileVector())) sizes.push_back(record.size());
        EXPECT_EQ(sizes, c.sizes);
    }
}

// The scan takes the clusters the FAT analysis read from what the engine
// recorded as they were read: the same hits and finds, the free area not
// read again, and a hit in a cluster claimed after the analysis not taken.
TEST_F(SignatureFatCardTest, TheScanTakesWhatTheAnalysisReadInsteadOfReadingItAgain)
{
    build(CardSpec().writeFile("KEEP.BIN", 4000));
    const std::vector<uint8_t> file = testFormatFile(5000);
    for (uint32_t i = 0; i < 3; ++i) writeCluster(600 + i, file, i * kClusterBytes);
    writeCluster(900, testFormatFile(1000, 0, 7), 0);
    writeCluster(950, testFormatFile(1000, 0, 9), 0);

    struct Outcome {
        std::vector<uint64_t> hits;
        std::vector<std::string> finds;
        uint64_t bytesRead = 0;
    };
    LkSectorStream& stream = *card_;
    const auto run = [&](bool observe) {
        auto engine = engineWith({{"testformat.so", "testformat.so"}}, observe ? "observing" : "plain");
        if (observe) {
            engine->startObserving(card_, nullptr);
            stream.setReadObserver([&engine](uint64_t lba, const uint8_t* data, uint32_t sectors) {
                engine->observeSectors(lba, data, sectors);
            });
        }
        auto table = openAndAnalyse();
        stream.setReadObserver(nullptr);
        engine->stopObserving();
        table->SetFATSkipTable(950, 1);  // claimed after the analysis
        engine->setSkipFATTableInfo(table);
        const uint64_t before = stream.bytesRead();
        engine->execute();
        Outcome outcome;
        outcome.bytesRead = stream.bytesRead() - before;
        for (const FILE_HEADER_POSITION& hit : engine->getHeaderList()) outcome.hits.push_back(hit.lba);
        for (const ARCHIVE_FILE_INFO& record : recordsOf(engine->getArchiveFileVector()))
            outcome.finds.push_back(std::string(record.shortName()) + " " + std::to_string(record.size()) + " " +
                                    std::to_string(record.clusters() ? record.clusters()->front() : 0));
        return outcome;
    };
    const Outcome plain = run(false);
    const Outcome observed = run(true);
    ASSERT_EQ(plain.hits.size(), 2u);
    EXPECT_EQ(observed.hits, plain.hits);
    EXPECT_EQ(observed.finds, plain.finds);
    // The free area of the 32 MiB card is not read a second time.
    EXPECT_GT(plain.bytesRead, 24u << 20);
    EXPECT_LT(observed.bytesRead, 1u << 20);
}

// A skip table whose cluster 2 lies too far into the card (a wrong boot
// value placed it there): a file in front of it is still found, carved as
// sectors, whole.
TEST_F(SignatureFatCardTest, AFileInFrontOfAMisplacedDataAreaIsCarvedAsSectors)
{
    build(CardSpec().writeFile("KEEP.BIN", 4000));
    const std::vector<uint8_t> file = testFormatFile(5000);
    for (uint32_t i = 0; i < 3; ++i) writeCluster(600 + i, file, i * kClusterBytes);
    const std::shared_ptr<FATTableInfo> analysed = openAndAnalyse();
    auto copies = std::make_shared<FATDataList>(1, analysed->getFATData(GET_FATDATA_FIRST));
    auto misplaced =
        std::make_shared<FATTableInfo>(copies, manifest_.geometry.clusterLba(1000), kSectorsPerCluster, 512);

    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    engine->setSkipFATTableInfo(misplaced);
    engine->execute();
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].size(), file.size());
    EXPECT_EQ(records[0].kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_EQ(archivedBytes(archiveFolder(), records[0]), file);
}

TEST(ObservedSectors, RunsMergeAndCoverOnlyWhatWasSeen)
{
    ObservedSectors seen;
    seen.addRun(100, 10);  // 100-109
    seen.addRun(120, 5);   // 120-124
    seen.addRun(110, 10);  // joins both: 100-124
    seen.addRun(200, 4);
    seen.addRun(198, 10);  // overlaps: 198-207
    seen.addRun(50, 0);
    const struct {
        uint64_t lba, count;
        bool covered;
    } cases[] = {{100, 25, true}, {99, 2, false},  {124, 1, true}, {124, 2, false}, {198, 10, true},
                 {197, 1, false}, {150, 1, false}, {50, 1, false}, {0, 1, false}};
    for (const auto& c : cases) EXPECT_EQ(seen.covers(c.lba, c.count), c.covered) << c.lba << "+" << c.count;

    // Hits come back in sector order, a sector read twice once.
    seen.addHit({1, 300});
    seen.addHit({0, 120});
    seen.addHit({1, 300});
    const std::vector<FILE_HEADER_POSITION> hits = seen.sortedHits();
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].lba, 120u);
    EXPECT_EQ(hits[1].lba, 300u);
    seen.clear();
    EXPECT_FALSE(seen.covers(100, 1));
    EXPECT_TRUE(seen.sortedHits().empty());
}

// Chains a plug-in hands back are cut to what the file needs, and a file
// whose chain leaves the FAT, or the card (cut short behind cluster 1400),
// is dropped rather than read.
TEST_F(SignatureFatCardTest, PluginChainsAreCutAndCheckedAgainstTheTable)
{
    build(CardSpec());
    LiarFormat::Claim longChain;
    longChain.fileSize = kClusterBytes + 1;  // two clusters
    std::memcpy(longChain.extension, "LNG", 4);
    LiarFormat::Claim outsideTable;
    outsideTable.fileSize = kClusterBytes + 100;
    outsideTable.flags = LiarFormat::kClustersOutsideTable;
    LiarFormat::Claim outsideCard;
    outsideCard.fileSize = kClusterBytes + 100;
    outsideCard.flags = LiarFormat::kChainToTableEnd;
    writeCluster(800, LiarFormat::makeSector(longChain), 0);
    writeCluster(1200, LiarFormat::makeSector(outsideTable), 0);
    writeCluster(1300, LiarFormat::makeSector(outsideCard), 0);
    image_.resize(manifest_.geometry.clusterLba(1400) * 512);
    auto table = openAndAnalyse();
    ASSERT_GT(table->getFATNumberOfIndex(), 1400u);
    auto engine = engineWith({{"liar.so", "liar.so"}});
    engine->setSkipFATTableInfo(table);
    engine->execute();

    EXPECT_EQ(engine->getErrDetail().errorCode, 0u);
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].clusters(), (ClusterList{800, 801}));
    EXPECT_STREQ(records[0].shortName(), ".LNG");
    EXPECT_EQ(engine->getHeaderList().size(), 3u);
    for (const uint32_t cluster : {802u, 1200u, 1300u}) EXPECT_EQ(table->isSkipAnalyzeCluster(cluster), 0) << cluster;
}

// The check of the FAT finds: each find pointing at a test-format file of
// 5032 bytes, with the grade, name and size given; what becomes of the find
// and which new record joins the list.
TEST_F(SignatureFatCardTest, PluginsRegradeOrReplaceFatFinds)
{
    const std::vector<uint8_t> file = testFormatFile(5000);
    const uint64_t size = file.size();
    build(CardSpec().writeFileBytes("PIC.TFM", file).deleteFile("PIC.TFM"));
    const ClusterList clusters = manifest_.file("PIC.TFM").clusters;

    struct Case {
        uint32_t state;
        const char* name;
        uint64_t size;
        bool operatorMode;
        uint32_t newState;  // of the find, or of the new record when one is made
        const char* newName;
        bool hidden;
        bool replaced;  // a new record joins
    };
    const Case cases[] = {
        {FOUND_FAT_LOST_CHAIN, "LOST", size, false, FOUND_CONFIRMED, ".TFM", false, false},
        {FOUND_EXFAT_BITMAP_NO_FAT, "named.tfm", size, false, 102, "named.tfm", false, false},
        {FOUND_EXFAT_BITMAP_NO_FAT, "", size, false, 102, ".TFM", false, false},
        {FOUND_EXFAT_LOST_CHAIN, "x", size, false, 105, ".TFM", false, false},
        {FOUND_FAT_CONTIGUOUS, "PIC.TFM", size, false, FOUND_CONFIRMED, "PIC.TFM", false, false},
        {FOUND_FAT_LOST_CHAIN, "LOST", 9999, false, FOUND_CONFIRMED, ".TFM", true, true},
        {FOUND_EXFAT_FAT, "clip.tfm", 9999, false, 103, "clip.tfm", true, true},
        {FOUND_EXFAT_LOST_CHAIN_NO_BITMAP, "y", 9999, false, 106, ".TFM", true, true},
        {FOUND_FAT_CONTIGUOUS, "PIC.TFM", 9999, true, FOUND_CONFIRMED, "PIC.TFM", true, true},
        {FOUND_FAT_SCANNED, "PIC.TFM", 9999, false, FOUND_BY_SIGNATURE, ".TFM", false, true},
    };
    openAndAnalyse();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.state << " " << c.name << " " << c.size << " op " << c.operatorMode);
        auto table = freshTable();
        const ArchiveFileInfoPtr find = fatFind(c.state, clusters, c.size, {c.name, "long name"});
        auto engine = engineWith({{"testformat.so", "testformat.so"}});
        engine->setOperatorMode(c.operatorMode ? 1 : 0);
        engine->setSkipFATTableInfo(table);
        engine->setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{find}));
        engine->execute();

        EXPECT_EQ(*find->clusters(), clusters);  // the find's own chain is never changed
        for (uint32_t cluster : clusters) EXPECT_EQ(table->isSkipAnalyzeCluster(cluster), 1);
        EXPECT_EQ(find->isHidden(), c.hidden);
        const auto records = recordsOf(engine->getArchiveFileVector());
        if (!c.replaced) {
            EXPECT_EQ(find->howFound(), c.newState);
            EXPECT_STREQ(find->shortName(), c.newName);
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_EQ(find->howFound(), c.state);
        ASSERT_EQ(records.size(), 1u);  // the scan does not find the claimed clusters again
        EXPECT_EQ(records[0].howFound(), c.newState);
        EXPECT_STREQ(records[0].shortName(), c.newName);
        EXPECT_STREQ(records[0].longName(), "long name");
        EXPECT_EQ(records[0].size(), size);
        EXPECT_TRUE(records[0].isSettled());
        EXPECT_EQ(records[0].kind(), RESTORE_ARCHIVE_FILE);
        EXPECT_EQ(archivedBytes(archiveFolder(), records[0]), file);
    }
}

TEST_F(SignatureFatCardTest, AFindOnlyThePluginCanRebuildReplacesTheFatFind)
{
    const std::vector<uint8_t> file = testFormatFile(3000, TestFormat::kScrambled);
    build(CardSpec().writeFileBytes("S.TFM", file).deleteFile("S.TFM"));
    auto table = openAndAnalyse();
    const ArchiveFileInfoPtr find = fatFind(FOUND_FAT_CONTIGUOUS, manifest_.file("S.TFM").clusters, file.size());
    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    engine->setSkipFATTableInfo(table);
    engine->setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{find}));
    engine->execute();

    EXPECT_TRUE(find->isHidden());
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].howFound(), FOUND_SPECIAL_FORMAT);
    EXPECT_EQ(records[0].kind(), RESTORE_SPECIAL_FILE_FORMAT);
    const std::optional<PluginPlace> byPlugin = records[0].pluginPlace();
    ASSERT_TRUE(byPlugin);
    EXPECT_TRUE(byPlugin->byClusters);
    EXPECT_STREQ(records[0].shortName(), ".TFM");
    EXPECT_EQ(byPlugin->start, manifest_.file("S.TFM").clusters.front());
    EXPECT_EQ(fs::file_size(archivePath()), 0u);
}

// A find the FAT analysis hid because a find taken as consecutive clusters
// holds its first cluster, which a plug-in then confirms whole: the rival was
// fragmented, so the record the plug-ins made of the rival's clusters (here
// one only the plug-in can rebuild) falls back to the uncertain grade. It
// stays the plug-in's to rebuild: its clusters are not copied as they lie
// into the archive, where a restore would hand back the scrambled bytes.
TEST_F(SignatureFatCardTest, ARivalsPluginRecordLosesItsGradeButStaysThePlugins)
{
    build(CardSpec());
    const std::vector<uint8_t> scrambled = testFormatFile(5000, TestFormat::kScrambled);  // three clusters
    const std::vector<uint8_t> inner = testFormatFile(1000);
    for (uint32_t i = 0; i < 3; ++i) writeCluster(600 + i, scrambled, i * kClusterBytes);
    writeCluster(601, inner, 0);
    auto table = openAndAnalyse();
    const ArchiveFileInfoPtr rival = fatFind(FOUND_FAT_CONTIGUOUS, {600, 601, 602}, scrambled.size());
    const ArchiveFileInfoPtr hidden = fatFind(FOUND_FAT_CONTIGUOUS, {601}, inner.size());
    hidden->hide();
    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    engine->setSkipFATTableInfo(table);
    engine->setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{rival, hidden}));
    engine->execute();

    EXPECT_FALSE(hidden->isHidden());
    EXPECT_EQ(hidden->howFound(), FOUND_CONFIRMED);
    EXPECT_TRUE(rival->isHidden());
    EXPECT_EQ(rival->howFound(), FOUND_FAT_CONTIGUOUS);
    const auto records = recordsOf(engine->getArchiveFileVector());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].howFound(), FOUND_FAT_CONTIGUOUS);
    EXPECT_EQ(records[0].kind(), RESTORE_SPECIAL_FILE_FORMAT);
    ASSERT_TRUE(records[0].pluginPlace());
    EXPECT_EQ(records[0].pluginPlace()->start, 600u);
    EXPECT_EQ(*records[0].clusters(), (ClusterList{600, 601, 602}));
    EXPECT_EQ(fs::file_size(archivePath()), 0u);
}

// A record whose cluster list the plug-in made (a FAT find it replaced)
// outlives the engine and its plug-ins: the list is still read, shared and
// released after every loader is gone, and the engine's own teardown, which
// drops its plug-ins before its records, releases such lists too.
TEST_F(SignatureFatCardTest, RecordsThePluginsMadeOutliveThePlugins)
{
    const std::vector<uint8_t> file = testFormatFile(5000);
    build(CardSpec().writeFileBytes("PIC.TFM", file).deleteFile("PIC.TFM"));
    const ClusterList clusters = manifest_.file("PIC.TFM").clusters;
    openAndAnalyse();
    // The size is wrong, so the plug-in's own record replaces the find.
    const ArchiveFileInfoPtr find = fatFind(FOUND_FAT_LOST_CHAIN, clusters, 9999);

    ArchiveFileInfoListPtr kept;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "records kept" : "engine torn down with its records");
        auto engine = engineWith({{"testformat.so", "testformat.so"}}, keep ? "kept" : "dropped");
        engine->setSkipFATTableInfo(freshTable());
        engine->setFATFileVector(std::make_shared<ArchiveFileInfoList>(ArchiveFileInfoList{find}));
        engine->execute();
        const auto records = engine->getArchiveFileVector();
        ASSERT_NE(records, nullptr);
        ASSERT_EQ(records->size(), 1u);
        ASSERT_NE(records->front()->clusters(), find->clusters());  // the plug-in's list, not the find's
        if (keep) kept = records;
    }

    const std::shared_ptr<ClusterList> chain = kept->front()->clusters();
    EXPECT_EQ(*chain, clusters);
    kept.reset();
    EXPECT_EQ(chain.use_count(), 1);
    EXPECT_EQ(*chain, clusters);
}

// A deleted picture that the FAT analysis finds is confirmed by the real
// JPEG plug-in: its grade rises to confirmed and its name stays.
TEST_F(SignatureFatCardTest, RealPluginConfirmsADeletedPicture)
{
    const std::vector<uint8_t> jpeg = ffmpegPicture(scratch_, "c.jpg", "testsrc=size=320x240");
    build(CardSpec().makeFolder("DCIM").writeFileBytes("DCIM/IMG_0001.JPG", jpeg).deleteFile("DCIM/IMG_0001.JPG"));
    auto table = openAndAnalyse();
    ARCHIVE_FILE_INFO* picture = nullptr;
    const auto finds = fatRescue_->getArchiveFileVector();
    ASSERT_NE(finds, nullptr);
    for (const auto& find : *finds)
        if (find->clusters() && !find->clusters()->empty() &&
            find->clusters()->front() == manifest_.file("DCIM/IMG_0001.JPG").clusters.front())
            picture = find.get();
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(isUncertainFind(picture->howFound())) << picture->howFound();
    const std::string name(picture->shortName());

    FileFormatRescue engine(LKSP_PLUGIN_DIR);
    prepareEngine(engine, card_, archiveFolder(), kDrive);
    engine.setSkipFATTableInfo(table);
    engine.setFATFileVector(finds);
    engine.execute();

    EXPECT_EQ(picture->howFound(), FOUND_CONFIRMED);
    EXPECT_EQ(picture->shortName(), name);
    EXPECT_FALSE(picture->isHidden());
    EXPECT_TRUE(recordsOf(engine.getArchiveFileVector()).empty());
}

// ---------------------------------------------------- worker and cancel

TEST(FileFormatRescueThread, EmptyParametersEndAtOnce)
{
    EXPECT_EQ(FileFormatRescueThread::run(FileFormatRescueThreadParam{}), LkWorker::kExitNormal);
    EXPECT_EQ(FileFormatRescueThread::restoreFile(FileRestoreThreadParam{}), LkWorker::kExitNormal);
}

TEST(FileFormatRescueThread, RestoreWorkerHandsItsErrorToTheController)
{
    auto control = std::make_shared<ArchiveFileControl>();
    control->setArchiveFileList(std::make_shared<ArchiveFileInfoList>());
    control->setCancel(1);
    uint32_t stored = 0;
    FileRestoreThreadParam param;
    param.restoreFileInfo = control;
    param.fileIndex = 3;  // the list is empty
    param.setErrDetail = [&stored](const LkIOException& error) { stored = error.getErrorCode(); };
    EXPECT_EQ(FileFormatRescueThread::restoreFile(param), LkError::InvalidParameter);
    EXPECT_EQ(stored, LkError::InvalidParameter);
    EXPECT_EQ(control->getCancel(), 0);
}

TEST_F(SignatureEngineTest, ThreadStoresTheErrorThatEndedTheRescue)
{
    RawCard card(8192);
    card.place(7000, testFormatFile(100));
    card.open(*card_)->removeAfterReads(1);
    std::shared_ptr<FileFormatRescue> engine = engineWith({{"testformat.so", "testformat.so"}});
    LkWorker worker;
    ASSERT_EQ(worker.start([engine] { return FileFormatRescueThread::run({engine, nullptr}); }), 0u);
    ASSERT_TRUE(worker.wait(10000));
    EXPECT_EQ(worker.exitValue(), LkError::NotReady);
    EXPECT_EQ(engine->getErrDetail().errorCode, LkError::NotReady);
    EXPECT_STRNE(engine->getErrDetail().errorFileName, "");
}

TEST_F(SignatureEngineTest, CancelBeforeTheScanLeavesNothingCarved)
{
    RawCard(2048).place(100, testFormatFile(100)).open(*card_);
    auto engine = engineWith({{"testformat.so", "testformat.so"}});
    engine->setCancel(1);
    engine->execute();
    EXPECT_TRUE(engine->getHeaderList().empty());
    EXPECT_FALSE(fs::exists(archivePath()));
    EXPECT_EQ(engine->getPreparing(), 0);
}

// The controller's thread polls and cancels while the worker scans; the
// result list it sees only ever holds settled records.
TEST_F(SignatureEngineTest, ConcurrentPollsAndCancelWhileTheWorkerRuns)
{
    RawCard card(65536);  // 32 MiB
    for (uint64_t lba = 64; lba < 65000; lba += 4096)
        card.place(lba, testFormatFile(20000, 0, static_cast<uint8_t>(lba)));
    card.open(*card_);
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        std::shared_ptr<FileFormatRescue> engine = engineWith({{"testformat.so", "testformat.so"}});
        LkWorker worker;
        ASSERT_EQ(worker.start([engine] { return FileFormatRescueThread::run({engine, nullptr}); }), 0u);
        const auto started = std::chrono::steady_clock::now();
        bool cancelled = false;
        while (!worker.wait(1)) {
            const auto list = engine->getArchiveFileVector();
            if (list) {
                for (const auto& record : *list) EXPECT_TRUE(record->isSettled());
            }
            EXPECT_GE(engine->getRescueProgress(), 10u);
            (void)engine->getPreparing();
            (void)engine->getErrDetail();
            if (cancel && !cancelled && engine->getRescueProgress() > 10) {
                engine->setCancel(1);
                engine->cancelPlugin();
                cancelled = true;
            }
        }
        EXPECT_EQ(worker.exitValue(), LkWorker::kExitNormal);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        const size_t found = recordsOf(engine->getArchiveFileVector()).size();
        if (!cancel) {
            EXPECT_EQ(found, 16u);
            EXPECT_EQ(engine->getRescueProgress(), 100u);
        }
    }
}
}  // namespace
