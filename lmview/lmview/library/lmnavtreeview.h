#ifndef LMNAVTREEVIEW_H
#define LMNAVTREEVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractItemModel>
#include <QIcon>
#include <QTreeView>

class LmBookshelf;
class LmBookshelves;
class LmNavTreeModel;
class LmNavTreeModelPrivate;
class LmNavTreeViewPrivate;

// A node of the navigation tree. The tree owns its nodes; an item may host
// a whole item model whose rows then show as its children.
class LMVIEW_EXPORT LmNavTreeItem : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmNavTreeItem();
    // Appends itself to parent's children when parent is not null.
    LmNavTreeItem(LmNavTreeItem* parent, const QString& text);
    // Takes itself out of its parent (and its model's tree) first.
    ~LmNavTreeItem() override;

    QString text() const { return m_text; }
    QString toolTip() const { return m_toolTip; }
    QIcon icon() const { return m_icon; }
    Qt::ItemFlags flags() const { return m_flags; }
    LmNavTreeItem* parent() const { return m_parent; }
    LmNavTreeModel* model() const { return m_model; }
    QAbstractItemModel* subModel() const { return m_subModel; }
    int childCount() const { return m_children.size(); }
    // Null for a row that does not exist.
    LmNavTreeItem* child(int row) const { return m_children.value(row); }
    int indexOfChild(LmNavTreeItem* child) const { return m_children.indexOf(child); }

    void setText(const QString& text);
    void setToolTip(const QString& toolTip) { m_toolTip = toolTip; }
    void setIcon(const QIcon& icon);
    void setFlags(Qt::ItemFlags flags);

    // Refuses a null child, one that has a parent or a model, this item or
    // one of its ancestors, and a row outside 0..childCount(). The own
    // children of an item hosting a model are kept but not shown: they come
    // and go without row signals and stay out of the tree's model.
    void insertChild(int row, LmNavTreeItem* child);
    void addChild(LmNavTreeItem* child) { insertChild(m_children.size(), child); }
    // The caller owns the child; null for a row that does not exist.
    LmNavTreeItem* takeChild(int row);
    // Nothing for an item that is not a child.
    void removeChild(LmNavTreeItem* child);

    // Drops the previous model's connections; on an item in a tree, the
    // change is a reset of the tree's model, in which the item's own
    // children show when it hosts no model. The rows of a shelf list show
    // under one item of a tree only: another item over the same list shows
    // none (with a warning) until it shows another list.
    void setSubModel(QAbstractItemModel* model);

    // An index of the tree's model; invalid while the item is in no tree.
    QModelIndex createIndex(int row, int column, void* pointer) const;

protected:
    virtual bool isSubModelIndex(const QModelIndex& index) const;

private slots:
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight);
    void modelAboutToBeReset();
    void modelReset();
    void rowsAboutToBeInserted(const QModelIndex& parent, int first, int last);
    void rowsInserted(const QModelIndex& parent, int first, int last);
    void rowsAboutToBeRemoved(const QModelIndex& parent, int first, int last);
    void rowsRemoved(const QModelIndex& parent, int first, int last);
    void subModelDestroyed(QObject* object);

private:
    Q_DISABLE_COPY(LmNavTreeItem)
    friend class LmNavTreeModel;
    friend class LmNavTreeShelvesItem;
    friend class LmNavTreeModelPrivate;

    void takeOut();
    void attach(LmNavTreeModel* model);
    void detach();
    void connectSubModel();
    void showChildren(bool show);
    bool showsRows() const;

    QString m_text;
    QString m_toolTip;
    QIcon m_icon;
    LmNavTreeItem* m_parent = nullptr;
    LmNavTreeModel* m_model = nullptr;
    QAbstractItemModel* m_subModel = nullptr;
    QList<LmNavTreeItem*> m_children;
    Qt::ItemFlags m_flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
};

// The item model over a tree of LmNavTreeItem with a root it owns.
class LMVIEW_EXPORT LmNavTreeModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    explicit LmNavTreeModel(QObject* parent = nullptr);
    ~LmNavTreeModel() override;

    LmNavTreeItem* rootItem() const;
    // Null unless index is an item index of this model.
    LmNavTreeItem* item(const QModelIndex& index) const;
    // The item hosting the model that index belongs to; null when none.
    LmNavTreeItem* subModel(const QModelIndex& index) const;
    // Invalid for null, the root and an item outside this model's tree.
    QModelIndex index(const LmNavTreeItem* item, int column) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& index) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // No drop is taken: the flags keep drops open for the application's own
    // formats, which its view handles; Qt's default decoding would trust
    // the rows a drag names and write its values over the rows under it.
    bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) const override
    {
        return false;
    }
    bool dropMimeData(const QMimeData*, Qt::DropAction, int, int, const QModelIndex&) override { return false; }

protected:
    void beginInsertItems(LmNavTreeItem* parent, int row, int count);
    void endInsertItems();
    void beginRemoveItems(LmNavTreeItem* parent, int row, int count);
    void endRemoveItems();
    void emitDataChanged(LmNavTreeItem* item, int column);

private:
    Q_DISABLE_COPY(LmNavTreeModel)
    friend class LmNavTreeItem;
    friend class LmNavTreeModelPrivate;
    LmNavTreeModelPrivate* d;
};

// A tree view that owns its LmNavTreeModel.
class LMVIEW_EXPORT LmNavTreeView : public QTreeView, public LmObject
{
    Q_OBJECT
public:
    explicit LmNavTreeView(QWidget* parent = nullptr);
    ~LmNavTreeView() override;

    LmNavTreeModel* navModel() const;

    void insertTopLevelItem(int row, LmNavTreeItem* item);
    void addTopLevelItem(LmNavTreeItem* item);
    int topLevelItemCount() const;
    // Null for a row that does not exist.
    LmNavTreeItem* topLevelItem(int row) const;
    LmNavTreeItem* takeTopLevelItem(int row);
    int indexOfTopLevelItem(LmNavTreeItem* item) const;

    LmNavTreeItem* item(const QModelIndex& index) const;
    LmNavTreeItem* subModel(const QModelIndex& index) const;
    QModelIndex index(const LmNavTreeItem* item, int column) const;
    // Null while a hosted model's row is current.
    LmNavTreeItem* currentItem() const;
    void setCurrentItem(LmNavTreeItem* item, int column = 0);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    Q_DISABLE_COPY(LmNavTreeView)
    LmNavTreeViewPrivate* d;
};

// Hosts an LmShelvesModel, so that the shelves show, editable, under it.
// Create it detached and insert it afterwards.
class LMVIEW_EXPORT LmNavTreeShelvesItem : public LmNavTreeItem
{
    Q_OBJECT
public:
    LmNavTreeShelvesItem(LmNavTreeItem* parent, const QString& text);
    ~LmNavTreeShelvesItem() override;

    void setBookshelves(LmBookshelves* shelves);
    // The sub-model's list: null once that list is destroyed.
    LmBookshelves* bookshelves() const;
    LmBookshelf* bookshelf(const QModelIndex& index) const;
    QModelIndex index(const LmBookshelf* shelf, int column) const;

protected:
    bool isSubModelIndex(const QModelIndex& index) const override;
};

#endif // LMNAVTREEVIEW_H
