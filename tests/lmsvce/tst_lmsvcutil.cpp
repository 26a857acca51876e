/*
 * Checks the LmSvcUtil helpers: the MD5-based signs and salted hashes, UUID text forms,
 * conversions between millisecond counts and PostgreSQL date values, host and port parsing, and
 * string-list conversions. The digest tests do not rely on a built-in MD5 in the test. Instead,
 * each row names the exact bytes that should have been hashed, and runTool feeds them to openssl
 * or md5sum through /bin/sh, so a sign is correct only if it hashes those bytes in that order.
 * initTestCase must run first: it sets a local time zone away from UTC for the date tests and
 * skips the whole class if either tool is missing. The salt setters change process-wide state, so
 * saltSettings puts the defaults back at its end.
 */
#include <lmsvce/lmsvcutil.h>

#include <QProcess>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUuid>
#include <QtTest>

#include <ctime>

namespace {

// Runs a shell pipeline with the given bytes on its standard input and
// returns its trimmed standard output.
QByteArray runTool(const QString& pipeline, const QByteArray& input)
{
    // Returns an empty array if the shell cannot start; a missing result then shows up as a
    // mismatch in the comparison.
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), pipeline});
    if (!p.waitForStarted(5000))
        return QByteArray();
    p.write(input);
    // Closing the write channel gives the tool end-of-file; without it the tool would wait for
    // more input until the 10 s limit.
    p.closeWriteChannel();
    p.waitForFinished(10000);
    return p.readAllStandardOutput().trimmed();
}

QByteArray opensslBase64Md5(const QByteArray& input)
{
    // The 16-byte digest in Base64, the same form that makeAppSign produces.
    return runTool(QStringLiteral("openssl dgst -md5 -binary | base64"), input);
}

QByteArray md5sumHex(const QByteArray& input)
{
    const QByteArray out = runTool(QStringLiteral("md5sum"), input);
    // md5sum prints the hex digest followed by a space and a file marker; only the digest is kept.
    return out.left(out.indexOf(' '));
}

// The expected default salts; defaultSalts checks them, and the rows and saltSettings append them
// to the hashed bytes.
const QByteArray kPasswordSalt = "7c11543038cf6489f383453a";
const QByteArray kSecondPasswordSalt = "d2ef6221327e078a3ab600b3";
const QByteArray kAppSecretSalt = "4ae5765dc1507cded06a8e49";

QString utc(const QDateTime& t)
{
    // An invalid time becomes a null string, which matches the rows that expect no time.
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : QString();
}

} // namespace

class TestLmSvcUtil : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void signs_data();
    void signs();
    void signOfSplitStrings();
    void defaultSalts();
    void saltSettings();
    void uuidForms();

    void msecs_data();
    void msecs();
    void psqlDate_data();
    void psqlDate();
    void hostPort_data();
    void hostPort();
    void joinSplit_data();
    void joinSplit();
    void lines_data();
    void lines();
    void stdLists();
};

void TestLmSvcUtil::initTestCase()
{
    // A local zone away from UTC, so that reading a zone-less value as UTC
    // differs from reading it as local time.
    qputenv("TZ", "EST5EDT");
    // tzset makes the C library read the new TZ value right away, before any time conversion.
    tzset();
    // QSKIP in initTestCase skips every test of the class.
    if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()
        || QStandardPaths::findExecutable(QStringLiteral("md5sum")).isEmpty())
        QSKIP("openssl and md5sum are needed as reference tools");
}

// Every sign equals the reference tools' digest over the bytes the sign is
// made of: Base64 results against openssl, hexadecimal ones against md5sum.
void TestLmSvcUtil::signs_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QByteArray>("hashedBytes");
    QTest::addColumn<bool>("base64");

    // Each row calls the function when the data is built, so the result column holds the finished
    // sign.
    const QByteArray key = "0123456789abcdef0123456789abcdef";
    // Holds NUL and 0xff bytes with an explicit length of 12, to show that the data part is hashed
    // as raw bytes and not cut at a NUL.
    const QByteArray binary("\x00\x00\x00\x08\x00h\x00i\xff\xff\xff\xff", 12);
    const QString unicode = QString::fromUtf8("K\xc3\xb6nig \xe2\x80\x94 \xe4\xb9\xa6");

    QTest::newRow("app sign data+key")
        << LmSvcUtil::makeAppSign(QByteArray("hashid"), key.constData()) << QByteArray("hashid" + key) << true;
    QTest::newRow("app sign empty data")
        << LmSvcUtil::makeAppSign(QByteArray(), key.constData()) << key << true;
    // A null key adds nothing, so only the data is hashed.
    QTest::newRow("app sign null key")
        << LmSvcUtil::makeAppSign(QByteArray("abc"), nullptr) << QByteArray("abc") << true;
    // The key is read as a C string, so "ke\0y" adds only "ke".
    QTest::newRow("app sign key cut at NUL")
        << LmSvcUtil::makeAppSign(QByteArray("abc"), QByteArray("ke\0y", 4).constData()) << QByteArray("abcke") << true;
    // The four strings are joined in order with the key last; the key is passed first in this
    // overload.
    QTest::newRow("app sign four strings")
        << LmSvcUtil::makeAppSign(key.constData(), QStringLiteral("alice"), QStringLiteral("pw"),
                                  QStringLiteral("dev"), QStringLiteral("x"))
        << QByteArray("alicepwdevx" + key) << true;
    // Null and empty strings add no bytes.
    QTest::newRow("app sign null and empty strings")
        << LmSvcUtil::makeAppSign(key.constData(), QStringLiteral("1f0e"), QString(), QLatin1String(""), QString())
        << QByteArray("1f0e" + key) << true;
    QTest::newRow("app sign unicode as UTF-8")
        << LmSvcUtil::makeAppSign(key.constData(), unicode, unicode, QString(), QStringLiteral("z"))
        << QByteArray(unicode.toUtf8() + unicode.toUtf8() + "z" + key) << true;
    // The salt is appended after the binary data, NULs included.
    QTest::newRow("data sign binary row")
        << LmSvcUtil::makeDataSign(binary, "5e0c3a9d71b2f84e6a0d9c13") << QByteArray(binary + "5e0c3a9d71b2f84e6a0d9c13") << true;
    QTest::newRow("data sign null salt")
        << LmSvcUtil::makeDataSign(binary, nullptr) << binary << true;
    QTest::newRow("encrypted password")
        << LmSvcUtil::encryptedPassword(QStringLiteral("s3cr3t!")) << QByteArray("s3cr3t!" + kPasswordSalt) << true;
    QTest::newRow("encrypted password unicode")
        << LmSvcUtil::encryptedPassword(unicode) << QByteArray(unicode.toUtf8() + kPasswordSalt) << true;
    // An empty password hashes the salt alone.
    QTest::newRow("encrypted password empty")
        << LmSvcUtil::encryptedPassword(QString()) << kPasswordSalt << true;
    // saltedPassword uses the second salt and gives hex, not Base64.
    QTest::newRow("salted password")
        << LmSvcUtil::saltedPassword(QStringLiteral("s3cr3t!")) << QByteArray("s3cr3t!" + kSecondPasswordSalt) << false;
    QTest::newRow("salted app secret")
        << LmSvcUtil::saltedAppSecret(key) << QByteArray(key + kAppSecretSalt) << false;
    QTest::newRow("salted app secret binary")
        << LmSvcUtil::saltedAppSecret(binary) << QByteArray(binary + kAppSecretSalt) << false;
    // annotationHash is a plain MD5 with no salt.
    QTest::newRow("annotation hash empty")
        << LmSvcUtil::annotationHash(QByteArray()) << QByteArray() << false;
    QTest::newRow("annotation hash abc")
        << LmSvcUtil::annotationHash("abc") << QByteArray("abc") << false;
    QTest::newRow("annotation hash binary")
        << LmSvcUtil::annotationHash(binary) << binary << false;
}

void TestLmSvcUtil::signs()
{
    QFETCH(QByteArray, result);
    QFETCH(QByteArray, hashedBytes);
    QFETCH(bool, base64);

    if (base64) {
        // A 16-byte digest in Base64 is 22 characters plus two padding '=' characters.
        QCOMPARE(result.size(), 24);
        QVERIFY(result.endsWith("=="));
        QCOMPARE(result, opensslBase64Md5(hashedBytes));
    } else {
        // Hex form: 16 bytes as 32 lowercase digits.
        QCOMPARE(result.size(), 32);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(result)).hasMatch());
        QCOMPARE(result, md5sumHex(hashedBytes));
    }
}

void TestLmSvcUtil::signOfSplitStrings()
{
    const char* key = "k3y";
    // Each overload hashes the plain concatenation, so any split of "abcdef" over the four strings
    // gives the same sign as the whole.
    const QByteArray whole = LmSvcUtil::makeAppSign(QByteArray("abcdef"), key);
    QCOMPARE(LmSvcUtil::makeAppSign(key, QStringLiteral("abc"), QStringLiteral("def"), QString(), QString()), whole);
    QCOMPARE(LmSvcUtil::makeAppSign(key, QStringLiteral("ab"), QStringLiteral("cdef"), QString(), QString()), whole);
    QCOMPARE(LmSvcUtil::makeAppSign(key, QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("def")), whole);
    // Changing one letter of the key changes the sign.
    QVERIFY(LmSvcUtil::makeAppSign(key, QStringLiteral("abcdef"), QString(), QString(), QString())
            != LmSvcUtil::makeAppSign("k3z", QStringLiteral("abcdef"), QString(), QString(), QString()));
    // makeDataSign gives the same Base64 result as makeAppSign for the same bytes and key.
    QCOMPARE(LmSvcUtil::makeDataSign("abcdef", key), whole);
}

// The RFC 1321 test vectors.
void TestLmSvcUtil::defaultSalts()
{
    QCOMPARE(LmSvcUtil::annotationHash(QByteArray()), QByteArray("d41d8cd98f00b204e9800998ecf8427e"));
    QCOMPARE(LmSvcUtil::annotationHash("abc"), QByteArray("900150983cd24fb0d6963f7d28e17f72"));
    QCOMPARE(LmSvcUtil::annotationHash("message digest"), QByteArray("f96b697d7cb7938d525a2f31aaf161d0"));

    const QRegularExpression hex24(QStringLiteral("^[0-9a-f]{24}$"));
    const QList<QByteArray> salts = {LmSvcUtil::passwordSalt(), LmSvcUtil::secondPasswordSalt(),
                                     LmSvcUtil::appSecretSalt()};
    // The getters return the defaults while no setter has been called.
    QCOMPARE(salts, (QList<QByteArray>{kPasswordSalt, kSecondPasswordSalt, kAppSecretSalt}));
    for (const QByteArray& s : salts)
        QVERIFY(hex24.match(QString::fromLatin1(s)).hasMatch());
    // Each default is a distinct 24-digit lowercase hex string.
    QVERIFY(salts[0] != salts[1] && salts[1] != salts[2] && salts[0] != salts[2]);
}

void TestLmSvcUtil::saltSettings()
{
    const QByteArray other = "00112233445566778899aabb";
    // The setters change the salt that every later call uses.
    LmSvcUtil::setPasswordSalt(other);
    LmSvcUtil::setSecondPasswordSalt(other);
    LmSvcUtil::setAppSecretSalt(other);
    QCOMPARE(LmSvcUtil::encryptedPassword(QStringLiteral("pw")), opensslBase64Md5("pw" + other));
    QCOMPARE(LmSvcUtil::saltedPassword(QStringLiteral("pw")), md5sumHex("pw" + other));
    QCOMPARE(LmSvcUtil::saltedAppSecret("sec"), md5sumHex("sec" + other));

    // Bytes after a NUL are not part of a salt.
    LmSvcUtil::setPasswordSalt(QByteArray("ab\0cd", 5));
    // The salt is kept as a C string, so "ab\0cd" is stored as "ab".
    QCOMPARE(LmSvcUtil::passwordSalt(), QByteArray("ab"));

    // An empty value restores the defaults.
    LmSvcUtil::setPasswordSalt(QByteArray());
    LmSvcUtil::setSecondPasswordSalt(QByteArray());
    LmSvcUtil::setAppSecretSalt(QByteArray());
    QCOMPARE(LmSvcUtil::encryptedPassword(QStringLiteral("pw")), opensslBase64Md5("pw" + kPasswordSalt));
    QCOMPARE(LmSvcUtil::saltedPassword(QStringLiteral("pw")), md5sumHex("pw" + kSecondPasswordSalt));
    QCOMPARE(LmSvcUtil::saltedAppSecret("sec"), md5sumHex("sec" + kAppSecretSalt));
}

void TestLmSvcUtil::uuidForms()
{
    const QRegularExpression text36(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    // 22 characters plus "==" is the Base64 length of 16 bytes.
    const QRegularExpression b64(QStringLiteral("^[A-Za-z0-9+/]{22}==$"));

    const QByteArray u1 = LmSvcUtil::genUuid();
    const QByteArray u2 = LmSvcUtil::genUuid();
    QCOMPARE(u1.size(), 36);
    QVERIFY2(text36.match(QString::fromLatin1(u1)).hasMatch(), u1.constData());
    // Two calls give different values.
    QVERIFY(u1 != u2);
    // The text is the UUID itself: it reads back as a random (version 4) UUID.
    const QUuid parsed(QString::fromLatin1(u1));
    QCOMPARE(parsed.version(), QUuid::Random);
    // The text is lowercase and has no braces, the same form QUuid writes.
    QCOMPARE(parsed.toByteArray(QUuid::WithoutBraces), u1);

    const QByteArray h1 = LmSvcUtil::genHexUuid();
    QCOMPARE(h1.size(), 32);
    QVERIFY2(hex32.match(QString::fromLatin1(h1)).hasMatch(), h1.constData());
    QVERIFY(h1 != LmSvcUtil::genHexUuid());

    const QByteArray b1 = LmSvcUtil::genBase64Uuid();
    QCOMPARE(b1.size(), 24);
    QVERIFY2(b64.match(QString::fromLatin1(b1)).hasMatch(), b1.constData());
    QVERIFY(b1 != LmSvcUtil::genBase64Uuid());
}

void TestLmSvcUtil::msecs_data()
{
    QTest::addColumn<qint64>("msecs");
    QTest::addColumn<QString>("utcText");

    // Zero means no time: it gives an invalid QDateTime, and an invalid one converts back to 0.
    QTest::newRow("no time") << qint64(0) << QString();
    QTest::newRow("one ms") << qint64(1) << QStringLiteral("1970-01-01 00:00:00.001");
    // Negative counts before the epoch are valid times.
    QTest::newRow("before epoch") << qint64(-1) << QStringLiteral("1969-12-31 23:59:59.999");
    // A count past the 32-bit seconds limit must not be truncated.
    QTest::newRow("past 2038") << qint64(4102444800123) << QStringLiteral("2100-01-01 00:00:00.123");
    QTest::newRow("2026") << qint64(1797267027500) << QStringLiteral("2026-12-14 16:50:27.500");
}

void TestLmSvcUtil::msecs()
{
    QFETCH(qint64, msecs);
    QFETCH(QString, utcText);

    const QDateTime t = LmSvcUtil::datetimeFromMSecs(msecs);
    QCOMPARE(t.isValid(), msecs != 0);
    QCOMPARE(utc(t), utcText);
    // Valid results are always in UTC, so they do not depend on the local zone set in
    // initTestCase.
    if (t.isValid())
        QCOMPARE(t.timeSpec(), Qt::UTC);
    QCOMPARE(LmSvcUtil::msecsFromDateTime(t), msecs);

    // The same moment in another zone converts to the same count.
    if (t.isValid())
        QCOMPARE(LmSvcUtil::msecsFromDateTime(t.toOffsetFromUtc(-5 * 3600)), msecs);
}

void TestLmSvcUtil::psqlDate_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("utcText");

    // Text without a zone is read as UTC; reading it in the local zone would move it by several
    // hours.
    QTest::newRow("text without zone") << QVariant(QStringLiteral("2026-12-14 16:50:27")) << QStringLiteral("2026-12-14 16:50:27.000");
    QTest::newRow("text with fraction") << QVariant(QStringLiteral("2026-12-14 16:50:27.123")) << QStringLiteral("2026-12-14 16:50:27.123");
    QTest::newRow("text with T") << QVariant(QStringLiteral("2026-07-01T08:00:00")) << QStringLiteral("2026-07-01 08:00:00.000");
    QTest::newRow("text +00") << QVariant(QStringLiteral("2026-12-14 16:50:27.123+00")) << QStringLiteral("2026-12-14 16:50:27.123");
    QTest::newRow("text Z") << QVariant(QStringLiteral("2026-12-14 16:50:27Z")) << QStringLiteral("2026-12-14 16:50:27.000");
    // An explicit offset is honoured: 16:50 at +01:00 is 15:50 UTC.
    QTest::newRow("text +01:00 keeps its moment") << QVariant(QStringLiteral("2026-12-14 16:50:27+01:00")) << QStringLiteral("2026-12-14 15:50:27.000");
    // Digits past milliseconds are dropped, and -08 moves 16:50 to 00:50 UTC on the next day.
    QTest::newRow("text with microseconds and -08") << QVariant(QStringLiteral("2026-12-14 16:50:27.123456-08")) << QStringLiteral("2026-12-15 00:50:27.123");
    QTest::newRow("date only") << QVariant(QStringLiteral("2026-12-14")) << QStringLiteral("2026-12-14 00:00:00.000");
    // A local QDateTime keeps its clock fields as UTC; converting it from the EST5EDT zone would
    // have given 21:50.
    QTest::newRow("local date-time") << QVariant(QDateTime(QDate(2026, 12, 14), QTime(16, 50, 27), Qt::LocalTime))
                                     << QStringLiteral("2026-12-14 16:50:27.000");
    QTest::newRow("utc date-time") << QVariant(QDateTime(QDate(2026, 12, 14), QTime(16, 50, 27), Qt::UTC))
                                   << QStringLiteral("2026-12-14 16:50:27.000");
    // Unreadable, empty or null input all give an invalid time.
    QTest::newRow("garbage") << QVariant(QStringLiteral("yesterday")) << QString();
    QTest::newRow("empty text") << QVariant(QString()) << QString();
    QTest::newRow("null") << QVariant() << QString();
}

void TestLmSvcUtil::psqlDate()
{
    QFETCH(QVariant, value);
    QFETCH(QString, utcText);

    const QDateTime t = LmSvcUtil::datetimeFromPsql(value);
    QCOMPARE(utc(t), utcText);
    if (t.isValid())
        QCOMPARE(t.timeSpec(), Qt::UTC);
}

void TestLmSvcUtil::hostPort_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("ok");

    // The caller presets 9001; it stays unless the address names a port. A
    // refused address gives a null host.
    QTest::newRow("name only") << "files.example.com" << "files.example.com" << 9001 << true;
    QTest::newRow("name and port") << "files.example.com:9100" << "files.example.com" << 9100 << true;
    QTest::newRow("ipv4 and port") << "127.0.0.1:8701" << "127.0.0.1" << 8701 << true;
    // Ports from 1 to 65535 are accepted.
    QTest::newRow("port 1") << "h:1" << "h" << 1 << true;
    QTest::newRow("port 65535") << "h:65535" << "h" << 65535 << true;
    QTest::newRow("port 65536") << "h:65536" << QString() << 9001 << false;
    // 74537 minus 65536 is 9001; refusing it shows that the value is range-checked and not cut to
    // 16 bits.
    QTest::newRow("port 74537 (9001 in 16 bits)") << "h:74537" << QString() << 9001 << false;
    QTest::newRow("port overflowing int") << "h:99999999999" << QString() << 9001 << false;
    QTest::newRow("port 0") << "h:0" << QString() << 9001 << false;
    QTest::newRow("bare colon") << "h:" << QString() << 9001 << false;
    QTest::newRow("port text") << "h:http" << QString() << 9001 << false;
    // A minus sign is refused while a plus sign or a leading blank is accepted, and leading zeros
    // still read as decimal.
    QTest::newRow("negative port") << "h:-80" << QString() << 9001 << false;
    QTest::newRow("signed port") << "h:+80" << "h" << 80 << true;
    QTest::newRow("blank before port") << "h: 80" << "h" << 80 << true;
    QTest::newRow("leading zeros") << "h:009100" << "h" << 9100 << true;
    QTest::newRow("blank inside port") << "h:8 0" << QString() << 9001 << false;
    QTest::newRow("hexadecimal port") << "h:0x50" << QString() << 9001 << false;
    // Several colons are refused unless the whole text is a bare IPv6 address, as in the rows
    // below.
    QTest::newRow("two colons") << "h:80:90" << QString() << 9001 << false;
    QTest::newRow("no host") << ":9100" << QString() << 9001 << false;
    // Empty input gives an empty but non-null host and counts as accepted.
    QTest::newRow("empty") << "" << "" << 9001 << true;
    QTest::newRow("ipv6 bracketed") << "[::1]" << "::1" << 9001 << true;
    QTest::newRow("ipv6 bracketed with port") << "[2001:db8::7]:9100" << "2001:db8::7" << 9100 << true;
    QTest::newRow("ipv6 bare") << "2001:db8::7" << "2001:db8::7" << 9001 << true;
    QTest::newRow("ipv6 loopback bare") << "::1" << "::1" << 9001 << true;
    QTest::newRow("ipv6 bad port") << "[::1]:65536" << QString() << 9001 << false;
    QTest::newRow("ipv6 bare colon") << "[::1]:" << QString() << 9001 << false;
    QTest::newRow("ipv6 unclosed") << "[::1" << QString() << 9001 << false;
    QTest::newRow("ipv6 trailing text") << "[::1]9100" << QString() << 9001 << false;
    // Brackets must enclose an IPv6 address; a name or nothing inside them is refused.
    QTest::newRow("brackets around a name") << "[host]:80" << QString() << 9001 << false;
    QTest::newRow("empty brackets") << "[]:80" << QString() << 9001 << false;
}

void TestLmSvcUtil::hostPort()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, ok);

    // A refused address is reported once per call.
    if (!ok) {
        const QString warning = QStringLiteral("invalid service address: \"%1\"").arg(address);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        // One expected warning for each of the two parseHostPort calls below.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    }
    int p = 9001;
    const QString h = LmSvcUtil::parseHostPort(address, &p);
    QCOMPARE(h, host);
    // A refused address is the only case that gives a null host, so empty input stays distinct
    // from failure.
    QCOMPARE(h.isNull(), !ok);
    QCOMPARE(p, port);
    // An opening bracket is never returned as the host.
    QVERIFY(h != QLatin1String("["));
    // Without the port variable the call gives the same host.
    QCOMPARE(LmSvcUtil::parseHostPort(address, nullptr), host);
}

void TestLmSvcUtil::joinSplit_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("separator");
    QTest::addColumn<QString>("text");

    // An empty list joins to a null string, and splitting that null string gives back an empty
    // list.
    QTest::newRow("empty list") << QStringList() << "," << QString();
    QTest::newRow("one entry") << QStringList{"a"} << "," << "a";
    // Empty entries survive the round trip, at the ends as well as in the middle.
    QTest::newRow("empty middle") << QStringList{"a", "", "b"} << "," << "a,,b";
    QTest::newRow("empty ends") << QStringList{"", "a", ""} << "," << ",a,";
    QTest::newRow("line feed") << QStringList{"Jane Roe", "John Doe"} << "\n" << "Jane Roe\nJohn Doe";
    QTest::newRow("long separator") << QStringList{"x", "y"} << "::" << "x::y";
    QTest::newRow("unicode") << QStringList{QString::fromUtf8("\xc3\xa9"), QString::fromUtf8("\xe4\xb9\xa6")} << ";"
                             << QString::fromUtf8("\xc3\xa9;\xe4\xb9\xa6");
}

void TestLmSvcUtil::joinSplit()
{
    QFETCH(QStringList, list);
    QFETCH(QString, separator);
    QFETCH(QString, text);

    const QString joined = LmSvcUtil::joinStringList(list, separator);
    QCOMPARE(joined, text);
    QCOMPARE(joined.isNull(), list.isEmpty());
    QCOMPARE(LmSvcUtil::splitStringList(text, separator), list);
}

void TestLmSvcUtil::lines_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("readBack");

    QTest::newRow("empty") << QStringList() << QString() << QStringList();
    // Leading empty entries are dropped when writing; a list made only of empties gives a null
    // string.
    QTest::newRow("only empty entries") << QStringList{"", ""} << QString() << QStringList();
    QTest::newRow("leading empty") << QStringList{"", "a"} << "a" << QStringList{"a"};
    // Trailing and inner empty entries are kept, so reading back differs from the input only in
    // the dropped leading empties.
    QTest::newRow("trailing empty") << QStringList{"a", ""} << "a\n" << QStringList{"a", ""};
    QTest::newRow("mixed") << QStringList{"", "", "a", "", "b"} << "a\n\nb" << QStringList{"a", "", "b"};
    QTest::newRow("plain") << QStringList{"a", "b", "c"} << "a\nb\nc" << QStringList{"a", "b", "c"};
}

void TestLmSvcUtil::lines()
{
    QFETCH(QStringList, list);
    QFETCH(QString, text);
    QFETCH(QStringList, readBack);

    QCOMPARE(LmSvcUtil::arrayFromStringList(list), text);
    // Reading splits on line feeds; null text gives an empty list.
    QCOMPARE(LmSvcUtil::stringListFromArray(text), readBack);
}

void TestLmSvcUtil::stdLists()
{
    const QStringList list{QString::fromUtf8("K\xc3\xb6nig"), QString(), QString::fromUtf8("\xf0\x9f\x93\x96 book")};
    // Each entry becomes its UTF-8 bytes; a null QString becomes an empty std::string.
    const std::vector<std::string> std = LmSvcUtil::stdFromStringList(list);
    QCOMPARE(int(std.size()), 3);
    QCOMPARE(std[0], std::string("K\xc3\xb6nig"));
    QCOMPARE(std[1], std::string());
    QCOMPARE(std[2], std::string("\xf0\x9f\x93\x96 book"));
    // The null entry comes back as an empty string.
    QCOMPARE(LmSvcUtil::stringListFromStd(std), QStringList({list[0], QString(""), list[2]}));

    // Bytes after a NUL are not read.
    const std::vector<std::string> withNul{std::string("ab\0cd", 5), std::string("\0x", 2)};
    // Each std::string is read as a C string, so "\0x" gives an empty entry.
    QCOMPARE(LmSvcUtil::stringListFromStd(withNul), QStringList({"ab", ""}));
    // Empty input gives empty output in both directions.
    QVERIFY(LmSvcUtil::stringListFromStd({}).isEmpty());
    QVERIFY(LmSvcUtil::stdFromStringList({}).empty());
}

// Runs the tests without a GUI application; the moc include is needed for the Q_OBJECT class
// defined in this file.
QTEST_GUILESS_MAIN(TestLmSvcUtil)
#include "tst_lmsvcutil.moc"
