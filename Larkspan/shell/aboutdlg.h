// The About box: the program's version, the DirectX line, the legal notice and
// the controller's libraries with their versions.
#pragma once

#include "basedialog.h"
#include "programversion.h"
#include "lkspcontroller/sessioncontroller.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class WizardHost;

// The two lines of edit 1320, joined with "\r\n".
QString aboutVersionLines(bool operatorMode, const ProgramVersion& version, const QString& directXText);
// The module list of edit 1321: "%-21s%s" of "name:" and version, "\r\n" between lines.
QString aboutModuleList(const std::vector<ModuleVersion>& modules);

class CAboutDlg : public CBaseDialog {
    Q_OBJECT
public:
    CAboutDlg(WizardHost& host, const QString& directXText, int operatorMode, QWidget* parent);

    // Fills the box; false when one of its strings is missing, and the
    // program then ends once the box has closed.
    bool OnInitDialog();
    const QString& moduleText() const { return moduleText_; }
    QPlainTextEdit* versionEdit() { return versionEdit_; }
    QPlainTextEdit* moduleEdit() { return moduleEdit_; }
    QLabel* legalNotice() { return legalNotice_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void ShowVersionLines();
    void ShowModuleList();

    WizardHost& host_;
    QString directXText_;
    int operatorMode_;
    QString moduleText_;
    QLabel* picture_;
    QPlainTextEdit* versionEdit_;
    QLabel* moduleLabel_;
    QPlainTextEdit* moduleEdit_;
    QLabel* legalNotice_;
    QPushButton* closeButton_;
};
