#include "saverun.h"

#include <QPushButton>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "destinationfolders.h"
#include "errorpart.h"
#include "flowlines.h"
#include "lkexception.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "savedfileowner.h"
#include "savenaming.h"
#include "wizardcontroller.h"
#include "wizardpage5.h"
#include "wizardpage6.h"

namespace fs = std::filesystem;

namespace {
// Files above 5 MiB are copied in the background.
constexpr uint64_t kForegroundLimit = 0x500000;
constexpr int kPollPauseMs = 5;
constexpr int kEndPauseMs = 50;
// The copies take the whole bar, or 40 of it when the camcorder folder step
// follows (40 for its analysis, 20 for its output).
constexpr int kCopyShareWithAvchd = 40;
constexpr int kAvchdAnalysisShare = 40;
constexpr int kAvchdOutputShare = 20;

// Runs `step`; any exception other than LkIOException leaves it as one with
// code 0xE0000001, so that every failure of saving is reported the same way.
template <typename F>
void RunAsLkIO(uint32_t line, F step)
{
    try {
        step();
    } catch (const LkIOException&) {
        throw;
    } catch (...) {
        throw LkIOException(ERR_UNEXPECTED_EXCEPTION, FlowLines::kSource, line);
    }
}

bool isSpaceError(uint32_t code)
{
    return code == LkError::DiskFull || code == LkError::WriteFault;
}

}  // namespace

SaveRun::SaveRun(WizardHost& host, const WizardPages& pages, FlowState& state, std::function<void(int)> sleepMs)
    : host_(host), pages_(pages), state_(state), sleepMs_(std::move(sleepMs))
{
}

void SaveRun::PollUntil(const std::function<bool()>& done)
{
    WaitCursor wait;
    for (;;) {
        host_.PumpMessages();
        if (done()) return;
        sleepMs_(kPollPauseMs);
    }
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
    host_.WriteErrorLog(PART_SAVE,
                        LkIOException(LkError::InvalidFunction, FlowLines::kSource, FlowLines::kSaveZeroFilled, text.c_str()));
}

int SaveRun::SaveFiles(int& hint)
{
    WizardController& controller = host_.controller();
    CWizardPage5& page5 = *pages_.page5;
    CWizardPage6& page6 = *pages_.page6;
    hint = 0;
    state_.saving = true;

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
    auto streams = std::make_shared<std::vector<std::string>>();
    int saved = 0, processed = 0, bar = 0;
    bool failed = false;
    for (int i = 0; i < total; ++i) {
        if (state_.saveCancel) {
            state_.saving = false;
            host_.MessageBoxById(PageText::SaveCancelled);
            EnableButton(host_.cancelButton(), true);
            break;
        }
        try {
            RunAsLkIO(FlowLines::kSaveUnexpected, [&] {
                const unsigned index = static_cast<unsigned>(files[i]);
                const ArchiveFileInfoPtr info = controller.getArchiveFileInfo(index);
                if (!info) throw LkIOException(LkError::InvalidParameter, FlowLines::kSource, FlowLines::kSaveNoRecord);
                std::string path = namer.nextPath(page5.rowName(rows[i]).toStdString()).string();
                host_.PumpMessages();
                if (info->fileSize > kForegroundLimit) {
                    controller.saveFile(index, path, 1);
                    PollUntil([&] { return controller.getRestoreFileProgress() >= 100; });
                } else {
                    controller.saveFile(index, path, 0);
                }
                owner.handOver(path);
                if (info->zeroFilledSectors > 0) ReportZeroFilled(path, info->zeroFilledSectors);
                if (state_.avchdWanted && controller.IsAvchdStreamFile(index, path))
                    streams->push_back(path);
                else
                    ++saved;
                ++processed;
                bar = static_cast<int>(static_cast<int64_t>(i + 1) * share / total);
                page6.ShowSaveProgress(saved, bar);
            });
        } catch (const LkIOException& error) {
            ReportError(error, PageText::DestinationFull);
            state_.resultKind = processed == 0 ? RESULT_SAVE_FAILED : RESULT_SAVE_PARTIAL;
            failed = true;
            break;
        }
    }

    hint = ((state_.avchdWanted && !streams->empty()) || namer.mpoCount() > 0) ? 1 : 0;

    if (state_.avchdWanted && !state_.saveCancel && !failed && !streams->empty()) {
        try {
            RunAsLkIO(FlowLines::kAvchdUnexpected, [&] {
                controller.restoreAvchd(folder.string(), streams);
                uint32_t analysed = 0, count = 0, output = 0;
                bool cancelSent = false;
                PollUntil([&] {
                    controller.getRestoreAvchdProgress(analysed, count, output);
                    const int step = static_cast<int>(output * static_cast<double>(kAvchdOutputShare) / 100 +
                                                      analysed * static_cast<double>(kAvchdAnalysisShare) / 100);
                    page6.ShowSaveProgress(saved + static_cast<int>(count), bar + step);
                    if (state_.saveCancel && !cancelSent) {
                        controller.cancelRestoreAvchd();
                        cancelSent = true;
                    }
                    return analysed >= 100 && output >= 100;
                });
                if (state_.saveCancel) {
                    host_.MessageBoxById(PageText::SaveCancelled);
                    EnableButton(host_.cancelButton(), true);
                }
                saved += static_cast<int>(count);
            });
        } catch (const LkIOException& error) {
            ReportError(error, PageText::AvchdDestinationFull);
        }
        // The folders and files the rebuild made are root's too.
        owner.handOverTree(folder);
        // The rebuild moves every stream it takes into the camcorder folder;
        // when all are still where they were saved it made nothing, and the
        // result says so instead of pointing to a folder that is not there.
        if (!state_.saveCancel && std::all_of(streams->begin(), streams->end(), PathExists)) {
            if (state_.resultKind == RESULT_COMPLETED) state_.resultKind = RESULT_STREAMS_NOT_PLACED;
            hint = namer.mpoCount() > 0 ? 1 : 0;
        }
    }

    if (state_.saveCancel && !failed) state_.resultKind = processed >= 1 ? RESULT_SAVE_CANCELLED : RESULT_STOPPED;
    state_.saveCancel = false;
    sleepMs_(kEndPauseMs);
    return saved;
}
