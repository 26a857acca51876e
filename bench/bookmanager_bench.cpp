// Filling a shelf of 1,000 books, each with a stored annotation set of
// about 2 KB, through the book manager (a fresh manager per run), beside the
// sqlite3 command-line tool running the same SELECT on the same file into
// /dev/null, process start included.
// Usage: bench_bookmanager
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmdata/lmbookmanager_p.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>
#include <lmsvce/lmsvcutil.h>

#include "lmbenchbooks.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <vector>

static const int kBooks = 1000;
static const int kRuns = 7;
static const char kShelf[] = "0f8e2a6c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";

// Returns a user with one reference taken here; the caller clears it from the manager and then
// releases it.
static LmUserInfo* makeUser()
{
    LmUserInfo* user = new LmUserInfo;
    user->ref.ref();
    LmUserInfoPrivate::get(user)->username = QStringLiteral("reader");
    return user;
}

// Builds the database once at path. The shelf is appended, and then every book is registered
// inside one transaction. The result of the commit is the return value.
static bool fill(const QString& path)
{
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);
    LmUserInfo* user = makeUser();
    manager.setCurrentUser(user);
    const QDateTime t0(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    manager.bookshelves()->append(new LmBookshelf(QLatin1String(kShelf), QStringLiteral("Bench"),
                                                  QStringLiteral("reader"), 0, 0, t0, t0, 0, true));
    const QByteArray annotations = lmBenchAnnotationSet();
    std::printf("annotation set: %d bytes\n", annotations.size());
    d->db.transaction();
    for (int i = 0; i < kBooks; ++i) {
        // The document hash is i in hex, zero-padded to 40 digits, so 255 ends in "ff". created
        // rises by one second per book, giving distinct values for the ORDER BY created of the
        // reference query.
        auto* book = new LmBookInfo(QString::fromLatin1(LmSvcUtil::genUuid()), QLatin1String(kShelf),
                                    QStringLiteral("reader"), QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')),
                                    QString(), annotations, QStringLiteral("Book %1").arg(i),
                                    QStringLiteral("A description"), QStringLiteral("epub"),
                                    QStringLiteral("Publisher"), t0, { QStringLiteral("First Author"), QStringLiteral("Second") },
                                    i + 1, true, t0.addSecs(i), t0.addSecs(i), QDateTime(), 0);
        d->registerBook(book);
        book->setModified(0xffff);
        book->confirmModified();
    }
    const bool ok = d->db.commit();
    // The user is cleared from the manager before the reference taken by makeUser is released.
    manager.setCurrentUser(nullptr);
    user->release();
    return ok;
}

// One fill of the shelf on a fresh manager; seconds.
static double loadShelf(const QString& path, int* count)
{
    // A fresh manager on each call, so nothing a previous run loaded is reused. Only
    // ensureBooksLoaded is timed; building the manager and finding the shelf are not.
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmUserInfo* user = makeUser();
    manager.setCurrentUser(user);
    LmBookshelf* shelf = manager.findBookshelf(QLatin1String(kShelf));
    QElapsedTimer t;
    t.start();
    shelf->ensureBooksLoaded();
    const double s = t.nsecsElapsed() / 1e9;
    *count = shelf->books().size();
    manager.setCurrentUser(nullptr);
    user->release();
    return s;
}

// The timer covers process start, the query and exit. The result is -1 after 60 s without
// finishing or on a nonzero exit code. The SELECT reads the same shelf's active books in created
// order.
static double runSqlite(const QString& path)
{
    const QString sql = QStringLiteral(
        "SELECT uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, description, "
        "format, publisher, published, authors, usn, dirty, active, created, updated, data_sign FROM book "
        "WHERE active=1 AND bookshelf_uuid='%1' ORDER BY created;").arg(QLatin1String(kShelf));
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("sqlite3"), { path, sql });
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return -1;
    return t.nsecsElapsed() / 1e9;
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bench.db"));
    if (!fill(path)) {
        std::fprintf(stderr, "could not fill the database\n");
        return 1;
    }
    std::vector<double> ours, reference;
    int count = 0;
    // Each run times the manager and then sqlite3, so both see the file in turn under similar
    // conditions.
    for (int run = 0; run < kRuns; ++run) {
        ours.push_back(loadShelf(path, &count));
        const double s = runSqlite(path);
        if (s < 0) {
            std::fprintf(stderr, "sqlite3 failed\n");
            return 1;
        }
        reference.push_back(s);
    }
    if (count != kBooks) {
        std::fprintf(stderr, "shelf holds %d books, not %d\n", count, kBooks);
        return 1;
    }
    // Medians in seconds, printed ×1e3 as milliseconds. The ratio is a/b, so 12 ms against 6 ms
    // prints 2.00x.
    const double a = lmBenchMedian(ours), b = lmBenchMedian(reference);
    std::printf("fill a shelf of %d books (median of %d):\n", kBooks, kRuns);
    std::printf("  bookshelfLoadBooks        %8.2f ms\n", a * 1e3);
    std::printf("  sqlite3 CLI, same SELECT  %8.2f ms (process start included)\n", b * 1e3);
    std::printf("  ratio %.2fx (goal <= 3x)\n", a / b);
    return 0;
}
