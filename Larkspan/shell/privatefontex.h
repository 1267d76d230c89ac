// The fonts one dialog sets on its controls, created once per size and weight
// and shared by every control that asks for the same.
#pragma once

#include <QFont>
#include <QString>

#include <vector>

class QWidget;

class CPrivateFontEx {
public:
    CPrivateFontEx();

    const QString& faceName() const { return faceName_; }
    void setFaceName(const QString& face) { faceName_ = face; }

    // Sets a bold (weight 700) font of `points` on `control`; false without a control.
    bool SetBoldFont(QWidget* control, int points);
    // Sets a normal (weight 400), fixed-pitch font of `points` on `control`.
    bool SetNormalFont(QWidget* control, int points);

    // The pixel height of `points` on the fixed 96-pixel-per-inch screen the
    // layouts are drawn for.
    static int pixelHeight(int points);
    // How many fonts the cache holds (each size and weight once).
    std::size_t fontCount() const { return fonts_.size(); }

private:
    bool setFont(QWidget* control, int points, int weight, bool fixedPitch);

    struct Entry {
        int pixelHeight;
        int weight;
        QFont font;
    };
    std::vector<Entry> fonts_;
    QString faceName_;
};
