/*
 * Tests the file-record client's queryFile and createFile, reached through LmFileManagerPrivate,
 * against local Thrift test stores and bare TCP peers. For each test, init starts a fresh
 * LmTestFileStore, builds a manager with a 5 s service timeout and routes Qt messages into
 * g_messages; cleanup restores the handler and destroys the manager, then the store. Each test
 * gives an address through useAddress and then checks four things: the returned record, the calls
 * and connections the store recorded, whether d->transport is set, and the warnings captured.
 * Calls that block against a misbehaving peer run on another thread through runAside, so that this
 * thread's event loop can still accept connections for BarePeer.
 */
#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include <lmdata/lmappkey.h>
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>
#include <lmdata/lmuserinfo.h>

#include <thrift/transport/TTransport.h>

#include "lmteststores.h"
#include "lmtestprobes.h"

#include "Service_constants.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using orvane::ovix::FileInfo;

namespace {

// Every message logged between init and cleanup lands here. Tests either require it empty or
// compare it to the exact expected warnings.
QStringList g_messages;
// The handler active before init, put back in cleanup so that messages outside a test go where
// they went before.
QtMessageHandler g_previous = nullptr;

void collectMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

const char kAppKey[] = "0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b";
const char kSecret[] = "00112233445566778899aabbccddeeff";

// Gives a distinct 40-character hex SHA-1 of the decimal text of i, used as a file hashid; for
// example, hashid(1) hashes the text "1".
QString hashid(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1).toHex());
}

// The calls return a default-constructed FileInfo on every failure the tests provoke, so equality
// with it means nothing was delivered.
bool isEmptyRecord(const FileInfo& info)
{
    return info == FileInfo();
}

// A peer that accepts connections and either never answers or hangs up at once.
class BarePeer : public QObject
{
public:
    // With hangUp true, each accepted socket is aborted at once; with false, it stays open and
    // never answers. Port 0 lets the system choose a free port, which port() reports.
    // newConnection only fires while this thread runs its event loop.
    explicit BarePeer(bool hangUp) : m_hangUp(hangUp)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            // Drains every pending connection, since one signal can stand for several, and counts
            // each one in accepted.
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                ++accepted;
                // An unaborted socket stays with the server and never writes, so the client can
                // only end by timing out.
                if (m_hangUp)
                    s->abort();
            }
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    int port() const { return m_server.serverPort(); }
    int accepted = 0;

private:
    QTcpServer m_server;
    bool m_hangUp;
};

} // namespace

class TestLmFileRecord : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void appKeySettings();
    void noAddressYet();
    void createAndQuery();
    void createWithoutFormat();
    void serviceExceptions_data();
    void serviceExceptions();
    void dropReconnectsOnce();
    void twoDropsGiveUp();
    void refusedConnectionNotRetried();
    void peerHangsUpAtOnce();
    void silentPeerTimesOut();
    void bootstrapInfo();
    void concurrentCalls();
    void repliesLargerThanARecord_data();
    void repliesLargerThanARecord();
    void callGivenUp();

private:
    void useAddress(const QString& host, int port);
    // Runs call on a thread of its own while this thread serves events.
    bool runAside(const std::function<void()>& call, int timeoutMs = 10000);

    // Recreated in each init, so call and connection counts start from zero in every test.
    std::unique_ptr<LmTestFileStore> m_store;
    std::unique_ptr<LmFileManager> m_manager;
    // Points into m_manager's private part and must be fetched again whenever m_manager is
    // replaced.
    LmFileManagerPrivate* d = nullptr;
    // Passed by address to setBootstrapInfo; as a member, it lives as long as the manager within
    // each test.
    LmBootstrapInfo m_info;
};

void TestLmFileRecord::initTestCase()
{
    // Set once for the whole run. createAndQuery's expected sign is computed from these same two
    // values.
    QVERIFY(LmAppKey::setAppKey(QString::fromLatin1(kAppKey)));
    QVERIFY(LmAppKey::setAppSecret(kSecret));
}

void TestLmFileRecord::init()
{
    m_store.reset(new LmTestFileStore);
    QVERIFY(m_store->start());
    m_manager.reset(new LmFileManager(QString(), QString()));
    d = LmFileManagerPrivate::get(m_manager.get());
    d->setServiceTimeout(5000); // a hang fails the test instead of blocking it
    g_messages.clear();
    // Installed after the clear, so only messages from the current test are collected.
    g_previous = qInstallMessageHandler(collectMessages);
}

void TestLmFileRecord::cleanup()
{
    qInstallMessageHandler(g_previous);
    // The manager goes first, before the store it may still be connected to.
    m_manager.reset();
    m_store.reset();
}

void TestLmFileRecord::useAddress(const QString& host, int port)
{
    // A single profile named "default". Calling this again with the same host and port must leave
    // an open connection alone, which bootstrapInfo and concurrentCalls rely on.
    LmBootstrapInfo::Settings s;
    s.name = QStringLiteral("default");
    s.fileStoreHost = host;
    s.fileStorePort = port;
    m_info.setSettings({s});
    m_manager->setBootstrapInfo(&m_info);
}

bool TestLmFileRecord::runAside(const std::function<void()>& call, int timeoutMs)
{
    // Atomic because the worker thread writes it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread t([&]() {
        call();
        done = true;
    });
    QElapsedTimer timer;
    timer.start();
    // qWait serves events in 5 ms steps, so servers owned by this thread keep accepting while call
    // blocks.
    while (!done && timer.elapsed() < timeoutMs)
        QTest::qWait(5);
    const bool finished = done;
    // Joins even after a timeout, since destroying a joinable std::thread ends the program; a hung
    // call therefore still blocks here, and false is returned once it finishes.
    t.join();
    return finished;
}

void TestLmFileRecord::appKeySettings()
{
    QCOMPARE(LmAppKey::appKey(), QString::fromLatin1(kAppKey));
    QCOMPARE(LmAppKey::appSecret(), QByteArray(kSecret));
    // Each rejected value must leave the stored key and secret as they were, which the compares
    // below check.
    QVERIFY(!LmAppKey::setAppKey(QStringLiteral("short")));
    // Same length as a valid secret, but the last character is not a hex digit.
    QVERIFY(!LmAppKey::setAppSecret("00112233445566778899aabbccddeefg"));
    QVERIFY(!LmAppKey::setAppSecret("0011"));
    QCOMPARE(LmAppKey::appKey(), QString::fromLatin1(kAppKey));
    QCOMPARE(LmAppKey::appSecret(), QByteArray(kSecret));
    // The warning never shows the secret.
    for (const QString& m : g_messages)
        QVERIFY(!m.contains(QLatin1String("00112233445566778899aabbccddee")));
    // init set 5000; a freshly built manager shows the default of 30000 instead.
    QCOMPARE(d->serviceTimeout, 5000);
    LmFileManager* other = m_manager.release();
    delete other;
    m_manager.reset(new LmFileManager(QString(), QString()));
    QCOMPARE(LmFileManagerPrivate::get(m_manager.get())->serviceTimeout, 30000);
}

void TestLmFileRecord::noAddressYet()
{
    // With no bootstrap info, both calls return empty records without connecting, logging or
    // creating a transport.
    QVERIFY(isEmptyRecord(d->queryFile(hashid(1))));
    QVERIFY(isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3)));
    QVERIFY(g_messages.isEmpty());
    QVERIFY(!d->transport);
    QCOMPARE(m_store->connections(), 0);
}

void TestLmFileRecord::createAndQuery()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    const QString id = hashid(1);
    const FileInfo created = d->createFile(id, QStringLiteral("Bücher"), QStringLiteral("epub"), 1234);
    QCOMPARE(created.hashid, id.toStdString());
    // The name goes over the wire as UTF-8, so ü arrives as the two bytes C3 BC.
    QCOMPARE(created.name, std::string("B\xc3\xbc" "cher"));
    // hosts is filled by the store's answer; the request leaves it unset.
    QCOMPARE(created.hosts, std::vector<std::string>{"127.0.0.1:9001"});
    QCOMPARE(created.size, int64_t(1234));

    const FileInfo queried = d->queryFile(id);
    QCOMPARE(queried, created);
    QVERIFY(g_messages.isEmpty());
    // The create and the query share a single connection.
    QCOMPARE(m_store->connections(), 1);

    // appKey, sign = Base64 MD5(UTF-8 hashid + secret), then the argument.
    const std::string sign =
        QCryptographicHash::hash(id.toUtf8() + kSecret, QCryptographicHash::Md5).toBase64().toStdString();
    const auto creates = m_store->calls("createFile");
    QCOMPARE(int(creates.size()), 1);
    QCOMPARE(creates[0].arg<std::string>(0), std::string(kAppKey));
    QCOMPARE(creates[0].arg<std::string>(1), sign);
    const FileInfo sent = creates[0].arg<FileInfo>(2);
    QCOMPARE(sent.hashid, id.toStdString());
    // Only the fields the caller supplies are marked as set; hosts and both timestamps are left
    // for the store.
    QVERIFY(sent.__isset.name && sent.__isset.format && sent.__isset.size);
    QVERIFY(!sent.__isset.hosts && !sent.__isset.created && !sent.__isset.updated);
    QCOMPARE(sent.format, std::string("epub"));

    const auto queries = m_store->calls("queryFile");
    QCOMPARE(int(queries.size()), 1);
    QCOMPARE(queries[0].arg<std::string>(0), std::string(kAppKey));
    QCOMPARE(queries[0].arg<std::string>(1), sign);
    QCOMPARE(queries[0].arg<std::string>(2), id.toStdString());
}

void TestLmFileRecord::createWithoutFormat()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    // An empty QString format is still sent as a set field, with an empty value.
    d->createFile(hashid(2), QStringLiteral("README"), QString(), 10);
    const FileInfo sent = m_store->calls("createFile").at(0).arg<FileInfo>(2);
    QVERIFY(sent.__isset.format);
    QCOMPARE(sent.format, std::string());
}

void TestLmFileRecord::serviceExceptions_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("kind"); // 0 not found (unknown hashid), 1 user, 2 system
    QTest::addColumn<QString>("warning");
    // The not-found row asks for hashid(9), which is never created, so nothing needs scripting;
    // there is no not-found row for createFile.
    QTest::newRow("queryFile, not found") << "queryFile" << 0
        << "queryFile: \"NotFoundException: FileInfo.hashid: " + hashid(9) + "\"";
    QTest::newRow("queryFile, user") << "queryFile" << 1
        << "queryFile: \"UserException: INVALID_AUTH: sign\"";
    QTest::newRow("queryFile, system") << "queryFile" << 2
        << "queryFile: \"SystemException: INTERNAL_ERROR: busy\"";
    QTest::newRow("createFile, user") << "createFile" << 1
        << "createFile: \"UserException: INVALID_AUTH: sign\"";
    QTest::newRow("createFile, system") << "createFile" << 2
        << "createFile: \"SystemException: INTERNAL_ERROR: busy\"";
}

void TestLmFileRecord::serviceExceptions()
{
    QFETCH(QString, method);
    QFETCH(int, kind);
    QFETCH(QString, warning);
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    // An open connection first.
    QVERIFY(!isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3)));

    if (kind == 1) {
        orvane::ovix::UserException e;
        e.errorCode = orvane::ovix::ErrorCode::INVALID_AUTH;
        e.__set_detail("sign");
        // scriptException makes the next call of that method on the store throw e.
        m_store->scriptException(method.toStdString(), e);
    } else if (kind == 2) {
        orvane::ovix::SystemException e;
        e.errorCode = orvane::ovix::ErrorCode::INTERNAL_ERROR;
        e.__set_detail("busy");
        m_store->scriptException(method.toStdString(), e);
    }
    const QString id = kind == 0 ? hashid(9) : hashid(1);
    const FileInfo info = method == QLatin1String("queryFile") ? d->queryFile(id)
                                                                : d->createFile(id, "a", "epub", 3);
    QVERIFY(isEmptyRecord(info));
    // Exactly one warning, naming the method, the exception type, its code and its detail.
    QCOMPARE(g_messages, QStringList{warning});
    // Same connection, no retry.
    QCOMPARE(int(m_store->calls(method.toStdString()).size()), method == QLatin1String("queryFile") ? 1 : 2);
    // The connection still works after the exception.
    QVERIFY(!isEmptyRecord(d->queryFile(hashid(1))));
    QCOMPARE(m_store->connections(), 1);
}

void TestLmFileRecord::dropReconnectsOnce()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    const FileInfo created = d->createFile(hashid(1), "a", "epub", 3);
    // A single drop on a connection that was already open gives one retry on a new connection: two
    // queryFile calls, two connections and no warning.
    m_store->scriptDrop("queryFile");
    QCOMPARE(d->queryFile(hashid(1)), created);
    QCOMPARE(int(m_store->calls("queryFile").size()), 2);
    QCOMPARE(m_store->connections(), 2);
    QVERIFY(g_messages.isEmpty());
}

void TestLmFileRecord::twoDropsGiveUp()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    d->createFile(hashid(1), "a", "epub", 3);
    // Three drops are scripted but only two are used: after the retry also fails, the client gives
    // up silently and clears transport.
    m_store->scriptDrop("queryFile");
    m_store->scriptDrop("queryFile");
    m_store->scriptDrop("queryFile");
    QVERIFY(isEmptyRecord(d->queryFile(hashid(1))));
    QCOMPARE(int(m_store->calls("queryFile").size()), 2);
    QVERIFY(!d->transport); // dropped
    QVERIFY(g_messages.isEmpty());
}

void TestLmFileRecord::refusedConnectionNotRetried()
{
    const int port = m_store->port();
    // With the store stopped, connecting to its old port is refused. That failure is neither
    // retried nor logged, and transport stays null.
    m_store->stop();
    useAddress(QStringLiteral("127.0.0.1"), port);
    QVERIFY(isEmptyRecord(d->queryFile(hashid(1))));
    QVERIFY(!d->transport);
    QVERIFY(g_messages.isEmpty());
    // The server back on its port: the next call connects.
    QVERIFY(m_store->start(port));
    d->createFile(hashid(1), "a", "epub", 3);
    QCOMPARE(int(m_store->calls("createFile").size()), 1);
}

void TestLmFileRecord::peerHangsUpAtOnce()
{
    BarePeer peer(true);
    useAddress(QStringLiteral("127.0.0.1"), peer.port());
    // Preset to a non-empty hashid, so the check below only passes if the call's result overwrote
    // it.
    FileInfo info;
    info.hashid = "x";
    QVERIFY(runAside([&]() { info = d->queryFile(hashid(1)); }));
    QVERIFY(isEmptyRecord(info));
    // A failure on a connection that was just opened gives no second attempt, unlike a drop on an
    // established one.
    QCOMPARE(peer.accepted, 1); // the connection was new: no second attempt
    QVERIFY(g_messages.isEmpty());
}

void TestLmFileRecord::silentPeerTimesOut()
{
    BarePeer peer(false);
    useAddress(QStringLiteral("127.0.0.1"), peer.port());
    // With a 300 ms timeout, the call must end well under the 3 s bound below, which itself is
    // under runAside's 5 s limit.
    d->setServiceTimeout(300);
    FileInfo info;
    info.hashid = "x";
    QElapsedTimer timer;
    timer.start();
    QVERIFY(runAside([&]() { info = d->queryFile(hashid(1)); }, 5000));
    QVERIFY(isEmptyRecord(info));
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    // Nothing holds the lock any more: a new address is taken at once and used.
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    QVERIFY(!isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3)));
}

void TestLmFileRecord::bootstrapInfo()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    // The host is kept as bytes.
    QCOMPARE(d->fileStoreHost, QByteArray("127.0.0.1"));
    QCOMPARE(d->fileStorePort, m_store->port());
    d->createFile(hashid(1), "a", "epub", 3);
    const auto connection = d->transport;
    QVERIFY(connection);

    // An empty list and the same address leave the connection alone.
    LmBootstrapInfo empty;
    // An empty settings list, a null pointer and then the same address again all leave the
    // existing connection and port unchanged.
    m_manager->setBootstrapInfo(&empty);
    m_manager->setBootstrapInfo(nullptr);
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    QCOMPARE(d->transport, connection);
    QCOMPARE(d->fileStorePort, m_store->port());

    // Only the first profile counts; a new address drops the connection and
    // the next call goes there.
    LmTestFileStore second;
    QVERIFY(second.start());
    LmBootstrapInfo::Settings first;
    first.fileStoreHost = QStringLiteral("127.0.0.1");
    first.fileStorePort = second.port();
    LmBootstrapInfo::Settings other;
    other.fileStoreHost = QStringLiteral("127.0.0.1");
    other.fileStorePort = m_store->port();
    // The first profile points at the second store. Installing it clears transport, because the
    // address changed.
    m_info.setSettings({first, other});
    m_manager->setBootstrapInfo(&m_info);
    QVERIFY(!d->transport);
    d->createFile(hashid(2), "b", "pdf", 4);
    QCOMPARE(int(second.calls("createFile").size()), 1);
    // The one call in m_store is the creation made earlier in this test.
    QCOMPARE(int(m_store->calls("createFile").size()), 1);
    QVERIFY(g_messages.isEmpty());
}

void TestLmFileRecord::concurrentCalls()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    const int threads = 8;
    const int calls = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t]() {
            for (int i = 0; i < calls; ++i) {
                // i / 2 pairs each even-i create with the odd-i query that follows it, and t *
                // 1000 keeps threads apart; for example, t = 2, i = 7 queries hashid(2003),
                // created at i = 6.
                const QString id = hashid(t * 1000 + i / 2);
                const FileInfo info = (i % 2 == 0) ? d->createFile(id, QStringLiteral("n"), QStringLiteral("epub"), i)
                                                   : d->queryFile(id);
                // A hashid that differs from the one asked for, or an empty hosts list, means the
                // call got an empty record or another call's reply.
                if (info.hashid != id.toStdString() || info.hosts.empty())
                    ++wrong;
            }
        });
    }
    // Meanwhile the GUI thread gives the same address again.
    for (int i = 0; i < 20; ++i)
        useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    for (std::thread& w : workers)
        w.join();
    QCOMPARE(wrong.load(), 0);
    QCOMPARE(int(m_store->calls().size()), threads * calls);
    QCOMPARE(m_store->connections(), 1);
}

void TestLmFileRecord::repliesLargerThanARecord_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("delivered");
    QTest::newRow("a million empty hosts") << "million" << false;
    QTest::newRow("11 hosts") << "11" << false;
    QTest::newRow("a name longer than a record") << "long name" << false;
    // The only row whose reply stays within every limit, and so the only one expected to arrive.
    QTest::newRow("a record at the interface's limits") << "limits" << true;
}

// A reply holds one record at the interface's limits: anything larger fails
// the call (once more on a new connection, as for any protocol failure)
// before it takes memory.
void TestLmFileRecord::repliesLargerThanARecord()
{
    QFETCH(QString, reply);
    QFETCH(bool, delivered);
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    QVERIFY(!isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3)));

    const orvane::ovix::ServiceConstants& limits = orvane::ovix::g_Service_constants;
    // text(n) repeats U+4E66 n times; each copy takes three UTF-8 bytes.
    const auto text = [](int length) { return QString(length, QChar(0x4e66)).toStdString(); };
    FileInfo record;
    record.hashid = hashid(1).toStdString();
    record.__set_name(text(limits.FILE_NAME_LENGTH_MAX));
    record.__set_format(std::string(size_t(limits.FILE_FORMAT_LENGTH_MAX), 'f'));
    record.__set_size(limits.FILE_SIZE_MAX);
    record.__set_hosts(std::vector<std::string>(size_t(limits.FILE_HOSTS_COUNT_MAX), text(limits.FILE_HOST_LENGTH_MAX)));
    record.__set_created(1767225600000LL);
    record.__set_updated(1767225600000LL);
    // Each reply is scripted twice, because a rejected reply is retried once on a new connection,
    // which gets the second script.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (reply == QLatin1String("million")) {
            // Four bytes a host on the wire, written straight to the socket.
            using namespace apache::thrift::protocol;
            // Framed by hand as raw bytes. The list header announces 1000000 elements, each an
            // empty string costing only its four-byte length.
            m_store->scriptBytes("queryFile", LmTestThriftServer::frame(LmTestThriftServer::reply(
                "queryFile", [&record](TProtocol& p) {
                    p.writeFieldBegin("success", T_STRUCT, 0);
                    p.writeStructBegin("FileInfo");
                    p.writeFieldBegin("hashid", T_STRING, 1);
                    p.writeString(record.hashid);
                    p.writeFieldEnd();
                    p.writeFieldBegin("hosts", T_LIST, 5);
                    p.writeListBegin(T_STRING, 1000000);
                    for (int i = 0; i < 1000000; ++i)
                        p.writeString(std::string());
                    p.writeListEnd();
                    p.writeFieldEnd();
                    p.writeFieldStop();
                    p.writeStructEnd();
                    p.writeFieldEnd();
                })));
        } else {
            FileInfo answer = record;
            // One host more than FILE_HOSTS_COUNT_MAX.
            if (reply == QLatin1String("11"))
                answer.hosts.push_back("127.0.0.1:9001");
            else if (reply == QLatin1String("long name"))
                answer.name = text(100000);
            m_store->scriptResult("queryFile", answer);
        }
    }

    // Measures the peak memory growth during the query, to show an oversized reply is refused
    // before it is built.
    LmMemoryProbe memory;
    memory.start();
    const FileInfo info = d->queryFile(hashid(1));
    const qint64 growthKb = memory.peakGrowthKb();
    QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
    qInfo("memory before %lld kB, peak growth %lld kB", memory.beforeKb(), growthKb);
    if (delivered) {
        QCOMPARE(info, record);
        // An accepted reply uses the existing connection, with no retry.
        QCOMPARE(m_store->connections(), 1);
        return;
    }
    QVERIFY(isEmptyRecord(info));
    QCOMPARE(int(m_store->calls("queryFile").size()), 2);
    QVERIFY(!d->transport);
    // Peak growth stays below 16 MB even though the announced reply would need far more.
    QVERIFY2(growthKb < 16 * 1024, qPrintable(QString::number(growthKb)));
}

// A caller that gave up while waiting for the connection makes no call.
void TestLmFileRecord::callGivenUp()
{
    useAddress(QStringLiteral("127.0.0.1"), m_store->port());
    // A predicate that returns true stands for a caller who gave up, so no call is made. Only the
    // third call, whose predicate returns false, reaches the store.
    QVERIFY(isEmptyRecord(d->queryFile(hashid(1), [] { return true; })));
    QVERIFY(isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3, [] { return true; })));
    QVERIFY(!isEmptyRecord(d->createFile(hashid(1), "a", "epub", 3, [] { return false; })));
    QCOMPARE(m_store->calls().size(), size_t(1));
}

QTEST_GUILESS_MAIN(TestLmFileRecord)
#include "tst_lmfilerecord.moc"
