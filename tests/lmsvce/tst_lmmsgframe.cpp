/*
 * Checks the service framing helpers over a real loopback TCP connection: each frame is a 2-byte
 * big-endian length, then a 2-byte type, then the protobuf body, and the length counts the type
 * bytes plus the body. SocketPair gives every test a connected client and peer. The peer writes
 * raw frames that LmSvcUtil::readMessage and LmRecvBuffer::read must take apart, and it reads back
 * what LmSvcUtil::sendMessage produced. frameBytes builds those raw frames by hand, so a declared
 * length can disagree with the body on purpose. The last test checks the required-field rules of
 * the protobuf messages that the sender depends on.
 */
#include <QtTest>
#include <QTcpServer>
#include <QTcpSocket>

#include <lmsvce/lmmsgframe.h>
#include <lmsvce/lmsvcutil.h>

#include "lmftmessage.pb.h"
#include "lmusermessage.pb.h"

#include <memory>

namespace {

// Two connected sockets on 127.0.0.1, both used from the test thread.
struct SocketPair
{
    // Listens on an ephemeral loopback port; peer is the accepted end and is owned here, so it is
    // closed when the pair goes out of scope.
    QTcpServer server;
    QTcpSocket client;
    std::unique_ptr<QTcpSocket> peer;

    // Returns false if listening, connecting or accepting fails within five seconds. The client
    // connects before the server waits, so the pending connection exists to be taken.
    bool open()
    {
        if (!server.listen(QHostAddress::LocalHost, 0))
            return false;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!client.waitForConnected(5000) || !server.waitForNewConnection(5000))
            return false;
        peer.reset(server.nextPendingConnection());
        return peer != nullptr;
    }

    // Sends raw bytes from the peer and waits until the client has them.
    void push(const QByteArray& bytes)
    {
        // Bytes the client already held are counted, so a second push waits for its own bytes and
        // not for the running total.
        qint64 before = client.bytesAvailable();
        peer->write(bytes);
        // A failed QVERIFY returns from push only; the failure is still recorded for the running
        // test.
        while (peer->bytesToWrite() > 0)
            QVERIFY(peer->waitForBytesWritten(5000));
        while (client.bytesAvailable() < before + bytes.size())
            QVERIFY(client.waitForReadyRead(5000));
    }

    // Everything the client sent, as the peer receives it.
    QByteArray pull(int expected)
    {
        // Flushes the client first, or the peer could wait for bytes that were never put on the
        // wire.
        while (client.bytesToWrite() > 0)
            client.waitForBytesWritten(5000);
        QByteArray got;
        // Stops once expected bytes have arrived or when 2 s pass with nothing new. With expected
        // 0 the loop never runs, so the final readAll only collects whatever already arrived,
        // which is how a test checks that nothing was sent.
        while (got.size() < expected && peer->waitForReadyRead(2000))
            got += peer->readAll();
        got += peer->readAll();
        return got;
    }
};

// Header for a frame, for example frameBytes(4, 9, "xy") gives 00 04 00 09 'x' 'y'. Only the low
// 16 bits of type are kept, and length is not checked against body, so a frame can announce more
// than it carries.
QByteArray frameBytes(int length, int type, const QByteArray& body = QByteArray())
{
    QByteArray out;
    out.append(char(length >> 8)).append(char(length & 0xff));
    out.append(char((type >> 8) & 0xff)).append(char(type & 0xff));
    return out + body;
}

} // namespace

class TestLmMsgFrame : public QObject
{
    Q_OBJECT
private slots:
    void sendMessageBytes_data();
    void sendMessageBytes();
    void sendMessageRefusesUninitialised();
    void sendMessageBodyLimit();
    void readMessageCapacity_data();
    void readMessageCapacity();
    void readMessageShortFrames();
    void readMessagePeerCloses();
    void zeroLengthHelpers();
    void recvBufferByteByByte();
    void recvBufferEmptyFrameAndRepeat();
    void recvBufferMaxSize_data();
    void recvBufferMaxSize();
    void recvBufferGrowsAndReuses();
    void recvBufferLargestFrame();
    void messageParsing();
};

void TestLmMsgFrame::sendMessageBytes_data()
{
    QTest::addColumn<int>("type");
    // Index into the messages array built in sendMessageBytes.
    QTest::addColumn<int>("message");  // 0 none, 1 empty logout, 2 seek to 1, 3 login
    QTest::addColumn<QByteArray>("expected");

    // With no body or an empty one the length field is 2, covering the type bytes alone.
    QTest::newRow("no message") << 5 << 0 << QByteArray::fromHex("00020005");
    QTest::newRow("empty message") << 3 << 1 << QByteArray::fromHex("00020003");
    QTest::newRow("seek") << 3 << 2 << QByteArray::fromHex("000400030801");
    QTest::newRow("login") << 1 << 3 << QByteArray::fromHex("000a00010a01611203707721");
    // Type 0x12345 is written as its low 16 bits, 0x2345.
    QTest::newRow("type low 16 bits") << 0x12345 << 0 << QByteArray::fromHex("00022345");
}

void TestLmMsgFrame::sendMessageBytes()
{
    QFETCH(int, type);
    QFETCH(int, message);
    QFETCH(QByteArray, expected);

    SocketPair pair;
    QVERIFY(pair.open());
    LmUserLogoutRequest logout;
    LmFTSeekRequest seek;
    seek.set_pos(1);
    LmUserLoginRequest login;
    login.set_user("a");
    login.set_passwd("pw!");
    // Index 0 is null, so sendMessage writes only the 4-byte header.
    const google::protobuf::Message* messages[] = {nullptr, &logout, &seek, &login};
    QVERIFY(LmSvcUtil::sendMessage(&pair.client, type, messages[message]));
    QCOMPARE(pair.pull(expected.size()).toHex(), expected.toHex());
}

void TestLmMsgFrame::sendMessageRefusesUninitialised()
{
    SocketPair pair;
    QVERIFY(pair.open());
    // A required field unset: the runtime would abort on serialising it.
    LmFTTempMeta meta;
    // The added data record is still missing its other required field, so setting file_id below
    // does not make the message complete.
    meta.add_datas()->set_offset(3);
    QTest::ignoreMessage(QtWarningMsg, "LmSvcUtil::sendMessage SerializeToArray failed");
    QVERIFY(!LmSvcUtil::sendMessage(&pair.client, 1, &meta));
    meta.set_file_id("x");
    QTest::ignoreMessage(QtWarningMsg, "LmSvcUtil::sendMessage SerializeToArray failed");
    QVERIFY(!LmSvcUtil::sendMessage(&pair.client, 1, &meta));
    // A refused message writes nothing at all, not even a header.
    QCOMPARE(pair.client.bytesToWrite(), qint64(0));
    QVERIFY(pair.pull(0).isEmpty());
}

void TestLmMsgFrame::sendMessageBodyLimit()
{
    SocketPair pair;
    QVERIFY(pair.open());
    // Tag and a 3-byte length before the data: 65529 data bytes make a
    // body of exactly 65533.
    LmFTWriteRequest request;
    request.set_data(std::string(65530, 'd'));
    // 65534 body bytes plus 2 type bytes would need a length of 65536, which does not fit the
    // 16-bit field.
    QCOMPARE(int(request.ByteSizeLong()), 65534);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^message too big for a frame:"));
    QVERIFY(!LmSvcUtil::sendMessage(&pair.client, LM_FT_WRITE_REQUEST, &request));
    QCOMPARE(pair.client.bytesToWrite(), qint64(0));

    request.set_data(std::string(65529, 'd'));
    QVERIFY(LmSvcUtil::sendMessage(&pair.client, LM_FT_WRITE_REQUEST, &request));
    // 4 header bytes plus 65533 body bytes; the length field is 65533 + 2 = 65535, i.e. ffff.
    QByteArray sent = pair.pull(65537);
    QCOMPARE(sent.size(), 65537);
    QCOMPARE(sent.left(4).toHex(), QByteArray("ffff0009"));
    LmFTWriteRequest back;
    QVERIFY(back.ParseFromArray(sent.constData() + 4, sent.size() - 4));
    QCOMPARE(back.data().size(), size_t(65529));
}

void TestLmMsgFrame::readMessageCapacity_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<bool>("fits");

    // The capacity must hold the type and the body: 14 + 2 = 16 fits, while 15 + 2 = 17 is too
    // much for 16.
    QTest::newRow("exactly the capacity") << 14 << 16 << true;
    QTest::newRow("one byte over") << 15 << 16 << false;
    QTest::newRow("large") << 4000 << 4002 << true;
}

void TestLmMsgFrame::readMessageCapacity()
{
    QFETCH(int, bodySize);
    QFETCH(int, capacity);
    QFETCH(bool, fits);

    SocketPair pair;
    QVERIFY(pair.open());
    QByteArray body(bodySize, 'b');
    pair.push(frameBytes(bodySize + 2, 0x0102, body));
    QByteArray buffer(capacity, '\0');
    if (fits) {
        QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer.data(), capacity), bodySize + 2);
        QCOMPARE(buffer.left(2).toHex(), QByteArray("0102"));
        QCOMPARE(buffer.mid(2, bodySize), body);
    } else {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("message bigger than buffer: %1 %2")
                                                      .arg(capacity).arg(bodySize + 2)));
        // Only the two length bytes are consumed, so the type and body (bodySize + 2 bytes) stay
        // readable.
        QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer.data(), capacity), -1);
        // The rest of the frame is left in the socket.
        QCOMPARE(pair.client.bytesAvailable(), qint64(bodySize + 2));
    }
}

void TestLmMsgFrame::readMessageShortFrames()
{
    SocketPair pair;
    QVERIFY(pair.open());
    // Three frames of length 0, 1 and 2. readMessage copies exactly the announced bytes and
    // returns that count, even when fewer than the two type bytes are present.
    pair.push(QByteArray::fromHex("0000" "0001ab" "0002cdef"));
    char buffer[8];
    QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer, 8), 0);
    QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer, 8), 1);
    QCOMPARE(quint8(buffer[0]), quint8(0xab));
    QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer, 8), 2);
    QCOMPARE(QByteArray(buffer, 2).toHex(), QByteArray("cdef"));
}

void TestLmMsgFrame::readMessagePeerCloses()
{
    SocketPair pair;
    QVERIFY(pair.open());
    // The header announces 10 bytes but only 3 follow. The peer then closes, so readMessage has to
    // notice the close and return -1 well before the 5 s limit.
    pair.push(frameBytes(10, 7, "abc"));
    pair.peer->disconnectFromHost();
    char buffer[16];
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(LmSvcUtil::readMessage(&pair.client, buffer, 16), -1);
    QVERIFY(timer.elapsed() < 5000);
}

void TestLmMsgFrame::zeroLengthHelpers()
{
    // Nothing to do: the socket is not touched at all.
    char c = 0;
    // Counts of zero or below return true without touching the socket, so a null socket is
    // accepted.
    QVERIFY(LmSvcUtil::syncWrite(nullptr, &c, 0));
    QVERIFY(LmSvcUtil::syncWrite(nullptr, &c, -3));
    QVERIFY(LmSvcUtil::readData(nullptr, &c, 0));
    QVERIFY(LmSvcUtil::readData(nullptr, &c, -1));
}

void TestLmMsgFrame::recvBufferByteByByte()
{
    SocketPair pair;
    QVERIFY(pair.open());
    // Two frames back to back, the second larger than the first, each fed
    // one byte at a time.
    const QByteArray bodies[] = {QByteArray("hello"), QByteArray(300, 'z')};
    LmRecvBuffer receiver;
    for (const QByteArray& body : bodies) {
        QByteArray frame = frameBytes(body.size() + 2, 0x0203, body);
        for (int i = 0; i < frame.size(); ++i) {
            pair.push(frame.mid(i, 1));
            // read returns 0 while the frame is incomplete and 1 once it is whole, even in
            // non-blocking mode.
            int r = receiver.read(&pair.client, false);
            if (i < frame.size() - 1) {
                QCOMPARE(r, 0);
                // size() counts only type and body bytes: after the second length byte (i = 1) it
                // is 0, then it rises by one per byte.
                if (i >= 1)
                    QCOMPARE(int(receiver.size()), i - 1);
            } else {
                QCOMPARE(r, 1);
            }
        }
        QCOMPARE(int(receiver.size()), body.size() + 2);
        QCOMPARE(QByteArray(receiver.buffer(), 2).toHex(), QByteArray("0203"));
        QCOMPARE(QByteArray(receiver.buffer() + 2, body.size()), body);
        // clear() readies the receiver for the next frame; the 302-byte second frame also makes
        // the buffer grow.
        receiver.clear();
    }
}

void TestLmMsgFrame::recvBufferEmptyFrameAndRepeat()
{
    SocketPair pair;
    QVERIFY(pair.open());
    LmRecvBuffer receiver;
    pair.push(QByteArray::fromHex("0000"));
    // A zero-length frame is complete as soon as its header arrives.
    QCOMPARE(receiver.read(&pair.client, false), 1);
    QCOMPARE(int(receiver.size()), 0);
    receiver.clear();

    pair.push(frameBytes(4, 9, "xy") + frameBytes(3, 1, "q"));
    QCOMPARE(receiver.read(&pair.client, false), 1);
    // Again without clear(): the same frame, nothing more read.
    QCOMPARE(receiver.read(&pair.client, true), 1);
    QCOMPARE(receiver.read(&pair.client, false), 1);
    QCOMPARE(int(receiver.size()), 4);
    QCOMPARE(QByteArray(receiver.buffer() + 2, 2), QByteArray("xy"));
    // Only the first frame was taken: the 5 bytes of the second (a 2-byte header and 3 bytes) are
    // still in the socket.
    QCOMPARE(pair.client.bytesAvailable(), qint64(5));
    receiver.clear();
    QCOMPARE(receiver.read(&pair.client, true), 1);
    // The buffer starts with the type bytes 00 01, followed by the body.
    QCOMPARE(QByteArray(receiver.buffer(), 3), QByteArray::fromHex("000171"));
}

void TestLmMsgFrame::recvBufferMaxSize_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("blocking");
    QTest::addColumn<int>("expected");

    // The limit applies to the length field (type plus body), the same in blocking and
    // non-blocking mode.
    QTest::newRow("at the limit") << 8 << false << 1;
    QTest::newRow("one over") << 9 << false << -1;
    QTest::newRow("at the limit, blocking") << 8 << true << 1;
    QTest::newRow("one over, blocking") << 9 << true << -1;
}

void TestLmMsgFrame::recvBufferMaxSize()
{
    QFETCH(int, length);
    QFETCH(bool, blocking);
    QFETCH(int, expected);

    SocketPair pair;
    QVERIFY(pair.open());
    LmRecvBuffer receiver;
    receiver.setMaxSize(8);
    QCOMPARE(int(receiver.maxSize()), 8);
    pair.push(frameBytes(length, 4, QByteArray(length - 2, 'm')));
    QCOMPARE(receiver.read(&pair.client, blocking), expected);
    if (expected < 0) {
        // Nothing of the body was taken.
        QCOMPARE(pair.client.bytesAvailable(), qint64(length));
        // Without clear() the refusal stays in effect and a second read fails again.
        QCOMPARE(receiver.read(&pair.client, blocking), -1);
    } else {
        QCOMPARE(int(receiver.size()), length);
    }
}

void TestLmMsgFrame::recvBufferGrowsAndReuses()
{
    SocketPair pair;
    QVERIFY(pair.open());
    LmRecvBuffer receiver;
    // 10 bytes of type and body set the first capacity.
    pair.push(frameBytes(10, 1, QByteArray(8, 'a')));
    QCOMPARE(receiver.read(&pair.client, true), 1);
    const char* first = receiver.buffer();
    receiver.clear();
    // Exactly the current capacity: the buffer is reused.
    pair.push(frameBytes(10, 1, QByteArray(8, 'b')));
    QCOMPARE(receiver.read(&pair.client, true), 1);
    // The same pointer shows that no reallocation happened.
    QCOMPARE(receiver.buffer(), first);
    QCOMPARE(QByteArray(receiver.buffer() + 2, 8), QByteArray(8, 'b'));
    receiver.clear();
    // One byte over: it grows, fed in two parts.
    QByteArray frame = frameBytes(11, 1, QByteArray(9, 'c'));
    // 5 bytes are the 4-byte header plus one body byte, so the frame is still incomplete.
    pair.push(frame.left(5));
    QCOMPARE(receiver.read(&pair.client, false), 0);
    pair.push(frame.mid(5));
    QCOMPARE(receiver.read(&pair.client, false), 1);
    QCOMPARE(int(receiver.size()), 11);
    QCOMPARE(QByteArray(receiver.buffer() + 2, 9), QByteArray(9, 'c'));
}

void TestLmMsgFrame::recvBufferLargestFrame()
{
    SocketPair pair;
    QVERIFY(pair.open());
    LmRecvBuffer receiver;
    QByteArray body(65533, 'L');
    body[65532] = 'E';
    // The largest length the 16-bit field allows: 2 type bytes and 65533 body bytes. The last byte
    // is marked so that a cut end would show.
    pair.push(frameBytes(65535, 2, body) + frameBytes(3, 4, "n"));
    QCOMPARE(receiver.read(&pair.client, true), 1);
    QCOMPARE(int(receiver.size()), 65535);
    QCOMPARE(receiver.buffer()[65534], 'E');
    // Until clear() is called, read keeps reporting the frame it already holds and leaves the next
    // one in the socket.
    QCOMPARE(receiver.read(&pair.client, true), 1);  // still the same frame
    receiver.clear();
    QCOMPARE(receiver.read(&pair.client, true), 1);
    QCOMPARE(int(receiver.size()), 3);
    QCOMPARE(receiver.buffer()[2], 'n');
}

void TestLmMsgFrame::messageParsing()
{
    // A range without its size does not parse, nor does a meta record with it.
    LmFTTempMeta meta;
    meta.set_file_id("f");
    LmFTTempData* r = meta.add_datas();
    r->set_offset(1);
    std::string bytes;
    QVERIFY(meta.SerializePartialToString(&bytes));
    LmFTTempMeta back;
    // Depending on the runtime, a partial parse either fails or produces a message that is not
    // initialised; either outcome counts as a refusal.
    QVERIFY(!back.ParsePartialFromString(bytes) || !back.IsInitialized());
    r->set_size(2);
    QVERIFY(meta.SerializeToString(&bytes));
    QVERIFY(back.ParseFromString(bytes));
    QCOMPARE(back.datas(0).size(), qint64(2));

    // An unset error reads as 0.
    LmFTOpenResponse response;
    // Empty input is a valid encoding in which every field is unset.
    QVERIFY(response.ParseFromString(std::string()));
    QCOMPARE(response.error(), 0);
    QCOMPARE(response.temps_size(), 0);
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is defined in this file.
QTEST_GUILESS_MAIN(TestLmMsgFrame)
#include "tst_lmmsgframe.moc"
