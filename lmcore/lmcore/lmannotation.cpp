/*
 * Keeps annotations as trees whose roots are held by an LmAnnotations set, which indexes every
 * node by its pages or by its URL and emits signals around each insertion and removal. Each node
 * caches the set it belongs to; inserts and removals on a node or on the set go through postInsert
 * and postRemove, which file or unfile the whole subtree and set or clear that cache. Both classes
 * serialise to protobuf messages and through QDataStream. Reading is bounded by MaxDepth and, for
 * a whole set, by the page index entries it would create, and a set replaces its content only
 * after the whole message has read.
 */
#include "lmannotation.h"
#include "lmdocmessage.pb.h"
#include "lmdocmsgio_p.h"
#include <QtCore/QDataStream>
#include <QtCore/QDebug>

namespace {

// Pages at or beyond this are not indexed, so that a range read from stored
// or received data cannot make the page index huge.
const int MaxIndexedPages = 100000;
// Page index entries that one read of stored or received data may file.
// Each annotation is filed under every page of its range, so a few hundred
// annotations spanning the bound above would take gigabytes.
const qint64 MaxReadPageEntries = 1000000;

// The page index entries that filing the subtree takes (see addToPages).
qint64 pageEntries(const LmAnnotation *annotation)
{
    // Uses the same clamping as addToPages. A range on pages 3 to 7 counts 5 entries, an end page
    // before the begin page counts none, and URL ranges count none.
    qint64 n = 0;
    const LmDocRange range = annotation->range();
    if (range.type() != LmDocRange::UrlRange) {
        const int first = qMax(range.begin().page(), 0);
        const int last = qMin(range.end().page(), MaxIndexedPages - 1);
        if (first <= last)
            n += last - first + 1;
    }
    const QList<LmAnnotation *> children = annotation->children();
    for (const LmAnnotation *child : children)
        n += pageEntries(child);
    return n;
}

// Levels from the top of the tree down to the annotation, itself included.
int levelsAbove(const LmAnnotation *annotation)
{
    int n = 0;
    // A root counts 1.
    for (const LmAnnotation *a = annotation; a; a = a->parent())
        ++n;
    return n;
}

// Levels of the subtree, the annotation itself included.
int levelsBelow(const LmAnnotation *annotation)
{
    // A leaf counts 1.
    int n = 0;
    const QList<LmAnnotation *> children = annotation->children();
    for (const LmAnnotation *child : children)
        n = qMax(n, levelsBelow(child));
    return n + 1;
}

bool tooDeep(int levels)
{
    if (levels <= LmAnnotation::MaxDepth)
        return false;
    qWarning() << "annotation tree too deep:" << levels;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// LmAnnotation

LmAnnotation::LmAnnotation()
    : m_type(NoType)
    , m_modified(0)
    , m_annotations(nullptr)
    , m_parent(nullptr)
{
}

LmAnnotation::LmAnnotation(AnnotationType type, const LmDocRange &range, const QString &name,
                           const QDateTime &created)
    : m_type(type)
    , m_range(range)
    , m_name(name)
    , m_created(created)
    , m_modified(0)
    , m_annotations(nullptr)
    , m_parent(nullptr)
{
}

LmAnnotation::~LmAnnotation()
{
    qDeleteAll(m_children);
}

// Walks up to the first ancestor that knows its set and caches that set in this node, so later
// calls return at once; a tree outside any set gives null.
LmAnnotations *LmAnnotation::annotations() const
{
    if (m_annotations)
        return m_annotations;
    for (const LmAnnotation *p = m_parent; p; p = p->m_parent) {
        if (p->m_annotations) {
            m_annotations = p->m_annotations;
            return m_annotations;
        }
    }
    return nullptr;
}

// Returns a copy of the siblings' list: the parent's children, or the set's top-level list for a
// root that is in a set, else an empty list.
QList<LmAnnotation *> LmAnnotation::container() const
{
    if (m_parent)
        return m_parent->m_children;
    if (LmAnnotations *set = annotations())
        return set->m_annotations;
    return QList<LmAnnotation *>();
}

int LmAnnotation::index() const
{
    return container().indexOf(const_cast<LmAnnotation *>(this));
}

LmAnnotation *LmAnnotation::prev() const
{
    const QList<LmAnnotation *> list = container();
    const int i = list.indexOf(const_cast<LmAnnotation *>(this));
    // Null for the first item, and also when this node is not in any list.
    return i > 0 ? list.at(i - 1) : nullptr;
}

LmAnnotation *LmAnnotation::next() const
{
    const QList<LmAnnotation *> list = container();
    const int i = list.indexOf(const_cast<LmAnnotation *>(this));
    return i >= 0 && i + 1 < list.size() ? list.at(i + 1) : nullptr;
}

void LmAnnotation::confirmModified()
{
    // Emits only when a modification was pending, and only for a node whose tree is in a set.
    if (!m_modified)
        return;
    m_modified = 0;
    if (LmAnnotations *set = annotations())
        emit set->annotationsChanged(this, this);
}

void LmAnnotation::insert(int row, LmAnnotation *child)
{
    // Rejects null and any child that would push the tree past MaxDepth; e.g. this node at level 3
    // plus a child subtree two levels deep makes 5 levels.
    if (!child || tooDeep(levelsAbove(this) + levelsBelow(child)))
        return;
    LmAnnotations *set = annotations();
    if (set)
        emit set->annotationsAboutToBeInserted(this, row, row);
    child->m_parent = this;
    // The child caches this tree's set, which may be null; postInsert then files the whole subtree
    // and sets the cache of every descendant.
    child->m_annotations = set;
    m_children.insert(row, child);
    if (set) {
        set->postInsert(child);
        emit set->annotationsInserted(this, row, row);
    }
}

void LmAnnotation::removeAt(int row)
{
    if (row < 0 || row >= m_children.size()) {
        qWarning("invalid annotation row: %d", row);
        return;
    }
    LmAnnotations *set = annotations();
    if (set)
        emit set->annotationsAboutToBeRemoved(this, row, row);
    // The child is detached but not deleted, so the caller owns it from here on.
    LmAnnotation *child = m_children.takeAt(row);
    child->m_annotations = nullptr;
    child->m_parent = nullptr;
    if (set) {
        // Unfiles the subtree and clears the cached set in all of its nodes.
        set->postRemove(child);
        emit set->annotationsRemoved(this, row, row);
    }
}

bool LmAnnotation::removeOne(LmAnnotation *child)
{
    const int row = m_children.indexOf(child);
    if (row < 0)
        return false;
    removeAt(row);
    return true;
}

void LmAnnotation::clearChildren()
{
    if (m_children.isEmpty())
        return;
    const int n = m_children.size();
    LmAnnotations *set = annotations();
    if (set)
        emit set->annotationsAboutToBeRemoved(this, 0, n - 1);
    // The list is copied and cleared first, so that m_children is already empty while the removed
    // children are deleted; unlike removeAt, this deletes them.
    const QList<LmAnnotation *> children = m_children;
    m_children.clear();
    for (LmAnnotation *child : children) {
        if (set)
            set->postRemove(child);
        child->m_parent = nullptr;
        delete child;
    }
    if (set)
        emit set->annotationsRemoved(this, 0, n - 1);
}

void LmAnnotation::serialize(LmAnnotationMsg &msg) const
{
    // Called from outside, the message is the top level, 1; its children are written at level 2
    // and so on.
    serialize(msg, 1);
}

// level: the level msg has in the message being written.
void LmAnnotation::serialize(LmAnnotationMsg &msg, int level) const
{
    msg.set_type(int(m_type));
    msg.set_name(m_name.toStdString());
    m_range.serialize(*msg.mutable_range());
    // A null creation time is left unset; deserialize turns 0 back into a null time.
    if (!m_created.isNull())
        msg.set_created(m_created.toMSecsSinceEpoch());
    // Inserting keeps trees within the limit; what lies beyond it would not
    // read back, and neither would anything written with it.
    if (!m_children.isEmpty() && tooDeep(level + 1))
        return;
    for (const LmAnnotation *child : m_children)
        child->serialize(*msg.add_children(), level + 1);
}

bool LmAnnotation::deserialize(const LmAnnotationMsg &msg)
{
    // The level comes from this node's own tree, so a fresh annotation reads at level 1.
    return deserialize(msg, levelsAbove(this));
}

// level: the level this annotation has in its tree.
bool LmAnnotation::deserialize(const LmAnnotationMsg &msg, int level)
{
    // The range is read into a copy, so a failed read leaves m_range as it was.
    LmDocRange range = m_range;
    if (!range.deserialize(msg.range()))
        return false;
    m_range = range;
    m_type = AnnotationType(msg.type());
    // Up to the first zero byte.
    setName(QString::fromUtf8(msg.name().c_str()));
    // Kept in UTC: a local time costs a time-zone lookup per annotation,
    // which dominates loading a shelf of annotated books.
    m_created = msg.created() ? QDateTime::fromMSecsSinceEpoch(msg.created(), Qt::UTC) : QDateTime();
    // Too-deep children are refused before any of them is built.
    if (msg.children_size() > 0 && tooDeep(level + 1))
        return false;
    for (int i = 0; i < msg.children_size(); ++i) {
        LmAnnotation *child = new LmAnnotation;
        if (!child->deserialize(msg.children(i), level + 1)) {
            delete child;
            return false;
        }
        append(child);
        // When append refuses the child, it is left without this parent and is still owned here,
        // so it is deleted.
        if (child->m_parent != this) {
            delete child;
            return false;
        }
    }
    return true;
}

QDataStream &operator<<(QDataStream &stream, const LmAnnotation &annotation)
{
    return lmWriteAsMessage<LmAnnotationMsg>(stream, annotation);
}

QDataStream &operator>>(QDataStream &stream, LmAnnotation &annotation)
{
    return lmReadAsMessage<LmAnnotationMsg>(stream, annotation, lmAnnotationRecursionLimit);
}

// ---------------------------------------------------------------------------
// LmAnnotations

LmAnnotations::LmAnnotations(QObject *parent)
    : QObject(parent)
{
}

LmAnnotations::~LmAnnotations()
{
    // The set owns its top-level annotations, and deleting each one deletes its whole tree.
    qDeleteAll(m_annotations);
}

QList<LmAnnotation *> LmAnnotations::annotations(int page) const
{
    // Negative pages and pages past the index give an empty list.
    if (page < 0 || page >= m_pages.size())
        return QList<LmAnnotation *>();
    return m_pages.at(page);
}

QList<LmAnnotation *> LmAnnotations::annotations(const QString &url) const
{
    return m_urls.value(url);
}

void LmAnnotations::insert(int row, LmAnnotation *annotation)
{
    // A top-level annotation starts at level 1, so only its own subtree's depth is checked.
    if (!annotation || tooDeep(levelsBelow(annotation)))
        return;
    emit annotationsAboutToBeInserted(nullptr, row, row);
    m_annotations.insert(row, annotation);
    postInsert(annotation);
    emit annotationsInserted(nullptr, row, row);
}

// Filters first, so that the signalled row span matches what is added: with 3 annotations present
// and 2 accepted, the rows are 3 to 4. Rejected annotations are neither added nor deleted.
void LmAnnotations::append(const QList<LmAnnotation *> &list)
{
    QList<LmAnnotation *> annotations;
    for (LmAnnotation *annotation : list) {
        if (annotation && !tooDeep(levelsBelow(annotation)))
            annotations.append(annotation);
    }
    if (annotations.isEmpty())
        return;
    const int c = m_annotations.size();
    const int n = annotations.size();
    emit annotationsAboutToBeInserted(nullptr, c, c + n - 1);
    for (LmAnnotation *annotation : annotations) {
        m_annotations.append(annotation);
        postInsert(annotation);
    }
    emit annotationsInserted(nullptr, c, c + n - 1);
}

void LmAnnotations::removeAt(int row)
{
    if (row < 0 || row >= m_annotations.size()) {
        qWarning("invalid annotation row: %d", row);
        return;
    }
    emit annotationsAboutToBeRemoved(nullptr, row, row);
    // The annotation is detached but not deleted; the caller owns it afterwards.
    LmAnnotation *annotation = m_annotations.takeAt(row);
    postRemove(annotation);
    emit annotationsRemoved(nullptr, row, row);
}

bool LmAnnotations::removeOne(LmAnnotation *annotation)
{
    const int row = m_annotations.indexOf(annotation);
    if (row < 0)
        return false;
    removeAt(row);
    return true;
}

void LmAnnotations::clear()
{
    if (m_annotations.isEmpty())
        return;
    const int n = m_annotations.size();
    emit annotationsAboutToBeRemoved(nullptr, 0, n - 1);
    // The indexes are dropped wholesale instead of through postRemove, because every annotation is
    // deleted straight afterwards.
    const QList<LmAnnotation *> annotations = m_annotations;
    m_annotations.clear();
    m_pages.clear();
    m_urls.clear();
    qDeleteAll(annotations);
    emit annotationsRemoved(nullptr, 0, n - 1);
}

void LmAnnotations::serialize(LmAnnotationsMsg &msg) const
{
    for (const LmAnnotation *annotation : m_annotations)
        annotation->serialize(*msg.add_annotations(), 1);
}

// Everything is built before any check, and the set stays untouched until every annotation has
// read and the page entries stay within MaxReadPageEntries.
bool LmAnnotations::deserialize(const LmAnnotationsMsg &msg)
{
    QList<LmAnnotation *> built;
    for (int i = 0; i < msg.annotations_size(); ++i) {
        LmAnnotation *annotation = new LmAnnotation;
        built.append(annotation);
        if (!annotation->deserialize(msg.annotations(i), 1)) {
            qDeleteAll(built);
            return false;
        }
    }
    qint64 entries = 0;
    for (const LmAnnotation *annotation : qAsConst(built))
        entries += pageEntries(annotation);
    if (entries > MaxReadPageEntries) {
        qWarning() << "annotation pages too many:" << entries;
        qDeleteAll(built);
        return false;
    }
    // clear() deletes the old content before append() takes ownership of the new annotations and
    // files them.
    clear();
    append(built);
    return true;
}

// Every annotation of the subtree is filed by the type of its own range:
// URL ranges under their URL, every other range under its pages. Filing a
// subtree by the type of its root alone would leave nodes of the other kind
// out of the index they are later removed from.
void LmAnnotations::postInsert(LmAnnotation *annotation)
{
    annotation->m_annotations = this;
    if (annotation->m_range.type() == LmDocRange::UrlRange)
        addToUrls(annotation);
    else
        addToPages(annotation);
    for (LmAnnotation *child : qAsConst(annotation->m_children))
        postInsert(child);
}

// Descendants first, then the annotation itself. The whole subtree forgets
// the set, so that a detached subtree no longer edits this set's indexes.
void LmAnnotations::postRemove(LmAnnotation *annotation)
{
    for (LmAnnotation *child : qAsConst(annotation->m_children))
        postRemove(child);
    if (annotation->m_range.type() == LmDocRange::UrlRange)
        removeFromUrls(annotation);
    else
        removeFromPages(annotation);
    annotation->m_annotations = nullptr;
}

void LmAnnotations::addToPages(LmAnnotation *annotation)
{
    // Pages below 0 start at 0, and end pages at or past MaxIndexedPages are clamped with a
    // warning; when last is below first, nothing is filed.
    const int first = qMax(annotation->m_range.begin().page(), 0);
    int last = annotation->m_range.end().page();
    if (last >= MaxIndexedPages) {
        qWarning() << "annotation page out of range:" << last;
        last = MaxIndexedPages - 1;
    }
    // Grows the index so that m_pages[last] exists; e.g. last 4 needs size 5.
    if (m_pages.size() < last + 1)
        m_pages.resize(last + 1);
    for (int p = first; p <= last; ++p)
        m_pages[p].append(annotation);
}

void LmAnnotations::addToUrls(LmAnnotation *annotation)
{
    m_urls[annotation->m_range.url()].append(annotation);
}

void LmAnnotations::removeFromPages(LmAnnotation *annotation)
{
    const int first = qMax(annotation->m_range.begin().page(), 0);
    // Clamped to the index's size, which addToPages kept below MaxIndexedPages.
    const int last = qMin(annotation->m_range.end().page(), m_pages.size() - 1);
    for (int p = first; p <= last; ++p)
        m_pages[p].removeOne(annotation);
    // Trailing empty pages are dropped, so the size stays one past the last page that holds an
    // annotation.
    while (!m_pages.isEmpty() && m_pages.constLast().isEmpty())
        m_pages.removeLast();
}

void LmAnnotations::removeFromUrls(LmAnnotation *annotation)
{
    auto it = m_urls.find(annotation->m_range.url());
    // A URL that is not indexed is ignored.
    if (it == m_urls.end())
        return;
    it->removeOne(annotation);
    // Empty lists are erased, so m_urls holds only URLs that still have annotations.
    if (it->isEmpty())
        m_urls.erase(it);
}

QDataStream &operator<<(QDataStream &stream, const LmAnnotations &annotations)
{
    return lmWriteAsMessage<LmAnnotationsMsg>(stream, annotations);
}

QDataStream &operator>>(QDataStream &stream, LmAnnotations &annotations)
{
    return lmReadAsMessage<LmAnnotationsMsg>(stream, annotations, lmAnnotationRecursionLimit);
}
