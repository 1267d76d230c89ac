/*
 * Shows one item model through a report view and an icon view stacked in the same place, and pops
 * up a stored text for the cell under the mouse. A filter on both viewports catches tooltip events
 * and asks toolTipAt, which runs hitTest on the view that setView chose and looks the cell up in
 * the text table. The texts live outside the model, under row and column numbers, so they are set
 * and removed separately from the cells. Columns go in before rows, since insertItem makes one
 * cell for each column present at that moment.
 */
#include "tooltiplistctrl.h"

#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QListView>
#include <QStackedLayout>
#include <QToolTip>
#include <QTreeView>

namespace {
// The parts of a row's cell under a point: check box, icon or label.
template <typename View>
uint16_t cellFlags(const View& view, const QModelIndex& index, const QPoint& pos, QStyleOptionViewItem option)
{
    // The style lays out check box and icon inside this rectangle, so it must be in viewport
    // coordinates, as `pos` is.
    option.rect = view.visualRect(index);
    const QVariant check = index.data(Qt::CheckStateRole);
    if (check.isValid()) {
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
    }
    // The style reserves room for an icon only when the option announces one; a row without an
    // icon thus never reports kHitOnIcon.
    if (!index.data(Qt::DecorationRole).isNull()) {
        option.features |= QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    }
    QStyle* style = view.style();
    if (check.isValid() && style->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, &view).contains(pos)) {
        return CToolTipListCtrl::kHitOnStateIcon;
    }
    if ((option.features & QStyleOptionViewItem::HasDecoration) &&
        style->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, &view).contains(pos)) {
        return CToolTipListCtrl::kHitOnIcon;
    }
    return CToolTipListCtrl::kHitOnLabel;
}

// A view that tells which part of an item's cell lies under a point.
template <typename View>
class HitTestingView : public View {
public:
    using View::View;
    // Being a subclass gives access to the view's protected initViewItemOption, which fills in the
    // font, icon size and layout direction that the style needs to place the parts.
    uint16_t flagsAt(const QModelIndex& index, const QPoint& pos) const
    {
        QStyleOptionViewItem option;
        this->initViewItemOption(&option);
        return cellFlags(*this, index, pos, option);
    }
};
using IconView = HitTestingView<QListView>;
using ReportView = HitTestingView<QTreeView>;
}  // namespace

// Every part is a child of this widget and is deleted with it. hitTest casts the two views back to
// the types created here, so these must stay IconView and ReportView.
CToolTipListCtrl::CToolTipListCtrl(QWidget* parent)
    : QWidget(parent),
      model_(new QStandardItemModel(this)),
      iconView_(new IconView(this)),
      reportView_(new ReportView(this)),
      stack_(new QStackedLayout(this))
{
    iconView_->setModel(model_);
    iconView_->setViewMode(QListView::IconMode);
    iconView_->setResizeMode(QListView::Adjust);
    iconView_->setMovement(QListView::Static);
    iconView_->setWordWrap(true);
    reportView_->setModel(model_);
    reportView_->setRootIsDecorated(false);
    reportView_->setItemsExpandable(false);
    reportView_->setUniformRowHeights(true);
    // A click in any column selects the whole row, including column 0, which is the one the icon
    // view shows.
    reportView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The icon view shares the report's selection, so a view change keeps it.
    iconView_->setSelectionModel(reportView_->selectionModel());
    stack_->setContentsMargins(0, 0, 0, 0);
    // The first widget added becomes the current one, so the report goes first to match the
    // initial value of `view_`.
    stack_->addWidget(reportView_);
    stack_->addWidget(iconView_);
    // Tooltip events reach the viewport, not the view around it, and their positions are then
    // already those hitTest expects.
    iconView_->viewport()->installEventFilter(this);
    reportView_->viewport()->installEventFilter(this);
}

QWidget* CToolTipListCtrl::currentView() const
{
    return view_ == View::Icon ? static_cast<QWidget*>(iconView_) : static_cast<QWidget*>(reportView_);
}

void CToolTipListCtrl::setView(View view)
{
    // Set first, because currentView picks the widget from it.
    view_ = view;
    stack_->setCurrentWidget(currentView());
}

void CToolTipListCtrl::insertColumn(int column, const QString& heading, Qt::Alignment alignment, int width)
{
    model_->insertColumn(column);
    auto* header = new QStandardItem(heading);
    // The header also stores the alignment of its column: insertItem copies it to each new cell.
    header->setTextAlignment(alignment | Qt::AlignVCenter);
    model_->setHorizontalHeaderItem(column, header);
    reportView_->header()->resizeSection(column, width);
}

int CToolTipListCtrl::columnCount() const { return model_->columnCount(); }

int CToolTipListCtrl::rowCount() const { return model_->rowCount(); }

int CToolTipListCtrl::insertItem(int row, const QString& text, const QIcon& icon)
{
    // With 3 rows, both -1 and 7 append at index 3; the caller gets the index really used.
    const int at = (row < 0 || row > model_->rowCount()) ? model_->rowCount() : row;
    QList<QStandardItem*> cells;
    auto* first = new QStandardItem(icon, text);
    first->setEditable(false);
    // The setting is read at insertion, so rows already in the list keep the form they had.
    if (checkBoxes_) {
        first->setCheckable(true);
        first->setCheckState(Qt::Unchecked);
    }
    cells.append(first);
    // Each further column gets an item even while it is empty, because setItemText writes only to
    // cells that have one.
    for (int column = 1; column < std::max(1, model_->columnCount()); ++column) {
        auto* cell = new QStandardItem();
        cell->setEditable(false);
        cell->setTextAlignment(model_->horizontalHeaderItem(column) != nullptr
                                   ? model_->horizontalHeaderItem(column)->textAlignment()
                                   : Qt::AlignLeft | Qt::AlignVCenter);
        cells.append(cell);
    }
    // The model takes ownership of the cells.
    model_->insertRow(at, cells);
    return at;
}

bool CToolTipListCtrl::setItemText(int row, int column, const QString& text)
{
    // Null for a row or column out of range, and for a cell that has no item.
    QStandardItem* cell = model_->item(row, column);
    if (cell == nullptr) {
        return false;
    }
    cell->setText(text);
    return true;
}

QString CToolTipListCtrl::itemText(int row, int column) const
{
    const QStandardItem* cell = model_->item(row, column);
    return cell != nullptr ? cell->text() : QString();
}

bool CToolTipListCtrl::isChecked(int row) const
{
    const QStandardItem* cell = model_->item(row, 0);
    return cell != nullptr && cell->checkState() == Qt::Checked;
}

void CToolTipListCtrl::setChecked(int row, bool checked)
{
    if (QStandardItem* cell = model_->item(row, 0)) {
        cell->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }
}

bool CToolTipListCtrl::DeleteAllItems()
{
    // Columns and headings stay; only rows go.
    model_->removeRows(0, model_->rowCount());
    DeleteAllToolTips();
    return true;
}

bool CToolTipListCtrl::DeleteItem(int row)
{
    // A row out of range leaves the stored texts untouched.
    if (!model_->removeRow(row)) {
        return false;
    }
    for (int column = 0; column < model_->columnCount(); ++column) {
        toolTips_.remove(toolTipKey(row, column));
    }
    return true;
}

void CToolTipListCtrl::DeleteAllToolTips() { toolTips_.clear(); }

void CToolTipListCtrl::SetItemToolTipText(int row, int column, const QString& text)
{
    toolTips_.insert(toolTipKey(row, column), text);
}

QString CToolTipListCtrl::GetItemToolTipText(int row, int column) const
{
    return toolTips_.value(toolTipKey(row, column));
}

// Row 3, column 12 gives "312". Keys are distinct for columns 0 to 99; column 100 of row 3 would
// share "400" with column 0 of row 4.
QString CToolTipListCtrl::toolTipKey(int row, int column) { return QString::number(row * 100 + column); }

CToolTipListCtrl::Hit CToolTipListCtrl::hitTest(const QPoint& pos) const
{
    Hit hit;
    QModelIndex index;
    if (view_ == View::Icon) {
        index = iconView_->indexAt(pos);
        if (index.isValid()) {
            hit.flags = static_cast<IconView*>(iconView_)->flagsAt(index, pos);
        }
    } else {
        index = reportView_->indexAt(pos);
        if (index.isValid()) {
            hit.flags = static_cast<ReportView*>(reportView_)->flagsAt(index, pos);
        }
    }
    if (index.isValid()) {
        hit.row = index.row();
        hit.column = index.column();
    }
    return hit;
}

QString CToolTipListCtrl::toolTipAt(const QPoint& pos) const
{
    const Hit hit = hitTest(pos);
    // The mask is 0x2 | 0x4 = 0x6, so a point on the check box (0x8) gives 0 and no tip.
    if (hit.row < 0 || (hit.flags & kToolTipHits) == 0) {
        return QString();
    }
    return toolTips_.value(toolTipKey(hit.row, hit.column));
}

bool CToolTipListCtrl::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::ToolTip && (watched == iconView_->viewport() || watched == reportView_->viewport())) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString text = toolTipsEnabled_ ? toolTipAt(help->pos()) : QString();
        // Without hiding, the tip of the cell the mouse came from could stay up over a cell that
        // has none.
        if (text.isEmpty()) {
            QToolTip::hideText();
        } else {
            QToolTip::showText(help->globalPos(), text, static_cast<QWidget*>(watched));
        }
        // Handled even when there is no text, so the view does not go on to look for a tip of its
        // own in the model.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
