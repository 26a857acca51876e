// Constants, error codes and structure encoding of the service definition.

#include <QtTest>

#include <type_traits>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>

#include "Data_types.h"
#include "Service_constants.h"
#include "Service_types.h"

using namespace apache::thrift::protocol;
using namespace apache::thrift::transport;
using namespace orvane::ovix;

namespace {

// Writes one structure through a binary protocol into a fresh memory buffer and returns the bytes,
// so tests can compare or re-read exactly what would go on the wire.
template<class S> std::string encode(const S &s)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol p(buffer);
    s.write(&p);
    return buffer->getBufferAsString();
}

// A buffer that reads BYTES in place.
std::shared_ptr<TMemoryBuffer> readBuffer(const std::string &bytes)
{
    // The buffer observes the string's storage without copying it, so BYTES must outlive every
    // read through it; the const_cast only fits the constructor's signature, and the buffer is
    // only read here.
    return std::make_shared<TMemoryBuffer>(
        reinterpret_cast<uint8_t *>(const_cast<char *>(bytes.data())), uint32_t(bytes.size()));
}

// S starts default-constructed, so any field absent from BYTES keeps its default and unset flag; a
// required field absent makes read() throw, as requiredFieldMissingFailsRead expects.
template<class S> S decode(const std::string &bytes)
{
    TBinaryProtocol p(readBuffer(bytes));
    S s;
    s.read(&p);
    return s;
}

// Writes a structure field by field.
std::string fields(const std::function<void(TProtocol &)> &f)
{
    auto buffer = std::make_shared<TMemoryBuffer>();
    TBinaryProtocol p(buffer);
    p.writeStructBegin("s");
    f(p);
    p.writeFieldStop();
    p.writeStructEnd();
    return buffer->getBufferAsString();
}

// Counts only top-level fields: each field header gives a type, skip() consumes the whole value,
// nested structures and lists included, and the loop ends at the first T_STOP header.
int countFields(const std::string &bytes)
{
    TBinaryProtocol p(readBuffer(bytes));
    std::string name;
    TType type;
    int16_t id;
    int n = 0;
    p.readStructBegin(name);
    for (;;) {
        p.readFieldBegin(name, type, id);
        if (type == T_STOP)
            break;
        p.skip(type);
        ++n;
    }
    return n;
}

} // namespace

// Each slot checks one aspect of the compiled service definition: constant values, pattern texts,
// enum numbering, and how structures read and write in the binary protocol.
class TestLmServiceData : public QObject
{
    Q_OBJECT
private slots:
    void limits_data();
    void limits();
    void patterns_data();
    void patterns();
    void patternRelations();
    void errorCodes();
    void optionalFieldsTravelOnlyWhenFlagged();
    void requiredFieldMissingFailsRead_data();
    void requiredFieldMissingFailsRead();
    void unknownAndMistypedFieldsAreSkipped();
    void listElementTypeIsNotCompared();
    void exceptionsKeepTheirFields();
};

void TestLmServiceData::limits_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<qint64>("expected");
    QTest::addColumn<int>("size");
    const ServiceConstants &c = g_Service_constants;
// The row tag is the constant's name, and sizeof records the member's width so limits() can check
// its type as well as its value.
#define ROW(name, v) QTest::newRow(#name) << qint64(c.name) << qint64(v) << int(sizeof(c.name))
    ROW(USERNAME_LENGTH_MIN, 1); ROW(USERNAME_LENGTH_MAX, 64);
    ROW(PASSWORD_LENGTH_MIN, 1); ROW(PASSWORD_LENGTH_MAX, 64);
    ROW(EMAIL_LENGTH_MIN, 6); ROW(EMAIL_LENGTH_MAX, 255);
    ROW(AUTH_TOKEN_LENGTH_MIN, 24); ROW(AUTH_TOKEN_LENGTH_MAX, 24);
    ROW(UUID_LENGTH_MIN, 36); ROW(UUID_LENGTH_MAX, 36);
    ROW(HASHID_LENGTH_MIN, 40); ROW(HASHID_LENGTH_MAX, 40);
    ROW(BOOKSHELF_NAME_LENGTH_MIN, 1); ROW(BOOKSHELF_NAME_LENGTH_MAX, 100);
    ROW(BOOK_TITLE_LENGTH_MIN, 1); ROW(BOOK_TITLE_LENGTH_MAX, 255);
    ROW(ANNOTATION_NAME_LENGTH_MIN, 0); ROW(ANNOTATION_NAME_LENGTH_MAX, 64);
    ROW(CONTAINER_SIZE_MAX, 10000); ROW(STRING_LENGTH_MAX, 1000000);
    ROW(BOOK_DESCRIPTION_LENGTH_MIN, 0); ROW(BOOK_DESCRIPTION_LENGTH_MAX, 600);
    ROW(BOOK_FORMAT_LENGTH_MIN, 0); ROW(BOOK_FORMAT_LENGTH_MAX, 16);
    ROW(BOOK_PUBLISHER_LENGTH_MIN, 0); ROW(BOOK_PUBLISHER_LENGTH_MAX, 255);
    ROW(BOOK_AUTHOR_LENGTH_MIN, 1); ROW(BOOK_AUTHOR_LENGTH_MAX, 255); ROW(BOOK_AUTHORS_COUNT_MAX, 5);
    ROW(BOOKSHELF_COUNT_MAX, 50); ROW(BOOK_COUNT_MAX, 1000);
    ROW(FILE_NAME_LENGTH_MIN, 0); ROW(FILE_NAME_LENGTH_MAX, 255);
    ROW(FILE_FORMAT_LENGTH_MIN, 0); ROW(FILE_FORMAT_LENGTH_MAX, 32);
    ROW(FILE_HOSTS_COUNT_MAX, 10); ROW(FILE_HOST_LENGTH_MIN, 1); ROW(FILE_HOST_LENGTH_MAX, 255);
#undef ROW
    // Rows written by hand, outside ROW, because their widths are not the 4 bytes of the other
    // limits.
    QTest::newRow("FILE_SIZE_MIN") << qint64(c.FILE_SIZE_MIN) << qint64(1) << 8;
    QTest::newRow("FILE_SIZE_MAX") << qint64(c.FILE_SIZE_MAX) << qint64(100000000) << 8;
    QTest::newRow("ovixVersionMajor") << qint64(c.ovixVersionMajor) << qint64(1) << 2;
    QTest::newRow("ovixVersionMinor") << qint64(c.ovixVersionMinor) << qint64(0) << 2;
}

void TestLmServiceData::limits()
{
    QFETCH(qint64, value);
    QFETCH(qint64, expected);
    QFETCH(int, size);
    QCOMPARE(value, expected);
    // i32 limits, i64 file sizes, i16 version numbers
    const QByteArray tag = QTest::currentDataTag();
    // The width expected follows from the tag alone: "FILE_SIZE_MAX" gives 8, "ovixVersionMinor"
    // gives 2, and every other tag, such as "USERNAME_LENGTH_MAX", gives 4.
    const int want = tag.startsWith("FILE_SIZE") ? 8 : tag.startsWith("ovix") ? 2 : 4;
    QCOMPARE(size, want);
}

void TestLmServiceData::patterns_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("expected");
    const ServiceConstants &c = g_Service_constants;
    // Raw literals: every backslash is one character of the value.
    const QByteArray p1 = R"(^[a-z]([a-z0-9_-]{0,62}[a-z0-9])?$)";
    const QByteArray p2 = R"(^[A-Za-z0-9!#$%&'()*+,./:;<=>?@^_`{|}~\[\]\\-]{1,64}$)";
    const QByteArray p3 = R"(^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*\.([A-Za-z]{2,})$)";
    const QByteArray p4 = R"(^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)";
    const QByteArray p5 = R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)";
    const QByteArray p6 = R"(^[0-9a-f]{40}$)";
    const QByteArray p7 = R"(^[^\p{Cc}\p{Z}]([^\p{Cc}\p{Zl}\p{Zp}]{0,98}[^\p{Cc}\p{Z}])?$)";
    const QByteArray p8 = R"(^[^\p{Cc}\p{Z}]([^\p{Cc}\p{Zl}\p{Zp}]{0,253}[^\p{Cc}\p{Z}])?$)";
    const QByteArray p9 = R"(^[^\p{Cc}\p{Z}]([^\p{Cc}\p{Zl}\p{Zp}]{0,62}[^\p{Cc}\p{Z}])?$)";
    const QByteArray p10 = R"(^[0-9a-zA-Z]{0,16}$)";
    const QByteArray p11 = R"(^[^\p{Cc}\p{Z}"]([^\p{Cc}\p{Zl}\p{Zp}"]{0,253}[^\p{Cc}\p{Z}"])?$)";
    const QByteArray p12 = R"(^[0-9a-zA-Z]{0,32}$)";
// Each row pairs the string the constants object holds with the literal it must equal byte for
// byte; p8 serves for two constants.
#define ROW(name, p) QTest::newRow(#name) << QByteArray::fromStdString(c.name) << p
    ROW(USERNAME_PATTERN, p1);
    ROW(PASSWORD_PATTERN, p2);
    ROW(EMAIL_PATTERN, p3);
    ROW(AUTH_TOKEN_PATTERN, p4);
    ROW(UUID_PATTERN, p5);
    ROW(HASHID_PATTERN, p6);
    ROW(BOOKSHELF_NAME_PATTERN, p7);
    ROW(BOOK_TITLE_PATTERN, p8);
    ROW(ANNOTATION_NAME_PATTERN, p9);
    ROW(BOOK_FORMAT_PATTERN, p10);
    ROW(BOOK_PUBLISHER_PATTERN, p8);
    ROW(BOOK_AUTHOR_PATTERN, p11);
    ROW(FILE_FORMAT_PATTERN, p12);
#undef ROW
}

void TestLmServiceData::patterns()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(value, expected);
}

void TestLmServiceData::patternRelations()
{
    const ServiceConstants &c = g_Service_constants;
    QCOMPARE(c.BOOK_PUBLISHER_PATTERN, c.BOOK_TITLE_PATTERN);
    // P11 is P8 with the double quote added to each bracket expression.
    QString p8 = QString::fromStdString(c.BOOK_TITLE_PATTERN);
    // Only bracket expressions end in "\p{Z}]" or "\p{Zp}]", so inserting a double quote before
    // each closing bracket turns the title pattern into the author pattern if they differ in
    // nothing else.
    p8.replace(QLatin1String("\\p{Z}]"), QLatin1String("\\p{Z}\"]"));
    p8.replace(QLatin1String("\\p{Zp}]"), QLatin1String("\\p{Zp}\"]"));
    QCOMPARE(p8, QString::fromStdString(c.BOOK_AUTHOR_PATTERN));
    // PASSWORD_PATTERN: "\[", "\]" and "\\-" inside its bracket expression.
    QVERIFY(QByteArray::fromStdString(c.PASSWORD_PATTERN).contains(QByteArray("~\\[\\]\\\\-]")));

    // The token pattern accepts the Base64 text of 16 bytes.
    const QString token = QString::fromLatin1(QByteArray(16, '\xab').toBase64());
    // 16 bytes make five full 3-byte groups and one leftover byte: 6 groups of 4 characters give
    // 24, and the single leftover byte takes "==" as padding.
    QCOMPARE(token.length(), 24);
    QVERIFY(token.endsWith(QLatin1String("==")));
    QVERIFY(QRegularExpression(QString::fromStdString(c.AUTH_TOKEN_PATTERN)).match(token).hasMatch());
}

void TestLmServiceData::errorCodes()
{
    // The numbering starts at 1, so 0 is never a valid code, which the map checks below confirm.
    QCOMPARE(int(ErrorCode::UNKNOWN), 1);
    QCOMPARE(int(ErrorCode::BAD_DATA_FORMAT), 2);
    QCOMPARE(int(ErrorCode::PERMISSION_DENIED), 3);
    QCOMPARE(int(ErrorCode::DATA_REQUIRED), 4);
    QCOMPARE(int(ErrorCode::DATA_CONFLICT), 5);
    QCOMPARE(int(ErrorCode::INVALID_AUTH), 6);
    QCOMPARE(int(ErrorCode::LIMIT_REACHED), 7);
    QCOMPARE(int(ErrorCode::AUTH_EXPIRED), 8);
    QCOMPARE(int(ErrorCode::INTERNAL_ERROR), 9);
    QCOMPARE(_ErrorCode_VALUES_TO_NAMES.size(), size_t(9));
    QVERIFY(!_ErrorCode_VALUES_TO_NAMES.count(0));
    // at() looks up by key, not position: key 8 names AUTH_EXPIRED.
    QCOMPARE(QByteArray(_ErrorCode_VALUES_TO_NAMES.at(8)), QByteArray("AUTH_EXPIRED"));
    QCOMPARE(int(BookSortOrder::CREATED), 1);
    QCOMPARE(int(BookSortOrder::UPDATED), 2);
    QCOMPARE(int(BookSortOrder::TITLE), 3);
    QCOMPARE(int(BookSortOrder::UPDATE_SEQUENCE_NUMBER), 4);
    QCOMPARE(_BookSortOrder_VALUES_TO_NAMES.size(), size_t(4));
    // The filter's order travels as a plain i32.
    QVERIFY((std::is_same<decltype(BookFilter::order), int32_t>::value));
    // The two parameter structures are separate types, not one type under two names.
    QVERIFY((!std::is_same<RegisterParam, ResetPwdParam>::value));
}

void TestLmServiceData::optionalFieldsTravelOnlyWhenFlagged()
{
    // hashid is required and written whatever its flag; the optional fields go out only when their
    // __isset flag is up.
    FileInfo f;
    f.hashid = std::string(40, 'a');
    QCOMPARE(countFields(encode(f)), 1);
    // Assigning the member directly leaves its flag down, so the encoding still holds one field;
    // only __set_name raises the flag.
    f.name = "book.pdf"; // flag down: not sent
    f.size = 12;
    QCOMPARE(countFields(encode(f)), 1);
    f.__set_name("book.pdf");
    QCOMPARE(countFields(encode(f)), 2);
    // exactly: struct { 1: string hashid, 2: string name } stop
    const std::string expected = fields([&](TProtocol &p) {
        p.writeFieldBegin("hashid", T_STRING, 1);
        p.writeString(f.hashid);
        p.writeFieldEnd();
        p.writeFieldBegin("name", T_STRING, 2);
        p.writeString("book.pdf");
        p.writeFieldEnd();
    });
    QCOMPARE(encode(f), expected);

    // An empty structure writes only the stop marker; the required list of
    // BootstrapInfo is always written.
    QCOMPARE(encode(Bookshelf()), std::string(1, '\0'));
    QCOMPARE(countFields(encode(BootstrapInfo())), 1);
    QCOMPARE(decode<BootstrapInfo>(encode(BootstrapInfo())).profiles.size(), size_t(0));
}

void TestLmServiceData::requiredFieldMissingFailsRead_data()
{
    QTest::addColumn<int>("which");
    QTest::newRow("FileInfo without hashid") << 0;
    QTest::newRow("profile without settings") << 1;
    QTest::newRow("AuthenticationResult without expiration") << 2;
    QTest::newRow("BookList without books") << 3;
    QTest::newRow("UserException without errorCode") << 4;
    QTest::newRow("SystemException without errorCode") << 5;
}

void TestLmServiceData::requiredFieldMissingFailsRead()
{
    QFETCH(int, which);
    // Helpers writing one field of a given type and id; the field name is not written by the
    // binary protocol, so "f" does not matter.
    auto str = [](TProtocol &p, int16_t id, const std::string &v) {
        p.writeFieldBegin("f", T_STRING, id);
        p.writeString(v);
        p.writeFieldEnd();
    };
    auto i64 = [](TProtocol &p, int16_t id, int64_t v) {
        p.writeFieldBegin("f", T_I64, id);
        p.writeI64(v);
        p.writeFieldEnd();
    };
    auto i32 = [](TProtocol &p, int16_t id, int32_t v) {
        p.writeFieldBegin("f", T_I32, id);
        p.writeI32(v);
        p.writeFieldEnd();
    };
    try {
        switch (which) {
        case 0: // every optional field present, hashid missing
            // All of FileInfo's other fields are written, so the failure can come only from the
            // missing hashid.
            decode<FileInfo>(fields([&](TProtocol &p) {
                str(p, 2, "n"); str(p, 3, "pdf"); i64(p, 4, 5);
                p.writeFieldBegin("hosts", T_LIST, 5);
                p.writeListBegin(T_STRING, 1); p.writeString("h:1"); p.writeListEnd();
                p.writeFieldEnd();
                i64(p, 6, 1); i64(p, 7, 2);
            }));
            break;
        case 1: {
            BootstrapInfo info;
            // The outer list is present; the one profile in it has only field 1, so the failure
            // comes from reading the nested structure.
            std::string body = fields([&](TProtocol &p) {
                p.writeFieldBegin("profiles", T_LIST, 1);
                p.writeListBegin(T_STRUCT, 1);
                p.writeStructBegin("BootstrapProfile");
                str(p, 1, "default");
                p.writeFieldStop();
                p.writeStructEnd();
                p.writeListEnd();
                p.writeFieldEnd();
            });
            decode<BootstrapInfo>(body);
            break;
        }
        case 2:
            decode<AuthenticationResult>(fields([&](TProtocol &p) { str(p, 1, "t"); i64(p, 3, 7); }));
            break;
        case 3:
            // Fields 1, 2 and 4 are given and field 3 is left out.
            decode<BookList>(fields([&](TProtocol &p) { i32(p, 1, 0); i32(p, 2, 0); i32(p, 4, 3); }));
            break;
        case 4:
            decode<UserException>(fields([&](TProtocol &p) { str(p, 2, "detail"); }));
            break;
        case 5:
            decode<SystemException>(fields([&](TProtocol &p) { str(p, 2, "detail"); i32(p, 3, 1); }));
            break;
        }
        // Reached only when no case threw: QFAIL ends the test as failed.
        QFAIL("read succeeded");
    } catch (const TProtocolException &e) {
        // A missing required field must be reported as invalid data, not as another protocol error
        // type.
        QCOMPARE(int(e.getType()), int(TProtocolException::INVALID_DATA));
    }
}

void TestLmServiceData::unknownAndMistypedFieldsAreSkipped()
{
    // SyncChunk with an unknown field 9 and field 2 sent as a string.
    const std::string body = fields([](TProtocol &p) {
        p.writeFieldBegin("currentTime", T_I64, 1);
        p.writeI64(1234);
        p.writeFieldEnd();
        // Field 2 arrives with a type other than its declared one, so the reader skips it rather
        // than converting the string.
        p.writeFieldBegin("updateCount", T_STRING, 2);
        p.writeString("7");
        p.writeFieldEnd();
        // The unknown id 9 carries a nested structure, which must be skipped whole for field 3
        // after it to be read.
        p.writeFieldBegin("unknown", T_STRUCT, 9);
        p.writeStructBegin("x");
        p.writeFieldBegin("y", T_I32, 1);
        p.writeI32(1);
        p.writeFieldEnd();
        p.writeFieldStop();
        p.writeStructEnd();
        p.writeFieldEnd();
        p.writeFieldBegin("chunkHighUSN", T_I32, 3);
        p.writeI32(5);
        p.writeFieldEnd();
    });
    const SyncChunk c = decode<SyncChunk>(body);
    SyncChunk expected;
    expected.__set_currentTime(1234);
    expected.__set_chunkHighUSN(5);
    // Only currentTime and chunkHighUSN are set, with the values written, and the mistyped field's
    // flag stays down.
    QVERIFY(c == expected);
    QVERIFY(!c.__isset.updateCount);
}

void TestLmServiceData::listElementTypeIsNotCompared()
{
    // A list that announces another element type is read as the declared
    // strings all the same; the member is emptied first.
    const std::string body = fields([](TProtocol &p) {
        p.writeFieldBegin("hashid", T_STRING, 1);
        p.writeString("h");
        p.writeFieldEnd();
        p.writeFieldBegin("hosts", T_LIST, 5);
        // The list header announces i64 elements with a count of 2, yet two strings follow; the
        // reader takes the count and reads strings as the member declares.
        p.writeListBegin(T_I64, 2);
        p.writeString("a:1");
        p.writeString("b:2");
        p.writeListEnd();
        p.writeFieldEnd();
    });
    TBinaryProtocol p(readBuffer(body));
    FileInfo f;
    // A stale element put in first shows that reading replaces the list rather than appending to
    // it.
    f.__set_hosts({"old"});
    f.read(&p);
    QCOMPARE(f.hosts, (std::vector<std::string>{"a:1", "b:2"}));
    QVERIFY(f.__isset.hosts);
}

void TestLmServiceData::exceptionsKeepTheirFields()
{
    UserException u;
    // 42 is not one of the listed codes; it still travels as a plain i32 and comes back unchanged.
    u.errorCode = ErrorCode::type(42);
    const UserException u2 = decode<UserException>(encode(u));
    QCOMPARE(int(u2.errorCode), 42);
    // detail was never set on u, so the decoded copy leaves it unset as well.
    QVERIFY(!u2.__isset.detail);

    SystemException s;
    s.errorCode = ErrorCode::INTERNAL_ERROR;
    s.__set_extra(3);
    const SystemException s2 = decode<SystemException>(encode(s));
    QVERIFY(s2.__isset.extra);
    QCOMPARE(s2.extra, 3);

    // An exception with no field set encodes only the stop byte and decodes with empty strings and
    // both flags down.
    const NotFoundException n = decode<NotFoundException>(encode(NotFoundException()));
    QVERIFY(!n.__isset.item && !n.__isset.value);
    QVERIFY(n.item.empty() && n.value.empty());

    // All three are Thrift exceptions (a base handler catches them).
    QVERIFY((std::is_base_of<apache::thrift::TException, UserException>::value));
    QVERIFY((std::is_base_of<apache::thrift::TException, SystemException>::value));
    QVERIFY((std::is_base_of<apache::thrift::TException, NotFoundException>::value));
}

QTEST_GUILESS_MAIN(TestLmServiceData)
#include "tst_lmservicedata.moc"
