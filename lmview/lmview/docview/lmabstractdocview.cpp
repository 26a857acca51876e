/*
 * Holds the state that every document view shares and acts on it. The private object caches the
 * model's scale, rotation, layout, sizing and mouse modes and the page count. It follows the
 * model's change signals only for the set sync flags, and it builds the standard actions lazily
 * and re-enables them when the page, viewport or navigation stack changes. setDocModel and the
 * model's destruction both go through attachModel, which copies the model's values, rewires
 * signals and annotations and resets the document state. init must run before anything else,
 * because documentChanged and actionEnabled use the navigation stack it creates. saveState and
 * restoreState write and read a header followed by serialized viewport, navigation-stack and
 * mouse-mode data.
 */
#include "lmview/docview/lmabstractdocview.h"
#include "lmview/docview/lmabstractdocview_p.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocmsgio_p.h>
#include <lmcore/lmdocnavstack.h>
#include <lmcore/lmdocument.h>
#include <lmdocmessage.pb.h>

#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAction>
#include <QtWidgets/QUndoStack>
#include <QtWidgets/QWidget>

#include <cmath>

namespace {

// Header values that restoreState checks before it reads anything else; a state with a different
// magic or version is refused whole.
const qint32 StateMagic = 39972;
const qint32 StateVersion = 2;
// Passed to the navigation stack in init to cap how many entries it keeps.
const int NavStackLimit = 128;

// Indexed by DocAction, so the order must match the enum. The texts are marked for the translation
// context "LmAbstractDocViewPrivate" and translated by tr when action creates each QAction.
const char *const ActionTexts[LmAbstractDocView::DocActionCount] = {
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "First Page"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Previous Page"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Next Page"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Last Page"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Previous View"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Next View"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Rotate Left"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Rotate Right"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Zoom In"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Zoom Out"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Copy"),
    QT_TRANSLATE_NOOP("LmAbstractDocViewPrivate", "Select All"),
};

// Model signal and hook of each sync flag.
struct SyncSignal
{
    LmAbstractDocView::SyncFlag flag;
    const char *signal;
    const char *slot;
};

// Each pair is connected only while its flag is in syncFlags; connectSyncSignals walks this table
// for both connecting and disconnecting.
const SyncSignal SyncSignals[] = {
    {LmAbstractDocView::SyncScale, SIGNAL(scaleChanged(double)), SLOT(scaleChanged(double))},
    {LmAbstractDocView::SyncRotation, SIGNAL(rotationChanged(int)), SLOT(rotationChanged(int))},
    {LmAbstractDocView::SyncContinuous, SIGNAL(continuousChanged(bool)), SLOT(continuousChanged(bool))},
    {LmAbstractDocView::SyncLayoutMode, SIGNAL(layoutModeChanged(int)), SLOT(layoutModeChanged(int))},
    {LmAbstractDocView::SyncSizingMode, SIGNAL(sizingModeChanged(int)), SLOT(sizingModeChanged(int))},
    {LmAbstractDocView::SyncMouseMode, SIGNAL(mouseModeChanged(int)), SLOT(mouseModeChanged(int))},
};

} // namespace

// LmAbstractDocViewPrivate

LmAbstractDocViewPrivate::LmAbstractDocViewPrivate()
    : view(nullptr)
    , widget(nullptr)
    , docModel(nullptr)
    , undoStack(nullptr)
    , docNavStack(nullptr)
    , document(nullptr)
    , pageCount(0)
    , rotation(0)
    , scale(1.0)
    , continuous(true)
    , canRotate(false)
    , canZoom(false)
    , additiveZoom(false)
    , layoutMode(0)
    , sizingMode(2)
    , mouseMode(0)
{
    // A null slot tells action to create the QAction on first request, and tells updateActions
    // that the action does not exist yet.
    for (QAction *&a : actions)
        a = nullptr;
}

LmAbstractDocViewPrivate::~LmAbstractDocViewPrivate() = default;

// The widget must declare the signals named below. The string-based connections only resolve at
// run time, so a missing signal just fails to connect.
void LmAbstractDocViewPrivate::init(LmAbstractDocView *v, QWidget *w, bool rotate, bool zoom, bool additive)
{
    view = v;
    widget = w;
    canRotate = rotate;
    canZoom = zoom;
    additiveZoom = additive;
    docNavStack = new LmDocNavStack(this);
    docNavStack->setStackLimit(NavStackLimit);
    connect(docNavStack, &LmDocNavStack::currentChanged, this, &LmAbstractDocViewPrivate::docNavStackCurrentChanged);
    connect(widget, SIGNAL(currentPageChanged(int)), this, SLOT(docCurrentPageChanged(int)));
    connect(widget, SIGNAL(viewportChanged()), this, SLOT(docViewportChanged()));
    // Forwards the private object's notifications to the view widget's own signals.
    connect(this, SIGNAL(actionsUpdated()), widget, SIGNAL(actionsUpdated()));
    connect(this, SIGNAL(mouseModeChanged()), widget, SIGNAL(mouseModeChanged()));
}

void LmAbstractDocViewPrivate::connectSyncSignals(bool on)
{
    // Without a model nothing is wired, but setSyncFlags still records the flags, and attachModel
    // connects them later.
    if (!docModel)
        return;
    for (const SyncSignal &s : SyncSignals) {
        if (!syncFlags.testFlag(s.flag))
            continue;
        if (on)
            connect(docModel, s.signal, this, s.slot);
        else
            disconnect(docModel, s.signal, this, s.slot);
    }
}

void LmAbstractDocViewPrivate::setDocModel(LmDocModel *model)
{
    // Setting the same model again does not re-read its values or reconnect.
    if (model == docModel)
        return;
    // Drops every connection to the old model before attachModel connects the new one. The sync
    // disconnects use the current flags, which are the ones used when connecting.
    if (docModel) {
        disconnect(docModel, SIGNAL(documentChanged(LmDocument*)), this, SLOT(documentChanged(LmDocument*)));
        disconnect(docModel, SIGNAL(destroyed(QObject*)), this, SLOT(docModelDestroyed(QObject*)));
        disconnect(docModel, &LmDocModel::bookChanged, this, &LmAbstractDocViewPrivate::bookChanged);
        connectSyncSignals(false);
    }
    attachModel(model);
}

// Steps shared with a model's destruction, whose connections are gone.
void LmAbstractDocViewPrivate::attachModel(LmDocModel *model)
{
    // The values are copied even for unsynced properties, so the cache starts equal to the model.
    // With a null model they keep their last values.
    docModel = model;
    if (docModel) {
        rotation = docModel->rotation();
        scale = docModel->scale();
        continuous = docModel->continuous();
        layoutMode = docModel->layoutMode();
        sizingMode = docModel->sizingMode();
        mouseMode = docModel->mouseMode();
        connect(docModel, SIGNAL(documentChanged(LmDocument*)), this, SLOT(documentChanged(LmDocument*)));
        connect(docModel, SIGNAL(destroyed(QObject*)), this, SLOT(docModelDestroyed(QObject*)));
        connect(docModel, &LmDocModel::bookChanged, this, &LmAbstractDocViewPrivate::bookChanged);
        connectSyncSignals(true);
    }

    // The annotation set comes from the model's book. No model or no book leaves the view without
    // annotations.
    LmBookInfo *book = docModel ? docModel->book() : nullptr;
    setAnnotations(book ? book->annotations() : nullptr);

    // Runs last; with a null model it resets the page count to 0 and clears the navigation stack.
    documentChanged(docModel ? docModel->document() : nullptr);
}

void LmAbstractDocViewPrivate::setAnnotations(LmAnnotations *set)
{
    // Only the old set's three signals are disconnected before the new set is wired the same way.
    if (annotations) {
        disconnect(annotations, &LmAnnotations::annotationsInserted, this, &LmAbstractDocViewPrivate::annotationsInserted);
        disconnect(annotations, &LmAnnotations::annotationsAboutToBeRemoved, this,
                   &LmAbstractDocViewPrivate::annotationsAboutToBeRemoved);
        disconnect(annotations, &LmAnnotations::annotationsChanged, this, &LmAbstractDocViewPrivate::annotationsChanged);
    }
    annotations = set;
    if (annotations) {
        connect(annotations, &LmAnnotations::annotationsInserted, this, &LmAbstractDocViewPrivate::annotationsInserted);
        connect(annotations, &LmAnnotations::annotationsAboutToBeRemoved, this,
                &LmAbstractDocViewPrivate::annotationsAboutToBeRemoved);
        connect(annotations, &LmAnnotations::annotationsChanged, this, &LmAbstractDocViewPrivate::annotationsChanged);
    }
}

// The model has released the old book already: its set may be gone.
void LmAbstractDocViewPrivate::bookChanged(LmBookInfo *book)
{
    setAnnotations(book ? book->annotations() : nullptr);
    // Empty here, like the other annotation hooks below.
    annotationsReset();
}

void LmAbstractDocViewPrivate::setUndoStack(QUndoStack *stack)
{
    if (stack == undoStack)
        return;
    // The destroyed connection lets undoStackDestroyed null the pointer when the stack dies first.
    if (undoStack)
        disconnect(undoStack, &QObject::destroyed, this, &LmAbstractDocViewPrivate::undoStackDestroyed);
    undoStack = stack;
    if (undoStack)
        connect(undoStack, &QObject::destroyed, this, &LmAbstractDocViewPrivate::undoStackDestroyed);
}

void LmAbstractDocViewPrivate::setSyncFlags(LmAbstractDocView::SyncFlags flags)
{
    // Disconnects with the old flags before replacing them. Signals of cleared flags stop, and
    // kept flags are not connected twice.
    connectSyncSignals(false);
    syncFlags = flags;
    connectSyncSignals(true);
}

bool LmAbstractDocViewPrivate::canZoomIn() const
{
    // The 0.0001 margin absorbs rounding. For example, with maxScale 3.0 and scale 2.99995 the gap
    // is 0.00005, so zooming in is disabled.
    return docModel && canZoom && docModel->maxScale() - scale > 0.0001;
}

bool LmAbstractDocViewPrivate::canZoomOut() const
{
    return docModel && canZoom && scale - docModel->minScale() > 0.0001;
}

bool LmAbstractDocViewPrivate::actionEnabled(int action) const
{
    switch (action) {
    case LmAbstractDocView::FirstPage:
    case LmAbstractDocView::PreviousPage:
        // With no pages, currentPage is -1, so First and Previous are disabled. Next and Last are
        // disabled too, since -1 < -1 is false. With 5 pages and page 4 shown, Next and Last are
        // disabled.
        return view->currentPage() > 0;
    case LmAbstractDocView::NextPage:
    case LmAbstractDocView::LastPage:
        return view->currentPage() < pageCount - 1;
    case LmAbstractDocView::PreviousView:
        return docNavStack->canBack();
    case LmAbstractDocView::NextView:
        return docNavStack->canForward();
    case LmAbstractDocView::RotateLeft:
    case LmAbstractDocView::RotateRight:
        return docModel && canRotate;
    case LmAbstractDocView::ZoomIn:
        return canZoomIn();
    case LmAbstractDocView::ZoomOut:
        return canZoomOut();
    // Copy and Select All are always enabled.
    default:
        return true;
    }
}

QAction *LmAbstractDocViewPrivate::action(LmAbstractDocView::DocAction which)
{
    // Values outside the action table give null instead of indexing past the array.
    if (int(which) < 0 || int(which) >= int(LmAbstractDocView::DocActionCount))
        return nullptr;
    if (actions[which])
        return actions[which];
    // The action is owned by the private object. Its data holds the action index, which
    // docActionTriggered reads back to dispatch.
    QAction *a = new QAction(tr(ActionTexts[which]), this);
    a->setData(int(which));
    connect(a, &QAction::triggered, this, &LmAbstractDocViewPrivate::docActionTriggered);
    a->setEnabled(actionEnabled(which));
    actions[which] = a;
    return a;
}

// Covers first to last inclusive, so callers pass enum bounds of a contiguous group. An action not
// created yet counts as a change, so actionsUpdated is emitted anyway.
bool LmAbstractDocViewPrivate::updateActions(int first, int last)
{
    bool changed = false;
    for (int i = first; i <= last; ++i) {
        if (!actions[i]) {
            changed = true;
            continue;
        }
        const bool enabled = actionEnabled(i);
        if (actions[i]->isEnabled() != enabled) {
            actions[i]->setEnabled(enabled);
            changed = true;
        }
    }
    return changed;
}

void LmAbstractDocViewPrivate::triggerAction(LmAbstractDocView::DocAction which, bool checked)
{
    Q_UNUSED(checked)
    switch (which) {
    case LmAbstractDocView::FirstPage:
        if (pageCount > 0)
            view->setCurrentPage(0);
        break;
    case LmAbstractDocView::PreviousPage: {
        const int c = view->currentPage();
        if (c > 0)
            view->setCurrentPage(c - 1);
        break;
    }
    case LmAbstractDocView::NextPage: {
        const int c = view->currentPage();
        if (c < pageCount - 1)
            view->setCurrentPage(c + 1);
        break;
    }
    case LmAbstractDocView::LastPage:
        if (pageCount > 0)
            view->setCurrentPage(pageCount - 1);
        break;
    case LmAbstractDocView::PreviousView:
        docNavStack->back();
        break;
    case LmAbstractDocView::NextView:
        docNavStack->forward();
        break;
    case LmAbstractDocView::RotateLeft:
        // The new angle may leave 0..359; per the header the model folds it. Without a model
        // setRotation does nothing.
        view->setRotation(rotation - 90);
        break;
    case LmAbstractDocView::RotateRight:
        view->setRotation(rotation + 90);
        break;
    case LmAbstractDocView::ZoomIn:
        if (!docModel)
            break;
        view->setSizingMode(LmDocModel::FreeSize);
        // The multiplicative steps are inverse: 1.0 * 1.2 = 1.2, then 1.2 * 0.8333… gives 1.0
        // again. The additive step moves 1.0 to 1.1. The model clamps the result to its range.
        view->setScale(additiveZoom ? scale + 0.1 : scale * 1.2);
        break;
    case LmAbstractDocView::ZoomOut:
        if (!docModel)
            break;
        view->setSizingMode(LmDocModel::FreeSize);
        view->setScale(additiveZoom ? scale - 0.1 : scale * 0.8333333333333334);
        break;
    case LmAbstractDocView::Copy:
        // Copies only in text-selection mode. An empty selection leaves the clipboard untouched.
        if (mouseMode == LmDocModel::SelectText) {
            const QString text = view->selectedText();
            if (!text.isEmpty())
                QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        }
        break;
    case LmAbstractDocView::SelectAll:
        view->selectAll();
        break;
    default:
        qWarning() << "invalid doc action:" << int(which);
        break;
    }
}

void LmAbstractDocViewPrivate::documentChanged(LmDocument *doc)
{
    // A document loaded on another thread signals there: AutoConnection
    // queues the call to this object's thread.
    if (doc && !doc->isLoaded())
        connect(doc, SIGNAL(loaded()), this, SLOT(documentLoaded()), Qt::UniqueConnection);
    // The page count stays 0 until the document reports a successful load.
    document = doc;
    pageCount = 0;
    if (doc && doc->isLoaded())
        documentLoaded(doc);
    // Last: its receivers may change the document again, or let it go.
    docNavStack->clear();
}

void LmAbstractDocViewPrivate::documentLoaded(LmDocument *doc)
{
    if (!doc)
        doc = qobject_cast<LmDocument *>(sender());
    // A loaded signal from a document that is no longer current is ignored. This covers earlier
    // documents, whose connection is never removed. A failed load keeps the count at 0.
    if (!doc || doc != document || !doc->isLoadSuccess())
        return;
    // Paged layouts count pages; fluid ones count sections.
    pageCount = doc->hasPagedLayout() ? doc->pageCount() : doc->sectionCount();
}

void LmAbstractDocViewPrivate::documentLoaded()
{
    // The sender may be gone by the time a queued call arrives: it is only
    // compared with the current document, which the model keeps alive.
    LmDocument *doc = static_cast<LmDocument *>(sender());
    if (doc && doc == document)
        documentLoaded(doc);
}

void LmAbstractDocViewPrivate::annotationsInserted(LmAnnotation *, int, int)
{
}

void LmAbstractDocViewPrivate::annotationsAboutToBeRemoved(LmAnnotation *, int, int)
{
}

void LmAbstractDocViewPrivate::annotationsChanged(LmAnnotation *, LmAnnotation *)
{
}

void LmAbstractDocViewPrivate::annotationsReset()
{
}

// This and the following slots only update the cache. They are reached from the model's signals or
// directly from the setters when the flag is clear.
void LmAbstractDocViewPrivate::scaleChanged(double s)
{
    scale = s;
}

void LmAbstractDocViewPrivate::rotationChanged(int r)
{
    rotation = r;
}

void LmAbstractDocViewPrivate::continuousChanged(bool c)
{
    continuous = c;
}

void LmAbstractDocViewPrivate::layoutModeChanged(int mode)
{
    layoutMode = mode;
}

void LmAbstractDocViewPrivate::sizingModeChanged(int mode)
{
    sizingMode = mode;
}

void LmAbstractDocViewPrivate::mouseModeChanged(int mode)
{
    mouseMode = mode;
    // Only mouse-mode changes are announced; init forwards this signal to the widget's
    // mouseModeChanged.
    emit mouseModeChanged();
}

void LmAbstractDocViewPrivate::docActionTriggered(bool checked)
{
    QAction *a = qobject_cast<QAction *>(sender());
    // The action's data is the DocAction index stored when action created it.
    if (a)
        triggerAction(LmAbstractDocView::DocAction(a->data().toInt()), checked);
}

void LmAbstractDocViewPrivate::docNavStackCurrentChanged(int)
{
    // Navigation-stack moves affect only Previous View and Next View.
    if (updateActions(LmAbstractDocView::PreviousView, LmAbstractDocView::NextView))
        emit actionsUpdated();
}

void LmAbstractDocViewPrivate::docCurrentPageChanged(int)
{
    if (updateActions(LmAbstractDocView::FirstPage, LmAbstractDocView::LastPage))
        emit actionsUpdated();
}

void LmAbstractDocViewPrivate::docViewportChanged()
{
    // A viewport change can alter the page position and the rotate/zoom limits, so both ranges
    // (0..3 and 6..9) are rechecked. Only one actionsUpdated is emitted.
    bool changed = updateActions(LmAbstractDocView::FirstPage, LmAbstractDocView::LastPage);
    changed |= updateActions(LmAbstractDocView::RotateLeft, LmAbstractDocView::ZoomOut);
    if (changed)
        emit actionsUpdated();
}

void LmAbstractDocViewPrivate::docModelDestroyed(QObject *object)
{
    // Only the current model counts; connections are already gone, so attachModel is called
    // without disconnecting.
    if (object == docModel)
        attachModel(nullptr);
}

void LmAbstractDocViewPrivate::undoStackDestroyed(QObject *object)
{
    if (object != undoStack)
        return;
    // Disconnects and forgets the stack so undoStack returns null afterwards.
    disconnect(undoStack, &QObject::destroyed, this, &LmAbstractDocViewPrivate::undoStackDestroyed);
    undoStack = nullptr;
}

// LmAbstractDocView

LmAbstractDocView::LmAbstractDocView(LmAbstractDocViewPrivate &dd) : m_docViewPrivate(&dd)
{
}

LmAbstractDocView::~LmAbstractDocView()
{
    // The private part was handed over in the constructor and is owned here.
    delete m_docViewPrivate;
}

QWidget *LmAbstractDocView::widget() const
{
    return m_docViewPrivate->widget;
}

LmDocModel *LmAbstractDocView::docModel() const
{
    return m_docViewPrivate->docModel;
}

void LmAbstractDocView::setDocModel(LmDocModel *model)
{
    m_docViewPrivate->setDocModel(model);
}

QUndoStack *LmAbstractDocView::undoStack() const
{
    return m_docViewPrivate->undoStack;
}

void LmAbstractDocView::setUndoStack(QUndoStack *stack)
{
    m_docViewPrivate->setUndoStack(stack);
}

LmAbstractDocView::SyncFlags LmAbstractDocView::syncFlags() const
{
    return m_docViewPrivate->syncFlags;
}

void LmAbstractDocView::setSyncFlags(SyncFlags flags)
{
    m_docViewPrivate->setSyncFlags(flags);
}

double LmAbstractDocView::scale() const
{
    return m_docViewPrivate->scale;
}

int LmAbstractDocView::rotation() const
{
    return m_docViewPrivate->rotation;
}

int LmAbstractDocView::sizingMode() const
{
    return m_docViewPrivate->sizingMode;
}

int LmAbstractDocView::mouseMode() const
{
    return m_docViewPrivate->mouseMode;
}

int LmAbstractDocView::pageCount() const
{
    return m_docViewPrivate->pageCount;
}

void LmAbstractDocView::setScale(double scale)
{
    LmAbstractDocViewPrivate *d = m_docViewPrivate;
    // Exact comparison with the cached value; without a model the call does nothing.
    if (scale == d->scale || !d->docModel)
        return;
    d->docModel->setScale(scale);
    // With SyncScale set, the model's scaleChanged signal updates the cache. Otherwise the model's
    // value, possibly clamped, is read back at once.
    if (!d->syncFlags.testFlag(SyncScale))
        d->scaleChanged(d->docModel->scale());
}

void LmAbstractDocView::setRotation(int rotation)
{
    LmAbstractDocViewPrivate *d = m_docViewPrivate;
    if (rotation == d->rotation || !d->docModel)
        return;
    d->docModel->setRotation(rotation);
    if (!d->syncFlags.testFlag(SyncRotation))
        d->rotationChanged(d->docModel->rotation());
}

void LmAbstractDocView::setSizingMode(int mode)
{
    LmAbstractDocViewPrivate *d = m_docViewPrivate;
    if (mode == d->sizingMode || !d->docModel)
        return;
    d->docModel->setSizingMode(LmDocModel::SizingMode(mode));
    if (!d->syncFlags.testFlag(SyncSizingMode))
        d->sizingModeChanged(d->docModel->sizingMode());
}

void LmAbstractDocView::setMouseMode(int mode)
{
    LmAbstractDocViewPrivate *d = m_docViewPrivate;
    if (mode == d->mouseMode || !d->docModel)
        return;
    d->docModel->setMouseMode(LmDocModel::MouseMode(mode));
    if (!d->syncFlags.testFlag(SyncMouseMode))
        d->mouseModeChanged(d->docModel->mouseMode());
}

bool LmAbstractDocView::canZoomIn() const
{
    return m_docViewPrivate->canZoomIn();
}

bool LmAbstractDocView::canZoomOut() const
{
    return m_docViewPrivate->canZoomOut();
}

LmDocNavStack *LmAbstractDocView::docNavStack() const
{
    return m_docViewPrivate->docNavStack;
}

LmDocViewport LmAbstractDocView::docViewport() const
{
    const LmDocRange range = viewportRange();
    // Without a visible range the viewport is null, and setDocViewport ignores a null viewport.
    if (range.isNull())
        return LmDocViewport();
    const LmAbstractDocViewPrivate *d = m_docViewPrivate;
    return LmDocViewport(range, d->scale, d->rotation, d->continuous, d->layoutMode, d->sizingMode);
}

void LmAbstractDocView::setDocViewport(const LmDocViewport &target)
{
    // A copy: the setters signal, and the caller's viewport may not outlive that.
    const LmDocViewport viewport = target;
    if (viewport.isNull() || !m_docViewPrivate->docModel)
        return;
    // Rotation, sizing mode and scale are set in that order before scrolling. Each setter is a
    // no-op when the value already matches.
    setRotation(viewport.rotation());
    setSizingMode(viewport.sizingMode());
    setScale(viewport.scale());
    const QRect rect = viewportRect();
    // The margins are half the viewport size, for example 400 and 300 for an 800×600 viewport.
    ensureVisible(viewport.range(), rect.width() / 2, rect.height() / 2);
}

QByteArray LmAbstractDocView::saveState() const
{
    LmDocViewportMsg viewportMsg;
    docViewport().serialize(viewportMsg);
    QByteArray viewportBytes;
    lmSerializeMessage(viewportMsg, &viewportBytes);

    LmDocNavStackMsg navMsg;
    m_docViewPrivate->docNavStack->serialize(navMsg);
    QByteArray navBytes;
    lmSerializeMessage(navMsg, &navBytes);

    QByteArray state;
    QDataStream stream(&state, QIODevice::WriteOnly);
    // restoreState reads the fields in exactly this order, so any change to the layout needs a new
    // StateVersion.
    stream << StateMagic << StateVersion << viewportBytes << navBytes << qint32(m_docViewPrivate->mouseMode);
    return state;
}

bool LmAbstractDocView::restoreState(const QByteArray &state)
{
    QDataStream stream(state);
    qint32 magic = 0;
    qint32 version = 0;
    stream >> magic;
    if (magic != StateMagic) {
        qWarning() << "invalid docview state magic:" << magic;
        return false;
    }
    stream >> version;
    if (version != StateVersion) {
        qWarning() << "invalid docview state version:" << version;
        return false;
    }
    QByteArray viewportBytes, navBytes;
    qint32 mode = 0;
    // Reading past the end is caught by the stream status check below rather than here.
    stream >> viewportBytes >> navBytes >> mode;

    // A state cut short is refused as a whole, as is a scale that is no number.
    LmDocViewportMsg viewportMsg;
    LmDocViewport viewport;
    if (stream.status() != QDataStream::Ok || !lmParseMessage(viewportBytes, &viewportMsg)
            || !viewport.deserialize(viewportMsg) || !std::isfinite(viewport.scale())) {
        qWarning() << "invalid docview state viewport data";
        return false;
    }
    // The viewport is applied before the navigation data is parsed. A failure below returns false
    // with the viewport already changed and the mouse mode untouched.
    setDocViewport(viewport);

    LmDocNavStackMsg navMsg;
    if (!lmParseMessage(navBytes, &navMsg) || !m_docViewPrivate->docNavStack->deserialize(navMsg)) {
        qWarning() << "invalid docview state navstack data";
        return false;
    }
    // Goes through setMouseMode, so it is a no-op without a model or when the mode already
    // matches.
    setMouseMode(mode);
    return true;
}

QAction *LmAbstractDocView::action(DocAction which) const
{
    return m_docViewPrivate->action(which);
}

void LmAbstractDocView::triggerAction(DocAction which, bool checked)
{
    m_docViewPrivate->triggerAction(which, checked);
}
