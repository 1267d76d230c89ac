// Draws the wizard's pictures and writes them as PNG data into two C++
// sources: the step pictures 5001-5007 for the resource library, and the
// program's own pictures (icon 140, animation 141, title 142, stream 150).
// Given ICON_FOLDER and sizes, it also writes the program's icon there as
// SIZE.png in each size, for a desktop's icon theme.
// Run at build time, so no picture is kept in the repository.
//
//   drawpictures RESOURCE_SOURCE PROGRAM_SOURCE [ICON_FOLDER SIZE...]
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {
const QColor kDeepBlue(0x1f, 0x2a, 0x6b);
const QColor kViolet(0x6a, 0x4c, 0xc9);
const QColor kLightViolet(0xc9, 0xbd, 0xf0);
const QColor kPetal(0x8e, 0x6b, 0xf2);
const QColor kGrey(0x9a, 0x9a, 0xa6);
const QColor kCardFace(0xf4, 0xf5, 0xf9);

// The id goes into the table and also names the picture's array, so it must be unique within one
// written source.
struct Picture {
    int id;
    QImage image;
};

QImage blank(int width, int height, const QColor& fill = Qt::transparent)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, so it is filled even when the picture is to be
    // transparent.
    image.fill(fill);
    return image;
}

// A memory card: a rounded rectangle with a cut corner and contact strips.
void drawCard(QPainter& p, const QRectF& r)
{
    // The cut is at the top left. All measures are shares of the width or height, so the card
    // keeps its look at any size.
    const qreal cut = r.width() * 0.3;
    QPainterPath path;
    path.moveTo(r.left() + cut, r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + cut);
    path.closeSubpath();
    // Small cards would get a hairline, so the outline is never thinner than one pixel.
    p.setPen(QPen(kDeepBlue, std::max<qreal>(1.0, r.width() / 24)));
    p.setBrush(kCardFace);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd4, 0xa8, 0x3a));
    // Strips are a ninth of the width and start one and a half strips apart. On a card 38 wide the
    // first begins at 11.4 and the last ends at about 34.6, inside the right edge.
    const qreal stripWidth = r.width() / 9;
    for (int i = 0; i < 4; ++i) {
        p.drawRect(
            QRectF(r.left() + cut + i * stripWidth * 1.5, r.top() + r.height() * 0.06, stripWidth, r.height() * 0.22));
    }
}

// A flower spike: blossoms of five petals, larger at the foot of the stem.
void drawSpike(QPainter& p, const QPointF& foot, qreal height)
{
    p.setPen(QPen(QColor(0x3c, 0x8d, 0x3f), std::max<qreal>(1.0, height / 30)));
    p.drawLine(foot, foot - QPointF(0, height));
    p.setPen(Qt::NoPen);
    const int blossoms = 5;
    for (int i = 0; i < blossoms; ++i) {
        // Sizes fall from 0.20 to 0.08 of the height while the centres climb from 0.18 to 0.86 of
        // it.
        const qreal size = height * (0.20 - i * 0.03);
        // Even blossoms sit right of the stem and odd ones left, each shifted by a share of its
        // own size.
        const QPointF centre = foot - QPointF((i % 2 ? 1 : -1) * size * 0.35, height * (0.18 + i * 0.17));
        for (int petal = 0; petal < 5; ++petal) {
            // Petals stand 72 degrees apart; the quarter turn back makes the first one point up,
            // as y grows downwards.
            const qreal angle = petal * 2 * M_PI / 5 - M_PI / 2;
            const QPointF offset(std::cos(angle) * size * 0.45, std::sin(angle) * size * 0.45);
            p.setBrush(i % 2 ? kPetal : kViolet);
            p.drawEllipse(centre + offset, size * 0.36, size * 0.36);
        }
        // Drawn after the petals, whose inner ends it covers: they reach to 0.09 of the size from
        // the centre, and this disc has a radius of 0.16.
        p.setBrush(QColor(0xf5, 0xe0, 0x6a));
        p.drawEllipse(centre, size * 0.16, size * 0.16);
    }
}

// Every measure is a share of `size`, so the same drawing serves the 64 pixel program icon, the 48
// pixel one in the title and each theme size.
QImage drawIcon(int size)
{
    QImage image = blank(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient back(0, 0, size, size);
    back.setColorAt(0, kDeepBlue);
    back.setColorAt(1, kViolet);
    p.setPen(Qt::NoPen);
    p.setBrush(back);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.18, size * 0.18);
    drawCard(p, QRectF(size * 0.16, size * 0.22, size * 0.44, size * 0.58));
    // The flower comes after the card because its lower left blossom reaches over the card's right
    // edge.
    drawSpike(p, QPointF(size * 0.72, size * 0.9), size * 0.78);
    return image;
}

QImage drawTitle()
{
    QImage image = blank(200, 56);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient back(0, 0, 200, 0);
    back.setColorAt(0, kDeepBlue);
    back.setColorAt(1, kViolet);
    p.fillRect(image.rect(), back);
    // Drawn anew at 48 pixels instead of scaled, which leaves 4 pixels above and below in the
    // height of 56.
    p.drawImage(QPointF(6, 4), drawIcon(48));
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(22);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(60, 4, 138, 30), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Larkspan"));
    font.setPixelSize(11);
    font.setBold(false);
    // The painter keeps its own copy of the font, so a change to `font` counts only after it is
    // set again.
    p.setFont(font);
    p.setPen(kLightViolet);
    p.drawText(QRectF(61, 32, 138, 18), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Bestandsherstel"));
    return image;
}

// The banner of step `current` (1 to 7): seven numbered steps on a line;
// done steps pale, the current one filled, later ones outlined.
QImage drawStepBanner(int current)
{
    // One label for each step, in the order of the pages; step `i` reads entry `i - 1`.
    static const char* const kSteps[] = {"Start",      "Station", "Bevestigen", "Herstellen",
                                         "Selecteren", "Opslaan", "Voltooid"};
    const int width = 584;
    const int height = 56;
    QImage image = blank(width, height, QColor(0xf1, 0xef, 0xfa));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // A step is about 83.4 pixels wide, so the centres run from 41.7 for step 1 to 542.3 for step
    // 7.
    const qreal step = width / 7.0;
    p.setPen(QPen(kLightViolet, 3));
    // The line goes first and runs from the first centre to the last, so that the filled circles
    // hide its ends and the parts behind the numbers.
    p.drawLine(QPointF(step / 2, 19), QPointF(width - step / 2, 19));
    QFont font(QStringLiteral("DejaVu Sans"));
    for (int i = 1; i <= 7; ++i) {
        const QPointF centre(step * (i - 0.5), 19);
        // With `current` 3, steps 1 and 2 are pale, 3 is violet, and 4 to 7 are white with a grey
        // rim.
        QColor fill = i < current ? kLightViolet : (i == current ? kViolet : QColor(Qt::white));
        p.setPen(QPen(i <= current ? kViolet : kGrey, 2));
        p.setBrush(fill);
        p.drawEllipse(centre, 12, 12);
        font.setPixelSize(12);
        font.setBold(true);
        p.setFont(font);
        p.setPen(i == current ? QColor(Qt::white) : (i < current ? kDeepBlue : kGrey));
        // The text box is the square around the circle, 12 pixels to each side of its centre at y
        // 19, which centres the number in it.
        p.drawText(QRectF(centre.x() - 12, 7, 24, 24), Qt::AlignCenter, QString::number(i));
        font.setPixelSize(11);
        font.setBold(i == current);
        p.setFont(font);
        p.setPen(i == current ? kDeepBlue : kGrey);
        // The label may use the full width of its step, but no more, so neighbours do not run into
        // each other.
        p.drawText(QRectF(centre.x() - step / 2, 34, step, 18), Qt::AlignCenter, QString::fromUtf8(kSteps[i - 1]));
    }
    return image;
}

// A sheet of a found file: a photo (0), a film (1) or a sound (2).
void drawSheet(QPainter& p, const QRectF& r, int kind)
{
    p.setPen(QPen(kDeepBlue, 1.2));
    p.setBrush(Qt::white);
    p.drawRect(r);
    p.setPen(Qt::NoPen);
    // The content keeps 3 pixels from the sheet's edge, leaving a white border.
    const QRectF inner = r.adjusted(3, 3, -3, -3);
    if (kind == 0) {
        p.setBrush(QColor(0x8c, 0xc8, 0xf0));
        p.drawRect(inner);
        p.setBrush(QColor(0x4f, 0x9a, 0x52));
        QPolygonF hill;
        // A triangle from the two lower corners to the middle, so the sky keeps the upper half.
        hill << inner.bottomLeft() << QPointF(inner.center().x(), inner.center().y()) << inner.bottomRight();
        p.drawPolygon(hill);
    } else if (kind == 1) {
        p.setBrush(QColor(0x33, 0x33, 0x3a));
        p.drawRect(inner);
        p.setBrush(Qt::white);
        // Film holes of 2 pixels, one every 4, down both sides. The bound keeps the last hole
        // inside the dark area: on the stream picture y runs from 8 to 32, seven holes a side.
        for (qreal y = inner.top() + 1; y < inner.bottom() - 2; y += 4) {
            p.drawRect(QRectF(inner.left() + 1, y, 2, 2));
            p.drawRect(QRectF(inner.right() - 3, y, 2, 2));
        }
    } else {
        p.setBrush(kViolet);
        // The head of a note; the stem below shares its right edge and ends inside it, so the two
        // join without a gap.
        p.drawEllipse(QRectF(inner.left() + 2, inner.bottom() - 7, 7, 6));
        p.drawRect(QRectF(inner.left() + 7.5, inner.top() + 2, 1.5, inner.height() - 7));
    }
}

// Frames of the rescue animation: files travel from the card to a folder.
std::vector<QImage> drawAnimation()
{
    const int width = 580;
    const int height = 64;
    const int frames = 16;
    std::vector<QImage> result;
    for (int frame = 0; frame < frames; ++frame) {
        QImage image = blank(width, height, Qt::white);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        drawCard(p, QRectF(20, 8, 38, 48));
        // The folder.
        p.setPen(QPen(QColor(0x9c, 0x7a, 0x1e), 1.5));
        p.setBrush(QColor(0xf0, 0xc8, 0x5a));
        p.drawRect(QRectF(width - 80, 18, 60, 38));
        p.drawRect(QRectF(width - 80, 12, 24, 8));
        const qreal start = 70;
        const qreal end = width - 100;
        for (int sheet = 0; sheet < 3; ++sheet) {
            // The three sheets travel a third of the way apart, and fmod sends one that arrives
            // back to the start: frame 12 of sheet 2 gives 22.67 / 16 = 1.417, so 0.417. After the
            // last frame, frame 0 continues the movement evenly. The 3.0 matters, as whole-number
            // division would space them unevenly.
            const qreal phase = std::fmod((frame + sheet * frames / 3.0) / frames, 1.0);
            const qreal x = start + (end - start) * phase;
            // The path is an arc: y is 32 at both ends and 14 halfway, where the sheet's top edge
            // is at 3, still inside the picture.
            const qreal y = 32 - std::sin(phase * M_PI) * 18;
            drawSheet(p, QRectF(x, y - 11, 18, 22), sheet);
        }
        result.push_back(image);
    }
    return result;
}

QImage drawStreamPicture()
{
    QImage image = blank(60, 45, Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The film sheet has a dark middle, on which the white letters drawn afterwards can be read.
    drawSheet(p, QRectF(14, 4, 32, 37), 1);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(9);
    font.setBold(true);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(14, 4, 32, 37), Qt::AlignCenter, QStringLiteral("MTS"));
    return image;
}

QByteArray png(const QImage& image)
{
    // The PNG is made in memory, since its bytes end up as numbers in a source text and not in a
    // file of their own.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray arrayText(const QString& name, const QByteArray& data)
{
    QByteArray out = "const unsigned char " + name.toLatin1() + "[] = {";
    for (int i = 0; i < data.size(); ++i) {
        out += (i % 20 == 0) ? "\n   " : "";
        // Where char is signed, the first byte of a PNG, 0x89, would print as -119 and not fit an
        // unsigned char in the braces; the cast makes it 137.
        out += " " + QByteArray::number(static_cast<unsigned char>(data[i])) + ",";
    }
    return out + "\n};\n";
}

// Writes `pictures` as the table `table` of EmbeddedPicture records.
bool writeSource(const QString& path, const char* table, const std::vector<Picture>& pictures)
{
    // The arrays go into an unnamed namespace, so their names stay private to the written source;
    // only the table is visible to others.
    QByteArray text =
        "// Written by drawpictures at build time.\n#include \"larkspanrsrc/embeddedpicture.h\"\n\nnamespace {\n";
    // All arrays are written before the table, because its records use their names and sizeof.
    for (const Picture& picture : pictures) {
        text += arrayText(QStringLiteral("kPicture%1").arg(picture.id), png(picture.image));
    }
    // A const at namespace scope is local to its source unless declared extern, and the table is
    // read from another one.
    text += "}  // namespace\n\nextern const EmbeddedPicture " + QByteArray(table) + "[] = {\n";
    for (const Picture& picture : pictures) {
        const QByteArray name = "kPicture" + QByteArray::number(picture.id);
        text += "    {" + QByteArray::number(picture.id) + ", " + name + ", sizeof(" + name + ")},\n";
    }
    // The closing record marks the end for a reader that gets the table without a length, so id 0
    // is not free for a picture.
    text += "    {0, nullptr, 0},\n};\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    // write gives -1 on an error and less than the full size on a partial write; both count as
    // failure.
    return file.write(text) == text.size();
}

bool writeThemeIcons(const QString& folder, const QStringList& sizes)
{
    for (const QString& text : sizes) {
        bool valid = false;
        const int size = text.toInt(&valid);
        // Checked from left to right, so nothing is drawn for text that is no number or for a size
        // below 1. The first failure stops the loop, and icons written before it stay.
        if (!valid || size <= 0 || !drawIcon(size).save(QStringLiteral("%1/%2.png").arg(folder).arg(size), "PNG")) {
            return false;
        }
    }
    return true;
}
}  // namespace

int main(int argc, char** argv)
{
    // Four arguments, the program name included, would mean an icon folder without a size, which
    // is refused like too few.
    if (argc == 4 || argc < 3) {
        std::fprintf(stderr, "usage: drawpictures RESOURCE_SOURCE PROGRAM_SOURCE [ICON_FOLDER SIZE...]\n");
        return 2;
    }
    // Set before the application object, which picks its platform when it is made; a build machine
    // may have no display. The object itself is needed for drawing text.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    std::vector<Picture> steps;
    for (int page = 1; page <= 7; ++page) {
        steps.push_back({5000 + page, drawStepBanner(page)});
    }
    // The program's pictures; the animation's frames are 14100, 14101, ...
    std::vector<Picture> program = {{140, drawIcon(64)}, {142, drawTitle()}, {150, drawStreamPicture()}};
    const std::vector<QImage> frames = drawAnimation();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Sixteen frames take the ids 14100 to 14115.
        program.push_back({14100 + static_cast<int>(i), frames[i]});
    }
    // The program source is not tried when the resource source fails.
    if (!writeSource(QString::fromLocal8Bit(argv[1]), "kResourcePictures", steps) ||
        !writeSource(QString::fromLocal8Bit(argv[2]), "kProgramPictures", program)) {
        std::fprintf(stderr, "drawpictures: cannot write the sources\n");
        return 1;
    }
    QStringList iconSizes;
    // The sizes follow the folder, which is argument 3.
    for (int i = 4; i < argc; ++i) {
        iconSizes.append(QString::fromLocal8Bit(argv[i]));
    }
    if (argc > 4 && !writeThemeIcons(QString::fromLocal8Bit(argv[3]), iconSizes)) {
        std::fprintf(stderr, "drawpictures: cannot write the icons\n");
        return 1;
    }
    return 0;
}
