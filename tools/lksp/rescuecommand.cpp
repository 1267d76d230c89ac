// lksp rescue DRIVE OUTDIR [--no-avchd] [--operator] [--cancel-after-ms N]:
// one whole rescue without the wizard, the way the wizard drives it.
//
//  1. The estimate of the rescue's length.
//  2. The rescue, polled every 50 ms; its progress goes to standard error,
//     and each record, as it enters the result list, to standard output as
//     one JSON line (rescuerecordline.h). --cancel-after-ms N cancels the
//     rescue N ms after its start; the records listed so far are still
//     saved.
//  3. Every listed record saved into OUTDIR (a new or empty folder) under
//     the name rescueoutput.h describes; files over 5 MiB on the background
//     restore worker, with their progress.
//  4. Unless --no-avchd: the AVCHD folder OUTDIR/PRIVATE/AVCHD rebuilt around
//     the saved streams (which move into it).
//  5. OUTDIR/manifest.txt: the sha256 of every file in OUTDIR.
//
// --operator saves in operator mode: the saved files' bytes are zeroed on the
// card. Otherwise the card is only read.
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
// SIGINT or SIGTERM stops the run as a cancel does: the rescue is cancelled
// (the records listed so far are kept), saving stops before the next file,
// a background save in progress is cancelled and its partial file removed,
// the AVCHD folder is not rebuilt (a rebuild under way is cancelled), the
// manifest of what was saved is written and the archives are scrubbed; then
// the process ends by the same signal. A second signal ends it at once.
//
// Exit status: 0 when everything listed was saved whole; 1 when a file could
// not be saved, holds unreadable sectors saved as zeros, or the AVCHD folder
// was not rebuilt (each reported on standard error);
// 64 for bad arguments; the error code when the rescue itself failed (the
// records listed before the failure are saved first).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "boundedcopy.h"
#include "command.h"
#include "filerescuecontroller.h"
#include "filerescuesessionport.h"
#include "lkexception.h"
#include "lksectorstream.h"
#include "rescueoutput.h"
#include "rescuerecordline.h"
#include "rescuesession.h"
#include "savesession.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr const char* kSource = "lksp";
constexpr uint32_t kLineSaveUnexpected = 300;
constexpr uint32_t kLineSaveNoRecord = 301;
constexpr uint32_t kLineAvchdUnexpected = 302;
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

// The signal that asked the run to stop, 0 while none came. Written only by
// the handler.
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) { stopSignal = signal; }

bool stopRequested() { return stopSignal != 0; }

// SIGINT and SIGTERM ask the run to stop; the handler is reset on its
// first call, so that a second signal ends the process at once.
void catchStopSignals()
{
    struct sigaction action{};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Ends the process by the signal that stopped the run, as the signal itself
// would have; nothing when none came.
void endByStopSignal()
{
    const int signal = stopSignal;
    if (signal == 0) return;
    std::fflush(nullptr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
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

uint64_t cardBytesRead() { return LkSectorStream::GetInstance().bytesRead(); }

// Wall time spent in each step and the card bytes it read, printed in the
// order the steps first ran.
class StepTimes {
public:
    struct Mark {
        Clock::time_point time = Clock::now();
        uint64_t bytes = cardBytesRead();
    };

    // Adds what passed since `since` to `step`.
    void add(const std::string& step, const Mark& since)
    {
        if (steps_.find(step) == steps_.end()) order_.push_back(step);
        Step& totals = steps_[step];
        totals.seconds += secondsSince(since.time);
        totals.bytes += cardBytesRead() - since.bytes;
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

class RescueRun {
public:
    explicit RescueRun(const RescueOptions& options) : options_(options), folder_(options.outputFolder) {}

    int run()
    {
        const StepTimes::Mark start;
        controller_.setOperatorMode(options_.operatorMode);
        openCard("rescue", options_.drive);
        estimate();
        const std::optional<LkIOException> rescueError = pollRescue();
        saveAll();
        if (options_.avchd && !stopRequested()) rebuildAvchd();
        const StepTimes::Mark manifestStart;
        std::fprintf(stderr, "manifest: %s\n", folder_.writeManifest(zeroFilled_).c_str());
        folder_.handToInvokingUser();
        times_.add("manifest", manifestStart);
        times_.add("total", start);
        times_.print();
        std::fprintf(stderr, "bytes: saved %llu\n", static_cast<unsigned long long>(savedBytes_));
        if (rescueError) throw *rescueError;
        return failures_ == 0 ? 0 : 1;
    }

private:
    void estimate()
    {
        const StepTimes::Mark start;
        const std::chrono::seconds estimate = controller_.getRescueTime(options_.drive);
        times_.add("estimate", start);
        std::fprintf(stderr, "estimate: %lld s\n", static_cast<long long>(estimate.count()));
    }

    // Runs the rescue to its end (or its cancel) and lists the records; a
    // rescue error is handed back so that the records listed before it are
    // still saved.
    std::optional<LkIOException> pollRescue()
    {
        const Clock::time_point start = Clock::now();
        StepTimes::Mark phaseStart;
        RescueSession session(port_, static_cast<int>(kPollInterval.count()));
        session.start(options_.drive, options_.avchd);
        uint32_t phase = port_.rescuePhase();
        ProgressLine progressLine("rescue");
        bool cancelledAfter = false;
        RescueEvents events;
        events.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        events.stopRequested = [&] {
            if (stopRequested()) {
                std::fprintf(stderr, "rescue: stopped by signal %d\n", static_cast<int>(stopSignal));
                return true;
            }
            if (!options_.cancelAfter || Clock::now() - start < *options_.cancelAfter) return false;
            std::fprintf(stderr, "rescue: cancelled after %lld ms\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
            cancelledAfter = true;
            return true;
        };
        events.found = [this](unsigned index, unsigned) { listRecord(index); };
        events.progress = [&](const RescueProgress& progress) {
            if (progress.phase != phase) {
                if (const char* name = phaseName(phase)) times_.add(name, phaseStart);
                phase = progress.phase;
                phaseStart = StepTimes::Mark();
            }
            progressLine.show(progress.percent, phaseName(phase));
        };
        const RescueOutcome outcome = session.pollToEnd(events);
        // After a cancel the rescue keeps what it found so far; after an
        // error, what it listed before.
        if (cancelledAfter || outcome.error) session.listRest(events);
        if (outcome.error)
            std::fprintf(stderr, "rescue: error %u: %s (%s, line %u); saving the %zu records listed\n",
                         outcome.error->getErrorCode(), outcome.error->toString(), outcome.error->getErrorFileName(),
                         outcome.error->getErrorLineNo(), listed_.size());
        return outcome.error;
    }

    void listRecord(unsigned index)
    {
        ListedRecord listed;
        listed.index = index;
        listed.record = controller_.getArchiveFileInfo(index);
        if (!listed.record) return;
        const ARCHIVE_FILE_INFO& record = *listed.record;
        listed.outputName = folder_.fileNameFor(
            index, record.longFileName[0] ? boundedView(record.longFileName) : boundedView(record.fileName));
        std::printf("%s\n", recordLine(index, record, listed.outputName).c_str());
        std::fflush(stdout);
        listed_.push_back(std::move(listed));
    }

    void saveAll()
    {
        const StepTimes::Mark start;
        std::vector<unsigned> indexes;
        for (const ListedRecord& listed : listed_) indexes.push_back(listed.index);
        streams_ = saveSession_.saveAll(indexes, saveEvents()).streams;
        times_.add("save", start);
    }

    SaveEvents saveEvents()
    {
        SaveEvents events;
        events.sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        events.stopRequested = stopRequested;
        events.stopCopy = stopRequested;
        events.pathFor = [this](const SaveItem& item) { return folder_.reserve(listed_[item.position].outputName); };
        events.saved = [this](const SaveItem& item) {
            ListedRecord& listed = listed_[item.position];
            listed.savedPath = item.path;
            savedBytes_ += listed.record->fileSize;
            reportZeroFilled(listed);
        };
        events.copyProgress = [this](const SaveItem& item, uint32_t percent) {
            if (!copyLine_ || copyLinePosition_ != item.position) {
                copyLine_.emplace("save " + listed_[item.position].outputName);
                copyLinePosition_ = item.position;
            }
            copyLine_->show(percent);
        };
        events.failed = [this](const SaveItem& item, const LkIOException& error) {
            ListedRecord& listed = listed_[item.position];
            if (!item.path.empty() && controller_.isSavedFileComplete()) {
                // Copied whole, but the card's copy could not be zeroed
                // (operator mode): the copy is kept, the card still holds
                // the file.
                listed.savedPath = item.path;
                savedBytes_ += listed.record->fileSize;
                reportFailure((listed.outputName + " saved, but the card's copy could not be zeroed").c_str(), error);
                return AfterFailure::Keep;
            }
            // A file cut short would pass for a rescued one.
            if (!item.path.empty()) ::unlink(item.path.c_str());
            reportFailure(listed.outputName.c_str(), error);
            return AfterFailure::Skip;
        };
        events.avchdProgress = [this](uint32_t, uint32_t, uint32_t output) { avchdLine_.show(output); };
        return events;
    }

    void rebuildAvchd()
    {
        if (streams_.empty()) return;
        const StepTimes::Mark start;
        try {
            saveSession_.rebuildAvchd(folder_.path(), streams_, saveEvents());
        } catch (const LkIOException& error) {
            reportFailure("the AVCHD folder", error);
        }
        times_.add("avchd-rebuild", start);
    }

    // A copy that holds sectors the card could not give is kept, and said so
    // here and in the manifest.
    void reportZeroFilled(const ListedRecord& listed)
    {
        const uint64_t sectors = listed.record->zeroFilledSectors;
        if (sectors == 0) return;
        std::fprintf(stderr, "lksp rescue: %s: %llu unreadable sectors saved as zeros\n", listed.outputName.c_str(),
                     static_cast<unsigned long long>(sectors));
        zeroFilled_[listed.outputName] = sectors;
        ++failures_;
    }

    void reportFailure(const char* what, const LkIOException& error)
    {
        std::fprintf(stderr, "lksp rescue: %s: error %u: %s (%s, line %u)\n", what, error.getErrorCode(),
                     error.toString(), error.getErrorFileName(), error.getErrorLineNo());
        ++failures_;
    }

    const RescueOptions& options_;
    RescueOutputFolder folder_;
    FileRescueController controller_;
    FileRescueSessionPort port_{controller_};
    SaveSession saveSession_{port_, {kSource, kLineSaveUnexpected, kLineSaveNoRecord, kLineAvchdUnexpected},
                             static_cast<int>(kPollInterval.count()), options_.avchd != 0};
    std::vector<ListedRecord> listed_;
    std::vector<std::string> streams_;  // the saved camcorder streams
    std::optional<ProgressLine> copyLine_;  // of the background copy in progress
    size_t copyLinePosition_ = 0;
    ProgressLine avchdLine_{"avchd-rebuild"};
    std::map<std::string, uint64_t> zeroFilled_;  // output name -> sectors saved as zeros
    StepTimes times_;
    uint64_t savedBytes_ = 0;
    unsigned failures_ = 0;
};

constexpr const char* kUsage = "DRIVE OUTDIR [--no-avchd] [--operator] [--cancel-after-ms N]";

int rescue(const std::vector<std::string>& args)
{
    const std::optional<RescueOptions> options = parseOptions(args);
    if (!options) return 64;
    catchStopSignals();
    int status = 0;
    {
        // The run's end scrubs the archives before a stop signal ends the
        // process.
        RescueRun run(*options);
        status = run.run();
    }
    endByStopSignal();
    return status;
}
}  // namespace

const LkspCommand kRescueCommand{"rescue", kUsage, rescue};
