#ifndef LMANNOTVIEW_H
#define LMANNOTVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmannotation.h>
#include <lmcore/lmobject.h>
#include <QtWidgets/QTreeView>

class QUndoStack;
class LmDocModel;
class LmAnnotViewPrivate;

// The annotation panel: the book's annotation tree, renamed in place,
// deleted and moved by drag and drop, each edit an undo command on the
// view's undo stack (one drag, one command).
class LMVIEW_EXPORT LmAnnotView : public QTreeView, public LmObject
{
    Q_OBJECT
public:
    explicit LmAnnotView(QWidget *parent = nullptr);
    ~LmAnnotView() override;

    void setDocModel(LmDocModel *docModel);
    LmDocModel *docModel() const;
    // Deletes the previous stack only when this view is its Qt parent.
    void setUndoStack(QUndoStack *undoStack);
    QUndoStack *undoStack() const;

    LmAnnotation *annotation(const QModelIndex &index) const;
    QModelIndex index(const LmAnnotation *annotation, int column = 0) const;
    LmAnnotation *currentAnnotation() const;

public slots:
    void renameAnnotation();
    void deleteAnnotation();
    // An invalid index means the current one.
    void gotoAnnotation(const QModelIndex &index = QModelIndex());

signals:
    void gotoAnnotation(LmAnnotation *annot);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private slots:
    void undoStackDestroyed(QObject *object);

private:
    Q_DISABLE_COPY(LmAnnotView)
    LmAnnotViewPrivate *d;
};

#endif // LMANNOTVIEW_H
