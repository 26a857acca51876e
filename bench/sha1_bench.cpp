// lmCalcFileSha1 against sha1sum on the same file in the same run.
// Usage: bench_sha1 [FILE] [--mib N]   (default: a fresh 1024 MiB file)
#include <lmcore/lmcoreutil.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

// Takes the samples by value, so sorting leaves the caller's vector as it was; with the three
// samples gathered here, index 1 after sorting is the middle one.
static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int mib = 1024;
    // The option and its value are erased, so that whatever is left first in args is the file
    // path.
    const int mi = int(args.indexOf(QStringLiteral("--mib")));
    if (mi >= 0 && mi + 1 < args.size()) {
        mib = args.at(mi + 1).toInt();
        args.erase(args.begin() + mi, args.begin() + mi + 2);
    }

    QTemporaryDir dir;
    QString path;
    if (!args.isEmpty()) {
        path = args.first();
    } else {
        // With no path given, the file is written inside the temporary directory as mib chunks of
        // one MiB each, and it goes away with dir when main returns.
        path = dir.filePath(QStringLiteral("bench.bin"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray chunk(1 << 20, Qt::Uninitialized);
        // The fixed seed gives the same file content on every run; each chunk is filled as 262144
        // 32-bit words, which is 1048576 bytes.
        QRandomGenerator gen(42);
        for (int i = 0; i < mib; ++i) {
            gen.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
            f.write(chunk);
        }
        f.close();
    }
    // The size comes from the file itself, so a file given on the command line reports its real
    // size rather than mib.
    const double sizeMiB = QFileInfo(path).size() / 1048576.0;
    std::printf("file: %s (%.0f MiB)\n", qPrintable(path), sizeMiB);

    // The timed span includes starting the process; the first 40 characters of sha1sum's output
    // are the hex digest that comes before the file name.
    auto runSha1sum = [&](QByteArray *digest) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start(QStringLiteral("sha1sum"), {path});
        p.waitForFinished(-1);
        const double s = t.nsecsElapsed() / 1e9;
        *digest = p.readAllStandardOutput().left(40);
        return s;
    };
    QByteArray theirs, ours;
    runSha1sum(&theirs); // warms the page cache
    std::vector<double> tTheirs, tOurs;
    // Each round times sha1sum and then lmCalcFileSha1 back to back, so both see the same cache
    // state.
    for (int round = 0; round < 3; ++round) {
        tTheirs.push_back(runSha1sum(&theirs));
        QElapsedTimer t;
        t.start();
        ours = lmCalcFileSha1(path);
        tOurs.push_back(t.nsecsElapsed() / 1e9);
    }
    const double a = median(tOurs), b = median(tTheirs);
    std::printf("lmCalcFileSha1: %.3f s (%.0f MiB/s)\n", a, sizeMiB / a);
    std::printf("sha1sum:        %.3f s (%.0f MiB/s)\n", b, sizeMiB / b);
    std::printf("ratio: %.2f of sha1sum's time (target at most 0.60)\n", a / b);
    std::printf("digests %s\n", ours == theirs ? "equal" : "DIFFER");
    // The exit status depends only on whether the two digests match; the 0.60 target is only
    // printed.
    return ours == theirs ? 0 : 1;
}
