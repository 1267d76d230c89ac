// Dialog units to pixels with fixed base units, so that every layout keeps the
// geometry of its dialog template whatever fonts the machine has. The base
// units are the average character width and height, in pixels, of the
// template's font: 4 horizontal units make one width, 8 vertical units one
// height.
#pragma once

#include <QRect>
#include <QSize>

struct DialogUnits {
    int baseX;
    int baseY;

    // Rounded like the system's own conversion (MulDiv).
    constexpr int x(int units) const { return (units * baseX * 2 + (units >= 0 ? 4 : -4)) / 8; }
    constexpr int y(int units) const { return (units * baseY * 2 + (units >= 0 ? 8 : -8)) / 16; }
    QRect rect(int left, int top, int width, int height) const { return QRect(x(left), y(top), x(width), y(height)); }
    QSize size(int width, int height) const { return QSize(x(width), y(height)); }
};

// Templates in "MS Shell Dlg" 8 (the About box).
inline constexpr DialogUnits kUnitsFont8{6, 13};
// Templates in "MS Shell Dlg" 9 (the attention dialog).
inline constexpr DialogUnits kUnitsFont9{7, 15};
// Templates in "MS Shell Dlg" 11: the main dialog and the seven pages
// (302 x 178 units make 604 x 356 pixels).
inline constexpr DialogUnits kUnitsFont11{8, 16};
