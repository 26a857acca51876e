#include "lmtesthttpserver.h"
#include "lmupdatetestutil.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char Question[] = "box: Lumora update is available, do you want to install now ?";
const char Running[] = "box: Lumora is currently running, close it and press \"Retry\"";
const QByteArray Installer = "#!/bin/sh\necho ran >> \"$LM_TEST_MARKER\"\n";

const QString ZeroDigest = QString(32, '0');

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An installer that notes its start, pauses, and only then reads on to the
// line that notes `last`: the shell reads a script piecewise, so what it
// runs after the pause is what the file holds by then.
QByteArray slowInstaller(const QByteArray& last)
{
    QByteArray script = "#!/bin/sh\necho started >> \"$LM_TEST_MARKER\"\nsleep 2\n";
    for (int i = 0; i < 2000; ++i)
        script += "# read after the pause\n";
    return script + "echo " + last + " >> \"$LM_TEST_MARKER\"\n";
}

QString userName()
{
    const passwd* pw = getpwuid(geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(geteuid());
}

// The directories one run of the updater may touch, all empty at first. They
// live in a private directory directly under /tmp, whatever the checkout or
// TMPDIR: local socket names in them must stay short.
struct Scenario
{
    QTemporaryDir root{QStringLiteral("/tmp/lmu-XXXXXX")};
    QString cwd, data, runtime, tmp, marker;
    // The updater's data location, its download and hand-over directories.
    QString location, download, handover;
    // Where the harness notes the instances that run (see instanceOverlap).
    QString instances;
    // Changes to the environment of this scenario's runs.
    QHash<QString, QString> extraEnv;
    QStringList unsetEnv;
    // The data location's owner (see shareWith), as whom starts run unless
    // they run with sudo, and the harness they run.
    uid_t owner = geteuid();
    bool sudo = false;
    QString harness = QString::fromLatin1(LM_UPDATE_HARNESS);

    Scenario()
    {
        const QString r = root.path();
        cwd = r + "/cwd";
        data = r + "/data";
        runtime = r + "/run";
        tmp = r + "/tmp";
        marker = r + "/marker/ran";
        location = data + "/calvorn/lmupdate";
        download = location + "/download";
        handover = location + "/handover";
        instances = r + "/instances";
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
        env.insert("LM_TEST_INSTANCE_LOG", instances);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        if (transferTimeout > 0)
            env.insert("LM_TEST_TRANSFER_TIMEOUT", QString::number(transferTimeout));
        for (const QString& name : unsetEnv)
            env.remove(name);
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    // A private directory under the root whose path has length bytes.
    QString deepDirectory(int length) const
    {
        QString dir = root.path() + "/deep";
        while (dir.size() < length)
            dir += "/" + QString(qMin(50, length - dir.size() - 1), 'd');
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    // No runtime directory, and a temporary directory too deep for one: the
    // instances meet in the data location.
    void meetInDataLocation()
    {
        unsetEnv << "XDG_RUNTIME_DIR";
        extraEnv.insert("TMPDIR", deepDirectory(95));
    }

    // Later runs get a private runtime directory of their own (another
    // session's): they meet earlier ones in the hand-over directory only.
    bool useOtherRuntime()
    {
        const QString dir = root.path() + "/run2";
        if (!QDir().mkpath(dir) || ::chmod(QFile::encodeName(dir).constData(), 0700) != 0)
            return false;
        extraEnv.insert("XDG_RUNTIME_DIR", dir);
        return true;
    }

    // The local server's socket in the runtime directory dir: it carries
    // the data location.
    QString serverName(const QString& dir) const
    {
        QDir().mkpath(location);
        const QByteArray key = QCryptographicHash::hash(QFile::encodeName(QFileInfo(location).canonicalFilePath()),
                                                        QCryptographicHash::Sha256).toHex().left(16);
        return dir + "/lmupdate-" + QString::fromLatin1(key);
    }

    // Gives path to the data location's owner.
    bool give(const QString& path) const
    {
        return owner == geteuid() || ::chown(QFile::encodeName(path).constData(), owner, owner) == 0;
    }

    // Makes the data location (with its download directory) of the user
    // uid, who can reach the scenario's directories and run a copy of the
    // harness; root only.
    bool shareWith(uid_t uid)
    {
        owner = uid;
        const QString r = root.path();
        harness = r + "/harness";
        if (::chmod(QFile::encodeName(r).constData(), 0755) != 0 || !QFile::copy(QString::fromLatin1(LM_UPDATE_HARNESS), harness)
            || ::chmod(QFile::encodeName(harness).constData(), 0755) != 0 || !QDir().mkpath(download)
            || ::chmod(QFile::encodeName(r + "/marker").constData(), 0777) != 0)
            return false;
        for (const QString& p : {data, data + "/calvorn", location, download, r + "/cache", r + "/config"})
            if (!give(p))
                return false;
        for (const QString& p : {marker, instances}) {
            QFile f(p);
            if (!f.open(QIODevice::WriteOnly))
                return false;
            f.close();
            if (::chmod(QFile::encodeName(p).constData(), 0666) != 0)
                return false;
        }
        return true;
    }

    // Puts the data location's lock file in the state kind: "made" (none
    // yet: the updater makes it), "directory" (the owner's), "link" (to a
    // file "beside" next to it), "other user" (a file of uid 65534, mode
    // 0600; root only), "location owner's" (the same, in a data location of
    // uid 65534) or "owner's" (a file of the owner's, with the hand-over
    // directory and its lock, as the owner's runs leave them).
    bool setLock(const QString& kind) const
    {
        if (kind == "location owner's")
            return setLock("other user") && ::chown(QFile::encodeName(location).constData(), 65534, 65534) == 0;
        const QString lock = location + "/lmupdate.lock";
        QDir().mkpath(location);
        QFile::remove(lock);
        QDir().rmdir(lock);
        if (kind == "directory")
            return QDir().mkdir(lock) && give(lock);
        if (kind == "owner's") {
            if (!QDir().mkpath(handover) || ::chmod(QFile::encodeName(handover).constData(), 0700) != 0 || !give(handover))
                return false;
            for (const QString& p : {lock, handover + "/lmupdate.lock"}) {
                QFile file(p);
                if (!file.open(QIODevice::WriteOnly))
                    return false;
                file.close();
                if (::chmod(QFile::encodeName(p).constData(), 0600) != 0 || !give(p))
                    return false;
            }
            return true;
        }
        if (kind == "link") {
            QFile target(location + "/beside");
            if (!target.open(QIODevice::WriteOnly))
                return false;
            target.close();
            return QFile::link(location + "/beside", lock);
        }
        if (kind == "other user") {
            QFile file(lock);
            if (!file.open(QIODevice::WriteOnly))
                return false;
            file.close();
            return ::chmod(QFile::encodeName(lock).constData(), 0600) == 0
                && ::chown(QFile::encodeName(lock).constData(), 65534, 65534) == 0;
        }
        return kind == "made";
    }

    // Later starts run in session n (from 1), whose runtime directory is
    // kind: "private" (XDG_RUNTIME_DIR of its own, mode 0700), "unset" (no
    // XDG_RUNTIME_DIR: the updater makes runtime-<user> in the session's
    // temporary directory), "not private" (XDG_RUNTIME_DIR of mode 0755, and
    // runtime-<user> of mode 0755 too), "squatted" (no XDG_RUNTIME_DIR,
    // runtime-<user> of uid 65534; root only) or "lock beside unusable"
    // (private, with a directory where the lock beside the server's name
    // goes). Session 1 has run and tmp. "sudo" is root's (without
    // XDG_RUNTIME_DIR, a temporary directory of its own) in a data location
    // shared with another user; "with sudo" is "private" in session 1 and
    // "sudo" in the others.
    bool enterSession(const QString& kind, int n = 1)
    {
        if (kind == "with sudo")
            return enterSession(n == 1 ? "private" : "sudo", n);
        sudo = kind == "sudo";
        const QString tag = sudo ? QStringLiteral("-root") : n == 1 ? QString() : QString::number(n);
        const QString temporary = root.path() + "/tmp" + tag;
        const QByteArray own = QFile::encodeName(temporary + "/runtime-" + userName());
        const QString run = root.path() + (kind == "not private" ? "/open" : "/run") + tag;
        unsetEnv.removeAll("XDG_RUNTIME_DIR");
        extraEnv.remove("XDG_RUNTIME_DIR");
        extraEnv.insert("TMPDIR", temporary);
        if (!QDir().mkpath(temporary) || (!sudo && !give(temporary)))
            return false;
        if (kind == "private" || kind == "lock beside unusable" || kind == "not private") {
            if (!QDir().mkpath(run) || ::chmod(QFile::encodeName(run).constData(), kind == "not private" ? 0755 : 0700) != 0
                || !give(run))
                return false;
            extraEnv.insert("XDG_RUNTIME_DIR", run);
            if (kind == "lock beside unusable")
                return QDir().mkpath(serverName(run) + ".lock");
            if (kind == "not private")
                return QDir().mkpath(QFile::decodeName(own)) && ::chmod(own.constData(), 0755) == 0;
            return true;
        }
        unsetEnv << "XDG_RUNTIME_DIR";
        if (sudo)
            return geteuid() == 0;
        if (kind == "squatted")
            return (QDir().mkpath(QFile::decodeName(own)) && ::chmod(own.constData(), 0700) == 0
                    && ::chown(own.constData(), 65534, 65534) == 0);
        return kind == "unset";
    }

    // Two instances that ran at once, from the lines the harness appended:
    // empty when each ended before the next ran.
    QString instanceOverlap() const
    {
        QString running;
        for (const QString& line : QString::fromUtf8(readAll(instances)).split('\n', Qt::SkipEmptyParts)) {
            const QString what = line.section(' ', 0, 0), pid = line.section(' ', 1);
            if (what == "run" && !running.isEmpty())
                return "instance " + pid + " ran while " + running + " ran";
            if (what == "end" && running != pid)
                return "instance " + pid + " ended while " + (running.isEmpty() ? QString("none") : running) + " ran";
            running = what == "run" ? pid : QString();
        }
        return QString();
    }

    // Notes the end of an instance killed before it could note it.
    void noteKilled(qint64 pid) const
    {
        QFile log(instances);
        if (log.open(QIODevice::Append))
            log.write("end " + QByteArray::number(pid) + '\n');
    }

    // What was written beyond the download and hand-over directories, the
    // lock beside them and the one in the hand-over directory, the server
    // socket and the entries the test made itself; empty when nothing was.
    QStringList strayWrites(const QStringList& ownTmp = {}) const
    {
        QStringList stray;
        for (const QString& e : QDir(cwd).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            stray << "cwd/" + e;
        for (const QString& e : QDir(runtime).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (!e.startsWith("lmupdate-"))
                stray << "run/" + e;
        for (const QString& e : QDir(tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
            if (!ownTmp.contains(e))
                stray << "tmp/" + e;
        const QStringList allowed = {data + "/calvorn", location, download, handover, location + "/lmupdate.lock",
                                     handover + "/lmupdate.lock"};
        QDirIterator it(data, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            if (!allowed.contains(p) && QFileInfo(p).path() != download)
                stray << p;
        }
        return stray;
    }

    // Partial downloads in the download directory.
    QStringList partials() const
    {
        return QDir(download).entryList({".lmupdate-*"}, QDir::Files | QDir::Hidden | QDir::System);
    }

    QStringList markerLines() const { return QString::fromUtf8(readAll(marker)).split('\n', Qt::SkipEmptyParts); }
};

// A process of another user: the child takes uid (and the same gid) before
// it runs the program.
class ProcessAs : public QProcess
{
public:
    ProcessAs(uid_t uid, QObject* parent) : QProcess(parent), m_uid(uid) {}

protected:
    void setupChildProcess() override
    {
        if (::setgroups(0, nullptr) != 0 || ::setgid(m_uid) != 0 || ::setuid(m_uid) != 0)
            ::_exit(127);
    }

private:
    uid_t m_uid;
};

struct Run
{
    bool exited = false;
    int exitCode = -1;
    QString out, err;
    // Processor time of the children ended while it ran: the program's own,
    // when it is the only one. Other processes on the machine do not add to
    // it.
    qint64 cpuMs = -1;
    // The harness's peak resident memory, -1 when it did not say.
    qint64 peakKiB() const
    {
        const int at = out.lastIndexOf("peak kB: ");
        return at < 0 ? -1 : out.mid(at + 9).section('\n', 0, 0).toLongLong();
    }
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

    // Runs the harness, or program, as the data location's owner (as root
    // in a session of sudo).
    QProcess* start(const Scenario& s, const QStringList& args, int transferTimeout = 0,
                    const QString& program = QString())
    {
        auto* p = s.sudo || s.owner == geteuid() ? new QProcess(this) : new ProcessAs(s.owner, this);
        p->setProcessEnvironment(s.environment(transferTimeout));
        p->setWorkingDirectory(s.cwd);
        p->start(program.isEmpty() ? s.harness : program, args);
        return p;
    }

    static qint64 childrenCpuMs()
    {
        rusage usage = {};
        getrusage(RUSAGE_CHILDREN, &usage);
        return (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000
               + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
    }

    // Waits (handling events, calling tick if given) until the process ends
    // by itself; a process still running at the deadline is killed and
    // reported as not exited.

    Run finish(QProcess* p, int msecs = 20000, const std::function<void()>& tick = {})
    {
        Run r;
        const qint64 cpuBefore = childrenCpuMs();
        const QDeadlineTimer deadline(msecs);
        while (p->state() != QProcess::NotRunning && !deadline.hasExpired()) {
            p->waitForFinished(10);
            QCoreApplication::processEvents();
            if (tick)
                tick();
        }
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(5000);
        } else {
            r.exited = p->exitStatus() == QProcess::NormalExit;
            r.exitCode = p->exitCode();
            r.cpuMs = childrenCpuMs() - cpuBefore;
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

    // session: a kind of Scenario::enterSession, and after a ':' its number.
    static bool enterSession(Scenario& s, const QString& session)
    {
        const int n = session.section(':', 1).toInt();
        return s.enterSession(session.section(':', 0, 0), n > 0 ? n : 1);
    }

    // One run of meetingMatrix's steps from seed.
    // then: what the lock file becomes (see Scenario::setLock) before a
    // random start; empty: it stays.
    void meetAcrossEnd(const QString& lock, const QString& then, const QString& runtime, int sessions, int starts,
                       int maxGap, bool killFirst, uint seed)
    {
        QRandomGenerator random(seed);
        // The first start comes while A's file is held, from another session
        // where there are two.
        const int letGo = 1 + int(random.bounded(starts));
        QList<int> gaps, inSession;
        QString plan = QStringLiteral("seed %1: A starts in session 1%2").arg(seed).arg(killFirst ? " and is killed" : "");
        for (int i = 0; i <= starts; ++i) {
            if (i == letGo)
                plan += "; A's file let go";
            if (i == starts)
                break;
            gaps << (maxGap > 0 ? int(random.bounded(maxGap + 1)) : 0);
            inSession << (i == 0 ? sessions : 1 + int(random.bounded(sessions)));
            plan += QStringLiteral("; start %1 after %2 ms in session %3").arg(i + 1).arg(gaps.last()).arg(inSession.last());
        }
        const int changeAt = then.isEmpty() ? -1 : int(random.bounded(starts));
        if (changeAt >= 0)
            plan += QStringLiteral("; the lock becomes %1 before start %2").arg(then).arg(changeAt + 1);
        const QByteArray steps = plan.toUtf8();

        Scenario s;
        // Starts with sudo come in a data location of another user.
        if (runtime == "with sudo")
            QVERIFY2(s.shareWith(65534), steps);
        QVERIFY2(s.setLock(lock) && s.enterSession(runtime) && QDir().mkpath(s.download), steps);
        const QString staleName = ".lmupdate-Stale1.part";
        QFile stale(s.download + "/" + staleName);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("what a killed run wrote");
        stale.close();
        QVERIFY(s.give(stale.fileName()));
        const QString tag = QString::number(seed);
        QByteArray big(200000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 11 + seed + i / 241);
        const QString bigName = tag + "-big.bin";
        const QString urlA = serve(tag + "-a.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(big), serve(bigName, big)) + "</u>");
        QStringList urls;
        for (int i = 0; i < starts; ++i)
            urls << serve(QStringLiteral("%1-%2.xml").arg(tag).arg(i + 1), "<u></u>");
        m_server.setHeld(path(bigName), true);

        QProcess* a = start(s, {urlA});
        QTRY_VERIFY2_WITH_TIMEOUT(m_server.requestCount(path(bigName)) == 1 && !s.partials().isEmpty(), steps, 20000);
        QStringList live = s.partials();
        live.removeAll(staleName);
        if (killFirst) {
            const qint64 pid = a->processId();
            a->kill();
            QVERIFY(a->waitForFinished(10000));
            s.noteKilled(pid);
            delete a;
            a = nullptr;
        }
        QList<QProcess*> processes;
        if (a)
            processes << a;
        for (int i = 0; i < starts; ++i) {
            if (i == letGo)
                m_server.setHeld(path(bigName), false);
            if (gaps.at(i) > 0)
                QTest::qWait(gaps.at(i));
            if (i == changeAt)
                QVERIFY2(s.setLock(then), steps);
            // A's download is held: A runs, and its partial file is live.
            for (const QString& name : (a && i < letGo ? live : QStringList()))
                QVERIFY2(QFileInfo::exists(s.download + "/" + name), steps + "\nA's partial file removed before start " + QByteArray::number(i + 1));
            QVERIFY2(s.enterSession(runtime, inSession.at(i)), steps);
            processes << start(s, {urls.at(i)});
            // The first meets A, or runs beside it, before A's file goes.
            if (i == 0)
                QTRY_VERIFY2_WITH_TIMEOUT(processes.last()->state() == QProcess::NotRunning
                                              || readAll(s.instances).count("run") > 1,
                                          steps, 20000);
        }
        m_server.setHeld(path(bigName), false);
        for (int i = 0; i < processes.size(); ++i) {
            const Run r = finish(processes.at(i), 30000);
            const QByteArray which = steps + "\n" + (a && i == 0 ? QByteArray("A") : "start " + QByteArray::number(a ? i : i + 1));
            QVERIFY2(r.exited, which + " did not end:\n" + r.err.toUtf8());
            QVERIFY2(r.exitCode == 0, which + " ended with " + QByteArray::number(r.exitCode) + ":\n" + r.err.toUtf8());
            QVERIFY2(!r.err.contains("running alone"), which + " ran alone:\n" + r.err.toUtf8());
        }
        const QString overlap = s.instanceOverlap();
        QVERIFY2(overlap.isEmpty(), steps + "\n" + overlap.toUtf8());
        qInfo("seed %u: %d instances in turn", seed, int(readAll(s.instances).count("run ")));
        QByteArray fetched;
        for (const QString& name : QStringList{tag + "-a.xml", bigName} + urls)
            fetched += ' ' + QByteArray::number(m_server.requestCount(path(QUrl(name).fileName())));
        QVERIFY2(fetched == QByteArray(" 1").repeated(starts + 2),
                 steps + "\ntimes fetched, A's description, A's file, then each start's:" + fetched);
        if (!killFirst)
            QVERIFY2(readAll(s.download + "/" + bigName) == big, steps);
        QVERIFY2(s.partials().isEmpty(), steps + "\npartial files left: " + s.partials().join(' ').toUtf8());
    }

    LmTestHttpServer m_server;

    // Starts root, with sudo, in a data location of uid 65534's whose lock
    // file the user made, with a description it fetches and is held on.
    void startRootHeld(Scenario& s, QProcess** a, QString* url)
    {
        QVERIFY(s.shareWith(65534) && s.setLock("made") && s.enterSession("sudo"));
        *url = serve("update.xml", "<u></u>");
        m_server.setHeld(path("update.xml"), true);
        *a = start(s, {"Yes", *url});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("update.xml")), 1, 20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.start());
        QVERIFY(QFile::exists(LM_UPDATE_PROGRAM));
        QVERIFY(QFile::exists(LM_UPDATE_HARNESS));
    }

    // Processes a failed test left running.
    void cleanup()
    {
        for (QProcess* p : findChildren<QProcess*>()) {
            p->kill();
            p->waitForFinished(5000);
            delete p;
        }
    }

    void noArgument()
    {
        Scenario s;
        QElapsedTimer timer;
        timer.start();
        const Run r = finish(start(s, {}, 0, QString::fromLatin1(LM_UPDATE_PROGRAM)));
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        // Ends at once, well before any of the program's waits (30 s).
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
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
            const QByteArray name = QFile::encodeName(s.serverName(s.runtime));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            qstrncpy(addr.sun_path, name.constData(), sizeof addr.sun_path);
            QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);
            QVERIFY(QFileInfo::exists(s.serverName(s.runtime)));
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
        QCOMPARE(QFileInfo(s.serverName(s.runtime)).permissions() & others, QFile::Permissions());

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

    // A failed installer is never offered and leaves nothing behind; the
    // next run fetches it again but not the valid file beside it.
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
        QCOMPARE(QDir(s.download).entryList(QDir::Files | QDir::Hidden), QStringList{"ok.bin"});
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

    // A later entry with the name of an installer that was started, or is
    // being asked about, is skipped: the installer reads on to the end from
    // the bytes that were checked.
    void onlyVerifiedBytesRun_data()
    {
        QTest::addColumn<bool>("handedOver");
        QTest::newRow("same-description") << false;
        QTest::newRow("handed-over") << true;
    }

    void onlyVerifiedBytesRun()
    {
        QFETCH(bool, handedOver);
        Scenario s;
        const QByteArray good = slowInstaller("ran"), bad = slowInstaller("UNVERIFIED");
        const QByteArray badElement = lmTestFileElement("installer", ZeroDigest, serve("other/setup.sh", bad));
        const QByteArray held = "held";
        QByteArray first = "<u>" + lmTestFileElement("installer", lmTestMd5(good), serve("setup.sh", good));
        first += handedOver ? lmTestFileElement(nullptr, lmTestMd5(held), serve("held.bin", held)) : badElement;
        const QString url1 = serve("one.xml", first + "</u>");
        m_server.setHeld(path("held.bin"), handedOver);

        QProcess* p = start(s, {"Yes", url1});
        if (handedOver) {
            QTRY_COMPARE_WITH_TIMEOUT(s.markerLines(), QStringList{"started"}, 10000);
            const Run second = run(s, {serve("two.xml", "<u>" + badElement + "</u>")});
            QCOMPARE(second.exitCode, 0);
            QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("two.xml")), 1, 10000);
            m_server.setHeld(path("held.bin"), false);
        }
        const Run r = finish(p);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QTRY_COMPARE_WITH_TIMEOUT(s.markerLines().size(), 2, 15000);
        QCOMPARE(s.markerLines(), QStringList({"started", "ran"}));
        QVERIFY2(r.err.contains("update file name in use:"), qPrintable(r.err));
        QCOMPARE(m_server.requestCount(path("other/setup.sh")), 0);
        QCOMPARE(readAll(s.download + "/setup.sh"), good);
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // A link planted under a file's name is replaced, never written through.
    void noWriteThroughLink_data()
    {
        QTest::addColumn<bool>("valid");
        QTest::newRow("valid") << true;
        QTest::newRow("digest-mismatch") << false;
    }

    void noWriteThroughLink()
    {
        QFETCH(bool, valid);
        Scenario s;
        const QString target = s.root.path() + "/profile";
        const QByteArray original = "export PATH=/usr/bin\n";
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original);
        f.close();
        QVERIFY(QDir().mkpath(s.download));
        QVERIFY(QFile::link(target, s.download + "/setup.sh"));
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", valid ? lmTestMd5(Installer) : ZeroDigest,
                                                                         serve("setup.sh", Installer)) + "</u>");
        const Run r = run(s, {"No", url});
        QVERIFY(r.exited);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(m_server.requestCount(path("setup.sh")), 1);
        QCOMPARE(readAll(target), original);
        const QFileInfo local(s.download + "/setup.sh");
        QCOMPARE(local.isSymLink(), !valid);
        if (valid)
            QCOMPARE(readAll(local.filePath()), Installer);
        QCOMPARE(r.boxes(), valid ? QStringList{Question} : QStringList());
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Compressed bodies are never inflated: a bomb costs what it weighs on
    // the wire. The reference is the same bytes sent without the label.
    void compressedReplies_data()
    {
        QTest::addColumn<bool>("description");
        QTest::newRow("description") << true;
        QTest::newRow("download") << false;
    }

    void compressedReplies()
    {
        QFETCH(bool, description);
        const QByteArray bomb = LmTestHttpServer::gzipBomb(description ? 1300 * 1024 : 256 * 1024);
        const QByteArray ok = "valid plain file";
        QString url;
        QString bombPath;
        if (description) {
            url = serve("update.xml", bomb);
            bombPath = path("update.xml");
        } else {
            url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, ZeroDigest, serve("bomb.bin", bomb))
                                          + lmTestFileElement(nullptr, lmTestMd5(ok), serve("ok.bin", ok)) + "</u>");
            bombPath = path("bomb.bin");
        }
        qint64 peak[2] = {-1, -1};
        for (const bool labelled : {false, true}) {
            Scenario s;
            m_server.setContentEncoding(bombPath, labelled ? "gzip" : "");
            const Run r = run(s, {url});
            QVERIFY2(r.exited, qPrintable(r.err));
            QCOMPARE(r.exitCode, 0);
            peak[labelled] = r.peakKiB();
            if (description) {
                QVERIFY2(r.err.contains("update response too large:"), qPrintable(r.err));
            } else {
                QVERIFY2(r.err.contains("invalid update file md5:"), qPrintable(r.err));
                QVERIFY(!QFile::exists(s.download + "/bomb.bin"));
                QCOMPARE(readAll(s.download + "/ok.bin"), ok);
            }
            QCOMPARE(s.strayWrites(), QStringList());
        }
        QVERIFY(peak[0] > 0);
        QVERIFY2(peak[1] < peak[0] + 32 * 1024, qPrintable(QStringLiteral("%1 kB against %2 kB").arg(peak[1]).arg(peak[0])));
    }

    // Servers that drip or never stop: the updater ends by itself, the file
    // never grows past the size bound, and the files after it still arrive.
    void endlessServers_data()
    {
        QTest::addColumn<bool>("description");
        QTest::addColumn<bool>("endless");
        QTest::addColumn<QString>("warned");
        QTest::newRow("description-drip") << true << false << "update transfer too slow:";
        QTest::newRow("description-endless") << true << true << "update response too large:";
        QTest::newRow("download-drip") << false << false << "update transfer too slow:";
        QTest::newRow("download-endless") << false << true << "update file too large:";
    }

    void endlessServers()
    {
        QFETCH(bool, description);
        QFETCH(bool, endless);
        QFETCH(QString, warned);
        const qint64 bound = 4 << 20;
        Scenario s;
        s.extraEnv.insert("LM_TEST_LOW_SPEED_WINDOW", "1000");
        s.extraEnv.insert("LM_TEST_MAX_DOWNLOAD", QString::number(bound));
        const QByteArray ok = "valid plain file";
        const QString okUrl = serve("ok.bin", ok);
        const QString badUrl = serve("bad.bin", QByteArray(100000, 'd'));
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, ZeroDigest, badUrl)
                                                    + lmTestFileElement(nullptr, lmTestMd5(ok), okUrl) + "</u>");
        const QString slow = path(description ? "update.xml" : "bad.bin");
        if (endless)
            m_server.setEndless(slow, true);
        else
            m_server.setDrip(slow, 100);

        qint64 largest = 0;
        auto measure = [&]() {
            for (const QFileInfo& fi : QDir(s.download).entryInfoList(QDir::Files | QDir::Hidden))
                largest = qMax(largest, fi.size());
        };
        QElapsedTimer timer;
        timer.start();
        const Run r = finish(start(s, {url}), 20000, measure);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QVERIFY(timer.elapsed() < 15000);
        QVERIFY2(r.err.contains(warned) && r.err.contains("http request error:"), qPrintable(r.err));
        QVERIFY(largest <= bound);
        if (description) {
            QCOMPARE(m_server.requestCount(path("bad.bin")), 0);
        } else {
            QCOMPARE(readAll(s.download + "/ok.bin"), ok);
            QCOMPARE(QDir(s.download).entryList(QDir::Files | QDir::Hidden), QStringList{"ok.bin"});
        }
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Only http and https are fetched; anything else is skipped at once and
    // its server never contacted.
    void otherSchemes_data()
    {
        QTest::addColumn<bool>("description");
        QTest::newRow("description") << true;
        QTest::newRow("file") << false;
    }

    void otherSchemes()
    {
        QFETCH(bool, description);
        Scenario s;
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        const QString ftp = QStringLiteral("ftp://127.0.0.1:%1/").arg(silent.serverPort());
        const QByteArray ok = "valid plain file";
        const QString url = description ? ftp + "update.xml"
                                        : serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), ftp + "setup.sh")
                                                                  + lmTestFileElement(nullptr, lmTestMd5(ok), serve("ok.bin", ok)) + "</u>");
        QElapsedTimer timer;
        timer.start();
        const Run r = run(s, {"Yes", url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QVERIFY(timer.elapsed() < 10000);
        QVERIFY2(r.err.contains("unsupported update url:") && r.err.contains(ftp), qPrintable(r.err));
        QCOMPARE(r.boxes(), QStringList());
        QVERIFY(!silent.hasPendingConnections());
        if (!description)
            QCOMPARE(readAll(s.download + "/ok.bin"), ok);
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Without XDG_RUNTIME_DIR the socket goes to a directory of the user's
    // own (mode 0700) under the temporary directory; one that another user
    // owns or may enter is refused. A listener planted in the shared
    // temporary directory or in a refused one never hears of the URL.
    void privateRuntimeDirectory_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("unset") << "unset";
        QTest::newRow("wrong-mode") << "mode";
        QTest::newRow("wrong-owner") << "owner";
    }

    void privateRuntimeDirectory()
    {
        QFETCH(QString, setup);
        Scenario s;
        s.unsetEnv << "XDG_RUNTIME_DIR";
        const QString dirName = "runtime-" + userName();
        const QString dir = s.tmp + "/" + dirName;
        QList<QLocalServer*> decoys;
        auto plant = [&](const QString& name) {
            auto* decoy = new QLocalServer(this);
            decoy->setSocketOptions(QLocalServer::WorldAccessOption);
            QVERIFY(decoy->listen(name));
            decoys << decoy;
        };
        plant(s.tmp + "/lmupdate");
        plant(s.serverName(s.tmp));
        if (setup == "mode") {
            QVERIFY(QDir().mkpath(dir));
            QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0777) == 0);
            plant(s.serverName(dir));
        } else if (setup == "owner") {
            if (geteuid() == 0) {
                QVERIFY(::mkdir(QFile::encodeName(dir).constData(), 0700) == 0);
                QVERIFY(::chown(QFile::encodeName(dir).constData(), 65534, 65534) == 0);
                plant(s.serverName(dir));
            } else {
                s.extraEnv.insert("XDG_RUNTIME_DIR", QDir::rootPath());
            }
        }
        const QByteArray data = "valid plain file";
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("file.bin", data)) + "</u>");
        const Run r = run(s, {url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QCoreApplication::processEvents();
        for (QLocalServer* decoy : decoys)
            QVERIFY2(!decoy->hasPendingConnections(), qPrintable(decoy->fullServerName()));
        qDeleteAll(decoys);
        QCOMPARE(readAll(s.download + "/file.bin"), data);
        QCOMPARE(m_server.requestCount(path("update.xml")), 1);
        if (setup == "unset") {
            struct stat st = {};
            QCOMPARE(::lstat(QFile::encodeName(dir).constData(), &st), 0);
            QVERIFY(S_ISDIR(st.st_mode));
            QCOMPARE(int(st.st_mode & 0777), 0700);
            QVERIFY2(!r.err.contains("runtime directory not private:"), qPrintable(r.err));
        } else {
            QVERIFY2(r.err.contains("runtime directory not private:"), qPrintable(r.err));
        }
        QCOMPARE(s.strayWrites({"lmupdate", dirName}), QStringList());
    }

    // Many instances started at once: one stays and handles every URL once,
    // the others hand theirs over and exit.
    void concurrentStarts()
    {
        // No more than the network manager's connections to one host, which
        // the held requests keep busy.
        const int count = 6;
        Scenario s;
        QStringList urls;
        for (int i = 0; i < count; ++i) {
            const QByteArray data = "file " + QByteArray::number(i);
            const QString name = QStringLiteral("u%1").arg(i);
            urls << serve(name + ".xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve(name + ".bin", data)) + "</u>");
            m_server.setHeld(path(name + ".xml"), true);
        }
        QList<QProcess*> processes;
        for (const QString& url : urls)
            processes << start(s, {url});
        auto running = [&processes]() {
            int n = 0;
            for (QProcess* p : processes)
                n += p->state() != QProcess::NotRunning ? 1 : 0;
            return n;
        };
        auto requested = [&](const QString& suffix) {
            QList<int> counts;
            for (int i = 0; i < count; ++i)
                counts << m_server.requestCount(path(QStringLiteral("u%1").arg(i) + suffix));
            return counts;
        };
        const QList<int> once = QVector<int>(count, 1).toList();
        // Each request is held until all are in: the one instance left is
        // then still running.
        QTRY_COMPARE_WITH_TIMEOUT(requested(".xml"), once, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(running(), 1, 20000);
        QProcess* primary = nullptr;
        for (QProcess* p : processes) {
            if (p->state() != QProcess::NotRunning) {
                primary = p;
            } else {
                QCOMPARE(p->exitStatus(), QProcess::NormalExit);
                QCOMPARE(p->exitCode(), 0);
            }
        }
        for (int i = 0; i < count; ++i)
            m_server.setHeld(path(QStringLiteral("u%1.xml").arg(i)), false);
        const Run r = finish(primary);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        for (QProcess* p : processes) {
            if (p != primary)
                delete p;
        }
        QCOMPARE(requested(".xml"), once);
        QCOMPARE(requested(".bin"), once);
        for (int i = 0; i < count; ++i)
            QCOMPARE(readAll(s.download + QStringLiteral("/u%1.bin").arg(i)), "file " + QByteArray::number(i));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // A description of about 1 MiB whose one element carries (or is given
    // by its document type) a hundred thousand attributes is refused fast.
    void manyAttributes_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QByteArray attributes = "<u><file";
        for (int i = 0; attributes.size() < 1024 * 1024 - 64; ++i)
            attributes += " a" + QByteArray::number(i, 36) + "=''";
        QTest::newRow("attributes") << attributes + "/></u>";
        QByteArray defaults = "<!DOCTYPE u [<!ATTLIST file";
        for (int i = 0; defaults.size() < 1024 * 1024 - 64; ++i)
            defaults += " a" + QByteArray::number(i, 36) + " CDATA ''";
        QTest::newRow("declared-defaults") << defaults + ">]><u><file/></u>";
    }

    void manyAttributes()
    {
        QFETCH(QByteArray, xml);
        QVERIFY(xml.size() <= int(1024 * 1024));
        Scenario s;
        const QString url = serve("update.xml", xml);
        const Run r = run(s, {url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.err.contains("parse update response error:"), qPrintable(r.err));
        // The whole run takes a fraction of a second of processor time (the
        // reader alone took half a minute); the bound leaves room for the
        // sanitizers' start and exit checks.
        qInfo("processor time %lld ms", r.cpuMs);
        QVERIFY2(r.cpuMs >= 0 && r.cpuMs < 8000, qPrintable(QString::number(r.cpuMs)));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // The scan that keeps hostile markup from the XML reader sees the text
    // the reader would: in UTF-16 a document type with an internal subset is
    // refused as in UTF-8, and a valid description whose URL holds U+4E22
    // (a double quote in its low byte) is read as in UTF-8, however many
    // "=" the values after it hold.
    void descriptionEncodings_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("hostile");
        for (const char* encoding : {"UTF-8", "UTF-16LE", "UTF-16BE"}) {
            QTest::addRow("%s, declared defaults", encoding) << QString::fromLatin1(encoding) << true;
            QTest::addRow("%s, 201 files", encoding) << QString::fromLatin1(encoding) << false;
        }
    }

    void descriptionEncodings()
    {
        QFETCH(QString, encoding);
        QFETCH(bool, hostile);
        Scenario s;
        const QString setupUrl = serve("setup.sh", Installer);
        QString text = encoding == "UTF-8" ? QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
                                           : QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
        QList<QByteArray> files;
        if (hostile) {
            // Every bare <file/> would be an installer from the defaults.
            text += "<!DOCTYPE u [<!ATTLIST file";
            for (int i = 0; i < 15000; ++i)
                text += " a" + QString::number(i, 36) + " CDATA ''";
            text += " type CDATA 'installer' md5 CDATA '" + lmTestMd5(Installer) + "' url CDATA '" + setupUrl + "'>]><u>";
            for (int i = 0; i < 30000; ++i)
                text += "<file/>";
        } else {
            text += "<u>";
            for (int i = 0; i < 201; ++i) {
                files << "file " + QByteArray::number(i);
                QString url = serve(QStringLiteral("f%1.bin").arg(i), files.last()) + "?os=linux&amp;build=" + QString::number(i);
                if (i == 0)
                    url += QString::fromUtf8("&amp;tag=\u4e22");
                text += "<file md5=\"" + lmTestMd5(files.last()) + "\" url=\"" + url + "\"/>";
            }
        }
        text += "</u>";
        QByteArray bytes;
        if (encoding == "UTF-8") {
            bytes = text.toUtf8();
        } else {
            const bool big = encoding == "UTF-16BE";
            bytes = big ? "\xfe\xff" : "\xff\xfe";
            for (const QChar c : qAsConst(text)) {
                const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xff);
                bytes += big ? high : low;
                bytes += big ? low : high;
            }
        }
        QVERIFY(bytes.size() <= int(1024 * 1024));
        const QString url = serve("update.xml", bytes);
        const Run r = run(s, {"Yes", url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        if (hostile) {
            QVERIFY2(r.err.contains("parse update response error:"), qPrintable(r.err));
            qInfo("processor time %lld ms", r.cpuMs);
            QVERIFY2(r.cpuMs >= 0 && r.cpuMs < 8000, qPrintable(QString::number(r.cpuMs)));
            QCOMPARE(r.boxes(), QStringList());
            QCOMPARE(m_server.requestCount(path("setup.sh")), 0);
        } else {
            QVERIFY2(!r.err.contains("parse update response error:"), qPrintable(r.err));
            for (int i = 0; i < files.size(); ++i)
                QCOMPARE(readAll(s.download + QStringLiteral("/f%1.bin").arg(i)), files.at(i));
            QVERIFY(m_server.requests(path("f0.bin")).value(0).target.endsWith("&tag=%E4%B8%A2"));
        }
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Wherever the runtime directory is unusable (not the user's alone, or
    // too deep for a local socket name), the instances still agree on one:
    // it handles both URLs, asks once and runs the installer once.
    void oneInstanceWithoutRuntimeDirectory_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("rootOnly");
        // Where they meet: the temporary directory's runtime directory, or
        // the data location.
        QTest::addColumn<bool>("inData");
        QTest::newRow("runtime mode 0755") << "mode" << false << false;
        QTest::newRow("runtime a link") << "link" << false << false;
        QTest::newRow("runtime of another owner") << "owner" << false << false;
        QTest::newRow("runtime too deep") << "deep" << false << false;
        QTest::newRow("no runtime, tmp runtime squatted") << "squatted" << true << true;
        QTest::newRow("no runtime, tmp too deep") << "deep-tmp" << false << true;
    }

    void oneInstanceWithoutRuntimeDirectory()
    {
        QFETCH(QString, setup);
        QFETCH(bool, rootOnly);
        QFETCH(bool, inData);
        if (rootOnly && geteuid() != 0)
            QSKIP("needs root to make a directory of another user");
        Scenario s;
        const QString tmpRuntime = "runtime-" + userName();
        if (setup == "mode") {
            QVERIFY(::chmod(QFile::encodeName(s.runtime).constData(), 0755) == 0);
        } else if (setup == "link") {
            QVERIFY(QFile::link(s.runtime, s.root.path() + "/link"));
            s.extraEnv.insert("XDG_RUNTIME_DIR", s.root.path() + "/link");
        } else if (setup == "owner") {
            if (geteuid() == 0)
                QVERIFY(::chown(QFile::encodeName(s.runtime).constData(), 65534, 65534) == 0);
            else
                s.extraEnv.insert("XDG_RUNTIME_DIR", QDir::rootPath());
        } else if (setup == "deep") {
            s.extraEnv.insert("XDG_RUNTIME_DIR", s.deepDirectory(100));
        } else if (setup == "squatted") {
            s.unsetEnv << "XDG_RUNTIME_DIR";
            const QByteArray dir = QFile::encodeName(s.tmp + "/" + tmpRuntime);
            QVERIFY(::mkdir(dir.constData(), 0700) == 0);
            QVERIFY(::chown(dir.constData(), 65534, 65534) == 0);
        } else if (setup == "deep-tmp") {
            s.meetInDataLocation();
        }
        const QByteArray setup1 = lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer));
        const QString url1 = serve("one.xml", "<u>" + setup1 + "</u>");
        const QString url2 = serve("two.xml", "<u>" + setup1 + "</u>");
        m_server.setHeld(path("one.xml"), true);

        QProcess* first = start(s, {"Yes", url1});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("one.xml")), 1, 10000);
        const Run second = run(s, {"Yes", url2});
        QVERIFY2(second.exited, qPrintable(second.err));
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.boxes(), QStringList());
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("two.xml")), 1, 10000);
        m_server.setHeld(path("one.xml"), false);
        const Run r = finish(first);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList{Question});
        QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
        QTest::qWait(200);
        QCOMPARE(s.markerLines(), QStringList{"ran"});
        QCOMPARE(m_server.requestCount(path("one.xml")), 1);
        QCOMPARE(m_server.requestCount(path("two.xml")), 1);
        QCOMPARE(m_server.requestCount(path("setup.sh")), 1);
        QVERIFY(QFileInfo::exists(s.location + "/lmupdate.lock"));
        const QFileInfo tmpDir(s.tmp + "/" + tmpRuntime);
        QCOMPARE(tmpDir.isDir() && tmpDir.ownerId() == geteuid(), !inData);
        QCOMPARE(s.strayWrites({tmpRuntime}), QStringList());
    }

    // Instances started one after another while the one before may be
    // quitting: every URL is fetched exactly once, none is lost, whether they
    // meet over a socket or in the data location.
    void startsWhileQuitting_data()
    {
        QTest::addColumn<bool>("inData");
        QTest::newRow("runtime directory") << false;
        QTest::newRow("data location") << true;
    }

    void startsWhileQuitting()
    {
        QFETCH(bool, inData);
        Scenario s;
        if (inData)
            s.meetInDataLocation();
        const int count = 8;
        QStringList urls;
        for (int i = 0; i < count; ++i)
            urls << serve(QStringLiteral("q%1.xml").arg(i), "<u></u>");
        QList<QProcess*> processes;
        for (const QString& url : urls) {
            processes << start(s, {url});
            QTest::qWait(30);
        }
        for (QProcess* p : processes) {
            const Run r = finish(p);
            QVERIFY2(r.exited, qPrintable(r.err));
            QCOMPARE(r.exitCode, 0);
        }
        for (int i = 0; i < count; ++i)
            QCOMPARE(m_server.requestCount(path(QStringLiteral("q%1.xml").arg(i))), 1);
        QVERIFY(QFileInfo::exists(s.location + "/lmupdate.lock"));
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Runs stopped mid-download (as at logout) leave at most one partial
    // file between them; a complete run leaves none and places exactly the
    // verified bytes. Also where the data location's lock is unusable and
    // no runtime directory serves, with each run in another session, and
    // with the stopped runs started with sudo in the data location of a user
    // (uid 65534) whose own run completes.
    void interruptedDownloads_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<bool>("sessionEach");
        QTest::newRow("lock usable") << "made" << "private" << false;
        QTest::newRow("lock a directory, no runtime directory") << "directory" << "not private" << false;
        QTest::newRow("lock a directory, each run in another session") << "directory" << "private" << true;
        QTest::newRow("stopped runs with sudo, the user's completes") << "made" << "sudo" << false;
    }

    void interruptedDownloads()
    {
        QFETCH(QString, lock);
        QFETCH(QString, runtime);
        QFETCH(bool, sessionEach);
        if (runtime == "sudo" && geteuid() != 0)
            QSKIP("needs root to start as root and as another user");
        Scenario s;
        if (runtime == "sudo")
            QVERIFY(s.shareWith(65534));
        QVERIFY(s.setLock(lock));
        QByteArray data(300000, Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 251);
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("big.bin", data)) + "</u>");
        m_server.setHeld(path("big.bin"), true);
        for (int i = 1; i <= 4; ++i) {
            QVERIFY(s.enterSession(runtime, sessionEach ? i : 1));
            QProcess* p = start(s, {url});
            QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("big.bin")), i, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(!s.partials().isEmpty(), 10000);
            p->terminate();
            QVERIFY(p->waitForFinished(10000));
            QCOMPARE(p->exitStatus(), QProcess::CrashExit);
            delete p;
            QVERIFY2(s.partials().size() <= 1, qPrintable(s.partials().join(' ')));
        }
        m_server.reset(path("big.bin"));
        m_server.setFile(path("big.bin"), data);
        if (runtime == "sudo")
            QVERIFY(s.enterSession("private"));
        const Run r = run(s, {url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(!r.err.contains("running alone"), qPrintable(r.err));
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(readAll(s.download + "/big.bin"), data);
        // The runtime directory the test made not private.
        QCOMPARE(s.strayWrites(runtime == "not private" ? QStringList{"runtime-" + userName()} : QStringList()), QStringList());
    }
    // A second start (B) that cannot meet the running instance (A) where A
    // listens, sharing A's data location: without XDG_RUNTIME_DIR (as from
    // sudo or cron), with an unusable runtime directory (it meets in the
    // hand-over directory only), with a private runtime directory of another
    // session. A's partial download is never removed and A's file lands with
    // the verified bytes; B's URL is handled once, handed over to A. Without
    // a hand-over directory B waits and runs after A; with a data location
    // of its own B runs beside A.
    void otherMeetingPlace_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("B without XDG_RUNTIME_DIR") << "unset";
        QTest::newRow("B with a runtime directory of mode 0755") << "mode";
        QTest::newRow("B with another private runtime directory") << "other";
        QTest::newRow("no hand-over directory, B after A") << "no-handover";
        QTest::newRow("B with another data location") << "other-data";
    }

    void otherMeetingPlace()
    {
        QFETCH(QString, setup);
        Scenario s;
        QByteArray big(300000, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 13 + i / 253);
        const QByteArray small = "the second description's file";
        const QString urlA = serve("one.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(big), serve("big.bin", big)) + "</u>");
        const QString urlB = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(small), serve("small.bin", small)) + "</u>");
        m_server.setHeld(path("big.bin"), true);
        if (setup == "no-handover") {
            QVERIFY(QDir().mkpath(s.handover));
            QVERIFY(::chmod(QFile::encodeName(s.handover).constData(), 0755) == 0);
        }

        QProcess* a = start(s, {urlA});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("big.bin")), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!s.partials().isEmpty(), 10000);
        const QStringList live = s.partials();

        // B's environment; A keeps the one it started with.
        const QString otherData = s.root.path() + "/data2";
        QStringList ownTmp;
        if (setup == "unset" || setup == "no-handover") {
            s.unsetEnv << "XDG_RUNTIME_DIR";
            ownTmp << "runtime-" + userName();
        } else if (setup == "mode" || setup == "other") {
            const QString runtime = s.root.path() + "/run2";
            QVERIFY(QDir().mkpath(runtime));
            QVERIFY(::chmod(QFile::encodeName(runtime).constData(), setup == "mode" ? 0755 : 0700) == 0);
            s.extraEnv.insert("XDG_RUNTIME_DIR", runtime);
            if (setup == "mode")
                s.extraEnv.insert("TMPDIR", s.deepDirectory(95));
        } else if (setup == "other-data") {
            s.extraEnv.insert("XDG_DATA_HOME", otherData);
        }
        QProcess* b = start(s, {urlB});
        if (setup == "no-handover") {
            b->setReadChannel(QProcess::StandardError);
            QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(b->peek(1 << 16)).contains("running instance out of reach, waiting for it to end:"), 20000);
            QCOMPARE(m_server.requestCount(path("two.xml")), 0);
        } else {
            const Run rb = finish(b);
            QVERIFY2(rb.exited, qPrintable(rb.err));
            QCOMPARE(rb.exitCode, 0);
            QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("small.bin")), 1, 10000);
            QCOMPARE(a->state(), QProcess::Running);
            // A is still reachable where it listens.
            QVERIFY(QFileInfo::exists(s.serverName(s.runtime)));
        }
        for (const QString& name : live)
            QVERIFY2(QFileInfo::exists(s.download + "/" + name), qPrintable(name + " removed"));
        m_server.setHeld(path("big.bin"), false);
        const Run ra = finish(a);
        QVERIFY2(ra.exited, qPrintable(ra.err));
        QCOMPARE(ra.exitCode, 0);
        if (setup == "no-handover") {
            const Run rb = finish(b);
            QVERIFY2(rb.exited, qPrintable(rb.err));
            QCOMPARE(rb.exitCode, 0);
            // B's description was asked for only once A had its file.
            QVERIFY(m_server.requests(path("two.xml")).value(0).begin >= m_server.requests(path("big.bin")).value(0).end);
        }
        QCOMPARE(readAll(s.download + "/big.bin"), big);
        QCOMPARE(readAll((setup == "other-data" ? otherData + "/calvorn/lmupdate/download" : s.download) + "/small.bin"), small);
        QCOMPARE(m_server.requestCount(path("one.xml")), 1);
        QCOMPARE(m_server.requestCount(path("two.xml")), 1);
        QCOMPARE(m_server.requestCount(path("big.bin")), 1);
        QCOMPARE(m_server.requestCount(path("small.bin")), 1);
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(s.strayWrites(ownTmp), QStringList());
    }

    // Entries named like hand-over files that no instance leaves (links, a
    // pipe, a directory) are not read and stay: the running instance neither
    // blocks on a pipe behind a link nor follows a link, and still takes the
    // URLs left beside them.
    void oddHandOverEntries()
    {
        Scenario s;
        const QByteArray small = "the second description's file";
        const QString urlA = serve("one.xml", "<u></u>");
        const QString urlB = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(small), serve("small.bin", small)) + "</u>");
        const QString urlLinked = serve("linked.xml", "<u></u>");
        m_server.setHeld(path("one.xml"), true);
        QProcess* a = start(s, {urlA});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("one.xml")), 1, 10000);
        QVERIFY(QFileInfo(s.handover).isDir());

        const QString pipe = s.root.path() + "/pipe";
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        const QString linked = s.root.path() + "/linked";
        QFile target(linked);
        QVERIFY(target.open(QIODevice::WriteOnly));
        target.write(urlLinked.toUtf8() + '\n');
        target.close();
        const QStringList odd = {"a-pipe-link.url", "b-file-link.url", "c-pipe.url", "d-dir.url"};
        QVERIFY(QFile::link(pipe, s.handover + "/" + odd[0]));
        QVERIFY(QFile::link(linked, s.handover + "/" + odd[1]));
        QCOMPARE(::mkfifo(QFile::encodeName(s.handover + "/" + odd[2]).constData(), 0600), 0);
        QVERIFY(QDir().mkdir(s.handover + "/" + odd[3]));

        // B meets A in the hand-over directory only.
        QVERIFY(s.useOtherRuntime());
        const Run rb = finish(start(s, {urlB}));
        QVERIFY2(rb.exited, qPrintable(rb.err));
        QCOMPARE(rb.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("small.bin")), 1, 10000);
        QCOMPARE(a->state(), QProcess::Running);

        m_server.setHeld(path("one.xml"), false);
        const Run ra = finish(a);
        QVERIFY2(ra.exited, qPrintable(ra.err));
        QCOMPARE(ra.exitCode, 0);
        QCOMPARE(readAll(s.download + "/small.bin"), small);
        QCOMPARE(m_server.requestCount(path("two.xml")), 1);
        QCOMPARE(m_server.requestCount(path("linked.xml")), 0);
        QStringList left = QDir(s.handover).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        left.sort();
        QCOMPARE(left, odd + QStringList{"lmupdate.lock"});
        QCOMPARE(readAll(linked), urlLinked.toUtf8() + '\n');
    }

    // A URL as long as a command-line argument may make it reaches the
    // running instance whole, over the socket and through the hand-over
    // directory: here bytes that are no character, each of which the URL
    // carries as "%EF%BF%BD" (U+FFFD).
    void longUrlHandedOver_data()
    {
        QTest::addColumn<bool>("inData");
        QTest::newRow("socket") << false;
        QTest::newRow("hand-over directory") << true;
    }

    void longUrlHandedOver()
    {
        QFETCH(bool, inData);
        Scenario s;
        const QByteArray data = "the long URL's file";
        const QString urlA = serve("one.xml", "<u></u>");
        const QString urlB = serve("two.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("long.bin", data)) + "</u>");
        const int count = 60000;
        m_server.setHeld(path("one.xml"), true);
        QProcess* a = start(s, {urlA});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("one.xml")), 1, 10000);
        if (inData)
            QVERIFY(s.useOtherRuntime());
        // The shell passes the bytes as they are.
        const QString script = QStringLiteral("exec \"$0\" \"$1$(head -c %1 /dev/zero | tr '\\0' '\\377')\"").arg(count);
        const Run rb = finish(start(s, {"-c", script, QString::fromLatin1(LM_UPDATE_HARNESS), urlB + "?q="}, 0, "/bin/sh"));
        QVERIFY2(rb.exited, qPrintable(rb.err));
        QCOMPARE(rb.exitCode, 0);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("long.bin")), 1, 10000);
        const QByteArray target = m_server.requests(path("two.xml")).value(0).target;
        QByteArray sent = QUrl(urlB).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + "?q=";
        for (int i = 0; i < count; ++i)
            sent += "%EF%BF%BD";
        QCOMPARE(target.size(), sent.size());
        QVERIFY(target == sent);
        m_server.setHeld(path("one.xml"), false);
        const Run ra = finish(a);
        QVERIFY2(ra.exited, qPrintable(ra.err));
        QCOMPARE(ra.exitCode, 0);
        QCOMPARE(readAll(s.download + "/long.bin"), data);
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // A sender whose URL has not ended when the running instance stops
    // reading (a stalled or busy one) is refused: the part that came is
    // neither taken nor fetched.
    void unendedHandOverRefused()
    {
        Scenario s;
        const QString urlA = serve("one.xml", "<u></u>");
        const QString urlB = serve("two.xml", "<u></u>");
        m_server.setHeld(path("one.xml"), true);
        QProcess* a = start(s, {urlA});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("one.xml")), 1, 10000);
        QLocalSocket peer;
        peer.connectToServer(s.serverName(s.runtime));
        QVERIFY(peer.waitForConnected(10000));
        // "xml" would follow after the instance has given up.
        peer.write(urlB.chopped(3).toUtf8());
        QVERIFY(peer.waitForBytesWritten(10000));
        QTRY_COMPARE_WITH_TIMEOUT(peer.state(), QLocalSocket::UnconnectedState, 10000);
        QCOMPARE(peer.readAll(), QByteArray());
        m_server.setHeld(path("one.xml"), false);
        const Run ra = finish(a);
        QVERIFY2(ra.exited, qPrintable(ra.err));
        QCOMPARE(ra.exitCode, 0);
        QVERIFY2(ra.err.contains("hand-over refused: not ended in time"), qPrintable(ra.err));
        QCOMPARE(m_server.requestCount(path("two.")), 0);
    }

    // A partial download removed behind the instance's back (by a program
    // that does not respect the lock on it): the file is not placed, and
    // the instance says so and fails.
    void downloadRemovedWhileWritten()
    {
        Scenario s;
        const QByteArray data(300000, 'r');
        const QString url = serve("update.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(data), serve("big.bin", data)) + "</u>");
        m_server.setHeld(path("big.bin"), true);
        QProcess* p = start(s, {url});
        QTRY_VERIFY_WITH_TIMEOUT(!s.partials().isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("big.bin")), 1, 10000);
        for (const QString& name : s.partials())
            QVERIFY(QFile::remove(s.download + "/" + name));
        m_server.setHeld(path("big.bin"), false);
        const Run r = finish(p);
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("update file removed while downloading:"), qPrintable(r.err));
        QVERIFY(!QFileInfo::exists(s.download + "/big.bin"));
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(s.strayWrites(), QStringList());
    }

    // Instances whose lock beside the data location cannot be had (a
    // directory or a link in its place) still meet, under the lock in the
    // hand-over directory: one fetches, asks once and runs the installer
    // once; the other hands its URL over and ends. Each says why the lock is
    // unusable. The one that runs removes what a killed run left. Also where
    // the socket is the only way (no hand-over directory: they meet under the
    // lock beside the server's name), with the lock the updater makes, and
    // where the lock is mended or broken while one instance runs: the second
    // start, which sees it otherwise, still meets the first.
    void oneInstanceWithoutUsableLock_data()
    {
        QTest::addColumn<QString>("lock");
        QTest::addColumn<bool>("handOverDirectory");
        // What the lock becomes once the first instance runs, before the
        // second starts; empty: both start together.
        QTest::addColumn<QString>("then");
        QTest::newRow("lock the updater makes") << "made" << true << "";
        QTest::newRow("lock a directory") << "directory" << true << "";
        QTest::newRow("lock a link to a file beside it") << "link" << true << "";
        QTest::newRow("lock a directory, no hand-over directory") << "directory" << false << "";
        QTest::newRow("lock a directory, mended while one runs") << "directory" << true << "made";
        QTest::newRow("lock made, a directory while one runs") << "made" << true << "directory";
        QTest::newRow("lock made, a directory while one runs, no hand-over directory") << "made" << false << "directory";
    }

    void oneInstanceWithoutUsableLock()
    {
        QFETCH(QString, lock);
        QFETCH(bool, handOverDirectory);
        QFETCH(QString, then);
        Scenario s;
        const QString lockPath = s.location + "/lmupdate.lock";
        const QString beside = s.location + "/beside";
        QVERIFY(QDir().mkpath(s.download));
        auto why = [](const QString& kind) {
            return kind == "directory" ? QString("Is a directory")
                : kind == "link" ? QString("Too many levels of symbolic links") : QString();
        };
        QVERIFY(s.setLock(lock));
        if (!handOverDirectory) {
            QFile blocker(s.handover);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
            blocker.close();
        }
        const QString stale = s.download + "/.lmupdate-Killed.part";
        QFile killed(stale);
        QVERIFY(killed.open(QIODevice::WriteOnly));
        killed.write("what a killed run wrote");
        killed.close();

        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        // Held: the URL handed over is still in the running instance's list.
        m_server.setHeld(path("update.xml"), true);
        QList<QProcess*> processes = {start(s, {"Yes", url})};
        if (!then.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("update.xml")), 1, 20000);
            QVERIFY(s.setLock(then));
        }
        processes << start(s, {"Yes", url});
        auto running = [&processes]() {
            int n = 0;
            for (QProcess* p : processes)
                n += p->state() != QProcess::NotRunning ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("update.xml")), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(running(), 1, 20000);
        QProcess* primary = processes.at(0)->state() != QProcess::NotRunning ? processes.at(0) : processes.at(1);
        if (!then.isEmpty())
            QCOMPARE(primary, processes.at(0));
        const QString secondWhy = why(then.isEmpty() ? lock : then);
        const Run second = finish(primary == processes.at(0) ? processes.at(1) : processes.at(0));
        QVERIFY2(second.exited, qPrintable(second.err));
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.boxes(), QStringList());
        QVERIFY(!QFileInfo::exists(stale));
        m_server.setHeld(path("update.xml"), false);
        const Run first = finish(primary);
        QVERIFY2(first.exited, qPrintable(first.err));
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(first.boxes(), QStringList{Question});
        QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
        QTest::qWait(200);
        QCOMPARE(s.markerLines(), QStringList{"ran"});
        QCOMPARE(m_server.requestCount(path("update.xml")), 1);
        QCOMPARE(m_server.requestCount(path("setup.sh")), 1);
        const QList<QPair<Run, QString>> runs = {{first, why(lock)}, {second, secondWhy}};
        for (const auto& run : runs) {
            const Run& r = run.first;
            if (run.second.isEmpty()) {
                QVERIFY2(!r.err.contains("instance lock unusable"), qPrintable(r.err));
            } else {
                const QString where = handOverDirectory ? "in the hand-over directory" : "over the local socket only";
                QVERIFY2(r.err.contains("instance lock unusable, meeting " + where + ": \"" + lockPath + ": " + run.second + "\""),
                         qPrintable(r.err));
                QVERIFY2(!r.err.contains("running alone"), qPrintable(r.err));
            }
        }
        QCOMPARE(readAll(beside), QByteArray());
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(s.strayWrites(), lock == "link" ? QStringList{beside} : QStringList());
    }

    // Starts of one data location from several sessions of the user (each
    // with a runtime directory of its own, or none that serves) while the
    // data location's lock cannot be had: one instance fetches, asks once and
    // runs the installer once; every other start hands its URL over and ends
    // with 0. Each says why the lock is unusable, and none runs alone. Also
    // where the lock beside the local server's name is unusable too, and
    // with starts with sudo (as root, without XDG_RUNTIME_DIR) in the data
    // location of a user (here uid 65534) among that user's: what root makes
    // there (the locks, the hand-over directory, the download directory) is
    // the user's, whose later starts still meet under it and download, and
    // neither takes a URL file of another owner.
    void oneInstanceAcrossSessions_data()
    {
        QTest::addColumn<QString>("lock");
        // The session of each start, A's first (see enterSession).
        QTest::addColumn<QStringList>("sessions");
        QTest::newRow("lock usable, B in another session") << "made" << QStringList{"private", "private:2"};
        QTest::newRow("lock a directory, B in another session") << "directory" << QStringList{"private", "private:2"};
        QTest::newRow("lock a link, B without XDG_RUNTIME_DIR") << "link" << QStringList{"private", "unset"};
        QTest::newRow("lock another user's, B in another session") << "other user" << QStringList{"private", "private:2"};
        // Root started in that user's data location meets under that user's lock.
        QTest::newRow("lock of the data location's owner, another user") << "location owner's" << QStringList{"private", "private:2"};
        QTest::newRow("lock a directory, six starts across three sessions")
            << "directory" << QStringList{"private", "private:2", "private:3", "private", "private:2", "private:3"};
        QTest::newRow("lock a directory, no runtime directory, the temporary one another user's")
            << "directory" << QStringList{"squatted", "squatted"};
        QTest::newRow("lock a directory, no runtime directory, the temporary one not private")
            << "directory" << QStringList{"not private", "not private"};
        QTest::newRow("lock a directory, the lock beside the server's name a directory")
            << "directory" << QStringList{"lock beside unusable", "lock beside unusable"};
        QTest::newRow("lock a directory, B with sudo") << "directory" << QStringList{"private", "sudo"};
        QTest::newRow("lock a directory, A with sudo") << "directory" << QStringList{"sudo", "private"};
        QTest::newRow("lock the user's, B with sudo") << "owner's" << QStringList{"private", "sudo"};
        QTest::newRow("lock the user's, A with sudo") << "owner's" << QStringList{"sudo", "private"};
        QTest::newRow("nothing yet, A with sudo, the user's in two sessions")
            << "made" << QStringList{"sudo", "private", "private:2"};
    }

    void oneInstanceAcrossSessions()
    {
        QFETCH(QString, lock);
        QFETCH(QStringList, sessions);
        const bool sudo = sessions.contains("sudo");
        if ((lock.contains("owner") || lock == "other user" || sessions.contains("squatted") || sudo) && geteuid() != 0)
            QSKIP("needs root to make a file of another user or start as one");
        Scenario s;
        if (sudo)
            QVERIFY(s.shareWith(65534));
        QVERIFY(s.setLock(lock));
        // A URL file not of the user's (as a link to root's file would be).
        const QString foreign = s.handover + "/not-the-users.url";
        if (lock == "owner's") {
            QFile f(foreign);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(serve("foreign.xml", "<u></u>").toUtf8() + '\n');
            f.close();
        }
        // Root makes the download directory where it runs first.
        if (sessions.first() == "sudo")
            QVERIFY(QDir().rmdir(s.download));
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(Installer), serve("setup.sh", Installer)) + "</u>");
        // Held: A's list keeps the URL while the others start.
        m_server.setHeld(path("update.xml"), true);
        QVERIFY(enterSession(s, sessions.first()));
        QProcess* a = start(s, {"Yes", url});
        QTRY_COMPARE_WITH_TIMEOUT(m_server.requestCount(path("update.xml")), 1, 20000);
        QList<Run> runs;
        for (const QString& session : sessions.mid(1)) {
            QVERIFY(enterSession(s, session));
            QProcess* p = start(s, {"Yes", url});
            // It hands its URL over and ends, or runs beside A and asks for
            // the description again.
            QTRY_VERIFY_WITH_TIMEOUT(p->state() == QProcess::NotRunning || m_server.requestCount(path("update.xml")) > 1, 20000);
            QCOMPARE(m_server.requestCount(path("update.xml")), 1);
            runs << finish(p);
            QVERIFY2(runs.last().exited, qPrintable(runs.last().err));
            QVERIFY2(runs.last().exitCode == 0, qPrintable(runs.last().err));
            QCOMPARE(runs.last().boxes(), QStringList());
        }
        m_server.setHeld(path("update.xml"), false);
        runs.prepend(finish(a));
        QVERIFY2(runs.first().exited, qPrintable(runs.first().err));
        QCOMPARE(runs.first().exitCode, 0);
        // One question, so one installer run.
        QCOMPARE(runs.first().boxes(), QStringList{Question});
        QTRY_COMPARE(s.markerLines(), QStringList{"ran"});
        QCOMPARE(m_server.requestCount(path("update.xml")), 1);
        QCOMPARE(m_server.requestCount(path("setup.sh")), 1);
        const QString said = "instance lock unusable, meeting in the hand-over directory: \"" + s.location + "/lmupdate.lock: ";
        for (const Run& r : runs) {
            QVERIFY2(!r.err.contains("running alone"), qPrintable(r.err));
            QVERIFY2(r.err.contains(said) == (lock == "directory" || lock == "link" || lock == "other user"), qPrintable(r.err));
        }
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(s.instanceOverlap(), QString());
        // What the starts made is the data location's owner's.
        QStringList made = {s.handover, s.handover + "/lmupdate.lock", s.download, s.download + "/setup.sh"};
        if (lock != "other user")
            made << s.location + "/lmupdate.lock";
        for (const QString& p : made)
            QVERIFY2(!QFileInfo::exists(p) || QFileInfo(p).ownerId() == QFileInfo(s.location).ownerId(), qPrintable(p));
        QCOMPARE(QDir(s.handover).entryList({"*.url"}, QDir::AllEntries | QDir::Hidden | QDir::System),
                 lock == "owner's" ? QStringList{QFileInfo(foreign).fileName()} : QStringList());
        if (!sudo)
            return;
        const QByteArray small = "a file the user fetches later";
        QVERIFY(enterSession(s, "private"));
        const Run later = run(s, {serve("later.xml", "<u>" + lmTestFileElement(nullptr, lmTestMd5(small), serve("small.bin", small)) + "</u>")});
        QVERIFY2(later.exited && later.exitCode == 0, qPrintable(later.err));
        QVERIFY2(!later.err.contains("running alone"), qPrintable(later.err));
        QCOMPARE(readAll(s.download + "/small.bin"), small);
        QCOMPARE(s.partials(), QStringList());
        QCOMPARE(m_server.requestCount(path("foreign.xml")), 0);
    }

    // Root, started with sudo in a user's data location, reads and removes
    // URL files only in the hand-over directory it checked: the user swapping
    // a link to another directory in its place leads root nowhere, and the
    // files left in the directory itself are still taken.
    void handOverDirectoryKeptInPlace()
    {
        if (geteuid() != 0)
            QSKIP("needs root to start as root in another user's data location");
        Scenario s;
        QProcess* a = nullptr;
        QString url;
        startRootHeld(s, &a, &url);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(QFileInfo(s.handover).isDir());
        // A directory of root's with a file of the user's in it.
        const QString elsewhere = s.root.path() + "/roots";
        QVERIFY(QDir().mkdir(elsewhere) && ::chmod(QFile::encodeName(elsewhere).constData(), 0700) == 0);
        const QString planted = elsewhere + "/planted.url";
        const QString moved = s.handover + ".moved";
        auto leave = [&s, &url](const QString& file) {
            QFile f(file);
            return f.open(QIODevice::WriteOnly) && f.write(url.toUtf8() + '\n') > 0 && (f.close(), s.give(file));
        };
        QVERIFY(leave(planted));
        QVERIFY(QFile::rename(s.handover, moved) && QFile::link(elsewhere, s.handover));
        // Taken once root has looked again.
        QVERIFY(leave(moved + "/left.url"));
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(moved + "/left.url"), 20000);
        QVERIFY(QFileInfo::exists(planted));
        m_server.setHeld(path("update.xml"), false);
        const Run r = finish(a);
        QVERIFY2(r.exited && r.exitCode == 0, qPrintable(r.err));
        QVERIFY(QFileInfo::exists(planted));
    }

    // Root, started with sudo in a user's data location and running, takes
    // from the hand-over directory only the URLs it handles already: a URL
    // the user leaves is not fetched, and its installer not run, as root.
    // The user's start waits for root's instance to end and runs it itself.
    void rootRunsNothingTheUserNames()
    {
        if (geteuid() != 0)
            QSKIP("needs root to start as root in another user's data location");
        Scenario s;
        QProcess* a = nullptr;
        QString url;
        startRootHeld(s, &a, &url);
        if (QTest::currentTestFailed())
            return;
        const QByteArray whoRuns = "#!/bin/sh\nid -u >> \"$LM_TEST_MARKER\"\n";
        const QString users = serve("users.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(whoRuns), serve("who.sh", whoRuns)) + "</u>");
        QVERIFY(enterSession(s, "private"));
        QProcess* b = start(s, {"Yes", users});
        auto left = [&s]() { return QDir(s.handover).entryList({"*.url"}, QDir::Files); };
        QTRY_COMPARE_WITH_TIMEOUT(left().size(), 1, 20000);
        // Root's own URL, left after B's: once it is taken, root has seen B's.
        QFile same(s.handover + "/same.url");
        QVERIFY(same.open(QIODevice::WriteOnly) && same.write(url.toUtf8() + '\n') > 0);
        same.close();
        QVERIFY(s.give(same.fileName()));
        QTRY_VERIFY_WITH_TIMEOUT(!same.exists(), 20000);
        QCOMPARE(m_server.requestCount(path("users.xml")), 0);
        QCOMPARE(b->state(), QProcess::Running);
        m_server.setHeld(path("update.xml"), false);
        const Run ra = finish(a);
        QVERIFY2(ra.exited && ra.exitCode == 0, qPrintable(ra.err));
        QCOMPARE(ra.boxes(), QStringList());
        const Run rb = finish(b);
        QVERIFY2(rb.exited && rb.exitCode == 0, qPrintable(rb.err));
        QCOMPARE(rb.boxes(), QStringList{Question});
        QCOMPARE(m_server.requestCount(path("users.xml")), 1);
        QTRY_COMPARE(s.markerLines(), QStringList{"65534"});
    }

    // Starts of one data location crossing the running instance's end, for
    // each kind of lock file, runtime directory and number of sessions. A
    // downloads a file the server holds (its partial file live); a burst of
    // starts follows at random gaps, each with a URL of its own and from a
    // random session, while A's file is let go at a random step. Every start
    // ends with 0, no two instances run at once, every URL is fetched once,
    // A's live partial file stays while A runs and a stale one goes. The
    // held cases are controls: a burst at once, starts across successive
    // ends, A killed (its socket left stale). Also where the lock file
    // changes before a random start (broken, mended, removed and made anew,
    // or left by another user), and in another user's data location with
    // starts with sudo among the user's. A failure prints its seed and
    // steps (a failing seed becomes a row); LM_UPDATE_MATRIX_ROUNDS runs each
    // row with that many seeds from LM_UPDATE_MATRIX_SEED on
    // (scripts/updatematrix.sh).
    void meetingMatrix_data()
    {
        QTest::addColumn<QString>("lock");
        // What the lock file becomes mid-burst; empty: it stays.
        QTest::addColumn<QString>("then");
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<int>("sessions");
        QTest::addColumn<int>("starts");
        // The longest gap before a start, in ms.
        QTest::addColumn<int>("maxGap");
        QTest::addColumn<bool>("killFirst");
        QTest::addColumn<uint>("seed");
        uint seed = 1;
        for (const char* lock : {"made", "directory", "link", "other user"}) {
            for (const char* runtime : {"private", "unset", "not private"}) {
                for (int sessions = 1; sessions <= 2; ++sessions)
                    QTest::addRow("lock %s, runtime %s, %d session%s", qstrcmp(lock, "made") == 0 ? "usable" : lock,
                                  runtime, sessions, sessions > 1 ? "s" : "")
                        << QString(lock) << QString() << QString(runtime) << sessions << 4 << 150 << false << seed++;
            }
        }
        QTest::newRow("burst of 9 starts in one session") << "made" << "" << "private" << 1 << 9 << 0 << false << 100u;
        QTest::newRow("17 starts across successive ends") << "made" << "" << "private" << 1 << 17 << 300 << false << 101u;
        QTest::newRow("stale socket after SIGKILL") << "made" << "" << "private" << 1 << 4 << 150 << true << 102u;
        seed = 200;
        const QList<QStringList> changes = {{"made", "directory", "private"}, {"directory", "made", "not private"},
                                            {"made", "made", "private"}, {"link", "other user", "private"},
                                            {"made", "", "with sudo"}, {"directory", "", "with sudo"},
                                            {"made", "directory", "with sudo"}};
        for (const QStringList& c : changes)
            QTest::addRow("lock %s%s, runtime %s, 2 sessions", qPrintable(c[0] == "made" ? "usable" : c[0]),
                          qPrintable(c[1].isEmpty() ? QString()
                                     : ", " + (c[1] == c[0] ? "made anew" : c[1] == "made" ? "mended" : c[1]) + " mid-burst"),
                          qPrintable(c[2]))
                << c[0] << c[1] << c[2] << 2 << 4 << 150 << false << seed++;
    }

    void meetingMatrix()
    {
        QFETCH(QString, lock);
        QFETCH(QString, then);
        QFETCH(QString, runtime);
        QFETCH(int, sessions);
        QFETCH(int, starts);
        QFETCH(int, maxGap);
        QFETCH(bool, killFirst);
        QFETCH(uint, seed);
        if ((lock == "other user" || then == "other user" || runtime == "with sudo") && geteuid() != 0)
            QSKIP("needs root to make a file of another user or start as one");
        bool from = false;
        const uint first = qEnvironmentVariable("LM_UPDATE_MATRIX_SEED").toUInt(&from);
        const int rounds = qMax(1, qEnvironmentVariableIntValue("LM_UPDATE_MATRIX_ROUNDS"));
        for (int round = 0; round < rounds && !QTest::currentTestFailed(); ++round)
            meetAcrossEnd(lock, then, runtime, sessions, starts, maxGap, killFirst, seed + (from ? first : 0u) + uint(round) * 1000u);
    }

    // A download whose file cannot be written (here past the file size the
    // process may write, as on a full disk) ends at the first failed write,
    // which is reported with the file and the cause; its partial file goes,
    // and nothing is offered or run.
    void downloadCannotBeWritten()
    {
        Scenario s;
        s.extraEnv.insert("LM_TEST_FILE_SIZE_LIMIT", QString::number(1 << 20));
        // Far more than the loopback connection buffers: a download that
        // reads on is seen at the server.
        QByteArray data(64 << 20, '#');
        data.replace(0, Installer.size(), Installer);
        const QString fileUrl = serve("setup.sh", data);
        const QString url = serve("update.xml", "<u>" + lmTestFileElement("installer", lmTestMd5(data), fileUrl) + "</u>");
        const Run r = run(s, {"Yes", url});
        QVERIFY2(r.exited, qPrintable(r.err));
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.boxes(), QStringList());
        QVERIFY2(r.err.contains("write update file error: \"" + fileUrl + "\" \"" + s.download + "/setup.sh\" \"File too large\""),
                 qPrintable(r.err));
        QVERIFY2(!r.err.contains("invalid update file md5"), qPrintable(r.err));
        QVERIFY2(!r.err.contains("http request error"), qPrintable(r.err));
        const auto requests = m_server.requests(path("setup.sh"));
        QCOMPARE(requests.size(), 1);
        // The client hung up before the body's end.
        QCOMPARE(requests.at(0).end, qint64(-1));
        QCOMPARE(s.partials(), QStringList());
        QVERIFY(!QFileInfo::exists(s.download + "/setup.sh"));
        QVERIFY(!QFile::exists(s.marker));
        QCOMPARE(s.strayWrites(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestLmUpdateApp)
#include "tst_lmupdateapp.moc"
