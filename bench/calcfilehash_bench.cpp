// LmCalcFileHash on a thread pool beside sha1sum, warm, in the same run.
// Usage: bench_calcfilehash [--files N] [--kib K] [--runs R]
//        (default: 1000 files of 1024 KiB, 3 runs)
//
// Rows: a one-thread pool beside one sha1sum process over every file; a
// pool of idealThreadCount threads beside xargs -n 50 -P N sha1sum.
#include <lmdata/lmcalcfilehash.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <vector>

#include "lmbenchargs.h"

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Returns the upper middle sample. main only calls it with at least one time.
    return v[v.size() / 2];
}

// Hashes every file on a pool of the given size; seconds, or -1 when a
// hash is missing.
double poolRun(const QStringList& files, int threads)
{
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    // The finished slot runs on whichever thread emits finished, so both counters are atomic.
    std::atomic<int> done{0};
    std::atomic<int> empty{0};
    QEventLoop loop;
    QElapsedTimer t;
    t.start();
    for (const QString& file : files) {
        LmCalcFileHash* task = new LmCalcFileHash(file);
        QObject::connect(task, &LmCalcFileHash::finished, task, [&](const QByteArray& hashid) {
            // A hash that is not 40 characters long is counted as missing, which makes the whole
            // run give -1.
            if (hashid.size() != 40)
                ++empty;
            // Quits through a queued call. If every file finishes before loop.exec() starts, the
            // quit still waits in the queue and ends the loop once it runs.
            if (++done == files.size())
                QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        }, Qt::DirectConnection);
        pool.start(task);
    }
    loop.exec();
    const double secs = t.nsecsElapsed() / 1e9;
    // Waiting for the pool and flushing posted deferred deletes happen after the time is taken.
    // The next run therefore starts with idle threads and nothing left to delete.
    pool.waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return empty == 0 ? secs : -1;
}

double processRun(const QString& program, const QStringList& args, const QString& dir, const QByteArray& input = QByteArray())
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    // The input goes to standard input, and closing the write channel gives the program end of
    // input. xargs needs that to finish its list.
    if (!input.isEmpty()) {
        p.write(input);
        p.closeWriteChannel();
    }
    // Allows up to 600 s. A timeout or a nonzero exit gives -1.
    if (!p.waitForFinished(600000) || p.exitCode() != 0)
        return -1;
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    int count = 1000;
    int kib = 1024;
    int runs = 3;
    count = lmBenchOption(args, "--files", count);
    kib = lmBenchOption(args, "--kib", kib);
    runs = lmBenchOption(args, "--runs", runs);
    QTemporaryDir dir;
    QStringList files;
    QStringList names;
    // One buffer is refilled with new random words for each file. With seed 5, every invocation
    // writes the same contents. kib × 1024 is a multiple of 4, so fillRange covers the whole
    // buffer.
    QByteArray data(kib * 1024, Qt::Uninitialized);
    QRandomGenerator gen(5);
    for (int i = 0; i < count; ++i) {
        gen.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
        names.append(QStringLiteral("f%1.bin").arg(i));
        files.append(dir.filePath(names.last()));
        QFile f(files.last());
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(files.last()));
            return 1;
        }
    }
    const int n = QThread::idealThreadCount();
    // Names are separated by newlines and end with one, which is the list xargs reads from
    // standard input.
    const QByteArray list = names.join(QLatin1Char('\n')).toLocal8Bit() + '\n';
    // Warm the page cache.
    processRun(QStringLiteral("sha1sum"), names, dir.path());

    struct Row
    {
        QString name;
        std::function<double()> run;
        double result = 0;
    };
    // The ratios below read rows by index (1 over 0, 3 over 2), so this order must stay.
    std::vector<Row> rows = {
        {QStringLiteral("sha1sum, one process"), [&]() { return processRun(QStringLiteral("sha1sum"), names, dir.path()); }},
        {QStringLiteral("LmCalcFileHash, pool of 1 thread"), [&]() { return poolRun(files, 1); }},
        {QStringLiteral("xargs -n 50 -P %1 sha1sum").arg(n),
         [&]() { return processRun(QStringLiteral("xargs"), {QStringLiteral("-n"), QStringLiteral("50"), QStringLiteral("-P"),
                                   QString::number(n), QStringLiteral("sha1sum")}, dir.path(), list); }},
        {QStringLiteral("LmCalcFileHash, pool of %1 threads").arg(n), [&]() { return poolRun(files, n); }},
    };
    std::printf("%d files of %d KiB (warm), median of %d runs\n", count, kib, runs);
    std::printf("%-45s %10s %10s\n", "", "seconds", "MiB/s");
    int status = 0;
    for (Row& row : rows) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const double s = row.run();
            // One failed run discards the row's samples. The row prints "failed", and status 1
            // suppresses the ratios.
            if (s < 0) {
                times.clear();
                break;
            }
            times.push_back(s);
        }
        if (times.empty()) {
            std::printf("%-45s %10s\n", qPrintable(row.name), "failed");
            status = 1;
            continue;
        }
        row.result = median(times);
        // MiB/s is count × kib / 1024 divided by the seconds: 1000 files of 1 MiB in 2.0 s give
        // 500.
        std::printf("%-45s %10.3f %10.1f\n", qPrintable(row.name), row.result, count * (kib / 1024.0) / row.result);
        std::fflush(stdout);
    }
    if (status == 0) {
        std::printf("\none thread / sha1sum: %.2f (goal <= 0.7)\n", rows[1].result / rows[0].result);
        std::printf("%d threads / xargs -P %d: %.2f (goal <= 1)\n", n, n, rows[3].result / rows[2].result);
    }
    return status;
}
