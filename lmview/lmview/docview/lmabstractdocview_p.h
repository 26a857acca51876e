#ifndef LMABSTRACTDOCVIEW_P_H
#define LMABSTRACTDOCVIEW_P_H

// The shared state of a document view. Not part of the public interface;
// exported for the views' private parts and the tests.

#include "lmview/docview/lmabstractdocview.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

class QAction;
class QUndoStack;
class QWidget;
class LmAnnotation;
class LmAnnotations;
class LmBookInfo;
class LmDocModel;
class LmDocNavStack;
class LmDocument;

class LMVIEW_EXPORT LmAbstractDocViewPrivate : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmAbstractDocViewPrivate();
    ~LmAbstractDocViewPrivate() override;

    // Called by each view's constructor (after its base parts exist, so the
    // widget's own signals can be connected).
    void init(LmAbstractDocView *view, QWidget *widget, bool canRotate, bool canZoom, bool additiveZoom);

    void setDocModel(LmDocModel *model);
    void setUndoStack(QUndoStack *stack);
    void setSyncFlags(LmAbstractDocView::SyncFlags flags);
    bool canZoomIn() const;
    bool canZoomOut() const;
    QAction *action(LmAbstractDocView::DocAction action);
    void triggerAction(LmAbstractDocView::DocAction action, bool checked);
    // Whether the created action would be enabled now.
    bool actionEnabled(int action) const;
    // Brings the enabled state of the actions in [first, last] up to date;
    // true when one changed or is not created yet.
    bool updateActions(int first, int last);

    LmAbstractDocView *view;
    QWidget *widget;
    QAction *actions[LmAbstractDocView::DocActionCount];
    LmDocModel *docModel;
    QUndoStack *undoStack;
    LmDocNavStack *docNavStack;
    LmDocument *document;
    // The model deletes its book (and with it this set) before the model's
    // destroyed signal arrives.
    QPointer<LmAnnotations> annotations;
    LmAbstractDocView::SyncFlags syncFlags;
    int pageCount;
    int rotation;
    double scale;
    bool continuous;
    bool canRotate;
    bool canZoom;
    bool additiveZoom;
    int layoutMode;
    int sizingMode;
    int mouseMode;

signals:
    void actionsUpdated();
    void mouseModeChanged();

public slots:
    // Hooks: the base stores what changed; views override them.
    virtual void documentChanged(LmDocument *document);
    virtual void documentLoaded(LmDocument *document);
    void documentLoaded();
    virtual void annotationsInserted(LmAnnotation *parent, int first, int last);
    virtual void annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last);
    virtual void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight);
    // The annotation set has been replaced by another book's: the old one's
    // annotations, which may be gone already, leave the view.
    virtual void annotationsReset();
    virtual void scaleChanged(double scale);
    virtual void rotationChanged(int rotation);
    virtual void continuousChanged(bool continuous);
    virtual void layoutModeChanged(int mode);
    virtual void sizingModeChanged(int mode);
    virtual void mouseModeChanged(int mode);

private slots:
    void docActionTriggered(bool checked);
    void docNavStackCurrentChanged(int index);
    void docCurrentPageChanged(int page);
    void docViewportChanged();
    void docModelDestroyed(QObject *object);
    void undoStackDestroyed(QObject *object);
    void bookChanged(LmBookInfo *book);

private:
    Q_DISABLE_COPY(LmAbstractDocViewPrivate)
    void connectSyncSignals(bool connect);
    void attachModel(LmDocModel *model);
    // Follows the set's changes, and no other's.
    void setAnnotations(LmAnnotations *set);
};

#endif // LMABSTRACTDOCVIEW_P_H
