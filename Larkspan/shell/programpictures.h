// The program's own pictures, drawn at build time by the picture tool of the
// resource library: the icon, the rescue animation, the title picture and the
// picture of camcorder stream files.
#pragma once

#include <QIcon>
#include <QImage>
#include <QList>

inline constexpr int kPictureIcon = 140;
inline constexpr int kPictureAnimation = 141;
inline constexpr int kPictureTitle = 142;
inline constexpr int kPictureStream = 150;  // 60 x 45, like the thumbnails

// Picture 140, 142 or 150; a null image for any other id.
QImage programPicture(int id);
// The frames of animation 141, in order, and the time each is shown.
QList<QImage> programAnimationFrames();
inline constexpr int kAnimationFrameMs = 100;
// The program's icon (140) in the sizes it was drawn in.
QIcon programIcon();

class QLabel;
// Puts the title picture (142) into `label`, which takes the picture's size
// like a picture control of a dialog template.
void showProgramPicture(QLabel* label);
