#ifndef LMANNOTATION_H
#define LMANNOTATION_H

#include "lmcore_global.h"
#include "lmdocrange.h"
#include "lmobject.h"
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMetaType>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVector>

class QDataStream;
class LmAnnotations;
class LmAnnotationMsg;
class LmAnnotationsMsg;

// One bookmark, highlight, underline or rectangle of a book, with its note
// and its document range. Owns its children; belongs to its parent, or at
// the top level to its annotation set, or to whoever removed it.
class LMCORE_EXPORT LmAnnotation
{
public:
    enum AnnotationType {
        NoType = 0,
        Bookmark = 1,
        Highlight = 2,
        Underline = 3,
        Rectangle = 4
    };

    // Levels a tree may have, a top-level annotation being the first. Trees
    // are nested no deeper on insert, written no deeper and read no deeper,
    // so that whatever is written reads back.
    enum { MaxDepth = 1000 };

    LmAnnotation();
    LmAnnotation(AnnotationType type, const LmDocRange &range, const QString &name,
                 const QDateTime &created);
    // Deletes the subtree; remove the annotation from its parent or set first.
    ~LmAnnotation();

    AnnotationType type() const { return m_type; }
    LmDocRange range() const { return m_range; }
    QString name() const { return m_name; }
    QDateTime created() const { return m_created; }
    LmAnnotation *parent() const { return m_parent; }
    QList<LmAnnotation *> children() const { return m_children; }
    // Valid for 0 to children().size() - 1 only.
    LmAnnotation *children(int index) const { return m_children.at(index); }

    LmAnnotations *annotations() const;
    QList<LmAnnotation *> container() const;
    int index() const;
    LmAnnotation *prev() const;
    LmAnnotation *next() const;

    // The set files an annotation by the range it has when inserted: change
    // the range only while the annotation is in no set.
    void setRange(const LmDocRange &range) { m_range = range; m_modified |= 0x1; }
    void setName(const QString &name) { m_name = name; m_modified |= 0x2; }
    void setCreated(const QDateTime &created) { m_created = created; m_modified |= 0x4; }
    void setModified(int bits) { m_modified |= bits; }
    void confirmModified();

    // Refused with a warning when the tree would grow beyond MaxDepth
    // levels; the child then stays with the caller.
    void insert(int row, LmAnnotation *child);
    void append(LmAnnotation *child) { insert(m_children.size(), child); }
    void prepend(LmAnnotation *child) { insert(0, child); }
    void removeAt(int row);
    bool removeOne(LmAnnotation *child);
    void clearChildren();

    void serialize(LmAnnotationMsg &msg) const;
    bool deserialize(const LmAnnotationMsg &msg);

private:
    Q_DISABLE_COPY(LmAnnotation)
    void serialize(LmAnnotationMsg &msg, int level) const;
    bool deserialize(const LmAnnotationMsg &msg, int level);
    friend class LmAnnotations;

    AnnotationType m_type;
    LmDocRange m_range;
    QString m_name;
    QDateTime m_created;
    int m_modified;
    mutable LmAnnotations *m_annotations;
    LmAnnotation *m_parent;
    QList<LmAnnotation *> m_children;
};

LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmAnnotation &annotation);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmAnnotation &annotation);

Q_DECLARE_METATYPE(LmAnnotation *)

// The annotation tree of one book, with an index by page for page-based
// ranges and one by URL for ranges inside reflowable sections.
class LMCORE_EXPORT LmAnnotations : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    explicit LmAnnotations(QObject *parent = nullptr);
    // Deletes every annotation without signals.
    ~LmAnnotations() override;

    QList<LmAnnotation *> annotations() const { return m_annotations; }
    QList<LmAnnotation *> annotations(int page) const;
    QList<LmAnnotation *> annotations(const QString &url) const;

    // An annotation whose subtree has more than LmAnnotation::MaxDepth
    // levels is refused with a warning and stays with the caller.
    void insert(int row, LmAnnotation *annotation);
    void append(LmAnnotation *annotation) { insert(m_annotations.size(), annotation); }
    void prepend(LmAnnotation *annotation) { insert(0, annotation); }
    void append(const QList<LmAnnotation *> &annotations);
    void removeAt(int row);
    bool removeOne(LmAnnotation *annotation);
    void clear();

    void serialize(LmAnnotationsMsg &msg) const;
    // Replaces the set. Fails and leaves the set as it was when a range has
    // an unknown type or the ranges would file too many page index entries.
    bool deserialize(const LmAnnotationsMsg &msg);

signals:
    void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight);
    void annotationsAboutToBeInserted(LmAnnotation *parent, int first, int last);
    void annotationsInserted(LmAnnotation *parent, int first, int last);
    void annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last);
    void annotationsRemoved(LmAnnotation *parent, int first, int last);

private:
    Q_DISABLE_COPY(LmAnnotations)
    friend class LmAnnotation;

    void postInsert(LmAnnotation *annotation);
    void postRemove(LmAnnotation *annotation);
    void addToPages(LmAnnotation *annotation);
    void addToUrls(LmAnnotation *annotation);
    void removeFromPages(LmAnnotation *annotation);
    void removeFromUrls(LmAnnotation *annotation);

    QList<LmAnnotation *> m_annotations;
    QVector<QList<LmAnnotation *> > m_pages;
    QMap<QString, QList<LmAnnotation *> > m_urls;
};

LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmAnnotations &annotations);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmAnnotations &annotations);

#endif // LMANNOTATION_H
