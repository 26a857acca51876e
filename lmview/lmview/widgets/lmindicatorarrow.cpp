/*
 * Builds a three-point triangle in a local square whose side is the smaller of width and height
 * rounded down to even. It then shifts the triangle so its bounding box centres in that square at
 * (x, y), and fills it with the colour. The QRect overload only unpacks the rectangle.
 */
#include "lmindicatorarrow.h"

#include <QPainter>
#include <QPolygon>

void lmDrawIndicatorArrow(QPainter* painter, LmIndicatorArrow direction,
                          int x, int y, int width, int height, const QColor& color)
{
    // For a 23 x 40 rectangle: s = 23, inset a = 4, S = 22, m = 11; Up then gives (4,11), (11,4),
    // (18,11).
    const int s = qMin(width, height);
    const int a = s / 5;
    const int S = (s / 2) * 2;
    const int m = S / 2;

    QPolygon arrow;
    switch (direction) {
    case LmIndicatorArrowUp:
        arrow << QPoint(a, m) << QPoint(m, a) << QPoint(S - a, m);
        break;
    case LmIndicatorArrowLeft:
        arrow << QPoint(a, m) << QPoint(m, a) << QPoint(m, S - a);
        break;
    case LmIndicatorArrowDown:
        arrow << QPoint(a, m) << QPoint(m, S - a) << QPoint(S - a, m);
        break;
    case LmIndicatorArrowRight:
        arrow << QPoint(S - a, m) << QPoint(m, a) << QPoint(m, S - a);
        break;
    }
    // An unknown direction leaves the polygon empty.
    if (arrow.isEmpty() || !painter)
        return;

    // Centre the triangle on the middle of the S x S square.
    const QRect b = arrow.boundingRect();
    painter->save();
    // In the Up example the box spans 4..18 by 4..11 with centre (11,7), so the shift is (0,4)
    // plus (x, y).
    painter->translate(m - (b.left() + b.right()) / 2 + x, m - (b.top() + b.bottom()) / 2 + y);
    painter->setBrush(color);
    painter->setPen(color);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->drawPolygon(arrow, Qt::OddEvenFill);
    painter->restore();
}

void lmDrawIndicatorArrow(QPainter* painter, LmIndicatorArrow direction,
                          const QRect& rect, const QColor& color)
{
    lmDrawIndicatorArrow(painter, direction, rect.left(), rect.top(), rect.width(), rect.height(), color);
}
