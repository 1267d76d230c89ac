/*
 * Runs the wizard's window: it lays out the widgets, starts the pages, and turns clicks, keys and
 * menu commands into steps of the wizard. run() must succeed in OnInitDialog before it enters the
 * modal loop; the settings are loaded there first, since the menu is set from them. The factory
 * then gets this dialog as host and supplies the pages and the flow. Next and Cancel go on to the
 * flow, while Back is worked out here. The current page number is shared state that ShowPage does
 * not change, so whoever moves the wizard sets the number, the page and the banner together.
 */
#include "larkspandlg.h"

#include "aboutdlg.h"
#include "dialogunits.h"
#include "directxver.h"
#include "errorlog.h"
#include "helpwindow.h"
#include "lkspcommon/lkexception.h"
#include "programpictures.h"
#include "programversion.h"
#include "settingsstore.h"
#include "lkspcontroller/sessioncontroller.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <ctime>
#include <utility>

namespace {
constexpr int kStrStart = 10112;
constexpr int kStrCancel = 10113;
constexpr int kStrBack = 10114;
constexpr int kStrNext = 10115;
constexpr int kStrSave = 10116;
constexpr int kStrFinish = 10120;
constexpr int kStrFolderQuestion = 10219;
constexpr int kStrFolderQuestionEnd = 10220;
constexpr int kStrPathTooLong = 10237;
// The banner of page n is picture 5000 + n: 5001 for page 1, 5007 for page 7.
constexpr int kFirstStepPicture = 5000;

// Geometry of the dialog, in units of its font (2 pixels a unit).
const DialogUnits& kUnits = kUnitsFont11;
// At 2 pixels a unit the client area is 784 by 476 pixels; the menu bar comes on top of that.
constexpr int kClientWidth = 392;
constexpr int kClientHeight = 238;

// Which box a string id gets from MessageBoxById.
struct BoxKind {
    MessageButtons buttons;
    MessageIcon icon;
};

// An id not listed gives no kind, and MessageBoxById then shows nothing, so a new message needs a
// case here as well as its string. 10220 has none because it is only the tail of the folder
// question.
std::optional<BoxKind> boxKindOf(int id)
{
    switch (id) {
    case 10202:
    case 10207:
    case 10211:
    case 10224:
    case 10226:
    case 10238: return BoxKind{MessageButtons::Ok, MessageIcon::Stop};
    case 10203:
    case 10204:
    case 10205:
    case 10208:
    case 10209:
    case 10212:
    case 10215:
    case 10216:
    case 10221:
    case 10223:
    case kStrPathTooLong: return BoxKind{MessageButtons::Ok, MessageIcon::Exclamation};
    case 10213:
    case 10218: return BoxKind{MessageButtons::YesNo, MessageIcon::Exclamation};
    case kStrFolderQuestion: return BoxKind{MessageButtons::YesNo, MessageIcon::Question};
    default: return std::nullopt;
    }
}

std::tm localNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own structure, so no later time call elsewhere can overwrite
    // the result.
    localtime_r(&now, &local);
    return local;
}

// Qt reports the main Enter key as Key_Return and the keypad's as Key_Enter; the key rules treat
// both alike.
bool isEnterKey(int key) { return key == Qt::Key_Return || key == Qt::Key_Enter; }
}  // namespace

// Only builds the empty window. Whatever can fail (strings, pages, menu) waits for OnInitDialog,
// which can return false. The services hold references, so the objects behind them must outlive
// the dialog.
CLarkspanDlg::CLarkspanDlg(const LarkspanDlgServices& services, std::unique_ptr<SessionController> controller,
                           WizardPartsFactory makeParts, QWidget* parent)
    : CBaseDialog(services.texts, parent),
      services_(services),
      controller_(std::move(controller)),
      makeParts_(std::move(makeParts)),
      menuBar_(new QMenuBar(this)),
      titlePicture_(nullptr),
      stepBanner_(nullptr),
      frame_(nullptr),
      backButton_(nullptr),
      nextButton_(nullptr),
      cancelButton_(nullptr)
{
    // The window's caption is the template's, whatever string 10100 says.
    setWindowTitle(QStringLiteral("Larkspan"));
    // Run modally, as the program's one main window, but over no other
    // window: it blocks none, so the help window beside it stays usable
    // without belonging to it (a window that belongs to another is kept in
    // front of it by the window manager, over the wizard's buttons).
    setWindowModality(Qt::WindowModal);
    auto* client = new QWidget(this);
    client->setFixedSize(kUnits.size(kClientWidth, kClientHeight));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menuBar_);
    layout->addWidget(client);
    // The layout takes its size from the fixed client widget and the menu bar, so the user cannot
    // resize the window and the fixed coordinates below stay valid.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    titlePicture_ = new QLabel(client);
    titlePicture_->setObjectName(QStringLiteral("titlePicture1101"));
    titlePicture_->move(0, 0);
    stepBanner_ = new QLabel(client);
    stepBanner_->setObjectName(QStringLiteral("stepBanner1102"));
    stepBanner_->setGeometry(kUnits.rect(100, 0, 292, 28));
    frame_ = new QWidget(client);
    frame_->setObjectName(QStringLiteral("frame1100"));
    // Marks the place for the pages: units 30 to 212 from the top, which leaves 4 units above the
    // buttons at 216. OnInitDialog hides this widget and gives its rectangle to the pages.
    frame_->setGeometry(kUnits.rect(0, 30, kClientWidth, 182));
    backButton_ = new QPushButton(client);
    nextButton_ = new QPushButton(client);
    cancelButton_ = new QPushButton(client);
    backButton_->setGeometry(kUnits.rect(200, 216, 60, 16));
    nextButton_->setGeometry(kUnits.rect(264, 216, 60, 16));
    cancelButton_->setGeometry(kUnits.rect(328, 216, 60, 16));
    for (QPushButton* button : {backButton_, nextButton_, cancelButton_}) {
        // Enter on a button is handled by the key rules, never by a default button.
        button->setAutoDefault(false);
        // The filter sees a key before the button does, so the wizard's own Enter, Tab and arrow
        // rules win; keys it does not handle, such as Space, still reach the button.
        button->installEventFilter(this);
    }
    connect(backButton_, &QPushButton::clicked, this, [this] { guarded([this] { OnBack(); }); });
    connect(nextButton_, &QPushButton::clicked, this, [this] { guarded([this] { OnNext(); }); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { guarded([this] { OnExit(); }); });
}

CLarkspanDlg::~CLarkspanDlg()
{
    // The pages go before the controller they use.
    for (CWizardPage*& page : pages_) {
        // Left to Qt, child widgets would be deleted in the base class destructor, after
        // controller_ is already gone. The pointer is cleared so that page() and the loops over
        // the pages find null instead of a deleted page.
        delete page;
        page = nullptr;
    }
    flow_.reset();
}

// Returns nothing, so an action that has a result must write it to a captured variable, as
// eventFilter does. If the action throws, that variable keeps the value it had, so it should start
// with the answer wanted on failure.
template <typename Action>
void CLarkspanDlg::guarded(Action&& action)
{
    runLogged(*this, PART_PAGE_HANDLER, std::forward<Action>(action));
}

// The first failing step returns false and leaves the rest undone; pages already made stay in
// pages_ for the destructor to delete.
bool CLarkspanDlg::OnInitDialog()
{
    SetupFont();
    setWindowIcon(programIcon());
    LoadSettings();

    frame_->hide();
    // The frame and the pages share one parent, so the rectangle fits the pages without
    // conversion.
    const QRect pageRect = frame_->geometry();
    // Without a factory the pages stay null, and the loop below then refuses the start.
    if (makeParts_) {
        WizardParts parts = makeParts_(*this, frame_->parentWidget());
        pages_ = parts.pages;
        flow_ = std::move(parts.flow);
    }
    for (CWizardPage* page : pages_) {
        if (page == nullptr || !page->InitPage()) {
            return false;
        }
        page->setGeometry(pageRect);
    }
    // The number is set before the page is shown, because ShowPage does not record it.
    currentPage_ = 1;
    ShowPage(1);

    // Loaded into a local first, so title_ stays empty when this step fails. While it is empty,
    // ShowLoadError falls back to the program's fixed caption; errors met while the pages
    // initialise depend on that.
    QString title;
    if (!services_.texts.LoadResString(kStrTitle, title) || !SetItemTextFromId(backButton_, kStrBack)) {
        return false;
    }
    title_ = title;
    backButton_->setEnabled(false);
    // ShowPage(1) has already set these two texts but ignores a missing string; setting them again
    // here turns a missing string into a failed start.
    if (!SetItemTextFromId(nextButton_, kStrNext) || !SetItemTextFromId(cancelButton_, kStrCancel)) {
        return false;
    }
    for (QPushButton* button : {backButton_, nextButton_, cancelButton_}) {
        fontCache().SetBoldFont(button, pointSize());
    }
    if (!BuildMenu()) {
        return false;
    }
    nextButton_->setFocus();
    showProgramPicture(titlePicture_);
    ShowStepBanner(1);
    return true;
}

// A result of 0 does not tell a failed start from a wizard ended with EndDialog(0).
int CLarkspanDlg::run()
{
    if (!OnInitDialog()) {
        return 0;
    }
    return exec();
}

void CLarkspanDlg::LoadSettings()
{
    // The leading :: selects the free function; without it the name would mean this member. The
    // operator mode goes to the controller through the callback, so the controller must exist by
    // now.
    settings_ = ::LoadSettings(services_.settings, services_.environment,
                               [this](int operatorMode) { controller_->setOperatorMode(operatorMode); });
}

// Loads all the texts before touching the menu bar, so a missing one leaves the menu as it was.
// The code below picks texts by position (0 to 2 are the menu captions, 3 to 8 the items), so
// changing the order of the table means changing those indexes too.
bool CLarkspanDlg::BuildMenu()
{
    struct MenuText {
        int id;
        QString text;
    };
    // Loaded in this order; the first missing one is reported.
    std::array<MenuText, 9> texts{{{10176, {}},
                                   {10181, {}},
                                   {10177, {}},
                                   {10178, {}},
                                   {10182, {}},
                                   {10183, {}},
                                   {10184, {}},
                                   {10179, {}},
                                   {10180, {}}}};
    for (MenuText& text : texts) {
        if (!services_.texts.LoadResString(text.id, text.text)) {
            ShowLoadError(text.id);
            return false;
        }
    }
    auto addItem = [this](QMenu* menu, int id, const QString& text) {
        QAction* action = menu->addAction(text);
        action->setData(id);
        actions_.insert(id, action);
        // Qt emits triggered when the user picks an item, not when code calls setChecked, so
        // setting the ticks below runs no command.
        connect(action, &QAction::triggered, this, [this, id] { guarded([this, id] { onCommand(id); }); });
        return action;
    };
    menuBar_->clear();
    actions_.clear();
    QMenu* file = menuBar_->addMenu(texts[0].text);
    QMenu* view = menuBar_->addMenu(texts[1].text);
    QMenu* help = menuBar_->addMenu(texts[2].text);
    addItem(file, kCmdExit, texts[3].text);
    addItem(view, kCmdUndockPreview, texts[4].text)->setCheckable(true);
    view->addSeparator();
    viewGroup_ = new QActionGroup(this);
    // Checking one view unchecks the other, which is why the code elsewhere only ever checks the
    // wanted one.
    viewGroup_->setExclusive(true);
    for (int id : {kCmdThumbnailView, kCmdReportView}) {
        QAction* action = addItem(view, id, texts[id == kCmdThumbnailView ? 5 : 6].text);
        action->setCheckable(true);
        viewGroup_->addAction(action);
    }
    actions_[kCmdThumbnailView]->setChecked(true);
    addItem(help, kCmdHelpContents, texts[7].text);
    addItem(help, kCmdAbout, texts[8].text);

    ApplyMenuDisplayMode(settings_.menuDisplayMode);
    // Only the value 1 sets the tick; any other value leaves what the display mode has just set.
    if (settings_.menuPrevMode == 1) {
        actions_[kCmdUndockPreview]->setChecked(true);
    }
    actions_[settings_.menuListMode == 1 ? kCmdReportView : kCmdThumbnailView]->setChecked(true);
    return true;
}

// Pages count from 1 but the array from 0: page(7) is pages_[6], while 0 and 8 give null. Callers
// must expect null, also before OnInitDialog has filled the array.
CWizardPage* CLarkspanDlg::page(int page) { return page >= 1 && page <= kPageCount ? pages_[page - 1] : nullptr; }

// Hides and disables every page before showing one, so two are never active together. It changes
// neither currentPage_ nor the banner; OnBack shows the full set of steps.
void CLarkspanDlg::ShowPage(int pageNumber)
{
    for (CWizardPage* each : pages_) {
        if (each != nullptr) {
            each->hide();
            each->setEnabled(false);
        }
    }
    // Pages 3, 4 and 7 get the Start text, but it can be pressed only on page 3: page 4 disables
    // the button and page 7 hides it.
    const int nextText = (pageNumber == 1 || pageNumber == 2 || pageNumber == 5) ? kStrNext
                         : pageNumber == 6                                       ? kStrSave
                                                                                 : kStrStart;
    SetItemTextFromId(nextButton_, nextText);
    nextButton_->setFocus();
    SetItemTextFromId(cancelButton_, pageNumber == 7 ? kStrFinish : kStrCancel);
    CWizardPage* shown = page(pageNumber);
    if (shown != nullptr) {
        shown->show();
        shown->setEnabled(true);
    }
    // Each case sets only the buttons it names, and the others keep their state from the page
    // before. Page 3, for example, relies on Back having been enabled already, and the buttons
    // hidden by page 7 are shown again only by page 1.
    switch (pageNumber) {
    case 1:
        backButton_->show();
        backButton_->setEnabled(false);
        nextButton_->show();
        nextButton_->setEnabled(true);
        nextButton_->setFocus();
        break;
    case 2:
        backButton_->setEnabled(true);
        if (shown != nullptr) {
            shown->setFocus();
        }
        break;
    case 3: nextButton_->setFocus(); break;
    case 4:
        backButton_->setEnabled(false);
        nextButton_->setEnabled(false);
        // Cancel is the one button left enabled here, so the focus has to move to it for the
        // keyboard to keep working.
        cancelButton_->setFocus();
        break;
    case 5:
        backButton_->setEnabled(false);
        nextButton_->setEnabled(true);
        nextButton_->setFocus();
        break;
    case 6:
        backButton_->setEnabled(true);
        nextButton_->setFocus();
        break;
    case 7:
        backButton_->hide();
        nextButton_->hide();
        cancelButton_->setEnabled(true);
        cancelButton_->setFocus();
        break;
    default: break;
    }
}

// A number outside 1 to 7 leaves the old banner and its id in place.
void CLarkspanDlg::ShowStepBanner(int pageNumber)
{
    if (pageNumber < 1 || pageNumber > kPageCount) {
        return;
    }
    stepBannerId_ = kFirstStepPicture + pageNumber;
    stepBanner_->setPixmap(QPixmap::fromImage(services_.texts.picture(stepBannerId_)));
}

// Returns kNoBox, without showing anything, when the id has no box kind or a string is missing.
// Callers must keep that apart from a button the user pressed.
int CLarkspanDlg::MessageBoxById(int id)
{
    const std::optional<BoxKind> kind = boxKindOf(id);
    QString text;
    if (!kind || !services_.texts.LoadResString(id, text)) {
        return kNoBox;
    }
    // The question is built from two strings with the quoted folder on a line of its own between
    // them; if the second string is missing, no box appears at all.
    if (id == kStrFolderQuestion) {
        QString end;
        if (!services_.texts.LoadResString(kStrFolderQuestionEnd, end)) {
            return kNoBox;
        }
        text += QStringLiteral("\r\n\r\n \"") + settings_.savePath + QStringLiteral("\"\r\n\r\n") + end;
    } else if (id == kStrPathTooLong) {
        // The path is made absolute and tidied for display only: a save path "/out/" with folder
        // "a" joins to "/out//a" and is shown as "/out/a". The settings are not changed.
        const QString destination = settings_.savePath + QLatin1Char('/') + settings_.saveFolder;
        text += QStringLiteral("\r\n\r\n") + QDir::cleanPath(QFileInfo(destination).absoluteFilePath());
    }
    return services_.boxes.show(this, title_, text, kind->buttons, kind->icon);
}

// Uses fixed text instead of a string from the library, because a failed string load is what it
// reports. The fallback caption is kept in title_, so later boxes show it too until a title is
// loaded.
void CLarkspanDlg::ShowLoadError(int id)
{
    if (title_.isEmpty()) {
        title_ = QString::fromLatin1(kProgramCaption);
    }
    services_.boxes.show(this, title_, QStringLiteral("Larkspan Dialog\nLoad Error!! ResourceID : %1").arg(id),
                         MessageButtons::Ok, MessageIcon::Stop);
}

// Handles user input as well as repaints, so a click or a menu command can run its handler before
// this returns. Callers must not assume that the page or the state is unchanged afterwards.
void CLarkspanDlg::PumpMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void CLarkspanDlg::EnableMenus(bool on)
{
    // Relies on the command ids running without a gap from kCmdExit to kCmdReportView. An id with
    // no item yet gives null and is skipped.
    for (int id = kCmdExit; id <= kCmdReportView; ++id) {
        if (QAction* action = actions_.value(id)) {
            action->setEnabled(on);
        }
    }
    // The loop has just enabled everything, including the view items that display mode 0 keeps
    // disabled, so the mode is applied again.
    if (on) {
        ApplyMenuDisplayMode(settings_.menuDisplayMode);
    }
}

// Mode 0 fixes the view: the three items are disabled and the undocked preview and the report view
// are ticked. Any other mode enables them and leaves the ticks alone.
void CLarkspanDlg::ApplyMenuDisplayMode(int mode)
{
    for (int id : {kCmdUndockPreview, kCmdThumbnailView, kCmdReportView}) {
        if (QAction* action = actions_.value(id)) {
            action->setEnabled(mode != 0);
        }
    }
    if (mode == 0) {
        if (QAction* undock = actions_.value(kCmdUndockPreview)) {
            undock->setChecked(true);
        }
        if (QAction* report = actions_.value(kCmdReportView)) {
            report->setChecked(true);
        }
    }
}

// The tick on the menu item is the current choice; settings_.menuPrevMode is only the value used
// to set it when the menu was built. Before the menu exists the answer is false, as in IsListView.
bool CLarkspanDlg::IsPreviewUndocked() const
{
    const QAction* undock = actions_.value(kCmdUndockPreview);
    return undock != nullptr && undock->isChecked();
}

bool CLarkspanDlg::IsListView() const
{
    const QAction* report = actions_.value(kCmdReportView);
    return report != nullptr && report->isChecked();
}

void CLarkspanDlg::ReleaseFileList()
{
    for (CWizardPage* each : pages_) {
        if (each != nullptr) {
            each->ReleaseFileList();
        }
    }
}

void CLarkspanDlg::WriteErrorLog(int part, const LkIOException& error)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    try {
        ErrorReport report;
        report.title = title_.toStdString();
        report.osName = systemNameForLog();
        report.programName = kProgramFileName;
        const ProgramVersion version = programVersion();
        report.programVersion = version.fileDescription[0] != '\0' ? version.fileVersion : "";
        try {
            report.modules = controller_->moduleVersions();
        } catch (...) {
            // The report is written without the library lines: the log has
            // nowhere to report its own failures, and must not throw.
            report.modules.clear();
        }
        report.drive = state_.drive;
        report.driveSizeText = state_.driveSizeText.toStdString();
        report.operatorMode = settings_.operatorMode != 0;
        report.part = part;
        // One reading of the clock serves both the log call and the report text, so the two cannot
        // disagree, even around midnight.
        const std::tm now = localNow();
        appendErrorLog(services_.logFolder, now, formatErrorReport(report, error, now));
    } catch (...) {
        // The error log is the end of every fence: it has nowhere to report
        // its own failures, and its callers rely on it never throwing.
    }
    // Reached on success and on failure alike, since the catch above lets nothing out. Qt stacks
    // override cursors, so each one set needs one restore or the wait cursor would stay.
    QApplication::restoreOverrideCursor();
}

// Nothing is known about the error, so the exception is an empty one and the part number alone
// marks the entry.
void CLarkspanDlg::WriteUnknownErrorLog() { WriteErrorLog(PART_RESCUE_UNKNOWN, LkIOException(0, "", 0)); }

// Updates settings_.dispFolder as well as the stored value, so the running wizard agrees with what
// was saved. The two view choices are read from the menu ticks.
void CLarkspanDlg::SaveSettings(bool dispFolder)
{
    settings_.dispFolder = dispFolder ? 1 : 0;
    ChangedSettings changed;
    changed.savePath = settings_.savePath;
    changed.saveFolder = settings_.saveFolder;
    changed.previewUndocked = IsPreviewUndocked();
    changed.listView = IsListView();
    changed.dispFolder = dispFolder;
    ::SaveSettings(services_.settings, services_.environment, changed);
}

void CLarkspanDlg::ShowHelp(int context) { services_.help.show(context); }

// done() makes exec() return with this result. It is used because reject() is overridden to do
// nothing.
void CLarkspanDlg::EndDialog(int result) { done(result); }

void CLarkspanDlg::OnNext()
{
    if (flow_) {
        flow_->OnNext();
    }
}

// With a flow, the flow alone decides whether the wizard ends; without one the dialog closes at
// once with result 0.
void CLarkspanDlg::OnExit()
{
    if (flow_) {
        flow_->OnExit();
    } else {
        EndDialog(0);
    }
}

// Steps back only from 2, 3 and 6; on other pages the same page is simply shown again. From 6,
// currentPage_ becomes 5 first and then page 5 gets OnBackInto, so the page finds its own number
// as the current one before it is shown.
void CLarkspanDlg::OnBack()
{
    if (currentPage_ == 2) {
        currentPage_ = 1;
    } else if (currentPage_ == 3 || currentPage_ == 6) {
        currentPage_ -= 1;
        if (CWizardPage* previous = page(currentPage_)) {
            previous->OnBackInto();
        }
    }
    ShowPage(currentPage_);
    ShowStepBanner(currentPage_);
}

void CLarkspanDlg::ShowAbout()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QString directX = QString::fromStdString(directXVersionText());
    QApplication::restoreOverrideCursor();
    CAboutDlg about(*this, directX, settings_.operatorMode, this);
    const bool initialised = about.OnInitDialog();
    // The page is chosen once, before the box runs, so the page whose preview window was disabled
    // is also the one enabled again.
    CWizardPage* listPage = currentPage_ == 5 ? page(5) : nullptr;
    if (listPage != nullptr) {
        listPage->SetPreviewWindowEnabled(false);
    }
    about.exec();
    if (listPage != nullptr) {
        listPage->SetPreviewWindowEnabled(true);
    }
    // A box that could not load its texts ends the program once it is closed.
    if (!initialised) {
        EndDialog(0);
    }
}

void CLarkspanDlg::onCommand(int id)
{
    // View commands are passed on only while page 5 is current. On other pages just the tick
    // changes, and IsPreviewUndocked and IsListView report it when asked later.
    CWizardPage* listPage = currentPage_ == 5 ? page(5) : nullptr;
    switch (id) {
    case kCmdExit: OnExit(); break;
    case kCmdHelpContents: ShowHelp(kHelpDefaultTopic); break;
    case kCmdAbout: ShowAbout(); break;
    case kCmdUndockPreview:
        if (listPage != nullptr) {
            // Qt flips the tick of a checkable item before it emits triggered, so this already
            // reads the new state.
            listPage->PreviewModeChanged(IsPreviewUndocked());
        }
        break;
    case kCmdThumbnailView:
    case kCmdReportView:
        if (listPage != nullptr) {
            listPage->ListModeChanged(id == kCmdReportView);
        }
        break;
    default: break;
    }
}

// Returns true when the key is used up and must not reach the button.
bool CLarkspanDlg::handleButtonKey(QPushButton* button, int key)
{
    if (isEnterKey(key)) {
        if (button == nextButton_) {
            OnNext();
        } else if (button == cancelButton_) {
            OnExit();
        } else {
            OnBack();
        }
        return true;
    }
    const int pageNumber = currentPage_;
    QWidget* target = nullptr;
    // Tab and Shift+Tab do the same: they move the focus round a fixed ring for each page. On page
    // 3 it runs Back, Next, Cancel, Back; on pages 1 and 5 it alternates between Next and Cancel.
    if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
        if (button == cancelButton_) {
            if (pageNumber == 1 || pageNumber == 5) {
                target = nextButton_;
            } else if (pageNumber == 3) {
                target = backButton_;
            } else if (pageNumber == 2 || pageNumber == 6 || pageNumber == 7) {
                // The ring goes on into the page's own controls here, and the page names the one
                // to enter. A null answer leaves the focus on Cancel.
                target = page(pageNumber) != nullptr ? page(pageNumber)->tabTargetFromCancel() : nullptr;
            }
        } else if (button == nextButton_) {
            if (pageNumber == 1 || pageNumber == 2 || pageNumber == 3 || pageNumber == 5 || pageNumber == 6) {
                target = cancelButton_;
            }
        } else if (pageNumber == 2 || pageNumber == 3 || pageNumber == 6) {
            target = nextButton_;
        }
        if (target != nullptr) {
            target->setFocus(Qt::TabFocusReason);
        }
        return true;  // any other Tab is swallowed
    }
    // Left on the first usable button wraps round to Cancel, which is the last; on page 1 that
    // first button is Next, because Back is disabled. Other arrow keys return false and go to the
    // button as usual.
    if (key == Qt::Key_Left) {
        if ((button == nextButton_ && pageNumber == 1) || (button == backButton_ && pageNumber == 3)) {
            cancelButton_->setFocus();
            return true;
        }
    }
    if (key == Qt::Key_Right && button == cancelButton_ && pageNumber == 3) {
        backButton_->setFocus();
        return true;
    }
    return false;
}

bool CLarkspanDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress &&
        (watched == backButton_ || watched == nextButton_ || watched == cancelButton_)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Escape) {
            return true;
        }
        bool handled = false;
        // If the handler throws, handled stays false and the key goes on to the button.
        guarded([&] { handled = handleButtonKey(static_cast<QPushButton*>(watched), key); });
        return handled;
    }
    return CBaseDialog::eventFilter(watched, event);
}

// Keys arrive here when the focused widget has not used them. The cases below return before the
// base class, whose dialog handling would otherwise reject on Esc and press a default button on
// Enter.
void CLarkspanDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();  // Esc never closes the wizard
        return;
    }
    if (event->key() == Qt::Key_F1) {
        ShowHelp(kHelpDefaultTopic);
        event->ignore();  // the help request counts as not handled
        return;
    }
    if (isEnterKey(event->key())) {
        event->accept();  // Enter away from the buttons presses no default button
        return;
    }
    CBaseDialog::keyPressEvent(event);
}

void CLarkspanDlg::closeEvent(QCloseEvent* event)
{
    // Closing the window asks the flow, like Cancel; the flow ends the dialog.
    event->ignore();
    guarded([this] { OnExit(); });
}

void CLarkspanDlg::moveEvent(QMoveEvent* event)
{
    CBaseDialog::moveEvent(event);
    guarded([this] {
        // Moves can arrive before the pages exist, so null is expected here. Page 5 is told of
        // every move, even when another page is showing.
        if (CWizardPage* listPage = page(5)) {
            listPage->DialogMoved();
        }
    });
}

void CLarkspanDlg::reject()
{
    // Esc and the window manager's close reach here; neither ends the wizard by itself.
}
