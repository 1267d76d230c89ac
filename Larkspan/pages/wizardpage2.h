// Page 2: the drives that can be rescued. Each row keeps its drive (the path
// the rescue opens) in its data; the row's text is only for the user.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drivesource.h"
#include "wizardpage.h"

class QLabel;
class QPushButton;
class QTreeWidget;
class CColorStatic;

class CWizardPage2 : public CWizardPage {
    Q_OBJECT
public:
    using Measure = std::function<DriveCapacity(const std::string& drive)>;

    CWizardPage2(WizardHost& host, DriveSource drives, QWidget* parent);
    bool InitPage() override;
    QWidget* tabTargetFromCancel() override;
    // Back from page 3 lists the drives again.
    void OnBackInto() override;

    // Replaces how the capacity of a drive is read (tests).
    void setMeasure(Measure measure) { measure_ = std::move(measure); }
    void setDriveSource(DriveSource drives) { drives_ = std::move(drives); }
    void setHddMode(bool on) { hddMode_ = on; }

    // Refills the list; the number of rows.
    int EnumerateDrives();
    // The drive of the selected row; nothing when no row is selected.
    std::optional<std::string> selectedDrive() const;
    // The capacity of `drive` in bytes; 0 when it cannot be read.
    uint64_t GetDriveCapacity(const std::string& drive) const;

    QTreeWidget* driveList() { return driveList_; }
    QLabel* noDriveText();
    QPushButton* refreshButton() { return refresh_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Writes the row's size text (or why it has none); true when it was read.
    bool SetDriveInfo(int row, const std::string& drive);
    // Widens the drive column to the room the list has.
    void FitColumns();
    void OnRefresh();

    DriveSource drives_;
    Measure measure_;
    QLabel* title_;
    QLabel* listLabel_;
    QTreeWidget* driveList_;
    CColorStatic* noDrive_;
    QPushButton* refresh_;
    int preselectRow_ = 0;
    bool hddMode_ = false;
};
