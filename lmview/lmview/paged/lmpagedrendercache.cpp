#include "lmview/paged/lmpagedrendercache_p.h"
#include "lmview/docview/lmabstractdocview.h"
#include "lmview/paged/lmpagedworker_p.h"

#include <lmcore/lmdocument.h>

#include <QtCore/QDebug>
#include <QtGui/QColor>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Entry
{
    QImage image;
    double scale = 0;
    int page = 0;
    int rotation = 0;
    bool rendered = false;  // rendered, or being rendered, at this scale and rotation
};

// Far above any real page at the highest zoom (an A0 page at 4 times is
// about 0.5 GB). A page declaring more is not rendered, as one whose image
// cannot be allocated is not.
const double MaxImageBytes = 1024.0 * 1024 * 1024;

// Reckoned from the page's size at load, before any conversion to int.
bool imageFits(LmDocPage *page, double scale)
{
    double w = 0, h = 0;
    page->size(&w, &h);
    const double bytes = std::floor(w * scale + 0.5) * std::floor(h * scale + 0.5) * 4;
    return bytes <= MaxImageBytes;
}

} // namespace

class LmPagedRenderCachePrivate
{
public:
    explicit LmPagedRenderCachePrivate(LmPagedRenderCache *c, LmAbstractDocView *v) : cache(c), view(v) {}

    qint64 pageBytes(int page, double scale, int rotation) const;
    void window(int first, int end, double scale, int rotation, int *wFirst, int *wEnd) const;
    // Index of the next entry to render, nearest the current page first; -1
    // when every entry is done. Under the mutex.
    int nextEntry() const;

    LmPagedRenderCache *cache;
    LmAbstractDocView *view;    // read on the GUI thread only
    qint64 sizeLimit = 0;       // GUI thread only
    // Guarded by the mutex (written on the GUI thread, which also reads
    // it without the mutex).
    LmDocument *document = nullptr;
    // Counts the documents set, so that an image of an earlier one is dropped.
    quint64 generation = 0;
    int firstPage = 0;
    int currentPage = 0;
    bool cancel = false;
    bool idle = true;
    std::vector<Entry> entries;
    mutable std::mutex mutex;
};

qint64 LmPagedRenderCachePrivate::pageBytes(int page, double scale, int rotation) const
{
    LmDocPage *p = document ? document->page(page) : nullptr;
    if (!p)
        return 0;
    const QSize size = p->size(scale, rotation);
    return qint64(qMax(size.width(), 0)) * qMax(size.height(), 0) * 4;
}

// The visible pages plus up to three passes, each widening both sides by a
// page, while the byte sum stays within the limit.
void LmPagedRenderCachePrivate::window(int first, int end, double scale, int rotation, int *wFirst,
                                       int *wEnd) const
{
    const int n = document ? document->pageCount() : 0;
    qint64 sum = 0;
    for (int i = first; i < end; ++i)
        sum += pageBytes(i, scale, rotation);
    *wFirst = first;
    *wEnd = end;
    if (sum >= sizeLimit)
        return;
    int passes = 0;
    for (int k = 1; passes < 3 && (first - k >= 0 || end - 1 + k < n); ++k) {
        bool counted = false;
        if (end - 1 + k < n) {
            sum += pageBytes(end - 1 + k, scale, rotation);
            if (sum > sizeLimit)
                break;
            ++passes;
            counted = true;
        }
        if (first - k >= 0) {
            sum += pageBytes(first - k, scale, rotation);
            if (sum > sizeLimit)
                break;
            if (!counted)
                ++passes;
        }
    }
    *wFirst = qMax(0, first - passes);
    *wEnd = qMin(end + passes, n);
}

int LmPagedRenderCachePrivate::nextEntry() const
{
    const int k = int(entries.size());
    if (k == 0)
        return -1;
    const int e = qBound(0, currentPage - firstPage, k - 1);
    for (int dist = 0; e - dist >= 0 || e + 1 + dist < k; ++dist) {
        const int below = e - dist;
        if (below >= 0 && !entries[below].rendered)
            return below;
        const int above = e + 1 + dist;
        if (above < k && !entries[above].rendered)
            return above;
    }
    return -1;
}

LmPagedRenderCache::LmPagedRenderCache(LmAbstractDocView *view, QObject *parent)
    : QObject(parent), d(new LmPagedRenderCachePrivate(this, view))
{
}

LmPagedRenderCache::~LmPagedRenderCache()
{
    if (d->document)
        d->document->release();
    delete d;
}

void LmPagedRenderCache::setDocument(LmDocument *document)
{
    lmSetHeldDocument(d->mutex, &d->document, &d->generation, document);
}

LmDocument *LmPagedRenderCache::document() const
{
    return d->document;
}

void LmPagedRenderCache::request(int first, int end, int current)
{
    const double scale = d->view->scale();
    const int rotation = d->view->rotation();
    const int n = d->document ? d->document->pageCount() : 0;
    first = qBound(0, first, n);
    end = qBound(first, end, n);
    int wFirst, wEnd;
    d->window(first, end, scale, rotation, &wFirst, &wEnd);
    const int size = wEnd - wFirst;

    std::lock_guard<std::mutex> lock(d->mutex);
    std::vector<Entry> &entries = d->entries;
    const int shift = d->firstPage - wFirst;
    if (shift < 0) {
        const int drop = int(qMin<qint64>(qint64(entries.size()), -qint64(shift)));
        entries.erase(entries.begin(), entries.begin() + drop);
        entries.resize(size_t(size));
    } else if (shift == 0) {
        entries.resize(size_t(size));
    } else {
        // Moved back: the old entries shift toward the end; a jump by more
        // than the window's length keeps none of them.
        entries.resize(size_t(size));
        for (int i = size - 1; i >= shift; --i)
            entries[size_t(i)] = std::move(entries[size_t(i - shift)]);
        for (int i = 0; i < qMin(shift, size); ++i)
            entries[size_t(i)] = Entry();
    }
    d->firstPage = wFirst;
    d->currentPage = current;
    for (int i = 0; i < size; ++i) {
        Entry &entry = entries[size_t(i)];
        entry.page = wFirst + i;
        if (entry.scale != scale || entry.rotation != rotation) {
            entry.scale = scale;
            entry.rotation = rotation;
            entry.rendered = false;
        }
    }
    QMetaObject::invokeMethod(this, "renderNext", Qt::QueuedConnection);
}

QImage LmPagedRenderCache::image(int page) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const qint64 i = qint64(page) - d->firstPage;
    if (i < 0 || i >= qint64(d->entries.size()))
        return QImage();
    return d->entries[size_t(i)].image;
}

void LmPagedRenderCache::cancel()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->cancel = true;
}

bool LmPagedRenderCache::wait(int msecs)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->idle || msecs == 0)
            return d->idle;
    }
    return lmPollUntilIdle(msecs, [this] {
        std::lock_guard<std::mutex> lock(d->mutex);
        return d->idle;
    });
}

void LmPagedRenderCache::clear()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->entries.clear();
}

void LmPagedRenderCache::setCacheSize(qint64 bytes)
{
    if (bytes == d->sizeLimit)
        return;
    if (bytes < d->sizeLimit)
        clear();
    d->sizeLimit = bytes;
}

qint64 LmPagedRenderCache::cacheSize() const
{
    return d->sizeLimit;
}

int LmPagedRenderCache::firstPage() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->firstPage;
}

int LmPagedRenderCache::endPage() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->firstPage + int(d->entries.size());
}

void LmPagedRenderCache::renderNext()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    d->cancel = false;
    lock.unlock();
    lock.lock();
    d->idle = false;
    if (d->cancel) {
        d->idle = true;
        return;
    }
    for (;;) {
        const int i = d->nextEntry();
        if (i < 0) {
            d->idle = true;
            return;
        }
        Entry &entry = d->entries[size_t(i)];
        const int page = entry.page;
        const double scale = entry.scale;
        const int rotation = entry.rotation;
        entry.rendered = true;
        LmDocument *document = d->document;
        if (!document) {
            d->idle = true;
            qWarning() << "document is null when rendering";
            return;
        }
        const quint64 generation = d->generation;
        document->ref.ref();
        lock.unlock();

        LmDocPage *p = document->page(page);
        const QSize size = p && imageFits(p, scale) ? p->size(scale, rotation) : QSize();
        QImage image;
        if (!size.isEmpty())
            image = QImage(size, QImage::Format_ARGB32);
        if (image.isNull()) {
            // No page, an empty one, one too large, or no memory for its
            // image: the entry keeps what it had.
            document->release();
        } else {
            emit renderStarted(page);
            image.fill(QColor(255, 255, 255, 255));
            p->paint(&image, scale, scale, rotation);
            document->release();
            lock.lock();
            const bool current = generation == d->generation;
            const qint64 at = qint64(page) - d->firstPage;
            if (current && at >= 0 && at < qint64(d->entries.size()))
                d->entries[size_t(at)].image = image;
            lock.unlock();
            if (current)
                emit renderFinished(page);
        }

        lock.lock();
        d->idle = false;
        if (d->cancel) {
            d->idle = true;
            return;
        }
    }
}
