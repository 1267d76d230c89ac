/*
 * Turns a file path into a picture by running decoders one after another until one gives a usable
 * image, with a null image passing the file on to the next.
 */
#include "imagedecoders.h"

#include <QImageReader>

#include "rawimagehelper.h"

namespace {

// Qt's reader as a program normally uses it: the format the file's name
// suggests, then whatever the reader recognises.
QImage LoadByName(const QString& path)
{
    QImageReader reader(path);
    return reader.read();
}

}  // namespace

QImage LoadRawPreview(const QString& path)
{
    const std::vector<uint8_t> bytes = ReadRawPreview(path.toStdString());
    if (bytes.empty()) return {};
    QImage image;
    if (!image.loadFromData(bytes.data(), static_cast<int>(bytes.size()))) return {};
    return image;
}

QImage LoadBySniffing(const QString& path)
{
    QImageReader reader(path);
    // The suffix is ignored from here on; the leading bytes alone pick the decoder.
    reader.setDecideFormatFromContent(true);
    const QImage image = reader.read();
    if (image.isNull()) return {};
    // Four bytes per pixel need no row padding: a 3-pixel-wide picture has 12-byte rows.
    return image.convertToFormat(QImage::Format_RGB32);
}

QImage LoadPreviewImage(const QString& path)
{
    for (QImage (*decode)(const QString&) : {LoadByName, LoadRawPreview, LoadBySniffing}) {
        QImage image = decode(path);
        if (!image.isNull() && image.width() > 0 && image.height() > 0) return image;
    }
    return {};
}
