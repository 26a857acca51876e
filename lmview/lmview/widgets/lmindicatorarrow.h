#ifndef LMINDICATORARROW_H
#define LMINDICATORARROW_H

#include "lmview/lmview_global.h"

class QColor;
class QPainter;
class QRect;

// The way an indicator arrow points.
enum LmIndicatorArrow {
    LmIndicatorArrowUp = 0,
    LmIndicatorArrowLeft = 1,
    LmIndicatorArrowDown = 2,
    LmIndicatorArrowRight = 3
};

// Draws a small filled, antialiased triangle pointing in the direction,
// centred in the largest even square at the rectangle's top-left corner.
// Any other direction draws nothing. The painter's state is kept.
LMVIEW_EXPORT void lmDrawIndicatorArrow(QPainter* painter, LmIndicatorArrow direction,
                                        int x, int y, int width, int height, const QColor& color);
LMVIEW_EXPORT void lmDrawIndicatorArrow(QPainter* painter, LmIndicatorArrow direction,
                                        const QRect& rect, const QColor& color);

#endif // LMINDICATORARROW_H
