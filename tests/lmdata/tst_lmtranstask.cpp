/*
 * Qt Test suite that drives LmTransTask uploads and downloads against the fixture's test host and
 * file-record store, and checks the resulting state, error code, counted bytes, files on disk and
 * logged warnings. Each test builds its data with the LmTestTransfer fixture, seeds the host and
 * store, opens it with t->open(), then constructs a task and calls start(). It either settles the
 * task or reaches into LmTransTaskPrivate (mutex, loopActive, walkingClient) to catch it mid-run.
 * The helpers in the anonymous namespace read back signal spies and the host's recorded requests.
 * Static settings changed by a test (slice length, frame wait) are reset in init and cleanup.
 */
#include "lmtesttransfer.h"

#include "lmftmessage.pb.h"
#include "Service_constants.h"

#include <lmsvce/lmmsgframe.h>

#include <QTcpServer>

// Registers the pointer type with QVariant so it can travel in signal arguments and spies.
Q_DECLARE_METATYPE(LmTransTask*)

namespace {

// A port on 127.0.0.1 where nothing listens.
QString refusingHost()
{
    // Port 0 lets the system pick a free port; the server closes when probe is destroyed on
    // return, so the returned address then refuses connections.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
}

// Collects the first argument of each recorded stateChanged emission as an int, in emission order.
QList<int> states(const QSignalSpy& spy)
{
    QList<int> list;
    for (const QList<QVariant>& args : spy)
        list.append(args.at(0).toInt());
    return list;
}

// Bytes of file data the host received in write requests.
qint64 writtenBytes(const LmTestFTHost& host)
{
    // Parses each write request's body and adds its data length; open, read and other request
    // types are skipped.
    qint64 n = 0;
    for (const LmTestFrameServer::Request& r : host.requests()) {
        if (r.type != LM_FT_WRITE_REQUEST)
            continue;
        LmFTWriteRequest w;
        w.ParseFromArray(r.body.constData(), r.body.size());
        n += qint64(w.data().size());
    }
    return n;
}

} // namespace

// One private slot per test, with _data slots supplying rows; init and cleanup run around every
// row.
class TestLmTransTask : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void cases_data();
    void cases();
    void pauseAndResume();
    void cutAtHalf_data();
    void cutAtHalf();
    void startRightAfterStop();
    void startBeforeEndedLoopSettles();
    void destroyWhileRunning();
    void stopMidWalk_data();
    void stopMidWalk();
    void stopWhileConnecting_data();
    void stopWhileConnecting();
    void destroyManagerMidWalk_data();
    void destroyManagerMidWalk();
    void recordWithManyHosts_data();
    void recordWithManyHosts();
    void linksAtDownloadNames_data();
    void linksAtDownloadNames();
    void twoDownloadsOfOneFile();
    void errorStrings();

private:
    // Rebuilt by init for every test function and data row, so hosts, store and directories never
    // carry over.
    std::unique_ptr<LmTestTransfer> t;
};

void TestLmTransTask::init()
{
    // The slice setting is static, so it is set back to 1000 ms before each test; several tests
    // lower it.
    LmTransTaskPrivate::setSliceMsecs(1000);
    t.reset(new LmTestTransfer);
}

void TestLmTransTask::cleanup()
{
    // The fixture is torn down before the frame wait is restored, since stopMidWalk and others
    // lower that static too.
    t.reset();
    LmMsgFrame::setWaitMsecs(LmMsgFrame::WaitMsecs);
}

// What the test host holds under the file's hashid before the task starts: nothing, the whole
// data, the first hostBytes bytes, or size + 1 bytes that differ from the data.
enum HostHolds { Nothing, Whole, FirstBytes, OtherBytes };
Q_DECLARE_METATYPE(HostHolds)

void TestLmTransTask::cases_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<int>("size");
    // Passed to the task as its file size; -1 rows pass size instead, e.g. size 9000 gives 9000.
    QTest::addColumn<qint64>("fileSize");   // -1: the size
    QTest::addColumn<qint64>("transSize");
    // The error code the task is constructed with, not one it is expected to reach.
    QTest::addColumn<int>("error");
    QTest::addColumn<HostHolds>("hostHolds");
    QTest::addColumn<int>("hostBytes");     // FirstBytes: how many
    QTest::addColumn<QString>("format");    // a download's record
    QTest::addColumn<int>("localBytes");    // a download's file before: -1 none
    QTest::addColumn<int>("localGarbage");  // stale bytes after those
    // Refusing addresses placed in the record ahead of the test host.
    QTest::addColumn<int>("refusingHosts");
    // Passed to t->open(); false rows expect the file-record query to fail.
    QTest::addColumn<bool>("address");
    // False rows check the state the constructor alone gives.
    QTest::addColumn<bool>("start");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("expectedError");
    QTest::addColumn<qint64>("written");    // bytes the host received; -1: any
    QTest::addColumn<QStringList>("warnings");
    // Whether some progress signal reports 0 done out of the task's file size, i.e. the count went
    // back to zero.
    QTest::addColumn<bool>("progressZero");

    // Shared by rows that expect no particular warning.
    const QStringList none;
    // Upload cases.
    QTest::newRow("finished at construction") << false << 1000 << qint64(-1) << qint64(1000) << 0 << Nothing << 0
        << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(0) << none << false;
    // Error 4 maps to "read data error" (see errorStrings); never started, the task stays Failed
    // with that code.
    QTest::newRow("constructed with an error") << false << 1000 << qint64(-1) << qint64(0) << 4 << Nothing << 0
        << QString() << -1 << 0 << 0 << true << false << int(LmTransTask::Failed) << 4 << qint64(0) << none << false;
    // The host already holds the whole file, so the upload finishes without writing any data.
    QTest::newRow("host already holds the file") << false << 9000 << qint64(-1) << qint64(0) << 0 << Whole << 0
        << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(0) << none << false;
    // The host's 4096 bytes fall short of the 5000 counted, so the task logs one complete-file
    // warning, resets progress to 0 and writes all 9000 bytes again.
    QTest::newRow("5000 of 9000, host holds 0-4095") << false << 9000 << qint64(-1) << qint64(5000) << 0 << FirstBytes
        << 4096 << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(9000)
        << QStringList{"complete remote file error:"} << true;
    // The host's 6000 bytes cover the 5000 counted, so only 9000 - 5000 = 4000 bytes are written.
    QTest::newRow("5000 of 9000, host holds 0-5999") << false << 9000 << qint64(-1) << qint64(5000) << 0 << FirstBytes
        << 6000 << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(4000)
        << none << false;
    // Each refusing host logs one open warning, hence the text twice; the third host then takes
    // all 9000 bytes.
    QTest::newRow("three hosts, two refuse") << false << 9000 << qint64(-1) << qint64(0) << 0 << Nothing << 0
        << QString() << -1 << 0 << 2 << true << true << int(LmTransTask::Finished) << 0 << qint64(9000)
        << QStringList{"open remote ft file error:", "open remote ft file error:"} << false;
    // Without an address the record query fails: error 1, "query file info failed".
    QTest::newRow("no address") << false << 9000 << qint64(-1) << qint64(0) << 0 << Nothing << 0
        << QString() << -1 << 0 << 0 << false << true << int(LmTransTask::Failed) << 1 << qint64(0) << none << false;
    // Constructed with error 6 ("finish transfer error") and a full count, the task writes all
    // 9000 bytes again from 0.
    QTest::newRow("finish error restarts from 0") << false << 9000 << qint64(-1) << qint64(9000) << 6 << Nothing << 0
        << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(9000) << none
        << false;
    // Download cases.
    QTest::newRow("download") << true << 20000 << qint64(0) << qint64(0) << 0 << Whole << 0
        << QString("lmt") << -1 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(0) << none
        << false;
    // An empty record format gives error 2, "open local file failed", and leaves the data
    // directory empty.
    QTest::newRow("download without format") << true << 9000 << qint64(0) << qint64(0) << 0 << Whole << 0
        << QString() << -1 << 0 << 0 << true << true << int(LmTransTask::Failed) << 2 << qint64(0)
        << QStringList{"open local file error:"} << false;
    // A format that climbs out of the data directory is refused the same way.
    QTest::newRow("download format escaping the directory") << true << 9000 << qint64(0) << qint64(0) << 0 << Whole
        << 0 << QString("/../../x") << -1 << 0 << 0 << true << true << int(LmTransTask::Failed) << 2 << qint64(0)
        << QStringList{"open local file error:"} << false;
    // A record's format names the file only when it ends where its text ends.
    const QList<QPair<const char*, QString>> endings = {
        { "a line feed", QStringLiteral("\n") }, { "CR LF", QStringLiteral("\r\n") },
        { "a zero", QString(QChar(0)) }, { "a space", QStringLiteral(" ") } };
    // Adds one row per ending: "lmt" followed by that character must fail like an empty format.
    for (const auto& ending : endings) {
        QTest::addRow("download format ending in %s", ending.first) << true << 9000 << qint64(0) << qint64(0) << 0
            << Whole << 0 << QStringLiteral("lmt") + ending.second << -1 << 0 << 0 << true << true
            << int(LmTransTask::Failed) << 2 << qint64(0) << QStringList{"open local file error:"} << false;
    }
    // The host's size + 1 other bytes never match the hashid: error 7, "verify checksum failed".
    QTest::newRow("download that does not verify") << true << 9000 << qint64(0) << qint64(0) << 0 << OtherBytes << 0
        << QString("lmt") << -1 << 0 << 0 << true << true << int(LmTransTask::Failed) << 7 << qint64(0) << none
        << false;
    // The partial file holds the right 9000 bytes plus 3000 stale ones; with a count of 0 the
    // result must still be exactly the data.
    QTest::newRow("download over a stale longer file") << true << 9000 << qint64(0) << qint64(0) << 0 << Whole << 0
        << QString("lmt") << 9000 << 3000 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(0) << none
        << false;
    // The partial file holds the first 5000 bytes, matching the count, so the download continues
    // from there.
    QTest::newRow("download resumes at transSize") << true << 9000 << qint64(9000) << qint64(5000) << 0 << Whole << 0
        << QString("lmt") << 5000 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0 << qint64(0) << none
        << false;
    // 1024 bytes past the counted 5000 must be cut off before the rest is appended.
    QTest::newRow("download resumes, bytes past transSize cut") << true << 9000 << qint64(9000) << qint64(5000) << 0
        << Whole << 0 << QString("lmt") << 5000 << 1024 << 0 << true << true << int(LmTransTask::Finished) << 0
        << qint64(0) << none << false;
    // The partial file holds only 3000 of the 5000 counted, so a seek warning is logged and
    // progress restarts at 0.
    QTest::newRow("download file shorter than transSize") << true << 9000 << qint64(9000) << qint64(5000) << 0
        << Whole << 0 << QString("lmt") << 3000 << 0 << 0 << true << true << int(LmTransTask::Finished) << 0
        << qint64(0) << QStringList{"seek local file error:"} << true;
}

void TestLmTransTask::cases()
{
    QFETCH(bool, download);
    QFETCH(int, size);
    QFETCH(qint64, fileSize);
    QFETCH(qint64, transSize);
    QFETCH(int, error);
    QFETCH(HostHolds, hostHolds);
    QFETCH(int, hostBytes);
    QFETCH(QString, format);
    QFETCH(int, localBytes);
    QFETCH(int, localGarbage);
    QFETCH(int, refusingHosts);
    QFETCH(bool, address);
    QFETCH(bool, start);
    QFETCH(int, state);
    QFETCH(int, expectedError);
    QFETCH(qint64, written);
    QFETCH(QStringList, warnings);
    QFETCH(bool, progressZero);

    // The name matters only for uploads, whose task path is this file in t->dir.
    const QByteArray data = t->bytes(size, QStringLiteral("book.lmt"));
    const QString hashid = LmTestFTHost::hashidOf(data);
    // Refusing hosts come first, so the walk reaches the test host last.
    std::vector<std::string> hosts;
    for (int i = 0; i < refusingHosts; ++i)
        hosts.push_back(refusingHost().toStdString());
    hosts.push_back(t->host.address().toStdString());
    t->store.setFileHosts(hosts);
    // FirstBytes seeds the single range from 0 of hostBytes bytes.
    if (hostHolds == Whole)
        t->host.putFile(hashid, data);
    else if (hostHolds == OtherBytes)
        t->host.putFile(hashid, t->bytes(size + 1));
    else if (hostHolds == FirstBytes)
        t->host.putPartial(hashid, data, {{0, hostBytes}});
    // Downloads need a record giving the format and size; uploads create theirs.
    if (download)
        t->store.addFile(hashid.toStdString(), format.toStdString(), size);
    // Downloads land in the data directory as hashid plus ".lmt"; failing rows never reach that
    // name.
    const QString localPath = download ? t->dataDir() + QStringLiteral("/") + hashid + QStringLiteral(".lmt")
                                       : t->dir.filePath(QStringLiteral("book.lmt"));
    // A download's bytes so far lie beside its file until they verify.
    if (localBytes >= 0)
        LmTestTransfer::write(LmTransTaskPrivate::partialPath(localPath),
                              data.left(localBytes) + t->bytes(localGarbage, QString(), 99));
    t->open(address);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Downloads pass an empty path and the record supplies the rest; argument order is hashid,
    // name, path, file size, count, download flag, two times, error.
    LmTransTaskPtr task(new LmTransTask(hashid, QStringLiteral("Book"), download ? QString() : localPath,
                                        fileSize < 0 ? size : fileSize, transSize, download, now, now, error));
    QSignalSpy stateSpy(task.data(), &LmTransTask::stateChanged);
    QSignalSpy progressSpy(task.data(), &LmTransTask::progress);
    // Clears the host's log so writtenBytes counts only this run.
    t->host.clearRequests();
    if (start) {
        task->start();
        // settle waits until the task's run is over; without it the checks below would race the
        // worker.
        QVERIFY(LmTestTransfer::settle(task.data()));
        QTest::qWait(1); // the last queued signals
    }
    QCOMPARE(task->state(), state);
    QCOMPARE(task->error(), expectedError);
    // Every finished task counts exactly the data's size, whatever it started from.
    if (state == LmTransTask::Finished) {
        QCOMPARE(task->transSize(), qint64(size));
        if (download) {
            QCOMPARE(task->filePath(), localPath);
            QCOMPARE(LmTestTransfer::read(localPath), data);
            QVERIFY(!QFile::exists(LmTransTaskPrivate::partialPath(localPath)));
        } else if (transSize < size) {
            QCOMPARE(t->host.fileData(hashid), data);
        }
        QCOMPARE(stateSpy.last().at(0).toInt(), int(LmTransTask::Finished));
    }
    // A started task that fails ends on state 5 followed by 6.
    if (start && state == LmTransTask::Failed)
        QCOMPARE(states(stateSpy).mid(states(stateSpy).size() - 2), (QList<int>{5, 6}));
    if (written >= 0)
        QCOMPARE(writtenBytes(t->host), written);
    // An open failure must leave no file, hidden ones included, in the data directory.
    if (download && expectedError == LmTransTask::OpenLocalFileError)
        QCOMPARE(QDir(t->dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Each text must be logged as often as it occurs in the list, e.g. twice for two refusing
    // hosts.
    for (const QString& w : warnings)
        QCOMPARE(LmTestLog::count(w), warnings.count(w));
    bool sawZero = false;
    // Download rows pass 0 as fileSize, so for them the total checked is 0.
    for (const QList<QVariant>& p : progressSpy)
        sawZero = sawZero || (p.at(0).toInt() == 0 && p.at(1).toInt() == (fileSize < 0 ? size : fileSize));
    QCOMPARE(sawZero, progressZero);

    // Starting an already finished task emits only Finished and never opens a remote file.
    if (QTest::currentDataTag() == QLatin1String("finished at construction")) {
        QCOMPARE(states(stateSpy), QList<int>{LmTransTask::Finished});
        QCOMPARE(t->host.openRequests().size(), 0);
    }
    // Checks run only for the row that fails verification.
    if (expectedError == LmTransTask::VerifyChecksumError) {
        // Bytes that do not verify never take the file's name.
        QCOMPARE(QDir(t->dataDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
        // The next start begins again from byte 0.
        task->start();
        // Read straight after start, before the run can count anything.
        QCOMPARE(task->transSize(), qint64(0));
        QVERIFY(LmTestTransfer::settle(task.data()));
    }
}

void TestLmTransTask::pauseAndResume()
{
    // A 20 ms slice makes progress arrive often enough to pause mid-file.
    LmTransTaskPrivate::setSliceMsecs(20);
    const QByteArray data = t->bytes(300000, QStringLiteral("big.lmt"));
    const QString hashid = LmTestFTHost::hashidOf(data);
    // Each write reply comes slowly, so the upload lasts a while.
    t->slowHost();
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(hashid, QStringLiteral("Big"), t->dir.filePath(QStringLiteral("big.lmt")),
                                        data.size(), 0, false, now, now, 0));
    QSignalSpy stateSpy(task.data(), &LmTransTask::stateChanged);
    QSignalSpy progressSpy(task.data(), &LmTransTask::progress);
    task->start();
    // Waits for two progress signals so some bytes are counted before the pause.
    QTRY_VERIFY_WITH_TIMEOUT(progressSpy.size() >= 2, 10000);
    QElapsedTimer timer;
    timer.start();
    task->pause();
    QVERIFY(LmTestTransfer::settle(task.data()));
    // The run moves through states 1, 2, 3 and 4 in that order, nothing else.
    QTRY_COMPARE(states(stateSpy), (QList<int>{1, 2, 3, 4}));
    // The pause must take effect well within a second despite the slow host.
    QVERIFY(timer.elapsed() < 1000);
    const qint64 paused = task->transSize();
    QVERIFY(paused > 0 && paused < data.size());
    QTRY_COMPARE(t->host.openConnections(), 0); // the remote file was closed

    // Removes the slowdown so the resumed run ends quickly.
    t->host.clearFaults();
    // Counted before resuming so the next check sees exactly one new record request.
    const size_t creates = t->store.calls("createFile").size();
    t->host.clearRequests();
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    QCOMPARE(t->store.calls("createFile").size(), creates + 1); // the record is asked for again
    // Only the bytes after the paused count are sent, e.g. 300000 - paused.
    QCOMPARE(writtenBytes(t->host), data.size() - paused);     // and the copy goes on from the count
    QCOMPARE(t->host.fileData(hashid), data);
}

void TestLmTransTask::cutAtHalf_data()
{
    QTest::addColumn<bool>("download");
    QTest::newRow("upload") << false;
    QTest::newRow("download") << true;
}

void TestLmTransTask::cutAtHalf()
{
    QFETCH(bool, download);
    LmTransTaskPrivate::setSliceMsecs(2);
    // 4 << 20 is 4194304 bytes; the fault below closes the connection after half of them, 2097152.
    const int size = 4 << 20;
    const QByteArray data = t->bytes(size, QStringLiteral("cut.lmt"));
    const QString hashid = LmTestFTHost::hashidOf(data);
    if (download) {
        t->host.putFile(hashid, data);
        // The download record uses format "lmt", matching the ".lmt" name it is read back from.
        t->store.addFile(hashid.toStdString(), "lmt", size);
    }
    t->host.addFault(LmTestFault::closeAfterData(size / 2));
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(hashid, QStringLiteral("Cut"),
                                        download ? QString() : t->dir.filePath(QStringLiteral("cut.lmt")),
                                        download ? 0 : size, 0, download, now, now, 0));
    QSignalSpy progressSpy(task.data(), &LmTransTask::progress);
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    // A dropped download fails with error 4, a dropped upload with error 5.
    QCOMPARE(task->error(), download ? int(LmTransTask::ReadDataError) : int(LmTransTask::WriteDataError));
    const qint64 counted = task->transSize();
    // The count is positive and never claims bytes past the cut.
    QVERIFY2(counted > 0 && counted <= size / 2, qPrintable(QString::number(counted)));
    // slice becomes the largest jump between consecutive progress counts, the first measured from
    // 0.
    qint64 slice = 0;
    qint64 previous = 0;
    for (const QList<QVariant>& p : progressSpy) {
        slice = qMax(slice, p.at(0).toLongLong() - previous);
        previous = p.at(0).toLongLong();
    }

    // Clears the log so writtenBytes covers only the second run.
    t->host.clearRequests();
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    if (download) {
        // Bytes written past the count before the cut were cut off, so the
        // file verifies.
        QCOMPARE(LmTestTransfer::read(task->filePath()), data);
    } else {
        QCOMPARE(t->host.fileData(hashid), data);
        // The second run writes exactly what was not counted, e.g. 4194304 - counted.
        QCOMPARE(writtenBytes(t->host), size - counted);
        // What the host had taken past the count is sent again: at most one slice.
        QVERIFY2(size / 2 - counted <= 2 * slice, qPrintable(QStringLiteral("%1 %2").arg(size / 2 - counted).arg(slice)));
    }
}

void TestLmTransTask::startRightAfterStop()
{
    // A short slice with a slow host keeps the first run going while the test stops it.
    LmTransTaskPrivate::setSliceMsecs(20);
    const QByteArray data = t->bytes(200000, QStringLiteral("s.lmt"));
    t->slowHost();
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(LmTestFTHost::hashidOf(data), QStringLiteral("S"),
                                        t->dir.filePath(QStringLiteral("s.lmt")), data.size(), 0, false, now, now, 0));
    QSignalSpy stateSpy(task.data(), &LmTransTask::stateChanged);
    task->start();
    // Waits until bytes are counted, so the stop lands mid-transfer.
    QTRY_VERIFY(task->transSize() > 0);
    // stop and start back to back, with no event processing between them.
    task->stop();
    task->start();
    // The quitting thread was waited for; the task runs again.
    QTRY_COMPARE(states(stateSpy).mid(2), (QList<int>{5, 6, 1, 2}));
    // Only after the restart is seen does the host speed up, so the second run can finish.
    t->host.clearFaults();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    QCOMPARE(t->host.fileData(task->hashid()), data);
}

// A loop that ended asks the GUI thread to settle the task; a pause and a
// start before that request arrives run the task again, and the stale
// request must not stop the new run.
void TestLmTransTask::startBeforeEndedLoopSettles()
{
    const QByteArray data = t->bytes(20000, QStringLiteral("late.lmt"));
    t->slowHost();
    // Without an address the record query fails, ending the loop with QueryFileInfoError.
    t->open(false);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(LmTestFTHost::hashidOf(data), QStringLiteral("Late"),
                                        t->dir.filePath(QStringLiteral("late.lmt")), data.size(), 0, false, now,
                                        now, 0));
    task->start();
    // No events handled meanwhile, so the loop's request waits in the queue.
    LmTransTaskPrivate* d = LmTransTaskPrivate::get(task.data());
    QElapsedTimer timer;
    timer.start();
    // Polls every millisecond for up to 10 s until the loop has ended.
    for (bool ended = false; !ended && timer.elapsed() < 10000;) {
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            ended = !d->loopActive;
        }
        if (!ended)
            QThread::msleep(1);
    }
    QCOMPARE(task->error(), int(LmTransTask::QueryFileInfoError));
    // The pause settles the failed run, then the address is restored and a new run begins while
    // the old request is still queued.
    task->pause();
    t->useAddress();
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    QCOMPARE(t->host.fileData(task->hashid()), data);
}

void TestLmTransTask::destroyWhileRunning()
{
    const QByteArray data = t->bytes(400000, QStringLiteral("d.lmt"));
    t->slowHost();
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // A raw pointer, so delete can be timed below.
    LmTransTask* task = new LmTransTask(LmTestFTHost::hashidOf(data), QStringLiteral("D"),
                                        t->dir.filePath(QStringLiteral("d.lmt")), data.size(), 0, false, now, now, 0);
    task->start();
    // Waits for more than two writes so the loop is well into the file.
    QTRY_VERIFY(t->host.requestCount(LM_FT_WRITE_REQUEST) > 2);
    QElapsedTimer timer;
    timer.start();
    delete task; // stops the loop at its next pass, not at the end of the file
    // Deleting must return within 1.5 s even though the slow host has far more file left.
    QVERIFY2(timer.elapsed() < 1500, qPrintable(QString::number(timer.elapsed())));
}

// Hosts that accept and never answer: each costs a whole time-out, which a
// stop or pause must not wait out host after host.
void TestLmTransTask::stopMidWalk_data()
{
    QTest::addColumn<bool>("download");
    QTest::addColumn<bool>("pause");
    QTest::newRow("upload, stop") << false << false;
    QTest::newRow("upload, pause") << false << true;
    QTest::newRow("download, stop") << true << false;
}

void TestLmTransTask::stopMidWalk()
{
    QFETCH(bool, download);
    QFETCH(bool, pause);
    // A 5 s wait per host; stopping must take less than one of them.
    const int timeout = 5000;
    LmMsgFrame::setWaitMsecs(timeout);
    LmTestFTHost silent;
    // Sets the record's hosts to silent ones behind a refusing host, as the wait below relies on.
    QVERIFY(t->silentHosts(silent, 9, refusingHost()));
    const QByteArray data = t->bytes(5000, QStringLiteral("w.lmt"));
    const QString hashid = LmTestFTHost::hashidOf(data);
    if (download)
        t->store.addFile(hashid.toStdString(), "lmt", data.size());
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(hashid, QStringLiteral("W"),
                                        download ? QString() : t->dir.filePath(QStringLiteral("w.lmt")),
                                        download ? 0 : data.size(), 0, download, now, now, 0));
    task->start();
    // The walk has passed the refusing host and waits for the first silent one.
    QTRY_VERIFY_WITH_TIMEOUT(silent.requestCount(LM_FT_OPEN_REQUEST) >= 1, timeout);

    QElapsedTimer timer;
    timer.start();
    if (pause) {
        task->pause();
        // Pausing is settled, given two time-outs, but must still finish within one.
        QVERIFY(LmTestTransfer::settle(task.data(), 2 * timeout));
    } else {
        task->stop(true);
    }
    const qint64 elapsed = timer.elapsed();
    // One time-out is the bound: waiting out even the current silent host would fail.
    QVERIFY2(elapsed < timeout, qPrintable(QString::number(elapsed)));
    QCOMPARE(task->state(), pause ? int(LmTransTask::Paused) : int(LmTransTask::Stopped));
    QCOMPARE(task->error(), int(LmTransTask::NoError));
    // No host after the one the request cut short, which fails nothing.
    QCOMPARE(silent.requestCount(LM_FT_OPEN_REQUEST), 1);
    // The one open warning is the refusing host's; the cut-short silent host adds none.
    QCOMPARE(LmTestLog::count(QStringLiteral("open remote ft file error:")), 1);
}

// A host that drops connection requests (a firewalled one) holds a connect
// for the whole wait, which neither a stop nor the destructor waits out; nor
// do they wait for a host that accepts and never answers, or for a host name
// whose lookup never answers.
void TestLmTransTask::stopWhileConnecting_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("wait");
    QTest::addColumn<bool>("destroy");
    // Four host kinds each run twice, once stopped and once destroyed: eight rows.
    for (const bool destroy : {false, true}) {
        const char* how = destroy ? "destructor" : "stop";
        QTest::addRow("drops requests, 5 s wait, %s", how) << "drops" << 5000 << destroy;
        QTest::addRow("drops requests, default wait, %s", how) << "drops" << int(LmMsgFrame::WaitMsecs) << destroy;
        QTest::addRow("never answers, default wait, %s", how) << "silent" << int(LmMsgFrame::WaitMsecs) << destroy;
        QTest::addRow("name whose lookup never answers, default wait, %s", how) << "lookup" << int(LmMsgFrame::WaitMsecs) << destroy;
    }
}

void TestLmTransTask::stopWhileConnecting()
{
    QFETCH(QString, host);
    QFETCH(int, wait);
    QFETCH(bool, destroy);
    LmMsgFrame::setWaitMsecs(wait);
    // Each helper serves one kind of row; the others stay unused.
    LmTestFullListener full;
    LmTestFTHost silent;
    LmTestResolver resolver;
    if (host == QLatin1String("drops")) {
        QVERIFY(full.start());
        t->store.setFileHosts({full.address().toStdString()});
    } else if (host == QLatin1String("silent")) {
        QVERIFY(t->silentHosts(silent, 1));
    } else {
        // A host name whose lookup the resolver is expected to hold, as the wait for
        // resolver.held() below checks.
        t->store.setFileHosts({"ft.held.test:9001"});
    }
    const QByteArray data = t->bytes(5000, QStringLiteral("c.lmt"));
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto* task = new LmTransTask(LmTestFTHost::hashidOf(data), QStringLiteral("C"),
                                 t->dir.filePath(QStringLiteral("c.lmt")), data.size(), 0, false, now, now, 0);
    // The test holds its own reference; its release() is what ends the task in the destructor
    // rows.
    task->ref.ref();
    task->start();
    LmTransTaskPrivate* d = LmTransTaskPrivate::get(task);
    // Polls under the mutex until walkingClient is set, meaning a client is in the middle of the
    // host walk.
    QTRY_VERIFY_WITH_TIMEOUT(([d]() {
        std::lock_guard<std::mutex> lock(d->mutex);
        return d->walkingClient != nullptr;
    }()), 10000);
    // Silent rows also wait until the open request has reached the host, so the stop lands during
    // the unanswered wait.
    if (host == QLatin1String("silent"))
        QTRY_COMPARE_WITH_TIMEOUT(silent.requestCount(LM_FT_OPEN_REQUEST), 1, 10000);
    if (host == QLatin1String("lookup"))
        QTRY_COMPARE_WITH_TIMEOUT(resolver.held(), 1, 10000);

    QElapsedTimer timer;
    timer.start();
    if (destroy) {
        task->release();
    } else {
        task->stop(true);
    }
    const qint64 elapsed = timer.elapsed();
    if (!destroy) {
        // A stop while connecting is not a failure: the state is Stopped and the error stays
        // NoError.
        QCOMPARE(task->state(), int(LmTransTask::Stopped));
        QCOMPARE(task->error(), int(LmTransTask::NoError));
        task->release();
    }
    // Stop and destructor alike must return within one second, far below the 5 s or default wait.
    QVERIFY2(elapsed < 1000, qPrintable(QString::number(elapsed)));
}

// Quitting: the file manager stops every task. Neither silent hosts nor a
// file-record call waiting for its answer make it wait more than one
// time-out in all.
void TestLmTransTask::destroyManagerMidWalk_data()
{
    QTest::addColumn<bool>("heldCall");
    QTest::newRow("silent hosts") << false;
    QTest::newRow("held file-record calls") << true;
}

void TestLmTransTask::destroyManagerMidWalk()
{
    QFETCH(bool, heldCall);
    // A 2 s time-out both for host frames and, below, for the manager's service calls.
    const int timeout = 2000;
    LmMsgFrame::setWaitMsecs(timeout);
    LmTestFTHost silent;
    QVERIFY(t->silentHosts(silent, 8));
    LmFileManager* fm = t->open();
    LmFileManagerPrivate::get(fm)->setServiceTimeout(timeout);
    if (heldCall) {
        // Two holds, one per upload task's createFile call.
        t->store.scriptHold("createFile");
        t->store.scriptHold("createFile");
    }
    QList<LmTransTaskPtr> tasks;
    for (const QString& name : {QStringLiteral("a.lmt"), QStringLiteral("b.lmt")}) {
        // Sizes 5000 and 5001 differ, so the two files and their hashids differ.
        t->bytes(5000 + tasks.size(), name);
        tasks.append(LmTransTaskPtr(fm->addUpload(name, t->dir.filePath(name))));
        QVERIFY(tasks.last());
    }
    // With held calls one task's createFile is held and the other waits on the connection;
    // otherwise both tasks have reached a silent host.
    if (heldCall)
        QVERIFY(t->store.waitHeld(5 * timeout)); // the other task waits for the connection
    else
        QTRY_VERIFY_WITH_TIMEOUT(silent.openConnections() >= 2, 5 * timeout);

    QElapsedTimer timer;
    timer.start();
    // Destroying the manager must stop both tasks and clear the instance.
    t->manager.reset();
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(LmFileManager::instance(), nullptr);
    // The bound is 3000 ms with held record calls and 2000 ms with silent hosts.
    QVERIFY2(elapsed < (heldCall ? timeout * 3 / 2 : timeout), qPrintable(QString::number(elapsed)));
    for (const LmTransTaskPtr& task : tasks) {
        QVERIFY(!LmTransTaskPrivate::get(task.data())->loopActive);
        QCOMPARE(task->state(), int(LmTransTask::Stopped));
    }
    // Held calls let only one createFile through before the quit; silent hosts saw both.
    QCOMPARE(t->store.calls("createFile").size(), size_t(heldCall ? 1 : 2));
}

// A record names at most as many hosts as the interface allows, and the task
// tries each of them; a record naming more is refused before any is tried.
void TestLmTransTask::recordWithManyHosts_data()
{
    QTest::addColumn<int>("hosts");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("tried");
    // The limit comes from the service interface constants, not from the task.
    const int limit = orvane::ovix::g_Service_constants.FILE_HOSTS_COUNT_MAX;
    QTest::newRow("at the limit") << limit << int(LmTransTask::OpenRemoteFileError) << limit;
    QTest::newRow("one more") << limit + 1 << int(LmTransTask::QueryFileInfoError) << 0;
    QTest::newRow("a thousand") << 1000 << int(LmTransTask::QueryFileInfoError) << 0;
}

void TestLmTransTask::recordWithManyHosts()
{
    QFETCH(int, hosts);
    QFETCH(int, error);
    QFETCH(int, tried);
    // Every host entry is empty, so each host tried fails and logs one open warning.
    t->store.setFileHosts(std::vector<std::string>(size_t(hosts), std::string()));
    const QByteArray data = t->bytes(3000, QStringLiteral("m.lmt"));
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr task(new LmTransTask(LmTestFTHost::hashidOf(data), QStringLiteral("M"),
                                        t->dir.filePath(QStringLiteral("m.lmt")), data.size(), 0, false, now, now,
                                        0));
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->error(), error);
    // At the limit all hosts are tried; past it the record is refused and none is.
    QCOMPARE(LmTestLog::count(QStringLiteral("open remote ft file error:")), tried);
}

// A link planted at a download's names is never written through: its target
// stays as it was and the file ends up at the download's own name.
void TestLmTransTask::linksAtDownloadNames_data()
{
    QTest::addColumn<bool>("partial");     // the link's name: the partial file's, else the file's
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("partial name, to a file") << true << true;
    QTest::newRow("partial name, dangling") << true << false;
    QTest::newRow("file name, to a file") << false << true;
    QTest::newRow("file name, dangling") << false << false;
}

void TestLmTransTask::linksAtDownloadNames()
{
    QFETCH(bool, partial);
    QFETCH(bool, targetExists);
    const QByteArray data = t->bytes(20000);
    // offer returns the hashid used for the download's name below.
    const QString hashid = t->offer(data);
    const QString path = t->dataDir() + QStringLiteral("/") + hashid + QStringLiteral(".lmt");
    const QString target = t->dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray before("not the book's bytes");
    if (targetExists)
        QVERIFY(LmTestTransfer::write(target, before));
    // Plants the link at the partial name or the final name, pointing at target whether or not it
    // exists.
    QVERIFY(QFile::link(target, partial ? LmTransTaskPrivate::partialPath(path) : path));
    t->open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Size 0 and an empty path, so the record supplies both.
    LmTransTaskPtr task(new LmTransTask(hashid, QStringLiteral("Book"), QString(), 0, 0, true, now, now, 0));
    task->start();
    QVERIFY(LmTestTransfer::settle(task.data()));
    QCOMPARE(task->error(), 0);
    QCOMPARE(task->state(), int(LmTransTask::Finished));
    // The link's target must be neither created nor removed.
    QCOMPARE(QFileInfo::exists(target), targetExists);
    if (targetExists)
        QCOMPARE(LmTestTransfer::read(target), before);
    // The final name must be a regular file, not the planted link.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(LmTestTransfer::read(path), data);
    // Checks both existence and link status, since exists() is false for a dangling link.
    QVERIFY(!QFileInfo::exists(LmTransTaskPrivate::partialPath(path))
            && !QFileInfo(LmTransTaskPrivate::partialPath(path)).isSymLink());
}

// Two downloads of one file at once (two instances on one data directory):
// the second neither cuts nor writes the bytes the first is writing, so what
// the first places under the file's name is the file's own bytes.
void TestLmTransTask::twoDownloadsOfOneFile()
{
    // 16384 + 3000 = 19384 bytes, so the first download needs more than one block of 16384.
    const QByteArray data = t->bytes(16384 + 3000);
    const QString hashid = LmTestFTHost::hashidOf(data);
    t->host.putFile(hashid, data);
    // The first download's second read comes one byte a millisecond.
    LmTestFault slow = LmTestFault::drip(LM_FT_READ_REQUEST, 1);
    slow.skip = 2;
    t->host.addFault(slow);
    t->store.addFile(hashid.toStdString(), "lmt", data.size());
    // The second download's host takes its reads and never answers them.
    LmTestFTHost other;
    // The second host accepts reads and never answers them, keeping the second download inside its
    // read.
    other.addFault(LmTestFault::silence(LM_FT_READ_REQUEST));
    QVERIFY(other.start());
    other.putFile(hashid, data);
    // Each block counted on its own.
    LmTransTaskPrivate::setSliceMsecs(0);
    t->open();
    const QString path = t->dataDir() + QStringLiteral("/") + hashid + QStringLiteral(".lmt");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTaskPtr first(new LmTransTask(hashid, QStringLiteral("Book"), QString(), 0, 0, true, now, now, 0));
    LmTransTaskPtr second(new LmTransTask(hashid, QStringLiteral("Book"), QString(), 0, 0, true, now, now, 0));
    first->start();
    // Waits until exactly the first block of 16384 is counted, before the slowed read completes.
    QTRY_VERIFY_WITH_TIMEOUT(first->transSize() == 16384, 15000);
    // The scripted record names only the second host, so the second download never reaches the
    // first's.
    orvane::ovix::FileInfo record = t->store.addFile(hashid.toStdString(), "lmt", data.size());
    record.__set_hosts({other.address().toStdString()});
    t->store.scriptResult("queryFile", record);
    second->start();
    // The second is reading by now, or has given up.
    QTRY_VERIFY_WITH_TIMEOUT(other.requestCount(LM_FT_READ_REQUEST) > 0 || second->state() == LmTransTask::Failed,
                             15000);
    // Dropping the second host's connections ends its stalled read.
    other.dropConnections();
    QVERIFY(LmTestTransfer::settle(first.data(), 30000));
    QCOMPARE(first->error(), 0);
    QCOMPARE(first->state(), int(LmTransTask::Finished));
    const QByteArray placed = LmTestTransfer::read(path);
    // On failure reports the placed size and how many of its bytes are zero.
    QVERIFY2(placed == data, qPrintable(QStringLiteral("%1 bytes, %2 zero bytes")
                                            .arg(placed.size())
                                            .arg(placed.size() - QByteArray(placed).replace('\0', "").size())));
    QVERIFY(LmTestTransfer::settle(second.data(), 30000));
    // The file is checked again after the second download settles, so it must not have touched it
    // either.
    QCOMPARE(LmTestTransfer::read(path), data);
    // The second one tells why it could not go on.
    QCOMPARE(second->error(), int(LmTransTask::OpenLocalFileError));
    QCOMPARE(LmTestLog::count(QStringLiteral("open local file error:")), 1);
}

void TestLmTransTask::errorStrings()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Expected text per error code 0 to 7; code 0 has an empty text.
    const char* texts[] = {"", "query file info failed", "open local file failed", "open remote file failed",
                           "read data error", "write data error", "finish transfer error", "verify checksum failed"};
    for (int code = 0; code <= 7; ++code) {
        // The format is the suffix after the last dot of the file name, "EPUB", not after the dot
        // in "b.c".
        LmTransTask task(QString(), QString(), QStringLiteral("a/b.c/name.EPUB"), 10, 0, false, now, now, code);
        QCOMPARE(task.errorString(), QString::fromLatin1(texts[code]));
        QCOMPARE(task.fileFormat(), QStringLiteral("EPUB"));
    }
    // An unknown code gives an empty string and one warning naming it; an empty path gives an
    // empty format.
    LmTransTask unknown(QString(), QString(), QString(), 10, 0, false, now, now, 42);
    QCOMPARE(unknown.errorString(), QString());
    QCOMPARE(LmTestLog::count("unknown trans task error: 42"), 1);
    QCOMPARE(unknown.fileFormat(), QString());
}

// Generates main(), which builds a QApplication and runs every private slot of the class.
QTEST_MAIN(TestLmTransTask)
#include "tst_lmtranstask.moc"
