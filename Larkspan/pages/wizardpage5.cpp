/*
 * Lists the found files with tick boxes, turns the ticks into the files to rescue, and hands the
 * selected row to the preview. A list is filled by BeginRows, one AddFileRow per file, then
 * EndRows; rows_ runs parallel to the list, so one row number serves both. UpdateSelection copies
 * the ticks into rows_, where ChooseTickedRows reads them. selectionUpdates_ mutes the recount
 * while many rows change. preview_ exists only after InitPage has got as far as creating it, so
 * the methods that use it later test it first.
 */
#include "wizardpage5.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTreeView>

#include <algorithm>

#include "colorcontrols.h"
#include "iconnames.h"
#include "pagecontrols.h"
#include "pagestrings.h"
#include "programpictures.h"
#include "sizetext.h"
#include "tooltiplistctrl.h"

namespace {
constexpr int kNameColumnWidth = 180;
constexpr int kSizeColumnWidth = 90;
constexpr int kReliabilityColumnWidth = 80;
// Pixel places the page gives its list and Preview button.
constexpr QRect kListRect{2, 30, 388, 228};
// The list starts at x 2, so this width ends it at 590, short of the button at 612. Docked, it
// ends at 390, short of the button at 424.
constexpr int kFloatingListWidth = 588;
constexpr QRect kPreviewButtonRect{424, 245, 150, 30};
// With the preview in a window of its own the list is wider, and the Preview
// button goes right of it, in the room the docked preview leaves.
constexpr QRect kFloatingPreviewButtonRect{612, 245, 150, 30};
// Four cells a row beside the list's scroll bar, each with room for a
// thumbnail and two lines of its name.
constexpr QSize kIconGrid{92, 92};

// The box a row's name is edited in. The characters a file name may not
// hold are swallowed as they are typed. The Enter that ends the edit stays
// here: it must not reach the list, where Enter previews the row.
class RenameEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // One key event can carry several characters, and a single forbidden one drops the whole
        // event. UCS-4 is used so that a character outside the basic plane is tested as one value,
        // not as two surrogates.
        const QString typed = event->text();
        const QList<uint> characters = typed.toUcs4();
        if (std::any_of(characters.begin(), characters.end(), [](uint c) { return IsSwallowedRenameCharacter(c); })) {
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
        // QLineEdit can leave Enter unaccepted after handling it, and Qt passes an unaccepted key
        // on to the parent widget.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
    }
};

// Takes an edited row name only when the page accepts it; a refused name
// leaves the old text in place.
// In the icon view it also draws each cell's name across the whole cell
// (see iconnames.h).
class RenameDelegate : public QStyledItemDelegate {
public:
    // A default QSize is invalid, and that marks the delegate of the report view: sizeHint and
    // paint then fall back to the standard behaviour.
    RenameDelegate(CWizardPage5& page, QObject* parent, QSize iconCell = QSize())
        : QStyledItemDelegate(parent), page_(page), iconCell_(iconCell)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return iconCell_.isValid() ? iconCell_ : QStyledItemDelegate::sizeHint(option, index);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        if (!iconCell_.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        // The name is taken out of the option before the style draws, so the style paints only the
        // background, check box and picture. Otherwise the name would appear twice, once in the
        // style's own shortened form.
        const QString name = cell.text;
        cell.text.clear();
        cell.features &= ~QStyleOptionViewItem::HasDisplay;
        // The check box and the picture in the cell's top band, the name
        // below them.
        const QRect whole = cell.rect;
        const int top = CellNameTop(whole, cell.decorationSize);
        // The bottom of a QRect is part of it, so a name starting at y 60 leaves the upper band
        // ending at 59.
        cell.rect.setBottom(top - 1);
        QStyle* style = cell.widget ? cell.widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, cell.widget);
        // PaintCellName gets the full cell again, not the band cut down for the style.
        cell.rect = whole;
        PaintCellName(painter, cell, name, top);
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* editor = new RenameEdit(parent);
        editor->setFrame(false);
        return editor;
    }

    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override
    {
        // A message box takes the focus from the editor, which would commit
        // the same text again while the first refusal is still shown.
        if (busy_) return;
        // The flag is mutable because Qt declares setModelData const. It is cleared only after
        // runLogged returns, so it covers the whole time a refusal message is open.
        busy_ = true;
        runLogged(page_.host(), PART_PAGE_HANDLER, [&] {
            const QString text = editor->property("text").toString();
            // Writing the name changes the item, so itemChanged fires and the ticks are recounted
            // as well. A refused name never reaches the model.
            if (page_.CheckRename(text)) model->setData(index, text, Qt::EditRole);
        });
        busy_ = false;
    }

private:
    CWizardPage5& page_;
    const QSize iconCell_;
    mutable bool busy_ = false;
};
}  // namespace

CWizardPage5::CWizardPage5(WizardHost& host, QWidget* parent, FoundFilePreview::ViewerFactory viewers)
    : CWizardPage(host, 5, parent),
      title_(placeControl<CColorStatic>(this, 3, 2, 292, 10)),
      fileList_(new CToolTipListCtrl(this)),
      // The two boxes are as high as a check box with their bold font needs.
      selectAll_(placeControl<QCheckBox>(this, 3, 127, 99, 12)),
      selectNone_(placeControl<QCheckBox>(this, 3, 139, 99, 12)),
      previewButton_(new QPushButton(this)),
      // The two lines sit below the Preview button, which the page moves
      // into their band.
      countLine_(placeControl<QLabel>(this, 122, 152, 170, 10)),
      sizeLine_(placeControl<QLabel>(this, 122, 140, 170, 10)),
      popupMenu_(new QMenu(this)),
      viewers_(std::move(viewers))
{
    fileList_->setGeometry(kListRect);
    previewButton_->setGeometry(kPreviewButtonRect);
    countLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    sizeLine_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    fileList_->setCheckBoxes(true);
    fileList_->iconView()->setIconSize(QSize(kThumbnailWidth, kThumbnailHeight));
    ShowWholeNames(fileList_->iconView(), kIconGrid);
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(fileList_->iconView()),
                                    static_cast<QAbstractItemView*>(fileList_->reportView())}) {
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setSelectionBehavior(QAbstractItemView::SelectRows);
        // No key or click opens the editor by itself; editing starts only from the edit() call in
        // OnRename.
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Each view gets its own delegate, which it owns as parent. Only the icon view's delegate
        // has a valid cell size and so draws names itself.
        view->setItemDelegate(new RenameDelegate(*this, view, view == fileList_->iconView() ? kIconGrid : QSize()));
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        view->installEventFilter(this);
        connect(view, &QWidget::customContextMenuRequested, this,
                [this](const QPoint& pos) { Guarded([&] { OnContextMenu(pos); })(); });
        connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
            Guarded([&] {
                // The row under the pointer must also be the selected one, because ShowPreview
                // takes its row from the selection and not from this index.
                if (index.isValid() && index.row() == selectedRow()) ShowPreview();
            })();
        });
    }
    // itemChanged fires for a change of text, icon or tool tip as well as of a tick, which is why
    // filling the list and ticking in bulk switch selectionUpdates_ off.
    connect(fileList_->model(), &QStandardItemModel::itemChanged, this, Guarded([this] {
                if (selectionUpdates_) UpdateSelection();
            }));
    // The boxes are connected through clicked, not toggled: UpdateSelection calls setChecked on
    // them, and toggled would then start the handlers again.
    connect(selectAll_, &QCheckBox::clicked, this, Guarded([this] { OnSelectAll(); }));
    connect(selectNone_, &QCheckBox::clicked, this, Guarded([this] { OnSelectNone(); }));
    connect(previewButton_, &QPushButton::clicked, this, Guarded([this] { OnPreviewButton(); }));
    for (QWidget* control :
         {static_cast<QWidget*>(selectAll_), static_cast<QWidget*>(selectNone_), static_cast<QWidget*>(previewButton_)})
        control->installEventFilter(this);
}

CWizardPage5::~CWizardPage5() = default;

bool CWizardPage5::InitPage()
{
    SetupFont();
    const WizardSettings& settings = host().settings();
    operatorMode_ = settings.operatorMode != 0;
    displayMode_ = settings.menuDisplayMode != 0;
    QString name, size, reliability;
    // One missing string makes the page fail before any column is added. The reliability heading
    // is asked for only in operator mode, so its absence does no harm otherwise.
    if (!SetItemTextFromId(title_, PageText::TickTitle) ||
        !SetItemTextFromId(previewButton_, PageText::PreviewCaption) ||
        !texts().LoadResString(PageText::PreviewCaption, previewCaption_) ||
        !SetItemTextFromId(selectAll_, PageText::SelectAll) || !SetItemTextFromId(selectNone_, PageText::SelectNone) ||
        !texts().LoadResString(PageText::SelectedCountLabel, countLabel_) ||
        !texts().LoadResString(PageText::SelectedSizeLabel, sizeLabel_) ||
        !texts().LoadResString(PageText::StopCaption, stopCaption_) ||
        !texts().LoadResString(PageText::NameColumn, name) || !texts().LoadResString(PageText::SizeColumn, size) ||
        (operatorMode_ && !texts().LoadResString(PageText::ReliabilityColumn, reliability)))
        return false;
    fileList_->insertColumn(0, name, Qt::AlignLeft, kNameColumnWidth);
    fileList_->insertColumn(1, size, Qt::AlignRight, kSizeColumnWidth);
    if (operatorMode_) fileList_->insertColumn(2, reliability, Qt::AlignRight, kReliabilityColumnWidth);
    fontCache().SetBoldFont(title_, pointSize());
    fontCache().SetBoldFont(previewButton_, pointSize());
    for (QWidget* control : {static_cast<QWidget*>(selectAll_), static_cast<QWidget*>(selectNone_),
                             static_cast<QWidget*>(countLine_), static_cast<QWidget*>(sizeLine_)})
        fontCache().SetBoldFont(control, pointSize() - 1);
    title_->setTextColor(kColorBlue);
    fileList_->setToolTipsEnabled(true);

    QString renameText;
    // A missing text costs only the menu entry; the page still opens, and F2 still renames.
    if (texts().LoadResString(PageText::RenameItem, renameText))
        connect(popupMenu_->addAction(renameText), &QAction::triggered, this, Guarded([this] { OnRename(); }));

    preview_ = std::make_unique<FoundFilePreview>(PreviewServices::fromHost(host()), viewers_);
    preview_->setOperatorMode(operatorMode_);
    preview_->setDisplayMode(displayMode_);
    // The preview reports when it starts or stops playing through this callback, so one button can
    // serve as both Preview and Stop.
    preview_->setButtonCaption([this](bool stop) { previewButton_->setText(stop ? stopCaption_ : previewCaption_); });
    preview_->setLayoutList([this] { LayoutList(); });
    return true;
}

// Before InitPage there is no preview and the modes are only stored. InitPage then replaces both
// with the values from the host's settings.
void CWizardPage5::setModes(bool operatorMode, bool displayMode)
{
    operatorMode_ = operatorMode;
    displayMode_ = displayMode;
    if (preview_) {
        preview_->setOperatorMode(operatorMode);
        preview_->setDisplayMode(displayMode);
    }
}

// Leaves repainting and tick recounts switched off until EndRows, so each call needs a matching
// EndRows or the list stays frozen.
void CWizardPage5::BeginRows(bool streamsNumbered)
{
    fileList_->DeleteAllItems();
    typeIcons_.clear();
    // Fetched once here and shared by the stream rows. Outside display mode it is a null image.
    streamPicture_ = displayMode_ ? programPicture(kPictureStream) : QImage();
    selectionUpdates_ = false;
    fileList_->setUpdatesEnabled(false);
    rows_.clear();
    // A new namer starts each list without anything remembered from the names of the previous one.
    listNamer_ = ListNamer(streamsNumbered);
    thumbnailCount_ = 0;
}

// `index` is the caller's number for the file and comes back in chosenFiles_, while `row` is the
// place in the list. Rows must be added in order from 0: insertItem puts the item at `row`, but
// rows_ is only appended to, and the two would no longer match.
FileKind CWizardPage5::AddFileRow(const ARCHIVE_FILE_INFO& info, const std::string& imagePath, unsigned index, int row)
{
    const std::string_view shortName = info.shortName();
    const std::string_view longName = info.longName();
    const FileKind kind = GetFileKind(shortName);
    // The kind is judged from the short name, but the user sees the long name when there is one.
    const QString name = QString::fromStdString(listNamer_.nameFor(longName.empty() ? shortName : longName));
    const bool special = info.howFound() == FOUND_SPECIAL_FORMAT;
    const QString sizeText = QString::fromStdString(FormatSize(info.size()));

    QImage picture;
    if (displayMode_) {
        if (kind == KIND_IMAGE && !imagePath.empty()) {
            if (thumbnailCount_ < kMaxThumbnails) {
                // A picture that cannot be drawn costs the row its thumbnail
                // only; why is logged like a failed restore for the preview.
                runLogged(host(), PART_PREVIEW,
                          [&] { picture = MakeThumbnail(QString::fromStdString(imagePath), special); });
            }
            // This counts image rows, not finished thumbnails, so a picture that fails also uses
            // up one of the kMaxThumbnails places. Image rows beyond the limit get a type icon.
            ++thumbnailCount_;
        }
        // A stream takes the shared picture. Any other row keeps its thumbnail if one was made,
        // and otherwise gets the icon for its shown name.
        if (kind == KIND_STREAM)
            picture = streamPicture_;
        else if (picture.isNull())
            picture = typeIcons_.pictureFor(name);
    }
    const int at = fileList_->insertItem(row, name, picture.isNull() ? QIcon() : QIcon(QPixmap::fromImage(picture)));
    fileList_->setItemText(at, 1, sizeText);
    // The figure is capped at three digits: 1500 is shown as 999.
    if (operatorMode_)
        fileList_->setItemText(at, 2, QStringLiteral(" %1").arg(std::min<uint32_t>(info.howFound(), 999)));
    fileList_->SetItemToolTipText(at, 0, sizeText);
    if (QStandardItem* item = fileList_->model()->item(at, 0)) item->setEditable(true);
    // Rows start ticked. The resulting itemChanged is muted here, and EndRows does the one count
    // for the whole list.
    fileList_->setChecked(at, true);
    rows_.push_back({index, 1, special ? 1u : 0u, info.size(), static_cast<uint32_t>(kind)});
    return kind;
}

void CWizardPage5::EndRows(int listMode)
{
    fileList_->setUpdatesEnabled(true);
    selectionUpdates_ = true;
    fileList_->currentView()->setFocus();
    // Makes up for the recounts muted since BeginRows, and so must come after the rows are
    // complete.
    UpdateSelection();
    // The other mode is set first so that the last call is a real switch even when the list was
    // already in the wanted mode. A listMode of 1 goes 0 then 1; a listMode of 0 goes 1 then 0.
    SetListMode(listMode == 1 ? 0 : 1);
    SetListMode(listMode);
}

void CWizardPage5::UpdateSelection()
{
    // The shorter of the two lengths, so that neither the list nor rows_ is read past its end.
    const int count = std::min<int>(fileList_->rowCount(), static_cast<int>(rows_.size()));
    // An empty list returns before the box tests below, where 0 ticked of 0 rows would count as
    // both all and none.
    if (count < 1) {
        sizeLine_->setText(QStringLiteral("%1 :%2").arg(sizeLabel_, QStringLiteral("0KB")));
        return;
    }
    int ticked = 0;
    uint64_t total = 0;
    for (int row = 0; row < count; ++row) {
        const bool on = fileList_->isChecked(row);
        rows_[row].ticked = on ? 1 : 0;
        if (on) ++ticked, total += rows_[row].size;
    }
    countLine_->setText(QStringLiteral("%1 : %2").arg(countLabel_).arg(ticked));
    // Each box is ticked and greyed while its state already holds. With 5 rows, 5 ticks grey
    // Select All, 0 ticks grey Select None, and 3 ticks leave both unticked and usable.
    selectAll_->setChecked(ticked == count);
    selectAll_->setEnabled(ticked != count);
    selectNone_->setChecked(ticked == 0);
    selectNone_->setEnabled(ticked != 0);
    sizeLine_->setText(
        QStringLiteral("%1 :%2").arg(sizeLabel_, QString::fromStdString(FormatSize(ticked ? total : 0))));
}

// Changes the rows with the recount muted and then counts once. Otherwise 1000 changed rows would
// mean 1000 passes over 1000 rows.
void CWizardPage5::SetAllTicks(bool ticked)
{
    selectionUpdates_ = false;
    {
        WaitCursor wait;
        for (int row = 0; row < fileList_->rowCount(); ++row) fileList_->setChecked(row, ticked);
    }
    UpdateSelection();
    // Switched back on only after the explicit count.
    selectionUpdates_ = true;
}

void CWizardPage5::OnSelectAll()
{
    SetAllTicks(true);
    // UpdateSelection leaves the boxes alone when the list is empty, so the opposite box is
    // cleared here to keep the two from being ticked together.
    selectNone_->setChecked(false);
}

void CWizardPage5::OnSelectNone()
{
    SetAllTicks(false);
    selectAll_->setChecked(false);
}

// Asks the list itself rather than rows_, so the answer does not depend on UpdateSelection having
// run.
int CWizardPage5::tickedCount() const
{
    int ticked = 0;
    for (int row = 0; row < fileList_->rowCount(); ++row) ticked += fileList_->isChecked(row) ? 1 : 0;
    return ticked;
}

// Also reads the ticks live, but stops where rows_ ends, since the sizes come from there.
uint64_t CWizardPage5::tickedTotal() const
{
    uint64_t total = 0;
    const int count = std::min<int>(fileList_->rowCount(), static_cast<int>(rows_.size()));
    for (int row = 0; row < count; ++row)
        if (fileList_->isChecked(row)) total += rows_[row].size;
    return total;
}

// Uses the ticks stored by UpdateSelection, not the list's own. The two results run parallel: for
// files 4, 7 and 9 with the first and last ticked, chosenRows_ is 0, 2 and chosenFiles_ is 4, 9.
void CWizardPage5::ChooseTickedRows()
{
    chosenRows_.clear();
    chosenFiles_.clear();
    for (size_t row = 0; row < rows_.size(); ++row)
        if (rows_[row].ticked == 1) {
            chosenRows_.push_back(static_cast<int>(row));
            chosenFiles_.push_back(static_cast<int>(rows_[row].index));
        }
}

QString CWizardPage5::rowName(int row) const { return fileList_->itemText(row, 0); }

// Frees the pictures but keeps the rows, names, ticks and rows_, so the choice can still be read
// afterwards.
void CWizardPage5::ReleaseThumbnails()
{
    for (int row = 0; row < fileList_->rowCount(); ++row)
        if (QStandardItem* item = fileList_->model()->item(row, 0)) item->setIcon(QIcon());
    typeIcons_.clear();
}

// Also empties the chosen rows and files, so whatever is needed from ChooseTickedRows must be
// taken before this call.
void CWizardPage5::ReleaseFileList()
{
    fileList_->DeleteAllToolTips();
    fileList_->DeleteAllItems();
    typeIcons_.clear();
    rows_.clear();
    chosenRows_.clear();
    chosenFiles_.clear();
}

void CWizardPage5::SetListMode(int mode)
{
    listMode_ = mode;
    // Mode 1 is the report, which has a size column. In the icon view the tool tip is what shows
    // the size, so tips are on there.
    fileList_->setToolTipsEnabled(mode != 1);
    fileList_->setView(mode == 1 ? CToolTipListCtrl::View::Report : CToolTipListCtrl::View::Icon);
    fileList_->iconView()->doItemsLayout();
}

void CWizardPage5::SetPreviewMode(int mode)
{
    // Stored before the preview is told, because LayoutList reads it and the preview holds
    // LayoutList as its callback. Without a preview the page lays itself out directly.
    previewMode_ = mode;
    if (preview_)
        preview_->SetPreviewMode(mode);
    else
        LayoutList();
}

void CWizardPage5::ApplyPreviewMode()
{
    if (preview_) preview_->ApplyPreviewMode();
}

void CWizardPage5::LayoutList()
{
    // Only mode 1 is the floating window; any other value lays the page out as docked.
    const bool docked = previewMode_ != 1;
    fileList_->setGeometry(fileList_->x(), fileList_->y(), docked ? kListRect.width() : kFloatingListWidth,
                           fileList_->height());
    previewButton_->setGeometry(docked ? kPreviewButtonRect : kFloatingPreviewButtonRect);
    fileList_->show();
    // The number of cells in a row depends on the new width. Docked, four cells of 92 take 368 of
    // the 388 pixels; the floating width has room for six, 552 of 588.
    fileList_->iconView()->doItemsLayout();
}

void CWizardPage5::HidePreview()
{
    if (preview_) preview_->HidePreview();
}

void CWizardPage5::ClearPreview()
{
    if (preview_) preview_->ClearPane();
}

void CWizardPage5::OnBackInto()
{
    SetPreviewMode(host().IsPreviewUndocked() ? 1 : 0);
    SetListMode(host().IsListView() ? 1 : 0);
}

void CWizardPage5::DialogMoved()
{
    if (preview_) preview_->PlaceDockedPreview();
}

void CWizardPage5::SetPreviewWindowEnabled(bool enabled)
{
    if (preview_) preview_->window().setEnabled(enabled);
}

// Reads the report view's selection whichever view is shown, so the two views have to agree on
// what is selected. -1 means no row.
int CWizardPage5::selectedRow() const
{
    const QModelIndexList selected = fileList_->reportView()->selectionModel()->selectedRows();
    return selected.isEmpty() ? -1 : selected.front().row();
}

void CWizardPage5::ShowPreview()
{
    if (!preview_ || !displayMode_) return;
    const int row = selectedRow();
    // Stays empty when no row is selected or the row has no entry in rows_. The preview is still
    // called then and gets the empty value.
    std::optional<PreviewRow> selected;
    if (row >= 0 && row < static_cast<int>(rows_.size()))
        selected = PreviewRow{row, rows_[row].index, rows_[row].size, static_cast<int>(rows_[row].kind), rowName(row)};
    preview_->ShowPreview(selected);
}

void CWizardPage5::OnPreviewButton()
{
    if (!preview_) return;
    if (!preview_->playing())
        ShowPreview();
    else
        preview_->StopPane();
}

void CWizardPage5::OnRename()
{
    const int row = selectedRow();
    if (row < 0) return;
    auto* view = static_cast<QAbstractItemView*>(fileList_->currentView());
    // edit() opens the editor despite NoEditTriggers. It is called on the visible view, at column
    // 0, where the name is.
    view->edit(fileList_->model()->index(row, 0));
}

void CWizardPage5::OnContextMenu(const QPoint& pos)
{
    const CToolTipListCtrl::Hit hit = fileList_->hitTest(pos);
    // A click beside the icon and label opens no menu and leaves the selection as it was.
    if (hit.row < 0 || (hit.flags & (CToolTipListCtrl::kHitOnIcon | CToolTipListCtrl::kHitOnLabel)) == 0) return;
    auto* view = static_cast<QAbstractItemView*>(fileList_->currentView());
    // The row is selected before the menu opens because OnRename works on the selected row, not on
    // the place that was clicked.
    view->selectionModel()->select(fileList_->model()->index(hit.row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    popupMenu_->popup(view->viewport()->mapToGlobal(pos));
}

bool CWizardPage5::CheckRename(const QString& text)
{
    // The leading :: picks the free function; without it the name would resolve to this method.
    const RenameVerdict verdict = ::CheckRename(text.toStdString());
    if (verdict == RenameVerdict::Accept) return true;
    // A verdict whose message id is 0 is refused without a message.
    if (const int id = RenameMessageId(verdict)) ShowMessage(id);
    return false;
}

void CWizardPage5::ShowMessage(int id)
{
    QString text, caption;
    // If either text fails to load, no box is shown at all.
    if (!texts().LoadResString(id, text) || !texts().LoadResString(kStrTitle, caption)) return;
    const MessageIcon icon = id == PageText::PreviewNoSpace ? MessageIcon::Stop : MessageIcon::Exclamation;
    host().messageBoxes().show(this, caption, text, MessageButtons::Ok, icon);
}

void CWizardPage5::hideEvent(QHideEvent* event)
{
    // A floating preview is a window of its own and would stay on screen when the page is hidden.
    // Guarded returns a callable, hence the second pair of parentheses.
    Guarded([this] { HidePreview(); })();
    CWizardPage::hideEvent(event);
}

bool CWizardPage5::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress) return CWizardPage::eventFilter(watched, event);
    bool handled = true;  // also a key whose handler failed
    runLogged(host(), PART_PAGE_HANDLER, [&] {
        const int key = static_cast<QKeyEvent*>(event)->key();
        const bool onList = watched == fileList_->iconView() || watched == fileList_->reportView();
        // Escape returns with `handled` still true, so it is swallowed here and goes no further.
        if (key == Qt::Key_Escape) return;
        if (key == Qt::Key_F2 && onList) {
            OnRename();
            return;
        }
        // Keys other than Enter, including F2 away from the list, go on to the control itself.
        if (key != Qt::Key_Return && key != Qt::Key_Enter) {
            handled = false;
            return;
        }
        if (onList) {
            ShowPreview();
        } else if (watched == selectAll_) {
            OnSelectAll();
        } else if (watched == selectNone_) {
            OnSelectNone();
        } else if (watched == previewButton_) {
            OnPreviewButton();
        } else {
            handled = false;
        }
    });
    return handled;
}
