/*
 * Searches the page texts of a document on the finder's own thread. The GUI thread's find and
 * findAll append Requests under the mutex and queue findNext, which takes them one at a time in
 * order. For each one it reads the document and generation under the lock, takes a reference,
 * unlocks, runs runFind or runFindAll, and then releases the reference. Cancel flags are cleared
 * when findNext starts and checked before each page. Page texts are cached per generation until
 * MaxCachedChars characters are kept.
 */
#include "lmview/paged/lmpagedtextfinder_p.h"
#include "lmview/paged/lmpagedworker_p.h"

#include <lmcore/lmdocument.h>
#include <lmcore/lmpagetext.h>

#include <QtCore/QDebug>
#include <QtCore/QMetaType>
#include <QtCore/QVector>

#include <list>
#include <mutex>

namespace {

struct Request
{
    int page = 0;           // find: the start page; findAll: the first page
    int offset = 0;         // find: the start offset; findAll: the end page
    QString text;
    bool allOccurrences = false;
    bool backward = false;
    bool caseSensitive = false;
    bool wrap = false;
    // Left at 0 here; append sets it.
    quint64 serial = 0;
};

} // namespace

class LmPagedTextFinderPrivate
{
public:
    explicit LmPagedTextFinderPrivate(LmPagedTextFinder *f) : finder(f) {}

    quint64 append(Request request);
    void removeRequests(bool allOccurrences);
    bool cancelled(bool allOccurrences) const;
    // The text of a page, through the finder's own cache.
    QString pageText(LmDocument *document, quint64 generation, int page);
    int searchPage(LmDocument *document, quint64 generation, int page, const Request &r, bool wrapped);
    void runFind(LmDocument *document, quint64 generation, const Request &request);
    void runFindAll(LmDocument *document, quint64 generation, const Request &request);

    LmPagedTextFinder *finder;

    // The page texts of the document searched, used by the finder's thread
    // only. The document keeps only a few texts, and rebuilding one through
    // the plug-in costs far more than searching it, so repeated searches
    // read them from here (up to MaxCachedChars characters in all).
    static const qint64 MaxCachedChars = 64 * 1024 * 1024;
    quint64 cacheGeneration = 0;
    QVector<QString> texts;
    qint64 cachedChars = 0;

    // Guarded by the mutex.
    LmDocument *document = nullptr;
    quint64 generation = 1;     // counts the documents set
    quint64 lastSerial = 0;     // of the last request appended
    std::list<Request> requests;
    bool cancelFinds = false;
    bool cancelFindAlls = false;
    bool idle = true;
    mutable std::mutex mutex;
};

quint64 LmPagedTextFinderPrivate::append(Request request)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The serial is assigned under the lock that guards the list, so serials grow from 1 in
        // list order.
        request.serial = ++lastSerial;
        requests.push_back(request);
    }
    // Each append queues its own findNext. One call drains the whole list, so later calls find it
    // empty, but each still clears both cancel flags first.
    QMetaObject::invokeMethod(finder, "findNext", Qt::QueuedConnection);
    return request.serial;
}

void LmPagedTextFinderPrivate::removeRequests(bool allOccurrences)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Only pending requests of one kind are dropped; a search already running is stopped only by
    // the matching cancel.
    requests.remove_if([allOccurrences](const Request &r) { return r.allOccurrences == allOccurrences; });
}

bool LmPagedTextFinderPrivate::cancelled(bool allOccurrences) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return allOccurrences ? cancelFindAlls : cancelFinds;
}

QString LmPagedTextFinderPrivate::pageText(LmDocument *document, quint64 gen, int page)
{
    const int n = document->pageCount();
    // A new generation or a changed page count drops every cached text. For example, setDocument
    // bumps the generation, so the next search starts with an empty cache.
    if (gen != cacheGeneration || texts.size() != n) {
        texts = QVector<QString>(n);
        cachedChars = 0;
        cacheGeneration = gen;
    }
    // A null entry means the text is not cached; an empty page is stored as an empty, non-null
    // string, so it is cached too.
    if (!texts.at(page).isNull())
        return texts.at(page);
    LmDocPage *p = document->page(page);
    // A missing page yields a null text that is not stored, so it is asked for again on the next
    // search.
    if (!p)
        return QString();
    const LmPageText pageText = p->text();
    QString text = pageText.textRange(0, pageText.length());
    if (text.isNull())
        text = QLatin1String("");
    // Once the budget is used up, texts are still returned but no longer kept; nothing already
    // cached is evicted.
    if (cachedChars + text.size() <= MaxCachedChars) {
        texts[page] = text;
        cachedChars += text.size();
    }
    return text;
}

// The match on one page, or -1. The request's offset applies on its start
// page; other pages, and the start page searched again after wrapping, are
// searched as a whole.
int LmPagedTextFinderPrivate::searchPage(LmDocument *document, quint64 gen, int page, const Request &r,
                                         bool wrapped)
{
    const bool whole = wrapped || page != r.page;
    const QString text = pageText(document, gen, page);
    const int length = text.length();
    const Qt::CaseSensitivity cs = r.caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    if (!r.backward) {
        // Forward from the offset on the start page. With a length of 10, an offset of 10 or more
        // finds nothing on that page.
        const int start = whole ? 0 : r.offset;
        if (start < 0 || start >= length)
            return -1;
        return text.indexOf(r.text, start, cs);
    }
    // Backward, a match must end at or before end. For "abcabc" and "bc", an offset of 6 searches
    // from 4 and finds 4, while an offset of 5 searches from 3 and finds 1.
    const int end = whole ? length : qMin(r.offset, length);
    if (end <= 0 || end < r.text.length())
        return -1;
    // The last occurrence lying entirely within the first end characters.
    return text.lastIndexOf(r.text, end - r.text.length(), cs);
}

void LmPagedTextFinderPrivate::runFind(LmDocument *document, quint64 gen, const Request &r)
{
    const int n = document->pageCount();
    // An empty text or an out-of-range start page emits no result, only findStarted and
    // findFinished.
    if (r.text.isEmpty() || r.page < 0 || r.page >= n)
        return;
    const int step = r.backward ? -1 : 1;
    const int last = r.backward ? 0 : n - 1;
    // With wrap, n = 5, forward, and a start page of 3, the first pass searches pages 3 and 4. The
    // second pass searches pages 0 to 3, and it searches page 3 whole, so a match before the
    // offset is found there.
    for (int pass = 0; pass < (r.wrap ? 2 : 1); ++pass) {
        const bool wrapped = pass == 1;
        int page = wrapped ? (r.backward ? n - 1 : 0) : r.page;
        const int stop = wrapped ? r.page : last;
        for (;; page += step) {
            if (cancelled(false))
                return;
            const int offset = searchPage(document, gen, page, r, wrapped);
            if (offset >= 0) {
                // Only the first match is emitted, from the finder's thread, tagged with the
                // generation and serial taken at dequeue.
                emit finder->matched(r.text, page, offset, gen, r.serial);
                return;
            }
            if (page == stop)
                break;
        }
    }
}

void LmPagedTextFinderPrivate::runFindAll(LmDocument *document, quint64 gen, const Request &r)
{
    if (r.text.isEmpty())
        return;
    const int n = document->pageCount();
    // The range is clamped to the document. If first is not below end, no page is searched and
    // nothing is emitted.
    const int first = qMax(r.page, 0);
    const int end = qMin(r.offset, n);
    const Qt::CaseSensitivity cs = r.caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    for (int page = first; page < end; ++page) {
        if (cancelled(true))
            return;
        const QString text = pageText(document, gen, page);
        QList<int> offsets;
        // The next search starts after the whole match, so matches never overlap. For "aaa" and
        // "aa", the only offset is 0.
        for (int i = text.indexOf(r.text, 0, cs); i >= 0; i = text.indexOf(r.text, i + r.text.length(), cs))
            offsets.append(i);
        if (!offsets.isEmpty())
            emit finder->occurred(r.text, page, offsets, gen, r.serial);
    }
}

LmPagedTextFinder::LmPagedTextFinder(QObject *parent) : QObject(parent), d(new LmPagedTextFinderPrivate(this))
{
    // Registered so that occurred can carry a QList<int> through a queued connection to another
    // thread.
    qRegisterMetaType<QList<int>>();
}

LmPagedTextFinder::~LmPagedTextFinder()
{
    // Releases the reference that setDocument took.
    if (d->document)
        d->document->release();
    delete d;
}

quint64 LmPagedTextFinder::find(const QString &text, int page, int offset, bool backward, bool caseSensitive,
                                bool wrap)
{
    Request r;
    r.page = page;
    r.offset = offset;
    r.text = text;
    r.backward = backward;
    r.caseSensitive = caseSensitive;
    r.wrap = wrap;
    return d->append(r);
}

quint64 LmPagedTextFinder::findAll(const QString &text, int first, int end, bool caseSensitive)
{
    Request r;
    r.page = first;
    r.offset = end;
    r.text = text;
    r.allOccurrences = true;
    r.caseSensitive = caseSensitive;
    return d->append(r);
}

void LmPagedTextFinder::cancelFind()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->cancelFinds = true;
}

void LmPagedTextFinder::cancelFindAll()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->cancelFindAlls = true;
}

void LmPagedTextFinder::clearFinds()
{
    d->removeRequests(false);
}

void LmPagedTextFinder::clearFindAlls()
{
    d->removeRequests(true);
}

void LmPagedTextFinder::setDocument(LmDocument *document)
{
    // The generation bump marks results from the earlier document and resets the page-text cache
    // on the next search.
    lmSetHeldDocument(d->mutex, &d->document, &d->generation, document);
}

LmDocument *LmPagedTextFinder::document() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->document;
}

quint64 LmPagedTextFinder::generation() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->generation;
}

bool LmPagedTextFinder::wait(int msecs)
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->idle && d->requests.empty())
            return true;
        if (msecs == 0)
            return d->idle;
    }
    return lmPollUntilIdle(msecs, [this] {
        std::lock_guard<std::mutex> lock(d->mutex);
        return d->idle;
    });
}

void LmPagedTextFinder::findNext()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // A cancel asked while findNext runs stops the current search and leaves later requests
        // queued. The next findNext clears the flag and resumes the queue.
        d->cancelFinds = false;
        d->cancelFindAlls = false;
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(d->mutex);
        // Without a document, the requests stay queued and nothing is searched.
        if (!d->document) {
            d->idle = true;
            qWarning() << "document is null when finding";
            return;
        }
        if (d->requests.empty()) {
            d->idle = true;
            return;
        }
        const Request &front = d->requests.front();
        const bool allowed = front.allOccurrences ? !d->cancelFindAlls : !d->cancelFinds;
        // A cancelled kind stops the loop at its first request; the requests behind it wait as
        // well.
        if (!allowed) {
            d->idle = true;
            return;
        }
        d->idle = false;
        LmDocument *document = d->document;
        const quint64 generation = d->generation;
        // The extra reference keeps the document alive even if setDocument replaces it during the
        // search.
        document->ref.ref();
        const Request request = front;
        d->requests.pop_front();
        // Unlocked while searching, so calls on the GUI thread do not block on a long search.
        lock.unlock();

        emit findStarted();
        if (request.allOccurrences)
            d->runFindAll(document, generation, request);
        else
            d->runFind(document, generation, request);
        document->release();
        emit findFinished();
    }
}
