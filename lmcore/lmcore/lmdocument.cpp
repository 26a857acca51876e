/*
 * Wraps a plug-in document and exposes its metadata, pages and sections to any thread.
 * ensureLoaded opens the device, has the plug-in load and copies the metadata. It also trims the
 * outline and builds one LmDocPage per page, measuring each, and one LmDocSection per section. It
 * then publishes Loaded with release order, and accessors that see that state return the built
 * values; before it, they return empty ones. Page and section wrappers fetch their plug-in objects
 * lazily under the document mutex, keeping at most 16 alive. Page texts are cached under a second
 * mutex, also capped at 16.
 */
#include "lmdocument.h"

#include <QtCore/QDebug>
#include <QtCore/QHash>
#include <QtCore/QIODevice>
#include <QtCore/QVector>
#include <QtGui/QImage>

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

// At most this many plug-in pages, plug-in sections and page texts are kept.
const int kCacheLimit = 16;

// Upper bound for a cover painted at the page's own size (64 MiB of ARGB).
const qint64 kMaxCoverPixels = 4096 * 4096;

// Normalises negative angles before testing: -90 gives ((-90 % 360) + 360) % 360 = 270, a quarter
// turn.
bool isQuarterTurn(int rotation)
{
    const int r = ((rotation % 360) + 360) % 360;
    return r == 90 || r == 270;
}

// Rounds half up by adding 0.5 before truncating, and swaps the sides on a quarter turn. Example:
// 595 x 842 at scale 1.5 and rotation 90 gives w 892.5 and h 1263, so QSize(1263, 893).
QSize scaledSize(double width, double height, double scale, int rotation)
{
    const double w = width * scale;
    const double h = height * scale;
    if (isQuarterTurn(rotation))
        return QSize(int(h + 0.5), int(w + 0.5));
    return QSize(int(w + 0.5), int(h + 0.5));
}

} // namespace

// The document lock is a std::mutex: it is pthread-based, so thread
// sanitizer builds see every acquisition (QMutex uses futexes directly).
class LmDocumentPrivate
{
public:
    explicit LmDocumentPrivate(LmDocument *q) : q(q) {}

    LmAbstractDocPage *pageObject(int index);
    LmAbstractDocSection *sectionObject(int index);
    void loadPages();
    void loadSections();
    void cacheText(int index, const LmPageText &text);
    static void boundOutline(const QList<LmOutline *> &outline);
    // The acquire load pairs with the release store at the end of ensureLoaded.
    bool loadedOk() const { return state.load(std::memory_order_acquire) == LmDocument::Loaded; }

    // Passed to every wrapper created at load so the wrappers can reach back into this private
    // part.
    LmDocument *q;
    QIODevice *device = nullptr;
    QList<LmDocPage *> pages;
    QList<LmDocSection *> sections;
    // Filled by loadSections from each section's content path; on a duplicate path the later
    // section replaces the earlier one.
    QHash<QString, LmDocSection *> sectionIndex;
    QString title;
    QString description;
    QString filePath;
    QString format;
    QStringList authors;
    QString publisher;
    QDateTime published;
    // The four extremes are set by loadPages and stay 0 for a document without pages.
    double maxWidth = 0;
    double maxHeight = 0;
    double minWidth = 0;
    double minHeight = 0;
    // Written with release order once the load is complete, so a reader
    // that sees Loaded also sees everything the load built.
    std::atomic<int> state{LmDocument::NotLoaded};
    bool uniformPageSize = false;
    mutable std::mutex mutex;
    // Guards the cached page texts (LmDocPagePrivate::text) and their list
    // on its own, so a cached text is read while the plug-in is busy.
    mutable std::mutex textMutex;
    QList<LmOutline *> outline;
    // Indexes whose wrapper currently holds a plug-in page, oldest first; maintained by
    // lazyObject.
    QList<int> loadedPages;
    QList<int> loadedSections;
    // Indexes whose wrapper holds a cached text, oldest first; read and written under textMutex
    // only.
    QList<int> cachedTexts;
    LmAbstractDocument *document = nullptr;
};

class LmDocPagePrivate
{
public:
    LmDocument *document;
    // Null until pageObject loads it and again after eviction; deleted by the wrapper's
    // destructor.
    LmAbstractDocPage *page = nullptr;
    LmPageText text;
    // A null label means the plug-in has not been asked yet; label() stores an empty string
    // instead of null.
    QString label;
    int index;
    double width;
    double height;
};

class LmDocSectionPrivate
{
public:
    LmDocument *document;
    LmAbstractDocSection *section = nullptr;
    int index;
    QString mediaType;
    QString contentPath;
};

// ---------------------------------------------------------------- LmOutline

LmOutline::LmOutline(const QString &title, const LmLinkDest &dest, LmOutline *parent)
    : m_title(title), m_dest(dest), m_parent(parent)
{
    if (parent)
        parent->m_children.append(this);
}

// Each entry's children are moved to pending and cleared before the delete, so that entry's own
// destructor finds no children and never recurses.
LmOutline::~LmOutline()
{
    QList<LmOutline *> pending;
    pending.swap(m_children);
    while (!pending.isEmpty()) {
        LmOutline *entry = pending.takeLast();
        pending.append(entry->m_children);
        entry->m_children.clear();
        delete entry;
    }
}

// --------------------------------------------------------- LmDocumentPrivate

// Drops the entries below LmOutline::MaxDepth levels. A plug-in nests the
// outline as its file does: views walk the tree by recursion (Qt's tree
// layout once per level), so a hostile file must not reach them that deep.
void LmDocumentPrivate::boundOutline(const QList<LmOutline *> &outline)
{
    // Walks the tree depth-first with an explicit stack holding each entry's level, so the walk
    // itself cannot overflow the call stack.
    QVector<QPair<LmOutline *, int>> pending;
    for (LmOutline *entry : outline)
        pending.append(qMakePair(entry, 1));
    QList<LmOutline *> cut;
    int deepest = 0;
    while (!pending.isEmpty()) {
        const QPair<LmOutline *, int> next = pending.takeLast();
        LmOutline *entry = next.first;
        // Null entries are skipped rather than followed.
        if (!entry)
            continue;
        deepest = qMax(deepest, next.second);
        // An entry at exactly MaxDepth keeps itself but loses all its children. Example: an entry
        // at level 1000 with one child keeps its title and link, and the child's subtree is
        // deleted.
        if (next.second == LmOutline::MaxDepth && !entry->m_children.isEmpty())
            cut.append(entry);
        // Children below the limit are still pushed, so deepest reports the file's true depth in
        // the warning.
        for (LmOutline *child : qAsConst(entry->m_children))
            pending.append(qMakePair(child, next.second + 1));
    }
    if (cut.isEmpty())
        return;
    qWarning() << "outline too deep:" << deepest;
    for (LmOutline *entry : qAsConst(cut)) {
        // The list is copied and cleared before deleting, so the entry never points at deleted
        // children.
        const QList<LmOutline *> children = entry->m_children;
        entry->m_children.clear();
        qDeleteAll(children);
    }
}

namespace {

// The plug-in object of a wrapper, loaded on demand. slotOf(i) is where the
// wrapper of index i keeps its object; loaded lists the indexes holding one,
// oldest first, and the one past the limit evicts the oldest.
template <typename Object, typename SlotOf, typename Load>
Object *lazyObject(int index, QList<int> &loaded, SlotOf slotOf, Load load)
{
    // A reference into the wrapper, so storing the loaded object here fills the wrapper's own
    // member.
    Object *&slot = slotOf(index);
    if (slot)
        return slot;
    Object *object = load(index);
    // A failed load is neither stored nor listed, so the next call asks the plug-in again.
    if (!object)
        return nullptr;
    slot = object;
    loaded.append(index);
    // With a limit of 16, the 17th load deletes the object of the oldest listed index and nulls
    // its slot, and that wrapper reloads on its next use.
    if (loaded.size() > kCacheLimit) {
        Object *&oldest = slotOf(loaded.takeFirst());
        delete oldest;
        oldest = nullptr;
    }
    return object;
}

} // namespace

// Callers hold the document mutex; the index must be a valid page index.
LmAbstractDocPage *LmDocumentPrivate::pageObject(int index)
{
    return lazyObject<LmAbstractDocPage>(
        index, loadedPages, [this](int i) -> LmAbstractDocPage *& { return pages.at(i)->d->page; },
        [this](int i) { return document->loadPage(i); });
}

LmAbstractDocSection *LmDocumentPrivate::sectionObject(int index)
{
    return lazyObject<LmAbstractDocSection>(
        index, loadedSections, [this](int i) -> LmAbstractDocSection *& { return sections.at(i)->d->section; },
        [this](int i) { return document->loadSection(i); });
}

// Each page is loaded only to read its size and is deleted straight away; pageObject loads it
// again when it is needed.
void LmDocumentPrivate::loadPages()
{
    const int count = document->countPages();
    if (count <= 0)
        return;
    pages.reserve(count);
    uniformPageSize = true;
    for (int i = 0; i < count; ++i) {
        double width = 0;
        double height = 0;
        LmAbstractDocPage *page = document->loadPage(i);
        // A page the plug-in cannot give is kept as 0 x 0, which also lowers minWidth and
        // minHeight.
        if (page)
            page->size(&width, &height);
        else
            qWarning() << "load page failed, assume empty:" << i;
        delete page;
        pages.append(new LmDocPage(q, i, width, height));

        // Page 0 seeds all four extremes.
        if (i == 0) {
            maxWidth = minWidth = width;
            maxHeight = minHeight = height;
            continue;
        }
        // The flag stays true only while every page matches page 0; after the first difference it
        // is never set back. Example: 100x200, 100x200, 120x200 gives uniformPageSize false, max
        // 120 x 200 and min 100 x 200.
        if (uniformPageSize) {
            if (width == maxWidth && height == maxHeight)
                continue;
            uniformPageSize = false;
        }
        maxWidth = qMax(maxWidth, width);
        minWidth = qMin(minWidth, width);
        maxHeight = qMax(maxHeight, height);
        minHeight = qMin(minHeight, height);
    }
}

void LmDocumentPrivate::loadSections()
{
    const int count = document->countSections();
    if (count <= 0)
        return;
    sections.reserve(count);
    for (int i = 0; i < count; ++i) {
        LmAbstractDocSection *section = document->loadSection(i);
        // A wrapper is made for every index, so section indexes match the plug-in's even when some
        // loads fail.
        LmDocSection *wrapper = new LmDocSection(q, i);
        sections.append(wrapper);
        // A section the plug-in cannot give gets no path entry.
        if (!section) {
            qWarning() << "load section failed:" << i;
            continue;
        }
        sectionIndex.insert(section->contentPath(), wrapper);
        delete section;
    }
}

// Called with the document mutex released; it takes textMutex alone.
void LmDocumentPrivate::cacheText(int index, const LmPageText &text)
{
    std::lock_guard<std::mutex> lock(textMutex);
    LmDocPagePrivate *pd = pages.at(index)->d;
    // Another thread may have cached this page's text between the miss in text() and this call;
    // the first text stays.
    if (pd->text.length() != 0) {
        qWarning() << "page text already cached:" << index;
        return;
    }
    pd->text = text;
    cachedTexts.append(index);
    int drop = cachedTexts.size() - kCacheLimit;
    // Drops the oldest entries other than the one just added until at most 16 remain. Example: a
    // 17th text gives drop 1, so cachedTexts[0] is cleared, or cachedTexts[1] when entry 0 is this
    // page.
    for (int i = 0; drop > 0;) {
        if (i >= cachedTexts.size()) {
            qWarning() << "page text cache surpass:" << drop;
            break;
        }
        const int entry = cachedTexts.at(i);
        if (entry == index) {
            ++i;
            continue;
        }
        pages.at(entry)->d->text = LmPageText();
        cachedTexts.removeAt(i);
        --drop;
    }
}

// ---------------------------------------------------------------- LmDocument

LmDocument::LmDocument(QIODevice *device, const QString &filePath, const QString &format,
                       LmAbstractDocument *document, QObject *parent)
    : QObject(parent), d(new LmDocumentPrivate(this))
{
    // Nothing is opened or read here; ensureLoaded does that on first call.
    d->device = device;
    d->filePath = filePath;
    d->format = format;
    d->document = document;
}

// The wrappers go first, deleting their plug-in pages and sections before the plug-in document
// that loaded them, and the device goes last.
LmDocument::~LmDocument()
{
    qDeleteAll(d->pages);
    qDeleteAll(d->sections);
    qDeleteAll(d->outline);
    delete d->document;
    delete d->device;
    delete d;
}

// A document is deleted on its own thread: its Qt parent (a document
// model) and its pending events live there.
void LmDocument::release()
{
    releaseOnOwnThread(this);
}

// Only the first call with a device does the work. A call from another thread during the load
// waits on the mutex and then returns whether it succeeded.
bool LmDocument::ensureLoaded()
{
    std::unique_lock<std::mutex> lock(d->mutex);
    const int state = d->state.load(std::memory_order_relaxed);
    if (state != NotLoaded)
        return state == Loaded;
    // Without a device the state stays NotLoaded and no loaded() signal is sent.
    if (!d->device)
        return false;
    // Relaxed stores are enough while the lock is held; only the final state is stored with
    // release order for lock-free readers.
    d->state.store(Loading, std::memory_order_relaxed);
    // Opens the device only when it is not already readable.
    if (!d->device->isReadable() && !d->device->open(QIODevice::ReadOnly)) {
        qWarning() << "open document failed:" << d->device->errorString();
        d->state.store(LoadFailed, std::memory_order_release);
        // The lock is released before emitting, so slots connected to loaded() can call methods
        // that take the same non-recursive mutex.
        lock.unlock();
        emit loaded();
        return false;
    }
    if (!d->document || !d->document->load(d->device)) {
        d->state.store(LoadFailed, std::memory_order_release);
        lock.unlock();
        emit loaded();
        return false;
    }
    const QString title = d->document->title();
    if (!title.isNull())
        d->title = title;
    d->description = d->document->description();
    d->authors = d->document->authors();
    d->publisher = d->document->publisher();
    d->published = d->document->published();
    d->outline = d->document->loadOutline();
    // Trimmed before Loaded is published, so no reader sees the over-deep tree.
    LmDocumentPrivate::boundOutline(d->outline);
    if (d->document->hasPagedLayout())
        d->loadPages();
    if (d->document->hasFluidLayout())
        d->loadSections();
    d->state.store(Loaded, std::memory_order_release);
    lock.unlock();
    emit loaded();
    return true;
}

LmDocument::LoadState LmDocument::state() const
{
    return LoadState(d->state.load(std::memory_order_acquire));
}

bool LmDocument::isLoaded() const
{
    // True for both finished states, so a caller can stop waiting without knowing the outcome.
    const int state = d->state.load(std::memory_order_acquire);
    return state == Loaded || state == LoadFailed;
}

bool LmDocument::isLoadSuccess() const
{
    return d->loadedOk();
}

QString LmDocument::errorString() const
{
    // Taken because the call goes into the plug-in, which the lock serialises.
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->document ? d->document->errorString() : QString();
}

// The values the load builds are read only once it has succeeded; before
// that they are still empty, so the answers are the same without a race.
QString LmDocument::title() const { return d->loadedOk() ? d->title : QString(); }
QString LmDocument::description() const { return d->loadedOk() ? d->description : QString(); }
QString LmDocument::filePath() const { return d->filePath; }
QString LmDocument::format() const { return d->format; }
QStringList LmDocument::authors() const { return d->loadedOk() ? d->authors : QStringList(); }
QString LmDocument::publisher() const { return d->loadedOk() ? d->publisher : QString(); }
QDateTime LmDocument::published() const { return d->loadedOk() ? d->published : QDateTime(); }
QList<LmOutline *> LmDocument::outlines() const { return d->loadedOk() ? d->outline : QList<LmOutline *>(); }

bool LmDocument::hasPagedLayout() const
{
    return d->document && d->document->hasPagedLayout();
}

bool LmDocument::hasFluidLayout() const
{
    return d->document && d->document->hasFluidLayout();
}

int LmDocument::pageCount() const
{
    return d->loadedOk() ? d->pages.size() : 0;
}

LmDocPage *LmDocument::page(int index) const
{
    // pageCount() is 0 before a successful load, so every index is rejected until then.
    if (index < 0 || index >= pageCount()) {
        qWarning() << Q_FUNC_INFO << ":invalid page:" << index;
        return nullptr;
    }
    return d->pages.at(index);
}

int LmDocument::sectionCount() const
{
    return d->loadedOk() ? d->sections.size() : 0;
}

LmDocSection *LmDocument::section(int index) const
{
    return d->sections.at(index);
}

LmDocSection *LmDocument::section(const QString &contentPath) const
{
    // Null for an unknown path and before a successful load.
    return d->loadedOk() ? d->sectionIndex.value(contentPath) : nullptr;
}

bool LmDocument::isPageSizeUniform() const
{
    return d->loadedOk() && d->uniformPageSize;
}

QSize LmDocument::maxPageSize(double scale, int rotation) const
{
    // Before the load the extremes are unread and the answer is a 0 x 0 size.
    if (!d->loadedOk())
        return scaledSize(0, 0, scale, rotation);
    return scaledSize(d->maxWidth, d->maxHeight, scale, rotation);
}

QSize LmDocument::minPageSize(double scale, int rotation) const
{
    if (!d->loadedOk())
        return scaledSize(0, 0, scale, rotation);
    return scaledSize(d->minWidth, d->minHeight, scale, rotation);
}

QByteArray LmDocument::loadContent(const QString &path) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->document ? d->document->loadContent(path) : QByteArray();
}

// A paged document paints page 0; otherwise the plug-in's cover section is read as an image file.
// A null image gets a freshly painted image, while a given image is painted at its own size.
bool LmDocument::paintCover(QImage *image) const
{
    if (!image)
        return false;
    if (pageCount() > 0) {
        LmDocPage *cover = d->pages.at(0);
        double width = 0;
        double height = 0;
        cover->size(&width, &height);
        if (image->isNull()) {
            // The plug-in's page size may be anything: keep the image within
            // a sane pixel count, scaled down with its aspect ratio.
            if (!qIsFinite(width) || !qIsFinite(height))
                return false;
            // Rounded the way scaledSize rounds, so it matches the size a scale of 1.0 would give.
            const double pixels = std::floor(width + 0.5) * std::floor(height + 0.5);
            // Written as a negated comparison so that zero, negative and NaN counts all fail.
            if (!(pixels > 0))
                return false;
            QSize size;
            double xScale = 1.0;
            double yScale = 1.0;
            if (pixels <= kMaxCoverPixels) {
                size = cover->size(1.0, 0);
            } else {
                // Scales both sides by the same factor so the area fits. Example: 8192 x 8192
                // gives scale sqrt(16777216 / 67108864) = 0.5, so 4096 x 4096.
                const double scale = std::sqrt(kMaxCoverPixels / pixels);
                qint64 w = qMax<qint64>(1, qint64(width * scale));
                qint64 h = qMax<qint64>(1, qint64(height * scale));
                // A sliver clamped to one pixel must not take the whole budget back.
                if (w * h > kMaxCoverPixels) {
                    if (w > h)
                        w = kMaxCoverPixels / h;
                    else
                        h = kMaxCoverPixels / w;
                }
                size = QSize(int(w), int(h));
                // Separate x and y scales because the clamping can change the aspect ratio: in the
                // sliver case above yScale is 1 / 0.5 = 2.
                xScale = size.width() / width;
                yScale = size.height() / height;
            }
            QImage painted(size, QImage::Format_ARGB32);
            // A null QImage here means the allocation failed.
            if (painted.isNull())
                return false;
            painted.fill(QColor(255, 255, 255, 255));
            if (!cover->paint(&painted, xScale, yScale, 0))
                return false;
            *image = painted;
            return true;
        }
        if (width <= 0 || height <= 0)
            return false;
        // Stretches the page to the image's own width and height; the check above keeps the
        // divisions away from zero.
        return cover->paint(image, image->width() / width, image->height() / height, 0);
    }

    QString path;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->document)
            return false;
        LmAbstractDocSection *section = d->document->loadCover();
        if (!section)
            return false;
        path = section->contentPath();
        delete section;
    }
    QByteArray hint;
    // The file extension, uppercased, is the format hint: "cover.jpg" gives "JPG". Without a dot
    // the hint is null and QImage judges the format from the bytes.
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        hint = path.mid(dot + 1).toUtf8().toUpper();
    const QByteArray bytes = loadContent(path);
    return image->loadFromData(bytes, hint.isEmpty() ? nullptr : hint.constData());
}

// ----------------------------------------------------------------- LmDocPage

LmDocPage::LmDocPage(LmDocument *document, int index, double width, double height, QObject *parent)
    : QObject(parent), d(new LmDocPagePrivate)
{
    d->document = document;
    d->index = index;
    d->width = width;
    d->height = height;
}

LmDocPage::~LmDocPage()
{
    // Deletes the plug-in page only if it is loaded at the time; evicted pages are already gone.
    delete d->page;
    delete d;
}

int LmDocPage::index() const { return d->index; }
LmDocument *LmDocPage::document() const { return d->document; }

void LmDocPage::size(double *width, double *height) const
{
    if (width)
        *width = d->width;
    if (height)
        *height = d->height;
}

QSize LmDocPage::size(double scale, int rotation) const
{
    return scaledSize(d->width, d->height, scale, rotation);
}

QString LmDocPage::label() const
{
    if (!d->document)
        return QString();
    LmDocumentPrivate *dd = d->document->d;
    // The cache is read and written under the lock only.
    std::lock_guard<std::mutex> lock(dd->mutex);
    // The plug-in is asked once; when it gives null or the page cannot be loaded, the empty string
    // is stored and never retried.
    if (d->label.isNull()) {
        if (LmAbstractDocPage *page = dd->pageObject(d->index))
            d->label = page->label();
        if (d->label.isNull())
            d->label = QStringLiteral("");
    }
    return d->label;
}

bool LmDocPage::paint(QPaintDevice *device, double xScale, double yScale, int rotation) const
{
    if (!d->document)
        return false;
    LmDocumentPrivate *dd = d->document->d;
    // Held for the whole paint, so paints and every other plug-in call on one document run one at
    // a time.
    std::lock_guard<std::mutex> lock(dd->mutex);
    LmAbstractDocPage *page = dd->pageObject(d->index);
    return page && page->paint(device, xScale, yScale, rotation);
}

LmPageText LmDocPage::text() const
{
    if (!d->document)
        return LmPageText();
    LmDocumentPrivate *dd = d->document->d;
    LmPageText text;
    {
        // Only the text lock is taken here, so a cached text is returned even while another thread
        // holds the document mutex.
        std::lock_guard<std::mutex> lock(dd->textMutex);
        text = d->text;
    }
    if (text.length() != 0)
        return text;
    {
        // The document mutex is released before cacheText takes textMutex, so this method never
        // holds both locks.
        std::lock_guard<std::mutex> lock(dd->mutex);
        if (LmAbstractDocPage *page = dd->pageObject(d->index))
            text = page->text();
    }
    // An empty text is not cached, so such a page is asked again on every call.
    if (text.length() != 0)
        dd->cacheText(d->index, text);
    return text;
}

// -------------------------------------------------------------- LmDocSection

LmDocSection::LmDocSection(LmDocument *document, int index, QObject *parent)
    : QObject(parent), d(new LmDocSectionPrivate)
{
    d->document = document;
    d->index = index;
}

LmDocSection::~LmDocSection()
{
    delete d->section;
    delete d;
}

int LmDocSection::index() const { return d->index; }
LmDocument *LmDocSection::document() const { return d->document; }

QString LmDocSection::mediaType() const
{
    if (!d->document)
        return QString();
    LmDocumentPrivate *dd = d->document->d;
    std::lock_guard<std::mutex> lock(dd->mutex);
    // Unlike contentPath, a null answer stays null, so the plug-in is asked again next time.
    if (d->mediaType.isNull()) {
        if (LmAbstractDocSection *section = dd->sectionObject(d->index))
            d->mediaType = section->mediaType();
    }
    return d->mediaType;
}

QString LmDocSection::contentPath() const
{
    if (!d->document)
        return QString();
    LmDocumentPrivate *dd = d->document->d;
    std::lock_guard<std::mutex> lock(dd->mutex);
    if (d->contentPath.isNull()) {
        if (LmAbstractDocSection *section = dd->sectionObject(d->index)) {
            d->contentPath = section->contentPath();
            // An empty string marks a path that was asked for; if the section itself fails to
            // load, the path stays null and is retried.
            if (d->contentPath.isNull())
                d->contentPath = QStringLiteral("");
        }
    }
    return d->contentPath;
}
