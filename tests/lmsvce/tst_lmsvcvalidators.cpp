/*
 * Checks the LmSvcUtil string validators against a table of cases, comparing each with an expected
 * verdict and, for pattern rules, with a second verdict from grep -P. rules() maps a rule name to
 * the validator, its length limits and its expression. single() looks up the row's rule, calls the
 * validator, then calls oracle(): oracle() applies the limits itself and passes non-empty text to
 * grepMatches. authors() and hosts() cover the list validators, and checkStringRule calls the
 * generic checkString directly. initTestCase runs first and skips the whole case when grep cannot
 * act as the reference engine.
 */
#include <lmsvce/lmsvcutil.h>

#include <QProcess>
#include <QtTest>

#include <functional>

// Each case is checked twice: against the expected answer of the table and,
// for the pattern validators, against grep's PCRE engine running the
// service's expression over the same UTF-8 bytes (an independent reading of
// the same rule: length within the limits, then an empty text passes or the
// whole text matches).

namespace {

// One validator under test, with the limits and expression that oracle() uses to compute the same
// answer on its own.
struct Rule
{
    std::function<bool(const QString&)> check;
    // min and max are inclusive and are compared with QString::length, so they count UTF-16 code
    // units, not characters; the surrogate-pair title rows depend on this.
    int min;
    int max;
    const char* pattern; // null: length only
};

// Limits and expressions of the service definition.
const char kUsername[] = "^[a-z]([a-z0-9_-]{0,62}[a-z0-9])?$";
// The hyphen sits last in the class so it stands for itself, and the brackets and backslash are
// escaped; the double quote and the blank are left out.
const char kPassword[] = "^[A-Za-z0-9!#$%&'()*+,./:;<=>?@^_`{|}~\\[\\]\\\\-]{1,64}$";
const char kEmail[] = "^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)*\\.([A-Za-z]{2,})$";
// Whole groups of four Base64 characters, optionally ending in a group padded with "==" or "=".
// The pattern alone would accept empty text, but authToken's fixed length of 24 excludes it.
const char kAuthToken[] = "^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$";
const char kUuid[] = "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$";
const char kHashid[] = "^[0-9a-f]{40}$";
// The first and last characters exclude controls and every separator category. Inner characters
// exclude only controls, line separators and paragraph separators, so blanks and no-break spaces
// may appear inside. At most 1 + 98 + 1 = 100 characters.
const char kShelfName[] = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,98}[^\\p{Cc}\\p{Z}])?$";
// The same shape as shelf names with up to 255 characters; the publisher rule uses it too.
const char kTitle[] = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,253}[^\\p{Cc}\\p{Z}])?$";
const char kAnnotName[] = "^[^\\p{Cc}\\p{Z}]([^\\p{Cc}\\p{Zl}\\p{Zp}]{0,62}[^\\p{Cc}\\p{Z}])?$";
// May match empty text, as may the file-format expression.
const char kBookFormat[] = "^[0-9a-zA-Z]{0,16}$";
// The same as the title expression, but a double quote is refused at any position.
const char kAuthor[] = "^[^\\p{Cc}\\p{Z}\"]([^\\p{Cc}\\p{Zl}\\p{Zp}\"]{0,253}[^\\p{Cc}\\p{Z}\"])?$";
const char kFileFormat[] = "^[0-9a-zA-Z]{0,32}$";
const char kMd5[] = "^[0-9a-f]{32}$";

// The map is built once, on the first call. An unknown name makes value() return a default Rule
// whose check is empty, and single() catches that.
const QMap<QString, Rule>& rules()
{
    // Rows with a null pattern are judged by length alone. Publisher reuses the title expression
    // with a minimum of 0, so empty text passes without any match.
    static const QMap<QString, Rule> r = {
        {"username", {&LmSvcUtil::checkUsername, 1, 64, kUsername}},
        {"password", {&LmSvcUtil::checkPassword, 1, 64, kPassword}},
        {"email", {&LmSvcUtil::checkEmail, 6, 255, kEmail}},
        {"authToken", {&LmSvcUtil::checkAuthToken, 24, 24, kAuthToken}},
        {"uuid", {&LmSvcUtil::checkUuid, 36, 36, kUuid}},
        {"hashid", {&LmSvcUtil::checkHashid, 40, 40, kHashid}},
        {"shelfName", {&LmSvcUtil::checkBookshelfName, 1, 100, kShelfName}},
        {"title", {&LmSvcUtil::checkBookTitle, 1, 255, kTitle}},
        {"annotName", {&LmSvcUtil::checkAnnotationName, 0, 64, kAnnotName}},
        {"bookFormat", {&LmSvcUtil::checkBookFormat, 0, 16, kBookFormat}},
        {"publisher", {&LmSvcUtil::checkBookPublisher, 0, 255, kTitle}},
        {"fileFormat", {&LmSvcUtil::checkFileFormat, 0, 32, kFileFormat}},
        {"md5", {&LmSvcUtil::checkMd5Hash, 32, 32, kMd5}},
        {"description", {&LmSvcUtil::checkBookDescription, 0, 600, nullptr}},
        {"fileName", {&LmSvcUtil::checkFileName, 0, 255, nullptr}},
        {"appKey", {&LmSvcUtil::checkAppKey, 36, 36, nullptr}},
        {"appSign", {&LmSvcUtil::checkAppSign, 24, 24, nullptr}},
    };
    return r;
}

// Whole-text match with grep -P. PCRE's "$" also matches before a final
// line feed, so the closing anchor becomes "\z" for an exact match.
bool grepMatches(const char* pattern, const QString& text)
{
    // Only a final "$" is rewritten; all the expressions above end with one. For example, "^a$"
    // becomes "^a\z".
    QString pcre = QString::fromUtf8(pattern);
    if (pcre.endsWith(QLatin1Char('$')))
        pcre = pcre.left(pcre.size() - 1) + QStringLiteral("\\z");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A UTF-8 locale makes grep run PCRE in UTF mode, so \p classes and repeat counts apply to
    // characters instead of bytes.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    // -z reads the input as NUL-terminated records, so a line feed stays inside the single record
    // instead of splitting the text into lines tested one by one. -q reports only through the exit
    // status, and "--" ends option parsing before the pattern.
    p.start(QStringLiteral("grep"), {QStringLiteral("-zqP"), QStringLiteral("--"), pcre});
    if (!p.waitForStarted(5000))
        qFatal("grep did not start");
    p.write(text.toUtf8());
    p.closeWriteChannel();
    p.waitForFinished(10000);
    // Exit code 0 means a match and 1 means no match. A crash or any higher code aborts the run
    // instead of being counted as a non-match.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() > 1)
        qFatal("grep failed: %s", p.readAllStandardError().constData());
    return p.exitCode() == 0;
}

// The checks follow the rule stated at the top: limits, then empty text, then the pattern. For
// example, annotName with "" has length 0, within 0..64, so it returns true without grep, even
// though the expression needs one character.
bool oracle(const Rule& rule, const QString& text)
{
    if (text.length() < rule.min || text.length() > rule.max)
        return false;
    if (!rule.pattern || text.isEmpty())
        return true;
    return grepMatches(rule.pattern, text);
}

// Repeats the UTF-8 text n times; rep(" x", 49) gives 98 characters.
QString rep(const char* s, int n)
{
    return QString::fromUtf8(s).repeated(n);
}

const QChar LS(0x2028);   // line separator
const QChar PS(0x2029);   // paragraph separator
const QChar NBSP(0x00a0); // a space separator other than the blank
const QChar IDSP(0x3000); // ideographic space

} // namespace

// Each *_data slot fills a table, and the slot of the same name runs once per row.
class TestLmSvcValidators : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void single_data();
    void single();
    void authors_data();
    void authors();
    void hosts_data();
    void hosts();
    void checkStringRule();
};

void TestLmSvcValidators::initTestCase()
{
    // If grep runs but fails to match "a" exactly, or accepts "a\n" despite the \z rewrite, it
    // cannot serve as the reference, so every test is skipped. A grep that will not start, or that
    // exits with an error, aborts the run inside grepMatches instead.
    if (!grepMatches("^a$", QStringLiteral("a")) || grepMatches("^a$", QStringLiteral("a\n")))
        QSKIP("grep -P with UTF-8 is needed as the reference engine");
}

void TestLmSvcValidators::single_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    // Row names take the form "rule: case", which keeps names unique across rules.
    auto row = [](const char* rule, const char* name, const QString& text, bool valid) {
        QTest::addRow("%s: %s", rule, name) << QString::fromLatin1(rule) << text << valid;
    };

    // User names: lower-case letter first, no hyphen or underscore last.
    row("username", "empty", "", false);
    row("username", "one letter", "a", true);
    // 1 + 62 + 1 = 64 characters, the upper limit; the next row has 65.
    row("username", "64", "a" + rep("b", 62) + "c", true);
    row("username", "65", "a" + rep("b", 63) + "c", false);
    row("username", "inner hyphen and underscore", "jane_doe-2", true);
    row("username", "trailing hyphen", "jane-", false);
    row("username", "leading digit", "2jane", false);
    row("username", "upper case", "Jane", false);
    row("username", "blank inside", "jane doe", false);
    // Guards against "$" matching before a final line feed.
    row("username", "line feed at end", "jane\n", false);

    // Passwords: printable ASCII except the blank and the double quote.
    row("password", "empty", "", false);
    row("password", "one", "x", true);
    row("password", "64", rep("p", 64), true);
    row("password", "65", rep("p", 65), false);
    row("password", "brackets backslash hyphen", "a[b]c\\d-e", true);
    row("password", "all punctuation", "!#$%&'()*+,./:;<=>?@^_`{|}~", true);
    row("password", "double quote", "pa\"ss", false);
    row("password", "blank", "pa ss", false);
    row("password", "tab", "pa\tss", false);
    row("password", "non-ASCII", QString::fromUtf8("p\xc3\xa4ss"), false);

    // E-mail addresses: 6 to 255 characters.
    row("email", "6", "a@b.co", true);
    row("email", "5", "a@b.c", false);
    // 245 + 10 = 255 characters; the next row has 246 + 10 = 256.
    row("email", "255", rep("a", 245) + "@b.example", true);
    row("email", "256", rep("a", 246) + "@b.example", false);
    row("email", "tagged mixed case", "Jane.Doe+tag@Mail.Example.COM", true);
    row("email", "hyphenated domain", "x@my-host.de", true);
    row("email", "dot before at", "jane.@x.de", false);
    row("email", "two ats", "a@b@c.de", false);
    row("email", "digit top level", "jane@x.d3", false);
    row("email", "blank", "jane doe@x.de", false);
    row("email", "quotes", "\"jd\"@x.de", false);
    row("email", "no top level", "jane@localhost", false);

    // Tokens: 24 Base64 characters.
    row("authToken", "16 bytes", QString::fromLatin1(QByteArray(16, '\xfb').toBase64()), true);
    row("authToken", "zero bytes", "AAAAAAAAAAAAAAAAAAAAAA==", true);
    row("authToken", "one pad", rep("A", 23) + "=", true);
    row("authToken", "no pad", rep("A", 24), true);
    // The right length, but three pad characters are not an ending the expression allows.
    row("authToken", "three pads", rep("A", 21) + "===", false);
    row("authToken", "url-safe alphabet", rep("A", 20) + "-_A=", false);
    // 23 and 25 characters fail on length before the pattern is tried.
    row("authToken", "23", rep("A", 21) + "==", false);
    row("authToken", "25", rep("A", 23) + "==", false);
    row("authToken", "blank inside", rep("A", 10) + " " + rep("A", 11) + "==", false);

    // Uuids: lower-case 8-4-4-4-12.
    row("uuid", "lower case", "01234567-89ab-cdef-0123-456789abcdef", true);
    row("uuid", "upper case", "01234567-89AB-CDEF-0123-456789ABCDEF", false);
    row("uuid", "braced", "{01234567-89ab-cdef-0123-456789abcdef}", false);
    row("uuid", "35", "01234567-89ab-cdef-0123-456789abcde", false);
    row("uuid", "37", "01234567-89ab-cdef-0123-456789abcdef0", false);
    // Right length and alphabet, no dashes; the next row keeps the length but moves a dash.
    row("uuid", "36 without dashes", rep("a", 36), false);
    row("uuid", "dash moved", "0123456-789ab-cdef-0123-456789abcdef", false);

    // Hashids: 40 lower-case hexadecimal digits.
    row("hashid", "sha-1", "a9993e364706816aba3e25717850c26c9cd0d89d", true);
    row("hashid", "upper case", "A9993E364706816ABA3E25717850C26C9CD0D89D", false);
    row("hashid", "39", "a9993e364706816aba3e25717850c26c9cd0d89", false);
    row("hashid", "41", "a9993e364706816aba3e25717850c26c9cd0d89d0", false);
    row("hashid", "not hex", rep("g", 40), false);

    // Md5 digests: 32 lower-case hexadecimal digits.
    row("md5", "lower case", "900150983cd24fb0d6963f7d28e17f72", true);
    row("md5", "upper case", "900150983CD24FB0D6963F7D28E17F72", false);
    row("md5", "31", "900150983cd24fb0d6963f7d28e17f7", false);
    row("md5", "33", "900150983cd24fb0d6963f7d28e17f720", false);
    row("md5", "blank padded", " 900150983cd24fb0d6963f7d28e17f7", false);

    // Names and titles: no control character or separator at either end, no
    // control character, line or paragraph separator inside.
    row("shelfName", "empty", "", false);
    row("shelfName", "one", "x", true);
    // 1 + 98 + 1 = 100 characters.
    row("shelfName", "100", "S" + rep("x", 98) + "E", true);
    row("shelfName", "101", "S" + rep("x", 99) + "E", false);
    // 1 + 49 × 2 + 1 = 100 characters, with blanks allowed inside.
    row("shelfName", "100 with blanks inside", "S" + rep(" x", 49) + "E", true);
    row("shelfName", "blank at start", " Novels", false);
    row("shelfName", "blank at end", "Novels ", false);
    row("shelfName", "only a blank", " ", false);
    // A no-break space is a separator but not a line or paragraph separator, so it passes inside
    // yet fails at either end.
    row("shelfName", "no-break space inside", QStringLiteral("To") + NBSP + "read", true);
    row("shelfName", "no-break space at end", QStringLiteral("To read") + NBSP, false);
    row("shelfName", "ideographic space at start", IDSP + QStringLiteral("To read"), false);
    row("shelfName", "line separator inside", QStringLiteral("To") + LS + "read", false);
    row("shelfName", "paragraph separator inside", QStringLiteral("To") + PS + "read", false);
    row("shelfName", "line feed inside", "To\nread", false);
    row("shelfName", "tab inside", "To\tread", false);
    row("shelfName", "quotes", "\"Best\" of 2026", true);

    row("title", "empty", "", false);
    row("title", "one", "T", true);
    row("title", "255", "T" + rep("x", 253) + "E", true);
    row("title", "256", "T" + rep("x", 254) + "E", false);
    // 253 units plus one character outside the BMP, which takes two UTF-16 units, gives 255 units.
    // The next row reaches 256 units and fails on length.
    row("title", "255 units with a surrogate pair", rep("x", 253) + QString::fromUtf8("\xf0\x9f\x93\x96"), true);
    row("title", "256 units with a surrogate pair", rep("x", 254) + QString::fromUtf8("\xf0\x9f\x93\x96"), false);
    row("title", "blank inside", "War and Peace", true);
    row("title", "blank at start", " War and Peace", false);
    row("title", "blank at end", "War and Peace ", false);
    row("title", "line feed at end", "War and Peace\n", false);
    row("title", "line separator inside", QStringLiteral("War") + LS + "Peace", false);
    row("title", "paragraph separator at end", QStringLiteral("War") + PS, false);
    row("title", "quotes and apostrophe", "The \"Idiot\" and Dostoevsky's Notes", true);
    row("title", "CJK", QString::fromUtf8("\xe7\xba\xa2\xe6\xa5\xbc\xe6\xa2\xa6"), true);

    row("annotName", "empty", "", true);
    // 1 + 62 + 1 = 64, and inner blanks are allowed.
    row("annotName", "64", "a" + rep(" ", 62) + "z", true);
    row("annotName", "65", "a" + rep("b", 63) + "z", false);
    // A single character is both first and last, so a blank fails.
    row("annotName", "only a blank", " ", false);
    row("annotName", "blank at end", "note ", false);
    row("annotName", "paragraph separator inside", QStringLiteral("a") + PS + "b", false);
    row("annotName", "quotes", "\"x\"", true);

    row("publisher", "empty", "", true);
    row("publisher", "255", "P" + rep("x", 253) + "E", true);
    row("publisher", "256", "P" + rep("x", 254) + "E", false);
    row("publisher", "blank at start", " Penguin", false);
    row("publisher", "blank inside", "Penguin Books", true);

    // Formats: letters and digits only.
    row("bookFormat", "empty", "", true);
    row("bookFormat", "epub", "epub", true);
    // 8 + 8 = 16 characters, the upper limit.
    row("bookFormat", "16", rep("A", 8) + rep("9", 8), true);
    row("bookFormat", "17", rep("a", 17), false);
    row("bookFormat", "hyphen", "e-pub", false);
    row("bookFormat", "blank at end", "pdf ", false);

    row("fileFormat", "empty", "", true);
    row("fileFormat", "32", rep("z", 32), true);
    row("fileFormat", "33", rep("z", 33), false);
    row("fileFormat", "dot", "tar.gz", false);

    // Lengths alone: anything within the bounds passes.
    row("description", "empty", "", true);
    // 1 + 598 + 1 = 600. With no pattern, a blank and a line feed at the ends still pass.
    row("description", "600 with blanks and line feeds at the ends", " " + rep("d", 598) + "\n", true);
    row("description", "601", rep("d", 601), false);
    row("fileName", "empty", "", true);
    // 1 + 253 + 1 = 255 units, ending in a line separator.
    row("fileName", "255 with separators", " " + rep("f", 253) + LS, true);
    row("fileName", "256", rep("f", 256), false);
    row("appKey", "36", rep("k", 36), true);
    row("appKey", "35", rep("k", 35), false);
    row("appKey", "37", rep("k", 37), false);
    row("appKey", "empty", "", false);
    // Twenty-four blanks pass because only the length is checked.
    row("appSign", "24", rep(" ", 24), true);
    row("appSign", "23", rep("s", 23), false);
    row("appSign", "25", rep("s", 25), false);
}

void TestLmSvcValidators::single()
{
    QFETCH(QString, rule);
    QFETCH(QString, text);
    QFETCH(bool, valid);

    // An unknown rule name yields an empty check, so the next line catches typos in the table.
    const Rule r = rules().value(rule);
    QVERIFY(r.check);
    QCOMPARE(r.check(text), valid);
    // The validator and the oracle are each held to the table, so a disagreement between them
    // fails one of the two comparisons.
    QCOMPARE(oracle(r, text), valid);
}

void TestLmSvcValidators::authors_data()
{
    QTest::addColumn<QStringList>("authors");
    QTest::addColumn<bool>("valid");

    const QStringList five{"Jane Roe", "John Doe", QString::fromUtf8("L\xc3\xa9on"), "X", "Y Z"};
    QTest::newRow("none") << QStringList() << true;
    QTest::newRow("five") << five << true;
    QTest::newRow("six") << (five + QStringList{"W"}) << false;
    // The empty entry fails because each author needs at least one character.
    QTest::newRow("five with an empty one") << QStringList{"A", "B", "", "D", "E"} << false;
    // 1 + 253 + 1 = 255 characters.
    QTest::newRow("255") << QStringList{"A" + rep("x", 253) + "Z"} << true;
    QTest::newRow("256") << QStringList{"A" + rep("x", 254) + "Z"} << false;
    QTest::newRow("quote inside") << QStringList{"Jane \"JR\" Roe"} << false;
    QTest::newRow("quote at end") << QStringList{"Jane Roe\""} << false;
    QTest::newRow("apostrophe") << QStringList{"Flann O'Brien"} << true;
    QTest::newRow("blank at start of the last") << QStringList{"A", " B"} << false;
    QTest::newRow("blank at end") << QStringList{"A "} << false;
    QTest::newRow("line separator inside") << QStringList{QStringLiteral("A") + LS + "B"} << false;
}

void TestLmSvcValidators::authors()
{
    QFETCH(QStringList, authors);
    QFETCH(bool, valid);

    QCOMPARE(LmSvcUtil::checkBookAuthors(authors), valid);

    // The check function is null because oracle() never calls it.
    const Rule entry{nullptr, 1, 255, kAuthor};
    // Each entry is tested against kAuthor, with the list limited to five entries; an empty list
    // passes because the loop never runs.
    bool expected = authors.size() <= 5;
    for (const QString& a : authors)
        expected = expected && oracle(entry, a);
    QCOMPARE(expected, valid);
}

void TestLmSvcValidators::hosts_data()
{
    QTest::addColumn<QStringList>("hosts");
    QTest::addColumn<bool>("valid");

    QStringList ten;
    // Each entry is 255 copies of one digit, the longest length the rows expect to pass.
    for (int i = 0; i < 10; ++i)
        ten << rep(QByteArray::number(i).constData(), 255);
    QTest::newRow("none") << QStringList() << true;
    QTest::newRow("ten of 255") << ten << true;
    QTest::newRow("eleven") << (ten + QStringList{"h"}) << false;
    QTest::newRow("one of 256") << QStringList{"a", rep("h", 256)} << false;
    QTest::newRow("one empty") << QStringList{"a", ""} << false;
    // No expression applies to hosts: blanks at the ends and brackets pass.
    QTest::newRow("no pattern") << QStringList{" ft1.example.com:9001 ", "[::1]"} << true;
}

void TestLmSvcValidators::hosts()
{
    QFETCH(QStringList, hosts);
    QFETCH(bool, valid);
    // No oracle is used here; only the table's verdict is checked.
    QCOMPARE(LmSvcUtil::checkFileHosts(hosts), valid);
}

void TestLmSvcValidators::checkStringRule()
{
    // Limits first, then an empty text passes without the pattern, a null
    // pattern passes anything, else the whole text must match.
    QVERIFY(!LmSvcUtil::checkString(QStringLiteral("abc"), 4, 10, nullptr));
    QVERIFY(!LmSvcUtil::checkString(QStringLiteral("abc"), 0, 2, nullptr));
    // Empty text passes even though "^x$" would not match it.
    QVERIFY(LmSvcUtil::checkString(QString(), 0, 2, "^x$"));
    QVERIFY(!LmSvcUtil::checkString(QString(), 1, 2, nullptr));
    // With a null pattern, a tab and a blank pass on length alone.
    QVERIFY(LmSvcUtil::checkString(QStringLiteral("\t "), 0, 2, nullptr));
    QVERIFY(LmSvcUtil::checkString(QStringLiteral("ab"), 0, 2, "^[a-z]+$"));
    // "a" matches only part of "ab", and a part is not enough.
    QVERIFY(!LmSvcUtil::checkString(QStringLiteral("ab"), 0, 2, "a"));
    QVERIFY(!LmSvcUtil::checkString(QStringLiteral("AB"), 0, 2, "^[a-z]+$"));
    // The expression is read as UTF-8.
    QVERIFY(LmSvcUtil::checkString(QString::fromUtf8("\xc3\xa9"), 0, 2, "^\xc3\xa9$"));
}

QTEST_GUILESS_MAIN(TestLmSvcValidators)
#include "tst_lmsvcvalidators.moc"
