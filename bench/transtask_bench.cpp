// Transfer tasks over 127.0.0.1 beside a bare LmFTClient copy of the same
// 1024-byte blocks and socat, in the same run.
// Usage: bench_transtask [--mib N] [--runs R]   (default: 16 MiB, 3 runs)
//
// Rows: a 16 MiB upload and download through a task (file-record call,
// copy in slices, finish, and for a download the SHA-1 check) and the bare
// client doing the copy alone; an upload cut at half and finished by a
// second start; five uploads at once beside one.
#include <lmdata/lmappkey.h>
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>
#include <lmdata/lmtranstask.h>
#include <lmdata/lmuserinfo.h>
#include <lmsvce/lmftclient.h>

#include "lmteststores.h"
#include "lmtestfthost.h"
#include "lmbenchargs.h"
#include "lmbenchsocat.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Bytes per read and write in the bare client copies and in the socat row, so those rows move data
// in the same block size.
const int Block = 1024;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Only size / 4 words are filled; every caller here passes mib << 20, a multiple of 4, so every
// byte gets set.
QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    gen.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// True only when the file opens and the whole buffer is written in one call.
bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Runs the tasks until each has ended (Finished or Stopped, as the GUI
// thread sees it); false when one did not finish.
bool runTasks(const QList<LmTransTask*>& tasks)
{
    QEventLoop loop;
    int left = tasks.size();
    bool ok = true;
    QList<QMetaObject::Connection> connections;
    for (LmTransTask* task : tasks) {
        // The lambda holds loop, left and ok by reference, so it must be disconnected before this
        // call returns.
        connections.append(QObject::connect(task, &LmTransTask::stateChanged, &loop, [&](int state) {
            if (state != LmTransTask::Finished && state != LmTransTask::Stopped)
                return;
            // A single Stopped task makes the result false, even when the others finish.
            ok = ok && state == LmTransTask::Finished;
            if (--left == 0)
                loop.quit();
        }));
    }
    // Connections are made before any start, so a state change emitted during start() is still
    // counted.
    for (LmTransTask* task : tasks)
        task->start();
    // An empty list leaves left at 0, so the loop is skipped and the result is true.
    if (left > 0)
        loop.exec();
    // cutUpload starts the same task twice; without disconnecting, the second run would call a
    // lambda that refers to this call's dead locals.
    for (const QMetaObject::Connection& c : connections)
        QObject::disconnect(c);
    return ok;
}

// An upload task gets the local path and size; a download task gets an empty path and size 0.
LmTransTaskPtr newTask(const QString& hashid, const QString& path, qint64 size, bool download)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return LmTransTaskPtr(new LmTransTask(hashid, QStringLiteral("bench"), download ? QString() : path,
                                          download ? 0 : size, 0, download, now, now, 0));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int mib = lmBenchOption(args, "--mib", 16);
    const int runs = lmBenchOption(args, "--runs", 3);
    // All Qt log output is dropped, so only the table reaches the terminal.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    LmAppKey::setAppKey(QStringLiteral("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b"));
    LmAppKey::setAppSecret("00112233445566778899aabbccddeeff");

    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("data"));
    LmTestFileStore store;
    LmTestFTHost host;
    if (!store.start() || !host.start()) {
        std::fprintf(stderr, "cannot start the loopback services\n");
        return 1;
    }
    // The store gives out the FT host's address as the file host, so tasks reach the in-process
    // host.
    store.setFileHosts({host.address().toStdString()});
    LmFileManager manager(QString(), dir.filePath(QStringLiteral("data")));
    LmBootstrapInfo info;
    LmBootstrapInfo::Settings s;
    s.fileStoreHost = QStringLiteral("127.0.0.1");
    s.fileStorePort = store.port();
    // The manager's bootstrap settings point the file store at the loopback store's port.
    info.setSettings({s});
    manager.setBootstrapInfo(&info);

    // For example, 16 MiB gives 16 << 20 = 16777216 bytes.
    const int size = mib << 20;
    const QByteArray data = randomBytes(size, 42);
    const QString src = dir.filePath(QStringLiteral("src.bin"));
    writeFile(src, data);
    // Hashid of the unchanged data; the download rows use it, and the upload rows change the
    // payload so they never reuse it.
    const QString hashid = LmTestFTHost::hashidOf(data);
    int run = 0;

    // A fresh file per upload run, so the host starts from nothing.
    auto freshUpload = [&](int k, QString* path) {
        // Byte 0 takes the run counter and byte 1 takes the slot k, so each upload gets its own
        // hashid; for example, the third call with k = 4 stores 3 and 4 there.
        QByteArray payload = data;
        payload[0] = char(++run);
        payload[1] = char(k);
        *path = dir.filePath(QStringLiteral("up%1.bin").arg(k));
        writeFile(*path, payload);
        return LmTestFTHost::hashidOf(payload);
    };
    auto taskUpload = [&]() -> double {
        QString path;
        const QString id = freshUpload(0, &path);
        LmTransTaskPtr task = newTask(id, path, size, false);
        QElapsedTimer t;
        t.start();
        if (!runTasks({task.data()}))
            return -1;
        const double secs = t.nsecsElapsed() / 1e9;
        // The file is removed from the host after the clock is read, so the removal is not timed.
        host.removeFile(id);
        return secs;
    };
    // The bare copy of one file, on the calling thread.
    auto bareCopy = [&](const QString& path, const QString& id) -> bool {
        QFile local(path);
        LmFTClient client(QStringLiteral("bench"), QStringLiteral("bench"), id, host.address());
        // The client is opened ReadWrite for an upload; any short write fails the copy, and
        // finish() gives the final result.
        if (!local.open(QIODevice::ReadOnly) || !client.open(QIODevice::ReadWrite))
            return false;
        char block[Block];
        qint64 n;
        // Reads full blocks until end of file; the last read may be shorter and is written as
        // read.
        while ((n = local.read(block, Block)) > 0)
            if (client.write(block, n) != n)
                return false;
        return client.finish();
    };
    auto bareUpload = [&]() -> double {
        QString path;
        const QString id = freshUpload(0, &path);
        QElapsedTimer t;
        t.start();
        if (!bareCopy(path, id))
            return -1;
        const double secs = t.nsecsElapsed() / 1e9;
        host.removeFile(id);
        return secs;
    };
    // The host's own limit with five connections: five bare clients at once.
    auto fiveBare = [&]() -> double {
        // The five files are made before the clock starts, so only the concurrent copies are
        // timed.
        QStringList paths, ids;
        for (int k = 0; k < 5; ++k) {
            QString path;
            ids.append(freshUpload(k, &path));
            paths.append(path);
        }
        std::atomic<int> failed{0};
        QElapsedTimer t;
        t.start();
        std::vector<std::thread> threads;
        for (int k = 0; k < 5; ++k)
            threads.emplace_back([&, k]() { failed += bareCopy(paths[k], ids[k]) ? 0 : 1; });
        for (std::thread& th : threads)
            th.join();
        const double secs = t.nsecsElapsed() / 1e9;
        for (const QString& id : ids)
            host.removeFile(id);
        return failed == 0 ? secs : -1;
    };
    // The host file and the store record are placed once, before any row runs, so every download
    // run finds the same file.
    host.putFile(hashid, data);
    store.addFile(hashid.toStdString(), "bin", size);
    const QString downloaded = dir.filePath(QStringLiteral("data/") + hashid + QStringLiteral(".bin"));
    auto taskDownload = [&]() -> double {
        // Deletes the previous run's output at the path the download is expected to write.
        QFile::remove(downloaded);
        LmTransTaskPtr task = newTask(hashid, QString(), 0, true);
        QElapsedTimer t;
        t.start();
        if (!runTasks({task.data()}))
            return -1;
        return t.nsecsElapsed() / 1e9;
    };
    auto bareDownload = [&]() -> double {
        const QString path = dir.filePath(QStringLiteral("bare.bin"));
        QElapsedTimer t;
        t.start();
        QFile local(path);
        LmFTClient client(QStringLiteral("bench"), QStringLiteral("bench"), hashid, host.address());
        if (!local.open(QIODevice::WriteOnly) || !client.open(QIODevice::ReadOnly))
            return -1;
        char block[Block];
        qint64 total = 0;
        while (total < size) {
            // Asks for at most the bytes still missing, so the loop stops at exactly size; a read
            // of 0 or less, or a short local write, fails the row.
            const qint64 n = client.read(block, std::min<qint64>(Block, size - total));
            if (n <= 0 || local.write(block, n) != n)
                return -1;
            total += n;
        }
        local.close();
        client.close();
        return t.nsecsElapsed() / 1e9;
    };
    // Cut at half, then the second start alone is timed.
    auto cutUpload = [&]() -> double {
        QString path;
        const QString id = freshUpload(0, &path);
        // The fault ends the connection after size / 2 bytes of data, so the first run must end
        // Stopped; if it finishes instead, the row reports failure.
        host.addFault(LmTestFault::closeAfterData(size / 2));
        LmTransTaskPtr task = newTask(id, path, size, false);
        if (runTasks({task.data()}))
            return -1; // the cut did not happen
        // With the fault cleared, the same task is started again, and only that second start is
        // timed.
        host.clearFaults();
        QElapsedTimer t;
        t.start();
        if (!runTasks({task.data()}))
            return -1;
        const double secs = t.nsecsElapsed() / 1e9;
        host.removeFile(id);
        return secs;
    };
    auto fiveUploads = [&]() -> double {
        QList<LmTransTaskPtr> tasks;
        QStringList ids;
        for (int k = 0; k < 5; ++k) {
            QString path;
            ids.append(freshUpload(k, &path));
            // Slots 0 to 4 give five distinct payloads, so the five tasks upload different files
            // at once.
            tasks.append(newTask(ids.last(), path, size, false));
        }
        QList<LmTransTask*> raw;
        for (const LmTransTaskPtr& task : tasks)
            raw.append(task.data());
        QElapsedTimer t;
        t.start();
        if (!runTasks(raw))
            return -1;
        const double secs = t.nsecsElapsed() / 1e9;
        for (const QString& id : ids)
            host.removeFile(id);
        return secs;
    };
    const QString dst = dir.filePath(QStringLiteral("socat.bin"));

    struct Row
    {
        const char* name;
        std::function<double()> run;
        double result = 0;
    };
    // The summary below reads rows by position, 1 to 7, so the order here must stay as it is.
    std::vector<Row> rows = {
        {"socat copy, 1024-byte blocks", [&]() { return socatOnce(src, dst, Block); }},
        {"bare LmFTClient upload, 1024-byte writes", bareUpload},
        {"LmTransTask upload", taskUpload},
        {"bare LmFTClient download, 1024-byte reads", bareDownload},
        {"LmTransTask download (with SHA-1 check)", taskDownload},
        {"LmTransTask upload cut at half: second start", cutUpload},
        {"five LmTransTask uploads at once", fiveUploads},
        {"five bare LmFTClient uploads at once (host's limit)", fiveBare},
    };
    std::printf("%d MiB over 127.0.0.1, median of %d runs (services in-process, socat as two processes)\n", mib, runs);
    std::printf("%-50s %10s %10s\n", "", "seconds", "MiB/s");
    int status = 0;
    for (Row& row : rows) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            // The host logs every request; a run starts with an empty log.
            host.clearRequests();
            const double secs = row.run();
            // A negative time marks a failed run; the row's times are discarded and its remaining
            // runs are skipped.
            if (secs < 0) {
                times.clear();
                break;
            }
            times.push_back(secs);
        }
        if (times.empty()) {
            std::printf("%-50s %10s\n", row.name, "failed");
            status = 1;
            row.result = -1;
            continue;
        }
        row.result = median(times);
        // MiB/s is mib divided by seconds; for example, 16 MiB in 0.5 s shows 32.0.
        std::printf("%-50s %10.3f %10.1f\n", row.name, row.result, mib / row.result);
        std::fflush(stdout);
    }
    // Ratios are printed only when every row succeeded, because a failed row holds -1.
    if (status == 0) {
        std::printf("\ntask upload / bare upload: %.2f (goal <= 1.15)\n", rows[2].result / rows[1].result);
        std::printf("task download / bare download: %.2f (goal <= 1.15)\n", rows[4].result / rows[3].result);
        // Expected time after a cut is half the full task upload plus 1.0 s; for example, a 0.8 s
        // upload gives 1.400.
        std::printf("after a cut: %.3f s, half an upload plus one slice: %.3f s\n", rows[5].result,
                    rows[2].result / 2 + 1.0);
        std::printf("five at once / one: %.2f (goal <= 2); five bare clients / one: %.2f\n",
                    rows[6].result / rows[2].result, rows[7].result / rows[1].result);
    }
    return status;
}
