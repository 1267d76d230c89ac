// Page 6: where the ticked files go (Save Path, chosen with a folder dialog,
// and the name of a folder to make under it), and the progress of saving.
#pragma once

#include <QString>

#include <functional>

#include "wizardpage.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class CColorStatic;

class CWizardPage6 : public CWizardPage {
    Q_OBJECT
public:
    // Asks the user for an existing local folder, opening at `start`; its
    // full path, or "".
    using FolderPicker = std::function<QString(QWidget* owner, const QString& title, const QString& start)>;

    CWizardPage6(WizardHost& host, QWidget* parent);
    bool InitPage() override;
    QWidget* tabTargetFromCancel() override;

    void setFolderPicker(FolderPicker picker) { picker_ = std::move(picker); }

    // Entering from page 5: the fields from the settings, progress hidden.
    void Prepare(const QString& savePath, const QString& saveFolder);
    QString savePathText() const;
    QString saveFolderText() const;

    // The saving step: shows the bar and the lines, Browse disabled.
    void BeginSave(int total);
    // Bar position, and the count line when the count changed.
    void ShowSaveProgress(int done, int percent);

    void OnBrowse();

    QLineEdit* savePathEdit() { return savePath_; }
    QLineEdit* saveFolderEdit() { return saveFolder_; }
    QPushButton* browseButton() { return browse_; }
    QProgressBar* progressBar() { return progress_; }
    QLabel* countLine() { return count_; }
    QLabel* warningLine();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* title_;
    QLabel* locationLabel_;
    QLineEdit* savePath_;
    QPushButton* browse_;
    QLabel* folderLabel_;
    QLineEdit* saveFolder_;
    CColorStatic* warning_;
    QProgressBar* progress_;
    QLabel* count_;
    FolderPicker picker_;
    QString browseTitle_;
    QString savedLabel_;
    QString browsedPath_;
    int saveTotal_ = 0;
    int lastSavedShown_ = 0;
};
