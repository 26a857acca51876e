/*
 * Presents a bookshelf list as a flat, one-column Qt item model whose rows are the list's shelves,
 * each index carrying its shelf as the internal pointer. When the model's Qt parent is an
 * LmNavTreeItem, the private part makes indexes through that item and checks incoming indexes
 * against the tree's model instead of this one. The list's insert and remove signals map one to
 * one onto begin and end row calls, so the list must emit them in pairs. Renames arrive through
 * setData, which validates the name and refuses one the book manager's list already holds.
 */
#include "lmview/library/lmshelvesmodel.h"
#include "lmview/library/lmnavtreeview.h"

#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmsvce/lmsvcutil.h>

// The host is found once, at construction, and never changes, so reparenting the model later does
// not move its indexes.
class LmShelvesModelPrivate
{
public:
    explicit LmShelvesModelPrivate(LmShelvesModel* q) : q(q) {}

    // The model whose indexes this model hands out.
    const QAbstractItemModel* indexModel() const
    {
        if (host)
            return host->model();
        return q;
    }

    QModelIndex makeIndex(int row, int column, LmBookshelf* shelf) const;

    LmShelvesModel* q;
    LmBookshelves* shelves = nullptr;
    LmNavTreeItem* host = nullptr;
};

// LmNavTreeItem::model() is what the host makes its indexes in.
QModelIndex LmShelvesModelPrivate::makeIndex(int row, int column, LmBookshelf* shelf) const
{
    if (host)
        return host->createIndex(row, column, shelf);
    return q->createIndex(row, column, shelf);
}

LmShelvesModel::LmShelvesModel(QObject* parent)
    : QAbstractItemModel(parent), d(new LmShelvesModelPrivate(this))
{
    // qobject_cast gives null for no parent or any other QObject, and the model then makes its
    // indexes itself.
    d->host = qobject_cast<LmNavTreeItem*>(parent);
}

LmShelvesModel::~LmShelvesModel()
{
    delete d;
}

void LmShelvesModel::setBookshelves(LmBookshelves* shelves)
{
    // Setting the same list again is a no-op, so no reset happens and no connection is doubled.
    if (d->shelves == shelves)
        return;
    LmBookshelves* old = d->shelves;
    // Cut off before the reset so no signal of the old list reaches the model after it is
    // replaced.
    if (old)
        disconnect(old, nullptr, this, nullptr);
    beginResetModel();
    d->shelves = shelves;
    endResetModel();
    // Deleted only now: listeners of the reset may still read the model.
    if (old && old->parent() == this)
        delete old;
    if (shelves) {
        connect(shelves, &LmBookshelves::bookshelfModified, this, &LmShelvesModel::bookshelfModified);
        connect(shelves, &LmBookshelves::bookshelvesAboutToBeInserted, this,
                &LmShelvesModel::bookshelvesAboutToBeInserted);
        connect(shelves, &LmBookshelves::bookshelvesInserted, this, &LmShelvesModel::bookshelvesInserted);
        connect(shelves, &LmBookshelves::bookshelvesAboutToBeRemoved, this,
                &LmShelvesModel::bookshelvesAboutToBeRemoved);
        connect(shelves, &LmBookshelves::bookshelvesRemoved, this, &LmShelvesModel::bookshelvesRemoved);
        connect(shelves, &QObject::destroyed, this, &LmShelvesModel::bookshelvesDestroyed);
    }
}

LmBookshelves* LmShelvesModel::bookshelves() const
{
    return d->shelves;
}

LmBookshelf* LmShelvesModel::bookshelf(const QModelIndex& index) const
{
    // Under a host, indexes made by this model itself are refused, since the ones it hands out
    // belong to the tree's model.
    if (!index.isValid() || !d->shelves || index.model() != d->indexModel())
        return nullptr;
    // Only a pointer that the list holds at that row is taken as a shelf.
    LmBookshelf* shelf = d->shelves->shelves().value(index.row());
    // Catches stale indexes: one made at row 2 for shelf X, read after X's removal moved shelf Y
    // to row 2, points to X, not Y, and yields null.
    if (!shelf || index.internalPointer() != shelf)
        return nullptr;
    return shelf;
}

QModelIndex LmShelvesModel::index(const LmBookshelf* shelf, int column) const
{
    if (!shelf || !d->shelves || column != 0)
        return QModelIndex();
    const int row = d->shelves->shelves().indexOf(const_cast<LmBookshelf*>(shelf));
    if (row < 0)
        return QModelIndex();
    return d->makeIndex(row, column, const_cast<LmBookshelf*>(shelf));
}

QModelIndex LmShelvesModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex checks row and column against rowCount and columnCount, which also guarantees the
    // list is set before at() runs.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    return d->makeIndex(row, column, d->shelves->shelves().at(row));
}

QModelIndex LmShelvesModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int LmShelvesModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !d->shelves)
        return 0;
    return d->shelves->shelves().size();
}

int LmShelvesModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant LmShelvesModel::data(const QModelIndex& index, int role) const
{
    // The tooltip repeats the display text.
    if (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole)
        return QVariant();
    const LmBookshelf* shelf = bookshelf(index);
    if (!shelf)
        return QVariant();
    const QString name = shelf->name();
    // A shelf with an empty name shows as the translated "unnamed".
    return name.isEmpty() ? tr("unnamed") : name;
}

bool LmShelvesModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole)
        return false;
    LmBookshelf* shelf = bookshelf(index);
    if (!shelf)
        return false;
    // Compared with what data() shows, so for an unnamed shelf, entering "unnamed" counts as no
    // change and returns true without renaming.
    if (data(index, Qt::EditRole) == value)
        return true;
    const QString name = value.toString();
    if (!LmSvcUtil::checkBookshelfName(name))
        return false;
    LmBookManager* manager = LmBookManager::instance();
    // When the manager or its list is absent, the uniqueness check is skipped.
    if (manager && manager->bookshelves() && manager->bookshelves()->hasBookshelfName(name))
        return false;
    shelf->setName(name);
    shelf->confirmModified();
    return true;
}

Qt::ItemFlags LmShelvesModel::flags(const QModelIndex& index) const
{
    // The root takes drops; Qt's views read nothing else of its flags.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    // ItemNeverHasChildren lets views skip asking rows for children.
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled
        | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

void LmShelvesModel::bookshelfModified(LmBookshelf* shelf, int)
{
    // A shelf not in the current list gives an invalid index, so its changes emit nothing.
    const QModelIndex i = index(shelf, 0);
    if (i.isValid())
        emit dataChanged(i, i);
}

void LmShelvesModel::bookshelvesAboutToBeInserted(int first, int last)
{
    // List positions are the model's rows, so the list's numbers go straight into the row calls.
    beginInsertRows(QModelIndex(), first, last);
}

void LmShelvesModel::bookshelvesInserted(int, int)
{
    endInsertRows();
}

void LmShelvesModel::bookshelvesAboutToBeRemoved(int first, int last)
{
    beginRemoveRows(QModelIndex(), first, last);
}

void LmShelvesModel::bookshelvesRemoved(int, int)
{
    endRemoveRows();
}

void LmShelvesModel::bookshelvesDestroyed(QObject* object)
{
    // Only the list currently set is forgotten; any other destroyed object is ignored.
    if (object != d->shelves)
        return;
    // The list's members are gone already: forget it before anyone reads.
    d->shelves = nullptr;
    beginResetModel();
    endResetModel();
}
