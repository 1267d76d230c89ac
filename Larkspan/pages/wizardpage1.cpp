/*
 * Shows the greeting's three texts. The constructor only places the labels; InitPage() gives them
 * their text, font and colour.
 */
#include "wizardpage1.h"

#include <QLabel>

#include "colorcontrols.h"
#include "pagecontrols.h"
#include "pagestrings.h"

CWizardPage1::CWizardPage1(WizardHost& host, QWidget* parent)
    : CWizardPage(host, 1, parent),
      welcome_(placeControl<QLabel>(this, 4, 10, 276, 35)),
      insertCard_(placeControl<CColorStatic>(this, 4, 62, 276, 15)),
      clickNext_(placeControl<QLabel>(this, 4, 123, 276, 26))
{
    // The page must be able to take the focus by click or Tab for focusInEvent() to run and pass
    // it on.
    setFocusPolicy(Qt::StrongFocus);
    for (QLabel* label : {welcome_, static_cast<QLabel*>(insertCard_), clickNext_}) label->setWordWrap(true);
}

bool CWizardPage1::InitPage()
{
    SetupFont();
    // Labelling stops at the first missing string; the page still opens.
    SetItemTextFromId(welcome_, PageText::Welcome) && SetItemTextFromId(insertCard_, PageText::InsertCard) &&
        SetItemTextFromId(clickNext_, PageText::ClickNext);
    // The braces need one common type, hence the casts to QWidget*.
    for (QWidget* control :
         {static_cast<QWidget*>(welcome_), static_cast<QWidget*>(insertCard_), static_cast<QWidget*>(clickNext_)})
        fontCache().SetBoldFont(control, pointSize());
    insertCard_->setTextColor(kColorBlue);
    return true;
}

void CWizardPage1::focusInEvent(QFocusEvent*)
{
    // Without a dialog widget the focus simply stays on the page.
    if (QWidget* dialog = host().dialogWidget()) dialog->setFocus();
}
