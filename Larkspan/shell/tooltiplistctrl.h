// The found-file list: one model shown as icons (with thumbnails) or as a
// report, with check boxes, and a tooltip text per cell.
#pragma once

#include <QHash>
#include <QIcon>
#include <QStandardItemModel>
#include <QWidget>

#include <cstdint>

class QListView;
class QStackedLayout;
class QTreeView;

class CToolTipListCtrl : public QWidget {
    Q_OBJECT
public:
    enum class View { Icon, Report };

    // Hit-test flags: a point over a row's icon, its label, or its check box.
    static constexpr uint16_t kHitOnIcon = 0x2;
    static constexpr uint16_t kHitOnLabel = 0x4;
    static constexpr uint16_t kHitOnStateIcon = 0x8;

    explicit CToolTipListCtrl(QWidget* parent = nullptr);

    QStandardItemModel* model() { return model_; }
    QListView* iconView() { return iconView_; }
    QTreeView* reportView() { return reportView_; }
    // The view on show now.
    QWidget* currentView() const;

    void setView(View view);
    View view() const { return view_; }
    void setToolTipsEnabled(bool on) { toolTipsEnabled_ = on; }
    // Rows get a check box in column 0.
    void setCheckBoxes(bool on) { checkBoxes_ = on; }

    void insertColumn(int column, const QString& heading, Qt::Alignment alignment, int width);
    int columnCount() const;
    int rowCount() const;
    // Inserts a row at `row` (at the end when past it); the row's index.
    int insertItem(int row, const QString& text, const QIcon& icon = QIcon());
    bool setItemText(int row, int column, const QString& text);
    QString itemText(int row, int column) const;
    bool isChecked(int row) const;
    void setChecked(int row, bool checked);

    // Deletes every row and then every tooltip.
    virtual bool DeleteAllItems();
    // Deletes `row` and the tooltips stored for it; later rows keep their keys.
    virtual bool DeleteItem(int row);
    virtual void DeleteAllToolTips();
    virtual void SetItemToolTipText(int row, int column, const QString& text);
    virtual QString GetItemToolTipText(int row, int column) const;

    // What the hit test finds at `pos` of the current view's viewport.
    struct Hit {
        int row = -1;
        int column = -1;
        uint16_t flags = 0;
    };
    Hit hitTest(const QPoint& pos) const;
    // The tooltip text at `pos` of the current view's viewport; empty when the
    // point is not on a cell of the hit mask or the cell has no text.
    QString toolTipAt(const QPoint& pos) const;

    static QString toolTipKey(int row, int column);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QStandardItemModel* model_;
    QListView* iconView_;
    QTreeView* reportView_;
    QStackedLayout* stack_;
    View view_ = View::Report;
    QHash<QString, QString> toolTips_;
    // A tip shows over a row's icon or label, not the empty rest of its cell.
    static constexpr uint16_t kToolTipHits = kHitOnIcon | kHitOnLabel;
    bool toolTipsEnabled_ = false;
    bool checkBoxes_ = false;
};
