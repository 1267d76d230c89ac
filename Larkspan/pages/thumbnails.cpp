/*
 * Draws the small pictures of the found-file list. MakeThumbnail() decodes a picture at reduced
 * size and scales it onto a fixed surface, while TypeIconCache draws a theme icon on the same kind
 * of surface and keeps it by MIME type name. Both therefore return images of equal size.
 */
#include "thumbnails.h"

#include <QApplication>
#include <QImageReader>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyle>

#include "imagedecoders.h"

namespace {
// Large camera pictures are decoded straight at a small size (JPEG scales
// while decoding), which is far quicker than decoding them whole.
constexpr int kDecodeWidth = kThumbnailWidth * 2;
constexpr int kDecodeHeight = kThumbnailHeight * 2;
// Type icons are square, drawn at this size with their left edge at x 15 and
// centred as if 30 pixels high.
constexpr int kIconSize = 32;
constexpr int kIconLeft = 15;
// (45 - 30) / 2 gives 7 in whole numbers.
constexpr int kIconTop = (kThumbnailHeight - 30) / 2;

QImage decodeSmall(const QString& path)
{
    QImageReader reader(path);
    const QSize size = reader.size();
    // Pictures within 120 x 90 are read as they are, and so are those whose size the reader cannot
    // tell beforehand. One of 4000 x 3000 is read at 120 x 90.
    if (size.isValid() && (size.width() > kDecodeWidth || size.height() > kDecodeHeight))
        reader.setScaledSize(size.scaled(kDecodeWidth, kDecodeHeight, Qt::KeepAspectRatio));
    QImage image = reader.read();
    // LoadPreviewImage() is the second try, for files Qt's own reader gives no pixels for.
    if (image.isNull() || image.width() == 0 || image.height() == 0) image = LoadPreviewImage(path);
    return image;
}

QImage blankSurface(const QColor& fill)
{
    QImage surface(kThumbnailWidth, kThumbnailHeight, QImage::Format_RGB32);
    surface.fill(fill);
    return surface;
}
}  // namespace

QImage MakeThumbnail(const QString& path, bool special)
{
    const QImage image = decodeSmall(path);
    if (image.isNull()) return QImage();
    // The fit is computed on the picture's full size, halved for a special find.
    QSize full = QImageReader(path).size();
    // The decoded size stands in when the header gives none. The full size is preferred because
    // the reduced one has been rounded.
    if (!full.isValid() || full.isEmpty()) full = image.size();
    double w = full.width(), h = full.height();
    if (special) w = static_cast<int>(w / 2), h = static_cast<int>(h / 2);
    // A special find one pixel wide halves to 0; leaving here avoids dividing by it below.
    if (w <= 0 || h <= 0) return QImage();

    double drawnWidth, drawnHeight, x, y;
    // The longer side sets the scale. A plain 3000 x 4000 picture gets 45 / 4000, so it is drawn
    // 33 x 45 at x (60 - 33) / 2 = 13.
    if (h > w) {
        const double scale = kThumbnailHeight / h;
        drawnWidth = w * scale / (special ? 2 : 1);
        drawnHeight = special ? kThumbnailHeight / 2.0 : kThumbnailHeight;
        x = static_cast<int>((kThumbnailWidth - static_cast<int>(drawnWidth)) / 2);
        y = special ? 11 : 0;
    } else {
        // A special 4000 x 3000 picture was halved to 2000 x 1500; the scale is 0.03, and half of
        // that fit is 30 x 22 at (15, 11).
        const double scale = kThumbnailWidth / w;
        drawnHeight = h * scale / (special ? 2 : 1);
        drawnWidth = special ? kThumbnailWidth / 2.0 : kThumbnailWidth;
        y = static_cast<int>((kThumbnailHeight - static_cast<int>(drawnHeight)) / 2);
        x = special ? 15 : 0;
    }
    QImage surface = blankSurface(special ? QColor(Qt::lightGray) : QColor(Qt::white));
    QPainter painter(&surface);
    if (special) {
        painter.setPen(Qt::black);
        painter.drawRect(0, 0, kThumbnailWidth - 1, kThumbnailHeight - 1);
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(
        QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(drawnWidth), static_cast<int>(drawnHeight)),
        image);
    return surface;
}

QImage TypeIconCache::pictureFor(const QString& name)
{
    // MatchExtension judges by the name alone, so nothing is read from disk.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    const QString key = type.name();
    if (const auto found = pictures_.constFind(key); found != pictures_.constEnd()) return *found;
    // The fallbacks run from the exact type's icon to its generic one, then to the style's plain
    // file icon.
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    QImage surface = blankSurface(Qt::white);
    QPainter painter(&surface);
    painter.drawPixmap(kIconLeft, kIconTop, icon.pixmap(kIconSize, kIconSize));
    painter.end();
    pictures_.insert(key, surface);
    return surface;
}
