// Cards whose reads fail, rescued whole: a card that gives nothing (from the
// start, or from the middle of the analysis) ends the rescue with code 30
// after a bounded number of reads; a bad sector every MiB costs about what
// the clean card costs, since only the bad sectors' neighbourhood is read
// again, once.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "camcorderstream.h"
#include "controllercards.h"
#include "controllerharness.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"

namespace {
using Controller = FileRescueController;

class FailingCard : public ::testing::Test {
protected:
    struct Outcome {
        uint32_t code = 0;             // of the rescue's error; 0 when it ended well
        uint64_t reads = 0;            // device reads of the whole rescue
        uint64_t bytes = 0;            // the bytes they gave
        uint64_t readsOfAnalysis = 0;  // device reads until the signature scan began
        unsigned records = 0;
        uint64_t zeroFilledSectors = 0;  // over every record
    };

    void SetUp() override { card_ = buildControllerCard({16, 32u << 20}, scratch_, 2u << 20); }

    // One rescue of the card with `fault` applied to its device before it starts.
    Outcome rescue(const std::string& drive, const std::function<void(FaultSectorDevice&)>& fault)
    {
        const auto [card, device] = openCardImage(card_.image, drive);
        fault(*device);
        const uint64_t bytesBefore = card->bytesRead();
        TestController controller(plugins_.path());
        controller.useCard(card);
        controller.rescue(drive, 1);
        Outcome outcome;
        for (bool over = false; !over;) {
            if (outcome.readsOfAnalysis == 0 &&
                controller.getThreadRescueProgress() == Controller::THREAD_RESCUE_FILE_FORMAT)
                outcome.readsOfAnalysis = device->readCount();
            for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(1))) {
                if (event.kind == RescueEvent::Kind::Failed) outcome.code = event.error->getErrorCode();
                over = over || event.kind == RescueEvent::Kind::Failed ||
                       (event.kind == RescueEvent::Kind::Progress && event.percent == 100);
            }
        }
        outcome.reads = device->readCount();
        outcome.bytes = card->bytesRead() - bytesBefore;
        outcome.records = controller.getNumberOfRescueFiles();
        for (unsigned i = 0; i < outcome.records; ++i)
            if (const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(i))
                outcome.zeroFilledSectors += record->zeroFilled();
        return outcome;
    }

    TempFolderOverride temp_;
    TestPluginFolder plugins_;
    ScratchDir scratch_;
    CardManifest card_;
};

// Every read fails, or every read from the middle of the analysis on: the
// rescue ends with code 30, not as a rescue of an empty card, within the
// limit of failed reads in a row (4096) and a few more.
TEST_F(FailingCard, CardThatGivesNothingEndsTheRescueAfterBoundedReads)
{
    const Outcome clean = rescue("clean-card", [](FaultSectorDevice&) {});
    ASSERT_EQ(clean.code, 0u);
    ASSERT_GT(clean.readsOfAnalysis, 4u);
    struct Case {
        const char* what;
        uint64_t readsBeforeFailing;
    };
    for (const Case& c :
         {Case{"from the first read", 0}, Case{"from the middle of the analysis", clean.readsOfAnalysis / 2}}) {
        SCOPED_TRACE(c.what);
        const Outcome failing = rescue("failing-card", [&](FaultSectorDevice& device) {
            device.failAfterReads(c.readsBeforeFailing, LkError::InvalidFunction);
        });
        EXPECT_EQ(failing.code, LkError::CardGivesNothing);
        EXPECT_LE(failing.reads - c.readsBeforeFailing, 4096u + 512u);
        std::printf("failing %s: %llu reads after the first failure\n", c.what,
                    static_cast<unsigned long long>(failing.reads - c.readsBeforeFailing));
    }
}

// One bad sector in every MiB of the data area: the rescue takes at most
// twice the clean card's bytes from it, and each bad sector costs a few
// failed and split reads (about twice the log of the run it was in), never
// one read per sector of its run (2048 and more per bad sector before, in
// every step that read it).
TEST_F(FailingCard, BadSectorEveryMebibyteCostsAboutTheCleanCard)
{
    const Outcome clean = rescue("clean-card", [](FaultSectorDevice&) {});
    ASSERT_EQ(clean.code, 0u);
    constexpr uint64_t kBadSectors = 31;
    const Outcome spotted = rescue("spotted-card", [](FaultSectorDevice& device) {
        for (uint64_t mib = 1; mib <= kBadSectors; ++mib)
            device.failSector(mib * 2048 + 1000, LkError::InvalidFunction);
    });
    EXPECT_EQ(spotted.code, 0u);
    EXPECT_LE(spotted.bytes, 2 * clean.bytes);
    EXPECT_LE(spotted.reads, clean.reads + kBadSectors * 48) << "clean card: " << clean.reads;
    EXPECT_GE(spotted.records, clean.records);
    std::printf(
        "clean card: %llu reads, %llu bytes; a bad sector every MiB: %llu reads, %llu bytes, "
        "%llu zero-filled sectors flagged\n",
        static_cast<unsigned long long>(clean.reads), static_cast<unsigned long long>(clean.bytes),
        static_cast<unsigned long long>(spotted.reads), static_cast<unsigned long long>(spotted.bytes),
        static_cast<unsigned long long>(spotted.zeroFilledSectors));
}

// A deleted camcorder stream (made by ffmpeg) with 1 or 8 unreadable sectors,
// rescued whole: one stream of the recording's length, the sectors counted on
// its record, and the saved copy the recording with those sectors as zeros.
TEST_F(FailingCard, StreamWithUnreadableSectorsIsOneStreamFlagged)
{
    CamcorderStreamSpec streamSpec;
    streamSpec.seconds = 3;
    const std::vector<uint8_t> stream = makeCamcorderStream(streamSpec, scratch_);
    CardSpec spec;
    spec.fatType = 16;
    spec.sizeBytes = 32u << 20;
    spec.writeFile("DCIM/KEEP.JPG", 30000).writeFileBytes("PRIVATE/00001.MTS", stream).deleteFile("PRIVATE/00001.MTS");
    const CardManifest card = buildTestCard(spec, scratch_.file("stream-card.img"));
    const CardFile& file = card.file("PRIVATE/00001.MTS");
    ASSERT_TRUE(file.contiguous());
    const uint64_t streamLba = card.geometry.clusterLba(file.clusters.front());
    const uint64_t streamSectors = stream.size() / 512;
    for (const uint64_t badCount : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(badCount) + " unreadable sectors");
        std::vector<uint64_t> bad;
        for (uint64_t i = 0; i < badCount; ++i) bad.push_back(streamSectors / 3 + i * (streamSectors / 20));
        std::vector<uint8_t> expected = stream;
        for (const uint64_t sector : bad)
            std::fill_n(expected.begin() + static_cast<long>(sector * 512), 512, uint8_t{0});

        const OpenedCard opened = openCardImage(card.image, "stream-card");
        for (const uint64_t sector : bad) opened.device->failSector(streamLba + sector, LkError::InvalidFunction);
        TestController controller(plugins_.path());
        controller.useCard(opened.card);
        controller.rescue("stream-card", 1);
        runRescue(controller);
        std::vector<uint32_t> streams;
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index)
            if (controller.getArchiveFileInfo(index)->howFound() == FOUND_AVCHD_STREAM) streams.push_back(index);
        ASSERT_EQ(streams.size(), 1u);
        const ArchiveFileInfoPtr record = controller.getArchiveFileInfo(streams.front());
        EXPECT_EQ(record->size(), stream.size());
        EXPECT_EQ(record->zeroFilled(), badCount);
        const std::filesystem::path saved = scratch_.path() / ("saved-" + std::to_string(badCount));
        std::filesystem::create_directory(saved);
        std::string path = (saved / "00001.MTS").string();
        controller.saveFile(streams.front(), path, 0);
        const std::vector<uint8_t> copy = readWholeFile(path);
        ASSERT_GE(copy.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.begin()));
    }
}
}  // namespace
