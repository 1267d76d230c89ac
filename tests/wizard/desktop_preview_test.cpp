// The floating preview window on a real desktop: it opens beside the wizard
// where the screen has room (right of it, at its top), over the wizard's right
// edge where the screen ends, and above its top where the screen's bottom is
// near; it never lands on the wizard's menu or list.
#include "desktopfixture.h"
#include "pagesfixture.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QItemSelectionModel>
#include <QMenuBar>
#include <QTreeView>
#include <QScreen>

#include "previewwindow.h"
#include "tooltiplistctrl.h"

namespace {

std::string jpegBytes(Qt::GlobalColor color)
{
    QImage image(320, 240, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes.toStdString();
}

// Page 5 of a wizard at `position`, its first file previewed in the floating
// window; the window's frame as the window manager placed it.
QRect floatingPreviewFrame(PagesFixture& wizard, QPoint position)
{
    wizard.dialog->move(position);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(wizard.dialog.get(), 10000));
    wizard.runToFoundFiles();
    EXPECT_EQ(wizard.page(), 5);
    QAction* floating = wizard.dialog->menuAction(kCmdUndockPreview);
    if (!floating->isChecked()) floating->trigger();
    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    list->reportView()->selectionModel()->select(list->model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    wizard.pages.page5->previewButton()->click();
    CPreviewWindow& window = wizard.pages.page5->preview()->window();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    // The window manager may still move it once it is mapped.
    QTest::qWait(300);
    return window.frameGeometry();
}

TEST(DesktopPreview, FloatingWindowOpensBesideTheWizard)
{
    SKIP_WITHOUT_DESKTOP();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* where;
        QPoint wizardAt;  // the wizard's frame
    } cases[] = {
        {"room on the right", {100, 100}},
        {"against the right edge of the screen", {screen.right() + 1 - 800, 100}},
        {"near the bottom of the screen", {100, screen.bottom() + 1 - 150}},
    };
    for (const Case& c : cases) {
        PagesFixture wizard;
        wizard.addFiles({{"IMG_0001.JPG", jpegBytes(Qt::red)}});
        ASSERT_TRUE(wizard.init());
        const QRect preview = floatingPreviewFrame(wizard, c.wizardAt);
        const QRect main = wizard.dialog->frameGeometry();
        SCOPED_TRACE(std::string(c.where) + ": wizard " + std::to_string(main.x()) + "," + std::to_string(main.y()) +
                     " " + std::to_string(main.width()) + "x" + std::to_string(main.height()) + ", preview " +
                     std::to_string(preview.x()) + "," + std::to_string(preview.y()));
        EXPECT_TRUE(screen.contains(preview)) << "the preview is on the screen";
        if (screen.right() - main.right() >= preview.width()) {
            EXPECT_EQ(preview.left(), main.right() + 1) << "right beside the wizard";
        } else {
            EXPECT_EQ(preview.right(), main.right()) << "inside the wizard's right edge, frame and all";
        }
        if (screen.bottom() + 1 - main.top() >= preview.height()) {
            EXPECT_EQ(preview.top(), main.top());
        } else {
            EXPECT_EQ(preview.bottom(), main.top() - 1) << "above the wizard, off its title bar";
        }
        // Never over the menu bar or the file list.
        const QRect menu(wizard.dialog->menuBar()->mapToGlobal(QPoint(0, 0)), wizard.dialog->menuBar()->size());
        const QRect list(wizard.pages.page5->fileList()->mapToGlobal(QPoint(0, 0)),
                         wizard.pages.page5->fileList()->size());
        EXPECT_FALSE(preview.intersects(menu.adjusted(0, 0, -menu.width() / 2, 0))) << "covers the menu";
        EXPECT_FALSE(preview.intersects(list.adjusted(0, 0, -list.width() / 2, 0))) << "covers the list";
    }
}

}  // namespace
