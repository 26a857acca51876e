/*
 * Builds a navigation tree from application-owned items, some of which host another item model
 * whose rows the tree shows in place of the item's own children. An item's index stores the item
 * pointer, and the private items set tells such indexes apart from hosted ones. A hosted index
 * counts only when it was made through its host's createIndex, so that its model() is the tree;
 * the hosting item forwards the hosted model's signals to the tree. Items join through insertChild
 * and attach and leave through takeChild and detach, which keep the items and hosting registries
 * in step. A reset of a hosted model, or a change of the model an item hosts, resets the whole
 * tree. The view adds top-level helpers and a delegate that shows hosted tool tips as plain text.
 */
#include "lmview/library/lmnavtreeview.h"
#include "lmview/library/lmshelvesmodel.h"
#include "lmview/library/lmtooltip_p.h"

#include <lmcore/lmbookshelf.h>

#include <QDebug>
#include <QHeaderView>
#include <QSet>
#include <QStyledItemDelegate>

class LmNavTreeModelPrivate
{
public:
    bool sharesRows(const LmNavTreeItem* item) const;
    void updateHosting(LmNavTreeItem* item);

    // Never in items: its model is set directly, and index() gives it the invalid index.
    LmNavTreeItem* root = nullptr;
    // Every item the tree shows but the root, to tell item indexes from
    // others without reading unknown pointers. The own children of a
    // hosting item are not shown and not in the tree's model.
    QSet<const LmNavTreeItem*> items;
    // The items whose hosted model's rows the tree shows.
    QList<LmNavTreeItem*> hosting;
};

// Two items over one shelf list would make the same indexes, and the rows
// of the second would get the first's parent.
bool LmNavTreeModelPrivate::sharesRows(const LmNavTreeItem* item) const
{
    // Only shelves items are compared; other hosts never count as sharing.
    const LmNavTreeShelvesItem* shelves = qobject_cast<const LmNavTreeShelvesItem*>(item);
    const LmBookshelves* list = shelves ? shelves->bookshelves() : nullptr;
    if (!list)
        return false;
    // Only registered hosts are compared, so the item registered first keeps the rows.
    for (const LmNavTreeItem* host : hosting) {
        const LmNavTreeShelvesItem* other = qobject_cast<const LmNavTreeShelvesItem*>(host);
        if (host != item && other && other->bookshelves() == list)
            return true;
    }
    return false;
}

// An item in the tree with a hosted model shows its rows unless another
// item already shows them; then it shows none. Called while the item is
// inserted or inside a reset of the tree.
void LmNavTreeModelPrivate::updateHosting(LmNavTreeItem* item)
{
    // Example: two shelves items over one list L. The first one registered shows L's rows. The
    // second finds it in hosting, logs the warning and stays unregistered, so its rowCount is 0.
    const bool registered = hosting.contains(item);
    const bool shows = item->m_subModel && !sharesRows(item);
    if (item->m_subModel && !shows)
        qWarning() << "shelves shown twice:" << item->text();
    if (registered && !shows)
        hosting.removeOne(item);
    else if (!registered && shows)
        hosting.append(item);
}

// ---- LmNavTreeItem

LmNavTreeItem::LmNavTreeItem() = default;

LmNavTreeItem::LmNavTreeItem(LmNavTreeItem* parent, const QString& text) : m_text(text)
{
    if (parent)
        parent->addChild(this);
}

// Out of the parent's children (and its model's tree) with the signals of
// a removal.
void LmNavTreeItem::takeOut()
{
    // takeChild sends the removal signals when the parent shows its children in a model, and
    // detaches the subtree.
    if (m_parent) {
        const int row = m_parent->indexOfChild(this);
        if (row >= 0)
            m_parent->takeChild(row);
    }
}

LmNavTreeItem::~LmNavTreeItem()
{
    // Leaves the parent first, while this item can still answer for its index in the removal.
    takeOut();
    if (m_subModel) {
        // Hosted signals must not reach an item that is being destroyed.
        disconnect(m_subModel, nullptr, this, nullptr);
        m_subModel = nullptr;
    }
    if (m_model) {
        // The model is deleting its whole tree.
        m_model->d->items.remove(this);
        m_model->d->hosting.removeOne(this);
        m_model = nullptr;
    }
    // Each child's parent is cleared before it is deleted, so the child's takeOut does nothing and
    // no per-child removal is sent.
    const QList<LmNavTreeItem*> children = m_children;
    m_children.clear();
    for (LmNavTreeItem* child : children) {
        child->m_parent = nullptr;
        delete child;
    }
}

void LmNavTreeItem::setText(const QString& text)
{
    // These setters signal only for an item registered in a model; for any other item, index() is
    // invalid and nothing is emitted.
    m_text = text;
    if (m_model)
        m_model->emitDataChanged(this, 0);
}

void LmNavTreeItem::setIcon(const QIcon& icon)
{
    m_icon = icon;
    if (m_model)
        m_model->emitDataChanged(this, 0);
}

void LmNavTreeItem::setFlags(Qt::ItemFlags flags)
{
    m_flags = flags;
    if (m_model)
        m_model->emitDataChanged(this, 0);
}

void LmNavTreeItem::attach(LmNavTreeModel* model)
{
    m_model = model;
    // A hosting item registers as a host, or is refused when another item shows the same rows, and
    // leaves its own children unregistered because they are not shown.
    model->d->items.insert(this);
    if (m_subModel) {
        model->d->updateHosting(this);
        return;
    }
    for (LmNavTreeItem* child : qAsConst(m_children))
        child->attach(model);
}

void LmNavTreeItem::detach()
{
    // The whole subtree is cleared, including children that were never attached.
    if (m_model) {
        m_model->d->items.remove(this);
        if (m_subModel)
            m_model->d->hosting.removeOne(this);
    }
    m_model = nullptr;
    for (LmNavTreeItem* child : qAsConst(m_children))
        child->detach();
}

void LmNavTreeItem::insertChild(int row, LmNavTreeItem* child)
{
    // Rejects a null child, a child that already has a parent or model, and a row outside 0 to
    // size; row equal to size appends.
    if (!child || child->m_parent || child->m_model || row < 0 || row > m_children.size())
        return;
    // Refuses this item or any ancestor of it, which would make a cycle.
    for (const LmNavTreeItem* up = this; up; up = up->m_parent) {
        if (up == child)
            return;
    }
    child->m_parent = this;
    // A hosting item shows its model's rows, not its own children.
    if (!m_model || m_subModel) {
        m_children.insert(row, child);
        return;
    }
    // Registration and insertion happen inside the begin and end bracket, so views see the new row
    // only once it is complete.
    m_model->beginInsertItems(this, row, 1);
    child->attach(m_model);
    m_children.insert(row, child);
    m_model->endInsertItems();
}

LmNavTreeItem* LmNavTreeItem::takeChild(int row)
{
    if (row < 0 || row >= m_children.size())
        return nullptr;
    // A hosting item's own children were never shown, so taking one sends no row signals.
    LmNavTreeModel* model = m_subModel ? nullptr : m_model;
    if (model)
        model->beginRemoveItems(this, row, 1);
    LmNavTreeItem* child = m_children.takeAt(row);
    child->m_parent = nullptr;
    // Unregisters the taken subtree, so its stale indexes no longer resolve through item().
    child->detach();
    if (model)
        model->endRemoveItems();
    return child;
}

void LmNavTreeItem::removeChild(LmNavTreeItem* child)
{
    const int row = m_children.indexOf(child);
    if (row >= 0)
        takeChild(row);
}

void LmNavTreeItem::connectSubModel()
{
    QAbstractItemModel* m = m_subModel;
    // Direct connections, so the forwarded begin and end calls run inside the hosted model's
    // change, which Qt requires of them.
    connect(m, &QAbstractItemModel::dataChanged, this, &LmNavTreeItem::dataChanged, Qt::DirectConnection);
    connect(m, &QAbstractItemModel::modelAboutToBeReset, this, &LmNavTreeItem::modelAboutToBeReset,
            Qt::DirectConnection);
    connect(m, &QAbstractItemModel::modelReset, this, &LmNavTreeItem::modelReset, Qt::DirectConnection);
    connect(m, &QAbstractItemModel::rowsAboutToBeInserted, this, &LmNavTreeItem::rowsAboutToBeInserted,
            Qt::DirectConnection);
    connect(m, &QAbstractItemModel::rowsInserted, this, &LmNavTreeItem::rowsInserted, Qt::DirectConnection);
    connect(m, &QAbstractItemModel::rowsAboutToBeRemoved, this, &LmNavTreeItem::rowsAboutToBeRemoved,
            Qt::DirectConnection);
    connect(m, &QAbstractItemModel::rowsRemoved, this, &LmNavTreeItem::rowsRemoved, Qt::DirectConnection);
    connect(m, &QObject::destroyed, this, &LmNavTreeItem::subModelDestroyed, Qt::DirectConnection);
}

// Inside a reset of the tree: the own children show exactly while the item
// hosts no model.
void LmNavTreeItem::showChildren(bool show)
{
    for (LmNavTreeItem* child : qAsConst(m_children)) {
        if (show)
            child->attach(m_model);
        else
            child->detach();
    }
}

void LmNavTreeItem::setSubModel(QAbstractItemModel* model)
{
    if (model == m_subModel)
        return;
    LmNavTreeModel* tree = m_model;
    // Whether a model was hosted before, so the own children flip only when hosting starts or
    // stops.
    const bool hosted = m_subModel;
    if (tree)
        tree->beginResetModel();
    if (m_subModel) {
        disconnect(m_subModel, nullptr, this, nullptr);
        if (tree)
            tree->d->hosting.removeOne(this);
    }
    m_subModel = model;
    if (model)
        connectSubModel();
    if (tree) {
        // Without a model the own children become visible again; with a first model they are
        // hidden.
        if (hosted != bool(model))
            showChildren(!model);
        tree->d->updateHosting(this);
        tree->endResetModel();
    }
}

void LmNavTreeItem::subModelDestroyed(QObject* object)
{
    if (object != m_subModel)
        return;
    LmNavTreeModel* tree = m_model;
    // Forgotten first: the model's members are gone already.
    m_subModel = nullptr;
    if (tree) {
        // Unregistered before the reset, and the own children then show in the old rows' place.
        tree->d->hosting.removeOne(this);
        tree->beginResetModel();
        showChildren(true);
        tree->endResetModel();
    }
}

QModelIndex LmNavTreeItem::createIndex(int row, int column, void* pointer) const
{
    // Lets a hosted model make indexes whose model() is the tree, which item() and subModel()
    // require of hosted indexes.
    if (!m_model)
        return QModelIndex();
    return m_model->createIndex(row, column, pointer);
}

bool LmNavTreeItem::isSubModelIndex(const QModelIndex&) const
{
    // The base item claims no hosted index; a subclass that hosts must override this.
    return false;
}

// Rows and their changes reach the tree only from an item whose rows it
// shows; a reset of the hosted model is a reset of the whole tree, in which
// the item may start or stop showing them.
bool LmNavTreeItem::showsRows() const
{
    return m_model && m_model->d->hosting.contains(const_cast<LmNavTreeItem*>(this));
}

void LmNavTreeItem::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight)
{
    // Only indexes made through this item belong to the tree's model.
    if (showsRows() && topLeft.model() == m_model && bottomRight.model() == m_model)
        emit m_model->dataChanged(topLeft, bottomRight);
}

void LmNavTreeItem::modelAboutToBeReset()
{
    // Forwarded even when the item does not show rows, since after the reset it may start to.
    if (m_model)
        m_model->beginResetModel();
}

void LmNavTreeItem::modelReset()
{
    if (m_model) {
        // Checked again inside the reset, so an item that was refused as a duplicate may show rows
        // once its list differs.
        m_model->d->updateHosting(this);
        m_model->endResetModel();
    }
}

void LmNavTreeItem::rowsAboutToBeInserted(const QModelIndex& parent, int first, int last)
{
    // The hosted model's top-level rows are given the item's index as parent; deeper rows keep
    // their hosted parent, which already belongs to the tree.
    if (showsRows())
        m_model->beginInsertRows(parent.isValid() ? parent : m_model->index(this, 0), first, last);
}

void LmNavTreeItem::rowsInserted(const QModelIndex&, int, int)
{
    if (showsRows())
        m_model->endInsertRows();
}

void LmNavTreeItem::rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last)
{
    if (showsRows())
        m_model->beginRemoveRows(parent.isValid() ? parent : m_model->index(this, 0), first, last);
}

void LmNavTreeItem::rowsRemoved(const QModelIndex&, int, int)
{
    if (showsRows())
        m_model->endRemoveRows();
}

// ---- LmNavTreeModel

LmNavTreeModel::LmNavTreeModel(QObject* parent) : QAbstractItemModel(parent), d(new LmNavTreeModelPrivate)
{
    d->root = new LmNavTreeItem;
    // The root is given its model directly, not through attach, so it is never in items.
    d->root->m_model = this;
}

LmNavTreeModel::~LmNavTreeModel()
{
    // Deleting the root deletes every item still in the tree.
    delete d->root;
    delete d;
}

LmNavTreeItem* LmNavTreeModel::rootItem() const
{
    return d->root;
}

LmNavTreeItem* LmNavTreeModel::item(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this)
        return nullptr;
    const LmNavTreeItem* item = static_cast<const LmNavTreeItem*>(index.internalPointer());
    // The pointer is checked against the registry before any cast is used, so a hosted index's
    // internal pointer is never read as an item.
    if (!d->items.contains(item))
        return nullptr;
    return const_cast<LmNavTreeItem*>(item);
}

LmNavTreeItem* LmNavTreeModel::subModel(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this || item(index))
        return nullptr;
    // Each registered host is asked in turn, and the first that claims the index answers for it.
    for (LmNavTreeItem* host : qAsConst(d->hosting)) {
        if (host->isSubModelIndex(index))
            return host;
    }
    return nullptr;
}

QModelIndex LmNavTreeModel::index(const LmNavTreeItem* item, int column) const
{
    // Gives an invalid index for the root, unregistered items, items without a parent and columns
    // out of range.
    if (!item || item == d->root || !d->items.contains(item) || !item->m_parent || column < 0
        || column >= columnCount())
        return QModelIndex();
    return createIndex(item->m_parent->indexOfChild(const_cast<LmNavTreeItem*>(item)), column,
                       const_cast<LmNavTreeItem*>(item));
}

QModelIndex LmNavTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (row < 0 || column < 0 || column >= columnCount(parent))
        return QModelIndex();
    LmNavTreeItem* parentItem = parent.isValid() ? item(parent) : d->root;
    if (parentItem) {
        if (parentItem->m_subModel) {
            // A host refused as a duplicate shows no rows.
            if (!d->hosting.contains(parentItem))
                return QModelIndex();
            // Asked with no parent, so the hosted model must build this index through the hosting
            // item.
            return parentItem->m_subModel->index(row, column);
        }
        if (row < parentItem->childCount())
            return createIndex(row, column, parentItem->child(row));
        return QModelIndex();
    }
    LmNavTreeItem* host = subModel(parent);
    if (!host)
        return QModelIndex();
    // Deeper hosted rows are resolved by the hosted model with the same parent index.
    return host->m_subModel->index(row, column, parent);
}

QModelIndex LmNavTreeModel::parent(const QModelIndex& index) const
{
    if (!index.isValid())
        return QModelIndex();
    if (LmNavTreeItem* it = item(index))
        return this->index(it->m_parent, 0);
    LmNavTreeItem* host = subModel(index);
    if (!host)
        return QModelIndex();
    const QModelIndex p = host->m_subModel->parent(index);
    // The hosted model's top-level rows get the hosting item's index as their parent.
    return p.isValid() ? p : this->index(host, 0);
}

int LmNavTreeModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return d->root->childCount();
    if (LmNavTreeItem* it = item(parent)) {
        if (it->m_subModel)
            return d->hosting.contains(it) ? it->m_subModel->rowCount() : 0;
        return it->childCount();
    }
    LmNavTreeItem* host = subModel(parent);
    return host ? host->m_subModel->rowCount(parent) : 0;
}

int LmNavTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant LmNavTreeModel::data(const QModelIndex& index, int role) const
{
    if (LmNavTreeItem* it = item(index)) {
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return it->m_text;
        if (role == Qt::ToolTipRole)
            return it->m_toolTip;
        return QVariant();
    }
    LmNavTreeItem* host = subModel(index);
    return host ? host->m_subModel->data(index, role) : QVariant();
}

bool LmNavTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid())
        return false;
    if (LmNavTreeItem* it = item(index)) {
        // Any role renames the item, and the value is taken as text.
        it->setText(value.toString());
        return true;
    }
    LmNavTreeItem* host = subModel(index);
    return host ? host->m_subModel->setData(index, value, role) : false;
}

Qt::ItemFlags LmNavTreeModel::flags(const QModelIndex& index) const
{
    // Of the root's flags only drops mean anything to Qt's views.
    if (!index.isValid())
        return d->root->m_flags & Qt::ItemIsDropEnabled;
    if (LmNavTreeItem* it = item(index))
        return it->m_flags;
    LmNavTreeItem* host = subModel(index);
    return host ? host->m_subModel->flags(index) : Qt::NoItemFlags;
}

void LmNavTreeModel::beginInsertItems(LmNavTreeItem* parent, int row, int count)
{
    // row through row + count - 1 inclusive, so count must be at least 1.
    beginInsertRows(index(parent, 0), row, row + count - 1);
}

void LmNavTreeModel::endInsertItems()
{
    endInsertRows();
}

void LmNavTreeModel::beginRemoveItems(LmNavTreeItem* parent, int row, int count)
{
    beginRemoveRows(index(parent, 0), row, row + count - 1);
}

void LmNavTreeModel::endRemoveItems()
{
    endRemoveRows();
}

void LmNavTreeModel::emitDataChanged(LmNavTreeItem* item, int column)
{
    // With signals blocked, no indexes are computed at all.
    if (signalsBlocked())
        return;
    // A negative column means every column; with one column, first and last are the same index.
    const QModelIndex first = index(item, column < 0 ? 0 : column);
    const QModelIndex last = index(item, column < 0 ? columnCount() - 1 : column);
    if (first.isValid() && last.isValid())
        emit dataChanged(first, last);
}

// ---- LmNavTreeView

// Hosted models' texts are the library's: their tool tips show as plain
// text; the application's items keep theirs as set.
class LmNavTreeViewDelegate : public QStyledItemDelegate
{
public:
    explicit LmNavTreeViewDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        const LmNavTreeModel* model = qobject_cast<const LmNavTreeModel*>(index.model());
        // Only hosted indexes, for which item() is null, get plain tool tips.
        if (event && event->type() == QEvent::ToolTip && model && !model->item(index))
            return lmShowPlainToolTip(event, view, index);
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
};

class LmNavTreeViewPrivate
{
public:
    LmNavTreeModel* model = nullptr;
};

LmNavTreeView::LmNavTreeView(QWidget* parent) : QTreeView(parent), d(new LmNavTreeViewPrivate)
{
    // The model is parented to the view and deletes the item tree with it.
    d->model = new LmNavTreeModel(this);
    setModel(d->model);
    setItemDelegate(new LmNavTreeViewDelegate(this));
    // The header is hidden because the tree has a single column.
    header()->hide();
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

LmNavTreeView::~LmNavTreeView()
{
    delete d;
}

LmNavTreeModel* LmNavTreeView::navModel() const
{
    return d->model;
}

void LmNavTreeView::insertTopLevelItem(int row, LmNavTreeItem* item)
{
    d->model->rootItem()->insertChild(row, item);
}

void LmNavTreeView::addTopLevelItem(LmNavTreeItem* item)
{
    d->model->rootItem()->addChild(item);
}

int LmNavTreeView::topLevelItemCount() const
{
    return d->model->rootItem()->childCount();
}

LmNavTreeItem* LmNavTreeView::topLevelItem(int row) const
{
    return d->model->rootItem()->child(row);
}

LmNavTreeItem* LmNavTreeView::takeTopLevelItem(int row)
{
    return d->model->rootItem()->takeChild(row);
}

int LmNavTreeView::indexOfTopLevelItem(LmNavTreeItem* item) const
{
    return d->model->rootItem()->indexOfChild(item);
}

LmNavTreeItem* LmNavTreeView::item(const QModelIndex& index) const
{
    return d->model->item(index);
}

LmNavTreeItem* LmNavTreeView::subModel(const QModelIndex& index) const
{
    return d->model->subModel(index);
}

QModelIndex LmNavTreeView::index(const LmNavTreeItem* item, int column) const
{
    return d->model->index(item, column);
}

LmNavTreeItem* LmNavTreeView::currentItem() const
{
    // Null when the current index is a hosted row.
    return d->model->item(currentIndex());
}

void LmNavTreeView::setCurrentItem(LmNavTreeItem* item, int column)
{
    // An unregistered item gives an invalid index, which clears the current index.
    setCurrentIndex(d->model->index(item, column));
}

void LmNavTreeView::mousePressEvent(QMouseEvent* event)
{
    // Passed straight to the base class.
    QTreeView::mousePressEvent(event);
}

void LmNavTreeView::mouseMoveEvent(QMouseEvent* event)
{
    QTreeView::mouseMoveEvent(event);
}

// ---- LmNavTreeShelvesItem

LmNavTreeShelvesItem::LmNavTreeShelvesItem(LmNavTreeItem* parent, const QString& text)
    : LmNavTreeItem(parent, text)
{
    // The base constructor may already have put the item into a tree, so setting the model here
    // goes through a tree reset that registers the item as a host. The model is parented to the
    // item.
    setSubModel(new LmShelvesModel(this));
}

// Taken out while it still answers for its shelves' rows.
LmNavTreeShelvesItem::~LmNavTreeShelvesItem()
{
    takeOut();
}

static LmShelvesModel* shelvesModel(const LmNavTreeItem* item)
{
    // Null once the hosted model is gone or has been replaced by a model of another type.
    return qobject_cast<LmShelvesModel*>(item->subModel());
}

void LmNavTreeShelvesItem::setBookshelves(LmBookshelves* shelves)
{
    // Does nothing without a shelves model.
    if (LmShelvesModel* m = shelvesModel(this))
        m->setBookshelves(shelves);
}

LmBookshelves* LmNavTreeShelvesItem::bookshelves() const
{
    LmShelvesModel* m = shelvesModel(this);
    return m ? m->bookshelves() : nullptr;
}

LmBookshelf* LmNavTreeShelvesItem::bookshelf(const QModelIndex& index) const
{
    LmShelvesModel* m = shelvesModel(this);
    return m ? m->bookshelf(index) : nullptr;
}

QModelIndex LmNavTreeShelvesItem::index(const LmBookshelf* shelf, int column) const
{
    LmShelvesModel* m = shelvesModel(this);
    return m ? m->index(shelf, column) : QModelIndex();
}

bool LmNavTreeShelvesItem::isSubModelIndex(const QModelIndex& index) const
{
    // The list's own pointer at that row, never an unknown one read.
    return bookshelf(index) != nullptr;
}
