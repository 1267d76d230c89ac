// The pictures of the found-file list: 60 x 45 thumbnails of rescued images,
// and for other files the icon of their type drawn on the same surface.
#pragma once

#include <QHash>
#include <QIcon>
#include <QImage>
#include <QString>

inline constexpr int kThumbnailWidth = 60;
inline constexpr int kThumbnailHeight = 45;
// Images past this many get the icon of their type instead of a thumbnail.
inline constexpr int kMaxThumbnails = 1000;

// A thumbnail of the picture in `path`, fitted into 60 x 45 on white; for a
// `special` find (a file a plug-in rebuilt) at half size on light grey with
// a black frame. A null image when no decoder can read the file.
QImage MakeThumbnail(const QString& path, bool special);

// Icons of file types by name, drawn once per type on a white 60 x 45
// surface and kept.
class TypeIconCache {
public:
    // The picture for a file named `name` (the file need not exist).
    QImage pictureFor(const QString& name);
    void clear() { pictures_.clear(); }

private:
    QHash<QString, QImage> pictures_;
};
