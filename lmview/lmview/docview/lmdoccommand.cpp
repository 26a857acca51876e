/*
 * Implements undoable edits of annotations: a base command that holds a reference on the
 * annotation set it edits, and add, rename and delete commands built on it. Each subclass picks
 * its set in its constructor through holdAnnotations. In redo and undo it moves the annotation
 * into or out of its container through insertAnnotation and removeAnnotation, and an owned flag
 * records whether the command must free it. The base redo sets the done flag before the child
 * commands run, and the base undo clears it after they are undone. So each subclass does its own
 * step before the base redo and after the base undo.
 */
#include "lmdoccommand.h"
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <QtCore/QObject>

namespace {

// Any type without its own case falls back to the generic word, so the command text is always
// readable.
QString typeName(const LmAnnotation *annotation)
{
    switch (annotation->type()) {
    case LmAnnotation::Bookmark:
        return QObject::tr("Bookmark");
    case LmAnnotation::Highlight:
        return QObject::tr("Highlight");
    case LmAnnotation::Underline:
        return QObject::tr("Underline");
    case LmAnnotation::Rectangle:
        return QObject::tr("Rectangle");
    default:
        return QObject::tr("Annotation");
    }
}

} // namespace

// ---------------------------------------------------------------------------
// LmDocCommand

LmDocCommand::LmDocCommand(LmDocModel *docModel, QUndoCommand *parent)
    : QUndoCommand(parent)
    , m_docModel(docModel)
    , m_done(false)
{
}

// A subclass has freed what it owns by now; the set may go with this
// last reference.
LmDocCommand::~LmDocCommand()
{
    // The reference was taken in holdAnnotations and is dropped here.
    if (m_annotations)
        m_annotations->release();
}

void LmDocCommand::holdAnnotations(const LmAnnotation *annotation)
{
    // A null annotation, or one in no set, falls back to the book the model shows now, so a
    // top-level add binds to the current book's set.
    LmAnnotations *set = annotation ? annotation->annotations() : nullptr;
    if (!set) {
        LmBookInfo *book = m_docModel ? m_docModel->book() : nullptr;
        set = book ? book->annotations() : nullptr;
    }
    // The new set is referenced before the old one is released, so holding the same set again
    // cannot free it in between.
    if (set)
        set->ref.ref();
    if (m_annotations)
        m_annotations->release();
    m_annotations = set;
}

void LmDocCommand::undo()
{
    // QUndoCommand::undo undoes the children in reverse order; done is cleared only afterwards, so
    // each child still sees its parent as done.
    QUndoCommand::undo();
    m_done = false;
}

void LmDocCommand::redo()
{
    // Set before the children redo, so they see their parent as done while they run.
    m_done = true;
    QUndoCommand::redo();
}

bool LmDocCommand::insertAnnotation(LmAnnotation *parent, int index, LmAnnotation *annotation) const
{
    if (parent) {
        parent->insert(index, annotation);
        // The outcome is read back from where the annotation ended up; a refused insert leaves it
        // without this parent.
        return annotation->parent() == parent;
    }
    // Without a held set a top-level insert fails, so the caller keeps owning the annotation.
    if (!m_annotations)
        return false;
    m_annotations->insert(index, annotation);
    return annotation->annotations() == m_annotations;
}

bool LmDocCommand::removeAnnotation(LmAnnotation *parent, LmAnnotation *annotation) const
{
    if (parent)
        return parent->removeOne(annotation);
    return m_annotations && m_annotations->removeOne(annotation);
}

QString LmDocCommand::commandText(const char *action, const LmAnnotation *annotation)
{
    // The translated action word is followed by the type name, e.g. "Delete " and a highlight give
    // "Delete Highlight".
    return QObject::tr(action) + typeName(annotation);
}

// ---------------------------------------------------------------------------
// LmAddAnnotationCommand

LmAddAnnotationCommand::LmAddAnnotationCommand(LmDocModel *docModel, LmAnnotation *parent, int index,
                                               LmAnnotation *annotation, QUndoCommand *parentCommand)
    : LmDocCommand(docModel, parentCommand)
    , m_parent(parent)
    , m_index(index)
    , m_annotation(annotation)
    , m_owned(true)
{
    // The parent, not the new annotation, selects the set: the annotation is in no set yet, and a
    // null parent means the book's top level.
    holdAnnotations(parent);
    setText(commandText(QT_TR_NOOP("Add "), annotation));
}

LmAddAnnotationCommand::~LmAddAnnotationCommand()
{
    if (m_owned)
        delete m_annotation;
}

void LmAddAnnotationCommand::redo()
{
    // Only an annotation the command still owns is inserted. A refused insert leaves m_owned true,
    // so the destructor frees it.
    if (m_owned)
        m_owned = !insertAnnotation(m_parent, m_index, m_annotation);
    LmDocCommand::redo();
}

void LmAddAnnotationCommand::undo()
{
    LmDocCommand::undo();
    // A successful removal hands ownership back to the command; if the annotation was not in its
    // container, the flag stays false.
    if (!m_owned)
        m_owned = removeAnnotation(m_parent, m_annotation);
}

// ---------------------------------------------------------------------------
// LmRenameAnnotationCommand

LmRenameAnnotationCommand::LmRenameAnnotationCommand(LmDocModel *docModel, LmAnnotation *annotation,
                                                     const QString &name, QUndoCommand *parentCommand)
    : LmDocCommand(docModel, parentCommand)
    , m_annotation(annotation)
    , m_name(name)
{
    holdAnnotations(annotation);
    setText(commandText(QT_TR_NOOP("Rename "), annotation));
}

LmRenameAnnotationCommand::~LmRenameAnnotationCommand() = default;

void LmRenameAnnotationCommand::rename()
{
    // Swaps the names: the replaced name is kept in m_name, so the next call (undo after redo, or
    // redo after undo) restores it.
    const QString current = m_annotation->name();
    m_annotation->setName(m_name);
    m_annotation->confirmModified();
    m_name = current;
}

void LmRenameAnnotationCommand::redo()
{
    rename();
    LmDocCommand::redo();
}

void LmRenameAnnotationCommand::undo()
{
    LmDocCommand::undo();
    rename();
}

// ---------------------------------------------------------------------------
// LmDelAnnotationCommand

LmDelAnnotationCommand::LmDelAnnotationCommand(LmDocModel *docModel, LmAnnotation *annotation,
                                               QUndoCommand *parentCommand)
    : LmDocCommand(docModel, parentCommand)
    , m_parent(annotation->parent())
    , m_index(annotation->index())
    , m_annotation(annotation)
    , m_owned(false)
{
    holdAnnotations(annotation);
    setText(commandText(QT_TR_NOOP("Delete "), annotation));
}

LmDelAnnotationCommand::~LmDelAnnotationCommand()
{
    if (m_owned)
        delete m_annotation;
}

void LmDelAnnotationCommand::redo()
{
    // Where the annotation is now: a move inserts its copy before the
    // removal, which may shift the row recorded at construction.
    const int index = m_annotation->index();
    // A negative index is taken as no container, as after this command removed the annotation; the
    // place recorded at the last application is then kept for undo.
    if (index >= 0) {
        m_parent = m_annotation->parent();
        m_index = index;
    }
    if (!m_owned)
        m_owned = removeAnnotation(m_parent, m_annotation);
    LmDocCommand::redo();
}

void LmDelAnnotationCommand::undo()
{
    LmDocCommand::undo();
    // Puts the annotation back at the place the last redo recorded. A refused insert keeps
    // ownership, so the destructor frees it.
    if (m_owned)
        m_owned = !insertAnnotation(m_parent, m_index, m_annotation);
}
