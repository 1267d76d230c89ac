// The preview pane: shows a restored file as a picture fitted on black, plays
// a video inside itself or a sound behind the file type's icon, or shows that
// icon. A video that stopped stays as its last picture; one that showed no
// picture says so. The file it shows is a temporary copy; when the pane moves on to
// another file or is cleared, that copy is overwritten and deleted.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QSlider>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "mediaviewer.h"

class ErrorLogWriter;
class QPainter;

// What the pane shows. Kinds 2 to 6 of the found-file list become the mode of
// the same number when they succeed; kind 7 (any other file) becomes an image
// or a video when it decodes as one.
enum PreviewMode : int {
    kModeNothing = 0,
    kModeIcon = 1,
    kModeImage = 2,
    kModeVideo = 3,  // MPEG, AVI
    kModeAudio = 4,
    kModeMp4Video = 5,  // MP4, MOV
    kModeStream = 6,    // MTS
    kKindOther = 7,     // a kind, never a mode
};

// Whether `mode` plays (and so shows the seek slider).
inline bool IsPlayingMode(int mode) { return mode >= kModeVideo && mode <= kModeStream; }
// Whether `mode` plays a picture.
inline bool IsVideoMode(int mode) { return IsPlayingMode(mode) && mode != kModeAudio; }

// Where a picture of `image` size is drawn in a pane of `pane` size: as large
// as fits, centred across the spare direction, sizes cut to whole pixels.
QRect FitImageRect(const QSize& pane, const QSize& image);

class CPreviewControl : public QWidget {
    Q_OBJECT
public:
    // Timer period of the seek slider's updates while playing.
    static constexpr int kSeekIntervalMs = 500;
    // A video that has shown no picture this long after it started says so.
    static constexpr int kNoPictureMs = 4000;

    // `log` gets what the viewer's end-of-file report lets out; it outlives
    // the pane. `viewer` null: the pane uses Qt Multimedia.
    CPreviewControl(QWidget* parent, ErrorLogWriter& log, std::unique_ptr<MediaViewer> viewer = nullptr);
    ~CPreviewControl() override;

    // Shows `path` (a temporary copy, named `name` in the list) as `kind`;
    // returns the mode it ended in.
    int Show(const QString& path, const QString& name, int kind);
    // Ends playback, resets the slider and reports "stopped".
    void Stop();
    // Stops, forgets the picture, overwrites and deletes the temporary file.
    void Clear();
    // Moves playback to `seconds` (only while playing) and puts the slider there.
    void Seek(int seconds);
    // Overwrites the temporary file with random bytes (it is deleted by Clear).
    void WipeFile();
    // The viewer reported the end of the file: playback stops.
    void OnGraphNotify();

    // Told 0 when playback starts and 1 when the pane stops.
    void setStateCallback(std::function<void(int stopped)> callback) { stateCallback_ = std::move(callback); }
    void setSeekSlider(QSlider* slider) { seekSlider_ = slider; }
    // While the user drags the slider's thumb the timer leaves it alone.
    void setDragging(bool dragging) { dragging_ = dragging; }
    // The picture shown for camcorder stream files (.MTS).
    void setStreamPicture(const QImage& picture) { streamPicture_ = picture; }
    // What a video pane says when it has no picture to show.
    void setNoPictureText(const QString& text) { noPictureText_ = text; }

    int mode() const { return mode_; }
    bool playing() const { return playing_; }
    const QString& filePath() const { return filePath_; }
    const QImage& paneImage() const { return paneImage_; }
    // A video mode without a picture to show: the pane shows its text.
    bool pictureMissing() const { return pictureMissing_; }
    MediaViewer& viewer() { return *viewer_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    bool ShowImage(const QString& path);
    bool ShowIcon(const QString& name);
    bool ShowVideo(const QString& path);
    bool ShowAudio(const QString& path, const QString& name);
    // Playback has begun: report it, size the slider, start its timer.
    void StartPlaying();
    // A video about to stop leaves its last picture in the pane, or the
    // pane's text when it showed none.
    void KeepLastPicture();
    void PaintNoPicture(QPainter& painter);
    void setSliderPosition(int seconds);

    ErrorLogWriter& log_;
    std::unique_ptr<MediaViewer> viewer_;
    QPointer<QSlider> seekSlider_;
    int seekTimer_ = 0;
    QString filePath_;
    int mode_ = kModeNothing;
    bool playing_ = false;
    bool dragging_ = false;
    bool pictureMissing_ = false;
    QElapsedTimer playClock_;
    QString noPictureText_;
    std::function<void(int)> stateCallback_;
    QImage paneImage_;
    QImage streamPicture_;
};
