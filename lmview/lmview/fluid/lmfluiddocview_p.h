#ifndef LMFLUIDDOCVIEW_P_H
#define LMFLUIDDOCVIEW_P_H

// The state of a fluid view. Not part of the public interface; exported
// for the tests.

#include "lmview/docview/lmabstractdocview_p.h"
#include "lmview/fluid/lmfluiddocview.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QColor>

class QSplitter;
class QWebFrame;
class QWebInspector;
class LmAnnotation;
class LmDocAccessManager;
class LmWebView;

class LMVIEW_EXPORT LmFluidDocViewPrivate : public LmAbstractDocViewPrivate
{
    Q_OBJECT
public:
    // The smallest zoom the web view takes: a model without bounds lets the
    // scale reach 0 (or 1e-16 after ten steps of 0.1 from 1.0).
    static constexpr double MinZoom = 0.1;

    explicit LmFluidDocViewPrivate(LmFluidDocView *view);
    ~LmFluidDocViewPrivate() override;

    static LmFluidDocViewPrivate *get(LmFluidDocView *view) { return view->fd(); }

    // The URL a range or history entry names for a page: no fragment.
    static QUrl documentUrl(const QUrl &url);
    // The URL of the page a URL shows: no fragment, no query.
    static QUrl pageUrl(const QUrl &url);
    // The URL the engine loads for a content path of the document: under
    // the document's host (empty without a document).
    QUrl sectionUrl(const QString &contentPath) const;

    QWebFrame *frame() const;
    QVariant evaluate(const QString &script) const;
    // Whether the engine's selection (the one its actions and selected text
    // give: of the frame with the focus) is the page's; a selection in any
    // other frame is none of the view's.
    bool selectsInPage() const;
    double zoom() const;
    // The shown page's URL as ranges name it ("lmdoc:" and the content
    // path); empty unless it is a page of the document.
    QString shownUrlText() const;

    // Shows the URL's document, at its fragment if it has one: at once when
    // it is the page shown (a load that would replace it is stopped), else
    // by waiting for the load that brings it (the one under way, or a new
    // one; force: always a new one). True when the view waits.
    bool loadUrl(const QUrl &url, bool force = false);
    // Starts the view's own load of the URL, which it then waits for;
    // false when the engine started none.
    bool startLoad(const QUrl &url);
    // The view waits for the document that has arrived and is still
    // loading; the place asked for before stays when it was that
    // document's.
    void waitForArrived();
    // The view waits for the document a load under way that it did not
    // start brings, whatever its URL.
    void waitForNext();
    // Nothing waits for a load any more.
    void clearPending();
    // Only the place given is to be shown once the awaited page has come.
    void setPendingAnchor(const QString &anchor);
    void setPendingScroll(const QPoint &position);
    void setPendingRange(const QString &begin, const QString &end);
    void showBlank();
    void showRange(const QString &begin, const QString &end, int xMargin, int yMargin);
    void recordViewport(int index);

    // Children first to last of parent, or of the set's top level.
    QList<LmAnnotation *> children(LmAnnotation *parent, int first, int last) const;
    bool isOnPage(const LmAnnotation *annotation) const;
    void addAnnotation(LmAnnotation *annotation, bool recursive);
    void removeAnnotation(LmAnnotation *annotation, bool recursive);
    void readdAnnotation(LmAnnotation *annotation);
    // The set's annotations of the shown page that it lacks, in one call.
    void addShownAnnotations();
    void updateRects(const QVariant &rects);

    void paintAnnotations(QPainter *painter, const QRect &rect);
    void loadStarted();
    // Ends the main frame's load when the engine dropped it as it started.
    void endDroppedLoad();
    void loadFinished(bool ok);
    void windowCleared();
    // Takes the document in the main frame as the shown page.
    void takePage();
    // The current history entry names the shown page.
    void recordShownPage();

    void documentChanged(LmDocument *document) override;
    void documentLoaded(LmDocument *document) override;
    void annotationsInserted(LmAnnotation *parent, int first, int last) override;
    void annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last) override;
    void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight) override;
    void annotationsReset() override;
    void scaleChanged(double scale) override;

    LmFluidDocView *q;
    LmWebView *webView = nullptr;
    QWebInspector *inspector = nullptr;
    int currentSection = -1;
    QColor highlightColor = QColor(240, 240, 0);
    QColor lineColor = QColor(218, 68, 48);
    double lineWidth = 1.0;
    bool scrollPending = false;
    QPoint pendingScroll;
    // The document the view waits for: its own load's, or one that has
    // arrived and still loads.
    QUrl pendingUrl;
    // The place of the pending URL to scroll to once it has loaded, when it
    // had to be loaded without it.
    QString pendingAnchor;
    // The engine is loading the document waited for.
    bool pendingStarted = false;
    // Whichever document comes next is the one waited for.
    bool pendingNext = false;
    QString pendingBegin;
    QString pendingEnd;
    LmDocAccessManager *accessManager = nullptr;

    QSplitter *splitter = nullptr;
    // Ids of the annotations stored in the shown page; each page gets its
    // own store, the counter runs for the view's life.
    QHash<const LmAnnotation *, qint64> annotationIds;
    qint64 lastAnnotationId = 0;
    // The main frame holds a document not yet taken as the shown page.
    bool newDocument = false;
    // The main frame is loading (between its load's start and finish), and
    // no document of that load has arrived yet.
    bool loading = false;
    bool provisional = false;
    // A load of the main frame has started since its last document came,
    // and has not failed: a document that comes now is that load's.
    bool committing = false;
    // The main frame's URL as last reported, and the one it had before
    // while no load signal has come since.
    QUrl frameUrl;
    QUrl urlMovedFrom;
    // The view is starting a load of its own.
    bool starting = false;
    // The engine asked for the document of the main frame's load under
    // way; counts the main frame's load starts.
    bool documentRequested = false;
    quint64 loadStarts = 0;
    // The last load start after which the view looked whether the engine
    // asked for the document.
    quint64 startsChecked = 0;
    // Counts the documents that arrived and the reader's requests.
    quint64 documents = 0;
    quint64 requests = 0;
    // The URL the main frame's document was loaded under: the shown page.
    // The book's script may give the document other URLs (pushing or
    // replacing a state, also after emptying it), which name no other page.
    QUrl loadedUrl;
    // The current document's first section was asked for.
    bool firstSectionShown = false;
    // Counts the document changes the view has begun.
    quint64 documentChanges = 0;
};

#endif // LMFLUIDDOCVIEW_P_H
