/*
 * Keeps the registry of local files by content hash: FileEntry objects indexed by path and by
 * hashid in memory, mirrored in an SQLite files table whose rows carry a salted sign over path and
 * hashid. Lookups go to memory first, then the database, and judge each file by its current size
 * and modification time: unchanged answers, a changed size drops the registration, and a changed
 * time alone queues a re-hash on a one-thread pool. Each check carries a serial, so timers and
 * hash results of a replaced check are ignored. Calls to the file-record service share one Thrift
 * client guarded by a mutex, opened lazily and dropped on transport errors.
 */
#include "lmfilemanager.h"
#include "lmfilemanager_p.h"

#include "lmappkey.h"
#include "lmcalcfilehash.h"
#include "lmserviceconnection_p.h"
#include "lmtranstask.h"
#include "lmuserinfo.h"

#include <lmcore/lmcoreutil.h>
#include <lmsvce/lmsvcutil.h>
#include <lmsvce/lmuserstore.h>

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

#include <thrift/transport/TTransport.h>

#include "FileStore.h"
#include "Service_constants.h"
#include "lmserviceprotocol.h"

using namespace apache::thrift;
using orvane::ovix::FileInfo;

namespace {

// closeFileDatabase removes the connection by this name.
const char kConnectionName[] = "filedb";
// Row-sign salts of the files rows and of the two transfer-task tables.
const char kFileSignSalt[] = "Kx4pQ9sVb2TnW7cZr5LmY8gD";
const char kTransSignSalt[] = "Hd3fR8kPw6YqN1vB9zT4mJ7s";
// How last_modified is stored: UTC, to the millisecond.
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";
// Milliseconds a service call may wait, until setServiceTimeout changes it.
const int kDefaultServiceTimeout = 30000;
// File systems keep times to 2 s at the coarsest.
std::atomic<int> g_settleMsecs{3000};

QString timeText(const QDateTime& time)
{
    // An invalid time is stored as an empty string, which timeFromText reads back as an invalid
    // time, so such a row never matches a real modification time.
    return time.isValid() ? time.toUTC().toString(QLatin1String(kTimeFormat)) : QString();
}

QDateTime timeFromText(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, QLatin1String(kTimeFormat));
    // The stored text carries no zone; marking it UTC matches timeText, which converted to UTC
    // before formatting.
    time.setTimeSpec(Qt::UTC);
    return time;
}

enum class FileState {
    Unchanged, // the registered size and time
    Touched,   // the registered size alone (touched, copied, restored from a backup)
    Stale      // gone, another size, or no regular file
};

// How long until a file's last change lies further back than the
// granularity of its times (0: it does): a change that followed it at once
// might not show in them until then.
qint64 untilSettled(const LmFileStat& file)
{
    const int settle = g_settleMsecs;
    const qint64 age = QDateTime::currentMSecsSinceEpoch() - file.changedMs;
    // With settle 3000: a change 1000 ms ago gives 2000, one 5000 ms ago gives 0, and a time 500
    // ms in the future (age -500) gives 3500. Ages below -3000 count as settled.
    return age >= -settle && age < settle ? settle - age : 0;
}

// The file at path against its registration, from its metadata alone.
FileState fileState(const QString& path, qint64 size, const QDateTime& lastModified)
{
    const LmFileStat now = LmFileStat::of(path);
    // Size is judged first, so a non-regular file or another size is Stale whatever its time.
    if (!now.regular || now.size != size)
        return FileState::Stale;
    // An invalid registered time never matches, so a file registered before it settled is at best
    // Touched and gets checked again.
    if (lastModified.isValid() && now.modifiedMs == lastModified.toMSecsSinceEpoch())
        return FileState::Unchanged;
    return FileState::Touched;
}

std::string utf8(const QString& text)
{
    // Thrift strings carry UTF-8 bytes.
    return text.toUtf8().toStdString();
}

} // namespace

// ---------------------------------------------------------------------------
// LmFileManagerPrivate: file database and registry

LmFileManagerPrivate::LmFileManagerPrivate(LmFileManager* q, const QString& dataDir)
    : q(q), dbOpened(false), dataDir(dataDir), fileStorePort(0),
      serviceTimeout(kDefaultServiceTimeout)
{
    // One thread: background checks hash one file at a time.
    verifyPool.setMaxThreadCount(1);
}

LmFileManagerPrivate::~LmFileManagerPrivate()
{
    // Hash tasks are cancelled and waited for before the maps and the database they report into go
    // away.
    stopVerifications();
    closeFileDatabase();
    clearFileEntries();
    // The client is dropped under the mutex callService holds, so it is never reset during a call.
    std::lock_guard<std::mutex> lock(mutex);
    resetClient();
}

void LmFileManagerPrivate::openFileDatabase(const QString& path)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
    db.setDatabaseName(path);
    // On failure dbOpened stays false, every database step below is skipped, and the registry
    // lives in memory only.
    if (!db.open()) {
        qWarning() << "open file db error:" << db.lastError();
        return;
    }
    static const struct { const char* sql; const char* error; } statements[] = {
        { "CREATE TABLE IF NOT EXISTS files (file_path VARCHAR(255) PRIMARY KEY, file_size BIGINT, "
          "file_hash VARCHAR(40), last_modified DATETIME, data_sign VARCHAR(24))",
          "create files table error:" },
        { "CREATE INDEX IF NOT EXISTS files_hash_idx ON files (file_hash)",
          "create file_hash index error:" },
        { "CREATE TABLE IF NOT EXISTS uploads (hashid VARCHAR(40) PRIMARY KEY, name VARCHAR(100), "
          "file_path VARCHAR(255), file_size BIGINT, trans_size BIGINT, "
          "created DATETIME NOT NULL DEFAULT (DATETIME('now')), "
          "updated DATETIME NOT NULL DEFAULT (DATETIME('now')), error INTEGER NOT NULL DEFAULT 0, "
          "data_sign VARCHAR(24))",
          "create uploads table error:" },
        { "CREATE TABLE IF NOT EXISTS downloads (hashid VARCHAR(40) PRIMARY KEY, name VARCHAR(100), "
          "file_path VARCHAR(255), file_size BIGINT, trans_size BIGINT, "
          "created DATETIME NOT NULL DEFAULT (DATETIME('now')), "
          "updated DATETIME NOT NULL DEFAULT (DATETIME('now')), error INTEGER NOT NULL DEFAULT 0, "
          "data_sign VARCHAR(24))",
          "create downloads table error:" },
    };
    // Each statement runs on its own; a failed one is logged, the rest still run, and dbOpened is
    // set regardless.
    for (const auto& s : statements) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(s.sql)))
            qWarning() << s.error << query.lastError();
    }
    dbOpened = true;
}

void LmFileManagerPrivate::closeFileDatabase()
{
    // Queries prepared on this connection go first, before removeDatabase, or Qt would see the
    // connection still in use.
    preparedQueries.clear();
    if (!db.isValid())
        return;
    if (dbOpened)
        db.close();
    // The handle is dropped for the same reason before the connection is removed.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QLatin1String(kConnectionName));
    dbOpened = false;
}

QString LmFileManagerPrivate::dataFilePath(const QString& name) const
{
    return QDir(dataDir).absoluteFilePath(name);
}

QByteArray LmFileManagerPrivate::fileDataSign(const QString& hashid, const QString& path)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The sign covers only hashid and path, so size and time can be rewritten without re-signing,
    // while a row whose path or hash was edited fails the lookups' check.
    stream << hashid << path;
    return LmSvcUtil::makeDataSign(data, kFileSignSalt);
}

QByteArray LmFileManagerPrivate::transDataSign(const QString& hashid, const QString& name,
                                               const QString& path, qint64 fileSize,
                                               qint64 transSize, int error)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The error is written as qint32, so the serialized width does not depend on int.
    stream << hashid << name << path << fileSize << transSize << qint32(error);
    return LmSvcUtil::makeDataSign(data, kTransSignSalt);
}

QDateTime LmFileManagerPrivate::modificationTime(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QDateTime();
    // Rebuilt from milliseconds in UTC, the precision and zone kTimeFormat stores.
    return QDateTime::fromMSecsSinceEpoch(info.lastModified().toMSecsSinceEpoch(), Qt::UTC);
}

void LmFileManagerPrivate::forgetEntry(FileEntry* entry)
{
    auto byPath = filesByPath.find(entry->path);
    // Erased only where the map still points at this entry, since another entry may already own
    // that key.
    if (byPath != filesByPath.end() && byPath.value() == entry)
        filesByPath.erase(byPath);
    auto byHashid = filesByHashid.find(entry->hashid);
    if (byHashid != filesByHashid.end() && byHashid.value() == entry)
        filesByHashid.erase(byHashid);
}

LmFileManagerPrivate::FileEntry* LmFileManagerPrivate::addFileEntry(const QString& path, qint64 size,
                                                                    const QString& hashid,
                                                                    const QDateTime& lastModified)
{
    // An entry lives in both maps or in neither: what the new entry
    // displaces from either map leaves the other one too.
    QSet<FileEntry*> displaced;
    // Registering path A with hashid H, when A holds an entry of hashid G and H belongs to path B,
    // deletes both old entries from both maps, so G and B keep no pointer to a deleted entry.
    if (FileEntry* old = filesByPath.value(path))
        displaced.insert(old);
    if (FileEntry* old = filesByHashid.value(hashid))
        displaced.insert(old);
    // A set, so an old entry found under both keys is deleted once.
    for (FileEntry* old : displaced) {
        forgetEntry(old);
        delete old;
    }
    FileEntry* entry = new FileEntry{path, size, hashid, lastModified};
    filesByPath.insert(path, entry);
    filesByHashid.insert(hashid, entry);
    return entry;
}

void LmFileManagerPrivate::removeFileEntry(FileEntry* entry)
{
    forgetEntry(entry);
    // The row goes only while the database is open; the entry is deleted last, after its path was
    // used.
    if (dbOpened)
        removeFileFromDB(entry->path);
    delete entry;
}

void LmFileManagerPrivate::removeFileFromDB(const QString& path)
{
    // The prepared statement is reused through filesQuery.
    QSqlQuery query = filesQuery("DELETE FROM files WHERE file_path=:path");
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec())
        qWarning() << "delete from files table error:" << query.lastError();
    query.finish();
}

void LmFileManagerPrivate::updateFileTime(const QString& path, const QString& hashid, const QDateTime& lastModified)
{
    if (!dbOpened)
        return;
    QSqlQuery query = filesQuery("UPDATE files SET last_modified=:mod WHERE file_path=:path AND file_hash=:hashid");
    query.bindValue(QStringLiteral(":mod"), timeText(lastModified));
    query.bindValue(QStringLiteral(":path"), path);
    query.bindValue(QStringLiteral(":hashid"), hashid);
    if (!query.exec())
        qWarning() << "update files table error:" << query.lastError();
    query.finish();
}

bool LmFileManagerPrivate::rowHolds(const QString& path, const Verification& v)
{
    if (!dbOpened)
        return false;
    // Used by verified when the path has no entry in memory: the row must still hold the hashid,
    // size and time the check started for.
    QSqlQuery query = filesQuery("SELECT file_hash, file_size, last_modified FROM files WHERE file_path=:path");
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec()) {
        qWarning() << "select files table error:" << query.lastError();
        return false;
    }
    const bool holds = query.next() && query.value(0).toString() == v.hashid
        && query.value(1).toLongLong() == v.size && timeFromText(query.value(2).toString()) == v.registered;
    query.finish();
    return holds;
}

void LmFileManagerPrivate::registerFile(const QString& path, const QString& hashid, const LmFileStat& before)
{
    const QDateTime lastModified = before.modified();
    // Replaces any entry of this path or hashid.
    FileEntry* entry = addFileEntry(path, before.size, hashid, lastModified);
    // What a check of the path still running would say is of no use now.
    auto it = verifications.find(path);
    if (it != verifications.end()) {
        if (it->task)
            it->task->cancel();
        verifications.erase(it);
    }
    // Hashed just after a change: one more may follow unseen, so its bytes
    // are checked again once that can no longer be. Till then the row holds
    // no time: a session that ends first leaves the check to the next one.
    const bool settled = untilSettled(before) == 0;
    // Settled files are stored with their time and trusted at once; others get a background check.
    if (!settled)
        verifyLater(entry);
    if (!dbOpened)
        return;
    QSqlQuery query = filesQuery("INSERT OR REPLACE INTO files (file_path, file_size, file_hash, last_modified, "
                                 "data_sign) VALUES(:path, :size, :hashid, :mod, :sign)");
    query.bindValue(QStringLiteral(":path"), path);
    query.bindValue(QStringLiteral(":size"), before.size);
    query.bindValue(QStringLiteral(":hashid"), hashid);
    query.bindValue(QStringLiteral(":mod"), settled ? timeText(lastModified) : QString());
    query.bindValue(QStringLiteral(":sign"), QString::fromLatin1(fileDataSign(hashid, path)));
    if (!query.exec())
        qWarning() << "insert into table files error:" << query.lastError();
    query.finish();
}

QString LmFileManagerPrivate::hashidOfFile(const QString& path)
{
    // A registered file whose size and time still match is answered without reading it.
    const QString known = q->hashidFromFilePath(path);
    if (!known.isEmpty())
        return known;
    // The bytes hashed are those of the file whose time is stored: read
    // through a descriptor of the file stat'ed, which must not change until
    // the hash is done.
    const LmFileStat before = LmFileStat::of(path);
    // Directories, devices and missing paths have no hashid.
    if (!before.regular)
        return QString();
    // O_NONBLOCK keeps the open from blocking if the path was swapped for a FIFO after the stat;
    // the descriptor's own stat is compared next.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QString();
    QFile file;
    // Equal stats show the descriptor reaches the very file stat'ed as before.
    if (LmFileStat::ofDescriptor(fd) != before
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QString();
    }
    const QString hashid = QString::fromLatin1(lmCalcFileSha1(&file));
    file.close();
    // An empty sum means the read failed; nothing is registered.
    if (hashid.isEmpty())
        return QString();
    // A second stat after hashing rejects a file rewritten meanwhile, so the hash always belongs
    // to the size and time registered.
    if (LmFileStat::of(path) != before) {
        qWarning() << "file changed while hashed:" << path;
        return QString();
    }
    registerFile(path, hashid, before);
    return hashid;
}

void LmFileManagerPrivate::setSettleMsecs(int msecs)
{
    g_settleMsecs = msecs;
}

void LmFileManagerPrivate::verifyLater(const FileEntry* entry)
{
    auto it = verifications.find(entry->path);
    if (it != verifications.end()) {
        // The same registration is already being checked: nothing new starts.
        if (it->hashid == entry->hashid && it->size == entry->size && it->registered == entry->lastModified)
            return;
        // Another registration of the path: its check starts over.
        if (it->task)
            it->task->cancel();
        verifications.erase(it);
    }
    // A fresh serial for each check; timers and hash results carry it, so a result for a check
    // replaced or dropped since finds another serial and is ignored.
    const quint64 serial = ++verificationSerial;
    verifications.insert(entry->path,
                         Verification{entry->hashid, entry->size, entry->lastModified, LmFileStat(), nullptr, serial});
    startVerification(entry->path, serial);
}

void LmFileManagerPrivate::startVerification(const QString& path, quint64 serial)
{
    auto it = verifications.find(path);
    // The check was replaced or dropped since this was scheduled.
    if (it == verifications.end() || it->serial != serial)
        return;
    const LmFileStat now = LmFileStat::of(path);
    // The entry stays; the next lookup finds the file Stale and drops it.
    if (!now.regular || now.size != it->size) {
        // The next look-up drops it.
        verifications.erase(it);
        return;
    }
    // A file changed 1000 ms ago with settle 3000 is looked at again in 2000 ms with the same
    // serial.
    if (const qint64 wait = untilSettled(now)) {
        QTimer::singleShot(int(wait), this, [this, path, serial]() { startVerification(path, serial); });
        return;
    }
    // The stat at hash time, compared again when the sum arrives.
    it->before = now;
    LmCalcFileHash* task = new LmCalcFileHash(path);
    it->task = task;
    // Tasks the pool has deleted leave null pointers, pruned here so the list doesn't keep
    // growing.
    hashTasks.removeAll(nullptr);
    hashTasks.append(task);
    // finished comes from the pool thread; the queued connection runs verified on this object's
    // thread, where the maps are used.
    connect(task, &LmCalcFileHash::finished, this,
            [this, path, serial](const QByteArray& sum) { verified(path, serial, sum); }, Qt::QueuedConnection);
    verifyPool.start(task);
}

void LmFileManagerPrivate::verified(const QString& path, quint64 serial, const QByteArray& sum)
{
    auto it = verifications.find(path);
    if (it == verifications.end() || it->serial != serial)
        return;
    // Copied before erasing, since the iterator dies with it.
    const Verification v = *it;
    verifications.erase(it);
    // The registration checked, in the cache or, when another path of its
    // hashid has taken its entry's place there, in its row alone. Registered
    // anew or dropped meanwhile: the check says nothing of it.
    FileEntry* entry = filesByPath.value(path);
    // With an entry, the entry must still be this registration; without one, the row must be.
    if (entry ? entry->hashid != v.hashid || entry->size != v.size || entry->lastModified != v.registered
              : !rowHolds(path, v))
        return;
    if (LmFileStat::of(path) != v.before) {
        // Changed while it was hashed: the sum is of no one state of it.
        // (Without an entry the next look-up of the row starts again.)
        if (entry)
            verifyLater(entry);
        return;
    }
    // Unreadable: unchecked still; a later look-up tries again.
    if (sum.isEmpty())
        return;
    // A match stores the hashed state's time, so the next lookup finds the file Unchanged without
    // hashing.
    if (sum == v.hashid.toLatin1()) {
        if (entry)
            entry->lastModified = v.before.modified();
        updateFileTime(path, v.hashid, v.before.modified());
    } else if (entry) {
        removeFileEntry(entry);
    } else if (dbOpened) {
        removeFileFromDB(path);
    }
}

void LmFileManagerPrivate::stopVerifications()
{
    // Running tasks are cancelled so waitForDone returns soon.
    for (const QPointer<LmCalcFileHash>& task : qAsConst(hashTasks)) {
        if (task)
            task->cancel();
    }
    // Those not started never run, and delete nothing themselves.
    verifyPool.clear();
    // No task runs past this point, so nothing reaches verified afterwards.
    verifyPool.waitForDone();
    // Tasks still alive are deleted; QPointer gives null for those already gone.
    for (const QPointer<LmCalcFileHash>& task : qAsConst(hashTasks))
        delete task.data();
    hashTasks.clear();
    // Pending timers then find no check under their path and return.
    verifications.clear();
}

QSqlQuery LmFileManagerPrivate::filesQuery(const char* sql)
{
    // Each SQL text is prepared once and reused. Caching happens only while the database is open,
    // so a query prepared on a closed connection is returned but not kept.
    auto it = preparedQueries.constFind(sql);
    if (it != preparedQueries.constEnd())
        return it.value();
    QSqlQuery query(db);
    if (query.prepare(QLatin1String(sql)) && dbOpened)
        preparedQueries.insert(sql, query);
    return query;
}

void LmFileManagerPrivate::clearFileEntries()
{
    qDeleteAll(filesByPath);
    filesByPath.clear();
    filesByHashid.clear();
}

// ---------------------------------------------------------------------------
// LmFileManagerPrivate: file-record service

void LmFileManagerPrivate::setServiceTimeout(int msecs)
{
    // Taken under the mutex, so it applies from the next connection opened.
    std::lock_guard<std::mutex> lock(mutex);
    serviceTimeout = msecs;
}

bool LmFileManagerPrivate::setFileStoreAddress(const QByteArray& host, int port)
{
    std::lock_guard<std::mutex> lock(mutex);
    // False for an unchanged address, so the caller doesn't restart uploads; a new one drops the
    // old connection.
    if (host == fileStoreHost && port == fileStorePort)
        return false;
    fileStoreHost = host;
    fileStorePort = port;
    resetClient();
    return true;
}

void LmFileManagerPrivate::ensureClient()
{
    // An open connection is reused; a dropped one is rebuilt from the stored address.
    if (transport && transport->isOpen())
        return;
    if (fileStoreHost.isEmpty() || fileStorePort == 0)
        throw TException("service address is empty");
    // A peer that never answers fails the call instead of blocking the
    // task, and everything waiting for the mutex behind it.
    // The file-record service answers with one record at the interface's
    // limits, with room for an error text; nothing in it is longer.
    const orvane::ovix::ServiceConstants& c = orvane::ovix::g_Service_constants;
    const int32_t record = lmServiceTextBytes(c.HASHID_LENGTH_MAX + c.FILE_NAME_LENGTH_MAX + c.FILE_FORMAT_LENGTH_MAX
                                              + c.FILE_HOSTS_COUNT_MAX * c.FILE_HOST_LENGTH_MAX)
                           + kLmServiceReplyOverhead;
    const LmServiceLimits limits = { record, c.FILE_HOSTS_COUNT_MAX, c.FILE_HOSTS_COUNT_MAX, record };
    transport = lmServiceTransport(fileStoreHost, fileStorePort, serviceTimeout, limits);
    protocol = lmServiceProtocol(transport, limits, false);
    client = std::make_shared<orvane::ovix::FileStoreClient>(protocol);
    // A failed open throws; callService catches it and drops the half-built client.
    transport->open();
}

void LmFileManagerPrivate::resetClient()
{
    // Released top-down: the client uses the protocol, which uses the transport.
    client.reset();
    protocol.reset();
    lmCloseServiceTransport(transport);
    transport.reset();
}

template<class Call>
FileInfo LmFileManagerPrivate::callService(const char* name, const QString& hashid,
                                           const std::function<bool()>& givenUp, Call call)
{
    // At most two attempts: the second only when the first failed on a
    // connection that was open before it (the peer may have dropped it).
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The lock covers the whole attempt, so calls from several task threads are serialized.
        std::lock_guard<std::mutex> lock(mutex);
        // Checked under the lock, so a task given up while it waited makes no call.
        if (givenUp && givenUp())
            return FileInfo();
        const bool wasOpen = transport && transport->isOpen();
        try {
            ensureClient();
            // The app sign covers the hashid alone.
            const QByteArray secret = LmAppKey::appSecret();
            const std::string sign =
                LmSvcUtil::makeAppSign(secret.constData(), hashid, QString(), QString(), QString())
                    .toStdString();
            FileInfo info;
            call(info, utf8(LmAppKey::appKey()), sign);
            return info;
        } catch (const orvane::ovix::UserException& e) {
            qWarning() << name << LmUserStore::toString(e);
            return FileInfo();
        } catch (const orvane::ovix::SystemException& e) {
            qWarning() << name << LmUserStore::toString(e);
            return FileInfo();
        } catch (const orvane::ovix::NotFoundException& e) {
            qWarning() << name << LmUserStore::toString(e);
            return FileInfo();
        } catch (const std::exception&) {
            resetClient();
            if (!wasOpen)
                return FileInfo();
        }
    }
    return FileInfo();
}

FileInfo LmFileManagerPrivate::queryFile(const QString& hashid, const std::function<bool()>& givenUp)
{
    // Kept outside the lambda, which captures it by reference and runs within this call.
    const std::string id = utf8(hashid);
    return callService("queryFile:", hashid, givenUp,
                       [&](FileInfo& info, const std::string& appKey, const std::string& sign) {
                           client->queryFile(info, appKey, sign, id);
                       });
}

FileInfo LmFileManagerPrivate::createFile(const QString& hashid, const QString& name,
                                          const QString& format, qint64 size,
                                          const std::function<bool()>& givenUp)
{
    FileInfo file;
    file.hashid = utf8(hashid);
    // Thrift's __set_ also marks the optional field as set, so it is sent.
    file.__set_name(utf8(name));
    file.__set_format(utf8(format));
    file.__set_size(size);
    return callService("createFile:", hashid, givenUp,
                       [&](FileInfo& info, const std::string& appKey, const std::string& sign) {
                           client->createFile(info, appKey, sign, file);
                       });
}

// ---------------------------------------------------------------------------
// LmFileManager

LmFileManager* LmFileManager::self = nullptr;

LmFileManager::LmFileManager(const QString& dbPath, const QString& dataDir, QObject* parent)
    : QObject(parent), d(new LmFileManagerPrivate(this, dataDir))
{
    // Without a path the registry is memory-only and every database step is skipped.
    if (!dbPath.isEmpty())
        d->openFileDatabase(dbPath);
    // The latest manager constructed becomes the instance.
    self = this;
}

LmFileManager::~LmFileManager()
{
    // Running loops reach the manager through self: they end first.
    d->shutDownTasks();
    if (self == this)
        self = nullptr;
    // Finished tasks are removed and progress written while d and its database are still there.
    d->removeFinishedTasks();
    d->writeProgressedTasksToDB();
    delete d;
}

LmFileManager* LmFileManager::instance()
{
    return self;
}

QString LmFileManager::hashidFromFilePath(const QString& path)
{
    if (LmFileManagerPrivate::FileEntry* entry = d->filesByPath.value(path)) {
        // The cached entry is judged against the file as it is now.
        switch (fileState(path, entry->size, entry->lastModified)) {
        case FileState::Unchanged:
            return entry->hashid;
        case FileState::Touched:
            // Its bytes are sent or opened under the answer: unknown until
            // they are checked.
            d->verifyLater(entry);
            return QString();
        case FileState::Stale:
            // removeFileEntry also deletes the row, so the query below finds none.
            d->removeFileEntry(entry);
            break;
        }
    }
    if (!d->dbOpened)
        return QString();

    QSqlQuery query = d->filesQuery(
        "SELECT file_hash, file_size, last_modified, data_sign FROM files WHERE file_path=:path");
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec()) {
        qWarning() << "select files table error:" << query.lastError();
        return QString();
    }
    if (!query.next()) {
        query.finish();
        return QString();
    }
    const QString hashid = query.value(0).toString();
    const qint64 size = query.value(1).toLongLong();
    const QDateTime lastModified = timeFromText(query.value(2).toString());
    const QString sign = query.value(3).toString();
    query.finish();

    // A row whose sign doesn't match its path and hashid is deleted rather than trusted.
    if (sign != QLatin1String(LmFileManagerPrivate::fileDataSign(hashid, path))) {
        qWarning() << "files abnormal:" << hashid << path;
        d->removeFileFromDB(path);
        return QString();
    }
    switch (fileState(path, size, lastModified)) {
    case FileState::Unchanged:
        // Cached, so the next lookup of the path skips the database.
        d->addFileEntry(path, size, hashid, lastModified);
        return hashid;
    case FileState::Touched:
        d->verifyLater(d->addFileEntry(path, size, hashid, lastModified));
        return QString();
    case FileState::Stale:
        break;
    }
    // A Stale file's row is deleted, so it is judged once only.
    d->removeFileFromDB(path);
    return QString();
}

QString LmFileManager::filePathFromHashid(const QString& hashid)
{
    if (LmFileManagerPrivate::FileEntry* entry = d->filesByHashid.value(hashid)) {
        switch (fileState(entry->path, entry->size, entry->lastModified)) {
        case FileState::Unchanged:
            return entry->path;
        // The size match is enough for a path answer; the caller gets the path before the check
        // runs.
        case FileState::Touched:
            // Answered by its size; its bytes are checked off this thread.
            d->verifyLater(entry);
            return entry->path;
        case FileState::Stale:
            d->removeFileEntry(entry);
            break;
        }
    }

    struct Row
    {
        QString path;
        qint64 size;
        QDateTime lastModified;
        QString sign;
    };
    // Rows are read out and the query finished before any is acted on, since removeFileFromDB runs
    // other statements on the connection.
    QVector<Row> rows;
    {
        QSqlQuery query = d->filesQuery(
            "SELECT file_path, file_size, last_modified, data_sign FROM files WHERE file_hash=:hashid");
        query.bindValue(QStringLiteral(":hashid"), hashid);
        if (!query.exec()) {
            qWarning() << "select files table error:" << query.lastError();
            return QString();
        }
        while (query.next())
            rows.append({query.value(0).toString(), query.value(1).toLongLong(),
                         timeFromText(query.value(2).toString()), query.value(3).toString()});
        query.finish();
    }
    // The first row with a valid sign and a file of its size wins; bad rows met before it are
    // deleted, later ones stay untouched.
    for (const Row& row : rows) {
        if (row.sign != QLatin1String(LmFileManagerPrivate::fileDataSign(hashid, row.path))) {
            qWarning() << "files abnormal:" << row.path << hashid;
            d->removeFileFromDB(row.path);
            continue;
        }
        const FileState state = fileState(row.path, row.size, row.lastModified);
        if (state == FileState::Stale) {
            d->removeFileFromDB(row.path);
            continue;
        }
        LmFileManagerPrivate::FileEntry* entry = d->addFileEntry(row.path, row.size, hashid, row.lastModified);
        if (state == FileState::Touched)
            d->verifyLater(entry);
        return row.path;
    }
    return QString();
}

void LmFileManager::addFilePathHashid(const QString& path, const QString& hashid)
{
    // Taken from the file now: a missing file gives size 0 and an invalid time, which no later
    // lookup matches.
    const qint64 size = QFileInfo(path).size();
    const QDateTime lastModified = LmFileManagerPrivate::modificationTime(path);
    d->addFileEntry(path, size, hashid, lastModified);
    if (!d->dbOpened)
        return;
    QSqlQuery query = d->filesQuery("INSERT INTO files (file_path, file_size, file_hash, last_modified, data_sign) "
                                    "VALUES(:path, :size, :hashid, :mod, :sign)");
    query.bindValue(QStringLiteral(":path"), path);
    query.bindValue(QStringLiteral(":size"), size);
    query.bindValue(QStringLiteral(":hashid"), hashid);
    query.bindValue(QStringLiteral(":mod"), timeText(lastModified));
    query.bindValue(QStringLiteral(":sign"), QString::fromLatin1(LmFileManagerPrivate::fileDataSign(hashid, path)));
    if (!query.exec())
        qWarning() << "insert into table files error:" << query.lastError();
    query.finish();
}

void LmFileManager::setBootstrapInfo(LmBootstrapInfo* info)
{
    if (!info)
        return;
    const QList<LmBootstrapInfo::Settings> settings = info->settings();
    if (settings.isEmpty())
        return;
    const LmBootstrapInfo::Settings& first = settings.first();
    // Uploads restart only when the address really changed and the manager isn't shutting down.
    if (d->setFileStoreAddress(first.fileStoreHost.toUtf8(), first.fileStorePort) && !d->shuttingDown)
        uploads()->startTasks(5);
}
