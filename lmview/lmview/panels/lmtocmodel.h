#ifndef LMTOCMODEL_H
#define LMTOCMODEL_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>
#include <QtCore/QAbstractItemModel>

class LmDocument;
class LmOutline;
class LmTocModelPrivate;

// A document's table of contents as a read-only tree, one column. Shows the
// outline once the document has loaded; a failed load shows nothing.
class LMVIEW_EXPORT LmTocModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    enum Roles {
        PageLabelRole = 0xF0001,
        PageNumberRole = 0xF0002
    };

    explicit LmTocModel(QObject *parent = nullptr);
    ~LmTocModel() override;

    // Deletes the previous document only when this model is its Qt parent.
    void setDocument(LmDocument *document);
    LmDocument *document() const;

    QModelIndex indexFromOutline(LmOutline *outline) const;
    LmOutline *outlineFromIndex(const QModelIndex &index) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Read-only: no drop is taken (Qt's default decoding would trust the
    // rows a drag names).
    bool canDropMimeData(const QMimeData *, Qt::DropAction, int, int, const QModelIndex &) const override
    {
        return false;
    }
    bool dropMimeData(const QMimeData *, Qt::DropAction, int, int, const QModelIndex &) override { return false; }

private slots:
    void documentLoaded(LmDocument *document);
    void documentLoaded();
    void documentDestroyed(QObject *object);

private:
    Q_DISABLE_COPY(LmTocModel)
    friend class LmTocModelPrivate;
    LmTocModelPrivate *d;
};

#endif // LMTOCMODEL_H
