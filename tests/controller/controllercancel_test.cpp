// The controller's workers: cancel in every phase (also of a worker that does
// not react), a card removed in the middle of a rescue, the background save
// with its progress and its error and the requests made while it runs, the
// estimate asked for while workers read the card, and the progress of a
// rescue on a slow card.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "controllercards.h"
#include "controllerharness.h"
#include "lkspcommon/lksectorstream.h"
#include "sha256.h"

namespace {
namespace fs = std::filesystem;
using Controller = FileRescueController;
using Clock = std::chrono::steady_clock;
constexpr auto kSlowRead = std::chrono::microseconds(1500);

// A FAT16 card behind a slow device, so that every phase lasts a while; a
// test hands it to each controller it makes.
class SlowCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        card_ = buildControllerCard({16, 32u << 20}, scratch_, 2u << 20);
        device_ = std::make_shared<SlowDevice>(
            std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card_.image)));
        slowCard_->OpenDevice(device_, kCardDrive);
    }

    // Every record listed so far saves (from its archive or from the card).
    void expectListedRecordsSave(Controller& controller, const std::string& folder)
    {
        for (const std::string& result : saveAll(controller, scratch_.path() / folder))
            EXPECT_EQ(result.rfind("error", 0), std::string::npos) << result;
    }

    // Rescues the card; the index of the big movie's find and of another
    // find (UINT32_MAX where there is none).
    std::pair<uint32_t, uint32_t> rescueBigAndOther(TestController& controller)
    {
        controller.rescue(kCardDrive, 0);
        runRescue(controller);
        const uint64_t bigSize = card_.file("DCIM/100TEST/BIG00001.MOV").size;
        std::pair<uint32_t, uint32_t> found{UINT32_MAX, UINT32_MAX};
        for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index)
            (controller.getArchiveFileInfo(index)->size() == bigSize ? found.first : found.second) = index;
        return found;
    }

    TempFolderOverride temp_;
    TestPluginFolder plugins_;
    ScratchDir scratch_;
    CardManifest card_;
    std::shared_ptr<SlowDevice> device_;
    std::shared_ptr<LkSectorStream> slowCard_ = std::make_shared<LkSectorStream>();
};

class CancelInPhase : public SlowCard, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CancelInPhase, ReturnsQuicklyReads100AndASecondRescueWorks)
{
    device_->setDelay(kSlowRead);
    TestController controller(plugins_.path());
    controller.useCard(slowCard_);
    controller.rescue(kCardDrive, 1);
    ASSERT_TRUE(pollUntilPhase(controller, GetParam())) << "phase " << GetParam() << " never came";

    const auto started = Clock::now();
    controller.cancel();
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(controller.getThreadRescueProgress(), Controller::THREAD_RESCUE_IDLE);
    EXPECT_EQ(controller.advanceRescue(), 100u);
    EXPECT_EQ(controller.isFATAnalyzeRunning() + controller.isFATRunning() + controller.isFileFormatRunning() +
                  controller.isAvchdRunning(),
              0);
    device_->setDelay(std::chrono::microseconds(0));
    expectListedRecordsSave(controller, "after-cancel");

    // The same controller rescues the card again from the start.
    controller.rescue(kCardDrive, 1);
    EXPECT_EQ(controller.getNumberOfRescueFiles(), 0u);
    runRescue(controller);
    std::multiset<std::string> saved;
    for (const std::string& sha : saveAll(controller, scratch_.path() / "second")) saved.insert(sha);
    for (const std::string& sha : expectedShas(card_, 1)) EXPECT_TRUE(saved.count(sha)) << sha;
}

INSTANTIATE_TEST_SUITE_P(Phases, CancelInPhase,
                         ::testing::Values(Controller::THREAD_RESCUE_FAT_ANALYZE, Controller::THREAD_RESCUE_FILE_FORMAT,
                                           Controller::THREAD_RESCUE_FAT, Controller::THREAD_RESCUE_AVCHD),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Phase" + std::to_string(info.param);
                         });

// A card that stops answering for longer than the cancel's wait: cancel
// gives the stuck worker up after the wait and it runs on, detached; neither
// the next rescue nor the end of the controller waits for it again.
// On a slow card most of a rescue is the one read of the card inside the
// file-system analysis: the progress moves with the bytes read, never goes
// back, and never stands still over much of the card.
TEST_F(SlowCard, ProgressRisesWithTheBytesRead)
{
    // Slow enough that the polls see the read go by.
    device_->setDelay(std::chrono::milliseconds(20));
    for (const int avchd : {1, 0}) {
        SCOPED_TRACE(avchd ? "with AVCHD" : "without AVCHD");
        TestController controller(plugins_.path());
        controller.useCard(slowCard_);
        const uint64_t cardBytes = fs::file_size(card_.image);
        const uint64_t before = slowCard_->bytesRead();
        struct Sample {
            uint64_t read;
            uint32_t progress;
        };
        std::vector<Sample> samples;
        controller.rescue(kCardDrive, avchd);
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        for (uint32_t progress = 0; progress != 100 && Clock::now() < deadline;) {
            for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(5))) {
                if (event.kind != RescueEvent::Kind::Progress) continue;
                progress = event.percent;
                samples.push_back({slowCard_->bytesRead() - before, progress});
            }
        }
        ASSERT_FALSE(samples.empty());
        ASSERT_EQ(samples.back().progress, 100u) << "the rescue did not end in time";
        // Measured in card bytes, not in time: how long the steps that read
        // little take depends on how busy the machine is.
        uint64_t longestStill = 0;
        for (size_t i = 1, since = 0; i < samples.size(); ++i) {
            ASSERT_GE(samples[i].progress, samples[i - 1].progress) << "went back at poll " << i;
            if (samples[i].progress != samples[since].progress) since = i;
            longestStill = std::max(longestStill, samples[i].read - samples[since].read);
            // Half the card read: most of the bar's way is the read.
            if (samples[i].read >= cardBytes / 2 && samples[i - 1].read < cardBytes / 2) {
                EXPECT_GE(samples[i].progress, 30u) << "half the card read at " << samples[i].progress << " %";
            }
        }
        EXPECT_LT(longestStill * 5, cardBytes) << "the bar stood still while a fifth of the card was read";
    }
}

TEST_F(SlowCard, AWorkerStuckInAReadNeverHoldsUpTheNextRescueOrTheEnd)
{
    for (const bool destroyInstead : {false, true}) {
        SCOPED_TRACE(destroyInstead ? "destroyed" : "rescued again");
        auto stuck = std::make_shared<SlowDevice>(
            std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card_.image)));
        auto stuckCard = std::make_shared<LkSectorStream>();
        stuckCard->OpenDevice(stuck, kCardDrive);
        auto controller = std::make_unique<TestController>(plugins_.path());
        controller->useCard(stuckCard);
        stuck->hold(true);
        controller->rescue(kCardDrive, 0);
        while (!stuck->holding()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        auto started = Clock::now();
        controller->cancel();
        const auto waited = Clock::now() - started;
        EXPECT_GE(waited, std::chrono::milliseconds(4900));
        EXPECT_LT(waited, std::chrono::seconds(7));
        EXPECT_EQ(controller->advanceRescue(), 100u);
        EXPECT_EQ(controller->isFATAnalyzeRunning(), 0) << "the stuck worker still holds its slot";

        // The card answers again through a new card of the same name; the
        // stuck worker keeps the old one.
        controller->useCard(slowCard_);
        started = Clock::now();
        if (destroyInstead) {
            controller.reset();
            EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the end waited for the stuck worker";
        } else {
            controller->rescue(kCardDrive, 0);
            EXPECT_LT(Clock::now() - started, std::chrono::seconds(2)) << "the rescue waited for the stuck worker";
            runRescue(*controller);
            std::multiset<std::string> saved;
            for (const std::string& sha : saveAll(*controller, scratch_.path() / "after-stuck")) saved.insert(sha);
            for (const std::string& sha : expectedShas(card_, 0)) EXPECT_TRUE(saved.count(sha)) << sha;
        }
        stuck->hold(false);
        // Let the released worker run out before the card image goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

// The card goes away at some point of the rescue: the next polls report 21
// (never an empty card), then the controller is idle.
TEST_F(SlowCard, ThreadsReportARemovedCardAtTheNextPoll)
{
    uint64_t readsOfWholeRescue = 0;
    {
        const OpenedCard counting = openCardImage(card_.image, "counting-card");
        TestController controller(plugins_.path());
        controller.useCard(counting.card);
        controller.rescue("counting-card", 1);
        runRescue(controller);
        readsOfWholeRescue = counting.device->readCount();
    }
    ASSERT_GT(readsOfWholeRescue, 8u);
    for (const uint64_t removeAfter :
         {uint64_t{0}, uint64_t{1}, readsOfWholeRescue / 4, readsOfWholeRescue / 2, readsOfWholeRescue * 9 / 10}) {
        SCOPED_TRACE("removed after " + std::to_string(removeAfter) + " of " + std::to_string(readsOfWholeRescue));
        const std::string drive = "removed-card-" + std::to_string(removeAfter);
        const OpenedCard removed = openCardImage(card_.image, drive);
        removed.device->removeAfterReads(removeAfter);
        TestController controller(plugins_.path());
        controller.useCard(removed.card);
        controller.rescue(drive, 1);
        uint32_t code = 0;
        // The phase of the step that failed: the one the step before left,
        // or the analysis a rescue starts in.
        uint32_t phaseOfThrow = Controller::THREAD_RESCUE_FAT_ANALYZE;
        for (bool over = false; !over;) {
            for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(1))) {
                if (event.kind == RescueEvent::Kind::Failed) {
                    code = event.error->getErrorCode();
                    over = true;
                    break;
                }
                if (event.kind != RescueEvent::Kind::Progress) continue;
                over = event.percent == 100;
                if (!over) phaseOfThrow = event.phase;
            }
        }
        EXPECT_EQ(code, 21u);
        // Gone before the analysis could choose an analyser: the analysis
        // itself reports it, the rescue does not go on as on an empty card.
        if (removeAfter == 0) {
            EXPECT_EQ(phaseOfThrow, Controller::THREAD_RESCUE_FAT_ANALYZE);
        }
        EXPECT_EQ(controller.advanceRescue(), 100u);
        EXPECT_EQ(controller.getThreadRescueProgress(), Controller::THREAD_RESCUE_IDLE);
    }
}

// A big file saved on the restore worker: the progress climbs to 100, a
// second request meanwhile changes nothing, and a failed restore reports its
// error at every poll until the next one succeeds.
TEST_F(SlowCard, ThreadBackgroundSaveReportsProgressAndErrors)
{
    TestController controller(plugins_.path());
    controller.useCard(slowCard_);
    // Operator mode keeps every find on the card, so the saves read it.
    controller.setOperatorMode(1);
    const CardFile& big = card_.file("DCIM/100TEST/BIG00001.MOV");
    const auto [bigIndex, otherIndex] = rescueBigAndOther(controller);
    ASSERT_NE(bigIndex, UINT32_MAX);
    ASSERT_NE(otherIndex, UINT32_MAX);

    device_->setDelay(std::chrono::milliseconds(20));
    std::string path = scratch_.file("big.mov");
    controller.restoreFile(bigIndex, path, 1);
    EXPECT_EQ(controller.isFileRestoreRunning(), 1);
    std::string other = scratch_.file("other.bin");
    controller.restoreFile(otherIndex, other, 1);
    EXPECT_EQ(controller.getRestoreFileInfo()->fileIndex, bigIndex) << "the running request was changed";
    EXPECT_STREQ(controller.getRestoreFileInfo()->filePath, path.c_str());

    std::vector<uint32_t> progress;
    for (uint32_t percent = 0; percent != 100; percent = controller.getRestoreFileProgress()) {
        progress.push_back(percent);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    device_->setDelay(std::chrono::microseconds(0));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](uint32_t p) { return p > 0 && p < 100; }))
        << "no progress between 0 and 100";
    EXPECT_EQ(fileSha256(path), big.sha256);
    EXPECT_FALSE(fs::exists(other));

    // The card goes away during the next background restore.
    device_->inner().removeAfterReads(device_->inner().readCount() + 3);
    controller.restoreFile(bigIndex, path, 1);
    for (int poll = 0; poll < 2; ++poll) {
        uint32_t code = 0;
        try {
            while (controller.getRestoreFileProgress() != 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } catch (const LkIOException& error) {
            code = error.getErrorCode();
        }
        EXPECT_EQ(code, 21u) << "poll " << poll;
    }
    LKSP_ERR_DETAIL detail;
    controller.getErrDetail(detail);
    EXPECT_EQ(detail.errorCode, 21u);

    // The card answers again (on a new device under the same name): the next
    // background restore succeeds.
    slowCard_->OpenDevice(std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card_.image)), kCardDrive);
    std::string empty;  // restored into the work folder, under the record's name
    controller.restoreFile(bigIndex, empty, 1);
    EXPECT_EQ(fs::path(empty).parent_path(), fs::path(controller.getArchiveFolder()).parent_path());
    while (controller.getRestoreFileProgress() != 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(fileSha256(empty), big.sha256);
    fs::remove(empty);
    controller.setOperatorMode(0);
}

// A request made while a background save runs copies nothing, also once
// the running copy is whole and only the zeroing of the card's copy is left
// (operator mode): the controller does not tell the request's copy whole.
TEST_F(SlowCard, ARequestMadeWhileABackgroundSaveRunsIsNotAWholeCopy)
{
    TestController controller(plugins_.path());
    controller.useCard(slowCard_);
    controller.setOperatorMode(1);
    const CardFile& big = card_.file("DCIM/100TEST/BIG00001.MOV");
    const auto [bigIndex, otherIndex] = rescueBigAndOther(controller);
    ASSERT_NE(bigIndex, UINT32_MAX);
    ASSERT_NE(otherIndex, UINT32_MAX);

    for (const int background : {0, 1}) {
        SCOPED_TRACE(background ? "a background request, ignored" : "a request at once, refused");
        // A card whose copy of the big file is still there, its writes held.
        device_ = std::make_shared<SlowDevice>(
            std::make_shared<FaultSectorDevice>(FaultSectorDevice::loadImage(card_.image)));
        device_->holdWrites(true);
        slowCard_->OpenDevice(device_, kCardDrive);
        const std::string suffix = std::to_string(background);
        std::string path = scratch_.file("big" + suffix + ".mov");
        controller.saveFile(bigIndex, path, 1);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (!device_->holdingWrite() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(device_->holdingWrite()) << "the copy never came to zeroing the card";

        std::string other = scratch_.file("other" + suffix + ".bin");
        uint32_t code = 0;
        try {
            controller.saveFile(otherIndex, other, background);
        } catch (const LkIOException& error) {
            code = error.getErrorCode();
        }
        EXPECT_EQ(code, background ? 0u : uint32_t{LkError::Busy});
        EXPECT_EQ(controller.isSavedFileComplete(), 0);
        EXPECT_FALSE(fs::exists(other));

        device_->holdWrites(false);
        while (controller.getRestoreFileProgress() != 100) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(fileSha256(path), big.sha256);
    }
    controller.setOperatorMode(0);
}

// While workers read the card the estimate neither closes nor reopens it.
TEST_F(SlowCard, ConcurrentEstimateLeavesTheCardOfARunningRescueOpen)
{
    device_->setDelay(kSlowRead);
    TestController controller(plugins_.path());
    controller.useCard(slowCard_);
    controller.rescue(kCardDrive, 0);
    ASSERT_TRUE(pollUntilPhase(controller, Controller::THREAD_RESCUE_FAT));
    EXPECT_EQ(controller.getRescueTime("/nonexistent/other-card").count(), 0);
    // The card being rescued: no estimate while the signature worker runs
    // (its scan may be over already: it does not read again what the
    // analysis read, and then the estimate runs on the open card).
    const bool signatureBefore = controller.isFileFormatRunning() == 1;
    const auto estimate = controller.getRescueTime(kCardDrive).count();
    if (signatureBefore && controller.isFileFormatRunning() == 1) {
        EXPECT_EQ(estimate, 0);
    }
    EXPECT_EQ(controller.card(), slowCard_) << "the estimate replaced the card of the rescue";
    EXPECT_EQ(slowCard_->IsOpen(), 1);
    EXPECT_EQ(slowCard_->getDrive(), kCardDrive);
    device_->setDelay(std::chrono::microseconds(0));
    runRescue(controller);
    std::multiset<std::string> saved;
    for (const std::string& sha : saveAll(controller, scratch_.path() / "saved")) saved.insert(sha);
    for (const std::string& sha : expectedShas(card_, 0)) EXPECT_TRUE(saved.count(sha)) << sha;
}
}  // namespace
