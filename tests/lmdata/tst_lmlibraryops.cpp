// Library operations: removing books and shelves, the user's book count,
// the recent shelf, and switching users (offline included).
#include "lmbooktestutil.h"

#include <QPointer>
#include <QSignalSpy>

using Account = LmBookManagerPrivate::Account;

namespace {

// The signed-in user of every fixture library (kUser) and a second account whose data shares the
// same database (kOther).
const QString kUser = QStringLiteral("alice");
const QString kOther = QStringLiteral("bob");

} // namespace

// Each test builds its own library through setUpLibrary and cleanup() deletes it, so no state
// passes between tests or data rows. The pointer members all point into that one LmTestLibrary and
// are only valid between setUpLibrary and tearDownLibrary.
class TestLmLibraryOps : public QObject
{
    Q_OBJECT
private:
    // One temporary directory for the whole run; each test and data row gets its own database file
    // inside it.
    QTemporaryDir m_dir;
    QString m_path;
    // Owned here and deleted in tearDownLibrary; m_manager, d and m_user point into it and are
    // cleared with it.
    LmTestLibrary* m_library = nullptr;
    LmBookManager* m_manager = nullptr;
    LmBookManagerPrivate* d = nullptr;
    LmUserInfo* m_user = nullptr;

    // A fresh database with alice signed in, her shelf s1 (usn 4) of three
    // books (usn 5, 0, 7), an inactive book on s1 (usn 3) and bob's book.
    void setUpLibrary()
    {
        // The file name joins the test function and its data tag with spaces removed, so rows
        // never share a database. For example, expungeBook with row "known to the service" gives
        // expungeBookknowntotheservice.db.
        m_path = m_dir.filePath(QStringLiteral("%1.db").arg(QString::fromLatin1(QTest::currentTestFunction())
                                                             + QString::fromLatin1(QTest::currentDataTag()).remove(' ')));
        // Deletes any file left by an earlier run so the library opens an empty database.
        QFile::remove(m_path);
        // Bookstore address as host:port; switchingUsers later reads it back as host books.example
        // and port 8802.
        m_library = new LmTestLibrary(m_path, kUser, nullptr, QStringLiteral("books.example:8802"));
        m_manager = &m_library->manager;
        m_user = m_library->user;
        d = m_library->d;
        Account account;
        // Loads an account for bob as well, so the database holds data of two users and the
        // filters by creator can be checked.
        d->loadAccount(kOther, &account, true);
        // s1 has usn 4, so the service already knows it; s2 has usn 0. With s2 present, removing
        // s1 leaves alice one shelf, as expungeBookshelf expects.
        LmBookshelf* shelf = lmNewShelf(QStringLiteral("s1"), kUser, 4);
        m_manager->bookshelves()->append(shelf);
        m_manager->bookshelves()->append(lmNewShelf(QStringLiteral("s2"), kUser, 0));
        // b1 gets usn 0, so expungeBook's "never answered" row has a book the service never
        // confirmed.
        const int usns[] = { 5, 0, 7 };
        for (int i = 0; i < 3; ++i)
            shelf->append(lmAddBook(m_manager, lmNewBook(QStringLiteral("b%1").arg(i), QStringLiteral("s1"), kUser, usns[i])));
        // The final false makes this book inactive. It is not appended to s1's list and is not
        // listed on the recent shelf, yet it still counts toward alice's books (4 in
        // userBookCount).
        lmAddBook(m_manager, lmNewBook(QStringLiteral("inactive"), QStringLiteral("s1"), kUser, 3, false));
        // bob's book has no shelf; it lets the tests check refusal of another user's book and
        // filtering by user.
        lmAddBook(m_manager, lmNewBook(QStringLiteral("bobs"), QString(), kOther, 2));
        // Stopped so that a later isActive() check can only be true if the operation under test
        // started the timer.
        d->syncTimer.stop();
    }

    // Nulling the pointers makes a second call harmless. This matters because expungeBookshelf
    // tears down itself and cleanup() then calls this again.
    void tearDownLibrary()
    {
        delete m_library;
        m_library = nullptr;
        m_manager = nullptr;
        m_user = nullptr;
        d = nullptr;
    }

    // Runs a statement straight on the database file, bypassing the manager. The comparisons read
    // the result as text, with columns joined by '|'.
    QString sql(const QString& statement) const { return lmSqlite(m_path, statement); }

    // The cached count, when known, is the table's.
    void checkCount()
    {
        // -1 means the count has not been computed yet, so there is nothing to compare.
        if (d->cachedUserBookCount != -1)
            QCOMPARE(QString::number(d->cachedUserBookCount),
                     sql(QStringLiteral("SELECT COUNT(uuid) FROM book WHERE creator='alice'")));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Lets QSignalSpy store LmBookshelves* arguments and lets switchingUsers convert them back
        // with value<LmBookshelves*>().
        qRegisterMetaType<LmBookshelves*>();
    }
    void cleanup() { tearDownLibrary(); }

    void expungeBook_data();
    void expungeBook();
    void expungeBookshelf_data();
    void expungeBookshelf();
    void expungeBookshelfFails_data();
    void expungeBookshelfFails();
    void userBookCount();
    void bookCountFollowsCreator_data();
    void bookCountFollowsCreator();
    void recentlyRead();
    void switchingUsers();
    void offlineUserKeepsLibrary();
};

// Rows give the book to remove, whether a synchronisation is running, the expected return value,
// the expected warning (empty means the log must stay empty), and whether a removal row for alice
// is expected in xbook.
void TestLmLibraryOps::expungeBook_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<bool>("synchronizing");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("xbook");
    QTest::newRow("known to the service") << "b0" << false << true << "" << true;
    // Its creation may have reached the service though no answer came.
    QTest::newRow("never answered") << "b1" << false << true << "" << true;
    // A removal during synchronisation is refused and nothing changes.
    QTest::newRow("while synchronizing") << "b0" << true << false << "expungeBook: synchronizing" << false;
    // bob's book is refused because its creator is not the current user; the warning names both
    // users.
    QTest::newRow("another user's") << "bobs" << false << false << "expungeBook: invalid user: \"bob\" \"alice\"" << false;
}

void TestLmLibraryOps::expungeBook()
{
    QFETCH(QString, uuid);
    QFETCH(bool, synchronizing);
    QFETCH(bool, result);
    QFETCH(QString, warning);
    QFETCH(bool, xbook);
    setUpLibrary();
    // Fills the cached count first, so checkCount at the end tests that the removal kept the cache
    // in step with the table.
    m_manager->userBookCount();
    LmBookshelf* shelf = m_manager->findBookshelf(QStringLiteral("s1"));
    LmBookInfo* book = m_manager->loadBook(uuid);
    QVERIFY(book);
    const QString creator = book->creator();
    // Snapshot of the row, compared after a refused removal to show the database was not touched.
    const QString before = sql(QStringLiteral("SELECT usn, creator, bookshelf_uuid FROM book WHERE uuid='%1'").arg(uuid));
    // Set directly on the private object, then reset right after the call so the checks below run
    // without it.
    d->synchronizing = synchronizing;

    // Captures the messages logged from here on; it is read with contains() and messages().
    LmMessageLog log;
    QCOMPARE(m_manager->expungeBook(book), result);
    d->synchronizing = false;
    if (!warning.isEmpty())
        QVERIFY2(log.contains(warning), qPrintable(log.messages().join('\n')));
    else
        QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
    // QString::number(bool) gives "1" or "0", so exactly one pending removal is expected on
    // success and none on refusal.
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbook WHERE uuid='%1' AND creator='alice'").arg(uuid)),
             QString::number(xbook));
    // On success the book is not deleted: it stays in the table as a local book with no creator,
    // no shelf and usn 0. It leaves s1's list and a synchronisation is scheduled within a second.
    if (result) {
        QVERIFY(!shelf->books().contains(book));
        QVERIFY(book->creator().isNull() && book->bookshelfUuid().isNull());
        QCOMPARE(book->updateSequenceNum(), 0);
        QCOMPARE(sql(QStringLiteral("SELECT usn, creator IS NULL, bookshelf_uuid IS NULL FROM book WHERE uuid='%1'").arg(uuid)),
                 QStringLiteral("0|1|1"));
        QVERIFY(d->syncTimer.isActive() && d->syncTimer.remainingTime() <= 1000);
        // Still a local book, on the recent shelf.
        QVERIFY(m_manager->recentReadBooks()->books().contains(book));
    } else {
        QCOMPARE(book->creator(), creator);
        QCOMPARE(sql(QStringLiteral("SELECT usn, creator, bookshelf_uuid FROM book WHERE uuid='%1'").arg(uuid)), before);
        // bob's book was never on s1's list, so it must be absent; alice's refused book must still
        // be there.
        QCOMPARE(shelf->books().contains(book), uuid != QLatin1String("bobs"));
        // A refused removal schedules no synchronisation.
        QVERIFY(!d->syncTimer.isActive());
    }
    checkCount();
}

void TestLmLibraryOps::expungeBookshelf_data()
{
    // loadFirst loads the shelf's books into memory before the removal; known keeps the shelf's
    // non-zero usn, while false turns it into a shelf the service has not seen.
    QTest::addColumn<bool>("loadFirst");
    QTest::addColumn<bool>("known");
    QTest::newRow("books loaded, known shelf") << true << true;
    QTest::newRow("books not loaded, known shelf") << false << true;
    QTest::newRow("books not loaded, new shelf") << false << false;
}

// Every book that names the shelf leaves it, loaded or not, active or not;
// the row goes (a new shelf's leaves the account), and the removal is still
// there after a restart.
void TestLmLibraryOps::expungeBookshelf()
{
    QFETCH(bool, loadFirst);
    QFETCH(bool, known);
    setUpLibrary();
    // A row edited outside the program also names the shelf.
    sql(QStringLiteral("INSERT INTO book (uuid, bookshelf_uuid, creator, document_hashid, title, data_sign) "
                       "VALUES ('edited', 's1', 'alice', 'h', 't', 'forged')"));
    // Primes the cached count: b0, b1, b2, the inactive book and the edited row make 5.
    m_manager->userBookCount();
    LmBookshelf* shelf = m_manager->findBookshelf(QStringLiteral("s1"));
    if (!known) {
        // Usn 0 is written back by confirmModified, making s1 a new shelf for this row.
        shelf->setUpdateSequenceNum(0);
        shelf->confirmModified();
    }
    // Unlisted and unloaded, as after a restart.
    shelf->setBooks({});
    m_manager->freeAllUnreferencedObjects();
    QVERIFY(!m_manager->findBook(QStringLiteral("b0")));
    LmMessageLog log;
    if (loadFirst)
        emit shelf->loadBooks();

    // Spies on the list object the manager holds now; exactly one removal signal is expected.
    QSignalSpy removed(m_manager->bookshelves(), &LmBookshelves::bookshelvesRemoved);
    QVERIFY(m_manager->expungeBookshelf(shelf));
    QVERIFY(log.contains(QStringLiteral("book abnormal: \"edited\"")));
    // matching() returns the messages that contain the text. Comparing it with all messages shows
    // that "book abnormal" was the only kind logged.
    QCOMPARE(log.matching(QStringLiteral("book abnormal:")), log.messages());
    QCOMPARE(sql(QStringLiteral("SELECT creator, bookshelf_uuid IS NULL, data_sign FROM book WHERE uuid='edited'")),
             QStringLiteral("alice|1|forged"));
    QCOMPARE(removed.count(), 1);
    QCOMPARE(m_manager->userBookshelfCount(), 1);
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    // A new shelf's row stays out of the account until its removal is sent.
    QCOMPARE(sql(QStringLiteral("SELECT group_concat(ifnull(creator, 'NULL')||'|'||usn||'|'||dirty) FROM bookshelf "
                                "WHERE uuid='s1'")),
             known ? QString() : QStringLiteral("NULL|0|0"));
    // No book row names any shelf afterwards, including the inactive book and the edited row.
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book WHERE bookshelf_uuid IS NOT NULL")), QStringLiteral("0"));
    // Sorted so the comparison does not depend on row order. Every normal book of alice that was
    // on s1 gets a pending removal whatever its usn; the edited row does not.
    QCOMPARE(sql(QStringLiteral("SELECT group_concat(uuid, ' ') FROM (SELECT uuid FROM xbook WHERE creator='alice' ORDER BY uuid)")),
             QStringLiteral("b0 b1 b2 inactive"));
    // Removals of the account's shelf and books wait, answered or not.
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbookshelf WHERE uuid='s1' AND creator='alice'")),
             QStringLiteral("1"));
    // The removal schedules a synchronisation within a second, as expungeBook does.
    QVERIFY(d->syncTimer.isActive() && d->syncTimer.remainingTime() <= 1000);
    checkCount();
    // Of the five books counted at the start, four became local books; only the edited row keeps
    // alice as creator.
    QCOMPARE(m_manager->userBookCount(), 1); // the edited row

    // After a restart the shelf stays gone and the books stay local books.
    tearDownLibrary();
    // A second library opened on the same file stands in for a restart; m_library is already gone,
    // so the two never share the file.
    LmTestLibrary library(m_path, kUser);
    QCOMPARE(library.manager.userBookshelfCount(), 1);
    QVERIFY(!library.manager.findBookshelf(QStringLiteral("s1")));
    // b1 lost its shelf and creator but is still loadable as a book.
    QVERIFY(library.manager.loadBook(QStringLiteral("b1")));
}

// A removal that fails leaves the shelf in the list and its row in place.
void TestLmLibraryOps::expungeBookshelfFails_data()
{
    // An empty edit runs the "another user's book" case; otherwise the statement is run on the
    // database before the removal.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("warning");
    QTest::newRow("another user's book on it")
        << "" << "expungeBookshelf: expunge book: \"b9\"";
    QTest::newRow("row cannot be deleted")
        << "CREATE TRIGGER keep BEFORE DELETE ON bookshelf BEGIN SELECT RAISE(ABORT, 'kept'); END"
        << "expunge bookshelf error:";
}

void TestLmLibraryOps::expungeBookshelfFails()
{
    QFETCH(QString, edit);
    QFETCH(QString, warning);
    setUpLibrary();
    LmBookshelf* shelf = m_manager->findBookshelf(QStringLiteral("s1"));
    // bob's book b9 sits on alice's shelf (its sign made for bob).
    LmBookInfo* b9 = lmNewBook(QStringLiteral("b9"), QStringLiteral("s1"), kUser);
    lmAddBook(m_manager, b9);
    if (edit.isEmpty()) {
        sql(QStringLiteral("UPDATE book SET creator='bob', data_sign='%1' WHERE uuid='b9'")
                .arg(LmBookManagerPrivate::bookDataSign(QStringLiteral("b9"), kOther, b9->documentHashid())));
        // Emptying the list and freeing objects leaves b9 only in the table, where the removal has
        // to find it.
        shelf->setBooks({});
        m_manager->freeAllUnreferencedObjects();
    } else {
        sql(edit);
    }
    LmMessageLog log;
    QVERIFY(!m_manager->expungeBookshelf(shelf));
    QVERIFY2(log.contains(warning), qPrintable(log.messages().join('\n')));
    // After the failure the manager still holds the very same shelf object, both shelves still
    // count, the row is kept, and no shelf removal is queued.
    QCOMPARE(m_manager->findBookshelf(QStringLiteral("s1")), shelf);
    QCOMPARE(m_manager->userBookshelfCount(), 2);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE uuid='s1'")), QStringLiteral("1"));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbookshelf")), QStringLiteral("0"));
}

void TestLmLibraryOps::userBookCount()
{
    setUpLibrary();
    // 4 = b0, b1, b2 and the inactive book; bob's book is not counted.
    QCOMPARE(m_manager->userBookCount(), 4);
    // Counted once: a row added behind the manager's back is not seen...
    sql(QStringLiteral("INSERT INTO book (uuid, creator, document_hashid, title) VALUES ('sneaky', 'alice', 'h', 't')"));
    QCOMPARE(m_manager->userBookCount(), 4);
    // ...until the user changes.
    m_manager->setCurrentUser(nullptr);
    QCOMPARE(m_manager->userBookCount(), 0);
    QCOMPARE(m_manager->userBookshelfCount(), 0);
    m_manager->setCurrentUser(m_user);
    QCOMPARE(m_manager->userBookCount(), 5);
}

// change is the expected step in alice's cached count. A book moving between two other users, or a
// new book of bob's, leaves it at 0; an empty creator stands for no creator.
void TestLmLibraryOps::bookCountFollowsCreator_data()
{
    QTest::addColumn<QString>("uuid");
    QTest::addColumn<QString>("creator");
    QTest::addColumn<int>("change");
    QTest::newRow("local book to alice") << "local" << kUser << 1;
    QTest::newRow("alice's book to bob") << "b1" << kOther << -1;
    QTest::newRow("bob's book to carol") << "bobs" << "carol" << 0;
    QTest::newRow("bob's book to alice") << "bobs" << kUser << 1;
    QTest::newRow("alice's book to nobody") << "b2" << "" << -1;
    QTest::newRow("new book of bob") << "new" << kOther << 0;
    QTest::newRow("new book of alice") << "new" << kUser << 1;
}

void TestLmLibraryOps::bookCountFollowsCreator()
{
    QFETCH(QString, uuid);
    QFETCH(QString, creator);
    QFETCH(int, change);
    setUpLibrary();
    Account account;
    // carol gets an account so a book can be given to her in the "bob's book to carol" row.
    d->loadAccount(QStringLiteral("carol"), &account, true);
    // A local book with no creator and no shelf; it is not in alice's count, so moving it to her
    // adds one.
    lmAddBook(m_manager, lmNewBook(QStringLiteral("local"), QString(), QString()));
    const int count = m_manager->userBookCount();
    if (uuid == QLatin1String("new")) {
        lmAddBook(m_manager, lmNewBook(uuid, QString(), creator));
    } else {
        LmBookInfo* book = m_manager->loadBook(uuid);
        // Turns the empty column value into a null QString, so "nobody" is a null creator rather
        // than an empty string.
        book->setCreator(creator.isEmpty() ? QString() : creator);
        book->confirmModified();
    }
    // The cache field is read directly, so it must have followed the creator change without a
    // recount; checkCount then compares it with the table.
    QCOMPARE(d->cachedUserBookCount, count + change);
    checkCount();
}

void TestLmLibraryOps::recentlyRead()
{
    setUpLibrary();
    LmBookshelf* recent = m_manager->recentReadBooks();
    // Starting at 3 and adding 18 would give 21, but the shelf keeps 20, dropping the oldest, and
    // the newest added (r17) is at the front.
    QCOMPARE(recent->books().size(), 3); // b0..b2; inactive and bob's book are not listed
    for (int i = 0; i < 18; ++i)
        m_manager->addRecentlyRead(lmAddBook(m_manager, lmNewBook(QStringLiteral("r%1").arg(i), QString(), QString())));
    QCOMPARE(recent->books().size(), 20);
    QCOMPARE(recent->books().first()->uuid(), QStringLiteral("r17"));

    // Stopped so the following check proves that adding to the recent shelf itself schedules a
    // synchronisation.
    d->syncTimer.stop();
    QTest::qSleep(3); // a later updated time than the books before
    LmBookInfo* extra = lmAddBook(m_manager, lmNewBook(QStringLiteral("extra"), QString(), QString()));
    // Taken after the sleep; the book's updated time must not be earlier than this, within 1 ms.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    m_manager->addRecentlyRead(extra);
    QCOMPARE(recent->books().size(), 20);
    QCOMPARE(recent->books().first(), extra);
    QVERIFY(extra->updated() >= before.addMSecs(-1));
    QVERIFY(d->syncTimer.isActive() && d->syncTimer.remainingTime() <= 1000);
    // The new updated time is also written to the database, as ISO text with milliseconds.
    QCOMPARE(sql(QStringLiteral("SELECT updated = '%1' FROM book WHERE uuid='extra'").arg(extra->updated().toString(Qt::ISODateWithMs))),
             QStringLiteral("1"));

    // One already on it moves to the front.
    LmBookInfo* middle = recent->books().at(10);
    QTest::qSleep(3);
    m_manager->addRecentlyRead(middle);
    QCOMPARE(recent->books().size(), 20);
    QCOMPARE(recent->books().first(), middle);
    QCOMPARE(recent->books().count(middle), 1);

    // The order survives as the books' updated times.
    const QList<LmBookInfo*> order = recent->books();
    // Signing out and back in reloads the recent shelf from the database, so its first two books
    // must come back in the same order.
    m_manager->setCurrentUser(nullptr);
    m_manager->setCurrentUser(m_user);
    QCOMPARE(recent->books().mid(0, 2), order.mid(0, 2));
}

void TestLmLibraryOps::switchingUsers()
{
    setUpLibrary();
    QSignalSpy changed(m_manager, &LmBookManager::bookshelvesChanged);
    // Setting the user who is already current emits no bookshelvesChanged.
    m_manager->setCurrentUser(m_user);
    QCOMPARE(changed.count(), 0);
    // The bookstore address is checked only after queued events run, so it is read after
    // processEvents.
    QCoreApplication::processEvents();
    QCOMPARE(d->bookstoreHost, QByteArray("books.example"));
    QCOMPARE(d->bookstorePort, 8802);

    // Another user: her shelves, the recent shelf refilled, the old list
    // gone after the signal.
    LmUserInfo* bob = lmMakeTestUser(kOther, QStringLiteral("other.example"));
    // QPointer becomes null when the old list is deleted, which the check after the switch relies
    // on.
    QPointer<LmBookshelves> previous = m_manager->bookshelves();
    m_manager->setCurrentUser(bob);
    QCOMPARE(changed.count(), 1);
    // The signal carries the new list, the same one bookshelves() returns.
    QCOMPARE(changed.last().at(0).value<LmBookshelves*>(), m_manager->bookshelves());
    QVERIFY(!previous);
    QCOMPARE(m_manager->userBookshelfCount(), 0);
    // bob has no shelves, but the recent shelf is refilled with his one book.
    QCOMPARE(m_manager->recentReadBooks()->books().size(), 1);
    QCOMPARE(m_manager->recentReadBooks()->books().first()->uuid(), QStringLiteral("bobs"));
    QCoreApplication::processEvents();
    QCOMPARE(d->bookstoreHost, QByteArray("other.example"));
    QCOMPARE(d->bookstorePort, 8801);

    // The signed-out user's address changes reach nothing any more.
    LmUserInfoPrivate::get(m_user)->bookstoreHost = QStringLiteral("evil.example");
    emit m_user->bookstoreChanged(QStringLiteral("evil.example:1"));
    QCoreApplication::processEvents();
    QCOMPARE(d->bookstoreHost, QByteArray("other.example"));
    // The current user's change does reach d: "moved.example:9" is split into host moved.example
    // and port 9.
    emit bob->bookstoreChanged(QStringLiteral("moved.example:9"));
    QCoreApplication::processEvents();
    QCOMPARE(d->bookstoreHost, QByteArray("moved.example"));
    QCOMPARE(d->bookstorePort, 9);

    // Signing out emits a second time with a null list, and no shelf can be found any more.
    m_manager->setCurrentUser(nullptr);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.last().at(0).value<LmBookshelves*>(), static_cast<LmBookshelves*>(nullptr));
    QVERIFY(!m_manager->bookshelves());
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    // After sign-out bob's count is back to 1, so release() drops the last reference held in this
    // test.
    QCOMPARE(bob->ref.loadRelaxed(), 1);
    bob->release();
}

// A user who never synchronised: shelves and books are written (the account
// row is made on sign-in) and are there after a restart.
void TestLmLibraryOps::offlineUserKeepsLibrary()
{
    // This test does not use setUpLibrary, so cleanup's tearDownLibrary has nothing to delete.
    const QString path = m_dir.filePath(QStringLiteral("offline.db"));
    // One log covers both sessions, so a warning while writing or while reloading fails the test.
    LmMessageLog log;
    {
        // The inner scope destroys this library before the second one opens the file, which is the
        // restart.
        LmTestLibrary library(path, QStringLiteral("newcomer"));
        LmBookManager& manager = library.manager;
        manager.bookshelves()->append(lmNewShelf(QStringLiteral("n1"), QStringLiteral("newcomer")));
        lmAddBook(&manager, lmNewBook(QStringLiteral("nb"), QStringLiteral("n1"), QStringLiteral("newcomer")));
    }
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join('\n')));
    LmTestLibrary library(path, QStringLiteral("newcomer"));
    LmBookManager& manager = library.manager;
    QVERIFY(manager.findBookshelf(QStringLiteral("n1")));
    // The shelf's books are loaded on demand here after the restart, before their number is
    // checked.
    manager.findBookshelf(QStringLiteral("n1"))->ensureBooksLoaded();
    QCOMPARE(manager.findBookshelf(QStringLiteral("n1"))->books().size(), 1);
    QCOMPARE(manager.userBookCount(), 1);
    QVERIFY(log.messages().isEmpty());
}

LM_BOOK_TEST_MAIN(TestLmLibraryOps)
#include "tst_lmlibraryops.moc"
