// Each operation of the three generated clients against its test service over
// TCP, and the exact bytes the clients send.

#include <QtTest>
#include <QImage>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "BookStore.h"
#include "FileStore.h"
#include "Service_constants.h"
#include "UserStore.h"
#include "lmserviceconnection.h"
#include "lmteststores.h"

using namespace apache::thrift;
using namespace apache::thrift::protocol;
using namespace apache::thrift::transport;
using namespace orvane::ovix;

namespace {

const std::string kHashid = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// Runs call and returns the caught exception of type E so its fields can be compared. If call
// returns normally, a std::runtime_error escapes instead. An exception of any other type passes
// through uncaught, so in both cases the test function does not complete normally.
template<class E, class F> E expectThrow(F call)
{
    try {
        call();
    } catch (const E &e) {
        return e;
    }
    throw std::runtime_error("no exception");
}

// What a client writes for one call, captured in memory.
template<class Client, class Send> std::string sent(Send send, bool framed = false)
{
    // The memory buffer is always the innermost transport, so the returned string is the raw
    // output. With framed set, Thrift's framed transport sits above it and writes to the buffer,
    // with its 4-byte length prefix, only when the send call flushes.
    auto memory = std::make_shared<TMemoryBuffer>();
    std::shared_ptr<TTransport> transport = memory;
    if (framed)
        transport = std::make_shared<TFramedTransport>(memory);
    auto protocol = std::make_shared<LmServiceProtocol>(std::make_shared<TBinaryProtocol>(transport));
    Client client(protocol);
    // Only the send half of the call runs, so no reply is read and nothing goes over the network.
    send(client);
    return memory->getBufferAsString();
}

// The same bytes written field by field.
std::string expectedCall(const std::string &name, const std::function<void(TProtocol &)> &args)
{
    // The binary protocol writes only types and ids, never struct or field names, so the names
    // given here and in the helpers below ("args", "f") have no effect on the bytes compared.
    return LmTestThriftServer::message(name, T_CALL, [&](TProtocol &p) {
        p.writeStructBegin("args");
        args(p);
        p.writeFieldStop();
        p.writeStructEnd();
    });
}

// Writes one string field with the given id. flag and i32 below do the same for bool and 32-bit
// fields, so expected messages can be spelled out field by field.
void str(TProtocol &p, int16_t id, const std::string &v)
{
    p.writeFieldBegin("f", T_STRING, id);
    p.writeString(v);
    p.writeFieldEnd();
}

void flag(TProtocol &p, int16_t id, bool v)
{
    p.writeFieldBegin("f", T_BOOL, id);
    p.writeBool(v);
    p.writeFieldEnd();
}

void i32(TProtocol &p, int16_t id, int32_t v)
{
    p.writeFieldBegin("f", T_I32, id);
    p.writeI32(v);
    p.writeFieldEnd();
}

} // namespace

class TestLmServiceClients : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void fileStore();
    void bookStore();
    void bookStoreAuthentication();
    void userStore();

    void createFileBytes();
    void syncChunkFilterBytes();
    void argumentsAlwaysWritten();

private:
    // Created once in initTestCase and shared by every test function, so accounts, tokens and
    // recorded calls carry over from one function to the next. Each function signs up its own
    // account name.
    std::unique_ptr<LmTestServices> m_services;
};

void TestLmServiceClients::initTestCase()
{
    m_services.reset(new LmTestServices);
    // If start fails, QVERIFY ends initTestCase and QtTest then runs none of the test functions.
    QVERIFY(m_services->start());
}

void TestLmServiceClients::cleanupTestCase()
{
    m_services.reset();
}

void TestLmServiceClients::fileStore()
{
    LmTestFileStore &server = m_services->fileStore();
    // Of the two host entries, one has a port and one does not; both come back unchanged in the
    // created record.
    server.data().setFileHosts({"ft1.example:9001", "ft2.example"});
    LmServiceConnection<FileStoreClient> c(server.port());

    FileInfo file;
    file.hashid = kHashid;
    file.__set_name("book.pdf");
    file.__set_format("pdf");
    file.__set_size(1234);
    FileInfo out;
    c->createFile(out, "app-key", "app-sign", file);
    QCOMPARE(out.hashid, kHashid);
    QCOMPARE(out.hosts, (std::vector<std::string>{"ft1.example:9001", "ft2.example"}));
    QCOMPARE(out.size, int64_t(1234));
    QVERIFY(out.__isset.created && out.__isset.updated);

    const std::vector<LmTestCall> calls = server.calls("createFile");
    QCOMPARE(calls.size(), size_t(1));
    QCOMPARE(calls[0].arg<std::string>(0), std::string("app-key"));
    QCOMPARE(calls[0].arg<std::string>(1), std::string("app-sign"));
    // Recorded arguments are indexed from zero in call order, so index 2 is the file record as the
    // service received it.
    QVERIFY(calls[0].arg<FileInfo>(2) == file);

    FileInfo queried;
    c->queryFile(queried, "app-key", "sign2", kHashid);
    QVERIFY(queried == out);

    // An unknown hashid yields a NotFoundException whose value carries the requested hashid back.
    auto nf = expectThrow<NotFoundException>([&] { c->queryFile(queried, "k", "s", std::string(40, '0')); });
    QCOMPARE(nf.value, std::string(40, '0'));

    // A record with an empty host list is delivered as such.
    FileInfo noHosts;
    noHosts.hashid = kHashid;
    noHosts.__set_hosts({});
    server.scriptResult("createFile", noHosts);
    c->createFile(out, "k", "s", file);
    // The set flag is checked as well as the size, because an unset list and a set but empty list
    // both have no elements.
    QVERIFY(out.__isset.hosts);
    QVERIFY(out.hosts.empty());
}

void TestLmServiceClients::bookStore()
{
    LmTestServiceData &data = *m_services->data();
    QVERIFY(data.addAccount("reader", "pw"));
    const std::string token = data.issueToken("reader");
    LmServiceConnection<BookStoreClient> c(m_services->bookStore().port());

    SyncState state;
    c->getSyncState(state, token);
    // A fresh account starts with update count 0. Each change below raises the count by one and
    // stamps the changed object with the new value.
    QCOMPARE(state.updateCount, 0);
    QVERIFY(state.currentTime > 0);

    Bookshelf shelf;
    shelf.__set_name("Novels");
    Bookshelf created;
    c->createBookshelf(created, token, shelf);
    // 36 is the length of a textual UUID: 32 hex digits plus four hyphens.
    QCOMPARE(int(created.uuid.size()), 36);
    QCOMPARE(created.updateSequenceNum, 1);
    QCOMPARE(created.name, std::string("Novels"));

    Bookshelf change;
    change.__set_uuid(created.uuid);
    change.__set_defaultBookshelf(true);
    // The update returns the new sequence number: the shelf was created at 1, so this change is 2.
    QCOMPARE(c->updateBookshelf(token, change), 2);

    Bookshelf got;
    c->getBookshelf(got, token, created.uuid);
    QVERIFY(got.defaultBookshelf);
    c->getDefaultBookshelf(got, token);
    QCOMPARE(got.uuid, created.uuid);
    std::vector<Bookshelf> shelves;
    c->listBookshelves(shelves, token);
    QCOMPARE(shelves.size(), size_t(1));

    Book book;
    book.__set_bookshelfUuid(created.uuid);
    book.__set_documentHashid(kHashid);
    book.__set_title("A Title");
    book.__set_authors({"One", "Two"});
    book.__set_annotationData(std::string("\0\1\2annot", 8));
    book.__set_active(true);
    Book stored;
    c->createBook(stored, token, book);
    // Numbering goes on from the shelf's 2, so this book gets 3 and the title edit below gets 4.
    QCOMPARE(stored.updateSequenceNum, 3);
    QCOMPARE(stored.authors, book.authors);

    Book fetched;
    c->getBook(fetched, token, stored.uuid, true);
    QCOMPARE(fetched.annotationData, book.annotationData);
    // (a result structure is filled, not reset: a fresh one per call)
    Book withoutAnnotation;
    // Passing false leaves the annotation flag unset, while the other fields such as the title
    // still arrive.
    c->getBook(withoutAnnotation, token, stored.uuid, false);
    QVERIFY(!withoutAnnotation.__isset.annotationData);
    QCOMPARE(withoutAnnotation.title, book.title);
    std::string annotation;
    c->getBookAnnotation(annotation, token, stored.uuid);
    QCOMPARE(annotation, book.annotationData);

    Book edit;
    edit.__set_uuid(stored.uuid);
    edit.__set_title("B Title");
    QCOMPARE(c->updateBook(token, edit), 4);

    BookFilter filter;
    filter.__set_order(BookSortOrder::TITLE);
    filter.__set_bookshelfUuid(created.uuid);
    BookResultSpec spec;
    spec.__set_includeTitle(true);
    BookList list;
    // Only includeTitle is set in the result spec, so the listed book carries its title but not
    // its authors.
    c->findBooks(list, token, filter, 0, 10, spec);
    QCOMPARE(list.total, 1);
    QCOMPARE(list.books.size(), size_t(1));
    QCOMPARE(list.books[0].title, std::string("B Title"));
    QVERIFY(!list.books[0].__isset.authors);

    Book second;
    second.__set_title("Second");
    Book secondStored;
    c->createBook(secondStored, token, second);
    Book third;
    c->createBook(third, token, second);
    // The second and third books were created at 5 and 6, so removing the second is 7 and the
    // batch removal of the third is 8. An empty batch changes nothing and reports 8 again, and
    // removing the shelf is 9.
    QCOMPARE(c->expungeBook(token, secondStored.uuid), 7);
    QCOMPARE(c->expungeBooks(token, {third.uuid}), 8);
    QCOMPARE(c->expungeBooks(token, {}), 8);
    QCOMPARE(c->expungeBookshelf(token, created.uuid), 9);

    SyncChunkFilter all;
    all.__set_includeBooks(true);
    all.__set_includeBookAnnotations(true);
    all.__set_includeBookshelves(true);
    all.__set_includeExpunged(true);
    SyncChunk chunk;
    // With room for 16 changes the whole history from 0 fits: one live book, two removed books and
    // the removed shelf.
    c->getSyncChunk(chunk, token, 0, 16, all);
    QCOMPARE(chunk.updateCount, 9);
    QCOMPARE(chunk.chunkHighUSN, 9);
    QCOMPARE(chunk.books.size(), size_t(1));
    QCOMPARE(chunk.books[0].annotationData, book.annotationData);
    QCOMPARE(chunk.expungedBooks.size(), size_t(2));
    QCOMPARE(chunk.expungedBookshelves, std::vector<std::string>{created.uuid});
    // In chunks: the first two changes only (the book at 4, its sibling
    // expunged at 7).
    SyncChunk part;
    c->getSyncChunk(part, token, 0, 2, all);
    QCOMPARE(part.chunkHighUSN, 7);
    QCOMPARE(part.books.size(), size_t(1));
    QCOMPARE(part.expungedBooks, std::vector<std::string>{secondStored.uuid});
    // The shelf's only remaining change, its removal at 9, lies past this chunk's high mark of 7,
    // so neither shelf list is set.
    QVERIFY(!part.__isset.bookshelves && !part.__isset.expungedBookshelves);

    // The service saw the arguments as sent.
    const std::vector<LmTestCall> chunks = m_services->bookStore().calls("getSyncChunk");
    // Only the two getSyncChunk calls above went over TCP. The byte tests call send_ on a memory
    // buffer and never reach this service.
    QCOMPARE(chunks.size(), size_t(2));
    QCOMPARE(chunks[0].arg<std::string>(0), token);
    QCOMPARE(chunks[0].arg<int32_t>(2), 16);
    QVERIFY(chunks[0].arg<SyncChunkFilter>(3) == all);
    // Index 1 is the second expungeBooks call, the one with an empty list; it reached the service
    // as an empty list.
    QCOMPARE(m_services->bookStore().calls("expungeBooks")[1].arg<std::vector<std::string>>(1).size(), size_t(0));

    // Declared exceptions of the service's own making.
    auto nf = expectThrow<NotFoundException>([&] { c->getBook(fetched, token, "missing", false); });
    QCOMPARE(nf.value, std::string("missing"));
    Book orphan;
    orphan.__set_bookshelfUuid("no-such-shelf");
    // A book that names a bookshelf which does not exist is refused with the same exception type.
    expectThrow<NotFoundException>([&] { c->createBook(fetched, token, orphan); });

    // Removals go in order up to the first unknown uuid and stay done.
    Book x, y;
    c->createBook(x, token, second);
    c->createBook(y, token, second);
    // before is read after x and y were created, so only the expungeBooks call below can move it.
    const int32_t before = data.account("reader").updateCount;
    nf = expectThrow<NotFoundException>([&] { c->expungeBooks(token, {x.uuid, "missing", y.uuid}); });
    QCOMPARE(nf.value, std::string("missing"));
    const LmTestServiceData::Account after = data.account("reader");
    QVERIFY(!after.books.count(x.uuid));
    QVERIFY(after.books.count(y.uuid));
    QCOMPARE(after.expungedBooks.at(x.uuid), before + 1);
    // x's removal is stamped before + 1 and the count rose only once. The failure at "missing"
    // stopped the batch, y stayed, and x's removal was not undone.
    QCOMPARE(after.updateCount, before + 1);
}

void TestLmServiceClients::bookStoreAuthentication()
{
    LmTestServiceData &data = *m_services->data();
    QVERIFY(data.addAccount("expiring", "pw"));
    const std::string token = data.issueToken("expiring");
    LmServiceConnection<BookStoreClient> c(m_services->bookStore().port());
    SyncState state;
    // This first call succeeds, which shows the token was valid, so the AUTH_EXPIRED below comes
    // from expireToken alone.
    c->getSyncState(state, token);
    data.expireToken(token);
    auto e = expectThrow<UserException>([&] { c->getSyncState(state, token); });
    QCOMPARE(e.errorCode, ErrorCode::AUTH_EXPIRED);
    e = expectThrow<UserException>([&] { c->getSyncState(state, "unknown"); });
    // A token that was never issued gives INVALID_AUTH, which differs from the expired case.
    QCOMPARE(e.errorCode, ErrorCode::INVALID_AUTH);
}

void TestLmServiceClients::userStore()
{
    LmTestUserStore &server = m_services->userStore();
    LmServiceConnection<UserStoreClient> c(server.port());
    const ServiceConstants &k = g_Service_constants;

    // The accepted version is read from the generated constants. A major of 2 with minor 0 is
    // refused, and the major recorded from the first call must be the 16-bit value 1.
    QVERIFY(c->checkVersion("Lumora 1.0; Linux; pc", k.ovixVersionMajor, k.ovixVersionMinor));
    QVERIFY(!c->checkVersion("Lumora", 2, 0));
    QCOMPARE(server.calls("checkVersion")[0].arg<int16_t>(1), int16_t(1));

    BootstrapInfo boot;
    c->getBootstrapInfo(boot, "en_US");
    QCOMPARE(boot.profiles.size(), size_t(1));
    // The bootstrap profile points clients at the addresses the test services actually listen on.
    QCOMPARE(boot.profiles[0].settings.userStoreHost, server.address());
    QCOMPARE(boot.profiles[0].settings.fileStoreHost, m_services->fileStore().address());

    CaptchaResult captcha;
    c->getCaptcha(captcha, "png", 120, 40);
    // The returned bytes must decode as a PNG image of the requested 120 by 40. The height
    // recorded at argument index 2 shows the 16-bit value reached the service.
    QCOMPARE(QImage::fromData(QByteArray::fromStdString(captcha.image), "PNG").size(), QSize(120, 40));
    QCOMPARE(server.calls("getCaptcha")[0].arg<int16_t>(2), int16_t(40));

    RegisterParam reg;
    reg.__set_username("newuser");
    reg.__set_password("secret");
    reg.__set_email("new@example.org");
    reg.__set_captchaId(captcha.captchaId);
    // The captcha code is taken from the shared service data, not read from the image.
    reg.__set_captchaCode(m_services->data()->captchaCode());
    c->registerUser(reg);
    // The captcha is used up.
    auto ue = expectThrow<UserException>([&] { c->registerUser(reg); });
    QCOMPARE(ue.errorCode, ErrorCode::BAD_DATA_FORMAT);

    AuthenticationParam sign;
    sign.__set_signInId("new@example.org");
    sign.__set_password("secret");
    AuthenticationResult auth;
    c->authenticate(auth, sign);
    QVERIFY(QRegularExpression(QString::fromStdString(k.AUTH_TOKEN_PATTERN))
                .match(QString::fromStdString(auth.authenticationToken)).hasMatch());
    // The token must match the pattern and have exactly the maximum length given in the constants.
    QCOMPARE(int(auth.authenticationToken.size()), k.AUTH_TOKEN_LENGTH_MAX);
    QVERIFY(auth.expiration > auth.currentTime);
    QCOMPARE(auth.user.username, std::string("newuser"));
    QCOMPARE(auth.bookstore, m_services->bookStore().address());

    AuthenticationResult renewed;
    c->refreshAuthentication(renewed, auth.authenticationToken);
    // Refreshing issues a different token, and getUser then accepts the new one.
    QVERIFY(renewed.authenticationToken != auth.authenticationToken);
    User user;
    c->getUser(user, renewed.authenticationToken);
    QCOMPARE(user.email, std::string("new@example.org"));

    CaptchaResult captcha2;
    c->getCaptcha(captcha2, "png", 120, 40);
    ResetPwdParam reset;
    reset.__set_account("newuser");
    reset.__set_captchaId(captcha2.captchaId);
    reset.__set_captchaCode(m_services->data()->captchaCode());
    c->resetPassword(reset);
    ChangePwdParam change;
    change.__set_account("newuser");
    // The reset key is taken from the service data after resetPassword has run. changePassword
    // then replaces the password with "other".
    change.__set_resetkey(m_services->data()->resetKey("newuser"));
    change.__set_newpwd("other");
    c->changePassword(change);

    // The old password now fails with INVALID_AUTH, and only the new one signs in.
    ue = expectThrow<UserException>([&] { c->authenticate(auth, sign); });
    QCOMPARE(ue.errorCode, ErrorCode::INVALID_AUTH);
    sign.__set_password("other");
    c->authenticate(auth, sign);
    // Index 2 is the third authenticate call, since failed calls are recorded too: the first
    // success and the refused attempt come before it.
    QVERIFY(server.calls("authenticate")[2].arg<AuthenticationParam>(0) == sign);
}

void TestLmServiceClients::createFileBytes()
{
    FileInfo file;
    // hashid is assigned without its setter, yet it still appears in the bytes below, unlike name.
    file.hashid = kHashid;
    file.name = "ignored"; // flag down: not sent
    file.__set_size(7);
    // true selects the framed transport, so the bytes start with the frame length.
    const std::string bytes = sent<FileStoreClient>(
        [&](FileStoreClient &c) { c.send_createFile("K", "S", file); }, true);

    // 101 counts every byte after the length prefix: 4 for the version, 14 for the name with its
    // length, 4 for the sequence id, 8 for each one-letter string field (16), 3 for the struct
    // header, 47 for the hashid field, 11 for the size field and 2 stop bytes.
    const std::string expected = std::string("\x00\x00\x00\x65", 4) // frame length 101
        + std::string("\x80\x01\x00\x01", 4)                        // version 1, call
        + std::string("\x00\x00\x00\x0a", 4) + "createFile"
        + std::string("\x00\x00\x00\x00", 4)                        // sequence id 0
        + std::string("\x0b\x00\x01\x00\x00\x00\x01", 7) + "K"      // 1: appKey
        + std::string("\x0b\x00\x02\x00\x00\x00\x01", 7) + "S"      // 2: sign
        + std::string("\x0c\x00\x03", 3)                            // 3: file
        + std::string("\x0b\x00\x01\x00\x00\x00\x28", 7) + kHashid  //    1: hashid
        + std::string("\x0a\x00\x04", 3) + std::string("\0\0\0\0\0\0\0\x07", 8) // 4: size
        + std::string("\x00", 1)                                    //    stop
        + std::string("\x00", 1);                                   // stop
    // Comparing hex strings makes a mismatch readable in the failure message.
    QCOMPARE(QByteArray::fromStdString(bytes).toHex(), QByteArray::fromStdString(expected).toHex());
}

void TestLmServiceClients::syncChunkFilterBytes()
{
    SyncChunkFilter filter;
    filter.__set_includeBooks(true);
    filter.__set_includeBookAnnotations(true);
    filter.__set_includeBookshelves(true);
    filter.__set_includeExpunged(true);
    // The same send is reused after the filter changes, so the two comparisons differ only in the
    // set flag of field 2.
    auto call = [&](BookStoreClient &c) { c.send_getSyncChunk("T", 5, 16, filter); };
    auto expected = [&](bool withAnnotations) {
        return expectedCall("getSyncChunk", [&](TProtocol &p) {
            str(p, 1, "T");
            i32(p, 2, 5);
            i32(p, 3, 16);
            p.writeFieldBegin("filter", T_STRUCT, 4);
            p.writeStructBegin("SyncChunkFilter");
            flag(p, 1, true);
            if (withAnnotations)
                flag(p, 2, true);
            flag(p, 3, true);
            flag(p, 4, true);
            p.writeFieldStop();
            p.writeStructEnd();
            p.writeFieldEnd();
        });
    };
    // sent is called without framing here, so the bytes are the bare message.
    QCOMPARE(sent<BookStoreClient>(call), expected(true));
    // Clearing only the flag drops field 2 from the bytes while its value stays true, so the flag,
    // not the value, decides what is sent.
    filter.__isset.includeBookAnnotations = false;
    QCOMPARE(sent<BookStoreClient>(call), expected(false));
}

void TestLmServiceClients::argumentsAlwaysWritten()
{
    // An empty list argument is still sent.
    QCOMPARE(sent<BookStoreClient>([](BookStoreClient &c) { c.send_expungeBooks("T", {}); }),
             expectedCall("expungeBooks", [](TProtocol &p) {
                 str(p, 1, "T");
                 p.writeFieldBegin("uuids", T_LIST, 2);
                 // Even with no elements, the element type and a count of zero are written.
                 p.writeListBegin(T_STRING, 0);
                 p.writeListEnd();
                 p.writeFieldEnd();
             }));
    // Width and height travel as 16-bit values.
    QCOMPARE(sent<UserStoreClient>([](UserStoreClient &c) { c.send_getCaptcha("png", 120, 40); }),
             expectedCall("getCaptcha", [](TProtocol &p) {
                 str(p, 1, "png");
                 p.writeFieldBegin("width", T_I16, 2);
                 p.writeI16(120);
                 p.writeFieldEnd();
                 p.writeFieldBegin("height", T_I16, 3);
                 p.writeI16(40);
                 p.writeFieldEnd();
             }));
    // Empty structures are written as structures.
    QCOMPARE(sent<UserStoreClient>([](UserStoreClient &c) { c.send_registerUser(RegisterParam()); }),
             expectedCall("registerUser", [](TProtocol &p) {
                 // A default RegisterParam has no fields set, yet it is still sent as field 1
                 // holding only a stop byte.
                 p.writeFieldBegin("param", T_STRUCT, 1);
                 p.writeStructBegin("RegisterParam");
                 p.writeFieldStop();
                 p.writeStructEnd();
                 p.writeFieldEnd();
             }));
}

// QTEST_GUILESS_MAIN runs the slots in order under a core application without a GUI.
QTEST_GUILESS_MAIN(TestLmServiceClients)
#include "tst_lmserviceclients.moc"
