#include "rescuerun.h"

#include <QEventLoop>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>

#include "errorpart.h"
#include "filenames.h"
#include "flowlines.h"
#include "lkspcommon/lkexception.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "lkspcontroller/rescuesession.h"
#include "lkspcontroller/sessioncontroller.h"
#include "tempfilewipe.h"
#include "wizardpage3.h"
#include "wizardpage4.h"
#include "wizardpage5.h"

namespace fs = std::filesystem;

namespace {
// How often the rescue's events are taken on the user-interface thread.
constexpr int kDrainMs = 50;
// Progress shown while the controller works never passes this; the last
// tenth is the listing after it has finished.
constexpr int kRunningShare = 90;
// How long the full bar stays on page 4 before the next page: the fill from
// where the bar was is too fast to be seen otherwise.
constexpr int kFullBarMs = 300;
}  // namespace

// A file restored into the work folder for a thumbnail: overwritten and
// deleted when the entry is made, whether or not the restore succeeded. The
// restore may write back another path than the one asked for; both go.
class RescueRun::WorkCopy {
public:
    WorkCopy() = default;
    ~WorkCopy()
    {
        if (!asked_.empty()) WipeAndDelete(asked_);
        if (!path_.empty() && path_ != asked_) WipeAndDelete(path_);
    }
    WorkCopy(const WorkCopy&) = delete;
    WorkCopy& operator=(const WorkCopy&) = delete;

    // Takes `asked` as the copy's path; the restore writes its own into the result.
    std::string& ask(const std::string& asked)
    {
        asked_ = asked;
        path_ = asked;
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    std::string asked_;
    std::string path_;
};

RescueRun::RescueRun(WizardHost& host, const WizardPages& pages, FlowState& state, std::function<void(int)> sleepMs)
    : host_(host), pages_(pages), state_(state), sleepMs_(std::move(sleepMs))
{
}

int RescueRun::Run()
{
    bool started = false;
    try {
        return RunLoop(started);
    } catch (const LkIOException& error) {
        EnableButton(host_.cancelButton(), true);
        host_.WriteErrorLog(started ? PART_RESCUE_POLL : PART_RESCUE_START, error);
        pages_.page4->StopAnimation();
        throw;
    } catch (...) {
        EnableButton(host_.cancelButton(), true);
        host_.WriteUnknownErrorLog();
        runLogged(host_, PART_RESCUE_POLL, [this] { host_.controller().cancel(); });
        pages_.page4->StopAnimation();
        throw LkIOException(ERR_UNEXPECTED_EXCEPTION, FlowLines::kSource, FlowLines::kRescueUnexpected);
    }
}

int RescueRun::RunLoop(bool& started)
{
    CWizardPage4& page4 = *pages_.page4;
    state_.rescueCutShort = false;
    state_.rescueFailed = false;
    RescueSession session(host_.controller());
    EnableButton(host_.nextButton(), false);
    EnableButton(host_.backButton(), false);
    EnableButton(host_.cancelButton(), false);
    {
        WaitCursor wait;
        session.start(host_.state().drive, state_.avchdWanted ? 1 : 0);
    }
    started = true;

    page4.StartRun(state_.estimateText);
    EnableButton(host_.cancelButton(), true);
    pages_.page3->ShowStartInfo(false);
    host_.ShowPage(host_.currentPage());
    host_.ShowStepBanner(host_.currentPage());

    int listed = 0;
    // Set once the controller has finished: the finds listed after it fill
    // the last tenth of the bar.
    bool finished = false;
    std::optional<WaitCursor> cancelWait;
    RescueEvents events;
    events.pump = [&] { host_.PumpMessages(); };
    events.stopRequested = [&] { return state_.rescueCancel; };
    events.cancelling = [&] {
        EnableButton(host_.cancelButton(), false);
        cancelWait.emplace();
    };
    events.cancelled = [&] {
        cancelWait.reset();
        host_.MessageBoxById(PageText::RescueCancelled);
        state_.rescueCancel = false;
        EnableButton(host_.cancelButton(), true);
    };
    events.found = [&](unsigned index, unsigned count) {
        if (AddFoundFile(index, listed)) ++listed;
        page4.ShowFoundCount(listed);
        // The last tenth counts the finds handed over, listed or not, so
        // that it reaches its end also when some entry could not be made.
        if (finished) page4.SetProgress(kRunningShare + static_cast<int>(10.0 * (index + 1) / count));
    };
    events.progress = [&](const RescueProgress& progress) {
        page4.SetProgress(static_cast<int>(progress.percent * kRunningShare / 100));
        page4.ShowElapsed(true);
        finished = progress.percent == 100;
    };
    DrainToEnd(session, events);
    const RescueOutcome& outcome = session.outcome();
    state_.rescueCutShort = outcome.cancelled || outcome.error.has_value();
    if (outcome.error) {
        // What the rescue listed before its error is kept, as lksp keeps
        // it: the finds it had made ready when it failed are listed too.
        session.listRest(events);
        if (listed == 0) throw *outcome.error;
        host_.WriteErrorLog(PART_RESCUE_POLL, *outcome.error);
        state_.rescueFailed = true;
    }

    // However the run ended, its bar stands full once it is over, long
    // enough to be seen.
    for (int bar = std::max(page4.progressBar()->value(), kRunningShare); bar <= 100; ++bar) {
        page4.SetProgress(bar);
        page4.ShowElapsed(true);
    }
    page4.StopAnimation();
    host_.PumpMessages();
    sleepMs_(kFullBarMs);
    return listed;
}

void RescueRun::DrainToEnd(RescueSession& session, const RescueEvents& events)
{
    // The controller runs the rescue on its own thread; here, on the
    // user-interface thread, a timer takes what it reported and shows it,
    // while the loop keeps the window answering (the cancel button).
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    std::exception_ptr failure;
    bool over = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        try {
            if (!session.handOver(events, std::chrono::milliseconds(0))) return timer.start(kDrainMs);
        } catch (...) {
            // Nothing may leave through the event loop; it is thrown again
            // once the loop has ended.
            failure = std::current_exception();
        }
        over = true;
        loop.quit();
    });
    timer.start(0);
    loop.exec();
    if (failure) std::rethrow_exception(failure);
    // The loop ends before the rescue only when the program quits: the
    // rescue stops with it.
    if (!over) host_.controller().cancel();
}

std::string RescueRun::ThumbnailCopyPath(unsigned index, const std::string& cardName)
{
    if (pages_.page5->thumbnailCount() >= kMaxThumbnails) return {};
    // The extension helps the decoders; only a safe form of it is used.
    const std::string extension = SplitName(MakeRowName(cardName)).extension;
    const fs::path path =
        fs::path(host_.controller().getArchiveFolder()) / ("TN_" + std::to_string(index) + CutUtf8(extension, 16));
    // A stale copy of an earlier run is not restored over.
    WipeAndDelete(path.string());
    return path.string();
}

bool RescueRun::AddFoundFile(unsigned index, int listedSoFar)
{
    if (listedSoFar == 0) pages_.page5->BeginRows(state_.avchdWanted);
    // A find that cannot be listed is skipped and the run goes on; what went
    // wrong is written to the error log as an error of the running rescue.
    bool listed = false;
    runLogged(host_, PART_RESCUE_POLL, [&] {
        const ArchiveFileInfoPtr info = host_.controller().getArchiveFileInfo(index);
        if (!info) return;
        const std::string cardName(info->shortName());
        WorkCopy copy;
        const bool restored = GetFileKind(cardName) == KIND_IMAGE && host_.settings().menuDisplayMode == 1 &&
                              RestoreForThumbnail(index, cardName, copy);
        pages_.page5->AddFileRow(*info, restored ? copy.path() : std::string(), index, listedSoFar);
        listed = true;
    });
    return listed;
}

bool RescueRun::RestoreForThumbnail(unsigned index, const std::string& cardName, WorkCopy& copy)
{
    // The copy only serves the row's picture: a find whose copy fails is
    // still listed, with the icon of its type, and can still be saved. The
    // failure goes to the error log as one of a restore for the preview.
    bool restored = false;
    runLogged(host_, PART_PREVIEW, [&] {
        const std::string asked = ThumbnailCopyPath(index, cardName);
        if (asked.empty()) return;
        host_.controller().restoreFile(index, copy.ask(asked), 0);
        restored = true;
    });
    return restored;
}
