#ifndef LMDOCCOMMAND_H
#define LMDOCCOMMAND_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>
#include <QtCore/QString>
#include <QtWidgets/QUndoCommand>

class LmAnnotation;
class LmAnnotations;
class LmDocModel;

// Base of the undoable edits of a document model's book. redo() marks the
// command done before its children run; undo() clears it after them.
//
// A command edits the annotation set it was made for, and holds a
// reference on it: once the model shows another book, the command still
// finds its annotations alive, in their own set, and never touches the
// other book's.
class LMVIEW_EXPORT LmDocCommand : public QUndoCommand, public LmObject
{
public:
    explicit LmDocCommand(LmDocModel *docModel, QUndoCommand *parent = nullptr);
    ~LmDocCommand() override;

    void undo() override;
    void redo() override;

    LmDocModel *docModel() const { return m_docModel; }
    bool isDone() const { return m_done; }

protected:
    // Takes the set that holds the annotation, or without one the set of
    // the model's book, as the set this command edits.
    void holdAnnotations(const LmAnnotation *annotation);
    // Inserts into, or removes from, the parent annotation or, without one,
    // the top level of the held set. False when the container refused (a
    // tree too deep) or did not hold the annotation.
    bool insertAnnotation(LmAnnotation *parent, int index, LmAnnotation *annotation) const;
    bool removeAnnotation(LmAnnotation *parent, LmAnnotation *annotation) const;
    // "Add ", "Rename " or "Delete " followed by the annotation's type name.
    static QString commandText(const char *action, const LmAnnotation *annotation);

    LmDocModel *m_docModel;
    bool m_done;

private:
    LmAnnotations *m_annotations = nullptr;
};

// Inserts an annotation. Owns it while not done, and also when its
// container refused it.
class LMVIEW_EXPORT LmAddAnnotationCommand : public LmDocCommand
{
public:
    LmAddAnnotationCommand(LmDocModel *docModel, LmAnnotation *parent, int index,
                           LmAnnotation *annotation, QUndoCommand *parentCommand = nullptr);
    ~LmAddAnnotationCommand() override;

    void undo() override;
    void redo() override;

    LmAnnotation *annotation() const { return m_annotation; }

private:
    LmAnnotation *m_parent;
    int m_index;
    LmAnnotation *m_annotation;
    // The annotation is in no container: this command frees it.
    bool m_owned;
};

// Renames an annotation; each redo or undo swaps the stored and the
// current name.
class LMVIEW_EXPORT LmRenameAnnotationCommand : public LmDocCommand
{
public:
    LmRenameAnnotationCommand(LmDocModel *docModel, LmAnnotation *annotation, const QString &name,
                              QUndoCommand *parentCommand = nullptr);
    ~LmRenameAnnotationCommand() override;

    void undo() override;
    void redo() override;

protected:
    void rename();

private:
    LmAnnotation *m_annotation;
    QString m_name;
};

// Removes an annotation. Owns it while done (unless it was in no container
// to remove it from). The row is taken each time the command is applied,
// so that undo puts the annotation back where it was even when commands
// applied before this one have moved it.
class LMVIEW_EXPORT LmDelAnnotationCommand : public LmDocCommand
{
public:
    LmDelAnnotationCommand(LmDocModel *docModel, LmAnnotation *annotation,
                           QUndoCommand *parentCommand = nullptr);
    ~LmDelAnnotationCommand() override;

    void undo() override;
    void redo() override;

    LmAnnotation *annotation() const { return m_annotation; }

private:
    LmAnnotation *m_parent;
    int m_index;
    LmAnnotation *m_annotation;
    // This command took the annotation out of its container and frees it.
    bool m_owned;
};

#endif // LMDOCCOMMAND_H
