/*
 * Asks where the saved files go, then shows how the saving advances. Prepare puts the page in its
 * asking state, with both fields filled and the progress controls hidden; BeginSave switches it to
 * the saving state, after which ShowSaveProgress moves the bar and the count line. InitPage has to
 * succeed before these, because it loads the texts that OnBrowse and ShowSaveProgress use later.
 */
#include "wizardpage6.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <filesystem>

#include "colorcontrols.h"
#include "folderdialog.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "userfolders.h"

namespace {
// The folder dialog with the side bar of the user who started the program.
QString pickUsersFolder(QWidget* owner, const QString& title, const QString& start)
{
    return pickFolder(owner, title, start, invokingUserFolders());
}

// Where the folder dialog opens: the folder in the destination field, or
// its nearest existing parent; the user's home when the field names none.
QString dialogStart(const QString& destination)
{
    namespace fs = std::filesystem;
    // With an error code is_directory does not throw: a folder that cannot be examined counts as
    // missing and the walk goes on to its parent.
    std::error_code error;
    fs::path folder = fs::path(destination.toStdString()).lexically_normal();
    // An empty or relative path never enters the loop and ends at the home folder. With
    // /home/u/new/sub where only /home/u exists, two steps up give /home/u.
    while (folder.is_absolute()) {
        if (fs::is_directory(folder, error)) return QString::fromStdString(folder.string());
        // The root is its own parent, so without this test the loop would not end there.
        if (folder == folder.parent_path()) break;
        folder = folder.parent_path();
    }
    return QString::fromStdString(invokingUserFolders().home.string());
}
}  // namespace

CWizardPage6::CWizardPage6(WizardHost& host, QWidget* parent)
    : CWizardPage(host, 6, parent),
      title_(placeControl<QLabel>(this, 4, 7, 235, 11)),
      locationLabel_(placeControl<QLabel>(this, 4, 31, 227, 11)),
      savePath_(placeControl<QLineEdit>(this, 4, 46, 226, 14)),
      browse_(placeControl<QPushButton>(this, 239, 45, 57, 16)),
      folderLabel_(placeControl<QLabel>(this, 4, 71, 274, 11)),
      saveFolder_(placeControl<QLineEdit>(this, 4, 84, 226, 14)),
      warning_(placeControl<CColorStatic>(this, 0, 115, 300, 15)),
      progress_(placeControl<QProgressBar>(this, 5, 139, 290, 14)),
      count_(placeControl<QLabel>(this, 123, 162, 172, 11)),
      picker_(pickUsersFolder)
{
    // The user changes the path through Browse, not by typing; the folder name below stays
    // editable.
    savePath_->setReadOnly(true);
    warning_->setAlignment(Qt::AlignCenter);
    count_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    connect(browse_, &QPushButton::clicked, this, Guarded([this] { OnBrowse(); }));
    // The filter sees the keys of these three controls before they do, which eventFilter relies on
    // for Tab, Enter and Escape.
    for (QWidget* control :
         {static_cast<QWidget*>(savePath_), static_cast<QWidget*>(saveFolder_), static_cast<QWidget*>(browse_)})
        control->installEventFilter(this);
}

QLabel* CWizardPage6::warningLine() { return warning_; }

bool CWizardPage6::InitPage()
{
    SetupFont();
    // The chain stops at the first text that cannot be loaded; the page then reports failure, with
    // colour, fonts and hiding not yet done.
    if (!SetItemTextFromId(browse_, PageText::Browse) || !SetItemTextFromId(title_, PageText::SavingTitle) ||
        !SetItemTextFromId(locationLabel_, PageText::ChooseLocation) ||
        !texts().LoadResString(PageText::ChooseLocation, browseTitle_) ||
        !SetItemTextFromId(folderLabel_, PageText::FolderNameLabel) ||
        !SetItemTextFromId(warning_, PageText::KeepCardIn) || !SetItemTextFromId(count_, PageText::SavedLabel) ||
        !texts().LoadResString(PageText::SavedLabel, savedLabel_))
        return false;
    warning_->setTextColor(kColorRed);
    for (QWidget* control :
         {static_cast<QWidget*>(warning_), static_cast<QWidget*>(browse_), static_cast<QWidget*>(title_),
          static_cast<QWidget*>(locationLabel_), static_cast<QWidget*>(folderLabel_), static_cast<QWidget*>(count_)})
        fontCache().SetBoldFont(control, pointSize());
    progress_->hide();
    warning_->hide();
    return true;
}

QWidget* CWizardPage6::tabTargetFromCancel() { return browse_; }

void CWizardPage6::Prepare(const QString& savePath, const QString& saveFolder)
{
    progress_->hide();
    count_->hide();
    warning_->hide();
    browse_->setEnabled(true);
    savePath_->setText(savePath);
    saveFolder_->setText(saveFolder);
}

QString CWizardPage6::savePathText() const { return savePath_->text(); }

QString CWizardPage6::saveFolderText() const { return saveFolder_->text(); }

void CWizardPage6::BeginSave(int total)
{
    progress_->setRange(0, 100);
    progress_->setValue(0);
    saveTotal_ = total;
    // Matches the cleared count line: a report of 0 files leaves it empty, and the first text
    // appears when the count moves, such as "1 / 12" after the label.
    lastSavedShown_ = 0;
    count_->clear();
    browse_->setEnabled(false);
    progress_->show();
    count_->show();
    warning_->show();
}

void CWizardPage6::ShowSaveProgress(int done, int percent)
{
    progress_->setValue(percent);
    // The bar follows every call, but the text is rewritten only for a new count, so many reports
    // within one large file do not touch the label.
    if (done != lastSavedShown_) {
        count_->setText(QStringLiteral("%1 : %2 / %3").arg(savedLabel_).arg(done).arg(saveTotal_));
        lastSavedShown_ = done;
    }
}

void CWizardPage6::OnBrowse()
{
    const QString path = picker_(this, browseTitle_, dialogStart(savePath_->text()));
    browsedPath_ = path;
    // An empty result means no folder was chosen, and the field keeps its earlier path.
    if (!path.isEmpty()) savePath_->setText(path);
}

bool CWizardPage6::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return CWizardPage::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // Returning true swallows the key, so Escape here does not reach the dialog around the page.
    if (key == Qt::Key_Escape) return true;
    if (key == Qt::Key_Tab && watched == saveFolder_) {
        if (QPushButton* back = host().backButton()) back->setFocus();
        return true;
    }
    // Enter opens the folder dialog on Browse and does nothing in the two fields. Guarded only
    // wraps the handler, hence the second pair of brackets that runs it.
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        if (watched == browse_) Guarded([this] { OnBrowse(); })();
        return true;
    }
    return false;
}
