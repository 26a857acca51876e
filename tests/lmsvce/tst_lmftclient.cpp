/*
 * Tests LmFTClient, a QIODevice subclass that opens a file on a remote host by app key, sign and
 * hashid, then sizes, seeks, reads, writes and finishes it through request and reply frames.
 * init() gives each test a fresh LmTestFTHost, which can hold whole files or partial ranges and
 * replay scripted faults, and cleanup() drops it and restores the global LmMsgFrame wait that some
 * tests shorten or lengthen. Tests check the client's error codes and texts, the requests and
 * connections the host recorded, and that a failed exchange leaves the client disconnected. The
 * last group uses LmTestResolver to hold or answer host name lookups, so interrupt(), shared
 * lookups and lookups without a spare thread can be timed.
 */
#include <QtTest>

#include <lmsvce/lmftclient.h>
#include <lmsvce/lmmsgframe.h>

#include "lmftmessage.pb.h"
#include "lmtestfthost.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

// Credentials every client in these tests sends; openExplicitPort checks that the host receives
// both unchanged.
const QString AppKey = QStringLiteral("app-key");
const QString Sign = QStringLiteral("sign==");

// Deterministic pseudo-random bytes: the same size and seed always give the same data, so
// hashidOf() is stable, and different seeds give different files and hashids.
QByteArray sample(int size, int seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    // The seed is scaled by a large odd multiplier so that neighbouring seeds start from far-apart
    // states; seed 0 still yields a sequence because each step adds a constant.
    quint32 x = quint32(seed) * 2654435761u;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Each byte is the top eight bits of the state stepped as x * a + c modulo 2^32, because
        // the low bits of such a step repeat with short periods.
        data[i] = char(x >> 24);
    }
    return data;
}

// Writes data from the device's position in blocks; false at the first
// short write.
bool writeBlocks(QIODevice* device, const QByteArray& data, int block = 1024)
{
    // Parts are taken with mid(), so the last one may be shorter: 5000 bytes go as four blocks of
    // 1024 and one of 904.
    for (int i = 0; i < data.size(); i += block) {
        QByteArray part = data.mid(i, block);
        // A write that returns less than the part, or -1, ends the loop;
        // uploadResumesFromHostRanges relies on this when the host drops the connection part-way.
        if (device->write(part) != part.size())
            return false;
    }
    return true;
}

// A thread joined when the scope ends, once release() has let it go.
struct JoinedThread
{
    // Listed before release so that aggregate initialisation takes the thread first, then the
    // callback that unblocks it.
    std::thread thread;
    std::function<void()> release;
    // Runs when a QVERIFY returns early too, so a thread still blocked in the resolver is released
    // and joined rather than left running past its captured locals.
    ~JoinedThread()
    {
        // A thread already joined by the test is not joinable, so release() is not called twice.
        if (thread.joinable()) {
            release();
            thread.join();
        }
    }
};

// Threads of the process now.
int threadCount()
{
    // Linux only: each entry under /proc/self/task is one thread of this process, so differences
    // show threads the client left behind.
    return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Collects the warnings given while it lives.
class WarningLog
{
public:
    // Only one WarningLog should live at a time, since the log and handler state are shared
    // statics.
    WarningLog()
    {
        // The collected text is emptied, so text() shows only what was logged during this object's
        // life.
        log().clear();
        // The handler that was installed is kept and put back by the destructor, so a WarningLog
        // nested inside another handler restores it.
        m_previous = qInstallMessageHandler(collect);
    }
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    QString text() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return log();
    }

private:
    // The mutex and log are function statics because qInstallMessageHandler takes a plain
    // function, with no object to hold them.
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static QString& log()
    {
        static QString l;
        return l;
    }
    // Messages of every type are kept, not only warnings; the lock is needed because the client
    // may log from its lookup threads while the test reads text().
    static void collect(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        log() += text + QLatin1Char('\n');
    }
    QtMessageHandler m_previous;
};

} // namespace

class TestLmFTClient : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openExplicitPort();
    void openDefaultPort();
    void openRefusedWithoutRequest();
    void upload();
    void download();
    void parallelUploads();
    void uploadResumesFromHostRanges();
    void resumeStopsAtGap();
    void impossibleRangesIgnored();
    void openErrors_data();
    void openErrors();
    void unknownErrorKeepsText();
    void connectFailed();
    void notOpened();
    void hostClosesConnection();
    void exchangeFailureDropsConnection_data();
    void exchangeFailureDropsConnection();
    void openReplyTooBig();
    void inconsistentSizes_data();
    void inconsistentSizes();
    void emptyWriteReply();
    void seekAndFinishErrors();
    void requestsCappedAtFrame();
    void slowReply_data();
    void slowReply();
    void interruptOpen_data();
    void interruptOpen();
    void hostLookup_data();
    void hostLookup();
    void interruptedLookupsShareOne();
    void lookupWithoutThread();
    void lateAnswerServesItsNameOnly();

private:
    // Recreated by init() for every test, so faults, stored files and counters never carry across
    // tests.
    std::unique_ptr<LmTestFTHost> host;
};

void TestLmFTClient::init()
{
    // A new host per test keeps the counts checked below, such as connectionCount(), starting from
    // zero.
    host.reset(new LmTestFTHost);
    // start() with no port; address() then gives host and port, which later tests split at the
    // colon.
    QVERIFY(host->start());
}

void TestLmFTClient::cleanup()
{
    // The host is stopped first, then the wait is reset, so any client reconnect in teardown still
    // uses the test's wait.
    host.reset();
    // Several tests change the process-wide wait with setWaitMsecs(); restoring the default keeps
    // later tests from inheriting it.
    LmMsgFrame::setWaitMsecs(LmMsgFrame::WaitMsecs);
}

void TestLmFTClient::openExplicitPort()
{
    QByteArray data = sample(100);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    // The address carries the host's port explicitly, unlike openDefaultPort.
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QCOMPARE(client.hashid(), hashid);
    QVERIFY(client.open(QIODevice::ReadOnly));
    QVERIFY(client.isOpen());
    QCOMPARE(client.error(), 0);
    QList<LmTestFTHost::OpenRequest> opens = host->openRequests();
    QCOMPARE(opens.size(), 1);
    QCOMPARE(opens[0].appKey, AppKey);
    QCOMPARE(opens[0].sign, Sign);
    QCOMPARE(opens[0].hashid, hashid);
    // The open mode goes to the host as QIODevice's numeric value: 0x1 for ReadOnly here, 0x3 for
    // ReadWrite in upload().
    QCOMPARE(opens[0].mode, 0x1);
    // The host's ranges: the whole file.
    QCOMPARE(client.complete(0), qint64(100));
    client.close();
    QVERIFY(!client.isOpen());
    // Once closed, the client knows no ranges, and complete() returns its argument, here 0.
    QCOMPARE(client.complete(0), qint64(0));
    // The host notices the close asynchronously, so the count is polled.
    QTRY_COMPARE(host->openConnections(), 0);
}

void TestLmFTClient::openDefaultPort()
{
    LmTestFTHost defaultHost;
    // The address below has no port, so the client must use 9001; when another process holds that
    // port the test cannot run.
    if (!defaultHost.start(9001))
        QSKIP("port 9001 is taken on this machine");
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    defaultHost.putFile(hashid, data);
    LmFTClient client;
    client.setFileInfo(AppKey, Sign, hashid, QStringLiteral("127.0.0.1"));
    QVERIFY(client.open(QIODevice::ReadOnly));
    // One connection on the default host proves the client used port 9001.
    QCOMPARE(defaultHost.connectionCount(), 1);
}

void TestLmFTClient::openRefusedWithoutRequest()
{
    // No host: nothing is attempted.
    LmFTClient noHost(AppKey, Sign, QStringLiteral("ab"), QString());
    // An empty address fails the open without any connection and without setting an error.
    QVERIFY(!noHost.open(QIODevice::ReadOnly));
    QCOMPARE(noHost.error(), 0);

    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), host->address());
    QVERIFY(client.open(QIODevice::ReadWrite));
    // A second open on an open device fails locally: the host still sees one connection and one
    // open request, and error() stays 0.
    QVERIFY(!client.open(QIODevice::ReadWrite));
    QCOMPARE(client.error(), 0);
    QCOMPARE(host->connectionCount(), 1);
    QCOMPARE(host->requestCount(LM_FT_OPEN_REQUEST), 1);
    // Still usable.
    QCOMPARE(client.size(), qint64(0));
}

void TestLmFTClient::upload()
{
    QByteArray data = sample(5000);
    QString hashid = LmTestFTHost::hashidOf(data);
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadWrite));
    // ReadWrite reaches the host as 0x3.
    QCOMPARE(host->openRequests().value(0).mode, 0x3);
    QCOMPARE(client.complete(0), qint64(0));
    QCOMPARE(client.size(), qint64(0));
    // 5000 bytes go as five writes; each one moves pos() and extends the completed range.
    QVERIFY(writeBlocks(&client, data));
    QCOMPARE(client.pos(), qint64(5000));
    QCOMPARE(client.complete(0), qint64(5000));
    QCOMPARE(client.size(), qint64(5000));
    // finish() is what makes the host mark the file complete; without it isFinished() would stay
    // false.
    QVERIFY(client.finish());
    QCOMPARE(client.error(), 0);
    QVERIFY(host->isFinished(hashid));
    QCOMPARE(host->fileData(hashid), data);
    QCOMPARE(host->finishCount(), 1);
    // The empty-bodied requests travel as frames of length 2.
    for (const LmTestFrameServer::Request& r : host->requests()) {
        // Only size and finish requests are checked, since their messages carry no fields.
        if (r.type == LM_FT_SIZE_REQUEST || r.type == LM_FT_FINISH_REQUEST)
            QVERIFY(r.body.isEmpty());
    }
}

void TestLmFTClient::download()
{
    QByteArray data = sample(5000, 7);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadOnly));
    QCOMPARE(client.size(), qint64(5000));
    QByteArray got;
    // Reads 1024 bytes at a time until an empty chunk: five chunks for 5000 bytes, then an empty
    // one.
    for (;;) {
        QByteArray part = client.read(1024);
        if (part.isEmpty())
            break;
        got += part;
    }
    QCOMPARE(got, data);
    QCOMPARE(client.error(), 0);

    // Seeking back into data already read works; read(2000) from 4000 returns only the 1000 bytes
    // that remain.
    QVERIFY(client.seek(4000));
    QCOMPARE(client.read(2000), data.mid(4000));
    // At the end: an empty read reply reads as 0 bytes.
    char c;
    QCOMPARE(client.read(&c, 1), qint64(0));
    // finish() succeeds on a read-only open of a complete file.
    QVERIFY(client.finish());
}

// Five clients on threads of their own, all open before any writes: the
// host serves them side by side and keeps each file apart.
void TestLmFTClient::parallelUploads()
{
    const int count = 5;
    QList<QByteArray> files;
    for (int i = 0; i < count; ++i)
        files.append(sample(200000 + i, i + 2));
    const QString address = host->address();
    std::mutex mutex;
    std::condition_variable allOpen;
    int opened = 0;
    std::vector<int> results(count, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // Everything is captured by reference except i, which each thread needs as its own value.
        threads.emplace_back([&, i]() {
            LmFTClient client(AppKey, Sign, LmTestFTHost::hashidOf(files.at(i)), address);
            const bool ok = client.open(QIODevice::ReadWrite);
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++opened;
                // Each thread wakes the others after counting itself, then waits until all five
                // have opened; this barrier is what lets maxOpenConnections() reach five.
                allOpen.notify_all();
                allOpen.wait(lock, [&]() { return opened == count; });
            }
            // Short-circuiting skips the writes after a failed open and skips finish() after a
            // short write.
            const bool done = ok && writeBlocks(&client, files.at(i)) && client.finish();
            std::lock_guard<std::mutex> lock(mutex);
            // Results start at -1, so a thread that never stored its result also fails the
            // comparison.
            results[size_t(i)] = done ? 0 : client.error();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    QCOMPARE(results, std::vector<int>(count, 0));
    for (const QByteArray& data : files) {
        QVERIFY(host->isFinished(LmTestFTHost::hashidOf(data)));
        QCOMPARE(host->fileData(LmTestFTHost::hashidOf(data)), data);
    }
    // Five connections in all, all open at the same moment, each with its own open file.
    QCOMPARE(host->connectionCount(), count);
    QCOMPARE(host->maxOpenConnections(), count);
    QCOMPARE(host->maxOpenFiles(), count);
    QTRY_COMPARE(host->openConnections(), 0);
}

void TestLmFTClient::uploadResumesFromHostRanges()
{
    QByteArray data = sample(9000, 3);
    QString hashid = LmTestFTHost::hashidOf(data);
    // The host stores 5000 bytes, then drops the connection.
    host->addFault(LmTestFault::closeAfterData(5000));

    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadWrite));
    // The failing write is the fifth block, bytes 4096 to 5119, which crosses the 5000-byte mark.
    QVERIFY(!writeBlocks(&client, data));
    QCOMPARE(client.error(), int(LmFTClient::RequestFailed));
    // Ranges are offset and length pairs: one range from 0 of 5000 bytes.
    QCOMPARE(host->fileRanges(hashid), (QList<LmTestFTHost::Range>{{0, 5000}}));
    QVERIFY(!host->isFinished(hashid));
    client.close();

    // After close(), open() connects again and receives the host's current ranges.
    QVERIFY(client.open(QIODevice::ReadWrite));
    // complete(0) gives the end of the stored range, 5000, which is where the upload resumes.
    qint64 resume = client.complete(0);
    QCOMPARE(resume, qint64(5000));
    QVERIFY(client.seek(resume));
    // The remaining 4000 bytes complete the file to 9000.
    QVERIFY(writeBlocks(&client, data.mid(int(resume))));
    QCOMPARE(client.complete(0), qint64(9000));
    QVERIFY(client.finish());
    QVERIFY(host->isFinished(hashid));
    QCOMPARE(host->fileData(hashid), data);
}

void TestLmFTClient::resumeStopsAtGap()
{
    QByteArray data = sample(9000, 4);
    QString hashid = LmTestFTHost::hashidOf(data);
    // Ranges 0 to 4096 and 6000 to 8000 are stored, with a gap from 4096 to 6000.
    host->putPartial(hashid, data.left(8000), {{0, 4096}, {6000, 2000}});
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadWrite));
    // 5000 lies in the gap and gets the end of the range before it, 4096; 7000 lies in the second
    // range and gets its end, 8000.
    QCOMPARE(client.complete(5000), qint64(4096));
    QCOMPARE(client.complete(7000), qint64(8000));
    // Finishing with the gap is refused by the host.
    QVERIFY(!client.finish());
    // The host's refusal arrives as code 8, which maps to OpenFailed.
    QCOMPARE(client.error(), int(LmFTClient::OpenFailed));
}

void TestLmFTClient::impossibleRangesIgnored()
{
    // Ranges from the host that no file can hold are dropped, not summed.
    QByteArray data = sample(4000, 5);
    QString hashid = LmTestFTHost::hashidOf(data);
    const qint64 max = std::numeric_limits<qint64>::max();
    // Four ranges: a negative offset, a valid range, one whose end passes qint64's maximum and a
    // negative length; only 0 to 1000 survives.
    host->putPartial(hashid, data.left(1000),
                     {{-10, 50}, {0, 1000}, {max - 5, 10}, {1000, -20}});
    LmFTClient client(AppKey, Sign, hashid, host->address());
    // One expected warning for each of the three rejected ranges; a different count of warnings
    // would fail the test.
    for (int i = 0; i < 3; ++i)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid FT range:"));
    QVERIFY(client.open(QIODevice::ReadWrite));
    QCOMPARE(client.complete(0), qint64(1000));
}

void TestLmFTClient::openErrors_data()
{
    QTest::addColumn<int>("setup");  // 0: host answers the code, 1..4: the host's own checks
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    const int rw = QIODevice::ReadWrite;
    // Scripted rows have the host answer the open with a bare code, checking the code-to-text
    // mapping for 2, 3, 6, 7, 8 and 9.
    QTest::newRow("2 scripted") << 0 << rw << 2 << "Invalid app key";
    QTest::newRow("3 scripted") << 0 << rw << 3 << "Invalid sign";
    QTest::newRow("6 scripted") << 0 << rw << 6 << "File not exists";
    QTest::newRow("7 scripted") << 0 << rw << 7 << "File already exists";
    QTest::newRow("8 scripted") << 0 << rw << 8 << "Open failed";
    QTest::newRow("9 scripted") << 0 << rw << 9 << "Seek failed";
    // Rows 1 to 4 reach the same codes through the host's own checks instead of a scripted answer.
    QTest::newRow("wrong app key") << 1 << rw << 2 << "Invalid app key";
    QTest::newRow("wrong sign") << 2 << rw << 3 << "Invalid sign";
    // A read-only open of a file the host lacks gives 6.
    QTest::newRow("missing file") << 3 << int(QIODevice::ReadOnly) << 6 << "File not exists";
    // A read-write open of a file the host already holds complete gives 7.
    QTest::newRow("upload of a held file") << 4 << rw << 7 << "File already exists";
}

void TestLmFTClient::openErrors()
{
    QFETCH(int, setup);
    QFETCH(int, mode);
    QFETCH(int, code);
    QFETCH(QString, text);

    QByteArray data = sample(50);
    QString hashid = LmTestFTHost::hashidOf(data);
    switch (setup) {
    // replyValue makes the next open reply carry the row's code.
    case 0: host->addFault(LmTestFault::replyValue(LM_FT_OPEN_REQUEST, code)); break;
    case 1: host->setCredentials(QStringLiteral("other"), QString()); break;
    case 2: host->setCredentials(AppKey, QStringLiteral("other")); break;
    // No file is stored, so a read-only open finds none.
    case 3: break;
    case 4: host->putFile(hashid, data); break;
    }
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(!client.open(QIODevice::OpenMode(mode)));
    QVERIFY(!client.isOpen());
    // error() returns the host's code itself, so the numbers match LmFTClient's enum.
    QCOMPARE(client.error(), code);
    QCOMPARE(client.errorString(), text);
    // With no open file there are no ranges, so complete(3) returns 3.
    QCOMPARE(client.complete(3), qint64(3));
    // A refused open leaves no connection behind.
    QTRY_COMPARE(host->openConnections(), 0);

    // The text is cleared too.
    client.unsetError();
    QCOMPARE(client.error(), 0);
    QCOMPARE(client.errorString(), QString());
}

void TestLmFTClient::unknownErrorKeepsText()
{
    // Faults are queued and used in order, one per open request.
    host->addFault(LmTestFault::replyValue(LM_FT_OPEN_REQUEST, 8));
    host->addFault(LmTestFault::replyValue(LM_FT_OPEN_REQUEST, 42));
    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), host->address());
    QVERIFY(!client.open(QIODevice::ReadWrite));
    QCOMPARE(client.error(), 8);
    QTest::ignoreMessage(QtWarningMsg, "unknown FT error: 42");
    // The unknown code 42 is kept by error() and logged, but errorString() keeps the text of the
    // previous error, "Open failed".
    QVERIFY(!client.open(QIODevice::ReadWrite));
    QCOMPARE(client.error(), 42);
    QCOMPARE(client.errorString(), QStringLiteral("Open failed"));
}

void TestLmFTClient::connectFailed()
{
    // Starting and stopping a host yields an address with nothing listening.
    LmTestFTHost gone;
    QVERIFY(gone.start());
    QString address = gone.address();
    gone.stop();

    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), address);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LmFTClient socket error:"));
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.open(QIODevice::ReadOnly));
    // A refused connection fails quickly, well within ten seconds.
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(client.error(), int(LmFTClient::ConnectFailed));
    QCOMPARE(client.errorString(), QStringLiteral("Connect failed"));
}

void TestLmFTClient::notOpened()
{
    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), host->address());
    // On an unopened client, size() returns -1 without connecting.
    QCOMPARE(client.size(), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    QCOMPARE(client.errorString(), QStringLiteral("Invalid state"));
    // The error is cleared between calls, so each call is seen to set InvalidState itself.
    client.unsetError();
    QVERIFY(!client.seek(10));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    client.unsetError();
    QVERIFY(!client.finish());
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    // None of these calls opened a connection.
    QCOMPARE(host->connectionCount(), 0);
}

void TestLmFTClient::hostClosesConnection()
{
    QByteArray data = sample(3000);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmFTClient client(AppKey, Sign, hashid, host->address());
    // Unbuffered keeps read() from being served out of QIODevice's buffer, so each read below
    // sends a request.
    QVERIFY(client.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QCOMPARE(client.complete(0), qint64(3000));
    host->dropConnections();
    // The client learns of the close while QTRY spins the event loop.
    QTRY_COMPARE(client.error(), int(LmFTClient::RemoteClosed));
    QCOMPARE(client.errorString(), QStringLiteral("Remote closed"));
    // The device stays open, the connection is gone.
    QVERIFY(client.isOpen());
    // With the connection gone the client knows no ranges, so complete() returns its argument.
    QCOMPARE(client.complete(100), qint64(100));
    QCOMPARE(client.size(), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    char buffer[16];
    client.unsetError();
    // Reading without a connection gives -1 and InvalidState rather than a request.
    QCOMPARE(client.read(buffer, 16), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    // A new open reconnects.
    client.close();
    // Reopening after close() connects again and reads from the start.
    QVERIFY(client.open(QIODevice::ReadOnly));
    QCOMPARE(client.read(10), data.left(10));
}

void TestLmFTClient::exchangeFailureDropsConnection_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("action");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");

    // RawReply rows send their bytes as the reply, in place of what the host would answer.
    const int raw = LmTestFault::RawReply;
    LmFTSizeResponse size;
    size.set_size(5);
    // A valid size reply body of 5, used to build a frame that could be mistaken for a reply.
    const QByteArray sizeBody = LmTestFTHost::serialize(size);

    QTest::newRow("wrong reply type") << int(LM_FT_SIZE_REQUEST) << int(LmTestFault::ReplyType)
                                      << QByteArray() << QString();
    // Lengths 0 and 1 are shorter than the length 2 that upload() notes for a frame with an empty
    // body.
    QTest::newRow("length 0") << int(LM_FT_SIZE_REQUEST) << raw << LmTestFTHost::rawFrame(0)
                              << QString();
    QTest::newRow("length 1") << int(LM_FT_SEEK_REQUEST) << raw
                              << LmTestFTHost::rawFrame(1, QByteArray(1, '\x04')) << QString();
    // The rest of an oversized frame would be read as the next reply, which
    // here looks like a valid size reply.
    QByteArray inner = LmTestFTHost::frame(LM_FT_SIZE_RESPONSE, sizeBody);
    // The outer frame claims 1400 bytes, more than the client's 1024-byte buffer; the padding
    // makes the bytes after the length exactly 1400, with the inner frame at their start.
    QTest::newRow("bigger than the buffer")
            << int(LM_FT_SIZE_REQUEST) << raw
            << LmTestFTHost::rawFrame(1400) + inner + QByteArray(1400 - inner.size(), '\0')
            << QStringLiteral("message bigger than buffer: 1024 1400");
    // A seek reply whose body does not parse as a message.
    QTest::newRow("unparsable body") << int(LM_FT_SEEK_REQUEST) << raw
                                     << LmTestFTHost::frame(LM_FT_SEEK_RESPONSE, "\xff\xff\xff")
                                     << QString();
    QTest::newRow("cut reply") << int(LM_FT_READ_REQUEST) << int(LmTestFault::CutReply)
                               << QByteArray() << QString();
    QTest::newRow("closed instead of reply") << int(LM_FT_WRITE_REQUEST) << int(LmTestFault::Close)
                                             << QByteArray() << QString();
    // The wrong reply type on finish, the last request of a transfer.
    QTest::newRow("finish reply type") << int(LM_FT_FINISH_REQUEST) << int(LmTestFault::ReplyType)
                                       << QByteArray() << QString();
}

void TestLmFTClient::exchangeFailureDropsConnection()
{
    QFETCH(int, request);
    QFETCH(int, action);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);

    QByteArray data = sample(2000);
    QString hashid = LmTestFTHost::hashidOf(data);
    // One range of the full 2000 bytes keeps the file incomplete, so a ReadWrite open is accepted;
    // a file stored whole would be refused with "File already exists".
    host->putPartial(hashid, data, {{0, 2000}});
    LmTestFault fault;
    fault.action = LmTestFault::Action(action);
    fault.request = request;
    fault.bytes = bytes;
    // For ReplyType rows the value is the reply type the host sends instead, an open response
    // where another is expected.
    fault.value = action == LmTestFault::ReplyType ? LM_FT_OPEN_RESPONSE : 3;
    host->addFault(fault);

    LmFTClient client(AppKey, Sign, hashid, host->address());
    // Unbuffered makes read() and write() send their requests directly.
    QVERIFY(client.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    char buffer[64];
    bool failed = false;
    // Each row's request is made by the one call that sends it.
    switch (request) {
    case LM_FT_SIZE_REQUEST: failed = client.size() == -1; break;
    case LM_FT_SEEK_REQUEST: failed = !client.seek(5); break;
    case LM_FT_READ_REQUEST: failed = client.read(buffer, 64) == -1; break;
    case LM_FT_WRITE_REQUEST: failed = client.write("abc", 3) == -1; break;
    case LM_FT_FINISH_REQUEST: failed = !client.finish(); break;
    }
    QVERIFY(failed);
    QCOMPARE(client.error(), int(LmFTClient::RequestFailed));
    QCOMPARE(client.errorString(), QStringLiteral("Request failed"));
    // The stream cannot be trusted any more: the client has hung up and
    // the next request is refused instead of reading stale bytes.
    QTRY_COMPARE(host->openConnections(), 0);
    // After the drop the client reports no connection: size() fails with InvalidState and
    // complete() falls back to its argument.
    QCOMPARE(client.size(), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
    QCOMPARE(client.complete(0), qint64(0));
}

void TestLmFTClient::openReplyTooBig()
{
    QList<LmTestFTHost::Range> ranges;
    // 200 ranges of 50 bytes every 100 bytes make an open reply larger than the client's 1024-byte
    // buffer, so the open fails and the connection is dropped.
    for (int i = 0; i < 200; ++i)
        ranges.append({i * 100, 50});
    host->putPartial(QStringLiteral("ab"), QByteArray(20000, 'x'), ranges);
    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), host->address());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^message bigger than buffer: 1024 \\d+"));
    QVERIFY(!client.open(QIODevice::ReadWrite));
    QCOMPARE(client.error(), int(LmFTClient::RequestFailed));
    QTRY_COMPARE(host->openConnections(), 0);
}

void TestLmFTClient::inconsistentSizes_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("value");

    // The write reply claims 4 bytes for 3 sent, a negative count, or, for reads, 11 bytes for 10
    // asked.
    QTest::newRow("write reply above the bytes sent") << int(LM_FT_WRITE_REQUEST) << 4;
    QTest::newRow("negative write reply") << int(LM_FT_WRITE_REQUEST) << -1;
    QTest::newRow("more data than asked") << int(LM_FT_READ_REQUEST) << 11;
}

void TestLmFTClient::inconsistentSizes()
{
    QFETCH(int, request);
    QFETCH(int, value);

    QByteArray data = sample(1000);
    QString hashid = LmTestFTHost::hashidOf(data);
    // The full range keeps the file incomplete, so a ReadWrite open is accepted.
    host->putPartial(hashid, data, {{0, 1000}});
    host->addFault(LmTestFault::replyValue(request, value));

    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // The seek to the end succeeds before the faulty reply; pos() later shows 1000 unchanged.
    QVERIFY(client.seek(1000));
    char buffer[10];
    if (request == LM_FT_WRITE_REQUEST)
        QCOMPARE(client.write("abc", 3), qint64(-1));
    else
        QCOMPARE(client.read(buffer, 10), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidDataSize));
    QCOMPARE(client.errorString(), QStringLiteral("Invalid data size"));
    // Nothing was recorded, and the host's position is unknown: the client
    // hangs up rather than go on at the wrong place.
    QCOMPARE(client.pos(), qint64(1000));
    QTRY_COMPARE(host->openConnections(), 0);
    QCOMPARE(client.complete(0), qint64(0));
    QCOMPARE(client.size(), qint64(-1));
    QCOMPARE(client.error(), int(LmFTClient::InvalidState));
}

void TestLmFTClient::emptyWriteReply()
{
    // One-shot fault: only the first write's reply says 0 bytes were stored.
    host->addFault(LmTestFault::replyValue(LM_FT_WRITE_REQUEST, 0));
    LmFTClient client(AppKey, Sign, QStringLiteral("ab"), host->address());
    QVERIFY(client.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // A zero reply is not an error: write() returns 0, pos() and the ranges stay put, and the next
    // write goes through normally.
    QCOMPARE(client.write("abc", 3), qint64(0));
    QCOMPARE(client.error(), 0);
    QCOMPARE(client.pos(), qint64(0));
    QCOMPARE(client.complete(0), qint64(0));
    QCOMPARE(client.write("abc", 3), qint64(3));
    QCOMPARE(client.complete(0), qint64(3));
}

void TestLmFTClient::seekAndFinishErrors()
{
    QByteArray data = sample(100);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmFTClient client(AppKey, Sign, hashid, host->address());
    QVERIFY(client.open(QIODevice::ReadOnly));
    QVERIFY(client.seek(10));
    // A seek past the 100-byte file fails with SeekFailed and pos() stays at 10.
    QVERIFY(!client.seek(500));
    QCOMPARE(client.error(), int(LmFTClient::SeekFailed));
    QCOMPARE(client.errorString(), QStringLiteral("Seek failed"));
    QCOMPARE(client.pos(), qint64(10));
    // A successful request clears the previous error.
    QVERIFY(client.seek(20));
    QCOMPARE(client.error(), 0);
    QCOMPARE(client.read(5), data.mid(20, 5));

    // Code 6 on finish maps to FileNotExists; the fault is used once, so the next finish()
    // succeeds.
    host->addFault(LmTestFault::replyValue(LM_FT_FINISH_REQUEST, 6));
    QVERIFY(!client.finish());
    QCOMPARE(client.error(), int(LmFTClient::FileNotExists));
    QVERIFY(client.finish());
    QCOMPARE(client.error(), 0);
}

void TestLmFTClient::requestsCappedAtFrame()
{
    QByteArray data = sample(200000);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmFTClient reader(AppKey, Sign, hashid, host->address());
    QVERIFY(reader.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    // More than any reply can carry: the request asks for what fits.
    QByteArray buffer(1 << 20, '\0');
    qint64 n = reader.read(buffer.data(), buffer.size());
    // The read is cut to 65529 bytes, the same cap that the write below shows.
    QCOMPARE(n, qint64(65529));
    QCOMPARE(buffer.left(int(n)), data.left(int(n)));
    LmFTReadRequest request;
    const QList<LmTestFrameServer::Request> requests = host->requests();
    // The last recorded request is the read; its size field shows the cap was applied to the
    // request, not just the reply.
    QVERIFY(request.ParseFromArray(requests.last().body.constData(), requests.last().body.size()));
    QCOMPARE(request.size(), 65529);

    LmFTClient writer(AppKey, Sign, QStringLiteral("cd"), host->address());
    QVERIFY(writer.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    // An unbuffered write of 100000 bytes sends 65529 and reports that count, and the host stores
    // exactly that prefix.
    QCOMPARE(writer.write(data.left(100000)), qint64(65529));
    QCOMPARE(host->fileData(QStringLiteral("cd")), data.left(65529));
}

void TestLmFTClient::slowReply_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("interval");
    QTest::addColumn<bool>("succeeds");
    // The wait is 500 ms for a whole reply, however the host spreads it.
    QTest::newRow("open, a byte per 150 ms") << int(LM_FT_OPEN_REQUEST) << 150 << false;
    // At 5 ms a byte the reply arrives well within the 500 ms wait, so the open succeeds.
    QTest::newRow("open, a byte per 5 ms") << int(LM_FT_OPEN_REQUEST) << 5 << true;
    QTest::newRow("read, a byte per 150 ms") << int(LM_FT_READ_REQUEST) << 150 << false;
}

void TestLmFTClient::slowReply()
{
    QFETCH(int, request);
    QFETCH(int, interval);
    QFETCH(bool, succeeds);
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    // A 500 ms wait, so a reply dripped at 150 ms a byte cannot arrive in time.
    LmMsgFrame::setWaitMsecs(500);
    // drip makes the host send the chosen request's reply one byte at a time, one every interval
    // milliseconds.
    host->addFault(LmTestFault::drip(request, interval));

    LmFTClient client(AppKey, Sign, hashid, host->address());
    // The socket's time-out may or may not be the one that ends the wait.
    QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString&) {});
    QElapsedTimer timer;
    timer.start();
    bool ok = client.open(QIODevice::ReadOnly);
    if (ok && request == LM_FT_READ_REQUEST) {
        // The timer restarts so only the read's wait is measured, not the open before it.
        timer.start();
        char buffer[10];
        ok = client.read(buffer, 10) == 10;
    }
    const qint64 elapsed = timer.elapsed();
    qInstallMessageHandler(previous);
    QCOMPARE(ok, succeeds);
    if (succeeds)
        return;
    // The window of 450 to 1500 ms shows the wait, not the socket's longer time-out, ended the
    // exchange.
    QVERIFY2(elapsed >= 450 && elapsed < 1500, qPrintable(QString::number(elapsed)));
    QCOMPARE(client.error(), int(LmFTClient::RequestFailed));
    // A timed-out exchange drops the connection.
    QTRY_COMPARE(host->openConnections(), 0);
}

// interrupt() from another thread ends an open() that waits for a host's
// answer, for the connection itself or for the host name's lookup, and fails
// every open() after it until resetInterrupt().
void TestLmFTClient::interruptOpen_data()
{
    QTest::addColumn<bool>("before");
    QTest::addColumn<QString>("waitsFor");
    QTest::newRow("host that never answers") << false << "answer";
    QTest::newRow("host that drops connection requests") << false << "connection";
    QTest::newRow("name whose lookup never answers") << false << "lookup";
    QTest::newRow("interrupted before") << true << "answer";
}

void TestLmFTClient::interruptOpen()
{
    QFETCH(bool, before);
    QFETCH(QString, waitsFor);
    const bool connecting = waitsFor == QLatin1String("connection");
    const bool lookingUp = waitsFor == QLatin1String("lookup");
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    // silence makes this host never answer an open request.
    LmTestFTHost silent;
    silent.addFault(LmTestFault::silence(LM_FT_OPEN_REQUEST));
    QVERIFY(silent.start());
    // The listener stands for a host that drops connection requests, per the row name.
    LmTestFullListener full;
    QVERIFY(full.start());
    LmTestResolver resolver;
    // A 30 s wait, so only interrupt() can end the open within the 10 s checked below.
    LmMsgFrame::setWaitMsecs(30000);

    // The lookup row uses a held name with the silent host's port, so a lookup that did answer
    // would reach a host that never replies.
    const QString address = connecting ? full.address()
        : lookingUp ? QStringLiteral("ft.held.test:") + silent.address().section(QLatin1Char(':'), 1)
                    : silent.address();
    LmFTClient client(AppKey, Sign, hashid, address);
    if (before)
        client.interrupt();
    std::atomic<bool> opening{true};
    // With no observable sign of a connection being made, the connection row interrupts after 300
    // ms; the others poll until the open request or the lookup has arrived, for up to 20 s.
    std::thread interrupter([&]() {
        if (before)
            return;
        // Nothing shows that the connection is being made: a moment is
        // given for it to start.
        const auto until = std::chrono::steady_clock::now()
                + (connecting ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000));
        while (opening && (connecting || (lookingUp ? resolver.held() : silent.requestCount(LM_FT_OPEN_REQUEST)) == 0)
               && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.interrupt();
    });
    QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString&) {});
    QElapsedTimer timer;
    timer.start();
    const bool opened = client.open(QIODevice::ReadOnly);
    const qint64 elapsed = timer.elapsed();
    // Ends the poll if open() returned before the thing it waits for showed up.
    opening = false;
    interrupter.join();
    qInstallMessageHandler(previous);
    QVERIFY(!opened);
    QVERIFY2(elapsed < 10000, qPrintable(QString::number(elapsed)));
    const bool answerAwaited = !before && waitsFor == QLatin1String("answer");
    // Only a connected client waiting for an answer reports RequestFailed; one interrupted before
    // or while connecting or looking up reports ConnectFailed.
    QCOMPARE(client.error(), answerAwaited ? int(LmFTClient::RequestFailed) : int(LmFTClient::ConnectFailed));
    // The silent host is reached only in the row that waits for its answer.
    QCOMPARE(silent.connectionCount(), answerAwaited ? 1 : 0);
    QCOMPARE(resolver.lookups(), lookingUp ? 1 : 0);

    // Still interrupted: a good host is not even tried; reset, it opens.
    client.unsetError();
    // The interrupt is sticky: even a good host fails with ConnectFailed and is never connected
    // to, until resetInterrupt().
    client.setFileInfo(AppKey, Sign, hashid, host->address());
    QVERIFY(!client.open(QIODevice::ReadOnly));
    QCOMPARE(client.error(), int(LmFTClient::ConnectFailed));
    QCOMPARE(host->connectionCount(), 0);
    client.resetInterrupt();
    client.unsetError();
    QVERIFY(client.open(QIODevice::ReadOnly));
}

// A host given by name is looked up within the client's wait: a name that
// resolves opens as its address does; one whose lookup never answers fails
// the open once the wait has passed, not when the resolver gives up.
void TestLmFTClient::hostLookup_data()
{
    QTest::addColumn<bool>("answered");
    QTest::newRow("name that resolves") << true;
    QTest::newRow("lookup that outlasts the wait") << false;
}

void TestLmFTClient::hostLookup()
{
    QFETCH(bool, answered);
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    const int wait = 1000;
    const int resolverTimeout = 20000;
    // The resolver answers ft.known.test; ft.held.test is not added, and the resolver would answer
    // it only at its 20 s time-out.
    LmTestResolver resolver(resolverTimeout);
    resolver.add(QStringLiteral("ft.known.test"), QHostAddress(QHostAddress::LocalHost));
    LmMsgFrame::setWaitMsecs(wait);
    const QString port = host->address().section(QLatin1Char(':'), 1);
    QElapsedTimer timer;
    timer.start();
    {
        LmFTClient client(AppKey, Sign, hashid,
                          (answered ? QStringLiteral("ft.known.test:") : QStringLiteral("ft.held.test:")) + port);
        QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext&, const QString&) {});
        const bool opened = client.open(QIODevice::ReadOnly);
        qInstallMessageHandler(previous);
        QCOMPARE(opened, answered);
        // A lookup that outlasts the 1 s wait fails the open with ConnectFailed.
        QCOMPARE(client.error(), answered ? int(LmFTClient::NoError) : int(LmFTClient::ConnectFailed));
    }
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(resolver.lookups(), 1);
    QCOMPARE(host->connectionCount(), answered ? 1 : 0);
    // Bounded by the wait; the resolver would have answered only at its
    // time-out.
    QVERIFY2(elapsed < resolverTimeout / 2, qPrintable(QString::number(elapsed)));
    // The client has gone: the lookup it gave up on ends without it when
    // the resolver answers (the resolver's destructor waits for that).
}

// Opens interrupted while their host name is being looked up, again and
// again (as a transfer task's pause and resume do), wait for the one lookup
// of that name in flight: no thread piles up. Clients that wait for it when
// it answers all take its answer.
void TestLmFTClient::interruptedLookupsShareOne()
{
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmTestResolver resolver;
    // addLate holds the answer for this name until release().
    resolver.addLate(QStringLiteral("ft.late.test"), QHostAddress(QHostAddress::LocalHost));
    LmMsgFrame::setWaitMsecs(30000);
    const QString address = QStringLiteral("ft.late.test:") + host->address().section(QLatin1Char(':'), 1);
    // Threads are counted before the loop, to show that interrupted lookups do not leave threads
    // piling up.
    const int before = threadCount();
    int opened = 0;
    {
        WarningLog quiet;
        LmFTClient client(AppKey, Sign, hashid, address);
        // 200 opens, each interrupted after 20 ms while the name is still held.
        for (int i = 0; i < 200; ++i) {
            std::thread interrupter([&client]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                client.interrupt();
            });
            opened += client.open(QIODevice::ReadOnly) ? 1 : 0;
            interrupter.join();
            // Resetting and clearing lets the next round start from a clean state.
            client.resetInterrupt();
            client.unsetError();
        }
    }
    QCOMPARE(opened, 0);
    const int after = threadCount();
    // At most two more threads after all 200 rounds, instead of one per interrupted open.
    QVERIFY2(after - before <= 2, qPrintable(QStringLiteral("%1 threads before, %2 after").arg(before).arg(after)));
    // One lookup in all, and it is still held.
    QCOMPARE(resolver.lookups(), 1);
    QCOMPARE(resolver.held(), 1);

    // Two clients wait for the same lookup; its answer opens both.
    LmFTClient first(AppKey, Sign, hashid, address), second(AppKey, Sign, hashid, address);
    bool firstOpened = false, secondOpened = false;
    std::thread a([&]() { firstOpened = first.open(QIODevice::ReadOnly); });
    std::thread b([&]() { secondOpened = second.open(QIODevice::ReadOnly); });
    // hostLookupWaiters counts clients waiting on the name; both must be waiting before the answer
    // is released.
    QTRY_COMPARE_WITH_TIMEOUT(LmFTClient::hostLookupWaiters(QStringLiteral("ft.late.test")), 2, 20000);
    resolver.release(QStringLiteral("ft.late.test"));
    a.join();
    b.join();
    QVERIFY(firstOpened);
    QVERIFY(secondOpened);
    // Both opens used the one lookup, and each made its own connection.
    QCOMPARE(resolver.lookups(), 1);
    QCOMPARE(host->connectionCount(), 2);
}

// With no thread to be had for a lookup, the open fails at once: it does
// not look the name up on the caller's thread, beyond its wait and out of
// interrupt()'s reach.
void TestLmFTClient::lookupWithoutThread()
{
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    const int resolverTimeout = 20000;
    LmTestResolver resolver(resolverTimeout);
    resolver.add(QStringLiteral("ft.known.test"), QHostAddress(QHostAddress::LocalHost));
    LmMsgFrame::setWaitMsecs(30000);
    const QString port = host->address().section(QLatin1Char(':'), 1);
    LmFTClient client(AppKey, Sign, hashid, QStringLiteral("ft.held.test:") + port);

    // Threads made from now on ask for more stack than the address space
    // holds.
    pthread_attr_t saved, huge;
    QCOMPARE(pthread_getattr_default_np(&saved), 0);
    QCOMPARE(pthread_attr_init(&huge), 0);
    // A 2^50-byte stack is more than the address space holds, so creating a thread with the
    // default attributes fails.
    QCOMPARE(pthread_attr_setstacksize(&huge, size_t(1) << 50), 0);
    // This glibc call changes the attributes used for threads created without their own, which
    // covers the client's lookup thread.
    QCOMPARE(pthread_setattr_default_np(&huge), 0);
    bool opened;
    qint64 elapsed;
    QString warnings;
    {
        WarningLog log;
        QElapsedTimer timer;
        timer.start();
        opened = client.open(QIODevice::ReadOnly);
        elapsed = timer.elapsed();
        warnings = log.text();
    }
    // The saved attributes are restored before any check, so a failing check cannot leave thread
    // creation broken for later tests.
    QCOMPARE(pthread_setattr_default_np(&saved), 0);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    QVERIFY(!opened);
    QCOMPARE(client.error(), int(LmFTClient::ConnectFailed));
    QVERIFY2(elapsed < resolverTimeout / 2, qPrintable(QString::number(elapsed)));
    // The open fails at once with this warning, well before the resolver would answer.
    QVERIFY2(warnings.contains(QStringLiteral("Host lookup failed: no thread to run it on:")), qPrintable(warnings));
    // No lookup at all, so the name was not resolved on the caller's thread either.
    QCOMPARE(resolver.lookups(), 0);

    // With threads to be had again, names are looked up.
    client.unsetError();
    client.setFileInfo(AppKey, Sign, hashid, QStringLiteral("ft.known.test:") + port);
    QVERIFY(client.open(QIODevice::ReadOnly));
    // With threads restored, a lookup is made and the open succeeds.
    QCOMPARE(resolver.lookups(), 1);
}

// A lookup given up on answers late: its answer serves its own name only,
// never the name the same client looks up next.
void TestLmFTClient::lateAnswerServesItsNameOnly()
{
    QByteArray data = sample(10);
    QString hashid = LmTestFTHost::hashidOf(data);
    host->putFile(hashid, data);
    LmTestResolver resolver;
    // Nothing listens there.
    resolver.addLate(QStringLiteral("ft.gone.test"), QHostAddress(QStringLiteral("127.0.0.3")));
    resolver.addLate(QStringLiteral("ft.late.test"), QHostAddress(QHostAddress::LocalHost));
    LmMsgFrame::setWaitMsecs(30000);
    const QString port = host->address().section(QLatin1Char(':'), 1);
    WarningLog quiet;
    LmFTClient client(AppKey, Sign, hashid, QStringLiteral("ft.gone.test:") + port);
    // Interrupts as soon as the resolver holds the lookup of ft.gone.test, so it stays in flight
    // after the open gives up.
    std::thread interrupter([&]() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (resolver.held() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client.interrupt();
    });
    const bool gaveUp = !client.open(QIODevice::ReadOnly);
    interrupter.join();
    QVERIFY(gaveUp);
    client.resetInterrupt();
    client.unsetError();

    client.setFileInfo(AppKey, Sign, hashid, QStringLiteral("ft.late.test:") + port);
    std::atomic<bool> opening{true};
    bool opened = false;
    // If a check returns early, the JoinedThread releases every held lookup, so the opener's
    // open() returns and the join cannot hang.
    JoinedThread opener{std::thread([&]() {
                            opened = client.open(QIODevice::ReadOnly);
                            opening = false;
                        }),
                        [&resolver]() { resolver.release(); }};
    // Two lookups are held: the abandoned one for ft.gone.test and the new one for ft.late.test.
    QTRY_COMPARE_WITH_TIMEOUT(resolver.held(), 2, 20000);
    // The old name's answer comes while the open waits for the new name; taking it would send the
    // client to 127.0.0.3.
    resolver.release(QStringLiteral("ft.gone.test"));
    QTRY_COMPARE_WITH_TIMEOUT(resolver.held(), 1, 20000);
    // The other name's answer has come and gone: the open still waits.
    QTest::qWait(200);
    QVERIFY(opening);
    resolver.release(QStringLiteral("ft.late.test"));
    opener.thread.join();
    QVERIFY(opened);
    QCOMPARE(host->connectionCount(), 1);
    // Exactly one lookup per name.
    QCOMPARE(resolver.lookups(), 2);
}

// A test main with a QCoreApplication and no GUI; the moc output supplies the slots' meta-data.
QTEST_GUILESS_MAIN(TestLmFTClient)
#include "tst_lmftclient.moc"
