// Helpers of the controller tests: a private temporary folder, a plug-in
// folder holding only the test-format plug-in, a card device that reads
// slowly or not at all on request, and loops that follow a rescue's events
// to its end or to a phase.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faultsectordevice.h"
#include "lkspcontroller/filerescuecontroller.h"
#include "scratchdir.h"

// Points the system temporary folder (TMPDIR) at a scratch folder while it
// lives, so that each test has its own work folder.
class TempFolderOverride {
public:
    TempFolderOverride();
    ~TempFolderOverride();
    TempFolderOverride(const TempFolderOverride&) = delete;
    TempFolderOverride& operator=(const TempFolderOverride&) = delete;

    const std::filesystem::path& path() const { return scratch_.path(); }
    // The private folder that holds the controllers' run folders.
    std::filesystem::path workFolder() const { return scratch_.path() / WorkFolder::kName; }

private:
    ScratchDir scratch_;
    std::string previous_;
    bool hadPrevious_ = false;
};

// A plug-in folder with the test-format plug-in alone, private to the test
// (the loader refuses folders that others may write).
class TestPluginFolder {
public:
    TestPluginFolder();
    const std::filesystem::path& path() const { return folder_; }

private:
    ScratchDir scratch_;
    std::filesystem::path folder_;
};

// The controller with its phase in view.
class TestController : public FileRescueController {
public:
    using FileRescueController::advanceRescue;
    using FileRescueController::FileRescueController;
    using FileRescueController::getThreadRescueProgress;
    using FileRescueController::isIncludeCluster;
    using FileRescueController::isIncludeClusterInFileFormatVector;
    using FileRescueController::setThreadRescueProgress;
};

// Reads through a FaultSectorDevice, each read after `delay`; while held,
// reads wait (a card that stops answering without failing), and so do
// writes while they are held.
class SlowDevice : public SectorDevice {
public:
    explicit SlowDevice(std::shared_ptr<FaultSectorDevice> inner) : inner_(std::move(inner)) {}

    void setDelay(std::chrono::microseconds delay) { delayUs_ = delay.count(); }
    void hold(bool held) { held_ = held; }
    // True once a read has been waiting on the hold.
    bool holding() const { return waiting_; }
    void holdWrites(bool held) { writesHeld_ = held; }
    // True once a write has been waiting on its hold.
    bool holdingWrite() const { return writeWaiting_; }
    FaultSectorDevice& inner() { return *inner_; }

    uint32_t sectorSize() const override { return inner_->sectorSize(); }
    uint64_t sectorCount() const override { return inner_->sectorCount(); }
    size_t readAt(uint8_t* buffer, size_t length, uint64_t offset) override;
    void writeAt(const uint8_t* buffer, size_t length, uint64_t offset) override;

private:
    std::shared_ptr<FaultSectorDevice> inner_;
    std::atomic<int64_t> delayUs_{0};
    std::atomic<bool> held_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<bool> writesHeld_{false};
    std::atomic<bool> writeWaiting_{false};
};

// The progress events of one rescue, with the phase after each step.
struct RescueRun {
    std::vector<uint32_t> progress;
    std::vector<uint32_t> phases;
};

// Takes the rescue's events until it reports 100; fails the test (and
// cancels) after `timeout`. The error that ends the rescue is thrown.
RescueRun runRescue(TestController& controller, std::chrono::seconds timeout = std::chrono::seconds(120));

// Takes the rescue's events until the controller is in `phase`; false when
// the rescue ended or the time ran out first.
bool pollUntilPhase(TestController& controller, uint32_t phase,
                    std::chrono::seconds timeout = std::chrono::seconds(60));

std::vector<uint8_t> readWholeFile(const std::string& path);
void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::string fileSha256(const std::string& path);

// Saves every listed record into `folder` as NNNN.bin in the foreground;
// returns the sha256 of each saved file, or "error CODE".
std::vector<std::string> saveAll(FileRescueController& controller, const std::filesystem::path& folder);
