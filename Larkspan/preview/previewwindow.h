// The preview window: the preview pane above a seek slider. Docked, it is a
// caption-less window kept at a fixed place over the main window; floating,
// a resizable window of its own.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>

#include "previewcontrol.h"

class QSlider;

// Size of the window when it is placed (docked, or floating when first shown).
inline constexpr QSize kPreviewWindowSize{196, 191};
// The pane's size inside it; the slider takes the rest of the height.
inline constexpr QSize kPreviewPaneSize{196, 162};

// Where a floating window opens beside the main window (`main`, its frame in
// screen coordinates) on a screen of `screen` size: to the right of the main
// window, level with its top, pulled back over the main window when the screen
// ends first, above it when the screen's bottom is near. `window`: the floating
// window's size with the window manager's frame.
QPoint FloatingPreviewPosition(const QRect& main, const QSize& screen, const QSize& window = kPreviewWindowSize);

class CPreviewWindow : public QWidget {
    Q_OBJECT
public:
    // `mainWindow` (may be null) owns the window and is what it is placed by.
    // `log` gets what the slider's and the pane's handlers let out; it
    // outlives the window. `viewer` null: the pane uses Qt Multimedia.
    CPreviewWindow(QWidget* mainWindow, bool floating, ErrorLogWriter& log,
                   std::unique_ptr<MediaViewer> viewer = nullptr);

    // Shows `path` (named `name` in the list) as `kind` in the pane and lays
    // the window out for the mode it ended in; returns that mode.
    int ShowFile(const QString& path, const QString& name, int kind);

    CPreviewControl& pane() { return *pane_; }
    QSlider& seekSlider() { return *seekSlider_; }
    bool floating() const { return floating_; }
    int lastMode() const { return lastMode_; }
    void setLastMode(int mode) { lastMode_ = mode; }
    // F1 in the window opens the help.
    void setHelpHandler(std::function<void()> handler) { helpHandler_ = std::move(handler); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The slider along the bottom; the pane above it, or over the whole
    // window when floating with nothing to play.
    void OnSize();
    // Places the floating window beside the main window, its frame taken as
    // `frame` more than its own size.
    void PlaceFloating(const QSize& frame);
    void OnSliderReleased();
    void OnSliderAction(int action);

    QWidget* mainWindow_;
    ErrorLogWriter& log_;
    bool floating_;
    QPoint placedAt_;
    int lastMode_ = kModeNothing;
    CPreviewControl* pane_;
    QSlider* seekSlider_;
    std::function<void()> helpHandler_;
};
