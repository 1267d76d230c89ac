/*
 * Shows one temporary file at a time and overwrites and deletes it before moving to another. Show
 * clears the previous file, tries the display its kind asks for and falls back to an icon; the
 * mode it settles on then steers painting, the timer and what stopping leaves behind. Playback
 * begins in StartPlaying, whose timer keeps the slider in step, and ends in Stop, reached by
 * hiding, clearing or the viewer's end report. The viewer must let go of the file before it is
 * wiped.
 */
#include "previewcontrol.h"

#include <QFile>
#include <QHideEvent>
#include <QIcon>
#include <QMimeDatabase>
#include <QPainter>
#include <QSlider>
#include <QStyle>
#include <QTimerEvent>

#include "handlerfence.h"
#include "imagedecoders.h"
#include "programpictures.h"
#include "qtmediaviewer.h"
#include "tempfilewipe.h"

namespace {

// The size of a large file-type icon.
constexpr int kIconSize = 32;
const QColor kEmptyColour(0x80, 0x80, 0x80);
// Space around the text of a pane without a picture.
constexpr int kTextMargin = 6;

// Encodes the name as Qt's own file calls do, so that the wipe and delete helpers reach the same
// file.
std::string localPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

// The longer side of the image sets the scale. In a 196 x 162 pane a 392 x 196 image is scaled by
// 0.5 to 196 x 98 and starts at y = (162 - 98) / 2 = 32. An image without a width or height gives
// an empty rectangle, since its size is the divisor.
QRect FitImageRect(const QSize& pane, const QSize& image)
{
    if (image.width() <= 0 || image.height() <= 0) return {};
    if (image.height() > image.width()) {
        const double scale = static_cast<double>(pane.height()) / image.height();
        const int width = static_cast<int>(image.width() * scale);
        return QRect((pane.width() - width) / 2, 0, width, pane.height());
    }
    const double scale = static_cast<double>(pane.width()) / image.width();
    const int height = static_cast<int>(image.height() * scale);
    return QRect(0, (pane.height() - height) / 2, pane.width(), height);
}

CPreviewControl::CPreviewControl(QWidget* parent, ErrorLogWriter& log, std::unique_ptr<MediaViewer> viewer)
    : QWidget(parent),
      log_(log),
      viewer_(viewer ? std::move(viewer) : std::make_unique<QtMediaViewer>()),
      streamPicture_(programPicture(kPictureStream))
{
    // The handler captures this pane, so the destructor has to unhook it before the members go.
    viewer_->setEndOfStreamHandler([this] { runLogged(log_, PART_PAGE_HANDLER, [this] { OnGraphNotify(); }); });
}

CPreviewControl::~CPreviewControl()
{
    // Unhooked first, so that nothing the release sets off can call back into a pane being
    // destroyed. The file is then wiped directly, not through Clear, which would also call the
    // state callback.
    viewer_->setEndOfStreamHandler(nullptr);
    viewer_->ReleaseGraph();
    if (!filePath_.isEmpty()) WipeAndDelete(localPath(filePath_));
}

// Showing the same path again skips Clear, because the copy must survive to be read once more.
int CPreviewControl::Show(const QString& path, const QString& name, int kind)
{
    paneImage_ = QImage();
    // Paths are compared exactly: on Linux two spellings are two files, and the
    // one shown before must not escape its wipe.
    if (filePath_ != path) Clear();
    paneImage_ = QImage();
    pictureMissing_ = false;
    filePath_ = path;
    mode_ = kind;

    bool shown = false;
    switch (kind) {
    // Returns before the fallback below, so an empty selection gets no icon.
    case kModeNothing: update(); return kModeNothing;
    case kModeIcon: shown = ShowIcon(name); break;
    case kModeImage: shown = ShowImage(path); break;
    case kModeVideo:
    case kModeMp4Video:
    case kModeStream: shown = ShowVideo(path); break;
    case kModeAudio: shown = ShowAudio(path, name); break;
    case kKindOther:
        if ((shown = ShowImage(path))) {
            mode_ = kModeImage;
        } else if ((shown = ShowVideo(path))) {
            mode_ = kModeVideo;
        }
        break;
    default: break;
    }
    // A video that cannot be opened, for example, turns from mode 3 into mode 1, and the window
    // then hides the slider.
    if (!shown && ShowIcon(name)) mode_ = kModeIcon;
    update();
    return mode_;
}

bool CPreviewControl::ShowImage(const QString& path)
{
    paneImage_ = LoadPreviewImage(path);
    return !paneImage_.isNull();
}

bool CPreviewControl::ShowIcon(const QString& name)
{
    if (name.endsWith(QLatin1String(".MTS"), Qt::CaseInsensitive)) {
        paneImage_ = streamPicture_;
        return true;
    }
    // The icon of the file's type by its name alone; the file need not exist.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // Tries the type's own icon, then the one of its general family, then the style's plain file
    // icon for desktops without a matching theme.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_FileIcon);
    if (icon.isNull()) return false;
    paneImage_ = icon.pixmap(kIconSize, kIconSize).toImage();
    return !paneImage_.isNull();
}

bool CPreviewControl::ShowVideo(const QString& path)
{
    if (viewer_->available()) {
        viewer_->ReleaseGraph();
        // Leaving here skips StartPlaying, so a file that fails to open is not reported as
        // started.
        if (!viewer_->CreateGraph() || !viewer_->OpenVideo(this, path)) return false;
        update();
    } else {
        // Nothing will draw its picture.
        pictureMissing_ = true;
    }
    // Also reached without usable playback: the pane then stays in its video mode and paints its
    // text.
    StartPlaying();
    return true;
}

bool CPreviewControl::ShowAudio(const QString& path, const QString& name)
{
    if (viewer_->available()) {
        viewer_->ReleaseGraph();
        if (!viewer_->CreateGraph() || !viewer_->OpenAudio(path)) return false;
    }
    StartPlaying();
    return ShowIcon(name);
}

void CPreviewControl::StartPlaying()
{
    if (stateCallback_) stateCallback_(0);
    // Cut to whole seconds, so 12.9 gives a range of 0 to 12. A length not yet known gives 0,
    // which timerEvent corrects later.
    const double duration = viewer_->GetDuration();
    if (seekSlider_ != nullptr) seekSlider_->setRange(0, static_cast<int>(duration));
    playing_ = true;
    playClock_.start();
    // The same file can be started again without a Stop between; the old timer would otherwise run
    // on beside the new one.
    if (seekTimer_ != 0) killTimer(seekTimer_);
    seekTimer_ = startTimer(kSeekIntervalMs);
}

// Must run before the viewer stops, because the last frame is gone once the player is dropped.
void CPreviewControl::KeepLastPicture()
{
    if (!IsVideoMode(mode_)) return;
    paneImage_ = viewer_->LastFrame();
    pictureMissing_ = paneImage_.isNull();
    update();
}

// With nothing playing it still reports "stopped" and resets the slider, so repeated calls do no
// more than that.
void CPreviewControl::Stop()
{
    if (playing_) {
        KeepLastPicture();
        viewer_->Stop();
        playing_ = false;
    }
    if (seekTimer_ != 0) {
        killTimer(seekTimer_);
        seekTimer_ = 0;
    }
    if (stateCallback_) stateCallback_(1);
    setSliderPosition(0);
    if (parentWidget() != nullptr) parentWidget()->update();
}

void CPreviewControl::Clear()
{
    if (filePath_.isEmpty()) return;
    // Comes before the wipe so that the player is told to drop the file first. It may keep a last
    // picture, which the next line discards.
    Stop();
    paneImage_ = QImage();
    pictureMissing_ = false;
    update();
    WipeFile();
    // Path and mode are forgotten only when the delete succeeds; otherwise another Clear can try
    // again.
    if (DeleteFileIfPresent(localPath(filePath_))) {
        filePath_.clear();
        mode_ = kModeNothing;
    }
}

void CPreviewControl::WipeFile() { OverwriteWithRandomBytes(localPath(filePath_)); }

void CPreviewControl::Seek(int seconds)
{
    if (!playing_) {
        setSliderPosition(0);
        return;
    }
    viewer_->SetPosition(seconds);
    // Reads the position back from the player, so the slider shows where playback really is even
    // if the move failed.
    setSliderPosition(static_cast<int>(viewer_->GetCurrentPosition()));
}

void CPreviewControl::OnGraphNotify()
{
    // The end and an error may both be reported; the first one stops.
    if (!playing_) return;
    KeepLastPicture();
    viewer_->Stop();
    // Cleared before Stop so that it skips its playing branch; asking for the last frame again,
    // with the player gone, would replace the kept picture with none.
    playing_ = false;
    Stop();
}

void CPreviewControl::setSliderPosition(int seconds)
{
    if (seekSlider_ != nullptr) seekSlider_->setValue(seconds);
}

void CPreviewControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    switch (mode_) {
    case kModeNothing: painter.fillRect(rect(), kEmptyColour); break;
    case kModeIcon:
    case kModeAudio:
        // Icons keep their own size: 32 pixels in a 196-pixel pane start at x = 98 - 16 = 82.
        if (!paneImage_.isNull())
            painter.drawImage(QPoint(width() / 2 - paneImage_.width() / 2, height() / 2 - paneImage_.height() / 2),
                              paneImage_);
        break;
    case kModeImage:
        painter.fillRect(rect(), Qt::black);
        if (!paneImage_.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(FitImageRect(size(), paneImage_.size()), paneImage_);
        }
        break;
    case kModeVideo:
    case kModeMp4Video:
    case kModeStream:
        painter.fillRect(rect(), Qt::black);
        // A kept picture comes first, then the text, and only then the live video, which is placed
        // anew on each such repaint and so follows the pane's size.
        if (!paneImage_.isNull()) {
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(FitImageRect(size(), paneImage_.size()), paneImage_);
        } else if (pictureMissing_) {
            PaintNoPicture(painter);
        } else {
            viewer_->PlaceVideo(rect());
        }
        break;
    default: break;
    }
}

void CPreviewControl::PaintNoPicture(QPainter& painter)
{
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(kTextMargin, kTextMargin, -kTextMargin, -kTextMargin),
                     Qt::AlignCenter | Qt::TextWordWrap, noPictureText_);
}

void CPreviewControl::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != seekTimer_ || seekTimer_ == 0) {
        QWidget::timerEvent(event);
        return;
    }
    // Stopped here and started again at the end, so the interval counts from the end of this work
    // and slow player calls cannot pile up ticks.
    killTimer(seekTimer_);
    // With ticks every 500 ms the 4000 ms limit is met at about the eighth one.
    if (playing_ && IsVideoMode(mode_) && !pictureMissing_ && !viewer_->HasShownFrame() &&
        playClock_.elapsed() >= kNoPictureMs) {
        // The player runs (its sound may play) but its picture never came.
        pictureMissing_ = true;
        viewer_->HideVideo();
        update();
    }
    if (playing_ && !dragging_) {
        // The length of some files is known only once playback runs.
        if (seekSlider_ != nullptr && seekSlider_->maximum() == 0)
            seekSlider_->setRange(0, static_cast<int>(viewer_->GetDuration()));
        setSliderPosition(static_cast<int>(viewer_->GetCurrentPosition()));
    } else if (!playing_) {
        setSliderPosition(0);
    }
    seekTimer_ = startTimer(kSeekIntervalMs);
}

void CPreviewControl::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Closing the preview window only hides it, so playback has to be ended here.
    Stop();
}
