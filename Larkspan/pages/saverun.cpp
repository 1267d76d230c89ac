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

// The copy is whole, but the card still holds the file: the log names the
// copy and tells why the card's copy could not be zeroed.
void SaveRun::ReportCardCopyKept(const std::string& path, const LkIOException& error)
{
    const std::string text =
        path + ": saved whole; the card's copy was kept, it could not be zeroed: " + error.toString();
    host_.WriteErrorLog(
        PART_SAVE, LkIOException(error.getErrorCode(), error.getErrorFileName(), error.getErrorLineNo(), text.c_str()));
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
    state_.cardCopiesKept = 0;
    state_.streamsLeftOut.clear();

    // The numbered folder is made by this save and held open: every file
    // and folder goes in through its descriptor (pathOf), so that its path
    // swapped for a link during the save changes nothing, and a save that
    // ends in the middle leaves no cut file under a found file's name
    // (savesession.h).
    PinnedFolder claimed;
    int number = 0;
    const int claimError = ClaimNumberedFolder(state_.destination, claimed, number);
    const fs::path folder = state_.destination / FolderNumberText(number);
    state_.destinationFolder = folder;
    // The copies are made by root with private modes; each one saved goes
    // to the user who started the program, and the folder with all it holds
    // once the save ends.
    const SavedFileOwner owner = SavedFileOwner::forDestination(folder);
    if (claimError != 0) {
        ReportError(LkIOException(lkErrorFromErrno(claimError, false), FlowLines::kSource, FlowLines::kSaveFolder),
                    PageText::DestinationFull);
        state_.resultKind = RESULT_SAVE_FAILED;
        return 0;
    }
    // A path through the held folder as the user knows it, for the log.
    const auto shown = [&](const std::string& path) {
        std::string relative;
        return claimed.isInside(path, relative) ? (folder / relative).string() : path;
    };

    const std::vector<int>& rows = page5.chosenRows();
    const std::vector<int>& files = page5.chosenFiles();
    const int total = static_cast<int>(rows.size());
    page6.BeginSave(total);
    EnableButton(host_.backButton(), false);
    EnableButton(host_.nextButton(), false);
    if (QPushButton* cancel = host_.cancelButton()) cancel->setFocus();

    const int share = state_.avchdWanted ? kCopyShareWithAvchd : 100;
    SaveNamer namer(claimed.pathOf(), state_.avchdWanted, folder.string().size());
    std::vector<std::string> rowNames;
    for (int row : rows) rowNames.push_back(page5.rowName(row).toStdString());
    namer.reserve(rowNames);
    SaveSession session(host_.controller(),
                        {FlowLines::kSource, FlowLines::kSaveUnexpected, FlowLines::kSaveNoRecord,
                         FlowLines::kAvchdUnexpected, FlowLines::kSaveMoveIntoPlace},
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
    // A whole copy goes to the user and counts; a camcorder stream counts
    // once the camcorder folder step has taken it. The result page tells how
    // many copies the card kept.
    const auto keep = [&](const SaveItem& item, bool stream, bool cardCopyKept) {
        owner.handOver(item.path);
        if (item.record->zeroFilled() > 0) ReportZeroFilled(shown(item.path), item.record->zeroFilled());
        if (item.record->isIncomplete()) {
            ReportPiece(shown(item.path));
            state_.streamsLeftOut.push_back(shown(item.path));
        }
        if (cardCopyKept) ++state_.cardCopiesKept;
        if (!stream) ++saved;
        uncertainSaved = uncertainSaved || isUncertainFind(item.record->howFound());
        bar = static_cast<int>(static_cast<int64_t>(item.position + 1) * share / total);
        page6.ShowSaveProgress(saved, bar);
    };
    events.saved = [&](const SaveItem& item) {
        copyWait.reset();
        keep(item, item.stream, item.record->keptCardCopy());
    };
    events.failed = [&](const SaveItem& item, const LkIOException& error) {
        copyWait.reset();
        const bool named = error.getErrorLineNo() != FlowLines::kSaveMoveIntoPlace;
        if (item.record && !item.path.empty() && named && host_.controller().isSavedFileComplete() == 1) {
            // Only the zeroing of the card's copy failed (operator mode): the
            // copy is whole and saved like any other, and the card keeps its own.
            ReportCardCopyKept(shown(item.path), error);
            keep(item, state_.avchdWanted && host_.controller().IsAvchdStreamFile(item.index, item.path) != 0, true);
            return AfterFailure::Keep;
        }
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
    bool avchdFailed = false;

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
            session.rebuildAvchd(claimed.pathOf(), streams, events);
            if (state_.saveCancel) {
                host_.MessageBoxById(PageText::SaveCancelled);
                EnableButton(host_.cancelButton(), true);
            }
            saved += static_cast<int>(placed);
        } catch (const LkIOException& error) {
            ReportError(error, PageText::AvchdDestinationFull);
            avchdFailed = true;
        }
        // A stream the rebuild did not take stays where it was saved.
        for (const std::string& stream : streams)
            if (PathExists(stream)) state_.streamsLeftOut.push_back(shown(stream));
        // The rebuild moves every stream it takes into the camcorder folder;
        // when all are still where they were saved it made nothing, and the
        // result says so instead of pointing to a folder that is not there.
        if (!state_.saveCancel && std::all_of(streams.begin(), streams.end(), PathExists)) {
            if (state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_STREAMS_NOT_PLACED;
            hint = namer.mpoCount() > 0 ? 1 : 0;
        }
    }

    // The folder, the folders made in it and the files are the user's now.
    owner.handOverTree(claimed.pathOf("."));

    // A whole save of finds the rescue could not vouch for is not told as a
    // whole rescue.
    if (uncertainSaved && state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_SAVED_UNCERTAIN;
    // Saving the finds of a rescue cut short does not make it whole either.
    if (state_.rescueCutShort && state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_RESCUE_CUT_SHORT;
    if (state_.saveCancel && !failed)
        state_.resultKind = outcome.processed >= 1 ? RESULT_SAVE_CANCELLED : RESULT_STOPPED;
    // A save that ran to its end leaves its bar full, also when the
    // camcorder folder step had nothing to do.
    if (!state_.saveCancel && !failed && !avchdFailed) page6.ShowSaveProgress(saved, 100);
    state_.saveCancel = false;
    sleepMs_(kEndPauseMs);
    return saved;
}
