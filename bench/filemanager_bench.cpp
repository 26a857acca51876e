// The file registry's database work beside the sqlite3 command-line tool on
// the same database in the same run, with 10,000 registered files:
//   1,000 filePathFromHashid on a fresh manager vs the same SELECTs in one
//   sqlite3 session; 1,000 addFilePathHashid vs as many autocommit INSERTs.
// Usage: bench_filemanager [--lookups-only]
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

static const int kRegistered = 10000;
static const int kLookups = 1000;
static const int kInserts = 1000;

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

static QString hashidOf(int i)
{
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha1).toHex());
}

static bool makeFiles(const QString& dir, int first, int count)
{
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
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// Runs script through sqlite3 on db; seconds, or -1 on failure.
static double runSqlite(const QString& db, const QByteArray& script)
{
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("sqlite3"), {db});
    if (!p.waitForStarted(-1))
        return -1;
    p.write(script);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double s = t.nsecsElapsed() / 1e9;
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? s : -1;
}

static bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString files = dir.filePath(QStringLiteral("files"));
    const QString base = dir.filePath(QStringLiteral("base.db"));
    QDir().mkpath(files);
    if (!makeFiles(files, 0, kRegistered + kInserts)) {
        std::printf("cannot create the files\n");
        return 1;
    }

    // The registered files, written by the manager in one transaction.
    {
        LmFileManager manager(base, QString());
        LmFileManagerPrivate* d = LmFileManagerPrivate::get(&manager);
        d->db.transaction();
        for (int i = 0; i < kRegistered; ++i)
            manager.addFilePathHashid(files + QStringLiteral("/f%1").arg(i), hashidOf(i));
        d->db.commit();
    }
    std::printf("%d registered files, %d lookups, %d registrations\n", kRegistered, kLookups, kInserts);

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
    return 0;
}
