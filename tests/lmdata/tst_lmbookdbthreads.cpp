// Two threads on one book database: the GUI thread writes books while the
// synchronisation thread loads and saves the account and walks the loaders
// on a connection of its own.
#include "lmbooktestutil.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <atomic>

using Account = LmBookManagerPrivate::Account;

namespace {

// Checks that the book manager's private object can run on a separate synchronisation thread and
// load and save the account and run the book, shelf and expunged loaders on its own connection
// while the GUI thread keeps editing books. The sync work is posted to that thread as one queued
// lambda, and its results come back through atomics. The GUI loop spins until the lambda sets
// syncDone and at least kRounds edits are made. After the thread quits, only the "bookdb"
// connection remains, and none remain once the library is destroyed.
const QString kUser = QStringLiteral("alice");
// Sets both the number of sync rounds and the minimum number of GUI edits; the load total and the
// saved update count checked below are derived from it.
const int kRounds = 60;

} // namespace

class TestLmBookDbThreads : public QObject
{
    Q_OBJECT
private slots:
    void guiWritesWhileSyncThreadReads();
};

void TestLmBookDbThreads::guiWritesWhileSyncThreadReads()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("threads.db"));
    LmMessageLog log;
    QThread syncThread;
    // The thread's event dispatcher exists once started() is emitted; an
    // atomic hand-off lets ThreadSanitizer see that (Qt's own locks are
    // invisible to it) before the first event is posted to the thread.
    std::atomic<bool> running(false);
    // The functor has no context object, so it runs in the thread that emits started(), which is
    // the new thread.
    QObject::connect(&syncThread, &QThread::started, [&running]() { running.store(true); });
    syncThread.start();
    while (!running.load())
        QThread::yieldCurrentThread();
    {
        // Given &syncThread, the library puts d on that thread, while the sync timer stays on the
        // GUI thread, as the next two checks confirm.
        LmTestLibrary library(path, kUser, &syncThread);
        LmBookManager& manager = library.manager;
        LmBookManagerPrivate* d = library.d;
        QCOMPARE(d->thread(), &syncThread);
        QCOMPARE(d->syncTimer.thread(), QThread::currentThread());
        manager.bookshelves()->append(lmNewShelf(QStringLiteral("s1"), kUser));
        QList<LmBookInfo*> books;
        for (int i = 0; i < 8; ++i)
            books.append(lmAddBook(&manager, lmNewBook(QStringLiteral("b%1").arg(i), QStringLiteral("s1"), kUser, i)));
        // Adds one shelfless book and expunges it at once, so each round loads 8 books, shelf s1
        // and one expunged entry: 8 + 1 + 1 = 10.
        QVERIFY(manager.expungeBook(lmAddBook(&manager, lmNewBook(QStringLiteral("x"), QString(), kUser, 9))));

        std::atomic<int> syncRounds(0);
        std::atomic<int> loaded(0);
        std::atomic<bool> syncDone(false);
        QStringList connectionsSeen;
        // Queued, so the lambda runs on d's thread; connectionsSeen is written there and read only
        // after syncDone is set.
        QMetaObject::invokeMethod(d, [&]() {
            connectionsSeen = QStringList{ d->database().connectionName() };
            for (int round = 0; round < kRounds; ++round) {
                Account account;
                d->loadAccount(kUser, &account, true);
                // Each round saves its own index, so after the last round the stored count is
                // kRounds - 1 = 59, which is checked after the thread stops.
                account.lastUpdateCount = round;
                account.lastSyncTime = QDateTime::currentDateTimeUtc();
                d->saveAccount(account);
                // The queries run under d->mutex, the same lock the GUI thread takes before it
                // lists connections.
                std::lock_guard<std::mutex> lock(d->mutex);
                QSqlQuery query = d->newQuery();
                query.prepare(QStringLiteral(
                    "SELECT uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, title, "
                    "description, format, publisher, published, authors, usn, dirty, active, created, updated, "
                    "data_sign FROM book WHERE creator=:creator"));
                query.bindValue(QStringLiteral(":creator"), kUser);
                if (query.exec())
                    loaded += d->loadBooksFromQuery(query).size(); // released here, on this thread
                // Each finish() releases the previous result set before the same query object is
                // executed again.
                query.finish();
                if (query.exec(QStringLiteral("SELECT uuid, name, creator, usn, dirty, flags, created, updated, data_sign FROM bookshelf")))
                    loaded += d->loadShelvesFromQuery(query).size();
                query.finish();
                if (query.exec(QStringLiteral("SELECT uuid, creator, data_sign FROM xbook")))
                    loaded += d->loadExpungedFromQuery(query).size();
                query.finish();
                ++syncRounds;
            }
            syncDone = true;
        }, Qt::QueuedConnection);

        int guiRounds = 0;
        // The 100000 cap ends the loop if the sync thread stalls; the syncDone check below then
        // fails.
        while (!syncDone || guiRounds < kRounds) {
            LmBookInfo* book = books.at(guiRounds % books.size());
            book->setTitle(QStringLiteral("Round %1").arg(guiRounds));
            book->setUpdated(QDateTime::currentDateTimeUtc());
            book->confirmModified();
            ++guiRounds;
            if (guiRounds > 100000)
                break;
        }
        QVERIFY(syncDone);
        QCOMPARE(syncRounds.load(), kRounds);
        // 60 rounds × 10 rows = 600.
        QCOMPARE(loaded.load(), kRounds * (8 + 1 + 1));
        QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
        QCOMPARE(connectionsSeen.size(), 1);
        // A name other than "bookdb" shows that the sync thread used a connection of its own.
        QVERIFY(connectionsSeen.first() != QLatin1String("bookdb"));

        // The thread's connection goes with the thread.
        syncThread.quit();
        QVERIFY(syncThread.wait(10000));
        {
            std::lock_guard<std::mutex> lock(d->mutex); // the thread removed its connection under it
            QCOMPARE(QSqlDatabase::connectionNames(), QStringList{ QStringLiteral("bookdb") });
        }
        Account account;
        // Read back on the GUI thread through the remaining main connection.
        QVERIFY(d->loadAccount(kUser, &account, false));
        QCOMPARE(account.lastUpdateCount, kRounds - 1);
        // Nothing the loaders made on the other thread was registered.
        QCOMPARE(manager.findBook(QStringLiteral("b0")), books.first());
    }
    // With the library destroyed, every connection has been removed.
    QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    QVERIFY(!log.contains(QStringLiteral("database is locked")));
}

LM_BOOK_TEST_MAIN(TestLmBookDbThreads)
#include "tst_lmbookdbthreads.moc"
