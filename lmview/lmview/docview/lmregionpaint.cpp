/*
 * Paints a region rectangle by rectangle with QPainter::fillRect, either in the painter's current
 * blending or as a multiply highlight.
 */
#include "lmview/docview/lmregionpaint.h"

#include <QtGui/QColor>
#include <QtGui/QPainter>
#include <QtGui/QRegion>

void lmFillRegion(QPainter &painter, const QRegion &region, const QColor &color)
{
    // QRegion's rectangles do not overlap, so a translucent colour is applied once per spot.
    for (const QRect &rect : region)
        painter.fillRect(rect, color);
}

void lmDrawHighlight(QPainter &painter, const QRegion &region, const QColor &color)
{
    painter.setCompositionMode(QPainter::CompositionMode_Multiply);
    lmFillRegion(painter, region, color);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
}
