// Decoding a restored file as a picture. The preview pane and the thumbnails
// of the found-file list try three decoders in a fixed order: Qt's reader by
// the file's name, the JPEG preview embedded in a camera raw file, and last a
// decoder chosen by the file's content alone.
#pragma once

#include <QImage>
#include <QString>

// The embedded preview of a TIFF-structured camera raw file, decoded; a null
// image when the file has none or it is not a picture.
QImage LoadRawPreview(const QString& path);

// Any format Qt can decode, chosen by the file's content (never its name),
// as a 32-bit image whose rows are exactly 4 x width bytes; null when none.
QImage LoadBySniffing(const QString& path);

// The three decoders in order; the first picture with a width and a height.
QImage LoadPreviewImage(const QString& path);
