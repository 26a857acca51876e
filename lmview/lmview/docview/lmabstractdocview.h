#ifndef LMABSTRACTDOCVIEW_H
#define LMABSTRACTDOCVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmdocrange.h>
#include <lmcore/lmdocviewport.h>
#include <lmcore/lmobject.h>

#include <QtCore/QByteArray>
#include <QtCore/QFlags>
#include <QtCore/QObject>
#include <QtCore/QRect>
#include <QtCore/QString>

class QAction;
class QUndoStack;
class QWidget;
class LmAnnotation;
class LmDocModel;
class LmDocNavStack;
class LmOutline;
class LmAbstractDocViewPrivate;

// The interface of every document view (paged and fluid). A view derives
// from its Qt widget class and from this interface, and declares the
// signals currentPageChanged(int), viewportChanged(), selectionChanged(),
// actionsUpdated() and mouseModeChanged(). The shared state lives in a
// private object (LmAbstractDocViewPrivate) that each view subclasses.
class LMVIEW_EXPORT LmAbstractDocView : public LmObject
{
public:
    enum DocAction {
        FirstPage = 0,
        PreviousPage = 1,
        NextPage = 2,
        LastPage = 3,
        PreviousView = 4,
        NextView = 5,
        RotateLeft = 6,
        RotateRight = 7,
        ZoomIn = 8,
        ZoomOut = 9,
        Copy = 10,
        SelectAll = 11
    };
    enum { DocActionCount = 12 };

    // Which document-model signals the view follows.
    enum SyncFlag {
        SyncScale = 0x1,
        SyncRotation = 0x2,
        SyncContinuous = 0x4,
        SyncLayoutMode = 0x8,
        SyncSizingMode = 0x10,
        SyncMouseMode = 0x20
    };
    Q_DECLARE_FLAGS(SyncFlags, SyncFlag)

    // The same values as the web engine's find flags.
    enum FindFlag {
        FindBackward = 0x1,
        FindCaseSensitively = 0x2,
        FindWrapsAroundDocument = 0x4,
        HighlightAllOccurrences = 0x8
    };
    Q_DECLARE_FLAGS(FindFlags, FindFlag)

    virtual ~LmAbstractDocView();

    // Current page (paged view) or section (fluid view); -1 without one.
    virtual int currentPage() const = 0;
    virtual void setCurrentPage(int page) = 0;
    virtual bool hasDocFocus() const = 0;
    virtual void setDocFocus() = 0;
    virtual void select(const LmDocRange &range) = 0;
    virtual void selectAll() = 0;
    virtual void deselect() = 0;
    virtual bool hasSelection() const = 0;
    virtual int selectionType() const = 0;
    virtual LmDocRange selectedRange() const = 0;
    virtual QString selectedText() const = 0;
    virtual void findText(const QString &text, FindFlags flags) = 0;
    virtual QRect viewportRect() const = 0;
    virtual LmDocRange viewportRange() const = 0;
    virtual void ensureVisible(const LmDocRange &range, int xMargin, int yMargin) = 0;
    virtual void gotoOutline(LmOutline *outline) = 0;
    virtual void gotoAnnotation(LmAnnotation *annotation) = 0;

    QWidget *widget() const;

    LmDocModel *docModel() const;
    void setDocModel(LmDocModel *model);
    QUndoStack *undoStack() const;
    void setUndoStack(QUndoStack *stack);
    SyncFlags syncFlags() const;
    void setSyncFlags(SyncFlags flags);

    double scale() const;
    int rotation() const;
    int sizingMode() const;
    int mouseMode() const;
    int pageCount() const;
    // Each writes the model (which clamps or folds the value) and, unless
    // the view follows that model signal, takes the model's value at once.
    // Nothing happens for the view's own value or without a model.
    void setScale(double scale);
    void setRotation(int rotation);
    void setSizingMode(int mode);
    void setMouseMode(int mode);

    bool canZoomIn() const;
    bool canZoomOut() const;

    LmDocNavStack *docNavStack() const;
    LmDocViewport docViewport() const;
    void setDocViewport(const LmDocViewport &viewport);

    QByteArray saveState() const;
    bool restoreState(const QByteArray &state);

    // Created on first request; null for a value outside the table.
    QAction *action(DocAction action) const;
    void triggerAction(DocAction action, bool checked = false);

protected:
    // Takes ownership of the view's private part.
    explicit LmAbstractDocView(LmAbstractDocViewPrivate &dd);
    // The view's private part (QObject has a d_ptr of its own).
    LmAbstractDocViewPrivate *docViewPrivate() const { return m_docViewPrivate; }

private:
    Q_DISABLE_COPY(LmAbstractDocView)
    LmAbstractDocViewPrivate *m_docViewPrivate;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(LmAbstractDocView::SyncFlags)
Q_DECLARE_OPERATORS_FOR_FLAGS(LmAbstractDocView::FindFlags)

#define LmAbstractDocView_iid "LmAbstractDocView"
Q_DECLARE_INTERFACE(LmAbstractDocView, LmAbstractDocView_iid)

#endif // LMABSTRACTDOCVIEW_H
