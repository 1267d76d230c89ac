#include "qtmediaviewer.h"

#include <QAudioOutput>
#include <QEventLoop>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoWidget>

QtMediaViewer::QtMediaViewer() { available_ = CreateGraph() && player_->isAvailable(); }

QtMediaViewer::~QtMediaViewer() { ReleaseGraph(); }

bool QtMediaViewer::CreateGraph()
{
    ReleaseGraph();
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(player_);
    player_->setAudioOutput(audio_);
    // The end is reported after the signal returns, so that the pane may stop
    // and drop this player from its handler.
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia)
            QMetaObject::invokeMethod(
                this, [this] { notifyEndOfStream(); }, Qt::QueuedConnection);
    });
    return true;
}

void QtMediaViewer::ReleaseGraph()
{
    if (video_) {
        video_->hide();
        video_->deleteLater();
    }
    video_.clear();
    if (player_ != nullptr) {
        player_->disconnect(this);
        player_->stop();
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

bool QtMediaViewer::OpenVideo(QWidget* owner, const QString& path)
{
    if (player_ == nullptr || path.isEmpty() || !available_) return true;
    video_ = new QVideoWidget(owner);
    if (owner != nullptr) video_->setGeometry(owner->rect());
    player_->setVideoOutput(video_.data());
    if (!load(path)) {
        Stop();
        return false;
    }
    video_->show();
    video_->raise();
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
    if (!video_) return;
    video_->setGeometry(area);
    video_->show();
    video_->raise();
}
