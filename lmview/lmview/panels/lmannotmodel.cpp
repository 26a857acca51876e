#include "lmannotmodel.h"
#include "lmview/docview/lmdoccommand.h"
#include "lmdocmessage.pb.h"
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocmsgio_p.h>
#include <lmsvce/lmsvcutil.h>
#include <QtCore/QDataStream>
#include <QtCore/QDebug>
#include <QtCore/QMimeData>
#include <QtCore/QPersistentModelIndex>
#include <QtWidgets/QUndoStack>

namespace {

const QString AnnotationListMimeType = QStringLiteral("application/x-lmannotationlist");
const quint16 AnnotationListMagic = 0xF7B4;
const quint16 AnnotationListVersion = 1;

// Levels from the top of the tree down to the annotation, itself included
// (0 for none, the top of the set).
int levelsAbove(const LmAnnotation *annotation)
{
    int n = 0;
    for (; annotation; annotation = annotation->parent())
        ++n;
    return n;
}

// Levels of the subtree, the annotation itself included.
int levelsBelow(const LmAnnotation *annotation)
{
    int n = 0;
    for (const LmAnnotation *child : annotation->children())
        n = qMax(n, levelsBelow(child));
    return n + 1;
}

} // namespace

class LmAnnotModelPrivate
{
public:
    explicit LmAnnotModelPrivate(LmAnnotModel *model) : q(model) {}
    ~LmAnnotModelPrivate() { delete dragCommand; }

    // Edits need an undo stack and a set, and stop once a drag is abandoned.
    bool canEdit() const { return undoStack && annotations && !dragAbandoned; }
    // A command made outside a drag is applied at once; inside one it waits
    // as a child of the drag command.
    void apply(QUndoCommand *command) const
    {
        if (!dragCommand)
            undoStack->push(command);
    }
    void abandonDrag();
    bool dropsIntoDragged(const LmAnnotation *target) const;

    static QByteArray encodeAnnotationList(const QList<LmAnnotation *> &annotations);
    static QList<LmAnnotation *> decodeAnnotationList(QDataStream &stream);

    LmAnnotModel *q;
    LmDocModel *docModel = nullptr;
    LmAnnotations *annotations = nullptr;
    QUndoStack *undoStack = nullptr;
    QUndoCommand *dragCommand = nullptr;
    QPersistentModelIndex dragIndex;
    LmAnnotation *dropAnnotation = nullptr;
    // The annotations whose data the running drag carries.
    QList<LmAnnotation *> dragged;
    // A removal or reset during the drag: its commands were dropped.
    bool dragAbandoned = false;
    // The drag command is being pushed: its first insertion is the drop.
    bool pushingDrag = false;
};

// The drag runs a nested event loop, in which a synchronisation may remove
// annotations or replace the set: the commands collected so far may then
// point at annotations that are gone, so they are dropped unapplied. They
// may hold the last reference on a set that is no longer shown, whose end
// comes back here: the old command is detached before it is deleted.
void LmAnnotModelPrivate::abandonDrag()
{
    if (!dragCommand)
        return;
    QUndoCommand *dropped = dragCommand;
    dragCommand = new QUndoCommand;
    dragAbandoned = true;
    dragged.clear();
    dragIndex = QPersistentModelIndex();
    delete dropped;
}

bool LmAnnotModelPrivate::dropsIntoDragged(const LmAnnotation *target) const
{
    QList<LmAnnotation *> sources = dragged;
    if (LmAnnotation *pressed = q->annotation(dragIndex))
        sources.append(pressed);
    for (const LmAnnotation *p = target; p; p = p->parent()) {
        if (sources.contains(const_cast<LmAnnotation *>(p)))
            return true;
    }
    return false;
}

QByteArray LmAnnotModelPrivate::encodeAnnotationList(const QList<LmAnnotation *> &annotations)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << AnnotationListMagic << AnnotationListVersion << qint32(annotations.size());
    for (const LmAnnotation *annotation : annotations)
        stream << *annotation;
    return bytes;
}

// Reads up to the announced count of records, and no further than the
// stream goes. A record that is empty or does not parse adds nothing. The records pass
// through a set of their own, so that they keep the bounds that stored
// annotation data keeps.
QList<LmAnnotation *> LmAnnotModelPrivate::decodeAnnotationList(QDataStream &stream)
{
    quint16 magic = 0;
    stream >> magic;
    if (magic != AnnotationListMagic) {
        qWarning() << "invalid annotation list magic:" << magic;
        return QList<LmAnnotation *>();
    }
    quint16 version = 0;
    stream >> version;
    if (version != AnnotationListVersion) {
        qWarning() << "invalid annotation list version:" << version;
        return QList<LmAnnotation *>();
    }
    qint32 count = 0;
    stream >> count;
    LmAnnotationsMsg records;
    for (qint32 i = 0; i < count; ++i) {
        QByteArray bytes;
        stream >> bytes;
        if (stream.status() != QDataStream::Ok)
            break;
        // Every annotation writes its range: an empty record is none.
        if (bytes.isEmpty())
            continue;
        if (!lmParseMessage(bytes, records.add_annotations(), lmAnnotationRecursionLimit))
            records.mutable_annotations()->RemoveLast();
    }

    LmAnnotations set;
    if (!set.deserialize(records)) {
        // Leave out the records whose ranges cannot be read, then try again;
        // a second failure is the bound on page index entries.
        LmAnnotationsMsg readable;
        for (const LmAnnotationMsg &record : records.annotations()) {
            LmAnnotation probe;
            if (probe.deserialize(record))
                *readable.add_annotations() = record;
        }
        if (readable.annotations_size() == records.annotations_size() || !set.deserialize(readable))
            return QList<LmAnnotation *>();
    }
    const QList<LmAnnotation *> list = set.annotations();
    for (int i = list.size() - 1; i >= 0; --i)
        set.removeAt(i);
    return list;
}

// ---------------------------------------------------------------------------
// LmAnnotModel

LmAnnotModel::LmAnnotModel(QObject *parent)
    : QAbstractItemModel(parent)
    , d(new LmAnnotModelPrivate(this))
{
}

LmAnnotModel::~LmAnnotModel()
{
    delete d;
}

void LmAnnotModel::setDocModel(LmDocModel *docModel)
{
    if (docModel == d->docModel)
        return;
    LmDocModel *old = d->docModel;
    if (old)
        disconnect(old, nullptr, this, nullptr);
    d->docModel = docModel;
    if (docModel) {
        connect(docModel, &QObject::destroyed, this, &LmAnnotModel::docModelDestroyed);
        connect(docModel, &LmDocModel::bookChanged, this, &LmAnnotModel::bookChanged);
    }
    LmBookInfo *book = docModel ? docModel->book() : nullptr;
    modelAnnotationsChanged(book ? book->annotations() : nullptr);
    if (old && old->parent() == this)
        delete old;
}

LmDocModel *LmAnnotModel::docModel() const
{
    return d->docModel;
}

void LmAnnotModel::setUndoStack(QUndoStack *undoStack)
{
    if (undoStack == d->undoStack)
        return;
    if (d->undoStack)
        disconnect(d->undoStack, &QObject::destroyed, this, &LmAnnotModel::undoStackDestroyed);
    d->undoStack = undoStack;
    if (undoStack)
        connect(undoStack, &QObject::destroyed, this, &LmAnnotModel::undoStackDestroyed);
}

QUndoStack *LmAnnotModel::undoStack() const
{
    return d->undoStack;
}

void LmAnnotModel::undoStackDestroyed(QObject *object)
{
    if (object == d->undoStack)
        d->undoStack = nullptr;
}

void LmAnnotModel::docModelDestroyed(QObject *object)
{
    if (object != d->docModel)
        return;
    d->docModel = nullptr;
    modelAnnotationsChanged(nullptr);
}

void LmAnnotModel::bookChanged(LmBookInfo *book)
{
    modelAnnotationsChanged(book ? book->annotations() : nullptr);
}

void LmAnnotModel::modelAnnotationsChanged(LmAnnotations *annotations)
{
    if (annotations == d->annotations)
        return;
    d->abandonDrag();
    beginResetModel();
    if (d->annotations)
        disconnect(d->annotations, nullptr, this, nullptr);
    d->annotations = annotations;
    if (annotations) {
        connect(annotations, &LmAnnotations::annotationsAboutToBeInserted, this,
                &LmAnnotModel::annotationsAboutToBeInserted, Qt::DirectConnection);
        connect(annotations, &LmAnnotations::annotationsInserted, this, &LmAnnotModel::annotationsInserted,
                Qt::DirectConnection);
        connect(annotations, &LmAnnotations::annotationsAboutToBeRemoved, this,
                &LmAnnotModel::annotationsAboutToBeRemoved, Qt::DirectConnection);
        connect(annotations, &LmAnnotations::annotationsRemoved, this, &LmAnnotModel::annotationsRemoved,
                Qt::DirectConnection);
        connect(annotations, &LmAnnotations::annotationsChanged, this, &LmAnnotModel::annotationsChanged,
                Qt::DirectConnection);
        connect(annotations, &QObject::destroyed, this, &LmAnnotModel::annotationsDestroyed);
    }
    endResetModel();
}

// The set has freed its annotations and its own fields by now (the last
// book reference may go inside ~LmDocModel): it is forgotten, never read
// or disconnected.
void LmAnnotModel::annotationsDestroyed(QObject *object)
{
    if (!d->annotations || object != static_cast<QObject *>(d->annotations))
        return;
    d->annotations = nullptr;
    d->abandonDrag();
    beginResetModel();
    endResetModel();
}

void LmAnnotModel::annotationsAboutToBeInserted(LmAnnotation *parent, int first, int last)
{
    beginInsertRows(index(parent, 0), first, last);
}

void LmAnnotModel::annotationsInserted(LmAnnotation *parent, int first, int last)
{
    if (d->pushingDrag && !d->dropAnnotation) {
        const QList<LmAnnotation *> list = parent ? parent->children() : d->annotations->annotations();
        d->dropAnnotation = list.value(first);
    }
    endInsertRows();
}

void LmAnnotModel::annotationsAboutToBeRemoved(LmAnnotation *parent, int first, int last)
{
    d->abandonDrag();
    beginRemoveRows(index(parent, 0), first, last);
}

void LmAnnotModel::annotationsRemoved(LmAnnotation *, int, int)
{
    endRemoveRows();
}

void LmAnnotModel::annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight)
{
    emit dataChanged(index(topLeft, 0), index(bottomRight, 0));
}

LmAnnotation *LmAnnotModel::annotation(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<LmAnnotation *>(index.internalPointer()) : nullptr;
}

QModelIndex LmAnnotModel::index(const LmAnnotation *annotation, int column) const
{
    if (!annotation || !d->annotations || column != 0 || annotation->annotations() != d->annotations)
        return QModelIndex();
    const int row = annotation->index();
    if (row < 0)
        return QModelIndex();
    return createIndex(row, column, const_cast<LmAnnotation *>(annotation));
}

bool LmAnnotModel::beginDrag(const QModelIndex &index)
{
    if (d->dragCommand)
        return false;
    d->dragCommand = new QUndoCommand;
    d->dragIndex = index.model() == this ? QPersistentModelIndex(index) : QPersistentModelIndex();
    d->dragged.clear();
    d->dragAbandoned = false;
    d->dropAnnotation = nullptr;
    return true;
}

LmAnnotation *LmAnnotModel::endDrag()
{
    QUndoCommand *command = d->dragCommand;
    if (!command)
        return nullptr;
    d->dragCommand = nullptr;
    d->dragged.clear();
    const bool abandoned = d->dragAbandoned;
    d->dragAbandoned = false;
    if (command->childCount() == 0 || abandoned || !d->undoStack) {
        delete command;
        return nullptr;
    }
    command->setText(tr("Move Annotation"));
    d->dropAnnotation = nullptr;
    d->pushingDrag = true;
    d->undoStack->push(command);
    d->pushingDrag = false;
    LmAnnotation *drop = d->dropAnnotation;
    d->dropAnnotation = nullptr;
    return drop;
}

QModelIndex LmAnnotModel::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    if (LmAnnotation *p = annotation(parent))
        return createIndex(row, column, p->children(row));
    return createIndex(row, column, d->annotations->annotations().at(row));
}

QModelIndex LmAnnotModel::parent(const QModelIndex &index) const
{
    LmAnnotation *a = annotation(index);
    LmAnnotation *p = a ? a->parent() : nullptr;
    if (!p)
        return QModelIndex();
    return createIndex(p->index(), 0, p);
}

int LmAnnotModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0)
        return 0;
    if (LmAnnotation *p = annotation(parent))
        return p->children().size();
    return d->annotations ? d->annotations->annotations().size() : 0;
}

int LmAnnotModel::columnCount(const QModelIndex &) const
{
    return 1;
}

QVariant LmAnnotModel::data(const QModelIndex &index, int role) const
{
    LmAnnotation *a = annotation(index);
    if (!a || (role != Qt::DisplayRole && role != Qt::EditRole && role != Qt::ToolTipRole))
        return QVariant();
    const QString name = a->name();
    return name.isEmpty() ? tr("unnamed") : name;
}

bool LmAnnotModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    LmAnnotation *a = annotation(index);
    if (role != Qt::EditRole || !a || !d->canEdit())
        return false;
    if (data(index, Qt::EditRole) == value)
        return true;
    const QString name = value.toString();
    if (!LmSvcUtil::checkAnnotationName(name))
        return false;
    d->apply(new LmRenameAnnotationCommand(d->docModel, a, name, d->dragCommand));
    return true;
}

QVariant LmAnnotModel::headerData(int, Qt::Orientation, int) const
{
    return QVariant();
}

QStringList LmAnnotModel::mimeTypes() const
{
    return QStringList(AnnotationListMimeType);
}

QMimeData *LmAnnotModel::mimeData(const QModelIndexList &indexes) const
{
    QList<LmAnnotation *> list;
    for (const QModelIndex &index : indexes) {
        if (LmAnnotation *a = annotation(index))
            list.append(a);
    }
    if (list.isEmpty())
        return nullptr;
    if (d->dragCommand && !d->dragAbandoned)
        d->dragged = list;
    QMimeData *mime = new QMimeData;
    mime->setData(AnnotationListMimeType, LmAnnotModelPrivate::encodeAnnotationList(list));
    return mime;
}

bool LmAnnotModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int,
                                const QModelIndex &parent)
{
    if (!data || (action != Qt::CopyAction && action != Qt::MoveAction))
        return false;
    if (!d->canEdit() || (parent.isValid() && parent.model() != this))
        return false;
    const int count = rowCount(parent);
    if (row < 0 || row > count)
        row = count;
    LmAnnotation *target = annotation(parent);
    if (d->dragCommand) {
        // Where the annotation already is, or inside what is being dragged.
        if (d->dragIndex.isValid() && parent == d->dragIndex.parent()
            && (row == d->dragIndex.row() || row == d->dragIndex.row() + 1))
            return false;
        if (d->dropsIntoDragged(target))
            return false;
    }
    if (!data->hasFormat(AnnotationListMimeType))
        return false;
    QByteArray bytes = data->data(AnnotationListMimeType);
    QDataStream stream(&bytes, QIODevice::ReadOnly);
    const QList<LmAnnotation *> list = LmAnnotModelPrivate::decodeAnnotationList(stream);
    if (list.isEmpty())
        return false;
    // The set would refuse a copy nested too deep here; a move would then
    // remove the dragged annotation and add nothing.
    const int above = levelsAbove(target);
    for (const LmAnnotation *a : list) {
        if (above + levelsBelow(a) > LmAnnotation::MaxDepth) {
            qWarning() << "annotation tree too deep:" << above + levelsBelow(a);
            qDeleteAll(list);
            return false;
        }
    }
    for (LmAnnotation *a : list)
        d->apply(new LmAddAnnotationCommand(d->docModel, target, row++, a, d->dragCommand));
    return true;
}

Qt::DropActions LmAnnotModel::supportedDropActions() const
{
    return Qt::CopyAction | Qt::MoveAction;
}

bool LmAnnotModel::removeRows(int row, int count, const QModelIndex &parent)
{
    if (!d->canEdit() || count < 1 || row < 0 || qint64(row) + count > rowCount(parent))
        return false;
    if (parent.isValid() && parent.model() != this)
        return false;
    LmAnnotation *p = annotation(parent);
    // Copied first: each command applied at once changes the rows.
    const QList<LmAnnotation *> list = p ? p->children() : d->annotations->annotations();
    for (int i = 0; i < count; ++i)
        d->apply(new LmDelAnnotationCommand(d->docModel, list.at(row + i), d->dragCommand));
    return true;
}

Qt::ItemFlags LmAnnotModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled
           | Qt::ItemIsEnabled;
}
