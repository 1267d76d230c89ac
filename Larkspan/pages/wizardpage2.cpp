/*
 * Lists the drives to choose from and keeps the Next button in step with the list. OnBackInto()
 * and the Refresh button both lead to OnRefresh(), which rebuilds the list through
 * EnumerateDrives() and enables Next only when it has rows. Each row carries its drive name as
 * hidden data, which selectedDrive() reads back. The event filter decides what the keyboard does
 * on the list and on Refresh.
 */
#include "wizardpage2.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTreeWidget>

#include "colorcontrols.h"
#include "lkspcommon/lkexception.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "sizetext.h"

namespace {
// Holds entry.drive beside the visible label, so the label can be worded freely without changing
// what selectedDrive() returns.
constexpr int kDriveRole = Qt::UserRole;
constexpr int kDriveColumnWidth = 220;
constexpr int kMaxInfoLength = 255;
}  // namespace

CWizardPage2::CWizardPage2(WizardHost& host, DriveSource drives, QWidget* parent)
    : CWizardPage(host, 2, parent),
      drives_(std::move(drives)),
      measure_(MeasureDrive),
      title_(placeControl<QLabel>(this, 4, 10, 291, 16)),
      listLabel_(placeControl<QLabel>(this, 4, 29, 157, 10)),
      driveList_(placeControl<QTreeWidget>(this, 5, 42, 290, 92)),
      noDrive_(placeControl<CColorStatic>(this, 4, 144, 231, 29)),
      refresh_(placeControl<QPushButton>(this, 239, 144, 57, 16))
{
    driveList_->setRootIsDecorated(false);
    driveList_->setSelectionMode(QAbstractItemView::SingleSelection);
    driveList_->setSelectionBehavior(QAbstractItemView::SelectRows);
    driveList_->setUniformRowHeights(true);
    driveList_->setTextElideMode(Qt::ElideMiddle);
    noDrive_->setWordWrap(true);
    noDrive_->hide();
    connect(refresh_, &QPushButton::clicked, this, [this] { OnRefresh(); });
    // Only these two controls are watched; eventFilter() tells them apart by pointer.
    for (QWidget* control : {static_cast<QWidget*>(driveList_), static_cast<QWidget*>(refresh_)})
        control->installEventFilter(this);
}

QLabel* CWizardPage2::noDriveText() { return noDrive_; }

bool CWizardPage2::InitPage()
{
    SetupFont();
    // The chain stops at the first text that fails to load and the page goes on, whereas a missing
    // column title below makes InitPage() fail.
    SetItemTextFromId(refresh_, PageText::Refresh) && SetItemTextFromId(title_, PageText::SelectDriveTitle) &&
        SetItemTextFromId(listLabel_, PageText::DriveListLabel) && SetItemTextFromId(noDrive_, PageText::NoDrive);
    QString driveColumn, infoColumn;
    if (!texts().LoadResString(PageText::DriveColumn, driveColumn) ||
        !texts().LoadResString(PageText::InfoColumn, infoColumn))
        return false;
    driveList_->setHeaderLabels({driveColumn, infoColumn});
    driveList_->header()->resizeSection(0, kDriveColumnWidth);
    for (QWidget* control : {static_cast<QWidget*>(title_), static_cast<QWidget*>(listLabel_),
                             static_cast<QWidget*>(noDrive_), static_cast<QWidget*>(refresh_)})
        fontCache().SetBoldFont(control, pointSize());
    noDrive_->setTextColor(kColorRed);
    driveList_->clear();
    return true;
}

QWidget* CWizardPage2::tabTargetFromCancel() { return driveList_; }

// Fills the list anew, measuring each drive as its row is added, and returns the number of rows.
// Drives that cannot be measured keep their row, with the reason in place of the size.
int CWizardPage2::EnumerateDrives()
{
    noDrive_->hide();
    driveList_->clear();
    bool preselectFound = false;
    const QIcon icon = style()->standardIcon(QStyle::SP_DriveHDIcon);
    for (const DriveEntry& entry : drives_.list(hddMode_)) {
        auto* item = new QTreeWidgetItem(driveList_, {QString::fromStdString(entry.label)});
        item->setIcon(0, icon);
        item->setToolTip(0, item->text(0));
        item->setData(0, kDriveRole, QString::fromStdString(entry.drive));
        const int row = driveList_->indexOfTopLevelItem(item);
        const bool ready = SetDriveInfo(row, entry.drive);
        // The first preselectable drive that is ready wins; later ones do not replace it.
        if (entry.preselectable && ready && !preselectFound) {
            preselectRow_ = row;
            preselectFound = true;
        }
    }
    FitColumns();
    const int count = driveList_->topLevelItemCount();
    if (count > 0) {
        // When no drive qualified, preselectRow_ still has its earlier value, which may lie past a
        // list that has become shorter. With 3 kept and two drives listed, row 1 is selected.
        QTreeWidgetItem* item = driveList_->topLevelItem(std::min(preselectRow_, count - 1));
        driveList_->setCurrentItem(item);
        item->setSelected(true);
    } else {
        noDrive_->show();
    }
    driveList_->setFocus();
    return count;
}

void CWizardPage2::FitColumns()
{
    // The information column is as wide as its texts; the drive column takes
    // the rest of the list, at least its usual width, so that a drive's
    // whole name shows. A name longer still loses its middle, not its end.
    QHeaderView* header = driveList_->header();
    // The cast is needed because QTreeView makes sizeHintForColumn() protected, while the base
    // class has it public.
    const int info =
        std::max(static_cast<QAbstractItemView*>(driveList_)->sizeHintForColumn(1), header->sectionSizeHint(1));
    // Room for the vertical scroll bar is set aside even when none shows, so its appearance does
    // not push the columns out of view.
    const int room = driveList_->maximumViewportSize().width() -
                     driveList_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, driveList_);
    // With room 500 and info 90 the columns become 410 and 90. With room 280 the first stays at
    // 220 and the second at 90, so the list scrolls sideways. The second line reads back the width
    // just set, so the order matters.
    header->resizeSection(0, std::max(kDriveColumnWidth, room - info));
    header->resizeSection(1, std::max(info, room - header->sectionSize(0)));
}

// Writes the size or the error text into column 1. The row must already exist, and the result
// tells EnumerateDrives() whether the drive may be preselected.
bool CWizardPage2::SetDriveInfo(int row, const std::string& drive)
{
    QTreeWidgetItem* item = driveList_->topLevelItem(row);
    const DriveCapacity capacity = measure_(drive);
    QString info;
    if (capacity.ok()) {
        info = QString::fromStdString(FormatSize(capacity.bytes));
    } else if (capacity.errorCode == LkError::NotReady) {
        if (!texts().LoadResString(PageText::DriveNotReady, info)) info = QStringLiteral("Drive Not Ready");
    } else {
        info = QString::fromStdString(capacity.errorText);
    }
    item->setText(1, info.left(kMaxInfoLength));
    return capacity.ok();
}

std::optional<std::string> CWizardPage2::selectedDrive() const
{
    const QList<QTreeWidgetItem*> selected = driveList_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    return selected.front()->data(0, kDriveRole).toString().toStdString();
}

uint64_t CWizardPage2::GetDriveCapacity(const std::string& drive) const
{
    // Measures afresh instead of reading the list, so the answer may differ from the size shown. A
    // failed measurement gives 0.
    const DriveCapacity capacity = measure_(drive);
    return capacity.ok() ? capacity.bytes : 0;
}

void CWizardPage2::OnBackInto()
{
    // The mode has to be read before the refresh, as EnumerateDrives() passes hddMode_ to the
    // drive source.
    hddMode_ = host().settings().hddMode != 0;
    OnRefresh();
}

void CWizardPage2::OnRefresh()
{
    runLogged(host(), PART_PAGE_HANDLER, [this] {
        const int count = EnumerateDrives();
        if (QPushButton* next = host().nextButton()) next->setEnabled(count > 0);
    });
}

// Returning true ends the key's handling here; returning false lets the control treat it as usual.
bool CWizardPage2::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return CWizardPage::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    const bool onList = watched == driveList_;
    const bool onRefresh = watched == refresh_;
    switch (key) {
    // Escape is swallowed on both controls and does not travel on to the dialog.
    case Qt::Key_Escape: return true;
    case Qt::Key_Tab:
        // Tab on Refresh goes to the Back button; on the list it follows the normal tab order.
        if (onRefresh) {
            if (QPushButton* back = host().backButton()) back->setFocus();
            return true;
        }
        return false;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (onList) {
            // Enter on the list acts as Next, but is used up without effect while Next is
            // disabled.
            if (QPushButton* next = host().nextButton(); next && next->isEnabled()) next->click();
            return true;
        }
        if (onRefresh) {
            OnRefresh();
            return true;
        }
        return false;
    // The list needs these keys to move its selection, so they must come before the default
    // branch, which would swallow them.
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_End:
    case Qt::Key_Home:
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: return false;
    default:
        // Other keys, Space among them, refresh when Refresh has the focus. The key is used up so
        // that the button does not click a second time.
        if (onRefresh) {
            OnRefresh();
            return true;
        }
        // On the list the remaining keys are dropped, so typing letters does not jump to a
        // matching row.
        return onList;
    }
}
