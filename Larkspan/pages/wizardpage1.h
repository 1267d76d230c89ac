// Page 1: the greeting.
#pragma once

#include "wizardpage.h"

class QLabel;
class CColorStatic;

class CWizardPage1 : public CWizardPage {
    Q_OBJECT
public:
    CWizardPage1(WizardHost& host, QWidget* parent);
    bool InitPage() override;

protected:
    // The page holds no input: the dialog's buttons keep the focus.
    void focusInEvent(QFocusEvent* event) override;

private:
    QLabel* welcome_;
    CColorStatic* insertCard_;
    QLabel* clickNext_;
};
