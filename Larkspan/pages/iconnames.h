// The names under the thumbnails of the found-file list. A cell is narrow,
// so names are wrapped on two lines and shortened in the middle, which keeps
// the numbers at their ends that tell camera pictures apart; the selected
// row shows its whole name over the cells below it.
#pragma once

#include <QPersistentModelIndex>
#include <QWidget>

class QListView;

class QFontMetrics;
class QPainter;
class QStyleOptionViewItem;

// Lays `view` out in cells of `grid` and adds the selected row's full name.
void ShowWholeNames(QListView* view, QSize grid);

// The name of a cell on at most two lines of `width` pixels: broken
// anywhere when it fits on two; else the first line keeps its start and the
// second its end, with an ellipsis where the middle was left out.
QStringList CellNameLines(const QFontMetrics& metrics, const QString& name, int width);

// Where a cell's name starts: below the band of its check box and picture.
int CellNameTop(const QRect& cell, QSize picture);

// Paints a cell's name on the cell's full width from `top` down (below its
// picture; the view draws the cell's check box and picture only).
void PaintCellName(QPainter* painter, const QStyleOptionViewItem& option, const QString& name, int top);

// The full name of the selected row, drawn across the cell's name and on
// below it as far as the name needs. It takes no clicks: they reach the
// list under it.
class SelectedNameOverlay : public QWidget {
    Q_OBJECT
public:
    explicit SelectedNameOverlay(QListView* view);
    // Follows the selection, the rows' texts, scrolling and layout.
    void follow();
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QListView* view_;
    QString text_;
};
