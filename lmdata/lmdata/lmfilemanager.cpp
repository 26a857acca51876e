#include "lmfilemanager.h"
#include "lmfilemanager_p.h"

#include "lmappkey.h"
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

#include <thrift/transport/TTransport.h>

#include "FileStore.h"
#include "Service_constants.h"
#include "lmserviceprotocol.h"

using namespace apache::thrift;
using orvane::ovix::FileInfo;

namespace {

const char kConnectionName[] = "filedb";
// Row-sign salts of the files rows and of the two transfer-task tables.
const char kFileSignSalt[] = "Kx4pQ9sVb2TnW7cZr5LmY8gD";
const char kTransSignSalt[] = "Hd3fR8kPw6YqN1vB9zT4mJ7s";
// How last_modified is stored: UTC, to the millisecond.
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";
const int kDefaultServiceTimeout = 30000;

QString timeText(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(QLatin1String(kTimeFormat)) : QString();
}

QDateTime timeFromText(const QString& text)
{
    QDateTime time = QDateTime::fromString(text, QLatin1String(kTimeFormat));
    time.setTimeSpec(Qt::UTC);
    return time;
}

// The file at path is there with the given size and modification time.
bool fileUnchanged(const QString& path, qint64 size, const QDateTime& lastModified)
{
    const QFileInfo info(path);
    return info.exists() && info.size() == size && lastModified.isValid()
        && info.lastModified().toMSecsSinceEpoch() == lastModified.toMSecsSinceEpoch();
}

// The file at path still holds the bytes registered under hashid: it has
// the registered size and either the registered modification time or, when
// only that changed (touched, copied, restored from a backup), content that
// still hashes to hashid. *touched is set when its time must be stored anew.
bool fileIntact(const QString& path, qint64 size, const QDateTime& lastModified, const QString& hashid,
                bool* touched)
{
    *touched = false;
    if (fileUnchanged(path, size, lastModified))
        return true;
    const QFileInfo info(path);
    if (!info.exists() || info.size() != size)
        return false;
    if (lmCalcFileSha1(path) != hashid.toLatin1())
        return false;
    *touched = true;
    return true;
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

} // namespace

// ---------------------------------------------------------------------------
// LmFileManagerPrivate: file database and registry

LmFileManagerPrivate::LmFileManagerPrivate(LmFileManager* q, const QString& dataDir)
    : q(q), dbOpened(false), dataDir(dataDir), fileStorePort(0),
      serviceTimeout(kDefaultServiceTimeout)
{
}

LmFileManagerPrivate::~LmFileManagerPrivate()
{
    closeFileDatabase();
    clearFileEntries();
    std::lock_guard<std::mutex> lock(mutex);
    resetClient();
}

void LmFileManagerPrivate::openFileDatabase(const QString& path)
{
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
    db.setDatabaseName(path);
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
    for (const auto& s : statements) {
        QSqlQuery query(db);
        if (!query.exec(QLatin1String(s.sql)))
            qWarning() << s.error << query.lastError();
    }
    dbOpened = true;
}

void LmFileManagerPrivate::closeFileDatabase()
{
    preparedQueries.clear();
    if (!db.isValid())
        return;
    if (dbOpened)
        db.close();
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
    stream << hashid << path;
    return LmSvcUtil::makeDataSign(data, kFileSignSalt);
}

QByteArray LmFileManagerPrivate::transDataSign(const QString& hashid, const QString& name,
                                               const QString& path, qint64 fileSize,
                                               qint64 transSize, int error)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream << hashid << name << path << fileSize << transSize << qint32(error);
    return LmSvcUtil::makeDataSign(data, kTransSignSalt);
}

QDateTime LmFileManagerPrivate::modificationTime(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(info.lastModified().toMSecsSinceEpoch(), Qt::UTC);
}

void LmFileManagerPrivate::forgetEntry(FileEntry* entry)
{
    auto byPath = filesByPath.find(entry->path);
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
    if (FileEntry* old = filesByPath.value(path))
        displaced.insert(old);
    if (FileEntry* old = filesByHashid.value(hashid))
        displaced.insert(old);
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
    if (dbOpened)
        removeFileFromDB(entry->path);
    delete entry;
}

void LmFileManagerPrivate::removeFileFromDB(const QString& path)
{
    QSqlQuery query = filesQuery("DELETE FROM files WHERE file_path=:path");
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec())
        qWarning() << "delete from files table error:" << query.lastError();
    query.finish();
}

void LmFileManagerPrivate::updateFileTime(const QString& path, const QDateTime& lastModified)
{
    if (!dbOpened)
        return;
    QSqlQuery query = filesQuery("UPDATE files SET last_modified=:mod WHERE file_path=:path");
    query.bindValue(QStringLiteral(":mod"), timeText(lastModified));
    query.bindValue(QStringLiteral(":path"), path);
    if (!query.exec())
        qWarning() << "update files table error:" << query.lastError();
    query.finish();
}

QSqlQuery LmFileManagerPrivate::filesQuery(const char* sql)
{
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
    std::lock_guard<std::mutex> lock(mutex);
    serviceTimeout = msecs;
}

bool LmFileManagerPrivate::setFileStoreAddress(const QByteArray& host, int port)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (host == fileStoreHost && port == fileStorePort)
        return false;
    fileStoreHost = host;
    fileStorePort = port;
    resetClient();
    return true;
}

void LmFileManagerPrivate::ensureClient()
{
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
    transport->open();
}

void LmFileManagerPrivate::resetClient()
{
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
        std::lock_guard<std::mutex> lock(mutex);
        if (givenUp && givenUp())
            return FileInfo();
        const bool wasOpen = transport && transport->isOpen();
        try {
            ensureClient();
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
    if (!dbPath.isEmpty())
        d->openFileDatabase(dbPath);
    self = this;
}

LmFileManager::~LmFileManager()
{
    // Running loops reach the manager through self: they end first.
    d->shutDownTasks();
    if (self == this)
        self = nullptr;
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
        if (fileUnchanged(path, entry->size, entry->lastModified))
            return entry->hashid;
        d->removeFileEntry(entry);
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

    if (sign != QLatin1String(LmFileManagerPrivate::fileDataSign(hashid, path))) {
        qWarning() << "files abnormal:" << hashid << path;
        d->removeFileFromDB(path);
        return QString();
    }
    if (!fileUnchanged(path, size, lastModified)) {
        d->removeFileFromDB(path);
        return QString();
    }
    d->addFileEntry(path, size, hashid, lastModified);
    return hashid;
}

QString LmFileManager::filePathFromHashid(const QString& hashid)
{
    bool touched = false;
    if (LmFileManagerPrivate::FileEntry* entry = d->filesByHashid.value(hashid)) {
        if (fileIntact(entry->path, entry->size, entry->lastModified, hashid, &touched)) {
            if (touched) {
                entry->lastModified = LmFileManagerPrivate::modificationTime(entry->path);
                d->updateFileTime(entry->path, entry->lastModified);
            }
            return entry->path;
        }
        d->removeFileEntry(entry);
    }

    struct Row
    {
        QString path;
        qint64 size;
        QDateTime lastModified;
        QString sign;
    };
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
    for (const Row& row : rows) {
        if (row.sign != QLatin1String(LmFileManagerPrivate::fileDataSign(hashid, row.path))) {
            qWarning() << "files abnormal:" << row.path << hashid;
            d->removeFileFromDB(row.path);
        } else if (fileIntact(row.path, row.size, row.lastModified, hashid, &touched)) {
            if (!touched) {
                d->addFileEntry(row.path, row.size, hashid, row.lastModified);
            } else {
                const QDateTime lastModified = LmFileManagerPrivate::modificationTime(row.path);
                d->addFileEntry(row.path, row.size, hashid, lastModified);
                d->updateFileTime(row.path, lastModified);
            }
            return row.path;
        } else {
            d->removeFileFromDB(row.path);
        }
    }
    return QString();
}

void LmFileManager::addFilePathHashid(const QString& path, const QString& hashid)
{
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
    if (d->setFileStoreAddress(first.fileStoreHost.toUtf8(), first.fileStorePort) && !d->shuttingDown)
        uploads()->startTasks(5);
}
