// Synchronisation of the book manager with the test book service on
// 127.0.0.1, beside a bare BookStoreClient making the same calls and the
// sqlite3 command-line tool writing the same rows (process start included):
//  - the full first sync of 1,000 books (about 2 KB of stored annotations
//    each) and 50 shelves, 66 chunks;
//  - incremental cycles of 10 changes pulled and of 10 changes pushed;
//  - the longest pause of the GUI thread (largest gap between the ticks of
//    a 1 ms timer) during a full sync with a local edit every 10 ms, and
//    during a first sync past a book whose notes no reply can carry (its
//    chunk asked for with 16 down to 1 entries, each refused unread, then
//    without notes, then once more with them, refused unread).
// Usage: bench_booksync [runs]
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmdata/lmbookmanager_p.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>
#include <lmsvce/lmsvcutil.h>

#include "lmbenchbooks.h"
#include "lmbenchdevice.h"
#include "lmbenchpause.h"
#include "lmserviceprotocol.h"
#include "lmteststores.h"

#include "BookStore.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <cstdio>
#include <memory>
#include <vector>

using namespace orvane::ovix;
using namespace apache::thrift;

static const int kShelves = 50;
static const int kBooks = 1000;
static const int kChanges = 10;
// The one account every service call, device and bare client uses.
static const std::string kUser = "reader";
static const int64_t kTime0 = 1767225600000LL; // 2026-01-01

// Formats i as forty zero-padded hex digits; 255 gives 38 zeros followed by "ff". guiPause uses
// 5000, which lies outside the seeded range 0..999, so the local book's id matches no seeded
// document.
static std::string hashidOf(int i)
{
    return QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')).toStdString();
}

// The service's library: 50 shelves, 1,000 books spread over them.
static void seed(LmTestServiceData& data, const std::string& annotations)
{
    // Collects the uuids that the service returns, so books point at shelves as the service stored
    // them.
    std::vector<std::string> shelves;
    for (int i = 0; i < kShelves; ++i) {
        Bookshelf s;
        s.__set_uuid(LmSvcUtil::genUuid().toStdString());
        s.__set_name(QStringLiteral("Shelf %1").arg(i).toStdString());
        s.__set_created(kTime0);
        s.__set_updated(kTime0);
        shelves.push_back(data.createBookshelf(kUser, s).uuid);
    }
    for (int i = 0; i < kBooks; ++i) {
        Book b;
        b.__set_uuid(LmSvcUtil::genUuid().toStdString());
        // Assigns books round-robin, i % 50, which puts 20 books on each shelf.
        b.__set_bookshelfUuid(shelves[i % kShelves]);
        b.__set_documentHashid(hashidOf(i));
        b.__set_title(QStringLiteral("Book %1").arg(i).toStdString());
        b.__set_description("A description");
        b.__set_format("epub");
        b.__set_publisher("Publisher");
        b.__set_published(kTime0);
        b.__set_authors({ "First Author", "Second" });
        b.__set_active(true);
        b.__set_annotationData(annotations);
        // Spaces the times 1000 ms apart, so no two books share a creation or update time.
        b.__set_created(kTime0 + i * 1000);
        b.__set_updated(kTime0 + i * 1000);
        data.createBook(kUser, b);
    }
}

// A bare client on its own connection, made the way the manager makes its.
struct BareClient
{
    // Builds a framed socket transport under a binary protocol, but does not open the connection.
    // Callers open transport before their first call. The destructor closes it.
    explicit BareClient(const LmTestBookStore& store)
        : transport(std::make_shared<transport::TFramedTransport>(
              std::make_shared<transport::TSocket>("127.0.0.1", store.port()))),
          client(std::make_shared<LmServiceProtocol>(std::make_shared<protocol::TBinaryProtocol>(transport)))
    {
    }
    ~BareClient() { transport->close(); }

    // Declared before client, so it is initialised first; the client's initialiser reads it.
    // Reordering these members would hand the client an empty transport.
    std::shared_ptr<transport::TTransport> transport;
    BookStoreClient client;
};

// Asks for books, their annotations, shelves and expunged entries, so the bare client fetches what
// a full sync fetches.
static SyncChunkFilter fullFilter()
{
    SyncChunkFilter f;
    f.__set_includeBooks(true);
    f.__set_includeBookAnnotations(true);
    f.__set_includeBookshelves(true);
    f.__set_includeExpunged(true);
    return f;
}

// Every chunk after afterUSN, on a fresh connection; seconds.
static double bareFetch(const LmTestBookStore& store, const std::string& token, int afterUSN, bool withState,
                        int* chunks)
{
    // Starts timing before the connection is made, so connection setup counts.
    QElapsedTimer t;
    t.start();
    BareClient c(store);
    c.transport->open();
    // The incremental case adds the state request, one more round trip before the chunks.
    if (withState) {
        SyncState state;
        c.client.getSyncState(state, token);
    }
    *chunks = 0;
    SyncChunk chunk;
    // Asks for up to 16 entries after afterUSN and moves afterUSN to each chunk's high USN. It
    // stops when a chunk has no high USN or when that USN has reached the update count. The loop
    // always runs at least once, so chunks is at least 1.
    do {
        // Each request starts from an empty chunk, so no field left over from the previous reply
        // can satisfy the loop test.
        chunk = SyncChunk();
        c.client.getSyncChunk(chunk, token, afterUSN, 16, fullFilter());
        ++*chunks;
        afterUSN = chunk.chunkHighUSN;
    } while (chunk.__isset.chunkHighUSN && chunk.chunkHighUSN < chunk.updateCount);
    return t.nsecsElapsed() / 1e9;
}

// The state and one update per book, on an open connection; seconds.
static double barePush(const LmTestBookStore& store, const std::string& token, const std::vector<Book>& books)
{
    // The connection is opened before timing starts, unlike bareFetch, so only the calls are
    // timed.
    BareClient c(store);
    c.transport->open();
    QElapsedTimer t;
    t.start();
    SyncState state;
    c.client.getSyncState(state, token);
    // One updateBook round trip per book.
    for (const Book& b : books)
        c.client.updateBook(token, b);
    return t.nsecsElapsed() / 1e9;
}

static QString sqlText(const QString& s)
{
    // Wraps the text as an SQL literal, doubling each single quote: O'Neil becomes 'O''Neil'.
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
}

// The rows of a full sync as one transaction of INSERT statements.
static QByteArray insertScript(const LmTestServiceData& data)
{
    const LmTestServiceData::Account a = data.account(kUser);
    const QString user = QString::fromStdString(kUser);
    // Turns foreign keys on and wraps every row in one transaction, so the tool commits once.
    QString sql = QStringLiteral("PRAGMA foreign_keys = ON;\nBEGIN;\n");
    sql += QStringLiteral("INSERT INTO account (username, last_update_count, last_sync_time, data_sign) "
                          "VALUES (%1, %2, '2026-01-01T00:00:00Z', 'xxxxxxxxxxxxxxxxxxxxxxxx');\n")
               .arg(sqlText(user)).arg(a.updateCount);
    // The data signs come from the manager's own functions, so these rows carry the same signs a
    // sync would write.
    for (const auto& kv : a.bookshelves) {
        const QString uuid = QString::fromStdString(kv.first);
        sql += QStringLiteral("INSERT INTO bookshelf (uuid, name, creator, usn, flags, created, updated, dirty, "
                              "data_sign) VALUES (%1, %2, %3, %4, 0, '2026-01-01T00:00:00Z', "
                              "'2026-01-01T00:00:00Z', 0, %5);\n")
                   .arg(sqlText(uuid), sqlText(QString::fromStdString(kv.second.name)), sqlText(user))
                   .arg(kv.second.updateSequenceNum)
                   .arg(sqlText(LmBookManagerPrivate::shelfDataSign(uuid, user)));
    }
    for (const auto& kv : a.books) {
        const Book& b = kv.second;
        const QString uuid = QString::fromStdString(b.uuid);
        const QString hashid = QString::fromStdString(b.documentHashid);
        // The annotations go in as a hex blob literal (X'...'), so any byte value survives. The
        // nine-string arg fills %1 to %9; the remaining %10 to %12 are then the lowest
        // placeholders, and the following three arg calls fill them.
        sql += QStringLiteral("INSERT INTO book (uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, "
                              "annotation, title, description, format, publisher, published, authors, usn, "
                              "active, created, updated, dirty, data_sign) VALUES (%1, %2, %3, %4, NULL, X'%5', "
                              "%6, %7, %8, %9, '2026-01-01T00:00:00Z', %10, %11, 1, '2026-01-01T00:00:00Z', "
                              "'2026-01-01T00:00:00Z', 0, %12);\n")
                   .arg(sqlText(uuid), sqlText(QString::fromStdString(b.bookshelfUuid)), sqlText(user),
                        sqlText(hashid), QString::fromLatin1(QByteArray::fromStdString(b.annotationData).toHex()),
                        sqlText(QString::fromStdString(b.title)), sqlText(QString::fromStdString(b.description)),
                        sqlText(QString::fromStdString(b.format)), sqlText(QString::fromStdString(b.publisher)))
                   .arg(sqlText(QStringLiteral("First Author\nSecond")))
                   .arg(b.updateSequenceNum)
                   .arg(sqlText(LmBookManagerPrivate::bookDataSign(uuid, user, hashid)));
    }
    sql += QStringLiteral("COMMIT;\n");
    return sql.toUtf8();
}

// sqlite3 running the script on a copy of the empty schema; seconds.
static double runSqlite(const QString& schema, const QString& path, const QString& script)
{
    // Every run inserts into a fresh copy of the empty schema. If the copy fails, the function
    // returns -1, which ends the bench.
    QFile::remove(path);
    if (!QFile::copy(schema, path))
        return -1;
    QElapsedTimer t;
    // Timing starts before the process starts, so the tool's startup counts.
    t.start();
    QProcess p;
    p.setStandardInputFile(script);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), path });
    // Waits up to 60 s. A timeout or a nonzero exit prints the tool's error output and gives -1.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        std::fprintf(stderr, "sqlite3 failed: %s\n", p.readAllStandardError().constData());
        return -1;
    }
    return t.nsecsElapsed() / 1e9;
}

// A full sync while a 1 ms timer ticks and a local book is edited every
// 10 ms; the largest gap between ticks, seconds. The cycle may end with an
// error starting with expected.
static double guiPause(Device& device, int* edits, const QString& expected = QString())
{
    // The hashid 5000 lies outside the seeded books, so this book exists only on the device.
    LmBookInfo* local = new LmBookInfo(QStringLiteral("local-book"), QString(), QString(), QString::fromStdString(hashidOf(5000)),
                                       QString(), QByteArray(), QStringLiteral("Local"), QString(),
                                       QStringLiteral("pdf"), QString(), QDateTime(), {}, 0, true,
                                       QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(),
                                       QDateTime(), 0);
    // The manager frees books nobody else holds.
    const QExplicitlySharedDataPointer<LmBookInfo> hold(local);
    device.d->registerBook(local);
    local->setModified(0xffff);
    local->confirmModified();

    LmBenchPauseMeter meter;
    QTimer edit;
    // A precise timer keeps the 10 ms interval from being coarsened.
    edit.setTimerType(Qt::PreciseTimer);
    edit.setInterval(10);
    *edits = 0;
    // The lambda captures local and edits by reference. That is valid because the timer stops
    // before the function returns. Each tick sets a title with a new counter value, so every edit
    // is a real change.
    QObject::connect(&edit, &QTimer::timeout, [&]() {
        local->setTitle(QStringLiteral("Local %1").arg(++*edits));
        local->confirmModified();
    });
    meter.start();
    edit.start();
    const double s = device.sync(expected);
    meter.stop();
    edit.stop();
    // A failed sync gives -1, which makes main exit with 1. Otherwise the result is the meter's
    // longest gap.
    return s < 0 ? -1 : meter.worst();
}

// An account whose first book has notes beyond what one reply can carry,
// followed by kChanges books.
static void seedBeyondOneReply(LmTestServiceData& data)
{
    // Creates i = 0..10, eleven books. Only book 0 gets notes, and they are 100000 bytes over
    // maxAnnotationBytes().
    for (int i = 0; i <= kChanges; ++i) {
        Book b;
        b.__set_uuid(LmSvcUtil::genUuid().toStdString());
        b.__set_documentHashid(hashidOf(i));
        b.__set_title(QStringLiteral("Book %1").arg(i).toStdString());
        b.__set_active(true);
        if (i == 0)
            b.__set_annotationData(std::string(size_t(LmBookManagerPrivate::maxAnnotationBytes()) + 100000, 'n'));
        data.createBook(kUser, b);
    }
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The run count comes from argv[1], is at least 1 and defaults to 3. A non-number reads as 0
    // and is raised to 1.
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    // Shared with the store, so changes made through data later in main are what the service
    // serves.
    auto data = std::make_shared<LmTestServiceData>();
    data->addAccount(kUser, "pw");
    const std::string token = data->issueToken(kUser);
    const QByteArray annotations = lmBenchAnnotationSet();
    seed(*data, annotations.toStdString());
    LmTestBookStore store(data);
    if (!store.start()) {
        std::fprintf(stderr, "could not start the book service\n");
        return 1;
    }

    // A second service with its own account data, used only for the oversized-notes sync.
    auto beyondData = std::make_shared<LmTestServiceData>();
    beyondData->addAccount(kUser, "pw");
    const std::string beyondToken = beyondData->issueToken(kUser);
    seedBeyondOneReply(*beyondData);
    LmTestBookStore beyondStore(beyondData);
    if (!beyondStore.start()) {
        std::fprintf(stderr, "could not start the book service\n");
        return 1;
    }

    const QString schema = dir.filePath(QStringLiteral("schema.db"));
    {
        // A manager built and dropped inside this scope leaves its database at schema. The
        // reference copies that file, empty, for each of its runs.
        LmBookManager schemaOnly(nullptr, nullptr, schema, QString(), nullptr);
    }
    // The reference writes with the tool's own defaults (rollback journal).
    {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(QStringLiteral("sqlite3"), { schema, QStringLiteral("PRAGMA journal_mode=DELETE;") });
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            return 1;
    }
    const QString script = dir.filePath(QStringLiteral("rows.sql"));
    {
        QFile f(script);
        // The script is written once and replayed in every run.
        if (!f.open(QIODevice::WriteOnly) || f.write(insertScript(*data)) < 0)
            return 1;
    }

    std::vector<double> full, fetch, sqlite, pulled, barePulled, pushed, barePushed, pauses, beyondPauses;
    int ourChunks = 0, bareChunks = 0, edits = 0, beyondEdits = 0, beyondAsks = 0;
    for (int run = 0; run < runs; ++run) {
        // Each run and each of the three syncs uses its own database file, so every first sync
        // starts from an empty device.
        const QString path = dir.filePath(QStringLiteral("device%1.db").arg(run));
        {
            Device device(path, store, kUser, token);
            // The difference in the store's recorded getSyncChunk calls before and after the sync
            // is the number of chunks the manager asked for.
            const size_t before = store.calls("getSyncChunk").size();
            full.push_back(device.sync());
            ourChunks = int(store.calls("getSyncChunk").size() - before);
            fetch.push_back(bareFetch(store, token, 0, false, &bareChunks));
            sqlite.push_back(runSqlite(schema, dir.filePath(QStringLiteral("ref.db")), script));

            // 10 changes made elsewhere.
            const int count = data->account(kUser).updateCount;
            std::vector<Book> changed;
            // Takes the first kChanges books in the account's map order. Only the uuid and the new
            // title are set on each.
            for (const auto& kv : data->account(kUser).books) {
                if (int(changed.size()) == kChanges)
                    break;
                Book b;
                b.__set_uuid(kv.first);
                b.__set_title(kv.second.title + " (edited there)");
                changed.push_back(b);
            }
            for (const Book& b : changed)
                data->updateBook(kUser, b);
            pulled.push_back(device.sync());
            int chunks = 0;
            barePulled.push_back(bareFetch(store, token, count, true, &chunks));

            // 10 changes made here.
            std::vector<Book> sent;
            // Edits the same books on the device. sent gets the same uuids and new titles, so the
            // bare push sends as many updates as the manager pushes. A book missing locally ends
            // the bench with 1.
            for (const Book& b : changed) {
                LmBookInfo* book = device.manager->loadBook(QString::fromStdString(b.uuid));
                if (!book)
                    return 1;
                book->setTitle(book->title() + QStringLiteral(" (edited here)"));
                book->confirmModified();
                Book s;
                s.__set_uuid(b.uuid);
                s.__set_title(book->title().toStdString());
                sent.push_back(s);
            }
            pushed.push_back(device.sync());
            barePushed.push_back(barePush(store, token, sent));
        }
        {
            Device device(dir.filePath(QStringLiteral("paused%1.db").arg(run)), store, kUser, token);
            pauses.push_back(guiPause(device, &edits));
        }
        {
            Device device(dir.filePath(QStringLiteral("beyond%1.db").arg(run)), beyondStore, kUser, beyondToken);
            const size_t before = beyondStore.calls("getSyncChunk").size();
            // This sync is expected to end with the error prefix given here, not to succeed.
            beyondPauses.push_back(guiPause(device, &beyondEdits, QStringLiteral("book notes too large to fetch:")));
            beyondAsks = int(beyondStore.calls("getSyncChunk").size() - before);
            // All eleven books must be stored locally, the oversized one included, or the bench
            // exits with 1.
            if (device.manager->userBookCount() != kChanges + 1)
                return 1;
        }
    }
    // A -1 sample from any failed sync, fetch or tool run ends the bench with 1 before any figure
    // is printed.
    for (const auto* v : { &full, &fetch, &sqlite, &pulled, &barePulled, &pushed, &barePushed, &pauses,
                           &beyondPauses }) {
        for (double x : *v) {
            if (x < 0)
                return 1;
        }
    }

    const double ours = lmBenchMedian(full), client = lmBenchMedian(fetch), tool = lmBenchMedian(sqlite);
    // For example, a client median of 200 ms and a tool median of 40 ms give a goal of 200 + 5 ×
    // 40 = 400 ms.
    const double goal = client + 5 * tool;
    std::printf("full first sync, %d books (%d-byte annotation sets) and %d shelves (median of %d runs):\n",
                kBooks, int(annotations.size()), kShelves, runs);
    std::printf("  book manager                                %8.1f ms (%d chunks)\n", ours * 1e3, ourChunks);
    std::printf("  bare BookStoreClient, same chunks           %8.1f ms (%d chunks)\n", client * 1e3, bareChunks);
    std::printf("  sqlite3 CLI, same rows in one transaction   %8.1f ms (process start included)\n", tool * 1e3);
    std::printf("  goal: client + 5 x sqlite3 = %.1f ms: %s\n", goal * 1e3, ours <= goal ? "met" : "MISSED");
    const double p = lmBenchMedian(pulled), s = lmBenchMedian(pushed);
    // Both incremental goals compare against 0.1 s, which is 100 ms.
    std::printf("incremental sync, %d changes pulled: book manager %.1f ms, bare client %.1f ms (goal < 100 ms: %s)\n",
                kChanges, p * 1e3, lmBenchMedian(barePulled) * 1e3, p < 0.1 ? "met" : "MISSED");
    std::printf("incremental sync, %d changes pushed: book manager %.1f ms, bare client %.1f ms (goal < 100 ms: %s)\n",
                kChanges, s * 1e3, lmBenchMedian(barePushed) * 1e3, s < 0.1 ? "met" : "MISSED");
    // Takes the worst run, not the median, since a single long pause fails the goal.
    const double worst = *std::max_element(pauses.begin(), pauses.end());
    QStringList each;
    for (double x : pauses)
        each.append(QString::number(x * 1e3, 'f', 1));
    // edits is reset by each guiPause, so the printed count is the last run's.
    std::printf("longest GUI-thread pause during a full sync, edit every 10 ms (%d edits), per run: %s ms; "
                "worst %.1f ms (goal < 16 ms: %s)\n",
                edits, qPrintable(each.join(QStringLiteral(", "))), worst * 1e3, worst < 0.016 ? "met" : "MISSED");
    const double beyondWorst = *std::max_element(beyondPauses.begin(), beyondPauses.end());
    each.clear();
    for (double x : beyondPauses)
        each.append(QString::number(x * 1e3, 'f', 1));
    // beyondAsks and beyondEdits likewise come from the last run.
    std::printf("longest GUI-thread pause during a first sync past notes beyond one reply (%d chunks asked, "
                "%d edits), per run: %s ms; worst %.1f ms (goal < 16 ms: %s)\n",
                beyondAsks, beyondEdits, qPrintable(each.join(QStringLiteral(", "))), beyondWorst * 1e3,
                beyondWorst < 0.016 ? "met" : "MISSED");
    beyondStore.stop();
    store.stop();
    return 0;
}
