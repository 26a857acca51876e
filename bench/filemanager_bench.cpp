// The file registry's database work beside the sqlite3 command-line tool on
// the same database in the same run, with 10,000 registered files:
//   1,000 filePathFromHashid on a fresh manager vs the same SELECTs in one
//   sqlite3 session; 1,000 addFilePathHashid vs as many autocommit INSERTs.
// Then the longest pause of the GUI event loop while filePathFromHashid
// looks up a registered 1.9 GB book (sparse) whose time alone changed, until
// the registry holds its new time, beside the same look-up untouched; the
// book's whole hash is timed as the reference.
// Usage: bench_filemanager [--lookups-only | --gap-only] [--big-mb N]
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>

#include <lmcore/lmcoreutil.h>

#include "lmbenchargs.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <vector>

static const int kRegistered = 10000;
static const int kLookups = 1000;
static const int kInserts = 1000;

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    // Returns the upper middle sample. Callers always pass three.
    return v[v.size() / 2];
}

static QString hashidOf(int i)
{
    // The SHA-1 hex of i's decimal text, 40 characters. It is deterministic, so the registered
    // rows and the sqlite3 SELECTs use the same ids.
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1).toHex());
}

static bool makeFiles(const QString& dir, int first, int count)
{
    // Each file holds its own index as text, so every file is non-empty. Returns false at the
    // first file that cannot be written.
    for (int i = first; i < first + count; ++i) {
        QFile f(dir + QStringLiteral("/f%1").arg(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::number(i)) <= 0)
            return false;
    }
    return true;
}

static QString quoted(const QString& text)
{
    QString out = text;
    out.replace(QLatin1Char('\''), QLatin1String("''"));
    // Doubles single quotes inside the text before wrapping it, so the text stays one literal.
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// Runs script through sqlite3 on db; seconds, or -1 on failure.
static double runSqlite(const QString& db, const QByteArray& script)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    // The timer covers process start. Without a timeout on start or finish, a tool that hangs
    // stalls the bench.
    p.start(QStringLiteral("sqlite3"), {db});
    if (!p.waitForStarted(-1))
        return -1;
    p.write(script);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double s = t.nsecsElapsed() / 1e9;
    // A crash or a nonzero exit gives -1.
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? s : -1;
}

static bool copyFile(const QString& from, const QString& to)
{
    // QFile::copy does not overwrite an existing file, so the old copy is removed first.
    QFile::remove(to);
    return QFile::copy(from, to);
}

// The stored time of a row, read on a connection of the bench's own.
static QString storedTime(QSqlQuery& query)
{
    // Gives an empty string when the query fails or finds no row. finish() releases the result, so
    // the same prepared query can run again at the next check.
    const QString text = query.exec() && query.next() ? query.value(0).toString() : QString();
    query.finish();
    return text;
}

struct Gap
{
    double longestMs = 0;
    double longestAt = 0; // s after the look-up began
    int over16 = 0;       // gaps of 16 ms or more
    // The duration of the filePathFromHashid call itself, measured inside the event loop.
    double lookupMs = 0;
    double settledSecs = -1; // until the row holds the time asked for
};

// Runs the event loop, with a 1 ms timer stamping each turn; looks hashid up
// from it once it runs, and goes on until path's row holds time (for at
// least secs when empty) or 60 s passed.
static Gap eventLoopGap(LmFileManager& manager, const QString& hashid, const QString& db, const QString& path,
                        const QString& time, double secs = 0)
{
    Gap gap;
    QElapsedTimer clock;
    clock.start();
    // -1 until the first tick, so the first tick has nothing to compare with.
    qint64 last = -1;
    qint64 lookedUpAt = -1;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    // Each tick measures the time since the previous one. A tick 23 ms after the last adds one to
    // over16 and, if it is the largest so far, sets longestMs to 23. longestAt is where that gap
    // began, counted from the look-up, or 0 before it.
    QObject::connect(&tick, &QTimer::timeout, [&]() {
        const qint64 now = clock.nsecsElapsed();
        if (last >= 0 && now - last >= 16000000)
            ++gap.over16;
        if (last >= 0 && (now - last) / 1e6 > gap.longestMs) {
            gap.longestMs = (now - last) / 1e6;
            gap.longestAt = lookedUpAt < 0 ? 0 : (last - lookedUpAt) / 1e9;
        }
        last = now;
    });
    QEventLoop loop;
    // Opens its own connection under the name "peek", so the row is read apart from the manager's
    // connection.
    QSqlDatabase peek = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("peek"));
    peek.setDatabaseName(db);
    peek.open();
    QSqlQuery row(peek);
    row.prepare(QStringLiteral("SELECT last_modified FROM files WHERE file_path=:path"));
    row.bindValue(QStringLiteral(":path"), path);
    QTimer check;
    // Checks every 100 ms once the look-up has run. With no time given, it settles after secs;
    // otherwise it settles when the stored text equals time. After 60 s on the clock it stops with
    // settledSecs at -1.
    QObject::connect(&check, &QTimer::timeout, [&]() {
        if (lookedUpAt < 0)
            return;
        const bool settled = time.isEmpty() ? clock.nsecsElapsed() - lookedUpAt >= secs * 1e9
                                            : storedTime(row) == time;
        if (settled || clock.elapsed() > 60000) {
            gap.settledSecs = settled ? (clock.nsecsElapsed() - lookedUpAt) / 1e9 : -1;
            loop.quit();
        }
    });
    // The look-up runs 100 ms into the loop, so ticks are already regular when it starts.
    QTimer::singleShot(100, [&]() {
        QElapsedTimer t;
        t.start();
        lookedUpAt = clock.nsecsElapsed();
        if (manager.filePathFromHashid(hashid) != path)
            std::printf("look-up did not find the book\n");
        gap.lookupMs = t.nsecsElapsed() / 1e6;
    });
    tick.start(1);
    check.start(100);
    loop.exec();
    // The query and handle are released before removeDatabase, so no object still uses the "peek"
    // connection when it is removed.
    row = QSqlQuery();
    peek = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("peek"));
    return gap;
}

// A registered book whose time alone changed, looked up.
static int touchedLookup(const QTemporaryDir& dir, qint64 size)
{
    const QString book = dir.filePath(QStringLiteral("big.epub"));
    const QString db = dir.filePath(QStringLiteral("big.db"));
    {
        QFile f(book);
        // Writing two bytes and then resizing extends the file without writing its body.
        if (!f.open(QIODevice::WriteOnly) || f.write("PK") != 2 || !f.resize(size)) {
            std::printf("cannot create the %lld-byte book\n", size);
            return 1;
        }
    }
    QElapsedTimer t;
    t.start();
    // Hashing the whole book is timed as the reference for the look-up.
    const QString hashid = QString::fromLatin1(lmCalcFileSha1(book));
    const double hashSecs = t.nsecsElapsed() / 1e9;
    {
        // Registers the book from a manager that is closed at the end of this scope, so the
        // look-up below starts from a new manager.
        LmFileManager manager(db, QString());
        manager.addFilePathHashid(book, hashid);
    }
    std::printf("\nbook of %.2f GB (sparse), whole hash (lmCalcFileSha1): %.2f s\n", size / 1e9, hashSecs);

    // Moves the modification time back 30 days and leaves the content as it was.
    const QDateTime touched = QFileInfo(book).lastModified().addDays(-30);
    {
        QFile f(book);
        if (!f.open(QIODevice::ReadWrite) || !f.setFileTime(touched, QFileDevice::FileModificationTime))
            return 1;
    }
    // The check compares this text with the stored value as-is, so the format must match the
    // stored one exactly.
    const QString time = touched.toUTC().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    Gap gap;
    {
        LmFileManager manager(db, QString());
        gap = eventLoopGap(manager, hashid, db, book, time);
    }
    // The same look-up once the new time is stored, over as long a time.
    Gap untouched;
    {
        LmFileManager manager(db, QString());
        // Runs the same look-up for as long as the touched one took to settle. If that run never
        // settled (-1 s), this one ends at its first check after the look-up.
        untouched = eventLoopGap(manager, hashid, db, book, QString(), gap.settledSecs);
    }
    std::printf("filePathFromHashid, untouched: longest GUI gap %.1f ms from %.3f s, %d of 16 ms or more "
                "(look-up %.2f ms)\n",
                untouched.longestMs, untouched.longestAt, untouched.over16, untouched.lookupMs);
    std::printf("filePathFromHashid, touched:   longest GUI gap %.1f ms from %.3f s, %d of 16 ms or more "
                "(look-up %.2f ms), new time stored %.2f s after the look-up (goal: gap under 16 ms)\n",
                gap.longestMs, gap.longestAt, gap.over16, gap.lookupMs, gap.settledSecs);
    // Fails only when the touched run never stored its new time.
    return gap.settledSecs < 0 ? 1 : 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (app.arguments().contains(QStringLiteral("--gap-only")))
        return touchedLookup(dir, qint64(lmBenchOption(app.arguments(), "--big-mb", 1900)) * 1000 * 1000);
    const QString files = dir.filePath(QStringLiteral("files"));
    const QString base = dir.filePath(QStringLiteral("base.db"));
    QDir().mkpath(files);
    // Creates f0 to f10999: 10,000 to register now and 1,000 for the registration test.
    if (!makeFiles(files, 0, kRegistered + kInserts)) {
        std::printf("cannot create the files\n");
        return 1;
    }

    // The registered files, written by the manager in one transaction.
    {
        LmFileManager manager(base, QString());
        LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
        // Wraps all 10,000 registrations in one transaction on the manager's own connection, so
        // setup is one commit.
        d->db.transaction();
        for (int i = 0; i < kRegistered; ++i)
            manager.addFilePathHashid(files + QStringLiteral("/f%1").arg(i), hashidOf(i));
        d->db.commit();
    }
    std::printf("%d registered files, %d lookups, %d registrations\n", kRegistered, kLookups, kInserts);

    // Seed 7 gives the same picks on every invocation. Values fall in 0..9999 and may repeat.
    QRandomGenerator gen(7);
    std::vector<int> picks;
    for (int i = 0; i < kLookups; ++i)
        picks.push_back(int(gen.bounded(kRegistered)));

    // Lookups ------------------------------------------------------------
    QByteArray selects;
    for (int i : picks)
        selects += "SELECT file_path, file_size, last_modified, data_sign FROM files WHERE file_hash="
                   + quoted(hashidOf(i)).toUtf8() + ";\n";
    std::vector<double> ours, theirs;
    int found = 0;
    // In each round, sqlite3 runs first, then a new manager is built outside the timed part, and
    // only its 1,000 look-ups are timed.
    for (int round = 0; round < 3; ++round) {
        theirs.push_back(runSqlite(base, selects));
        LmFileManager manager(base, QString());
        QElapsedTimer t;
        t.start();
        found = 0;
        for (int i : picks)
            found += !manager.filePathFromHashid(hashidOf(i)).isEmpty();
        ours.push_back(t.nsecsElapsed() / 1e9);
    }
    // Every pick must be found, and no sqlite3 round may have failed.
    if (found != kLookups || *std::min_element(theirs.begin(), theirs.end()) < 0) {
        std::printf("lookup run failed (%d found)\n", found);
        return 1;
    }
    double a = median(ours), b = median(theirs);
    std::printf("filePathFromHashid x%d, fresh manager: %.4f s\n", kLookups, a);
    std::printf("sqlite3 same SELECTs, one session:   %.4f s\n", b);
    std::printf("ratio %.2f (target at most 2.0)\n", a / b);

    if (app.arguments().contains(QStringLiteral("--lookups-only")))
        return 0;

    // Registrations --------------------------------------------------------
    QByteArray inserts;
    for (int i = kRegistered; i < kRegistered + kInserts; ++i) {
        // The tool's rows use paths ending in "-cli" and a fixed size of 5.
        const QString path = files + QStringLiteral("/f%1").arg(i) + QStringLiteral("-cli");
        const QString hashid = hashidOf(i);
        inserts += "INSERT INTO files (file_path, file_size, file_hash, last_modified, data_sign) VALUES("
                   + quoted(path).toUtf8() + ", 5, " + quoted(hashid).toUtf8()
                   + ", '2026-12-14 12:00:00.000', "
                   + quoted(QString::fromLatin1(LmFileManagerPrivate::fileDataSign(hashid, path))).toUtf8()
                   + ");\n";
    }
    const QString work = dir.filePath(QStringLiteral("work.db"));
    ours.clear();
    theirs.clear();
    for (int round = 0; round < 3; ++round) {
        // Both sides start from a fresh copy of the 10,000-row base, so neither sees the other's
        // rows.
        if (!copyFile(base, work))
            return 1;
        theirs.push_back(runSqlite(work, inserts));
        if (!copyFile(base, work))
            return 1;
        LmFileManager manager(work, QString());
        QElapsedTimer t;
        t.start();
        for (int i = kRegistered; i < kRegistered + kInserts; ++i)
            manager.addFilePathHashid(files + QStringLiteral("/f%1").arg(i), hashidOf(i));
        ours.push_back(t.nsecsElapsed() / 1e9);
    }
    if (*std::min_element(theirs.begin(), theirs.end()) < 0) {
        std::printf("insert run failed\n");
        return 1;
    }
    a = median(ours);
    b = median(theirs);
    std::printf("addFilePathHashid x%d:               %.4f s\n", kInserts, a);
    std::printf("sqlite3 autocommit INSERTs:           %.4f s\n", b);
    std::printf("ratio %.2f (target at most 1.3)\n", a / b);
    // Ends with the large-book look-up, whose result becomes the exit status.
    return touchedLookup(dir, qint64(lmBenchOption(app.arguments(), "--big-mb", 1900)) * 1000 * 1000);
}
