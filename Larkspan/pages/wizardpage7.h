// Page 7: the outcome, the offer to open the destination folder, and a hint
// with a Help button when camcorder or 3D files were saved.
#pragma once

#include <string>
#include <vector>

#include "wizardpage.h"

class QCheckBox;
class QLabel;
class QPushButton;

// What the result page reports.
enum ResultKind : int {
    RESULT_NONE = 0,
    RESULT_COMPLETED = 1,
    RESULT_STOPPED = 2,
    RESULT_SAVE_FAILED = 3,
    RESULT_SAVE_PARTIAL = 4,
    RESULT_SAVE_CANCELLED = 5,
    // Saved, but the camcorder recordings could not be put into a folder that
    // players recognise: the rebuild took none of them.
    RESULT_STREAMS_NOT_PLACED = 6,
    // Saved, but among the files are finds the rescue could not vouch for
    // (a deleted file taken as consecutive clusters that no plug-in could
    // follow to its end): not every file came back whole.
    RESULT_SAVED_UNCERTAIN = 7,
    // Saved, but the rescue was cancelled or ended by an error before it had
    // listed every find: some files were not rescued.
    RESULT_RESCUE_CUT_SHORT = 8,
};

class CWizardPage7 : public CWizardPage {
    Q_OBJECT
public:
    CWizardPage7(WizardHost& host, QWidget* parent);
    bool InitPage() override;
    QWidget* tabTargetFromCancel() override;

    // Writes the page for the outcome and closes the card.
    void ShowResult(int resultKind, int savedCount, int openFolder, int hint);
    // After ShowResult: adds to the outcome that the card still holds its
    // copy of `count` of the saved files (operator mode); nothing for 0.
    void ShowCardCopiesKept(int count);
    // Names the camcorder streams left out of the camcorder folder, where
    // they were saved, on the result text (none: nothing is named).
    void ShowStreamsLeftOut(const std::vector<std::string>& paths);
    bool openFolderTicked() const;

    QLabel* resultText() { return result_; }
    QCheckBox* openFolderBox() { return openFolder_; }
    QLabel* hintText() { return hint_; }
    QPushButton* helpButton() { return help_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* result_;
    QCheckBox* openFolder_;
    QLabel* hint_;
    QPushButton* help_;
};
