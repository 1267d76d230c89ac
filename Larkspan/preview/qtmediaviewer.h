// The media viewer over Qt Multimedia: a QMediaPlayer per file, its sound to
// the default audio output and its picture to a video widget in the pane.
// The video widget lives as long as its owner and gets its drawing surface
// before a file is opened: a player whose picture starts while the surface
// is still being set up on the user-interface thread waits for that thread
// for a second only, and then shows no picture at all.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVideoFrame>

#include "mediaviewer.h"

class QAudioOutput;
class QMediaPlayer;
class QVideoWidget;

class QtMediaViewer : public QObject, public MediaViewer {
    Q_OBJECT
public:
    // How long opening a file may take before it counts as not playable.
    static constexpr int kOpenTimeoutMs = 5000;
    // How long the video widget's drawing surface may take to come up.
    static constexpr int kSurfaceTimeoutMs = 5000;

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
    void HideVideo() override;
    bool HasShownFrame() const override { return lastFrame_.isValid(); }
    QImage LastFrame() override;

private:
    // Sets the source and waits until it is loaded or refused.
    bool load(const QString& path);
    // The video widget over `owner`, shown, with its drawing surface ready.
    void prepareVideo(QWidget* owner);

    bool available_ = false;
    bool started_ = false;         // the current player was told to play
    bool surfaceMissing_ = false;  // the video widget's surface did not come in time
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    QPointer<QVideoWidget> video_;
    QVideoFrame lastFrame_;
};
