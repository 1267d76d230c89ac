// Labels with their own text and background colours. Colours are kept in the
// 0x00BBGGRR layout the pages specify them in (red 0x000000FF, blue
// 0x00FF0000).
#pragma once

#include <QColor>
#include <QLabel>

#include <cstdint>

using ColorRef = uint32_t;
inline constexpr ColorRef kColorRed = 0x000000FF;
inline constexpr ColorRef kColorBlue = 0x00FF0000;
inline constexpr ColorRef kColorBlack = 0x00000000;
inline constexpr ColorRef kColorWhite = 0x00FFFFFF;

QColor fromColorRef(ColorRef color);
// The system's button-face colour.
ColorRef buttonFaceColor();

// A label painted in its own text and background colour.
class ColoredLabel : public QLabel {
    Q_OBJECT
public:
    ColorRef textColor() const { return textColor_; }
    ColorRef backColor() const { return backColor_; }
    void setTextColor(ColorRef color);
    void setBackColor(ColorRef color);

protected:
    ColoredLabel(ColorRef text, ColorRef back, QWidget* parent);

private:
    void applyColors();
    ColorRef textColor_;
    ColorRef backColor_;
};

// A static text: white on the button face until its owner sets other colours.
class CColorStatic : public ColoredLabel {
    Q_OBJECT
public:
    explicit CColorStatic(QWidget* parent = nullptr);
};

// A text of several lines: black on white until its owner sets other colours.
class CColorEdit : public ColoredLabel {
    Q_OBJECT
public:
    explicit CColorEdit(QWidget* parent = nullptr);
};
