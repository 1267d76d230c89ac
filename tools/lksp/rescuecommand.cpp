// lksp rescue DRIVE OUTDIR [--no-avchd] [--operator] [--cancel-after-ms N]:
// one whole rescue without the wizard, the way the wizard drives it.
//
//  1. The estimate of the rescue's length.
//  2. The rescue, run by the controller's own thread and followed through
//     its events (a stop is looked for at least every 50 ms); its progress
//     goes to standard error, and each record, as it enters the result
//     list, to standard output as one JSON line (rescuerecordline.h).
//     --cancel-after-ms N cancels the rescue N ms after its start; the
//     records listed so far are still saved.
//  3. Every listed record saved into OUTDIR (a new or empty folder) under
//     the name rescueoutput.h describes; files over 5 MiB on the background
//     restore worker, with their progress.
//  4. Unless --no-avchd: the AVCHD folder OUTDIR/PRIVATE/AVCHD rebuilt around
//     the saved streams (which move into it).
//  5. OUTDIR/manifest.txt: the sha256 of every file in OUTDIR.
//
// --operator saves in operator mode: the saved files' bytes are zeroed on the
// card once each copy is on the disk and read back whole; a copy that holds
// unreadable sectors leaves the card's copy as it is (and says so).
// Otherwise the card is only read.
//
// Standard error ends with one "time: STEP SECONDS" line per step (estimate,
// fat-analysis, fat-check, scan, avchd, save, avchd-rebuild, manifest, total),
// then one "read: STEP BYTES" line per step with the bytes that step read
// from the card through the sector stream (the estimate's speed probe reads
// past it and is not counted), and "bytes: saved N" for the benchmark.
//
// A record line's "zeroFilledSectors" counts the sectors of the file that
// could not be read when it was archived; a saved file that holds such
// sectors (found then or while saving) is kept, reported on standard error
// and marked in the manifest by a comment line before its own.
//
// SIGINT or SIGTERM stops the run as a cancel at the same moment does: during
// the estimate or the rescue, the rescue is cancelled and the records listed
// so far are saved as after --cancel-after-ms (a read that hangs is given
// up after a few seconds, as a cancel gives up a worker that does not end);
// during the saving, saving stops before the next file, a background save in
// progress is cancelled and its partial file removed, and the AVCHD folder
// is not rebuilt (a rebuild under way is cancelled). The manifest of what was
// saved is written, the saved files are handed to the user and the archives
// scrubbed; then the process ends by the same signal. A second signal ends
// it at once, after removing a file half copied, scrubbing the archives and
// handing the saved files to the user.
//
// The destination must not lie on the card (the card itself, a partition or
// a mount of it, a FUSE file system served from it), nor on a network file
// system (FUSE clients of network storage too) or an optical disc; it is
// made only once the card has been opened, and checked again where it really
// is once it is held open. The folder is held open and locked for the whole
// run (rescueoutput.h): a second run into the same folder is refused before
// it saves anything, and the folder's path swapped for a link during the run
// changes nothing. Each file is copied under a hidden partial name and takes
// its own only once whole (savesession.h), so that a run killed during a copy
// leaves no cut file under a found file's name. A run that saves nothing
// writes no manifest.
//
// A camcorder stream that is a piece of a recording that could not be carved
// whole has "incomplete":true in its record line and is said so on standard
// error; it stays out of the AVCHD folder. After the rebuild, each saved
// camcorder stream the folder did not take is named on standard error with
// the place it was saved to.
//
// Exit status: 0 when everything listed was saved whole; 1 when a file could
// not be saved, holds unreadable sectors saved as zeros, or the AVCHD folder
// was not rebuilt (each reported on standard error);
// 64 for bad arguments; the error code when the rescue itself failed (the
// records listed before the failure are saved first).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "command.h"
#include "lkspcontroller/filerescuecontroller.h"
#include "lkspcommon/lkexception.h"
#include "lkspcommon/lksectorstream.h"
#include "rescueoutput.h"
#include "rescuerecordline.h"
#include "lkspcontroller/rescuesession.h"
#include "lkspcontroller/savesession.h"
#include "stopsignals.h"
#include "lkspcommon/storagefacts.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineSaveUnexpected = 300;
constexpr uint32_t kLineSaveNoRecord = 301;
constexpr uint32_t kLineAvchdUnexpected = 302;
constexpr uint32_t kLineDestinationOnCard = 303;
constexpr uint32_t kLineDestinationRemote = 304;
constexpr uint32_t kLineSaveMoveIntoPlace = 305;
// How long a stop waits for an estimate whose read hangs, as a cancel waits
// for a worker.
constexpr auto kStuckEstimateWait = std::chrono::seconds(5);
// Test hook: with a signal number here, the moment --cancel-after-ms would
// cancel, the process sends itself that signal instead, so that a test can
// stop a run by a signal at exactly the point a cancel stops another.
constexpr const char* kSignalAtCancelVariable = "LKSP_SIGNAL_AT_CANCEL";
// The longest --cancel-after-ms (a year): larger values would overflow the
// clock's arithmetic.
constexpr unsigned long long kLongestCancelAfterMs = 365ull * 24 * 3600 * 1000;

struct RescueOptions {
    std::string drive;
    std::string outputFolder;
    int avchd = 1;
    int operatorMode = 0;
    std::optional<std::chrono::milliseconds> cancelAfter;
};

std::optional<RescueOptions> parseOptions(const std::vector<std::string>& args)
{
    RescueOptions options;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        unsigned long long ms = 0;
        if (args[i] == "--no-avchd")
            options.avchd = 0;
        else if (args[i] == "--operator")
            options.operatorMode = 1;
        else if (args[i] == "--cancel-after-ms" && i + 1 < args.size() && parseUnsigned(args[i + 1], ms) &&
                 ms <= kLongestCancelAfterMs)
            options.cancelAfter = std::chrono::milliseconds(ms), ++i;
        else if (args[i].rfind("--", 0) == 0)
            return std::nullopt;
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 2) return std::nullopt;
    options.drive = positional[0];
    options.outputFolder = positional[1];
    return options;
}

// The test hook's signal; 0 when the hook is not set.
int signalAtCancel()
{
    const char* text = std::getenv(kSignalAtCancelVariable);
    unsigned long long signal = 0;
    if (!text || !parseUnsigned(text, signal) || (signal != SIGINT && signal != SIGTERM)) return 0;
    return static_cast<int>(signal);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* phaseName(uint32_t phase)
{
    switch (phase) {
    case FileRescueController::THREAD_RESCUE_FAT_ANALYZE: return "fat-analysis";
    case FileRescueController::THREAD_RESCUE_FILE_FORMAT: return "fat-check";
    case FileRescueController::THREAD_RESCUE_FAT: return "scan";
    case FileRescueController::THREAD_RESCUE_AVCHD: return "avchd";
    default: return nullptr;
    }
}

// Wall time spent in each step and the card bytes it read, printed in the
// order the steps first ran.
class StepTimes {
public:
    struct Mark {
        Clock::time_point time;
        uint64_t bytes;
    };

    // The bytes are those read from `card`.
    explicit StepTimes(std::shared_ptr<const LkSectorStream> card) : card_(std::move(card)) {}

    // Now: the time and the card bytes read so far.
    Mark mark() const { return {Clock::now(), card_->bytesRead()}; }
    // Adds what passed since `since` to `step`.
    void add(const std::string& step, const Mark& since)
    {
        if (steps_.find(step) == steps_.end()) order_.push_back(step);
        Step& totals = steps_[step];
        totals.seconds += secondsSince(since.time);
        totals.bytes += card_->bytesRead() - since.bytes;
    }
    void print() const
    {
        for (const std::string& step : order_)
            std::fprintf(stderr, "time: %s %.3f\n", step.c_str(), steps_.at(step).seconds);
        for (const std::string& step : order_)
            std::fprintf(stderr, "read: %s %llu\n", step.c_str(),
                         static_cast<unsigned long long>(steps_.at(step).bytes));
    }

private:
    struct Step {
        double seconds = 0;
        uint64_t bytes = 0;
    };
    std::shared_ptr<const LkSectorStream> card_;
    std::vector<std::string> order_;
    std::map<std::string, Step> steps_;
};

// Prints a progress line on standard error when the value changes.
class ProgressLine {
public:
    explicit ProgressLine(std::string what) : what_(std::move(what)) {}
    void show(uint32_t percent, const char* detail = nullptr)
    {
        if (percent == last_ && detail == lastDetail_) return;
        last_ = percent;
        lastDetail_ = detail;
        std::fprintf(stderr, "%s: %u%%%s%s\n", what_.c_str(), percent, detail ? " " : "", detail ? detail : "");
    }

private:
    std::string what_;
    uint32_t last_ = UINT32_MAX;
    const char* lastDetail_ = nullptr;
};

struct ListedRecord {
    uint32_t index = 0;
    ArchiveFileInfoPtr record;
    std::string outputName;
    std::string savedPath;  // empty until saved
};

// Refuses a destination on the card being rescued (the card itself, a
// partition or a mount of it) or on a network file system or optical disc,
// before anything is made there.
void checkDestination(const std::string& drive, const std::string& folder)
{
    switch (judgeDestination(StorageFacts(), folder, drive)) {
    case DestinationStorage::OnRescuedDrive:
        std::fprintf(stderr, "lksp rescue: %s: lies on the card being rescued (%s); choose a folder on another drive\n",
                     folder.c_str(), drive.c_str());
        throw LkIOException(LkError::InvalidParameter, kSource, kLineDestinationOnCard);
    case DestinationStorage::RemoteOrOptical:
        std::fprintf(stderr, "lksp rescue: %s: lies on a network file system or an optical disc\n", folder.c_str());
        throw LkIOException(LkError::InvalidParameter, kSource, kLineDestinationRemote);
    case DestinationStorage::Usable: break;
    }
}

// The file a save is writing, for the second signal's steps to remove.
struct CopyInProgress {
    std::mutex mutex;
    std::string path;  // under mutex; empty between copies
};

class RescueRun {
public:
    explicit RescueRun(const RescueOptions& options) : options_(options) {}
    ~RescueRun()
    {
        StopSignals::holdIfEnding();
        // An estimate left reading holds the controller past the process's
        // end, so the work folder would outlive the run.
        if (estimateLeftRunning_) controller_->removeEmptyWorkFolder();
    }
    RescueRun(const RescueRun&) = delete;
    RescueRun& operator=(const RescueRun&) = delete;

    int run()
    {
        const StepTimes::Mark start = times_.mark();
        // Until the run's own steps are set: a run that must end at once
        // (a second signal, or a card whose open hangs) leaves no empty work
        // folder behind.
        StopSignals::setLastSteps([controller = controller_] { controller->removeEmptyWorkFolder(); });
        controller_->setOperatorMode(options_.operatorMode);
        openCard(*card_, "rescue", options_.drive);
        controller_->useCard(card_);
        checkDestination(options_.drive, options_.outputFolder);
        folder_ = std::make_shared<RescueOutputFolder>(options_.outputFolder);
        // Where the folder held open really is: the path may have changed
        // between the check and the open.
        checkDestination(options_.drive, folder_->currentPath());
        // The steps hold the controller: a second signal that comes while the
        // run ends waits for its scrub (the steps go only after it).
        StopSignals::setLastSteps([controller = controller_, folder = folder_, copying = copying_] {
            lastSteps(*controller, *folder, *copying);
        });
        std::optional<LkIOException> rescueError;
        if (estimate()) rescueError = followRescue();
        try {
            saveAll();
            // A cleaner of the temporary folder may remove it mid-run: the
            // run makes it again and goes on without what it held (finds
            // archived there are read from the card again).
            if (controller_->wasWorkFolderLost())
                std::fprintf(stderr,
                             "lksp rescue: the work folder was removed during the run; it was made again "
                             "and the run went on without what it held\n");
            if (options_.avchd && !saveStopped()) {
                rebuildAvchd();
                reportStreamsLeftOut();
            }
            const StepTimes::Mark manifestStart = times_.mark();
            StopSignals::holdIfEnding();
            const StopSignals::OffCardStep hashing;
            const std::string manifest = folder_->writeManifest(zeroFilled_);
            std::fprintf(stderr, "manifest: %s\n", manifest.empty() ? "none (nothing was saved)" : manifest.c_str());
            times_.add("manifest", manifestStart);
        } catch (...) {
            // What was saved is the user's, however the run ends.
            folder_->handToInvokingUser();
            throw;
        }
        folder_->handToInvokingUser();
        times_.add("total", start);
        times_.print();
        std::fprintf(stderr, "bytes: saved %llu\n", static_cast<unsigned long long>(savedBytes_));
        if (rescueError) throw *rescueError;
        return failures_ == 0 ? 0 : 1;
    }

private:
    // The estimate runs on a thread of its own, so that a stop reaches the
    // run while its read hangs. False when a stop came first: there is then
    // no rescue to run. An estimate still reading after the wait is left to
    // end on its own; its thread keeps the controller alive meanwhile.
    bool estimate()
    {
        const StepTimes::Mark start = times_.mark();
        std::packaged_task<std::chrono::seconds()> task(
            [controller = controller_, drive = options_.drive] { return controller->getRescueTime(drive); });
        std::future<std::chrono::seconds> result = task.get_future();
        std::thread(std::move(task)).detach();
        while (result.wait_for(kPollInterval) != std::future_status::ready) {
            StopSignals::alive();
            if (!StopSignals::stopRequested()) continue;
            std::fprintf(stderr, "estimate: stopped by signal %d\n", StopSignals::signal());
            if (result.wait_for(kStuckEstimateWait) != std::future_status::ready) {
                std::fprintf(stderr, "estimate: the card did not answer; given up\n");
                estimateLeftRunning_ = true;
            }
            times_.add("estimate", start);
            return false;
        }
        const std::chrono::seconds estimate = result.get();
        times_.add("estimate", start);
        std::fprintf(stderr, "estimate: %lld s\n", static_cast<long long>(estimate.count()));
        if (!StopSignals::stopRequested()) return true;
        std::fprintf(stderr, "estimate: stopped by signal %d\n", StopSignals::signal());
        return false;
    }

    // Whether a signal came since saving began: it stops the saving (one
    // that came before was the rescue's cancel).
    bool saveStopped() const { return StopSignals::count() > signalsBeforeSave_; }

    // The second signal's steps, on the signal watcher's thread: the file
    // being copied is removed, the archives scrubbed and the run's work
    // folder removed when that leaves it empty (the process ends without
    // its destructors), and what was saved handed to the user.
    static void lastSteps(const FileRescueController& controller, const RescueOutputFolder& folder,
                          CopyInProgress& copying)
    {
        {
            const std::lock_guard<std::mutex> lock(copying.mutex);
            if (!copying.path.empty()) ::unlink(copying.path.c_str());
        }
        controller.deleteArchiveFiles();
        controller.removeEmptyWorkFolder();
        folder.handToInvokingUser();
    }

    void setCopying(const std::string& path)
    {
        const std::lock_guard<std::mutex> lock(copying_->mutex);
        copying_->path = path;
    }

    // Runs the rescue to its end (or its cancel) and lists the records; a
    // rescue error is handed back so that the records listed before it are
    // still saved.
    std::optional<LkIOException> followRescue()
    {
        const Clock::time_point start = Clock::now();
        StepTimes::Mark phaseStart = times_.mark();
        RescueSession session(*controller_);
        session.start(options_.drive, options_.avchd);
        // A rescue that has started runs its file-system analysis.
        uint32_t phase = FileRescueController::THREAD_RESCUE_FAT_ANALYZE;
        ProgressLine progressLine("rescue");
        RescueEvents events;
        events.pump = StopSignals::alive;
        const int hookSignal = signalAtCancel();
        events.stopRequested = [&] {
            if (!StopSignals::stopRequested() && options_.cancelAfter &&
                Clock::now() - start >= *options_.cancelAfter) {
                if (hookSignal == 0) {
                    std::fprintf(
                        stderr, "rescue: cancelled after %lld ms\n",
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
                    return true;
                }
                StopSignals::raiseAndWait(hookSignal);
            }
            if (!StopSignals::stopRequested()) return false;
            std::fprintf(stderr, "rescue: stopped by signal %d\n", StopSignals::signal());
            return true;
        };
        events.found = [this](unsigned index, unsigned) { listRecord(index); };
        events.progress = [&](const RescueProgress& progress) {
            if (progress.phase != phase) {
                if (const char* name = phaseName(phase)) times_.add(name, phaseStart);
                phase = progress.phase;
                phaseStart = times_.mark();
            }
            progressLine.show(progress.percent, phaseName(phase));
        };
        while (!session.handOver(events, kPollInterval)) StopSignals::alive();
        const RescueOutcome& outcome = session.outcome();
        // After a cancel or a stop signal the rescue keeps what it found so
        // far; after an error, what it listed before.
        if (outcome.cancelled || outcome.error) session.listRest(events);
        if (outcome.error)
            std::fprintf(stderr, "rescue: error %u: %s (%s, line %u); saving the %zu records listed\n",
                         outcome.error->getErrorCode(),
                         controller_->wasWorkFolderLost() ? "the work folder was removed during the run"
                                                          : outcome.error->toString(),
                         outcome.error->getErrorFileName(), outcome.error->getErrorLineNo(), listed_.size());
        return outcome.error;
    }

    void listRecord(unsigned index)
    {
        ListedRecord listed;
        listed.index = index;
        listed.record = controller_->getArchiveFileInfo(index);
        if (!listed.record) return;
        const ARCHIVE_FILE_INFO& record = *listed.record;
        listed.outputName = folder_->fileNameFor(index, record.longName()[0] ? record.longName() : record.shortName());
        std::printf("%s\n", recordLine(index, record, listed.outputName).c_str());
        std::fflush(stdout);
        listed_.push_back(std::move(listed));
    }

    void saveAll()
    {
        const StepTimes::Mark start = times_.mark();
        signalsBeforeSave_ = StopSignals::count();
        std::vector<unsigned> indexes;
        for (const ListedRecord& listed : listed_) indexes.push_back(listed.index);
        streams_ = saveSession_.saveAll(indexes, saveEvents()).streams;
        times_.add("save", start);
    }

    SaveEvents saveEvents()
    {
        SaveEvents events;
        events.pump = StopSignals::alive;
        events.sleep = [](int ms) {
            StopSignals::alive();
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        events.stopRequested = [this] { return saveStopped(); };
        events.stopCopy = [this] { return saveStopped(); };
        events.pathFor = [this](const SaveItem& item) {
            StopSignals::holdIfEnding();
            std::string path = folder_->reserve(listed_[item.position].outputName);
            setCopying(SaveSession::partialPathFor(path, item.index));
            return path;
        };
        events.saved = [this](const SaveItem& item) {
            StopSignals::holdIfEnding();
            setCopying({});
            ListedRecord& listed = listed_[item.position];
            listed.savedPath = item.path;
            savedBytes_ += listed.record->size();
            reportZeroFilled(listed);
            reportPiece(listed);
        };
        events.copyProgress = [this](const SaveItem& item, uint32_t percent) {
            if (!copyLine_ || copyLinePosition_ != item.position) {
                copyLine_.emplace("save " + listed_[item.position].outputName);
                copyLinePosition_ = item.position;
            }
            copyLine_->show(percent);
        };
        events.failed = [this](const SaveItem& item, const LkIOException& error) {
            StopSignals::holdIfEnding();
            setCopying({});
            ListedRecord& listed = listed_[item.position];
            const bool named = error.getErrorLineNo() != kLineSaveMoveIntoPlace;
            if (!item.path.empty() && named && controller_->isSavedFileComplete()) {
                // Copied whole, but the card's copy could not be zeroed
                // (operator mode): the copy is kept, the card still holds
                // the file.
                listed.savedPath = item.path;
                savedBytes_ += listed.record->size();
                reportFailure((listed.outputName + " saved, but the card's copy could not be zeroed").c_str(), error);
                return AfterFailure::Keep;
            }
            // The session removes the partial copy.
            reportFailure(listed.outputName.c_str(), error);
            return AfterFailure::Skip;
        };
        events.avchdProgress = [this](uint32_t, uint32_t, uint32_t output) { avchdLine_.show(output); };
        return events;
    }

    void rebuildAvchd()
    {
        if (streams_.empty()) return;
        const StepTimes::Mark start = times_.mark();
        try {
            saveSession_.rebuildAvchd(folder_->pinnedPath(), streams_, saveEvents());
        } catch (const LkIOException& error) {
            reportFailure("the AVCHD folder", error);
        }
        times_.add("avchd-rebuild", start);
    }

    // A copy that holds sectors the card could not give is kept, and said so
    // here and in the manifest.
    void reportZeroFilled(const ListedRecord& listed)
    {
        const uint64_t sectors = listed.record->zeroFilled();
        if (sectors == 0) return;
        std::fprintf(stderr, "lksp rescue: %s: %llu unreadable sectors saved as zeros%s\n", listed.outputName.c_str(),
                     static_cast<unsigned long long>(sectors),
                     listed.record->keptCardCopy() ? "; the card's copy was not zeroed" : "");
        zeroFilled_[listed.outputName] = sectors;
        ++failures_;
    }

    // A carved piece of a recording that could not be carved whole is kept,
    // and said so.
    void reportPiece(const ListedRecord& listed)
    {
        if (!listed.record->isIncomplete()) return;
        std::fprintf(stderr, "lksp rescue: %s: a piece of a recording that could not be carved whole\n",
                     listed.outputName.c_str());
    }

    // The camcorder streams the AVCHD folder did not take (a piece of a
    // recording, a clip it cannot hold, one with unreadable sectors) stay
    // where they were saved; each is named with that place.
    void reportStreamsLeftOut()
    {
        for (const ListedRecord& listed : listed_) {
            if (listed.savedPath.empty() || !controller_->IsAvchdStreamFile(listed.index, listed.savedPath)) continue;
            std::error_code error;
            if (!std::filesystem::exists(listed.savedPath, error)) continue;  // moved into the folder
            std::fprintf(stderr, "lksp rescue: %s: not in the AVCHD folder%s; saved as %s\n", listed.outputName.c_str(),
                         listed.record->isIncomplete() ? " (a piece of a recording)" : "",
                         folder_->shownPath(listed.savedPath).c_str());
        }
    }

    void reportFailure(const char* what, const LkIOException& error)
    {
        std::fprintf(stderr, "lksp rescue: %s: error %u: %s (%s, line %u)\n", what, error.getErrorCode(),
                     error.toString(), error.getErrorFileName(), error.getErrorLineNo());
        ++failures_;
    }

    const RescueOptions& options_;
    // Made once the card is open and the destination checked; shared with the
    // second signal's steps, which may run after the run has gone.
    std::shared_ptr<RescueOutputFolder> folder_;
    // Shared with an estimate that may outlive the run's wait for it.
    std::shared_ptr<FileRescueController> controller_ = std::make_shared<FileRescueController>();
    // The card of the run: opened here, read by every engine of the controller.
    const std::shared_ptr<LkSectorStream> card_ = std::make_shared<LkSectorStream>();
    SaveSession saveSession_{
        *controller_,
        {kSource, kLineSaveUnexpected, kLineSaveNoRecord, kLineAvchdUnexpected, kLineSaveMoveIntoPlace},
        static_cast<int>(kPollInterval.count()),
        options_.avchd != 0};
    std::vector<ListedRecord> listed_;
    std::vector<std::string> streams_;      // the saved camcorder streams
    std::optional<ProgressLine> copyLine_;  // of the background copy in progress
    size_t copyLinePosition_ = 0;
    ProgressLine avchdLine_{"avchd-rebuild"};
    std::map<std::string, uint64_t> zeroFilled_;  // output name -> sectors saved as zeros
    StepTimes times_{card_};
    uint64_t savedBytes_ = 0;
    unsigned failures_ = 0;
    int signalsBeforeSave_ = 0;
    bool estimateLeftRunning_ = false;
    std::shared_ptr<CopyInProgress> copying_ = std::make_shared<CopyInProgress>();
};

constexpr const char* kUsage = "DRIVE OUTDIR [--no-avchd] [--operator] [--cancel-after-ms N]";

int rescue(const std::vector<std::string>& args)
{
    const std::optional<RescueOptions> options = parseOptions(args);
    if (!options) return 64;
    StopSignals::watch();
    // Runs after the run has gone: the last steps let go of the controller,
    // whose end scrubs the archives.
    struct LastStepsClearer {
        ~LastStepsClearer() { StopSignals::setLastSteps({}); }
    } clearer;
    int status = 0;
    {
        // The run's end scrubs the archives before a stop signal ends the
        // process.
        std::optional<StopSignals::OffCardStep> ending;
        RescueRun run(*options);
        status = run.run();
        ending.emplace();
    }
    StopSignals::setLastSteps({});
    StopSignals::endByStopSignal();
    return status;
}
}  // namespace

const LkspCommand kRescueCommand{"rescue", kUsage, rescue};
