// Signatures and deltas against rdiff (-H md4 -R rollsum -b 2048 -S 8) on
// the same files in the same run: a signature of a text file, and deltas of
// it against a copy shifted by one byte and against unrelated text.
// Usage: bench_rsyncdiff [--mb N]   (default 150)
#include <lmcore/lmrsyncdiff.h>

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Text that reads like a book: words from a fixed vocabulary, sentences, lines.
QByteArray makeText(qint64 size, quint32 seed)
{
    // Seeded generator: the same seed gives the same text on every run, so seeds 1 and 2 give the
    // old file and the unrelated one.
    QRandomGenerator gen(seed);
    std::vector<QByteArray> words;
    // A vocabulary of 6000 words, each 2 to 10 lowercase letters, since bounded(9) yields 0 to 8.
    for (int i = 0; i < 6000; ++i) {
        QByteArray w;
        const int len = 2 + int(gen.bounded(9));
        for (int k = 0; k < len; ++k)
            w.append(char('a' + gen.bounded(26)));
        words.push_back(w);
    }
    QByteArray out;
    out.reserve(int(size) + 64);
    int line = 0;
    while (out.size() < size) {
        const QByteArray &w = words[size_t(gen.bounded(int(words.size())))];
        out += w;
        line += w.size() + 1;
        // With r in 0 to 99: 6 in 100 end a sentence, 4 in 100 add a comma, and otherwise a
        // newline follows once the line passes 72 characters.
        const quint32 r = gen.bounded(100);
        if (r < 6)
            out += ". ";
        else if (r < 10)
            out += ", ";
        else if (line > 72) {
            out += '\n';
            line = 0;
        } else
            out += ' ';
    }
    // The loop overshoots by up to one word and its separator, which the reserve's extra 64 bytes
    // cover; truncation makes the length exactly size.
    out.truncate(int(size));
    return out;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // A short write counts as a failure.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // An unopenable file reads as an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

double timeIt(const std::function<void()> &fn)
{
    QElapsedTimer t;
    t.start();
    fn();
    return t.nsecsElapsed() / 1e9;
}

double rdiff(const QStringList &args)
{
    // The fixed options every run shares; -f lets rounds overwrite the outputs of the previous
    // round.
    QStringList all = {QStringLiteral("-f"), QStringLiteral("-H"), QStringLiteral("md4"), QStringLiteral("-R"), QStringLiteral("rollsum"),
                       QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-S"), QStringLiteral("8")};
    all += args;
    return timeIt([&] {
        QProcess p;
        p.start(QStringLiteral("rdiff"), all);
        // Waits without a limit, and the timing includes process start. On failure the error is
        // printed but the time is still returned.
        p.waitForFinished(-1);
        if (p.exitCode() != 0)
            std::fprintf(stderr, "rdiff failed: %s\n", p.readAllStandardError().constData());
    });
}

// Keeps the fastest of the rounds.
double best(int rounds, const std::function<double()> &fn)
{
    double b = 1e9;
    for (int i = 0; i < rounds; ++i)
        b = std::min(b, fn());
    return b;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    qint64 mb = 150;
    const int mi = int(args.indexOf(QStringLiteral("--mb")));
    if (mi > 0 && mi + 1 < args.size())
        mb = args.at(mi + 1).toLongLong();
    // Decimal megabytes: the default 150 gives 150,000,000 bytes.
    const qint64 size = mb * 1000 * 1000;

    QTemporaryDir dir;
    auto path = [&](const char *name) { return dir.filePath(QLatin1String(name)); };
    const QByteArray old = makeText(size, 1);
    // The shifted file is the old one with one byte in front, so every block moves by one byte and
    // only a rolling match can find them.
    if (!writeFile(path("old"), old) || !writeFile(path("shifted"), QByteArray("#") + old)
        || !writeFile(path("unrelated"), makeText(size, 2)))
        return 1;
    std::printf("files: %lld MB text; rdiff -H md4 -R rollsum -b 2048 -S 8; best of 3\n", mb);

    const int rounds = 3;
    // rdiff writes old.rsig for its own delta runs, and ours writes old.sig for ours. Both timings
    // include reading the input and writing the output.
    const double rSig = best(rounds, [&] { return rdiff({"signature", path("old"), path("old.rsig")}); });
    const double oSig = best(rounds, [&] {
        return timeIt([&] {
            LmRsyncSig sig;
            sig.make(readFile(path("old")));
            QFile f(path("old.sig"));
            f.open(QIODevice::WriteOnly);
            QDataStream out(&f);
            out << sig;
        });
    });
    std::printf("%-22s ours %.3f s   rdiff %.3f s   ratio %.2f\n", "signature", oSig, rSig, oSig / rSig);

    int status = 0;
    for (const char *other : {"shifted", "unrelated"}) {
        const QString rdelta = path("rdelta");
        const QString odelta = path("odelta");
        // The delta files are overwritten on each round and for each other file.
        const double r = best(rounds, [&] { return rdiff({"delta", path("old.rsig"), path(other), rdelta}); });
        const double o = best(rounds, [&] {
            return timeIt([&] {
                LmRsyncSig sig;
                QFile sf(path("old.sig"));
                sf.open(QIODevice::ReadOnly);
                QDataStream in(&sf);
                in >> sig;
                LmRsyncDelta delta;
                delta.make(sig, readFile(path(other)));
                QFile f(odelta);
                f.open(QIODevice::WriteOnly);
                QDataStream out(&f);
                out << delta;
            });
        });
        // A ratio above 1 means ours is slower.
        std::printf("%-22s ours %.3f s   rdiff %.3f s   ratio %.2f   (delta %lld vs %lld bytes)\n",
                    qPrintable(QStringLiteral("delta vs ") + QLatin1String(other)), o, r, o / r,
                    QFileInfo(odelta).size(), QFileInfo(rdelta).size());

        // Untimed: the delta rebuilds the file.
        LmRsyncDelta delta;
        QFile df(odelta);
        df.open(QIODevice::ReadOnly);
        QDataStream din(&df);
        // Reading the delta back from disk also checks that its serialisation round-trips.
        din >> delta;
        QByteArray rebuilt;
        QDataStream rout(&rebuilt, QIODevice::WriteOnly);
        // Patches the old text in memory. A mismatch sets the status but the loop goes on to the
        // next file.
        if (!delta.patch(old, rout) || rebuilt != readFile(path(other))) {
            std::printf("  patch does NOT rebuild %s\n", other);
            status = 1;
        }
    }
    // The exit status depends only on the rebuild checks, not on speed.
    return status;
}
