/*
 * Declares a shelf of books and the ordered list of shelves of one user, both reference-counted
 * objects. A shelf keeps its books in order, files each listing by cover key and relays its books'
 * changes; the shelf list keeps shelves in order, finds them by uuid and relays each shelf's
 * changes with the shelf. Changes of either list are announced by an about-to signal and a done
 * signal with the first and last rows. Books arrive through setBooks(), which a handler of
 * loadBooks() is expected to call before returning.
 */
#ifndef LMBOOKSHELF_H
#define LMBOOKSHELF_H

#include "lmcore_global.h"
#include "lmobject.h"
#include <QtCore/QDateTime>
#include <QtCore/QExplicitlySharedDataPointer>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>

class LmBookInfo;
class LmBookshelves;

// A named, ordered collection of books. Holds a reference on each book and
// files them by cover key (the document hashid). Field setters mark their
// bit in a pending mask as books do: name 0x1, creator 0x2,
// updateSequenceNum 0x4, flags 0x8, created 0x10, updated 0x20.
class LMCORE_EXPORT LmBookshelf : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    // Starts with no books loaded, so ensureBooksLoaded() will emit loadBooks().
    explicit LmBookshelf(const QString &uuid, QObject *parent = nullptr);
    LmBookshelf(const QString &uuid, const QString &name, const QString &creator,
                int updateSequenceNum, int flags, const QDateTime &created,
                const QDateTime &updated, int dirty, bool booksLoaded, QObject *parent = nullptr);
    ~LmBookshelf() override;

    QString uuid() const { return m_uuid; }
    QString name() const { return m_name; }
    QString creator() const { return m_creator; }
    QDateTime created() const { return m_created; }
    QDateTime updated() const { return m_updated; }
    int updateSequenceNum() const { return m_updateSequenceNum; }
    int flags() const { return m_flags; }
    // Bit 0x1 of the flags marks the default shelf.
    bool defaultBookshelf() const { return m_flags & 1; }
    int dirty() const { return m_dirty; }
    // Set while the shelf is listed by an LmBookshelves, null once it is no longer listed there.
    LmBookshelves *bookshelves() const { return m_bookshelves; }
    bool booksLoaded() const { return m_booksLoaded; }
    // A book may appear more than once.
    QList<LmBookInfo *> books() const { return m_books; }
    // Valid for 0 to books().size() - 1 only.
    LmBookInfo *at(int index) const { return m_books.at(index); }
    // The first listing; -1 when absent.
    int indexOf(LmBookInfo *book) const { return m_books.indexOf(book); }
    // One entry per listing; an empty list for a key no book has.
    QList<LmBookInfo *> booksOfCover(const QString &key) const { return m_covers.value(key); }

    // No pending bit: the shelf list refiles its uuid lookup on uuidChanged().
    void setUuid(const QString &uuid)
    {
        const QString old = m_uuid;
        m_uuid = uuid;
        emit uuidChanged(old, m_uuid);
    }
    void setName(const QString &name) { m_name = name; m_modified |= 0x1; }
    void setCreator(const QString &creator) { m_creator = creator; m_modified |= 0x2; }
    void setUpdateSequenceNum(int usn) { m_updateSequenceNum = usn; m_modified |= 0x4; }
    void setFlags(int flags) { m_flags = flags; m_modified |= 0x8; }
    void setCreated(const QDateTime &created) { m_created = created; m_modified |= 0x10; }
    void setUpdated(const QDateTime &updated) { m_updated = updated; m_modified |= 0x20; }

    // Adds bits to the pending mask; they reach dirty at confirmModified().
    void setModified(int bits) { m_modified |= bits; }
    void confirmModified();
    // Replaces the whole dirty mask; setDirty(0) clears it.
    void setDirty(int dirty) { m_dirty = dirty; }

    // A null book is ignored and sends no signals.
    void insert(int row, LmBookInfo *book);
    void prepend(LmBookInfo *book) { insert(0, book); }
    void append(LmBookInfo *book) { insert(m_books.size(), book); }
    void removeAt(int row);
    // Both need a shelf with books.
    void removeFirst() { removeAt(0); }
    void removeLast() { removeAt(m_books.size() - 1); }
    bool removeOne(LmBookInfo *book);
    // Replaces every book and marks the books as loaded, even for an empty list.
    void setBooks(const QList<QExplicitlySharedDataPointer<LmBookInfo> > &books);
    void ensureBooksLoaded();

signals:
    // Sent by ensureBooksLoaded() while the books are not yet loaded.
    void loadBooks();
    void uuidChanged(const QString &oldUuid, const QString &newUuid);
    void modified(int fields);
    // A listed book's modified(int), relayed with the book.
    void bookModified(LmBookInfo *book, int fields);
    void booksAboutToBeInserted(int first, int last);
    void booksInserted(int first, int last);
    void booksAboutToBeRemoved(int first, int last);
    void booksRemoved(int first, int last);

private slots:
    // Relays a book's modified(int) as the two-argument signal of the same name.
    void bookModified(int fields);
    void bookDocumentChanged(const QString &oldHashid, const QString &newHashid);

private:
    Q_DISABLE_COPY(LmBookshelf)
    friend class LmBookshelves;

    void addBook(int row, LmBookInfo *book);
    void dropBook(LmBookInfo *book);
    bool unfileCover(LmBookInfo *book, const QString &key);

    QString m_uuid;
    QString m_name;
    QString m_creator;
    QDateTime m_created;
    QDateTime m_updated;
    QList<LmBookInfo *> m_books;
    // Cover key to the books listed under it, one entry per listing; no key maps to an empty list.
    QMap<QString, QList<LmBookInfo *> > m_covers;
    LmBookshelves *m_bookshelves;
    int m_updateSequenceNum;
    int m_flags;
    int m_modified;
    int m_dirty;
    // False until setBooks() runs, unless the constructor was told otherwise.
    bool m_booksLoaded;
};

// The ordered shelves of one user with a lookup by uuid. Holds a reference
// on each shelf.
class LMCORE_EXPORT LmBookshelves : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmBookshelves(QObject *parent = nullptr);
    // Lets go of every shelf without signals.
    ~LmBookshelves() override;

    QList<LmBookshelf *> shelves() const { return m_shelves; }
    // Null for an unknown uuid; when two shelves share one, the one filed last.
    LmBookshelf *find(const QString &uuid) const { return m_uuids.value(uuid); }
    // Exact, case-sensitive comparison against every shelf's name.
    bool hasBookshelfName(const QString &name) const;

    void insert(int row, LmBookshelf *shelf);
    void append(LmBookshelf *shelf) { insert(m_shelves.size(), shelf); }
    void removeAt(int row);
    bool removeOne(LmBookshelf *shelf);
    // Sends one removal range for all shelves; nothing when already empty.
    void clear();
    // Clears first, then sends one insertion range for the new shelves.
    void setShelves(const QList<QExplicitlySharedDataPointer<LmBookshelf> > &shelves);

signals:
    void bookshelfModified(LmBookshelf *shelf, int fields);
    void bookshelvesAboutToBeInserted(int first, int last);
    void bookshelvesInserted(int first, int last);
    void bookshelvesAboutToBeRemoved(int first, int last);
    void bookshelvesRemoved(int first, int last);

private slots:
    void shelfModified(int fields);
    void shelfUuidChanged(const QString &oldUuid, const QString &newUuid);

private:
    Q_DISABLE_COPY(LmBookshelves)
    void addShelf(int row, LmBookshelf *shelf);
    void detachShelf(LmBookshelf *shelf);

    QList<LmBookshelf *> m_shelves;
    // Uuid to shelf, one entry per uuid, kept in step by addShelf(), detachShelf() and
    // shelfUuidChanged().
    QMap<QString, LmBookshelf *> m_uuids;
    // Set only by the destructor, to silence clear().
    bool m_destroying;
};

#endif // LMBOOKSHELF_H
