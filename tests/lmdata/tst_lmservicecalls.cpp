// What a caller of a generated client receives: results, the declared
// exceptions in id order and every runtime failure, against test servers
// over real TCP connections.

#include <QtTest>

#include <future>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include "BookStore.h"
#include "FileStore.h"
#include "UserStore.h"
#include "lmserviceconnection.h"
#include "lmteststores.h"

using namespace apache::thrift;
using namespace apache::thrift::protocol;
using namespace apache::thrift::transport;
using namespace orvane::ovix;

namespace {

// Forty characters long; malformedSizes sets a string limit of 39 so that reading this hashid back
// goes over it.
const std::string kHashid = "0123456789abcdef0123456789abcdef01234567";

// Writes one field header with the given id and type, then the body, then the field end. The
// binary protocol does not put field names on the wire, so "f" is never read; only id and type
// matter.
void field(TProtocol &p, int16_t id, const std::function<void(TProtocol &)> &body, TType type = T_STRUCT)
{
    p.writeFieldBegin("f", type, id);
    body(p);
    p.writeFieldEnd();
}

// Copies s into the lambda, so the body stays valid even when it is built from a temporary such as
// systemException(9).
template<class S> std::function<void(TProtocol &)> structOf(const S &s)
{
    return [s](TProtocol &p) { s.write(&p); };
}

UserException userException(int code, const std::string &detail = std::string())
{
    UserException e;
    e.errorCode = ErrorCode::type(code);
    if (!detail.empty())
        e.__set_detail(detail);
    return e;
}

SystemException systemException(int code)
{
    SystemException e;
    e.errorCode = ErrorCode::type(code);
    return e;
}

// A file record with the given hashid and size 10; droppedConnection reads that size back after
// restarting a server.
FileInfo record(const std::string &hashid)
{
    FileInfo f;
    f.hashid = hashid;
    f.__set_size(10);
    return f;
}

// Runs CALL, which must throw E; returns the exception.
template<class E, class F> E expectThrow(F call)
{
    try {
        call();
    } catch (const E &e) {
        return e;
    } catch (const std::exception &e) {
        qWarning("unexpected exception: %s (%s)", e.what(), typeid(e).name());
        throw;
    }
    throw std::runtime_error("no exception");
}

} // namespace

// All tests share one set of three test servers, started once in initTestCase; init clears their
// scripts and call logs before each test. Each test opens its own client connections.
class TestLmServiceCalls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void applicationExceptionFromService();
    void otherMessageType_data();
    void otherMessageType();
    void otherMethodName();
    void missingResult_data();
    void missingResult();
    void voidReplyReturns();
    void missingRequiredField();
    void declaredExceptionsInIdOrder();
    void undeclaredExceptionIsSkipped();
    void serviceExceptionFields();
    void droppedConnection();
    void truncatedReply();
    void malformedSizes();
    void entriesOfAReply_data();
    void entriesOfAReply();
    void heldCall();

private:
    std::unique_ptr<LmTestServices> m_services;
};

void TestLmServiceCalls::initTestCase()
{
    m_services.reset(new LmTestServices);
    QVERIFY(m_services->start());
}

void TestLmServiceCalls::cleanupTestCase()
{
    m_services.reset();
}

void TestLmServiceCalls::init()
{
    // The casts give the initializer list a single element type, the common server base class.
    for (LmTestThriftServer *s : {static_cast<LmTestThriftServer *>(&m_services->userStore()),
                                  static_cast<LmTestThriftServer *>(&m_services->bookStore()),
                                  static_cast<LmTestThriftServer *>(&m_services->fileStore())}) {
        // Drops any replies a failed test left scripted and resets the call logs that
        // calls().size() checks read.
        s->clearScript();
        s->clearCalls();
    }
}

void TestLmServiceCalls::applicationExceptionFromService()
{
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // The scripted reply is an application exception message; the client rethrows it with the same
    // type and text.
    server.scriptReply("createFile", LmTestThriftServer::applicationException(
                                         "createFile", TApplicationException::INTERNAL_ERROR, "disk full"));
    FileInfo out;
    auto e = expectThrow<TApplicationException>([&] { c->createFile(out, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TApplicationException::INTERNAL_ERROR));
    QCOMPARE(QByteArray(e.what()), QByteArray("disk full"));

    // A failure inside the service reaches the caller the same way.
    server.scriptException("queryFile", std::runtime_error("handler broke"));
    e = expectThrow<TApplicationException>([&] { c->queryFile(out, "k", "s", kHashid); });
    QVERIFY(QByteArray(e.what()).contains("handler broke"));

    // The connection is still usable.
    c->createFile(out, "k", "s", record(kHashid));
    QCOMPARE(out.hashid, kHashid);
}

void TestLmServiceCalls::otherMessageType_data()
{
    // Each row writes the reply body under a message type other than a reply: a call, a oneway,
    // and 9, which is not a defined type.
    QTest::addColumn<int>("type");
    QTest::newRow("call") << int(T_CALL);
    QTest::newRow("oneway") << int(T_ONEWAY);
    QTest::newRow("unknown 9") << 9;
}

void TestLmServiceCalls::otherMessageType()
{
    QFETCH(int, type);
    LmTestBookStore &server = m_services->bookStore();
    LmServiceConnection<BookStoreClient> c(server.port());
    SyncState state;
    state.__set_updateCount(3);
    // A well-formed reply body under another message type.
    server.scriptReply("getSyncState", LmTestThriftServer::message("getSyncState", TMessageType(type), [&](TProtocol &p) {
        p.writeStructBegin("r");
        field(p, 0, structOf(state));
        p.writeFieldStop();
        p.writeStructEnd();
    }));
    SyncState out;
    auto e = expectThrow<TApplicationException>([&] { c->getSyncState(out, "token"); });
    // The result is not read into out when the message type is wrong, so updateCount stays unset.
    QCOMPARE(int(e.getType()), int(TApplicationException::INVALID_MESSAGE_TYPE));
    QVERIFY(!out.__isset.updateCount);

    // The stray message was consumed whole: the next call gets its own reply.
    server.scriptResult("getSyncState", state);
    c->getSyncState(out, "token");
    QCOMPARE(out.updateCount, 3);
}

void TestLmServiceCalls::otherMethodName()
{
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // queryFile's reply arrives for createFile; no second frame follows.
    server.scriptReply("createFile", LmTestThriftServer::replyField("queryFile", 0, record(kHashid)));
    FileInfo out;
    out.__set_name("untouched");
    auto e = expectThrow<TApplicationException>([&] { c->createFile(out, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TApplicationException::WRONG_METHOD_NAME));
    // A reply under the wrong name does not touch out: the name set before the call stays and
    // hashid stays empty.
    QCOMPARE(out.name, std::string("untouched"));
    QVERIFY(out.hashid.empty());

    // In sync for the next call.
    c->createFile(out, "k", "s", record(kHashid));
    QCOMPARE(out.hashid, kHashid);
}

void TestLmServiceCalls::missingResult_data()
{
    // One row for each method under test; the methods belong to all three services.
    QTest::addColumn<QString>("method");
    for (const char *m : {"createFile", "queryFile", "getSyncChunk", "listBookshelves", "updateBook",
                          "expungeBooks", "getBookAnnotation", "checkVersion", "getBootstrapInfo",
                          "authenticate"})
        QTest::newRow(m) << QString::fromLatin1(m);
}

void TestLmServiceCalls::missingResult()
{
    QFETCH(QString, method);
    const std::string m = method.toStdString();
    // A reply with an empty result struct: no value and no exception, which the client reports as
    // MISSING_RESULT with "<method> failed: unknown result".
    auto empty = LmTestThriftServer::reply(m);
    std::function<void()> call;
    // Only the connection to the server holding the script is opened. The pointers and
    // out-parameters live outside the lambdas because the lambdas capture them by reference and
    // run later, in expectThrow.
    std::unique_ptr<LmServiceConnection<FileStoreClient>> f;
    std::unique_ptr<LmServiceConnection<BookStoreClient>> b;
    std::unique_ptr<LmServiceConnection<UserStoreClient>> u;
    FileInfo info;
    SyncChunk chunk;
    std::vector<Bookshelf> shelves;
    std::string bytes;
    BootstrapInfo boot;
    AuthenticationResult auth;
    if (m == "createFile" || m == "queryFile") {
        m_services->fileStore().scriptReply(m, empty);
        f.reset(new LmServiceConnection<FileStoreClient>(m_services->fileStore().port()));
        call = [&] {
            if (m == "createFile")
                (*f)->createFile(info, "k", "s", record(kHashid));
            else
                (*f)->queryFile(info, "k", "s", kHashid);
        };
    } else if (m == "checkVersion" || m == "getBootstrapInfo" || m == "authenticate") {
        m_services->userStore().scriptReply(m, empty);
        u.reset(new LmServiceConnection<UserStoreClient>(m_services->userStore().port()));
        call = [&] {
            if (m == "checkVersion")
                (*u)->checkVersion("client", 1, 0);
            else if (m == "getBootstrapInfo")
                (*u)->getBootstrapInfo(boot, "en_US");
            else
                (*u)->authenticate(auth, AuthenticationParam());
        };
    } else {
        m_services->bookStore().scriptReply(m, empty);
        b.reset(new LmServiceConnection<BookStoreClient>(m_services->bookStore().port()));
        call = [&] {
            if (m == "getSyncChunk")
                (*b)->getSyncChunk(chunk, "t", 0, 16, SyncChunkFilter());
            else if (m == "listBookshelves")
                (*b)->listBookshelves(shelves, "t");
            else if (m == "updateBook")
                (*b)->updateBook("t", Book());
            else if (m == "expungeBooks")
                (*b)->expungeBooks("t", {});
            else
                (*b)->getBookAnnotation(bytes, "t", "u");
        };
    }
    auto e = expectThrow<TApplicationException>(call);
    QCOMPARE(int(e.getType()), int(TApplicationException::MISSING_RESULT));
    QCOMPARE(QString::fromStdString(e.what()), method + QLatin1String(" failed: unknown result"));
}

void TestLmServiceCalls::voidReplyReturns()
{
    LmTestUserStore &server = m_services->userStore();
    LmServiceConnection<UserStoreClient> c(server.port());
    // Replies with no fields; the void calls return normally on them, and the server logs all
    // three calls.
    server.scriptReply("registerUser", LmTestThriftServer::reply("registerUser"));
    server.scriptReply("resetPassword", LmTestThriftServer::reply("resetPassword"));
    server.scriptResult("changePassword", 0);
    c->registerUser(RegisterParam());
    c->resetPassword(ResetPwdParam());
    c->changePassword(ChangePwdParam());
    QCOMPARE(server.calls().size(), size_t(3));
}

void TestLmServiceCalls::missingRequiredField()
{
    // A record without its hashid, although every other field is there.
    LmTestFileStore &files = m_services->fileStore();
    LmServiceConnection<FileStoreClient> fc(files.port());
    files.scriptReply("queryFile", LmTestThriftServer::reply("queryFile", [](TProtocol &p) {
        field(p, 0, [](TProtocol &q) {
            q.writeStructBegin("FileInfo");
            q.writeFieldBegin("name", T_STRING, 2);
            q.writeString("a.pdf");
            q.writeFieldEnd();
            q.writeFieldBegin("size", T_I64, 4);
            q.writeI64(5);
            q.writeFieldEnd();
            q.writeFieldStop();
            q.writeStructEnd();
        });
    }));
    FileInfo info;
    auto e = expectThrow<TProtocolException>([&] { fc->queryFile(info, "k", "s", kHashid); });
    QCOMPARE(int(e.getType()), int(TProtocolException::INVALID_DATA));

    // A profile without settings.
    LmTestUserStore &users = m_services->userStore();
    LmServiceConnection<UserStoreClient> uc(users.port());
    // The missing required field is in a struct nested inside a list, and it is still detected.
    users.scriptReply("getBootstrapInfo", LmTestThriftServer::reply("getBootstrapInfo", [](TProtocol &p) {
        field(p, 0, [](TProtocol &q) {
            q.writeStructBegin("BootstrapInfo");
            q.writeFieldBegin("profiles", T_LIST, 1);
            q.writeListBegin(T_STRUCT, 1);
            q.writeStructBegin("BootstrapProfile");
            q.writeFieldBegin("name", T_STRING, 1);
            q.writeString("default");
            q.writeFieldEnd();
            q.writeFieldStop();
            q.writeStructEnd();
            q.writeListEnd();
            q.writeFieldEnd();
            q.writeFieldStop();
            q.writeStructEnd();
        });
    }));
    BootstrapInfo boot;
    e = expectThrow<TProtocolException>([&] { uc->getBootstrapInfo(boot, "en_US"); });
    QCOMPARE(int(e.getType()), int(TProtocolException::INVALID_DATA));

    // A UserException without its errorCode: the protocol exception, not the
    // service exception. (A protocol failure leaves the stream at an unknown
    // point: a new connection.)
    LmServiceConnection<UserStoreClient> uc2(users.port());
    users.scriptReply("authenticate", LmTestThriftServer::reply("authenticate", [](TProtocol &p) {
        // Field 1 of the result struct carries the userException.
        field(p, 1, [](TProtocol &q) {
            q.writeStructBegin("UserException");
            q.writeFieldBegin("detail", T_STRING, 2);
            q.writeString("x");
            q.writeFieldEnd();
            q.writeFieldStop();
            q.writeStructEnd();
        });
    }));
    AuthenticationResult auth;
    e = expectThrow<TProtocolException>([&] { uc2->authenticate(auth, AuthenticationParam()); });
    QCOMPARE(int(e.getType()), int(TProtocolException::INVALID_DATA));
}

void TestLmServiceCalls::declaredExceptionsInIdOrder()
{
    LmTestBookStore &server = m_services->bookStore();
    LmServiceConnection<BookStoreClient> c(server.port());
    NotFoundException nfe;
    nfe.__set_item("Book.uuid");
    nfe.__set_value("u1");
    Book book;
    book.__set_uuid("u1");

    // userException before systemException before notFoundException, whatever
    // order they arrive in.
    server.scriptReply("createBook", LmTestThriftServer::reply("createBook", [&](TProtocol &p) {
        field(p, 3, structOf(nfe));
        field(p, 2, structOf(systemException(9)));
        field(p, 1, structOf(userException(3)));
    }));
    Book out;
    auto ue = expectThrow<UserException>([&] { c->createBook(out, "t", book); });
    QCOMPARE(int(ue.errorCode), 3);

    server.scriptReply("createBook", LmTestThriftServer::reply("createBook", [&](TProtocol &p) {
        field(p, 3, structOf(nfe));
        field(p, 2, structOf(systemException(9)));
    }));
    auto se = expectThrow<SystemException>([&] { c->createBook(out, "t", book); });
    QCOMPARE(int(se.errorCode), 9);

    server.scriptReply("createBook", LmTestThriftServer::replyField("createBook", 3, nfe));
    auto ne = expectThrow<NotFoundException>([&] { c->createBook(out, "t", book); });
    QCOMPARE(ne.value, std::string("u1"));

    // A result beside an exception is delivered.
    server.scriptReply("updateBook", LmTestThriftServer::reply("updateBook", [&](TProtocol &p) {
        // The result field is written as a bare i32. With both a result and an exception present,
        // the call returns 41 and does not throw.
        field(p, 0, [](TProtocol &q) { q.writeI32(41); }, T_I32);
        field(p, 1, structOf(userException(6)));
    }));
    QCOMPARE(c->updateBook("t", book), 41);

    // Thrown by the service itself, through the generated processor.
    server.scriptException("expungeBook", nfe);
    ne = expectThrow<NotFoundException>([&] { c->expungeBook("t", "u1"); });
    QCOMPARE(ne.item, std::string("Book.uuid"));
    QVERIFY(ne.__isset.value);
}

void TestLmServiceCalls::undeclaredExceptionIsSkipped()
{
    NotFoundException nfe;
    nfe.__set_item("x");
    LmTestFileStore &files = m_services->fileStore();
    LmServiceConnection<FileStoreClient> fc(files.port());
    // NotFoundException is written at id 3, which createFile's result does not declare. The client
    // skips the field, finds nothing else, and reports MISSING_RESULT.
    files.scriptReply("createFile", LmTestThriftServer::replyField("createFile", 3, nfe));
    FileInfo info;
    auto e = expectThrow<TApplicationException>([&] { fc->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TApplicationException::MISSING_RESULT));
    QCOMPARE(QByteArray(e.what()), QByteArray("createFile failed: unknown result"));

    LmTestBookStore &books = m_services->bookStore();
    LmServiceConnection<BookStoreClient> bc(books.port());
    books.scriptReply("createBookshelf", LmTestThriftServer::replyField("createBookshelf", 3, nfe));
    Bookshelf shelf;
    e = expectThrow<TApplicationException>([&] { bc->createBookshelf(shelf, "t", Bookshelf()); });
    QCOMPARE(int(e.getType()), int(TApplicationException::MISSING_RESULT));

    // checkVersion declares nothing: a userException entry is skipped too.
    LmTestUserStore &users = m_services->userStore();
    LmServiceConnection<UserStoreClient> uc(users.port());
    users.scriptReply("checkVersion", LmTestThriftServer::replyField("checkVersion", 1, userException(1)));
    e = expectThrow<TApplicationException>([&] { uc->checkVersion("c", 1, 0); });
    QCOMPARE(QByteArray(e.what()), QByteArray("checkVersion failed: unknown result"));
}

void TestLmServiceCalls::serviceExceptionFields()
{
    LmTestBookStore &server = m_services->bookStore();
    LmServiceConnection<BookStoreClient> c(server.port());
    SyncState state;

    // The error code arrives as the enum constant, and a detail that was never set stays empty and
    // unset.
    server.scriptException("getSyncState", userException(8));
    auto ue = expectThrow<UserException>([&] { c->getSyncState(state, "t"); });
    QCOMPARE(ue.errorCode, ErrorCode::AUTH_EXPIRED);
    QVERIFY(ue.detail.empty());
    QVERIFY(!ue.__isset.detail);

    // Any error code and a detail come back unchanged.
    server.scriptException("getSyncState", userException(42, "odd"));
    ue = expectThrow<UserException>([&] { c->getSyncState(state, "t"); });
    QCOMPARE(int(ue.errorCode), 42);
    QCOMPARE(ue.detail, std::string("odd"));

    SystemException se = systemException(9);
    // An optional field that is set on the service side arrives set, with its value.
    se.__set_extra(77);
    server.scriptException("getSyncState", se);
    auto se2 = expectThrow<SystemException>([&] { c->getSyncState(state, "t"); });
    QVERIFY(se2.__isset.extra);
    QCOMPARE(se2.extra, 77);

    // An exception with no fields set arrives with both optional fields unset.
    server.scriptException("getBook", NotFoundException());
    Book book;
    auto ne = expectThrow<NotFoundException>([&] { c->getBook(book, "t", "u", false); });
    QVERIFY(!ne.__isset.item && !ne.__isset.value);

    // A base handler catches them too.
    server.scriptException("getSyncState", userException(1));
    // The generated exceptions can be caught as TException as well.
    expectThrow<TException>([&] { c->getSyncState(state, "t"); });
}

void TestLmServiceCalls::droppedConnection()
{
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // The server closes the connection instead of replying. The client sees a transport failure
    // that is not a timeout, and the server logged the call first.
    server.scriptDrop("queryFile");
    FileInfo info;
    auto e = expectThrow<TTransportException>([&] { c->queryFile(info, "k", "s", kHashid); });
    QVERIFY(e.getType() != TTransportException::TIMED_OUT);
    QCOMPARE(server.calls("queryFile").size(), size_t(1));

    // A service stopped under a connected client: the next call fails, and
    // the next connection is refused.
    LmTestFileStore other;
    QVERIFY(other.start());
    const int port = other.port();
    LmServiceConnection<FileStoreClient> open(port);
    open->createFile(info, "k", "s", record(kHashid));
    QCOMPARE(other.connections(), 1);
    other.stop();
    expectThrow<TTransportException>([&] { open->queryFile(info, "k", "s", kHashid); });
    // Constructing the connection is what fails here, so the constructor itself goes inside
    // expectThrow.
    expectThrow<TTransportException>([&] { LmServiceConnection<FileStoreClient> gone(port); });

    // Started again at the same port, with the state it had.
    QVERIFY(other.start(port));
    LmServiceConnection<FileStoreClient> again(port);
    again->queryFile(info, "k", "s", kHashid);
    QCOMPARE(info.size, int64_t(10));
}

void TestLmServiceCalls::truncatedReply()
{
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // A frame that announces 100 bytes, of which 10 arrive before the close.
    std::string bytes("\0\0\0\x64", 4);
    bytes += LmTestThriftServer::replyField("createFile", 0, record(kHashid)).substr(0, 10);
    server.scriptBytes("createFile", bytes);
    FileInfo info;
    auto e = expectThrow<TTransportException>([&] { c->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TTransportException::END_OF_FILE));

    // A whole frame whose message ends early, then the close.
    LmServiceConnection<FileStoreClient> c2(server.port());
    bytes = std::string("\0\0\0\x1e", 4);
    // The frame arrives whole, but the message inside it is cut short. Reading on asks for more
    // bytes, and the closed socket gives END_OF_FILE.
    bytes += LmTestThriftServer::replyField("createFile", 0, record(kHashid)).substr(0, 30);
    server.scriptBytes("createFile", bytes);
    e = expectThrow<TTransportException>([&] { c2->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TTransportException::END_OF_FILE));
}

void TestLmServiceCalls::malformedSizes()
{
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // hashid announced with a negative length
    server.scriptReply("createFile", LmTestThriftServer::reply("createFile", [](TProtocol &p) {
        field(p, 0, [](TProtocol &q) {
            q.writeStructBegin("FileInfo");
            q.writeFieldBegin("hashid", T_STRING, 1);
            // An i32 of -5 stands where the string's length goes, so the reader fails with
            // NEGATIVE_SIZE before reading any bytes.
            q.writeI32(-5);
            q.writeFieldEnd();
            q.writeFieldStop();
            q.writeStructEnd();
        });
    }));
    FileInfo info;
    auto e = expectThrow<TProtocolException>([&] { c->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TProtocolException::NEGATIVE_SIZE));

    // Strings longer than the protocol's limit.
    LmServiceConnection<FileStoreClient> limited(server.port());
    // In TBinaryProtocol's constructor the arguments are the string limit (39), the container
    // limit (0, meaning none), strict read and strict write. The 40-character hashid in the reply
    // is one over the string limit.
    limited.protocol = std::make_shared<LmServiceProtocol>(
        std::make_shared<TBinaryProtocol>(limited.transport, 39, 0, false, true));
    // The client keeps the protocol it was built with, so it is rebuilt after the protocol is
    // replaced.
    limited.client = std::make_shared<FileStoreClient>(limited.protocol);
    e = expectThrow<TProtocolException>([&] { limited->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TProtocolException::SIZE_LIMIT));

    // A reply without the versioned header, under a strict protocol.
    LmServiceConnection<FileStoreClient> c2(server.port());
    std::string unversioned;
    {
        auto buffer = std::make_shared<TMemoryBuffer>();
        // With strict write off, the header has no version word; the message is built in memory so
        // the test server can send these bytes as they are.
        TBinaryProtocol p(buffer, 0, 0, false, false);
        p.writeMessageBegin("createFile", T_REPLY, 0);
        p.writeStructBegin("r");
        field(p, 0, structOf(record(kHashid)));
        p.writeFieldStop();
        p.writeStructEnd();
        p.writeMessageEnd();
        unversioned = buffer->getBufferAsString();
    }
    server.scriptReply("createFile", unversioned);
    c2.protocol = std::make_shared<LmServiceProtocol>(
        std::make_shared<TBinaryProtocol>(c2.transport, 0, 0, true, true));
    c2.client = std::make_shared<FileStoreClient>(c2.protocol);
    e = expectThrow<TProtocolException>([&] { c2->createFile(info, "k", "s", record(kHashid)); });
    QCOMPARE(int(e.getType()), int(TProtocolException::BAD_VERSION));
}

void TestLmServiceCalls::entriesOfAReply_data()
{
    QTest::addColumn<int>("removed");  // uuids in the chunk's removal list
    QTest::addColumn<int>("unknown");  // strings in a list of an unknown field, skipped
    QTest::addColumn<bool>("read");
    // Three books plus six authors make nine entries, exactly the limit. One removed uuid makes
    // ten and goes over it. A list of 100 strings in an unknown field is skipped and not counted.
    QTest::newRow("lists within the count") << 0 << 0 << true;
    QTest::newRow("lists together beyond it") << 1 << 0 << false;
    QTest::newRow("a skipped list counts nothing") << 0 << 100 << true;
}

// The entries of all lists of one reply together are bounded: three books
// of two authors each make nine. Each reply counts anew.
void TestLmServiceCalls::entriesOfAReply()
{
    QFETCH(int, removed);
    QFETCH(int, unknown);
    QFETCH(bool, read);
    LmTestBookStore &server = m_services->bookStore();
    LmServiceConnection<BookStoreClient> c(server.port());
    // The second argument, 9, is the limit on the entries of all lists in one reply together.
    c.protocol = std::make_shared<LmServiceProtocol>(std::make_shared<TBinaryProtocol>(c.transport), 9);
    c.client = std::make_shared<BookStoreClient>(c.protocol);
    Book book;
    book.__set_title("Title");
    book.__set_authors({ "First", "Second" });
    const std::string payload = LmTestThriftServer::reply("getSyncChunk", [&](TProtocol &p) {
        field(p, 0, [&](TProtocol &q) {
            q.writeStructBegin("SyncChunk");
            if (unknown) {
                // Field id 9 is unknown to the reader, so the list is skipped; it is written
                // before the books so the skip comes first.
                q.writeFieldBegin("unknown", T_LIST, 9);
                q.writeListBegin(T_STRING, uint32_t(unknown));
                for (int i = 0; i < unknown; ++i)
                    q.writeString("x");
                q.writeListEnd();
                q.writeFieldEnd();
            }
            q.writeFieldBegin("books", T_LIST, 4);
            q.writeListBegin(T_STRUCT, 3);
            for (int i = 0; i < 3; ++i)
                book.write(&q);
            q.writeListEnd();
            q.writeFieldEnd();
            if (removed) {
                q.writeFieldBegin("expungedBooks", T_LIST, 6);
                q.writeListBegin(T_STRING, uint32_t(removed));
                for (int i = 0; i < removed; ++i)
                    q.writeString("uuid");
                q.writeListEnd();
                q.writeFieldEnd();
            }
            q.writeFieldStop();
            q.writeStructEnd();
        });
    });
    SyncChunkFilter filter;
    SyncChunk chunk;
    // The same reply is sent twice. Because each reply counts anew, the second one must also be
    // read in full when the first one is.
    for (int call = 0; call < 2; ++call) {
        server.scriptReply("getSyncChunk", payload);
        if (!read) {
            auto e = expectThrow<TProtocolException>([&] { c->getSyncChunk(chunk, "t", 0, 16, filter); });
            QCOMPARE(int(e.getType()), int(TProtocolException::SIZE_LIMIT));
            // In the failing row, one failure is enough; clearing the script leaves nothing behind
            // for the next row.
            server.clearScript();
            return;
        }
        // Reset so the size checks see only this reply's entries.
        chunk = SyncChunk();
        c->getSyncChunk(chunk, "t", 0, 16, filter);
        QCOMPARE(chunk.books.size(), size_t(3));
        QCOMPARE(chunk.books.back().authors.size(), size_t(2));
    }
}

void TestLmServiceCalls::heldCall()
{
    const std::string hashid = "fedcba9876543210fedcba9876543210fedcba98";
    LmTestFileStore &server = m_services->fileStore();
    LmServiceConnection<FileStoreClient> c(server.port());
    // waitHeld(0) returns at once; false shows that no call is held before the hold is scripted.
    QVERIFY(!server.waitHeld(0));
    server.scriptHold("createFile");
    FileInfo info;
    // Run on another thread because the call blocks until the reply is released; c and info stay
    // alive until get() returns.
    auto call = std::async(std::launch::async, [&] { c->createFile(info, "k", "s", record(hashid)); });
    QVERIFY(server.waitHeld(5000));
    // Served and logged, but no reply yet.
    QVERIFY(server.data().hasFile(hashid));
    QCOMPARE(server.calls("createFile").size(), size_t(1));
    QCOMPARE(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    server.releaseHeld();
    // get() waits for the call to end and rethrows anything it threw.
    call.get();
    QCOMPARE(info.hashid, hashid);
    // Only the next call was held.
    QVERIFY(!server.waitHeld(0));
    c->createFile(info, "k", "s", record(hashid));

    // stop() drops a held call instead of waiting for it.
    LmTestFileStore other;
    QVERIFY(other.start());
    LmServiceConnection<FileStoreClient> c2(other.port());
    other.scriptHold("queryFile");
    // The held call is also scripted to throw. Because stop() drops it, the client gets a
    // transport failure rather than the SystemException.
    other.scriptException("queryFile", systemException(1));
    auto dropped = std::async(std::launch::async, [&] { c2->queryFile(info, "k", "s", hashid); });
    QVERIFY(other.waitHeld(5000));
    other.stop();
    expectThrow<TTransportException>([&] { dropped.get(); });
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestLmServiceCalls)
#include "tst_lmservicecalls.moc"
