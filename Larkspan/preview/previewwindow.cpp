#include "previewwindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSlider>

QPoint FloatingPreviewPosition(const QRect& main, const QSize& screen)
{
    const int right = main.x() + main.width();
    int x = right;
    if (screen.width() < right)
        x = screen.width() - kPreviewWindowSize.width();
    else if (screen.width() - right < kPreviewWindowSize.width())
        x = right - kPreviewWindowSize.width();
    int y = main.y();
    if (y < 0)
        y = 0;
    else if (screen.height() - y < kPreviewWindowSize.height())
        y = main.y() - kPreviewWindowSize.height();
    return QPoint(x, y);
}

CPreviewWindow::CPreviewWindow(QWidget* mainWindow, bool floating, std::unique_ptr<MediaViewer> viewer)
    : QWidget(mainWindow), mainWindow_(mainWindow), floating_(floating)
{
    if (floating_)
        setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                       Qt::WindowCloseButtonHint);
    else
        setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    resize(kPreviewWindowSize);

    pane_ = new CPreviewControl(this, std::move(viewer));
    pane_->setGeometry(QRect(QPoint(0, 0), kPreviewPaneSize));
    seekSlider_ = new QSlider(Qt::Horizontal, this);
    seekSlider_->setTickPosition(QSlider::NoTicks);
    seekSlider_->setRange(0, 0);
    seekSlider_->hide();
    pane_->setSeekSlider(seekSlider_);

    connect(seekSlider_, &QSlider::sliderReleased, this, [this] {
        try {
            OnSliderReleased();
        } catch (...) {
        }
    });
    connect(seekSlider_, &QSlider::actionTriggered, this, [this](int action) {
        try {
            OnSliderAction(action);
        } catch (...) {
        }
    });
}

int CPreviewWindow::ShowFile(const QString& path, const QString& name, int kind)
{
    if (floating_ && isHidden()) {
        resize(kPreviewWindowSize);
        const QRect main = mainWindow_ != nullptr ? mainWindow_->frameGeometry() : QRect();
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QSize screenSize = screen != nullptr ? screen->geometry().size() : QSize();
        move(FloatingPreviewPosition(main, screenSize));
        show();
    }
    lastMode_ = pane_->Show(path, name, kind);
    seekSlider_->setVisible(IsPlayingMode(lastMode_));
    OnSize();
    update();
    return lastMode_;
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
    default:
        QWidget::keyPressEvent(event);
    }
}
