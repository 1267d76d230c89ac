/*
 * Reports the outcome of a run and offers to open the destination folder, with a note and a Help
 * button if the caller asks for the hint. ShowResult writes the page and has to come first, since
 * ShowCardCopiesKept appends to the text it set; ShowStreamsLeftOut puts its paths on the same
 * label as a tool tip. openFolderTicked then gives the user's choice.
 */
#include "wizardpage7.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "pagecontrols.h"
#include "pagestrings.h"
#include "lkspcontroller/sessioncontroller.h"

CWizardPage7::CWizardPage7(WizardHost& host, QWidget* parent)
    : CWizardPage(host, 7, parent),
      result_(placeControl<QLabel>(this, 28, 31, 214, 49)),
      // As high as a check box with the page's bold font needs.
      openFolder_(placeControl<QCheckBox>(this, 28, 96, 204, 13)),
      // The camcorder note takes four lines of the page's bold font: it
      // starts closer to the box above, reaches the page's right margin, and
      // its Help button moves down by the same rows.
      hint_(placeControl<QLabel>(this, 28, 112, 256, 44)),
      help_(placeControl<QPushButton>(this, 115, 158, 80, 16))
{
    result_->setWordWrap(true);
    result_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Inside the constructor plain host would name the parameter, which the lambda does not
    // capture; this->host() reaches the member.
    connect(help_, &QPushButton::clicked, this, Guarded([this] { this->host().ShowHelp(kHelpResultTopic); }));
    openFolder_->installEventFilter(this);
}

bool CWizardPage7::InitPage()
{
    SetupFont();
    return true;
}

QWidget* CWizardPage7::tabTargetFromCancel() { return openFolder_; }

void CWizardPage7::ShowResult(int resultKind, int savedCount, int openFolder, int hint)
{
    openFolder_->setChecked(openFolder != 0);
    SetItemTextFromId(openFolder_, PageText::OpenFolderBox);
    SetItemTextFromId(hint_, PageText::AvchdNote);
    SetItemTextFromId(help_, PageText::OpenHelp);
    hint_->setVisible(hint != 0);
    help_->setVisible(hint != 0);
    // Stays for kinds without a case below: RESULT_NONE, RESULT_SAVED_UNCERTAIN and
    // RESULT_RESCUE_CUT_SHORT.
    int text = PageText::ResultIncomplete;
    switch (resultKind) {
    case RESULT_COMPLETED: text = PageText::ResultCompleted; break;
    case RESULT_STOPPED:
    case RESULT_SAVE_CANCELLED: text = PageText::ResultStopped; break;
    case RESULT_SAVE_FAILED:
    case RESULT_SAVE_PARTIAL: text = PageText::ResultCannotSaveAll; break;
    case RESULT_STREAMS_NOT_PLACED: text = PageText::ResultStreamsNotPlaced; break;
    default: break;
    }
    SetItemTextFromId(result_, text);
    // The offer is dropped only when nothing was saved and no hint is due; with 0 files and a hint
    // of 1 the box still shows.
    if (savedCount > 0 || hint != 0) {
        openFolder_->setVisible(true);
    } else {
        openFolder_->setVisible(false);
        hint_->setVisible(false);
        help_->setVisible(false);
    }
    // Happens for every outcome, so whatever needs the card has to be finished before ShowResult
    // is called.
    host().controller().releaseCard();
    fontCache().SetBoldFont(result_, pointSize() + 1);
    for (QWidget* control :
         {static_cast<QWidget*>(openFolder_), static_cast<QWidget*>(hint_), static_cast<QWidget*>(help_)})
        fontCache().SetBoldFont(control, pointSize());
}

void CWizardPage7::ShowCardCopiesKept(int count)
{
    QString line;
    // Each call appends one more line, so a second call for the same result would show the note
    // twice.
    if (count <= 0 || !texts().LoadResString(PageText::ResultCardCopiesKept, line)) return;
    result_->setText(result_->text() + QLatin1Char('\n') + line.arg(count));
}

void CWizardPage7::ShowStreamsLeftOut(const std::vector<std::string>& paths)
{
    QStringList lines;
    for (const std::string& path : paths) lines << QString::fromStdString(path);
    // An empty list gives an empty tool tip, which also removes the paths of an earlier result.
    result_->setToolTip(lines.join(QLatin1Char('\n')));
}

bool CWizardPage7::openFolderTicked() const
{
    // A hidden box cannot have been chosen by the user.
    return openFolder_->isChecked() && !openFolder_->isHidden();
}

bool CWizardPage7::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || watched != openFolder_) return CWizardPage::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Tab) {
        if (QPushButton* cancel = host().cancelButton()) cancel->setFocus();
        return true;
    }
    // Enter and Escape are swallowed so that they do not act on the dialog; other keys, such as
    // Space to tick the box, pass through.
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}
