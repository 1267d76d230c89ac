#include "saverun.h"

#include <QPushButton>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "destinationfolders.h"
#include "errorpart.h"
#include "flowlines.h"
#include "lkspcommon/lkexception.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "lkspcommon/savedfileowner.h"
#include "savenaming.h"
#include "lkspcontroller/savesession.h"
#include "lkspcontroller/sessioncontroller.h"
#include "wizardpage5.h"
#include "wizardpage6.h"

namespace fs = std::filesystem;

namespace {
// The pause between polls of a background copy, so that polling does not
// take a whole core.
constexpr int kPollPauseMs = 5;
constexpr int kEndPauseMs = 50;
// The copies take the whole bar, or 40 of it when the camcorder folder step
// follows (40 for its analysis, 20 for its output).
constexpr int kCopyShareWithAvchd = 40;
constexpr int kAvchdAnalysisShare = 40;
constexpr int kAvchdOutputShare = 20;

bool isSpaceError(uint32_t code) { return code == LkError::DiskFull || code == LkError::WriteFault; }

}  // namespace

SaveRun::SaveRun(WizardHost& host, const WizardPages& pages, FlowState& state, std::function<void(int)> sleepMs)
    : host_(host), pages_(pages), state_(state), sleepMs_(std::move(sleepMs))
{
}

void SaveRun::ReportError(const LkIOException& error, int fullId)
{
    host_.WriteErrorLog(PART_SAVE, error);
    host_.MessageBoxById(isSpaceError(error.getErrorCode()) ? fullId : PageText::SaveError);
}

// The copy is kept; the log names it and how much of it the card could
// not give.
void SaveRun::ReportZeroFilled(const std::string& path, uint64_t sectors)
{
    const std::string text = path + ": " + std::to_string(sectors) + " unreadable sectors saved as zeros";
    host_.WriteErrorLog(PART_SAVE, LkIOException(LkError::InvalidFunction, FlowLines::kSource,
                                                 FlowLines::kSaveZeroFilled, text.c_str()));
}

// The copy is a piece of a recording that could not be carved whole: the
// log says so, and it stays out of the camcorder folder.
void SaveRun::ReportPiece(const std::string& path)
{
    const std::string text = path + ": a piece of a recording that could not be carved whole";
    host_.WriteErrorLog(
        PART_SAVE, LkIOException(LkError::InvalidFunction, FlowLines::kSource, FlowLines::kSavePiece, text.c_str()));
}

int SaveRun::SaveFiles(int& hint)
{
    CWizardPage5& page5 = *pages_.page5;
    CWizardPage6& page6 = *pages_.page6;
    hint = 0;
    state_.saving = true;
    state_.streamsLeftOut.clear();

    fs::path folder = state_.destination;
    const int number = PathExists(folder) ? NextFolderNumber(folder) : 1;
    folder /= FolderNumberText(number);
    // A folder that cannot be made is reported by the first copy into it.
    CreateDirectoryTree(folder);
    state_.destinationFolder = folder;
    // The copies are made by root with private modes; each one saved goes
    // to the user who started the program.
    const SavedFileOwner owner = SavedFileOwner::forDestination(folder);

    const std::vector<int>& rows = page5.chosenRows();
    const std::vector<int>& files = page5.chosenFiles();
    const int total = static_cast<int>(rows.size());
    page6.BeginSave(total);
    EnableButton(host_.backButton(), false);
    EnableButton(host_.nextButton(), false);
    if (QPushButton* cancel = host_.cancelButton()) cancel->setFocus();

    const int share = state_.avchdWanted ? kCopyShareWithAvchd : 100;
    SaveNamer namer(folder, state_.avchdWanted);
    SaveSession session(
        host_.controller(),
        {FlowLines::kSource, FlowLines::kSaveUnexpected, FlowLines::kSaveNoRecord, FlowLines::kAvchdUnexpected},
        kPollPauseMs, state_.avchdWanted);
    int saved = 0, bar = 0;
    bool uncertainSaved = false;
    // The wait cursor shows while a background copy is polled.
    std::optional<WaitCursor> copyWait;
    SaveEvents events;
    events.pump = [&] { host_.PumpMessages(); };
    events.sleep = sleepMs_;
    events.stopRequested = [&] { return state_.saveCancel; };
    events.pathFor = [&](const SaveItem& item) {
        return namer.nextPath(page5.rowName(rows[item.position]).toStdString()).string();
    };
    events.copyProgress = [&](const SaveItem&, uint32_t) {
        if (!copyWait) copyWait.emplace();
    };
    events.saved = [&](const SaveItem& item) {
        copyWait.reset();
        owner.handOver(item.path);
        if (item.record->zeroFilled() > 0) ReportZeroFilled(item.path, item.record->zeroFilled());
        if (item.record->isIncomplete()) {
            ReportPiece(item.path);
            state_.streamsLeftOut.push_back(item.path);
        }
        if (!item.stream) ++saved;
        uncertainSaved = uncertainSaved || isUncertainFind(item.record->howFound());
        bar = static_cast<int>(static_cast<int64_t>(item.position + 1) * share / total);
        page6.ShowSaveProgress(saved, bar);
    };
    events.failed = [&](const SaveItem&, const LkIOException& error) {
        copyWait.reset();
        ReportError(error, PageText::DestinationFull);
        return AfterFailure::Stop;
    };
    std::vector<unsigned> indexes;
    for (int i = 0; i < total; ++i) indexes.push_back(static_cast<unsigned>(files[i]));
    const SaveOutcome outcome = session.saveAll(indexes, events);
    const std::vector<std::string>& streams = outcome.streams;
    if (outcome.stopped) {
        state_.saving = false;
        host_.MessageBoxById(PageText::SaveCancelled);
        EnableButton(host_.cancelButton(), true);
    }
    if (outcome.failed) state_.resultKind = outcome.processed == 0 ? RESULT_SAVE_FAILED : RESULT_SAVE_PARTIAL;
    const bool failed = outcome.failed;

    hint = ((state_.avchdWanted && !streams.empty()) || namer.mpoCount() > 0) ? 1 : 0;

    if (state_.avchdWanted && !state_.saveCancel && !failed && !streams.empty()) {
        try {
            WaitCursor wait;
            uint32_t placed = 0;
            events.avchdProgress = [&](uint32_t analysed, uint32_t count, uint32_t output) {
                const int step = static_cast<int>(output * static_cast<double>(kAvchdOutputShare) / 100 +
                                                  analysed * static_cast<double>(kAvchdAnalysisShare) / 100);
                page6.ShowSaveProgress(saved + static_cast<int>(count), bar + step);
                placed = count;
            };
            session.rebuildAvchd(folder.string(), streams, events);
            if (state_.saveCancel) {
                host_.MessageBoxById(PageText::SaveCancelled);
                EnableButton(host_.cancelButton(), true);
            }
            saved += static_cast<int>(placed);
        } catch (const LkIOException& error) {
            ReportError(error, PageText::AvchdDestinationFull);
        }
        // The folders and files the rebuild made are root's too.
        owner.handOverTree(folder);
        // A stream the rebuild did not take stays where it was saved.
        for (const std::string& stream : streams)
            if (PathExists(stream)) state_.streamsLeftOut.push_back(stream);
        // The rebuild moves every stream it takes into the camcorder folder;
        // when all are still where they were saved it made nothing, and the
        // result says so instead of pointing to a folder that is not there.
        if (!state_.saveCancel && std::all_of(streams.begin(), streams.end(), PathExists)) {
            if (state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_STREAMS_NOT_PLACED;
            hint = namer.mpoCount() > 0 ? 1 : 0;
        }
    }

    // A whole save of finds the rescue could not vouch for is not told as a
    // whole rescue.
    if (uncertainSaved && state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_SAVED_UNCERTAIN;
    if (state_.saveCancel && !failed)
        state_.resultKind = outcome.processed >= 1 ? RESULT_SAVE_CANCELLED : RESULT_STOPPED;
    state_.saveCancel = false;
    sleepMs_(kEndPauseMs);
    return saved;
}
