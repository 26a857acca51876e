/*
 * Checks LmUserStore::toString, both for bare error codes and for the three exception types.
 * Helpers build each exception with only the fields they are given marked as set. The codes rows
 * feed each code from 1 to 9 plus out-of-range values. The exceptions rows format each exception
 * while the data table is built, and the test function compares the stored strings.
 * unsetFieldReadsEmpty shows that a field only counts once its set flag is on.
 */
#include <lmsvce/lmuserstore.h>

#include <QtTest>

using orvane::ovix::ErrorCode;
using orvane::ovix::NotFoundException;
using orvane::ovix::SystemException;
using orvane::ovix::UserException;

namespace {

// The detail goes in through __set_detail so its set flag is raised; a null detail leaves the
// field unset, which the rows expect as an empty detail.
UserException userException(int code, const char* detail)
{
    UserException e;
    e.errorCode = ErrorCode::type(code);
    if (detail)
        e.__set_detail(detail);
    return e;
}

// A given extra is set as well, but every row expects it never to appear in the text.
SystemException systemException(int code, const char* detail, const int* extra)
{
    SystemException e;
    e.errorCode = ErrorCode::type(code);
    if (detail)
        e.__set_detail(detail);
    if (extra)
        e.__set_extra(*extra);
    return e;
}

// Either null argument leaves that field unset, so the expected text has an empty slot between the
// colons, as in "NotFoundException: : 0123-abcd".
NotFoundException notFound(const char* item, const char* value)
{
    NotFoundException e;
    if (item)
        e.__set_item(item);
    if (value)
        e.__set_value(value);
    return e;
}

} // namespace

class TestLmUserStore : public QObject
{
    Q_OBJECT

private slots:
    void codes_data();
    void codes();
    void exceptions_data();
    void exceptions();
    void unsetFieldReadsEmpty();
};

// Rows 0, 10, 42 and -1 have no matching name and are all expected as UNKNOWN, the same text as
// code 1.
void TestLmUserStore::codes_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");

    QTest::newRow("1") << 1 << "UNKNOWN";
    QTest::newRow("2") << 2 << "BAD_DATA_FORMAT";
    QTest::newRow("3") << 3 << "PERMISSION_DENIED";
    QTest::newRow("4") << 4 << "DATA_REQUIRED";
    QTest::newRow("5") << 5 << "DATA_CONFLICT";
    QTest::newRow("6") << 6 << "INVALID_AUTH";
    QTest::newRow("7") << 7 << "LIMIT_REACHED";
    QTest::newRow("8") << 8 << "AUTH_EXPIRED";
    QTest::newRow("9") << 9 << "INTERNAL_ERROR";
    QTest::newRow("0") << 0 << "UNKNOWN";
    QTest::newRow("10") << 10 << "UNKNOWN";
    QTest::newRow("42") << 42 << "UNKNOWN";
    QTest::newRow("-1") << -1 << "UNKNOWN";
}

void TestLmUserStore::codes()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    // ErrorCode::type(code) casts any int, including ones with no enumerator, so out-of-range
    // values reach toString unchanged.
    QCOMPARE(LmUserStore::toString(ErrorCode::type(code)), name);
}

void TestLmUserStore::exceptions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // Any value would do for extra: the rows that use it only check that it is left out of the
    // text.
    const int extra = 77;
    // Every expected string follows "Type: CODE: detail"; a missing or empty detail leaves nothing
    // after the last ": ".
    QTest::newRow("user, detail") << LmUserStore::toString(userException(8, "token too old"))
                                  << "UserException: AUTH_EXPIRED: token too old";
    QTest::newRow("user, no detail") << LmUserStore::toString(userException(8, nullptr))
                                     << "UserException: AUTH_EXPIRED: ";
    QTest::newRow("user, empty detail") << LmUserStore::toString(userException(2, ""))
                                        << "UserException: BAD_DATA_FORMAT: ";
    // The detail is given as UTF-8 bytes and the expected text is decoded with fromUtf8, so
    // toString must read the detail as UTF-8 for the strings to match.
    QTest::newRow("user, UTF-8 detail") << LmUserStore::toString(userException(5, "B\xc3\xbc" "cher: \xe4\xb9\xa6"))
                                        << QString::fromUtf8("UserException: DATA_CONFLICT: B\xc3\xbc" "cher: \xe4\xb9\xa6");
    QTest::newRow("user, code 42") << LmUserStore::toString(userException(42, "x"))
                                   << "UserException: UNKNOWN: x";
    QTest::newRow("system, detail") << LmUserStore::toString(systemException(9, "db down", nullptr))
                                    << "SystemException: INTERNAL_ERROR: db down";
    QTest::newRow("system, no detail") << LmUserStore::toString(systemException(7, nullptr, nullptr))
                                       << "SystemException: LIMIT_REACHED: ";
    QTest::newRow("system, extra not shown") << LmUserStore::toString(systemException(3, "no", &extra))
                                             << "SystemException: PERMISSION_DENIED: no";
    QTest::newRow("system, extra only") << LmUserStore::toString(systemException(6, nullptr, &extra))
                                        << "SystemException: INVALID_AUTH: ";
    QTest::newRow("system, code 0") << LmUserStore::toString(systemException(0, "d", nullptr))
                                    << "SystemException: UNKNOWN: d";
    QTest::newRow("system, code 10") << LmUserStore::toString(systemException(10, "d", nullptr))
                                     << "SystemException: UNKNOWN: d";
    QTest::newRow("not found, both") << LmUserStore::toString(notFound("Book.uuid", "0123-abcd"))
                                     << "NotFoundException: Book.uuid: 0123-abcd";
    QTest::newRow("not found, item only") << LmUserStore::toString(notFound("Book.uuid", nullptr))
                                          << "NotFoundException: Book.uuid: ";
    QTest::newRow("not found, value only") << LmUserStore::toString(notFound(nullptr, "0123-abcd"))
                                           << "NotFoundException: : 0123-abcd";
    QTest::newRow("not found, neither") << LmUserStore::toString(notFound(nullptr, nullptr))
                                        << "NotFoundException: : ";
}

void TestLmUserStore::exceptions()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // Only compares here; all formatting already happened in exceptions_data.
    QCOMPARE(text, expected);
}

// A field assigned without its set flag is treated as absent.
void TestLmUserStore::unsetFieldReadsEmpty()
{
    UserException u;
    u.errorCode = ErrorCode::DATA_REQUIRED;
    // Assigned directly, so the set flag stays off and the stale text must not show.
    u.detail = "stale";
    QCOMPARE(LmUserStore::toString(u), QStringLiteral("UserException: DATA_REQUIRED: "));

    NotFoundException n;
    // item is assigned without its flag while value goes through __set_value, so only value is
    // expected after the second colon.
    n.item = "stale";
    n.__set_value("v");
    QCOMPARE(LmUserStore::toString(n), QStringLiteral("NotFoundException: : v"));
}

// Runs the tests under a QCoreApplication without a GUI; the .moc include follows because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestLmUserStore)
#include "tst_lmuserstore.moc"
