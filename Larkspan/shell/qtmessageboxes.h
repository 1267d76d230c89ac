// Message boxes on the screen.
#pragma once

#include "resourcetext.h"

class QtMessageBoxes : public MessageBoxes {
public:
    int show(QWidget* owner, const QString& caption, const QString& text, MessageButtons buttons,
             MessageIcon icon) override;
};

// Texts are composed with "\r\n" line ends; a label wants "\n".
QString displayText(const QString& text);
