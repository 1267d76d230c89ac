/*
 * Moves the wizard from page to page: the host's current page number picks a handler for Next or
 * for leaving, which checks the input, fills the page to come and then switches to it. The rescue
 * and the save run inside their Next handler, so that call returns only when the run is over.
 * Leaving during a run therefore just sets a cancel flag in the shared state_, which the run
 * polls. The chosen drive is kept in the host's state, while the estimates, flags and result kind
 * are in state_. Finished saves, stops and empty rescues all meet on page 7 through
 * ShowResultPage.
 */
#include "larkspanflow.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QPushButton>
#include <QThread>
#include <QUrl>

#include <cstdio>
#include <ctime>
#include <utility>

#include "destinationcheck.h"
#include "errorpart.h"
#include "lkspcommon/lkexception.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "rescuerun.h"
#include "saverun.h"
#include "sizetext.h"
#include "startupenvironment.h"
#include "lkspcontroller/sessioncontroller.h"
#include "wizardpage2.h"
#include "wizardpage3.h"
#include "wizardpage4.h"
#include "wizardpage5.h"
#include "wizardpage6.h"

namespace {
// The caption of the time-spent box of the time mode.
constexpr const char* kTimeSpentCaption = "処理時間";
}  // namespace

// fromLocalFile builds a file URL, so characters such as # or ? in a folder name stay part of the
// path.
bool openInFileManager(const QString& folder) { return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); }

LarkspanFlow::LarkspanFlow(WizardHost& host, const WizardPages& pages)
    : host_(host),
      pages_(pages),
      sleepMs_([](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); }),
      openFolder_(openInFileManager)
{
}

void LarkspanFlow::GoTo(int page)
{
    host_.setCurrentPage(page);
    host_.ShowPage(page);
    host_.ShowStepBanner(page);
}

void LarkspanFlow::OnNext()
{
    runLogged(host_, PART_PAGE_HANDLER, [this] {
        switch (host_.currentPage()) {
        case 1: NextFromIntroduction(); break;
        case 2: NextFromDrives(); break;
        case 3: NextFromStart(); break;
        // Page 4 takes no input of its own: NextFromStart calls OnNext again from there once the
        // rescue has listed files.
        case 4:
            pages_.page5->SetPreviewMode(host_.IsPreviewUndocked() ? 1 : 0);
            pages_.page5->SetListMode(host_.IsListView() ? 1 : 0);
            GoTo(5);
            break;
        case 5: NextFromFoundFiles(); break;
        case 6: NextFromDestination(); break;
        default: break;
        }
    });
}

// Exactly kMinimumFreeBytes is enough. When the free space cannot be read the answer is false
// without a message, and the callers then go to the result page with RESULT_NONE.
bool LarkspanFlow::CheckTempSpace()
{
    const StartupEnvironment& environment = host_.environment();
    const auto free = environment.freeBytes(environment.tempPath());
    if (!free) return false;
    if (*free >= kMinimumFreeBytes) return true;
    host_.MessageBoxById(PageText::TempSpaceLow);
    return false;
}

void LarkspanFlow::RefreshDrives()
{
    // The mode is set before the drives are enumerated, so that the list follows the current
    // setting.
    pages_.page2->setHddMode(host_.settings().hddMode != 0);
    const int count = pages_.page2->EnumerateDrives();
    if (QPushButton* next = host_.nextButton()) next->setEnabled(count > 0);
}

void LarkspanFlow::NextFromIntroduction()
{
    if (!CheckTempSpace()) return ShowResultPage(RESULT_NONE);
    RefreshDrives();
    GoTo(2);
}

void LarkspanFlow::NextFromDrives()
{
    if (!CheckTempSpace()) return ShowResultPage(RESULT_NONE);
    const std::optional<std::string> drive = pages_.page2->selectedDrive();
    if (!drive) {
        host_.MessageBoxById(PageText::SelectDrive);
        return RefreshDrives();
    }
    // A capacity of 0 counts as a drive that is not ready. Both refusals stay on page 2 and list
    // the drives again, since the list may be out of date.
    const uint64_t capacity = pages_.page2->GetDriveCapacity(*drive);
    if (capacity == 0) {
        host_.MessageBoxById(PageText::DriveNotReady);
        return RefreshDrives();
    }
    // Must be stored before the estimate, which reads the drive from the host's state.
    host_.state().drive = *drive;
    EstimateRescueTime();
    host_.state().driveSizeText = QString::fromStdString(FormatSize(capacity));
    // The rescue turns this information off when it starts, so it is turned on again whenever page
    // 3 is filled.
    pages_.page3->ShowStartInfo(true);
    pages_.page3->setDriveText(QString::fromStdString(*drive), host_.state().driveSizeText);
    pages_.page3->setEstimates(state_.estimateText, state_.doubleEstimateText);
    GoTo(3);
}

void LarkspanFlow::EstimateRescueTime()
{
    // Cleared first, so that a failed estimate or a missing unit string leaves page 3 without
    // times instead of with those of the drive chosen before. The wizard goes on to page 3 either
    // way.
    state_.estimateText.clear();
    state_.doubleEstimateText.clear();
    int64_t seconds = 0;
    try {
        // Lives only as long as the try block, so the normal cursor is back before a load error
        // can be shown.
        WaitCursor wait;
        seconds = host_.controller().getRescueTime(host_.state().drive).count();
    } catch (const LkIOException& error) {
        host_.WriteErrorLog(PART_RESCUE_TIME, error);
        return;
    }
    QString minutes, secondsUnit;
    if (!host_.texts().LoadResString(PageText::MinuteUnit, minutes)) return host_.ShowLoadError(PageText::MinuteUnit);
    if (!host_.texts().LoadResString(PageText::SecondUnit, secondsUnit))
        return host_.ShowLoadError(PageText::SecondUnit);
    const auto text = [&](int64_t span) {
        return QString::fromStdString(FormatMinutesSeconds(span, minutes.toStdString(), secondsUnit.toStdString()));
    };
    state_.estimateText = text(seconds);
    state_.doubleEstimateText = text(2 * seconds);
}

void LarkspanFlow::ShowTimeSpent(int64_t since)
{
    // Split into days, hours, minutes and seconds: 93784 seconds give 1 day, 26 % 24 = 2 hours,
    // 1563 % 60 = 3 minutes and 4 seconds. Both ends are wall-clock times, so setting the clock
    // during a run changes the result.
    const int64_t spent = static_cast<int64_t>(std::time(nullptr)) - since;
    char text[96];
    std::snprintf(text, sizeof text, "%02lld日 %02d時 %02d分 %02d秒", static_cast<long long>(spent / 86400),
                  static_cast<int>(spent / 3600 % 24), static_cast<int>(spent / 60 % 60), static_cast<int>(spent % 60));
    host_.messageBoxes().show(host_.dialogWidget(), QString::fromUtf8(kTimeSpentCaption), QString::fromUtf8(text),
                              MessageButtons::Ok, MessageIcon::None);
}

void LarkspanFlow::NextFromStart()
{
    if (!CheckTempSpace()) return ShowResultPage(RESULT_NONE);
    // Fixed before the run, which passes it to the session and to page 5; the destination check
    // uses it again later.
    state_.avchdWanted = !pages_.page3->avchdNotNeeded();
    // Only the number changes here: the run shows page 4 itself once its session has started. From
    // now on OnExit treats a cancel as one of the rescue.
    host_.setCurrentPage(4);
    host_.EnableMenus(false);
    const bool timeMode = host_.settings().timeMode != 0;
    const int64_t started = static_cast<int64_t>(std::time(nullptr));
    int rows = 0;
    // Set when the run threw. A rescue that failed after listing files returns their number
    // instead and sets rescueFailed.
    bool error = false;
    try {
        rows = RescueRun(host_, pages_, state_, sleepMs_).Run();
    } catch (const LkIOException&) {
        // The run wrote its error to the log before throwing it on.
        error = true;
        rows = 0;
    } catch (...) {
        host_.WriteUnknownErrorLog();
        error = true;
        rows = 0;
    }
    pages_.page5->EndRows(host_.IsListView() ? 1 : 0);
    if (timeMode) ShowTimeSpent(started);
    // A rescue that failed after listing finds still offers them.
    if (error || state_.rescueFailed) {
        WaitCursor wait;
        host_.MessageBoxById(PageText::RescueError);
    }
    if (rows == 0) {
        ShowResultPage(RESULT_NONE);
        host_.EnableMenus(true);
        host_.ReleaseFileList();
        return;
    }
    // The page number is still 4, so this nested call leads on to page 5.
    OnNext();
    host_.EnableMenus(true);
}

void LarkspanFlow::NextFromFoundFiles()
{
    CWizardPage5& page5 = *pages_.page5;
    page5.ClearPreview();
    const int ticked = page5.tickedCount();
    page5.ApplyPreviewMode();
    if (ticked == 0) {
        // Only No keeps the user on page 5; any other answer ends on the result page and gives up
        // the found files.
        if (host_.MessageBoxById(PageText::QuitWithoutSaving) == kIdNo) return;
        ShowResultPage(RESULT_STOPPED);
        host_.ReleaseFileList();
        return;
    }
    const WizardSettings& settings = host_.settings();
    pages_.page6->Prepare(settings.savePath, settings.saveFolder);
    GoTo(6);
}

void LarkspanFlow::NextFromDestination()
{
    // Until the save runs, leaving page 6 must ask its question and not be taken as a cancel of a
    // save.
    state_.saving = false;
    WizardSettings& settings = host_.settings();
    // The texts become the settings as typed, also when a check fails.
    settings.savePath = QString::fromStdString(WithoutTrailingSeparators(pages_.page6->savePathText().toStdString()));
    settings.saveFolder =
        QString::fromStdString(WithoutTrailingSeparators(pages_.page6->saveFolderText().toStdString()));

    const DestinationChecker checker(storage_, [this](const std::string&) {
        // Without the question's strings no box is shown and the folder is made.
        return host_.MessageBoxById(PageText::CreateFolderQuestion) != kIdNo;
    });
    const DestinationVerdict verdict =
        checker.check({settings.savePath.toStdString(), settings.saveFolder.toStdString(), host_.state().drive,
                       state_.avchdWanted, pages_.page5->tickedTotal()});
    // Three ways out of the check: a declined folder returns to page 6 silently, a message id is
    // shown and page 6 stays, and otherwise the destination is used for the save.
    if (verdict.declined) return;
    if (verdict.messageId != 0) {
        host_.MessageBoxById(verdict.messageId);
        return;
    }

    CWizardPage5& page5 = *pages_.page5;
    // Turns the ticks into the chosen rows, so it has to come before they are counted.
    page5.ChooseTickedRows();
    state_.selectedCount = static_cast<int>(page5.chosenRows().size());
    host_.EnableMenus(false);
    page5.ReleaseThumbnails();
    const int64_t started = static_cast<int64_t>(std::time(nullptr));
    // The save starts out as completed; the kind found here after the run picks the result page.
    state_.resultKind = RESULT_COMPLETED;
    state_.destination = verdict.destination;
    int hint = 0;
    const int saved = SaveRun(host_, pages_, state_, sleepMs_).SaveFiles(hint);
    if (settings.timeMode != 0) ShowTimeSpent(started);
    state_.saving = false;
    host_.ReleaseFileList();
    host_.EnableMenus(true);
    ShowResultPage(state_.resultKind, saved, hint);
    pages_.page7->ShowCardCopiesKept(state_.cardCopiesKept);
}

void LarkspanFlow::ShowResultPage(int resultKind, int saved, int hint)
{
    // Kept for OnExit, which decides from it on page 7 whether the folder may be opened.
    state_.resultKind = resultKind;
    host_.setCurrentPage(7);
    pages_.page7->ShowResult(resultKind, saved, host_.settings().dispFolder, hint);
    // Named once, for the save they came from.
    pages_.page7->ShowStreamsLeftOut(std::exchange(state_.streamsLeftOut, {}));
    host_.ShowPage(7);
    host_.ShowStepBanner(7);
}

void LarkspanFlow::OpenDestinationFolder()
{
    const QString folder = QString::fromStdString(state_.destinationFolder.string());
    if (openFolder_(folder)) return;
    // Without a file manager the user is still told where the files went.
    QString text;
    // If the string cannot be loaded, the box still shows the folder's path.
    if (!host_.texts().LoadResString(PageText::FolderNotShown, text)) text.clear();
    host_.messageBoxes().show(host_.dialogWidget(), host_.title(), text + QLatin1Char('\n') + folder,
                              MessageButtons::Ok, MessageIcon::Exclamation);
}

void LarkspanFlow::OnExit()
{
    runLogged(host_, PART_PAGE_HANDLER, [this] {
        switch (host_.currentPage()) {
        case 7: {
            const bool open = pages_.page7->openFolderTicked();
            host_.SaveSettings(pages_.page7->openFolderBox()->isChecked());
            const int kind = state_.resultKind;
            // RESULT_NONE and RESULT_STOPPED never open a folder, even with the box ticked,
            // because no save led to them. The folder is opened before the dialog ends, as a
            // failure shows a box over it.
            if (open && (kind == RESULT_COMPLETED || kind == RESULT_SAVE_PARTIAL || kind == RESULT_SAVE_CANCELLED ||
                         kind == RESULT_STREAMS_NOT_PLACED || kind == RESULT_SAVED_UNCERTAIN ||
                         kind == RESULT_RESCUE_CUT_SHORT))
                OpenDestinationFolder();
            host_.EndDialog(0);
            break;
        }
        // The rescue's event handling reads this flag through stopRequested and clears it after
        // its cancel message.
        case 4: state_.rescueCancel = true; break;
        case 5:
        case 6:
            if (host_.currentPage() == 6 && state_.saving) {
                state_.saveCancel = true;
                // The save step stops before its next file; it shows the wait
                // cursor while it polls.
                if (QPushButton* cancel = host_.cancelButton()) cancel->setEnabled(false);
                break;
            }
            // The preview window is disabled while the question is open and enabled again only if
            // the user stays.
            if (host_.currentPage() == 5) pages_.page5->SetPreviewWindowEnabled(false);
            if (host_.MessageBoxById(PageText::StopWithoutSaving) == kIdNo) {
                if (host_.currentPage() == 5) pages_.page5->SetPreviewWindowEnabled(true);
                break;
            }
            pages_.page5->HidePreview();
            pages_.page5->ClearPreview();
            ShowResultPage(RESULT_STOPPED);
            host_.ReleaseFileList();
            break;
        // On the pages before the rescue there is no result to show, so the dialog ends at once.
        default:
            host_.ReleaseFileList();
            host_.EndDialog(0);
            break;
        }
    });
}
