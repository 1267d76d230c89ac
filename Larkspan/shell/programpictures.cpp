/*
 * Finds PNG data by id in the linked table kProgramPictures and decodes it again on every call, so
 * callers should keep a result they need often. An id without an entry ends as a null image, an
 * empty icon or an empty label.
 */
#include "programpictures.h"

#include "larkspanrsrc/embeddedpicture.h"

#include <QLabel>

extern const EmbeddedPicture kProgramPictures[];

namespace {
// Frames of the animation are stored under 14100, 14101, ...
constexpr int kFirstFrameId = 14100;

QImage decode(const EmbeddedPicture* picture)
{
    return picture != nullptr ? QImage::fromData(picture->data, static_cast<int>(picture->size), "PNG") : QImage();
}
}  // namespace

QImage programPicture(int id)
{
    if (id != kPictureIcon && id != kPictureTitle && id != kPictureStream) {
        return QImage();
    }
    return decode(findEmbeddedPicture(kProgramPictures, id));
}

QList<QImage> programAnimationFrames()
{
    QList<QImage> frames;
    // Frame ids must have no gap: with 14100, 14101 and 14103 stored, the search stops at 14102
    // and returns two frames.
    for (int id = kFirstFrameId;; ++id) {
        const EmbeddedPicture* frame = findEmbeddedPicture(kProgramPictures, id);
        if (frame == nullptr) {
            return frames;
        }
        frames.append(decode(frame));
    }
}

QIcon programIcon() { return QIcon(QPixmap::fromImage(programPicture(kPictureIcon))); }

void showProgramPicture(QLabel* label)
{
    const QPixmap picture = QPixmap::fromImage(programPicture(kPictureTitle));
    label->setPixmap(picture);
    label->resize(picture.size());
}
