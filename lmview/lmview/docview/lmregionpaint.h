#ifndef LMREGIONPAINT_H
#define LMREGIONPAINT_H

#include "lmview/lmview_global.h"

class QColor;
class QPainter;
class QRegion;

// Fills every rectangle of the region with the colour; the painter's
// composition mode, pen and brush stay as they are, so a translucent colour
// blends with what lies below.
LMVIEW_EXPORT void lmFillRegion(QPainter &painter, const QRegion &region, const QColor &color);

// Fills the region multiplying with what lies below (dark ink stays dark);
// the painter is left in SourceOver composition, whatever it had before.
LMVIEW_EXPORT void lmDrawHighlight(QPainter &painter, const QRegion &region, const QColor &color);

#endif // LMREGIONPAINT_H
