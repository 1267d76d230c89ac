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

#include "previewcontrol.h"
#include "previewfakes.h"
#include "previewtestfiles.h"
#include "previewwindow.h"
#include "scratchdir.h"
#include "tooltiplistctrl.h"

#include <QChildEvent>
#include <QMediaPlayer>
#include <QPointer>
#include <QVideoSink>
#include <QVideoWidget>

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

// Warnings of the video output that it gave up waiting for this thread.
std::vector<std::string> gSurfaceWarnings;
void recordSurfaceWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("main thread blocked"))) gSurfaceWarnings.push_back(message.toStdString());
    qt_message_output(type, context, message);
}

// Looks, when the pane's player is given its file, whether the video output
// already has its drawing surface.
class SurfaceWatch : public QObject {
public:
    explicit SurfaceWatch(CPreviewControl& pane) : pane_(pane) {}
    std::vector<bool> readyAtSource;

    bool eventFilter(QObject*, QEvent* event) override
    {
        // The player is not made yet when it is added: it is looked at from
        // the first events handled after.
        if (event->type() == QEvent::ChildAdded) {
            QPointer<QObject> child = static_cast<QChildEvent*>(event)->child();
            QMetaObject::invokeMethod(
                this,
                [this, child] {
                    if (auto* player = qobject_cast<QMediaPlayer*>(child.data())) watch(*player);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void watch(QMediaPlayer& player)
    {
        if (!player.source().isEmpty()) look();
        connect(&player, &QMediaPlayer::sourceChanged, this, [this](const QUrl& source) {
            if (!source.isEmpty()) look();
        });
    }
    void look()
    {
        const QVideoWidget* video = pane_.findChild<QVideoWidget*>();
        readyAtSource.push_back(video != nullptr && video->videoSink()->rhi() != nullptr);
    }
    CPreviewControl& pane_;
};

// An MP4 played in the pane on a desktop whose video output draws through
// the graphics stack: the output's surface is made before the player starts
// (a player that starts first waits for this thread for one second only, and
// on a busy machine the surface takes longer: the pane stayed black), the
// pane shows the picture, and after the end its last picture.
TEST(DesktopPreview, Mp4PreviewShowsItsPictureAndKeepsTheLastOne)
{
    SKIP_WITHOUT_DESKTOP();
    ScratchDir dir;
    const std::string clip = dir.file("clip.mp4");
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-pix_fmt", "yuv420p", clip}))
        GTEST_SKIP() << "ffmpeg could not make an MP4";

    gSurfaceWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordSurfaceWarnings);
    RecordingErrorLog errorLog;
    QWidget window;
    window.resize(kPreviewWindowSize);
    auto* pane = new CPreviewControl(&window, errorLog);
    pane->resize(kPreviewPaneSize);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 10000));
    SurfaceWatch watch(*pane);
    QObject* viewer = dynamic_cast<QObject*>(&pane->viewer());
    ASSERT_NE(viewer, nullptr);
    viewer->installEventFilter(&watch);

    ASSERT_EQ(pane->Show(QString::fromStdString(clip), "clip.mp4", kModeMp4Video), kModeMp4Video);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->viewer().HasShownFrame(); }, 10000)) << "no picture came";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pane->playing(); }, 15000)) << "never ended";
    qInstallMessageHandler(previous);

    EXPECT_EQ(watch.readyAtSource, std::vector<bool>{true}) << "the player got its file before the surface was made";
    EXPECT_TRUE(gSurfaceWarnings.empty()) << gSurfaceWarnings.front();
    EXPECT_FALSE(pane->pictureMissing());
    ASSERT_FALSE(pane->paneImage().isNull()) << "after the end the pane keeps the last picture";
    const QImage shown = pane->grab().toImage();
    int coloured = 0;
    for (int y = 0; y < shown.height(); y += 4)
        for (int x = 0; x < shown.width(); x += 4) coloured += shown.pixelColor(x, y).saturation() > 100 ? 1 : 0;
    EXPECT_GT(coloured, 50) << "the pane is not black";
}

// The same from the wizard: an MP4 found on the card, previewed with the
// Preview button in the docked window over the wizard.
TEST(DesktopPreview, Mp4PreviewedFromTheListShowsItsPicture)
{
    SKIP_WITHOUT_DESKTOP();
    ScratchDir dir;
    const std::string clip = dir.file("clip.mp4");
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-pix_fmt", "yuv420p", clip}))
        GTEST_SKIP() << "ffmpeg could not make an MP4";
    PagesFixture wizard;
    wizard.addFiles({{"MOV00001.MP4", readBytes(clip)}});
    ASSERT_TRUE(wizard.init());
    wizard.dialog->move(100, 100);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard.dialog.get(), 10000));
    wizard.runToFoundFiles();
    ASSERT_EQ(wizard.page(), 5);
    CPreviewWindow& window = wizard.pages.page5->preview()->window();
    CPreviewControl& pane = window.pane();
    SurfaceWatch watch(pane);
    dynamic_cast<QObject&>(pane.viewer()).installEventFilter(&watch);
    gSurfaceWarnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordSurfaceWarnings);

    CToolTipListCtrl* list = wizard.pages.page5->fileList();
    list->reportView()->selectionModel()->select(list->model()->index(0, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    wizard.pages.page5->previewButton()->click();
    EXPECT_EQ(pane.mode(), kModeMp4Video);
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane.viewer().HasShownFrame(); }, 10000)) << "no picture came";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pane.playing(); }, 15000)) << "never ended";
    qInstallMessageHandler(previous);

    EXPECT_EQ(watch.readyAtSource, std::vector<bool>{true});
    EXPECT_TRUE(gSurfaceWarnings.empty()) << gSurfaceWarnings.front();
    EXPECT_FALSE(pane.paneImage().isNull()) << "after the end the pane keeps the last picture";
    EXPECT_EQ(wizard.pages.page5->previewButton()->text(), wizard.text(10121)) << "the button offers the preview again";
}

}  // namespace
