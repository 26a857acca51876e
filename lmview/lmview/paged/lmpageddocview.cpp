/*
 * A scrolling document view that shows pages as framed, shadowed images, either stacked one after
 * another (continuous) or one page or row at a time, with an option of two pages side by side. The
 * private part computes the geometry: a cache of unscaled page tops, frame rectangles, the content
 * size and the fit scale, and pageTransform maps between page coordinates and the page images on
 * screen. Layout is deferred: scheduleRelayout posts relayoutPages, which fits the scale, sets the
 * scroll ranges and keeps the relative scroll position; scroll then posts updateVisiblePages,
 * which finds the visible pages and the current one and asks for renders and occurrence searches.
 * Rendering and searching run in LmPagedRenderCache and LmPagedTextFinder objects whose answers
 * come back through renderFinished, findMatched and findOccurred, the last two dropping answers to
 * requests no longer awaited. Any code that reads geometry first calls ensureLayout, which runs a
 * pending relayout and update at once.
 */
#include "lmview/paged/lmpageddocview.h"
#include "lmview/paged/lmpageddocview_p.h"

#include "lmview/docview/lmregionpaint.h"
#include "lmview/paged/lmpagedrendercache_p.h"
#include "lmview/paged/lmpagedtextfinder_p.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocument.h>
#include <lmcore/lmpagetext.h>

#include <QtCore/QDebug>
#include <QtCore/QThread>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QWheelEvent>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

#include <cmath>

namespace {

// Normalises first so negative turns count: -90 becomes 270 and is a quarter turn.
bool isQuarterTurn(int rotation)
{
    const int r = ((rotation % 360) + 360) % 360;
    return r == 90 || r == 270;
}

int normalRotation(int rotation)
{
    // Maps any angle into [0, 360): -450 gives 270 and 720 gives 0.
    return ((rotation % 360) + 360) % 360;
}

// Truncates toward zero, forgiving the rounding error of a mapping.
int truncated(double v)
{
    // Example: 2.99999995 becomes 3 where plain truncation would give 2, and -1.99999995 becomes
    // -2 likewise.
    return int(std::trunc(v + (v >= 0 ? 1e-7 : -1e-7)));
}

QRect truncatedRect(const QRectF &r)
{
    // Right and bottom edges are truncated themselves and the size taken from them: a span from
    // 0.5 to 10.5 gives left 0 and width 10.
    const int left = truncated(r.left());
    const int top = truncated(r.top());
    return QRect(left, top, truncated(r.left() + r.width()) - left, truncated(r.top() + r.height()) - top);
}

// Distance from a point to a rectangle: 0 inside, straight beside it, to
// the nearest corner diagonally.
double distanceTo(const QRect &r, const QPoint &p)
{
    // right() and bottom() are the last pixel inside. Example: rectangle (0, 0, 10, 10) and point
    // (13, 14) give dx 4, dy 5 and a distance of about 6.4.
    const int dx = p.x() < r.left() ? r.left() - p.x() : p.x() > r.right() ? p.x() - r.right() : 0;
    const int dy = p.y() < r.top() ? r.top() - p.y() : p.y() > r.bottom() ? p.y() - r.bottom() : 0;
    if (dx == 0)
        return dy;
    if (dy == 0)
        return dx;
    return std::hypot(double(dx), double(dy));
}

} // namespace

// ------------------------------------------------------------ private part

LmPagedDocViewPrivate::LmPagedDocViewPrivate(LmPagedDocView *view) : q(view)
{
}

LmPagedDocViewPrivate::~LmPagedDocViewPrivate()
{
    // The view's destructor calls shutDown first; shutDown nulls each pointer it disposes of, so
    // this second call does nothing.
    shutDown();
}

void LmPagedDocViewPrivate::shutDown()
{
    // Deleted on their own threads; deleted here when they never left this one.
    auto dispose = [](QObject *object) {
        if (object->thread() == QThread::currentThread())
            delete object;
        else
            object->deleteLater();
    };
    if (renderCache) {
        // Stopped and awaited before disposal, so no render is still working when the object goes.
        renderCache->cancel();
        renderCache->wait(-1);
        dispose(renderCache);
        renderCache = nullptr;
    }
    if (textFinder) {
        // Both kinds of search are cancelled and their queued requests dropped before the wait.
        textFinder->cancelFind();
        textFinder->cancelFindAll();
        textFinder->clearFinds();
        textFinder->clearFindAlls();
        textFinder->wait(-1);
        dispose(textFinder);
        textFinder = nullptr;
    }
}

bool LmPagedDocViewPrivate::loadedOk() const
{
    return document && document->isLoadSuccess();
}

QSize LmPagedDocViewPrivate::pageSize(int page) const
{
    // (-1, -1) outside the document or without one.
    if (!document || page < 0 || page >= document->pageCount())
        return QSize(-1, -1);
    return document->page(page)->size(scale, rotation);
}

int LmPagedDocViewPrivate::maxWidth() const
{
    // The widest page at the current scale and rotation; 0 with no document.
    return document ? document->maxPageSize(scale, rotation).width() : 0;
}

// Holds unscaled page tops along the scroll axis, for one column and for two-page rows. pageTop
// multiplies them by scale, so the cache is keyed by document, rotation and two-page offset only,
// and a zoom needs no rebuild.
void LmPagedDocViewPrivate::updateHeightCache()
{
    HeightCache &c = heightCache;
    const int offset = twoPages() ? twoPageOffset() : 0;
    if (c.built && c.document == document && c.rotation == rotation && c.twoPageOffset == offset)
        return;
    c.document = document;
    c.rotation = rotation;
    c.twoPageOffset = offset;
    c.built = true;
    c.onePageTops.clear();
    c.twoPageTops.clear();
    // An unloaded document leaves the cache marked built but empty under the same key;
    // documentLoaded resets it so the tops are measured once pages exist.
    if (!document || !document->isLoadSuccess())
        return;

    const int n = document->pageCount();
    const bool quarter = isQuarterTurn(rotation);
    // A quarter turn puts the page's width along the scroll axis.
    auto extent = [&](int i) {
        double w = 0, h = 0;
        document->page(i)->size(&w, &h);
        return quarter ? w : h;
    };
    const bool uniform = document->isPageSizeUniform();
    double e = 0;
    // Pages of one size measure only page 0; with no pages the extent stays 0.
    if (uniform) {
        if (n > 0)
            e = extent(0);
        else
            qWarning() << "can't get uniform page size";
    }
    std::vector<double> extents;
    if (!uniform) {
        extents.resize(size_t(n));
        for (int i = 0; i < n; ++i)
            extents[size_t(i)] = extent(i);
    }
    // Pages past the end count 0, so trailing entries hold the bottom of the last row.
    auto ext = [&](int i) { return i >= n ? 0.0 : uniform ? e : extents[size_t(i)]; };

    // n + 1 entries: entry n is the bottom of the last page, which contentSize reads as
    // pageTop(n).
    c.onePageTops.resize(size_t(n) + 1);
    double top = 0;
    for (int i = 0; i <= n; ++i) {
        c.onePageTops[size_t(i)] = uniform ? e * i : top;
        if (!uniform && i < n)
            top += ext(i);
    }

    // n + 2 entries, as contentSize may ask for the page after a final full row. The row of page i
    // is (i + offset) / 2: offset 1 leaves page 0 alone in row 0 and pairs pages 1 and 2, then 3
    // and 4.
    c.twoPageTops.resize(size_t(n) + 2);
    top = 0;
    int row = 0;
    double rowHeight = 0;
    for (int i = 0; i <= n + 1; ++i) {
        const int r = (i + offset) / 2;
        if (uniform) {
            c.twoPageTops[size_t(i)] = e * r;
            continue;
        }
        // Each row's top is the previous top plus the tallest page of the previous row. Example:
        // heights 10, 20 and 15 with offset 0 give tops 0, 0 and 20, and the trailing entries 3
        // and 4 get 20 and 35.
        if (r != row) {
            top += rowHeight;
            rowHeight = 0;
            row = r;
        }
        c.twoPageTops[size_t(i)] = top;
        rowHeight = qMax(rowHeight, ext(i));
    }
}

int LmPagedDocViewPrivate::pageTop(int page)
{
    updateHeightCache();
    const int g = pageGap;
    // The margin comes from the widest page, so every page along the axis adds the same frame
    // height.
    const int m = frameMargin(maxWidth());
    if (!twoPages()) {
        if (page < 0 || size_t(page) >= heightCache.onePageTops.size())
            return 0;
        // One gap sits above the first page, and each page above adds its gap and its frame's 1 +
        // m extra. Example: scale 2, gap 10, m 3 and unscaled top 1000 for page 2 give 2000 + 30 +
        // 8 = 2038.
        return int(heightCache.onePageTops[size_t(page)] * scale + double(page + 1) * g + double(page) * (1 + m));
    }
    if (page < 0 || size_t(page) >= heightCache.twoPageTops.size())
        return 0;
    const int row = (page + twoPageOffset()) / 2;
    // The same sum per row instead of per page, as both pages of a row share its top.
    return int(heightCache.twoPageTops[size_t(page)] * scale + double(row + 1) * g + double(row) * (1 + m));
}

QRect LmPagedDocViewPrivate::frameRect(int page, int vw, int vh, QRect *margins)
{
    const int g = pageGap;
    const QSize size = pageSize(page);
    const int pw = size.width();
    const int ph = size.height();
    const int m = frameMargin(pw);
    const int n = document ? document->pageCount() : 0;
    int x, y;
    // Continuous: the top comes from the cache and x centres the column; contentSize passes a zero
    // viewport, which leaves every frame at its smallest x.
    if (continuous) {
        y = pageTop(page);
        if (!twoPages()) {
            x = g + qMax(0, vw - 2 * g - pw) / 2;
        } else {
            const int maxW = maxWidth();
            const int w = maxW + 1 + m;
            // Two columns each maxW + 1 + m wide: a left page is right-aligned in its column so it
            // meets the middle gap, and a right page starts after the left column and the gap.
            x = g + qMax(0, vw - 2 * w - 3 * g) / 2 + (isLeftPage(page) ? maxW - pw : w + g);
        }
    } else if (!twoPages()) {
        x = g + qMax(0, vw - 2 * g - 1 - m - pw) / 2;
        y = g + qMax(0, vh - 2 * g - 1 - m - ph) / 2;
    } else {
        // One row at a time: the page and its partner share a cell of the larger width and height,
        // the left page right-aligned and both centred vertically in it.
        const bool left = isLeftPage(page);
        const int partner = left ? page + 1 : page - 1;
        int w = pw, h = ph;
        if (partner >= 0 && partner < n) {
            const QSize ps = pageSize(partner);
            w = qMax(w, ps.width());
            h = qMax(h, ps.height());
        }
        const int ww = w + 1 + frameMargin(w);
        x = (left ? g + (w - pw) : 2 * g + ww) + qMax(0, vw - 3 * g - 2 * ww) / 2;
        y = g + (h - ph) / 2 + qMax(0, vh - 2 * g - ph) / 2;
    }
    // Widths of each side, not a rectangle: left and top 1 for the border, right and bottom m;
    // drawPage reads them so.
    if (margins)
        *margins = QRect(QPoint(1, 1), QPoint(m, m));
    // The frame is the page image plus the 1-pixel border and margin m.
    return QRect(x, y, pw + 1 + m, ph + 1 + m);
}

QSize LmPagedDocViewPrivate::contentSize()
{
    if (!loadedOk())
        return QSize(-1, -1);
    const int n = document->pageCount();
    const int g = pageGap;
    if (continuous) {
        const int maxW = maxWidth();
        const int m = frameMargin(maxW);
        // The scale this view fitted leaves the pages within its width; one
        // that another view fitted, or the model held within its limits,
        // may not.
        const bool fits = sizingMode != 0 && scale == fittedScale;
        // Width 0 leaves no horizontal range when the fitted scale applies.
        if (!twoPages())
            return QSize(fits ? 0 : maxW + 2 * g + m + 1, pageTop(n));
        // The top of the row after the last page.
        const int o = twoPageOffset();
        // Example: 4 pages with offset 1 put the last page in row (3 + 1) / 2 = 2, so after = 2 *
        // 3 - 1 = 5, which is entry n + 1 of the two-page tops.
        const int lastRow = n > 0 ? (n - 1 + o) / 2 : 0;
        const int after = n > 0 ? 2 * (lastRow + 1) - o : 0;
        return QSize(fits ? 0 : 2 * (maxW + 1 + m) + 3 * g, pageTop(after));
    }
    // One page (row) at a time: the shown frames plus gaps, so a page larger
    // than the viewport scrolls.
    if (n == 0)
        return QSize(-1, -1);
    // The shown row, paired as isLeftPage decides, as updateVisiblePages pairs it.
    const int c = qBound(0, currentPage, n - 1);
    int first = c, end = c + 1;
    if (twoPages()) {
        if (isLeftPage(c))
            end = qMin(c + 2, n);
        else if (c > 0)
            first = c - 1;
    }
    int right = 0, bottom = 0;
    // Frames measured against a zero viewport give the room the row needs before centring.
    for (int i = first; i < end; ++i) {
        const QRect frame = frameRect(i, 0, 0, nullptr);
        right = qMax(right, frame.x() + frame.width());
        bottom = qMax(bottom, frame.y() + frame.height());
    }
    return QSize(right + g, bottom + g);
}

int LmPagedDocViewPrivate::barWidth() const
{
    return q->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, q->verticalScrollBar());
}

// Page sizes at scale 1 make the result a scale. Zero-sized pages or a viewport narrower than the
// gaps can make it infinite, NaN or not positive; callers check before using it.
double LmPagedDocViewPrivate::fitScale()
{
    const int g = pageGap;
    const int vw = q->viewport()->width();
    const int vh = q->viewport()->height();
    const int bw = barWidth();
    const int n = document->pageCount();
    double widthFit, heightFit;
    if (continuous) {
        const QSize max = document->maxPageSize(1.0, rotation);
        const int m = frameMargin(max.width());
        widthFit = twoPages() ? double(vw - bw - 3 * g - 2 * m - 2) / (2.0 * max.width())
                              : double(vw - bw - 2 * g - m - 1) / max.width();
        if (sizingMode == 2)
            return widthFit;
        // Fitting the page weighs height too; the smaller fit wins below.
        heightFit = double(vh - 2 * g - m) / max.height();
    } else {
        const int c = qBound(0, currentPage, qMax(0, n - 1));
        QSize size = n > 0 ? document->page(c)->size(1.0, rotation) : QSize(0, 0);
        // The page sharing the row shown, as the frames pair them.
        const int partner = isLeftPage(c) ? c + 1 : c - 1;
        if (twoPages() && partner >= 0 && partner < n) {
            const QSize other = document->page(partner)->size(1.0, rotation);
            size = QSize(qMax(size.width(), other.width()), qMax(size.height(), other.height()));
        }
        const int m = frameMargin(vw);
        const double w = size.width();
        const double h = size.height();
        if (sizingMode == 2)
            return twoPages() ? double(vw - bw - 3 * g - 2 * m - 2) / (2.0 * w) : double(vw - bw - 2 * g - m - 1) / w;
        // Two pages share the width in whole pixels: halves rounded up would
        // leave the row a pixel wider than the viewport it fits.
        widthFit = twoPages() ? double((vw - 3 * g - 2 * m - 2) / 2) / w : double(vw - 2 * g - m - 1) / w;
        heightFit = double(vh - 2 * g - m - 1) / h;
    }
    // A tie takes the height value.
    return heightFit <= widthFit ? heightFit : widthFit;
}

bool LmPagedDocViewPrivate::refitShowsVerticalBar()
{
    if (!loadedOk() || !docModel)
        return false;
    const double fit = fitScale();
    if (!std::isfinite(fit) || fit <= 0)
        return false;
    // The content's height at the scale the model would keep.
    const double kept = scale;
    // The fit clamped as the model would keep it; contentSize reads scale, so it is set for the
    // measure and put back, and the height cache, free of scale, stays valid.
    scale = qBound(docModel->minScale(), fit, docModel->maxScale());
    const int height = contentSize().height();
    scale = kept;
    return height > q->viewport()->height();
}

void LmPagedDocViewPrivate::setScrollRanges(const QSize &content)
{
    const QSize view = q->viewport()->size();
    // Content that fits the viewport without bars needs neither: ranges
    // measured beside one bar would call in the other in its place.
    const QSize whole = q->maximumViewportSize();
    // Example: content 500 x 700 in a viewport of 600 x 800 without bars takes that whole size, so
    // both ranges are 0.
    const QSize room = content.width() <= whole.width() && content.height() <= whole.height() ? whole : view;
    QScrollBar *h = q->horizontalScrollBar();
    QScrollBar *v = q->verticalScrollBar();
    h->setRange(0, qMax(0, content.width() - room.width()));
    // A page step is the whole viewport; arrow steps are 20 pixels.
    h->setPageStep(view.width());
    h->setSingleStep(20);
    v->setRange(0, qMax(0, content.height() - room.height()));
    v->setPageStep(view.height());
    v->setSingleStep(20);
}

void LmPagedDocViewPrivate::scheduleRelayout(bool refit)
{
    // Calls before the posted relayout runs share it; refit requests add up until it does.
    refitPending |= refit;
    if (relayoutPending)
        return;
    relayoutPending = true;
    // Through the event loop, so a burst of property changes lays out once.
    QTimer::singleShot(0, q, SLOT(relayoutPages()));
}

void LmPagedDocViewPrivate::scheduleRelayoutLater(bool refit)
{
    refitPending |= refit;
    if (relayoutPending)
        return;
    relayoutPending = true;
    // 500 ms later; an immediate relayout already pending is not delayed, and a late one pending
    // is not brought forward.
    QTimer::singleShot(500, q, SLOT(relayoutPages()));
}

void LmPagedDocViewPrivate::ensureLayout()
{
    // Relayout first: it scrolls and posts an update, which the next step then runs at once
    // instead of waiting.
    if (relayoutPending)
        q->relayoutPages();
    if (updatePending)
        q->updateVisiblePages();
}

void LmPagedDocViewPrivate::scroll(const QPoint &to, bool estimate, bool keep)
{
    if (relayoutPending)
        q->relayoutPages();
    // While set, the bars' valueChanged reaches updateVisiblePages and returns, so one posted
    // update covers both bars.
    scrolling = true;
    q->horizontalScrollBar()->setValue(to.x());
    q->verticalScrollBar()->setValue(to.y());
    scrolling = false;
    // Posts again when an update is pending without the estimate or keep wanted. The first posted
    // call takes all flags, then the second finds no update pending and returns.
    if (!updatePending || (estimate && !estimateCurrentPage) || (keep && !keepHistory)) {
        estimateCurrentPage |= estimate;
        keepHistory |= keep;
        updatePending = true;
        QTimer::singleShot(0, q, SLOT(updateVisiblePages()));
    }
}

// Outside continuous mode the keys stop at the ends of the shown row.
void LmPagedDocViewPrivate::scrollVertically(bool down, bool singleStep)
{
    QScrollBar *v = q->verticalScrollBar();
    if (!continuous && v->value() == (down ? v->maximum() : v->minimum()))
        return;
    if (down)
        v->triggerAction(singleStep ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderPageStepAdd);
    else
        v->triggerAction(singleStep ? QAbstractSlider::SliderSingleStepSub : QAbstractSlider::SliderPageStepSub);
}

void LmPagedDocViewPrivate::startViewportTimer(int msecs)
{
    // Restarts only to bring the deadline closer: with 100 ms left a request of 200 keeps 100, so
    // a stream of calls cannot postpone the check.
    if (!viewportTimer.isActive() || viewportTimer.remainingTime() > msecs)
        viewportTimer.start(msecs);
}

QTransform LmPagedDocViewPrivate::pageTransform(int page) const
{
    QTransform t;
    LmDocPage *p = document && page >= 0 && page < document->pageCount() ? document->page(page) : nullptr;
    if (!p)
        return t;
    double w = 0, h = 0;
    p->size(&w, &h);
    w *= scale;
    h *= scale;
    const int r = normalRotation(rotation);
    // Points are rotated, then scaled, then moved. At 90 degrees the page's top-left corner goes
    // to (h, 0) and its bottom-left to (0, 0), so the turned image spans x from 0 to h.
    if (r == 90)
        t.translate(h, 0);
    else if (r == 180)
        t.translate(w, h);
    else if (r == 270)
        t.translate(0, w);
    t.scale(scale, scale);
    t.rotate(r);
    return t;
}

QPoint LmPagedDocViewPrivate::scrollValues() const
{
    return QPoint(q->horizontalScrollBar()->value(), q->verticalScrollBar()->value());
}

QPoint LmPagedDocViewPrivate::imageOrigin(int page)
{
    // The frame's top-left plus the 1-pixel border, less the scroll values: the page image's
    // origin in viewport coordinates.
    return frameRect(page, q->viewport()->width(), q->viewport()->height(), nullptr).topLeft() + QPoint(1, 1)
            - scrollValues();
}

LmDocPoint LmPagedDocViewPrivate::docPoint(const QPoint &point, bool exact)
{
    ensureLayout();
    // Before the first update there are no visible pages and no point.
    if (!loadedOk() || firstVisiblePage < 0)
        return LmDocPoint();
    const QPoint p = point + scrollValues();
    const int vw = q->viewport()->width();
    const int vh = q->viewport()->height();
    int best = -1;
    double bestDistance = 0;
    QRect bestFrame;
    // Only visible pages are searched: the nearest frame wins, the earlier page on a tie, and a
    // frame containing the point ends the search.
    for (int i = firstVisiblePage; i < endVisiblePage; ++i) {
        const QRect frame = frameRect(i, vw, vh, nullptr);
        const double distance = distanceTo(frame, p);
        if (best < 0 || distance < bestDistance) {
            best = i;
            bestDistance = distance;
            bestFrame = frame;
            if (distance == 0)
                break;
        }
    }
    if (best < 0)
        return LmDocPoint();
    if (exact && bestDistance > 0)
        return LmDocPoint();
    // A point beside a frame clamps onto its edge, so dragging past a page selects up to its
    // border.
    const QPoint clamped(qBound(bestFrame.left(), p.x(), bestFrame.right()),
                         qBound(bestFrame.top(), p.y(), bestFrame.bottom()));
    // Relative to the page image, as viewPoint maps back.
    const QPoint relative = clamped - bestFrame.topLeft() - QPoint(1, 1);
    return LmDocPoint(best, pageTransform(best).inverted().map(QPointF(relative)));
}

QPoint LmPagedDocViewPrivate::viewPoint(const LmDocPoint &point)
{
    ensureLayout();
    const LmDocPoint geom = point.toGeomPoint(document);
    // Text points become positions first; a point off the document gives QPoint().
    if (geom.isNull() || !document || geom.page() < 0 || geom.page() >= document->pageCount())
        return QPoint();
    const QPointF mapped = pageTransform(geom.page()).map(geom.point());
    // Truncation forgives mapping error, so a point that maps to 2.9999999 lands on pixel 3.
    return QPoint(truncated(mapped.x()), truncated(mapped.y())) + imageOrigin(geom.page());
}

bool LmPagedDocViewPrivate::validRange(const LmDocRange &range) const
{
    if (range.type() != LmDocRange::TextRange && range.type() != LmDocRange::GeomRange)
        return false;
    const int n = document ? document->pageCount() : 0;
    // Both ends must lie on existing pages.
    return range.begin().page() >= 0 && range.begin().page() < n && range.end().page() >= 0
            && range.end().page() < n;
}

void LmPagedDocViewPrivate::ensureVisible(const LmDocRange &range, int xMargin, int yMargin, bool keep)
{
    ensureLayout();
    if (!loadedOk() || !validRange(range))
        return;
    const QPoint b = viewPoint(range.begin());
    const QPoint e = viewPoint(range.end());
    // The range's centre in content coordinates.
    const QPoint centre = QRect(b, e).normalized().center() + scrollValues();
    const int vw = q->viewport()->width();
    const int vh = q->viewport()->height();
    QScrollBar *hb = q->horizontalScrollBar();
    QScrollBar *vb = q->verticalScrollBar();
    int h = hb->value();
    // Scrolls only when the centre comes within a margin of an edge. Example: viewport 800 wide,
    // margin 400, centre 1500, value 0: 1500 > 400, so h becomes 1500 + 400 - 800 = 1100, centring
    // the point if the range allows.
    if (centre.x() - xMargin < h)
        h = qMax(0, centre.x() - xMargin);
    else if (centre.x() > h + vw - xMargin)
        h = qMin(centre.x() + xMargin - vw, hb->maximum());
    int v = vb->value();
    if (centre.y() - yMargin < v)
        v = qMax(0, centre.y() - yMargin);
    else if (centre.y() > v + vh - yMargin)
        v = qMin(centre.y() + yMargin - vh, vb->maximum());
    scroll(QPoint(h, v), true, keep);
}

// The character rectangles of [from, to) joined along lines, mapped to the
// page image; grow widens each on the text's bottom side.
QList<QRect> LmPagedDocViewPrivate::textRects(LmDocPage *page, int from, int to, int grow) const
{
    QList<QRect> rects;
    const LmPageText text = page->text();
    // An inverted or out-of-text range warns and gives no rectangles.
    if (to < from || from < 0 || to > text.length()) {
        qWarning() << "invalid text range:" << page->index() << from << to << text.length();
        return rects;
    }
    const QTransform t = pageTransform(page->index());
    const int r = normalRotation(rotation);
    auto close = [&](const QRectF &cur) {
        QRect rect = truncatedRect(t.mapRect(cur));
        if (grow > 0) {
            // Growth goes to the side the text's bottom faces after rotation: at 90 degrees the
            // page's bottom turns to the image's left.
            if (r == 0)
                rect.adjust(0, 0, 0, grow);
            else if (r == 90)
                rect.adjust(-grow, 0, 0, 0);
            else if (r == 180)
                rect.adjust(0, -grow, 0, 0);
            else
                rect.adjust(0, 0, grow, 0);
        }
        rects.append(rect);
    };
    QRectF cur;
    for (int i = from; i < to; ++i) {
        const QRectF c = text.rectAt(i);
        const bool valid = cur.width() > 0 && cur.height() > 0;
        // Characters whose tops and bottoms lie within 10 page units share a line and join.
        if (valid && std::fabs(cur.top() - c.top()) < 10 && std::fabs(cur.bottom() - c.bottom()) < 10) {
            // Joins leftwards too, for text running right to left; a gap of 10 or more starts a
            // new rectangle.
            if (c.left() < cur.left() && cur.left() - c.right() < 10) {
                cur.setLeft(c.left());
                continue;
            }
            if (c.right() > cur.right() && c.left() - cur.right() < 10) {
                cur.setRight(c.right());
                continue;
            }
        }
        // A zero-sized character replaces the current rectangle without closing it.
        if (valid)
            close(cur);
        cur = c;
    }
    if (cur.width() > 0 && cur.height() > 0)
        close(cur);
    return rects;
}

QRegion LmPagedDocViewPrivate::pageRegion(int index, const LmDocRange &range, const LmAnnotation *annotation) const
{
    QRegion region;
    LmDocPage *page = document && index >= 0 && index < document->pageCount() ? document->page(index) : nullptr;
    if (!page)
        return region;
    // Only the part of the range on this page.
    const LmDocRange part = range.intersected(page);
    if (part.isEmpty())
        return region;
    if (part.type() == LmDocRange::TextRange) {
        int grow = 0;
        // An underline is drawn past the text's bottom; growing its area lets a repaint cover the
        // line.
        if (annotation && annotation->type() == LmAnnotation::Underline)
            grow = int(std::ceil(lineWidth * scale));
        for (const QRect &r : textRects(page, part.begin().offset(), part.end().offset(), grow))
            region += r;
    } else if (part.type() == LmDocRange::GeomRange) {
        const QTransform t = pageTransform(index);
        // A geometric range's ends are corners, normalised so either order works.
        const QRectF r = QRectF(t.map(part.begin().point()), t.map(part.end().point())).normalized();
        region += QRect(truncated(r.left()), truncated(r.top()), truncated(r.width()), truncated(r.height()));
    } else {
        qWarning() << "invalid doc range:" << part.type();
    }
    return region;
}

void LmPagedDocViewPrivate::repaintRange(const LmDocRange &range, const LmAnnotation *annotation)
{
    if (!loadedOk() || firstVisiblePage < 0 || !validRange(range))
        return;
    // The range's pages clipped to the visible ones; min and max allow either order of ends.
    const int first = qMax(firstVisiblePage, qMin(range.begin().page(), range.end().page()));
    const int end = qMin(endVisiblePage, qMax(range.begin().page(), range.end().page()) + 1);
    for (int i = first; i < end; ++i) {
        const QRegion region = pageRegion(i, range, annotation);
        if (!region.isEmpty())
            q->viewport()->update(region.translated(imageOrigin(i)));
    }
}

void LmPagedDocViewPrivate::repaintSelection(const LmDocRange &old)
{
    const LmDocRange now = q->selectedRange();
    if (now == old)
        return;
    if (old.isEmpty()) {
        repaintRange(now);
        return;
    }
    if (now.isEmpty()) {
        repaintRange(old);
        return;
    }
    if (old.type() == LmDocRange::TextRange && now.type() == LmDocRange::TextRange) {
        // A shared end repaints only the span between the moved ends. Example: old [A, C) and new
        // [A, E) repaint [C, E).
        if (old.begin() == now.begin())
            repaintRange(LmDocRange(old.end(), now.end()).normalized());
        else if (old.end() == now.end())
            repaintRange(LmDocRange(old.begin(), now.begin()).normalized());
        else
            repaintRange(LmDocRange(qMin(old.begin(), now.begin()), qMax(old.end(), now.end())));
        return;
    }
    // Ranges of different types repaint both whole.
    repaintRange(old);
    repaintRange(now);
}

void LmPagedDocViewPrivate::repaintAnnotations(const QList<LmAnnotation *> &list, int first, int last)
{
    // first is clamped at 0 and last by the list size; each annotation's children repaint in full.
    for (int i = qMax(0, first); i <= last && i < list.size(); ++i) {
        const LmAnnotation *a = list.at(i);
        if (!a)
            continue;
        repaintRange(a->range(), a);
        const QList<LmAnnotation *> children = a->children();
        repaintAnnotations(children, 0, children.size() - 1);
    }
}

void LmPagedDocViewPrivate::setSelection(const LmDocPoint &begin, const LmDocPoint &end, bool word)
{
    const LmDocRange old = q->selectedRange();
    // The ends are kept as given; selectedRange orders and snaps them when read.
    selectionBegin = begin;
    selectionEnd = end;
    wordSelection = word;
    repaintSelection(old);
    emit q->selectionChanged();
}

void LmPagedDocViewPrivate::clearOccurrences()
{
    // Only visible pages with occurrences repaint; the rest are not on screen.
    for (int i = qMax(0, firstVisiblePage); i < endVisiblePage; ++i) {
        if (occurrences.remove(i))
            q->viewport()->update(frameRect(i, q->viewport()->width(), q->viewport()->height(), nullptr)
                                          .translated(-scrollValues()));
    }
    occurrences.clear();
    occurrenceText.clear();
    searchedPages.clear();
    // With request 0, findOccurred drops every answer until requestOccurrences asks again.
    occurrenceRequest = 0;
    occurrenceCaseSensitive = false;
}

void LmPagedDocViewPrivate::requestOccurrences()
{
    if (occurrenceText.isEmpty() || firstVisiblePage < 0)
        return;
    int j = -1, i = -1;
    // One span from the first to the last unsearched visible page, searched pages between
    // included. Example: visible pages 3 to 6 with page 4 searched ask for 3 to 6.
    for (int p = firstVisiblePage; p < endVisiblePage; ++p) {
        if (searchedPages.contains(p))
            continue;
        if (j < 0)
            j = p;
        i = p + 1;
    }
    if (j < 0 || j >= i)
        return;
    // Marked before asking, so scrolling before the answer does not ask again.
    for (int p = j; p < i; ++p)
        searchedPages.insert(p);
    const quint64 request = textFinder->findAll(occurrenceText, j, i, occurrenceCaseSensitive);
    // Keeps the first request of this search; findOccurred accepts it and any later one.
    if (!occurrenceRequest)
        occurrenceRequest = request;
}

void LmPagedDocViewPrivate::updateCursor(const QPoint &pos)
{
    if (!loadedOk())
        return;
    if (mouseMode == 1) {
        q->viewport()->setCursor(Qt::OpenHandCursor);
        return;
    }
    // Exact, so only over a page; offset -1 means no character there.
    const LmDocPoint p = docPoint(pos, true).toTextPoint(document, true);
    q->viewport()->setCursor(!p.isNull() && p.offset() != -1 ? Qt::IBeamCursor : Qt::ArrowCursor);
}

void LmPagedDocViewPrivate::drawPage(QPainter &painter, int index, const QRect &frame, const QRect &margins,
                                     const LmDocRange &selection)
{
    LmDocPage *page = document && index >= 0 && index < document->pageCount() ? document->page(index) : nullptr;
    if (!page) {
        qWarning() << Q_FUNC_INFO << ":invalid page:" << index;
        return;
    }
    // The image area inside the frame: left and top 1 for the border, right and bottom m.
    const int x = frame.x() + margins.left();
    const int y = frame.y() + margins.top();
    const int w = frame.width() - margins.left() - margins.right();
    const int h = frame.height() - margins.top() - margins.bottom();

    const QPen oldPen = painter.pen();
    // The current page's outline is black, the others dark grey.
    painter.setPen(index == currentPage ? QColor(Qt::black) : QColor(Qt::darkGray));
    const QRect outline(x - 1, y - 1, w + 1, h + 1);
    painter.drawRects(&outline, 1);

    // The shadow, offset diagonally below and right of the image.
    const int k = margins.right() - margins.left();
    const QColor bg = backgroundColor;
    // Each shadow line's colour steps from dark toward the background. Example: red 128 with k 3
    // gives a step of 128 / 5 + 6 = 31 and lines of 62, 93 and 124.
    const int rs = bg.red() / (k + 2) + 6;
    const int gs = bg.green() / (k + 2) + 6;
    const int bs = bg.blue() / (k + 2) + 6;
    for (int j = 0; j < k; ++j) {
        painter.setPen(QColor(qMin(255, (j + 2) * rs), qMin(255, (j + 2) * gs), qMin(255, (j + 2) * bs)));
        painter.drawLine(x + j, y + h + 1 + j, x + w + 1 + j, y + h + 1 + j);
        painter.drawLine(x + w + 1 + j, y + j, x + w + 1 + j, y + h + j);
        // Background strokes fill the corners before each shadow line starts, as each line sits
        // one pixel further out.
        painter.setPen(bg);
        painter.drawLine(x - 1, y + h + 1 + j, x + j - 1, y + h + 1 + j);
        painter.drawLine(x + w + 1 + j, y - 1, x + w + 1 + j, y + j - 1);
    }
    painter.setPen(oldPen);

    const QRect target(x, y, w, h);
    const QImage image = renderCache->image(index);
    // Until the page is rendered the paper colour stands in, and annotations, selection and
    // occurrences wait; renderFinished repaints the frame.
    if (image.isNull()) {
        painter.fillRect(target, paperColor);
        return;
    }
    painter.drawImage(target, image);
    const QPoint origin(x, y);
    if (annotations) {
        for (const LmAnnotation *a : annotations->annotations(index))
            drawAnnotation(painter, index, origin, a);
    }
    if (!selection.isEmpty())
        lmFillRegion(painter, pageRegion(index, selection, nullptr).translated(origin), selectionColor);
    // Stored offsets with one shared length, as findOccurred records them.
    const auto found = occurrences.constFind(index);
    if (found != occurrences.constEnd()) {
        QRegion region;
        for (int offset : found->first)
            region += pageRegion(index, LmDocRange(LmDocPoint(index, offset), LmDocPoint(index, offset + found->second)),
                                 nullptr);
        lmDrawHighlight(painter, region.translated(origin), highlightColor);
    }
}

void LmPagedDocViewPrivate::drawAnnotation(QPainter &painter, int index, const QPoint &origin, const LmAnnotation *a)
{
    switch (a->type()) {
    case LmAnnotation::Bookmark:
        // Bookmarks draw nothing on the page.
        return;
    case LmAnnotation::Highlight:
        lmDrawHighlight(painter, pageRegion(index, a->range(), a).translated(origin), highlightColor);
        return;
    case LmAnnotation::Underline:
    case LmAnnotation::Rectangle: {
        LmDocPage *page = document->page(index);
        const LmDocRange part = a->range().intersected(page);
        if (part.isEmpty())
            return;
        const QPen oldPen = painter.pen();
        QPen pen(lineColor);
        pen.setWidthF(lineWidth * scale);
        painter.setPen(pen);
        // Multiply lets the lines darken the page without covering its ink.
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        if (a->type() == LmAnnotation::Underline) {
            if (part.type() == LmDocRange::TextRange) {
                const int r = normalRotation(rotation);
                // The line follows the text's bottom side after rotation, as textRects grows it.
                for (QRect rect : textRects(page, part.begin().offset(), part.end().offset(), 0)) {
                    rect.translate(origin);
                    if (r == 0)
                        painter.drawLine(rect.bottomLeft(), rect.bottomRight());
                    else if (r == 90)
                        painter.drawLine(rect.topLeft(), rect.bottomLeft());
                    else if (r == 180)
                        painter.drawLine(rect.topLeft(), rect.topRight());
                    else
                        painter.drawLine(rect.topRight(), rect.bottomRight());
                }
            }
        } else {
            const LmDocPoint b = part.begin().toGeomPoint(document);
            const LmDocPoint e = part.end().toGeomPoint(document);
            if (!b.isNull() && !e.isNull()) {
                const QTransform t = pageTransform(index);
                const QRectF mapped = QRectF(t.map(b.point()), t.map(e.point())).normalized();
                // Inset by the pen width rounded up, so the stroke falls within the rectangle.
                const int d = int(std::ceil(lineWidth * scale));
                const QRect rect = QRect(truncated(mapped.left()), truncated(mapped.top()), truncated(mapped.width()),
                                         truncated(mapped.height()))
                                           .translated(origin)
                                           .adjusted(d, d, -d, -d);
                painter.drawRects(&rect, 1);
            }
        }
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setPen(oldPen);
        return;
    }
    default:
        qWarning() << "invalid annotation type:" << int(a->type());
        return;
    }
}

void LmPagedDocViewPrivate::documentChanged(LmDocument *doc)
{
    selectionBegin = LmDocPoint();
    selectionEnd = LmDocPoint();
    wordSelection = false;
    // -1 until the next update finds the visible pages.
    firstVisiblePage = endVisiblePage = currentPage = -1;
    // Nothing of the old book may reach the new one: the workers stop, their
    // pending work goes, and only then do they get the new document.
    renderCache->cancel();
    renderCache->wait(-1);
    renderCache->clear();
    renderCache->setDocument(doc);
    textFinder->cancelFind();
    textFinder->cancelFindAll();
    textFinder->clearFinds();
    textFinder->clearFindAlls();
    textFinder->wait(-1);
    textFinder->setDocument(doc);
    textFinder->clearFinds();
    textFinder->clearFindAlls();
    findCursor = LmDocRange();
    findText.clear();
    findRequest = 0;
    occurrences.clear();
    occurrenceText.clear();
    searchedPages.clear();
    occurrenceRequest = 0;
    occurrenceCaseSensitive = false;
    // Cleared so checkViewport reports the new document's first viewport.
    lastViewport = LmDocViewport();
    // A new document may reuse the old one's address.
    heightCache = HeightCache();
    // A null or unloaded document still gets a relayout, which sets empty ranges.
    if (!doc || !doc->isLoaded())
        scheduleRelayout();
    LmAbstractDocViewPrivate::documentChanged(doc);
}

void LmPagedDocViewPrivate::documentLoaded(LmDocument *doc)
{
    LmAbstractDocViewPrivate::documentLoaded(doc);
    heightCache = HeightCache();
    scheduleRelayout();
}

void LmPagedDocViewPrivate::annotationsInserted(LmAnnotation *parent, int first, int last)
{
    // Repaints where the new annotations lie.
    if (parent)
        repaintAnnotations(parent->children(), first, last);
    else if (annotations)
        repaintAnnotations(annotations->annotations(), first, last);
}

void LmPagedDocViewPrivate::annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last)
{
    // The same repaint while the annotations still exist, so their area is drawn again without
    // them.
    annotationsInserted(parent, first, last);
}

void LmPagedDocViewPrivate::annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight)
{
    if (!topLeft || !bottomRight)
        return;
    // topLeft and bottomRight are siblings; their indexes bound the repainted run.
    repaintAnnotations(topLeft->container(), topLeft->index(), bottomRight->index());
}

void LmPagedDocViewPrivate::annotationsReset()
{
    q->viewport()->update();
}

// Any scale lays out again, for the ranges to cover the pages at it; a scale
// set from outside is kept, also in a fit mode: two views fitting one model
// in turn would never rest. The scale a relayout fits is laid out there.
void LmPagedDocViewPrivate::scaleChanged(double s)
{
    LmAbstractDocViewPrivate::scaleChanged(s);
    if (!fitting)
        scheduleRelayout(false);
}

void LmPagedDocViewPrivate::rotationChanged(int r)
{
    LmAbstractDocViewPrivate::rotationChanged(r);
    // Cached images were rendered at the old rotation.
    renderCache->clear();
    scheduleRelayout();
}

void LmPagedDocViewPrivate::continuousChanged(bool c)
{
    LmAbstractDocViewPrivate::continuousChanged(c);
    scheduleRelayout();
}

void LmPagedDocViewPrivate::layoutModeChanged(int mode)
{
    LmAbstractDocViewPrivate::layoutModeChanged(mode);
    scheduleRelayout();
}

void LmPagedDocViewPrivate::sizingModeChanged(int mode)
{
    LmAbstractDocViewPrivate::sizingModeChanged(mode);
    // Mode 0 keeps the scale; the fit modes fit anew.
    if (mode != 0)
        scheduleRelayout();
}

void LmPagedDocViewPrivate::mouseModeChanged(int mode)
{
    LmAbstractDocViewPrivate::mouseModeChanged(mode);
    if (mode == 0)
        q->viewport()->setCursor(Qt::ArrowCursor);
    else if (mode == 1)
        q->viewport()->setCursor(Qt::OpenHandCursor);
    else
        qWarning() << "invalid mouse mode:" << mode;
    // Switching mode drops the selection; the signal goes out only if it covered something.
    if (!selectionBegin.isNull() || !selectionEnd.isNull()) {
        const LmDocRange old = q->selectedRange();
        selectionBegin = LmDocPoint();
        selectionEnd = LmDocPoint();
        wordSelection = false;
        if (!old.isEmpty()) {
            repaintSelection(old);
            emit q->selectionChanged();
        }
    }
}

// ------------------------------------------------------------------- view

LmPagedDocView::LmPagedDocView(QWidget *parent)
    : QAbstractScrollArea(parent), LmAbstractDocView(*new LmPagedDocViewPrivate(this))
{
    LmPagedDocViewPrivate *d = pd();
    d->init(this, this, true, true, false);
    // Read once from the palette at construction.
    d->backgroundColor = viewport()->palette().color(QPalette::Dark);

    setFrameStyle(QFrame::NoFrame);
    setAttribute(Qt::WA_StaticContents);
    setAttribute(Qt::WA_InputMethodEnabled);
    setAcceptDrops(true);
    viewport()->setFocusProxy(this);
    viewport()->setFocusPolicy(Qt::StrongFocus);
    // paintEvent fills every pixel itself, background included, so nothing is cleared before it.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    viewport()->setAttribute(Qt::WA_NoSystemBackground);
    viewport()->setAttribute(Qt::WA_MouseTracking);
    viewport()->setAutoFillBackground(false);

    // The render cache is the view's child; the text finder has no parent, and shutDown disposes
    // of both.
    d->renderCache = new LmPagedRenderCache(this);
    connect(d->renderCache, SIGNAL(renderFinished(int)), this, SLOT(renderFinished(int)));
    d->textFinder = new LmPagedTextFinder;
    connect(d->textFinder, &LmPagedTextFinder::matched, this, &LmPagedDocView::findMatched);
    connect(d->textFinder, &LmPagedTextFinder::occurred, this, &LmPagedDocView::findOccurred);
    d->viewportTimer.setSingleShot(true);
    connect(&d->viewportTimer, &QTimer::timeout, this, &LmPagedDocView::checkViewport);
    // The bars' moves reach the int slot, which takes the sending bar as a cue to estimate the
    // current page.
    connect(horizontalScrollBar(), SIGNAL(valueChanged(int)), this, SLOT(updateVisiblePages(int)));
    connect(verticalScrollBar(), SIGNAL(valueChanged(int)), this, SLOT(updateVisiblePages(int)));
    // History records on release, not while the slider is dragged.
    connect(horizontalScrollBar(), &QScrollBar::sliderReleased, this, &LmPagedDocView::updateDocNavStack);
    connect(verticalScrollBar(), &QScrollBar::sliderReleased, this, &LmPagedDocView::updateDocNavStack);
    connect(d->docNavStack, &LmDocNavStack::navigateTriggered, this, &LmPagedDocView::docNavStackNavigateTo);
    // Zero ranges until a document lays out.
    d->setScrollRanges(QSize(-1, -1));
}

LmPagedDocView::~LmPagedDocView()
{
    // The workers stop while the view is still whole.
    pd()->shutDown();
}

LmPagedDocViewPrivate *LmPagedDocView::pd() const
{
    return static_cast<LmPagedDocViewPrivate *>(docViewPrivate());
}

int LmPagedDocView::currentPage() const
{
    return pd()->currentPage;
}

void LmPagedDocView::setCurrentPage(int page)
{
    LmPagedDocViewPrivate *d = pd();
    // The same page, an out-of-range page or no loaded document changes nothing.
    if (page == d->currentPage || !d->loadedOk() || page < 0 || page >= d->document->pageCount())
        return;
    d->ensureLayout();
    if (d->continuous) {
        // The page's top in viewport coordinates; adding it to the vertical value brings the top
        // of its image to the viewport's top.
        const QPoint p = d->viewPoint(LmDocPoint(page, QPointF(0, 0)));
        // Set before scrolling, which asks for no estimate, so the update keeps this page.
        d->currentPage = page;
        d->scroll(QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value() + p.y()), false, false);
    } else {
        // The shown row decides the range and the fit scale: lay out anew
        // and show the page from its top.
        d->currentPage = page;
        d->scheduleRelayout();
        // scroll runs the relayout just scheduled before moving, so the new row's ranges hold when
        // the value goes to 0.
        d->scroll(QPoint(horizontalScrollBar()->value(), 0), false, false);
    }
    emit currentPageChanged(page);
}

bool LmPagedDocView::hasDocFocus() const
{
    return hasFocus();
}

void LmPagedDocView::setDocFocus()
{
    setFocus(Qt::OtherFocusReason);
}

void LmPagedDocView::select(const LmDocRange &range)
{
    LmPagedDocViewPrivate *d = pd();
    const bool points = range.type() == LmDocRange::TextRange || range.type() == LmDocRange::GeomRange;
    // Other range types clear the selection; the word mode stays as it was.
    d->setSelection(points ? range.begin() : LmDocPoint(), points ? range.end() : LmDocPoint(), d->wordSelection);
}

void LmPagedDocView::selectAll()
{
    LmPagedDocViewPrivate *d = pd();
    const int n = d->loadedOk() ? d->document->pageCount() : 0;
    if (n <= 0)
        return;
    // From the first page's start to the end of the last page's text.
    select(LmDocRange(LmDocPoint(0, 0), LmDocPoint(n - 1, d->document->page(n - 1)->text().length())));
}

void LmPagedDocView::deselect()
{
    select(LmDocRange());
}

bool LmPagedDocView::hasSelection() const
{
    const LmPagedDocViewPrivate *d = pd();
    // Equal ends count only in word mode, after a double click.
    return !d->selectionBegin.isNull() && !d->selectionEnd.isNull()
            && (d->wordSelection || d->selectionBegin != d->selectionEnd);
}

int LmPagedDocView::selectionType() const
{
    if (!hasSelection())
        return LmDocRange::NullRange;
    return pd()->selectionBegin.type() == LmDocPoint::TextPoint ? LmDocRange::TextRange : LmDocRange::GeomRange;
}

LmDocRange LmPagedDocView::selectedRange() const
{
    const LmPagedDocViewPrivate *d = pd();
    if (d->selectionBegin.isNull() || d->selectionEnd.isNull())
        return LmDocRange();
    LmDocPoint begin = d->selectionBegin;
    LmDocPoint end = d->selectionEnd;
    // Text points snap to characters before ordering.
    if (begin.type() == LmDocPoint::TextPoint) {
        begin = begin.toTextPoint(d->document, false);
        end = end.toTextPoint(d->document, false);
    }
    LmDocRange range = LmDocRange(begin, end).normalized();
    // Word mode widens to word bounds; if either bound is not found the range stays.
    if (d->wordSelection && range.type() == LmDocRange::TextRange) {
        const LmDocPoint b = range.begin().beginOfWord(d->document);
        const LmDocPoint e = range.end().endOfWord(d->document);
        if (!b.isNull() && !e.isNull())
            range = LmDocRange(b, e);
    }
    return range;
}

QString LmPagedDocView::selectedText() const
{
    const LmPagedDocViewPrivate *d = pd();
    const LmDocRange range = selectedRange();
    if (range.type() != LmDocRange::TextRange || range.isEmpty() || !d->validRange(range))
        return QString();
    QString text;
    for (int i = range.begin().page(); i <= range.end().page(); ++i) {
        // A newline before each page after the first, even one without text in the range.
        if (i > range.begin().page())
            text += QLatin1Char('\n');
        LmDocPage *page = d->document->page(i);
        const LmDocRange part = range.intersected(page);
        if (part.isEmpty())
            continue;
        const int from = part.begin().offset();
        text += page->text().textRange(from, part.end().offset() - from);
    }
    return text;
}

QRect LmPagedDocView::viewportRect() const
{
    return viewport()->rect();
}

LmDocRange LmPagedDocView::viewportRange() const
{
    LmPagedDocViewPrivate *d = pd();
    d->ensureLayout();
    // The viewport's corners, each mapped to the nearest point on a visible page.
    const LmDocPoint b = d->docPoint(QPoint(0, 0), false);
    const LmDocPoint e = d->docPoint(QPoint(viewport()->width(), viewport()->height()), false);
    if (b.isNull() || e.isNull())
        return LmDocRange();
    return LmDocRange(b, e);
}

void LmPagedDocView::ensureVisible(const LmDocRange &range, int xMargin, int yMargin)
{
    pd()->ensureVisible(range, xMargin, yMargin, false);
}

QRect LmPagedDocView::pageExtents(int page, QRect *margins) const
{
    return pd()->frameRect(page, viewport()->width(), viewport()->height(), margins);
}

QPoint LmPagedDocView::scrollPosition() const
{
    return pd()->scrollValues();
}

void LmPagedDocView::setScrollPosition(const QPoint &position)
{
    pd()->scroll(position, true, false);
}

LmDocPoint LmPagedDocView::docPointFromViewPoint(const QPoint &point, bool exact) const
{
    return pd()->docPoint(point, exact);
}

QPoint LmPagedDocView::viewPointFromDocPoint(const LmDocPoint &point) const
{
    return pd()->viewPoint(point);
}

LmLinkDest LmPagedDocView::scrollDest() const
{
    LmPagedDocViewPrivate *d = pd();
    const LmDocPoint p = d->docPoint(QPoint(0, 0), false);
    // Zoom 0 in the fit modes, so scrollTo keeps the scale then in effect.
    return LmLinkDest(p.page(), p.point(), d->sizingMode == 0 ? d->scale : 0);
}

void LmPagedDocView::scrollTo(const LmLinkDest &dest)
{
    LmPagedDocViewPrivate *d = pd();
    if (dest.type() != LmLinkDest::GotoLink || !d->loadedOk() || dest.page() < 0
            || dest.page() >= d->document->pageCount())
        return;
    double x = dest.point().x();
    double y = dest.point().y();
    // A destination with a zoom has its point scaled by the current scale over that zoom before
    // mapping.
    if (dest.zoom() > 0) {
        x *= d->scale / dest.zoom();
        y *= d->scale / dest.zoom();
    }
    d->ensureLayout();
    const QPoint p = d->viewPoint(LmDocPoint(dest.page(), x, y));
    // Adding the mapped point brings the destination to the viewport's top-left.
    d->scroll(d->scrollValues() + p, true, false);
}

void LmPagedDocView::setRenderingThread(QThread *thread)
{
    pd()->renderCache->moveToThread(thread);
}

void LmPagedDocView::setFindingThread(QThread *thread)
{
    pd()->textFinder->moveToThread(thread);
}

void LmPagedDocView::setRenderCacheSize(int bytes)
{
    pd()->renderCache->setCacheSize(bytes);
}

void LmPagedDocView::findText(const QString &text, LmAbstractDocView::FindFlags flags)
{
    LmPagedDocViewPrivate *d = pd();
    if (!d->loadedOk() || d->document->pageCount() <= 0)
        return;
    const bool all = flags.testFlag(HighlightAllOccurrences);
    // A highlight-all search replaces the earlier occurrences.
    if (all)
        d->clearOccurrences();
    if (text.isEmpty()) {
        if (!all) {
            // Empty text collapses the cursor to its start, so the next search begins where the
            // last match began.
            d->findCursor = LmDocRange(d->findCursor.begin(), d->findCursor.begin());
            d->findText.clear();
            d->findRequest = 0;
        }
        return;
    }
    if (all) {
        d->occurrenceText = text;
        d->occurrenceCaseSensitive = flags.testFlag(FindCaseSensitively);
        d->textFinder->clearFindAlls();
        d->textFinder->cancelFindAll();
        d->requestOccurrences();
        return;
    }
    const bool backward = flags.testFlag(FindBackward);
    // The first search starts from the selection, or from the clicked point without a selection
    // end.
    if (d->findCursor.isNull()) {
        const LmDocRange selection = selectedRange();
        if (!d->selectionEnd.isNull())
            d->findCursor = selection.toTextRange(d->document, true);
        else
            d->findCursor = LmDocRange(d->selectionBegin, d->selectionBegin).toTextRange(d->document, true);
    }
    const bool extends = text.startsWith(d->findText) || d->findText.startsWith(text);
    // Forward, a repeated text or an unrelated one starts after the current match; a text that
    // extends or shortens the last starts at its beginning. Example: "ca" found at 10, typing
    // "cat" searches from 10; searching "ca" again starts at 12.
    const LmDocPoint start = !backward && (text == d->findText || !extends) ? d->findCursor.end()
                                                                            : d->findCursor.begin();
    const bool valid = !start.isNull() && start.page() >= 0 && start.page() < d->document->pageCount();
    const int page = valid ? start.page() : 0;
    // An unusable start falls back to the first page's beginning.
    const int offset = valid ? qMax(0, start.offset()) : 0;
    d->findText = text;
    // Queued searches are dropped, and the new request id makes findMatched ignore any earlier
    // answer.
    d->textFinder->clearFinds();
    d->textFinder->cancelFind();
    d->findRequest = d->textFinder->find(text, page, offset, backward, flags.testFlag(FindCaseSensitively),
                                         flags.testFlag(FindWrapsAroundDocument));
}

void LmPagedDocView::gotoOutline(LmOutline *outline)
{
    if (!outline)
        return;
    const LmLinkDest dest = outline->dest();
    if (dest.type() != LmLinkDest::GotoLink) {
        qWarning() << "invalid paged outline:" << outline->title() << int(dest.type());
        return;
    }
    scrollTo(dest);
}

void LmPagedDocView::gotoAnnotation(LmAnnotation *annot)
{
    if (annot)
        ensureVisible(annot->range(), viewport()->width() / 2, viewport()->height() / 2);
}

void LmPagedDocView::keyPressEvent(QKeyEvent *event)
{
    QScrollBar *h = horizontalScrollBar();
    switch (event->key()) {
    // H and L act as the horizontal arrows, only when there is a horizontal range.
    case Qt::Key_Left:
    case Qt::Key_H:
        if (h->maximum() != 0)
            h->triggerAction(QAbstractSlider::SliderSingleStepSub);
        break;
    case Qt::Key_Right:
    case Qt::Key_L:
        if (h->maximum() != 0)
            h->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        break;
    case Qt::Key_Up:
    case Qt::Key_K:
        scrollUp(true);
        break;
    case Qt::Key_Down:
    case Qt::Key_J:
        scrollDown(true);
        break;
    case Qt::Key_PageUp:
    // Backspace pages up, as PageUp does.
    case Qt::Key_Backspace:
        scrollUp(false);
        break;
    case Qt::Key_PageDown:
        scrollDown(false);
        break;
    default:
        // Other keys go on to the parent.
        event->ignore();
        return;
    }
    event->accept();
}

void LmPagedDocView::keyReleaseEvent(QKeyEvent *event)
{
    // Releases are taken so none goes to the parent.
    event->accept();
}

// Input method text is taken and dropped.
void LmPagedDocView::inputMethodEvent(QInputMethodEvent *)
{
}

void LmPagedDocView::mousePressEvent(QMouseEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    if (!d->loadedOk())
        return;
    const QPoint pos = event->pos();
    if (event->button() == Qt::LeftButton && d->mouseMode == 0) {
        const LmDocRange old = selectedRange();
        const LmDocPoint p = d->docPoint(pos, true);
        const LmDocPoint t = p.toTextPoint(d->document, true);
        // A text point where there is a character, otherwise the geometric point.
        d->selectionBegin = !t.isNull() && t.offset() != -1 ? t : p;
        // Clearing the find state makes the next search start from the click.
        d->findCursor = LmDocRange();
        d->findText.clear();
        d->findRequest = 0;
        d->selectionEnd = LmDocPoint();
        d->wordSelection = false;
        if (!old.isEmpty()) {
            d->repaintSelection(old);
            emit selectionChanged();
        }
    } else if (event->button() == Qt::LeftButton && d->mouseMode == 1) {
        // A drag starts only while the cursor shows the open hand that updateCursor sets.
        if (viewport()->cursor().shape() == Qt::OpenHandCursor) {
            viewport()->setCursor(Qt::ClosedHandCursor);
            d->dragOrigin = pos;
        }
    } else if (event->button() == Qt::RightButton) {
        const LmDocRange selection = selectedRange();
        const LmDocPoint p = d->docPoint(pos, true);
        if (!selection.isEmpty() && !p.isNull()) {
            const QRegion region = d->pageRegion(p.page(), selection, nullptr).translated(d->imageOrigin(p.page()));
            // A right click outside the selection's area on that page clears the selection.
            if (!region.contains(pos))
                d->setSelection(LmDocPoint(), LmDocPoint(), false);
        }
    }
}

void LmPagedDocView::mouseReleaseEvent(QMouseEvent *event)
{
    // Release ends any drag.
    pd()->dragOrigin = QPoint();
    pd()->updateCursor(event->pos());
}

void LmPagedDocView::mouseMoveEvent(QMouseEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    const QPoint pos = event->pos();
    // Only the left button alone selects or drags; otherwise the cursor follows the hover.
    if (event->buttons() != Qt::LeftButton) {
        d->updateCursor(pos);
        return;
    }
    if (!d->selectionBegin.isNull()) {
        const LmDocPoint p = d->docPoint(pos, false);
        if (p != d->selectionEnd)
            d->setSelection(d->selectionBegin, p, d->wordSelection);
    } else if (!d->dragOrigin.isNull()) {
        const QPoint delta = d->dragOrigin - pos;
        d->dragOrigin = pos;
        // The content follows the hand: moving right by 5 pixels scrolls left by 5.
        d->scroll(d->scrollValues() + delta, true, false);
    }
}

void LmPagedDocView::mouseDoubleClickEvent(QMouseEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    // A double click selects the word around the pressed point through word mode.
    if (event->button() == Qt::LeftButton && d->selectionBegin.type() == LmDocPoint::TextPoint)
        d->setSelection(d->selectionBegin, d->selectionBegin, true);
}

void LmPagedDocView::wheelEvent(QWheelEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    if (!d->loadedOk()) {
        QAbstractScrollArea::wheelEvent(event);
        return;
    }
    event->accept();
    const int delta = event->angleDelta().y();
    const QPoint pos = event->position().toPoint();
    if (event->modifiers() & Qt::ControlModifier) {
        const LmDocPoint p = d->docPoint(pos, false);
        bool zoomed = false;
        if (delta < 0 && canZoomOut()) {
            triggerAction(ZoomOut);
            zoomed = true;
        } else if (delta > 0 && canZoomIn()) {
            triggerAction(ZoomIn);
            zoomed = true;
        }
        if (!zoomed || p.isNull())
            return;
        // Runs the relayout the zoom scheduled now, so viewPoint sees the new scale and the scroll
        // keeps the same document point under the cursor.
        relayoutPages();
        const QPoint mapped = d->viewPoint(p);
        d->scroll(d->scrollValues() + mapped - pos, true, false);
        return;
    }
    // Shift with the wheel does nothing.
    if (event->modifiers() & Qt::ShiftModifier)
        return;
    if (!d->continuous) {
        QScrollBar *v = verticalScrollBar();
        const int n = d->document->pageCount();
        // A full notch of 120 units at either end of the shown row is taken without scrolling.
        if (delta <= -120 && v->value() == v->maximum()) {
            if (d->currentPage + 1 < n)
                qDebug() << "next page";
            return;
        }
        if (delta >= 120 && v->value() == v->minimum()) {
            if (d->currentPage > 0)
                qDebug() << "prev page";
            return;
        }
    }
    QAbstractScrollArea::wheelEvent(event);
}

void LmPagedDocView::paintEvent(QPaintEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    const QRect clip = event->rect() & viewport()->rect();
    if (clip.isEmpty())
        return;
    QPainter painter(viewport());
    QRegion background(clip);
    if (d->loadedOk() && d->firstVisiblePage >= 0) {
        const LmDocRange selection = selectedRange();
        const QPoint scroll = d->scrollValues();
        const int n = d->document->pageCount();
        // Frames are cut out of the background, so the final fill covers only the space around
        // pages.
        for (int i = d->firstVisiblePage; i < d->endVisiblePage && i < n; ++i) {
            QRect margins;
            const QRect frame = pageExtents(i, &margins).translated(-scroll);
            if (frame.intersects(clip))
                d->drawPage(painter, i, frame, margins, selection);
            background -= frame;
        }
    }
    lmFillRegion(painter, background, d->backgroundColor);
}

void LmPagedDocView::resizeEvent(QResizeEvent *event)
{
    LmPagedDocViewPrivate *d = pd();
    // A resize that leaves the view's own size is one of the scroll bars.
    const bool barsOnly = event->oldSize().isValid() && size() == d->frameSize;
    d->frameSize = size();
    QScrollBar *v = verticalScrollBar();
    const bool visible = v->isVisible();
    if (d->sizingMode == 2 && d->verticalBarWasVisible && !visible && event->oldSize().isValid()
            && qAbs(event->size().height() - event->oldSize().height()) < d->barWidth()) {
        // Fitting the width showed the bar, the narrower page hid it again:
        // keep the layout as it is.
        d->verticalBarWasVisible = false;
        d->setScrollRanges(viewport()->size());
        return;
    }
    const bool wasVisible = d->verticalBarWasVisible;
    d->verticalBarWasVisible = visible;
    // Scroll bars that came or went under a scale that another view fitted:
    // lay that scale out again. Fitting anew would take the scale back, and
    // the other view's bars would answer in turn. The view's own fit, also
    // one held at a limit, is fitted anew.
    bool refit = !barsOnly || d->scale == d->fitHeld;
    // Fitting the page showed the vertical bar, the page fitted beside it
    // hid it again: when fitting anew would show it once more, giving back
    // the viewport that scale was fitted in, the scale fitted beside the bar
    // stays. A viewport that also grew in height is fitted anew.
    if (refit && barsOnly && d->sizingMode == 1 && wasVisible && !visible
            && viewport()->height() == d->fitViewport.height() && d->refitShowsVerticalBar())
        refit = false;
    // Delayed, so a burst of resizes and bar changes lays out once.
    d->scheduleRelayoutLater(refit);
}

bool LmPagedDocView::viewportEvent(QEvent *event)
{
    return QAbstractScrollArea::viewportEvent(event);
}

void LmPagedDocView::renderFinished(int page)
{
    LmPagedDocViewPrivate *d = pd();
    const int n = d->loadedOk() ? d->document->pageCount() : 0;
    if (page < 0 || page >= n) {
        qWarning() << "invalid rendered page:" << page;
        return;
    }
    // Repaints at once rather than queueing an update.
    viewport()->repaint(pageExtents(page).translated(-d->scrollValues()));
}

void LmPagedDocView::findMatched(const QString &text, int page, int offset, quint64 generation, quint64 request)
{
    LmPagedDocViewPrivate *d = pd();
    // Only the search awaited lands: a match of an earlier one (whatever its
    // text and flags), or of another book, is dropped.
    if (!request || request != d->findRequest || generation != d->textFinder->generation() || !d->loadedOk()
            || page < 0 || page >= d->document->pageCount())
        return;
    // The match spans the searched text's length from its offset.
    d->findCursor = LmDocRange(LmDocPoint(page, offset), LmDocPoint(page, offset + text.length()));
    d->wordSelection = false;
    select(d->findCursor);
    ensureVisible(d->findCursor, 50, 50);
}

void LmPagedDocView::findOccurred(const QString &, int page, const QList<int> &offsets, quint64 generation,
                                  quint64 request)
{
    LmPagedDocViewPrivate *d = pd();
    // The occurrence search shown asks from occurrenceRequest on; what an
    // earlier one (or one of another book) answers is dropped.
    if (!d->occurrenceRequest || request < d->occurrenceRequest || generation != d->textFinder->generation()
            || !d->loadedOk() || page < 0 || page >= d->document->pageCount())
        return;
    // Offsets and the searched text's length, for drawPage to outline.
    d->occurrences.insert(page, qMakePair(offsets, d->occurrenceText.length()));
    viewport()->update(pageExtents(page).translated(-d->scrollValues()));
}

void LmPagedDocView::relayoutPages()
{
    LmPagedDocViewPrivate *d = pd();
    // A posted call after ensureLayout already ran finds nothing pending.
    if (!d->relayoutPending)
        return;
    d->relayoutPending = false;
    const bool refit = d->refitPending;
    d->refitPending = false;
    ++d->relayoutCount;
    if (!d->loadedOk()) {
        d->setScrollRanges(QSize(-1, -1));
        d->startViewportTimer(100);
        return;
    }
    QScrollBar *h = horizontalScrollBar();
    QScrollBar *v = verticalScrollBar();
    // The position as a fraction of the range, restored below. Example: value 300 of 600 gives
    // 0.5, so a new maximum of 1000 puts it at 500.
    const double rx = h->maximum() > 0 ? double(h->value()) / h->maximum() : 0;
    const double ry = v->maximum() > 0 ? double(v->value()) / v->maximum() : 0;
    if (refit && (d->sizingMode == 1 || d->sizingMode == 2)) {
        const double s = d->fitScale();
        // No pages, a page measured 0 x 0 or a viewport narrower than the
        // gaps: the scale stays.
        if (std::isfinite(s) && s > 0) {
            // While set, scaleChanged schedules no further relayout for the scale fitted here.
            d->fitting = true;
            setScale(s);
            d->fitting = false;
            // Not the model's scale: one it held within its limits does not fit.
            d->fittedScale = s;
            // The scale the model kept; resizeEvent compares it to tell this view's fit from
            // another's.
            d->fitHeld = d->scale;
            // The viewport fitted in, which resizeEvent compares against.
            d->fitViewport = viewport()->size();
        } else {
            // The scale kept was fitted to another size.
            d->fittedScale = d->fitHeld = std::numeric_limits<double>::quiet_NaN();
        }
    }
    d->setScrollRanges(d->contentSize());
    d->scroll(QPoint(int(h->maximum() * rx + 0.5), int(v->maximum() * ry + 0.5)), true, false);
}

void LmPagedDocView::checkViewport()
{
    LmPagedDocViewPrivate *d = pd();
    // Emits only when the viewport changed; the timer holds checks to one per burst.
    const LmDocViewport vp = docViewport();
    if (vp != d->lastViewport) {
        d->lastViewport = vp;
        emit viewportChanged();
    }
}

void LmPagedDocView::updateVisiblePages(int newValue)
{
    LmPagedDocViewPrivate *d = pd();
    if (d->scrolling)
        return;
    // A posted call after the update already ran returns.
    if (newValue == -1 && !d->updatePending)
        return;
    // A move from a bar estimates the current page from the scroll position.
    QScrollBar *bar = newValue == -1 ? nullptr : qobject_cast<QScrollBar *>(sender());
    bool estimate = bar ? true : d->estimateCurrentPage;
    const bool keep = d->keepHistory;
    d->estimateCurrentPage = false;
    d->keepHistory = false;
    d->updatePending = false;

    const int oldFirst = d->firstVisiblePage;
    const int oldEnd = d->endVisiblePage;
    const int n = d->loadedOk() ? d->document->pageCount() : 0;
    int current = d->currentPage;
    if (n <= 0) {
        d->firstVisiblePage = d->endVisiblePage = current = -1;
    } else if (d->continuous) {
        const QRect visible(d->scrollValues(), viewport()->size());
        const int vw = viewport()->width();
        const int vh = viewport()->height();
        int first = -1, end = -1, misses = 0;
        for (int i = 0; i < n; ++i) {
            if (d->frameRect(i, vw, vh, nullptr).intersects(visible)) {
                if (first < 0)
                    first = i;
                end = i + 1;
                misses = 0;
            } else if (first >= 0) {
                // Scanning stops at the first page out of view, in two-page mode at the second, as
                // a row's two frames sit side by side.
                if (!d->twoPages() || ++misses >= 2)
                    break;
            }
        }
        d->firstVisiblePage = first;
        d->endVisiblePage = end;
        if (estimate || current < 0 || current >= n) {
            QScrollBar *vb = verticalScrollBar();
            const qint64 v = vb->value();
            const qint64 max = vb->maximum();
            // Counted from the top in the upper half and from the bottom in the lower, so the
            // range's end reaches the last page. Example: 10 pages, maximum 1000: value 250 gives
            // page 2, 500 gives 4, 1000 gives 9.
            if (max <= 0)
                current = qMax(first, 0);
            else if (v < max / 2)
                current = int(qint64(n) * v / max);
            else
                current = int(n - (max - v) * n / max - 1);
            current = qBound(0, current, n - 1);
        }
    } else {
        // One row at a time: the row comes from the current page and its pairing.
        const int c = qBound(0, current, n - 1);
        current = c;
        if (!d->twoPages()) {
            d->firstVisiblePage = c;
            d->endVisiblePage = c + 1;
        } else if (d->isLeftPage(c)) {
            d->firstVisiblePage = c;
            d->endVisiblePage = c + 1 == n ? c + 1 : c + 2;
        } else {
            d->firstVisiblePage = c == 0 ? c : c - 1;
            d->endVisiblePage = c + 1;
        }
    }
    if (current != d->currentPage) {
        d->currentPage = current;
        // The model follows the page this view shows.
        if (d->docModel && current >= 0)
            d->docModel->setPage(current);
        emit currentPageChanged(current);
    }
    // Not while the slider is held; its release records the place.
    if (!keep && !(bar && bar->isSliderDown()))
        updateDocNavStack();
    if ((d->firstVisiblePage != oldFirst || d->endVisiblePage != oldEnd) && !d->occurrenceText.isEmpty())
        d->requestOccurrences();
    d->startViewportTimer(200);
    if (d->firstVisiblePage >= 0 && d->endVisiblePage >= 0) {
        // Renders are asked for the visible range with the current page given as well.
        d->renderCache->request(d->firstVisiblePage, d->endVisiblePage, d->currentPage);
        if (newValue == -1)
            viewport()->update();
    }
}

void LmPagedDocView::updateVisiblePages()
{
    updateVisiblePages(-1);
}

void LmPagedDocView::updateDocNavStack()
{
    LmPagedDocViewPrivate *d = pd();
    if (d->currentPage < 0)
        return;
    const LmDocRange range = viewportRange();
    LmDocNavItem *item = d->docNavStack->currentItem();
    // The same page updates its entry's range; another page adds an entry.
    if (item && item->currentPage() == d->currentPage)
        item->setRange(range);
    else
        d->docNavStack->append(LmDocNavItem(range, d->currentPage, QString()));
}

void LmPagedDocView::docNavStackNavigateTo(int index)
{
    LmPagedDocViewPrivate *d = pd();
    if (index < 0 || index >= d->docNavStack->count())
        return;
    // A copy: laying out runs the pending update, whose signals reach other
    // code. Following the history supersedes that update, so it records
    // nothing and the entries after the current one stay.
    const LmDocRange range = d->docNavStack->itemAt(index)->range();
    if (d->relayoutPending || d->updatePending) {
        d->keepHistory = true;
        d->ensureLayout();
        if (!d->updatePending)
            d->keepHistory = false;
    }
    // keep stops this move from adding to the history it follows.
    d->ensureVisible(range, viewport()->width() / 2, viewport()->height() / 2, true);
}

void LmPagedDocView::scrollUp(bool singleStep)
{
    pd()->scrollVertically(false, singleStep);
}

void LmPagedDocView::scrollUp()
{
    // The slot forms move a page at a time.
    scrollUp(false);
}

void LmPagedDocView::scrollDown(bool singleStep)
{
    pd()->scrollVertically(true, singleStep);
}

void LmPagedDocView::scrollDown()
{
    scrollDown(false);
}
