/*
 * Builds a book's annotation set from stored bytes and forwards the set's insert, remove and
 * change signals so that each set edit is committed at once as bit 0x10. Field setters only mark
 * pending bits; confirmModified() moves them into the dirty mask and emits modified() once. When
 * the stored bytes cannot be read, they are kept and handed back unchanged by annotationData(),
 * and commits of set edits are refused until readable data replaces them.
 */
#include "lmbookinfo.h"
#include "lmannotation.h"
#include "lmdocmessage.pb.h"
#include "lmdocmsgio_p.h"
#include <QtCore/QDataStream>
#include <QtCore/QDebug>

LmBookInfo::LmBookInfo(const QString &uuid, QObject *parent)
    : QObject(parent)
    , m_uuid(uuid)
    , m_annotations(nullptr)
    , m_updateSequenceNum(0)
    , m_active(false)
    , m_modified(0)
    , m_dirty(0)
{
    // No data: the book starts with an empty set.
    createAnnotations(nullptr);
}

LmBookInfo::LmBookInfo(const QString &uuid, const QString &bookshelfUuid, const QString &creator,
                       const QString &documentHashid, const QString &coverHashid,
                       const QByteArray &annotationData, const QString &title,
                       const QString &description, const QString &format,
                       const QString &publisher, const QDateTime &published,
                       const QStringList &authors, int updateSequenceNum, bool active,
                       const QDateTime &created, const QDateTime &updated,
                       const QDateTime &deleted, int dirty, QObject *parent)
    : QObject(parent)
    , m_uuid(uuid)
    , m_bookshelfUuid(bookshelfUuid)
    , m_creator(creator)
    , m_documentHashid(documentHashid)
    , m_coverHashid(coverHashid)
    , m_annotations(nullptr)
    , m_title(title)
    , m_description(description)
    , m_format(format)
    , m_publisher(publisher)
    , m_published(published)
    , m_authors(authors)
    , m_updateSequenceNum(updateSequenceNum)
    , m_active(active)
    , m_created(created)
    , m_updated(updated)
    , m_deleted(deleted)
    , m_modified(0)
    , m_dirty(dirty)
{
    createAnnotations(&annotationData);
}

LmBookInfo::~LmBookInfo()
{
    // The set is reference-counted and may be held elsewhere, so this book stops receiving its
    // signals before giving back its own reference.
    disconnect(m_annotations, nullptr, this, nullptr);
    m_annotations->release();
}

// Fills the set before connecting to it, so building a book emits nothing.
void LmBookInfo::createAnnotations(const QByteArray *data)
{
    m_annotations = new LmAnnotations;
    // This book's reference, given back in the destructor.
    m_annotations->ref.ref();
    if (data && !data->isEmpty()) {
        LmAnnotationsMsg msg;
        // A parse failure and a refused message are treated alike; a refused message leaves the
        // new set empty.
        if (!lmParseMessage(*data, &msg, lmAnnotationRecursionLimit)
            || !m_annotations->deserialize(msg)) {
            qWarning() << "unreadable annotation data:" << m_uuid;
            // Keeping the bytes makes annotationData() return them and makes commitAnnotations()
            // refuse every edit.
            m_unreadAnnotationData = *data;
        }
    }
    // Only the signals sent after a change are followed; the about-to signals are not.
    connect(m_annotations, &LmAnnotations::annotationsInserted, this, &LmBookInfo::annotationsInserted);
    connect(m_annotations, &LmAnnotations::annotationsRemoved, this, &LmBookInfo::annotationsRemoved);
    connect(m_annotations, &LmAnnotations::annotationsChanged, this, &LmBookInfo::annotationsChanged);
}

void LmBookInfo::confirmModified()
{
    if (!m_modified)
        return;
    // Example: setTitle() then setAuthors() leave 0x420 pending; the dirty mask gains 0x420 and
    // modified(0x420) is sent once.
    const int fields = m_modified;
    m_dirty |= fields;
    // Cleared before the emit, so a slot that calls confirmModified() again finds nothing pending
    // and sends no second signal.
    m_modified = 0;
    emit modified(fields);
}

QByteArray LmBookInfo::annotationData() const
{
    // Returning the kept bytes stops a save from replacing the stored annotations with the empty
    // set.
    if (!m_unreadAnnotationData.isEmpty())
        return m_unreadAnnotationData;
    LmAnnotationsMsg msg;
    m_annotations->serialize(msg);
    QByteArray bytes;
    lmSerializeMessage(msg, &bytes);
    return bytes;
}

bool LmBookInfo::setAnnotationData(const QByteArray &data)
{
    LmAnnotationsMsg msg;
    // Unparsable data changes nothing, including any kept unread bytes.
    if (!lmParseMessage(data, &msg, lmAnnotationRecursionLimit))
        return false;
    // Readable data replaces unreadable stored data; the set's signals then
    // commit the change as usual.
    const QByteArray unread = m_unreadAnnotationData;
    m_unreadAnnotationData.clear();
    if (!m_annotations->deserialize(msg)) {
        // The set refused the message and stayed as it was, so the stored bytes must stay
        // protected too.
        m_unreadAnnotationData = unread;
        return false;
    }
    // Marked as pending only; it reaches the dirty mask at the next confirmModified().
    m_modified |= 0x10;
    return true;
}

// While the stored data is unreadable, edits of the set are not committed:
// writing the set would overwrite the stored annotations.
void LmBookInfo::commitAnnotations()
{
    if (!m_unreadAnnotationData.isEmpty()) {
        qWarning() << "annotation data unreadable, change not stored:" << m_uuid;
        return;
    }
    // Confirming here also sends any other pending bits: with a title set beforehand, an insert
    // sends modified(0x30).
    m_modified |= 0x10;
    confirmModified();
}

// Each of the three set signals commits the same way; their arguments are not used.
void LmBookInfo::annotationsInserted(LmAnnotation *, int, int)
{
    commitAnnotations();
}

void LmBookInfo::annotationsRemoved(LmAnnotation *, int, int)
{
    commitAnnotations();
}

void LmBookInfo::annotationsChanged(LmAnnotation *, LmAnnotation *)
{
    commitAnnotations();
}

void LmBookInfo::serialize(LmBookInfoMsg &) const
{
}

bool LmBookInfo::deserialize(const LmBookInfoMsg &)
{
    return false;
}

QDataStream &operator<<(QDataStream &stream, const LmBookInfo &book)
{
    return lmWriteAsMessage<LmBookInfoMsg>(stream, book);
}

QDataStream &operator>>(QDataStream &stream, LmBookInfo &book)
{
    return lmReadAsMessage<LmBookInfoMsg>(stream, book);
}
