// Small helpers the pages share to lay out their controls in dialog units.
#pragma once

#include <QPushButton>
#include <QWidget>

#include "dialogunits.h"

// The pages are laid out in the units of "MS Shell Dlg" 11.
inline constexpr DialogUnits kPageUnits = kUnitsFont11;

// Makes a control of type W as a child of `page`, placed at the dialog-unit
// rectangle x, y, w, h.
template <typename W, typename... Args>
W* placeControl(QWidget* page, int x, int y, int w, int h, Args&&... args)
{
    auto* control = new W(std::forward<Args>(args)..., page);
    control->setGeometry(kPageUnits.rect(x, y, w, h));
    return control;
}

// RAII: the wait cursor while a long call runs.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

// Enables or disables one of the dialog's buttons, when it has one.
inline void EnableButton(QPushButton* button, bool on)
{
    if (button) button->setEnabled(on);
}
