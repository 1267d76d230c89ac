// The help window on a real desktop: asked for from the modal wizard it opens
// in front of it and beside it, leaves the wizard's buttons free, takes the
// clicks on its links, and closes through the window manager while the
// wizard stays open.
#include "desktopfixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

namespace {

// The centre of the first link to `target` in the browser's viewport.
std::optional<QPoint> linkInViewport(QTextBrowser& browser, const QString& target)
{
    for (QTextBlock block = browser.document()->begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextCharFormat format = fragment.fragment().charFormat();
            if (!format.isAnchor() || format.anchorHref() != target) continue;
            QTextCursor cursor(browser.document());
            cursor.setPosition(fragment.fragment().position() + fragment.fragment().length() / 2);
            browser.setTextCursor(cursor);
            browser.ensureCursorVisible();
            const QRect at = browser.cursorRect(cursor);
            return at.center();
        }
    }
    return std::nullopt;
}

bool stackedAbove(const QWidget& upper, const QWidget& lower)
{
    const int up = stackingPosition(upper.winId());
    const int low = stackingPosition(lower.winId());
    return up >= 0 && low >= 0 && up > low;
}

// The wizard's buttons are on the screen and not under `help`.
void expectButtonsFree(CLarkspanDlg& dialog, const QWidget& help)
{
    const QRect screen = dialog.screen()->availableGeometry();
    for (QPushButton* button : {dialog.backButton(), dialog.nextButton(), dialog.cancelButton()}) {
        SCOPED_TRACE(button->text().toStdString());
        const QRect place(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(screen.contains(place)) << "the button is off the screen";
        EXPECT_FALSE(help.frameGeometry().intersects(place)) << "help covers the button";
    }
}

// Help asked from the wizard with F1 opens in front of it and beside it, on
// a wide screen and on a small one alike (where the wizard moves aside to
// make room): every button of the wizard stays visible and takes a click,
// after which the wizard is in front of the help.
TEST(DesktopHelp, OpensBesideTheWizardAndLeavesItsButtonsFree)
{
    SKIP_WITHOUT_DESKTOP();
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    wizard.run([&] {
        CLarkspanDlg& dialog = wizard.dialog;
        // F1, typed on the wizard.
        ASSERT_TRUE(pressKeys(dialog, "F1"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.help.browser() && wizard.help.browser()->isVisible(); }, 10000))
            << "F1 opened no help";
        QTextBrowser& help = *wizard.help.browser();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&help, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &help; }, 5000))
            << "the help window did not get the focus";
        EXPECT_TRUE(QTest::qWaitFor([&] { return stackedAbove(help, dialog); }, 5000)) << "help is behind the wizard";
        // The window manager has the last word on places: wait for it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !help.frameGeometry().intersects(dialog.frameGeometry()); }, 5000))
            << "help covers the wizard";
        const QRect screen = dialog.screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(help.frameGeometry())) << "help is off the screen";
        EXPECT_TRUE(screen.contains(dialog.frameGeometry())) << "the wizard is off the screen";
        const int gap = std::max(help.frameGeometry().left() - dialog.frameGeometry().right(),
                                 dialog.frameGeometry().left() - help.frameGeometry().right());
        EXPECT_GT(gap, 0);
        EXPECT_LT(gap, 40) << "help is not beside the wizard";
        EXPECT_EQ(help.frameGeometry().top(), dialog.frameGeometry().top());
        expectButtonsFree(dialog, help);

        // Next, clicked with the help open, takes the wizard on; the wizard
        // then is in front of the help. (A click while the window manager
        // still settles the new window may go unseen; the user clicks again.)
        bool clicked = false;
        for (int click = 0; click < 3 && !clicked; ++click) {
            ASSERT_TRUE(clickAt(*dialog.nextButton(), dialog.nextButton()->rect().center()));
            clicked = QTest::qWaitFor([&] { return dialog.currentPage() == 2; }, 2000);
        }
        EXPECT_TRUE(clicked) << "a click on Next does not reach the wizard";
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }, 5000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return stackedAbove(dialog, help); }, 5000))
            << "help stays in front of the wizard that was clicked";
        EXPECT_TRUE(help.isVisible());
        expectButtonsFree(dialog, help);

        // A link of the help, clicked.
        const std::optional<QPoint> link = linkInViewport(help, QStringLiteral("resultaat.html"));
        ASSERT_TRUE(link.has_value());
        ASSERT_TRUE(clickAt(*help.viewport(), *link));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return help.source().toLocalFile().endsWith(QStringLiteral("/resultaat.html")); }, 5000))
            << "the link was not followed";
        EXPECT_EQ(help.windowTitle(), help.documentTitle());

        // Help from the menu raises the window again, at its first page.
        wizard.dialog.menuAction(kCmdHelpContents)->trigger();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &help; }, 5000));
        EXPECT_TRUE(help.source().toLocalFile().endsWith(QStringLiteral("/index.html")));
        EXPECT_TRUE(QTest::qWaitFor([&] { return stackedAbove(help, dialog); }, 5000));

        // Closed through the window manager (Alt+F4 in openbox): the wizard
        // stays open and active.
        ASSERT_TRUE(pressKeys(help, "alt+F4"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !help.isVisible(); }, 5000)) << "help did not close";
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }, 5000));
    });
}

// F1 in the About box, a modal dialog over the wizard: help opens in front of
// it and takes input there; once the box is closed, help still takes input
// beside the wizard.
TEST(DesktopHelp, AskedFromTheAboutBoxItStaysUsableAfterTheBoxCloses)
{
    SKIP_WITHOUT_DESKTOP();
    DesktopWizard wizard(QStringLiteral(LARKSPAN_HELP_DIR));
    wizard.run([&] {
        QTimer::singleShot(0, &wizard.dialog, [&] {
            QWidget* about = nullptr;
            const auto inTheBox = [&] {
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] { return (about = QApplication::activeModalWidget()) != &wizard.dialog; }, 5000));
                ASSERT_TRUE(QTest::qWaitForWindowActive(about, 5000));
                ASSERT_TRUE(pressKeys(*about, "F1"));
                ASSERT_TRUE(QTest::qWaitFor([&] { return wizard.help.browser() && wizard.help.browser()->isVisible(); },
                                            10000));
                QTextBrowser& help = *wizard.help.browser();
                EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &help; }, 5000));
                EXPECT_TRUE(QTest::qWaitFor([&] { return stackedAbove(help, *about); }, 5000));
            };
            inTheBox();
            if (about != nullptr && about != &wizard.dialog) about->close();
        });
        wizard.dialog.ShowAbout();
        ASSERT_NE(wizard.help.browser(), nullptr);
        QTextBrowser& help = *wizard.help.browser();
        ASSERT_TRUE(help.isVisible());
        const std::optional<QPoint> link = linkInViewport(help, QStringLiteral("resultaat.html"));
        ASSERT_TRUE(link.has_value());
        ASSERT_TRUE(clickAt(*help.viewport(), *link));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return help.source().toLocalFile().endsWith(QStringLiteral("/resultaat.html")); }, 5000))
            << "help no longer takes input after the About box closed";
        EXPECT_TRUE(stackedAbove(help, wizard.dialog));
    });
}

}  // namespace
