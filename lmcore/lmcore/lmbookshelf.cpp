/*
 * Keeps a shelf's book list and its cover index in step, and a list of shelves with its uuid
 * index. Every listing takes one reference and, for books, one cover-index entry, so a book or
 * shelf listed twice is held twice; addBook/dropBook and addShelf/detachShelf undo each other,
 * with the about-to and done signals bracketing each change. Books' modified and document-change
 * signals reach their shelf, which relays the first with the book and refiles the cover index on
 * the second; shelves' modified and uuid changes reach the shelf list the same way.
 */
#include "lmbookshelf.h"
#include "lmbookinfo.h"
#include <QtCore/QDebug>

// ---------------------------------------------------------------------------
// LmBookshelf

LmBookshelf::LmBookshelf(const QString &uuid, QObject *parent)
    : QObject(parent)
    , m_uuid(uuid)
    , m_bookshelves(nullptr)
    , m_updateSequenceNum(0)
    , m_flags(0)
    , m_modified(0)
    , m_dirty(0)
    , m_booksLoaded(false)
{
}

// Passing booksLoaded false makes the first ensureBooksLoaded() ask for the books; the pending
// mask starts empty whatever dirty is.
LmBookshelf::LmBookshelf(const QString &uuid, const QString &name, const QString &creator,
                         int updateSequenceNum, int flags, const QDateTime &created,
                         const QDateTime &updated, int dirty, bool booksLoaded, QObject *parent)
    : QObject(parent)
    , m_uuid(uuid)
    , m_name(name)
    , m_creator(creator)
    , m_created(created)
    , m_updated(updated)
    , m_bookshelves(nullptr)
    , m_updateSequenceNum(updateSequenceNum)
    , m_flags(flags)
    , m_modified(0)
    , m_dirty(dirty)
    , m_booksLoaded(booksLoaded)
{
}

LmBookshelf::~LmBookshelf()
{
    // Both containers are emptied before any release; the loop over the copy gives back one
    // reference per listing, so a book listed twice is released twice.
    const QList<LmBookInfo *> books = m_books;
    m_books.clear();
    m_covers.clear();
    for (LmBookInfo *book : books) {
        disconnect(book, nullptr, this, nullptr);
        book->release();
    }
}

void LmBookshelf::confirmModified()
{
    if (!m_modified)
        return;
    const int fields = m_modified;
    m_dirty |= fields;
    m_modified = 0;
    emit modified(fields);
}

// Takes a reference, files the book under its cover key and follows its
// changes. A book listed twice is followed once.
void LmBookshelf::addBook(int row, LmBookInfo *book)
{
    // One reference per listing, matching the one release in dropBook().
    book->ref.ref();
    m_books.insert(row, book);
    // The SIGNAL/SLOT form is used because bookModified names both a signal and a slot of this
    // class, which would make a member pointer ambiguous.
    connect(book, SIGNAL(modified(int)), this, SLOT(bookModified(int)), Qt::UniqueConnection);
    connect(book, &LmBookInfo::documentChanged, this, &LmBookshelf::bookDocumentChanged,
            Qt::UniqueConnection);
    // One index entry per listing: a book listed twice appears twice under its key.
    m_covers[book->coverFileid()].append(book);
}

// The book has been taken out of the list: unfile it, stop following it
// when it is no longer listed, and give back the reference.
void LmBookshelf::dropBook(LmBookInfo *book)
{
    unfileCover(book, book->coverFileid());
    // The caller has already taken this listing out of m_books, so a book still listed elsewhere
    // keeps its connections.
    if (!m_books.contains(book))
        disconnect(book, nullptr, this, nullptr);
    book->release();
}

// Removes one occurrence of the book from the cover index: under the key,
// or wherever it is when the key does not list it, so that the index never
// keeps a book that the shelf has let go. False when it is not filed at all.
bool LmBookshelf::unfileCover(LmBookInfo *book, const QString &key)
{
    // Example: a book filed under "a" whose key is now "b" is not found under "b", so the scan
    // finds it under "a" and removes that entry.
    auto it = m_covers.find(key);
    if (it == m_covers.end() || !it->contains(book)) {
        for (it = m_covers.begin(); it != m_covers.end(); ++it) {
            if (it->contains(book))
                break;
        }
        if (it == m_covers.end())
            return false;
    }
    it->removeOne(book);
    // Empty keys are erased so the index holds no empty lists.
    if (it->isEmpty())
        m_covers.erase(it);
    return true;
}

void LmBookshelf::insert(int row, LmBookInfo *book)
{
    if (!book)
        return;
    emit booksAboutToBeInserted(row, row);
    addBook(row, book);
    emit booksInserted(row, row);
}

void LmBookshelf::removeAt(int row)
{
    // An out-of-range row warns and sends no signals.
    if (row < 0 || row >= m_books.size()) {
        qWarning("invalid book row: %d", row);
        return;
    }
    emit booksAboutToBeRemoved(row, row);
    // Taken out before dropBook() so that its contains() check only sees the other listings.
    LmBookInfo *book = m_books.takeAt(row);
    dropBook(book);
    emit booksRemoved(row, row);
}

bool LmBookshelf::removeOne(LmBookInfo *book)
{
    // Only the first listing of a book is removed.
    const int row = m_books.indexOf(book);
    if (row < 0)
        return false;
    removeAt(row);
    return true;
}

// Example: three books replaced by two send booksAboutToBeRemoved(0, 2), booksRemoved(0, 2),
// booksAboutToBeInserted(0, 1), booksInserted(0, 1); an empty side sends nothing.
void LmBookshelf::setBooks(const QList<QExplicitlySharedDataPointer<LmBookInfo> > &books)
{
    const int n = m_books.size();
    if (n > 0) {
        emit booksAboutToBeRemoved(0, n - 1);
        const QList<LmBookInfo *> old = m_books;
        // With the list empty, dropBook() disconnects every old book; one that is also in the new
        // list is connected again by addBook().
        m_books.clear();
        for (LmBookInfo *book : old)
            dropBook(book);
        m_covers.clear();
        emit booksRemoved(0, n - 1);
    }
    const int m = books.size();
    if (m > 0) {
        emit booksAboutToBeInserted(0, m - 1);
        for (const QExplicitlySharedDataPointer<LmBookInfo> &book : books)
            addBook(m_books.size(), book.data());
        emit booksInserted(0, m - 1);
    }
    // Set even for an empty list, so ensureBooksLoaded() does not ask again.
    m_booksLoaded = true;
}

void LmBookshelf::ensureBooksLoaded()
{
    if (m_booksLoaded)
        return;
    emit loadBooks();
    // Checked right after the emit: a handler must call setBooks() before returning, otherwise, or
    // with no handler at all, this warns.
    if (!m_booksLoaded)
        qWarning("LmBookshelf::ensureBooksLoaded error");
}

void LmBookshelf::bookModified(int fields)
{
    // sender() is null on a direct call, and then nothing is relayed.
    if (LmBookInfo *book = qobject_cast<LmBookInfo *>(sender()))
        emit bookModified(book, fields);
}

// The cover key is the document hashid: refile every listing of the book.
void LmBookshelf::bookDocumentChanged(const QString &oldHashid, const QString &newHashid)
{
    LmBookInfo *book = qobject_cast<LmBookInfo *>(sender());
    if (!book || oldHashid == newHashid)
        return;
    // One refile per listing, as addBook() filed one entry per listing; the loop stops early when
    // no entry is left anywhere.
    const int count = m_books.count(book);
    for (int i = 0; i < count; ++i) {
        if (!unfileCover(book, oldHashid))
            break;
        m_covers[newHashid].append(book);
    }
}

// ---------------------------------------------------------------------------
// LmBookshelves

LmBookshelves::LmBookshelves(QObject *parent)
    : QObject(parent)
    , m_destroying(false)
{
}

LmBookshelves::~LmBookshelves()
{
    // Makes clear() skip its signals.
    m_destroying = true;
    clear();
}

bool LmBookshelves::hasBookshelfName(const QString &name) const
{
    // First exact, case-sensitive match.
    for (const LmBookshelf *shelf : m_shelves) {
        if (shelf->name() == name)
            return true;
    }
    return false;
}

void LmBookshelves::addShelf(int row, LmBookshelf *shelf)
{
    shelf->ref.ref();
    shelf->m_bookshelves = this;
    m_shelves.insert(row, shelf);
    // A second shelf with the same uuid replaces the first in the lookup.
    m_uuids.insert(shelf->uuid(), shelf);
    connect(shelf, &LmBookshelf::modified, this, &LmBookshelves::shelfModified,
            Qt::UniqueConnection);
    connect(shelf, &LmBookshelf::uuidChanged, this, &LmBookshelves::shelfUuidChanged,
            Qt::UniqueConnection);
}

// The shelf has been taken out of the list: forget it unless it is still
// listed elsewhere in the list, then give back the reference.
void LmBookshelves::detachShelf(LmBookshelf *shelf)
{
    // A shelf still listed keeps its back pointer, connections and uuid entry.
    if (!m_shelves.contains(shelf)) {
        shelf->m_bookshelves = nullptr;
        disconnect(shelf, nullptr, this, nullptr);
        auto it = m_uuids.find(shelf->uuid());
        // The entry is erased only when it points at this shelf, so another shelf sharing the uuid
        // keeps its entry.
        if (it != m_uuids.end() && it.value() == shelf)
            m_uuids.erase(it);
    }
    shelf->release();
}

void LmBookshelves::insert(int row, LmBookshelf *shelf)
{
    if (!shelf)
        return;
    emit bookshelvesAboutToBeInserted(row, row);
    addShelf(row, shelf);
    emit bookshelvesInserted(row, row);
}

void LmBookshelves::removeAt(int row)
{
    if (row < 0 || row >= m_shelves.size()) {
        qWarning("invalid bookshelf row: %d", row);
        return;
    }
    emit bookshelvesAboutToBeRemoved(row, row);
    LmBookshelf *shelf = m_shelves.takeAt(row);
    detachShelf(shelf);
    emit bookshelvesRemoved(row, row);
}

bool LmBookshelves::removeOne(LmBookshelf *shelf)
{
    const int row = m_shelves.indexOf(shelf);
    if (row < 0)
        return false;
    removeAt(row);
    return true;
}

void LmBookshelves::clear()
{
    if (m_shelves.isEmpty())
        return;
    const int n = m_shelves.size();
    if (!m_destroying)
        emit bookshelvesAboutToBeRemoved(0, n - 1);
    // Emptied before detaching, so detachShelf() fully detaches each shelf.
    const QList<LmBookshelf *> shelves = m_shelves;
    m_shelves.clear();
    for (LmBookshelf *shelf : shelves)
        detachShelf(shelf);
    m_uuids.clear();
    if (!m_destroying)
        emit bookshelvesRemoved(0, n - 1);
}

void LmBookshelves::setShelves(const QList<QExplicitlySharedDataPointer<LmBookshelf> > &shelves)
{
    // Removal signals come from clear(); insertion is then sent as one range 0 to m - 1.
    clear();
    const int m = shelves.size();
    if (m == 0)
        return;
    emit bookshelvesAboutToBeInserted(0, m - 1);
    for (const QExplicitlySharedDataPointer<LmBookshelf> &shelf : shelves)
        addShelf(m_shelves.size(), shelf.data());
    emit bookshelvesInserted(0, m - 1);
}

// Relayed with the shelf; nothing is sent when called directly.
void LmBookshelves::shelfModified(int fields)
{
    if (LmBookshelf *shelf = qobject_cast<LmBookshelf *>(sender()))
        emit bookshelfModified(shelf, fields);
}

// Moves the shelf that sent the change from its old key to the new one.
void LmBookshelves::shelfUuidChanged(const QString &oldUuid, const QString &newUuid)
{
    LmBookshelf *shelf = qobject_cast<LmBookshelf *>(sender());
    auto it = m_uuids.find(oldUuid);
    // A shelf whose uuid entry points at another shelf stays out of the index.
    if (it == m_uuids.end() || it.value() != shelf)
        return;
    m_uuids.erase(it);
    // Replaces any shelf already filed under the new uuid.
    m_uuids.insert(newUuid, shelf);
}
