/*
 * Runs LmUserClient against an LmTestUserServer on the loopback interface, checking states, error
 * codes, log messages and what the server received. init() starts a fresh server with the user
 * alice before each test. cleanup() destroys the server, restores any message handler a test
 * installed and resets the frame wait time. Tests that capture log messages store the old handler
 * in g_previous so cleanup can restore it after an early failure. Faults queued on the server,
 * keyed by request type, produce bad, slow or extra replies. The states reported by stateChanged
 * are compared as ints: 0 unconnected, 2 connected and 4 logged in, with 1 and 3 in between.
 */
#include <QtTest>
#include <QHostAddress>

#include <lmsvce/lmmsgframe.h>
#include <lmsvce/lmuserclient.h>

#include "lmtestprobes.h"
#include "lmtestuserserver.h"
#include "lmusermessage.pb.h"

#include <memory>

namespace {

// Text of every Qt message logged while collectMessages is installed.
QStringList g_messages;
// Holds the old handler only while a test has replaced it, so cleanup knows whether to restore
// one.
QtMessageHandler g_previous = nullptr;

// Keeps only the text and does not pass messages on to g_previous, so captured messages appear
// only in the list.
void collectMessages(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    g_messages.append(text);
}

// The first argument of each stateChanged emission, in order of emission.
QList<int> statesOf(const QSignalSpy& spy)
{
    QList<int> out;
    for (const QList<QVariant>& args : spy)
        out.append(args.at(0).toInt());
    return out;
}

} // namespace

// Needed so LmTestFault can serve as a data column in slowPeers_data.
Q_DECLARE_METATYPE(LmTestFault)

class TestLmUserClient : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void loginBeforeConnect();
    void connectLoginLogout();
    void loginErrors_data();
    void loginErrors();
    void unknownFrameSkipped();
    void sendFailureDrops();
    void malformedReplies_data();
    void malformedReplies();
    void unsolicitedFrame();
    void failedConnectResets();
    void serverHangsUp();
    void framesTogether();
    void flood_data();
    void flood();
    void slowPeers_data();
    void slowPeers();
    void errorStrings_data();
    void errorStrings();

private:
    bool connectClient(LmUserClient& client);
    // A new server is created for each test, so ports, counts and faults never carry over.
    std::unique_ptr<LmTestUserServer> server;
};

void TestLmUserClient::init()
{
    server.reset(new LmTestUserServer);
    server->addUser(QStringLiteral("alice"), QStringLiteral("s3cret"));
    QVERIFY(server->start());
}

void TestLmUserClient::cleanup()
{
    server.reset();
    if (g_previous) {
        qInstallMessageHandler(g_previous);
        g_previous = nullptr;
    }
    // Restores the default wait that slowPeers lowers to 500 ms.
    LmMsgFrame::setWaitMsecs(LmMsgFrame::WaitMsecs);
}

bool TestLmUserClient::connectClient(LmUserClient& client)
{
    return client.connect(QHostAddress::LocalHost, server->port());
}

void TestLmUserClient::loginBeforeConnect()
{
    LmUserClient client;
    QCOMPARE(client.state(), LmUserClient::UnconnectedState);
    QCOMPARE(client.error(), LmUserClient::NoError);
    // Without a connection, login fails with InvalidStateError and never contacts the server, as
    // the zero connection count shows.
    QVERIFY(!client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QCOMPARE(client.error(), LmUserClient::InvalidStateError);
    QCOMPARE(LmUserClient::errorString(client.error()), QStringLiteral("invalid state"));
    QCOMPARE(server->connectionCount(), 0);
    // The error stays set until it is cleared explicitly.
    client.clearError();
    QCOMPARE(client.error(), LmUserClient::NoError);
}

void TestLmUserClient::connectLoginLogout()
{
    LmUserClient client;
    QSignalSpy spy(&client, &LmUserClient::stateChanged);
    QVERIFY(connectClient(client));
    // A successful connect passes through state 1 to state 2.
    QCOMPARE(statesOf(spy), (QList<int>{1, 2}));
    QCOMPARE(client.state(), LmUserClient::ConnectedState);
    // A second connect while connected is refused.
    QVERIFY(!connectClient(client));
    QCOMPARE(client.error(), LmUserClient::InvalidStateError);

    // logout outside state 4 does nothing.
    client.logout();
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    // login returns only after the reply has arrived, having passed through states 3 and 4; the
    // server names the first session "session-1".
    QCOMPARE(statesOf(spy), (QList<int>{1, 2, 3, 4}));
    QCOMPARE(client.session(), QStringLiteral("session-1"));
    QCOMPARE(server->requestCount(LM_USER_LOGIN_REQUEST), 1);
    QCOMPARE(server->requestCount(LM_USER_LOGOUT_REQUEST), 0);
    LmUserLoginRequest sent;
    QByteArray body = server->requests().last().body;
    // Decodes the request the server received to confirm the password was sent unchanged.
    QVERIFY(sent.ParseFromArray(body.constData(), body.size()));
    QCOMPARE(QString::fromStdString(sent.passwd()), QStringLiteral("s3cret"));

    // logout returns to state 2 and clears the session without waiting for the server, so the
    // server's count is polled with QTRY.
    client.logout();
    QCOMPARE(client.state(), LmUserClient::ConnectedState);
    QVERIFY(client.session().isEmpty());
    QTRY_COMPARE(server->logoutCount(), 1);
    // Nothing set: the request travels as a frame of length 2.
    QVERIFY(server->requests().last().body.isEmpty());
    // In state 2 this sends nothing, which is why the logout count is still 1 at the end.
    client.logout();

    client.disconnect();
    QCOMPARE(client.state(), LmUserClient::UnconnectedState);
    // The 2 after 4 comes from the logout; only the final 0 comes from disconnect.
    QCOMPARE(statesOf(spy), (QList<int>{1, 2, 3, 4, 2, 0}));
    QTRY_COMPARE(server->openConnections(), 0);
    QCOMPARE(server->logoutCount(), 1);
}

void TestLmUserClient::loginErrors_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // A value of 0 or more makes the server send that value as the error code of its login reply.
    QTest::addColumn<int>("scripted");  // -1: the server's own answer
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");

    QTest::newRow("unknown user") << "bob" << "s3cret" << -1 << 7 << "invalid user";
    QTest::newRow("wrong password") << "alice" << "nope" << -1 << 8 << "invalid password";
    QTest::newRow("other code") << "alice" << "s3cret" << 42 << 42 << "unknown error";
    // A code of 3 sent by the server is reported as "send failed" even though the connection stays
    // up.
    QTest::newRow("code 3") << "alice" << "s3cret" << 3 << 3 << "send failed";
}

void TestLmUserClient::loginErrors()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(int, scripted);
    QFETCH(int, error);
    QFETCH(QString, text);

    if (scripted >= 0)
        server->addFault(LmTestFault::replyValue(LM_USER_LOGIN_REQUEST, scripted));
    LmUserClient client;
    QVERIFY(connectClient(client));
    QVERIFY(!client.login(user, password));
    QCOMPARE(int(client.error()), error);
    QCOMPARE(LmUserClient::errorString(client.error()), text);
    // A refused login keeps the connection in state 2.
    QCOMPARE(client.state(), LmUserClient::ConnectedState);
    QVERIFY(client.session().isEmpty());

    // The connection is still good; an explicit error 0 counts as success.
    server->addFault(LmTestFault::replyValue(LM_USER_LOGIN_REQUEST, 0));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QCOMPARE(client.error(), LmUserClient::NoError);
    QCOMPARE(client.state(), LmUserClient::LoggedInState);
    QVERIFY(!client.session().isEmpty());
}

void TestLmUserClient::unknownFrameSkipped()
{
    server->addFault(LmTestFault::rawBefore(LM_USER_LOGIN_REQUEST,
                                            LmTestFrameServer::frame(99, QByteArray("junk"))));
    LmUserClient client;
    QVERIFY(connectClient(client));
    // The type-99 frame ahead of the reply is logged and skipped, and login still picks up the
    // reply that follows it.
    QTest::ignoreMessage(QtWarningMsg, "Unknown user message type: 99");
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QCOMPARE(client.session(), QStringLiteral("session-1"));
}

void TestLmUserClient::sendFailureDrops()
{
    LmUserClient client;
    QSignalSpy spy(&client, &LmUserClient::stateChanged);
    QVERIFY(connectClient(client));
    // Too long for one frame: refused before anything is written.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^message too big for a frame:"));
    // A 70000-character user name is too long for one frame.
    QVERIFY(!client.login(QString(70000, QLatin1Char('u')), QStringLiteral("pw")));
    QCOMPARE(client.error(), LmUserClient::SendFailedError);
    QCOMPARE(LmUserClient::errorString(client.error()), QStringLiteral("send failed"));
    // The connection is dropped, and the state says so.
    QCOMPARE(client.state(), LmUserClient::UnconnectedState);
    // The client enters state 3 and then drops straight to 0, and the server receives no request.
    QCOMPARE(statesOf(spy), (QList<int>{1, 2, 3, 0}));
    QTRY_COMPARE(server->openConnections(), 0);
    QCOMPARE(server->requestCount(), 0);
}

void TestLmUserClient::malformedReplies_data()
{
    // error holds the client's ErrorCode as an int (4 receive failed, 5 invalid message); state is
    // 0 for dropped or 2 for still connected.
    QTest::addColumn<int>("action");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("state");

    const int raw = LmTestFault::RawReply;
    // Length fields of 1 and 0, below the 2 bytes of an empty message, and type 0 are invalid
    // messages that drop the connection.
    QTest::newRow("length 1") << raw << LmTestFrameServer::rawFrame(1, "\x02") << "Invalid user message size: 1"
                              << 5 << 0;
    QTest::newRow("length 0") << raw << LmTestFrameServer::rawFrame(0) << "Invalid user message size: 0"
                              << 5 << 0;
    QTest::newRow("type 0") << raw << LmTestFrameServer::frame(0) << "Invalid user message type: 0"
                            << 5 << 0;
    // An unparsable login body is only logged: the error stays 0 and the connection stays in state
    // 2.
    QTest::newRow("unparsable") << raw << LmTestFrameServer::frame(LM_USER_LOGIN_RESPONSE, "\xff\xff")
                                << "Invalid user login response" << 0 << 2;
    // A closed connection or a reply cut short yields a receive failure and drops the connection.
    QTest::newRow("closed") << int(LmTestFault::Close) << QByteArray() << "Receive user message error"
                            << 4 << 0;
    QTest::newRow("cut") << int(LmTestFault::CutReply) << QByteArray() << "Receive user message error"
                         << 4 << 0;
}

void TestLmUserClient::malformedReplies()
{
    QFETCH(int, action);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, warning);
    QFETCH(int, error);
    QFETCH(int, state);

    LmTestFault fault;
    fault.action = LmTestFault::Action(action);
    fault.request = LM_USER_LOGIN_REQUEST;
    fault.bytes = bytes;
    fault.value = 3;
    server->addFault(fault);

    LmUserClient client;
    QVERIFY(connectClient(client));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(!client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QCOMPARE(int(client.error()), error);
    QCOMPARE(int(client.state()), state);
    QVERIFY(client.session().isEmpty());
    // When the client dropped, wait until the server has seen the close too.
    if (state == 0)
        QTRY_COMPARE(server->openConnections(), 0);

    // Nothing of the bad frame is left behind: a new login works.
    if (client.state() == LmUserClient::UnconnectedState)
        QVERIFY(connectClient(client));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QCOMPARE(client.state(), LmUserClient::LoggedInState);
}

void TestLmUserClient::unsolicitedFrame()
{
    LmUserClient client;
    QVERIFY(connectClient(client));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    // The service answers the logout although it should not.
    server->addFault(LmTestFault::rawBefore(LM_USER_LOGOUT_REQUEST,
                                            LmTestFrameServer::frame(LM_USER_LOGOUT_RESPONSE)));
    g_messages.clear();
    g_previous = qInstallMessageHandler(collectMessages);
    client.logout();
    // logout does not wait for a reply, so the late response arrives as an unknown type 4 frame.
    // qWaitFor processes events for up to 5 s until it is logged.
    bool seen = QTest::qWaitFor([]() { return g_messages.contains("Unknown user message type: 4"); },
                                5000);
    qInstallMessageHandler(g_previous);
    QVERIFY(seen);
    // Exactly one message was logged, and the connection survives it.
    QCOMPARE(g_messages, QStringList{"Unknown user message type: 4"});
    QCOMPARE(client.state(), LmUserClient::ConnectedState);
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
}

void TestLmUserClient::failedConnectResets()
{
    LmTestUserServer gone;
    // Starting and stopping a server yields a local port with no listener.
    QVERIFY(gone.start());
    quint16 port = gone.port();
    gone.stop();

    LmUserClient client;
    QSignalSpy spy(&client, &LmUserClient::stateChanged);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^LmUserClient socket error:"));
    QVERIFY(!client.connect(QHostAddress::LocalHost, port));
    QCOMPARE(client.state(), LmUserClient::UnconnectedState);
    // A failed connect reports state 1 and then returns to 0.
    QCOMPARE(statesOf(spy), (QList<int>{1, 0}));
    // A later attempt is not refused.
    QVERIFY(connectClient(client));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
}

void TestLmUserClient::serverHangsUp()
{
    LmUserClient client;
    QVERIFY(connectClient(client));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    // When the server hangs up, the client returns to state 0 and clears the session but sets no
    // error.
    server->dropConnections();
    QTRY_COMPARE(client.state(), LmUserClient::UnconnectedState);
    QVERIFY(client.session().isEmpty());
    QCOMPARE(client.error(), LmUserClient::NoError);
    QVERIFY(connectClient(client));
}

void TestLmUserClient::framesTogether()
{
    LmUserClient client;
    QVERIFY(connectClient(client));
    QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    // Two frames in one piece: the second, invalid, is seen with the first
    // and not left for a notification that never comes.
    server->addFault(LmTestFault::rawBefore(
            LM_USER_LOGOUT_REQUEST,
            LmTestFrameServer::frame(99, QByteArray("x")) + LmTestFrameServer::rawFrame(1, "\x02")));
    QTest::ignoreMessage(QtWarningMsg, "Unknown user message type: 99");
    QTest::ignoreMessage(QtWarningMsg, "Invalid user message size: 1");
    client.logout();
    // The unknown frame is skipped, then the length-1 frame drops the connection with
    // InvalidMessageError.
    QTRY_COMPARE(client.state(), LmUserClient::UnconnectedState);
    QCOMPARE(client.error(), LmUserClient::InvalidMessageError);
}

void TestLmUserClient::flood_data()
{
    QTest::addColumn<int>("request");
    // One row floods after a logout while logged in, the other floods during a login.
    QTest::newRow("outside a login") << int(LM_USER_LOGOUT_REQUEST);
    QTest::newRow("during a login") << int(LM_USER_LOGIN_REQUEST);
}

void TestLmUserClient::flood()
{
    QFETCH(int, request);
    // 100 MB of small frames nobody asked for.
    const qint64 total = Q_INT64_C(100) * 1000 * 1000;
    // After the request, the server keeps sending small type-99 frames until either the total is
    // reached or the connection ends.
    server->addFault(LmTestFault::flood(request, total, LmTestFrameServer::frame(99, "abcd")));
    LmUserClient client;
    QVERIFY(connectClient(client));
    if (request == LM_USER_LOGOUT_REQUEST)
        QVERIFY(client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    // Resident memory in KiB, read before the flood starts.
    const qint64 before = LmMemoryProbe::statusKb("VmRSS");
    g_messages.clear();
    g_previous = qInstallMessageHandler(collectMessages);
    if (request == LM_USER_LOGOUT_REQUEST)
        client.logout();
    else
        QVERIFY(!client.login(QStringLiteral("alice"), QStringLiteral("s3cret")));
    QTRY_COMPARE(client.state(), LmUserClient::UnconnectedState);
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
    QCOMPARE(client.error(), LmUserClient::InvalidMessageError);
    QVERIFY(client.session().isEmpty());
    // The client tolerates 17 unknown frames, each logged, then reports too many and drops the
    // connection.
    QVERIFY(g_messages.contains("Too many unsolicited user messages: 17"));
    QCOMPARE(g_messages.count("Unknown user message type: 99"), 17);
    QTRY_COMPARE(server->openConnections(), 0);
    // The flood ended with the connection, and little of it was kept.
    QVERIFY(server->floodedBytes() < total);
    QVERIFY2(LmMemoryProbe::statusKb("VmRSS") - before < 32 * 1024,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(LmMemoryProbe::statusKb("VmRSS"))));
}

void TestLmUserClient::slowPeers_data()
{
    QTest::addColumn<LmTestFault>("fault");
    QTest::addColumn<bool>("succeeds");

    // The wait is 500 ms for the whole login: the reply must be complete by
    // then, however the peer spreads it or what else it sends.
    QTest::newRow("reply a byte per 150 ms") << LmTestFault::drip(LM_USER_LOGIN_REQUEST, 150) << false;
    QTest::newRow("reply a byte per 5 ms") << LmTestFault::drip(LM_USER_LOGIN_REQUEST, 5) << true;
    // One hundred type-99 frames with no reply: other frames do not extend the wait.
    QTest::newRow("other frames, no reply")
        << LmTestFault::repeat(LM_USER_LOGIN_REQUEST, 100, LmTestFrameServer::frame(99)) << false;
    // The frame announces length 40 but carries only two bytes, so it never completes.
    QTest::newRow("reply never ends")
        << LmTestFault::rawReply(LM_USER_LOGIN_REQUEST, LmTestFrameServer::rawFrame(40, "\x00\x02"))
        << false;
}

void TestLmUserClient::slowPeers()
{
    QFETCH(LmTestFault, fault);
    QFETCH(bool, succeeds);
    // cleanup restores the default wait, even after a failed check.
    LmMsgFrame::setWaitMsecs(500);
    server->addFault(fault);
    LmUserClient client;
    QVERIFY(connectClient(client));
    g_messages.clear();
    g_previous = qInstallMessageHandler(collectMessages);
    QElapsedTimer timer;
    timer.start();
    const bool ok = client.login(QStringLiteral("alice"), QStringLiteral("s3cret"));
    const qint64 elapsed = timer.elapsed();
    qInstallMessageHandler(g_previous);
    g_previous = nullptr;
    QCOMPARE(ok, succeeds);
    if (succeeds) {
        QCOMPARE(client.state(), LmUserClient::LoggedInState);
        return;
    }
    // The elapsed time shows the login gave up after one wait of about 500 ms, not a wait
    // restarted for each byte or frame.
    QVERIFY2(elapsed >= 450 && elapsed < 1500, qPrintable(QString::number(elapsed)));
    QCOMPARE(client.error(), LmUserClient::ReceiveFailedError);
    QCOMPARE(client.state(), LmUserClient::UnconnectedState);
    QVERIFY(g_messages.contains("Receive user message error"));
}

void TestLmUserClient::errorStrings_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Texts for codes 0 through 8, in order; any other code, negative ones included, maps to
    // "unknown error".
    const char* texts[] = {"no error", "host not found", "disconnected", "send failed",
                           "receive failed", "invalid message", "invalid state", "invalid user",
                           "invalid password"};
    for (int i = 0; i < 9; ++i)
        QTest::addRow("%d", i) << i << QString::fromLatin1(texts[i]);
    QTest::newRow("42") << 42 << "unknown error";
    QTest::newRow("-1") << -1 << "unknown error";
}

void TestLmUserClient::errorStrings()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(LmUserClient::errorString(LmUserClient::ErrorCode(code)), text);
}

QTEST_GUILESS_MAIN(TestLmUserClient)
#include "tst_lmuserclient.moc"
