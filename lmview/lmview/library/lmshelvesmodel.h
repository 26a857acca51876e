#ifndef LMSHELVESMODEL_H
#define LMSHELVESMODEL_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractItemModel>

class LmBookshelf;
class LmBookshelves;
class LmShelvesModelPrivate;

// The user's bookshelves as a flat list of names that can be renamed in
// place. Hosted by a navigation tree item (its Qt parent), it makes its
// indexes through that item, so that they belong to the tree's model.
class LMVIEW_EXPORT LmShelvesModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    explicit LmShelvesModel(QObject* parent = nullptr);
    ~LmShelvesModel() override;

    // The previous list is deleted when this model is its Qt parent; a list
    // destroyed elsewhere is forgotten.
    void setBookshelves(LmBookshelves* shelves);
    LmBookshelves* bookshelves() const;

    // Null unless index is a listed shelf's index of this model (or of the
    // hosting tree's model).
    LmBookshelf* bookshelf(const QModelIndex& index) const;
    // Invalid for a null or unlisted shelf and while no list is set.
    QModelIndex index(const LmBookshelf* shelf, int column) const;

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

private slots:
    void bookshelfModified(LmBookshelf* shelf, int fields);
    void bookshelvesAboutToBeInserted(int first, int last);
    void bookshelvesInserted(int first, int last);
    void bookshelvesAboutToBeRemoved(int first, int last);
    void bookshelvesRemoved(int first, int last);
    void bookshelvesDestroyed(QObject* object);

private:
    Q_DISABLE_COPY(LmShelvesModel)
    friend class LmShelvesModelPrivate;
    LmShelvesModelPrivate* d;
};

#endif // LMSHELVESMODEL_H
