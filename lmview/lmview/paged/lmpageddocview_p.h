#ifndef LMPAGEDDOCVIEW_P_H
#define LMPAGEDDOCVIEW_P_H

// The state of a paged view. Not part of the public interface; exported
// for the tests.

#include "lmview/docview/lmabstractdocview_p.h"
#include "lmview/paged/lmpageddocview.h"
#include <lmcore/lmdocrange.h>
#include <lmcore/lmdocviewport.h>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtGui/QColor>
#include <QtGui/QRegion>
#include <QtGui/QTransform>

#include <limits>
#include <vector>

class QPainter;
class QScrollBar;
class LmAnnotation;
class LmDocPage;
class LmDocument;
class LmPagedRenderCache;
class LmPagedTextFinder;

class LMVIEW_EXPORT LmPagedDocViewPrivate : public LmAbstractDocViewPrivate
{
    Q_OBJECT
public:
    // Page positions at scale 1, without gaps and frames.
    struct HeightCache
    {
        LmDocument *document = nullptr;
        int rotation = 0;
        int twoPageOffset = 0;
        bool built = false;
        std::vector<double> onePageTops;   // n + 1 entries
        std::vector<double> twoPageTops;   // n + 2 entries
    };

    explicit LmPagedDocViewPrivate(LmPagedDocView *view);
    ~LmPagedDocViewPrivate() override;

    static LmPagedDocViewPrivate *get(LmPagedDocView *view) { return view->pd(); }

    // Cancels and waits for both workers and has them deleted on their
    // threads.
    void shutDown();

    bool loadedOk() const;
    bool twoPages() const { return layoutMode != 0; }
    int twoPageOffset() const { return layoutMode == 1 ? 1 : 0; }
    bool isLeftPage(int page) const { return page % 2 == twoPageOffset(); }
    static int frameMargin(int width) { return width < 100 ? 2 : width < 500 ? 3 : 4; }
    QSize pageSize(int page) const;
    int maxWidth() const;
    void updateHeightCache();
    int pageTop(int page);
    // The frame in content coordinates for a viewport of vw x vh.
    QRect frameRect(int page, int vw, int vh, QRect *margins);
    QSize contentSize();
    double fitScale();
    // Whether the content at the scale fitScale() gives now is taller than
    // the viewport.
    bool refitShowsVerticalBar();
    void setScrollRanges(const QSize &content);
    int barWidth() const;

    // refit: the relayout fits the scale anew (in sizing modes 1 and 2).
    void scheduleRelayout(bool refit = true);
    void scheduleRelayoutLater(bool refit);
    void ensureLayout();
    void scroll(const QPoint &to, bool estimate, bool keepHistory);
    void scrollVertically(bool down, bool singleStep);
    void startViewportTimer(int msecs);

    QTransform pageTransform(int page) const;
    QPoint imageOrigin(int page);
    QPoint scrollValues() const;
    LmDocPoint docPoint(const QPoint &point, bool exact);
    QPoint viewPoint(const LmDocPoint &point);
    bool validRange(const LmDocRange &range) const;
    void ensureVisible(const LmDocRange &range, int xMargin, int yMargin, bool keepHistory);

    QList<QRect> textRects(LmDocPage *page, int from, int to, int grow) const;
    QRegion pageRegion(int page, const LmDocRange &range, const LmAnnotation *annotation) const;
    void repaintRange(const LmDocRange &range, const LmAnnotation *annotation = nullptr);
    void repaintSelection(const LmDocRange &old);
    void repaintAnnotations(const QList<LmAnnotation *> &annotations, int first, int last);
    void setSelection(const LmDocPoint &begin, const LmDocPoint &end, bool wordSelection);
    void clearOccurrences();
    void requestOccurrences();
    void updateCursor(const QPoint &pos);

    void drawPage(QPainter &painter, int page, const QRect &frame, const QRect &margins, const LmDocRange &selection);
    void drawAnnotation(QPainter &painter, int page, const QPoint &origin, const LmAnnotation *annotation);

    // Hooks.
    void documentChanged(LmDocument *document) override;
    void documentLoaded(LmDocument *document) override;
    void annotationsInserted(LmAnnotation *parent, int first, int last) override;
    void annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last) override;
    void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight) override;
    void annotationsReset() override;
    void scaleChanged(double scale) override;
    void rotationChanged(int rotation) override;
    void continuousChanged(bool continuous) override;
    void layoutModeChanged(int mode) override;
    void sizingModeChanged(int mode) override;
    void mouseModeChanged(int mode) override;

    LmPagedDocView *q;
    int firstVisiblePage = -1;
    int endVisiblePage = -1;
    int currentPage = -1;
    int pageGap = 5;
    HeightCache heightCache;
    LmPagedRenderCache *renderCache = nullptr;
    LmPagedTextFinder *textFinder = nullptr;
    QString findText;
    quint64 findRequest = 0;        // the finder's serial of the search awaited, 0 for none
    LmDocRange findCursor;
    QPoint dragOrigin;
    LmDocPoint selectionBegin;
    LmDocPoint selectionEnd;
    QColor paperColor = QColor(255, 255, 255);
    QColor backgroundColor;
    QColor highlightColor = QColor(240, 240, 0);
    QColor lineColor = QColor(218, 68, 48);
    QColor selectionColor = QColor(30, 76, 100, 120);
    double lineWidth = 1.0;
    LmDocViewport lastViewport;
    QTimer viewportTimer;
    QString occurrenceText;
    QMap<int, QPair<QList<int>, int>> occurrences;
    QSet<int> searchedPages;
    quint64 occurrenceRequest = 0;  // serial of the occurrence search's first request, 0 before it
    bool occurrenceCaseSensitive = false;
    bool scrolling = false;
    bool verticalBarWasVisible = false;
    bool relayoutPending = false;
    bool refitPending = false;      // the pending relayout fits the scale anew
    bool fitting = false;           // the relayout is setting its fit scale
    double fittedScale = std::numeric_limits<double>::quiet_NaN();  // the scale this view fitted last
    double fitHeld = std::numeric_limits<double>::quiet_NaN();      // the scale that fit left, within the limits
    QSize fitViewport;              // the viewport that fit was made for
    QSize frameSize;                // the view's own size at the last resize
    bool updatePending = false;
    bool estimateCurrentPage = false;
    bool keepHistory = false;
    bool wordSelection = false;
    // Relayouts performed (for the tests).
    int relayoutCount = 0;
};

#endif // LMPAGEDDOCVIEW_P_H
