// The base of every dialog of the program: the dialog font from the resource
// library and texts by string id.
#pragma once

#include "privatefontex.h"
#include "resourcetext.h"

#include <QDialog>

inline constexpr int kStrFaceName = 10230;
inline constexpr int kStrPointSize = 10231;

class CBaseDialog : public QDialog {
    Q_OBJECT
public:
    CBaseDialog(const ResourceText& texts, QWidget* parent = nullptr);

    // Loads the face (10230) and the point size (10231); false when either is missing.
    bool SetupFont();
    // Sets the text of string `id` on `control` (a label, button, check box or
    // group box); with a null control only tests that the string exists.
    bool SetItemTextFromId(QWidget* control, int id);

    const ResourceText& texts() const { return texts_; }
    int pointSize() const { return pointSize_; }
    const QString& faceName() const { return faceName_; }
    CPrivateFontEx& fontCache() { return fontCache_; }

private:
    const ResourceText& texts_;
    int pointSize_ = 12;
    CPrivateFontEx fontCache_;
    QString faceName_;
};

// The leading decimal number of `text` (blanks skipped, reading stops at the
// first character that cannot continue it); 0 when it does not begin with one.
int leadingDecimal(const QString& text);
