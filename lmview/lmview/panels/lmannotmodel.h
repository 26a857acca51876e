#ifndef LMANNOTMODEL_H
#define LMANNOTMODEL_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>
#include <QtCore/QAbstractItemModel>

class QUndoStack;
class LmAnnotation;
class LmAnnotations;
class LmBookInfo;
class LmDocModel;
class LmAnnotModelPrivate;

// The annotation tree of a document model's book, one column. Every edit
// (rename, delete, drop) is an undo command on the undo stack; without a
// stack the model is read-only. A drag that starts in this model collects
// its commands under one parent command between beginDrag and endDrag.
class LMVIEW_EXPORT LmAnnotModel : public QAbstractItemModel, public LmObject
{
    Q_OBJECT
public:
    explicit LmAnnotModel(QObject *parent = nullptr);
    ~LmAnnotModel() override;

    // Deletes the previous document model only when this model is its Qt
    // parent.
    void setDocModel(LmDocModel *docModel);
    LmDocModel *docModel() const;
    void setUndoStack(QUndoStack *undoStack);
    QUndoStack *undoStack() const;

    LmAnnotation *annotation(const QModelIndex &index) const;
    QModelIndex index(const LmAnnotation *annotation, int column) const;

    bool beginDrag(const QModelIndex &index);
    // Pushes the commands of the drag as one "Move Annotation" and returns
    // the first annotation it inserted, or null.
    LmAnnotation *endDrag();

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;
    Qt::DropActions supportedDropActions() const override;
    bool removeRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private slots:
    void annotationsAboutToBeInserted(LmAnnotation *parent, int first, int last);
    void annotationsInserted(LmAnnotation *parent, int first, int last);
    void annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last);
    void annotationsRemoved(LmAnnotation *parent, int first, int last);
    void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight);
    void modelAnnotationsChanged(LmAnnotations *annotations);
    void docModelDestroyed(QObject *object);
    void bookChanged(LmBookInfo *book);
    void annotationsDestroyed(QObject *object);
    void undoStackDestroyed(QObject *object);

private:
    Q_DISABLE_COPY(LmAnnotModel)
    friend class LmAnnotModelPrivate;
    LmAnnotModelPrivate *d;
};

#endif // LMANNOTMODEL_H
