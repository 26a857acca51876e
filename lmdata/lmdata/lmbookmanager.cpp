/*
 * Keeps the library of books and bookshelves in an SQLite file, together with the LmBookInfo
 * objects that stand for its rows, one object per uuid. Every row carries a salted sign over its
 * key fields; loaders recompute it and skip rows that do not match. Local edits arrive as modified
 * signals with a field bit mask, which writeRow turns into an INSERT or UPDATE and ORs into the
 * row's dirty mask. Removals add xbook or xbookshelf records in one transaction, and accepted
 * writes arm the sync timer. The GUI thread uses the main connection and every other thread its
 * own, with prepared queries cached per connection under the private mutex.
 */
#include "lmbookmanager.h"
#include "lmbookmanager_p.h"

#include "lmfilemanager.h"
#include "lmuserinfo.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmthreadcheck.h>
#include <lmsvce/lmsvcutil.h>

#include <QAtomicInt>
#include <QDataStream>
#include <QDebug>
#include <QSqlError>
#include <QSqlRecord>
#include <QThread>

#include <thrift/protocol/TProtocol.h>
#include <thrift/transport/TSocket.h>

#include "BookStore.h"
#include "Service_constants.h"

namespace {

// Name of the main connection; a second manager's connection and each per-thread connection append
// the shared counter, the first of them being bookdb-1.
const char kConnectionName[] = "bookdb";
// Lets SQLite wait up to 5000 ms for another connection's lock before a statement fails as busy,
// since the main connection and the per-thread connections write the same file.
const char kBusyTimeout[] = "QSQLITE_BUSY_TIMEOUT=5000";
// Size of the recent-read shelf: the LIMIT of its query and the trim in addRecentlyRead.
const int kRecentBookCount = 20;
// Before the next sign-in when the service refused a token just received
// (the user manager waits as long after a refused renewal).
const int kRetryAfterRefusedToken = 10000;

// Row-sign salts. Every build that reads the same book database must keep
// them: a changed salt hides every row.
const char kAccountSalt[] = "3f9a6c21d8e4b7052a1c6e9f";
const char kBookSalt[] = "b8d2e47a19c03f6e5d2a8b71";
const char kBookshelfSalt[] = "6e1f0c9b3a7d24e85f6b1c0a";
const char kExpungedSalt[] = "d47c2a9e08b5f3617e4d9a2c";
// sizeof counts the terminating zero, so 25 means exactly 24 characters in each salt.
static_assert(sizeof(kAccountSalt) == 25 && sizeof(kBookSalt) == 25
                  && sizeof(kBookshelfSalt) == 25 && sizeof(kExpungedSalt) == 25,
              "row-sign salts are 24 characters");

// Maps one bit of a modified field mask to the column that stores that field.
struct Column
{
    int bit;
    const char* name;
};

// In the order in which a write lists them (usn before active).
const Column kBookColumns[] = {
    { 0x1, "bookshelf_uuid" }, { 0x2, "creator" },      { 0x4, "document_hashid" },
    { 0x8, "cover_hashid" },   { 0x10, "annotation" },  { 0x20, "title" },
    { 0x40, "description" },   { 0x80, "format" },      { 0x100, "publisher" },
    { 0x200, "published" },    { 0x400, "authors" },    { 0x1000, "usn" },
    { 0x800, "active" },       { 0x2000, "created" },   { 0x4000, "updated" },
    { 0x8000, "deleted" },
};
// Shelf field bits; the value lambda in writeBookshelfToDB switches on the same bits.
const Column kShelfColumns[] = {
    { 0x1, "name" }, { 0x2, "creator" }, { 0x4, "usn" },
    { 0x8, "flags" }, { 0x10, "created" }, { 0x20, "updated" },
};
// Bits a new book row always carries.
const int kNewBookFields = 0x68a7;

// Shared by the recent-read and shelf queries; loadBooksFromQuery relies on this order, reading
// creator at 2, the document hash at 3 and the sign at 17, and giving bookFromRow offset 1 to skip
// uuid.
const char kBookSelectColumns[] =
    "uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, description, "
    "format, publisher, published, authors, usn, dirty, active, created, updated, data_sign";

// Example: "title" gives ":title"; rowStatement and writeRow both use this helper, so the
// statement and its bindings name the same placeholders.
QString placeholder(const char* name)
{
    return QLatin1Char(':') + QLatin1String(name);
}

// Adds one column to the lists of an UPDATE (name=:name) or an INSERT.
void appendColumn(const char* name, bool insert, QString* columns, QString* values)
{
    // Separators go only between entries, so the first column of either list gets no leading
    // comma.
    if (!columns->isEmpty())
        *columns += QLatin1Char(',');
    // For "title", an insert adds title to the column list and :title to the value list, while an
    // update adds title=:title to the single SET list.
    if (insert) {
        *columns += QLatin1String(name);
        if (!values->isEmpty())
            *values += QLatin1Char(',');
        *values += placeholder(name);
    } else {
        *columns += QLatin1String(name) + QLatin1String("=:") + QLatin1String(name);
    }
}

// One kind of row the writers handle.
struct RowKind
{
    const char* table;
    const Column* columns;
    int columnCount;
    const char* select;      // the stored dirty mask (and creator) of a uuid
    const char* selectError;
    const char* writeError;
    int newFields;           // bits a new row always carries
};

// A new shelf row gets no forced fields (newFields 0), and its select reads only dirty, so
// storedCreator stays untouched for shelves.
const RowKind kShelfRow = { "bookshelf", kShelfColumns, int(sizeof(kShelfColumns) / sizeof(Column)),
                            "SELECT dirty FROM bookshelf WHERE uuid=:uuid;", "query bookshelf table error:",
                            "update bookshelf table error:", 0 };
// The book select also reads creator, which writeBookToDB compares with the written creator to
// keep the cached user book count current.
const RowKind kBookRow = { "book", kBookColumns, int(sizeof(kBookColumns) / sizeof(Column)),
                           "SELECT dirty, creator FROM book WHERE uuid=:uuid;", "query book table error:",
                           "writeBookToDB:", kNewBookFields };

// Builds the statement from the mask: on insert uuid comes first, then every column whose bit is
// set, in table order, then always dirty and data_sign. Example: shelf fields 0x5 on update give
// "UPDATE bookshelf SET name=:name,usn=:usn,dirty=:dirty,data_sign=:data_sign WHERE uuid=:uuid;".
// The text differs per mask, so preparedQuery caches one statement for each distinct mask.
QString rowStatement(const RowKind& kind, int fields, bool insert)
{
    QString list;
    QString values;
    if (insert)
        appendColumn("uuid", true, &list, &values);
    for (int i = 0; i < kind.columnCount; ++i) {
        if (fields & kind.columns[i].bit)
            appendColumn(kind.columns[i].name, insert, &list, &values);
    }
    const char* table = kind.table;
    appendColumn("dirty", insert, &list, &values);
    appendColumn("data_sign", insert, &list, &values);
    if (insert) {
        return QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
            .arg(QLatin1String(table), list, values);
    }
    return QStringLiteral("UPDATE %1 SET %2 WHERE uuid=:uuid;").arg(QLatin1String(table), list);
}

// Times are stored as UTC, so that they read back as the same moment in
// any time zone; a null time is stored as NULL.
QVariant timeValue(const QDateTime& time)
{
    // The typed null DateTime variant binds as SQL NULL rather than as an invalid time.
    return time.isValid() ? QVariant(time.toUTC()) : QVariant(QVariant::DateTime);
}

// A stored time: the driver's text with its zone, or SQLite's own
// DATETIME('now') text without one, which is UTC.
QDateTime timeFromValue(const QVariant& value)
{
    // Columns such as deleted, published or last_sync_time may hold NULL and then give an invalid
    // QDateTime; any other text is parsed by LmSvcUtil::datetimeFromPsql.
    if (value.isNull())
        return QDateTime();
    return LmSvcUtil::datetimeFromPsql(value);
}

// The sign is the Latin-1 text of LmSvcUtil::makeDataSign over the serialised key fields and a
// per-table salt; the tables store it in data_sign.
QString signOf(const QByteArray& data, const char* salt)
{
    return QString::fromLatin1(LmSvcUtil::makeDataSign(data, salt));
}

// Shared by every manager in the process, so that generated connection names never repeat; atomic
// because worker threads name their connections too.
QAtomicInt connectionCounter;

} // namespace

// ---------------------------------------------------------------------------
// LmBookCover

LmBookCover::LmBookCover(const QString& coverid)
    : m_coverid(coverid)
{
}

LmBookCover::~LmBookCover() = default;

// ---------------------------------------------------------------------------
// LmBookManagerPrivate: construction and the database

LmBookManagerPrivate::LmBookManagerPrivate(LmBookManager* q)
    : q(q), factory(nullptr), fileManager(nullptr), recentBooks(nullptr), currentUser(nullptr),
      bookshelves(nullptr), cachedUserBookCount(-1), updating(0), syncLocks(0), syncPending(false),
      synchronizing(false), bookstorePort(0), serviceTimeout(30000), dbOpened(false), guiThread(QThread::currentThread())
{
}

LmBookManagerPrivate::~LmBookManagerPrivate()
{
    // The public and the private object were both connected to the user's signals, so both links
    // go before the reference is released.
    if (currentUser) {
        disconnect(currentUser, nullptr, q, nullptr);
        disconnect(currentUser, nullptr, this, nullptr);
        currentUser->release();
        currentUser = nullptr;
    }
    if (recentBooks) {
        recentBooks->release();
        recentBooks = nullptr;
    }
    delete bookshelves;
    bookshelves = nullptr;
    // Give back the manager's reference on every book; books others still
    // hold live on without it.
    const QList<LmBookInfo*> books = booksByUuid.values();
    booksByUuid.clear();
    booksByHashid.clear();
    coverWaiters.clear();
    for (LmBookInfo* book : books) {
        disconnect(book, nullptr, q, nullptr);
        book->release();
    }

    // Under the mutex, the cached prepared queries are dropped before their connections are
    // removed, because Qt's removeDatabase expects no query of the connection to remain in use.
    std::lock_guard<std::mutex> lock(mutex);
    preparedQueries.clear();
    for (const QString& name : qAsConst(threadConnections))
        QSqlDatabase::removeDatabase(name);
    threadConnections.clear();
    // The member is reset to an empty QSqlDatabase before removeDatabase, so this object keeps no
    // handle on the removed connection.
    if (db.isValid()) {
        const QString name = db.connectionName();
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    resetClient();
}

// Must run before any query. When the file fails to open, dbOpened stays false: database() then
// hands every thread the unopened main connection, and preparedQuery returns unprepared queries
// and caches none of them.
void LmBookManagerPrivate::openBookDatabase(const QString& file)
{
    dbFile = file;
    // Another manager of the process (a test's second device) keeps
    // "bookdb": this one takes a name of its own instead of cutting that
    // connection off.
    QString name = QLatin1String(kConnectionName);
    // Example: when another manager already holds "bookdb", this connection becomes "bookdb-1" (or
    // the next free count), drawn from the counter the per-thread names use as well.
    if (QSqlDatabase::contains(name))
        name += QStringLiteral("-%1").arg(connectionCounter.fetchAndAddRelaxed(1) + 1);
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(file);
    db.setConnectOptions(QLatin1String(kBusyTimeout));
    if (!db.open()) {
        qWarning() << "open book db error:" << db.lastError();
        return;
    }
    static const struct { const char* sql; const char* error; } statements[] = {
        { "PRAGMA foreign_keys = ON;", "enable foreign keys error:" },
        // A write-ahead log without a disk flush per commit: the GUI thread
        // commits every chunk of a synchronisation and every local edit, and
        // a flush there can take tens of milliseconds on a busy disk. A power
        // cut may lose the last commits, never the file's consistency. The
        // log is copied back into the file by the synchronisation thread's
        // connection; this one only does so once it has grown large.
        { "PRAGMA journal_mode = WAL;", "set journal mode error:" },
        { "PRAGMA synchronous = NORMAL;", "set synchronous error:" },
        { "PRAGMA wal_autocheckpoint = 10000;", "set checkpoint error:" },
        { "CREATE TABLE IF NOT EXISTS account (username VARCHAR(255) PRIMARY KEY, "
          "last_update_count INTEGER NOT NULL DEFAULT 0, "
          "created DATETIME NOT NULL DEFAULT (DATETIME('now')), "
          "updated DATETIME NOT NULL DEFAULT (DATETIME('now')), last_sync_time DATETIME, "
          "data_sign VARCHAR(24))",
          "create account table error:" },
        { "CREATE TABLE IF NOT EXISTS bookshelf (uuid VARCHAR(36) NOT NULL PRIMARY KEY, "
          "name VARCHAR(100), creator VARCHAR(64) REFERENCES account (username), "
          "usn INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 0, "
          "flags INTEGER NOT NULL DEFAULT 0, created DATETIME NOT NULL DEFAULT (DATETIME('now')), "
          "updated DATETIME NOT NULL DEFAULT (DATETIME('now')), data_sign VARCHAR(24))",
          "create bookshelf table error:" },
        { "CREATE INDEX IF NOT EXISTS bookshelf_creator_idx ON bookshelf (creator)",
          "create bookshelf index error:" },
        { "CREATE TABLE IF NOT EXISTS xbookshelf (uuid VARCHAR(36) NOT NULL PRIMARY KEY, "
          "creator VARCHAR(64) REFERENCES account (username), data_sign VARCHAR(24))",
          "create xbookshelf table error:" },
        { "CREATE INDEX IF NOT EXISTS xbookshelf_creator_idx ON xbookshelf (creator)",
          "create xbookshelf index error:" },
        { "CREATE TABLE IF NOT EXISTS book (uuid VARCHAR(36) NOT NULL PRIMARY KEY, "
          "bookshelf_uuid VARCHAR(36) REFERENCES bookshelf (uuid), "
          "creator VARCHAR(64) REFERENCES account (username), "
          "document_hashid VARCHAR(40) NOT NULL, cover_hashid VARCHAR(40), annotation BLOB, "
          "title VARCHAR(255) NOT NULL, description varchar(600), format varchar(16), "
          "publisher varchar(255), published DATETIME, authors varchar(2550), "
          "usn INTEGER NOT NULL DEFAULT 0, dirty INTEGER NOT NULL DEFAULT 0, "
          "active BOOLEAN NOT NULL DEFAULT TRUE, "
          "created DATETIME NOT NULL DEFAULT (DATETIME('now')), "
          "updated DATETIME NOT NULL DEFAULT (DATETIME('now')), deleted DATETIME, "
          "data_sign VARCHAR(24))",
          "create book table error:" },
        { "CREATE INDEX IF NOT EXISTS book_creator_idx ON book (creator)",
          "create book index error:" },
        { "CREATE TABLE IF NOT EXISTS xbook (uuid VARCHAR(36) NOT NULL PRIMARY KEY, "
          "creator VARCHAR(64) REFERENCES account (username), data_sign VARCHAR(24))",
          "create xbook table error:" },
        { "CREATE INDEX IF NOT EXISTS xbook_creator_idx ON xbook (creator)",
          "create xbook index error:" },
    };
    // Every statement runs even after an earlier one failed; failures are only logged, and
    // dbOpened is set whenever the file opened. IF NOT EXISTS turns the table and index statements
    // into no-ops on an existing file.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& s : statements) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(s.sql)))
            qWarning() << s.error << query.lastError();
    }
    dbOpened = true;
}

// The GUI thread, and every thread while the file is not open, gets the main connection. Any other
// thread gets a connection of its own, named bookdb-N, opened on first use and remembered in
// threadConnections, because Qt allows a connection to be used only from the thread that created
// it.
QSqlDatabase LmBookManagerPrivate::database()
{
    QThread* thread = QThread::currentThread();
    if (thread == guiThread || !dbOpened)
        return db;
    auto it = threadConnections.constFind(thread);
    if (it != threadConnections.constEnd())
        return QSqlDatabase::database(it.value(), false);

    const QString name = QStringLiteral("%1-%2").arg(QLatin1String(kConnectionName))
                             .arg(connectionCounter.fetchAndAddRelaxed(1) + 1);
    // The name is recorded first. closeThreadConnection is connected with DirectConnection, so it
    // runs on the finishing thread itself, which emits finished before it exits.
    threadConnections.insert(thread, name);
    // The connection belongs to that thread: it goes when the thread ends.
    connect(thread, &QThread::finished, this, [this, thread]() { closeThreadConnection(thread); },
            Qt::DirectConnection);
    QSqlDatabase connection = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    connection.setDatabaseName(dbFile);
    connection.setConnectOptions(QLatin1String(kBusyTimeout));
    // A connection that fails to open is still returned and stays registered; preparedQuery sees
    // that it is not open and caches nothing on it.
    if (!connection.open()) {
        qWarning() << "open book db error:" << connection.lastError();
        return connection;
    }
    QSqlQuery pragma(connection);
    if (!pragma.exec(QStringLiteral("PRAGMA foreign_keys = ON;")))
        qWarning() << "enable foreign keys error:" << pragma.lastError();
    if (!pragma.exec(QStringLiteral("PRAGMA synchronous = NORMAL;")))
        qWarning() << "set synchronous error:" << pragma.lastError();
    return connection;
}

// The thread's cached queries go first, then the scoped handle is destroyed before removeDatabase,
// so no copy of the connection outlives its name. A thread without a connection gives an empty
// name and nothing else happens.
void LmBookManagerPrivate::closeThreadConnection(QThread* thread)
{
    std::lock_guard<std::mutex> lock(mutex);
    const QString name = threadConnections.take(thread);
    if (name.isEmpty())
        return;
    preparedQueries.remove(name);
    {
        QSqlDatabase connection = QSqlDatabase::database(name, false);
        connection.close();
    }
    QSqlDatabase::removeDatabase(name);
}

QSqlQuery LmBookManagerPrivate::newQuery()
{
    return QSqlQuery(database());
}

// Callers take the mutex first, since it guards preparedQueries and threadConnections. Queries are
// cached per connection name and keyed by SQL text, so a repeated call returns the same prepared
// statement; the returned copy shares it, which is why every caller finishes the query after use.
QSqlQuery LmBookManagerPrivate::preparedQuery(const QString& sql)
{
    const QSqlDatabase connection = database();
    if (!dbOpened || !connection.isOpen()) {
        QSqlQuery query(connection);
        query.prepare(sql);
        return query;
    }
    QHash<QString, QSqlQuery>& queries = preparedQueries[connection.connectionName()];
    auto it = queries.constFind(sql);
    if (it != queries.constEnd())
        return it.value();
    QSqlQuery query(connection);
    // A failed prepare is returned but not cached, so exec reports the error and the next call
    // prepares again.
    if (query.prepare(sql))
        queries.insert(sql, query);
    return query;
}

QString LmBookManagerPrivate::currentUsername() const
{
    return currentUser ? currentUser->username() : QString();
}

// ---------------------------------------------------------------------------
// Row signs

QString LmBookManagerPrivate::accountDataSign(const QString& username, int lastUpdateCount,
                                              const QDateTime& lastSyncTime)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The sign covers the username, the update count and the sync time in seconds; created and
    // updated are outside it and can change without affecting verification.
    stream << username << qint32(lastUpdateCount) << quint32(lastSyncTime.toTime_t());
    return signOf(data, kAccountSalt);
}

QString LmBookManagerPrivate::bookDataSign(const QString& uuid, const QString& creator,
                                           const QString& documentHashid)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // Only uuid, creator and document hash are signed. A row's other columns may change freely,
    // but any write under a new uuid or creator needs a new sign, and writeRow recomputes it on
    // every write.
    stream << uuid << creator << documentHashid;
    return signOf(data, kBookSalt);
}

QString LmBookManagerPrivate::shelfDataSign(const QString& uuid, const QString& creator)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << uuid << creator;
    return signOf(data, kBookshelfSalt);
}

QString LmBookManagerPrivate::expungedDataSign(const QString& uuid, const QString& creator)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << uuid << creator;
    // Same fields as a shelf sign, but a separate salt, so a shelf row's sign never verifies as a
    // removal record.
    return signOf(data, kExpungedSalt);
}

// ---------------------------------------------------------------------------
// Accounts

bool LmBookManagerPrivate::loadAccount(const QString& username, Account* account, bool create)
{
    // Returns true only for an existing row whose sign verifies. With create set, a missing or
    // unverified row is replaced by a fresh one (count 0, all three times now), and false is still
    // returned.
    bool result = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral(
            "SELECT last_update_count, created, updated, last_sync_time, data_sign FROM account "
            "WHERE username=:user"));
        query.bindValue(QStringLiteral(":user"), username);
        if (!query.exec()) {
            qWarning() << "query account table error:" << query.lastError();
        } else if (query.next()) {
            account->username = username;
            account->lastUpdateCount = query.value(0).toInt();
            account->created = timeFromValue(query.value(1));
            account->updated = timeFromValue(query.value(2));
            account->lastSyncTime = timeFromValue(query.value(3));
            const QString sign = query.value(4).toString();
            if (sign != accountDataSign(username, account->lastUpdateCount, account->lastSyncTime))
                qWarning() << "account abnormal:" << username;
            else
                result = true;
        }
        query.finish();
    }
    // The lock scope has ended by now: saveAccount takes the same std::mutex, and locking it twice
    // on one thread would be undefined.
    if (!result && create) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        account->username = username;
        account->lastUpdateCount = 0;
        account->created = now;
        account->updated = now;
        account->lastSyncTime = now;
        saveAccount(*account);
    }
    return result;
}

// INSERT OR REPLACE rewrites the whole row keyed by username, so the caller supplies every field,
// created included; the sign is recomputed from the values written.
bool LmBookManagerPrivate::saveAccount(const Account& account)
{
    std::lock_guard<std::mutex> lock(mutex);
    QSqlQuery query = preparedQuery(QStringLiteral(
        "INSERT OR REPLACE INTO account (username, last_update_count, created, updated, "
        "last_sync_time, data_sign) VALUES (:user, :update, :created, :updated, :sync, :sign);"));
    query.bindValue(QStringLiteral(":user"), account.username);
    query.bindValue(QStringLiteral(":update"), account.lastUpdateCount);
    query.bindValue(QStringLiteral(":created"), timeValue(account.created));
    query.bindValue(QStringLiteral(":updated"), timeValue(account.updated));
    query.bindValue(QStringLiteral(":sync"), timeValue(account.lastSyncTime));
    query.bindValue(QStringLiteral(":sign"),
                    accountDataSign(account.username, account.lastUpdateCount, account.lastSyncTime));
    const bool ok = query.exec();
    if (!ok)
        qWarning() << "update account table error:" << query.lastError();
    query.finish();
    return ok;
}

// ---------------------------------------------------------------------------
// Row writers

QString LmBookManagerPrivate::bookshelfStatement(int fields, bool insert)
{
    return rowStatement(kShelfRow, fields, insert);
}

QString LmBookManagerPrivate::bookStatement(int fields, bool insert)
{
    return rowStatement(kBookRow, fields, insert);
}

// Inserts the row or updates the columns of fields; the dirty mask grows by
// fields, or is cleared for values from the service. The stored creator
// (empty for a new row) goes to storedCreator when the kind reads it. The
// row of an object whose uuid the service changed is the one under the new
// uuid (rekeyed), signed over it.
template<class Sign, class Value>
static bool writeRow(LmBookManagerPrivate* d, const RowKind& kind, const QHash<QString, QString>& rekeyed,
                     const QString& objectUuid, int fields, bool fromServer, int keepDirty, Sign sign,
                     Value value, QString* storedCreator)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    // rekeyed maps an object's old uuid to the one the service gave it; an object that was never
    // rekeyed falls back to its own uuid.
    const QString uuid = rekeyed.value(objectUuid, objectUuid);
    QSqlQuery select = d->preparedQuery(QLatin1String(kind.select));
    select.bindValue(QStringLiteral(":uuid"), uuid);
    if (!select.exec()) {
        qWarning() << kind.selectError << select.lastError();
        select.finish();
        return false;
    }
    const bool exists = select.next();
    int stored = 0;
    if (exists) {
        stored = select.value(0).toInt();
        if (storedCreator)
            *storedCreator = select.value(1).toString();
    } else {
        // Whether to insert or update is decided by the select. A new row is also given
        // kind.newFields, so a row created by an edit that touched fewer fields still gets those
        // columns.
        fields |= kind.newFields;
    }
    select.finish();

    // The statement text depends on both the mask and exists, so each combination becomes its own
    // cached prepared query.
    QSqlQuery query = d->preparedQuery(rowStatement(kind, fields, !exists));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    // A local edit ORs its bits into the stored mask; values from the service keep only the stored
    // bits listed in keepDirty. Example: stored 0x21 with a local edit of 0x10 gives 0x31; a
    // service write with keepDirty 0x10 over 0x31 gives 0x10; a new row from the service gets 0.
    query.bindValue(QStringLiteral(":dirty"), fromServer ? (stored & keepDirty) : (stored | fields));
    // The sign is made over the uuid actually written, the rekeyed one, which is what the loaders
    // check against.
    query.bindValue(QStringLiteral(":data_sign"), sign(uuid));
    for (int i = 0; i < kind.columnCount; ++i) {
        if (fields & kind.columns[i].bit)
            query.bindValue(placeholder(kind.columns[i].name), value(kind.columns[i].bit));
    }
    const bool ok = query.exec();
    if (!ok)
        qWarning() << kind.writeError << query.lastError();
    query.finish();
    return ok;
}

bool LmBookManagerPrivate::writeBookshelfToDB(const LmBookshelf* shelf, int fields, bool fromServer,
                                              int keepDirty)
{
    const auto value = [shelf](int bit) -> QVariant {
        switch (bit) {
        case 0x1: return shelf->name();
        case 0x2: return shelf->creator();
        case 0x4: return shelf->updateSequenceNum();
        case 0x8: return shelf->flags();
        case 0x10: return timeValue(shelf->created());
        // The default covers bit 0x20 (updated), the only shelf bit not listed above.
        default: return timeValue(shelf->updated());
        }
    };
    const auto sign = [shelf](const QString& uuid) { return shelfDataSign(uuid, shelf->creator()); };
    // Shelves pass no storedCreator, since their select reads only dirty.
    return writeRow(this, kShelfRow, rekeyedShelves, shelf->uuid(), fields, fromServer, keepDirty, sign, value,
                    nullptr);
}

bool LmBookManagerPrivate::writeBookToDB(const LmBookInfo* book, int fields, bool fromServer, int keepDirty)
{
    // Called with mutex held.
    const auto value = [this, book](int bit) -> QVariant {
        // Bit 0x1 maps the shelf through rekeyedShelves, so the foreign key names the shelf row
        // under its current uuid; the default covers bit 0x8000 (deleted).
        switch (bit) {
        // No shelf is NULL: the service names it with an empty text, which
        // the foreign key would refuse.
        case 0x1: return book->bookshelfUuid().isEmpty()
                       ? QVariant(QVariant::String)
                       : QVariant(rekeyedShelves.value(book->bookshelfUuid(), book->bookshelfUuid()));
        case 0x2: return book->creator();
        case 0x4: return book->documentHashid();
        case 0x8: return book->coverHashid();
        case 0x10: return book->annotationData();
        case 0x20: return book->title();
        case 0x40: return book->description();
        case 0x80: return book->format();
        case 0x100: return book->publisher();
        case 0x200: return timeValue(book->published());
        // Authors are stored as one newline-joined text; bookFromRow splits it on the same
        // separator.
        case 0x400: return LmSvcUtil::joinStringList(book->authors(), QStringLiteral("\n"));
        case 0x800: return book->active();
        case 0x1000: return book->updateSequenceNum();
        case 0x2000: return timeValue(book->created());
        case 0x4000: return timeValue(book->updated());
        default: return timeValue(book->deleted());
        }
    };
    QString storedCreator;
    const auto sign = [book](const QString& uuid) {
        return bookDataSign(uuid, book->creator(), book->documentHashid());
    };
    const bool ok = writeRow(this, kBookRow, rekeyedBooks, book->uuid(), fields, fromServer, keepDirty, sign, value,
                             &storedCreator);
    // The count follows rows that start or stop naming the current user.
    const QString user = currentUsername();
    // The count moves only when the creator changed, and only while a count is cached (-1 means
    // unknown, and userBookCount then recounts). Example: a new row has an empty stored creator,
    // so writing user u's book adds one; expungeBook clears the creator of u's book, so its write
    // takes one away.
    if (ok && cachedUserBookCount != -1 && !user.isEmpty() && storedCreator != book->creator()) {
        if (book->creator() == user)
            ++cachedUserBookCount;
        else if (storedCreator == user)
            --cachedUserBookCount;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Loaders and the registry of loaded books

LmBookInfo* LmBookManagerPrivate::bookFromRow(const QSqlQuery& query, const QString& uuid, int first)
{
    // first is the column of bookshelf_uuid: 1 for kBookSelectColumns, which starts with uuid, and
    // 0 for loadBook's select, which lacks it. Relative column 12 (dirty) is passed last, and
    // neither select reads deleted.
    const auto value = [&query, first](int column) { return query.value(first + column); };
    return new LmBookInfo(uuid, value(0).toString(), value(1).toString(), value(2).toString(),
                          value(3).toString(), value(4).toByteArray(), value(5).toString(),
                          value(6).toString(), value(7).toString(), value(8).toString(),
                          timeFromValue(value(9)),
                          LmSvcUtil::splitStringList(value(10).toString(), QStringLiteral("\n")),
                          value(11).toInt(), value(13).toBool(), timeFromValue(value(14)),
                          timeFromValue(value(15)), QDateTime(), value(12).toInt());
}

LmBookManagerPrivate::BookList LmBookManagerPrivate::loadBooksFromQuery(QSqlQuery& query)
{
    BookList books;
    while (query.next()) {
        const QString uuid = query.value(0).toString();
        const QString sign = bookDataSign(uuid, query.value(2).toString(), query.value(3).toString());
        // A row whose sign does not verify is skipped with a warning but left in the file; it
        // never loads until rewritten.
        if (query.value(17).toString() != sign) {
            qWarning() << "book abnormal:" << uuid;
            continue;
        }
        // The shared pointer holds the new object; useLoadedBooks may swap it for the instance
        // already in the registry.
        books.append(QExplicitlySharedDataPointer<LmBookInfo>(bookFromRow(query, uuid, 1)));
    }
    return books;
}

LmBookManagerPrivate::ShelfList LmBookManagerPrivate::loadShelvesFromQuery(QSqlQuery& query)
{
    ShelfList shelves;
    while (query.next()) {
        const QString uuid = query.value(0).toString();
        const QString creator = query.value(2).toString();
        // Columns are uuid, name, creator, usn, dirty, flags, created, updated, data_sign; a shelf
        // whose sign fails is left out of the list.
        if (query.value(8).toString() != shelfDataSign(uuid, creator)) {
            qWarning() << "bookshelf abnormal:" << uuid;
            continue;
        }
        shelves.append(QExplicitlySharedDataPointer<LmBookshelf>(new LmBookshelf(
            uuid, query.value(1).toString(), creator, query.value(3).toInt(), query.value(5).toInt(),
            timeFromValue(query.value(6)), timeFromValue(query.value(7)), query.value(4).toInt(),
            false)));
    }
    return shelves;
}

QStringList LmBookManagerPrivate::loadExpungedFromQuery(QSqlQuery& query)
{
    QStringList uuids;
    while (query.next()) {
        const QString uuid = query.value(0).toString();
        // Columns are uuid, creator, data_sign; records whose sign fails are dropped from the
        // returned list.
        if (query.value(2).toString() != expungedDataSign(uuid, query.value(1).toString())) {
            qWarning() << "expunged abnormal:" << uuid;
            continue;
        }
        uuids.append(uuid);
    }
    return uuids;
}

// Also finds a book by the service's new uuid while it is still registered under its old one:
// rekeyedBooks maps old to new, so key() searches it in reverse, by a linear scan. Only
// rekeyedBooks is read under the mutex.
LmBookInfo* LmBookManagerPrivate::loadedBook(const QString& uuid)
{
    if (LmBookInfo* book = booksByUuid.value(uuid))
        return book;
    QString old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!rekeyedBooks.isEmpty())
            old = rekeyedBooks.key(uuid);
    }
    return old.isEmpty() ? nullptr : booksByUuid.value(old);
}

// Adds the registry's own reference, which freeUnreferencedBooks later recognises as a count of 1.
// booksByHashid keeps a list because several books may share one document.
void LmBookManagerPrivate::registerBook(LmBookInfo* book)
{
    book->ref.ref();
    booksByUuid.insert(book->uuid(), book);
    booksByHashid[book->documentHashid()].append(book);
    QObject::connect(book, &LmBookInfo::documentChanged, q, &LmBookManager::bookDocumentChanged);
    QObject::connect(book, &LmBookInfo::modified, q, &LmBookManager::bookModified);
}

// Each uuid keeps a single object: when a fresh row's uuid is already loaded, the loaded object,
// with any in-memory changes, replaces the copy read from the database; otherwise the new object
// is registered.
void LmBookManagerPrivate::useLoadedBooks(BookList& books)
{
    for (QExplicitlySharedDataPointer<LmBookInfo>& book : books) {
        if (LmBookInfo* loaded = loadedBook(book->uuid()))
            book = QExplicitlySharedDataPointer<LmBookInfo>(loaded);
        else
            registerBook(book.data());
    }
}

// Removes every book held by nothing but the registry from both indexes and from coverWaiters,
// drops its signal links, then releases the last reference. Returns how many books went.
int LmBookManagerPrivate::freeUnreferencedBooks()
{
    int freed = 0;
    for (auto it = booksByUuid.begin(); it != booksByUuid.end();) {
        LmBookInfo* book = it.value();
        // A count above 1 means some holder besides the registry, such as a shelf or a caller,
        // still has the book.
        if (book->ref.loadAcquire() > 1) {
            ++it;
            continue;
        }
        auto byHashid = booksByHashid.find(book->documentHashid());
        if (byHashid != booksByHashid.end()) {
            byHashid->removeOne(book);
            if (byHashid->isEmpty())
                booksByHashid.erase(byHashid);
        }
        coverWaiters.remove(book);
        it = booksByUuid.erase(it);
        disconnect(book, nullptr, q, nullptr);
        book->release();
        ++freed;
    }
    return freed;
}

// Returns the loaded object when there is one. Otherwise it sweeps unreferenced books and reads
// the row; only a row whose sign verifies is loaded. A missing, unreadable or unverified row gives
// nullptr, with a missing row logged only when warnMissing is set.
LmBookInfo* LmBookManagerPrivate::loadBook(const QString& uuid, bool warnMissing)
{
    if (LmBookInfo* book = loadedBook(uuid))
        return book;
    freeUnreferencedBooks();
    if (!dbOpened)
        return nullptr;
    LmBookInfo* book = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral(
            "SELECT bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, "
            "description, format, publisher, published, authors, usn, dirty, active, created, "
            "updated, data_sign FROM book WHERE uuid=:uuid"));
        // The row is looked up under the rekeyed uuid, and the new object takes that uuid rather
        // than the one asked for.
        const QString rowUuid = rekeyedBooks.value(uuid, uuid);
        query.bindValue(QStringLiteral(":uuid"), rowUuid);
        if (!query.exec()) {
            qWarning() << "select table book error:" << query.lastError();
        } else if (!query.next()) {
            if (warnMissing)
                qWarning() << "book does not exists:" << uuid;
        } else if (query.value(16).toString()
                   != bookDataSign(rowUuid, query.value(1).toString(), query.value(2).toString())) {
            qWarning() << "book abnormal:" << uuid;
        } else {
            book = bookFromRow(query, rowUuid, 0);
        }
        query.finish();
    }
    // Registration happens after the lock is released; it touches only the registry and signal
    // links.
    if (book)
        registerBook(book);
    return book;
}

// Reads the current user's shelves, oldest first; when no user is signed in, an empty creator is
// bound. On a query error the current shelf list stays as it was.
void LmBookManagerPrivate::reloadBookshelves()
{
    ShelfList shelves;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral(
            "SELECT uuid, name, creator, usn, dirty, flags, created, updated, data_sign FROM bookshelf "
            "WHERE creator=:creator ORDER BY created;"));
        query.bindValue(QStringLiteral(":creator"), currentUsername());
        if (!query.exec()) {
            qWarning() << "query bookshelf table error:" << query.lastError();
            query.finish();
            return;
        }
        shelves = loadShelvesFromQuery(query);
        query.finish();
    }
    // Each shelf asks for its books through loadBooks, answered by bookshelfLoadBooks, and is
    // connected before the list is handed over.
    for (const auto& shelf : qAsConst(shelves))
        QObject::connect(shelf.data(), &LmBookshelf::loadBooks, q, &LmBookManager::bookshelfLoadBooks);
    if (bookshelves)
        bookshelves->setShelves(shelves);
}

// Reads up to kRecentBookCount active books of the user or of no creator, most recently updated
// first, and reuses loaded objects so the shelf shows the same instances that edits go through.
void LmBookManagerPrivate::reloadRecentReadBooks()
{
    BookList books;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral(
            "SELECT %1 FROM book WHERE active=1 AND (creator IS NULL OR creator=:creator) "
            "ORDER BY updated DESC LIMIT :limit;").arg(QLatin1String(kBookSelectColumns)));
        query.bindValue(QStringLiteral(":creator"), currentUsername());
        query.bindValue(QStringLiteral(":limit"), kRecentBookCount);
        if (!query.exec()) {
            qWarning() << "query book table error:" << query.lastError();
            query.finish();
            return;
        }
        books = loadBooksFromQuery(query);
        query.finish();
    }
    useLoadedBooks(books);
    if (recentBooks)
        recentBooks->setBooks(books);
}

// Only ever brings the next cycle forward: a running timer is restarted only when it would fire
// later than msec. Example: with 8000 ms left, arming 1000 fires in 1000 ms; with 500 ms left, it
// still fires in 500.
void LmBookManagerPrivate::armSyncTimer(int msec)
{
    if (!syncTimer.isActive() || syncTimer.remainingTime() > msec)
        syncTimer.start(msec);
}

// ---------------------------------------------------------------------------
// Removing books and shelves from the library

bool LmBookManagerPrivate::beginRows()
{
    // Calls nest by count. Only the outermost one resets rowsFailed and opens a transaction on the
    // main connection.
    if (rowTransactions++ > 0)
        return true;
    rowsFailed = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!db.transaction()) {
        qWarning() << "begin transaction error:" << db.lastError();
        rowsFailed = true;
        return false;
    }
    return true;
}

bool LmBookManagerPrivate::endRows(bool ok)
{
    // A failure at any depth marks the whole transaction, and only the outermost call commits or
    // rolls back. Example: an inner endRows(false) returns false; the outer endRows(true) then
    // rolls back and returns false.
    rowsFailed = rowsFailed || !ok;
    if (--rowTransactions > 0)
        return ok;
    std::lock_guard<std::mutex> lock(mutex);
    if (!rowsFailed && db.commit())
        return true;
    // A failed commit is logged here; a failure already marked was logged by the write that made
    // it.
    if (!rowsFailed)
        qWarning() << "commit transaction error:" << db.lastError();
    db.rollback();
    return false;
}

// Takes the book out of the library. A book of another user is refused. Otherwise the book leaves
// its shelf; its usn, creator and shelf are cleared and deleted is stamped; then its row and, when
// needed, an xbook record are written as one transaction.
bool LmBookManagerPrivate::expungeBook(LmBookInfo* book)
{
    const QString user = currentUsername();
    if (!book->creator().isEmpty() && book->creator() != user) {
        qWarning() << "expungeBook: invalid user:" << book->creator() << user;
        return false;
    }
    // Read before the reset below: a non-zero usn sends the removal to the service.
    const int usn = book->updateSequenceNum();
    // A book of the account that the service never answered for may be
    // there all the same (the answer to its creation may have been lost):
    // its removal is sent too; a service without it answers not found.
    const bool inAccount = !user.isEmpty() && book->creator() == user;
    const QString shelfUuid = book->bookshelfUuid();
    if (!shelfUuid.isEmpty()) {
        if (LmBookshelf* shelf = bookshelves ? bookshelves->find(shelfUuid) : nullptr)
            shelf->removeOne(book);
        else
            qWarning() << "expungeBook: invalid shelf:" << shelfUuid;
    }
    book->setUpdateSequenceNum(0);
    book->setCreator(QString());
    book->setBookshelfUuid(QString());
    // When it left the library: should it be put back, a removal of it that
    // the service sends afterwards is older than the put-back.
    book->setDeleted(QDateTime::currentDateTimeUtc());
    if (updating > 0) {
        // Applying the service's changes: the caller writes the row.
        book->confirmModified();
        return true;
    }
    // The row and its removal record are written as one.
    beginRows();
    // updating is raised around confirmModified, so any modified signal it emits is ignored by
    // bookModified; the row is written once, just below, with kExpungedBookFields.
    ++updating;
    book->confirmModified();
    --updating;
    bool ok = writeBookToDB(book, kExpungedBookFields, false);
    if (ok && (usn != 0 || inAccount)) {
        // The record names the user read before the book's creator was cleared.
        ok = insertExpunged("INSERT OR REPLACE INTO xbook (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);",
                            book->uuid(), user, "insert into xbook table error:");
    }
    return endRows(ok);
}

// Writes a removal record signed with the removal salt; INSERT OR REPLACE lets a repeated removal
// of one uuid overwrite its record instead of failing on the primary key.
bool LmBookManagerPrivate::insertExpunged(const char* sql, const QString& uuid, const QString& creator,
                                          const char* error)
{
    std::lock_guard<std::mutex> lock(mutex);
    QSqlQuery query = preparedQuery(QLatin1String(sql));
    query.bindValue(QStringLiteral(":uuid"), uuid);
    query.bindValue(QStringLiteral(":creator"), creator);
    query.bindValue(QStringLiteral(":sign"), expungedDataSign(uuid, creator));
    const bool ok = query.exec();
    if (!ok)
        qWarning() << error << query.lastError();
    query.finish();
    return ok;
}

bool LmBookManagerPrivate::expungeBookshelf(LmBookshelf* shelf)
{
    const QString user = currentUsername();
    if (!shelf->creator().isEmpty() && shelf->creator() != user) {
        qWarning() << "expungeBookshelf: invalid user:" << shelf->creator() << user;
        return false;
    }
    // While updating, only the in-memory side runs (books detached, shelf removed from the list),
    // and writing the rows is left to the caller.
    if (updating > 0)
        return expungeShelfRows(shelf);
    // The shelf's row, its books' rows and every removal record as one.
    beginRows();
    return endRows(expungeShelfRows(shelf));
}

bool LmBookManagerPrivate::expungeShelfRows(LmBookshelf* shelf)
{
    const QString user = currentUsername();
    const QString uuid = shelf->uuid();
    const int usn = shelf->updateSequenceNum();
    const bool inAccount = !user.isEmpty() && shelf->creator() == user; // as for a book
    // Every book that names the shelf leaves it first: the listed ones, then
    // rows the shelf does not list (inactive books).
    shelf->ensureBooksLoaded();
    const QList<LmBookInfo*> books = shelf->books();
    for (LmBookInfo* book : books) {
        // Clearing the shelf uuid first makes expungeBook skip removing the book from this shelf,
        // whose own list stays intact until the shelf leaves the list.
        book->setBookshelfUuid(QString());
        // Inside a transaction, each expungeBook nests through beginRows' counter; the first
        // failure stops the loop, and the outer endRows rolls everything back.
        if (!expungeBook(book)) {
            qWarning() << "expungeBookshelf: expunge book:" << book->uuid();
            return false;
        }
    }
    if (updating > 0) {
        if (bookshelves)
            bookshelves->removeOne(shelf);
        return true;
    }

    QStringList unlisted;
    {
        std::lock_guard<std::mutex> lock(mutex);
        QSqlQuery query = preparedQuery(QStringLiteral("SELECT uuid FROM book WHERE bookshelf_uuid=:shelf;"));
        query.bindValue(QStringLiteral(":shelf"), uuid);
        // A failed select is only logged: no rows come back, and the detach UPDATE below still
        // runs.
        if (!query.exec())
            qWarning() << "query book table error:" << query.lastError();
        while (query.next())
            unlisted.append(query.value(0).toString());
        query.finish();
    }
    for (const QString& bookUuid : qAsConst(unlisted)) {
        LmBookInfo* book = loadBook(bookUuid);
        if (!book)
            continue;
        book->setBookshelfUuid(QString());
        if (!expungeBook(book)) {
            qWarning() << "expungeBookshelf: expunge book:" << bookUuid;
            return false;
        }
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Rows that could not be loaded (their sign does not verify) keep
        // everything but the shelf they would otherwise hold in place.
        QSqlQuery detach = preparedQuery(QStringLiteral(
            "UPDATE book SET bookshelf_uuid=NULL WHERE bookshelf_uuid=:shelf;"));
        detach.bindValue(QStringLiteral(":shelf"), uuid);
        if (!detach.exec())
            qWarning() << "expunge bookshelf error:" << detach.lastError();
        detach.finish();

        // A new shelf of the account may be at the service under a uuid of
        // its own (the answer to its creation lost): its row stays, out of
        // the account and never listed, until its removal is sent, so that
        // the copy is known by its name and created time and goes as well.
        const bool keepRow = usn == 0 && inAccount;
        // Example: a shelf the signed-in user created locally (usn 0) keeps its row, with a NULL
        // creator and a sign over an empty creator. loadShelvesFromQuery still verifies that sign,
        // but reloadBookshelves never selects the row. Any other shelf row is deleted.
        QSqlQuery query = preparedQuery(keepRow ? QStringLiteral("UPDATE bookshelf SET creator=NULL, dirty=0, "
                                                                 "data_sign=:sign WHERE uuid=:uuid;")
                                                : QStringLiteral("DELETE FROM bookshelf WHERE uuid=:uuid;"));
        query.bindValue(QStringLiteral(":uuid"), uuid);
        if (keepRow)
            query.bindValue(QStringLiteral(":sign"), shelfDataSign(uuid, QString()));
        const bool ok = query.exec();
        if (!ok)
            qWarning() << "expunge bookshelf error:" << query.lastError();
        query.finish();
        if (!ok)
            return false;
    }
    // The row is gone: now the shelf leaves the list (which may free it).
    if (bookshelves)
        bookshelves->removeOne(shelf);

    // A record is written when the service may hold the shelf: a non-zero usn, or any shelf of the
    // signed-in user.
    if (usn != 0 || inAccount) {
        return insertExpunged(
            "INSERT OR REPLACE INTO xbookshelf (uuid, creator, data_sign) VALUES(:uuid, :creator, :sign);", uuid, user,
            "insert into xbookshelf error:");
    }
    return true;
}

// ---------------------------------------------------------------------------
// LmBookManager

LmBookManager* LmBookManager::self = nullptr;

// The database opens on the constructing thread, which the private constructor recorded as
// guiThread. Only after that is the private object moved to thread, where its queued slots then
// run. An empty dbFile leaves the database closed and dbOpened false.
LmBookManager::LmBookManager(LmDocFactory* factory, LmFileManager* fileManager, const QString& dbFile,
                             const QString& coverDir, QThread* thread, QObject* parent)
    : QObject(parent), d(new LmBookManagerPrivate(this))
{
    d->factory = factory;
    d->fileManager = fileManager;
    d->coverDir = coverDir;
    if (!dbFile.isEmpty())
        d->openBookDatabase(dbFile);
    d->syncTimer.setSingleShot(true);
    // Arming compares remaining times: a coarse timer may report more
    // than it was started with.
    d->syncTimer.setTimerType(Qt::PreciseTimer);
    connect(&d->syncTimer, &QTimer::timeout, this, &LmBookManager::syncWithServer);
    if (factory)
        connect(factory, &QObject::destroyed, this, &LmBookManager::factoryDestroyed);
    if (fileManager) {
        connect(fileManager, &LmFileManager::downloadFinished, this, &LmBookManager::fileDownloadFinished);
        connect(fileManager, &QObject::destroyed, this, &LmBookManager::fileManagerDestroyed);
    }
    if (thread)
        d->moveToThread(thread);
    // The most recently constructed manager becomes instance(); the destructor clears it only
    // while it still points here.
    self = this;
}

LmBookManager::~LmBookManager()
{
    d->shutDownDocuments();
    if (self == this)
        self = nullptr;
    delete d;
}

LmBookManager* LmBookManager::instance()
{
    return self;
}

LmBookInfo* LmBookManager::loadBook(const QString& uuid)
{
    return d->loadBook(uuid);
}

int LmBookManager::maxBookshelfCount() const
{
    // The limits come from the service's generated constants, not from the database.
    return orvane::ovix::g_Service_constants.BOOKSHELF_COUNT_MAX;
}

int LmBookManager::maxBookCount() const
{
    return orvane::ovix::g_Service_constants.BOOK_COUNT_MAX;
}

LmBookshelves* LmBookManager::bookshelves() const
{
    return d->bookshelves;
}

LmBookshelf* LmBookManager::findBookshelf(const QString& uuid) const
{
    return d->bookshelves ? d->bookshelves->find(uuid) : nullptr;
}

LmBookInfo* LmBookManager::findBook(const QString& uuid) const
{
    // Looks only in the registry, under the uuid a book was registered with; it never reads the
    // database or follows rekeying, which loadBook does.
    return d->booksByUuid.value(uuid);
}

QList<LmBookInfo*> LmBookManager::findBooksByDocumentHashid(const QString& hashid) const
{
    return d->booksByHashid.value(hashid);
}

// Counts the user's rows once and caches the result; writeBookToDB then keeps the cache current,
// and setCurrentUser resets it to -1. A failed query returns 0 without caching, so the next call
// tries again.
int LmBookManager::userBookCount()
{
    if (!d->currentUser)
        return 0;
    if (d->cachedUserBookCount != -1)
        return d->cachedUserBookCount;
    const QString user = d->currentUsername();
    std::lock_guard<std::mutex> lock(d->mutex);
    QSqlQuery query = d->preparedQuery(QStringLiteral("SELECT COUNT(uuid) FROM book WHERE creator=:creator"));
    query.bindValue(QStringLiteral(":creator"), user);
    int count = 0;
    if (!query.exec()) {
        qWarning() << "query book table error:" << query.lastError();
    } else if (!query.next()) {
        qWarning() << "can not query book count:" << user;
    } else {
        count = query.value(0).toInt();
        d->cachedUserBookCount = count;
    }
    query.finish();
    return count;
}

int LmBookManager::userBookshelfCount() const
{
    return d->bookshelves ? d->bookshelves->shelves().size() : 0;
}

// Removals wait for the running cycle; a removal asks for the next one.
template<class Removal>
static bool removeFromLibrary(LmBookManagerPrivate* d, const char* refused, Removal removal)
{
    // A removal during a cycle is refused, not queued: the caller gets false and must try again
    // after syncEnd.
    if (d->synchronizing) {
        qWarning("%s", refused);
        return false;
    }
    if (!removal())
        return false;
    // The next cycle comes a second later, unless one is already due sooner.
    d->armSyncTimer(1000);
    return true;
}

bool LmBookManager::expungeBook(LmBookInfo* book)
{
    return removeFromLibrary(d, "expungeBook: synchronizing", [this, book]() { return d->expungeBook(book); });
}

bool LmBookManager::expungeBookshelf(LmBookshelf* shelf)
{
    return removeFromLibrary(d, "expungeBookshelf: synchronizing",
                             [this, shelf]() { return d->expungeBookshelf(shelf); });
}

// Created on first use with the manager's own reference, which the private destructor releases;
// the first call fills it from the database.
LmBookshelf* LmBookManager::recentReadBooks()
{
    if (!d->recentBooks) {
        d->recentBooks = new LmBookshelf(QString());
        d->recentBooks->ref.ref();
        d->reloadRecentReadBooks();
    }
    return d->recentBooks;
}

void LmBookManager::addRecentlyRead(LmBookInfo* book)
{
    if (!book)
        return;
    LmBookshelf* recent = recentReadBooks();
    // The shelf's reference keeps the book while it moves.
    book->ref.ref();
    recent->removeOne(book);
    recent->insert(0, book);
    book->release();
    // Example: with 20 books listed, adding a new one drops the last; adding one already listed
    // only moves it to the front. The new updated time matches the order reloadRecentReadBooks
    // sorts by.
    while (recent->books().size() > kRecentBookCount)
        recent->removeLast();
    book->setUpdated(QDateTime::currentDateTimeUtc());
    book->confirmModified();
}

bool LmBookManager::isSynchronizing() const
{
    return d->synchronizing;
}

QString LmBookManager::syncErrorString() const
{
    return d->errorString;
}

// Switching user runs in a fixed order: move the signal links and the reference, hand the host to
// the private object, make sure the account row exists, reload recent books, then replace the
// shelf list. The old list is deleted only after bookshelvesChanged has announced the new one.
void LmBookManager::setCurrentUser(LmUserInfo* user)
{
    if (user == d->currentUser)
        return;
    if (LmUserInfo* old = d->currentUser) {
        // Both of the old user's signals go: a later address change of a
        // signed-out user must not re-point the connection.
        disconnect(old, &LmUserInfo::authTokenChanged, this, &LmBookManager::authTokenChanged);
        disconnect(old, &LmUserInfo::bookstoreChanged, d, &LmBookManagerPrivate::bookstoreChanged);
        old->release();
    }
    d->currentUser = user;
    // expiredCycle 0 forgets earlier refusals. userSetAtCycle lets reauthenticateLater recognise a
    // refused cycle that began before this switch: cycleCount not beyond it.
    d->expiredCycle = 0;
    d->userSetAtCycle = d->cycleCount;
    QString host;
    if (user) {
        connect(user, &LmUserInfo::authTokenChanged, this, &LmBookManager::authTokenChanged);
        connect(user, &LmUserInfo::bookstoreChanged, d, &LmBookManagerPrivate::bookstoreChanged);
        user->ref.ref();
        host = user->bookstoreHost();
    }
    lmThreadHandOff(d);
    // The private object may live on another thread, so the host goes through a queued call; an
    // empty host is sent on sign-out.
    QMetaObject::invokeMethod(d, "bookstoreChanged", Qt::QueuedConnection, Q_ARG(QString, host));

    d->cachedUserBookCount = -1;
    // The user's shelves and books name the account row: make sure it
    // exists before anything of the user is written, synchronised or not.
    const QString username = d->currentUsername();
    if (!username.isEmpty()) {
        LmBookManagerPrivate::Account account;
        d->loadAccount(username, &account, true);
    }
    if (d->recentBooks)
        d->reloadRecentReadBooks();

    LmBookshelves* previous = d->bookshelves;
    if (user) {
        d->bookshelves = new LmBookshelves;
        d->reloadBookshelves();
        connect(d->bookshelves, &LmBookshelves::bookshelfModified, this, &LmBookManager::bookshelfModified);
        connect(d->bookshelves, &LmBookshelves::bookshelvesInserted, this,
                &LmBookManager::bookshelvesInserted);
        // A newly signed-in user's data is synchronised a second later.
        d->armSyncTimer(1000);
    } else {
        d->bookshelves = nullptr;
    }
    emit bookshelvesChanged(d->bookshelves);
    delete previous;
}

// Starts a cycle on the private object's thread when a token is present and neither a lock nor a
// cycle is running. Otherwise it sets syncPending, and unlockSyncWithServer, setSyncState or
// authTokenChanged starts the cycle later.
void LmBookManager::syncWithServer()
{
    if (!d->currentUser)
        return;
    const QString token = d->currentUser->authenticationToken();
    const QString username = d->currentUser->username();
    if (token.isEmpty()) {
        d->syncPending = true;
        // Still waiting after a refused fresh token: the wait stands.
        d->currentUser->reauthenticateLater(d->expiredCycle == d->cycleCount ? d->reauthDelay : 0);
        return;
    }
    if (d->syncLocks > 0 || d->synchronizing) {
        d->syncPending = true;
    } else {
        d->syncPending = false;
        // Counting the cycle here lets reauthenticateLater and setCurrentUser match refusals and
        // user switches to cycles.
        ++d->cycleCount;
        setSyncState(true, QString());
        lmThreadHandOff(d);
        QMetaObject::invokeMethod(d, "syncWithServer", Qt::QueuedConnection, Q_ARG(QString, token),
                                  Q_ARG(QString, username), Q_ARG(bool, false));
    }
    // The timer stops in both branches: a pending cycle is started by those events, not by the
    // timer.
    d->syncTimer.stop();
}

void LmBookManager::syncWithServerLater(int msec)
{
    if (!d->syncTimer.isActive() || msec < d->syncTimer.remainingTime())
        d->syncTimer.start(msec);
}

void LmBookManager::lockSyncWithServer()
{
    ++d->syncLocks;
}

void LmBookManager::unlockSyncWithServer()
{
    // Locks nest by count; the last unlock runs a cycle that was asked for while locked.
    if (--d->syncLocks == 0 && d->syncPending)
        syncWithServer();
}

void LmBookManager::freeAllUnreferencedObjects()
{
    // Models first: books only a freed model held go with them.
    d->freeUnreferencedDocuments();
    d->freeUnreferencedBooks();
}

// Ignored while the service's changes are applied, since the applier writes those rows itself. A
// local edit is written with its bits added to dirty, and a cycle follows within a second.
void LmBookManager::bookshelfModified(LmBookshelf* shelf, int fields)
{
    if (d->updating > 0)
        return;
    if (d->writeBookshelfToDB(shelf, fields, false))
        d->armSyncTimer(1000);
}

// Inserted shelves get the loadBooks link (UniqueConnection, as reloaded shelves are connected
// already) and are written with 0xffff, which covers every shelf bit. i is also bounded by the
// list size in case last runs past it.
void LmBookManager::bookshelvesInserted(int first, int last)
{
    if (!d->bookshelves)
        return;
    const QList<LmBookshelf*> shelves = d->bookshelves->shelves();
    bool written = false;
    for (int i = first; i <= last && i < shelves.size(); ++i) {
        LmBookshelf* shelf = shelves.at(i);
        connect(shelf, &LmBookshelf::loadBooks, this, &LmBookManager::bookshelfLoadBooks,
                Qt::UniqueConnection);
        if (d->updating == 0 && d->writeBookshelfToDB(shelf, 0xffff, false))
            written = true;
    }
    if (written)
        d->armSyncTimer(1000);
}

// Keeps booksByHashid keyed by each book's current document: the book leaves the old hash's list,
// which goes when empty, and joins the new one.
void LmBookManager::bookDocumentChanged(const QString& oldHashid, const QString& newHashid)
{
    LmBookInfo* book = qobject_cast<LmBookInfo*>(sender());
    if (!book)
        return;
    auto it = d->booksByHashid.find(oldHashid);
    if (it != d->booksByHashid.end()) {
        it->removeOne(book);
        if (it->isEmpty())
            d->booksByHashid.erase(it);
    }
    d->booksByHashid[newHashid].append(book);
}

void LmBookManager::bookModified(int fields)
{
    if (d->updating > 0)
        return;
    LmBookInfo* book = qobject_cast<LmBookInfo*>(sender());
    if (!book)
        return;
    // An annotation-only edit (fields 0x10) arms ten seconds and any other edit one second; since
    // arming never delays a timer, annotation edits within ten seconds of the first go in one
    // cycle.
    if (d->writeBookToDB(book, fields, false))
        d->armSyncTimer(fields == 0x10 ? 10000 : 1000);
}

// Answers a shelf's loadBooks: reads its active books, oldest first, under the shelf's current,
// possibly rekeyed, uuid, reuses loaded objects and hands the list to the shelf. On a query error
// the shelf's books stay as they were.
void LmBookManager::bookshelfLoadBooks()
{
    LmBookshelf* shelf = qobject_cast<LmBookshelf*>(sender());
    if (!shelf)
        return;
    LmBookManagerPrivate::BookList books;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery query = d->preparedQuery(QStringLiteral(
            "SELECT %1 FROM book WHERE active=1 AND bookshelf_uuid=:shelf ORDER BY created;")
            .arg(QLatin1String(kBookSelectColumns)));
        query.bindValue(QStringLiteral(":shelf"), d->rekeyedShelves.value(shelf->uuid(), shelf->uuid()));
        if (!query.exec()) {
            qWarning() << "query book table error:" << query.lastError();
            query.finish();
            return;
        }
        books = d->loadBooksFromQuery(query);
        query.finish();
    }
    d->useLoadedBooks(books);
    shelf->setBooks(books);
}

// The pointer is cleared only when the destroyed object is the one held, so a signal from any
// other object changes nothing.
void LmBookManager::factoryDestroyed(QObject* object)
{
    if (object == d->factory)
        d->factory = nullptr;
}


void LmBookManager::fileManagerDestroyed(QObject* object)
{
    if (object == d->fileManager)
        d->fileManager = nullptr;
}

// Ending with a null error text reports the fetchRefusal left by the cycle, which is cleared
// either way. Example: setSyncState(false, QString()) after a refused fetch makes that refusal the
// errorString; starting always clears it.
void LmBookManager::setSyncState(bool start, const QString& errorString)
{
    d->synchronizing = start;
    d->errorString = errorString.isNull() && !start ? d->fetchRefusal : errorString;
    d->fetchRefusal = QString();
    // The rows the service never answered for were read for one run of
    // chunks; a run that failed on the way must not leave them to the next
    // cycle (a book may be removed in between).
    d->unansweredBooks.clear();
    d->unansweredOf = QString();
    if (start) {
        emit syncBegin();
    } else {
        emit syncEnd();
        // A cycle asked for during this one starts as soon as it ends.
        if (d->syncPending)
            syncWithServer();
    }
}

// The running cycle was refused as expired (refusal: the service's words).
// When it ran for the current user, the token goes and the cycle reruns
// with the next one. When the cycle before was refused as well, the token
// refused now is the one that sign-in brought: the service refuses what the
// user service hands out, so the next sign-in waits and the refusal ends
// this cycle as its error.
void LmBookManager::reauthenticateLater(const QString& refusal)
{
    // The cycle ran for a user before: its token is not the current user's.
    if (d->cycleCount <= d->userSetAtCycle) {
        // The new user's token is left alone; the old cycle simply ends with this error.
        setSyncState(false, QStringLiteral("user changed"));
        return;
    }
    // Example: cycles 5 and 6 both refused: at 6, expiredCycle is 5 and 5 + 1 == 6, so again is
    // true, the delay becomes kRetryAfterRefusedToken and the refusal ends cycle 6 as its error. A
    // single refusal gives delay 0 and a null error.
    const bool again = d->expiredCycle != 0 && d->expiredCycle + 1 == d->cycleCount;
    d->expiredCycle = d->cycleCount;
    d->reauthDelay = again ? kRetryAfterRefusedToken : 0;
    if (d->currentUser) {
        // The token goes first: a pending cycle must not start on it.
        d->syncPending = true;
        d->currentUser->reauthenticateLater(d->reauthDelay);
    }
    setSyncState(false, again ? refusal : QString());
}

// Runs the cycle that waited for a token; an emptied token starts nothing.
void LmBookManager::authTokenChanged(const QString& authToken)
{
    if (d->syncPending && !authToken.isEmpty())
        syncWithServer();
}
