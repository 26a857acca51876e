#include "lmview/fluid/lmfluiddocview.h"
#include "lmview/fluid/lmfluiddocview_p.h"

#include "lmview/docview/lmregionpaint.h"
#include "lmview/fluid/lmdocaccessmanager.h"
#include "lmview/fluid/lmfluidscript.h"
#include "lmview/fluid/lmwebview.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocument.h>
#include <lmcore/lmlinkdest.h>

#include <QtCore/QDebug>
#include <QtNetwork/QNetworkRequest>
#include <QtGui/QPainter>
#include <QtWidgets/QAction>
#include <QtWidgets/QSplitter>
#include <QtWidgets/QVBoxLayout>
#include <QtWebKit/QWebElement>
#include <QtWebKit/QWebHistory>
#include <QtWebKit/QWebSettings>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebInspector>
#include <QtWebKitWidgets/QWebPage>

#include <cmath>

namespace {

const QLatin1String DocScheme("lmdoc");

} // namespace

// ------------------------------------------------------------ private part

constexpr double LmFluidDocViewPrivate::MinZoom;

LmFluidDocViewPrivate::LmFluidDocViewPrivate(LmFluidDocView *view) : q(view)
{
}

LmFluidDocViewPrivate::~LmFluidDocViewPrivate() = default;

QUrl LmFluidDocViewPrivate::documentUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveFragment);
}

QUrl LmFluidDocViewPrivate::pageUrl(const QUrl &url)
{
    // A query names no other content.
    return url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery);
}

QUrl LmFluidDocViewPrivate::sectionUrl(const QString &contentPath) const
{
    QUrl url;
    url.setScheme(DocScheme);
    url.setPath(contentPath, QUrl::DecodedMode);
    return accessManager->servedUrl(url);
}

QWebFrame *LmFluidDocViewPrivate::frame() const
{
    return webView->page()->mainFrame();
}

QVariant LmFluidDocViewPrivate::evaluate(const QString &script) const
{
    return frame()->evaluateJavaScript(script);
}

bool LmFluidDocViewPrivate::selectsInPage() const
{
    return webView->page()->currentFrame() == frame();
}

double LmFluidDocViewPrivate::zoom() const
{
    // The engine keeps its zoom in single precision.
    return scale;
}

QString LmFluidDocViewPrivate::shownUrlText() const
{
    const QUrl url = accessManager->contentUrl(loadedUrl);
    return url.isEmpty() ? QString() : pageUrl(url).toString();
}

bool LmFluidDocViewPrivate::loadUrl(const QUrl &url, bool force)
{
    if (url.isEmpty())
        return false;
    const quint64 request = requests;
    const QUrl doc = documentUrl(url);
    const QUrl page = pageUrl(url);
    const QString fragment = url.fragment(QUrl::FullyDecoded);
    if (!force && page == pageUrl(loadedUrl)) {
        if (newDocument && !provisional) {
            // It has arrived and still loads (its pictures): the view waits
            // for that load rather than start it again.
            waitForArrived();
            if (url.hasFragment())
                setPendingAnchor(fragment);
            return true;
        }
        if (!newDocument) {
            // The page shown: nothing that would replace it goes on.
            clearPending();
            if (provisional) {
                webView->stop();
                // Receivers of the history may ask for more: that comes last.
                recordShownPage();
                if (request != requests)
                    return false;
            }
            // The URL of the engine's current entry is its document's, as
            // the book's script may have changed it: a place in the page
            // is a move within it only while that URL names it.
            const QUrl entry = webView->history()->currentItem().url();
            if (url.hasFragment() && entry != url) {
                if (documentUrl(entry) == doc)
                    webView->leaveTo(url);
                else
                    frame()->scrollToAnchor(fragment);
            }
            return false;
        }
        // It has arrived and is being left: it loads again.
    } else if (!force && pendingStarted && !pendingNext && provisional && page == pageUrl(pendingUrl)) {
        // The view's own load of it goes on.
        if (url.hasFragment())
            setPendingAnchor(fragment);
        return true;
    }
    // The engine takes a place in the document its entry names for a move
    // inside its document, which the book's script may have given another
    // page's URL: that page loads without the place, scrolled to once it
    // has. A place asked for in another page is none of this one's.
    const QUrl entry = webView->history()->currentItem().url();
    const bool keepPlace = !force && page == pageUrl(pendingUrl);
    QUrl target = url;
    if (url.hasFragment() && doc == documentUrl(entry))
        target = doc;
    if (url.hasFragment())
        setPendingAnchor(fragment);
    else if (!keepPlace)
        clearPending();
    return startLoad(target);
}

bool LmFluidDocViewPrivate::startLoad(const QUrl &url)
{
    pendingUrl = url;
    pendingStarted = false;
    // The engine ends the load under way (reporting it finished) before it
    // starts this one.
    const bool wasStarting = starting;
    starting = true;
    webView->leaveTo(url);
    starting = wasStarting;
    if (pendingStarted)
        endDroppedLoad();
    // No load came of it, or the engine dropped it at once.
    if (pendingUrl == url && !pendingStarted)
        clearPending();
    return !pendingUrl.isEmpty();
}

void LmFluidDocViewPrivate::waitForArrived()
{
    if (pageUrl(pendingUrl) != pageUrl(loadedUrl))
        clearPending();
    pendingUrl = loadedUrl;
    pendingStarted = true;
}

void LmFluidDocViewPrivate::waitForNext()
{
    clearPending();
    const QUrl requested = frame()->requestedUrl();
    pendingUrl = requested.isEmpty() ? loadedUrl : requested;
    if (pendingUrl.isEmpty())
        return;
    pendingNext = true;
    pendingStarted = true;
}

void LmFluidDocViewPrivate::clearPending()
{
    pendingUrl = QUrl();
    pendingNext = false;
    pendingAnchor.clear();
    pendingStarted = false;
    scrollPending = false;
    pendingBegin.clear();
    pendingEnd.clear();
}

// The last place asked for is the one shown.
void LmFluidDocViewPrivate::setPendingAnchor(const QString &anchor)
{
    pendingAnchor = anchor;
    scrollPending = false;
    pendingBegin.clear();
    pendingEnd.clear();
}

void LmFluidDocViewPrivate::setPendingScroll(const QPoint &position)
{
    pendingAnchor.clear();
    pendingScroll = position;
    scrollPending = true;
    pendingBegin.clear();
    pendingEnd.clear();
}

void LmFluidDocViewPrivate::setPendingRange(const QString &begin, const QString &end)
{
    pendingAnchor.clear();
    scrollPending = false;
    pendingBegin = begin;
    pendingEnd = end;
}

void LmFluidDocViewPrivate::showBlank()
{
    clearPending();
    startLoad(QUrl(QStringLiteral("about:blank")));
}

void LmFluidDocViewPrivate::showRange(const QString &begin, const QString &end, int xMargin, int yMargin)
{
    if (begin.isEmpty() || end.isEmpty())
        return;
    const QVariant result = evaluate(LmFluidScript::rangeBoundingRectCall(begin, end));
    // The page lacks the range: no rectangle, no scroll.
    if (result.userType() != QMetaType::QVariantList)
        return;
    bool ok = false;
    const QRect rect = LmFluidScript::viewRect(result, zoom(), &ok);
    if (!ok)
        return;
    const QPoint centre = rect.center();
    const QPoint scroll = frame()->scrollPosition();
    const QRect vr = q->viewportRect();

    auto target = [](int s, int c, int margin, int extent, int maximum) {
        const qint64 x = qint64(s) + c;
        if (x - margin < s)
            return int(qMax<qint64>(0, x - margin));
        if (x > qint64(s) + extent - margin)
            return int(qMin<qint64>(x + margin - extent, maximum));
        return s;
    };
    const int x = target(scroll.x(), centre.x(), xMargin, vr.width(), frame()->scrollBarMaximum(Qt::Horizontal));
    const int y = target(scroll.y(), centre.y(), yMargin, vr.height(), frame()->scrollBarMaximum(Qt::Vertical));
    frame()->setScrollPosition(QPoint(x, y));
}

void LmFluidDocViewPrivate::recordViewport(int index)
{
    // A document not yet taken as the page is no place of the history's.
    const QString url = newDocument ? QString() : shownUrlText();
    if (url.isEmpty() || index < 0 || index >= docNavStack->count() || docNavStack->itemAt(index)->range().url() != url)
        return;
    // The page's script runs in between and may change the history (its
    // finished loads append): the entry is looked up again afterwards.
    const LmDocRange range = q->viewportRange();
    if (range.isNull() || index >= docNavStack->count())
        return;
    LmDocNavItem *item = docNavStack->itemAt(index);
    if (item->range().url() == range.url())
        item->setRange(range);
}

bool LmFluidDocViewPrivate::isOnPage(const LmAnnotation *annotation) const
{
    // A document not yet taken as the page gets its annotations when it is.
    if (newDocument)
        return false;
    const int type = annotation->type();
    if (type != LmAnnotation::Highlight && type != LmAnnotation::Underline)
        return false;
    const LmDocRange range = annotation->range();
    if (range.type() != LmDocRange::UrlRange)
        return false;
    const QString shown = shownUrlText();
    return !shown.isEmpty() && documentUrl(QUrl(range.url())).toString() == shown;
}

void LmFluidDocViewPrivate::updateRects(const QVariant &rects)
{
    for (const QRect &r : LmFluidScript::viewRects(rects, zoom()))
        webView->update(r);
}

void LmFluidDocViewPrivate::addAnnotation(LmAnnotation *annotation, bool recursive)
{
    if (isOnPage(annotation) && !annotationIds.contains(annotation)) {
        const qint64 id = ++lastAnnotationId;
        annotationIds.insert(annotation, id);
        const LmDocRange range = annotation->range();
        updateRects(evaluate(LmFluidScript::addAnnotationCall(id, range.begins(), range.ends(), annotation->type())));
    }
    if (recursive) {
        for (LmAnnotation *child : annotation->children())
            addAnnotation(child, true);
    }
}

void LmFluidDocViewPrivate::removeAnnotation(LmAnnotation *annotation, bool recursive)
{
    const auto it = annotationIds.find(annotation);
    if (it != annotationIds.end()) {
        const qint64 id = it.value();
        annotationIds.erase(it);
        updateRects(evaluate(LmFluidScript::removeAnnotationCall(id)));
    }
    if (recursive) {
        for (LmAnnotation *child : annotation->children())
            removeAnnotation(child, true);
    }
}

void LmFluidDocViewPrivate::readdAnnotation(LmAnnotation *annotation)
{
    removeAnnotation(annotation, false);
    addAnnotation(annotation, false);
    for (LmAnnotation *child : annotation->children())
        readdAnnotation(child);
}

void LmFluidDocViewPrivate::addShownAnnotations()
{
    const QString urlText = shownUrlText();
    if (!annotations || urlText.isEmpty() || newDocument)
        return;
    // Without rectangles: the caller repaints.
    QString entries;
    for (LmAnnotation *annotation : annotations->annotations(urlText)) {
        if (!isOnPage(annotation) || annotationIds.contains(annotation))
            continue;
        const qint64 id = ++lastAnnotationId;
        annotationIds.insert(annotation, id);
        const LmDocRange range = annotation->range();
        if (!entries.isEmpty())
            entries += QLatin1Char(',');
        entries += QLatin1Char('[')
                   + LmFluidScript::annotationArguments(id, range.begins(), range.ends(), int(annotation->type()))
                   + QLatin1Char(']');
    }
    if (!entries.isEmpty())
        evaluate(QLatin1String("lmAddAnnotations([") + entries + QLatin1String("]);"));
}

void LmFluidDocViewPrivate::annotationsReset()
{
    // Only the ids of the old book's annotations are used: they may be gone,
    // and another book's may come at their addresses.
    QString calls;
    for (const qint64 id : qAsConst(annotationIds))
        calls += LmFluidScript::removeAnnotationCall(id);
    annotationIds.clear();
    if (!calls.isEmpty())
        evaluate(calls);
    addShownAnnotations();
    webView->update();
}

void LmFluidDocViewPrivate::paintAnnotations(QPainter *painter, const QRect &rect)
{
    if (annotationIds.isEmpty())
        return;
    const double z = zoom();
    const QRect area = LmFluidScript::pageRect(rect, z);
    if (area.isNull())
        return;
    const QRect vr = q->viewportRect();

    const QList<QRect> highlights = LmFluidScript::viewRects(
        evaluate(LmFluidScript::annotationRectsCall(area, LmAnnotation::Highlight)), z);
    if (!highlights.isEmpty()) {
        QRegion region;
        for (const QRect &r : highlights)
            region += r;
        lmDrawHighlight(*painter, region & vr, highlightColor);
    }

    const QList<QRect> underlines = LmFluidScript::viewRects(
        evaluate(LmFluidScript::annotationRectsCall(area, LmAnnotation::Underline)), z);
    if (!underlines.isEmpty()) {
        const int d = int(std::ceil(lineWidth * z));
        const QPen oldPen = painter->pen();
        painter->setCompositionMode(QPainter::CompositionMode_Multiply);
        // Flat ends: the line stops where it is drawn to.
        painter->setPen(QPen(lineColor, lineWidth * z, Qt::SolidLine, Qt::FlatCap));
        for (const QRect &r : underlines) {
            const int y = r.bottom();
            const int x1 = qMax(r.left() + d, vr.left());
            const int x2 = qMin(r.right() - d, vr.right());
            if (x1 < x2 && vr.top() <= y && y + d <= vr.bottom())
                painter->drawLine(x1, y, x2, y);
        }
        painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter->setPen(oldPen);
    }
}

void LmFluidDocViewPrivate::loadStarted()
{
    urlMovedFrom = QUrl();
    loading = true;
    provisional = true;
    committing = true;
    documentRequested = false;
    const quint64 start = ++loadStarts;
    if (starting)
        pendingStarted = true;
    recordViewport(docNavStack->current());
    // The engine asks for the document once everyone has heard of the
    // start; the book's script (run above, or by other receivers) may have
    // ended the load by then.
    QMetaObject::invokeMethod(q, [this, start] {
        if (start == loadStarts)
            endDroppedLoad();
    }, Qt::QueuedConnection);
}

void LmFluidDocViewPrivate::endDroppedLoad()
{
    // The book's script stopped the load (window.stop(), document.open())
    // or moved its page to a fragment before the engine asked for the
    // load's document: the engine reports nothing more of it, and it brings
    // nothing.
    startsChecked = loadStarts;
    if (!loading || documentRequested)
        return;
    loading = false;
    provisional = false;
    committing = false;
    // A document that arrived (left for that load, or written by the
    // script) is the page shown.
    if (newDocument) {
        takePage();
        return;
    }
    if (!pendingStarted)
        return;
    // A position asked for while the load went on was the next page's:
    // the page still shown is that.
    const bool scroll = pendingNext && scrollPending;
    const QPoint position = pendingScroll;
    clearPending();
    if (scroll)
        frame()->setScrollPosition(position);
}

void LmFluidDocViewPrivate::windowCleared()
{
    // Only a new document of the main frame gets a new window: a book
    // that empties its own (taking its root out, or document.open()) and
    // gives it another URL keeps its window.
    // A document that came of a load is that load's page. One that came
    // without (a javascript: URL's) takes the place of the page shown and
    // is its section's, whatever URL the book's script gave that page.
    if (committing || loadedUrl.isEmpty())
        loadedUrl = frame()->url();
    committing = false;
    newDocument = true;
    provisional = false;
    // The page's store went with the page. The page script is there from
    // the start, so that places can be read while the page loads; it goes
    // in again once the page has loaded (the book's script may have
    // replaced its functions meanwhile).
    annotationIds.clear();
    frame()->evaluateJavaScript(LmFluidScript::pageScript());
    const quint64 document = ++documents;
    if (loading)
        return;
    // A document that came without a load (a javascript: URL) reports no
    // finished load: it is the page once it is written.
    QMetaObject::invokeMethod(q, [this, document] {
        if (document == documents && newDocument && !loading)
            takePage();
    }, Qt::QueuedConnection);
}

void LmFluidDocViewPrivate::loadFinished(bool ok)
{
    // The finished load brought no document: it ended before one came
    // (dropped, stopped, or replaced by another), or it was a move inside
    // the shown page. A load of the view's that the engine had started
    // has gone.
    const bool broughtNothing = provisional || !newDocument;
    // The page's script gave the shown page a state of another URL while
    // the engine loads: a move within the page that no fragment makes,
    // which leaves that load going on.
    // The engine reports a state pushed or replaced (also under the page's
    // own URL) as a load start is heard of as it does a move to a fragment,
    // which drops the load: whether it asks for the document after the
    // start tells which (endDroppedLoad).
    const QUrl movedFrom = urlMovedFrom;
    urlMovedFrom = QUrl();
    if (ok && provisional && !newDocument
        && ((!movedFrom.isEmpty() && documentUrl(movedFrom) != documentUrl(frame()->url()))
            || (startsChecked != loadStarts && !documentRequested)))
        return;
    loading = false;
    provisional = false;
    // A load that failed brings no document; one that reports success
    // before any came may be a move inside the page, during which the
    // engine's load goes on.
    if (!ok)
        committing = false;
    // The engine ends the load under way as the view starts its own.
    const bool leaving = starting && !pendingStarted;
    if (broughtNothing) {
        // A document that arrived and was left for a load that brought
        // nothing is the page shown after all (and a wait for its section
        // holds for it).
        if (newDocument && !leaving) {
            takePage();
            return;
        }
        if (pendingStarted)
            clearPending();
        return;
    } else if (!ok && leaving) {
        // A new document whose load failed after it had arrived is shown
        // all the same (the book's script may stop its load), unless the
        // view is leaving it for another page.
        return;
    }
    takePage();
}

void LmFluidDocViewPrivate::takePage()
{
    newDocument = false;
    // The place waited for, taken before the page's script runs (it may
    // start or finish loads of its own). A page shown in place of the one
    // waited for ends the wait as well.
    const bool waited =
        !pendingUrl.isEmpty() && (pendingNext || pageUrl(pendingUrl) == pageUrl(loadedUrl));
    const QString anchor = waited ? pendingAnchor : QString();
    const bool scroll = waited && scrollPending;
    const QPoint position = pendingScroll;
    const QString begin = waited ? pendingBegin : QString();
    const QString end = pendingEnd;
    clearPending();

    QWebFrame *f = frame();
    f->evaluateJavaScript(LmFluidScript::pageScript());
    // A new page has a store of its own; the whole page paints anyway.
    annotationIds.clear();
    addShownAnnotations();

    // The place goes before anyone hears of the page: whatever they ask
    // for then comes after it.
    if (!anchor.isEmpty())
        f->scrollToAnchor(anchor);
    if (scroll)
        f->setScrollPosition(position);
    if (!begin.isEmpty()) {
        const QRect vr = q->viewportRect();
        showRange(begin, end, vr.width() / 2, vr.height() / 2);
    }

    const QUrl content = accessManager->contentUrl(loadedUrl);
    if (content.isEmpty())
        return;
    // Receivers of the history's signals may give the view another
    // document: that change is whole, and this page is none of it.
    const quint64 change = documentChanges;
    recordShownPage();
    if (change != documentChanges)
        return;
    LmDocSection *section = document && document->isLoadSuccess()
                                ? document->section(content.path(QUrl::FullyDecoded))
                                : nullptr;
    if (section && section->index() != currentSection) {
        currentSection = section->index();
        emit q->currentPageChanged(currentSection);
        if (change == documentChanges)
            emit q->viewportChanged();
    }
}

void LmFluidDocViewPrivate::recordShownPage()
{
    const QString urlText = shownUrlText();
    if (urlText.isEmpty())
        return;
    const LmDocNavItem *item = docNavStack->currentItem();
    if (item && item->range().url() == urlText)
        return;
    LmDocRange range = q->viewportRange();
    if (range.isNull())
        range = LmDocRange(urlText, QString(), QString());
    docNavStack->append(LmDocNavItem(range, -1, QString()));
}

void LmFluidDocViewPrivate::documentChanged(LmDocument *doc)
{
    // The old document may be gone already (a model destroyed with it), and
    // leaving the page runs the book's script, which can make the engine
    // report a finished load at once: nothing may reach the old one.
    document = nullptr;
    // Receivers of the view's signals below may change the document again
    // (give the view another model, let go of this one): that change is
    // whole, and this one stops.
    const quint64 change = ++documentChanges;
    const bool hadSection = currentSection != -1;
    currentSection = -1;
    annotationIds.clear();
    firstSectionShown = false;
    // The old book leaves the screen at once. (Nothing of it comes back from
    // the engine's caches for the new one: each document is served under a
    // host of its own.) Its places go first: leaving its page records
    // none, so no function of its page runs on the way out. Leaving runs the
    // old book's handlers (beforeunload, pagehide, unload), which may ask
    // for content: the manager serves nothing until the page is left, and
    // only then the new document. Nothing the old book's script left in the
    // view's state (history, the window's name, session storage, cookies)
    // is there for the new one's.
    accessManager->setDocument(nullptr);
    if (docNavStack->count() > 0) {
        docNavStack->clear();
        if (change != documentChanges)
            return;
    }
    showBlank();
    webView->forgetPages();
    accessManager->setDocument(doc);
    // The document is taken before anyone hears of the change.
    LmAbstractDocViewPrivate::documentChanged(doc);
    if (hadSection && change == documentChanges) {
        emit q->currentPageChanged(-1);
        if (change == documentChanges)
            emit q->viewportChanged();
    }
}

void LmFluidDocViewPrivate::documentLoaded(LmDocument *doc)
{
    LmAbstractDocViewPrivate::documentLoaded(doc);
    if (!doc)
        doc = qobject_cast<LmDocument *>(sender());
    if (!doc || doc != document || !doc->isLoadSuccess())
        return;
    // Sections also for a document that has pages as well.
    pageCount = doc->sectionCount();
    if (firstSectionShown || pageCount == 0)
        return;
    firstSectionShown = true;
    loadUrl(sectionUrl(doc->section(0)->contentPath()), true);
}

QList<LmAnnotation *> LmFluidDocViewPrivate::children(LmAnnotation *parent, int first, int last) const
{
    const QList<LmAnnotation *> list = parent ? parent->children()
                                       : annotations ? annotations->annotations()
                                                     : QList<LmAnnotation *>();
    first = qMax(first, 0);
    last = qMin(last, list.size() - 1);
    return first <= last ? list.mid(first, last - first + 1) : QList<LmAnnotation *>();
}

void LmFluidDocViewPrivate::annotationsInserted(LmAnnotation *parent, int first, int last)
{
    for (LmAnnotation *annotation : children(parent, first, last))
        addAnnotation(annotation, true);
}

void LmFluidDocViewPrivate::annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last)
{
    for (LmAnnotation *annotation : children(parent, first, last))
        removeAnnotation(annotation, true);
}

void LmFluidDocViewPrivate::annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight)
{
    if (!topLeft || !bottomRight)
        return;
    const QList<LmAnnotation *> list = topLeft->container();
    for (int i = qMax(topLeft->index(), 0); i <= bottomRight->index() && i < list.size(); ++i)
        readdAnnotation(list.at(i));
}

void LmFluidDocViewPrivate::scaleChanged(double s)
{
    // Zoom factors below the floor (or no number at all) would make every
    // conversion to page coordinates divide by nothing.
    LmAbstractDocViewPrivate::scaleChanged(std::isfinite(s) && s >= MinZoom ? s : MinZoom);
    webView->setZoomFactor(scale);
    emit q->viewportChanged();
}

// ------------------------------------------------------------------- view

LmFluidDocView::LmFluidDocView(bool inspector, QWidget *parent)
    : QWidget(parent), LmAbstractDocView(*new LmFluidDocViewPrivate(this))
{
    LmFluidDocViewPrivate *d = fd();
    d->init(this, this, false, true, true);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The web view goes before the access manager, so that every reply the
    // page holds is gone before the manager.
    d->webView = new LmWebView(this);
    d->webView->settings()->setUserStyleSheetUrl(LmFluidScript::viewStyleSheetUrl());
    if (inspector) {
        d->webView->settings()->setAttribute(QWebSettings::DeveloperExtrasEnabled, true);
        d->splitter = new QSplitter(Qt::Vertical, this);
        d->splitter->addWidget(d->webView);
        d->inspector = new QWebInspector(d->splitter);
        d->inspector->setPage(d->webView->page());
        d->splitter->addWidget(d->inspector);
        layout->addWidget(d->splitter);
    } else {
        layout->addWidget(d->webView);
    }
    d->accessManager = new LmDocAccessManager(this);
    d->webView->page()->setNetworkAccessManager(d->accessManager);
    d->webView->setZoomFactor(d->scale);

    // The web view reports the loads of every frame of its page, also long
    // after the page has loaded; only the main frame's are the page's own.
    QWebFrame *main = d->frame();
    connect(main, &QWebFrame::loadStarted, this, &LmFluidDocView::webViewLoadStarted);
    connect(main, &QWebFrame::loadFinished, this, &LmFluidDocView::webViewLoadFinished);
    // The window the main frame has from the start: only new documents
    // clear it from now on.
    main->evaluateJavaScript(QString());
    connect(main, &QWebFrame::javaScriptWindowObjectCleared, this, [d] { d->windowCleared(); });
    connect(main, &QWebFrame::urlChanged, this, [d](const QUrl &url) {
        d->urlMovedFrom = d->frameUrl;
        d->frameUrl = url;
    });
    connect(d->accessManager, &LmDocAccessManager::requested, this, [d](const QNetworkRequest &request) {
        if (d->loading && request.originatingObject() == d->frame()
            && LmFluidDocViewPrivate::documentUrl(request.url())
                   == LmFluidDocViewPrivate::documentUrl(d->frame()->requestedUrl()))
            d->documentRequested = true;
    });
    connect(d->webView, &LmWebView::postPaintEvent, this, &LmFluidDocView::webViewPostPaintEvent);
    connect(d->webView, &QWebView::selectionChanged, this, &LmFluidDocView::webViewSelectionChanged);
    connect(d->webView, &LmWebView::zoomIn, action(ZoomIn), &QAction::trigger);
    connect(d->webView, &LmWebView::zoomOut, action(ZoomOut), &QAction::trigger);
    connect(d->docNavStack, &LmDocNavStack::navigateTriggered, this, &LmFluidDocView::docNavStackNavigateTo);
}

LmFluidDocView::~LmFluidDocView()
{
    LmFluidDocViewPrivate *d = fd();
    // The page goes first, while the view is whole: it may still signal
    // while it is torn down, and its replies go with it before the manager.
    d->frame()->disconnect(this);
    d->webView->disconnect(this);
    delete d->inspector;
    d->inspector = nullptr;
    delete d->webView;
    d->webView = nullptr;
    delete d->splitter;
    d->splitter = nullptr;
    delete d->accessManager;
    d->accessManager = nullptr;
}

LmFluidDocViewPrivate *LmFluidDocView::fd() const
{
    return static_cast<LmFluidDocViewPrivate *>(docViewPrivate());
}

void LmFluidDocView::loadResources()
{
    LmFluidScript::loadResources();
}

void LmFluidDocView::clearMemoryCaches()
{
    QWebSettings::clearMemoryCaches();
}

void LmFluidDocView::load(const QString &path)
{
    LmFluidDocViewPrivate *d = fd();
    const QUrl url = d->accessManager->servedUrl(QUrl(QStringLiteral("lmdoc:") + path));
    if (url.isEmpty())
        return;
    ++d->requests;
    d->loadUrl(url);
}

QWidget *LmFluidDocView::webView() const
{
    return fd()->webView;
}

QPoint LmFluidDocView::scrollPosition() const
{
    return fd()->frame()->scrollPosition();
}

void LmFluidDocView::setScrollPosition(const QPoint &position)
{
    LmFluidDocViewPrivate *d = fd();
    ++d->requests;
    // The position is the next page's: the one the view waits for, the one
    // that has arrived and still loads, or the one a load under way (a link
    // followed, the book's script) brings.
    if (d->pendingUrl.isEmpty()) {
        if (d->provisional)
            d->waitForNext();
        else if (d->newDocument)
            d->waitForArrived();
    }
    if (d->pendingUrl.isEmpty())
        d->frame()->setScrollPosition(position);
    else
        d->setPendingScroll(position);
}

int LmFluidDocView::currentPage() const
{
    return fd()->currentSection;
}

void LmFluidDocView::setCurrentPage(int page)
{
    LmFluidDocViewPrivate *d = fd();
    LmDocument *doc = d->document;
    if (!doc || !doc->isLoadSuccess() || page < 0 || page >= doc->sectionCount())
        return;
    ++d->requests;
    d->loadUrl(d->sectionUrl(doc->section(page)->contentPath()));
}

bool LmFluidDocView::hasDocFocus() const
{
    const QWidget *focus = focusWidget();
    return focus && focus->hasFocus();
}

void LmFluidDocView::setDocFocus()
{
    fd()->webView->setFocus(Qt::OtherFocusReason);
}

void LmFluidDocView::select(const LmDocRange &range)
{
    LmFluidDocViewPrivate *d = fd();
    const QString shown = d->shownUrlText();
    if (range.type() != LmDocRange::UrlRange || shown.isEmpty()
        || LmFluidDocViewPrivate::documentUrl(QUrl(range.url())).toString() != shown)
        return;
    // The page's selection is the view's while the page has the focus.
    d->frame()->setFocus();
    d->evaluate(LmFluidScript::selectCall(range.begins(), range.ends()));
}

void LmFluidDocView::selectAll()
{
    LmFluidDocViewPrivate *d = fd();
    // The action selects in the frame that has the focus.
    d->frame()->setFocus();
    d->webView->page()->triggerAction(QWebPage::SelectAll);
}

void LmFluidDocView::deselect()
{
    fd()->evaluate(LmFluidScript::deselectCall());
}

bool LmFluidDocView::hasSelection() const
{
    const LmFluidDocViewPrivate *d = fd();
    return d->selectsInPage() && d->webView->pageAction(QWebPage::Copy)->isEnabled();
}

int LmFluidDocView::selectionType() const
{
    const LmFluidDocViewPrivate *d = fd();
    return d->selectsInPage() && d->webView->hasSelection() ? LmDocRange::UrlRange : LmDocRange::NullRange;
}

LmDocRange LmFluidDocView::selectedRange() const
{
    const LmFluidDocViewPrivate *d = fd();
    const QString url = d->shownUrlText();
    QString begin, end;
    if (url.isEmpty() || !d->selectsInPage()
        || !LmFluidScript::splitRange(d->evaluate(LmFluidScript::selectedRangeCall()), &begin, &end))
        return LmDocRange();
    return LmDocRange(url, begin, end);
}

QString LmFluidDocView::selectedText() const
{
    const LmFluidDocViewPrivate *d = fd();
    return d->selectsInPage() ? d->webView->selectedText() : QString();
}

void LmFluidDocView::findText(const QString &subString, LmAbstractDocView::FindFlags options)
{
    fd()->webView->findText(subString, QWebPage::FindFlags(int(options) & 0xF));
}

QRect LmFluidDocView::viewportRect() const
{
    const QWebFrame *frame = fd()->frame();
    QRect rect = frame->geometry();
    const QRect horizontal = frame->scrollBarGeometry(Qt::Horizontal);
    if (horizontal.isValid()) {
        if (horizontal.top() == 0)
            rect.setTop(horizontal.bottom() + 1);
        else
            rect.setBottom(horizontal.top() - 1);
    }
    const QRect vertical = frame->scrollBarGeometry(Qt::Vertical);
    if (vertical.isValid()) {
        if (vertical.left() == 0)
            rect.setLeft(vertical.right() + 1);
        else
            rect.setRight(vertical.left() - 1);
    }
    return rect;
}

LmDocRange LmFluidDocView::viewportRange() const
{
    const LmFluidDocViewPrivate *d = fd();
    const QString url = d->shownUrlText();
    if (url.isEmpty())
        return LmDocRange();
    const QRect page = LmFluidScript::pageRect(viewportRect(), d->zoom());
    if (page.isNull())
        return LmDocRange();
    const QPoint centre = page.center();
    const QVariant result = d->evaluate(LmFluidScript::coordsRangeCall(centre.x() - 8, centre.y() - 8));
    QString begin, end;
    if (!LmFluidScript::splitRange(result, &begin, &end)) {
        qWarning() << "invalid viewport range:" << result.toString();
        return LmDocRange();
    }
    return LmDocRange(url, begin, end);
}

void LmFluidDocView::ensureVisible(const LmDocRange &range, int xMargin, int yMargin)
{
    LmFluidDocViewPrivate *d = fd();
    // Only ranges inside the document's sections: history and synced data
    // may name anything, and a null range has no URL at all.
    const QUrl url = d->accessManager->servedUrl(LmFluidDocViewPrivate::documentUrl(QUrl(range.url())));
    if (range.type() != LmDocRange::UrlRange || url.isEmpty())
        return;
    // The range may live in a history entry, and starting a load runs the
    // page's script, whose finished loads may delete that entry.
    const QString begin = range.begins();
    const QString end = range.ends();
    const quint64 request = ++d->requests;
    const bool waits = d->loadUrl(url);
    if (request != d->requests)
        return;
    // A range of another section than the one shown is never looked for
    // in the page (its points may well be there).
    if (waits)
        d->setPendingRange(begin, end);
    else if (!d->newDocument && LmFluidDocViewPrivate::pageUrl(d->loadedUrl) == LmFluidDocViewPrivate::pageUrl(url))
        d->showRange(begin, end, xMargin, yMargin);
}

void LmFluidDocView::gotoOutline(LmOutline *outline)
{
    if (!outline)
        return;
    const LmLinkDest dest = outline->dest();
    if (dest.type() != LmLinkDest::UriLink) {
        qWarning() << "invalid fluid outline:" << outline->title() << int(dest.type());
        return;
    }
    load(dest.uri());
}

void LmFluidDocView::gotoAnnotation(LmAnnotation *annot)
{
    if (!annot)
        return;
    const QRect vr = viewportRect();
    ensureVisible(annot->range(), vr.width() / 2, vr.height() / 2);
}

void LmFluidDocView::showInspector()
{
    if (fd()->inspector)
        fd()->inspector->show();
}

void LmFluidDocView::hideInspector()
{
    if (fd()->inspector)
        fd()->inspector->hide();
}

void LmFluidDocView::webViewPostPaintEvent(QPainter *painter, const QRect &rect)
{
    fd()->paintAnnotations(painter, rect);
}

void LmFluidDocView::webViewLoadStarted()
{
    fd()->loadStarted();
}

void LmFluidDocView::webViewLoadFinished(bool ok)
{
    fd()->loadFinished(ok);
}

void LmFluidDocView::webViewSelectionChanged()
{
    emit selectionChanged();
}

void LmFluidDocView::docNavStackNavigateTo(int index)
{
    LmFluidDocViewPrivate *d = fd();
    // A copy of the target: recording the place runs the page's script,
    // which may change the history.
    const LmDocRange target = d->docNavStack->itemAt(index)->range();
    d->recordViewport(d->docNavStack->current());
    const QRect vr = viewportRect();
    ensureVisible(target, vr.width() / 2, vr.height() / 2);
}
