/*
 * Draws file names under icons in at most two lines, and lays the whole name of the selected item
 * over its cell. Cell painting goes through CellNameLines, which breaks and shortens the name.
 * SelectedNameOverlay is a child of the view's viewport: signals and events of the view queue a
 * call to follow(), which stores the text, sizes the overlay and asks for the repaint that
 * paintEvent does. The view needs its model and selection model before ShowWholeNames, because the
 * overlay connects to both when it is made.
 */
#include "iconnames.h"

#include <QEvent>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTextLayout>
#include <QTimer>

#include <cmath>

namespace {
constexpr int kPadding = 2;
// The cell's top band holds the picture and this much margin.
constexpr int kPictureMargin = 4;

// A name broken between words where it can, anywhere where it must.
QTextOption wrapOption()
{
    // Shared by wrappedHeight and paintEvent; with different options the measured height would not
    // suit the painted lines.
    QTextOption option(Qt::AlignHCenter | Qt::AlignTop);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

int wrappedHeight(const QFont& font, const QString& text, int width)
{
    QTextLayout layout(text, font);
    layout.setTextOption(wrapOption());
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides where this line ends, and so where the next createLine starts.
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    // Rounded up so that a fraction of a pixel does not cut the last line.
    return static_cast<int>(std::ceil(height));
}
}  // namespace

// A cell at 10 with a picture 48 high has its name at 10 + 48 + 4 = 62.
int CellNameTop(const QRect& cell, QSize picture) { return cell.top() + picture.height() + kPictureMargin; }

void ShowWholeNames(QListView* view, QSize grid)
{
    view->setGridSize(grid);
    // The viewport becomes the parent and deletes the overlay with itself.
    new SelectedNameOverlay(view);
}

QStringList CellNameLines(const QFontMetrics& metrics, const QString& name, int width)
{
    // The longest start of `text` that fits the width, whole characters only.
    const auto fittingStart = [&](const QString& text) {
        qsizetype length = text.size();
        while (length > 0 && metrics.horizontalAdvance(text.left(length)) > width) --length;
        // A cut between the two halves of a surrogate pair would leave a broken character, so the
        // whole pair moves to the next line.
        if (length > 0 && length < text.size() && text[length - 1].isHighSurrogate()) --length;
        // At least one unit is taken, even in a cell too narrow for it, so the first line is never
        // empty.
        return std::max<qsizetype>(length, 1);
    };
    if (name.isEmpty()) return {};
    if (metrics.horizontalAdvance(name) <= width) return {name};
    const qsizetype first = std::min(fittingStart(name), name.size());
    const QString rest = name.mid(first);
    if (metrics.horizontalAdvance(rest) <= width) return {name.left(first), rest};
    // Shortened at its left, so that the end of the name with its extension stays readable.
    return {name.left(first), metrics.elidedText(rest, Qt::ElideLeft, width)};
}

void PaintCellName(QPainter* painter, const QStyleOptionViewItem& option, const QString& name, int top)
{
    const QRect band(option.rect.left() + kPadding, top, option.rect.width() - 2 * kPadding,
                     option.rect.bottom() - top);
    const QFontMetrics metrics(option.font);
    const QStringList lines = CellNameLines(metrics, name, band.width());
    // Font and pen are put back at the end, for whatever the caller paints next.
    painter->save();
    painter->setFont(option.font);
    painter->setPen(option.palette.color(QPalette::Text));
    for (const QString& line : lines) {
        painter->drawText(QRect(band.left(), top, band.width(), metrics.height()), Qt::AlignHCenter | Qt::AlignTop,
                          line);
        top += metrics.lineSpacing();
    }
    painter->restore();
}

SelectedNameOverlay::SelectedNameOverlay(QListView* view) : QWidget(view->viewport()), view_(view)
{
    // Clicks go through to the cells underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    // Positions are read after the view has laid its items out.
    const auto later = [this] { QTimer::singleShot(0, this, [this] { follow(); }); };
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, later);
    connect(view->model(), &QAbstractItemModel::dataChanged, this, later);
    connect(view->model(), &QAbstractItemModel::rowsRemoved, this, later);
    connect(view->model(), &QAbstractItemModel::modelReset, this, later);
    connect(view->verticalScrollBar(), &QScrollBar::valueChanged, this, later);
    // Viewport and view are both watched, since either can be resized, shown or laid out. The
    // filter only listens and passes each event on.
    view->viewport()->installEventFilter(this);
    view->installEventFilter(this);
}

bool SelectedNameOverlay::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show || event->type() == QEvent::LayoutRequest)
        QTimer::singleShot(0, this, [this] { follow(); });
    return QWidget::eventFilter(watched, event);
}

void SelectedNameOverlay::follow()
{
    const QModelIndexList selected = view_->selectionModel()->selectedRows();
    // visualRect is in viewport coordinates, which are the overlay's own parent coordinates.
    const QRect cell = selected.isEmpty() ? QRect() : view_->visualRect(selected.front());
    text_ = selected.isEmpty() ? QString() : selected.front().data(Qt::DisplayRole).toString();
    if (!view_->isVisible() || !cell.isValid() || text_.isEmpty()) {
        hide();
        return;
    }
    // Over the cell's name, as wide as the cell, as high as the whole name
    // needs.
    const QRect area = view_->viewport()->rect();
    const int width = std::min(area.width(), cell.width());
    // A cell 100 wide wraps its text at 96; the padding comes back in `place`, and paintEvent
    // takes it off again.
    const int height = wrappedHeight(view_->font(), text_, width - 2 * kPadding);
    QRect place(0, CellNameTop(cell, view_->iconSize()), width, height + 2 * kPadding);
    place.moveLeft(cell.center().x() - width / 2);
    // The width is at most the area's, so moving one edge inside cannot push the other out.
    if (place.right() > area.right()) place.moveRight(area.right());
    if (place.left() < area.left()) place.moveLeft(area.left());
    setGeometry(place);
    // The painter takes the widget's font, which has to be the one the height was measured with.
    setFont(view_->font());
    show();
    // Needed when the text changes but the geometry does not.
    update();
}

void SelectedNameOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QPalette& colours = view_->palette();
    // The fill covers the shortened name below. The Active colours are used even when the window
    // has lost focus.
    painter.fillRect(rect(), colours.color(QPalette::Active, QPalette::Highlight));
    painter.setPen(colours.color(QPalette::Active, QPalette::HighlightedText));
    painter.drawText(QRectF(rect().adjusted(kPadding, kPadding, -kPadding, -kPadding)), text_, wrapOption());
}
