/*
 * Wraps an LmAnnotModel in a header-less tree view that passes the document model and undo stack
 * on to it, maps indexes to annotations, and turns clicks and activations into gotoAnnotation
 * signals. Renaming goes through the item delegate's in-place editor, and deleting pushes a delete
 * command on the view's stack. A drag is bracketed by the model's beginDrag and endDrag around the
 * base class's mouse-move handling. The view watches the stack's destruction so that neither it
 * nor the model keeps a pointer to a stack that is gone.
 */
#include "lmannotview.h"
#include "lmannotmodel.h"
#include "lmview/docview/lmdoccommand.h"
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QUndoStack>

class LmAnnotViewDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
};

class LmAnnotViewPrivate
{
public:
    LmAnnotView *q;
    LmAnnotModel *model;
    // Null means no stack: deleteAnnotation returns early and the model takes no edits.
    QUndoStack *undoStack = nullptr;
    // The drag starts from the item under this press point, not under the cursor, which has
    // already moved away by the time the view enters DraggingState.
    QPoint pressPosition;
};

LmAnnotView::LmAnnotView(QWidget *parent)
    : QTreeView(parent)
    , d(new LmAnnotViewPrivate)
{
    d->q = this;
    d->model = new LmAnnotModel(this);
    setModel(d->model);
    header()->hide();
    setItemDelegate(new LmAnnotViewDelegate(this));
    // Editing starts only from the edit key or renameAnnotation, so a click can navigate without
    // opening an editor.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAcceptDrops(true);
    setDragEnabled(true);
    setAutoExpandDelay(1000);
    // Drops come only from this view and are always moves, which the model records as undo
    // commands.
    setDragDropMode(QAbstractItemView::InternalMove);
    connect(this, &QAbstractItemView::clicked, this,
            qOverload<const QModelIndex &>(&LmAnnotView::gotoAnnotation));
    connect(this, &QAbstractItemView::activated, this,
            qOverload<const QModelIndex &>(&LmAnnotView::gotoAnnotation));
}

// The stack may be a child of this view: it must not call back into a view
// that is half destroyed.
LmAnnotView::~LmAnnotView()
{
    if (d->undoStack)
        disconnect(d->undoStack, nullptr, this, nullptr);
    delete d;
}

void LmAnnotView::setDocModel(LmDocModel *docModel)
{
    d->model->setDocModel(docModel);
}

LmDocModel *LmAnnotView::docModel() const
{
    return d->model->docModel();
}

void LmAnnotView::setUndoStack(QUndoStack *undoStack)
{
    // Passing the same stack again returns here; otherwise the code below could delete the stack
    // it is about to keep.
    if (undoStack == d->undoStack)
        return;
    // The model gets the new stack first, so it no longer holds the old one when that one may be
    // deleted below.
    d->model->setUndoStack(undoStack);
    QUndoStack *old = d->undoStack;
    d->undoStack = undoStack;
    if (old) {
        disconnect(old, nullptr, this, nullptr);
        if (old->parent() == this)
            delete old;
    }
    if (undoStack)
        connect(undoStack, &QObject::destroyed, this, &LmAnnotView::undoStackDestroyed);
}

QUndoStack *LmAnnotView::undoStack() const
{
    return d->undoStack;
}

void LmAnnotView::undoStackDestroyed(QObject *object)
{
    // Only the stack currently held is cleared; a signal from any other object is ignored.
    if (object != d->undoStack)
        return;
    d->undoStack = nullptr;
    d->model->setUndoStack(nullptr);
}

LmAnnotation *LmAnnotView::annotation(const QModelIndex &index) const
{
    return d->model->annotation(index);
}

QModelIndex LmAnnotView::index(const LmAnnotation *annotation, int column) const
{
    return d->model->index(annotation, column);
}

LmAnnotation *LmAnnotView::currentAnnotation() const
{
    return d->model->annotation(currentIndex());
}

void LmAnnotView::renameAnnotation()
{
    const QModelIndex current = currentIndex();
    if (current.isValid())
        edit(current);
}

void LmAnnotView::deleteAnnotation()
{
    const QModelIndex current = currentIndex();
    LmAnnotation *annotation = d->model->annotation(current);
    if (!annotation || !d->undoStack)
        return;
    // Row, parent and neighbours are read before the push, because QUndoStack::push runs the
    // command at once. Example: deleting row 2 of 4 selects the new row 2 (the old row 3);
    // deleting the last row 3 of 4 selects row 2; deleting an only child leaves no current item.
    const int row = current.row();
    // Persistent, so it is still valid after the model removes the row, unlike a plain index.
    const QPersistentModelIndex parent = current.parent();
    const bool hasNext = current.sibling(row + 1, 0).isValid();
    const bool hasPrev = !hasNext && current.sibling(row - 1, 0).isValid();
    d->undoStack->push(new LmDelAnnotationCommand(d->model->docModel(), annotation, nullptr));
    if (hasNext)
        setCurrentIndex(d->model->index(row, 0, parent));
    else if (hasPrev)
        setCurrentIndex(d->model->index(row - 1, 0, parent));
    else
        setCurrentIndex(QModelIndex());
}

void LmAnnotView::gotoAnnotation(const QModelIndex &index)
{
    emit gotoAnnotation(d->model->annotation(index.isValid() ? index : currentIndex()));
}

void LmAnnotView::mousePressEvent(QMouseEvent *event)
{
    d->pressPosition = event->pos();
    QTreeView::mousePressEvent(event);
}

// A drag runs inside the tree view's move handling: the drop and, for a
// move, the removal of the dragged rows each add commands to one drag
// command, pushed when the drag is over.
void LmAnnotView::mouseMoveEvent(QMouseEvent *event)
{
    bool dragging = false;
    if (state() == QAbstractItemView::DraggingState)
        dragging = d->model->beginDrag(indexAt(d->pressPosition));
    QTreeView::mouseMoveEvent(event);
    if (dragging) {
        // When nothing was inserted, endDrag gives null and the current item stays where it was.
        if (LmAnnotation *dropped = d->model->endDrag())
            setCurrentIndex(d->model->index(dropped, 0));
    }
}
