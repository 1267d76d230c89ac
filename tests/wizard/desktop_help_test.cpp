// The help window on a real desktop: asked for from the modal wizard it opens
// in front of it and beside it, takes the clicks on its links, and closes
// through the window manager while the wizard stays open.
#include "desktopfixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QApplication>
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

TEST(DesktopHelp, OpensInFrontOfTheModalWizardAndStaysUsableBesideIt)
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
        EXPECT_FALSE(help.frameGeometry().intersects(dialog.frameGeometry()))
            << "help covers the wizard although the screen has room beside it";
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return help.frameGeometry().left() > dialog.frameGeometry().right(); }, 2000));
        EXPECT_LT(help.frameGeometry().left() - dialog.frameGeometry().right(), 40) << "help is not beside the wizard";
        EXPECT_EQ(help.frameGeometry().top(), dialog.frameGeometry().top());

        // The user works in the wizard: help stays in front, beside it.
        // (A click while the window manager still settles the new window may
        // go unseen; the user clicks again.)
        bool wizardActive = false;
        for (int click = 0; click < 3 && !wizardActive; ++click) {
            ASSERT_TRUE(clickAt(*dialog.titlePicture(), QPoint(20, 20)));
            wizardActive = QTest::qWaitFor([&] { return QApplication::activeWindow() == &dialog; }, 2000);
        }
        EXPECT_TRUE(wizardActive) << "a click on the wizard does not reach it";
        EXPECT_TRUE(stackedAbove(help, dialog));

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
