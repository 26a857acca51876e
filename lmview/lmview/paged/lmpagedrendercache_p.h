#ifndef LMPAGEDRENDERCACHE_P_H
#define LMPAGEDRENDERCACHE_P_H

// Renders page images on a worker thread and keeps a window of them around
// the visible pages, bounded by a size in bytes. Not part of the public
// interface; exported for the paged view and the tests.

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QtCore/QObject>
#include <QtGui/QImage>

class LmAbstractDocView;
class LmDocument;
class LmPagedRenderCachePrivate;

// request, image, clear, cancel, wait, setCacheSize and setDocument are
// called on the GUI thread; renderNext runs on the cache's thread. The
// view's scale and rotation are read on the GUI thread only: the render
// thread works from the entries and from the cache's own document
// reference, never from the view.
class LMVIEW_EXPORT LmPagedRenderCache : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmPagedRenderCache(LmAbstractDocView *view, QObject *parent = nullptr);
    ~LmPagedRenderCache() override;

    // The document rendered; the cache holds a reference. The view sets it
    // after cancel() and wait() and clears the entries.
    void setDocument(LmDocument *document);
    LmDocument *document() const;

    // Visible pages [first, end) and the current page: moves the window and
    // queues the rendering.
    void request(int first, int end, int current);
    // The cached image of a page within the window; null otherwise.
    QImage image(int page) const;
    void cancel();
    // True once idle; 0 answers at once, a negative value waits without limit.
    bool wait(int msecs);
    void clear();
    void setCacheSize(qint64 bytes);
    qint64 cacheSize() const;

    // The window [first, end) the entries cover.
    int firstPage() const;
    int endPage() const;

    Q_INVOKABLE void renderNext();

signals:
    void renderStarted(int index);
    void renderFinished(int index);

private:
    Q_DISABLE_COPY(LmPagedRenderCache)
    LmPagedRenderCachePrivate *d;
};

#endif // LMPAGEDRENDERCACHE_P_H
