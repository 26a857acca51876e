#ifndef LMTOCVIEW_P_H
#define LMTOCVIEW_P_H

#include "lmview/lmview_global.h"
#include <QtCore/QModelIndex>
#include <QtWidgets/QItemDelegate>

class LmTocModel;
class LmTocView;

class LmTocViewPrivate
{
public:
    LmTocView *q;
    LmTocModel *model;
};

// Paints an entry's title and, at the trailing edge, its page label or
// number.
class LMVIEW_EXPORT LmTocViewDelegate : public QItemDelegate
{
    Q_OBJECT
public:
    explicit LmTocViewDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // The title's and the page text's rectangles within rect for a page
    // text w pixels wide, with the style's focus-frame margin m.
    static void pageRects(const QRect &rect, int w, int m, Qt::LayoutDirection direction,
                          QRect *titleRect, QRect *pageRect);

protected:
    void drawDisplay(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                     const QString &text) const override;

private:
    mutable QModelIndex m_index;
};

#endif // LMTOCVIEW_P_H
