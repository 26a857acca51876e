#include "lmbookmanager.h"
#include "lmbookmanager_p.h"
#include "lmbooksync_p.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmcore/lmdocmodel.h>
#include <lmsvce/lmsvcutil.h>

#include <QDebug>
#include <QHash>
#include <QSet>
#include <QSqlError>
#include <QUndoStack>

#include <algorithm>

#include "Data_types.h"

using namespace orvane::ovix;
using namespace LmBookSync;

namespace {

QDateTime serviceTime(bool isSet, int64_t msecs)
{
    return isSet ? LmSvcUtil::datetimeFromMSecs(msecs) : QDateTime();
}

// The account passed to the merges stands as it will once the chunk is
// applied: an object of the chunk without a number of its own takes the
// chunk's, never 0 (which marks an object the service has not seen), and
// one without a time takes its other time or the chunk's.
int serviceNumber(bool isSet, int32_t usn, const LmBookManagerPrivate::Account& account)
{
    return isSet && usn > 0 ? usn : std::max(1, account.lastUpdateCount);
}

QDateTime definedTime(const QDateTime& time, const QDateTime& other,
                      const LmBookManagerPrivate::Account& account)
{
    return time.isValid() ? time : other.isValid() ? other : account.lastSyncTime;
}

} // namespace

int LmBookSync::shelfDifferences(const LmBookshelf* a, const LmBookshelf* b)
{
    int bits = 0;
    if (a->name() != b->name()) bits |= 0x1;
    if (a->creator() != b->creator()) bits |= 0x2;
    if (a->updateSequenceNum() != b->updateSequenceNum()) bits |= 0x4;
    if (a->flags() != b->flags()) bits |= 0x8;
    if (a->created() != b->created()) bits |= 0x10;
    if (a->updated() != b->updated()) bits |= 0x20;
    return bits;
}

int LmBookSync::bookDifferences(const LmBookInfo* a, const LmBookInfo* b)
{
    int bits = 0;
    if (a->bookshelfUuid() != b->bookshelfUuid()) bits |= 0x1;
    if (a->creator() != b->creator()) bits |= 0x2;
    if (a->documentHashid() != b->documentHashid()) bits |= 0x4;
    if (a->coverHashid() != b->coverHashid()) bits |= 0x8;
    if (a->annotationData() != b->annotationData()) bits |= 0x10;
    if (a->title() != b->title()) bits |= 0x20;
    if (a->description() != b->description()) bits |= 0x40;
    if (a->format() != b->format()) bits |= 0x80;
    if (a->publisher() != b->publisher()) bits |= 0x100;
    if (a->published() != b->published()) bits |= 0x200;
    if (a->authors() != b->authors()) bits |= 0x400;
    if (a->active() != b->active()) bits |= 0x800;
    if (a->updateSequenceNum() != b->updateSequenceNum()) bits |= 0x1000;
    if (a->created() != b->created()) bits |= 0x2000;
    if (a->updated() != b->updated()) bits |= 0x4000;
    if (a->deleted() != b->deleted()) bits |= 0x8000;
    return bits;
}

// ---------------------------------------------------------------------------
// Applying a chunk (GUI thread)

// Whether the book's row is one removed here and put back since, not yet
// sent (putBackOutlivesRemoval).
static bool putBack(LmBookManagerPrivate* d, const QString& uuid, const QString& user)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral("SELECT creator, usn, deleted FROM book WHERE uuid=:uuid;"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    const bool back = query.exec() && query.next()
                      && putBackOutlivesRemoval(!user.isEmpty() && query.value(0).toString() == user,
                                                query.value(1).toInt(), !query.isNull(2));
    query.finish();
    return back;
}

// A shelf removal the service has made needs not be sent from here.
static void shelfRemovalDone(LmBookManagerPrivate* d, const QString& uuid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral("DELETE FROM xbookshelf WHERE uuid=:uuid;"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    if (!query.exec())
        qWarning() << "delete from xbookshelf table error:" << query.lastError();
    query.finish();
}

bool LmBookManagerPrivate::processSyncExpungeBooks(const std::vector<std::string>& uuids, UuidSet* removed)
{
    bool ok = true;
    const QString user = currentUsername();
    for (const std::string& id : uuids) {
        removed->insert(id);
        const QString uuid = text(id);
        // A removal of it waiting here stays: it may be of the copy put
        // back since (sent first when that copy goes as new, or known by it
        // when the copy comes back from the service).
        if (putBack(this, uuid, user)) {
            qWarning() << "removed book put back:" << uuid;
            continue;
        }
        if (LmBookInfo* book = booksByUuid.value(uuid)) {
            if (expungeBook(book))
                ok = writeBookToDB(book, kExpungedBookFields, true) && ok;
            else
                qWarning() << "expunge book failed:" << uuid;
            continue;
        }
        // Only the account's row goes: a book kept locally under that uuid
        // stays with its notes.
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM book WHERE uuid=:uuid AND creator=:creator;"));
        query.bindValue(QStringLiteral(":uuid"), uuid);
        query.bindValue(QStringLiteral(":creator"), user);
        if (!query.exec()) {
            qWarning() << "delete from book error:" << query.lastError();
            ok = false;
        } else if (query.numRowsAffected() > 0 && cachedUserBookCount > 0) {
            --cachedUserBookCount;
        }
        query.finish();
    }
    return ok;
}

// The dirty mask of a row; 0 when there is none.
static int storedDirty(LmBookManagerPrivate* d, const char* sql, const QString& uuid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QLatin1String(sql));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    int dirty = 0;
    if (query.exec() && query.next())
        dirty = query.value(0).toInt();
    query.finish();
    return dirty;
}

// Books moved onto a shelf here and not sent yet: the service holds them
// elsewhere, so they stay in the account, leave the shelf and send that.
static bool movedHere(LmBookManagerPrivate* d, const QString& uuid, int usn, const QString& creator)
{
    return usn != 0 && creator == d->currentUsername()
           && (storedDirty(d, "SELECT dirty FROM book WHERE uuid=:uuid;", uuid) & 0x1);
}

void LmBookSync::deleteShelfOutsideAccount(LmBookManagerPrivate* d, const QString& uuid)
{
    QSqlQuery query = d->preparedQuery(QStringLiteral("DELETE FROM bookshelf WHERE uuid=:uuid AND creator IS NULL AND "
                                                      "NOT EXISTS (SELECT 1 FROM book WHERE bookshelf_uuid=:shelf);"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    query.bindValue(QStringLiteral(":shelf"), uuid);
    if (!query.exec())
        qWarning() << "delete from bookshelf error:" << query.lastError();
    query.finish();
}

bool LmBookManagerPrivate::processSyncExpungeShelves(const std::vector<std::string>& uuids, UuidSet* removed,
                                                     const UuidSet& carried)
{
    bool ok = true;
    const QString user = currentUsername();
    // A book of the account left on a removed shelf goes with it
    // (bookGoesWithShelf), at the service too: the device that removed the
    // shelf may not have seen it there (the two crossed). Unless a newer
    // version of it comes (in this chunk or later in the run: then that
    // version decides), its removal is sent once the run is through
    // (removalsLeftOnShelves). Books moved onto the shelf here and not sent
    // yet stay in the account, off the shelf, and send that.
    QStringList left;
    const auto goesWithShelf = [&](const QString& uuid, const QString& creator) {
        if (creator == user && !carried.count(uuid.toStdString()))
            left << uuid;
    };
    for (const std::string& id : uuids) {
        removed->insert(id);
        const QString uuid = text(id);
        QHash<LmBookInfo*, int> usns; // books moved onto it here: their numbers
        // The shelf's books are written before its row goes (they name it):
        // the listed ones as they are now, then the rows of books that are
        // not listed. Their edits not yet sent stay marked: a newer version
        // of the book may still bring it back (fieldsKeptHere).
        const auto settle = [&](LmBookInfo* book) {
            if (!usns.contains(book))
                return writeBookToDB(book, kExpungedBookFields, true, kSentBookFields & ~0x1);
            book->setCreator(user);
            book->setUpdateSequenceNum(usns.value(book));
            book->setDeleted(QDateTime());
            book->confirmModified();
            return writeBookToDB(book, 0x1003, false);
        };
        shelfRemovalDone(this, uuid);
        LmBookshelf* shelf = bookshelves ? bookshelves->find(uuid) : nullptr;
        const bool listed = shelf;
        if (shelf) {
            shelf->ensureBooksLoaded();
            BookList books;
            QHash<LmBookInfo*, QString> creators;
            for (LmBookInfo* book : shelf->books()) {
                books.append(QExplicitlySharedDataPointer<LmBookInfo>(book));
                creators.insert(book, book->creator());
                if (movedHere(this, book->uuid(), book->updateSequenceNum(), book->creator()))
                    usns.insert(book, book->updateSequenceNum());
            }
            QExplicitlySharedDataPointer<LmBookshelf> keep(shelf);
            if (!expungeBookshelf(shelf)) {
                qWarning() << "expunge bookshelf failed:" << uuid;
                continue;
            }
            for (const auto& book : qAsConst(books)) {
                ok = settle(book.data()) && ok;
                if (!usns.contains(book.data()))
                    goesWithShelf(book->uuid(), creators.value(book.data()));
            }
        }
        // Rows that name the shelf: books it does not list, and books a
        // chunk brought onto it before it came (it never came here).
        struct Row
        {
            QString uuid;
            QString documentHashid;
            int usn;
            QString creator;
        };
        QList<Row> rows;
        {
            std::lock_guard<std::mutex> lock(mutex);
            QSqlQuery query = preparedQuery(QStringLiteral(
                "SELECT uuid, document_hashid, usn, creator FROM book WHERE bookshelf_uuid=:shelf;"));
            query.bindValue(QStringLiteral(":shelf"), uuid);
            if (!query.exec()) {
                qWarning() << "query book table error:" << query.lastError();
                ok = false;
            }
            while (query.next()) {
                rows.append({ query.value(0).toString(), query.value(1).toString(), query.value(2).toInt(),
                              query.value(3).toString() });
            }
            query.finish();
        }
        for (const Row& row : qAsConst(rows)) {
            const bool wasMoved = movedHere(this, row.uuid, row.usn, row.creator);
            if (!wasMoved)
                goesWithShelf(row.uuid, row.creator);
            if (LmBookInfo* book = booksByUuid.value(row.uuid)) {
                if (wasMoved)
                    usns.insert(book, row.usn);
                book->setBookshelfUuid(QString());
                expungeBook(book);
                ok = settle(book) && ok;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex);
            QSqlQuery query = preparedQuery(wasMoved
                ? QStringLiteral("UPDATE book SET bookshelf_uuid=NULL, dirty=dirty|1 WHERE uuid=:uuid;")
                : QStringLiteral("UPDATE book SET bookshelf_uuid=NULL, creator=NULL, usn=0, dirty=dirty&:keep, "
                                 "deleted=:deleted, data_sign=:sign WHERE uuid=:uuid;"));
            if (!wasMoved) {
                query.bindValue(QStringLiteral(":keep"), kSentBookFields & ~0x1);
                query.bindValue(QStringLiteral(":sign"), bookDataSign(row.uuid, QString(), row.documentHashid));
                query.bindValue(QStringLiteral(":deleted"), QDateTime::currentDateTimeUtc());
            }
            query.bindValue(QStringLiteral(":uuid"), row.uuid);
            if (!query.exec()) {
                qWarning() << "expunge bookshelf error:" << query.lastError();
                ok = false;
            }
            query.finish();
        }
        if (!rows.isEmpty())
            cachedUserBookCount = -1;

        std::lock_guard<std::mutex> lock(mutex);
        for (const QString& book : qAsConst(left)) {
            QSqlQuery mark = preparedQuery(QStringLiteral(
                "UPDATE book SET dirty=dirty|:left WHERE uuid=:uuid AND creator IS NULL;"));
            mark.bindValue(QStringLiteral(":left"), kLeftOnRemovedShelf);
            mark.bindValue(QStringLiteral(":uuid"), book);
            if (!mark.exec()) {
                qWarning() << "expunge bookshelf error:" << mark.lastError();
                ok = false;
            }
            mark.finish();
        }
        left.clear();
        if (!listed) {
            // A stand-in row made for books that arrived before their shelf,
            // or the row a new shelf removed here kept, goes.
            deleteShelfOutsideAccount(this, uuid);
            continue;
        }
        QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM bookshelf WHERE uuid=:uuid;"));
        query.bindValue(QStringLiteral(":uuid"), uuid);
        if (!query.exec()) {
            qWarning() << "delete from bookshelf error:" << query.lastError();
            ok = false;
        }
        query.finish();
    }
    return ok;
}

bool LmBookManagerPrivate::removalsLeftOnShelves(const QString& creator)
{
    QStringList uuids;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(
            QStringLiteral("SELECT uuid FROM book WHERE creator IS NULL AND (dirty & :left) != 0;"));
        query.bindValue(QStringLiteral(":left"), kLeftOnRemovedShelf);
        if (!query.exec()) {
            qWarning() << "query book table error:" << query.lastError();
            query.finish();
            return false;
        }
        while (query.next())
            uuids << query.value(0).toString();
        query.finish();
    }
    bool ok = true;
    for (const QString& uuid : qAsConst(uuids)) {
        ok = insertExpunged("INSERT OR REPLACE INTO xbook (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);",
                            uuid, creator, "insert into xbook table error:")
             && ok;
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral("UPDATE book SET dirty=dirty&~:left WHERE uuid=:uuid;"));
        query.bindValue(QStringLiteral(":left"), kLeftOnRemovedShelf);
        query.bindValue(QStringLiteral(":uuid"), uuid);
        if (!query.exec()) {
            qWarning() << "writeBookToDB:" << query.lastError();
            ok = false;
        }
        query.finish();
    }
    return ok;
}

bool LmBookManagerPrivate::pendingRemovals(const char* table, const QString& creator, QSet<QString>* uuids)
{
    std::lock_guard<std::mutex> lock(mutex);
    QSqlQuery query = preparedQuery(
        QStringLiteral("SELECT uuid, creator, data_sign FROM %1 WHERE creator=:creator;").arg(QLatin1String(table)));
    query.bindValue(QStringLiteral(":creator"), creator);
    const bool ok = query.exec();
    if (ok) {
        for (const QString& uuid : loadExpungedFromQuery(query))
            uuids->insert(uuid);
    } else {
        qWarning("query %s table error: %s", table, qPrintable(query.lastError().text()));
    }
    query.finish();
    return ok;
}

bool LmBookSync::settleStatement(LmBookManagerPrivate* d, const QString& sql, const QVariantHash& values,
                                 const char* error, int* rows)
{
    QSqlQuery query = d->preparedQuery(sql);
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        if (sql.contains(it.key()))
            query.bindValue(it.key(), it.value());
    }
    const bool ok = query.exec();
    if (!ok)
        qWarning() << error << query.lastError();
    else if (rows)
        *rows = query.numRowsAffected();
    query.finish();
    return ok;
}

// Runs the statements of one change of uuids as a whole (mutex held),
// binding :olduuid, :newuuid and the values of more; false, with nothing
// changed, when one fails or when statement i changes no row while bit i
// of mustChange is set.
static bool rekeyRows(LmBookManagerPrivate* d, const QStringList& statements, const QString& oldUuid,
                      const QString& newUuid, QVariantHash more, int mustChange)
{
    const char* error = "change of uuid failed:";
    more.insert(QStringLiteral(":olduuid"), oldUuid);
    more.insert(QStringLiteral(":newuuid"), newUuid);
    QSqlQuery savepoint = d->newQuery();
    if (!savepoint.exec(QStringLiteral("SAVEPOINT uuid_change;"))) {
        qWarning() << error << savepoint.lastError();
        return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < statements.size(); ++i) {
        int rows = 0;
        ok = settleStatement(d, statements.at(i), more, error, &rows);
        if (ok && (mustChange & (1 << i)) && rows != 1) {
            qWarning() << error << oldUuid << newUuid;
            ok = false;
        }
    }
    if (!ok)
        savepoint.exec(QStringLiteral("ROLLBACK TO uuid_change;"));
    savepoint.exec(QStringLiteral("RELEASE uuid_change;"));
    return ok;
}

static bool sameTime(const QDateTime& a, const QDateTime& b)
{
    return LmSvcUtil::msecsFromDateTime(a) == LmSvcUtil::msecsFromDateTime(b);
}

// A creation whose answer was lost: the service stored the shelf, perhaps
// under a uuid of its own, and its copy comes back. A shelf of ours that
// the service never answered for (number 0) with the name and created time
// that were sent is that shelf, and so is the only one of that created
// time (renamed here since): its row (its books' rows with it) and the
// live objects take the service's uuid. Null when there is none.
static LmBookshelf* adoptCreatedShelf(LmBookManagerPrivate* d, const QString& creator, const QString& uuid,
                                      const QString& name, const QDateTime& created)
{
    if (!created.isValid())
        return nullptr;
    LmBookshelf* shelf = nullptr;
    int sameCreated = 0;
    for (LmBookshelf* s : d->bookshelves->shelves()) {
        if (s->updateSequenceNum() != 0 || s->creator() != creator || !sameTime(s->created(), created))
            continue;
        if (s->name() == name) {
            shelf = s;
            break;
        }
        if (++sameCreated == 1)
            shelf = s;
    }
    if (!shelf || (shelf->name() != name && sameCreated > 1))
        return nullptr;
    // The row under the new uuid is a stand-in (made here if none: books
    // may have named the shelf before it came) that takes the dirty bits;
    // the merge then writes the rest.
    const QString oldUuid = shelf->uuid();
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!rekeyRows(d,
                       { QStringLiteral("INSERT OR IGNORE INTO bookshelf (uuid, name, creator, usn, dirty, flags, "
                                        "data_sign) VALUES(:newuuid, NULL, NULL, 0, 0, 0, :standin);"),
                         QStringLiteral("UPDATE bookshelf SET dirty=(SELECT dirty FROM bookshelf WHERE uuid=:olduuid) "
                                        "WHERE uuid=:newuuid AND creator IS NULL;"),
                         QStringLiteral("UPDATE book SET bookshelf_uuid=:newuuid WHERE bookshelf_uuid=:olduuid;"),
                         QStringLiteral("DELETE FROM bookshelf WHERE uuid=:olduuid AND usn=0;") },
                       oldUuid, uuid,
                       { { QStringLiteral(":standin"), LmBookManagerPrivate::shelfDataSign(uuid, QString()) } },
                       0xa))
            return nullptr;
    }
    qWarning() << "created bookshelf found at the service:" << oldUuid << uuid;
    d->rekeyShelf(oldUuid, uuid);
    return shelf;
}

// The rows of the account that the service never answered for, read
// unless known for this run of chunks; rows removed here since count while
// their removal (one of removals) waits.
static bool readUnansweredBooks(LmBookManagerPrivate* d, const QString& creator, const QSet<QString>& removals)
{
    if (!d->unansweredOf.isNull() && d->unansweredOf == creator)
        return true;
    QList<LmBookManagerPrivate::UnansweredBook> books;
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral(
        "SELECT uuid, creator, document_hashid, created, data_sign FROM book WHERE usn=0 AND (creator=:creator OR "
        "(creator IS NULL AND uuid IN (SELECT uuid FROM xbook WHERE creator=:account)));"));
    query.bindValue(QStringLiteral(":creator"), creator);
    query.bindValue(QStringLiteral(":account"), creator);
    const bool ok = query.exec();
    if (!ok)
        qWarning() << "query book table error:" << query.lastError();
    while (ok && query.next()) {
        const QString uuid = query.value(0).toString();
        const QString hashid = query.value(2).toString();
        const bool removed = query.isNull(1);
        if (query.value(4).toString() != LmBookManagerPrivate::bookDataSign(uuid, query.value(1).toString(), hashid)
            || (removed && !removals.contains(uuid)))
            continue;
        books.append({ uuid, hashid, query.isNull(3) ? QDateTime() : LmSvcUtil::datetimeFromPsql(query.value(3)),
                       removed });
    }
    query.finish();
    if (ok) {
        d->unansweredBooks = books;
        d->unansweredOf = creator;
    }
    return ok;
}

// The same for a book, known by its document and created time among the
// unanswered rows (read before); the row found leaves them. Null as well
// for a row removed here since (removedHere): the copy is to go too.
static LmBookInfo* adoptCreatedBook(LmBookManagerPrivate* d, const QString& creator, const QString& uuid,
                                    const QString& documentHashid, const QDateTime& created, bool* removedHere)
{
    if (!created.isValid())
        return nullptr;
    typedef LmBookManagerPrivate::UnansweredBook Row;
    QList<Row>& unanswered = d->unansweredBooks;
    const auto it = std::find_if(unanswered.begin(), unanswered.end(), [&](const Row& b) {
        return b.documentHashid == documentHashid && sameTime(b.created, created);
    });
    if (it == unanswered.end())
        return nullptr;
    const QString oldUuid = it->uuid;
    *removedHere = it->removed;
    unanswered.erase(it);
    if (*removedHere)
        return nullptr;
    {
        const QString sign = LmBookManagerPrivate::bookDataSign(uuid, creator, documentHashid);
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!rekeyRows(d,
                       { QStringLiteral("UPDATE book SET uuid=:newuuid, data_sign=:sign "
                                        "WHERE uuid=:olduuid AND creator=:creator AND usn=0;") },
                       oldUuid, uuid, { { QStringLiteral(":creator"), creator }, { QStringLiteral(":sign"), sign } },
                       0x1))
            return nullptr;
    }
    qWarning() << "created book found at the service:" << oldUuid << uuid;
    if (LmBookInfo* book = d->booksByUuid.value(oldUuid)) {
        d->rekeyBook(book, uuid);
        return book;
    }
    return d->loadBook(uuid, false);
}

// The rows of new shelves of the account removed here whose removal waits
// (kept out of the account, among removals): a copy the service made of one
// (the answer to its creation lost) has its name and created time, or, once
// renamed here, its created time alone when no other row has it.
struct RemovedShelf
{
    QString name;
    QDateTime created;
};

static QList<RemovedShelf>::iterator removedCopyOf(QList<RemovedShelf>& removed, const QString& name,
                                                   const QDateTime& created)
{
    if (!created.isValid())
        return removed.end();
    const auto sameCreated = [&](const RemovedShelf& s) { return sameTime(s.created, created); };
    const auto named = std::find_if(removed.begin(), removed.end(), [&](const RemovedShelf& s) {
        return s.name == name && sameCreated(s);
    });
    if (named != removed.end() || std::count_if(removed.begin(), removed.end(), sameCreated) != 1)
        return named;
    return std::find_if(removed.begin(), removed.end(), sameCreated);
}

static bool readRemovedShelves(LmBookManagerPrivate* d, const QSet<QString>& removals, QList<RemovedShelf>* shelves)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral(
        "SELECT uuid, name, created, data_sign FROM bookshelf WHERE usn=0 AND creator IS NULL AND name IS NOT NULL;"));
    const bool ok = query.exec();
    if (!ok)
        qWarning() << "query bookshelf table error:" << query.lastError();
    while (ok && query.next()) {
        const QString uuid = query.value(0).toString();
        if (!removals.contains(uuid) || query.isNull(2)
            || query.value(3).toString() != LmBookManagerPrivate::shelfDataSign(uuid, QString()))
            continue;
        shelves->append({ query.value(1).toString(), LmSvcUtil::datetimeFromPsql(query.value(2)) });
    }
    query.finish();
    return ok;
}

bool LmBookManagerPrivate::processSyncMergeShelves(const Account& account, const std::vector<Bookshelf>& shelves,
                                                   const UuidSet& removed)
{
    bool ok = true;
    // Shelves removed here whose removal is still to be sent stay removed:
    // the removal goes after the service's change and wins on every device.
    QSet<QString> removals;
    QList<RemovedShelf> removedHere;
    if (!shelves.empty()
        && (!pendingRemovals("xbookshelf", account.username, &removals)
            || !readRemovedShelves(this, removals, &removedHere)))
        return false;
    for (const Bookshelf& remote : shelves) {
        if (removed.count(remote.uuid) || !bookshelves)
            continue;
        const QString uuid = text(remote.uuid);
        const QString name = text(remote.name);
        if (uuid.isEmpty()) {
            qWarning() << "sync bookshelf without uuid:" << name;
            continue;
        }
        if (removalHereWins(removals.contains(uuid)))
            continue;
        const int usn = serviceNumber(remote.__isset.updateSequenceNum, remote.updateSequenceNum, account);
        const int flags = remote.__isset.defaultBookshelf && remote.defaultBookshelf ? 1 : 0;
        const QDateTime created = serviceTime(remote.__isset.created, remote.created);
        const QDateTime updated = serviceTime(remote.__isset.updated, remote.updated);

        LmBookshelf* shelf = bookshelves->find(uuid);
        if (!shelf)
            shelf = adoptCreatedShelf(this, account.username, uuid, name, created);
        const auto removedCopy = removedCopyOf(removedHere, name, created);
        if (!shelf && removedCopy != removedHere.end()) {
            // Created here, its answer lost, and removed here since.
            qWarning() << "removed bookshelf found at the service:" << uuid;
            removedHere.erase(removedCopy);
            removals.insert(uuid);
            ok = insertExpunged(
                     "INSERT OR REPLACE INTO xbookshelf (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);",
                     uuid, account.username, "insert into xbookshelf error:")
                 && ok;
            continue;
        }
        int keep = 0;
        if (!shelf) {
            shelf = new LmBookshelf(uuid, name, account.username, usn, flags, definedTime(created, updated, account),
                                    definedTime(updated, created, account), 0, false);
            bookshelves->append(shelf);
        } else if (serviceVersionNewer(shelf->updateSequenceNum(), usn)) {
            // Fields with unsent local edits keep their values, and so do
            // times the service left out.
            keep = fieldsKeptHere(storedDirty(this, "SELECT dirty FROM bookshelf WHERE uuid=:uuid;", uuid), 0x39);
            if (shelf->updateSequenceNum() == 0 && shelf->creator() == account.username) {
                // Created here and never answered: the service holds what
                // was sent.
                const LmBookshelf held(uuid, name, account.username, usn, flags, definedTime(created, updated, account),
                                       definedTime(updated, created, account), 0, false);
                keep = fieldsSentAfterLostCreation(keep, shelfDifferences(shelf, &held));
            }
            if (!(keep & 0x1))
                shelf->setName(name);
            if (!(keep & 0x8))
                shelf->setFlags(flags);
            if (!(keep & 0x10) && created.isValid())
                shelf->setCreated(created);
            if (!(keep & 0x20) && updated.isValid())
                shelf->setUpdated(updated);
            shelf->setUpdateSequenceNum(usn);
            shelf->confirmModified();
        } else {
            keep = 0xffff;
        }
        ok = writeBookshelfToDB(shelf, 0xffff, true, keep) && ok;
    }
    return ok;
}

// A book may arrive before its shelf (the shelf changed later): a stand-in
// row without creator holds the place; it is never listed or sent, and the
// shelf's own row completes it.
static bool ensureShelfRow(LmBookManagerPrivate* d, const QString& uuid)
{
    if (uuid.isEmpty() || (d->bookshelves && d->bookshelves->find(uuid)))
        return true;
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral(
        "INSERT OR IGNORE INTO bookshelf (uuid, name, creator, usn, dirty, flags, data_sign) "
        "VALUES(:uuid, NULL, NULL, 0, 0, 0, :sign);"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    query.bindValue(QStringLiteral(":sign"), LmBookManagerPrivate::shelfDataSign(uuid, QString()));
    const bool ok = query.exec();
    if (!ok)
        qWarning() << "insert into bookshelf error:" << query.lastError();
    query.finish();
    return ok;
}

static void appendToShelf(LmBookManagerPrivate* d, LmBookInfo* book)
{
    LmBookshelf* shelf = d->bookshelves ? d->bookshelves->find(book->bookshelfUuid()) : nullptr;
    if (shelf && shelf->booksLoaded() && book->active() && !shelf->books().contains(book))
        shelf->append(book);
}

bool LmBookManagerPrivate::processSyncMergeBooks(const Account& account, const std::vector<Book>& books,
                                                 const UuidSet& removed, const UuidSet& removedShelves,
                                                 bool withNotes)
{
    bool ok = true;
    // Books removed here whose removal is still to be sent stay removed (as
    // shelves do), and so do books that come onto a shelf removed here.
    QSet<QString> removals;
    QSet<QString> shelfRemovals;
    if (!books.empty()
        && (!pendingRemovals("xbook", account.username, &removals)
            || !pendingRemovals("xbookshelf", account.username, &shelfRemovals)))
        return false;
    // A book of the service that is to go from the account: its removal is
    // sent with those made here.
    const auto removeAtService = [&](const QString& uuid) {
        removals.insert(uuid);
        return insertExpunged("INSERT OR REPLACE INTO xbook (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);",
                              uuid, account.username, "insert into xbook table error:");
    };
    for (const Book& remote : books) {
        if (removed.count(remote.uuid))
            continue;
        const QString uuid = text(remote.uuid);
        if (uuid.isEmpty()) {
            qWarning() << "sync book without uuid:" << text(remote.title);
            continue;
        }
        if (removalHereWins(removals.contains(uuid)))
            continue;
        const QString shelfUuid = text(remote.bookshelfUuid);
        LmBookInfo* here = booksByUuid.value(uuid);
        if (!here)
            here = loadBook(uuid, false);
        const bool onRemovedShelf =
            !shelfUuid.isEmpty() && (shelfRemovals.contains(shelfUuid) || removedShelves.count(remote.bookshelfUuid));
        if (onRemovedShelf
            && bookGoesWithShelf(true, here && here->creator() == account.username
                                           ? storedDirty(this, "SELECT dirty FROM book WHERE uuid=:uuid;", uuid)
                                           : 0)) {
            // Moved or added elsewhere onto a shelf removed here (or by
            // this chunk): the book goes with the shelf, as if it had been
            // on it, and its removal is sent (before the shelf's).
            if (here && here->creator() == account.username) {
                if (expungeBook(here))
                    ok = writeBookToDB(here, kExpungedBookFields, true) && ok;
                else
                    qWarning() << "expunge book failed:" << uuid;
            }
            ok = removeAtService(uuid) && ok;
            continue;
        }
        const QString documentHashid = text(remote.documentHashid);
        const QByteArray annotation(remote.annotationData.data(), int(remote.annotationData.size()));
        const QDateTime published = serviceTime(remote.__isset.published, remote.published);
        const QDateTime created = serviceTime(remote.__isset.created, remote.created);
        const QDateTime updated = serviceTime(remote.__isset.updated, remote.updated);
        const QStringList authors = LmSvcUtil::stringListFromStd(remote.authors);
        const bool active = remote.__isset.active ? remote.active : true;
        const int usn = serviceNumber(remote.__isset.updateSequenceNum, remote.updateSequenceNum, account);

        if (!ensureShelfRow(this, shelfUuid))
            ok = false;
        LmBookInfo* book = here;
        // A book new here may be one of ours whose creation was not
        // answered; without those rows it would be made twice.
        if (!book && !readUnansweredBooks(this, account.username, removals))
            return false;
        if (!book && !unansweredBooks.isEmpty()) {
            bool removedHere = false;
            book = adoptCreatedBook(this, account.username, uuid, documentHashid, created, &removedHere);
            if (removedHere) {
                // Created here, its answer lost, and removed here since.
                qWarning() << "removed book found at the service:" << uuid;
                ok = removeAtService(uuid) && ok;
                continue;
            }
        }
        int keep = 0;
        if (!book) {
            book = new LmBookInfo(uuid, shelfUuid, account.username, documentHashid, text(remote.coverHashid),
                                  withNotes ? annotation : QByteArray(), text(remote.title),
                                  text(remote.description), text(remote.format),
                                  text(remote.publisher), published, authors, usn, active,
                                  definedTime(created, updated, account), definedTime(updated, created, account),
                                  QDateTime(), 0);
            registerBook(book);
            appendToShelf(this, book);
        } else if (serviceVersionNewer(book->updateSequenceNum(), usn)) {
            // Fields with unsent local edits keep their values and bits.
            keep = fieldsKeptHere(storedDirty(this, "SELECT dirty FROM book WHERE uuid=:uuid;", uuid), kSentBookFields);
            if (book->updateSequenceNum() == 0 && book->creator() == account.username) {
                // Created here and never answered (as a shelf above); notes
                // that did not come are not known to differ.
                const LmBookInfo held(uuid, shelfUuid, account.username, documentHashid, text(remote.coverHashid),
                                      withNotes ? annotation : QByteArray(), text(remote.title),
                                      text(remote.description), text(remote.format), text(remote.publisher),
                                      published, authors, usn, active, definedTime(created, updated, account),
                                      definedTime(updated, created, account), QDateTime(), 0);
                keep = fieldsSentAfterLostCreation(keep, bookDifferences(book, &held) | (withNotes ? 0 : 0x10));
            }
            if (!(keep & 0x1) && book->bookshelfUuid() != shelfUuid) {
                if (LmBookshelf* old = bookshelves ? bookshelves->find(book->bookshelfUuid()) : nullptr)
                    old->removeOne(book);
                book->setBookshelfUuid(shelfUuid);
                appendToShelf(this, book);
            }
            if (book->creator() != account.username) {
                qWarning() << "book creator changed:" << book->creator() << account.username;
                book->setCreator(account.username);
                book->setDeleted(QDateTime());
            }
            if (!(keep & 0x4) && book->documentHashid() != documentHashid) {
                qWarning() << "book document changed:" << book->documentHashid() << documentHashid;
                book->setDocumentHashid(documentHashid);
            }
            if (!(keep & 0x8)) book->setCoverHashid(text(remote.coverHashid));
            if (!(keep & 0x10) && withNotes) book->setAnnotationData(annotation);
            if (!(keep & 0x20)) book->setTitle(text(remote.title));
            if (!(keep & 0x40)) book->setDescription(text(remote.description));
            if (!(keep & 0x80)) book->setFormat(text(remote.format));
            if (!(keep & 0x100)) book->setPublisher(text(remote.publisher));
            if (!(keep & 0x200)) book->setPublished(published);
            if (!(keep & 0x400)) book->setAuthors(authors);
            if (!(keep & 0x800)) book->setActive(active);
            if (!(keep & 0x2000) && created.isValid()) book->setCreated(created);
            if (!(keep & 0x4000) && updated.isValid()) book->setUpdated(updated);
            book->setUpdateSequenceNum(usn);
            book->confirmModified();
            // The model opened for the book, and any that shows it now, may
            // keep commands on the notes just replaced.
            const QList<LmDocModel*> models = modelsByBook.values();
            for (LmDocModel* model : models) {
                if (model->book() != book && modelsByBook.value(book) != model)
                    continue;
                if (QUndoStack* stack = undoStacks.value(model))
                    stack->clear();
            }
        } else {
            keep = 0xffff;
        }
        ok = writeBookToDB(book, 0xffff, true, keep) && ok;
    }
    return ok;
}

void LmBookManagerPrivate::rekeyShelf(const QString& uuid, const QString& newUuid)
{
    ++updating;
    if (LmBookshelf* shelf = bookshelves ? bookshelves->find(uuid) : nullptr) {
        QExplicitlySharedDataPointer<LmBookshelf> keep(shelf);
        shelf->setUuid(newUuid);
    }
    QList<QExplicitlySharedDataPointer<LmBookInfo>> books;
    for (LmBookInfo* book : qAsConst(booksByUuid)) {
        if (book->bookshelfUuid() == uuid)
            books.append(QExplicitlySharedDataPointer<LmBookInfo>(book));
    }
    for (const auto& book : qAsConst(books)) {
        book->setBookshelfUuid(newUuid);
        book->confirmModified();
    }
    --updating;
}

void LmBookManagerPrivate::rekeyBook(LmBookInfo* book, const QString& newUuid)
{
    const QString uuid = book->uuid();
    book->setUuid(newUuid);
    // Re-keyed, so that a lookup by the new uuid finds this object and never
    // loads the row into a second one.
    if (booksByUuid.value(uuid) == book)
        booksByUuid.remove(uuid);
    booksByUuid.insert(newUuid, book);
}
