#include "lmbookmanager.h"
#include "lmbookmanager_p.h"

#include "lmserviceconnection_p.h"
#include "lmuserinfo.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmthreadcheck.h>
#include <lmsvce/lmsvcutil.h>
#include <lmsvce/lmuserstore.h>

#include <QDebug>
#include <QHash>
#include <QScopeGuard>
#include <QSet>
#include <QSqlError>
#include <QUndoStack>

#include <algorithm>

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>
#include <thrift/transport/TTransportException.h>

#include "BookStore.h"
#include "Service_constants.h"
#include "lmserviceprotocol.h"

using namespace orvane::ovix;

namespace {

const int kDefaultBookstorePort = 8801;
// Bits of the book fields a change sends (toRemoteBook).
const int kSentBookFields = 0x6ffd;
const int kMaxChunkEntries = 16;
const int kRetryAfterFailure = 30000;

// A book of a reply beside its annotation data, at the interface's limits:
// two uuids, three hashids (document, cover, annotation), the longest
// texts and authors, and 1 KiB for the headers, lengths and numbers of its
// fields.
int32_t bookBytesBesideNotes()
{
    const ServiceConstants& c = g_Service_constants;
    return lmServiceTextBytes(2 * c.UUID_LENGTH_MAX + 3 * c.HASHID_LENGTH_MAX + c.BOOK_TITLE_LENGTH_MAX
                              + c.BOOK_DESCRIPTION_LENGTH_MAX + c.BOOK_FORMAT_LENGTH_MAX
                              + c.BOOK_PUBLISHER_LENGTH_MAX + c.BOOK_AUTHORS_COUNT_MAX * c.BOOK_AUTHOR_LENGTH_MAX)
           + 1024;
}

} // namespace

// The book service's largest reply is a chunk of kMaxChunkEntries changes,
// books with annotation data of the longest string, and the uuids their
// removals list: one change removes up to an account's books or shelves.
// Annotation data is bounded only by the message (what this client sends,
// it reads back); a chunk whose books carry more asks for fewer entries.
LmServiceLimits LmBookManagerPrivate::serviceLimits()
{
    const ServiceConstants& c = g_Service_constants;
    const int32_t removedBooks = kMaxChunkEntries * c.BOOK_COUNT_MAX;
    const int32_t removedShelves = kMaxChunkEntries * c.BOOKSHELF_COUNT_MAX;
    const int32_t uuid = 4 + lmServiceTextBytes(c.UUID_LENGTH_MAX);
    const int32_t message = kMaxChunkEntries * (c.STRING_LENGTH_MAX + bookBytesBesideNotes())
                            + (removedBooks + removedShelves) * uuid + kLmServiceReplyOverhead;
    const int32_t longestList = std::max({ kMaxChunkEntries, c.BOOK_AUTHORS_COUNT_MAX, removedBooks, removedShelves });
    const int32_t entries = kMaxChunkEntries * (1 + c.BOOK_AUTHORS_COUNT_MAX) + removedBooks + removedShelves;
    return { message, longestList, entries, message };
}

int LmBookManagerPrivate::maxAnnotationBytes()
{
    return serviceLimits().messageBytes - kLmServiceReplyOverhead - bookBytesBesideNotes();
}

namespace {

const char kShelfColumns[] = "uuid, name, creator, usn, dirty, flags, created, updated, data_sign";
const char kBookColumns[] =
    "uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, description, "
    "format, publisher, published, authors, usn, dirty, active, created, updated, data_sign";

// Texts of the service's structures: UTF-8 up to the first zero byte.
QString text(const std::string& s)
{
    return QString::fromUtf8(s.c_str());
}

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

// Bits of the fields whose values differ between two versions of a row.
int shelfDifferences(const LmBookshelf* a, const LmBookshelf* b)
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

int bookDifferences(const LmBookInfo* a, const LmBookInfo* b)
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

// Advances the account when the service's number follows its count;
// otherwise somebody else changed the account meanwhile.
bool syncNeededAfter(LmBookManagerPrivate::Account* account, int usn)
{
    if (qint64(usn) == qint64(account->lastUpdateCount) + 1) {
        account->lastUpdateCount = usn;
        return false;
    }
    return true;
}

// Logs the service's refusal of a send after warning and keeps the text of
// the send's first refusal in refusal.
void refused(const char* warning, const QString& text, QString* refusal)
{
    qWarning() << warning << text;
    if (refusal->isNull())
        *refusal = text;
}

// Runs one service call about one object. The service's refusal of that
// object (a user error other than an expired token, or not found) is logged
// and kept (refused) and gives false; every other failure propagates. A
// removal the service does not find is done: logged only.
template<class Call>
bool refusable(const char* warning, QString* refusal, Call call, bool removal = false)
{
    try {
        call();
        return true;
    } catch (const UserException& e) {
        if (e.errorCode == ErrorCode::AUTH_EXPIRED)
            throw;
        refused(warning, LmUserStore::toString(e), refusal);
    } catch (const NotFoundException& e) {
        if (removal)
            qWarning() << warning << LmUserStore::toString(e);
        else
            refused(warning, LmUserStore::toString(e), refusal);
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Applying a chunk (GUI thread)

bool LmBookManagerPrivate::processSyncExpungeBooks(const std::vector<std::string>& uuids, UuidSet* removed)
{
    bool ok = true;
    const QString user = currentUsername();
    for (const std::string& id : uuids) {
        removed->insert(id);
        const QString uuid = text(id);
        if (LmBookInfo* book = booksByUuid.value(uuid)) {
            if (expungeBook(book))
                ok = writeBookToDB(book, 0x1003, true) && ok;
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

// Deletes the row of a shelf kept outside the account (mutex held) unless
// a book names it.
static void deleteShelfOutsideAccount(LmBookManagerPrivate* d, const QString& uuid)
{
    QSqlQuery query = d->preparedQuery(QStringLiteral("DELETE FROM bookshelf WHERE uuid=:uuid AND creator IS NULL AND "
                                                      "NOT EXISTS (SELECT 1 FROM book WHERE bookshelf_uuid=:shelf);"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    query.bindValue(QStringLiteral(":shelf"), uuid);
    if (!query.exec())
        qWarning() << "delete from bookshelf error:" << query.lastError();
    query.finish();
}

bool LmBookManagerPrivate::processSyncExpungeShelves(const std::vector<std::string>& uuids, UuidSet* removed)
{
    bool ok = true;
    for (const std::string& id : uuids) {
        removed->insert(id);
        const QString uuid = text(id);
        LmBookshelf* shelf = bookshelves ? bookshelves->find(uuid) : nullptr;
        if (!shelf) {
            // A stand-in row made for books that arrived before their shelf
            // goes once no book names it.
            std::lock_guard<std::mutex> lock(mutex);
            deleteShelfOutsideAccount(this, uuid);
            continue;
        }
        shelf->ensureBooksLoaded();
        BookList listed;
        QSet<LmBookInfo*> moved;
        for (LmBookInfo* book : shelf->books()) {
            listed.append(QExplicitlySharedDataPointer<LmBookInfo>(book));
            if (movedHere(this, book->uuid(), book->updateSequenceNum(), book->creator()))
                moved.insert(book);
        }
        QExplicitlySharedDataPointer<LmBookshelf> keep(shelf);
        const QString user = currentUsername();
        QHash<LmBookInfo*, int> usns;
        for (LmBookInfo* book : qAsConst(moved))
            usns.insert(book, book->updateSequenceNum());
        if (!expungeBookshelf(shelf)) {
            qWarning() << "expunge bookshelf failed:" << uuid;
            continue;
        }
        // The shelf's books are written before its row goes (they name it):
        // the listed ones as they are now, then the rows of books that are
        // not listed.
        const auto settle = [&](LmBookInfo* book) {
            if (!usns.contains(book))
                return writeBookToDB(book, 0x1003, true);
            book->setCreator(user);
            book->setUpdateSequenceNum(usns.value(book));
            book->confirmModified();
            return writeBookToDB(book, 0x1003, false);
        };
        for (const auto& book : qAsConst(listed))
            ok = settle(book.data()) && ok;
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
                : QStringLiteral("UPDATE book SET bookshelf_uuid=NULL, creator=NULL, usn=0, dirty=0, "
                                 "data_sign=:sign WHERE uuid=:uuid;"));
            if (!wasMoved)
                query.bindValue(QStringLiteral(":sign"), bookDataSign(row.uuid, QString(), row.documentHashid));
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

// Runs one statement (mutex held) with the values of the placeholders it
// names among those given; the rows it changed go to rows.
static bool settleStatement(LmBookManagerPrivate* d, const QString& sql, const QVariantHash& values,
                            const char* error, int* rows = nullptr)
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
// (the answer to its creation lost) has its name and created time.
struct RemovedShelf
{
    QString name;
    QDateTime created;
};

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
        if (removals.contains(uuid))
            continue;
        const int usn = serviceNumber(remote.__isset.updateSequenceNum, remote.updateSequenceNum, account);
        const int flags = remote.__isset.defaultBookshelf && remote.defaultBookshelf ? 1 : 0;
        const QDateTime created = serviceTime(remote.__isset.created, remote.created);
        const QDateTime updated = serviceTime(remote.__isset.updated, remote.updated);

        LmBookshelf* shelf = bookshelves->find(uuid);
        if (!shelf)
            shelf = adoptCreatedShelf(this, account.username, uuid, name, created);
        const auto removedCopy = std::find_if(removedHere.begin(), removedHere.end(), [&](const RemovedShelf& s) {
            return s.name == name && sameTime(s.created, created);
        });
        if (!shelf && created.isValid() && removedCopy != removedHere.end()) {
            // Created here, its answer lost, and removed here since.
            qWarning() << "removed bookshelf found at the service:" << uuid;
            removedHere.erase(removedCopy);
            removals.insert(uuid);
            ok = insertExpunged("INSERT INTO xbookshelf (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);",
                                uuid, account.username, "insert into xbookshelf error:")
                 && ok;
            continue;
        }
        int keep = 0;
        if (!shelf) {
            shelf = new LmBookshelf(uuid, name, account.username, usn, flags, definedTime(created, updated, account),
                                    definedTime(updated, created, account), 0, false);
            bookshelves->append(shelf);
        } else if (shelf->updateSequenceNum() < usn) {
            // Fields with unsent local edits keep their values, and so do
            // times the service left out.
            keep = storedDirty(this, "SELECT dirty FROM bookshelf WHERE uuid=:uuid;", uuid) & 0x39;
            if (shelf->updateSequenceNum() == 0 && shelf->creator() == account.username) {
                // Created here and never answered: the service holds what
                // was sent, so only fields that differ are still to send.
                const LmBookshelf held(uuid, name, account.username, usn, flags, definedTime(created, updated, account),
                                       definedTime(updated, created, account), 0, false);
                keep &= shelfDifferences(shelf, &held);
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
        return insertExpunged("INSERT INTO xbook (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);", uuid,
                              account.username, "insert into xbook table error:");
    };
    for (const Book& remote : books) {
        if (removed.count(remote.uuid))
            continue;
        const QString uuid = text(remote.uuid);
        if (uuid.isEmpty()) {
            qWarning() << "sync book without uuid:" << text(remote.title);
            continue;
        }
        if (removals.contains(uuid))
            continue;
        const QString shelfUuid = text(remote.bookshelfUuid);
        if (!shelfUuid.isEmpty() && (shelfRemovals.contains(shelfUuid) || removedShelves.count(remote.bookshelfUuid))) {
            // Moved or added elsewhere onto a shelf removed here (or by
            // this chunk): the book goes with the shelf, as if it had been
            // on it, and its removal is sent (before the shelf's).
            LmBookInfo* book = booksByUuid.value(uuid);
            if (!book)
                book = loadBook(uuid, false);
            if (book && book->creator() == account.username) {
                if (expungeBook(book))
                    ok = writeBookToDB(book, 0x1003, true) && ok;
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
        LmBookInfo* book = booksByUuid.value(uuid);
        if (!book)
            book = loadBook(uuid, false);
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
        } else if (book->updateSequenceNum() < usn) {
            // Fields with unsent local edits keep their values and bits.
            keep = storedDirty(this, "SELECT dirty FROM book WHERE uuid=:uuid;", uuid) & kSentBookFields;
            if (book->updateSequenceNum() == 0 && book->creator() == account.username) {
                // Created here and never answered (as a shelf above); notes
                // that did not come are not known to differ.
                const LmBookInfo held(uuid, shelfUuid, account.username, documentHashid, text(remote.coverHashid),
                                      withNotes ? annotation : QByteArray(), text(remote.title),
                                      text(remote.description), text(remote.format), text(remote.publisher),
                                      published, authors, usn, active, definedTime(created, updated, account),
                                      definedTime(updated, created, account), QDateTime(), 0);
                keep &= bookDifferences(book, &held) | (withNotes ? 0 : 0x10);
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

// The books of a chunk that came without their notes (no reply could carry
// them): logged, and the first named at the cycle's end.
static void notesNotFetched(LmBookManagerPrivate* d, const std::vector<Book>& books,
                            const LmBookManagerPrivate::UuidSet& removed)
{
    for (const Book& remote : books) {
        if (removed.count(remote.uuid))
            continue;
        qWarning() << "book notes too large to fetch:" << text(remote.uuid);
        if (d->fetchRefusal.isNull())
            d->fetchRefusal = QStringLiteral("book notes too large to fetch: \"%1\"").arg(text(remote.title));
    }
}

void LmBookManager::processSyncChunk()
{
    LmBookManagerPrivate::Account account;
    SyncChunk chunk;
    bool withNotes = true;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        account = d->pendingAccount;
        chunk = std::move(d->pendingChunk);
        withNotes = !d->pendingChunkWithoutNotes;
        d->pendingAccount = LmBookManagerPrivate::Account();
        d->pendingChunk = SyncChunk();
        d->pendingChunkWithoutNotes = false;
    }
    // The rows the service never answered for are read once for a run of
    // chunks; any end of the run but the next chunk forgets them.
    bool nextChunk = false;
    const auto endOfRun = qScopeGuard([this, &nextChunk]() {
        if (!nextChunk) {
            d->unansweredBooks.clear();
            d->unansweredOf = QString();
        }
    });
    if (!d->currentUser || d->currentUser->username() != account.username) {
        setSyncState(false, QStringLiteral("user changed"));
        return;
    }

    // One transaction for the chunk's rows and the account.
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->db.transaction())
            qWarning() << "begin transaction error:" << d->db.lastError();
    }
    // The account as it stands once the chunk is applied; the merges give
    // its number and time to objects that lack their own. The number is
    // never below the one the chunk was asked after (checked when it
    // arrived); a full download starts again from 0. A chunk without the
    // service's time is stamped with ours: a missing time would force full
    // downloads.
    account.lastUpdateCount = chunk.chunkHighUSN;
    account.lastSyncTime = chunk.currentTime != 0 ? LmSvcUtil::datetimeFromMSecs(chunk.currentTime)
                                                  : QDateTime::currentDateTimeUtc();
    ++d->updating;
    LmBookManagerPrivate::UuidSet removedBooks;
    LmBookManagerPrivate::UuidSet removedShelves;
    bool ok = d->processSyncExpungeBooks(chunk.expungedBooks, &removedBooks);
    ok = d->processSyncExpungeShelves(chunk.expungedBookshelves, &removedShelves) && ok;
    ok = d->processSyncMergeShelves(account, chunk.bookshelves, removedShelves) && ok;
    ok = d->processSyncMergeBooks(account, chunk.books, removedBooks, removedShelves, withNotes) && ok;
    --d->updating;

    // A row that could not be written is fetched again: the count stays.
    if (ok)
        ok = d->saveAccount(account);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (!d->db.commit()) {
            qWarning() << "commit transaction error:" << d->db.lastError();
            d->db.rollback();
            ok = false;
        }
    }
    if (!ok) {
        setSyncState(false, QStringLiteral("sync chunk not applied"));
        syncWithServerLater(kRetryAfterFailure);
        return;
    }
    if (!withNotes)
        notesNotFetched(d, chunk.books, removedBooks);

    if (d->syncLocks > 0) {
        d->syncPending = true;
        setSyncState(false, QString());
        return;
    }
    const QString token = d->currentUser->authenticationToken();
    const QString username = d->currentUser->username();
    lmThreadHandOff(d);
    nextChunk = chunk.chunkHighUSN < chunk.updateCount;
    if (nextChunk) {
        QMetaObject::invokeMethod(d, "syncWithServer", Qt::QueuedConnection, Q_ARG(QString, token),
                                  Q_ARG(QString, username), Q_ARG(bool, true));
    } else {
        QMetaObject::invokeMethod(d, "sendChangesToServer", Qt::QueuedConnection, Q_ARG(QString, token),
                                  Q_ARG(QString, username));
    }
}

// The live objects learn what their rows took already; until the end, the
// writers go by the new uuid (rekeyedBooks, rekeyedShelves).
static void forgetRekey(LmBookManagerPrivate* d, QHash<QString, QString>* rekeyed, const QString& uuid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    rekeyed->remove(uuid);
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

void LmBookManager::updateShelf(const QString& uuid, const QString& newid, int usn)
{
    const bool rekey = !newid.isEmpty() && newid != uuid;
    ++d->updating;
    if (LmBookshelf* shelf = d->bookshelves ? d->bookshelves->find(uuid) : nullptr) {
        QExplicitlySharedDataPointer<LmBookshelf> keep(shelf);
        shelf->setUpdateSequenceNum(usn);
        shelf->confirmModified();
    }
    if (rekey) {
        d->rekeyShelf(uuid, newid);
        forgetRekey(d, &d->rekeyedShelves, uuid);
    }
    --d->updating;
}

void LmBookManager::updateBook(const QString& uuid, const QString& newid, int usn)
{
    const bool rekey = !newid.isEmpty() && newid != uuid;
    ++d->updating;
    if (LmBookInfo* book = d->booksByUuid.value(uuid)) {
        QExplicitlySharedDataPointer<LmBookInfo> keep(book);
        book->setUpdateSequenceNum(usn);
        book->confirmModified();
        if (rekey)
            d->rekeyBook(book, newid);
    }
    if (rekey)
        forgetRekey(d, &d->rekeyedBooks, uuid);
    --d->updating;
}

// ---------------------------------------------------------------------------
// Synchronisation thread: the connection

void LmBookManagerPrivate::ensureClient()
{
    if (transport && transport->isOpen())
        return;
    if (bookstoreHost.isEmpty() || bookstorePort == 0)
        throw apache::thrift::TException("service address is empty");
    resetClient();
    const LmServiceLimits limits = serviceLimits();
    transport = lmServiceTransport(bookstoreHost, bookstorePort, serviceTimeout, limits);
    protocol = lmServiceProtocol(transport, limits, false);
    client = std::make_shared<BookStoreClient>(protocol);
    transport->open();
}

void LmBookManagerPrivate::resetClient()
{
    client.reset();
    protocol.reset();
    lmCloseServiceTransport(transport);
    transport.reset();
    socket.reset();
}

void LmBookManagerPrivate::bookstoreChanged(const QString& address)
{
    lmThreadTakeOver(this);
    int port = kDefaultBookstorePort;
    const QByteArray host = LmSvcUtil::parseHostPort(address, &port).toUtf8();
    if (host == bookstoreHost && port == bookstorePort)
        return;
    bookstoreHost = host;
    bookstorePort = port;
    resetClient();
}

// ---------------------------------------------------------------------------
// Synchronisation thread: the cycle

void LmBookManagerPrivate::getSyncChunk(const std::string& token, Account* account, int afterUSN)
{
    SyncChunkFilter filter;
    filter.__set_includeBooks(true);
    filter.__set_includeBookAnnotations(true);
    filter.__set_includeBookshelves(true);
    filter.__set_includeExpunged(true);
    SyncChunk chunk;
    SyncChunk withoutNotes;
    bool confirming = false;
    int32_t asked = kMaxChunkEntries;
    for (;;) {
        try {
            client->getSyncChunk(chunk, token, afterUSN, asked, filter);
            if (filter.includeBookAnnotations || chunk.books.empty())
                break;
            // The change that came without notes may not be the one whose
            // notes did not fit (those were shortened meanwhile, and the
            // next change came first): it is asked for once more with its
            // notes, and taken without them only if they still do not fit.
            withoutNotes = std::move(chunk);
            chunk = SyncChunk();
            confirming = true;
            filter.__set_includeBookAnnotations(true);
        } catch (const apache::thrift::transport::TTransportException& e) {
            // A frame beyond the message limit (its books' notes are long):
            // the rest of it is never read, so on a new connection the
            // chunk is asked for again with fewer entries, down to one. A
            // single change still too large comes without notes: the cycle
            // gets past it and names the book.
            if (e.getType() != apache::thrift::transport::TTransportException::CORRUPTED_DATA
                || !filter.includeBookAnnotations)
                throw;
            resetClient();
            chunk = SyncChunk();
            if (confirming) {
                chunk = std::move(withoutNotes);
                filter.__set_includeBookAnnotations(false);
                break;
            }
            ensureClient();
            if (asked > 1)
                asked /= 2;
            else
                filter.__set_includeBookAnnotations(false);
        }
    }

    // A chunk holds no more changes than asked for, each removing at most
    // an account's books or shelves: a longer one is a protocol failure,
    // and none of it is applied.
    const ServiceConstants& c = g_Service_constants;
    if (chunk.books.size() + chunk.bookshelves.size() > size_t(asked)
        || chunk.expungedBooks.size() > size_t(asked) * size_t(c.BOOK_COUNT_MAX)
        || chunk.expungedBookshelves.size() > size_t(asked) * size_t(c.BOOKSHELF_COUNT_MAX)) {
        throw apache::thrift::protocol::TProtocolException(apache::thrift::protocol::TProtocolException::SIZE_LIMIT,
                                                           "sync chunk with more entries than asked");
    }
    const size_t entries = chunk.books.size() + chunk.bookshelves.size() + chunk.expungedBooks.size()
                           + chunk.expungedBookshelves.size();
    // A chunk must move the count on while the service has more; an
    // unnumbered one is only a chunk with nothing after afterUSN.
    const bool hasEntries = entries > 0;
    if (!chunk.__isset.chunkHighUSN) {
        if (hasEntries || chunk.updateCount > afterUSN)
            throw apache::thrift::TException("sync chunk without high number");
        chunk.__set_chunkHighUSN(afterUSN);
    } else if (chunk.chunkHighUSN <= afterUSN) {
        if (chunk.chunkHighUSN < chunk.updateCount)
            throw apache::thrift::TException("sync chunk does not advance");
        chunk.__set_chunkHighUSN(afterUSN);
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        pendingAccount = *account;
        pendingChunk = std::move(chunk);
        pendingChunkWithoutNotes = !filter.includeBookAnnotations;
    }
    QMetaObject::invokeMethod(q, "processSyncChunk", Qt::QueuedConnection);
}

// Runs one step of a cycle; its service failures end the cycle.
template<class Body>
static void runSyncStep(LmBookManagerPrivate* d, bool retryOnFailure, Body body)
{
    QString error;
    try {
        body();
    } catch (const UserException& e) {
        if (e.errorCode == ErrorCode::AUTH_EXPIRED) {
            // Ends the cycle as well.
            QMetaObject::invokeMethod(d->q, "reauthenticateLater", Qt::QueuedConnection,
                                      Q_ARG(QString, LmUserStore::toString(e)));
            return;
        }
        error = LmUserStore::toString(e);
    } catch (const SystemException& e) {
        error = LmUserStore::toString(e);
    } catch (const NotFoundException& e) {
        error = LmUserStore::toString(e);
    } catch (const std::exception& e) {
        // Transport, protocol and application failures, and our own.
        error = QString::fromUtf8(e.what());
        if (error.isNull())
            error = QLatin1String("");
        d->resetClient();
        if (retryOnFailure) {
            QMetaObject::invokeMethod(d->q, "syncWithServerLater", Qt::QueuedConnection,
                                      Q_ARG(int, kRetryAfterFailure));
        }
    }
    if (!error.isNull()) {
        QMetaObject::invokeMethod(d->q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                  Q_ARG(QString, error));
    }
}

void LmBookManagerPrivate::syncWithServer(const QString& authToken, const QString& username, bool incrementalSync)
{
    lmThreadTakeOver(this);
    runSyncStep(this, true, [&]() {
        ensureClient();
        Account account;
        loadAccount(username, &account, true);
        const std::string token = authToken.toStdString();
        if (incrementalSync) {
            getSyncChunk(token, &account, account.lastUpdateCount);
            return;
        }
        if (account.lastUpdateCount < 1) {
            getSyncChunk(token, &account, 0);
            return;
        }
        SyncState state;
        client->getSyncState(state, token);
        if (account.lastSyncTime < LmSvcUtil::datetimeFromMSecs(state.fullSyncBefore)) {
            getSyncChunk(token, &account, 0);
        } else if (account.lastUpdateCount < state.updateCount) {
            getSyncChunk(token, &account, account.lastUpdateCount);
        } else {
            const QString refusal = sendChangesToServer(token, &account);
            QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                      Q_ARG(QString, refusal));
        }
    });
}

void LmBookManagerPrivate::sendChangesToServer(const QString& authToken, const QString& username)
{
    lmThreadTakeOver(this);
    runSyncStep(this, false, [&]() {
        ensureClient();
        Account account;
        loadAccount(username, &account, true);
        const QString refusal = sendChangesToServer(authToken.toStdString(), &account);
        QMetaObject::invokeMethod(q, "setSyncState", Qt::QueuedConnection, Q_ARG(bool, false),
                                  Q_ARG(QString, refusal));
    });
}

// ---------------------------------------------------------------------------
// Synchronisation thread: sending

void LmBookManagerPrivate::toRemoteBookshelf(Bookshelf& remote, const LmBookshelf* shelf, int fields)
{
    remote.__set_uuid(shelf->uuid().toStdString());
    if (fields & 0x1)
        remote.__set_name(shelf->name().toStdString());
    if (fields & 0x10)
        remote.__set_created(LmSvcUtil::msecsFromDateTime(shelf->created()));
    if (fields & 0x20)
        remote.__set_updated(LmSvcUtil::msecsFromDateTime(shelf->updated()));
}

void LmBookManagerPrivate::toRemoteBook(Book& remote, const LmBookInfo* book, int fields)
{
    remote.__set_uuid(book->uuid().toStdString());
    if (fields & 0x1)
        remote.__set_bookshelfUuid(book->bookshelfUuid().toStdString());
    if (fields & 0x4)
        remote.__set_documentHashid(book->documentHashid().toStdString());
    if (fields & 0x8)
        remote.__set_coverHashid(book->coverHashid().toStdString());
    if (fields & 0x10)
        remote.__set_annotationData(book->annotationData().toStdString());
    if (fields & 0x20)
        remote.__set_title(book->title().toStdString());
    if (fields & 0x40)
        remote.__set_description(book->description().toStdString());
    if (fields & 0x80)
        remote.__set_format(book->format().toStdString());
    if (fields & 0x100)
        remote.__set_publisher(book->publisher().toStdString());
    if (fields & 0x200)
        remote.__set_published(LmSvcUtil::msecsFromDateTime(book->published()));
    if (fields & 0x400)
        remote.__set_authors(LmSvcUtil::stdFromStringList(book->authors()));
    if (fields & 0x800)
        remote.__set_active(book->active());
    if (fields & 0x2000)
        remote.__set_created(LmSvcUtil::msecsFromDateTime(book->created()));
    if (fields & 0x4000)
        remote.__set_updated(LmSvcUtil::msecsFromDateTime(book->updated()));
}

// After a call about a row: the row takes the service's number (and uuid)
// and loses the dirty bits of the fields that still hold what was sent, so
// an edit made during the call is sent by the next cycle; the bits of
// unsent (fields held back) stay. The sign covers the row as it is now.
// statements write it, in one transaction. A new uuid is noted in rekeyed
// until the live object has it. False when the row is gone or cannot be
// written.
template<class Object, class Loader, class Differences, class Sign>
static bool settleRow(LmBookManagerPrivate* d, const QString& select, const QStringList& statements,
                      QHash<QString, QString>* rekeyed, const Object* sent, const QString& newUuid, int usn,
                      int unsent, const QString& creator, const char* error, Loader load, Differences differences,
                      Sign sign)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(select);
    query.bindValue(QStringLiteral(":uuid"), sent->uuid());
    query.bindValue(QStringLiteral(":creator"), creator);
    if (!query.exec()) {
        qWarning() << error << query.lastError();
        query.finish();
        return false;
    }
    const auto rows = load(query);
    query.finish();
    if (rows.isEmpty())
        return false;
    const Object* now = rows.first().data();
    const QVariantHash values = {
        { QStringLiteral(":newuuid"), newUuid },
        { QStringLiteral(":olduuid"), sent->uuid() },
        { QStringLiteral(":usn"), usn },
        { QStringLiteral(":dirty"), (now->dirty() & differences(sent, now)) | unsent },
        { QStringLiteral(":sign"), sign(now) },
        { QStringLiteral(":creator"), creator },
    };

    QSqlDatabase db = d->database();
    const bool transaction = statements.size() > 1;
    if (transaction && !db.transaction()) {
        qWarning() << error << db.lastError();
        return false;
    }
    bool ok = true;
    for (const QString& sql : statements) {
        if (!(ok = settleStatement(d, sql, values, error)))
            break;
    }
    if (transaction) {
        if (ok && !db.commit()) {
            qWarning() << error << db.lastError();
            ok = false;
        }
        if (!ok)
            db.rollback();
    }
    if (ok && newUuid != sent->uuid())
        rekeyed->insert(sent->uuid(), newUuid);
    return ok;
}

static bool settleShelfRow(LmBookManagerPrivate* d, const LmBookshelf* sent, const QString& newUuid, int usn,
                           const QString& creator)
{
    QStringList statements;
    if (newUuid == sent->uuid()) {
        statements << QStringLiteral("UPDATE bookshelf SET usn=:usn, dirty=:dirty, data_sign=:sign "
                                     "WHERE uuid=:olduuid AND creator=:creator;");
    } else {
        // The rows of its books name the shelf: they move to the new uuid
        // with it (the foreign key does not cascade).
        statements << QStringLiteral("INSERT INTO bookshelf (uuid, name, creator, usn, dirty, flags, created, "
                                     "updated, data_sign) SELECT :newuuid, name, creator, :usn, :dirty, flags, "
                                     "created, updated, :sign FROM bookshelf WHERE uuid=:olduuid AND creator=:creator;")
                   << QStringLiteral("UPDATE book SET bookshelf_uuid=:newuuid WHERE bookshelf_uuid=:olduuid;")
                   << QStringLiteral("DELETE FROM bookshelf WHERE uuid=:olduuid;");
    }
    return settleRow(
        d,
        QStringLiteral("SELECT %1 FROM bookshelf WHERE uuid=:uuid AND creator=:creator;")
            .arg(QLatin1String(kShelfColumns)),
        statements, &d->rekeyedShelves, sent, newUuid, usn, 0, creator, "update bookshelf table error:",
        [d](QSqlQuery& q) { return d->loadShelvesFromQuery(q); }, shelfDifferences,
        [&newUuid](const LmBookshelf* now) { return LmBookManagerPrivate::shelfDataSign(newUuid, now->creator()); });
}

static bool settleBookRow(LmBookManagerPrivate* d, const LmBookInfo* sent, const QString& newUuid, int usn,
                          int unsent, const QString& creator, const char* error)
{
    return settleRow(
        d,
        QStringLiteral("SELECT %1 FROM book WHERE uuid=:uuid AND creator=:creator;").arg(QLatin1String(kBookColumns)),
        { QStringLiteral("UPDATE book SET uuid=:newuuid, usn=:usn, dirty=:dirty, data_sign=:sign "
                         "WHERE uuid=:olduuid AND creator=:creator;") },
        &d->rekeyedBooks, sent, newUuid, usn, unsent, creator, error,
        [d](QSqlQuery& q) { return d->loadBooksFromQuery(q); },
        bookDifferences,
        [&newUuid](const LmBookInfo* now) {
            return LmBookManagerPrivate::bookDataSign(newUuid, now->creator(), now->documentHashid());
        });
}

bool LmBookManagerPrivate::sendModifiedShelfToServer(const std::string& token, LmBookshelf* shelf, Account* account)
{
    Bookshelf remote;
    toRemoteBookshelf(remote, shelf, shelf->dirty());
    bool syncNeeded = false;
    int usn = shelf->updateSequenceNum();
    if (refusable("sendModifiedShelfToServer:", &sendRefusal, [&]() { usn = client->updateBookshelf(token, remote); }))
        syncNeeded = syncNeededAfter(account, usn);
    if (settleShelfRow(this, shelf, shelf->uuid(), usn, account->username)) {
        QMetaObject::invokeMethod(q, "updateShelf", Qt::QueuedConnection, Q_ARG(QString, shelf->uuid()),
                                  Q_ARG(QString, QString()), Q_ARG(int, usn));
    }
    return syncNeeded;
}

bool LmBookManagerPrivate::sendNewShelfToServer(const std::string& token, LmBookshelf* shelf, Account* account)
{
    Bookshelf remote;
    toRemoteBookshelf(remote, shelf, 0xffff);
    Bookshelf created;
    // A refused shelf stays new; the sends after it still go.
    if (!refusable("sendNewShelfToServer:", &sendRefusal, [&]() { client->createBookshelf(created, token, remote); }))
        return false;
    const QString newUuid = created.uuid.empty() ? shelf->uuid() : text(created.uuid);
    const int usn = created.updateSequenceNum;
    const bool syncNeeded = syncNeededAfter(account, usn);
    if (settleShelfRow(this, shelf, newUuid, usn, account->username)) {
        QMetaObject::invokeMethod(q, "updateShelf", Qt::QueuedConnection, Q_ARG(QString, shelf->uuid()),
                                  Q_ARG(QString, newUuid), Q_ARG(int, usn));
    }
    return syncNeeded;
}

// Notes that no reply could bring back are not sent: they leave the
// structure and wait (the row's notes bit stays dirty, sent once they are
// shorter) while the book's other fields go; the refusal is kept. Returns
// the bit held back, 0 when the notes go.
static int holdBackNotes(Book& remote, const LmBookInfo* book, QString* refusal)
{
    const int max = LmBookManagerPrivate::maxAnnotationBytes();
    if (!remote.__isset.annotationData || remote.annotationData.size() <= size_t(max))
        return 0;
    const QString text = QStringLiteral("book notes too large to send: \"%1\" (%2 bytes, at most %3)")
                             .arg(book->title(), QString::number(qulonglong(remote.annotationData.size())),
                                  QString::number(max));
    qWarning() << "book notes too large to send:" << book->uuid() << remote.annotationData.size();
    if (refusal->isNull())
        *refusal = text;
    std::string().swap(remote.annotationData);
    remote.__isset.annotationData = false;
    return 0x10;
}

bool LmBookManagerPrivate::sendModifiedBookToServer(const std::string& token, LmBookInfo* book, Account* account)
{
    Book remote;
    toRemoteBook(remote, book, book->dirty() & 0xffff);
    const int unsent = holdBackNotes(remote, book, &sendRefusal);
    // Nothing but the notes to send: the book waits as it is.
    if (unsent && !(book->dirty() & kSentBookFields & ~unsent))
        return false;
    bool syncNeeded = false;
    int usn = book->updateSequenceNum();
    if (refusable("sendModifiedBookToServer:", &sendRefusal, [&]() { usn = client->updateBook(token, remote); }))
        syncNeeded = syncNeededAfter(account, usn);
    if (settleBookRow(this, book, book->uuid(), usn, unsent, account->username, "sendModifiedBookToServer:")) {
        QMetaObject::invokeMethod(q, "updateBook", Qt::QueuedConnection, Q_ARG(QString, book->uuid()),
                                  Q_ARG(QString, QString()), Q_ARG(int, usn));
    }
    return syncNeeded;
}

bool LmBookManagerPrivate::sendNewBookToServer(const std::string& token, LmBookInfo* book, Account* account)
{
    Book remote;
    toRemoteBook(remote, book, 0xffff);
    const int unsent = holdBackNotes(remote, book, &sendRefusal);
    Book created;
    // A refused book stays new; the sends after it still go.
    if (!refusable("sendNewBookToServer:", &sendRefusal, [&]() { client->createBook(created, token, remote); }))
        return false;
    const QString newUuid = created.uuid.empty() ? book->uuid() : text(created.uuid);
    const int usn = created.updateSequenceNum;
    const bool syncNeeded = syncNeededAfter(account, usn);
    if (settleBookRow(this, book, newUuid, usn, unsent, account->username, "sendNewBookToServer:")) {
        QMetaObject::invokeMethod(q, "updateBook", Qt::QueuedConnection, Q_ARG(QString, book->uuid()),
                                  Q_ARG(QString, newUuid), Q_ARG(int, usn));
    }
    return syncNeeded;
}

bool LmBookManagerPrivate::sendExpungedBooksToServer(const std::string& token, const QStringList& uuids,
                                                     Account* account)
{
    std::vector<std::string> list;
    for (const QString& uuid : uuids)
        list.push_back(uuid.toStdString());
    bool syncNeeded = false;
    while (!list.empty()) {
        try {
            syncNeeded = syncNeededAfter(account, client->expungeBooks(token, list));
            break;
        } catch (const NotFoundException& e) {
            qWarning() << "sendExpungedBookToServer:" << LmUserStore::toString(e);
            const auto it = std::find(list.begin(), list.end(), e.value);
            if (it == list.end())
                break;
            list.erase(list.begin(), it + 1);
        } catch (const UserException& e) {
            if (e.errorCode == ErrorCode::AUTH_EXPIRED)
                throw;
            refused("sendExpungedBookToServer:", LmUserStore::toString(e), &sendRefusal);
            break;
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    for (const QString& uuid : uuids) {
        QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM xbook WHERE uuid=:uuid;"));
        query.bindValue(QStringLiteral(":uuid"), uuid);
        if (!query.exec())
            qWarning() << "delete from xbook table error:" << query.lastError();
        query.finish();
    }
    return syncNeeded;
}

bool LmBookManagerPrivate::sendExpungedShelfToServer(const std::string& token, const QString& uuid, Account* account)
{
    int usn = 0;
    const bool removal = true;
    const bool syncNeeded =
        refusable("sendExpungedShelfToServer:", &sendRefusal,
                  [&]() { usn = client->expungeBookshelf(token, uuid.toStdString()); }, removal)
        && syncNeededAfter(account, usn);
    std::lock_guard<std::mutex> lock(mutex);
    QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM xbookshelf WHERE uuid=:uuid;"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    if (!query.exec())
        qWarning() << "delete from xbookshelf table error:" << query.lastError();
    query.finish();
    // The row a new shelf kept for its removal goes with it.
    deleteShelfOutsideAccount(this, uuid);
    return syncNeeded;
}

// Rows of the account selected by sql (bound to :creator), read by load;
// false (logged with error) when the statement fails.
template<class List, class Loader>
static bool selectRows(LmBookManagerPrivate* d, const QString& sql, const QString& creator, const char* error,
                       List* rows, Loader load)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(sql);
    query.bindValue(QStringLiteral(":creator"), creator);
    const bool ok = query.exec();
    if (!ok)
        qWarning() << error << query.lastError();
    else
        *rows = load(query);
    query.finish();
    return ok;
}

QString LmBookManagerPrivate::sendChangesToServer(const std::string& token, Account* account)
{
    sendRefusal = QString();
    const QString creator = account->username;
    bool syncNeeded = false;
    const auto loadShelves = [this](QSqlQuery& q) { return loadShelvesFromQuery(q); };
    const auto loadBooks = [this](QSqlQuery& q) { return loadBooksFromQuery(q); };
    const auto loadUuids = [this](QSqlQuery& q) { return loadExpungedFromQuery(q); };
    const char* shelfError = "query bookshelf table error:";
    const char* bookError = "query book table error:";

    const auto sendShelves = [&](const char* where,
                                 bool (LmBookManagerPrivate::*send)(const std::string&, LmBookshelf*, Account*)) {
        ShelfList shelves;
        if (!selectRows(this, QStringLiteral("SELECT %1 FROM bookshelf WHERE %2;")
                                  .arg(QLatin1String(kShelfColumns), QLatin1String(where)),
                        creator, shelfError, &shelves, loadShelves))
            return false;
        for (const auto& shelf : qAsConst(shelves))
            syncNeeded = (this->*send)(token, shelf.data(), account) || syncNeeded;
        if (!shelves.isEmpty())
            saveAccount(*account);
        return true;
    };
    const auto sendBooks = [&](const char* where,
                               bool (LmBookManagerPrivate::*send)(const std::string&, LmBookInfo*, Account*)) {
        BookList books;
        if (!selectRows(this, QStringLiteral("SELECT %1 FROM book WHERE %2;")
                                  .arg(QLatin1String(kBookColumns), QLatin1String(where)),
                        creator, bookError, &books, loadBooks))
            return false;
        for (const auto& book : qAsConst(books))
            syncNeeded = (this->*send)(token, book.data(), account) || syncNeeded;
        if (!books.isEmpty())
            saveAccount(*account);
        return true;
    };

    // New shelves go before changed books: a book moved onto one names it.
    if (!sendShelves("creator=:creator AND dirty!=0 AND usn!=0", &LmBookManagerPrivate::sendModifiedShelfToServer)
        || !sendShelves("creator=:creator AND usn=0", &LmBookManagerPrivate::sendNewShelfToServer)
        || !sendBooks("creator=:creator AND dirty!=0 AND usn!=0", &LmBookManagerPrivate::sendModifiedBookToServer)
        || !sendBooks("creator=:creator AND usn=0", &LmBookManagerPrivate::sendNewBookToServer))
        return sendRefusal;

    QStringList uuids;
    if (!selectRows(this, QStringLiteral("SELECT uuid, creator, data_sign FROM xbook WHERE creator=:creator;"),
                    creator, "query xbook table error:", &uuids, loadUuids))
        return sendRefusal;
    if (!uuids.isEmpty()) {
        syncNeeded = sendExpungedBooksToServer(token, uuids, account) || syncNeeded;
        saveAccount(*account);
    }

    if (!selectRows(this, QStringLiteral("SELECT uuid, creator, data_sign FROM xbookshelf WHERE creator=:creator;"),
                    creator, "query xbookshelf table error:", &uuids, loadUuids))
        return sendRefusal;
    for (const QString& uuid : qAsConst(uuids))
        syncNeeded = sendExpungedShelfToServer(token, uuid, account) || syncNeeded;
    if (!uuids.isEmpty())
        saveAccount(*account);

    if (syncNeeded)
        QMetaObject::invokeMethod(q, "syncWithServer", Qt::QueuedConnection);
    return sendRefusal;
}
