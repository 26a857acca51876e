#include <QtTest>
#include <QCryptographicHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <lmdata/lmcalcfilehash.h>
#include <lmdata/lmcalcfilehash_p.h>
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "lmtestwriter.h"

namespace {

QStringList g_messages;
QtMessageHandler g_previous = nullptr;

void collectMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

const QString H1 = QStringLiteral("1111111111111111111111111111111111111111");
const QString H2 = QStringLiteral("2222222222222222222222222222222222222222");

const QDateTime T0 = QDateTime(QDate(2026, 3, 1), QTime(12, 0, 0, 250), Qt::UTC);

// Writes bytes to path and sets its modification time.
bool writeFile(const QString& path, const QByteArray& bytes, const QDateTime& modified = T0)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite | QIODevice::Truncate) || f.write(bytes) != bytes.size()
        || !f.flush())
        return false;
    return f.setFileTime(modified, QFileDevice::FileModificationTime);
}

// Reads the database file through a connection of its own.
class DbPeek
{
public:
    explicit DbPeek(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
        db.setDatabaseName(path);
        db.open();
    }
    ~DbPeek() { QSqlDatabase::removeDatabase(QStringLiteral("peek")); }

    QStringList column(const QString& sql) const
    {
        QStringList out;
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("peek")));
        if (!q.exec(sql))
            return {QStringLiteral("error: ") + q.lastError().text()};
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    bool exec(const QString& sql) const
    {
        QSqlQuery q(QSqlDatabase::database(QStringLiteral("peek")));
        return q.exec(sql);
    }
    QStringList paths() const { return column(QStringLiteral("SELECT file_path FROM files ORDER BY file_path")); }
};

QString sha1Of(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex());
}

// Bytes this thread has read from files and pipes so far.
qint64 bytesReadByThisThread()
{
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Every entry is reachable from both maps under its own path and hashid.
bool mapsConsistent(LmFileManager* m)
{
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(m);
    QSet<LmFileManagerPrivate::FileEntry*> byPath;
    for (auto it = d->filesByPath.cbegin(); it != d->filesByPath.cend(); ++it) {
        if (it.value()->path != it.key() || d->filesByHashid.value(it.value()->hashid) != it.value())
            return false;
        byPath.insert(it.value());
    }
    for (auto it = d->filesByHashid.cbegin(); it != d->filesByHashid.cend(); ++it) {
        if (it.value()->hashid != it.key() || !byPath.contains(it.value()))
            return false;
    }
    return true;
}

} // namespace

class TestLmFileManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void singletonAndTables();
    void secondManagerOpensCleanly();
    void openFailure();
    void createFailures_data();
    void createFailures();
    void registry_data();
    void registry();
    void storedModificationTime();
    void staleFile_data();
    void staleFile();
    void touchedFileKept_data();
    void touchedFileKept();
    void touchedLookupReadsNothing_data();
    void touchedLookupReadsNothing();
    void changedWhileHashed_data();
    void changedWhileHashed();
    void recentChangeCheckedOnceSettled();
    void recentChangeCheckedNextSession_data();
    void recentChangeCheckedNextSession();
    void touchedCopiesCheckedOnce();
    void endedWithChecksQueued();
    void checkStampsOnlyItsRow();
    void randomSteps_data();
    void randomSteps();
    void reRegistrations();
    void rowSigns();
    void dataFilePath();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    QString dbPath() const { return path(QStringLiteral("files.db")); }
    // A manager on dbPath() with file registered under hashid, started anew
    // after the registration when restart is set.
    std::unique_ptr<LmFileManager> registered(const QString& file, const QString& hashid, bool restart)
    {
        auto manager = std::make_unique<LmFileManager>(dbPath(), QString());
        manager->addFilePathHashid(file, hashid);
        if (restart) {
            manager.reset();
            manager = std::make_unique<LmFileManager>(dbPath(), QString());
        }
        return manager;
    }

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLmFileManager::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    // The files here change just before they are looked up.
    LmFileManagerPrivate::setSettleMsecs(0);
    g_messages.clear();
    g_previous = qInstallMessageHandler(collectMessages);
}

void TestLmFileManager::cleanup()
{
    // A test that failed midway leaves no hook to its gone locals.
    lmSetCalcFileHashHook(nullptr);
    qInstallMessageHandler(g_previous);
    m_dir.reset();
}

void TestLmFileManager::singletonAndTables()
{
    QVERIFY(!LmFileManager::instance());
    {
        LmFileManager manager(dbPath(), path(QStringLiteral("data")));
        QCOMPARE(LmFileManager::instance(), &manager);
        QVERIFY(LmFileManagerPrivate::get(&manager)->dbOpened);
        DbPeek peek(dbPath());
        QCOMPARE(peek.column(QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','index') "
                                            "AND name NOT LIKE 'sqlite_%' ORDER BY name")),
                 (QStringList{"downloads", "files", "files_hash_idx", "uploads"}));
        QCOMPARE(peek.column(QStringLiteral("SELECT name FROM pragma_table_info('uploads')")),
                 (QStringList{"hashid", "name", "file_path", "file_size", "trans_size", "created",
                              "updated", "error", "data_sign"}));
        QCOMPARE(peek.column(QStringLiteral("SELECT name FROM pragma_table_info('files')")),
                 (QStringList{"file_path", "file_size", "file_hash", "last_modified", "data_sign"}));
    }
    QVERIFY(!LmFileManager::instance());
    QVERIFY(!QSqlDatabase::contains(QStringLiteral("filedb")));
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestLmFileManager::secondManagerOpensCleanly()
{
    QVERIFY(writeFile(path("a"), "aaa"));
    {
        LmFileManager first(dbPath(), QString());
        first.addFilePathHashid(path("a"), H1);
    }
    LmFileManager second(dbPath(), QString());
    QVERIFY(LmFileManagerPrivate::get(&second)->dbOpened);
    QCOMPARE(second.hashidFromFilePath(path("a")), H1);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestLmFileManager::openFailure()
{
    LmFileManager manager(path(QStringLiteral("missing/dir/files.db")), QString());
    QVERIFY(!LmFileManagerPrivate::get(&manager)->dbOpened);
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith(QLatin1String("open file db error:")));
    // The registry still works from memory.
    QVERIFY(writeFile(path("a"), "aaa"));
    manager.addFilePathHashid(path("a"), H1);
    QCOMPARE(manager.hashidFromFilePath(path("a")), H1);
    QCOMPARE(manager.filePathFromHashid(H1), path("a"));
}

void TestLmFileManager::createFailures_data()
{
    QTest::addColumn<QByteArray>("content"); // what the database file holds first
    QTest::addColumn<QStringList>("warnings");
    QTest::newRow("files table of another shape")
        << QByteArray("sql:CREATE TABLE files (x)") << QStringList{"create file_hash index error:"};
    QTest::newRow("not a database")
        << QByteArray("this is not an SQLite database file, just some text of some length........")
        << QStringList{"create files table error:", "create file_hash index error:",
                       "create uploads table error:", "create downloads table error:"};
}

void TestLmFileManager::createFailures()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, warnings);
    if (content.startsWith("sql:")) {
        DbPeek(dbPath()).exec(QString::fromLatin1(content.mid(4)));
    } else {
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    const QByteArray before = [&] { QFile f(dbPath()); f.open(QIODevice::ReadOnly); return f.readAll(); }();
    {
        LmFileManager manager(dbPath(), QString());
        // Every statement was tried; the database counts as opened.
        QVERIFY(LmFileManagerPrivate::get(&manager)->dbOpened);
        QStringList starts;
        for (const QString& m : g_messages)
            starts << m.left(m.indexOf(QLatin1Char(':')) + 1);
        QCOMPARE(starts, warnings);
        // Look-ups fail cleanly.
        g_messages.clear();
        QVERIFY(writeFile(path("a"), "aaa"));
        QVERIFY(manager.hashidFromFilePath(path("a")).isEmpty());
        QVERIFY(manager.filePathFromHashid(H1).isEmpty());
    }
    if (!content.startsWith("sql:")) {
        QFile f(dbPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before); // a foreign file is left as it was
    }
}

void TestLmFileManager::registry_data()
{
    // Registrations ("a=1" registers file a under hashid 1), then the files
    // are changed, the database edited or the manager restarted, then one
    // look-up: "path a" (hashidFromFilePath) or "hashid 1" (filePathFromHashid).
    QTest::addColumn<QString>("database"); // "file" or "none"
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("lookup");
    QTest::addColumn<QString>("expected"); // a hashid number, a file name, or empty
    QTest::addColumn<QStringList>("rows");  // files rows afterwards, "name=hashid"
    QTest::addColumn<QString>("warning");   // start of the one warning, or empty

    QTest::newRow("registered") << "file" << QStringList{"a=1"} << "path a" << "1"
                                << QStringList{"a=1"} << "";
    QTest::newRow("grown by one byte") << "file" << QStringList{"a=1", "grow a"} << "path a" << ""
                                       << QStringList{} << "";
    QTest::newRow("rewritten at the same size") << "file" << QStringList{"a=1", "rewrite a"} << "path a"
                                                << "" << QStringList{} << "";
    QTest::newRow("restart on the same file, by path") << "file" << QStringList{"a=1", "restart"}
                                                       << "path a" << "1" << QStringList{"a=1"} << "";
    QTest::newRow("restart on the same file, by hashid") << "file" << QStringList{"a=1", "restart"}
                                                         << "hashid 1" << "a" << QStringList{"a=1"} << "";
    // Answered by its size, dropped once its bytes are checked.
    QTest::newRow("rewritten at the same size, restart")
        << "file" << QStringList{"a=1", "restart", "rewrite a"} << "hashid 1" << "a" << QStringList{} << "";
    QTest::newRow("edited sign, by path") << "file" << QStringList{"a=1", "restart", "sign a"} << "path a"
                                          << "" << QStringList{} << "files abnormal:";
    QTest::newRow("edited sign, by hashid") << "file" << QStringList{"a=1", "restart", "sign a"}
                                            << "hashid 1" << "" << QStringList{} << "files abnormal:";
    QTest::newRow("edited hashid") << "file" << QStringList{"a=1", "restart", "hashid a=2"} << "hashid 2"
                                   << "" << QStringList{} << "files abnormal:";
    QTest::newRow("two paths, the first stale")
        << "file" << QStringList{"a=1", "b=1", "restart", "grow a"} << "hashid 1" << "b"
        << QStringList{"b=1"} << "";
    QTest::newRow("same path twice") << "file" << QStringList{"a=1", "a=2"} << "path a" << "2"
                                     << QStringList{"a=1"} << "insert into table files error:";
    QTest::newRow("same path twice, first hashid") << "file" << QStringList{"a=1", "a=2"} << "hashid 2"
                                                   << "a" << QStringList{"a=1"}
                                                   << "insert into table files error:";
    QTest::newRow("no database, by path") << "none" << QStringList{} << "path a" << "" << QStringList{} << "";
    QTest::newRow("no database, by hashid") << "none" << QStringList{} << "hashid 1" << ""
                                            << QStringList{} << "select files table error:";
    QTest::newRow("no database, registered") << "none" << QStringList{"a=1"} << "hashid 1" << "a"
                                             << QStringList{} << "";
    QTest::newRow("no database, restart") << "none" << QStringList{"a=1", "restart"} << "path a" << ""
                                          << QStringList{} << "";
}

void TestLmFileManager::registry()
{
    QFETCH(QString, database);
    QFETCH(QStringList, steps);
    QFETCH(QString, lookup);
    QFETCH(QString, expected);
    QFETCH(QStringList, rows);
    QFETCH(QString, warning);

    const QString db = database == QLatin1String("file") ? dbPath() : QString();
    QVERIFY(writeFile(path("a"), "same bytes"));
    QVERIFY(writeFile(path("b"), "same bytes"));
    const QStringList hashids{QString(), H1, H2};
    auto manager = std::make_unique<LmFileManager>(db, QString());
    for (const QString& step : steps) {
        const QStringList w = step.split(QLatin1Char(' '));
        if (step == QLatin1String("restart")) {
            manager.reset();
            manager = std::make_unique<LmFileManager>(db, QString());
        } else if (w.first() == QLatin1String("grow")) {
            QVERIFY(writeFile(path(w.at(1)), "same bytes, grown"));
        } else if (w.first() == QLatin1String("rewrite")) {
            QVERIFY(writeFile(path(w.at(1)), "SAME BYTES", T0.addMSecs(1)));
        } else if (w.first() == QLatin1String("sign")) {
            QVERIFY(DbPeek(dbPath()).exec("UPDATE files SET data_sign='AAAAAAAAAAAAAAAAAAAAAA==' "
                                          "WHERE file_path='" + path(w.at(1)) + "'"));
        } else if (w.first() == QLatin1String("hashid")) {
            const QStringList kv = w.at(1).split(QLatin1Char('='));
            QVERIFY(DbPeek(dbPath()).exec("UPDATE files SET file_hash='" + hashids.at(kv.at(1).toInt())
                                          + "' WHERE file_path='" + path(kv.at(0)) + "'"));
        } else {
            const QStringList kv = step.split(QLatin1Char('='));
            manager->addFilePathHashid(path(kv.at(0)), hashids.at(kv.at(1).toInt()));
        }
        QVERIFY(mapsConsistent(manager.get()));
    }
    if (steps.contains(QStringLiteral("a=2")))
        QVERIFY(g_messages.size() == 1 && g_messages.takeFirst().startsWith(warning));
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));

    const QStringList l = lookup.split(QLatin1Char(' '));
    QString result;
    if (l.first() == QLatin1String("path")) {
        result = manager->hashidFromFilePath(path(l.at(1)));
        QCOMPARE(result, expected.isEmpty() ? QString() : hashids.at(expected.toInt()));
    } else {
        result = manager->filePathFromHashid(hashids.at(l.at(1).toInt()));
        QCOMPARE(result, expected.isEmpty() ? QString() : path(expected));
    }
    QTRY_COMPARE(LmFileManagerPrivate::get(manager.get())->verificationsPending(), 0);
    QVERIFY(mapsConsistent(manager.get()));
    // (With no database Qt adds a note of its own that it is not open.)
    const QStringList ours = g_messages.filter(QRegularExpression("^[a-z]"));
    if (warning.isEmpty() || steps.contains(QStringLiteral("a=2"))) {
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join('\n')));
    } else {
        QCOMPARE(ours.size(), 1);
        QVERIFY2(ours.first().startsWith(warning), qPrintable(ours.first()));
        if (warning == QLatin1String("files abnormal:"))
            QVERIFY(ours.first().contains(path("a")));
    }

    manager.reset();
    if (!db.isEmpty()) {
        QStringList stored;
        DbPeek peek(dbPath());
        for (const QString& row : peek.column("SELECT file_path || '=' || file_hash FROM files ORDER BY file_path")) {
            const QStringList kv = row.split(QLatin1Char('='));
            stored << QFileInfo(kv.at(0)).fileName() + QLatin1Char('=') + QString::number(hashids.indexOf(kv.at(1)));
        }
        QCOMPARE(stored, rows);
    } else {
        QVERIFY(!QFile::exists(dbPath()));
    }
}

void TestLmFileManager::storedModificationTime()
{
    QVERIFY(writeFile(path("a"), "content a", T0));
    LmFileManager manager(dbPath(), QString());
    manager.addFilePathHashid(path("a"), H1);
    DbPeek peek(dbPath());
    QCOMPARE(peek.column(QStringLiteral("SELECT last_modified FROM files")),
             QStringList{QStringLiteral("2026-03-01 12:00:00.250")});
    QCOMPARE(peek.column(QStringLiteral("SELECT file_size FROM files")), QStringList{QStringLiteral("9")});
}

void TestLmFileManager::staleFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("restart"); // look up from the database rather than the cache
    for (bool restart : {false, true}) {
        const char* where = restart ? ", database" : ", cache";
        QTest::newRow(QByteArray("grown by one byte").append(where)) << "grow" << restart;
        QTest::newRow(QByteArray("rewritten at the same size").append(where)) << "rewrite" << restart;
        // Its content no longer hashes to the registered hashid.
        QTest::newRow(QByteArray("touched, not the registered content").append(where)) << "touch" << restart;
        QTest::newRow(QByteArray("removed").append(where)) << "remove" << restart;
        QTest::newRow(QByteArray("empty file removed").append(where)) << "removeEmpty" << restart;
        QTest::newRow(QByteArray("replaced by a directory").append(where)) << "dir" << restart;
        // Never opened, so never waited on.
        QTest::newRow(QByteArray("replaced by a FIFO").append(where)) << "fifo" << restart;
    }
}

void TestLmFileManager::staleFile()
{
    QFETCH(QString, change);
    QFETCH(bool, restart);
    const QString a = path("a");
    const QByteArray content = change == QLatin1String("removeEmpty") ? QByteArray() : QByteArray("content a");
    QVERIFY(writeFile(a, content));

    for (int lookup = 0; lookup < 2; ++lookup) {
        if (lookup)
            QVERIFY(writeFile(a, content)); // back as registered
        QFile::remove(dbPath());
        auto manager = registered(a, H1, restart);

        if (change == QLatin1String("grow"))
            QVERIFY(writeFile(a, content + "x"));
        else if (change == QLatin1String("rewrite"))
            QVERIFY(writeFile(a, "CONTENT A", T0.addMSecs(1)));
        else if (change == QLatin1String("touch"))
            QVERIFY(writeFile(a, content, T0.addSecs(-3600)));
        else if (change == QLatin1String("dir"))
            QVERIFY(QFile::remove(a) && QDir().mkdir(a));
        else if (change == QLatin1String("fifo"))
            QVERIFY(QFile::remove(a) && ::mkfifo(QFile::encodeName(a).constData(), 0600) == 0);
        else
            QVERIFY(QFile::remove(a));

        // The same size: by hashid, answered by it until its bytes are
        // checked in the background.
        const bool sameSize = change == QLatin1String("rewrite") || change == QLatin1String("touch");
        if (lookup == 0)
            QVERIFY(manager->hashidFromFilePath(a).isEmpty());
        else
            QCOMPARE(manager->filePathFromHashid(H1), sameSize ? a : QString());
        QTRY_VERIFY(DbPeek(dbPath()).paths().isEmpty());
        QVERIFY(manager->hashidFromFilePath(a).isEmpty());
        QVERIFY(manager->filePathFromHashid(H1).isEmpty());
        QVERIFY(LmFileManagerPrivate::get(manager.get())->filesByPath.isEmpty());
        QVERIFY(LmFileManagerPrivate::get(manager.get())->filesByHashid.isEmpty());
        manager.reset();
        QDir(a).removeRecursively();
        QFile::remove(a);
    }
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestLmFileManager::touchedFileKept_data()
{
    QTest::addColumn<bool>("restart"); // look up from the database rather than the cache
    QTest::addColumn<bool>("link");    // the name becomes a link to a copy
    QTest::newRow("cache") << false << false;
    QTest::newRow("database") << true << false;
    QTest::newRow("link to a copy, cache") << false << true;
}

// Only the modification time changed (a copy, a backup restored): the
// content still hashes to the hashid, so the file is still found and its
// new time stored.
void TestLmFileManager::touchedFileKept()
{
    QFETCH(bool, restart);
    QFETCH(bool, link);
    const QString a = path("a");
    QVERIFY(writeFile(a, "content a"));
    const QString hashid = QString::fromLatin1(
        QCryptographicHash::hash("content a", QCryptographicHash::Sha1).toHex());
    auto manager = registered(a, hashid, restart);
    const QDateTime touched = T0.addDays(2);
    if (link)
        QVERIFY(QFile::remove(a) && QFile::link(path("copy"), a));
    QVERIFY(writeFile(link ? path("copy") : a, "content a", touched));
    QCOMPARE(manager->filePathFromHashid(hashid), a);
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(manager.get());
    QTRY_COMPARE(d->verificationsPending(), 0);
    QVERIFY(mapsConsistent(manager.get()));
    QCOMPARE(d->filesByHashid.value(hashid)->lastModified, touched);
    {
        DbPeek peek(dbPath());
        QCOMPARE(peek.column(QStringLiteral("SELECT file_path || '|' || file_size || '|' || file_hash || '|' || "
                                            "last_modified FROM files")),
                 QStringList{a + "|9|" + hashid + "|2026-03-03 12:00:00.250"});
    }
    // The next session finds the row as it is now, and its sign still holds.
    manager.reset();
    manager = std::make_unique<LmFileManager>(dbPath(), QString());
    QCOMPARE(manager->filePathFromHashid(hashid), a);
    QCOMPARE(manager->hashidFromFilePath(a), hashid);
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestLmFileManager::touchedLookupReadsNothing_data()
{
    QTest::addColumn<bool>("sameBytes"); // else other bytes of the same size
    QTest::addColumn<bool>("restart");   // look up from the database rather than the cache
    QTest::newRow("same bytes, cache") << true << false;
    QTest::newRow("same bytes, database") << true << true;
    QTest::newRow("other bytes, cache") << false << false;
    QTest::newRow("other bytes, database") << false << true;
}

// A registered book whose time alone changed (a restored backup) is found
// by its size without a byte of it read on the calling thread; its bytes
// are checked in the background, and the registration goes only when they
// differ.
void TestLmFileManager::touchedLookupReadsNothing()
{
    QFETCH(bool, sameBytes);
    QFETCH(bool, restart);
    const QString a = path("a");
    QByteArray bytes(4 << 20, Qt::Uninitialized);
    QRandomGenerator gen(5);
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(gen.bounded(256));
    QVERIFY(writeFile(a, bytes));
    const QString hashid = sha1Of(bytes);
    auto manager = registered(a, hashid, restart);
    const QDateTime touched = T0.addDays(2);
    if (!sameBytes)
        bytes[1000] = char(bytes.at(1000) ^ 1);
    QVERIFY(writeFile(a, bytes, touched));

    const qint64 before = bytesReadByThisThread();
    QVERIFY(before >= 0);
    QCOMPARE(manager->filePathFromHashid(hashid), a);
    const qint64 read = bytesReadByThisThread() - before;
    QVERIFY2(read < bytes.size() / 4, qPrintable(QString::number(read)));
    QVERIFY(mapsConsistent(manager.get()));

    const auto stored = [&]() {
        return DbPeek(dbPath()).column(QStringLiteral("SELECT file_path || '|' || last_modified FROM files"));
    };
    if (sameBytes) {
        QTRY_COMPARE(stored(), QStringList{a + "|2026-03-03 12:00:00.250"});
        QCOMPARE(manager->filePathFromHashid(hashid), a);
        QCOMPARE(manager->hashidFromFilePath(a), hashid);
    } else {
        QTRY_VERIFY(stored().isEmpty());
        QCOMPARE(manager->filePathFromHashid(hashid), QString());
        QCOMPARE(manager->hashidFromFilePath(a), QString());
    }
    QVERIFY(mapsConsistent(manager.get()));
    manager.reset();
    manager = std::make_unique<LmFileManager>(dbPath(), QString());
    QCOMPARE(manager->filePathFromHashid(hashid), sameBytes ? a : QString());
    QCOMPARE(manager->hashidFromFilePath(a), sameBytes ? hashid : QString());
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

void TestLmFileManager::changedWhileHashed_data()
{
    QTest::addColumn<char>("byte");     // written at 0 while the touched file is hashed
    QTest::addColumn<bool>("midHash");  // by the hashing thread past the first block, else
                                        // by another thread once the file is first read
    QTest::newRow("first byte changed by another writer") << 'B' << false;
    QTest::newRow("first byte written again, unchanged") << 'A' << false;
    QTest::newRow("first byte changed past the first block") << 'B' << true;
    QTest::newRow("first byte written again past the first block") << 'A' << true;
}

// A touched book is hashed while another writer changes its first byte (the
// size stays): the hash read before the change never names the new bytes,
// in this session or the next. Written again unchanged, it stays the book.
void TestLmFileManager::changedWhileHashed()
{
    QFETCH(char, byte);
    QFETCH(bool, midHash);
    const QString a = path("a");
    // Large enough that the other writer comes while it is hashed; past
    // the first block the hashing thread writes itself.
    const qint64 size = midHash ? 64 << 10 : 32 << 20;
    QVERIFY(writeFile(a, "A"));
    QVERIFY(QFile::resize(a, size));
    QByteArray content(int(size), '\0');
    content[0] = 'A';
    const QString hashid = sha1Of(content);
    {
        LmFileManager manager(dbPath(), QString());
        manager.addFilePathHashid(a, hashid);
    }
    {
        QFile f(a);
        QVERIFY(f.open(QIODevice::ReadWrite) && f.setFileTime(T0.addDays(2), QFileDevice::FileModificationTime));
    }

    auto manager = std::make_unique<LmFileManager>(dbPath(), QString());
    std::unique_ptr<LmTestOtherWriter> other;
    std::atomic<int> hashes{0};
    std::atomic<bool> written{false};
    if (midHash) {
        lmSetCalcFileHashHook([&](const QString& file, qint64 read) {
            if (file != a || read != 10240)
                return;
            if (hashes++ == 0) {
                QFile f(file);
                written = f.open(QIODevice::ReadWrite) && f.write(&byte, 1) == 1;
            }
        });
    } else {
        other.reset(new LmTestOtherWriter(a, IN_ACCESS, a, 0, byte));
        QVERIFY(other->watching());
    }
    const auto wrote = [&]() { return midHash ? written.load() : other->wrote(); };
    if (byte == 'A') {
        // Each look-up while it is checked answers by the size.
        QTRY_VERIFY(!manager->filePathFromHashid(hashid).isEmpty() && manager->hashidFromFilePath(a) == hashid
                    && wrote());
    } else {
        QTRY_VERIFY(manager->filePathFromHashid(hashid).isEmpty() && wrote());
        QCOMPARE(manager->hashidFromFilePath(a), QString());
        QVERIFY(DbPeek(dbPath()).paths().isEmpty());
    }
    QVERIFY(mapsConsistent(manager.get()));
    manager.reset();
    lmSetCalcFileHashHook(nullptr);
    // Hashed again once the change was seen.
    if (midHash)
        QCOMPARE(hashes.load(), 2);
    manager = std::make_unique<LmFileManager>(dbPath(), QString());
    QCOMPARE(manager->filePathFromHashid(hashid), byte == 'A' ? a : QString());
    QCOMPARE(manager->hashidFromFilePath(a), byte == 'A' ? hashid : QString());
}

// A file changed a moment ago may change again within the granularity of
// its times: its check waits until that has passed, then hashes it once.
void TestLmFileManager::recentChangeCheckedOnceSettled()
{
    const QString a = path("a");
    QVERIFY(writeFile(a, "content a"));
    const QString hashid = sha1Of("content a");
    LmFileManager manager(dbPath(), QString());
    manager.addFilePathHashid(a, hashid);
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
    std::atomic<int> hashes{0};
    lmSetCalcFileHashHook([&](const QString& file, qint64) { hashes += file == a; });
    LmFileManagerPrivate::setSettleMsecs(2000);
    const QDateTime touched = T0.addDays(2);
    QVERIFY(writeFile(a, "content a", touched));
    QCOMPARE(manager.filePathFromHashid(hashid), a);
    QCOMPARE(d->verificationsPending(), 1);
    QVERIFY(!d->verifications.value(a).task);
    QTRY_COMPARE_WITH_TIMEOUT(d->verificationsPending(), 0, 10000);
    lmSetCalcFileHashHook(nullptr);
    LmFileManagerPrivate::setSettleMsecs(0);
    QCOMPARE(hashes.load(), 1);
    QCOMPARE(d->filesByPath.value(a)->lastModified, touched);
    QCOMPARE(DbPeek(dbPath()).column(QStringLiteral("SELECT last_modified FROM files")),
             QStringList{QStringLiteral("2026-03-03 12:00:00.250")});
}

void TestLmFileManager::recentChangeCheckedNextSession_data()
{
    QTest::addColumn<bool>("changed"); // a byte changed after the hash, its time kept
    QTest::newRow("changed, its time kept") << true;
    QTest::newRow("unchanged") << false;
}

// A file hashed just after a change is registered at once and checked
// again once its times would show another change. When the session ends
// before that check, a change made unseen meanwhile (within the granule of
// its times, which a write of the same size with its time set back stands
// for) is caught by the next session's check, never taken as registered.
void TestLmFileManager::recentChangeCheckedNextSession()
{
    QFETCH(bool, changed);
    const QString a = path("a");
    QByteArray bytes("content a");
    QVERIFY(writeFile(a, bytes));
    const QString hashid = sha1Of(bytes);
    LmFileManagerPrivate::setSettleMsecs(3600 * 1000);
    {
        LmFileManager manager(dbPath(), QString());
        LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
        QCOMPARE(d->hashidOfFile(a), hashid);
        QCOMPARE(d->verificationsPending(), 1);
        QCOMPARE(manager.hashidFromFilePath(a), hashid);
    }
    LmFileManagerPrivate::setSettleMsecs(0);
    if (changed) {
        bytes[0] = 'C';
        QVERIFY(writeFile(a, bytes));
    }

    LmFileManager manager(dbPath(), QString());
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
    // Unchecked: answered by its size alone.
    QCOMPARE(manager.hashidFromFilePath(a), QString());
    QCOMPARE(manager.filePathFromHashid(hashid), a);
    QTRY_COMPARE(d->verificationsPending(), 0);
    QCOMPARE(manager.hashidFromFilePath(a), changed ? QString() : hashid);
    QCOMPARE(manager.filePathFromHashid(hashid), changed ? QString() : a);
    QCOMPARE(DbPeek(dbPath()).column(QStringLiteral("SELECT last_modified FROM files")),
             changed ? QStringList() : QStringList{QStringLiteral("2026-03-01 12:00:00.250")});
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

// Two copies of one book, both touched (a backup restored beside the
// original): the cache holds one entry per hashid, so looking both up by
// path makes them take turns in it. Each copy is still hashed once, and its
// check counts.
void TestLmFileManager::touchedCopiesCheckedOnce()
{
    const QString a = path("a");
    const QString c = path("c");
    QVERIFY(writeFile(a, "content"));
    QVERIFY(writeFile(c, "content"));
    const QString hashid = sha1Of("content");
    {
        LmFileManager manager(dbPath(), QString());
        manager.addFilePathHashid(a, hashid);
        manager.addFilePathHashid(c, hashid);
    }
    QVERIFY(writeFile(a, "content", T0.addDays(2)));
    QVERIFY(writeFile(c, "content", T0.addDays(3)));
    std::atomic<int> hashes{0};
    lmSetCalcFileHashHook([&](const QString&, qint64) { ++hashes; });
    LmFileManager manager(dbPath(), QString());
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
    for (int round = 0; round < 3; ++round) {
        manager.hashidFromFilePath(a);
        manager.hashidFromFilePath(c);
        QCOMPARE(manager.filePathFromHashid(hashid).isEmpty(), false);
        QTRY_COMPARE(d->verificationsPending(), 0);
    }
    lmSetCalcFileHashHook(nullptr);
    QCOMPARE(hashes.load(), 2);
    QCOMPARE(manager.hashidFromFilePath(a), hashid);
    QCOMPARE(manager.hashidFromFilePath(c), hashid);
    QCOMPARE(DbPeek(dbPath()).column(QStringLiteral("SELECT last_modified FROM files ORDER BY file_path")),
             (QStringList{QStringLiteral("2026-03-03 12:00:00.250"), QStringLiteral("2026-03-04 12:00:00.250")}));
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

// A restored library: every book touched, all looked up at once, one check
// each queued behind the other. The manager goes while the first is hashed
// and the rest wait: nothing is dropped unchecked, and the next session
// checks them all.
void TestLmFileManager::endedWithChecksQueued()
{
    const int kBooks = 40;
    const QByteArray bytes(1 << 20, 'x');
    QStringList books;
    {
        LmFileManager manager(dbPath(), QString());
        for (int i = 0; i < kBooks; ++i) {
            books << path(QStringLiteral("book%1").arg(i));
            QVERIFY(writeFile(books.last(), bytes + QByteArray::number(i)));
            manager.addFilePathHashid(books.last(), sha1Of(bytes + QByteArray::number(i)));
        }
    }
    for (const QString& book : books) {
        QFile f(book);
        QVERIFY(f.open(QIODevice::ReadWrite) && f.setFileTime(T0.addDays(2), QFileDevice::FileModificationTime));
    }
    // The first book's hash waits, once, until the manager is about to go.
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    bool released = false;
    QSet<QString> hashed;
    lmSetCalcFileHashHook([&](const QString& file, qint64) {
        std::unique_lock<std::mutex> lock(mutex);
        hashed.insert(file);
        if (file == books.first() && !released) {
            waiting = true;
            changed.wait(lock, [&]() { return released; });
        }
    });
    {
        LmFileManager manager(dbPath(), QString());
        for (int i = 0; i < kBooks; ++i)
            QCOMPARE(manager.filePathFromHashid(sha1Of(bytes + QByteArray::number(i))), books.at(i));
        QCOMPARE(LmFileManagerPrivate::get(&manager)->verificationsPending(), kBooks);
        QTRY_VERIFY([&]() {
            std::lock_guard<std::mutex> lock(mutex);
            return waiting;
        }());
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    QCOMPARE(DbPeek(dbPath()).column(QStringLiteral("SELECT DISTINCT last_modified FROM files")),
             QStringList{QStringLiteral("2026-03-01 12:00:00.250")});
    QCOMPARE(DbPeek(dbPath()).paths().size(), kBooks);

    LmFileManager manager(dbPath(), QString());
    for (int i = 0; i < kBooks; ++i)
        QCOMPARE(manager.filePathFromHashid(sha1Of(bytes + QByteArray::number(i))), books.at(i));
    QTRY_COMPARE(LmFileManagerPrivate::get(&manager)->verificationsPending(), 0);
    lmSetCalcFileHashHook(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex);
        QCOMPARE(hashed.size(), kBooks);
    }
    QCOMPARE(DbPeek(dbPath()).column(QStringLiteral("SELECT DISTINCT last_modified FROM files")),
             QStringList{QStringLiteral("2026-03-03 12:00:00.250")});
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
}

// A path registered again under another hashid keeps its first row (the
// second insert fails on the key). A check of the new registration stamps
// no time on that row: the next session never takes the first hashid for
// the bytes there now.
void TestLmFileManager::checkStampsOnlyItsRow()
{
    const QString a = path("a");
    QVERIFY(writeFile(a, "content 1"));
    const QString first = sha1Of("content 1");
    const QString second = sha1Of("content 2");
    {
        LmFileManager manager(dbPath(), QString());
        manager.addFilePathHashid(a, first);
        QVERIFY(writeFile(a, "content 2", T0.addDays(1)));
        manager.addFilePathHashid(a, second);
        QCOMPARE(g_messages.filter(QStringLiteral("insert into table files error:")).size(), 1);
        QVERIFY(writeFile(a, "content 2", T0.addDays(2)));
        QCOMPARE(manager.filePathFromHashid(second), a);
        QTRY_COMPARE(LmFileManagerPrivate::get(&manager)->verificationsPending(), 0);
        QCOMPARE(manager.hashidFromFilePath(a), second);
    }
    LmFileManager manager(dbPath(), QString());
    QCOMPARE(manager.hashidFromFilePath(a), QString());
    QTRY_COMPARE(LmFileManagerPrivate::get(&manager)->verificationsPending(), 0);
    QCOMPARE(manager.filePathFromHashid(first), QString());
    QVERIFY(DbPeek(dbPath()).paths().isEmpty());
}

void TestLmFileManager::randomSteps_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    // LM_REGISTRY_SEEDS=n runs seeds 1..n (scripts/registryseeds.sh).
    const int all = qEnvironmentVariableIntValue("LM_REGISTRY_SEEDS");
    QTest::newRow("seeds") << 1 << (all > 0 ? all : 20);
    // Seeds that found a fault.
    for (int seed : {7, 12, 24})
        QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << 1;
}

// Random steps over three names and four contents (three of one size): other
// writers, touches, look-ups, registrations, names turned into a directory
// or a FIFO, writes from the hashing thread while a file is checked, and
// sessions ended at any moment. Once every check is done, whatever the
// registry answers names the bytes there, in this session and the next.
void TestLmFileManager::randomSteps()
{
    QFETCH(int, first);
    QFETCH(int, count);
    const int kBlocks = 8; // of the hashing task's reads, per content
    QList<QByteArray> contents;
    for (int k = 0; k < 4; ++k)
        contents << QByteArray(10240 * kBlocks + (k == 3 ? 1 : 0), char('a' + k));
    QStringList hashids;
    for (const QByteArray& c : contents)
        hashids << sha1Of(c);

    for (int seed = first; seed < first + count; ++seed) {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QStringList names{dir.filePath("a"), dir.filePath("b"), dir.filePath("c")};
        const QString db = dir.filePath("files.db");
        QRandomGenerator gen{quint32(seed)};
        QStringList steps;
        g_messages.clear();
        int clock = 0; // every write gets a time of its own
        const auto write = [&](const QString& name, int k) {
            QFileInfo info(name);
            if (info.isDir())
                QDir().rmdir(name);
            else if (info.exists() && !info.isFile())
                QFile::remove(name);
            return writeFile(name, contents.at(k), T0.addSecs(++clock));
        };
        std::mutex hookMutex;
        QString hookName; // written while checked: the next block read of it
        int hookContent = 0;
        int hookWrites = 0;
        lmSetCalcFileHashHook([&](const QString& file, qint64) {
            std::lock_guard<std::mutex> lock(hookMutex);
            if (file != hookName)
                return;
            hookName.clear();
            // Never waits on a FIFO put at the name meanwhile.
            const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st;
            if (fd < 0)
                return;
            const QByteArray block = contents.at(hookContent).left(10240);
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                && ::pwrite(fd, block.constData(), size_t(block.size()), 0) == block.size()) {
                const struct timespec times[2] = {{0, UTIME_OMIT}, {T0.toSecsSinceEpoch() + 100000 + ++hookWrites, 0}};
                ::futimens(fd, times);
            }
            ::close(fd);
        });
        // After the manager, whose checks may still call it, is gone.
        const auto unhook = qScopeGuard([]() { lmSetCalcFileHashHook(nullptr); });
        auto manager = std::make_unique<LmFileManager>(db, QString());
        for (const QString& name : names)
            QVERIFY(write(name, int(gen.bounded(4))));
        for (int i = 0; i < 60; ++i) {
            const int n = int(gen.bounded(3));
            const QString& name = names.at(n);
            const int k = int(gen.bounded(4));
            LmFileManagerPrivate* d = LmFileManagerPrivate::get(manager.get());
            switch (gen.bounded(12)) {
            case 0:
            case 1:
                steps << QStringLiteral("write %1 %2").arg(n).arg(k);
                QVERIFY(write(name, k));
                break;
            case 2: {
                steps << QStringLiteral("touch %1").arg(n);
                QFile f(name);
                if (f.open(QIODevice::ReadWrite))
                    f.setFileTime(T0.addSecs(++clock), QFileDevice::FileModificationTime);
                break;
            }
            case 3:
                steps << QStringLiteral("by path %1").arg(n);
                manager->hashidFromFilePath(name);
                break;
            case 4:
            case 5:
                steps << QStringLiteral("by hashid %1").arg(k);
                manager->filePathFromHashid(hashids.at(k));
                break;
            case 6:
                steps << QStringLiteral("hash %1").arg(n);
                d->hashidOfFile(name);
                break;
            case 7: {
                steps << QStringLiteral("register %1").arg(n);
                QFile f(name);
                if (QFileInfo(name).isFile() && f.open(QIODevice::ReadOnly)) {
                    const int held = contents.indexOf(f.readAll());
                    if (held >= 0)
                        manager->addFilePathHashid(name, hashids.at(held));
                }
                break;
            }
            case 8:
                steps << QStringLiteral("%1 %2").arg(k % 2 ? "fifo" : "dir").arg(n);
                QFile::remove(name);
                QDir().rmdir(name);
                if (k % 2)
                    QVERIFY(::mkfifo(QFile::encodeName(name).constData(), 0600) == 0);
                else
                    QVERIFY(QDir().mkdir(name));
                break;
            case 9: {
                steps << QStringLiteral("write %1 %2 while checked").arg(n).arg(k);
                std::lock_guard<std::mutex> lock(hookMutex);
                hookName = name;
                hookContent = k;
                break;
            }
            case 10:
                steps << QStringLiteral("events");
                QCoreApplication::processEvents();
                break;
            case 11:
                steps << QStringLiteral("restart");
                manager.reset();
                manager = std::make_unique<LmFileManager>(db, QString());
                break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(hookMutex);
            hookName.clear();
        }

        // What the registry says of each name and each content, once every
        // check it starts is done (each look-up may start one).
        const auto settle = [&]() {
            LmFileManagerPrivate* d = LmFileManagerPrivate::get(manager.get());
            for (int round = 0; round < 4; ++round) {
                for (const QString& name : names)
                    manager->hashidFromFilePath(name);
                for (const QString& hashid : hashids)
                    manager->filePathFromHashid(hashid);
                QElapsedTimer waited;
                waited.start();
                while (d->verificationsPending() > 0 && waited.elapsed() < 10000)
                    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            }
        };
        const auto heldBy = [&](const QString& name) {
            QFile f(name);
            if (!QFileInfo(name).isFile() || !f.open(QIODevice::ReadOnly))
                return QString();
            return sha1Of(f.readAll());
        };
        // What is wrong with the registry's answers (empty: nothing).
        const auto problems = [&]() {
            QStringList out;
            for (const QString& name : names) {
                const QString said = manager->hashidFromFilePath(name);
                if (!said.isEmpty() && said != heldBy(name))
                    out << QStringLiteral("%1 gives %2").arg(QFileInfo(name).fileName(), said);
            }
            for (int k = 0; k < hashids.size(); ++k) {
                const QString said = manager->filePathFromHashid(hashids.at(k));
                if (!said.isEmpty() && heldBy(said) != hashids.at(k))
                    out << QStringLiteral("content %1 gives %2").arg(k).arg(QFileInfo(said).fileName());
            }
            // Checked once: the same look-ups start no check again.
            for (const QString& name : LmFileManagerPrivate::get(manager.get())->verifications.keys())
                out << QStringLiteral("%1 checked again").arg(QFileInfo(name).fileName());
            if (!mapsConsistent(manager.get()))
                out << QStringLiteral("maps differ");
            return out;
        };
        for (const char* when : {"once checked", "next session"}) {
            if (qstrcmp(when, "next session") == 0) {
                manager.reset();
                manager = std::make_unique<LmFileManager>(db, QString());
            }
            settle();
            const QStringList wrong = problems();
            if (!wrong.isEmpty()) {
                const QString rows = DbPeek(db)
                                         .column(QStringLiteral("SELECT file_path || ' ' || file_hash || ' ' || "
                                                                "ifnull(last_modified, 'null') FROM files"))
                                         .join('\n');
                fprintf(stderr, "seed %d, %s: %s\nsteps:\n%s\nrows:\n%s\nlog:\n%s\n", seed, when,
                        qPrintable(wrong.join(", ")), qPrintable(steps.join('\n')), qPrintable(rows),
                        qPrintable(g_messages.join('\n')));
                QFAIL(qPrintable(QStringLiteral("seed %1, %2: %3").arg(seed).arg(when).arg(wrong.join(", "))));
            }
        }
        manager.reset();
    }
    g_messages.clear();
}

void TestLmFileManager::reRegistrations()
{
    // A→H1, A→H2, B→H1: each registration displaces entries from both maps;
    // the stale lookups afterwards must find only live entries (ASan).
    QVERIFY(writeFile(path("a"), "aaa"));
    QVERIFY(writeFile(path("b"), "bbb"));
    LmFileManager manager(dbPath(), QString());
    manager.addFilePathHashid(path("a"), H1);
    QVERIFY(mapsConsistent(&manager));
    manager.addFilePathHashid(path("a"), H2);
    QVERIFY(mapsConsistent(&manager));
    manager.addFilePathHashid(path("b"), H1);
    QVERIFY(mapsConsistent(&manager));
    LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
    QCOMPARE(d->filesByPath.size(), 2);
    QCOMPARE(d->filesByHashid.size(), 2);

    QVERIFY(writeFile(path("a"), "aaaa"));
    QVERIFY(writeFile(path("b"), "bbbb"));
    QVERIFY(manager.filePathFromHashid(H1).isEmpty());
    QVERIFY(mapsConsistent(&manager));
    QVERIFY(manager.hashidFromFilePath(path("a")).isEmpty());
    QVERIFY(manager.filePathFromHashid(H2).isEmpty());
    QVERIFY(manager.hashidFromFilePath(path("b")).isEmpty());
    QVERIFY(mapsConsistent(&manager));
    QVERIFY(d->filesByPath.isEmpty());
    QVERIFY(d->filesByHashid.isEmpty());

    // Back to A→H1 and B→H2 after the churn.
    manager.addFilePathHashid(path("a"), H1);
    manager.addFilePathHashid(path("b"), H2);
    manager.addFilePathHashid(path("b"), H2);
    QVERIFY(mapsConsistent(&manager));
    QCOMPARE(manager.filePathFromHashid(H1), path("a"));
    QCOMPARE(manager.hashidFromFilePath(path("b")), H2);
}

void TestLmFileManager::rowSigns()
{
    using P = LmFileManagerPrivate;
    const QByteArray file = P::fileDataSign(H1, QStringLiteral("/p"));
    QCOMPARE(file.size(), 24);
    QCOMPARE(P::fileDataSign(H1, QStringLiteral("/p")), file);
    QVERIFY(P::fileDataSign(H2, QStringLiteral("/p")) != file);
    QVERIFY(P::fileDataSign(H1, QStringLiteral("/q")) != file);
    // Null and empty texts serialise differently.
    QVERIFY(P::fileDataSign(H1, QString()) != P::fileDataSign(H1, QStringLiteral("")));

    const QByteArray trans = P::transDataSign(H1, "n", "/p", 10, 5, 0);
    QCOMPARE(trans.size(), 24);
    const QList<QByteArray> others{
        P::transDataSign(H2, "n", "/p", 10, 5, 0), P::transDataSign(H1, "m", "/p", 10, 5, 0),
        P::transDataSign(H1, "n", "/q", 10, 5, 0), P::transDataSign(H1, "n", "/p", 11, 5, 0),
        P::transDataSign(H1, "n", "/p", 10, 6, 0), P::transDataSign(H1, "n", "/p", 10, 5, 1),
        P::transDataSign(H1, QString(), "/p", 10, 5, 0)};
    for (const QByteArray& other : others)
        QVERIFY(other != trans);
    // Task rows and file rows use different salts.
    QVERIFY(P::transDataSign(H1, QString(), QString(), 0, 0, 0) != P::fileDataSign(H1, QString()));
}

void TestLmFileManager::dataFilePath()
{
    LmFileManager manager(QString(), path(QStringLiteral("downloads")));
    QCOMPARE(LmFileManagerPrivate::get(&manager)->dataFilePath(QStringLiteral("book.epub")),
             path(QStringLiteral("downloads/book.epub")));
}

QTEST_GUILESS_MAIN(TestLmFileManager)
#include "tst_lmfilemanager.moc"
