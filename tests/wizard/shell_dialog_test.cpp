// The main dialog frame: initialisation, captions and button states per page,
// menus, keys, message boxes by string id, Back, settings and the error log.
#include "shellfakes.h"

#include "aboutdlg.h"
#include "helpwindow.h"
#include "larkspandlg.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {
// Stands in for the help window and opens nothing. Tests compare the list of topics, which shows
// both how often help was asked for and in what order.
class RecordingHelp : public HelpViewer {
public:
    void show(int context) override { shown.push_back(context); }
    std::vector<int> shown;
};

// A page with one control, recording what the dialog asks of it.
class TestPage : public CWizardPage {
public:
    // The page belongs to the frame and the button to the page through Qt's parent links, so
    // neither is deleted by the tests.
    TestPage(WizardHost& host, int number, QWidget* parent)
        : CWizardPage(host, number, parent), control(new QPushButton(QStringLiteral("control"), this))
    {
    }
    // The fixture sets initResult to false on one page to let the start of the dialog fail there.
    bool InitPage() override { return initResult; }
    // Gives the key test a known widget on each page, so it can tell whether Tab on Cancel went
    // into the page or to a button.
    QWidget* tabTargetFromCancel() override { return control; }
    void OnBackInto() override { ++backInto; }
    void PreviewModeChanged(bool undocked) override { previewModes.push_back(undocked); }
    void ListModeChanged(bool report) override { listModes.push_back(report); }
    void SetPreviewWindowEnabled(bool on) override { previewEnabled.push_back(on); }
    void ReleaseFileList() override { ++released; }

    QPushButton* control;
    bool initResult = true;
    int backInto = 0;
    int released = 0;
    std::vector<bool> previewModes;
    std::vector<bool> listModes;
    std::vector<bool> previewEnabled;
};

// Next and Cancel end here instead of in the real flow. Nothing is closed and no page is changed,
// so a test sees only what the dialog does by itself.
class RecordingFlow : public WizardFlow {
public:
    void OnNext() override
    {
        ++next;
        // The call is counted before anything is thrown, so a test can still see that it arrived.
        // An empty function is false, and then nothing is thrown.
        if (fail) fail();
    }
    void OnExit() override
    {
        ++exit;
        if (fail) fail();
    }
    int next = 0;
    int exit = 0;
    std::function<void()> fail;  // what Next and Cancel throw
};

// A dialog with test pages and the real resource texts.
class DialogFixture {
public:
    // `missing` names string ids that the texts shall not find, and `arrange` fills the settings
    // store. Both are applied before the dialog is built, so it meets them from its first read.
    explicit DialogFixture(std::set<int> missing = {}, std::function<void(TestSettings&)> arrange = {})
    {
        texts.missing = std::move(missing);
        if (arrange) {
            arrange(settings);
        }
        auto fake = std::make_unique<FakeController>();
        // The dialog takes over the fake below. This plain pointer is kept to inspect it and is
        // good only while the dialog lives.
        controller = fake.get();
        dialog = std::make_unique<CLarkspanDlg>(
            LarkspanDlgServices{texts, boxes, environment, settings.store, help, logDir.path()}, std::move(fake),
            [this](WizardHost& host, QWidget* frame) {
                WizardParts parts;
                for (int i = 0; i < kPageCount; ++i) {
                    pages[i] = new TestPage(host, i + 1, frame);
                    // failingPage counts from 1 and i from 0: with 4, the page at i = 3 fails. The
                    // default 0 is compared as -1, which no page matches.
                    pages[i]->initResult = i != failingPage - 1;
                    parts.pages[i] = pages[i];
                }
                auto recording = std::make_unique<RecordingFlow>();
                flow = recording.get();
                parts.flow = std::move(recording);
                return parts;
            });
    }

    bool init()
    {
        // The window is shown only after a good start. The wait matters because the focus and key
        // tests need an active window, and activation may arrive later than the request.
        const bool ok = dialog->OnInitDialog();
        if (ok) {
            dialog->show();
            dialog->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        }
        return ok;
    }
    // Goes straight to a page without asking the flow, using the dialog's three separate steps:
    // the page number, the page with its buttons, and the banner.
    void goTo(int page)
    {
        dialog->setCurrentPage(page);
        dialog->ShowPage(page);
        dialog->ShowStepBanner(page);
    }
    void key(QWidget* target, Qt::Key key) { QTest::keyClick(target, key); }

    TestTexts texts;
    RecordingBoxes boxes;
    FakeEnvironment environment;
    TestSettings settings;
    RecordingHelp help;
    ScratchDir logDir;
    FakeController* controller = nullptr;
    std::array<TestPage*, kPageCount> pages{};
    RecordingFlow* flow = nullptr;
    // Set this between constructing the fixture and init(), since it is read when the pages are
    // made.
    int failingPage = 0;
    // Declared last and so destroyed first, while the texts, boxes, settings and help it was given
    // still exist. Members that the dialog uses belong above this line.
    std::unique_ptr<CLarkspanDlg> dialog;
};
// Everything the error log has written into the folder `logs`.
std::string errorLogText(const std::filesystem::path& logs)
{
    // The files are joined in whatever order the directory gives. A folder that does not exist
    // makes the iterator throw, so tests that are not sure of a log check for the folder first.
    std::string content;
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        // Binary mode keeps the \r\n line ends, which the tests compare.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        content += bytes.str();
    }
    return content;
}
}  // namespace

TEST(MainDialog, InitialisesOnPageOneWithItsCaptionsMenusAndPictures)
{
    DialogFixture f;
    // Without a successful start there are no pages to look at, so the test stops here.
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Larkspan"));
    EXPECT_EQ(d.title(), QStringLiteral("Larkspan"));
    EXPECT_EQ(d.currentPage(), 1);
    EXPECT_EQ(d.backButton()->text(), QStringLiteral("<- Terug"));
    EXPECT_FALSE(d.backButton()->isEnabled());
    EXPECT_EQ(d.nextButton()->text(), QStringLiteral("Volgende ->"));
    EXPECT_EQ(d.cancelButton()->text(), QStringLiteral("Annuleren"));
    EXPECT_TRUE(d.backButton()->font().bold());
    EXPECT_TRUE(d.nextButton()->hasFocus());
    EXPECT_EQ(d.stepBannerId(), 5001);
    EXPECT_FALSE(d.stepBanner()->pixmap().isNull());
    EXPECT_EQ(d.titlePicture()->pixmap().size(), QSize(200, 56));
    EXPECT_EQ(f.controller->operatorMode, 0);  // handed over while the settings were read
    EXPECT_TRUE(f.pages[0]->isVisible());
    for (int i = 1; i < kPageCount; ++i) {
        EXPECT_FALSE(f.pages[i]->isVisible()) << i + 1;
    }
    // Pages fill the frame, 302 x 178 units and more.
    EXPECT_GE(f.pages[0]->width(), 604);
    // 302 units at two pixels each make the 604 above, and 178 units make 356.
    EXPECT_GE(f.pages[0]->height(), 356);

    const QList<QAction*> menus = d.menuBar()->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), QStringLiteral("Bestand (&B)"));
    EXPECT_EQ(menus[1]->text(), QStringLiteral("Weergave (&W)"));
    EXPECT_EQ(menus[2]->text(), QStringLiteral("Help (&H)"));
    const std::pair<int, const char*> items[] = {{1000, "Afsluiten (&A)"}, {1003, "Voorbeeldvenster losmaken (&V)"},
                                                 {1004, "Miniweergave"},   {1005, "Lijstweergave"},
                                                 {1001, "Inhoud (&I)"},    {1002, "Info (&F)"}};
    for (const auto& [id, text] : items) {
        ASSERT_NE(d.menuAction(id), nullptr) << id;
        EXPECT_EQ(d.menuAction(id)->text().toStdString(), text);
        EXPECT_TRUE(d.menuAction(id)->isEnabled()) << id;
    }
    // The three view items 1003, 1004 and 1005, and the line between them.
    EXPECT_EQ(menus[1]->menu()->actions().size(), 4);  // with its separator
    // With nothing stored the list starts in miniature view. Items 1004 and 1005 are a pair in
    // which exactly one is checked.
    EXPECT_TRUE(d.menuAction(1004)->isChecked());
    EXPECT_FALSE(d.menuAction(1005)->isChecked());
    EXPECT_FALSE(d.menuAction(1003)->isChecked());
}

// Every page is opened twice, once with Back and Next enabled beforehand and once with both
// disabled. A button marked 2 must keep that state, and the others must end up the same both
// times.
TEST(MainDialog, CaptionsStatesAndFocusFollowThePage)
{
    struct Expect {
        int page;
        const char* next;
        const char* cancel;
        // -1: hidden; 0: shown and disabled; 1: shown and enabled; 2: as the flow left it.
        int back;
        int nextState;
        const char* focus;  // "next", "cancel", "page"
    };
    const Expect table[] = {
        {1, "Volgende ->", "Annuleren", 0, 1, "next"},  {2, "Volgende ->", "Annuleren", 1, 2, "page"},
        {3, "Starten", "Annuleren", 2, 2, "next"},      {4, "Starten", "Annuleren", 0, 0, "cancel"},
        {5, "Volgende ->", "Annuleren", 0, 1, "next"},  {6, "Opslaan", "Annuleren", 1, 2, "next"},
        {7, "Starten", "Beëindigen", -1, -1, "cancel"},
    };
    for (const Expect& e : table) {
        for (bool flowState : {false, true}) {
            // Page and flow state make one number: 31 is page 3 with the buttons enabled, 30 the
            // same page with them disabled.
            SCOPED_TRACE(e.page * 10 + flowState);
            // Each case gets a dialog of its own, so no button state is carried over from the page
            // before.
            DialogFixture f;
            ASSERT_TRUE(f.init());
            CLarkspanDlg& d = *f.dialog;
            // What the flow left: unchanged buttons keep it.
            d.backButton()->setEnabled(flowState);
            d.nextButton()->setEnabled(flowState);
            f.goTo(e.page);
            EXPECT_EQ(d.nextButton()->text().toStdString(), e.next);
            EXPECT_EQ(d.cancelButton()->text().toStdString(), e.cancel);
            EXPECT_EQ(d.stepBannerId(), 5000 + e.page);
            auto check = [&](QPushButton* button, int state) {
                if (state == -1) {
                    EXPECT_FALSE(button->isVisible());
                } else {
                    EXPECT_TRUE(button->isVisible());
                    // State 2 is compared with what was set before the page opened. Otherwise 1
                    // means enabled and 0 disabled.
                    EXPECT_EQ(button->isEnabled(), state == 2 ? flowState : state == 1);
                }
            };
            check(d.backButton(), e.back);
            check(d.nextButton(), e.nextState);
            EXPECT_TRUE(d.cancelButton()->isEnabled());
            QWidget* focus = QApplication::focusWidget();
            const std::string expected = e.focus;
            if (expected == "next") {
                // A button the flow left disabled cannot take the focus.
                if (d.nextButton()->isEnabled()) {
                    EXPECT_EQ(focus, d.nextButton());
                }
            } else if (expected == "cancel") {
                EXPECT_EQ(focus, d.cancelButton());
            } else {
                // The page may keep the focus itself or pass it to a control inside it, and both
                // are accepted.
                EXPECT_TRUE(focus == f.pages[e.page - 1] || f.pages[e.page - 1]->isAncestorOf(focus));
            }
            for (int i = 0; i < kPageCount; ++i) {
                EXPECT_EQ(f.pages[i]->isVisible(), i == e.page - 1);
                // Hidden pages are disabled as well, not just covered.
                EXPECT_EQ(f.pages[i]->isEnabled(), i == e.page - 1);
            }
        }
    }
}

// The four strings are needed for the buttons. If one is missing, OnInitDialog() gives false,
// run() returns 0 without entering the wizard, and no message box appears.
TEST(MainDialog, AMissingButtonStringOrFailedPageEndsTheDialogAtOnce)
{
    for (int id : {10100, 10113, 10114, 10115}) {
        SCOPED_TRACE(id);
        DialogFixture f({id});
        EXPECT_FALSE(f.init());
        EXPECT_EQ(f.dialog->run(), 0);
        EXPECT_TRUE(f.boxes.shown.empty());
    }
    DialogFixture failing;
    // Still in time, because the pages are made in init(). The page at i = 3 then answers false
    // from InitPage().
    failing.failingPage = 4;
    EXPECT_FALSE(failing.init());
}

// Unlike a missing button string, a missing menu string is reported before the dialog ends. The
// box names the id, so the text can be found in the resources.
TEST(MainDialog, AMissingMenuStringIsReportedAndEndsTheDialog)
{
    DialogFixture f({10181});
    EXPECT_FALSE(f.init());
    ASSERT_EQ(f.boxes.shown.size(), 1u);
    EXPECT_EQ(f.boxes.shown[0].text, QStringLiteral("Larkspan Dialog\nLoad Error!! ResourceID : 10181"));
    EXPECT_EQ(f.boxes.shown[0].caption, QStringLiteral("Larkspan"));
    EXPECT_EQ(f.boxes.shown[0].icon, MessageIcon::Stop);
    EXPECT_TRUE(f.boxes.shown[0].owned);
}

// The stored 0 for preview and list would mean docked and miniature view, but with the display
// mode off both are overruled: the preview is undocked, the list is a report, and the three items
// cannot be chosen.
TEST(MainDialog, DisplayModeOffGreysTheViewItemsAndEnablingKeepsThemSo)
{
    DialogFixture f({}, [](TestSettings& s) {
        s.put("Menu Display Mode", 0);
        s.put("Menu Prev Mode", 0);
        s.put("Menu List Mode", 0);
    });
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    auto expectForced = [&] {
        for (int id : {1003, 1004, 1005}) {
            EXPECT_FALSE(d.menuAction(id)->isEnabled()) << id;
        }
        EXPECT_TRUE(d.menuAction(1003)->isChecked());
        EXPECT_TRUE(d.menuAction(1005)->isChecked());
        EXPECT_FALSE(d.menuAction(1004)->isChecked());
        EXPECT_TRUE(d.IsPreviewUndocked());
        EXPECT_TRUE(d.IsListView());
    };
    expectForced();
    // Greys all six commands, 1000 to 1005. Enabling them afterwards must bring back only those
    // that the display mode allows, so the forced state is checked a second time.
    d.EnableMenus(false);
    for (int id = 1000; id <= 1005; ++id) {
        EXPECT_FALSE(d.menuAction(id)->isEnabled()) << id;
    }
    d.EnableMenus(true);
    EXPECT_TRUE(d.menuAction(1000)->isEnabled());
    EXPECT_TRUE(d.menuAction(1002)->isEnabled());
    expectForced();
}

// The display mode is not stored here, so the choices are taken over and item 1003 can still be
// used, unlike in the test above.
TEST(MainDialog, StoredViewChoicesSetTheMenuChecks)
{
    DialogFixture f({}, [](TestSettings& s) {
        s.put("Menu Prev Mode", 1);
        s.put("Menu List Mode", 1);
    });
    ASSERT_TRUE(f.init());
    EXPECT_TRUE(f.dialog->IsPreviewUndocked());
    EXPECT_TRUE(f.dialog->IsListView());
    EXPECT_TRUE(f.dialog->menuAction(1003)->isEnabled());
}

TEST(MainDialog, ViewCommandsReachPageFiveOnlyWhileItShows)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    // The dialog is on page 1, so the command changes only the menu check. The choice is kept for
    // later, but page 5 is not told.
    d.menuAction(1003)->trigger();
    EXPECT_TRUE(f.pages[4]->previewModes.empty());
    EXPECT_TRUE(d.IsPreviewUndocked());
    f.goTo(5);
    d.menuAction(1003)->trigger();
    d.menuAction(1005)->trigger();
    d.menuAction(1004)->trigger();
    // The first trigger on page 1 had already checked item 1003, so this second one unchecks it,
    // and the page hears a single false.
    EXPECT_EQ(f.pages[4]->previewModes, std::vector<bool>({false}));
    // Item 1005 reports true and item 1004 then false, which leaves the miniature view chosen.
    EXPECT_EQ(f.pages[4]->listModes, std::vector<bool>({true, false}));
    EXPECT_FALSE(d.IsListView());
}

TEST(MainDialog, KeysFollowTheirRules)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;

    // Esc on any page and any control does nothing.
    for (int page = 1; page <= 7; ++page) {
        f.goTo(page);
        f.key(d.cancelButton(), Qt::Key_Escape);
        // Esc is sent to a button and to a control inside the page, because a key can take a
        // different way to the dialog from each.
        f.key(f.pages[page - 1]->control, Qt::Key_Escape);
        EXPECT_TRUE(d.isVisible()) << page;
    }
    EXPECT_EQ(f.flow->exit, 0);

    f.goTo(1);
    f.key(d.cancelButton(), Qt::Key_Return);
    // Enter presses the button that has the key, here Cancel. The recording flow ends nothing, so
    // the dialog stays usable for the keys that follow.
    EXPECT_EQ(f.flow->exit, 1);
    f.key(d.nextButton(), Qt::Key_Enter);
    EXPECT_EQ(f.flow->next, 1);
    f.goTo(2);
    f.key(d.backButton(), Qt::Key_Return);
    // Enter on Back is handled by the dialog itself: page 2 goes to page 1 without a call to the
    // flow.
    EXPECT_EQ(d.currentPage(), 1);

    struct TabCase {
        int page;
        QPushButton* from;
        const char* to;  // "next", "cancel", "back", "control", "stay"
        Qt::Key key;
    };
    // Tab from Cancel leads to Next on pages 1 and 5, to Back on page 3 and into the page on 2, 6
    // and 7. On page 4 it stays, since Back and Next are both disabled there. Left and Right also
    // move between the buttons: on page 3, Left goes from Back to Cancel and Right goes from
    // Cancel to Back.
    const TabCase cases[] = {
        {1, d.cancelButton(), "next", Qt::Key_Tab},     {5, d.cancelButton(), "next", Qt::Key_Tab},
        {2, d.cancelButton(), "control", Qt::Key_Tab},  {3, d.cancelButton(), "back", Qt::Key_Tab},
        {6, d.cancelButton(), "control", Qt::Key_Tab},  {7, d.cancelButton(), "control", Qt::Key_Tab},
        {4, d.cancelButton(), "stay", Qt::Key_Tab},     {1, d.nextButton(), "cancel", Qt::Key_Tab},
        {3, d.nextButton(), "cancel", Qt::Key_Tab},     {6, d.nextButton(), "cancel", Qt::Key_Tab},
        {2, d.backButton(), "next", Qt::Key_Tab},       {6, d.backButton(), "next", Qt::Key_Tab},
        {5, d.nextButton(), "cancel", Qt::Key_Backtab}, {1, d.nextButton(), "cancel", Qt::Key_Left},
        {3, d.backButton(), "cancel", Qt::Key_Left},    {3, d.cancelButton(), "back", Qt::Key_Right},
        {5, d.backButton(), "stay", Qt::Key_Tab},
    };
    for (const TabCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + " " + c.to + " " + std::to_string(c.key));
        f.goTo(c.page);
        // Page 3 leaves Back as the flow set it; enable what the case starts from.
        c.from->show();
        c.from->setEnabled(true);
        c.from->setFocus();
        // If the button did not get the focus, the key would start from the wrong place and the
        // result would mean nothing.
        ASSERT_EQ(QApplication::focusWidget(), c.from);
        f.key(c.from, c.key);
        const std::string to = c.to;
        // The casts give the branches one type. Any word not named here, in this table only
        // "stay", expects the focus to remain on the starting button.
        QWidget* expected = to == "next"      ? static_cast<QWidget*>(d.nextButton())
                            : to == "cancel"  ? static_cast<QWidget*>(d.cancelButton())
                            : to == "back"    ? static_cast<QWidget*>(d.backButton())
                            : to == "control" ? static_cast<QWidget*>(f.pages[c.page - 1]->control)
                                              : static_cast<QWidget*>(c.from);
        EXPECT_EQ(QApplication::focusWidget(), expected);
    }
}

// Page 3 goes back to 2 and page 6 to 5, and the page returned to is told so that it can refresh.
// Page 2 goes back to 1 without such a call. Pages 4 and 7 have no way back: OnBack() called
// directly leaves them where they are.
TEST(MainDialog, BackReturnsToTheEarlierPageAndLetsItRefresh)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    struct Case {
        int from;
        int to;
        int refreshedPage;  // 0: none
    };
    for (const Case& c : {Case{2, 1, 0}, Case{3, 2, 2}, Case{6, 5, 5}, Case{4, 4, 0}, Case{7, 7, 0}}) {
        SCOPED_TRACE(c.from);
        for (TestPage* page : f.pages) {
            // One dialog serves all the cases, so the counts start again from zero for each.
            page->backInto = 0;
        }
        f.goTo(c.from);
        d.OnBack();
        EXPECT_EQ(d.currentPage(), c.to);
        EXPECT_EQ(d.stepBannerId(), 5000 + c.to);
        EXPECT_TRUE(f.pages[c.to - 1]->isVisible());
        for (int i = 0; i < kPageCount; ++i) {
            // Checks all the pages, so a call to the wrong page fails just like a missing or a
            // repeated one.
            EXPECT_EQ(f.pages[i]->backInto, i + 1 == c.refreshedPage ? 1 : 0);
        }
    }
}

TEST(MainDialog, MessageBoxesByIdGetTheirButtonsIconsAndTexts)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    d.settings().savePath = "/media/usb";
    d.settings().saveFolder = "LKSP";
    struct Case {
        int id;
        MessageButtons buttons;
        MessageIcon icon;
    };
    const Case shown[] = {
        {10202, MessageButtons::Ok, MessageIcon::Stop},
        {10226, MessageButtons::Ok, MessageIcon::Stop},
        {10238, MessageButtons::Ok, MessageIcon::Stop},
        {10203, MessageButtons::Ok, MessageIcon::Exclamation},
        {10209, MessageButtons::Ok, MessageIcon::Exclamation},
        {10223, MessageButtons::Ok, MessageIcon::Exclamation},
        {10213, MessageButtons::YesNo, MessageIcon::Exclamation},
        {10218, MessageButtons::YesNo, MessageIcon::Exclamation},
    };
    for (const Case& c : shown) {
        SCOPED_TRACE(c.id);
        f.boxes.shown.clear();
        // The fake box gives this answer, and MessageBoxById() must return it unchanged. The
        // answer is chosen to fit the buttons of the box.
        f.boxes.answer = c.buttons == MessageButtons::YesNo ? kIdNo : kIdOk;
        EXPECT_EQ(d.MessageBoxById(c.id), f.boxes.answer);
        ASSERT_EQ(f.boxes.shown.size(), 1u);
        EXPECT_EQ(f.boxes.shown[0].buttons, c.buttons);
        EXPECT_EQ(f.boxes.shown[0].icon, c.icon);
        EXPECT_EQ(f.boxes.shown[0].caption, QStringLiteral("Larkspan"));
        EXPECT_TRUE(f.boxes.shown[0].owned);
        // The box must show the resource text alone, with nothing added. The two questions further
        // down are the ones that add a path.
        EXPECT_EQ(f.boxes.shown[0].text, *f.texts.string(c.id));
    }
    // Ids without a box, and a missing string: no box, 0.
    f.boxes.shown.clear();
    for (int id : {10200, 10201, 10206, 10217, 10225, 10239, 10100, 9999}) {
        // kNoBox tells the caller that nothing was asked, so it must not be taken for an answer of
        // the user.
        EXPECT_EQ(d.MessageBoxById(id), kNoBox) << id;
    }
    EXPECT_TRUE(f.boxes.shown.empty());

    // The folder question quotes the save path between its two texts.
    f.boxes.answer = kIdYes;
    EXPECT_EQ(d.MessageBoxById(10219), kIdYes);
    EXPECT_EQ(f.boxes.shown.back().icon, MessageIcon::Question);
    EXPECT_EQ(f.boxes.shown.back().text,
              *f.texts.string(10219) + "\r\n\r\n \"/media/usb\"\r\n\r\n" + *f.texts.string(10220));
    // The path question names the whole destination.
    d.settings().savePath = "/media/usb/../usb/fotos";
    d.MessageBoxById(10237);
    // The save path is tidied before the folder is added: "/media/usb/../usb/fotos" loses its
    // detour, and "LKSP" makes it /media/usb/fotos/LKSP.
    EXPECT_EQ(f.boxes.shown.back().text, *f.texts.string(10237) + "\r\n\r\n/media/usb/fotos/LKSP");
}

// The question is put together from strings 10219 and 10220. If the second is missing, no half
// question is shown and the caller gets kNoBox.
TEST(MainDialog, TheFolderQuestionWithoutItsSecondTextShowsNothing)
{
    DialogFixture f({10220});
    ASSERT_TRUE(f.init());
    EXPECT_EQ(f.dialog->MessageBoxById(10219), kNoBox);
    EXPECT_TRUE(f.boxes.shown.empty());
}

TEST(MainDialog, SaveSettingsWritesTheMenuChecksAndTheBox)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    d.settings().savePath = "/media/kaart";
    d.settings().saveFolder = "Foto's";
    // These two choices exist only as menu checks until SaveSettings() reads them and writes each
    // as 1.
    d.menuAction(1003)->trigger();
    d.menuAction(1005)->trigger();
    d.SaveSettings(false);
    EXPECT_EQ(f.settings.stored("Save Path").toString(), QStringLiteral("/media/kaart"));
    EXPECT_EQ(f.settings.stored("Save Folder").toString(), QStringLiteral("Foto's"));
    EXPECT_EQ(f.settings.stored("Menu Prev Mode").toInt(), 1);
    EXPECT_EQ(f.settings.stored("Menu List Mode").toInt(), 1);
    EXPECT_EQ(f.settings.stored("Disp Folder").toInt(), 0);
    // The argument false ends up as 0 in two places, in the store and in the settings the dialog
    // holds in memory.
    EXPECT_EQ(d.settings().dispFolder, 0);
}

TEST(MainDialog, ErrorLogNamesTheChosenDriveAndTheControllerLibraries)
{
    DialogFixture f({}, [](TestSettings& s) { s.put("Operator Mode", 1); });
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    // The drive lines of the log come from the dialog's state, so both fields are filled before
    // the error is written.
    d.state().drive = "/dev/sdc";
    d.state().driveSizeText = "3.7 GB";
    d.WriteErrorLog(PART_RESCUE_POLL, LkIOException(LkError::NotReady, "fatrescue", 321));
    d.WriteUnknownErrorLog();
    const auto logs = std::filesystem::path(f.logDir.path()) / "Log";
    const std::string content = errorLogText(logs);
    EXPECT_NE(content.find(" Drive      : /dev/sdc\r\n Drive Size : 3.7 GB\r\n"), std::string::npos);
    EXPECT_NE(content.find(" libLKSPController.so : 0.1.0\r\n"), std::string::npos);
    EXPECT_NE(content.find(" ErrorCode : 21\r\n"), std::string::npos);
    EXPECT_NE(content.find(" ErrorPart : 1000\r\n ErrorFile : fatrescue\r\n ErrorLine : 321\r\n"), std::string::npos);
    EXPECT_NE(content.find(" ErrorPart : 1001\r\n"), std::string::npos);
    // Position 0 means that the log begins with the program's name.
    EXPECT_EQ(content.find("Larkspan\r\n"), 0u);
}

// The handlers' fence: an error a handler lets out ends the handler, not the
// program, and is written to the log with its part, or as an unknown error.
TEST(MainDialog, FencedHandlerErrorsReachTheErrorLog)
{
    DialogFixture f({}, [](TestSettings& s) { s.put("Operator Mode", 1); });
    ASSERT_TRUE(f.init());
    CLarkspanDlg& d = *f.dialog;
    bool ran = false;
    // A handler that finishes normally gives true and writes nothing, so not even the log folder
    // is made.
    EXPECT_TRUE(runLogged(d, PART_PAGE_HANDLER, [&] { ran = true; }));
    EXPECT_TRUE(ran);
    const auto logs = std::filesystem::path(f.logDir.path()) / "Log";
    EXPECT_FALSE(std::filesystem::exists(logs));
    EXPECT_FALSE(runLogged(d, PART_PAGE_HANDLER, [] { throw LkIOException(LkError::NotReady, "wizardpage2", 77); }));
    // Only an LkIOException is logged with the part handed in, here 1100. Any other exception is
    // written as part 1001, whatever part was given.
    EXPECT_FALSE(runLogged(d, PART_PAGE_HANDLER, [] { throw std::runtime_error("x"); }));
    const std::string content = errorLogText(logs);
    EXPECT_NE(content.find(" ErrorCode : 21\r\n"), std::string::npos);
    EXPECT_NE(content.find(" ErrorPart : 1100\r\n ErrorFile : wizardpage2\r\n ErrorLine : 77\r\n"), std::string::npos);
    EXPECT_NE(content.find(" ErrorPart : 1001\r\n"), std::string::npos);
}

// Every slot of the dialog runs inside the fence: what the flow throws out
// of a button, a key, a menu command or closing the window is written to
// the error log with its code and place, and the wizard goes on.
TEST(MainDialog, ErrorsOutOfItsSlotsReachTheErrorLog)
{
    // The five ways into the flow are each run with both kinds of error, ten cases in all, every
    // one with a new dialog and a new log folder.
    const struct {
        const char* slot;
        std::function<void(DialogFixture&)> fire;
    } handlers[] = {
        {"Next", [](DialogFixture& f) { f.dialog->nextButton()->click(); }},
        {"Cancel", [](DialogFixture& f) { f.dialog->cancelButton()->click(); }},
        {"Enter on Next", [](DialogFixture& f) { f.key(f.dialog->nextButton(), Qt::Key_Return); }},
        {"File > Exit", [](DialogFixture& f) { f.dialog->menuAction(kCmdExit)->trigger(); }},
        {"closing the window", [](DialogFixture& f) { f.dialog->close(); }},
    };
    // Code and place are searched for separately, because the text after ErrorStr stands between
    // them and is not compared.
    const struct {
        const char* name;
        std::function<void()> fail;
        std::string code;
        std::string place;
    } errors[] = {
        {"an engine error", [] { throw LkIOException(LkError::NotReady, "larkspanflow", 42); },
         " ErrorCode : 21\r\n ErrorStr  : ", " ErrorPart : 1100\r\n ErrorFile : larkspanflow\r\n ErrorLine : 42\r\n"},
        {"any other error", [] { throw std::runtime_error("x"); },
         " ErrorCode : 0\r\n ErrorStr  : ", " ErrorPart : 1001\r\n ErrorFile : \r\n ErrorLine : 0\r\n"},
    };
    for (const auto& handler : handlers) {
        for (const auto& error : errors) {
            SCOPED_TRACE(std::string(handler.slot) + ", " + error.name);
            DialogFixture f({}, [](TestSettings& s) { s.put("Operator Mode", 1); });
            ASSERT_TRUE(f.init());
            // Set after init(), so that only the slot fired next meets the error.
            f.flow->fail = error.fail;
            handler.fire(f);
            // The sum covers both Next and Cancel: exactly one of them was called, once, before
            // the error came out.
            EXPECT_EQ(f.flow->next + f.flow->exit, 1);
            // The window stays open even when the error came out of closing it.
            EXPECT_TRUE(f.dialog->isVisible());
            const auto logs = std::filesystem::path(f.logDir.path()) / "Log";
            // Reading a folder that does not exist would throw, so a missing log ends the case
            // here with a clear failure.
            ASSERT_TRUE(std::filesystem::exists(logs));
            const std::string content = errorLogText(logs);
            EXPECT_NE(content.find(error.code), std::string::npos) << content;
            EXPECT_NE(content.find(error.place), std::string::npos) << content;
        }
    }
}

// All seven pages are asked, whether shown or not; here page 1 is the one on screen.
TEST(MainDialog, ReleaseFileListAsksEveryPage)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    f.dialog->ReleaseFileList();
    for (TestPage* page : f.pages) {
        EXPECT_EQ(page->released, 1);
    }
}

TEST(MainDialog, CancelFileExitAndClosingGoToTheFlow)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    f.dialog->cancelButton()->click();
    f.dialog->menuAction(1000)->trigger();
    f.dialog->close();
    // The Cancel button, the File menu and the window's close button add one call each.
    EXPECT_EQ(f.flow->exit, 3);
    EXPECT_TRUE(f.dialog->isVisible());  // only the flow ends the wizard
    f.dialog->nextButton()->click();
    EXPECT_EQ(f.flow->next, 1);
}

TEST(MainDialog, HelpOpensTheFirstPage)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    f.dialog->menuAction(1001)->trigger();
    // F1 goes to the dialog itself and must open the same topic as the menu item, hence two equal
    // entries.
    QTest::keyClick(f.dialog.get(), Qt::Key_F1);
    EXPECT_EQ(f.help.shown, std::vector<int>({kHelpDefaultTopic, kHelpDefaultTopic}));
}

// The labels are padded to fixed columns: 19 characters before a version and 21 before a module's
// version. "Larkspan OP:" has 12 and gets seven blanks, "jpeg.so:" has 8 and gets thirteen.
TEST(AboutBox, ShowsVersionLinesAndModuleList)
{
    const ProgramVersion version{"1.2.0", "Larkspan", "(C) Brevanta"};
    EXPECT_EQ(aboutVersionLines(true, version, QString()).toStdString(),
              "Larkspan OP:       Ver 1.2.0\r\nDirect X:          ");
    EXPECT_EQ(aboutVersionLines(false, version, QStringLiteral("9.0c")).toStdString(),
              "Larkspan:          Ver 1.2.0\r\nDirect X:          9.0c");
    const ProgramVersion undescribed{"1.2.0", "", ""};
    EXPECT_EQ(aboutVersionLines(false, undescribed, QString()).toStdString(),
              "Larkspan:          \r\nDirect X:          ");
    // \r\n stands between the entries and not after the last one, so an empty list gives an empty
    // text.
    EXPECT_EQ(aboutModuleList({{"libLKSPCommon.so", "0.1.0"}, {"jpeg.so", "-"}}).toStdString(),
              "libLKSPCommon.so:    0.1.0\r\njpeg.so:             -");
    EXPECT_EQ(aboutModuleList({}), QString());
}

TEST(AboutBox, FillsItsControlsAndLogsAFailedVersionList)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        DialogFixture f;
        ASSERT_TRUE(f.init());
        // Switched on after init(), so the failure meets the About box and not the start of the
        // main dialog.
        f.controller->versionListFails = fails;
        CAboutDlg about(*f.dialog, QString(), 1, f.dialog.get());
        // Must succeed in both rounds: a failed version list costs the box its module text and
        // leaves an entry in the log, but does not keep it from opening.
        ASSERT_TRUE(about.OnInitDialog());
        EXPECT_TRUE(about.versionEdit()->toPlainText().startsWith(QStringLiteral("Larkspan OP:       Ver ")));
        EXPECT_EQ(about.legalNotice()->text().isEmpty(), false);
        const bool logged = std::filesystem::exists(f.logDir.path() / "Log");
        EXPECT_EQ(logged, fails);
        if (fails) {
            EXPECT_TRUE(about.moduleText().isEmpty());
        } else {
            // "libLKSPController.so:" fills all 21 characters of the column, so its version
            // follows without a blank.
            EXPECT_EQ(about.moduleText().toStdString(), "libLKSPCommon.so:    0.1.0\r\nlibLKSPController.so:0.1.0");
        }
    }
}

TEST(AboutBox, AnEmptyLibraryListIsNotLogged)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    f.controller->modules.clear();
    CAboutDlg about(*f.dialog, QString(), 0, f.dialog.get());
    ASSERT_TRUE(about.OnInitDialog());
    EXPECT_TRUE(about.moduleEdit()->toPlainText().isEmpty());
    // An empty list is a valid answer. Only an exception from the controller is logged, so the log
    // folder must not exist.
    EXPECT_FALSE(std::filesystem::exists(f.logDir.path() / "Log"));
}

TEST(AboutBox, MissingTextsEndTheProgramOnlyAfterTheBoxCloses)
{
    for (int id : {10102, 10118}) {
        SCOPED_TRACE(id);
        DialogFixture f;
        ASSERT_TRUE(f.init());
        // Removed only now, because the main dialog has to start with its texts complete. The
        // About box is then the first to miss one.
        f.texts.missing = {id};
        // Page 5 must be showing, since the test also checks that its preview window is disabled
        // while the box is open and enabled again afterwards.
        f.goTo(5);
        bool boxOpened = false;
        // trigger() does not return until the box is closed, so the closing is queued beforehand
        // and runs in the box's own event loop.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            boxOpened = qobject_cast<CAboutDlg*>(box) != nullptr;
            // Whatever box is open gets closed, even a wrong one, as trigger() would otherwise
            // wait for ever. The type is judged after that through boxOpened.
            if (box != nullptr) {
                static_cast<QDialog*>(box)->accept();
            }
        });
        f.dialog->menuAction(1002)->trigger();
        EXPECT_TRUE(boxOpened);
        EXPECT_FALSE(f.dialog->isVisible());  // the wizard ended after the box closed
        EXPECT_EQ(f.pages[4]->previewEnabled, std::vector<bool>({false, true}));
    }
}

TEST(AboutBox, EnterInItsTextsKeepsItOpenAndF1OpensHelp)
{
    DialogFixture f;
    ASSERT_TRUE(f.init());
    CAboutDlg about(*f.dialog, QString(), 0, f.dialog.get());
    ASSERT_TRUE(about.OnInitDialog());
    bool openAfterEnter = false;
    // Queued before exec() and run inside its event loop. With the box as context, the call is
    // dropped if the box is gone.
    QTimer::singleShot(0, &about, [&] {
        for (QPlainTextEdit* edit : {about.versionEdit(), about.moduleEdit()}) {
            edit->setFocus();
            // Enter in a text field must not reach a default button, which would close the box.
            // Both fields are tried, since each receives its own keys.
            QTest::keyClick(edit, Qt::Key_Return);
        }
        // Recorded before accept(), after which the box is hidden in any case.
        openAfterEnter = about.isVisible();
        QTest::keyClick(&about, Qt::Key_F1);
        about.accept();
    });
    about.exec();
    EXPECT_TRUE(openAfterEnter);
    // One entry: F1 opened help once, and the Enter keys did not.
    EXPECT_EQ(f.help.shown, std::vector<int>({kHelpDefaultTopic}));
}
