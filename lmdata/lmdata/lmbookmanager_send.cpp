#include "lmbookmanager.h"
#include "lmbookmanager_p.h"
#include "lmbooksync_p.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmsvce/lmsvcutil.h>
#include <lmsvce/lmuserstore.h>

#include <QDebug>
#include <QHash>
#include <QSqlError>

#include <algorithm>

#include "BookStore.h"

using namespace orvane::ovix;
using namespace LmBookSync;

namespace {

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

// removedBefore false: the row no longer counts as removed here before
// (its deleted time goes).
static bool settleBookRow(LmBookManagerPrivate* d, const LmBookInfo* sent, const QString& newUuid, int usn,
                          int unsent, const QString& creator, const char* error, bool removedBefore = true)
{
    return settleRow(
        d,
        QStringLiteral("SELECT %1 FROM book WHERE uuid=:uuid AND creator=:creator;").arg(QLatin1String(kBookColumns)),
        { QStringLiteral("UPDATE book SET uuid=:newuuid, usn=:usn, dirty=:dirty, data_sign=:sign%1 "
                         "WHERE uuid=:olduuid AND creator=:creator;")
              .arg(removedBefore ? QString() : QStringLiteral(", deleted=NULL")) },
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
    const int usnHere = shelf->updateSequenceNum();
    int usn = usnHere;
    if (refusable("sendModifiedShelfToServer:", &sendRefusal, [&]() { usn = client->updateBookshelf(token, remote); }))
        syncNeeded = syncNeededAfter(account, usn);
    usn = numberAfterUpdate(usnHere, usn, !syncNeeded);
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
    try {
        if (!refusable("sendNewShelfToServer:", &sendRefusal,
                       [&]() { client->createBookshelf(created, token, remote); }))
            return false;
    } catch (...) {
        // The service may have stored it and the answer been lost: what was
        // sent is no longer the row's to send, only what changes from now on
        // (fieldsSentAfterLostCreation), should the service's copy come
        // back; not recognised, the row goes whole again as a new one.
        settleShelfRow(this, shelf, shelf->uuid(), 0, account->username);
        throw;
    }
    const QString newUuid = created.uuid.empty() ? shelf->uuid() : text(created.uuid);
    const int usn = created.updateSequenceNum;
    const bool syncNeeded = syncNeededAfter(account, usn);
    if (settleShelfRow(this, shelf, newUuid, usn, account->username)) {
        QMetaObject::invokeMethod(q, "updateShelf", Qt::QueuedConnection, Q_ARG(QString, shelf->uuid()),
                                  Q_ARG(QString, newUuid), Q_ARG(int, usn));
    }
    return syncNeeded;
}

// Whether the account's removal of that book waits to be sent.
static bool removalWaits(LmBookManagerPrivate* d, const QString& uuid, const QString& creator)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query =
        d->preparedQuery(QStringLiteral("SELECT COUNT(*) FROM xbook WHERE uuid=:uuid AND creator=:creator;"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    query.bindValue(QStringLiteral(":creator"), creator);
    const bool waits = query.exec() && query.next() && query.value(0).toInt() > 0;
    query.finish();
    return waits;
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
    const int usnHere = book->updateSequenceNum();
    int usn = usnHere;
    if (refusable("sendModifiedBookToServer:", &sendRefusal, [&]() { usn = client->updateBook(token, remote); }))
        syncNeeded = syncNeededAfter(account, usn);
    usn = numberAfterUpdate(usnHere, usn, !syncNeeded);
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
    // Put back after its removal: the removal goes first (the service may
    // hold the book under this uuid still, also one it left on a shelf it
    // removed).
    bool syncNeeded = false;
    if ((book->dirty() & kLeftOnRemovedShelf) || removalWaits(this, book->uuid(), account->username))
        syncNeeded = sendExpungedBooksToServer(token, { book->uuid() }, account);
    // A refused book stays new; the sends after it still go.
    try {
        if (!refusable("sendNewBookToServer:", &sendRefusal, [&]() { client->createBook(created, token, remote); }))
            return syncNeeded;
    } catch (...) {
        // As for a shelf; a book put back no longer outlives a removal of
        // it from the service (removedBeforeAfterLostCreation).
        settleBookRow(this, book, book->uuid(), 0, unsent, account->username, "sendNewBookToServer:",
                      removedBeforeAfterLostCreation(syncNeeded));
        throw;
    }
    const QString newUuid = created.uuid.empty() ? book->uuid() : text(created.uuid);
    const int usn = created.updateSequenceNum;
    syncNeeded = syncNeededAfter(account, usn) || syncNeeded;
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
            syncNeeded = syncNeededAfter(account, client->expungeBooks(token, list)) || syncNeeded;
            break;
        } catch (const NotFoundException& e) {
            qWarning() << "sendExpungedBookToServer:" << LmUserStore::toString(e);
            const auto it = std::find(list.begin(), list.end(), e.value);
            if (it == list.end())
                break;
            // The books before it went under a number not learned: the
            // account is behind the service.
            syncNeeded = syncNeeded || it != list.begin();
            list.erase(list.begin(), it + 1);
        } catch (const UserException& e) {
            if (e.errorCode == ErrorCode::AUTH_EXPIRED)
                throw;
            refused("sendExpungedBookToServer:", LmUserStore::toString(e), &sendRefusal);
            break;
        }
    }

    std::lock_guard<std::mutex> lock(mutex);
    QSqlDatabase connection = database();
    connection.transaction();
    for (const QString& uuid : uuids) {
        QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM xbook WHERE uuid=:uuid;"));
        query.bindValue(QStringLiteral(":uuid"), uuid);
        if (!query.exec())
            qWarning() << "delete from xbook table error:" << query.lastError();
        query.finish();
    }
    if (!connection.commit())
        qWarning() << "delete from xbook table error:" << connection.lastError();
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
    QSqlDatabase connection = database();
    connection.transaction();
    QSqlQuery query = preparedQuery(QStringLiteral("DELETE FROM xbookshelf WHERE uuid=:uuid;"));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    if (!query.exec())
        qWarning() << "delete from xbookshelf table error:" << query.lastError();
    query.finish();
    // The row a new shelf kept for its removal goes with it.
    deleteShelfOutsideAccount(this, uuid);
    if (!connection.commit())
        qWarning() << "delete from xbookshelf table error:" << connection.lastError();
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

// The live objects learn what their rows took already; until the end, the
// writers go by the new uuid (rekeyedBooks, rekeyedShelves).
static void forgetRekey(LmBookManagerPrivate* d, QHash<QString, QString>* rekeyed, const QString& uuid)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    rekeyed->remove(uuid);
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
