// The book database: opening, accounts, row signs, the row writers and
// loaders, the committed fixture, rows edited outside the program, and the
// timer armed by local changes. Runs in Asia/Tokyo.
#include "lmbooktestutil.h"

#include <lmcore/lmdocfactory.h>
#include <lmdata/lmfilemanager.h>

#include <QSqlError>
#include <QSqlQuery>

using Account = LmBookManagerPrivate::Account;

namespace {

// The user who owns the rows in most tests. LmTestLibrary gives this user an account row.
const QString kUser = QStringLiteral("alice");

// The three times have non-zero milliseconds: 678 ms here and 1 ms in kT3. A store that dropped
// them would fail the round-trip comparisons.
const QDateTime kT1(QDate(2026, 1, 2), QTime(3, 4, 5, 678), Qt::UTC);
// 23:30 UTC is 08:30 on 3 February in Asia/Tokyo (UTC+9), so a time stored as local would land on
// another day.
const QDateTime kT2(QDate(2026, 2, 3), QTime(23, 30, 0), Qt::UTC);
// 15:59:59.001 UTC is 00:59:59 on 1 July in Tokyo, which crosses both a day and a month.
const QDateTime kT3(QDate(2026, 6, 30), QTime(15, 59, 59, 1), Qt::UTC);

// fixture() copies this committed database into the temporary directory before opening it, so the
// committed file itself is never written.
QString fixturePath()
{
    return QStringLiteral(LM_BOOKDB_FIXTURE);
}

} // namespace

class TestLmBookDb : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    // Each test opens its own file in the shared temporary directory, which lives for the whole
    // run.
    QString dbPath(const char* name) const { return m_dir.filePath(QLatin1String(name)); }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void openingAndConnections();
    void unopenableFile();
    void accounts();
    void statementTexts_data();
    void statementTexts();
    void shelfRowWrites();
    void bookRowWrites();
    void failedWrites();
    void loadersAndIdentity();
    void recentShelfWithoutUser();
    void timerArming();
    void editedRows_data();
    void editedRows();
    void fixture();
    void writeFixture();
};

void TestLmBookDb::openingAndConnections()
{
    LmMessageLog log;
    {
        // With no factory, file manager or path, the manager still registers itself as the
        // instance. It logs nothing until a statement is tried.
        LmBookManager empty(nullptr, nullptr, QString(), QString(), nullptr);
        QCOMPARE(LmBookManager::instance(), &empty);
        QVERIFY(log.messages().isEmpty());
        QVERIFY(!LmBookManagerPrivate::get(&empty)->dbOpened);
        // Without storage nothing loads and every statement fails, logged.
        QVERIFY(!empty.loadBook(QStringLiteral("b1")));
        Account account;
        // Every statement fails without storage and logs its phrase. The 50 and 1000 limits below
        // are the values that still apply.
        QVERIFY(!LmBookManagerPrivate::get(&empty)->loadAccount(kUser, &account, false));
        QVERIFY(log.contains(QStringLiteral("query account table error:")));
        QCOMPARE(empty.maxBookshelfCount(), 50);
        QCOMPARE(empty.maxBookCount(), 1000);
    }
    // Destroying the manager clears the instance and removes its Qt SQL connection.
    QVERIFY(!LmBookManager::instance());
    QVERIFY(QSqlDatabase::connectionNames().isEmpty());

    // The registry and the file manager may go first.
    {
        // The manager does not own these two. The test requires both pointers to read null once
        // the objects are deleted under a live manager.
        LmDocFactory* factory = new LmDocFactory;
        LmFileManager* files = new LmFileManager(QString(), m_dir.path());
        LmBookManager manager(factory, files, QString(), QString(), nullptr);
        LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);
        QCOMPARE(d->factory, factory);
        QCOMPARE(d->fileManager, files);
        delete factory;
        delete files;
        QVERIFY(!d->factory);
        QVERIFY(!d->fileManager);
    }

    // The tables of a first manager, then a second manager on the same file
    // in the same process: no message at all.
    log.clear();
    // The first pass creates the tables and the second opens them again. Each pass has exactly one
    // connection, named "bookdb", and neither logs anything.
    const QString path = dbPath("open.db");
    for (int i = 0; i < 2; ++i) {
        LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
        QVERIFY(LmBookManagerPrivate::get(&manager)->dbOpened);
        QCOMPARE(QSqlDatabase::connectionNames(), QStringList{ QStringLiteral("bookdb") });
    }
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
    QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    // The five tables, as this query concatenates them: account plus a live and an expunged table
    // for both shelves and books.
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT group_concat(name, ' ') FROM sqlite_master WHERE type='table' ORDER BY name")),
             QStringLiteral("account bookshelf xbookshelf book xbook"));
}

void TestLmBookDb::unopenableFile()
{
    LmMessageLog log;
    // The parent directory does not exist, so opening fails once. Creating tables is never
    // attempted.
    LmTestLibrary library(m_dir.filePath(QStringLiteral("missing/dir/book.db")), kUser);
    LmBookManager& manager = library.manager;
    QCOMPARE(log.matching(QStringLiteral("open book db error:")).size(), 1);
    QVERIFY(!log.contains(QStringLiteral("create")));
    // The shelf list object still exists, and counts read 0 while every query logs its failure.
    QVERIFY(manager.bookshelves());
    QCOMPARE(manager.userBookshelfCount(), 0);
    QVERIFY(log.contains(QStringLiteral("query bookshelf table error:")));
    QVERIFY(log.contains(QStringLiteral("update account table error:")));
    QCOMPARE(manager.userBookCount(), 0);
    QVERIFY(log.contains(QStringLiteral("query book table error:")));
    log.clear();
    manager.bookshelves()->append(lmNewShelf(QStringLiteral("s1"), kUser));
    QVERIFY(log.contains(QStringLiteral("query bookshelf table error:")));
    // A later local change logs its failed query. The timer is left either idle or armed for at
    // most 1000 ms.
    QVERIFY(!library.d->syncTimer.isActive() || library.d->syncTimer.remainingTime() <= 1000);
}

void TestLmBookDb::accounts()
{
    LmMessageLog log;
    const QString path = dbPath("accounts.db");
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);

    Account account;
    // With create false, a missing account loads nothing and inserts no row.
    QVERIFY(!d->loadAccount(kUser, &account, false));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT COUNT(*) FROM account")), QStringLiteral("0"));
    // With create true, the row is inserted but the call still returns false. The new row has
    // count 0 and created = updated = last_sync_time, which the query reports as 1.
    QVERIFY(!d->loadAccount(kUser, &account, true));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT last_update_count, created = updated AND updated = last_sync_time FROM account")),
             QStringLiteral("0|1"));
    Account loaded;
    QVERIFY(d->loadAccount(kUser, &loaded, false));
    QCOMPARE(loaded.username, kUser);
    QCOMPARE(loaded.lastUpdateCount, 0);
    QVERIFY(qAbs(loaded.created.secsTo(QDateTime::currentDateTimeUtc())) < 60);
    QCOMPARE(loaded.created, loaded.lastSyncTime);

    // A round trip keeps every time as the same moment.
    Account saved{ kUser, 42, kT1, kT2, kT3 };
    // Fields in order: username, last update count, created, updated, last sync time, matching the
    // checks below.
    QVERIFY(d->saveAccount(saved));
    QVERIFY(d->loadAccount(kUser, &loaded, false));
    QCOMPARE(loaded.lastUpdateCount, 42);
    QCOMPARE(loaded.created, kT1);
    QCOMPARE(loaded.updated, kT2);
    QCOMPARE(loaded.lastSyncTime, kT3);
    QVERIFY(log.messages().isEmpty());

    // Edited outside the program: abnormal, kept, replaced only with create.
    lmSqlite(path, QStringLiteral("UPDATE account SET last_update_count=43"));
    // A column changed outside the program no longer matches the row's sign. It is reported once
    // as "account abnormal:" naming the user, and the row keeps the edited 43.
    QVERIFY(!d->loadAccount(kUser, &loaded, false));
    QCOMPARE(log.matching(QStringLiteral("account abnormal:")).size(), 1);
    QVERIFY(log.contains(kUser));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT last_update_count FROM account")), QStringLiteral("43"));
    // Only a create call replaces the abnormal row; it again returns false, and the next load
    // finds count 0.
    QVERIFY(!d->loadAccount(kUser, &loaded, true));
    QVERIFY(d->loadAccount(kUser, &loaded, false));
    QCOMPARE(loaded.lastUpdateCount, 0);
}

void TestLmBookDb::statementTexts_data()
{
    // fields is a bit mask of columns. A statement names only the masked ones, always adds dirty
    // and data_sign, and keys on uuid; an insert also lists uuid.
    QTest::addColumn<bool>("book");
    QTest::addColumn<int>("fields");
    QTest::addColumn<bool>("insert");
    QTest::addColumn<QString>("statement");
    // For shelves, bit 0x1 is the name column.
    QTest::newRow("new shelf, name") << false << 0x1 << true
        << "INSERT INTO bookshelf (uuid,name,dirty,data_sign) VALUES(:uuid,:name,:dirty,:data_sign);";
    // Bit 0x20 is the updated column.
    QTest::newRow("shelf, updated") << false << 0x20 << false
        << "UPDATE bookshelf SET updated=:updated,dirty=:dirty,data_sign=:data_sign WHERE uuid=:uuid;";
    QTest::newRow("shelf, every field") << false << 0xffff << false
        << "UPDATE bookshelf SET name=:name,creator=:creator,usn=:usn,flags=:flags,created=:created,"
           "updated=:updated,dirty=:dirty,data_sign=:data_sign WHERE uuid=:uuid;";
    // In the book mask, 0x68b7 sets bits 0, 1, 2, 4, 5, 7, 11, 13 and 14. These give
    // bookshelf_uuid, creator, document_hashid, annotation, title, format, active, created and
    // updated, so bit 11 is active.
    QTest::newRow("new book, annotations") << true << 0x68b7 << true
        << "INSERT INTO book (uuid,bookshelf_uuid,creator,document_hashid,annotation,title,format,active,"
           "created,updated,dirty,data_sign) VALUES(:uuid,:bookshelf_uuid,:creator,:document_hashid,"
           ":annotation,:title,:format,:active,:created,:updated,:dirty,:data_sign);";
    // 0x1800 is bits 11 and 12, active and usn. The statement still writes usn first, following
    // column order rather than bit order.
    QTest::newRow("book, usn before active") << true << 0x1800 << false
        << "UPDATE book SET usn=:usn,active=:active,dirty=:dirty,data_sign=:data_sign WHERE uuid=:uuid;";
    // Every bit from 0x1 to 0x8000 gives all sixteen columns. By this order, bit 9 is published,
    // bit 10 authors and bit 15 deleted.
    QTest::newRow("book, every field") << true << 0xffff << false
        << "UPDATE book SET bookshelf_uuid=:bookshelf_uuid,creator=:creator,document_hashid=:document_hashid,"
           "cover_hashid=:cover_hashid,annotation=:annotation,title=:title,description=:description,"
           "format=:format,publisher=:publisher,published=:published,authors=:authors,usn=:usn,"
           "active=:active,created=:created,updated=:updated,deleted=:deleted,dirty=:dirty,"
           "data_sign=:data_sign WHERE uuid=:uuid;";
}

void TestLmBookDb::statementTexts()
{
    QFETCH(bool, book);
    QFETCH(int, fields);
    QFETCH(bool, insert);
    QFETCH(QString, statement);
    QCOMPARE(book ? LmBookManagerPrivate::bookStatement(fields, insert)
                  : LmBookManagerPrivate::bookshelfStatement(fields, insert),
             statement);
}

void TestLmBookDb::shelfRowWrites()
{
    LmMessageLog log;
    const QString path = dbPath("shelves.db");
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);

    // First write with 0x1: the times are left to DATETIME('now') (UTC).
    LmBookshelf* shelf = lmNewShelf(QStringLiteral("s1"), QString());
    shelf->ref.ref();
    // An empty creator is stored as NULL and usn starts at 0. dirty holds the mask written, 1.
    QVERIFY(d->writeBookshelfToDB(shelf, 0x1, false));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT name, creator IS NULL, usn, dirty FROM bookshelf")),
             QStringLiteral("Shelf s1|1|0|1"));
    const QDateTime before = QDateTime::currentDateTimeUtc();
    shelf->setUpdated(kT2);
    QVERIFY(d->writeBookshelfToDB(shelf, 0x20, false));
    // A local write ORs its mask into dirty: 0x1 | 0x20 = 0x21, stored as 33.
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT dirty FROM bookshelf")), QStringLiteral("33"));

    // The loader runs on a query from newQuery and is called with d->mutex held. The lock is
    // released only after finish().
    std::unique_lock<std::mutex> lock(d->mutex);
    QSqlQuery query = d->newQuery();
    QVERIFY(query.exec(QStringLiteral("SELECT uuid, name, creator, usn, dirty, flags, created, updated, data_sign FROM bookshelf")));
    LmBookManagerPrivate::ShelfList shelves = d->loadShelvesFromQuery(query);
    query.finish();
    lock.unlock();
    QCOMPARE(shelves.size(), 1);
    QVERIFY(shelves[0]->creator().isNull());
    QCOMPARE(shelves[0]->dirty(), 0x21);
    // created was left to the database clock, so it must read back within a minute of the UTC time
    // taken before.
    QVERIFY(qAbs(shelves[0]->created().secsTo(before)) < 60);
    QCOMPARE(shelves[0]->updated(), kT2);

    // From the service: clean whatever the stored mask was.
    QVERIFY(d->writeBookshelfToDB(shelf, 0x4, true));
    // A write marked as coming from the service stores dirty 0, whatever mask was stored before.
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT dirty FROM bookshelf")), QStringLiteral("0"));
    shelf->release();
    QVERIFY(log.messages().isEmpty());
}

void TestLmBookDb::bookRowWrites()
{
    LmMessageLog log;
    const QString path = dbPath("books.db");
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);

    LmBookInfo* book = lmNewBook(QStringLiteral("b1"), QString(), QString());
    book->setPublished(kT3);
    book->ref.ref();
    // The first write inserts using the insert mask 0x68b7, i.e. 26807, whatever mask is passed.
    // Published and authors are outside that mask and stay NULL.
    QVERIFY(d->writeBookToDB(book, 0x10, false));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT dirty, published IS NULL, authors IS NULL, creator IS NULL FROM book")),
             QStringLiteral("26807|1|1|1"));
    QVERIFY(d->writeBookToDB(book, 0x600, false));
    // 0x600 adds bits 9 and 10, published and authors, so dirty becomes 0x68b7 | 0x600 = 0x6eb7.
    // Authors are stored joined with a newline.
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT dirty, hex(authors) FROM book")),
             QStringLiteral("28343|416E6E0A426F")); // 0x6eb7, "Ann\nBo"
    LmBookInfo* loaded = d->loadBook(QStringLiteral("b1"));
    QVERIFY(loaded);
    QCOMPARE(loaded->published(), kT3);
    QCOMPARE(loaded->created(), book->created());
    QCOMPARE(loaded->authors(), book->authors());
    QVERIFY(loaded->creator().isNull());
    QCOMPARE(loaded->dirty(), 0x6eb7);
    // As with shelves, a write from the service leaves dirty at 0.
    QVERIFY(d->writeBookToDB(book, 0x20, true));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT dirty FROM book")), QStringLiteral("0"));
    book->release();
    QVERIFY(log.messages().isEmpty());
}

// A write that fails logs its phrase and returns false; the timer stays as
// it was and the live object keeps its new values.
void TestLmBookDb::failedWrites()
{
    // A failing write must not arm the timer; stopping it first shows whether anything started it.
    LmMessageLog log;
    const QString path = dbPath("failed.db");
    LmTestLibrary library(path, kUser);
    LmBookManager& manager = library.manager;
    LmBookManagerPrivate* d = library.d;
    d->syncTimer.stop();

    // "nobody" has no account row: the creator's foreign key fails.
    LmBookInfo* book = lmAddBook(&manager, lmNewBook(QStringLiteral("b1"), QString(), kUser));
    // The creator has an account row here, so the first write succeeds and logs nothing.
    QVERIFY(log.messages().isEmpty());
    d->syncTimer.stop();
    // "nobody" has no account row, so the update fails its foreign key. The row keeps kUser while
    // the object keeps the new creator.
    book->setCreator(QStringLiteral("nobody"));
    book->confirmModified();
    QVERIFY(log.contains(QStringLiteral("writeBookToDB:")));
    QVERIFY(!d->syncTimer.isActive());
    // Mask 0x2 is the creator column alone, and the direct write fails the same way.
    QVERIFY(!d->writeBookToDB(book, 0x2, false));
    QCOMPARE(book->creator(), QStringLiteral("nobody"));
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT creator FROM book")), kUser);

    log.clear();
    LmBookshelf* shelf = lmNewShelf(QStringLiteral("s1"), QStringLiteral("nobody"));
    manager.bookshelves()->append(shelf);
    QVERIFY(log.contains(QStringLiteral("update bookshelf table error:")));
    QVERIFY(!d->syncTimer.isActive());
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT COUNT(*) FROM bookshelf")), QStringLiteral("0"));
    // The later shelf write must not find the database still locked after the earlier failure.
    QVERIFY(!log.contains(QStringLiteral("database is locked")));
}

void TestLmBookDb::loadersAndIdentity()
{
    LmMessageLog log;
    const QString path = dbPath("identity.db");
    LmTestLibrary library(path, kUser);
    LmBookManager& manager = library.manager;
    LmBookshelf* shelf = lmNewShelf(QStringLiteral("s1"), kUser);
    manager.bookshelves()->append(shelf);
    for (int i = 0; i < 3; ++i) {
        // i != 1 makes b1 the only inactive book. Updated times fall on 1, 2 and 3 May.
        lmAddBook(&manager, lmNewBook(QStringLiteral("b%1").arg(i), QStringLiteral("s1"), kUser, 0,
                                      i != 1, QDateTime(QDate(2026, 5, 1 + i), QTime(8, 0), Qt::UTC)));
    }
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT COUNT(*) FROM book")), QStringLiteral("3"));
    // Dropping unreferenced objects forces the lookups below to rebuild books from their rows.
    // findBook then returns null because it only searches loaded objects.
    manager.freeAllUnreferencedObjects();
    QVERIFY(!manager.findBook(QStringLiteral("b0")));

    // Two fills of the shelf give the same objects; the recent shelf too.
    emit shelf->loadBooks();
    const QList<LmBookInfo*> first = shelf->books();
    // The shelf lists active books only, so b0 and b2 appear, with b0 first.
    QCOMPARE(first.size(), 2); // the inactive book is not listed
    QCOMPARE(first[0]->uuid(), QStringLiteral("b0"));
    emit shelf->loadBooks();
    // A second fill yields the same pointers, because one object is kept per uuid.
    QCOMPARE(shelf->books(), first);
    LmBookshelf* recent = manager.recentReadBooks();
    QVERIFY(recent->books().contains(first[0]));
    QVERIFY(recent->books().contains(first[1]));
    QCOMPARE(manager.findBook(QStringLiteral("b2")), first[1]);
    QCOMPARE(manager.loadBook(QStringLiteral("b2")), first[1]);
    QCOMPARE(manager.findBooksByDocumentHashid(first[1]->documentHashid()), QList<LmBookInfo*>{ first[1] });

    // A book's document change refiles it.
    const QString oldHashid = first[1]->documentHashid();
    // The new 40-character hashid moves the book in the manager's hashid index, and the old hashid
    // now finds nothing.
    first[1]->setDocumentHashid(QStringLiteral("ab").repeated(20));
    QCOMPARE(manager.findBooksByDocumentHashid(QStringLiteral("ab").repeated(20)), QList<LmBookInfo*>{ first[1] });
    QVERIFY(manager.findBooksByDocumentHashid(oldHashid).isEmpty());

    // A row but not loaded: findBook null, loadBook loads it.
    QVERIFY(!manager.findBook(QStringLiteral("b1")));
    // The inactive b1 was never listed, so only loadBook reading its row brings it into memory.
    LmBookInfo* inactive = manager.loadBook(QStringLiteral("b1"));
    QVERIFY(inactive && !inactive->active());
    QCOMPARE(manager.findBook(QStringLiteral("b1")), inactive);

    // An unknown uuid gives null and logs "book does not exists:".
    QVERIFY(!manager.loadBook(QStringLiteral("nothing")));
    QVERIFY(log.contains(QStringLiteral("book does not exists:")));
}

void TestLmBookDb::recentShelfWithoutUser()
{
    const QString path = dbPath("recent.db");
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);
    Account account;
    // Creates kUser's account row, which the "owned" book's creator needs.
    d->loadAccount(kUser, &account, true);
    const QDateTime base(QDate(2026, 7, 1), QTime(0, 0), Qt::UTC);
    QList<LmBookInfo*> books;
    for (int i = 0; i < 22; ++i) {
        LmBookInfo* book = lmNewBook(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')), QString(), QString());
        // Because 7 and 22 share no factor, (i * 7) % 22 gives each hour 0 to 21 exactly once, in
        // shuffled order: i = 0, 1, 2, 3 give 0, 7, 14, 21.
        book->setUpdated(base.addSecs(3600 * ((i * 7) % 22)));
        books.append(lmAddBook(&manager, book));
    }
    // Both books are a year newer than the rest, so they would head the list if they were not
    // filtered out: one is inactive, the other has a creator.
    for (LmBookInfo* book : { lmNewBook(QStringLiteral("inactive"), QString(), QString(), 0, false),
                              lmNewBook(QStringLiteral("owned"), QString(), kUser) }) {
        book->setUpdated(base.addYears(1));
        lmAddBook(&manager, book);
    }
    QCOMPARE(lmSqlite(path, QStringLiteral("SELECT COUNT(*) FROM book")), QStringLiteral("24"));

    const QList<LmBookInfo*> recent = manager.recentReadBooks()->books();
    // The recent shelf holds at most 20 of the 22 eligible books, sorted newest first. It starts
    // at hour 21, the book r03.
    QCOMPARE(recent.size(), 20);
    for (int i = 0; i < recent.size(); ++i) {
        QVERIFY(recent[i]->creator().isNull() && recent[i]->active());
        if (i > 0)
            QVERIFY(recent[i - 1]->updated() > recent[i]->updated());
    }
    QCOMPARE(recent.first()->updated(), base.addSecs(3600 * 21));
}

void TestLmBookDb::timerArming()
{
    LmTestLibrary library(dbPath("timer.db"), kUser);
    LmBookManager& manager = library.manager;
    LmBookManagerPrivate* d = library.d;
    // Building the library leaves the timer armed for at most one second.
    QVERIFY(d->syncTimer.isActive() && d->syncTimer.remainingTime() <= 1000);
    LmBookInfo* book = lmAddBook(&manager, lmNewBook(QStringLiteral("b1"), QString(), kUser));

    // A change of 0x10 (annotation) alone arms 10 s. Masks that include 0x20 (title) or 0x4000
    // (updated) arm 1 s.
    struct { int fields; int armed; } cases[] = { { 0x10, 10000 }, { 0x30, 1000 }, { 0x4000, 1000 } };
    for (const auto& c : cases) {
        d->syncTimer.stop();
        book->setModified(c.fields);
        book->confirmModified();
        QVERIFY(d->syncTimer.isActive());
        // A 500 ms window allows for time spent since the change.
        QVERIFY(d->syncTimer.remainingTime() > c.armed - 500 && d->syncTimer.remainingTime() <= c.armed);
        // With 600 ms left, no change restarts it.
        d->syncTimer.start(600);
        // With 600 ms left, a change never pushes the sync later.
        book->setModified(c.fields);
        book->confirmModified();
        QVERIFY(d->syncTimer.remainingTime() <= 600);
    }
    // 1000 after 10000 shortens it.
    d->syncTimer.start(10000);
    // The reverse also holds: a 1000 ms change shortens a 10 s wait.
    book->setModified(0x20);
    book->confirmModified();
    QVERIFY(d->syncTimer.remainingTime() <= 1000);

    // While changes from the service are applied nothing is written.
    d->syncTimer.stop();
    // While updating is non-zero, changes are neither written nor timed. The row keeps the title
    // lmNewBook gave it.
    ++d->updating;
    book->setTitle(QStringLiteral("Not written"));
    book->confirmModified();
    --d->updating;
    QVERIFY(!d->syncTimer.isActive());
    QCOMPARE(lmSqlite(dbPath("timer.db"), QStringLiteral("SELECT title FROM book")), QStringLiteral("Title b1"));
}

// Rows edited with the sqlite3 tool on the same file: treated as absent,
// each with its warning, and never deleted.
void TestLmBookDb::editedRows_data()
{
    // Each row gives an edit to apply with the sqlite3 tool, the warning prefix expected (empty
    // means none), and the uuid and table whose row must be hidden yet kept.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("table");
    QTest::newRow("shelf sign") << "UPDATE bookshelf SET data_sign='AAAAAAAAAAAAAAAAAAAAAA==' WHERE uuid='s2'"
                                << "bookshelf abnormal:" << "s2" << "bookshelf";
    // The creator moves to bob and back, ending with the original value, so the sign still
    // matches. Bob needs an account row for the foreign key.
    QTest::newRow("shelf moved to another user")
        << "INSERT INTO account (username) VALUES ('bob'); UPDATE bookshelf SET creator='bob' WHERE uuid='s2';"
           "UPDATE bookshelf SET creator='alice' WHERE uuid='s2'"
        << "" << "s2" << "bookshelf";
    // Only the hashid changes under an unchanged sign.
    QTest::newRow("book hashid") << "UPDATE book SET document_hashid='0000000000000000000000000000000000000000' WHERE uuid='b2'"
                                 << "book abnormal:" << "b2" << "book";
    // An empty string is not the NULL creator of a local book, so the sign check fails.
    QTest::newRow("book creator empty") << "UPDATE book SET creator='' WHERE uuid='local'"
                                        << "book abnormal:" << "local" << "book";
    QTest::newRow("book creator other") << "INSERT INTO account (username) VALUES ('bob'); UPDATE book SET creator='bob' WHERE uuid='b2'"
                                        << "book abnormal:" << "b2" << "book";
    QTest::newRow("xbook creator") << "INSERT INTO account (username) VALUES ('bob'); UPDATE xbook SET creator='bob'"
                                   << "expunged abnormal:" << "x1" << "xbook";
    QTest::newRow("xbookshelf sign") << "UPDATE xbookshelf SET data_sign=NULL"
                                     << "expunged abnormal:" << "xs" << "xbookshelf";
}

void TestLmBookDb::editedRows()
{
    QFETCH(QString, edit);
    QFETCH(QString, warning);
    QFETCH(QString, uuid);
    QFETCH(QString, table);

    // One file per data row. Any leftover from an earlier run is removed first.
    const QString path = dbPath(QTest::currentDataTag());
    QFile::remove(path);
    {
        LmTestLibrary library(path, kUser);
        LmBookManager& manager = library.manager;
        manager.bookshelves()->append(lmNewShelf(QStringLiteral("s1"), kUser));
        manager.bookshelves()->append(lmNewShelf(QStringLiteral("s2"), kUser, 0, kT2));
        manager.bookshelves()->append(lmNewShelf(QStringLiteral("xs"), kUser, 3, kT3));
        lmAddBook(&manager, lmNewBook(QStringLiteral("b1"), QStringLiteral("s1"), kUser));
        lmAddBook(&manager, lmNewBook(QStringLiteral("b2"), QStringLiteral("s1"), kUser));
        lmAddBook(&manager, lmNewBook(QStringLiteral("local"), QString(), QString()));
        // x1 (usn 9) and the shelf xs (usn 3) are expunged, which leaves rows in xbook and
        // xbookshelf for the expunged cases.
        QVERIFY(manager.expungeBook(lmAddBook(&manager, lmNewBook(QStringLiteral("x1"), QStringLiteral("s1"), kUser, 9))));
        QVERIFY(manager.expungeBookshelf(manager.findBookshelf(QStringLiteral("xs"))));
    }
    const QString countSql = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE uuid='%2'").arg(table, uuid);
    // The row is confirmed present before the edit, so its absence later comes from refusal, not
    // from a missed write.
    QCOMPARE(lmSqlite(path, countSql), QStringLiteral("1"));
    lmSqlite(path, edit);

    LmMessageLog log;
    LmTestLibrary library(path, kUser);
    LmBookManager& manager = library.manager;
    LmBookManagerPrivate* d = library.d;
    QStringList shelves;
    for (LmBookshelf* shelf : manager.bookshelves()->shelves())
        shelves.append(shelf->uuid());
    LmBookshelf* s1 = manager.findBookshelf(QStringLiteral("s1"));
    QVERIFY(s1);
    s1->ensureBooksLoaded();
    QStringList books;
    for (LmBookInfo* book : s1->books())
        books.append(book->uuid());
    for (LmBookInfo* book : manager.recentReadBooks()->books())
        books.append(book->uuid());
    QStringList expunged;
    for (const char* x : { "xbook", "xbookshelf" }) {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery query = d->newQuery();
        QVERIFY(query.exec(QStringLiteral("SELECT uuid, creator, data_sign FROM %1").arg(QLatin1String(x))));
        expunged += d->loadExpungedFromQuery(query);
        query.finish();
    }
    // Picks the list matching the edited table: loaded shelves, books from s1 and the recent
    // shelf, or expunged uuids.
    const QStringList all = table == QLatin1String("bookshelf") ? shelves
                          : table == QLatin1String("book")      ? books
                                                                : expunged;

    if (warning.isEmpty()) {
        // Moved away and back: the sign still holds.
        QVERIFY(all.contains(uuid));
        QVERIFY(log.messages().isEmpty());
    } else {
        QVERIFY2(!all.contains(uuid), qPrintable(all.join(' ')));
        if (table == QLatin1String("book")) {
            // Asked twice, loadBook must refuse both times. The first refusal neither removes the
            // row nor caches anything that changes the answer.
            QVERIFY(!manager.loadBook(uuid));
            QVERIFY(!manager.loadBook(uuid));
        }
        // Some warning with the expected prefix names the uuid, and no other message appears.
        QVERIFY(!log.matching(warning).filter(uuid).isEmpty());
        // Nothing else went wrong.
        QCOMPARE(log.matching(warning), log.messages());
    }
    // Whatever was refused, its row is still there.
    QCOMPARE(lmSqlite(path, countSql), QStringLiteral("1"));
}

// The committed database that an earlier build wrote: every row verifies
// and every time reads back as the moment written.
void TestLmBookDb::fixture()
{
    // The copy is given owner read and write, so the manager can write to it even if the committed
    // file is read-only.
    const QString path = dbPath("fixture.db");
    QVERIFY(QFile::copy(fixturePath(), path));
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    LmMessageLog log;
    LmBookManager manager(nullptr, nullptr, path, QString(), nullptr);
    LmBookManagerPrivate* d = LmBookManagerPrivate::get(&manager);
    Account account;
    // The values here are those that writeFixture saves through saveAccount.
    QVERIFY(d->loadAccount(QStringLiteral("fixture"), &account, false));
    QCOMPARE(account.lastUpdateCount, 7);
    QCOMPARE(account.created, kT1);
    QCOMPARE(account.updated, kT2);
    QCOMPARE(account.lastSyncTime, kT3);

    // With the fixture user current, the user-scoped counts and the shelf list are filled from
    // that user's rows.
    LmUserInfo* user = lmMakeTestUser(QStringLiteral("fixture"), QString());
    manager.setCurrentUser(user);
    QCOMPARE(manager.userBookshelfCount(), 1);
    LmBookshelf* shelf = manager.findBookshelf(QStringLiteral("fx-shelf"));
    QVERIFY(shelf);
    QCOMPARE(shelf->name(), QStringLiteral("Fixture shelf"));
    QCOMPARE(shelf->updateSequenceNum(), 3);
    QCOMPARE(shelf->created(), kT1);
    QCOMPARE(shelf->updated(), kT2);
    shelf->ensureBooksLoaded();
    QCOMPARE(shelf->books().size(), 1);
    LmBookInfo* book = shelf->books().first();
    QCOMPARE(book->uuid(), QStringLiteral("fx-book"));
    QCOMPARE(book->title(), QStringLiteral("Fixture book \u00e9"));
    QCOMPARE(book->authors(), (QStringList{ QStringLiteral("One"), QStringLiteral("Two") }));
    QCOMPARE(book->published(), kT3);
    QCOMPARE(book->created(), kT1);
    QCOMPARE(book->updated(), kT2);
    QCOMPARE(book->updateSequenceNum(), 4);

    LmBookInfo* local = manager.loadBook(QStringLiteral("fx-local"));
    QVERIFY(local);
    QVERIFY(local->creator().isNull());
    // Only fx-book counts: fx-local has no creator, and fx-xbook is expunged.
    QCOMPARE(manager.userBookCount(), 1);

    QStringList expunged;
    for (const char* x : { "xbook", "xbookshelf" }) {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery query = d->newQuery();
        QVERIFY(query.exec(QStringLiteral("SELECT uuid, creator, data_sign FROM %1").arg(QLatin1String(x))));
        expunged += d->loadExpungedFromQuery(query);
        query.finish();
    }
    // The book table is read before the shelf table, which gives this order.
    QCOMPARE(expunged, (QStringList{ QStringLiteral("fx-xbook"), QStringLiteral("fx-xshelf") }));
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
    // The user is detached from the manager before the test's reference is released.
    manager.setCurrentUser(nullptr);
    user->release();
}

// Writes the fixture (LM_WRITE_BOOKDB_FIXTURE=path); skipped otherwise.
void TestLmBookDb::writeFixture()
{
    // Without the variable set, the test skips and the committed fixture is not rewritten.
    const QString path = qEnvironmentVariable("LM_WRITE_BOOKDB_FIXTURE");
    if (path.isEmpty())
        QSKIP("LM_WRITE_BOOKDB_FIXTURE not set");
    QFile::remove(path);
    LmTestLibrary library(path, QStringLiteral("fixture"));
    LmBookManager& manager = library.manager;
    LmBookManagerPrivate* d = library.d;
    LmBookshelf* shelf = new LmBookshelf(QStringLiteral("fx-shelf"), QStringLiteral("Fixture shelf"),
                                         QStringLiteral("fixture"), 3, 1, kT1, kT2, 0, true);
    manager.bookshelves()->append(shelf);
    LmBookInfo* book = new LmBookInfo(QStringLiteral("fx-book"), QStringLiteral("fx-shelf"), QStringLiteral("fixture"),
                                      QStringLiteral("1234567890abcdef1234567890abcdef12345678"), QString(), QByteArray(),
                                      QStringLiteral("Fixture book \u00e9"), QStringLiteral("About"), QStringLiteral("epub"),
                                      QStringLiteral("Press"), kT3, { QStringLiteral("One"), QStringLiteral("Two") }, 4, true,
                                      kT1, kT2, QDateTime(), 0);
    lmAddBook(&manager, book);
    lmAddBook(&manager, new LmBookInfo(QStringLiteral("fx-local"), QString(), QString(),
                                       QStringLiteral("abcdef1234567890abcdef1234567890abcdef12"), QString(), QByteArray(),
                                       QStringLiteral("Local"), QString(), QStringLiteral("pdf"), QString(), QDateTime(),
                                       {}, 0, true, kT1, kT1, QDateTime(), 0));
    // fx-xshelf is created with usn 2 and then expunged below, along with fx-xbook (usn 9). Both
    // end up in the expunged tables that fixture() reads.
    manager.bookshelves()->append(lmNewShelf(QStringLiteral("fx-xshelf"), QStringLiteral("fixture"), 2));
    QVERIFY(manager.expungeBook(lmAddBook(&manager, lmNewBook(QStringLiteral("fx-xbook"), QString(), QStringLiteral("fixture"), 9))));
    QVERIFY(manager.expungeBookshelf(manager.findBookshelf(QStringLiteral("fx-xshelf"))));
    // The account row is saved after every other row, with the count and times that fixture()
    // checks.
    QVERIFY(d->saveAccount(Account{ QStringLiteral("fixture"), 7, kT1, kT2, kT3 }));
}

LM_BOOK_TEST_MAIN(TestLmBookDb)
#include "tst_lmbookdb.moc"
