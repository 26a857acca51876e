#include "lmtesttransfer.h"
#include "lmtestwriter.h"

#include "lmftmessage.pb.h"

#include <QSqlDatabase>
#include <QSqlQuery>

#include <thread>

namespace {

struct Row
{
    QString hashid;
    QString name;
    qint64 transSize;
    int error;
};

// The rows of a task table, read through a connection of the test's own.
QList<Row> rows(const QString& dbPath, const QString& table)
{
    QList<Row> list;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(dbPath);
        if (db.open()) {
            QSqlQuery q(db);
            q.exec(QStringLiteral("SELECT hashid, name, trans_size, error FROM ") + table + QStringLiteral(" ORDER BY hashid"));
            while (q.next())
                list.append({q.value(0).toString(), q.value(1).toString(), q.value(2).toLongLong(), q.value(3).toInt()});
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return list;
}

// The first column of the first row of a query, through a connection of
// the test's own.
QString value(const QString& dbPath, const QString& sql)
{
    QString text;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(dbPath);
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql) && q.next())
                text = q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    return text;
}

void execute(const QString& dbPath, const QString& sql)
{
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(sql), qPrintable(sql));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
}

LmTransTask* idleTask(int i, bool download = false, int error = 0)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return new LmTransTask(QString::number(i), QStringLiteral("t%1").arg(i), QStringLiteral("/nonexistent/%1").arg(i),
                           100, 0, download, now, now, error);
}

} // namespace

class TestLmTransList : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startTasksFromTheFront();
    void insertAndRemoveSignals();
    void addUpload();
    void atMostFiveAtOnce();
    void addDownloadAndFinish();
    void rowsSurviveRestart();
    void badSignRowIsReplaced();
    void bootstrapStartsUploadsOnly();
    void heldFileRecordCallBlocksNoList();
    void destructionWhileListsAreHeld();
    void intactBookKept_data();
    void intactBookKept();
    void downloadAcrossSessions_data();
    void downloadAcrossSessions();
    void downloadKilledAtItsEnd_data();
    void downloadKilledAtItsEnd();
    void downloadStoppedBeforePlaced_data();
    void downloadStoppedBeforePlaced();
    void changedBeforeRegistered_data();
    void changedBeforeRegistered();

private:
    void slowHost(int msecs = 1);
    // The row of book's download with its count complete, as a session
    // ended at the download's end leaves it, and the bytes at where.
    void leaveCompleteDownload(const QByteArray& book, const QString& where);
    std::unique_ptr<LmTestTransfer> t;
};

void TestLmTransList::init()
{
    LmTransTaskPrivate::setSliceMsecs(20);
    // Books here are touched just before they are looked up.
    LmFileManagerPrivate::setSettleMsecs(0);
    t.reset(new LmTestTransfer);
}

void TestLmTransList::cleanup()
{
    t.reset();
}

void TestLmTransList::slowHost(int msecs)
{
    t->slowHost(msecs, true);
}

void TestLmTransList::leaveCompleteDownload(const QByteArray& book, const QString& where)
{
    const QString hashid = LmTestFTHost::hashidOf(book);
    const QString path = t->dataDir() + "/" + hashid + ".lmt";
    QVERIFY(LmTestTransfer::write(where, book));
    LmFileManager* fm = t->open(false);
    QVERIFY(fm->downloads());
    t->manager.reset();
    const qint64 size = book.size();
    execute(t->dbPath(),
            QStringLiteral("INSERT INTO downloads (hashid, name, file_path, file_size, trans_size, error, data_sign) "
                           "VALUES('%1', 'Book', '%2', %3, %3, 0, '%4')")
                .arg(hashid, path)
                .arg(size)
                .arg(QString::fromLatin1(
                    LmFileManagerPrivate::transDataSign(hashid, QStringLiteral("Book"), path, size, size, 0))));
}

void TestLmTransList::startTasksFromTheFront()
{
    t->open(false); // no address: the started tasks fail later, on the event loop
    QExplicitlySharedDataPointer<LmTransTasks> list(new LmTransTasks);
    QList<LmTransTask*> tasks;
    for (int i = 0; i < 6; ++i) {
        tasks.append(idleTask(i));
        list->append(tasks.last());
    }
    LmTransTask* failed = idleTask(6, false, 3);
    list->prepend(failed);
    tasks[0]->start();
    tasks[2]->start();
    QCOMPARE(list->startedCount(), 2);
    QCOMPARE(list->startTasks(5), 3);
    for (int i : {1, 3, 4})
        QVERIFY(tasks[i]->state() != LmTransTask::Idle);
    QCOMPARE(tasks[5]->state(), int(LmTransTask::Idle));
    QCOMPARE(failed->state(), int(LmTransTask::Failed)); // never started here
    QCOMPARE(list->startTasks(5), 0);
    for (int i = 0; i < 5; ++i)
        QVERIFY(LmTestTransfer::settle(tasks[i]));
    QCOMPARE(tasks[0]->error(), int(LmTransTask::QueryFileInfoError));
    QTRY_COMPARE(list->startedCount(), 0);
}

void TestLmTransList::insertAndRemoveSignals()
{
    LmTransTasks list;
    list.ref.ref(); // held as the file manager holds it
    QSignalSpy aboutIns(&list, &LmTransTasks::tasksAboutToBeInserted);
    QSignalSpy ins(&list, &LmTransTasks::tasksInserted);
    QSignalSpy aboutRem(&list, &LmTransTasks::tasksAboutToBeRemoved);
    QSignalSpy rem(&list, &LmTransTasks::tasksRemoved);
    list.append(QList<LmTransTaskPtr>());
    list.clear();
    QCOMPARE(aboutIns.size() + ins.size() + aboutRem.size() + rem.size(), 0);

    list.append(idleTask(1));
    list.append(QList<LmTransTaskPtr>{LmTransTaskPtr(idleTask(2)), LmTransTaskPtr(idleTask(3))});
    QCOMPARE(ins.last(), (QList<QVariant>{1, 2}));
    QCOMPARE(list.count(), 3);
    QCOMPARE(list.find(QStringLiteral("2")), list.at(1));
    QCOMPARE(list.at(2)->ref.loadRelaxed(), 1);
    LmTransTask* first = list.at(0);
    first->ref.ref();
    QVERIFY(list.removeOne(first));
    QVERIFY(!list.removeOne(first));
    QCOMPARE(rem.last(), (QList<QVariant>{0, 0}));
    QCOMPARE(list.find(QStringLiteral("1")), nullptr);
    QCOMPARE(list.indexOf(first), -1);
    first->release();
    list.clear();
    QCOMPARE(aboutRem.last(), (QList<QVariant>{0, 1}));
    QCOMPARE(list.count(), 0);
    QCOMPARE(list.find(QStringLiteral("2")), nullptr);
}

void TestLmTransList::addUpload()
{
    LmFileManager* fm = t->open();
    const QByteArray data = t->bytes(5000, QStringLiteral("a.lmt"));
    t->bytes(0, QStringLiteral("empty.lmt"));
    slowHost(2);
    LmTransTask* task = fm->addUpload(QStringLiteral("A"), t->dir.filePath(QStringLiteral("a.lmt")));
    QVERIFY(task);
    QCOMPARE(task->hashid(), LmTestFTHost::hashidOf(data));
    // Started: its own thread may already have it running.
    QVERIFY2(task->state() == LmTransTask::Starting || task->state() == LmTransTask::Running,
             qPrintable(QString::number(task->state())));
    QCOMPARE(fm->hashidFromFilePath(t->dir.filePath(QStringLiteral("a.lmt"))), task->hashid());
    // The same content under another path: the task already there.
    LmTestTransfer::write(t->dir.filePath(QStringLiteral("copy.lmt")), data);
    QCOMPARE(fm->addUpload(QStringLiteral("Copy"), t->dir.filePath(QStringLiteral("copy.lmt"))), task);
    QCOMPARE(rows(t->dbPath(), QStringLiteral("uploads")).size(), 1);

    QCOMPARE(fm->addUpload(QStringLiteral("E"), t->dir.filePath(QStringLiteral("empty.lmt"))), nullptr);
    QCOMPARE(LmTestLog::count(QStringLiteral("invalid upload file size: ") + t->dir.filePath(QStringLiteral("empty.lmt")) + " 0"), 1);
    QCOMPARE(fm->addUpload(QStringLiteral("M"), t->dir.filePath(QStringLiteral("missing.lmt"))), nullptr);
    QCOMPARE(LmTestLog::count(QStringLiteral("file does not exists:")), 1);
    QCOMPARE(fm->uploads()->count(), 1);
    t->host.clearFaults();
    QSignalSpy finished(fm, &LmFileManager::uploadFinished);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.last().at(0).toString(), task->hashid());
    QCOMPARE(t->host.fileData(task->hashid()), data);
    QTRY_COMPARE(rows(t->dbPath(), QStringLiteral("uploads")).size(), 0);

    // Touched since (a copy put back): hashed again, its registration takes
    // the new time in place.
    const QString a = t->dir.filePath(QStringLiteral("a.lmt"));
    {
        QFile f(a);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime));
    }
    QCOMPARE(fm->addUpload(QStringLiteral("A"), a), task);
    QCOMPARE(fm->hashidFromFilePath(a), task->hashid());
    QCOMPARE(value(t->dbPath(), "SELECT count(*) FROM files WHERE file_path='" + a + "' AND file_hash='"
                                    + task->hashid() + "'"),
             QStringLiteral("1"));
    QCOMPARE(LmTestLog::count(QStringLiteral("insert into table files error:")), 0);
}

void TestLmTransList::atMostFiveAtOnce()
{
    LmFileManager* fm = t->open();
    slowHost(1);
    QList<LmTransTask*> tasks;
    for (int i = 0; i < 7; ++i) {
        const QString name = QStringLiteral("f%1.lmt").arg(i);
        t->bytes(30000 + i, name);
        tasks.append(fm->addUpload(name, t->dir.filePath(name)));
        QVERIFY(tasks.last());
    }
    QCOMPARE(fm->uploads()->startedCount(), 5);
    QCOMPARE(fm->uploads()->at(0), tasks[6]); // the newest first
    QCOMPARE(tasks[5]->state(), int(LmTransTask::Idle));
    QCOMPARE(tasks[6]->state(), int(LmTransTask::Idle));
    QSignalSpy finished(fm, &LmFileManager::uploadFinished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 7, 30000);
    for (LmTransTask* task : tasks)
        QCOMPARE(task->state(), int(LmTransTask::Finished));
    QCOMPARE(t->host.maxOpenFiles(), 5);
    QTRY_COMPARE(rows(t->dbPath(), QStringLiteral("uploads")).size(), 0);
}

void TestLmTransList::addDownloadAndFinish()
{
    LmFileManager* fm = t->open();
    QCOMPARE(fm->addDownload(QStringLiteral("Bad"), QStringLiteral("../../etc/passwd")), nullptr);
    QCOMPARE(LmTestLog::count(QStringLiteral("invalid download hashid:")), 1);

    const QByteArray a = t->bytes(7000);
    const QByteArray b = t->bytes(8000);
    const QString ha = LmTestFTHost::hashidOf(a);
    const QString hb = LmTestFTHost::hashidOf(b);
    for (const QByteArray& data : {a, b}) {
        t->host.putFile(LmTestFTHost::hashidOf(data), data);
        t->store.addFile(LmTestFTHost::hashidOf(data).toStdString(), "lmt", data.size());
    }
    LmTransTask* tb = fm->addDownload(QStringLiteral("B"), hb);
    LmTransTask* ta = fm->addDownload(QStringLiteral("A"), ha);
    QVERIFY(ta && tb);
    QCOMPARE(fm->addDownload(QStringLiteral("A again"), ha), ta);
    QCOMPARE(ta->state(), int(LmTransTask::Idle));
    QCOMPARE(tb->state(), int(LmTransTask::Idle));
    QCOMPARE(rows(t->dbPath(), QStringLiteral("downloads")).size(), 2);

    QSignalSpy finished(fm, &LmFileManager::downloadFinished);
    ta->start();
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.at(0).at(0).toString(), ha);
    QCOMPARE(fm->filePathFromHashid(ha), ta->filePath());
    QCOMPARE(ta->filePath(), t->dataDir() + "/" + ha + ".lmt");
    // The next idle download started; the finished row goes once control
    // is back in the event loop.
    QVERIFY(tb->state() == LmTransTask::Starting || tb->state() == LmTransTask::Running
            || tb->state() == LmTransTask::Finished);
    QCoreApplication::processEvents();
    QVERIFY(finished.size() == 2 || finished.wait(10000));
    QTRY_COMPARE(rows(t->dbPath(), QStringLiteral("downloads")).size(), 0);
    QCOMPARE(LmTestTransfer::read(tb->filePath()), b);
    QCOMPARE(fm->downloads()->count(), 2); // finished tasks stay listed
}

void TestLmTransList::rowsSurviveRestart()
{
    LmFileManager* fm = t->open();
    const QByteArray big = t->bytes(300000, QStringLiteral("big.lmt"));
    slowHost(1);
    LmTransTask* up = fm->addUpload(QStringLiteral("Big"), t->dir.filePath(QStringLiteral("big.lmt")));
    QVERIFY(up);
    const QString nullNamed = LmTestFTHost::hashidOf("nothing here");
    QVERIFY(fm->addDownload(QString(), nullNamed));
    QVERIFY(fm->addDownload(QStringLiteral("Named"), LmTestFTHost::hashidOf("x")));
    QTRY_VERIFY(up->transSize() > 0);
    // The counters reach the table within about 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(!rows(t->dbPath(), QStringLiteral("uploads")).isEmpty()
                             && rows(t->dbPath(), QStringLiteral("uploads"))[0].transSize > 0, 7000);
    up->pause();
    QVERIFY(LmTestTransfer::settle(up));
    const qint64 counted = up->transSize();

    t->manager.reset(); // writes the pending counters
    QCOMPARE(rows(t->dbPath(), QStringLiteral("uploads"))[0].transSize, counted);
    fm = t->open(false);
    QCOMPARE(fm->uploads()->count(), 1);
    LmTransTask* again = fm->uploads()->at(0);
    QCOMPARE(again->transSize(), counted);
    QCOMPARE(again->fileSize(), qint64(big.size()));
    QCOMPARE(again->state(), int(LmTransTask::Idle));
    QCOMPARE(fm->downloads()->count(), 2);
    LmTransTask* loaded = fm->downloads()->find(nullNamed);
    QVERIFY(loaded);
    QVERIFY(loaded->name().isNull());
    QCOMPARE(LmTestLog::count(QStringLiteral("trans task abnormal:")), 0);

    // The address arrives: the upload goes on from its count.
    t->host.clearFaults();
    t->host.clearRequests();
    QSignalSpy finished(fm, &LmFileManager::uploadFinished);
    t->useAddress();
    QVERIFY(finished.wait(10000));
    QCOMPARE(t->host.fileData(again->hashid()), big);
}

void TestLmTransList::badSignRowIsReplaced()
{
    LmFileManager* fm = t->open(false);
    const QByteArray data = t->bytes(3000, QStringLiteral("a.lmt"));
    QVERIFY(fm->addUpload(QStringLiteral("A"), t->dir.filePath(QStringLiteral("a.lmt"))));
    t->manager.reset();
    execute(t->dbPath(), QStringLiteral("UPDATE uploads SET trans_size=7"));
    fm = t->open(false);
    QCOMPARE(fm->uploads()->count(), 0);
    QCOMPARE(LmTestLog::count(QStringLiteral("trans task abnormal:")), 1);
    QCOMPARE(rows(t->dbPath(), QStringLiteral("uploads")).size(), 1); // kept
    LmTransTask* task = fm->addUpload(QStringLiteral("A2"), t->dir.filePath(QStringLiteral("a.lmt")));
    QVERIFY(task);
    const QList<Row> r = rows(t->dbPath(), QStringLiteral("uploads"));
    QCOMPARE(r.size(), 1);
    QCOMPARE(r[0].name, QStringLiteral("A2"));
    QCOMPARE(r[0].transSize, qint64(0));
    t->manager.reset();
    fm = t->open(false);
    QCOMPARE(fm->uploads()->count(), 1);
}

void TestLmTransList::bootstrapStartsUploadsOnly()
{
    LmFileManager* fm = t->open(false);
    t->bytes(3000, QStringLiteral("a.lmt"));
    LmTransTask* up = fm->addUpload(QStringLiteral("A"), t->dir.filePath(QStringLiteral("a.lmt")));
    LmTransTask* down = fm->addDownload(QStringLiteral("D"), LmTestFTHost::hashidOf("d"));
    QCOMPARE(up->state(), int(LmTransTask::Idle));
    t->useAddress();
    QVERIFY2(up->state() == LmTransTask::Starting || up->state() == LmTransTask::Running,
             qPrintable(QString::number(up->state())));
    QCOMPARE(down->state(), int(LmTransTask::Idle));
    QVERIFY(LmTestTransfer::settle(up));
    QCOMPARE(up->state(), int(LmTransTask::Finished));
    // The same address again starts nothing.
    t->useAddress();
    QCOMPARE(down->state(), int(LmTransTask::Idle));
}

// A file-record call waiting for its answer keeps the connection to itself;
// the GUI thread still builds lists and adds uploads at once.
void TestLmTransList::heldFileRecordCallBlocksNoList()
{
    LmFileManager* fm = t->open();
    LmFileManagerPrivate::get(fm)->setServiceTimeout(30000);
    const QByteArray data = t->bytes(3000, QStringLiteral("a.lmt"));
    const QByteArray other = t->bytes(4000);
    t->host.putFile(LmTestFTHost::hashidOf(other), other);
    t->store.addFile(LmTestFTHost::hashidOf(other).toStdString(), "lmt", other.size());
    t->store.scriptHold("queryFile");
    LmTransTask* down = fm->addDownload(QStringLiteral("D"), LmTestFTHost::hashidOf(other));
    QVERIFY(down);
    down->start();
    QVERIFY(t->store.waitHeld(10000));

    QElapsedTimer timer;
    timer.start();
    LmTransTasks* uploads = fm->uploads();
    LmTransTask* up = fm->addUpload(QStringLiteral("A"), t->dir.filePath(QStringLiteral("a.lmt")));
    const qint64 elapsed = timer.elapsed();
    QVERIFY(uploads && up);
    QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
    // The address is known: the upload was started.
    QVERIFY2(up->state() == LmTransTask::Starting || up->state() == LmTransTask::Running,
             qPrintable(QString::number(up->state())));
    QCOMPARE(t->store.calls("queryFile").size(), size_t(1));

    t->store.releaseHeld();
    QVERIFY(LmTestTransfer::settle(down));
    QVERIFY(LmTestTransfer::settle(up));
    QCOMPARE(down->state(), int(LmTransTask::Finished));
    QCOMPARE(up->state(), int(LmTransTask::Finished));
    QCOMPARE(t->host.fileData(up->hashid()), data);
}

void TestLmTransList::destructionWhileListsAreHeld()
{
    LmFileManager* fm = t->open();
    t->bytes(300000, QStringLiteral("big.lmt"));
    const QByteArray small = t->bytes(2000, QStringLiteral("small.lmt"));
    slowHost(1);
    LmTransTask* big = fm->addUpload(QStringLiteral("Big"), t->dir.filePath(QStringLiteral("big.lmt")));
    LmTransTask* done = fm->addUpload(QStringLiteral("Small"), t->dir.filePath(QStringLiteral("small.lmt")));
    // The application holds the list and a task, as a view would.
    QExplicitlySharedDataPointer<LmTransTasks> held(fm->uploads());
    big->ref.ref();
    QTRY_VERIFY(big->transSize() > 0);
    QTRY_VERIFY_WITH_TIMEOUT(t->host.isFinished(done->hashid()), 10000);
    t->manager.reset();
    QCOMPARE(LmFileManager::instance(), nullptr);
    // Every loop has ended, the finished task's row is gone, the other kept
    // its count.
    QVERIFY(!LmTransTaskPrivate::get(big)->loopActive);
    QCOMPARE(big->state(), int(LmTransTask::Stopped));
    const QList<Row> r = rows(t->dbPath(), QStringLiteral("uploads"));
    QCOMPARE(r.size(), 1);
    QCOMPARE(r[0].name, QStringLiteral("Big"));
    QCOMPARE(r[0].transSize, big->transSize());
    // Without a manager a loop ends with error 1.
    big->start();
    QVERIFY(LmTestTransfer::settle(big));
    QCOMPARE(big->error(), int(LmTransTask::QueryFileInfoError));
    big->release();
    held.reset();
}

enum Later { Nothing, OtherBytes, CutShort };
Q_DECLARE_METATYPE(Later)

// A downloaded book whose file was only touched (a copy, a restored backup)
// is still the registered book; a download for it that brings other bytes
// or stops short leaves it as it is.
void TestLmTransList::intactBookKept_data()
{
    QTest::addColumn<bool>("touch");
    QTest::addColumn<Later>("later");
    QTest::addColumn<int>("error");
    QTest::newRow("untouched") << false << Nothing << 0;
    QTest::newRow("touched") << true << Nothing << 0;
    QTest::newRow("touched, download of other bytes") << true << OtherBytes << int(LmTransTask::VerifyChecksumError);
    QTest::newRow("touched, download cut short") << true << CutShort << int(LmTransTask::ReadDataError);
}

void TestLmTransList::intactBookKept()
{
    QFETCH(bool, touch);
    QFETCH(Later, later);
    QFETCH(int, error);
    const QByteArray book = t->bytes(200000);
    const QString hashid = t->offer(book);
    LmFileManager* fm = t->open();
    LmTransTask* first = fm->addDownload(QStringLiteral("Book"), hashid);
    QVERIFY(first);
    QSignalSpy finished(fm, &LmFileManager::downloadFinished);
    first->start();
    QVERIFY(finished.wait(15000));
    const QString path = t->dataDir() + "/" + hashid + ".lmt";
    QCOMPARE(fm->filePathFromHashid(hashid), path);
    t->manager.reset();

    if (touch) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime));
    }
    const qint64 touched = QFileInfo(path).lastModified().toMSecsSinceEpoch();
    fm = t->open();
    if (later != Nothing) {
        if (later == OtherBytes) {
            t->host.removeFile(hashid);
            t->host.putFile(hashid, t->bytes(book.size(), QString(), 99));
        } else {
            t->host.addFault(LmTestFault::closeAfterData(50000));
        }
        LmTransTask* again = fm->addDownload(QStringLiteral("Book"), hashid);
        QVERIFY(again && again != first);
        again->start();
        QVERIFY(LmTestTransfer::settle(again));
        QCOMPARE(again->error(), error);
        // The registered copy is as it was.
        const QByteArray now = LmTestTransfer::read(path);
        QVERIFY2(now == book, qPrintable(QStringLiteral("%1 bytes, %2 the book's first ones")
                                             .arg(now.size()).arg(now == book.left(now.size()) ? "" : "not")));
    }
    QCOMPARE(fm->filePathFromHashid(hashid), path);
    QCOMPARE(LmTestTransfer::read(path), book);
    // Once its bytes are checked, the new time is stored with the row,
    // whose form and sign stay.
    QTRY_COMPARE(LmFileManagerPrivate::get(fm)->verificationsPending(), 0);
    t->manager.reset();
    QDateTime stored = QDateTime::fromString(value(t->dbPath(), "SELECT last_modified FROM files"),
                                             "yyyy-MM-dd hh:mm:ss.zzz");
    stored.setTimeSpec(Qt::UTC);
    QCOMPARE(stored.toMSecsSinceEpoch(), touched);
    fm = t->open();
    QCOMPARE(fm->filePathFromHashid(hashid), path);
    QCOMPARE(LmTestLog::count(QStringLiteral("files abnormal:")), 0);
}

// A download ended with its session goes on from its stored count in the
// next one; a partial file spoilt meanwhile never becomes the book.
void TestLmTransList::downloadAcrossSessions_data()
{
    QTest::addColumn<bool>("flip");
    QTest::newRow("resumes") << false;
    QTest::newRow("partial file with a flipped byte") << true;
}

void TestLmTransList::downloadAcrossSessions()
{
    QFETCH(bool, flip);
    const QByteArray book = t->bytes(300000);
    const QString hashid = t->offer(book);
    // The first reads are answered (each up to 16 KiB, the client's
    // buffer), then the host says nothing more.
    LmTestFault stall = LmTestFault::silence(LM_FT_READ_REQUEST);
    stall.skip = 5;
    t->host.addFault(stall);
    // Each block counted on its own, before the host falls silent.
    LmTransTaskPrivate::setSliceMsecs(0);
    LmFileManager* fm = t->open();
    LmTransTask* task = fm->addDownload(QStringLiteral("Book"), hashid);
    QVERIFY(task);
    task->start();
    // The count reaches the table within about 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(!rows(t->dbPath(), QStringLiteral("downloads")).isEmpty()
                             && rows(t->dbPath(), QStringLiteral("downloads"))[0].transSize > 0, 30000);
    const qint64 counted = rows(t->dbPath(), QStringLiteral("downloads"))[0].transSize;
    QVERIFY(counted > 0 && counted < book.size());
    const QString path = t->dataDir() + "/" + hashid + ".lmt";
    const QString partial = LmTransTaskPrivate::partialPath(path);
    QVERIFY(!QFile::exists(path));
    QVERIFY(QFileInfo(partial).size() >= counted);
    // The process is killed here: what is on disk now is what the next
    // session finds.
    const QString savedDb = t->dir.filePath(QStringLiteral("saved.db"));
    const QString savedPartial = t->dir.filePath(QStringLiteral("saved.part"));
    QVERIFY(QFile::copy(t->dbPath(), savedDb) && QFile::copy(partial, savedPartial));
    t->host.dropConnections();
    t->manager.reset();
    QVERIFY(QFile::remove(t->dbPath()) && QFile::rename(savedDb, t->dbPath()));
    QVERIFY(QFile::remove(partial) && QFile::rename(savedPartial, partial));
    if (flip) {
        QFile file(partial);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(counted / 2));
        const char c = char(book.at(int(counted / 2)) ^ 0x40);
        QVERIFY(file.write(&c, 1) == 1);
    }

    t->host.clearFaults();
    t->host.clearRequests();
    fm = t->open(false);
    LmTransTask* again = fm->downloads()->find(hashid);
    QVERIFY(again);
    QCOMPARE(again->state(), int(LmTransTask::Idle));
    QCOMPARE(again->transSize(), counted);
    QSignalSpy progress(again, &LmTransTask::progress);
    QSignalSpy finished(fm, &LmFileManager::downloadFinished);
    t->useAddress();
    again->start();
    QVERIFY(LmTestTransfer::settle(again));
    QCoreApplication::processEvents();
    QVERIFY(!progress.isEmpty());
    for (const QList<QVariant>& p : progress)
        QVERIFY2(p.at(0).toLongLong() > counted, qPrintable(p.at(0).toString())); // never from 0
    if (!flip) {
        QCOMPARE(again->state(), int(LmTransTask::Finished));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(LmTestTransfer::read(path), book);
        QCOMPARE(fm->filePathFromHashid(hashid), path);
    } else {
        QCOMPARE(again->error(), int(LmTransTask::VerifyChecksumError));
        QCOMPARE(finished.size(), 0);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(fm->filePathFromHashid(hashid), QString());
    }
    QVERIFY(!QFile::exists(partial));
}

// A session killed once a download's count reached its end, before the
// book was registered (its bytes verified but not yet placed, or placed),
// leaves a row whose count is complete: the next session still gets the
// book, the way the application asks for it, and only its own bytes.
void TestLmTransList::downloadKilledAtItsEnd_data()
{
    QTest::addColumn<bool>("placed");
    QTest::newRow("verified, not placed") << false;
    QTest::newRow("placed, not registered") << true;
}

void TestLmTransList::downloadKilledAtItsEnd()
{
    QFETCH(bool, placed);
    const QByteArray book = t->bytes(200000);
    const QString hashid = t->offer(book);
    const QString path = t->dataDir() + "/" + hashid + ".lmt";
    const QString partial = LmTransTaskPrivate::partialPath(path);
    leaveCompleteDownload(book, placed ? path : partial);
    LmFileManager* fm = t->open();
    QSignalSpy finished(fm, &LmFileManager::downloadFinished);
    QCOMPARE(fm->filePathFromHashid(hashid), QString());
    QVERIFY(fm->addDownload(QStringLiteral("Book"), hashid));
    QTRY_VERIFY_WITH_TIMEOUT(!fm->filePathFromHashid(hashid).isEmpty(), 20000);
    QCOMPARE(fm->filePathFromHashid(hashid), path);
    QCOMPARE(LmTestTransfer::read(path), book);
    QVERIFY(!QFile::exists(partial));
    QTRY_COMPARE(finished.size(), 1);
    QTRY_VERIFY(rows(t->dbPath(), QStringLiteral("downloads")).isEmpty());
}

// A download whose count is complete but whose bytes wait beside the book,
// stopped (or its session ended) while its first pass asks for the file
// record: not finished until the bytes are placed, and a later start
// places them.
void TestLmTransList::downloadStoppedBeforePlaced_data()
{
    QTest::addColumn<bool>("quit"); // the session ends rather than the task stops
    QTest::newRow("stopped") << false;
    QTest::newRow("session ended") << true;
}

void TestLmTransList::downloadStoppedBeforePlaced()
{
    QFETCH(bool, quit);
    const QByteArray book = t->bytes(200000);
    const QString hashid = t->offer(book);
    const QString path = t->dataDir() + "/" + hashid + ".lmt";
    const QString partial = LmTransTaskPrivate::partialPath(path);
    leaveCompleteDownload(book, partial);
    const qint64 size = book.size();
    LmFileManager* fm = t->open(false);
    LmTransTask* task = fm->downloads()->find(hashid);
    QVERIFY(task);
    QSignalSpy finished(fm, &LmFileManager::downloadFinished);
    QSignalSpy states(task, &LmTransTask::stateChanged);
    t->store.scriptHold("queryFile");
    t->useAddress();
    task->start();
    QTRY_VERIFY_WITH_TIMEOUT(t->store.waitHeld(0), 15000);
    // The held answer goes once the stop is asked for.
    LmTransTaskPrivate* td = LmTransTaskPrivate::get(task);
    std::thread release([&]() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(td->mutex);
                if (td->state != LmTransTask::Starting && td->state != LmTransTask::Running)
                    break;
            }
            std::this_thread::yield();
        }
        t->store.releaseHeld();
    });
    if (quit) {
        t->manager.reset();
        release.join();
    } else {
        task->stop(true);
        release.join();
        QCOMPARE(task->state(), int(LmTransTask::Stopped));
        QCoreApplication::processEvents();
        for (const QList<QVariant>& s : states)
            QVERIFY(s.at(0).toInt() != LmTransTask::Finished);
        QCOMPARE(finished.size(), 0);
        QVERIFY(!QFile::exists(path));
        QCOMPARE(fm->filePathFromHashid(hashid), QString());
        QCOMPARE(fm->addDownload(QStringLiteral("Book"), hashid), task);
        QCOMPARE(task->state(), int(LmTransTask::Stopped));
    }
    // The row stays for the next start, in this session or the next.
    QCoreApplication::processEvents();
    const QList<Row> stored = rows(t->dbPath(), QStringLiteral("downloads"));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].transSize, size);
    QCOMPARE(LmTestTransfer::read(partial), book);

    if (quit) {
        fm = t->open();
        task = fm->downloads()->find(hashid);
        QVERIFY(task);
    } else {
        task->start();
    }
    QTRY_VERIFY_WITH_TIMEOUT(!fm->filePathFromHashid(hashid).isEmpty(), 20000);
    QCOMPARE(fm->filePathFromHashid(hashid), path);
    QCOMPARE(LmTestTransfer::read(path), book);
    QVERIFY(!QFile::exists(partial));
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    QTRY_VERIFY(rows(t->dbPath(), QStringLiteral("downloads")).isEmpty());
    // Placed from the bytes held: nothing fetched again.
    QCOMPARE(task->transSize(), size);
}

// Another writer changes a book's first byte while it is hashed for an
// upload, or just after a download has placed it: the hashid of the bytes
// before the change never names the bytes after it, in this session or the
// next.
void TestLmTransList::changedBeforeRegistered_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("upload, written while hashed") << false;
    QTest::newRow("download, written once placed") << true;
}

void TestLmTransList::changedBeforeRegistered()
{
    QFETCH(bool, download);
    QString hashid;
    QString path;
    std::unique_ptr<LmTestOtherWriter> writer;
    LmFileManager* fm = t->open(download);
    if (download) {
        const QByteArray book = t->bytes(200000);
        hashid = t->offer(book);
        path = t->dataDir() + "/" + hashid + ".lmt";
        // A change at once may not show in the file's times: they are
        // trusted once it lies further back.
        LmFileManagerPrivate::setSettleMsecs(300);
        writer.reset(new LmTestOtherWriter(t->dataDir(), IN_MOVED_TO, path, 0, char(book.at(0) ^ 1)));
        QVERIFY(writer->watching());
        QSignalSpy finished(fm, &LmFileManager::downloadFinished);
        LmTransTask* task = fm->addDownload(QStringLiteral("Book"), hashid);
        QVERIFY(task);
        task->start();
        QVERIFY(finished.wait(15000));
    } else {
        // Large enough that the writer comes while it is hashed.
        path = t->dir.filePath(QStringLiteral("book.lmt"));
        QByteArray content(64 << 20, '\0');
        content[0] = 'A';
        QVERIFY(LmTestTransfer::write(path, content));
        hashid = LmTestFTHost::hashidOf(content);
        writer.reset(new LmTestOtherWriter(path, IN_ACCESS, path, 0, 'B'));
        QVERIFY(writer->watching());
        LmTransTask* task = fm->addUpload(QStringLiteral("Book"), path);
        // Refused, or made before the change came.
        QVERIFY(!task || task->hashid() == hashid);
    }
    QTRY_VERIFY(fm->filePathFromHashid(hashid).isEmpty() && writer->wrote());
    QVERIFY(fm->hashidFromFilePath(path) != hashid);
    QTRY_COMPARE(LmFileManagerPrivate::get(fm)->verificationsPending(), 0);
    fm = t->open(false);
    QCOMPARE(fm->filePathFromHashid(hashid), QString());
    QVERIFY(fm->hashidFromFilePath(path) != hashid);
    LmFileManagerPrivate::setSettleMsecs(0);
}

QTEST_MAIN(TestLmTransList)
#include "tst_lmtranslist.moc"
