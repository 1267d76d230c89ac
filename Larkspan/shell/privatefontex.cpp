#include "privatefontex.h"

#include <QWidget>

namespace {
constexpr int kScreenDpi = 96;
constexpr int kWeightBold = 700;
constexpr int kWeightNormal = 400;

// QFont weights run from 100 to 900 like the system's own font weights.
QFont::Weight qtWeight(int weight) { return weight >= kWeightBold ? QFont::Bold : QFont::Normal; }
}  // namespace

CPrivateFontEx::CPrivateFontEx() : faceName_(QStringLiteral("ＭＳ Ｐゴシック")) {}

int CPrivateFontEx::pixelHeight(int points)
{
    // Rounded like MulDiv(points, dpi, 72).
    const long long scaled = static_cast<long long>(points) * kScreenDpi;
    return static_cast<int>(scaled >= 0 ? (scaled + 36) / 72 : (scaled - 36) / 72);
}

bool CPrivateFontEx::SetBoldFont(QWidget* control, int points) { return setFont(control, points, kWeightBold, false); }

bool CPrivateFontEx::SetNormalFont(QWidget* control, int points)
{
    return setFont(control, points, kWeightNormal, true);
}

bool CPrivateFontEx::setFont(QWidget* control, int points, int weight, bool fixedPitch)
{
    if (control == nullptr) {
        return false;
    }
    const int height = pixelHeight(points);
    const Entry* found = nullptr;
    // The face is not compared: a font of the same size and weight is reused
    // even after the face changed, and the last match wins.
    for (const Entry& entry : fonts_) {
        if (entry.pixelHeight == height && entry.weight == weight) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        QFont font(faceName_);
        if (height > 0) {
            font.setPixelSize(height);
        }
        font.setWeight(qtWeight(weight));
        font.setFixedPitch(fixedPitch);
        if (fixedPitch) {
            font.setStyleHint(QFont::Monospace);
        }
        fonts_.push_back(Entry{height, weight, font});
        found = &fonts_.back();
    }
    control->setFont(found->font);
    return true;
}
