/*
 * Sets up the surroundings of a controller test and follows its rescue from the test's thread. The
 * folder classes prepare the environment and plug-in folder that a controller is given, and
 * SlowDevice stalls card access through atomic flags that another thread may flip. The two event
 * loops both drain the controller's queue, so an event taken by one is gone for the other. The
 * file helpers turn saved records into hashes that can be compared with the expected ones.
 */
#include "controllerharness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "sha256.h"

namespace fs = std::filesystem;

TempFolderOverride::TempFolderOverride()
{
    if (const char* previous = std::getenv("TMPDIR")) {
        // Copied, because the setenv below may invalidate the pointer that getenv returned.
        previous_ = previous;
        hadPrevious_ = true;
    }
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
}

TempFolderOverride::~TempFolderOverride()
{
    // A variable that was unset is removed again rather than left empty. This runs before scratch_
    // is destroyed, so TMPDIR stops naming the folder first.
    if (hadPrevious_)
        ::setenv("TMPDIR", previous_.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

TestPluginFolder::TestPluginFolder() : folder_(scratch_.path() / "plugin")
{
    // create_directory applies the umask, so the mode is set explicitly afterwards to keep group
    // and others out whatever the umask is.
    fs::create_directory(folder_);
    ::chmod(folder_.c_str(), 0700);
    const fs::path plugin = fs::path(LKSP_TEST_PLUGIN_DIR) / "testformat.so";
    fs::copy_file(plugin, folder_ / "testformat.so");
    ::chmod((folder_ / "testformat.so").c_str(), 0755);
}

size_t SlowDevice::readAt(uint8_t* buffer, size_t length, uint64_t offset)
{
    // The flag is polled every millisecond, so a release takes effect within about that time, and
    // the thread inside stays blocked until then. waiting_ is not reset on release: after a first
    // hold, holding() stays true and cannot prove that a second one has been reached.
    while (held_) {
        waiting_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const int64_t delay = delayUs_) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    return inner_->readAt(buffer, length, offset);
}

void SlowDevice::writeAt(const uint8_t* buffer, size_t length, uint64_t offset)
{
    while (writesHeld_) {
        writeWaiting_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    inner_->writeAt(buffer, length, offset);
}

namespace {
// True when the rescue is not running: its last events were posted before
// the phase could be read.
bool rescueOver(TestController& controller)
{
    const uint32_t phase = controller.getThreadRescueProgress();
    return phase == TestController::THREAD_RESCUE_IDLE || phase == TestController::THREAD_RESCUE_COMPLETE;
}
}  // namespace

RescueRun runRescue(TestController& controller, std::chrono::seconds timeout)
{
    RescueRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before the events are taken: if it were read after them, a rescue ending in between
        // would look over while its last events, perhaps a failure, were still queued and would be
        // lost.
        const bool over = rescueOver(controller);
        for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(20))) {
            if (event.kind == RescueEvent::Kind::Failed) throw *event.error;
            if (event.kind != RescueEvent::Kind::Progress) continue;
            run.progress.push_back(event.percent);
            run.phases.push_back(event.phase);
            // Events behind the 100 in the same batch are dropped.
            if (event.percent == 100) return run;
        }
        // A rescue that was over already (or cancelled) reports nothing
        // more: it reads 100 in the phase it is in.
        if (over) {
            run.progress.push_back(100);
            run.phases.push_back(controller.getThreadRescueProgress());
            return run;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the rescue did not end in time";
            controller.cancel();
            return run;
        }
    }
}

bool pollUntilPhase(TestController& controller, uint32_t phase, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The phase is only sampled between batches, so one that passes quickly can be missed.
        // Events taken here do not show up in a later runRescue, whose progress then starts
        // partway. With a timeout of zero the phase may not be read at all.
        if (controller.getThreadRescueProgress() == phase) return true;
        for (const RescueEvent& event : controller.takeRescueEvents(std::chrono::milliseconds(1))) {
            if (event.kind == RescueEvent::Kind::Failed) throw *event.error;
            if (event.kind == RescueEvent::Kind::Progress && event.percent == 100) return false;
        }
    }
    return false;
}

std::vector<uint8_t> readWholeFile(const std::string& path)
{
    // A file that cannot be opened yields an empty vector, so fileSha256 then returns the hash of
    // no data instead of failing.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWholeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string fileSha256(const std::string& path) { return sha256Hex(readWholeFile(path)); }

std::vector<std::string> saveAll(FileRescueController& controller, const fs::path& folder)
{
    fs::create_directories(folder);
    std::vector<std::string> shas;
    for (uint32_t index = 0; index < controller.getNumberOfRescueFiles(); ++index) {
        // Sixteen bytes fit even the largest index: ten digits, ".bin" and the terminator make 15.
        // Index 7 gives 0007.bin.
        char name[16];
        std::snprintf(name, sizeof name, "%04u.bin", index);
        std::string path = (folder / name).string();
        try {
            controller.saveFile(index, path, 0);
            shas.push_back(fileSha256(path));
        } catch (const LkIOException& error) {
            // A failed save still adds an entry, which keeps each position in the result equal to
            // its record index. Exceptions of other types end the loop and reach the caller.
            shas.push_back("error " + std::to_string(error.getErrorCode()));
        }
    }
    return shas;
}
