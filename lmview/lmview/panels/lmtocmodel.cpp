#include "lmtocmodel.h"
#include <lmcore/lmdocument.h>

class LmTocModelPrivate
{
public:
    explicit LmTocModelPrivate(LmTocModel *model) : q(model) {}

    // Row of an entry among its parent's children or the top-level entries.
    int rowOf(LmOutline *outline) const
    {
        if (LmOutline *parent = outline->parent())
            return parent->children().indexOf(outline);
        return outlines.indexOf(outline);
    }
    void resetOutlines(const QList<LmOutline *> &list)
    {
        q->beginResetModel();
        outlines = list;
        q->endResetModel();
    }

    LmTocModel *q;
    LmDocument *document = nullptr;
    QList<LmOutline *> outlines;
    // The outline of the current document is shown (it loads once).
    bool loadShown = false;
};

LmTocModel::LmTocModel(QObject *parent)
    : QAbstractItemModel(parent)
    , d(new LmTocModelPrivate(this))
{
}

LmTocModel::~LmTocModel()
{
    d->outlines.clear();
    delete d;
}

void LmTocModel::setDocument(LmDocument *document)
{
    if (document == d->document)
        return;
    LmDocument *old = d->document;
    if (old)
        disconnect(old, nullptr, this, nullptr);
    d->document = document;
    d->loadShown = false;
    if (document) {
        connect(document, &QObject::destroyed, this, &LmTocModel::documentDestroyed);
        // Connected before the state is read: a load that finishes on
        // another thread in between still reaches this model.
        connect(document, &LmDocument::loaded, this, qOverload<>(&LmTocModel::documentLoaded));
        if (document->isLoaded())
            documentLoaded(document);
        else
            d->resetOutlines(QList<LmOutline *>());
    } else {
        d->resetOutlines(QList<LmOutline *>());
    }
    if (old && old->parent() == this)
        delete old;
}

LmDocument *LmTocModel::document() const
{
    return d->document;
}

void LmTocModel::documentLoaded(LmDocument *document)
{
    if (!document || document != d->document || d->loadShown)
        return;
    d->loadShown = true;
    d->resetOutlines(document->isLoadSuccess() ? document->outlines() : QList<LmOutline *>());
}

// The sender is compared, never dereferenced: a queued signal may arrive
// after its document is gone.
void LmTocModel::documentLoaded()
{
    if (d->document && sender() == static_cast<QObject *>(d->document))
        documentLoaded(d->document);
}

// The document has freed its outline by now: its entries are forgotten
// before the reset is announced, so nothing of them is read.
void LmTocModel::documentDestroyed(QObject *object)
{
    if (!d->document || object != static_cast<QObject *>(d->document))
        return;
    d->document = nullptr;
    d->loadShown = false;
    d->outlines.clear();
    d->resetOutlines(QList<LmOutline *>());
}

QModelIndex LmTocModel::indexFromOutline(LmOutline *outline) const
{
    if (!outline)
        return QModelIndex();
    LmOutline *top = outline;
    while (top->parent())
        top = top->parent();
    if (!d->outlines.contains(top))
        return QModelIndex();
    const int row = d->rowOf(outline);
    return row < 0 ? QModelIndex() : createIndex(row, 0, outline);
}

// Every entry shown hangs under a top-level one: without those, an index
// still held (a view's current one while a reset is announced) is stale.
LmOutline *LmTocModel::outlineFromIndex(const QModelIndex &index) const
{
    if (!index.isValid() || index.model() != this || d->outlines.isEmpty())
        return nullptr;
    return static_cast<LmOutline *>(index.internalPointer());
}

QModelIndex LmTocModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    if (LmOutline *outline = outlineFromIndex(parent))
        return createIndex(row, column, outline->child(row));
    return createIndex(row, column, d->outlines.at(row));
}

QModelIndex LmTocModel::parent(const QModelIndex &index) const
{
    LmOutline *outline = outlineFromIndex(index);
    LmOutline *parent = outline ? outline->parent() : nullptr;
    if (!parent)
        return QModelIndex();
    return createIndex(d->rowOf(parent), 0, parent);
}

int LmTocModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    if (parent.isValid()) {
        LmOutline *outline = outlineFromIndex(parent);
        return outline ? outline->children().size() : 0;
    }
    return d->outlines.size();
}

int LmTocModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant LmTocModel::data(const QModelIndex &index, int role) const
{
    LmOutline *outline = outlineFromIndex(index);
    if (!outline)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
        return outline->title();
    case PageLabelRole:
    case PageNumberRole: {
        const LmLinkDest dest = outline->dest();
        if (dest.type() != LmLinkDest::GotoLink || !d->document)
            return QVariant();
        // Checked here: LmDocument::page warns on every page outside the
        // document, and this runs on every paint.
        const int page = dest.page();
        if (page < 0 || page >= d->document->pageCount())
            return QVariant();
        if (role == PageNumberRole)
            return page + 1;
        LmDocPage *docPage = d->document->page(page);
        return docPage ? docPage->label() : QString();
    }
    default:
        return QVariant();
    }
}
