/*
 * Runs the program's start as a fixed series of checks, then the wizard, and reports how it ended.
 * InitInstance loads the resources first because later messages take their text from them, then
 * takes the instance lock before it looks at the system, the user's rights and the free space.
 * Outside effects go through services_. The free functions below show the attention dialog and let
 * a second copy bring the first one's window forward.
 */
#include "larkspanapp.h"

#include "lkspcommon/lkexception.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <QWindow>

#include "messageopening.h"
#include "settingsstore.h"
#include "singleinstance.h"
#include "startupenvironment.h"

namespace {
// How long a window taken out of the task bar may take to be shown again.
constexpr int kRestoreWaitMs = 2000;
constexpr int kStrAlreadyRunning = 10200;
constexpr int kStrLowDiskSpace = 10226;
constexpr int kStrUnsupportedSystem = 10232;
}  // namespace

CLarkspanApp::CLarkspanApp(StartupServices services) : services_(std::move(services)) {}

CLarkspanApp::~CLarkspanApp() = default;

void CLarkspanApp::ShowAppMessage(int id)
{
    // Without loaded resources, or without this string, no box appears; the caller's return value
    // is then the only sign.
    std::optional<QString> text = resources_ ? resources_->string(id) : std::nullopt;
    if (text) {
        services_.boxes.show(nullptr, QString::fromLatin1(kProgramCaption), *text, MessageButtons::Ok,
                             MessageIcon::Stop);
    }
}

StartupEnd CLarkspanApp::InitInstance()
{
    const QString caption = QString::fromLatin1(kProgramCaption);
    resources_ = services_.loadResources();
    if (!resources_) {
        services_.boxes.show(nullptr, caption, QStringLiteral("Error : Load ResourceDll"), MessageButtons::Ok,
                             MessageIcon::Exclamation);
        return StartupEnd::ResourceMissing;
    }
    // Loaded before the lock is tried, so that the text is ready when needed.
    const QString alreadyRunning = resources_->string(kStrAlreadyRunning).value_or(QString());

    // Kept in a member, so the lock outlasts this call.
    instanceLock_ = services_.lockInstance();
    if (!instanceLock_) {
        // The copy that runs comes to the front first, so that the box,
        // shown after it, goes over it.
        if (services_.showRunningCopy) services_.showRunningCopy();
        services_.boxes.show(nullptr, caption, alreadyRunning, MessageButtons::Ok, MessageIcon::Exclamation);
        return StartupEnd::AlreadyRunning;
    }
    if (!services_.environment.isSupportedSystem()) {
        ShowAppMessage(kStrUnsupportedSystem);
        return StartupEnd::UnsupportedSystem;
    }
    if (!services_.environment.isAdministrator()) {
        // The system's own text of "access denied".
        services_.boxes.show(nullptr, caption, QString::fromUtf8(lkErrorMessage(LkError::AccessDenied)),
                             MessageButtons::Ok, MessageIcon::Exclamation);
        return StartupEnd::NotAdministrator;
    }
    const std::optional<uint64_t> freeBytes = services_.environment.freeBytes(services_.environment.tempPath());
    // An unreadable free space is kept apart from a low one and ends the start without a box.
    if (!freeBytes) {
        return StartupEnd::FreeSpaceUnknown;
    }
    // Exactly kMinimumFreeBytes is enough.
    if (*freeBytes < kMinimumFreeBytes) {
        ShowAppMessage(kStrLowDiskSpace);
        return StartupEnd::LowDiskSpace;
    }
    if (!services_.settings.attentionDialogSuppressed()) {
        const AttentionOutcome outcome = services_.runAttention(*resources_);
        // Stored before the texts are checked, so the user's choice is kept even when the start
        // ends just below.
        if (outcome.dontShowAgain) {
            services_.settings.suppressAttentionDialog();
        }
        if (!outcome.textsLoaded) {
            return StartupEnd::AttentionTextsMissing;
        }
    }
    services_.runWizard(*resources_);
    return StartupEnd::WizardClosed;
}

AttentionOutcome runAttentionDialog(const ResourceText& texts, HelpViewer& help)
{
    CMessageOpening dialog(texts, help);
    AttentionOutcome outcome;
    outcome.textsLoaded = dialog.OnInitDialog();
    const bool accepted = dialog.exec() == QDialog::Accepted;
    // The tick counts only when the dialog was accepted; closing it another way leaves it to
    // appear again next time.
    outcome.dontShowAgain = accepted && dialog.dontShowAgain();
    return outcome;
}

void bringProgramToFront()
{
    // A modal dialog is preferred, since it blocks the windows behind it; otherwise the first
    // visible window found below is taken.
    QWidget* front = QApplication::activeModalWidget();
    bool restored = false;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip) continue;
        if (front == nullptr) front = window;
        if (window->isMinimized()) {
            // Clears only the minimized bit, so a maximized window comes back maximized.
            window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            restored = true;
        }
    }
    if (front == nullptr) return;
    // A window manager shows a restored window some time after it was asked
    // to; activated before, it would come to the front only then, over
    // whatever was shown meanwhile.
    QWindow* handle = front->windowHandle();
    QElapsedTimer waited;
    waited.start();
    // Entered only when a window was restored and the front one is not yet on screen. Events must
    // be processed for it to become exposed; user input is held back meanwhile. After 2000 ms the
    // window is raised anyway.
    while (restored && handle != nullptr && !handle->isExposed() && waited.elapsed() < kRestoreWaitMs)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
    front->raise();
    front->activateWindow();
}

std::unique_ptr<SingleInstanceLock> lockProgramInstance(const std::string& name)
{
    std::unique_ptr<SingleInstanceLock> lock = SingleInstanceLock::acquire(name);
    // Only the copy that got the lock answers; a null lock goes back to the caller as the sign
    // that it was not obtained.
    if (lock) lock->answerAsks(bringProgramToFront);
    return lock;
}

// The name must be the one the running copy gave to lockProgramInstance.
void showRunningProgram(const std::string& name) { SingleInstanceLock::askHolderToShow(name, kShowRunningWait); }
