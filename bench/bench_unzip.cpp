// Times LmUnzipFile::readFileData on a large text entry compressed with
// Deflate64 and with Deflate by 7z, beside `7z t -mmt1` and `unzip -t` on
// the same archives (best of three runs each): once for text-like data and
// once for highly repetitive text (long matches, many beyond 32 KiB).
//   bench_unzip [megabytes=150] [work directory] [text-like|repetitive]
#include <lmcore/lmunzipfile.h>

#include "lminflate64.h"
#include "lmziptestutil.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>

// Returns the shortest wall time over the runs, in seconds. The first failing job returns -1 at
// once, so a negative figure in the table means failure; zero runs also give -1.
static double bestOf(int runs, const std::function<bool()> &job)
{
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        if (!job())
            return -1;
        const double s = t.nsecsElapsed() / 1e9;
        if (best < 0 || s < best)
            best = s;
    }
    return best;
}

// Output goes to the null device so the tool never blocks on a full pipe. waitForFinished(-1)
// waits without a limit. The result is true only for a normal exit with code 0; a tool that fails
// to start gives false.
static bool runTool(const QString &dir, const QString &tool, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(tool, args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The size is always compared. The full content comparison runs only when check is set, so the
// timed runs do not include comparing the whole entry.
static bool readEntry(const QString &zipPath, const QByteArray &expected, bool check)
{
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    LmUnzipFile unzip;
    if (!unzip.open(&file, LmUnzipFile::AnyMethod))
        return false;
    const QByteArray data = unzip.readFileData(QStringLiteral("data.txt"));
    if (data.size() != expected.size())
        return false;
    return !check || data == expected;
}

// The raw stream of the archive's single entry through one inflater.
static bool inflateRaw(const QByteArray &raw, int windowBits, bool ours, qint64 expectedSize)
{
    // Static, so the output buffer is kept between calls and the timed runs do not allocate it
    // anew each time.
    static QByteArray out;
    out.resize(int(expectedSize));
    // Zero-initialised, so zalloc, zfree and opaque are null and the default allocator is used.
    z_stream zs{};
    // A negative windowBits selects a raw stream without a header: -15 for Deflate, and -16 passed
    // only to the lm inflater for Deflate64.
    if ((ours ? lm_inflateInit2(&zs, windowBits) : inflateInit2(&zs, windowBits)) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(raw.constData()));
    zs.avail_in = uInt(raw.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    // All input and the full-size output buffer are given at once, so a single Z_FINISH call must
    // reach Z_STREAM_END. It must also produce exactly the expected byte count.
    const int rc = ours ? lm_inflate(&zs, Z_FINISH) : inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && qint64(zs.total_out) == expectedSize;
    // The stream is ended whether or not the inflate succeeded.
    ours ? lm_inflateEnd(&zs) : inflateEnd(&zs);
    return ok;
}

// Compresses `data` as data.txt with both methods in dir/<set>/ and
// prints the rows for it; false when something failed.
static bool benchSet(const char *name, const QByteArray &data, const QString &base)
{
    const QString dir = base + "/" + name;
    if (!LmZipTest::writeFile(dir + "/data.txt", data))
        return false;
    std::printf("%s: %lld bytes\n", name, (long long)data.size());
    for (const char *method : {"Deflate64", "Deflate"}) {
        // Removes an archive left in the work directory by an earlier run before 7z writes it
        // again.
        QFile::remove(dir + "/" + method + ".zip");
        if (!LmZipTest::add7z(dir, QString(method) + ".zip", method, {"data.txt"}))
            return false;
    }
    // The plain copy is deleted, so only the two archives stay in the set's directory.
    QFile::remove(dir + "/data.txt");

    // The ratio column is ours / ref, so 1.2 s against 0.8 s prints 1.50. It prints 0 when the
    // reference failed (-1) or took no time.
    auto row = [name](const char *what, double ours, double ref) {
        std::printf("%-12s %-36s %10.3f %10.3f %8.2f\n", name, what, ours, ref,
                    ref > 0 ? ours / ref : 0.0);
    };
    const QString d64 = dir + "/Deflate64.zip";
    const QString dfl = dir + "/Deflate.zip";
    // An untimed pass with full content comparison; the timed passes below check only the size.
    if (!readEntry(d64, data, true) || !readEntry(dfl, data, true)) {
        std::fprintf(stderr, "%s: entry did not read back\n", name);
        return false;
    }
    const double oursD64 = bestOf(3, [&] { return readEntry(d64, data, false); });
    const double sevenD64 = bestOf(3, [&] { return runTool(dir, "7z", {"t", "-mmt1", d64}); });
    row("Deflate64 entry vs 7z t -mmt1", oursD64, sevenD64);
    const double oursDfl = bestOf(3, [&] { return readEntry(dfl, data, false); });
    const double unzipDfl = bestOf(3, [&] { return runTool(dir, "unzip", {"-tqq", dfl}); });
    row("Deflate entry vs unzip -t", oursDfl, unzipDfl);
    // The Deflate64 row against unzip reuses oursD64 instead of timing the entry again.
    const double unzipD64 = bestOf(3, [&] { return runTool(dir, "unzip", {"-tqq", d64}); });
    row("Deflate64 entry vs unzip -t", oursD64, unzipD64);

    // The inflaters alone on the raw streams (no CRC, no reading).
    const QByteArray raw64 = LmZipTest::firstEntryData(LmZipTest::readFile(d64));
    const QByteArray raw = LmZipTest::firstEntryData(LmZipTest::readFile(dfl));
    const double lm64 = bestOf(3, [&] { return inflateRaw(raw64, -16, true, data.size()); });
    const double lm = bestOf(3, [&] { return inflateRaw(raw, -15, true, data.size()); });
    // Only the Deflate stream goes through zlib, so both raw rows share z as their reference.
    const double z = bestOf(3, [&] { return inflateRaw(raw, -15, false, data.size()); });
    row("raw Deflate64, ours vs zlib Deflate", lm64, z);
    row("raw Deflate, ours vs zlib", lm, z);
    return true;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Megabytes, multiplied by 1000 * 1000 below, so 150 gives 150,000,000 bytes; a non-numeric
    // argument gives 0.
    const qint64 mb = argc > 1 ? QByteArray(argv[1]).toLongLong() : 150;
    QTemporaryDir tmp;
    // tmp is always created but used only when no directory argument is given.
    const QString dir = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.path();
    if (LmZipTest::sevenZip().isEmpty()) {
        std::fprintf(stderr, "7z is needed (p7zip-full)\n");
        return 1;
    }
    std::printf("work directory %s\n", qPrintable(dir));
    std::printf("%-12s %-36s %10s %10s %8s\n", "data", "", "ours (s)", "ref (s)", "ratio");
    // A third argument selects one set. A value that matches neither name runs no set and still
    // returns 0.
    const QByteArray only = argc > 3 ? QByteArray(argv[3]) : QByteArray();
    if ((only.isEmpty() || only == "text-like")
        && !benchSet("text-like", LmZipTest::textLike(mb * 1000 * 1000, 2026), dir))
        return 1;
    if ((only.isEmpty() || only == "repetitive")
        && !benchSet("repetitive", LmZipTest::repetitive(mb * 1000 * 1000, 2026), dir))
        return 1;
    return 0;
}
