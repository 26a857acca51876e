#include "lmtesthttpserver.h"
#include "lmupdatetestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalServer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char Question[] = "box: Lumora update is available, do you want to install now ?";
const char Running[] = "box: Lumora is currently running, close it and press \"Retry\"";
const QByteArray Installer = "#!/bin/sh\necho ran >> \"$LM_TEST_MARKER\"\n";

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The directories one run of the updater may touch, all empty at first.
struct Scenario
{
    QTemporaryDir root;
    QString cwd, data, runtime, tmp, marker;
    QString download;

    Scenario()
    {
        const QString r = root.path();
        cwd = r + "/cwd";
        data = r + "/data";
        runtime = r + "/run";
        tmp = r + "/tmp";
        marker = r + "/marker/ran";
        download = data + "/calvorn/lmupdate/download";
        for (const QString& d : {cwd, data, runtime, tmp, r + "/marker", r + "/cache", r + "/config"})
            QDir().mkpath(d);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QProcessEnvironment environment(int transferTimeout = 0) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                                  "ALL_PROXY", "no_proxy", "NO_PROXY"})
            env.remove(QString::fromLatin1(proxy));
        env.insert("XDG_DATA_HOME", data);
        env.insert("XDG_RUNTIME_DIR", runtime);
        env.insert("XDG_CACHE_HOME", root.path() + "/cache");
        env.insert("XDG_CONFIG_HOME", root.path() + "/config");
        env.insert("TMPDIR", tmp);
        env.insert("LM_TEST_MARKER", marker);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (transferTimeout > 0)
            env.insert("LM_TEST_TRANSFER_TIMEOUT", QString::number(transferTimeout));
        return env;
    }

    // What was written beyond the download directory, the server socket and
    // the entries the test made itself; empty when nothing was.
    QStringList strayWrites(const QStringList& ownTmp = {}) const
    {
        QStringList stray;
        for (const QString& e : QDir(cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            stray << "cwd/" + e;
        for (const QString& e : QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (e != "lmupdate")
                stray << "run/" + e;
        for (const QString& e : QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (!ownTmp.contains(e))
                stray << "tmp/" + e;
        const QStringList allowedDirs = {data + "/calvorn", data + "/calvorn/lmupdate", download};
        QDirIterator it(data, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            if (!allowedDirs.contains(p) && QFileInfo(p).path() != download)
                stray << p;
        }
        return stray;
    }

    QStringList markerLines() const { return QString::fromUtf8(readAll(marker)).split('\n', Qt::SkipEmptyParts); }
};

struct Run
{
    bool exited = false;
    int exitCode = -1;
    QString out, err;
    QStringList boxes() const
    {
        QStringList b;
        for (const QString& line : out.split('\n'))
            if (line.startsWith("box: "))
                b << line;
        return b;
    }
};

} // namespace

class TestLmUpdateApp : public QObject
{
    Q_OBJECT

private:
    QString path(const QString& name) const { return lmTestServerPath(name); }
    QString serve(const QString& name, const QByteArray& data) { return lmTestServe(m_server, name, data); }

    QProcess* start(const Scenario& s, const QStringList& args, int transferTimeout = 0,
                    const QString& program = QString::fromLatin1(LM_UPDATE_HARNESS))
    {
        auto* p = new QProcess(this);
        p->setProcessEnvironment(s.environment(transferTimeout));
        p->setWorkingDirectory(s.cwd);
        p->start(program, args);
        return p;
    }

    // Waits (handling events) until the process ends by itself; a process
    // still running at the deadline is killed and reported as not exited.
    Run finish(QProcess* p, int msecs = 20000)
    {
        Run r;
        const QDeadlineTimer deadline(msecs);
        while (p->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            p->waitForFinished(10);
            QCoreApplication::processEvents();
        }
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        } else {
            r.exited = p->exitStatus() == QProcess::NormalExit;
            r.exitCode = p->exitCode();
        }
        r.out = QString::fromUtf8(p->readAllStandardOutput());
        r.err = QString::fromUtf8(p->readAllStandardError());
        delete p;
        return r;
    }

    Run run(const Scenario& s, const QStringList& args, int transferTimeout = 0)
    {
        return finish(start(s, args, transferTimeout));
    }

    LmTestHttpServer m_server;

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        QVERIFY(QFile::exists(LM_UPDATE_PROGRAM));
        QVERIFY(QFile::exists(LM_UPDATE_HARNESS));
    }

    void noArgument()
    {
        Scenario s;
        QElapsedTimer timer;
        timer.start();
        const Run r = finish(start(s, {}, 0, QString::fromLatin1(LM_UPDATE_PROGRAM)), 5000);
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QVERIFY(timer.elapsed() < 3000);
        QCOMPARE(r.out, QString());
        QCOMPARE(r.err, QString());
        QCOMPARE(s.strayWrites(), QStringList());
        QCOMPARE(QDir(s.data).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    }

    // A second start hands its URL over: a repeat (in another spelling) is
    // dropped, a new URL fetched once. A stale socket file is taken over.
    void secondStart_data()
    {
        QTest::addColumn<bool>("staleSocket");
        QTest::newRow("running") << false;
        QTest::newRow("stale-socket-file") << true;
    }

    void secondStart()
    {
        QFETCH(bool, staleSocket);
        Scenario s;
        if (staleSocket) {
            // A socket file nobody listens on, as a crashed instance leaves it.
            const QByteArray name = QFile::encodeName(s.runtime + "/lmupdate");
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            qstrncpy(addr.sun_path, name.constData(), sizeof addr.sun_path);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
            QVERIFY(QFileInfo::exists(s.runtime + "/lmupdate"));
        }
        const QByteArray one = "first file", two = "second file";
        const QString url1 = serve("one.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(one), serve("one.bin", one)) + "</u>");
        const QString url2 = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(two), serve("two.bin", two)) + "</u>");
        m_server.setHeld(path("one.xml"), true);

        QString upper = url1;
        upper.replace("http://", "HTTP://");
        QProcess* first = start(s, {upper});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("one.xml")), 1, 10000);
        // The instance's socket is the user's alone.
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
            | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFileInfo(s.runtime + "/lmupdate").permissions() & others, QFile::Permissions());

        const Run repeat = run(s, {url1});
        QVERIFY(repeat.exited);
        QCOMPARE(repeat.exitCode, 0);
        const Run fresh = run(s, {url2});
        QVERIFY(fresh.exited);
        QCOMPARE(fresh.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(QFile::exists(s.download + "/two.bin"), true, 10000);

        m_server.setHeld(path("one.xml"), false);
        const Run r = finish(first);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(m_server.requestCount(path("one.xml")), 1);
        QCOMPARE(m_server.requestCount(path("two.xml")), 1);
        QCOMPARE(readAll(s.download + "/one.bin"), one);
        QCOMPARE(readAll(s.download + "/two.bin"), two);
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // need_update "no" still fetches every file, one at a time, in order; a
    // type "Installer" is a plain file. No translations next to the program
    // is only warned about.
    void plainFilesInOrder()
    {
        Scenario s;
        const QByteArray a(500000, 'a'), b = "#!/bin/sh\necho ran >> \"$LM_TEST_MARKER\"\n";
        const QString url = serve("update.xml", "<u><need_update>no</need_update>"
                                                    + lmTestFileElement(nullptr, lmTestMd5(a), serve("a.bin", a))
                                                    + lmTestFileElement("Installer", lmTestMd5(b), serve("b.sh", b)) + "</u>");
        const Run r = run(s, {url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList());
        const auto ra = m_server.requests(path("a.bin")), rb = m_server.requests(path("b.sh"));
        QCOMPARE(ra.size(), 1);
        QCOMPARE(rb.size(), 1);
        QVERIFY(rb.at(0).begin >= ra.at(0).end);
        QCOMPARE(readAll(s.download + "/a.bin"), a);
        QCOMPARE(readAll(s.download + "/b.sh"), b);
        QVERIFY(!r.err.contains("invalid update file md5:"));
        QVERIFY(r.err.contains("can not cd to translations directory"));
        QCOMPARE(r.err.count("load translation failed:"), 2);
        QVERIFY(!QFile::exists(s.marker));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Translations next to the program are loaded and used (Qt's own for
    // the locale are not installed here).
    void translated()
    {
        Scenario s;
        const QString bin = s.root.path() + "/bin";
        QVERIFY(QDir().mkpath(bin + "/translations"));
        QVERIFY(QFile::copy(LM_UPDATE_HARNESS, bin + "/lmupdate_harness"));
        QVERIFY(QFile::copy(LM_UPDATE_TRANSLATIONS "/lmupdate_zh_CN.qm", bin + "/translations/lmupdate_zh_CN.qm"));
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        QProcess* p = start(s, {"No", url}, 0, bin + "/lmupdate_harness");
        const Run r = finish(p);
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{QString::fromUtf8("box: Lumora 有可用的更新，现在安装吗？")});
        QVERIFY(!r.err.contains("can not cd to translations directory"));
        QCOMPARE(r.err.count("load translation failed:"), 1);
        QVERIFY(r.err.contains("qt_zh_CN"));
        QCOMPARE(s.strayWrites(), QStringList());

        // The program itself is built with them beside it.
        QVERIFY(QFile::exists(QFileInfo(LM_UPDATE_PROGRAM).path() + "/translations/lmupdate_zh_CN.qm"));
    }

    // An installer already present and valid is not fetched, only offered.
    void installerPresent()
    {
        Scenario s;
        QVERIFY(QDir().mkpath(s.download));
        QFile f(s.download + "/setup.sh");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(Installer);
        f.close();
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        const Run r = run(s, {"No", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QCOMPARE(m_server.requestCount(path("setup.sh")), 0);
        QVERIFY(!QFile::exists(s.marker));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Upper-case digest and a query: matched, stored under the last path
    // segment, and started once the user agrees.
    void installerStarts()
    {
        Scenario s;
        const QString fileUrl = serve("setup.sh", Installer) + "?build=7&os=linux";
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer).toUpper(), fileUrl) + "</u>");
        const Run r = run(s, {"Yes", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
        QCOMPARE(QDir(s.download).entryList(QDir::Files), QStringList{"setup.sh"});
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // A failed installer is never offered and stays on disk; the next run
    // fetches it again but not the valid file beside it.
    void failedFile_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("digest-mismatch") << "mismatch";
        QTest::newRow("not-found") << "404";
        QTest::newRow("refused") << "refused";
        QTest::newRow("cut-short") << "cut";
        QTest::newRow("stalled") << "stall";
    }

    void failedFile()
    {
        QFETCH(QString, fault);
        Scenario s;
        const QByteArray ok = "valid plain file";
        const QString okUrl = serve("ok.bin", ok);
        QString setupUrl = serve("setup.sh", fault == "mismatch" ? Installer + "#" : Installer);
        if (fault == "404")
            m_server.setStatus(path("setup.sh"), 404);
        if (fault == "cut")
            m_server.setCloseAfter(path("setup.sh"), 10);
        if (fault == "stall")
            m_server.setHeld(path("setup.sh"), true);
        const QString goodUrl = setupUrl;
        if (fault == "refused") {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            setupUrl = QStringLiteral("http://127.0.0.1:%1%2").arg(closed.serverPort()).arg(path("setup.sh"));
        }
        const QString url1 = serve("update1.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), setupUrl)
                                                      + lmTestFileElement(nullptr, lmTestMd5(ok), okUrl) + "</u>");
        const Run r1 = run(s, {"Yes", url1}, fault == "stall" ? 500 : 0);
        QVERIFY2(r1.exited, qPrintable(r1.err));
        QCOMPARE(r1.exitCode, 0);
        QCOMPARE(r1.boxes(), QStringList());
        QVERIFY(QFile::exists(s.download + "/setup.sh"));
        QCOMPARE(readAll(s.download + "/ok.bin"), ok);
        QCOMPARE(s.strayWrites(), QStringList());
        const int before = m_server.requestCount(path("setup.sh"));
        QCOMPARE(before, fault == "refused" ? 0 : 1);

        m_server.reset(path("setup.sh"));
        m_server.setFile(path("setup.sh"), Installer);
        const QString url2 = serve("update2.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), goodUrl)
                                                      + lmTestFileElement(nullptr, lmTestMd5(ok), okUrl) + "</u>");
        const Run r2 = run(s, {"No", url2});
        QVERIFY(r2.exited);
        QCOMPARE(r2.boxes(), QStringList{Question});
        QCOMPARE(m_server.requestCount(path("setup.sh")), before + 1);
        QCOMPARE(m_server.requestCount(path("ok.bin")), 1);
        QVERIFY(!QFile::exists(s.marker));
    }

    // No: nothing starts, the files after the installer still arrive.
    void answerNo()
    {
        Scenario s;
        const QByteArray after(100000, 'z');
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer))
                                                    + lmTestFileElement(nullptr, lmTestMd5(after), serve("after.bin", after)) + "</u>");
        const Run r = run(s, {"No", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QCOMPARE(readAll(s.download + "/after.bin"), after);
        QVERIFY(!QFile::exists(s.marker));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // The reading application is running: Cancel starts nothing, Retry after
    // it has closed starts the installer once.
    void readerRunning_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("cancel") << false;
        QTest::newRow("retry-after-close") << true;
    }

    void readerRunning()
    {
        QFETCH(bool, retry);
        Scenario s;
        QLocalServer reader;
        const QString readerPath = s.tmp + "/lumora";
        QVERIFY(reader.listen(readerPath));
        if (retry)
            connect(&reader, &QLocalServer::newConnection, &reader, [&reader]() { reader.close(); });
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        const QString second = retry ? "Retry@" + readerPath : QStringLiteral("Cancel");
        const Run r = run(s, {"Yes", second, url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList({Question, Running}));
        if (retry) {
            QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
            QCOMPARE(s.strayWrites(), QStringList());
        } else {
            QCOMPARE(s.strayWrites({"lumora"}), QStringList());
            QTest::qWait(200);
            QVERIFY(!QFile::exists(s.marker));
        }
    }

    // A URL handled while the question is open must not end the updater:
    // the question stays, and its answer still counts.
    void quitWaitsForQuestion()
    {
        Scenario s;
        const QString hold = s.root.path() + "/hold";
        QFile flag(hold);
        QVERIFY(flag.open(QIODevice::WriteOnly));
        flag.close();
        const QString url1 = serve("one.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        const QByteArray other = "other";
        const QString url2 = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(other), serve("other.bin", other)) + "</u>");

        QProcess* first = start(s, {"Yes@" + hold, url1});
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(first->peek(4096)).contains(Question), 10000);
        const Run second = run(s, {url2});
        QCOMPARE(second.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(s.download + "/other.bin"), other, 10000);
        // Every quit check the finished URL scheduled has had its turn.
        QTest::qWait(200);
        QCOMPARE(first->state(), QProcess::Running);

        QVERIFY(QFile::remove(hold));
        const Run r = finish(first);
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
        QCOMPARE(s.strayWrites(), QStringList());
    }

    void installerCannotStart()
    {
        Scenario s;
        const QByteArray broken = "#!/nonexistent/interpreter\n";
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(broken), serve("setup.sh", broken)) + "</u>");
        const Run r = run(s, {"Yes", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QVERIFY2(r.err.contains("start installer process failed: ") && r.err.contains(s.download + "/setup.sh"),
                 qPrintable(r.err));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // The installer changed while the question was open: not started.
    void installerRewrittenWhileAsked()
    {
        Scenario s;
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        const Run r = run(s, {"Yes!" + s.download + "/setup.sh", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QVERIFY2(r.err.contains("invalid update file md5:"), qPrintable(r.err));
        QVERIFY(!r.err.contains("start installer process failed"));
        QTest::qWait(200);
        QVERIFY(!QFile::exists(s.marker));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Without a usable download directory every file is skipped.
    void unusableDownloadDirectory()
    {
        Scenario s;
        QVERIFY(QDir(s.data).removeRecursively());
        QFile blocker(s.data);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer))
                                                    + lmTestFileElement(nullptr, lmTestMd5("x"), serve("x.bin", "x")) + "</u>");
        const Run r = run(s, {"Yes", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList());
        QCOMPARE(r.err.count("can not make download directory"), 2);
        QCOMPARE(m_server.requestCount(path("setup.sh")), 0);
        QCOMPARE(QDir(s.cwd).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
        QCOMPARE(QFileInfo(s.data).size(), qint64(0));
        QCOMPARE(s.strayWrites(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestLmUpdateApp)
#include "tst_lmupdateapp.moc"
