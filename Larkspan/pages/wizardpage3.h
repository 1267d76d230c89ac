// Page 3: the chosen drive, its size and the estimated rescue time, and the
// choice to leave camcorder (AVCHD) video out of the rescue.
#pragma once

#include <QString>

#include <array>

#include "wizardpage.h"

class QCheckBox;
class QGroupBox;
class QLabel;

class CWizardPage3 : public CWizardPage {
    Q_OBJECT
public:
    CWizardPage3(WizardHost& host, QWidget* parent);
    bool InitPage() override;

    // Shows or hides the start fields (title, labels, values and hint).
    void ShowStartInfo(bool show);
    // The values the flow writes when the page is entered.
    void setDriveText(const QString& drive, const QString& size);
    void setEstimates(const QString& single, const QString& doubled);
    // Box 1364: the AVCHD analysis is not needed.
    bool avchdNotNeeded() const;
    QCheckBox* notNeededBox() { return notNeeded_; }
    QLabel* estimateValue() { return estimateValue_; }

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    // The estimate shown follows the box: T without the AVCHD analysis, 2T with it.
    void OnNotNeededClicked();

    QLabel* title_;
    std::array<QLabel*, 3> labels_;
    std::array<QLabel*, 3> colons_;
    QLabel* driveValue_;
    QLabel* sizeValue_;
    QLabel* estimateValue_;
    QLabel* hint_;
    QGroupBox* option_;
    QLabel* avchdText_;
    QCheckBox* notNeeded_;
    QString estimateText_;
    QString doubleEstimateText_;
};
