// The media viewer over Qt Multimedia: a QMediaPlayer per file, its sound to
// the default audio output and its picture to a video widget in the pane.
#pragma once

#include <QObject>
#include <QPointer>

#include "mediaviewer.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

class QtMediaViewer : public QObject, public MediaViewer {
    Q_OBJECT
public:
    // How long opening a file may take before it counts as not playable.
    static constexpr int kOpenTimeoutMs = 5000;

    QtMediaViewer();
    ~QtMediaViewer() override;

    bool available() const override { return available_; }
    bool CreateGraph() override;
    void ReleaseGraph() override;
    bool Stop() override;
    bool OpenVideo(QWidget* owner, const QString& path) override;
    bool OpenAudio(const QString& path) override;
    double GetCurrentPosition() override;
    double GetDuration() override;
    bool SetPosition(double seconds) override;
    void PlaceVideo(const QRect& area) override;

private:
    // Sets the source and waits until it is loaded or refused.
    bool load(const QString& path);

    bool available_ = false;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QPointer<QVideoWidget> video_;
};
