#ifndef LMBENCHCELLS_H
#define LMBENCHCELLS_H

// The list views of the book list benchmarks: the book list and its
// reference, a QListView with a delegate of the same cell size.

#include <QApplication>
#include <QListView>
#include <QStyledItemDelegate>

class LmBenchCellDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(134, 200); }
};

// Icon mode, fixed cells, shown at size.
inline void lmBenchShowCells(QListView& view, int spacing, const QSize& size)
{
    view.setViewMode(QListView::IconMode);
    view.setMovement(QListView::Static);
    view.setResizeMode(QListView::Adjust);
    view.setUniformItemSizes(true);
    view.setSpacing(spacing);
    view.setIconSize(QSize(128, 156));
    view.resize(size);
    view.show();
    QApplication::processEvents();
}

// Layout and the first paint, forced now.
inline void lmBenchPaintNow(QListView& view)
{
    view.doItemsLayout();
    view.viewport()->repaint();
}

#endif // LMBENCHCELLS_H
