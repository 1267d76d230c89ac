#include "aboutdlg.h"

#include "dialogunits.h"
#include "errorpart.h"
#include "programpictures.h"
#include "qtmessageboxes.h"
#include "wizardpage.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {
constexpr int kStrRelatedModules = 10102;
constexpr int kStrClose = 10118;

// Pads on the right only; text already longer than the width is kept whole, not cut.
QString padded(const QString& text, int width) { return text.leftJustified(width, QLatin1Char(' ')); }
}  // namespace

QString aboutVersionLines(bool operatorMode, const ProgramVersion& version, const QString& directXText)
{
    // A version without a description counts as missing, and the first line then ends after its
    // padded label. "Larkspan:" has 9 characters and gets 10 spaces, "Larkspan OP:" has 12 and
    // gets 7, so the version starts at the same column in either mode.
    const bool haveVersion = version.fileVersion[0] != '\0' && version.fileDescription[0] != '\0';
    const QString versionText =
        haveVersion ? QStringLiteral("Ver ") + QString::fromUtf8(version.fileVersion) : QString();
    const QString label = operatorMode ? QStringLiteral("Larkspan OP:") : QStringLiteral("Larkspan:");
    return padded(label, 19) + versionText + QStringLiteral("\r\n") + padded(QStringLiteral("Direct X:"), 19) +
           directXText;
}

QString aboutModuleList(const std::vector<ModuleVersion>& modules)
{
    QStringList lines;
    for (const ModuleVersion& module : modules) {
        // The colon counts towards the 21 columns: a 12-character name is followed by it and 8
        // spaces.
        lines.append(padded(QString::fromStdString(module.name) + QLatin1Char(':'), 21) +
                     QString::fromStdString(module.version));
    }
    return lines.join(QStringLiteral("\r\n"));
}

CAboutDlg::CAboutDlg(WizardHost& host, const QString& directXText, int operatorMode, QWidget* parent)
    : CBaseDialog(host.texts(), parent),
      host_(host),
      directXText_(directXText),
      operatorMode_(operatorMode),
      picture_(new QLabel(this)),
      versionEdit_(new QPlainTextEdit(this)),
      moduleLabel_(new QLabel(this)),
      moduleEdit_(new QPlainTextEdit(this)),
      legalNotice_(new QLabel(this)),
      closeButton_(new QPushButton(this))
{
    const DialogUnits& du = kUnitsFont8;
    setWindowTitle(QStringLiteral("Larkspan"));
    setFixedSize(du.size(272, 210));
    picture_->setGeometry(du.rect(0, 0, 23, 22));
    // Two lines of the fixed-pitch font, the DirectX line too, need a little
    // more height than the template's: the box takes it from the gap above
    // the module label, and keeps a small margin inside its frame.
    versionEdit_->setGeometry(du.rect(9, 33, 253, 31));
    versionEdit_->document()->setDocumentMargin(2);
    versionEdit_->setReadOnly(true);
    versionEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    moduleLabel_->setGeometry(du.rect(15, 68, 242, 13));
    moduleEdit_->setGeometry(du.rect(11, 83, 247, 72));
    moduleEdit_->setReadOnly(true);
    moduleEdit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    line->setGeometry(du.rect(9, 160, 252, 1).adjusted(0, 0, 0, 1));
    legalNotice_->setGeometry(du.rect(7, 168, 256, 13));
    legalNotice_->setAlignment(Qt::AlignCenter);
    closeButton_->setGeometry(du.rect(107, 187, 53, 18));
    closeButton_->setDefault(true);  // Enter away from the texts closes the box
    connect(closeButton_, &QPushButton::clicked, this, [this] { accept(); });
}

bool CAboutDlg::OnInitDialog()
{
    SetupFont();
    // The chain stops at the first missing text, and the return below then leaves the version
    // lines, module list and picture unfilled.
    const bool textsPresent = SetItemTextFromId(moduleLabel_, kStrRelatedModules) &&
                              SetItemTextFromId(closeButton_, kStrClose) && SetItemTextFromId(nullptr, kStrFaceName);
    if (!textsPresent) {
        return false;
    }
    ShowVersionLines();
    ShowModuleList();
    // The columns are aligned with spaces, so both edits need this fixed-pitch face; they show it
    // one point below the dialog's size.
    fontCache().setFaceName(QStringLiteral("ＭＳ ゴシック"));
    fontCache().SetNormalFont(versionEdit_, pointSize() - 1);
    fontCache().SetNormalFont(moduleEdit_, pointSize() - 1);
    showProgramPicture(picture_);
    return true;
}

void CAboutDlg::ShowVersionLines()
{
    const ProgramVersion version = programVersion();
    versionEdit_->setPlainText(displayText(aboutVersionLines(operatorMode_ != 0, version, directXText_)));
    legalNotice_->setText(QString::fromUtf8(version.legalCopyright));
}

void CAboutDlg::ShowModuleList()
{
    std::vector<ModuleVersion> modules;
    // A failed version query is logged and leaves the list empty, so the box can still open.
    try {
        modules = host_.controller().moduleVersions();
    } catch (const LkIOException& error) {
        host_.WriteErrorLog(PART_VERSION_LIST, error);
        modules.clear();
    }
    // The member keeps the text with its "\r\n" breaks, while the edit gets what displayText makes
    // of it.
    moduleText_ = aboutModuleList(modules);
    moduleEdit_->setPlainText(displayText(moduleText_));
}

void CAboutDlg::keyPressEvent(QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter pressed inside either edit is consumed here, so it never reaches the base dialog,
    // where it could trigger the default Close button.
    if (enter && (focusWidget() == versionEdit_ || focusWidget() == moduleEdit_)) {
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_F1) {
        host_.ShowHelp(kHelpDefaultTopic);
        event->accept();
        return;
    }
    CBaseDialog::keyPressEvent(event);
}
