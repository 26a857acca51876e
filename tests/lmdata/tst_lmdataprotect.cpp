/*
 * Tests LmDataProtect, which turns text into a Base64 blob and back with a per-user key file found
 * under XDG_DATA_HOME. initTestCase points XDG_DATA_HOME at a temporary directory once; init then
 * deletes the key directory before every case and captures Qt log messages into g_messages, and
 * cleanup restores the previous handler. The cases check the blob layout, fresh nonces, the key
 * file's permissions, rejection of altered blobs and foreign keys, refusal of unsafe key files
 * with a warning naming the culprit, and that threads racing on first use end up sharing one key.
 */
#include <QtTest>

#include <lmdata/lmdataprotect_p.h>
#include <lmcore/lmcoreutil.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Texts collected by collectMessages; cleared in init and again before each check in refusedKey,
// so the first entry is the warning from the call under test.
QStringList g_messages;
// Handler that was active before init installed collectMessages; cleanup puts it back.
QtMessageHandler g_previous = nullptr;

// Records only the text, dropping type and context, so nothing is printed while it is installed.
void collectMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

// Returns an empty array when the file cannot be opened, so a missing key compares as empty.
QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// chmod runs after close so the mode is exactly the one asked for, whatever the umask; false on
// open failure, short write or chmod failure.
bool writeFile(const QString& path, const QByteArray& bytes, mode_t mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// lstat reports a symlink's own mode rather than its target's; the mask keeps permission, setuid,
// setgid and sticky bits; 0 if the path is missing.
mode_t modeOf(const QString& path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Decodes, flips the lowest bit of one byte and re-encodes; a negative index counts from the end,
// e.g. -1 on a 50-byte blob becomes index 49, the last tag byte.
QString flipByte(const QString& blob, int index)
{
    QByteArray raw = QByteArray::fromBase64(blob.toLatin1());
    if (index < 0)
        index += raw.size();
    raw[index] = char(raw.at(index) ^ 0x01);
    return QString::fromLatin1(raw.toBase64());
}

} // namespace

class TestLmDataProtect : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void freshNonceEachTime();
    void emptyText();
    void keyCreatedPrivate();
    void tampered_data();
    void tampered();
    void otherKey();
    void noKeyBeforeProtect();
    void refusedKey_data();
    void refusedKey();
    void concurrentFirstUse();

private:
    // Stands in for XDG_DATA_HOME for the whole run and is removed when the test object is
    // destroyed.
    QTemporaryDir m_home;
    QString m_keyPath;
    QString m_keyDir;
};

// The environment variable must be set before keyFilePath is asked, or the key path would point at
// the real user's data; startsWith checks this.
void TestLmDataProtect::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    m_keyPath = LmDataProtect::keyFilePath();
    QVERIFY(m_keyPath.startsWith(m_home.path()));
    m_keyDir = QFileInfo(m_keyPath).path();
}

void TestLmDataProtect::init()
{
    // Every case starts without a key.
    QDir(m_keyDir).removeRecursively();
    ::unlink(QFile::encodeName(m_keyDir).constData()); // a symlink left by a case
    g_messages.clear();
    // Installed per case so each case starts with an empty g_messages.
    g_previous = qInstallMessageHandler(collectMessages);
}

void TestLmDataProtect::cleanup()
{
    qInstallMessageHandler(g_previous);
}

void TestLmDataProtect::roundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("ascii") << QStringLiteral("secret password");
    QTest::newRow("non-ascii") << QStringLiteral("pässwört \u4E2D\u6587 \U0001F511");
    QTest::newRow("one char") << QStringLiteral("x");
    QTest::newRow("long") << QString(5000, QLatin1Char('a'));
}

void TestLmDataProtect::roundTrip()
{
    QFETCH(QString, text);
    // Preset to a value other than Ok so the comparison proves protect wrote the status.
    LmDataProtect::Status status = LmDataProtect::NoKey;
    const QString blob = LmDataProtect::protect(text, &status);
    QCOMPARE(status, LmDataProtect::Ok);
    QVERIFY(!blob.isEmpty());
    if (text.size() > 4) // a short text may turn up in Base64 by chance
        QVERIFY(!blob.contains(text));
    // version, nonce, ciphertext (as long as the UTF-8 text), tag
    const QByteArray raw = QByteArray::fromBase64(blob.toLatin1());
    // For "x": 1 + 12 + 1 + 16 = 30 bytes; non-ASCII rows count UTF-8 bytes, not QChars.
    QCOMPARE(raw.size(), 1 + 12 + text.toUtf8().size() + 16);
    QCOMPARE(raw.at(0), char(1));

    status = LmDataProtect::NoKey;
    QCOMPARE(LmDataProtect::unprotect(blob, &status), text);
    QCOMPARE(status, LmDataProtect::Ok);
}

void TestLmDataProtect::freshNonceEachTime()
{
    const QString a = LmDataProtect::protect(QStringLiteral("same text"));
    const QString b = LmDataProtect::protect(QStringLiteral("same text"));
    QVERIFY(!a.isEmpty());
    // Equal texts give different blobs because each protect draws a new nonce.
    QVERIFY(a != b);
    QCOMPARE(LmDataProtect::unprotect(a), QStringLiteral("same text"));
    QCOMPARE(LmDataProtect::unprotect(b), QStringLiteral("same text"));
}

void TestLmDataProtect::emptyText()
{
    LmDataProtect::Status status = LmDataProtect::NoKey;
    const QString blob = LmDataProtect::protect(QString(), &status);
    QCOMPARE(status, LmDataProtect::Ok);
    // Empty but not null, since the failure cases signal failure with a null string.
    QVERIFY(blob.isEmpty() && !blob.isNull());
    QVERIFY(!QFile::exists(m_keyPath)); // nothing to protect, no key made
    status = LmDataProtect::NoKey;
    const QString text = LmDataProtect::unprotect(QString(), &status);
    QCOMPARE(status, LmDataProtect::Ok);
    QVERIFY(text.isEmpty() && !text.isNull());
}

void TestLmDataProtect::keyCreatedPrivate()
{
    QVERIFY(!LmDataProtect::protect(QStringLiteral("x")).isNull());
    // The first protect creates the directory as 0700 and the file as 0600.
    QCOMPARE(modeOf(m_keyDir), mode_t(0700));
    QCOMPARE(modeOf(m_keyPath), mode_t(0600));
    const QByteArray key = readFile(m_keyPath);
    QCOMPARE(key.size(), 32);
    // Hidden entries are listed too, so a leftover temporary file would fail this.
    QCOMPARE(QDir(m_keyDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("key")});
    // A second protect reuses the key.
    QVERIFY(!LmDataProtect::protect(QStringLiteral("y")).isNull());
    QCOMPARE(readFile(m_keyPath), key);
}

void TestLmDataProtect::tampered_data()
{
    QTest::addColumn<int>("kind");
    // Each number selects a branch of the switch in tampered.
    QTest::newRow("nonce byte") << 0;
    QTest::newRow("ciphertext byte") << 1;
    QTest::newRow("tag byte") << 2;
    QTest::newRow("truncated by one byte") << 3;
    QTest::newRow("only the header") << 4;
    QTest::newRow("bad Base64") << 5;
    QTest::newRow("non-ASCII text") << 6;
    QTest::newRow("unknown version") << 7;
    QTest::newRow("other associated data") << 8;
    QTest::newRow("appended byte") << 9;
}

void TestLmDataProtect::tampered()
{
    QFETCH(int, kind);
    const QString text = QStringLiteral("correct horse battery");
    const QString blob = LmDataProtect::protect(text);
    QVERIFY(!blob.isEmpty());
    QByteArray raw = QByteArray::fromBase64(blob.toLatin1());

    QString bad;
    QByteArray ad = lmGetDeviceId();
    switch (kind) {
    // Index 0 is the version byte, so 1 is the first nonce byte.
    case 0: bad = flipByte(blob, 1); break;
    // 1 + 12 = 13, the first ciphertext byte.
    case 1: bad = flipByte(blob, 13); break;
    case 2: bad = flipByte(blob, -1); break;
    case 3: bad = QString::fromLatin1(raw.left(raw.size() - 1).toBase64()); break;
    // Version and nonce only, with no ciphertext or tag.
    case 4: bad = QString::fromLatin1(raw.left(13).toBase64()); break;
    // Characters outside the Base64 alphabet replace positions 8 and 9.
    case 5: bad = blob.left(8) + QStringLiteral("!*") + blob.mid(10); break;
    case 6: bad = blob.left(8) + QChar(0x00e9) + blob.mid(9); break;
    case 7: raw[0] = 2; bad = QString::fromLatin1(raw.toBase64()); break;
    // Blob is intact, but the associated data differs from what protect bound it to.
    case 8: ad = QByteArray("another machine"); bad = blob; break;
    case 9: bad = QString::fromLatin1((raw + 'x').toBase64()); break;
    }
    // Preset to Ok so NotAuthentic must be written by unprotectWith.
    LmDataProtect::Status status = LmDataProtect::Ok;
    const QString out = LmDataProtect::unprotectWith(bad, ad, &status);
    QVERIFY(out.isNull());
    QCOMPARE(status, LmDataProtect::NotAuthentic);
    // The key is untouched and still opens the original.
    QCOMPARE(LmDataProtect::unprotect(blob), text);
}

void TestLmDataProtect::otherKey()
{
    const QString blob = LmDataProtect::protect(QStringLiteral("text"));
    QVERIFY(!blob.isEmpty());
    // A key of the right size but different bytes, so the result is NotAuthentic rather than
    // NoKey.
    QVERIFY(writeFile(m_keyPath, QByteArray(32, 'k'), 0600));
    LmDataProtect::Status status = LmDataProtect::Ok;
    QVERIFY(LmDataProtect::unprotect(blob, &status).isNull());
    QCOMPARE(status, LmDataProtect::NotAuthentic);
}

void TestLmDataProtect::noKeyBeforeProtect()
{
    // A blob made elsewhere: unprotect creates no key and says there is none.
    const QString blob = QString::fromLatin1(QByteArray(1 + 12 + 4 + 16, '\1').toBase64());
    LmDataProtect::Status status = LmDataProtect::Ok;
    QVERIFY(LmDataProtect::unprotect(blob, &status).isNull());
    QCOMPARE(status, LmDataProtect::NoKey);
    // unprotect must not create the key directory when no key exists.
    QVERIFY(!QFileInfo::exists(m_keyDir));
    // A missing key is a normal state and logs nothing.
    QVERIFY(g_messages.isEmpty());
}

void TestLmDataProtect::refusedKey_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("namesDir"); // the warning names the directory, else the file
    QTest::newRow("file 0644") << "file0644" << false;
    QTest::newRow("file 0640") << "file0640" << false;
    QTest::newRow("directory 0755") << "dir0755" << true;
    QTest::newRow("file is a symlink") << "filelink" << false;
    QTest::newRow("directory is a symlink") << "dirlink" << true;
    QTest::newRow("31 bytes") << "short" << false;
    QTest::newRow("33 bytes") << "long" << false;
    QTest::newRow("file of another owner") << "fileowner" << false;
    QTest::newRow("directory of another owner") << "dirowner" << true;
}

void TestLmDataProtect::refusedKey()
{
    QFETCH(QString, kind);
    QFETCH(bool, namesDir);
    // Owner cases chown to 65534, which only root may do.
    if (kind.endsWith(QLatin1String("owner")) && geteuid() != 0)
        QSKIP("changing the owner needs root");

    // A valid key and a blob made with it first.
    const QString blob = LmDataProtect::protect(QStringLiteral("text"));
    QVERIFY(!blob.isEmpty());
    QByteArray key = readFile(m_keyPath);
    // Inside the temporary home, so symlink targets are cleaned up with it.
    const QString outside = m_home.path() + QStringLiteral("/outside");
    QDir().mkpath(outside);

    const QByteArray keyName = QFile::encodeName(m_keyPath);
    const QByteArray dirName = QFile::encodeName(m_keyDir);
    if (kind == QLatin1String("file0644")) {
        QCOMPARE(::chmod(keyName, 0644), 0);
    } else if (kind == QLatin1String("file0640")) {
        QCOMPARE(::chmod(keyName, 0640), 0);
    } else if (kind == QLatin1String("dir0755")) {
        QCOMPARE(::chmod(dirName, 0755), 0);
    } else if (kind == QLatin1String("filelink")) {
        // The target holds the real key with mode 0600, so only the symlink itself makes the file
        // unacceptable.
        QVERIFY(writeFile(outside + QStringLiteral("/key"), key, 0600));
        QCOMPARE(::unlink(keyName), 0);
        QCOMPARE(::symlink(QFile::encodeName(outside + QStringLiteral("/key")).constData(), keyName), 0);
    } else if (kind == QLatin1String("dirlink")) {
        QVERIFY(writeFile(outside + QStringLiteral("/key"), key, 0600));
        // The target directory gets 0700 and the right key, so only the symlink is at fault.
        QCOMPARE(::chmod(QFile::encodeName(outside), 0700), 0);
        QVERIFY(QDir(m_keyDir).removeRecursively());
        QCOMPARE(::symlink(QFile::encodeName(outside).constData(), dirName), 0);
    } else if (kind == QLatin1String("short")) {
        key.chop(1);
        QVERIFY(writeFile(m_keyPath, key, 0600));
    } else if (kind == QLatin1String("long")) {
        key.append('x');
        QVERIFY(writeFile(m_keyPath, key, 0600));
    } else if (kind == QLatin1String("fileowner")) {
        QCOMPARE(::chown(keyName, 65534, 65534), 0);
    } else if (kind == QLatin1String("dirowner")) {
        QCOMPARE(::chown(dirName, 65534, 65534), 0);
    }
    // Captured after the change so the final checks show neither call rewrote or re-permissioned
    // the key.
    const QByteArray keyBefore = readFile(m_keyPath);
    const mode_t modeBefore = modeOf(m_keyPath);
    const QString named = namesDir ? m_keyDir : m_keyPath;

    g_messages.clear();
    LmDataProtect::Status status = LmDataProtect::Ok;
    QVERIFY(LmDataProtect::protect(QStringLiteral("new"), &status).isNull());
    QCOMPARE(status, LmDataProtect::NoKey);
    // The first message must name the directory or file; on failure all messages are printed.
    QVERIFY2(!g_messages.isEmpty() && g_messages.first().contains(named), qPrintable(g_messages.join('\n')));

    g_messages.clear();
    status = LmDataProtect::Ok;
    QVERIFY(LmDataProtect::unprotect(blob, &status).isNull());
    QCOMPARE(status, LmDataProtect::NoKey);
    QVERIFY2(!g_messages.isEmpty() && g_messages.first().contains(named), qPrintable(g_messages.join('\n')));

    // Left as it was.
    QCOMPARE(readFile(m_keyPath), keyBefore);
    QCOMPARE(modeOf(m_keyPath), modeBefore);
}

void TestLmDataProtect::concurrentFirstUse()
{
    // Each thread bumps ready, then spins until all have arrived, so the protect calls start
    // together and race to create the key.
    const int threads = 8;
    std::vector<QString> blobs(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i]() {
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            // Each thread writes only its own slot, so blobs needs no lock.
            blobs[size_t(i)] = LmDataProtect::protect(QStringLiteral("thread %1").arg(i));
        });
    }
    for (std::thread& t : workers)
        t.join();

    // One key, no temporary files left, and it opens every blob.
    QCOMPARE(QDir(m_keyDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("key")});
    for (int i = 0; i < threads; ++i)
        QCOMPARE(LmDataProtect::unprotect(blobs[size_t(i)]), QStringLiteral("thread %1").arg(i));
}

QTEST_GUILESS_MAIN(TestLmDataProtect)
#include "tst_lmdataprotect.moc"
