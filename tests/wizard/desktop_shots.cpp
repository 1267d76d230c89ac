// Takes the README's screenshots of the wizard on a desktop: an X server of
// its own (Xvfb) with a window manager (openbox), Qt's texts in Dutch. The
// wizard rescues a card made with mkfs.fat and mtools that holds a deleted
// camcorder recording and a deleted photo, on the real engines.
//
//   wizard_desktop_shots OUTPUT_FOLDER
#include "desktopsession.h"
#include "pagescards.h"

#include <QAction>
#include <QApplication>
#include <QItemSelectionModel>
#include <QScreen>
#include <QTextBrowser>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QTreeWidget>

#include <cstdio>
#include <stdexcept>

#include "folderdialog.h"
#include "helpwindow.h"
#include "pagestrings.h"
#include "qtmessageboxes.h"
#include "qttranslations.h"
#include "tooltiplistctrl.h"
#include "userfolders.h"

namespace fs = std::filesystem;

namespace {
constexpr int kMargin = 16;
constexpr int kSettleMs = 500;

// The screen around `windows` (frames and all), as the window manager shows it.
QImage screenAround(std::initializer_list<const QWidget*> windows)
{
    QTest::qWait(kSettleMs);
    QRect area;
    for (const QWidget* window : windows) area |= window->frameGeometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    area = area.adjusted(-kMargin, -kMargin, kMargin, kMargin) & screen->geometry();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

void save(const QImage& picture, const fs::path& folder, const std::string& name)
{
    const fs::path file = folder / (name + ".png");
    if (picture.isNull() || !picture.save(QString::fromStdString(file.string())))
        throw std::runtime_error("cannot write " + file.string());
    std::printf("%s\n", file.c_str());
}

// Runs `open` (which shows a modal dialog over `owner` and waits for it) and
// takes the screen once the dialog is up; then closes the dialog.
void shootModal(QWidget& owner, const fs::path& folder, const std::string& name, const std::function<void()>& open)
{
    QTimer::singleShot(0, &owner, [&] {
        QWidget* modal = nullptr;
        if (QTest::qWaitFor([&] { return (modal = QApplication::activeModalWidget()) != nullptr && modal != &owner; },
                            10000) &&
            QTest::qWaitForWindowExposed(modal, 10000))
            save(screenAround({&owner, modal}), folder, name);
        if (modal != nullptr && modal != &owner) modal->close();
    });
    open();
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    DesktopSession desktop(1600, 1000);
    if (!desktop.ready()) {
        std::fprintf(stderr, "wizard_desktop_shots: no desktop: %s\n", desktop.problem().c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    installQtTranslations(app);
    const fs::path output = fs::absolute(argv[1]);
    try {
        WorkFolderInScratch temp;
        Cards cards;
        auto wizard = MakeRealWizard(cards.images);
        if (!wizard) throw std::runtime_error("the dialog did not start");
        CLarkspanDlg& dialog = *wizard->dialog;
        dialog.move(24, 24);
        if (!QTest::qWaitForWindowActive(&dialog, 10000)) throw std::runtime_error("the wizard is not shown");
        // Help is placed beside the wizard where the window manager has put it.
        if (!QTest::qWaitFor([&] { return dialog.frameGeometry().left() < 100; }, 10000)) {
            const QRect frame = dialog.frameGeometry();
            throw std::runtime_error("the wizard did not move: " + std::to_string(frame.x()) + "," +
                                     std::to_string(frame.y()));
        }

        // Help beside the wizard.
        HelpWindow help(QString::fromStdString((binDir() / "help").string()));
        help.show(kHelpDefaultTopic);
        if (help.browser() == nullptr) throw std::runtime_error("no help book beside the program");
        if (!QTest::qWaitForWindowExposed(help.browser(), 10000)) throw std::runtime_error("no help window");
        save(screenAround({&dialog, help.browser()}), output, "desktop-help");
        help.browser()->close();

        // The camcorder card, rescued; its photo previewed in the floating window.
        wizard->next();
        QTreeWidget* drives = wizard->pages.page2->driveList();
        drives->clearSelection();
        drives->topLevelItem(1)->setSelected(true);
        wizard->next();
        wizard->next();
        if (wizard->page() != 5) throw std::runtime_error("the rescue did not reach the found files");
        dialog.menuAction(kCmdUndockPreview)->trigger();
        CToolTipListCtrl* list = wizard->pages.page5->fileList();
        for (int row = 0; row < list->rowCount(); ++row)
            if (list->itemText(row, 0).endsWith(QStringLiteral(".JPG"), Qt::CaseInsensitive))
                list->reportView()->selectionModel()->select(
                    list->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        wizard->pages.page5->previewButton()->click();
        CPreviewWindow& preview = wizard->pages.page5->preview()->window();
        if (!QTest::qWaitForWindowExposed(&preview, 10000)) throw std::runtime_error("no floating preview");
        save(screenAround({&dialog, &preview}), output, "desktop-preview-floating");

        // A question box, its buttons in Dutch.
        QtMessageBoxes boxes;
        shootModal(dialog, output, "desktop-question-box", [&] {
            boxes.show(&dialog, dialog.title(), wizard->text(PageText::QuitWithoutSaving), MessageButtons::YesNo,
                       MessageIcon::Exclamation);
        });

        // Page 6's folder dialog, in Dutch.
        wizard->next();
        // The page's own dialog, opened in a home folder of the picture's own
        // rather than at the machine's root.
        const fs::path home = wizard->destination / "gebruiker";
        for (const char* folder : {"Afbeeldingen", "Bureaublad", "Documenten", "Downloads", "Muziek", "Video's"})
            fs::create_directories(home / folder);
        wizard->pages.page6->setFolderPicker([&home](QWidget* owner, const QString& title, const QString&) {
            return pickFolder(owner, title, QString::fromStdString(home.string()),
                              UserFolders{home, home / "Documenten", home / "Afbeeldingen"});
        });
        shootModal(dialog, output, "desktop-folder-dialog", [&] { wizard->pages.page6->browseButton()->click(); });

        // Saved: page 7 for a camcorder card.
        wizard->pages.page6->savePathEdit()->setText(QString::fromStdString(wizard->destination.string()));
        wizard->pages.page6->saveFolderEdit()->setText(QStringLiteral("Camcorder"));
        wizard->next();
        if (wizard->page() != 7) throw std::runtime_error("saving did not reach the result page");
        save(screenAround({&dialog}), output, "desktop-page7-camcorder");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wizard_desktop_shots: %s\n", error.what());
        return 1;
    }
    return 0;
}
