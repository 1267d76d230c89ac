#include "wizardpage.h"

CWizardPage::CWizardPage(WizardHost& host, int pageNumber, QWidget* parent)
    : CBaseDialog(host.texts(), parent), host_(host), pageNumber_(pageNumber)
{
    // A page lives inside the dialog's frame, not in a window of its own.
    setWindowFlags(Qt::Widget);
}
