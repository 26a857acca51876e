#ifndef LMBOOKINFO_H
#define LMBOOKINFO_H

#include "lmcore_global.h"
#include "lmobject.h"
#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

class QDataStream;
class LmAnnotation;
class LmAnnotations;
class LmBookInfoMsg;

// One book of the library. Field setters mark their bit in a pending mask;
// confirmModified() moves the pending bits into the dirty mask and
// announces them once with modified(). A change of the annotation set is
// committed at once as bit 0x10.
//
// Bits: bookshelfUuid 0x1, creator 0x2, documentHashid 0x4, coverHashid 0x8,
// annotations 0x10, title 0x20, description 0x40, format 0x80,
// publisher 0x100, published 0x200, authors 0x400, active 0x800,
// updateSequenceNum 0x1000, created 0x2000, updated 0x4000, deleted 0x8000.
class LMCORE_EXPORT LmBookInfo : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    explicit LmBookInfo(const QString &uuid, QObject *parent = nullptr);
    LmBookInfo(const QString &uuid, const QString &bookshelfUuid, const QString &creator,
               const QString &documentHashid, const QString &coverHashid,
               const QByteArray &annotationData, const QString &title,
               const QString &description, const QString &format, const QString &publisher,
               const QDateTime &published, const QStringList &authors, int updateSequenceNum,
               bool active, const QDateTime &created, const QDateTime &updated,
               const QDateTime &deleted, int dirty, QObject *parent = nullptr);
    ~LmBookInfo() override;

    QString uuid() const { return m_uuid; }
    QString bookshelfUuid() const { return m_bookshelfUuid; }
    QString creator() const { return m_creator; }
    QString documentHashid() const { return m_documentHashid; }
    // The key under which covers and cover indexes file the book.
    QString coverFileid() const { return m_documentHashid; }
    QString coverHashid() const { return m_coverHashid; }
    LmAnnotations *annotations() const { return m_annotations; }
    QString title() const { return m_title; }
    QString description() const { return m_description; }
    QString format() const { return m_format; }
    QString publisher() const { return m_publisher; }
    QDateTime published() const { return m_published; }
    QStringList authors() const { return m_authors; }
    int updateSequenceNum() const { return m_updateSequenceNum; }
    bool active() const { return m_active; }
    QDateTime created() const { return m_created; }
    QDateTime updated() const { return m_updated; }
    QDateTime deleted() const { return m_deleted; }
    int dirty() const { return m_dirty; }

    void setUuid(const QString &uuid)
    {
        const QString old = m_uuid;
        m_uuid = uuid;
        emit uuidChanged(old, m_uuid);
    }
    void setBookshelfUuid(const QString &uuid) { m_bookshelfUuid = uuid; m_modified |= 0x1; }
    void setCreator(const QString &creator) { m_creator = creator; m_modified |= 0x2; }
    void setDocumentHashid(const QString &hashid)
    {
        const QString old = m_documentHashid;
        m_documentHashid = hashid;
        emit documentChanged(old, m_documentHashid);
        m_modified |= 0x4;
    }
    void setCoverHashid(const QString &hashid)
    {
        const QString old = m_coverHashid;
        m_coverHashid = hashid;
        emit coverChanged(old, m_coverHashid);
        m_modified |= 0x8;
    }
    bool setAnnotationData(const QByteArray &data);
    void setTitle(const QString &title) { m_title = title; m_modified |= 0x20; }
    void setDescription(const QString &description) { m_description = description; m_modified |= 0x40; }
    void setFormat(const QString &format) { m_format = format; m_modified |= 0x80; }
    void setPublisher(const QString &publisher) { m_publisher = publisher; m_modified |= 0x100; }
    void setPublished(const QDateTime &published) { m_published = published; m_modified |= 0x200; }
    void setAuthors(const QStringList &authors) { m_authors = authors; m_modified |= 0x400; }
    void setActive(bool active) { m_active = active; m_modified |= 0x800; }
    void setUpdateSequenceNum(int usn) { m_updateSequenceNum = usn; m_modified |= 0x1000; }
    void setCreated(const QDateTime &created) { m_created = created; m_modified |= 0x2000; }
    void setUpdated(const QDateTime &updated) { m_updated = updated; m_modified |= 0x4000; }
    void setDeleted(const QDateTime &deleted) { m_deleted = deleted; m_modified |= 0x8000; }

    void setModified(int bits) { m_modified |= bits; }
    void confirmModified();
    void setDirty(int dirty) { m_dirty = dirty; }

    // The annotation set as a serialised LmAnnotationsMsg. When the stored
    // data could not be read, these are the stored bytes, unchanged.
    QByteArray annotationData() const;

    void serialize(LmBookInfoMsg &msg) const;
    bool deserialize(const LmBookInfoMsg &msg);

signals:
    void uuidChanged(const QString &oldUuid, const QString &newUuid);
    void coverChanged(const QString &oldHashid, const QString &newHashid);
    void documentChanged(const QString &oldHashid, const QString &newHashid);
    void modified(int fields);

private slots:
    void annotationsInserted(LmAnnotation *parent, int first, int last);
    void annotationsRemoved(LmAnnotation *parent, int first, int last);
    void annotationsChanged(LmAnnotation *topLeft, LmAnnotation *bottomRight);

private:
    Q_DISABLE_COPY(LmBookInfo)
    void createAnnotations(const QByteArray *data);
    void commitAnnotations();

    QString m_uuid;
    QString m_bookshelfUuid;
    QString m_creator;
    QString m_documentHashid;
    QString m_coverHashid;
    LmAnnotations *m_annotations;
    QString m_title;
    QString m_description;
    QString m_format;
    QString m_publisher;
    QDateTime m_published;
    QStringList m_authors;
    int m_updateSequenceNum;
    bool m_active;
    QDateTime m_created;
    QDateTime m_updated;
    QDateTime m_deleted;
    int m_modified;
    int m_dirty;
    // Stored annotation data that could not be read; kept (and given back
    // by annotationData()) so that no edit overwrites it.
    QByteArray m_unreadAnnotationData;
};

LMCORE_EXPORT QDataStream &operator<<(QDataStream &stream, const LmBookInfo &book);
LMCORE_EXPORT QDataStream &operator>>(QDataStream &stream, LmBookInfo &book);

#endif // LMBOOKINFO_H
