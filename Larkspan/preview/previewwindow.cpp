#include "previewwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSlider>
#include <QTimer>

#include "handlerfence.h"

namespace {
// Long enough for the window manager to have framed a new window.
constexpr int kFrameSettleMs = 150;
}  // namespace

QPoint FloatingPreviewPosition(const QRect& main, const QSize& screen, const QSize& window)
{
    const int right = main.x() + main.width();
    int x = right;
    if (screen.width() < right)
        x = screen.width() - window.width();
    else if (screen.width() - right < window.width())
        x = right - window.width();
    int y = main.y();
    if (y < 0)
        y = 0;
    else if (screen.height() - y < window.height())
        y = main.y() - window.height();
    return QPoint(x, y);
}

CPreviewWindow::CPreviewWindow(QWidget* mainWindow, bool floating, ErrorLogWriter& log,
                               std::unique_ptr<MediaViewer> viewer)
    : QWidget(mainWindow), mainWindow_(mainWindow), log_(log), floating_(floating)
{
    if (floating_)
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                       Qt::WindowCloseButtonHint);
    else
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    resize(kPreviewWindowSize);

    pane_ = new CPreviewControl(this, log_, std::move(viewer));
    pane_->setGeometry(QRect(QPoint(0, 0), kPreviewPaneSize));
    seekSlider_ = new QSlider(Qt::Horizontal, this);
    seekSlider_->setTickPosition(QSlider::NoTicks);
    seekSlider_->setRange(0, 0);
    seekSlider_->hide();
    pane_->setSeekSlider(seekSlider_);

    connect(seekSlider_, &QSlider::sliderReleased, this,
            [this] { runLogged(log_, PART_PAGE_HANDLER, [this] { OnSliderReleased(); }); });
    connect(seekSlider_, &QSlider::actionTriggered, this,
            [this](int action) { runLogged(log_, PART_PAGE_HANDLER, [this, action] { OnSliderAction(action); }); });
}

int CPreviewWindow::ShowFile(const QString& path, const QString& name, int kind)
{
    if (floating_ && isHidden()) {
        resize(kPreviewWindowSize);
        // The window manager adds a frame (title bar, borders) around the
        // window; without it counted, a window placed above the main window
        // covers its title bar. Until this one is shown its frame is unknown:
        // the main window's, from the same window manager, stands in for it,
        // and once the real one is known the window is placed again (unless
        // the user has moved it meanwhile).
        const QSize mainFrame =
            mainWindow_ != nullptr ? mainWindow_->frameGeometry().size() - mainWindow_->geometry().size() : QSize(0, 0);
        PlaceFloating(mainFrame);
        show();
        QTimer::singleShot(kFrameSettleMs, this, [this] {
            const QSize frame = frameGeometry().size() - geometry().size();
            if (isVisible() && pos() == placedAt_ && !frame.isEmpty()) PlaceFloating(frame);
        });
    }
    lastMode_ = pane_->Show(path, name, kind);
    seekSlider_->setVisible(IsPlayingMode(lastMode_));
    OnSize();
    update();
    return lastMode_;
}

void CPreviewWindow::PlaceFloating(const QSize& frame)
{
    const QRect main = mainWindow_ != nullptr ? mainWindow_->frameGeometry() : QRect();
    // The screen a maximised window would fill (without panels).
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen != nullptr ? screen->availableGeometry() : QRect();
    placedAt_ =
        FloatingPreviewPosition(main, QSize(available.right() + 1, available.bottom() + 1), kPreviewWindowSize + frame);
    move(placedAt_);
}

void CPreviewWindow::OnSize()
{
    const int sliderHeight = kPreviewWindowSize.height() - kPreviewPaneSize.height();
    const QRect area = rect();
    seekSlider_->setGeometry(0, area.height() - sliderHeight, area.width(), sliderHeight);
    if (floating_ && !IsPlayingMode(lastMode_))
        pane_->setGeometry(area);
    else
        pane_->setGeometry(0, 0, area.width(), area.height() - sliderHeight);
}

void CPreviewWindow::OnSliderReleased()
{
    pane_->setDragging(false);
    pane_->Seek(seekSlider_->sliderPosition());
}

void CPreviewWindow::OnSliderAction(int action)
{
    // Moving the thumb by hand is tracking; every other action seeks at once.
    if (action == QAbstractSlider::SliderMove) {
        pane_->setDragging(true);
        return;
    }
    pane_->setDragging(false);
    pane_->Seek(seekSlider_->sliderPosition());
}

void CPreviewWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    OnSize();
}

void CPreviewWindow::closeEvent(QCloseEvent* event)
{
    // Closing only hides the window; it opens again in its normal state.
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    hide();
    event->ignore();
}

void CPreviewWindow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_F1:
        if (helpHandler_) helpHandler_();
        return;
    case Qt::Key_Escape:
        // A floating window closes like a dialog; a docked one stays.
        if (floating_) close();
        return;
    default: QWidget::keyPressEvent(event);
    }
}
