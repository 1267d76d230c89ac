#include "wizardpage3.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>

#include "pagecontrols.h"
#include "pagestrings.h"

CWizardPage3::CWizardPage3(WizardHost& host, QWidget* parent)
    : CWizardPage(host, 3, parent),
      title_(placeControl<QLabel>(this, 4, 10, 276, 11)),
      labels_{placeControl<QLabel>(this, 6, 49, 91, 11), placeControl<QLabel>(this, 6, 64, 91, 11),
              placeControl<QLabel>(this, 6, 78, 91, 25)},
      colons_{placeControl<QLabel>(this, 94, 49, 8, 11, QStringLiteral(":")),
              placeControl<QLabel>(this, 94, 64, 8, 11, QStringLiteral(":")),
              placeControl<QLabel>(this, 94, 78, 8, 11, QStringLiteral(":"))},
      // The drive is a path here, not a letter: its field is as wide as the others.
      driveValue_(placeControl<QLabel>(this, 109, 49, 175, 11)),
      sizeValue_(placeControl<QLabel>(this, 109, 64, 119, 11)),
      estimateValue_(placeControl<QLabel>(this, 109, 78, 119, 11)),
      hint_(placeControl<QLabel>(this, 4, 164, 281, 11)),
      option_(placeControl<QGroupBox>(this, 96, 91, 184, 66)),
      // The option's text starts below the frame's title, and its box is as
      // high as a check box with the page's bold font needs.
      avchdText_(placeControl<QLabel>(this, 100, 107, 174, 34)),
      notNeeded_(placeControl<QCheckBox>(this, 100, 141, 150, 13))
{
    setFocusPolicy(Qt::StrongFocus);
    labels_[2]->setWordWrap(true);
    labels_[2]->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    avchdText_->setWordWrap(true);
    avchdText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The group box is drawn behind the text and the box it frames.
    option_->lower();
    connect(notNeeded_, &QCheckBox::clicked, this, [this] { OnNotNeededClicked(); });
}

bool CWizardPage3::InitPage()
{
    SetupFont();
    SetItemTextFromId(title_, PageText::StartTitle) && SetItemTextFromId(labels_[0], PageText::DriveLabel) &&
        SetItemTextFromId(labels_[1], PageText::SizeLabel) && SetItemTextFromId(labels_[2], PageText::EstimateLabel) &&
        SetItemTextFromId(hint_, PageText::StartHint) && SetItemTextFromId(avchdText_, PageText::AvchdHint) &&
        SetItemTextFromId(notNeeded_, PageText::NotNeeded) && SetItemTextFromId(option_, PageText::OptionGroup);
    for (QWidget* control :
         std::initializer_list<QWidget*>{title_, labels_[0], labels_[1], labels_[2], hint_, colons_[0], colons_[1],
                                         colons_[2], driveValue_, sizeValue_, estimateValue_, notNeeded_, option_})
        fontCache().SetBoldFont(control, pointSize());
    // The option's text is long for its frame: one size smaller keeps it
    // clear of the check box below it.
    fontCache().SetBoldFont(avchdText_, pointSize() - 2);
    notNeeded_->setChecked(false);
    return true;
}

void CWizardPage3::ShowStartInfo(bool show)
{
    for (QWidget* control :
         std::initializer_list<QWidget*>{title_, labels_[0], labels_[1], labels_[2], colons_[0], colons_[1], colons_[2],
                                         driveValue_, sizeValue_, estimateValue_, hint_})
        control->setVisible(show);
}

void CWizardPage3::setDriveText(const QString& drive, const QString& size)
{
    // A long path keeps its start and its file name.
    driveValue_->setText(driveValue_->fontMetrics().elidedText(drive, Qt::ElideMiddle, driveValue_->width()));
    driveValue_->setToolTip(drive);
    sizeValue_->setText(size);
}

void CWizardPage3::setEstimates(const QString& single, const QString& doubled)
{
    estimateText_ = single;
    doubleEstimateText_ = doubled;
    OnNotNeededClicked();
}

bool CWizardPage3::avchdNotNeeded() const { return notNeeded_->isChecked(); }

void CWizardPage3::OnNotNeededClicked()
{
    estimateValue_->setText(notNeeded_->isChecked() ? estimateText_ : doubleEstimateText_);
}

void CWizardPage3::focusInEvent(QFocusEvent*)
{
    if (QWidget* dialog = host().dialogWidget()) dialog->setFocus();
}
