// The AVCHD folder rebuild through the controller: its progress reads 100
// for both the analysis and the output once the rebuild worker has ended,
// however it ended (the save loops of the wizard and of lksp poll until
// then), and a cancel reaches the rebuild.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "camcorderstream.h"
#include "controllercards.h"
#include "controllerharness.h"
#include "testcard.h"

namespace {
namespace fs = std::filesystem;

class AvchdRestore : public ::testing::Test {
protected:
    // A rescue with AVCHD on a small card, so that the controller has its
    // AVCHD engine for the rebuild.
    void SetUp() override
    {
        CardSpec spec;
        spec.writeFile("DCIM/KEEP.JPG", 30000);
        const CardManifest card = buildTestCard(spec, scratch_.file("card.img"));
        controller_ = std::make_unique<TestController>(plugins_.path());
        controller_->useCard(openCardImage(card.image).card);
        controller_->rescue(kCardDrive, 1);
        runRescue(*controller_);
    }

    // Polls the rebuild's progress as the save loops do, until both parts
    // read 100; false when that takes more than `limit`.
    bool pollUntilDone(std::chrono::seconds limit = std::chrono::seconds(20))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        uint32_t analysed = 0, count = 0, output = 0;
        while (std::chrono::steady_clock::now() < end) {
            controller_->getRestoreAvchdProgress(analysed, count, output);
            if (analysed == 100 && output == 100) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    TempFolderOverride temp_;
    TestPluginFolder plugins_;
    ScratchDir scratch_;
    std::unique_ptr<TestController> controller_;
};

// Saved files that are no camcorder stream: the rebuild analyses them,
// keeps none and writes nothing; its progress still reaches 100/100.
TEST_F(AvchdRestore, ProgressReachesTheEndWhenNoFileBecomesAClip)
{
    const fs::path saved = scratch_.path() / "saved";
    fs::create_directory(saved);
    const std::string path = (saved / "00000.MTS").string();
    writeWholeFile(path, randomBytes(6144 * 10, 5));
    const fs::path destination = scratch_.path() / "dest";
    fs::create_directory(destination);

    controller_->restoreAvchd(destination.string(), std::make_shared<std::vector<std::string>>(1, path));
    EXPECT_TRUE(pollUntilDone()) << "the rebuild's progress never reached 100/100";
    EXPECT_FALSE(fs::exists(destination / "PRIVATE"));
    EXPECT_TRUE(fs::exists(path));
}

// A cancel right after the start stops the rebuild before it writes its
// folder: the saved streams stay where they were saved.
TEST_F(AvchdRestore, CancelStopsTheRebuildBeforeItWritesTheFolder)
{
    const std::vector<uint8_t> stream = makeCamcorderStream(CamcorderStreamSpec{}, scratch_);
    const fs::path saved = scratch_.path() / "saved";
    fs::create_directory(saved);
    // Enough streams that analysing them takes far longer than the cancel.
    auto paths = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < 60; ++i) {
        paths->push_back((saved / (std::to_string(10000 + i) + ".MTS")).string());
        writeWholeFile(paths->back(), stream);
    }
    const fs::path destination = scratch_.path() / "dest";
    fs::create_directory(destination);

    controller_->restoreAvchd(destination.string(), paths);
    controller_->cancelRestoreAvchd();
    EXPECT_TRUE(pollUntilDone()) << "the cancelled rebuild's progress never reached 100/100";
    EXPECT_FALSE(fs::exists(destination / "PRIVATE" / "AVCHD" / "BDMV" / "INDEX.BDM"));
    for (const std::string& path : *paths) EXPECT_TRUE(fs::exists(path)) << path << " was moved";
}
}  // namespace
