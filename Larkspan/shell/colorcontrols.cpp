/*
 * Converts between packed colours and QColor and paints labels through their palette. Each setter
 * stores its packed value and calls applyColors, which writes both colours again.
 */
#include "colorcontrols.h"

#include <QApplication>
#include <QPalette>

// Red is the lowest byte: 0x000000FF gives (255, 0, 0).
QColor fromColorRef(ColorRef color) { return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF); }

ColorRef buttonFaceColor()
{
    const QColor face = QApplication::palette().color(QPalette::Button);
    return static_cast<ColorRef>(face.red()) | (static_cast<ColorRef>(face.green()) << 8) |
           (static_cast<ColorRef>(face.blue()) << 16);
}

ColoredLabel::ColoredLabel(ColorRef text, ColorRef back, QWidget* parent)
    : QLabel(parent), textColor_(text), backColor_(back)
{
    // Without this the label would not paint its Window colour, and the background set in
    // applyColors would not show.
    setAutoFillBackground(true);
    applyColors();
}

void ColoredLabel::setTextColor(ColorRef color)
{
    textColor_ = color;
    applyColors();
}

void ColoredLabel::setBackColor(ColorRef color)
{
    backColor_ = color;
    applyColors();
}

void ColoredLabel::applyColors()
{
    // Works on a copy of the current palette, so the other colour roles stay as they are.
    QPalette colors = palette();
    colors.setColor(QPalette::WindowText, fromColorRef(textColor_));
    colors.setColor(QPalette::Window, fromColorRef(backColor_));
    setPalette(colors);
}

CColorStatic::CColorStatic(QWidget* parent) : ColoredLabel(kColorWhite, buttonFaceColor(), parent) {}

CColorEdit::CColorEdit(QWidget* parent) : ColoredLabel(kColorBlack, kColorWhite, parent)
{
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}
