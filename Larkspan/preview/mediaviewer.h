// Plays one video or audio file for the preview pane. The pane drives a viewer
// through this interface; the program uses Qt Multimedia (QtMediaViewer),
// tests a fake. Every call comes from the user-interface thread.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <functional>

class QWidget;

class MediaViewer {
public:
    virtual ~MediaViewer() = default;

    // Whether playback can be used at all; when not, the pane does not try.
    virtual bool available() const = 0;
    // Prepares a fresh player for the next file; false when it cannot.
    virtual bool CreateGraph() = 0;
    // Drops the player and everything it holds.
    virtual void ReleaseGraph() = 0;
    // Stops playback and drops the player; false when stopping failed (the
    // player is then kept).
    virtual bool Stop() = 0;
    // Opens `path` and starts playing it, its picture inside `owner`; false
    // when the file cannot be played.
    virtual bool OpenVideo(QWidget* owner, const QString& path) = 0;
    // Opens `path` and starts playing its sound; false when it cannot.
    virtual bool OpenAudio(const QString& path) = 0;
    // Playback position and length in seconds; 0.0 without a player.
    virtual double GetCurrentPosition() = 0;
    virtual double GetDuration() = 0;
    // Moves playback to `seconds` and plays on; false when it cannot.
    virtual bool SetPosition(double seconds) = 0;
    // Places the video picture over `area` of the owner window and shows it.
    virtual void PlaceVideo(const QRect& area) = 0;
    // Takes the video picture off the owner window.
    virtual void HideVideo() = 0;
    // Whether a picture of the file opened last has been shown.
    virtual bool HasShownFrame() const = 0;
    // The picture of that file shown last; null when none was shown or the
    // player is gone.
    virtual QImage LastFrame() = 0;

    // Called (on the user-interface thread, never from inside another call of
    // this interface) when the playing file reaches its end, or when playback
    // stops on an error.
    void setEndOfStreamHandler(std::function<void()> handler) { endOfStream_ = std::move(handler); }

protected:
    void notifyEndOfStream()
    {
        if (endOfStream_) endOfStream_();
    }

private:
    std::function<void()> endOfStream_;
};
