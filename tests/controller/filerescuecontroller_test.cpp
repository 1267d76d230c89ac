// The rescue controller end to end in the process: the phases of a rescue
// on FAT and exFAT cards and on a card without a file system, the records it
// lists and the files they save to, operator mode on an image copy, the
// requests it refuses, the rescue-time estimate and the version list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <sys/mount.h>
#include <unistd.h>

#include "lksprestore/archivefileinfo.h"
#include "camcorderstream.h"
#include "controllercards.h"
#include "controllerharness.h"
#include "exfatfixture.h"
#include "lkspcommon/lksectorstream.h"
#include "lkspcontroller/controllerlines.h"
#include "muxedstream.h"
#include "runcommand.h"
#include "sha256.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;
using Controller = FileRescueController;

void expectSavedAll(const std::vector<std::string>& saved, const std::vector<std::string>& expected)
{
    const std::multiset<std::string> savedSet(saved.begin(), saved.end());
    for (const std::string& sha : expected) EXPECT_TRUE(savedSet.count(sha)) << "not saved: " << sha;
    for (const std::string& result : saved) EXPECT_EQ(result.rfind("error", 0), std::string::npos) << result;
}

void expectEachRecordOnce(const FileRescueController& controller)
{
    std::set<const ARCHIVE_FILE_INFO*> seen;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
        ASSERT_TRUE(record);
        EXPECT_TRUE(seen.insert(record.get()).second) << "record " << index << " listed twice";
        EXPECT_FALSE(record->isHidden()) << "hidden record " << index << " listed";
        EXPECT_TRUE(record->isSettled()) << "unsettled record " << index << " listed";
    }
}

// A whole rescue of `card` in operator mode or not; the mode is then
// switched off so that the list shows every find, each once.
void rescueInMode(TestController& controller, const std::shared_ptr<LkSectorStream>& card, int operatorMode)
{
    controller.setOperatorMode(operatorMode);
    controller.useCard(card);
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    controller.setOperatorMode(0);
    expectEachRecordOnce(controller);
}

bool hasStreamName(const ARCHIVE_FILE_INFO& record)
{
    const std::string name(record.shortName());
    return name.size() >= 4 && name.compare(name.size() - 4, 4, ".MTS") == 0;
}

bool hasFoundState(const FileRescueController& controller, uint32_t foundState)
{
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index)
        if (controller.getArchiveFileInfo(index)->howFound() == foundState) return true;
    return false;
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct FatRescueCase {
    FatCardCase card;
    int avchd;
};

class FatCardRescueThreads : public ::testing::TestWithParam<FatRescueCase> {
protected:
    TempFolderOverride temp_;
    TestPluginFolder plugins_;
    ScratchDir scratch_;
};

TEST_P(FatCardRescueThreads, ListsEveryFindOnceAndSavesItWithoutWritingToTheCard)
{
    const FatRescueCase param = GetParam();
    const CardManifest card = buildControllerCard(param.card, scratch_);
    const OpenedCard opened = openCardImage(card.image);
    {
        TestController controller(plugins_.path());
        controller.setOperatorMode(0);
        const uint64_t readBefore = opened.card->bytesRead();
        controller.useCard(opened.card);
        controller.rescue(kCardDrive, param.avchd);
        const RescueRun run = runRescue(controller);
        // Each phase takes what an earlier one read: the whole rescue reads
        // the card about once.
        const uint64_t cardBytes = fs::file_size(card.image);
        EXPECT_LE(opened.card->bytesRead() - readBefore, cardBytes + cardBytes / 20);

        // Never below 5; capped while the later phases still have work.
        const uint32_t fatPhaseCap = param.avchd ? 85 : 95;
        for (size_t i = 0; i < run.progress.size(); ++i) {
            EXPECT_GE(run.progress[i], 5u);
            const uint32_t cap = run.phases[i] == Controller::THREAD_RESCUE_FAT     ? fatPhaseCap
                                 : run.phases[i] == Controller::THREAD_RESCUE_AVCHD ? 95u
                                                                                    : 100u;
            EXPECT_LE(run.progress[i], cap) << "phase " << run.phases[i];
        }
        EXPECT_EQ(controller.advanceRescue(), 100u) << "a finished rescue keeps reading 100";

        expectEachRecordOnce(controller);
        const uint32_t count = controller.getNumberOfRescueFiles();
        size_t firstUncertain = count;
        size_t streamNames = 0;
        for (uint32_t index = 0; index < count; ++index) {
            const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
            if (hasStreamName(*record)) ++streamNames;
            if (isUncertainFind(record->howFound())) {
                firstUncertain = std::min<size_t>(firstUncertain, index);
            } else if (param.avchd) {
                EXPECT_LT(index, firstUncertain) << "with AVCHD the uncertain finds come last";
            }
        }
        if (param.avchd) {
            EXPECT_LT(firstUncertain, count) << "no deleted find was held back";
        }
        // Without AVCHD rescue a half-found camcorder stream is not offered.
        EXPECT_EQ(streamNames, param.avchd ? 1u : 0u);
        EXPECT_TRUE(hasFoundState(controller, FOUND_CONFIRMED)) << "the plug-in did not confirm the deleted find";

        expectSavedAll(saveAll(controller, scratch_.path() / "saved"), expectedShas(card, param.avchd));
        // Previews restore into the work folder under the record's name.
        std::string preview;
        controller.restoreFile(0, preview, 0);
        EXPECT_EQ(fs::path(preview).parent_path(), fs::path(controller.getArchiveFolder()).parent_path());
        fs::remove(preview);
    }
    EXPECT_EQ(opened.device->writeCount(), 0u) << "normal mode wrote to the card";
    EXPECT_FALSE(opened.card->isWriteEnabled());
    EXPECT_TRUE(fs::is_empty(temp_.workFolder())) << "the archives outlived the controller";
}

INSTANTIATE_TEST_SUITE_P(Cards, FatCardRescueThreads,
                         ::testing::Values(FatRescueCase{{12, 8u << 20}, 0}, FatRescueCase{{16, 32u << 20}, 0},
                                           FatRescueCase{{16, 32u << 20}, 1}, FatRescueCase{{32, 64u << 20}, 0},
                                           FatRescueCase{{32, 64u << 20}, 1}),
                         [](const ::testing::TestParamInfo<FatRescueCase>& info) {
                             return "Fat" + std::to_string(info.param.card.fatType) +
                                    (info.param.avchd ? "WithAvchd" : "WithoutAvchd");
                         });

TEST(Controller, ThreadsRescueAnExfatCard)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const ExfatFixture card = loadExfatFixture("exfat-default", scratch);
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    controller.rescue(kCardDrive, 1);
    runRescue(controller);
    expectEachRecordOnce(controller);

    std::vector<std::string> expected;
    for (const ExfatFixtureFile& file : card.files)
        if (file.size > 0 && (!file.deleted || file.noFatChain)) expected.push_back(file.sha256);
    expectSavedAll(saveAll(controller, scratch.path() / "saved"), expected);
}

// A card formatted again by mkfs.fat whose folder lost its second cluster to
// the new format: the search finds the folder by its first cluster and lists
// the files named there; the files named in the lost cluster are found only
// by the signature engine. The analysis keeps what follows their headers as
// it reads the data area, so the whole rescue still reads the card about
// once, and every file is saved whole.
TEST(Controller, AReformattedCardsUnlistedFilesAreCarvedFromWhatTheAnalysisRead)
{
    struct Case {
        const char* name;
        uint64_t sizeBytes;
        uint32_t sectorsPerCluster;  // 0: mkfs.fat's own choice
        uint32_t files;              // enough that the folder needs a second cluster
        size_t smallPayload;         // the files of the folder's first cluster
        size_t payload;              // the others
    };
    const Case cases[] = {
        // 16 entries a cluster: 14 files beside "." and ".." in the first.
        {"one sector a cluster", 8u << 20, 1, 20, 6000, 160000},
        {"mkfs.fat's geometry", 16u << 20, 0, 130, 40000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolderOverride temp;
        TestPluginFolder plugins;
        ScratchDir scratch;
        CardSpec spec;
        spec.fatType = 16;
        spec.sizeBytes = c.sizeBytes;
        spec.sectorsPerCluster = c.sectorsPerCluster;
        for (uint32_t i = 0; i < c.files; ++i) {
            const size_t payload = i < 14 ? c.smallPayload : c.payload;
            spec.writeFileBytes("DCIM/100TEST/F" + std::to_string(1000000 + i) + ".TFM",
                                testFormatFile(payload, 70 + i));
        }
        const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
        const CardGeometry& g = card.geometry;
        uint32_t folderCluster = 0;
        for (const CardFolder& folder : card.folders)
            if (folder.path == "DCIM/100TEST") folderCluster = folder.clusters.front();
        ASSERT_NE(folderCluster, 0u);
        // The folder's second cluster, from the FAT16 entry of its first.
        std::vector<uint8_t> image = readBytes(card.image);
        const size_t entry = g.fatLba(0) * 512 + size_t{folderCluster} * 2;
        const uint32_t secondCluster = image[entry] | uint32_t{image[entry + 1]} << 8;
        ASSERT_GE(secondCluster, 2u);
        ASSERT_LT(secondCluster, 0xFFF8u);
        zeroSectors(card.image, g.clusterLba(secondCluster), g.sectorsPerCluster);
        std::vector<std::string> mkfs = {"mkfs.fat", "-F", "16"};
        if (c.sectorsPerCluster != 0) mkfs.insert(mkfs.end(), {"-s", std::to_string(c.sectorsPerCluster)});
        mkfs.push_back(card.image);
        ASSERT_EQ(runCommand(mkfs).status, 0);

        const OpenedCard opened = openCardImage(card.image);
        TestController controller(plugins.path());
        controller.setOperatorMode(0);
        const uint64_t readBefore = opened.card->bytesRead();
        controller.useCard(opened.card);
        controller.rescue(kCardDrive, 1);
        runRescue(controller);
        const uint64_t cardBytes = fs::file_size(card.image);
        EXPECT_LE(opened.card->bytesRead() - readBefore, cardBytes + cardBytes / 20);
        expectEachRecordOnce(controller);
        EXPECT_TRUE(hasFoundState(controller, FOUND_BY_SIGNATURE)) << "the unlisted files were not carved";

        std::vector<std::string> expected;
        for (const CardFile& file : card.files) expected.push_back(file.sha256);
        expectSavedAll(saveAll(controller, scratch.path() / "saved"), expected);
    }
}

// Without a file system the signature rescue carves from every sector, and
// the AVCHD carver gets the whole card.
TEST(Controller, ThreadsCarveACardWithoutFileSystem)
{
    for (const int avchd : {0, 1}) {
        SCOPED_TRACE(avchd ? "with AVCHD" : "without AVCHD");
        TempFolderOverride temp;
        TestPluginFolder plugins;
        ScratchDir scratch;
        std::vector<std::string> expected;
        const OpenedCard opened = openCardBytes(buildCardWithoutFileSystem(16384, expected));
        TestController controller(plugins.path());
        controller.useCard(opened.card);
        controller.rescue(kCardDrive, avchd);
        const RescueRun run = runRescue(controller);
        EXPECT_TRUE(std::all_of(run.progress.begin(), run.progress.end(), [](uint32_t p) { return p >= 5; }));
        expectEachRecordOnce(controller);
        EXPECT_TRUE(hasFoundState(controller, FOUND_BY_SIGNATURE));
        EXPECT_TRUE(hasFoundState(controller, FOUND_SPECIAL_FORMAT));
        expectSavedAll(saveAll(controller, scratch.path() / "saved"), expected);
    }
}

// A bad sector inside a file: the file is still saved whole in size, with
// zeros where the sector was, and its record says how many sectors that is,
// whether the zeros came when it was archived (normal mode) or when it was
// saved from the card (operator mode, which archives nothing and leaves the
// card's copy of such a file as it is).
TEST(Controller, AFileWithABadSectorIsSavedAndFlagged)
{
    for (const int operatorMode : {0, 1}) {
        SCOPED_TRACE(operatorMode ? "saved from the card" : "archived");
        TempFolderOverride temp;
        TestPluginFolder plugins;
        ScratchDir scratch;
        const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
        const CardFile* damaged = nullptr;
        for (const CardFile& file : card.files)
            if (!file.deleted && file.clusters.size() >= 2 && (!damaged || file.size > damaged->size)) damaged = &file;
        ASSERT_TRUE(damaged);
        const OpenedCard opened = openCardImage(card.image);
        opened.device->failSector(card.geometry.clusterLba(damaged->clusters[1]), LkError::InvalidFunction);

        TestController controller(plugins.path());
        controller.setOperatorMode(operatorMode);
        controller.useCard(opened.card);
        controller.rescue(kCardDrive, 0);
        runRescue(controller);
        const std::vector<std::string> saved = saveAll(controller, scratch.path() / "saved");
        bool found = false;
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
            const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
            const bool isDamaged = record->clusters() && !record->clusters()->empty() &&
                                   record->clusters()->front() == damaged->clusters.front();
            if (!isDamaged) {
                EXPECT_EQ(record->zeroFilled(), 0u) << record->shortName();
                continue;
            }
            found = true;
            EXPECT_EQ(record->zeroFilled(), 1u);
            // In operator mode a copy that is not whole leaves the card's
            // copy as it is, and says so; the save itself succeeds.
            EXPECT_NE(saved[index].rfind("error", 0), 0u) << saved[index];
            EXPECT_EQ(record->keptCardCopy(), operatorMode == 1);
            char name[16];
            std::snprintf(name, sizeof name, "%04u.bin", index);
            EXPECT_EQ(fs::file_size(scratch.path() / "saved" / name), damaged->size) << "the copy was not kept whole";
        }
        EXPECT_TRUE(found) << "the damaged file was not listed";
        controller.setOperatorMode(0);
    }
}

// The signature engine fails (its archive cannot be made) while the FAT
// finds are being listed: every FAT find is still listed and saves, and the
// error is reported once the rescue has listed everything.
TEST(Controller, ASignatureErrorKeepsTheFatFindsAndIsReportedAtTheEnd)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
    // A test-format file in free clusters, for the scan to carve.
    std::vector<uint8_t> image = FaultSectorDevice::loadImage(card.image);
    const std::vector<uint8_t> loose = testFormatFile(40000, 77);
    const uint64_t at = card.geometry.clusterLba(card.geometry.clusterCount - 200) * 512;
    std::copy(loose.begin(), loose.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    TestController controller(plugins.path());
    controller.useCard(openCardBytes(image).card);
    // A folder where the signature archive must go: the engine cannot make it.
    fs::create_directory(std::string(controller.getArchiveFolder()) + "FILE0001.BIN");
    // With AVCHD rescue the deleted (uncertain) finds are held back to the end.
    controller.rescue(kCardDrive, 1);
    uint32_t code = 0;
    try {
        runRescue(controller);
    } catch (const LkIOException& error) {
        code = error.getErrorCode();
    }
    EXPECT_NE(code, 0u) << "the signature engine's error was not reported";
    EXPECT_EQ(controller.getThreadRescueProgress(), FileRescueController::THREAD_RESCUE_IDLE);
    expectSavedAll(saveAll(controller, scratch.path() / "saved"), expectedShas(card, 1));
    fs::remove(std::string(controller.getArchiveFolder()) + "FILE0001.BIN");
}

// A card without a file system is read by the sector scan alone: what the
// signature engine carves and the camcorder stream the AVCHD carver joins are
// kept as the scan reads them, so the whole rescue reads the card about once.
TEST(Controller, ACardWithoutFileSystemIsReadOnceForBothCarvers)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    constexpr uint64_t kSector = 512;
    std::vector<uint8_t> image(32u << 20, 0);
    // A stream exactly as ffmpeg muxes it at a constant rate.
    const std::vector<uint8_t>& stream = muxedStream(MuxedStreamSpec{});
    ASSERT_LT(8192 * kSector + stream.size(), image.size());
    std::copy(stream.begin(), stream.end(), image.begin() + 8192 * kSector);
    const std::vector<uint8_t> picture = testFormatFile(2000000, 9);
    std::copy(picture.begin(), picture.end(), image.begin() + 64 * kSector);
    const uint64_t cardBytes = image.size();
    const OpenedCard opened = openCardBytes(std::move(image));

    TestController controller(plugins.path());
    const uint64_t readBefore = opened.card->bytesRead();
    controller.useCard(opened.card);
    controller.rescue(kCardDrive, 1);
    runRescue(controller);
    EXPECT_LE(opened.card->bytesRead() - readBefore, cardBytes + cardBytes / 20);
    expectEachRecordOnce(controller);
    EXPECT_TRUE(hasFoundState(controller, FOUND_AVCHD_STREAM)) << "the stream was not carved";
    expectSavedAll(saveAll(controller, scratch.path() / "saved"), {sha256Hex(picture)});
}

// A deleted camcorder recording is found by the FAT analysis and carved
// from the free space; the whole FAT find is offered, not the carve beside
// it; saved, it gets an AVCHD folder rebuilt around it on the AVCHD worker.
TEST(Controller, ThreadsFindACamcorderStreamAndRebuildItsFolder)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const std::vector<uint8_t> stream = makeCamcorderStream(CamcorderStreamSpec{}, scratch);
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFile("DCIM/KEEP.JPG", 30000).writeFileBytes("PRIVATE/00001.MTS", stream).deleteFile("PRIVATE/00001.MTS");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    controller.rescue(kCardDrive, 1);
    runRescue(controller);
    expectEachRecordOnce(controller);

    // The deleted recording lies whole on the card: its FAT find is offered
    // and the carve of the same stream is not.
    std::vector<uint32_t> streams;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
        EXPECT_NE(record->howFound(), uint32_t{FOUND_AVCHD_STREAM}) << "the carve beside the whole find was offered";
        EXPECT_EQ(controller.IsAvchdStreamFile(index, record->shortName()), hasStreamName(*record) ? 1 : 0);
        if (hasStreamName(*record)) streams.push_back(index);
    }
    ASSERT_EQ(streams.size(), 1u);

    const fs::path saved = scratch.path() / "saved";
    fs::create_directory(saved);
    std::string path = (saved / "00001.MTS").string();
    controller.saveFile(streams[0], path, 0);
    EXPECT_EQ(readBytes(path), stream);

    const fs::path destination = scratch.path() / "dest";
    fs::create_directory(destination);
    controller.restoreAvchd(destination.string(), std::make_shared<std::vector<std::string>>(1, path));
    uint32_t analysed = 0, count = 0, output = 0;
    for (int poll = 0; analysed != 100 || output != 100; ++poll) {
        ASSERT_LT(poll, 60000) << "the rebuild did not end";
        controller.getRestoreAvchdProgress(analysed, count, output);
        EXPECT_LE(analysed, 100u);
        EXPECT_LE(output, 100u);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(fs::exists(destination / "PRIVATE" / "AVCHD" / "BDMV" / "INDEX.BDM"));
    EXPECT_THROW(controller.restoreAvchd(destination.string(), std::make_shared<std::vector<std::string>>()),
                 LkIOException);
}

// Saving in operator mode moves each file off the card: exactly its bytes
// become zero on the card, and nothing else changes.
TEST(Controller, OperatorModeZeroesOnlyTheSavedFilesBytesOnAnImageCopy)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.writeFile("DCIM/KEEP.JPG", 30000)
        .writeFile("DCIM/GONE1.JPG", 50000)
        .writeFile("DCIM/GONE2.JPG", 7000)
        .deleteFile("DCIM/GONE1.JPG")
        .deleteFile("DCIM/GONE2.JPG");
    const CardManifest card = buildTestCard(spec, scratch.file("original.img"));
    const std::string copy = scratch.file("copy.img");
    fs::copy_file(card.image, copy);
    const std::vector<uint8_t> before = readWholeFile(copy);

    // The controller opens the image itself, for writing.
    std::vector<std::string> saved;
    {
        TestController controller(plugins.path());
        controller.setOperatorMode(1);
        controller.rescue(copy, 0);
        runRescue(controller);
        saved = saveAll(controller, scratch.path() / "saved");
        controller.setOperatorMode(0);
        controller.releaseCard();
    }
    expectSavedAll(saved, expectedShas(card, 0));

    std::vector<bool> zeroed(before.size(), false);
    for (const CardFile& file : card.files) {
        if (!file.intact) continue;
        const uint64_t clusterBytes = uint64_t{card.geometry.sectorsPerCluster} * 512;
        for (size_t i = 0; i < file.clusters.size(); ++i) {
            const uint64_t start = card.geometry.clusterLba(file.clusters[i]) * 512;
            const uint64_t bytes = std::min<uint64_t>(clusterBytes, file.size - i * clusterBytes);
            std::fill(zeroed.begin() + start, zeroed.begin() + start + bytes, true);
        }
    }
    const std::vector<uint8_t> after = readWholeFile(copy);
    ASSERT_EQ(after.size(), before.size());
    size_t wrong = 0;
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i] != (zeroed[i] ? 0 : before[i]) && ++wrong < 5) ADD_FAILURE() << "byte " << i << " of the card";
    EXPECT_EQ(wrong, 0u);
}

// A deleted file that holds a test-format file after its first cluster: the
// scan carves that file out of the deleted file's clusters. In operator mode
// the deleted find is then left out (saving both would move the same bytes
// twice); otherwise it is listed too. Either way uncertain finds held back
// come last.
TEST(Controller, OperatorModeLeavesOutUncertainFindsThatShareClustersWithCarvedFiles)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.sectorsPerCluster = 4;
    const size_t clusterBytes = 4 * 512;
    std::vector<uint8_t> holder = randomBytes(clusterBytes, 61);
    const std::vector<uint8_t> inner = testFormatFile(6000, 62);
    holder.insert(holder.end(), inner.begin(), inner.end());
    spec.writeFile("KEEP.TXT", 3000).writeFileBytes("HOLDER.BIN", holder).deleteFile("HOLDER.BIN");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));

    for (const int operatorMode : {0, 1}) {
        SCOPED_TRACE(operatorMode ? "operator mode" : "normal mode");
        TestController controller(plugins.path());
        rescueInMode(controller, openCardImage(card.image).card, operatorMode);
        bool holderListed = false;
        bool innerListed = false;
        bool uncertainSeen = false;
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
            const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
            holderListed |= record->size() == holder.size();
            innerListed |= record->size() == inner.size() && record->howFound() == FOUND_BY_SIGNATURE;
            if (operatorMode && !isUncertainFind(record->howFound())) {
                EXPECT_FALSE(uncertainSeen) << "record " << index << " after a held-back find";
            }
            uncertainSeen |= isUncertainFind(record->howFound());
        }
        EXPECT_TRUE(innerListed);
        EXPECT_EQ(holderListed, operatorMode == 0);
    }
}

// A bad index is an error the caller can catch (87), never a crash; a
// background path that does not fit is refused, never cut.
TEST(Controller, RefusesBadIndicesAndPathsThatDoNotFit)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 32u << 20}, scratch);
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    const auto expectCode = [](uint32_t code, const std::function<void()>& call, const char* what) {
        try {
            call();
            ADD_FAILURE() << what << ": no error";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), code) << what;
        }
    };
    std::string path = scratch.file("out.bin");
    std::string name;
    // Before any rescue there is no list at all.
    expectCode(
        87, [&] { controller.saveFile(0, path, 0); }, "save before a rescue");
    expectCode(
        87, [&] { name = controller.getRestoreFileName(0); }, "name before a rescue");

    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    const uint32_t past = controller.getNumberOfRescueFiles();
    ASSERT_GT(past, 0u);
    for (const uint32_t index : {past, past + 1, UINT32_MAX}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(controller.getArchiveFileInfo(index));
        for (const int background : {0, 1}) {
            expectCode(
                87, [&] { controller.saveFile(index, path, background); }, "saveFile");
            expectCode(
                87, [&] { controller.restoreFile(index, path, background); }, "restoreFile");
        }
        expectCode(
            87, [&] { name = controller.getRestoreFileName(index); }, "getRestoreFileName");
        expectCode(
            87, [&] { controller.IsAvchdStreamFile(index, "a.MTS"); }, "IsAvchdStreamFile");
    }
    EXPECT_FALSE(fs::exists(path));

    std::string tooLong = (scratch.path() / std::string(300, 'x')).string();
    expectCode(
        87, [&] { controller.saveFile(0, tooLong, 1); }, "long background path");
    expectCode(
        87, [&] { controller.setRestoreFileInfo(0, tooLong); }, "long pending path");
    EXPECT_EQ(controller.isFileRestoreRunning(), 0);
    EXPECT_EQ(controller.getRestoreFileProgress(), 100u);
    expectCode(
        8, [&] { controller.restoreAvchd(scratch.path().string(), nullptr); }, "AVCHD without a rescue");
}

TEST(Controller, TellsCamcorderStreamsByNameOrFind)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    Controller controller(plugins.path());
    const struct {
        const char* name;
        int stream;
    } cases[] = {{"00001.MTS", 1}, {"clip.mts", 1},  {".MtS", 1}, {"/out/dir/00002.MTS", 1},
                 {"a.MTS2", 0},    {"a.MTS.jpg", 0}, {"MTS", 0},  {"/out/x.MTS/clip", 0},
                 {"", 0},          {nullptr, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(controller.IsAvchdStreamFileExt(c.name), c.stream) << (c.name ? c.name : "(null)");
}

TEST(Controller, EstimatesNothingForACardThatCannotBeOpened)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    Controller controller(plugins.path());
    EXPECT_EQ(controller.getRescueTime("/nonexistent/card.img").count(), 0);
    EXPECT_FALSE(controller.card()) << "the estimate kept a card";
}

TEST(Controller, ListsOurLibrariesAndPluginsWithTheirVersions)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    Controller controller(plugins.path());
    const std::vector<DLLVersionInfo>* list = controller.getDLLVersionList();
    ASSERT_TRUE(list);
    const std::vector<std::string> names = {"libLKSPCommon.so", "libLKSPController.so", "libLKSPFATRescue.so",
                                            "libLKSPAvchd.so",  "libLKSPRestore.so",    "libLKSPSignature.so",
                                            "testformat.so"};
    ASSERT_EQ(list->size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_STREQ((*list)[i].dllName, names[i].c_str());
        EXPECT_STREQ((*list)[i].dllVersion, LKSP_PROJECT_VERSION) << names[i];
    }
    EXPECT_EQ(controller.getDLLVersionList(), list) << "the list is rebuilt in place";
    EXPECT_EQ(list->size(), names.size());
}
// A deleted file in three pieces (MOVIE) whose first piece is followed by
// another deleted file whose bytes are intact (SONG), on FAT32. Taken as
// consecutive clusters, MOVIE covers SONG. The plug-in check confirms SONG
// whole from its own first cluster, inside MOVIE's clusters: SONG keeps its
// clusters and comes back exact, MOVIE keeps its uncertain state and is
// never presented as good.
TEST(Controller, IntactDeletedFileKeepsTheClustersOfAFragmentedOneTakenAsConsecutive)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 32;
    spec.sizeBytes = 68u << 20;
    spec.sectorsPerCluster = 1;
    const std::vector<uint8_t> song = testFormatFile(6000, 81);
    const std::vector<uint8_t> movie = testFormatFile(9000, 82);
    spec.writeFileBytes("HOLE1.BIN", randomBytes(3 * 512, 83))
        .writeFileBytes("SONG.TFM", song)
        .writeFileBytes("HOLE2.BIN", randomBytes(4 * 512, 84))
        .writeFileBytes("FENCE.BIN", randomBytes(512, 85))
        .deleteFile("HOLE1.BIN")
        .deleteFile("HOLE2.BIN")
        .rewindAllocation()
        .writeFileBytes("MOVIE.TFM", movie)
        .deleteFile("MOVIE.TFM")
        .deleteFile("SONG.TFM");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    const CardFile& songFile = card.file("SONG.TFM");
    const CardFile& movieFile = card.file("MOVIE.TFM");
    ASSERT_TRUE(songFile.intact);
    ASSERT_GE(clusterRuns(movieFile.clusters).size(), 3u) << "MOVIE is not in three pieces";
    // MOVIE's entry comes first, so the walk gives it the clusters first.
    ASSERT_LT(movieFile.entryOffset, songFile.entryOffset);
    ASSERT_EQ(songFile.clusters.front(), movieFile.clusters.front() + 3);

    for (const int operatorMode : {0, 1}) {
        SCOPED_TRACE(operatorMode ? "operator mode" : "normal mode");
        TestController controller(plugins.path());
        rescueInMode(controller, openCardImage(card.image).card, operatorMode);
        bool songSaved = false;
        bool movieListed = false;
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
            const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
            if (record->size() == song.size()) {
                std::string path = scratch.file("song-" + std::to_string(index));
                controller.restoreFile(index, path, 0);
                songSaved |= sha256Hex(readBytes(path)) == songFile.sha256;
                EXPECT_FALSE(isUncertainFind(record->howFound())) << "the intact file listed as uncertain";
            }
            if (record->size() == movie.size() && record->clusters() && !record->clusters()->empty() &&
                record->clusters()->front() == movieFile.clusters.front()) {
                movieListed = true;
                EXPECT_TRUE(isUncertainFind(record->howFound())) << "the broken file presented as good";
            }
        }
        EXPECT_TRUE(songSaved) << "the intact deleted file did not come back exact";
        EXPECT_TRUE(movieListed);
    }
}

// The card a rescue reads: the one handed over with useCard when it is open
// on the rescue's drive, else one the controller opens on the drive itself
// (never reading the one handed over); kept for the saves until releaseCard
// closes it, after which the next rescue opens the drive again. Operator
// mode opens for writing whichever card the controller holds.
TEST(Controller, RescuesTheCardHandedOverOnlyWhenItIsOpenOnTheRescuesDrive)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    TestController controller(plugins.path());
    EXPECT_FALSE(controller.card()) << "a card before the first rescue";

    const OpenedCard opened = openCardImage(card.image);
    controller.setOperatorMode(1);
    controller.useCard(opened.card);
    EXPECT_TRUE(opened.card->isWriteEnabled());
    controller.setOperatorMode(0);
    EXPECT_FALSE(opened.card->isWriteEnabled());
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    EXPECT_EQ(controller.card(), opened.card);
    EXPECT_GT(opened.device->readCount(), 0u);
    expectSavedAll(saveAll(controller, scratch.path() / "handed"), expectedShas(card, 0));

    const OpenedCard elsewhere = openCardImage(card.image, "another-card");
    controller.useCard(elsewhere.card);
    controller.rescue(card.image, 0);
    runRescue(controller);
    const std::shared_ptr<LkSectorStream> own = controller.card();
    ASSERT_TRUE(own);
    EXPECT_NE(own, elsewhere.card);
    EXPECT_EQ(own->getDrive(), card.image);
    EXPECT_EQ(elsewhere.device->readCount(), 0u) << "the card open on another drive was read";
    EXPECT_TRUE(elsewhere.card->IsOpen()) << "the card open on another drive was closed";
    expectSavedAll(saveAll(controller, scratch.path() / "opened"), expectedShas(card, 0));

    controller.releaseCard();
    EXPECT_FALSE(own->IsOpen());
    controller.rescue(card.image, 0);
    runRescue(controller);
    ASSERT_TRUE(controller.card());
    EXPECT_NE(controller.card(), own);
    EXPECT_EQ(controller.card()->getDrive(), card.image);
    EXPECT_GT(controller.getNumberOfRescueFiles(), 0u);
}

// Looking at a find (a preview or a thumbnail restores it into the work
// folder) only reads: in operator mode, restoring every find in the
// foreground and in the background leaves the card as it was.
TEST(Controller, PreviewsInOperatorModeNeverWriteTheCard)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    const std::string copy = scratch.file("copy.img");
    fs::copy_file(card.image, copy);
    const std::string before = fileSha256(copy);
    uint32_t looked = 0;
    {
        TestController controller(plugins.path());
        controller.setOperatorMode(1);
        controller.rescue(copy, 0);
        runRescue(controller);
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
            for (const int background : {0, 1}) {
                std::string preview;
                controller.restoreFile(index, preview, background);
                while (controller.isFileRestoreRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                EXPECT_EQ(controller.getRestoreFileProgress(), 100u);
                EXPECT_TRUE(fs::exists(preview)) << preview;
                fs::remove(preview);
                ++looked;
            }
        }
        controller.setOperatorMode(0);
        controller.releaseCard();
    }
    EXPECT_GE(looked, 8u);
    EXPECT_EQ(fileSha256(copy), before) << "a preview changed the card";
}

// A small file system of its own for a destination (needs root; empty path
// when it cannot be mounted).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string& size)
    {
        const std::string point = dir_.file("mnt");
        fs::create_directory(point);
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) path_ = point;
    }
    ~SmallFileSystem()
    {
        if (!path_.empty()) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    const std::string& path() const { return path_; }

private:
    ScratchDir dir_;
    std::string path_;
};

// A destination without room for the find: the save stops with 112 before
// it writes anything there, in the foreground and in the background, and the
// next find that fits is saved.
TEST(Controller, ASaveWithoutRoomStopsWith112BeforeWriting)
{
    SmallFileSystem disk("64k");
    if (disk.path().empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    std::optional<uint32_t> large, small;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        const uint64_t size = controller.getArchiveFileInfo(index)->size();
        if (size > (64u << 10) && !large) large = index;
        if (size < (16u << 10) && !small) small = index;
    }
    ASSERT_TRUE(large && small);
    for (const int background : {0, 1}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        std::string path = (fs::path(disk.path()) / "large.bin").string();
        try {
            controller.saveFile(*large, path, background);
            FAIL() << "a find larger than the free space was taken";
        } catch (const LkIOException& error) {
            EXPECT_EQ(error.getErrorCode(), LkError::DiskFull);
            EXPECT_EQ(error.getErrorLineNo(), ControllerLine::kSaveLines.diskFull);
        }
        EXPECT_EQ(controller.isFileRestoreRunning(), 0);
        EXPECT_TRUE(fs::is_empty(disk.path())) << "the save wrote before it found the disk full";
    }
    std::string path = (fs::path(disk.path()) / "small.bin").string();
    controller.saveFile(*small, path, 0);
    EXPECT_EQ(fs::file_size(path), controller.getArchiveFileInfo(*small)->size());
}

// Reads through a memory device; a read of the one sector `watched` waits
// `delay` and notes when it ended.
class WatchedSectorDevice : public SectorDevice {
public:
    WatchedSectorDevice(std::shared_ptr<FaultSectorDevice> inner, uint64_t watched, std::chrono::milliseconds delay)
        : inner_(std::move(inner)), watched_(watched), delay_(delay)
    {
    }
    uint32_t sectorSize() const override { return inner_->sectorSize(); }
    uint64_t sectorCount() const override { return inner_->sectorCount(); }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override
    {
        const size_t read = inner_->readAt(buffer, length, offset);
        if (offset == watched_ * sectorSize() && length == sectorSize()) {
            std::this_thread::sleep_for(delay_);
            const std::lock_guard<std::mutex> lock(mutex_);
            ends_.push_back(std::chrono::steady_clock::now());
        }
        return read;
    }
    void writeAt(const uint8_t* buffer, size_t length, uint64_t offset) override
    {
        inner_->writeAt(buffer, length, offset);
    }
    std::vector<std::chrono::steady_clock::time_point> ends() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }

private:
    std::shared_ptr<FaultSectorDevice> inner_;
    const uint64_t watched_;
    const std::chrono::milliseconds delay_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> ends_;
};

// The plug-ins check the FAT finds (and may change them) before the FAT side
// copies any: while the check of a deleted test-format find is slow, the
// rescue stays in its check phase, and the copy phase comes only after the
// check has read the find.
TEST(Controller, TheCopyPhaseWaitsForThePluginCheckOfTheFatFinds)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    const CardFile& find = card.file("DCIM/100TEST/DEL00003.TFM");
    ASSERT_TRUE(find.intact);
    const uint64_t watched = card.geometry.clusterLba(find.clusters.front());
    // An unreadable sector in the slack of another deleted file's last
    // cluster: the analysis keeps no copy of the sectors around it, so the
    // check reads the find from the card.
    const CardFile& neighbour = card.file("DCIM/100TEST/DEL00001.JPG");
    const uint64_t slack = card.geometry.clusterLba(neighbour.clusters.back()) + card.geometry.sectorsPerCluster - 1;
    const uint64_t clusterBytes = uint64_t{card.geometry.sectorsPerCluster} * 512;
    ASSERT_NE(neighbour.size % clusterBytes, 0u);
    ASSERT_LE(neighbour.size % clusterBytes, clusterBytes - 512) << "no slack sector";
    auto inner = std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card.image));
    inner->failSector(slack, LkError::InvalidFunction);
    auto device = std::make_shared<WatchedSectorDevice>(inner, watched, std::chrono::milliseconds(400));
    auto opened = std::make_shared<LkSectorStream>();
    opened->OpenDevice(device, kCardDrive);

    TestController controller(plugins.path());
    controller.useCard(opened);
    controller.rescue(kCardDrive, 0);
    std::optional<std::chrono::steady_clock::time_point> copyPhaseSeen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(10))) {
            if (event.kind == RescueEvent::Kind::Progress && event.phase == Controller::THREAD_RESCUE_FAT &&
                !copyPhaseSeen)
                copyPhaseSeen = std::chrono::steady_clock::now();
            if (event.kind == RescueEvent::Kind::Failed ||
                (event.kind == RescueEvent::Kind::Progress && event.percent >= 100))
                ended = true;
        }
    }
    ASSERT_TRUE(ended) << "the rescue did not end";
    ASSERT_TRUE(copyPhaseSeen);
    const std::vector<std::chrono::steady_clock::time_point> checks = device->ends();
    ASSERT_FALSE(checks.empty()) << "the check never read the find's first sector from the card";
    EXPECT_GE(*copyPhaseSeen, checks.front()) << "the copy phase began while the plug-ins checked the finds";
}

// ---------------------------------------------------------------- members the wizard does not call

TEST(ControllerMembers, ClusterOverlapTests)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    TestController controller(plugins.path());
    const auto list = [](ClusterList clusters) { return std::make_shared<ClusterList>(std::move(clusters)); };
    struct Case {
        std::shared_ptr<ClusterList> a, b;
        int shared;
    };
    const Case cases[] = {
        {list({5, 9, 70000}), list({1, 70000}), 1},
        {list({5, 6, 7}), list({8, 4, 2}), 0},
        {list({3}), list({3}), 1},
        {nullptr, list({3}), 0},
        {list({3}), nullptr, 0},
        {list({}), list({3}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(controller.isIncludeCluster(c.a, c.b), c.shared);
        EXPECT_EQ(controller.isIncludeCluster(c.b, c.a), c.shared);
    }
    EXPECT_EQ(FileRescueController::C_RESUME_THRED_FAILED, 0xFFFFFFFFul);
}

// The scrub's two steps: a random pattern, and its writing over an archive
// file of the work folder, and of nothing else.
TEST(ControllerMembers, RandomPatternOverwritesOnlyArchiveFilesOfTheWorkFolder)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    TestController controller(plugins.path());
    std::vector<unsigned char> pattern(WorkFolder::kScrubBlock);
    controller.setRandomNumber(pattern);
    std::vector<unsigned char> second(WorkFolder::kScrubBlock);
    controller.setRandomNumber(second);
    ASSERT_EQ(pattern.size(), WorkFolder::kScrubBlock);
    EXPECT_NE(pattern, second);
    EXPECT_GT(std::set<unsigned char>(pattern.begin(), pattern.end()).size(), 200u);

    const std::string folder = controller.getArchiveFolder();
    const std::vector<uint8_t> original(40000, 0x11);
    const auto write = [&](const std::string& path) { writeBytes(path, original); };
    write(folder + "FAT0001.BIN");
    const fs::path outside = temp.path() / "elsewhere.bin";
    write(outside.string());
    fs::create_symlink(outside, folder + "FILE0001.BIN");

    controller.overwriteArchiveFile((folder + "FAT0001.BIN").c_str(), pattern);
    std::vector<uint8_t> expected;
    while (expected.size() < original.size()) expected.insert(expected.end(), pattern.begin(), pattern.end());
    expected.resize(original.size());
    EXPECT_EQ(readBytes(folder + "FAT0001.BIN"), expected);

    for (const std::string& path : {outside.string(), folder + "../elsewhere.bin", folder + "FILE0001.BIN",
                                    folder + "AVCHD0001.BIN", folder, std::string()})
        controller.overwriteArchiveFile(path.c_str(), pattern);
    EXPECT_EQ(readBytes(outside.string()), original) << "a file outside the work folder was written";
    EXPECT_FALSE(fs::exists(folder + "AVCHD0001.BIN"));
}

// A work folder that was removed since the controller was made is made
// again, private, by the next rescue; a path that someone else took is
// refused rather than used.
TEST(ControllerMembers, RescueMakesAVanishedWorkFolderAgain)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    fs::remove_all(temp.workFolder());
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    EXPECT_TRUE(WorkFolder::isPrivateFolder(temp.workFolder(), ::geteuid()));
    EXPECT_GT(controller.getNumberOfRescueFiles(), 0u);

    fs::remove_all(temp.workFolder());
    fs::create_directory(temp.workFolder());
    fs::permissions(temp.workFolder(), fs::perms::all);
    EXPECT_THROW(controller.rescue(kCardDrive, 0), LkIOException);
    fs::remove_all(temp.workFolder());
}

// The phase set from outside is the one a step acts on.
TEST(ControllerMembers, PhaseAccessors)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    const CardManifest card = buildControllerCard({16, 16u << 20}, scratch);
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    EXPECT_EQ(controller.getThreadRescueProgress(), TestController::THREAD_RESCUE_COMPLETE);
    controller.setThreadRescueProgress(TestController::THREAD_RESCUE_IDLE);
    EXPECT_EQ(controller.advanceRescue(), 100u);
    EXPECT_EQ(controller.getThreadRescueProgress(), TestController::THREAD_RESCUE_IDLE);
}

// A new rescue starts with the signature engine's list empty: the records of
// the last rescue are not seen again, not even before the new scan begins.
TEST(ControllerMembers, NewRescueEmptiesTheSignatureList)
{
    TempFolderOverride temp;
    TestPluginFolder plugins;
    ScratchDir scratch;
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 16u << 20;
    spec.sectorsPerCluster = 4;
    std::vector<uint8_t> holder = randomBytes(4 * 512, 71);
    const std::vector<uint8_t> inner = testFormatFile(6000, 72);
    holder.insert(holder.end(), inner.begin(), inner.end());
    spec.writeFile("KEEP.TXT", 3000).writeFileBytes("HOLDER.BIN", holder).deleteFile("HOLDER.BIN");
    const CardManifest card = buildTestCard(spec, scratch.file("card.img"));
    TestController controller(plugins.path());
    controller.useCard(openCardImage(card.image).card);
    controller.rescue(kCardDrive, 0);
    runRescue(controller);
    std::shared_ptr<ClusterList> carved;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(index);
        if (record->howFound() == FOUND_BY_SIGNATURE && record->clusters() && !record->clusters()->empty())
            carved = record->clusters();
    }
    ASSERT_TRUE(carved) << "the carving found nothing to check with";
    EXPECT_EQ(controller.isIncludeClusterInFileFormatVector(carved), 1);
    EXPECT_EQ(controller.isIncludeClusterInFileFormatVector(std::make_shared<ClusterList>(ClusterList{1})), 0);

    controller.rescue(kCardDrive, 0);
    EXPECT_EQ(controller.isIncludeClusterInFileFormatVector(carved), 0);
    runRescue(controller);
    EXPECT_EQ(controller.isIncludeClusterInFileFormatVector(carved), 1);
}

}  // namespace
