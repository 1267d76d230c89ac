// Page 5: the found files, as thumbnails or as a table, each with a check
// box; renaming a row sets the name its file is saved under; the selected
// row can be previewed.
#pragma once

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lksprestore/archivefileinfo.h"
#include "filenames.h"
#include "foundfilepreview.h"
#include "thumbnails.h"
#include "wizardpage.h"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class CColorStatic;
class CToolTipListCtrl;

// One row of the list.
struct FILE_ROW_INFO {
    uint32_t index = 0;    // the found file's index in the controller's list
    uint32_t ticked = 0;   // 1: to be saved
    uint32_t special = 0;  // 1: a find a plug-in rebuilt (found state 4)
    uint64_t size = 0;
    uint32_t kind = KIND_OTHER;
};

class CWizardPage5 : public CWizardPage {
    Q_OBJECT
public:
    CWizardPage5(WizardHost& host, QWidget* parent, FoundFilePreview::ViewerFactory viewers = {});
    ~CWizardPage5() override;
    bool InitPage() override;

    void PreviewModeChanged(bool undocked) override { SetPreviewMode(undocked ? 1 : 0); }
    void ListModeChanged(bool reportView) override { SetListMode(reportView ? 1 : 0); }
    void DialogMoved() override;
    // Back from page 6: the View menu's modes again.
    void OnBackInto() override;
    void SetPreviewWindowEnabled(bool enabled) override;
    void ReleaseFileList() override;

    // The settings the page follows: operator mode adds the reliability
    // column; display mode 0 turns thumbnails, icons and the preview off.
    void setModes(bool operatorMode, bool displayMode);
    bool displayMode() const { return displayMode_; }

    // The rescue run: the first entry clears the list and stops its drawing;
    // rows are then added one by one; the end draws and counts again. With
    // `streamsNumbered` (the camcorder folder is rebuilt) every camcorder
    // stream is listed under a clip number.
    void BeginRows(bool streamsNumbered);
    FileKind AddFileRow(const ARCHIVE_FILE_INFO& info, const std::string& imagePath, unsigned index, int row);
    void EndRows(int listMode);

    void UpdateSelection();
    void SetListMode(int mode);
    void SetPreviewMode(int mode);
    void ApplyPreviewMode();
    void HidePreview();
    // Forgets the previewed file and wipes its copy.
    void ClearPreview();

    // Ticked rows by their check boxes (what the user sees now).
    int tickedCount() const;
    uint64_t tickedTotal() const;
    // Fixes the choice: the rows whose `ticked` is 1, and their found files.
    void ChooseTickedRows();
    const std::vector<int>& chosenRows() const { return chosenRows_; }
    const std::vector<int>& chosenFiles() const { return chosenFiles_; }
    // The row's current text: the name its file is saved under.
    QString rowName(int row) const;
    const std::vector<FILE_ROW_INFO>& rows() const { return rows_; }
    int thumbnailCount() const { return thumbnailCount_; }
    // Drops the row pictures once the choice is made.
    void ReleaseThumbnails();

    // User actions.
    void OnSelectAll();
    void OnSelectNone();
    void OnRename();
    void OnPreviewButton();
    // End of a label edit: true when `text` is taken as the row's new name.
    bool CheckRename(const QString& text);

    CToolTipListCtrl* fileList() { return fileList_; }
    QCheckBox* selectAllBox() { return selectAll_; }
    QCheckBox* selectNoneBox() { return selectNone_; }
    QLabel* countLine() { return countLine_; }
    QLabel* sizeLine() { return sizeLine_; }
    QPushButton* previewButton() { return previewButton_; }
    FoundFilePreview* preview() { return preview_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Leaving the page hides its preview window too.
    void hideEvent(QHideEvent* event) override;

private:
    void ShowMessage(int id);
    void LayoutList();
    void ShowPreview();
    int selectedRow() const;
    void OnContextMenu(const QPoint& pos);
    void SetAllTicks(bool ticked);

    CColorStatic* title_;
    CToolTipListCtrl* fileList_;
    QCheckBox* selectAll_;
    QCheckBox* selectNone_;
    QPushButton* previewButton_;
    QLabel* countLine_;
    QLabel* sizeLine_;
    QMenu* popupMenu_;
    QString countLabel_, sizeLabel_, stopCaption_, previewCaption_;

    FoundFilePreview::ViewerFactory viewers_;
    std::unique_ptr<FoundFilePreview> preview_;
    std::vector<FILE_ROW_INFO> rows_;
    ListNamer listNamer_;
    std::vector<int> chosenRows_;
    std::vector<int> chosenFiles_;
    TypeIconCache typeIcons_;
    QImage streamPicture_;
    int thumbnailCount_ = 0;
    int listMode_ = 0;
    int previewMode_ = 0;
    bool operatorMode_ = false;
    bool displayMode_ = true;
    bool selectionUpdates_ = false;
};
