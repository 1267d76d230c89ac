#include "qtmediaviewer.h"

#include <QAudioOutput>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoSink>
#include <QVideoWidget>

namespace {
// How often the wait for the drawing surface looks again.
constexpr int kSurfacePollMs = 10;

// Platforms that draw no video surface at all: the picture is converted on
// the processor and nothing needs to be waited for.
bool platformHasVideoSurface()
{
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}
}  // namespace

QtMediaViewer::QtMediaViewer() { available_ = CreateGraph() && player_->isAvailable(); }

QtMediaViewer::~QtMediaViewer()
{
    ReleaseGraph();
    delete video_.data();
}

bool QtMediaViewer::CreateGraph()
{
    ReleaseGraph();
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(player_);
    player_->setAudioOutput(audio_);
    // The end is reported after the signal returns, so that the pane may stop
    // and drop this player from its handler. An error once playing ends
    // playback too; the pane then says what it could not show.
    const auto reportEnd = [this] {
        QMetaObject::invokeMethod(
            this, [this] { notifyEndOfStream(); }, Qt::QueuedConnection);
    };
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [reportEnd](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia) reportEnd();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this, reportEnd] {
        if (started_) reportEnd();
    });
    return true;
}

void QtMediaViewer::ReleaseGraph()
{
    if (video_) video_->hide();
    lastFrame_ = QVideoFrame();
    started_ = false;
    if (player_ != nullptr) {
        player_->disconnect(this);
        player_->stop();
        player_->setVideoOutput(nullptr);
        player_->deleteLater();
    }
    player_ = nullptr;
    audio_ = nullptr;
}

bool QtMediaViewer::Stop()
{
    if (available_ && player_ != nullptr) {
        player_->stop();
        ReleaseGraph();
    }
    return true;
}

bool QtMediaViewer::load(const QString& path)
{
    QEventLoop wait;
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &wait, &QEventLoop::quit);
    connect(player_, &QMediaPlayer::mediaStatusChanged, &wait, [&wait](QMediaPlayer::MediaStatus status) {
        if (status != QMediaPlayer::LoadingMedia) wait.quit();
    });
    connect(player_, &QMediaPlayer::errorOccurred, &wait, &QEventLoop::quit);
    player_->setSource(QUrl::fromLocalFile(path));
    if (player_->mediaStatus() == QMediaPlayer::LoadingMedia) {
        timeout.start(kOpenTimeoutMs);
        wait.exec(QEventLoop::ExcludeUserInputEvents);
    }
    const QMediaPlayer::MediaStatus status = player_->mediaStatus();
    return player_->error() == QMediaPlayer::NoError &&
           (status == QMediaPlayer::LoadedMedia || status == QMediaPlayer::BufferedMedia ||
            status == QMediaPlayer::BufferingMedia);
}

void QtMediaViewer::prepareVideo(QWidget* owner)
{
    if (video_ && video_->parentWidget() != owner) delete video_.data();
    if (!video_) {
        video_ = new QVideoWidget(owner);
        connect(video_->videoSink(), &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            if (frame.isValid() && player_ != nullptr) lastFrame_ = frame;
        });
    }
    if (owner != nullptr) video_->setGeometry(owner->rect());
    video_->show();
    video_->raise();
    // The surface is made on this thread when the widget is first shown, which
    // can take seconds on a busy machine; no player may wait for it meanwhile.
    // A surface that never came is not waited for again.
    if (owner == nullptr || !owner->isVisible() || !platformHasVideoSurface() || surfaceMissing_) return;
    QElapsedTimer waited;
    waited.start();
    while (video_ && video_->videoSink()->rhi() == nullptr) {
        if (waited.elapsed() >= kSurfaceTimeoutMs) {
            surfaceMissing_ = true;
            return;
        }
        QEventLoop pause;
        QTimer::singleShot(kSurfacePollMs, &pause, &QEventLoop::quit);
        pause.exec(QEventLoop::ExcludeUserInputEvents);
    }
}

bool QtMediaViewer::OpenVideo(QWidget* owner, const QString& path)
{
    if (player_ == nullptr || path.isEmpty() || !available_) return true;
    prepareVideo(owner);
    player_->setVideoOutput(video_.data());
    if (!load(path)) {
        Stop();
        return false;
    }
    started_ = true;
    player_->play();
    return player_->error() == QMediaPlayer::NoError;
}

bool QtMediaViewer::OpenAudio(const QString& path)
{
    if (player_ == nullptr || path.isEmpty() || !available_) return true;
    if (!load(path)) {
        Stop();
        return false;
    }
    started_ = true;
    player_->play();
    if (player_->error() != QMediaPlayer::NoError) {
        Stop();
        return false;
    }
    return true;
}

double QtMediaViewer::GetCurrentPosition()
{
    return player_ != nullptr ? static_cast<double>(player_->position()) / 1000.0 : 0.0;
}

double QtMediaViewer::GetDuration()
{
    return player_ != nullptr ? static_cast<double>(player_->duration()) / 1000.0 : 0.0;
}

bool QtMediaViewer::SetPosition(double seconds)
{
    if (player_ == nullptr) return false;
    player_->setPosition(static_cast<qint64>(seconds * 1000.0));
    player_->play();
    return true;
}

void QtMediaViewer::PlaceVideo(const QRect& area)
{
    if (!video_ || player_ == nullptr) return;
    video_->setGeometry(area);
    video_->show();
    video_->raise();
}

void QtMediaViewer::HideVideo()
{
    if (video_) video_->hide();
}

QImage QtMediaViewer::LastFrame() { return lastFrame_.isValid() ? lastFrame_.toImage() : QImage(); }
