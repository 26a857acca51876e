/*
 * Drives LmUpdateManager against a local LmTestHttpServer and checks the signals it emits, the
 * requests it makes, the files it writes and the warnings it logs. Each test serves an update
 * description (XML) and any files it names, calls checkUpdate, and then waits on signal spies or
 * on a log of signal names. record() wires checkResponse to startUpdate the way the updater does,
 * so the downloads start from the response itself. A global message handler captures warnings, and
 * init clears them so each test counts only its own. init also gives each test a new temporary
 * XDG_DATA_HOME, and cleanup restores the transfer timeout that stalledServer lowers.
 */
#include "lmupdatemanager.h"
#include "lmtesthttpserver.h"
#include "lmupdatetestutil.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <lmcore/lmfilelock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Text of every warning logged since the last init(); collect() fills it and countWarnings() reads
// it.
QStringList warnings;
// Handler that was in place before collect(); it is kept so every message still reaches the normal
// test output.
QtMessageHandler previousHandler = nullptr;

// Records warnings only, then passes every message of any type on to the previous handler.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg)
        warnings.append(text);
    previousHandler(type, context, text);
}

// Counts captured warnings that begin with prefix; for example, two warnings starting "http
// request error:" give 2. Tests use this to require a message exactly once or not at all.
int countWarnings(const QString& prefix)
{
    int n = 0;
    for (const QString& w : warnings)
        n += w.startsWith(prefix) ? 1 : 0;
    return n;
}

} // namespace

// QtTest runs the private slots as test cases, with init() before each one and cleanup() after it;
// one server serves every test.
class TestLmUpdateManager : public QObject
{
    Q_OBJECT

private:
    // Server-side path for a name. It is the key that setStatus, setHeld, setCloseAfter,
    // requestCount and requests take.
    QString path(const QString& name) const { return lmTestServerPath(name); }
    // Publishes data under name on m_server and returns the full URL to put into a description.
    QString serve(const QString& name, const QByteArray& data) { return lmTestServe(m_server, name, data); }
    QString downloadDir() const
    {
        // The directory the tests expect downloads in. It lies under AppDataLocation, so it moves
        // with the XDG_DATA_HOME that init sets.
        return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/download");
    }
    // Every signal of the manager in order, then the wiring the updater uses.
    void record(LmUpdateManager& manager, QStringList* log)
    {
        connect(&manager, &LmUpdateManager::checkResponse, this, [log]() { log->append("checkResponse"); });
        connect(&manager, &LmUpdateManager::checkFinished, this, [log]() { log->append("checkFinished"); });
        connect(&manager, &LmUpdateManager::launchInstaller, this, [log]() { log->append("launchInstaller"); });
        connect(&manager, &LmUpdateManager::updateFinished, this, [log]() { log->append("updateFinished"); });
        // Connected after the logging lambdas, so the log records checkResponse before startUpdate
        // runs in the same emission. This is why, when no fetch is needed, launchInstaller and
        // updateFinished appear before checkFinished.
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
    }

    LmTestHttpServer m_server;
    // Replaced in each init; destroying the old QTemporaryDir deletes the previous test's data
    // home and its downloads.
    QScopedPointer<QTemporaryDir> m_home;

private slots:
    void initTestCase()
    {
        // Organization and application names fix the AppDataLocation that downloadDir() resolves.
        QCoreApplication::setOrganizationName("calvorn");
        QCoreApplication::setApplicationName("lmupdate");
        // Installed once for the whole run; init clears what collect gathers.
        previousHandler = qInstallMessageHandler(collect);
        // Clears the proxy variables so that no proxy from the environment sits between the
        // manager and the local server.
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(proxy);
        QVERIFY(m_server.start());
    }

    void init()
    {
        warnings.clear();
        m_home.reset(new QTemporaryDir);
        QVERIFY(m_home->isValid());
        // Points the data home at a path inside the new directory that does not exist yet.
        // unusableDownloadDirectory depends on this, because it puts a plain file there.
        qputenv("XDG_DATA_HOME", m_home->path().toLocal8Bit() + "/data");
    }

    void cleanup()
    {
        LmUpdateManager::setDefaultTransferTimeout(30000);
    }

    // What a description yields, and the warnings on the way.
    void parse_data()
    {
        // needUpdate and version are the expected LmUpdateInfo fields. files lists each parsed
        // file as "type md5 url". warned lists warning prefixes that must each appear exactly
        // once.
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<bool>("needUpdate");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("warned");

        const QStringList none;
        // The plain case: need_update "yes" sets the flag, and the version text is taken as it is.
        QTest::newRow("yes") << QByteArray("<u><need_update>yes</need_update><version>2.1</version></u>")
                             << true << "2.1" << none << none;
        // Only the exact lower-case text yes counts; "Yes" leaves needUpdate false.
        QTest::newRow("Yes-is-no") << QByteArray("<u><need_update>Yes</need_update></u>") << false << ""
                                   << none << none;
        // Elements count at any nesting, and a later one replaces an earlier one. The nested
        // version 2 and need_update no win over the outer yes and 1.
        QTest::newRow("later-overrides")
            << QByteArray("<u><need_update>yes</need_update><version>1</version>"
                          "<x><version>2</version><need_update>no</need_update></x></u>")
            << false << "2" << none << none;
        // An element nested three levels deep is still found.
        QTest::newRow("any-depth") << QByteArray("<a><b><c><need_update>yes</need_update></c></b></a>") << true
                                   << "" << none << none;
        // Type 2 is expected only for the exact name installer. "Installer", a missing type and
        // any other name all give 1, and a URL with a query comes back unchanged.
        QTest::newRow("types")
            << QByteArray("<u>" + lmTestFileElement("installer", "aa", "http://h/a.exe") + lmTestFileElement("Installer", "bb", "http://h/b.exe")
                          + lmTestFileElement(nullptr, "cc", "http://h/c") + lmTestFileElement("plain", "dd", "http://h/d?q=1&r=2") + "</u>")
            << false << ""
            << QStringList{"2 aa http://h/a.exe", "1 bb http://h/b.exe", "1 cc http://h/c", "1 dd http://h/d?q=1&r=2"}
            << none;
        // A file element without md5 or without url is dropped with its own warning, and the valid
        // element after them is kept.
        QTest::newRow("missing-md5-url")
            << QByteArray("<u>" + lmTestFileElement("installer", QString(), "http://h/a") + lmTestFileElement("installer", "ee", QString())
                          + lmTestFileElement(nullptr, "ff", "http://h/f") + "</u>")
            << false << "" << QStringList{"1 ff http://h/f"}
            << QStringList{"invalid update file, no md5", "invalid update file, no url"};
        // Child elements where text is expected are a parse error, and reading stops there.
        // need_update and the first file, read before the error, are kept; the version and the
        // second file are lost.
        QTest::newRow("children-where-text")
            << QByteArray("<u><need_update>yes</need_update>" + lmTestFileElement(nullptr, "11", "http://h/one")
                          + "<version>3<b>x</b></version>" + lmTestFileElement(nullptr, "22", "http://h/two") + "</u>")
            << true << "" << QStringList{"1 11 http://h/one"} << QStringList{"parse update response error:"};
        // Truncated input keeps version 4, which was read before the break. need_update, cut off
        // before its end tag, stays false.
        QTest::newRow("not-well-formed") << QByteArray("<u><version>4</version><need_update>yes</need") << false
                                         << "4" << none << QStringList{"parse update response error:"};
        // An empty body is a parse error, yet a response with default fields is still expected.
        QTest::newRow("empty") << QByteArray() << false << "" << none
                               << QStringList{"parse update response error:"};
        // Read in the encoding the reader itself would choose.
        QTest::newRow("declared-latin1")
            << QByteArray("<?xml version='1.0' encoding='ISO-8859-1'?><u><version>caf\xe9</version></u>") << false
            << QString::fromUtf8("caf\u00e9") << none << none;
        // A UTF-8 byte order mark before the root element is accepted.
        QTest::newRow("utf8-byte-order-mark") << QByteArray("\xef\xbb\xbf<u><version>3</version></u>") << false << "3"
                                              << none << none;
        // Encodes the ASCII text as UTF-16 little-endian by following each byte with a zero byte,
        // so "<" becomes "<" and then zero. There is no mark, so the reader has to detect the
        // encoding from the bytes alone.
        QByteArray utf16le;
        for (const char c : QByteArray("<u><version>5</version></u>"))
            utf16le += QByteArray(1, c) + '\0';
        QTest::newRow("utf16le-without-mark") << utf16le << false << "5" << none << none;
        // A byte that is not valid UTF-8, with no declared encoding, is a parse error, and the
        // version stays empty.
        QTest::newRow("not-utf8") << QByteArray("<u><version>\xff</version></u>") << false << "" << none
                                  << QStringList{"parse update response error:"};
        // A declared encoding the reader does not know is also a parse error, and nothing is read.
        QTest::newRow("unknown-encoding")
            << QByteArray("<?xml version='1.0' encoding='x-none'?><u><version>4</version></u>") << false << ""
            << none << QStringList{"parse update response error:"};
    }

    void parse()
    {
        QFETCH(QByteArray, xml);
        QFETCH(bool, needUpdate);
        QFETCH(QString, version);
        QFETCH(QStringList, files);
        QFETCH(QStringList, warned);

        LmUpdateManager manager;
        QSignalSpy responses(&manager, &LmUpdateManager::checkResponse);
        QSignalSpy finished(&manager, &LmUpdateManager::checkFinished);
        // Each row serves its own body under the same update.xml path.
        const QString url = serve("update.xml", xml);
        manager.checkUpdate(url);
        // Waits for the end of the check. checkResponse comes before checkFinished, so the
        // response spy already holds its one entry by then.
        QVERIFY(finished.wait(5000));
        QCOMPARE(finished.at(0).at(0).toString(), url);
        // A response is expected even when parsing failed; it carries whatever was read before the
        // error.
        QCOMPARE(responses.size(), 1);
        const LmUpdateInfo info = responses.at(0).at(0).value<LmUpdateInfo>();
        QCOMPARE(info.needUpdate, needUpdate);
        QCOMPARE(info.version, version);
        QStringList got;
        // The first arg() fills %1 with the type; the two-argument arg() then fills the lowest
        // remaining markers, %2 and %3, with md5 and url.
        for (const LmUpdateFile& f : info.files)
            got << QStringLiteral("%1 %2 %3").arg(f.type()).arg(f.md5(), f.url());
        QCOMPARE(got, files);
        // Only the listed prefixes are checked, each exactly once; other warnings are not checked.
        for (const QString& w : warned)
            QCOMPARE(countWarnings(w), 1);
        // These descriptions start no download, because startUpdate is not connected here.
        QVERIFY(manager.isIdle());
    }

    // The order of the manager's signals, and which requests it makes.
    void signalOrder_data()
    {
        // fault chooses how the server or the disk is prepared. expected is the whole signal log.
        // fileRequests is how often setup.sh is fetched. warned, when not empty, is a prefix that
        // must appear at least once.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<int>("fileRequests");
        QTest::addColumn<QString>("warned");

        // A valid installer already on disk is not fetched. It is launched within the response's
        // handling, so updateFinished comes before checkFinished.
        QTest::newRow("installer-present")
            << "present" << QStringList{"checkResponse", "launchInstaller", "updateFinished", "checkFinished"} << 0
            << "";
        // A real fetch lets the check finish first; the launch and updateFinished follow when the
        // download completes.
        QTest::newRow("installer-fetched")
            << "" << QStringList{"checkResponse", "checkFinished", "launchInstaller", "updateFinished"} << 1 << "";
        // With no valid file, updateFinished comes at once inside the response handling, and
        // nothing is requested.
        QTest::newRow("no-valid-files") << "nofiles" << QStringList{"checkResponse", "updateFinished", "checkFinished"}
                                        << 0 << "invalid update file, no url";
        // The body gets one extra byte, so the download completes but fails the digest, and no
        // launch follows.
        QTest::newRow("digest-mismatch") << "mismatch"
                                         << QStringList{"checkResponse", "checkFinished", "updateFinished"} << 1
                                         << "invalid update file md5:";
        QTest::newRow("file-404") << "404" << QStringList{"checkResponse", "checkFinished", "updateFinished"} << 1
                                  << "http request error:";
        // A connection cut short gives an incomplete body. This row expects it to fail the digest
        // check rather than the request.
        QTest::newRow("cut-short") << "cut" << QStringList{"checkResponse", "checkFinished", "updateFinished"} << 1
                                   << "invalid update file md5:";
        // A failed description gives only checkFinished: no response, so nothing is downloaded.
        QTest::newRow("description-404") << "desc404" << QStringList{"checkFinished"} << 0 << "http request error:";
    }

    void signalOrder()
    {
        QFETCH(QString, fault);
        QFETCH(QStringList, expected);
        QFETCH(int, fileRequests);
        QFETCH(QString, warned);

        const QByteArray data = "#!/bin/sh\nexit 0\n";
        // For mismatch, only the served body changes; the description below keeps the digest of
        // data.
        const QString fileUrl = serve("setup.sh", fault == "mismatch" ? data + "x" : data);
        if (fault == "404")
            m_server.setStatus(path("setup.sh"), 404);
        if (fault == "cut")
            m_server.setCloseAfter(path("setup.sh"), 4);
        // Places a valid copy where the download would land, so it must be found and not fetched.
        // The QFile closes when the block ends.
        if (fault == "present") {
            QVERIFY(QDir().mkpath(downloadDir()));
            QFile f(downloadDir() + "/setup.sh");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
        }
        // For nofiles, the element has no url, so it is dropped with a warning.
        const QByteArray element = fault == "nofiles" ? lmTestFileElement("installer", lmTestMd5(data), QString())
                                                      : lmTestFileElement("installer", lmTestMd5(data), fileUrl);
        const QString url = serve("update.xml", "<u>" + element + "</u>");
        if (fault == "desc404")
            m_server.setStatus(path("update.xml"), 404);

        LmUpdateManager manager;
        QStringList log;
        record(manager, &log);
        QString launched;
        // Keeps the path that launchInstaller carries, to compare with the expected local file.
        connect(&manager, &LmUpdateManager::launchInstaller, this, [&launched](const QString& p) { launched = p; });
        manager.checkUpdate(url);
        // QTRY_COMPARE polls for up to 5000 ms, until the log equals the expected signal sequence.
        QTRY_COMPARE_WITH_TIMEOUT(log, expected, 5000);
        QVERIFY(manager.isIdle());
        // Counts fetches of the file only, not the description.
        QCOMPARE(m_server.requestCount(path("setup.sh")), fileRequests);
        if (!warned.isEmpty())
            QVERIFY2(countWarnings(warned) >= 1, qPrintable(warnings.join('\n')));
        if (expected.contains("launchInstaller"))
            QCOMPARE(launched, downloadDir() + "/setup.sh");
        // A failed download leaves nothing behind, not even its temporary
        // file; the next run fetches it again.
        if (fileRequests > 0 && !expected.contains("launchInstaller"))
            QCOMPARE(QDir(downloadDir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // Files of one description arrive one at a time in their order; an
    // upper-case digest matches and a query is no part of the local name.
    void filesInOrder()
    {
        // File a is 300000 bytes, so its transfer takes long enough for the begin/end check below
        // to mean something.
        const QByteArray a(300000, 'a'), b = "second file";
        const QString urlA = serve("a.bin", a);
        // The query, which includes an encoded path, must not change the local name, which is
        // expected to be b.bin.
        const QString urlB = serve("b.bin", b) + "?version=2&x=%2F..%2Fevil";
        // need_update is no, yet startUpdate still downloads every valid file. The second digest
        // is upper case and must still match.
        const QString url = serve("update.xml", "<u><need_update>no</need_update>" + lmTestFileElement(nullptr, lmTestMd5(a), urlA)
                                                    + lmTestFileElement(nullptr, lmTestMd5(b).toUpper(), urlB) + "</u>");
        LmUpdateManager manager;
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
        QSignalSpy done(&manager, &LmUpdateManager::updateFinished);
        manager.checkUpdate(url);
        QVERIFY(done.wait(5000));
        // Idleness is polled, because updateFinished may come before the manager reports idle.
        QTRY_VERIFY(manager.isIdle());
        const auto ra = m_server.requests(path("a.bin")), rb = m_server.requests(path("b.bin"));
        QCOMPARE(ra.size(), 1);
        QCOMPARE(rb.size(), 1);
        // The second request began only after the first had ended, so the downloads ran one after
        // the other.
        QVERIFY(rb.at(0).begin >= ra.at(0).end);
        // entryList sorts by name, so the list is in alphabetical order.
        QCOMPARE(QDir(downloadDir()).entryList(QDir::Files), QStringList({"a.bin", "b.bin"}));
        QCOMPARE(countWarnings("invalid update file md5:"), 0);

        // A second run finds both valid and fetches nothing.
        LmUpdateManager again;
        // A new manager on the same description finds both local files valid.
        connect(&again, &LmUpdateManager::checkResponse, &again, &LmUpdateManager::startUpdate);
        QSignalSpy doneAgain(&again, &LmUpdateManager::updateFinished);
        again.checkUpdate(url);
        QVERIFY(doneAgain.wait(5000));
        // The counts are unchanged from the first run: nothing was fetched again.
        QCOMPARE(m_server.requestCount(path("a.bin")), 1);
        QCOMPARE(m_server.requestCount(path("b.bin")), 1);
    }

    // Two descriptions naming one local file: never two writers at once.
    void oneDownloadPerLocalName()
    {
        const QByteArray data(200000, 's');
        const QString fileUrl = serve("setup.bin", data);
        // Holding the response keeps the first download in progress while the second description
        // arrives.
        m_server.setHeld(path("setup.bin"), true);
        const QString url1 = serve("one.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), fileUrl) + "</u>");
        // This URL differs only by its query, so it maps to the same local name, setup.bin.
        const QString url2 = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), fileUrl + "?again") + "</u>");

        LmUpdateManager manager;
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
        QSignalSpy finished(&manager, &LmUpdateManager::checkFinished);
        manager.checkUpdate(url1);
        // Waits until the first download has really started before the second check begins.
        QTRY_COMPARE(m_server.requestCount(path("setup.bin")), 1);
        manager.checkUpdate(url2);
        // Both checks finish while the transfer is still held.
        QTRY_COMPARE(finished.size(), 2);
        // The second entry is queued behind the first rather than finished or fetched in parallel.
        QVERIFY(!manager.isIdle());
        // Still one request: two writers to setup.bin never run at the same time.
        QCOMPARE(m_server.requestCount(path("setup.bin")), 1);

        m_server.setHeld(path("setup.bin"), false);
        // Releasing the hold lets the first download land and the queued one proceed.
        QTRY_VERIFY(manager.isIdle());
        // The waiting entry found the file valid once the first was done.
        QCOMPARE(m_server.requestCount(path("setup.bin")), 1);
        QCOMPARE(countWarnings("invalid update file md5:"), 0);
    }

    // A description past the size limit fails like a network error.
    void descriptionSizeLimit_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("parsed");
        // Exactly MaxResponseSize bytes is still parsed; one byte more is refused.
        QTest::newRow("at-limit") << int(LmUpdateManager::MaxResponseSize) << true;
        QTest::newRow("past-limit") << int(LmUpdateManager::MaxResponseSize) + 1 << false;
    }

    void descriptionSizeLimit()
    {
        QFETCH(int, size);
        QFETCH(bool, parsed);
        // Pads with spaces inside an XML comment so the document stays well formed at any size.
        // The filler is size minus the 27-byte head minus the 7-byte tail.
        QByteArray xml = "<u><version>7</version><!--";
        const QByteArray tail = "--></u>";
        xml += QByteArray(size - xml.size() - tail.size(), ' ') + tail;
        QCOMPARE(xml.size(), size);

        LmUpdateManager manager;
        QSignalSpy responses(&manager, &LmUpdateManager::checkResponse);
        QSignalSpy finished(&manager, &LmUpdateManager::checkFinished);
        manager.checkUpdate(serve("update.xml", xml));
        QVERIFY(finished.wait(5000));
        // Past the limit there is no response at all, only checkFinished and one network-style
        // warning.
        QCOMPARE(responses.size(), parsed ? 1 : 0);
        if (parsed)
            QCOMPARE(responses.at(0).at(0).value<LmUpdateInfo>().version, QStringLiteral("7"));
        QCOMPARE(countWarnings("http request error:"), parsed ? 0 : 1);
    }

    // A server that stops answering ends the request as a network error.
    void stalledServer_data()
    {
        QTest::addColumn<bool>("description");
        QTest::newRow("description") << true;
        QTest::newRow("download") << false;
    }

    void stalledServer()
    {
        QFETCH(bool, description);
        // Lowered from the 30000 that cleanup restores, so a held transfer must end within the
        // 5000 ms bound checked below.
        LmUpdateManager::setDefaultTransferTimeout(300);
        const QByteArray data = "data";
        const QString fileUrl = serve("file.bin", data);
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), fileUrl) + "</u>");
        // Holds either the description or the file, depending on the row.
        m_server.setHeld(path(description ? "update.xml" : "file.bin"), true);

        LmUpdateManager manager;
        QStringList log;
        record(manager, &log);
        QElapsedTimer timer;
        timer.start();
        manager.checkUpdate(url);
        // A stalled description ends the check without a response. A stalled file still lets the
        // check finish, and then ends the update.
        const QStringList expected = description ? QStringList{"checkFinished"}
                                                 : QStringList{"checkResponse", "checkFinished", "updateFinished"};
        QTRY_COMPARE_WITH_TIMEOUT(log, expected, 10000);
        QVERIFY(manager.isIdle());
        QCOMPARE(countWarnings("http request error:"), 1);
        QVERIFY(timer.elapsed() < 5000);
        // Releases the hold so that later tests can use the server.
        m_server.setHeld(path(description ? "update.xml" : "file.bin"), false);
    }

    // Without a usable download directory nothing is written anywhere.
    void unusableDownloadDirectory()
    {
        // A plain file where XDG_DATA_HOME points makes it impossible to create any directory
        // beneath it.
        const QString dataHome = m_home->path() + "/data";
        QFile blocker(dataHome);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // An empty working directory catches any file written by a relative path once the download
        // directory is missing.
        QTemporaryDir cwd;
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(cwd.path()));

        const QByteArray data = "data";
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("one.bin", data))
                                                    + lmTestFileElement("installer", lmTestMd5(data), serve("two.bin", data)) + "</u>");
        LmUpdateManager manager;
        QStringList log;
        record(manager, &log);
        manager.checkUpdate(url);
        // Both entries fail at once inside the response handling, so updateFinished comes before
        // checkFinished.
        QTRY_COMPARE(log, QStringList({"checkResponse", "updateFinished", "checkFinished"}));
        QDir::setCurrent(previous);
        // One warning for each of the two file entries, the installer included.
        QCOMPARE(countWarnings("can not make download directory"), 2);
        QCOMPARE(m_server.requestCount(path("one.bin")), 0);
        // The working directory is still empty: nothing fell back to a relative path.
        QCOMPARE(QDir(cwd.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // A URL without a usable last segment names no local file.
    void noLocalName_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("trailing-slash") << "dir/";
        QTest::newRow("dot-dot") << "dir/..";
        QTest::newRow("dot") << "dir/.";
    }

    void noLocalName()
    {
        QFETCH(QString, suffix);
        // The URL is built directly rather than served, because it must never be requested.
        const QString fileUrl = m_server.url(path(suffix));
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5("x"), fileUrl) + "</u>");
        LmUpdateManager manager;
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
        QSignalSpy done(&manager, &LmUpdateManager::updateFinished);
        manager.checkUpdate(url);
        QVERIFY(done.wait(5000));
        // Each such URL fails once, when the local file would be opened.
        QCOMPARE(countWarnings("open http local file error:"), 1);
        // The last request the server saw is the description, so the file URL was never fetched.
        QCOMPARE(m_server.requests().last().path, path("update.xml"));
    }

    // An installer is checked once more before it is started.
    void verifyInstallerAgain()
    {
        const QByteArray data = "#!/bin/sh\n";
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(data), serve("setup.sh", data)) + "</u>");
        LmUpdateManager manager;
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
        QSignalSpy launch(&manager, &LmUpdateManager::launchInstaller);
        manager.checkUpdate(url);
        QVERIFY(launch.wait(5000));
        const QString local = launch.at(0).at(0).toString();
        // The freshly downloaded installer still matches its digest.
        QVERIFY(manager.verifyInstaller(local));
        QFile f(local);
        // Appending changes the file's digest, so the second check must fail and log one md5
        // warning.
        QVERIFY(f.open(QIODevice::Append));
        f.write("rm -rf ~\n");
        f.close();
        QVERIFY(!manager.verifyInstaller(local));
        QCOMPARE(countWarnings("invalid update file md5:"), 1);
        // A path that no description named, with no file there, is refused.
        QVERIFY(!manager.verifyInstaller(downloadDir() + "/other.sh"));
    }

    // A sweep of partial files removes only those no download holds: a
    // download in progress (of this process or another) stays and lands; a
    // stale file and a link (not followed) go. A partial file removed behind
    // a download's back is reported, and nothing is placed.
    void sweepSparesHeldFiles_data()
    {
        QTest::addColumn<bool>("removedBehind");
        QTest::newRow("left alone") << false;
        QTest::newRow("removed behind its back") << true;
    }

    void sweepSparesHeldFiles()
    {
        QFETCH(bool, removedBehind);
        const QByteArray data(200000, 'h');
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("held.bin", data)) + "</u>");
        // Holding the response keeps one partial download open while the sweep runs.
        m_server.setHeld(path("held.bin"), true);
        LmUpdateManager manager;
        connect(&manager, &LmUpdateManager::checkResponse, &manager, &LmUpdateManager::startUpdate);
        manager.checkUpdate(url);
        const QDir dir(downloadDir());
        auto partials = [&dir]() {
            // Hidden and System widen the filter so that dot-named entries and the link are listed
            // too; the sort makes comparisons independent of directory order.
            QStringList names = dir.entryList({".lmupdate-*"}, QDir::Files | QDir::Hidden | QDir::System);
            names.sort();
            return names;
        };
        // The live partial file appears once the download starts; its name goes into the spared
        // list below.
        QTRY_COMPARE(partials().size(), 1);
        QTRY_COMPARE(m_server.requestCount(path("held.bin")), 1);
        const QString live = partials().first();

        // An empty partial file that nothing holds, so the sweep should remove it.
        QFile stale(dir.filePath(".lmupdate-stale1.part"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();
        QFile other(dir.filePath(".lmupdate-other1.part"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        // Keeps an exclusive flock on the open file; the sweep must treat this file as held and
        // leave it alone.
        QCOMPARE(::flock(other.handle(), LOCK_EX | LOCK_NB), 0);
        const QString target = m_home->path() + "/target";
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("kept");
        kept.close();
        // A link named like a partial file; the sweep removes the link itself, and the target must
        // survive.
        QVERIFY(QFile::link(target, dir.filePath(".lmupdate-link1.part")));

        LmUpdateManager sweeper;
        // A separate manager sweeps, so the spared files are held by other objects, not by the
        // sweeper.
        sweeper.removePartialDownloads();
        QStringList spared = {live, ".lmupdate-other1.part"};
        spared.sort();
        QCOMPARE(partials(), spared);
        QVERIFY(QFile::exists(target));
        QCOMPARE(countWarnings("remove partial download failed:"), 0);

        if (removedBehind)
            QVERIFY(QFile::remove(dir.filePath(live)));
        m_server.setHeld(path("held.bin"), false);
        QTRY_VERIFY(manager.isIdle());
        // The download notices the removal, counts it and places nothing.
        QCOMPARE(manager.removedDownloads(), removedBehind ? 1 : 0);
        QCOMPARE(countWarnings("update file removed while downloading:"), removedBehind ? 1 : 0);
        // held.bin exists only when its partial file was left in place.
        QCOMPARE(QFile::exists(dir.filePath("held.bin")), !removedBehind);
        if (!removedBehind) {
            QFile placed(dir.filePath("held.bin"));
            QVERIFY(placed.open(QIODevice::ReadOnly));
            QCOMPARE(placed.readAll(), data);
        }
        // Let go, the other file is stale too.
        other.close();
        // With the flock released, the other file is stale too; the live one has landed or been
        // removed, so none remain.
        sweeper.removePartialDownloads();
        QCOMPARE(partials(), QStringList());
    }

    // Root gives what it has just made in a user's directory (started with
    // sudo in the user's data location) to that user, and only there: not
    // where the path's directory has become a link to the user's since the
    // file was made elsewhere, nor through a second name in the user's
    // directory.
    void giveToDirectoryOwner_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<bool>("given");
        QTest::newRow("file in the user's directory") << "file" << true;
        QTest::newRow("directory in the user's directory") << "directory" << true;
        QTest::newRow("file, the path's directory a link to the user's since") << "file, link swapped" << false;
        QTest::newRow("directory, the path's directory a link to the user's since") << "directory, link swapped" << false;
        QTest::newRow("file with a second name in the user's directory") << "file, second name" << false;
    }

    void giveToDirectoryOwner()
    {
        QFETCH(QString, made);
        QFETCH(bool, given);
        // Giving a file to another user needs root, so the test is skipped otherwise.
        if (geteuid() != 0)
            QSKIP("needs root to give a file to another user");
        const uid_t user = 65534;
        const QString users = m_home->path() + "/users";
        const QString roots = m_home->path() + "/roots";
        const QString via = m_home->path() + "/via";
        QVERIFY(QDir().mkdir(users) && QDir().mkdir(roots));
        // The users directory belongs to the user, so objects in it are to be given to that user.
        QCOMPARE(::chown(QFile::encodeName(users).constData(), user, user), 0);
        // Made through via, a link to root's directory; then via leads to
        // the user's, which has an entry of that name too.
        const bool swapped = made.contains("link swapped");
        // via first leads to roots when the link is to be swapped, otherwise to users.
        QVERIFY(QFile::link(swapped ? roots : users, via));
        const QString path = via + "/made";
        const QByteArray native = QFile::encodeName(path);
        int fd;
        if (made.startsWith("directory")) {
            QCOMPARE(::mkdir(native.constData(), 0700), 0);
            fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY);
        } else {
            // O_EXCL makes the open fail if the name already exists, so fd refers to a newly
            // created file.
            fd = ::open(native.constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        }
        QVERIFY(fd >= 0);
        if (swapped) {
            // Now via leads to users, where a directory of the same name exists, so the path names
            // an object other than the one fd holds.
            QVERIFY(QFile::remove(via) && QFile::link(users, via));
            QVERIFY(QDir().mkdir(users + "/made"));
        }
        QString named = path;
        if (made.contains("second name")) {
            // A second hard link to the object in the user's directory; passing that name must not
            // lead to the object being given.
            QCOMPARE(::link(native.constData(), QFile::encodeName(users + "/second").constData()), 0);
            named = via + "/second";
        }
        // Passes the descriptor together with a name. The result is expected to be 0 only when the
        // object is given.
        const int result = lmGiveToDirectoryOwner(fd, QFile::encodeName(named).constData());
        struct stat st = {};
        // Reads the owner through fd, so the check sees the object that was made, whatever the
        // path names now.
        QCOMPARE(::fstat(fd, &st), 0);
        ::close(fd);
        QCOMPARE(st.st_uid, given ? user : 0u);
        QCOMPARE(result == 0, given);
    }
};

// Runs the tests under a QCoreApplication without a GUI; the spies and QTRY macros spin its event
// loop.
QTEST_GUILESS_MAIN(TestLmUpdateManager)
#include "tst_lmupdatemanager.moc"
