/*
 * Lays out a fixed-size dialog in the constructor and fills it later, in OnInitDialog(), which
 * sets the font, loads the texts and then the picture. The caller runs OnInitDialog() before
 * showing the dialog and reads dontShowAgain() once it has closed. That result is set only in
 * OnOK(), so a dialog closed without it reports false.
 */
#include "messageopening.h"

#include "colorcontrols.h"
#include "dialogunits.h"
#include "helpwindow.h"
#include "programpictures.h"
#include "wizardpage.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>

namespace {
constexpr int kStrDontShowAgain = 10134;
constexpr int kStrIntro = 10128;
constexpr int kStrCaution = 10135;
constexpr int kBodyStrings[] = {10129, 10130, 10131, 10132, 10133};
}  // namespace

CMessageOpening::CMessageOpening(const ResourceText& texts, HelpViewer& help, QWidget* parent)
    : CBaseDialog(texts, parent),
      help_(help),
      picture_(new QLabel(this)),
      intro_(new CColorEdit(this)),
      caution_(new CColorEdit(this)),
      body_(new CColorEdit(this)),
      dontShowBox_(new QCheckBox(this)),
      okButton_(new QPushButton(QStringLiteral("OK"), this))
{
    const DialogUnits& du = kUnitsFont9;
    setWindowTitle(QStringLiteral("Larkspan"));
    setWindowIcon(programIcon());
    setFixedSize(du.size(271, 222));
    picture_->setGeometry(du.rect(0, 0, 13, 13));
    intro_->setGeometry(du.rect(8, 29, 256, 25));
    caution_->setGeometry(du.rect(8, 56, 256, 12));
    body_->setGeometry(du.rect(15, 69, 249, 126));
    dontShowBox_->setGeometry(du.rect(8, 202, 169, 10));
    okButton_->setGeometry(du.rect(198, 202, 59, 14));
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, [this] { OnOK(); });
    // Picture first so that the texts lie over it where they meet.
    picture_->lower();
}

bool CMessageOpening::OnInitDialog()
{
    SetupFont();
    const bool ok = InitTexts();
    // This runs even when InitTexts() failed, so a dialog without its body still has its picture.
    // The label gives up the 13 by 13 units of the constructor for the picture's own size.
    showProgramPicture(picture_);
    picture_->lower();
    return ok;
}

bool CMessageOpening::InitTexts()
{
    // The labels stop at the first missing string and leave the rest empty;
    // only a missing part of the body fails the dialog.
    SetItemTextFromId(dontShowBox_, kStrDontShowAgain) && SetItemTextFromId(intro_, kStrIntro) &&
        SetItemTextFromId(caution_, kStrCaution);
    QStringList parts;
    for (int id : kBodyStrings) {
        QString part;
        // Paragraphs are all or none: if 10132 is missing, the three already read are dropped, the
        // body stays empty and the colours below are not set.
        if (!texts().LoadResString(id, part)) {
            return false;
        }
        parts.append(part);
    }
    // Paragraphs are parted by an empty line.
    body_->setText(parts.join(QStringLiteral("\n\n")));
    for (CColorEdit* text : {intro_, caution_, body_}) {
        text->setBackColor(buttonFaceColor());
    }
    caution_->setTextColor(kColorRed);
    return true;
}

void CMessageOpening::OnOK()
{
    // The tick is kept before accept() ends the dialog.
    dontShowAgain_ = dontShowBox_->isChecked();
    accept();
}

void CMessageOpening::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F1) {
        help_.show(kHelpDefaultTopic);
        event->accept();
        return;
    }
    CBaseDialog::keyPressEvent(event);
}
