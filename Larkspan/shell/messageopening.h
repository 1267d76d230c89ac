// The attention dialog shown before the wizard opens: what the program can and
// cannot do, the maker's disclaimer, and a box to stop showing it.
#pragma once

#include "basedialog.h"

class CColorEdit;
class HelpViewer;
class QCheckBox;
class QLabel;
class QPushButton;

class CMessageOpening : public CBaseDialog {
    Q_OBJECT
public:
    CMessageOpening(const ResourceText& texts, HelpViewer& help, QWidget* parent = nullptr);

    // Fills the dialog; false when a string of the body is missing (the
    // dialog still opens, and the program ends once it has closed). A missing
    // label string only leaves that label and the ones after it empty.
    bool OnInitDialog();
    // Box 1314 was ticked when the user pressed OK.
    bool dontShowAgain() const { return dontShowAgain_; }

    QCheckBox* dontShowBox() { return dontShowBox_; }
    QPushButton* okButton() { return okButton_; }
    CColorEdit* body() { return body_; }
    CColorEdit* caution() { return caution_; }
    CColorEdit* intro() { return intro_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool InitTexts();
    void OnOK();

    HelpViewer& help_;
    QLabel* picture_;
    CColorEdit* intro_;
    CColorEdit* caution_;
    CColorEdit* body_;
    QCheckBox* dontShowBox_;
    QPushButton* okButton_;
    bool dontShowAgain_ = false;
};
