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

    // Loads the URL unless it is shown with nothing pending (or force);
    // true when a load started.
    bool loadUrl(const QUrl &url, bool force = false);
    // Nothing waits for a load any more.
    void clearPending();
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
    void loadFinished(bool ok);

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
    QUrl pendingUrl;
    // The place of the pending URL to scroll to once it has loaded, when it
    // had to be loaded without it.
    QString pendingAnchor;
    // The engine has started the pending load.
    bool pendingStarted = false;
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
    // The URL the main frame's document was loaded under: the shown page.
    // The book's script may give the document other URLs (pushing or
    // replacing a state), which name no other page.
    QUrl loadedUrl;
    // The current document's first section was asked for.
    bool firstSectionShown = false;
    // Counts the document changes the view has begun.
    quint64 documentChanges = 0;
};

#endif // LMFLUIDDOCVIEW_P_H
