// Two devices of one reader synchronise in turn with the test book service,
// each an LmBookManager on its own database file and its own synchronisation
// thread: a library built offline, a device starting from scratch, edits,
// moves, notes and removals on both sides, and the same run with one fault
// injected. Whenever a device has settled, its rows equal the service.
#include "lmsyncdevice.h"

#include <lmcore/lmannotation.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>

#include <lmsvce/lmsvcutil.h>

#include "lmteststores.h"

#include "Service_constants.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

using namespace orvane::ovix;

namespace {

const QString kUser = QStringLiteral("alice");
const std::string kUserStd = "alice";
// The longest wait for a cycle to end: generous, for a busy machine and the
// sanitizers (cycles of the long notes move tens of megabytes).
const int kCycleWait = 60000;

QString shelfId(int n)
{
    return QStringLiteral("5e1f0000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

QString bookId(int n)
{
    return QStringLiteral("b0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Shelves and books of the library that device A builds offline.
enum Shelf { Novels = 1, Science, Poetry, Drafts };
const int kScienceFirst = 7;   // books 7..23: 17 on Science
const int kBookCount = 27;     // 27 has no shelf
int shelfOf(int book)
{
    if (book < kScienceFirst)
        return Novels;
    if (book < 24)
        return Science;
    if (book < 26)
        return Poetry;
    return book == 26 ? Drafts : 0;
}

QString fromStd(const std::string& s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// Notes a byte beyond the most a book can send (built once: they are long).
const QByteArray& notesTooLargeToSend()
{
    static const QByteArray notes = lmNotesOfSize(LmBookManagerPrivate::maxAnnotationBytes() + 1);
    return notes;
}

void annotate(LmBookInfo* book, const QString& name)
{
    book->annotations()->append(new LmAnnotation(LmAnnotation::Bookmark, LmDocRange(), name, QDateTime()));
}

// One device of the reader, with the books and shelves of these tests by
// number.
class Device : public LmSyncDevice
{
public:
    Device(const QString& path, const LmTestBookStore& store, const std::string& token, int timeoutMs = 30000)
        : LmSyncDevice(path, kUser, store, token, timeoutMs)
    {
    }

    LmBookInfo* book(int n) { return manager->loadBook(bookId(n)); }
    LmBookshelf* shelf(int n)
    {
        LmBookshelf* s = manager->findBookshelf(shelfId(n));
        if (s)
            s->ensureBooksLoaded();
        return s;
    }
    void addBook(int n, int shelfNumber)
    {
        const QString shelfUuid = shelfNumber ? shelfId(shelfNumber) : QString();
        LmBookInfo* b = lmAddBook(manager.get(), lmNewBook(bookId(n), shelfUuid, kUser));
        if (shelfNumber)
            shelf(shelfNumber)->append(b);
    }
    void moveBook(int n, int to)
    {
        LmBookInfo* b = book(n);
        if (LmBookshelf* from = shelf(shelfNumberOf(b)))
            from->removeOne(b);
        b->setBookshelfUuid(shelfId(to));
        b->confirmModified();
        shelf(to)->append(b);
    }
    static int shelfNumberOf(const LmBookInfo* b)
    {
        for (int n = Novels; n <= Drafts; ++n)
            if (b->bookshelfUuid() == shelfId(n))
                return n;
        return 0;
    }
};

} // namespace

class TestLmBookSync : public QObject
{
    Q_OBJECT
private:
    enum Fault { NoFault, CutChunk, FailingRow, StuckChunk, UnnumberedChunk, RenamedShelf, HeldCall, HeldNewBook };
    enum Step { BuildOffline = 1, FromScratch, EditOnB, EditOnA, CatchUpB };

    QTemporaryDir m_dir;
    std::shared_ptr<LmTestServiceData> m_data;
    std::unique_ptr<LmTestBookStore> m_store;
    std::string m_token;
    int m_timeout = 30000;

    QString path(const char* device) const
    {
        return m_dir.filePath(QStringLiteral("%1-%2-%3.db")
                                  .arg(QString::fromLatin1(QTest::currentTestFunction()),
                                       QString::fromLatin1(QTest::currentDataTag()).remove(QLatin1Char(' ')),
                                       QLatin1String(device)));
    }
    std::unique_ptr<Device> device(const char* name)
    {
        return std::unique_ptr<Device>(new Device(path(name), *m_store, m_token, m_timeout));
    }
    LmTestServiceData::Account server() const { return m_data->account(kUserStd); }

    // Starts a cycle and waits until the device is idle again (a cycle
    // asked for by another starts as the first ends); errors holds the
    // error text of each cycle that ended.
    void settle(Device& dev, QStringList* errors = nullptr)
    {
        dev.errors.clear();
        dev.manager->syncWithServer();
        QVERIFY(dev.manager->isSynchronizing());
        QTRY_VERIFY_WITH_TIMEOUT(!dev.manager->isSynchronizing(), kCycleWait);
        if (errors)
            *errors = dev.errors;
        else
            QVERIFY2(std::all_of(dev.errors.cbegin(), dev.errors.cend(), [](const QString& e) { return e.isNull(); }),
                     qPrintable(dev.errors.join(QLatin1String(" / "))));
    }
    // Device A with one shelf of two books, synchronised.
    std::unique_ptr<Device> smallLibrary()
    {
        auto a = device("a");
        a->manager->bookshelves()->append(lmNewShelf(shelfId(Novels), kUser));
        a->addBook(1, Novels);
        a->addBook(2, Novels);
        settle(*a);
        return a;
    }
    // Devices A and B, one after the other, synchronised with shelf Novels
    // (books 1 and 2) and an empty shelf Poetry.
    void bothDevicesSynced()
    {
        {
            auto a = smallLibrary();
            if (QTest::currentTestFailed())
                return;
            a->manager->bookshelves()->append(lmNewShelf(shelfId(Poetry), kUser));
            settleConverged(*a);
            if (QTest::currentTestFailed())
                return;
        }
        auto b = device("b");
        settleConverged(*b);
    }
    // The service's library as another device left it: shelf Science with
    // books 1 to count, each with notes of notesBytes bytes (none for 0),
    // and the next others books on no shelf.
    void seedService(int count, int notesBytes, int others = 0)
    {
        Bookshelf shelf;
        shelf.__set_uuid(shelfId(Science).toStdString());
        shelf.__set_name("Science");
        m_data->createBookshelf(kUserStd, shelf);
        const std::string notes = notesBytes ? lmNotesOfSize(notesBytes).toStdString() : std::string();
        for (int n = 1; n <= count + others; ++n) {
            Book b;
            b.__set_uuid(bookId(n).toStdString());
            if (n <= count)
                b.__set_bookshelfUuid(shelf.uuid);
            b.__set_documentHashid(QStringLiteral("%1").arg(n, 40, 10, QLatin1Char('0')).toStdString());
            b.__set_title(QStringLiteral("Book %1").arg(n).toStdString());
            b.__set_active(true);
            if (n <= count && notesBytes)
                b.__set_annotationData(notes);
            m_data->createBook(kUserStd, b);
        }
    }
    void checkConverged(Device& dev);
    void settleConverged(Device& dev)
    {
        settle(dev);
        if (QTest::currentTestFailed())
            return;
        dev.d->syncTimer.stop();
        checkConverged(dev);
    }
    void injectFault(Fault fault, Device& dev);
    void clearFault(Fault fault, Device& dev);

private slots:
    void init();
    void cleanup();

    void twoDevices_data();
    void twoDevices();
    void editWhileSending_data();
    void editWhileSending();
    void refusedNewObjectLetsRemovalsGo_data();
    void refusedNewObjectLetsRemovalsGo();
    void stopDuringHeldCall();
    void renamedNewShelfWithBook_data();
    void renamedNewShelfWithBook();
    void editBetweenRowAndObject_data();
    void editBetweenRowAndObject();
    void manyBooksRemovedInOneChange_data();
    void manyBooksRemovedInOneChange();
    void manyRemovalsLeaveTheLoopTurning_data();
    void manyRemovalsLeaveTheLoopTurning();
    void largeNotes_data();
    void largeNotes();
    void notesBeyondOneMessage_data();
    void notesBeyondOneMessage();
    void onlyTheNotesWait();
    void changeBeyondOneMessage_data();
    void changeBeyondOneMessage();
    void changeReplacedWhileAsked();
    void removalCrossesAnEdit_data();
    void removalCrossesAnEdit();
    void creationWhoseAnswerWasLost_data();
    void creationWhoseAnswerWasLost();
    void removalOfUnansweredCreation_data();
    void removalOfUnansweredCreation();
    void creationOfAnotherAccountStaysApart_data();
    void creationOfAnotherAccountStaysApart();
    void bookLeftOnRemovedShelf_data();
    void bookLeftOnRemovedShelf();
    void removalKilledAtEachStatement_data();
    void removalKilledAtEachStatement();
};

void TestLmBookSync::init()
{
    QVERIFY(m_dir.isValid());
    m_data = std::make_shared<LmTestServiceData>();
    QVERIFY(m_data->addAccount(kUserStd, "pw"));
    m_token = m_data->issueToken(kUserStd);
    m_timeout = 30000;
    m_store.reset(new LmTestBookStore(m_data));
    QVERIFY(m_store->start());
}

void TestLmBookSync::cleanup()
{
    m_store.reset();
    m_data.reset();
}

// Every shelf and book of the service equals a row of the account, nothing
// else is there, nothing waits to be sent and the count is the service's.
void TestLmBookSync::checkConverged(Device& dev)
{
    const QStringList problems = lmSyncDifferences(dev, server());
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
}

void TestLmBookSync::injectFault(Fault fault, Device& dev)
{
    SyncChunkFilter all;
    all.__set_includeBooks(true);
    all.__set_includeBookAnnotations(true);
    all.__set_includeBookshelves(true);
    all.__set_includeExpunged(true);
    switch (fault) {
    case CutChunk: {
        // The first chunk as it is, the second cut off in the middle.
        m_store->scriptResult("getSyncChunk", m_data->syncChunk(kUserStd, 0, 16, all));
        const SyncChunk second = m_data->syncChunk(kUserStd, m_data->syncChunk(kUserStd, 0, 16, all).chunkHighUSN, 16, all);
        const std::string frame = LmTestThriftServer::frame(LmTestThriftServer::replyField("getSyncChunk", 0, second));
        m_store->scriptBytes("getSyncChunk", frame.substr(0, 4 + (frame.size() - 4) / 2));
        break;
    }
    case FailingRow:
        // The insert of one book of the second chunk is refused.
        QCOMPARE(lmSqlite(dev.d->dbFile,
                          QStringLiteral("CREATE TRIGGER refuse_book BEFORE INSERT ON book WHEN NEW.uuid='%1' "
                                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;").arg(bookId(20))),
                 QString());
        break;
    case StuckChunk:
    case UnnumberedChunk: {
        // An empty chunk that leaves the count where it is (or unnumbered).
        SyncChunk stuck;
        stuck.__set_currentTime(m_data->now());
        stuck.__set_updateCount(server().updateCount);
        if (fault == StuckChunk) {
            LmBookManagerPrivate::Account account;
            QVERIFY(dev.d->loadAccount(kUser, &account, false));
            stuck.__set_chunkHighUSN(account.lastUpdateCount);
        }
        m_store->scriptResult("getSyncChunk", stuck);
        break;
    }
    case HeldCall:
        m_store->scriptHold("updateBook");
        break;
    case HeldNewBook:
        m_store->scriptHold("createBook");
        break;
    default:
        break;
    }
}

void TestLmBookSync::clearFault(Fault fault, Device& dev)
{
    if (fault == FailingRow)
        QCOMPARE(lmSqlite(dev.d->dbFile, QStringLiteral("DROP TRIGGER refuse_book;")), QString());
    if (fault == HeldCall || fault == HeldNewBook)
        m_store->releaseHeld();
    m_store->clearScript();
}

void TestLmBookSync::twoDevices_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<int>("step");        // the step whose first cycle meets the fault
    QTest::addColumn<bool>("fails");      // that cycle ends with an error text
    QTest::addColumn<bool>("retryArmed"); // and arms the retry

    QTest::newRow("no fault") << int(NoFault) << 0 << false << false;
    QTest::newRow("chunk cut in half") << int(CutChunk) << int(FromScratch) << true << true;
    QTest::newRow("row refused by a trigger") << int(FailingRow) << int(FromScratch) << true << true;
    QTest::newRow("chunk that does not advance") << int(StuckChunk) << int(CatchUpB) << true << true;
    QTest::newRow("chunk without a high number") << int(UnnumberedChunk) << int(CatchUpB) << true << true;
    // The books then arrive before their shelf.
    QTest::newRow("shelf renamed after its 17 books") << int(RenamedShelf) << int(FromScratch) << false << false;
    QTest::newRow("held call") << int(HeldCall) << int(EditOnB) << true << true;
    // The service keeps the book whose answer was lost; it is not sent twice.
    // (Sending after a download schedules no retry.)
    QTest::newRow("held new book") << int(HeldNewBook) << int(EditOnA) << true << false;
}

void TestLmBookSync::twoDevices()
{
    QFETCH(int, fault);
    QFETCH(int, step);
    QFETCH(bool, fails);
    QFETCH(bool, retryArmed);
    LmMessageLog log;
    // Opens a device for a step; at the faulty step a held call fails on
    // a shortened time-out.
    const auto open = [&](const char* name, Step current) {
        m_timeout = (fault == HeldCall || fault == HeldNewBook) && current == step ? 1000 : 30000;
        return device(name);
    };

    // Runs the cycles of one step; the faulty step first meets its fault,
    // then converges once the fault is gone.
    const auto settleStep = [&](Device& dev, Step current) {
        if (current == step) {
            injectFault(Fault(fault), dev);
            if (QTest::currentTestFailed())
                return;
            QStringList errors;
            settle(dev, &errors);
            if (QTest::currentTestFailed())
                return;
            const bool failed = std::any_of(errors.cbegin(), errors.cend(), [](const QString& e) { return !e.isNull(); });
            QVERIFY2(failed == fails, qPrintable(errors.join(QLatin1String(" / "))));
            if (retryArmed) {
                // Started with the retry's 30 s and still running.
                QVERIFY(dev.d->syncTimer.isActive());
                QCOMPARE(dev.d->syncTimer.interval(), 30000);
            }
            clearFault(Fault(fault), dev);
            // The next connection waits as long as any: only the held call
            // was to time out.
            dev.d->setServiceTimeout(30000);
        }
        settleConverged(dev);
    };
#define SETTLE_STEP(dev, current)            \
    do {                                     \
        settleStep(dev, current);            \
        if (QTest::currentTestFailed())      \
            return;                          \
    } while (0)

    // A has never synchronised: it builds a library offline, then syncs.
    {
        auto a = open("a", BuildOffline);
        const QStringList names = { QString(), QStringLiteral("Novels"), QStringLiteral("Science"),
                                    QStringLiteral("Poetry"), QStringLiteral("Drafts") };
        const QDateTime created(QDate(2026, 4, 1), QTime(9, 0), Qt::UTC);
        for (int n = Novels; n <= Drafts; ++n)
            a->manager->bookshelves()->append(new LmBookshelf(shelfId(n), names[n], kUser, 0, 0, created, created, 0, true));
        for (int n = 1; n <= kBookCount; ++n)
            a->addBook(n, shelfOf(n));
        for (int n : { 1, 7, 9, 24 })
            annotate(a->book(n), QStringLiteral("A note %1").arg(n));
        SETTLE_STEP(*a, BuildOffline);
        QCOMPARE(int(server().books.size()), kBookCount);
        if (fault == RenamedShelf) {
            a->shelf(Science)->setName(QStringLiteral("Science, renamed"));
            a->shelf(Science)->confirmModified();
            SETTLE_STEP(*a, BuildOffline);
        }
    }

    // B starts from scratch.
    {
        auto b = open("b", FromScratch);
        SETTLE_STEP(*b, FromScratch);
        QCOMPARE(b->manager->userBookshelfCount(), 4);
        QCOMPARE(lmNoteNames(b->book(9)->annotationData()), QStringList{ QStringLiteral("A note 9") });
        QCOMPARE(b->shelf(Science)->books().size(), 17);
    }
    {
        // B, started again, renames a book, moves one, annotates one,
        // removes one and the shelf Drafts with its book.
        auto b = open("b", EditOnB);
        b->book(1)->setTitle(QStringLiteral("Title by B"));
        b->book(1)->confirmModified();
        b->moveBook(2, Poetry);
        annotate(b->book(3), QStringLiteral("B note"));
        QVERIFY(b->manager->expungeBook(b->book(4)));
        QVERIFY(b->manager->expungeBookshelf(b->shelf(Drafts)));
        SETTLE_STEP(*b, EditOnB);
    }

    // A, offline meanwhile, changes another field of the book B renamed,
    // moves, annotates, removes two books and adds two, one of them to the
    // shelf B removed.
    {
        auto a = open("a", EditOnA);
        a->book(1)->setDescription(QStringLiteral("Described by A"));
        a->book(1)->confirmModified();
        a->moveBook(8, Novels);
        // Moved onto the shelf B removed: the service still holds it on its
        // old shelf, so it stays in the library, on no shelf.
        a->moveBook(11, Drafts);
        annotate(a->book(24), QStringLiteral("A second note"));
        QVERIFY(a->manager->expungeBook(a->book(9)));
        QVERIFY(a->manager->expungeBook(a->book(10)));
        a->addBook(28, Drafts);
        a->addBook(29, Novels);
        // The removed books are not loaded when their removal comes back.
        a->manager->freeAllUnreferencedObjects();
        QVERIFY(!a->manager->findBook(bookId(9)));
        SETTLE_STEP(*a, EditOnA);

        // The removed books stay as local books, notes and all; so does the
        // book added to the removed shelf, whose row is gone.
        // (4 and 26, loaded when B's removals came, stay local too.)
        QStringList local;
        for (int n : { 4, 9, 10, 26, 28 })
            local << bookId(n) + QStringLiteral("|1|0");
        QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT uuid, bookshelf_uuid IS NULL, usn FROM book "
                                                        "WHERE creator IS NULL ORDER BY uuid")),
                 local.join('\n'));
        QCOMPARE(lmNoteNames(a->book(9)->annotationData()), QStringList{ QStringLiteral("A note 9") });
        QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM bookshelf")), QStringLiteral("3"));
        QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT creator, bookshelf_uuid IS NULL FROM book WHERE uuid='%1'")
                                            .arg(bookId(11))),
                 QStringLiteral("alice|1"));
    }
    {
        // ... and the removed shelf does not come back at the next start.
        auto a = device("a");
        QVERIFY(!a->manager->findBookshelf(shelfId(Drafts)));
        QCOMPARE(a->manager->userBookshelfCount(), 3);
    }

    // B catches up.
    {
        auto b = open("b", CatchUpB);
        SETTLE_STEP(*b, CatchUpB);
        QCOMPARE(b->book(1)->description(), QStringLiteral("Described by A"));
    }
#undef SETTLE_STEP

    // Nothing lost, nothing twice.
    const LmTestServiceData::Account account = server();
    QCOMPARE(int(account.bookshelves.size()), 3);
    QVERIFY(!account.bookshelves.count(shelfId(Drafts).toStdString()));
    QStringList expected;
    for (int n = 1; n <= 29; ++n) {
        if (n != 4 && n != 9 && n != 10 && n != 26 && n != 28)
            expected << bookId(n);
    }
    QStringList held;
    for (const auto& kv : account.books)
        held << fromStd(kv.first);
    QCOMPARE(held, expected);
    const auto at = [&account](int n) { return account.books.at(bookId(n).toStdString()); };
    QCOMPARE(fromStd(at(1).title), QStringLiteral("Title by B"));
    QCOMPARE(fromStd(at(1).description), QStringLiteral("Described by A"));
    QCOMPARE(lmNoteNames(bytes(at(1).annotationData)), QStringList{ QStringLiteral("A note 1") });
    QCOMPARE(fromStd(at(2).bookshelfUuid), shelfId(Poetry));
    QCOMPARE(fromStd(at(8).bookshelfUuid), shelfId(Novels));
    QCOMPARE(lmNoteNames(bytes(at(3).annotationData)), QStringList{ QStringLiteral("B note") });
    QCOMPARE(lmNoteNames(bytes(at(24).annotationData)),
             (QStringList{ QStringLiteral("A note 24"), QStringLiteral("A second note") }));
    QCOMPARE(fromStd(at(29).bookshelfUuid), shelfId(Novels));
    QCOMPARE(fromStd(account.bookshelves.at(shelfId(Science).toStdString()).name),
             fault == RenamedShelf ? QStringLiteral("Science, renamed") : QStringLiteral("Science"));
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::editWhileSending_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("serviceChanged"); // another device changed the account before the send

    QTest::newRow("same field") << 0x20 << false;
    QTest::newRow("another field") << 0x40 << false;
    QTest::newRow("the document") << 0x4 << false;
    QTest::newRow("same field, account changed meanwhile") << 0x20 << true;
    QTest::newRow("another field, account changed meanwhile") << 0x40 << true;
}

// A book edited while its change is on the way: the edit stays to be sent
// and the row keeps a valid sign.
void TestLmBookSync::editWhileSending()
{
    QFETCH(int, field);
    QFETCH(bool, serviceChanged);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;

    LmBookInfo* book = a->book(1);
    book->setTitle(QStringLiteral("Sent title"));
    book->confirmModified();
    const QString hashid = QStringLiteral("%1").arg(7, 40, 10, QLatin1Char('0'));
    if (serviceChanged)
        m_store->scriptHold("getSyncState");
    m_store->scriptHold("updateBook");
    a->errors.clear();
    a->manager->syncWithServer();
    if (serviceChanged) {
        // Another device changes the account between the state and the send.
        QTRY_VERIFY_WITH_TIMEOUT(m_store->waitHeld(0), 20000);
        Book other;
        other.__set_uuid(bookId(2).toStdString());
        other.__set_title("Changed elsewhere");
        m_data->updateBook(kUserStd, other);
        m_store->releaseHeld();
    }
    QTRY_VERIFY_WITH_TIMEOUT(m_store->calls("updateBook").size() == 1 && m_store->waitHeld(0), 20000);
    switch (field) {
    case 0x20: book->setTitle(QStringLiteral("Edited title")); break;
    case 0x40: book->setDescription(QStringLiteral("Edited description")); break;
    default: book->setDocumentHashid(hashid); break;
    }
    book->confirmModified();
    a->d->syncTimer.stop(); // the next cycle is started by hand
    m_store->releaseHeld();
    QTRY_VERIFY_WITH_TIMEOUT(!a->manager->isSynchronizing(), kCycleWait);
    QVERIFY2(std::all_of(a->errors.cbegin(), a->errors.cend(), [](const QString& e) { return e.isNull(); }),
             qPrintable(a->errors.join(QLatin1String(" / "))));
    a->d->syncTimer.stop();
    if (!serviceChanged) {
        // The row still holds the edit to send.
        QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT dirty FROM book WHERE uuid='%1'").arg(bookId(1))),
                 QString::number(field));
        settleConverged(*a);
    } else {
        checkConverged(*a);
    }
    if (QTest::currentTestFailed())
        return;
    const Book sent = server().books.at(bookId(1).toStdString());
    QCOMPARE(fromStd(sent.title), field == 0x20 ? QStringLiteral("Edited title") : QStringLiteral("Sent title"));
    if (field == 0x40)
        QCOMPARE(fromStd(sent.description), QStringLiteral("Edited description"));
    if (field == 0x4)
        QCOMPARE(fromStd(sent.documentHashid), hashid);
    if (serviceChanged)
        QCOMPARE(a->book(2)->title(), QStringLiteral("Changed elsewhere"));
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));

    // A fresh start reads the same book.
    a.reset();
    a = device("a");
    QVERIFY(a->book(1));
    QCOMPARE(a->book(1)->updateSequenceNum(), sent.updateSequenceNum);
}

void TestLmBookSync::refusedNewObjectLetsRemovalsGo_data()
{
    QTest::addColumn<bool>("shelf");    // a new shelf, else a new book
    QTest::addColumn<bool>("notFound"); // NotFoundException, else LIMIT_REACHED
    QTest::newRow("book at the limit") << false << false;
    QTest::newRow("book on a shelf the service lost") << false << true;
    QTest::newRow("shelf at the limit") << true << false;
}

// A new book or shelf the service refuses stays new, and the removals after
// it still go: a full library can make room. The cycle reports the refusal.
void TestLmBookSync::refusedNewObjectLetsRemovalsGo()
{
    QFETCH(bool, shelf);
    QFETCH(bool, notFound);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;

    const QString table = shelf ? QStringLiteral("bookshelf") : QStringLiteral("book");
    const QString uuid = shelf ? shelfId(Poetry) : bookId(3);
    if (shelf)
        a->manager->bookshelves()->append(lmNewShelf(uuid, kUser));
    else
        a->addBook(3, Novels);
    QVERIFY(a->manager->expungeBook(a->book(1)));
    const std::string method = shelf ? "createBookshelf" : "createBook";
    if (notFound) {
        NotFoundException lost;
        lost.__set_item("Bookshelf.uuid");
        lost.__set_value(shelfId(Novels).toStdString());
        m_store->scriptException(method, lost);
    } else {
        UserException full;
        full.errorCode = ErrorCode::LIMIT_REACHED;
        full.__set_detail(shelf ? "Bookshelf" : "Book");
        m_store->scriptException(method, full);
    }
    QStringList errors;
    settle(*a, &errors);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(notFound ? QLatin1String("NotFoundException: Bookshelf.uuid")
                                                : QLatin1String("UserException: LIMIT_REACHED")),
             qPrintable(errors.first()));
    a->d->syncTimer.stop();
    QVERIFY(!server().books.count(bookId(1).toStdString()));
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT usn, creator FROM %1 WHERE uuid='%2'").arg(table, uuid)),
             QStringLiteral("0|alice"));
    QCOMPARE(log.matching(shelf ? QStringLiteral("sendNewShelfToServer:") : QStringLiteral("sendNewBookToServer:")).size(), 1);

    // Sent by the next cycle.
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(shelf ? server().bookshelves.count(uuid.toStdString()) : server().books.count(uuid.toStdString()));
}

// Stopping the synchronisation thread while the service holds its answer
// returns: the connection's time-out ends the call, since the answer is
// released only afterwards. (The wait is generous: a busy machine may take
// far longer than the time-out to get there.)
void TestLmBookSync::stopDuringHeldCall()
{
    m_timeout = 1000;
    auto a = device("a");
    a->manager->bookshelves()->append(lmNewShelf(shelfId(Novels), kUser));
    m_store->scriptHold("getSyncChunk");
    a->manager->syncWithServer();
    QTRY_VERIFY_WITH_TIMEOUT(m_store->waitHeld(0), 20000);
    QElapsedTimer clock;
    clock.start();
    a->thread.quit();
    const bool stopped = a->thread.wait(60000);
    const qint64 elapsed = clock.elapsed();
    m_store->releaseHeld();
    QVERIFY2(stopped, qPrintable(QString::number(elapsed)));
    // The cycle's end was queued before the thread stopped.
    QTRY_VERIFY(!a->manager->isSynchronizing());
    QVERIFY(!a->manager->syncErrorString().isEmpty());
}

void TestLmBookSync::renamedNewShelfWithBook_data()
{
    QTest::addColumn<bool>("earlierFile");
    QTest::newRow("new database") << false;
    // Its foreign keys hold no cascade.
    QTest::newRow("database of an earlier build") << true;
}

// A new shelf holding a new book, both given uuids of the service's own:
// the shelf is created once, its book is sent on it under its new uuid, and
// the live objects follow, also after a restart.
void TestLmBookSync::renamedNewShelfWithBook()
{
    QFETCH(bool, earlierFile);
    LmMessageLog log;
    if (earlierFile) {
        QFile::remove(path("a"));
        QVERIFY(QFile::copy(QStringLiteral(LM_BOOKDB_FIXTURE), path("a")));
        QVERIFY(QFile::setPermissions(path("a"), QFile::ReadOwner | QFile::WriteOwner));
    }
    const QString earlierRows = QStringLiteral("SELECT group_concat(uuid||'/'||ifnull(bookshelf_uuid,''), ' ') FROM "
                                               "(SELECT uuid, bookshelf_uuid FROM book WHERE creator IS NOT 'alice' ORDER BY uuid)");
    const QString before = earlierFile ? lmSqlite(path("a"), earlierRows) : QString();
    m_data->setRenameCreated(true);
    auto a = device("a");
    a->manager->bookshelves()->append(lmNewShelf(shelfId(Novels), kUser));
    a->addBook(1, Novels);
    QExplicitlySharedDataPointer<LmBookshelf> shelf(a->shelf(Novels));
    QExplicitlySharedDataPointer<LmBookInfo> book(a->book(1));
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(int(m_store->calls("createBookshelf").size()), 1);
    QCOMPARE(int(m_store->calls("createBook").size()), 1);
    const LmTestServiceData::Account account = server();
    QCOMPARE(int(account.bookshelves.size()), 1);
    QCOMPARE(int(account.books.size()), 1);
    const QString shelfUuid = fromStd(account.bookshelves.begin()->first);
    const QString bookUuid = fromStd(account.books.begin()->first);
    QVERIFY(shelfUuid != shelfId(Novels) && bookUuid != bookId(1));
    QCOMPARE(fromStd(account.books.begin()->second.bookshelfUuid), shelfUuid);
    QCOMPARE(shelf->uuid(), shelfUuid);
    QCOMPARE(book->uuid(), bookUuid);
    QCOMPARE(book->bookshelfUuid(), shelfUuid);
    QCOMPARE(a->manager->findBookshelf(shelfUuid), shelf.data());
    QCOMPARE(a->manager->loadBook(bookUuid), book.data());
    QVERIFY(shelf->books().contains(book.data()));
    if (earlierFile)
        QCOMPARE(lmSqlite(path("a"), earlierRows), before);
    QVERIFY2(!log.contains(QStringLiteral("constraint failed")) && !log.contains(QStringLiteral("abnormal")),
             qPrintable(log.messages().join('\n')));

    // The same after a restart.
    shelf.reset();
    book.reset();
    a.reset();
    a = device("a");
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(int(m_store->calls("createBookshelf").size()), 1);
    QCOMPARE(int(m_store->calls("createBook").size()), 1);
    LmBookshelf* restarted = a->manager->findBookshelf(shelfUuid);
    QVERIFY(restarted);
    restarted->ensureBooksLoaded();
    QCOMPARE(restarted->books(), QList<LmBookInfo*>{ a->manager->loadBook(bookUuid) });
}

void TestLmBookSync::editBetweenRowAndObject_data()
{
    QTest::addColumn<bool>("shelf"); // a new shelf renamed, else a new book retitled
    QTest::newRow("new book") << false;
    QTest::newRow("new shelf") << true;
}

// A new book or shelf edited after its row took the service's uuid and
// before the live object learnt it (the GUI thread busy meanwhile): the
// edit lands on that one row, is sent under the new uuid and is still
// there after a restart.
void TestLmBookSync::editBetweenRowAndObject()
{
    QFETCH(bool, shelf);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;
    m_data->setRenameCreated(true);
    m_store->clearCalls();
    const QString table = shelf ? QStringLiteral("bookshelf") : QStringLiteral("book");
    const QString oldUuid = shelf ? shelfId(Poetry) : bookId(3);
    const QString edited = QStringLiteral("Edited in between");
    if (shelf)
        a->manager->bookshelves()->append(lmNewShelf(oldUuid, kUser));
    else
        a->addBook(3, Novels);
    QExplicitlySharedDataPointer<LmBookshelf> newShelf(shelf ? a->shelf(Poetry) : nullptr);
    QExplicitlySharedDataPointer<LmBookInfo> newBook(shelf ? nullptr : a->book(3));
    const std::string create = shelf ? "createBookshelf" : "createBook";
    m_store->scriptHold(create);
    a->errors.clear();
    a->manager->syncWithServer();
    QTRY_VERIFY_WITH_TIMEOUT(m_store->waitHeld(0), 20000);

    // The GUI thread is busy while the answer comes and the row takes the
    // service's uuid; then it edits the object, which has not learnt it.
    m_store->releaseHeld();
    const QString oldRows = QStringLiteral("SELECT COUNT(*) FROM %1 WHERE uuid='%2'").arg(table, oldUuid);
    QElapsedTimer busy;
    busy.start();
    while (a->number(oldRows) != 0 && busy.elapsed() < kCycleWait)
        QThread::msleep(2);
    QCOMPARE(a->number(oldRows), 0);
    if (shelf) {
        QCOMPARE(newShelf->uuid(), oldUuid);
        newShelf->setName(edited);
        newShelf->confirmModified();
    } else {
        QCOMPARE(newBook->uuid(), oldUuid);
        newBook->setTitle(edited);
        newBook->confirmModified();
    }
    a->d->syncTimer.stop(); // the next cycle is started by hand
    QTRY_VERIFY_WITH_TIMEOUT(!a->manager->isSynchronizing(), kCycleWait);
    QVERIFY2(std::all_of(a->errors.cbegin(), a->errors.cend(), [](const QString& e) { return e.isNull(); }),
             qPrintable(a->errors.join(QLatin1String(" / "))));
    a->d->syncTimer.stop();

    // One row, under the service's uuid, with the edit still to send.
    const LmTestServiceData::Account account = server();
    QString newUuid;
    if (shelf) {
        for (const auto& kv : account.bookshelves)
            if (kv.first != shelfId(Novels).toStdString())
                newUuid = fromStd(kv.first);
    } else {
        for (const auto& kv : account.books)
            if (kv.first != bookId(1).toStdString() && kv.first != bookId(2).toStdString())
                newUuid = fromStd(kv.first);
    }
    QVERIFY(!newUuid.isEmpty());
    QCOMPARE(shelf ? newShelf->uuid() : newBook->uuid(), newUuid);
    const QString column = shelf ? QStringLiteral("name") : QStringLiteral("title");
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT uuid||'|'||%1||'|'||(dirty!=0) FROM %2 WHERE %1='%3' "
                                                   "OR uuid IN ('%4', '%5')")
                                        .arg(column, table, edited, oldUuid, newUuid)),
             QStringLiteral("%1|%2|1").arg(newUuid, edited));
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE creator IS NULL").arg(table)),
             QStringLiteral("0"));

    // Sent under the new uuid, created once.
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(int(m_store->calls(create).size()), 1);
    const std::string sentUuid = shelf ? m_store->calls("updateBookshelf").back().arg<Bookshelf>(1).uuid
                                       : m_store->calls("updateBook").back().arg<Book>(1).uuid;
    QCOMPARE(fromStd(sentUuid), newUuid);
    QCOMPARE(fromStd(shelf ? server().bookshelves.at(sentUuid).name : server().books.at(sentUuid).title), edited);

    // And after a restart.
    newShelf.reset();
    newBook.reset();
    a.reset();
    a = device("a");
    if (shelf) {
        QVERIFY(a->manager->findBookshelf(newUuid));
        QCOMPARE(a->manager->findBookshelf(newUuid)->name(), edited);
    } else {
        QVERIFY(a->manager->loadBook(newUuid));
        QCOMPARE(a->manager->loadBook(newUuid)->title(), edited);
    }
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(int(m_store->calls(create).size()), 1);
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::manyBooksRemovedInOneChange_data()
{
    QTest::addColumn<int>("books");
    QTest::addColumn<bool>("withShelf"); // device A removes their shelf, else the service has removed them
    QTest::newRow("16 books") << 16 << false;
    QTest::newRow("17 books") << 17 << false;
    QTest::newRow("40 books") << 40 << false;
    QTest::newRow("1,000 books") << 1000 << false;
    QTest::newRow("a shelf of 20 books") << 20 << true;
}

// A removal of many books is one change: the service gives it one number,
// so the chunk that reaches that number lists every book it removed.
void TestLmBookSync::manyBooksRemovedInOneChange()
{
    QFETCH(int, books);
    QFETCH(bool, withShelf);
    // A book stays where the account has room for it.
    const int others = books < g_Service_constants.BOOK_COUNT_MAX ? 1 : 0;
    seedService(books, 0, others);
    std::vector<std::string> removed;
    for (int n = 1; n <= books; ++n)
        removed.push_back(bookId(n).toStdString());
    if (withShelf) {
        auto a = device("a");
        settleConverged(*a);
        if (QTest::currentTestFailed())
            return;
    }
    {
        auto b = device("b");
        settleConverged(*b);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(b->manager->userBookCount(), books + others);
    }
    const int before = server().updateCount;
    if (withShelf) {
        auto a = device("a");
        QVERIFY(a->manager->expungeBookshelf(a->shelf(Science)));
        settleConverged(*a);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(int(m_store->calls("expungeBooks").size()), 1);
        auto sent = m_store->calls("expungeBooks").front().arg<std::vector<std::string>>(1);
        std::sort(sent.begin(), sent.end());
        QCOMPARE(sent, removed);
    } else {
        m_data->expungeBooks(kUserStd, removed);
    }
    QCOMPARE(server().updateCount, before + (withShelf ? 2 : 1));

    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT group_concat(uuid) FROM book WHERE creator='alice'")),
             others ? bookId(books + 1) : QString());
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE creator='alice'")),
             withShelf ? QStringLiteral("0") : QStringLiteral("1"));
}

void TestLmBookSync::manyRemovalsLeaveTheLoopTurning_data()
{
    QTest::addColumn<int>("books");
    QTest::addColumn<bool>("switchUser"); // else a book kept is retitled
    QTest::newRow("65 books") << 65 << false;
    QTest::newRow("128 books") << 128 << false;
    QTest::newRow("150 books") << 150 << false;
    QTest::newRow("150 books, user switched") << 150 << true;
}

// A change that removes many books of a shown shelf is applied a part at a
// time: what the GUI thread was asked to do meanwhile runs between the
// parts (here a book kept retitled, or another user signed in), and the
// outcome is that of one removal.
void TestLmBookSync::manyRemovalsLeaveTheLoopTurning()
{
    QFETCH(int, books);
    QFETCH(bool, switchUser);
    const int kept = books + 1;
    seedService(books, 100, 1);
    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    LmBookshelf* shelf = b->shelf(Science);
    QCOMPARE(shelf->books().size(), books);
    std::vector<std::string> removed;
    for (int n = 1; n <= books; ++n)
        removed.push_back(bookId(n).toStdString());
    m_data->expungeBooks(kUserStd, removed);
    const size_t updatesBefore = m_store->calls("updateBook").size();

    // At the first removal the GUI thread is asked to act; the removals
    // seen by then tell whether it acted in the middle.
    LmUserInfo* other = lmMakeTestUser(QStringLiteral("bob"), QString::fromStdString(m_store->address()));
    const auto releaseOther = qScopeGuard([other]() { other->release(); });
    QObject context;
    int removals = 0;
    int seenMeanwhile = -1;
    connect(shelf, &LmBookshelf::booksAboutToBeRemoved, &context, [&](int first, int last) {
        removals += last - first + 1;
        if (seenMeanwhile != -1)
            return;
        seenMeanwhile = 0;
        QMetaObject::invokeMethod(&context, [&]() {
            seenMeanwhile = removals;
            if (switchUser) {
                b->manager->setCurrentUser(other);
            } else {
                b->book(kept)->setTitle(QStringLiteral("Kept"));
                b->book(kept)->confirmModified();
            }
        }, Qt::QueuedConnection);
    });
    // The edit's timer may add a cycle once this one ends.
    QStringList errors;
    settle(*b, switchUser ? &errors : nullptr);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(seenMeanwhile > 0 && seenMeanwhile < books, qPrintable(QString::number(seenMeanwhile)));
    if (switchUser) {
        QCOMPARE(errors, QStringList{ QStringLiteral("user changed") });
        b->manager->setCurrentUser(b->user);
        shelf = b->shelf(Science);
        QVERIFY(shelf);
        QCOMPARE(shelf->books().size(), books - seenMeanwhile);
    } else {
        QCOMPARE(shelf->books().size(), 0);
    }
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    // Removed here as one removal: rows of no account, nothing to send back;
    // the edit made meanwhile is sent.
    QCOMPARE(b->shelf(Science)->books().size(), 0);
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT group_concat(uuid) FROM book WHERE creator='alice'")),
             bookId(kept));
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM book WHERE creator IS NULL AND usn=0 "
                                                   "AND bookshelf_uuid IS NULL AND dirty=0")),
             QString::number(books));
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM xbook")), QStringLiteral("0"));
    QCOMPARE(b->number(QStringLiteral("SELECT last_update_count FROM account WHERE username='alice'")),
             server().updateCount);
    QVERIFY(m_store->calls("expungeBooks").empty());
    const std::vector<LmTestCall> updates = m_store->calls("updateBook");
    QCOMPARE(updates.size(), updatesBefore + (switchUser ? 0 : 1));
    if (!switchUser) {
        QCOMPARE(updates.back().arg<Book>(1).uuid, bookId(kept).toStdString());
        QCOMPARE(updates.back().arg<Book>(1).title, std::string("Kept"));
    }
}

void TestLmBookSync::largeNotes_data()
{
    QTest::addColumn<int>("books");
    QTest::addColumn<int>("notesBytes");
    QTest::addColumn<int>("madeOnA"); // 0: found at the service, 1: a new book on A, 2: a known book on A
    QTest::newRow("new book with notes of 1.01 MB") << 1 << 1013783 << 1;
    QTest::newRow("known book given notes of 1.01 MB") << 1 << 1013783 << 2;
    QTest::newRow("sixteen books of 2 MB notes on a fresh device") << 16 << 2000000 << 0;
}

// Notes longer than the longest string go to the service and come back, on
// the device that wrote them and on another; a chunk too large for one
// message is asked for again with fewer entries.
void TestLmBookSync::largeNotes()
{
    QFETCH(int, books);
    QFETCH(int, notesBytes);
    QFETCH(int, madeOnA);
    QByteArray notes;
    if (madeOnA) {
        auto a = smallLibrary();
        if (QTest::currentTestFailed())
            return;
        notes = lmNotesOfSize(notesBytes);
        if (madeOnA == 1)
            a->addBook(3, Novels);
        LmBookInfo* book = a->book(madeOnA == 1 ? 3 : 1);
        QVERIFY(book->setAnnotationData(notes));
        book->confirmModified();
        settleConverged(*a);
        if (QTest::currentTestFailed())
            return;
    } else {
        seedService(books, notesBytes);
        notes = lmNotesOfSize(notesBytes);
    }
    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM book WHERE creator='alice' AND "
                                                   "length(annotation)=%1").arg(notesBytes)),
             QString::number(books));
    if (!madeOnA) {
        // Sixteen such books are more than one message: fewer were asked for.
        QStringList asked;
        for (const LmTestCall& call : m_store->calls("getSyncChunk"))
            asked << QString::number(call.arg<int32_t>(2));
        QVERIFY2(asked.size() > 1 && asked.first() == QLatin1String("16") && asked.contains(QStringLiteral("8")),
                 qPrintable(asked.join(' ')));
    }
    QVERIFY(b->book(madeOnA == 1 ? 3 : 1)->annotationData() == notes);
}

void TestLmBookSync::notesBeyondOneMessage_data()
{
    QTest::addColumn<bool>("newBook");
    QTest::addColumn<QString>("title"); // empty: the book's own
    QTest::newRow("new book") << true << QString();
    QTest::newRow("known book") << false << QString();
    QTest::newRow("known book titled with markers") << false << QStringLiteral("Notes %1 of %2, 100%3");
}

// Notes that no reply could carry back (a byte beyond those of the largest
// book one message brings) are not sent: the cycle names the book, the
// notes stay here to be sent once they are shorter, and the book's other
// fields (all of a new book) and every other change still go.
void TestLmBookSync::notesBeyondOneMessage()
{
    QFETCH(bool, newBook);
    QFETCH(QString, title);
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;
    if (!title.isEmpty()) {
        a->book(1)->setTitle(title);
        a->book(1)->confirmModified();
        settle(*a);
        if (QTest::currentTestFailed())
            return;
    }
    m_store->clearCalls();
    const QByteArray& notes = notesTooLargeToSend();
    if (newBook)
        a->addBook(3, Novels);
    const int n = newBook ? 3 : 1;
    if (title.isEmpty())
        title = QStringLiteral("Title %1").arg(bookId(n));
    LmBookInfo* book = a->book(n);
    QVERIFY(book->setAnnotationData(notes));
    book->confirmModified();
    // Another edit made meanwhile.
    a->book(2)->setTitle(QStringLiteral("Edited meanwhile"));
    a->book(2)->confirmModified();

    LmMessageLog log;
    QStringList errors;
    settle(*a, &errors);
    if (QTest::currentTestFailed())
        return;
    a->d->syncTimer.stop();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first(), QStringLiteral("book notes too large to send: \"") + title
                                 + QStringLiteral("\" (%1 bytes, at most %2)")
                                       .arg(notes.size())
                                       .arg(LmBookManagerPrivate::maxAnnotationBytes()));
    QCOMPARE(log.matching(QStringLiteral("book notes too large to send:")).size(), 1);
    // The new book went without its notes; nothing of the known one, whose
    // notes alone changed; the edit of the other went.
    QCOMPARE(int(m_store->calls("createBook").size()), newBook ? 1 : 0);
    if (newBook) {
        const Book created = m_store->calls("createBook").front().arg<Book>(1);
        QCOMPARE(fromStd(created.title), title);
        QVERIFY(!created.__isset.annotationData);
    }
    QCOMPARE(int(m_store->calls("updateBook").size()), 1);
    QCOMPARE(fromStd(m_store->calls("updateBook").front().arg<Book>(1).uuid), bookId(2));
    QCOMPARE(fromStd(server().books.at(bookId(2).toStdString()).title), QStringLiteral("Edited meanwhile"));
    QVERIFY(server().books.at(bookId(n).toStdString()).annotationData.empty());
    // The notes stay, still to be sent.
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT length(annotation), usn=0, dirty FROM book WHERE uuid='%1'")
                                        .arg(bookId(n))),
             QStringLiteral("%1|0|16").arg(notes.size()));
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT dirty FROM book WHERE uuid='%1'").arg(bookId(2))),
             QStringLiteral("0"));
    QVERIFY(a->book(n)->annotationData() == notes);

    // Once they fit, they go.
    const QByteArray shorter = lmNotesOfSize(4000);
    QVERIFY(a->book(n)->setAnnotationData(shorter));
    a->book(n)->confirmModified();
    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(bytes(server().books.at(bookId(n).toStdString()).annotationData) == shorter);
}

// A book whose notes no reply could carry back holds back its notes alone:
// its other changes (moved off a shelf that is then removed, renamed, moved
// to the trash) reach the service and the other device, which keeps the
// book in the account; the cycle names the notes.
void TestLmBookSync::onlyTheNotesWait()
{
    bothDevicesSynced();
    if (QTest::currentTestFailed())
        return;

    const QByteArray& notes = notesTooLargeToSend();
    const QString title = QStringLiteral("Renamed on A");
    {
        auto a = device("a");
        LmBookInfo* book = a->book(1);
        QVERIFY(book->setAnnotationData(notes));
        book->confirmModified();
        a->moveBook(1, Poetry);
        QVERIFY(a->manager->expungeBookshelf(a->shelf(Novels)));
        book->setTitle(title);
        book->setActive(false);
        book->confirmModified();
        QStringList errors;
        settle(*a, &errors);
        if (QTest::currentTestFailed())
            return;
        a->d->syncTimer.stop();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QStringLiteral("book notes too large to send: \"%1\"").arg(title)),
                 qPrintable(errors.first()));
        // The service has the rest of the change, and none of the notes.
        const Book held = server().books.at(bookId(1).toStdString());
        QCOMPARE(fromStd(held.bookshelfUuid), shelfId(Poetry));
        QCOMPARE(fromStd(held.title), title);
        QVERIFY(!held.active);
        QVERIFY(held.annotationData.empty());
        // The notes wait here, their bit alone dirty.
        QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT usn, dirty, length(annotation) FROM book WHERE uuid='%1'")
                                            .arg(bookId(1))),
                 QStringLiteral("%1|16|%2").arg(held.updateSequenceNum).arg(notes.size()));
    }

    // B follows: the book stays in the account, with A's change.
    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT creator, bookshelf_uuid, title, active FROM book "
                                                   "WHERE uuid='%1'").arg(bookId(1))),
             QStringLiteral("alice|%1|%2|0").arg(shelfId(Poetry), title));
    QVERIFY(!b->manager->findBookshelf(shelfId(Novels)));
}

void TestLmBookSync::changeBeyondOneMessage_data()
{
    QTest::addColumn<bool>("known"); // the device holds the book with earlier notes
    QTest::newRow("fresh device") << false;
    QTest::newRow("device with the book's earlier notes") << true;
}

// A change that no reply can carry whole (notes another client stored
// beyond one message) stops nothing: it comes without its notes, the cycle
// names the book, and the book's other fields and every change after it
// arrive. The notes here stay as they were, and later cycles do not ask
// for that change again.
void TestLmBookSync::changeBeyondOneMessage()
{
    QFETCH(bool, known);
    const auto newBook = [this](int n, const std::string& notes) {
        Book b;
        b.__set_uuid(bookId(n).toStdString());
        b.__set_documentHashid(QStringLiteral("%1").arg(n, 40, 10, QLatin1Char('0')).toStdString());
        b.__set_title(QStringLiteral("Book %1").arg(n).toStdString());
        b.__set_active(true);
        if (!notes.empty())
            b.__set_annotationData(notes);
        m_data->createBook(kUserStd, b);
    };
    std::string tooLong = lmNotesOfSize(LmBookManagerPrivate::maxAnnotationBytes() + 100000).toStdString();
    const QByteArray earlier = lmNotesOfSize(2000);
    QString title = QStringLiteral("Book 1");
    if (known) {
        newBook(1, earlier.toStdString());
        auto b = device("b");
        settleConverged(*b);
        if (QTest::currentTestFailed())
            return;
        // Another client retitles the book and stores the long notes.
        title = QStringLiteral("Book 1, retitled");
        Book edit;
        edit.__set_uuid(bookId(1).toStdString());
        edit.__set_title(title.toStdString());
        edit.__set_annotationData(tooLong);
        m_data->updateBook(kUserStd, edit);
    } else {
        newBook(1, tooLong);
    }
    tooLong = std::string();
    newBook(2, std::string());
    newBook(3, std::string());
    const int changed = m_data->account(kUserStd).books.at(bookId(1).toStdString()).updateSequenceNum;
    const int count = m_data->account(kUserStd).updateCount;

    auto b = device("b");
    m_store->clearCalls();
    LmMessageLog log;
    QStringList errors;
    settle(*b, &errors);
    if (QTest::currentTestFailed())
        return;
    b->d->syncTimer.stop();
    // Everything arrived, book 1 without the notes that could not.
    const QString rows = QStringLiteral("SELECT group_concat(uuid||'|'||title||'|'||usn||'|'||dirty||'|'||"
                                        "hex(ifnull(annotation, '')), ' ') FROM (SELECT * FROM book "
                                        "WHERE creator='alice' ORDER BY uuid)");
    QCOMPARE(lmSqlite(b->d->dbFile, rows),
             QStringLiteral("%1|%2|%3|0|%4 %5|Book 2|%6|0| %7|Book 3|%8|0|")
                 .arg(bookId(1), title).arg(changed)
                 .arg(QString::fromLatin1(known ? earlier.toHex().toUpper() : QByteArray()))
                 .arg(bookId(2)).arg(count - 1).arg(bookId(3)).arg(count));
    QVERIFY(b->book(1)->annotationData() == (known ? earlier : QByteArray()));
    QCOMPARE(lmSqlite(b->d->dbFile, QStringLiteral("SELECT last_update_count FROM account WHERE username='alice'")),
             QString::number(count));
    // The cycle names the book.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QStringLiteral("book notes too large to fetch: \"%1\"").arg(title)),
             qPrintable(errors.first()));
    QCOMPARE(log.matching(QStringLiteral("book notes too large to fetch:")).size(), 1);
    // That change alone was asked for without notes, once.
    QStringList withoutNotes;
    for (const LmTestCall& call : m_store->calls("getSyncChunk")) {
        if (!call.arg<SyncChunkFilter>(3).includeBookAnnotations)
            withoutNotes << QStringLiteral("%1/%2").arg(call.arg<int32_t>(1)).arg(call.arg<int32_t>(2));
    }
    QCOMPARE(withoutNotes, QStringList{ QStringLiteral("%1/1").arg(changed - 1) });

    // Later cycles go on after it.
    m_store->clearCalls();
    newBook(4, std::string());
    settle(*b);
    if (QTest::currentTestFailed())
        return;
    b->d->syncTimer.stop();
    QStringList asked;
    for (const LmTestCall& call : m_store->calls("getSyncChunk")) {
        asked << QStringLiteral("%1/%2/%3").arg(call.arg<int32_t>(1)).arg(call.arg<int32_t>(2))
                     .arg(call.arg<SyncChunkFilter>(3).includeBookAnnotations);
    }
    QCOMPARE(asked, QStringList{ QStringLiteral("%1/16/1").arg(count) });
    QVERIFY(b->book(4));
    QVERIFY(b->book(1)->annotationData() == (known ? earlier : QByteArray()));
}

// The change asked for without notes may no longer be the one whose notes
// did not fit: another device shortened them meanwhile, and the next
// change, whose notes fit, comes first. That one still arrives with its
// notes, and no book is named.
void TestLmBookSync::changeReplacedWhileAsked()
{
    const auto store = [this](int n, const QByteArray& notes) {
        Book b;
        b.__set_uuid(bookId(n).toStdString());
        b.__set_documentHashid(QStringLiteral("%1").arg(n, 40, 10, QLatin1Char('0')).toStdString());
        b.__set_title(QStringLiteral("Book %1").arg(n).toStdString());
        b.__set_active(true);
        b.__set_annotationData(notes.toStdString());
        if (m_data->account(kUserStd).books.count(b.uuid))
            m_data->updateBook(kUserStd, b);
        else
            m_data->createBook(kUserStd, b);
    };
    // Book 1 (its notes then beyond one reply), book 2; book 1's notes were
    // shortened after the asks with notes, which got replies beyond the
    // message limit (a client reads their length only).
    store(1, lmNotesOfSize(3000));
    store(2, lmNotesOfSize(2000));
    store(1, lmNotesOfSize(1000));
    const uint32_t beyond = uint32_t(LmBookManagerPrivate::serviceLimits().messageBytes) * 2;
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i)
        length[size_t(i)] = char((beyond >> (24 - 8 * i)) & 0xff);
    for (int ask = 16; ask >= 1; ask /= 2)
        m_store->scriptBytes("getSyncChunk", length);

    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(b->book(2)->annotationData() == lmNotesOfSize(2000));
    QStringList asked;
    for (const LmTestCall& call : m_store->calls("getSyncChunk")) {
        asked << QStringLiteral("%1/%2").arg(call.arg<int32_t>(1)).arg(call.arg<int32_t>(2))
                     + (call.arg<SyncChunkFilter>(3).includeBookAnnotations ? QString() : QStringLiteral("-"));
    }
    QCOMPARE(asked.join(' '), QStringLiteral("0/16 0/8 0/4 0/2 0/1 0/1- 0/1 2/16"));
}

void TestLmBookSync::removalCrossesAnEdit_data()
{
    QTest::addColumn<bool>("shelf"); // A removes shelf Poetry, else book 1
    QTest::addColumn<QString>("onB"); // what B does to it meanwhile
    QTest::newRow("book renamed on B") << false << "rename";
    QTest::newRow("book only opened on B") << false << "open";
    QTest::newRow("book left alone on B") << false << "";
    QTest::newRow("book removed on B too") << false << "remove";
    QTest::newRow("shelf renamed on B") << true << "rename";
    QTest::newRow("shelf left alone on B") << true << "";
    QTest::newRow("shelf removed on B too") << true << "remove";
    QTest::newRow("book moved onto the shelf on B") << true << "move onto";
    QTest::newRow("book added onto the shelf on B") << true << "add onto";
}

// A removes a book or a shelf while B edits it: the removal waiting on A is
// not undone by B's newer version. It reaches the service after B's edit
// (the last change sent wins), and every device ends without the object.
// A book B puts on the shelf meanwhile goes with it. (One device at a time:
// they share the process.)
void TestLmBookSync::removalCrossesAnEdit()
{
    QFETCH(bool, shelf);
    QFETCH(QString, onB);
    LmMessageLog log;
    bothDevicesSynced();
    if (QTest::currentTestFailed())
        return;
    {
        auto a = device("a");
        QVERIFY2(shelf ? a->manager->expungeBookshelf(a->shelf(Poetry)) : a->manager->expungeBook(a->book(1)),
                 qPrintable(log.messages().join('\n')));
    }
    {
        auto b = device("b");
        if (onB == QLatin1String("rename")) {
            if (shelf) {
                b->shelf(Poetry)->setName(QStringLiteral("Renamed on B"));
                b->shelf(Poetry)->confirmModified();
            } else {
                b->book(1)->setTitle(QStringLiteral("Renamed on B"));
                b->book(1)->confirmModified();
            }
        } else if (onB == QLatin1String("open")) {
            b->manager->addRecentlyRead(b->book(1));
        } else if (onB == QLatin1String("remove")) {
            QVERIFY(shelf ? b->manager->expungeBookshelf(b->shelf(Poetry)) : b->manager->expungeBook(b->book(1)));
        } else if (onB == QLatin1String("move onto")) {
            b->moveBook(1, Poetry);
        } else if (onB == QLatin1String("add onto")) {
            b->addBook(3, Poetry);
        }
        settleConverged(*b);
        if (QTest::currentTestFailed())
            return;
    }

    for (const char* name : { "a", "b", "a", "b" }) {
        auto dev = device(name);
        settleConverged(*dev);
        if (QTest::currentTestFailed())
            return;
        if (shelf)
            QVERIFY(!dev->manager->findBookshelf(shelfId(Poetry)));
        else
            QVERIFY(!dev->shelf(Novels)->books().contains(dev->book(1)));
    }
    const LmTestServiceData::Account account = server();
    if (shelf) {
        QVERIFY(!account.bookshelves.count(shelfId(Poetry).toStdString()));
        QVERIFY(!account.books.count(bookId(3).toStdString()));
        QCOMPARE(int(account.books.size()), onB == QLatin1String("move onto") ? 1 : 2);
    } else {
        QVERIFY(!account.books.count(bookId(1).toStdString()));
        QCOMPARE(int(account.books.size()), 1);
        // A keeps it as a book of no account, as it was removed.
        QCOMPARE(lmSqlite(path("a"), QStringLiteral("SELECT creator IS NULL, bookshelf_uuid IS NULL, usn, title "
                                                    "FROM book WHERE uuid='%1'").arg(bookId(1))),
                 QStringLiteral("1|1|0|Title %1").arg(bookId(1)));
    }
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::creationWhoseAnswerWasLost_data()
{
    QTest::addColumn<bool>("shelf");    // a new shelf, else a new book
    QTest::addColumn<bool>("renaming"); // the service stores it under a uuid of its own
    QTest::addColumn<bool>("timedOut"); // the answer came too late, else the connection dropped
    QTest::addColumn<bool>("twin");     // another device made one of the same document or name
    QTest::addColumn<bool>("withBook"); // the new shelf holds a new book
    QTest::addColumn<bool>("edited");   // the book is retitled (the shelf renamed) here after the loss
    QTest::addColumn<int>("others");    // books made elsewhere before: the copy comes in a later chunk
    QTest::newRow("book, renaming service") << false << true << false << false << false << false << 0;
    QTest::newRow("book, renaming service, timed out") << false << true << true << false << false << false << 0;
    QTest::newRow("book, renaming service, twin elsewhere") << false << true << false << true << false << false << 0;
    QTest::newRow("book, renaming service, retitled here") << false << true << false << false << false << true << 0;
    QTest::newRow("book, renaming service, second chunk") << false << true << false << false << false << false << 20;
    QTest::newRow("book, service keeps the uuid") << false << false << false << false << false << false << 0;
    QTest::newRow("shelf, renaming service") << true << true << false << false << false << false << 0;
    QTest::newRow("shelf holding a new book, renaming service") << true << true << false << false << true << false << 0;
    QTest::newRow("shelf, renaming service, twin elsewhere") << true << true << false << true << false << false << 0;
    QTest::newRow("shelf, renaming service, renamed here") << true << true << false << false << false << true << 0;
    QTest::newRow("shelf, service keeps the uuid") << true << false << false << false << false << false << 0;
}

// A new book or shelf that the service stored, whose answer never came: the
// service's copy, when it comes back, is known as that object and takes its
// uuid; it is not created again, and only what changed here since is sent.
// One of the same document (or name) made elsewhere at another time stays
// another object.
void TestLmBookSync::creationWhoseAnswerWasLost()
{
    QFETCH(bool, shelf);
    QFETCH(bool, renaming);
    QFETCH(bool, timedOut);
    QFETCH(bool, twin);
    QFETCH(bool, withBook);
    QFETCH(bool, edited);
    QFETCH(int, others);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;
    if (timedOut) {
        // Started again with a short time-out for the call held.
        a.reset();
        m_timeout = 1000;
        a = device("a");
    }
    m_data->setRenameCreated(renaming);
    m_store->clearCalls();

    const std::string create = shelf ? "createBookshelf" : "createBook";
    QExplicitlySharedDataPointer<LmBookshelf> newShelf;
    QExplicitlySharedDataPointer<LmBookInfo> newBook;
    if (shelf) {
        a->manager->bookshelves()->append(lmNewShelf(shelfId(Poetry), kUser));
        newShelf = a->shelf(Poetry);
    }
    if (!shelf || withBook) {
        a->addBook(3, shelf ? Poetry : Novels);
        newBook = a->book(3);
    }
    const QString name = shelf ? newShelf->name() : QString();
    const QString hashid = newBook ? newBook->documentHashid() : QString();
    const QDateTime created = shelf ? newShelf->created() : newBook->created();
    // Made on another device an hour later, before A's answer is lost.
    const int64_t later = LmSvcUtil::msecsFromDateTime(created) + 3600 * 1000;
    std::string twinUuid;
    if (twin && shelf) {
        Bookshelf other;
        other.__set_name(name.toStdString());
        other.__set_created(later);
        twinUuid = m_data->createBookshelf(kUserStd, other).uuid;
    } else if (twin) {
        Book other;
        other.__set_bookshelfUuid(shelfId(Novels).toStdString());
        other.__set_documentHashid(hashid.toStdString());
        other.__set_title("Twin");
        other.__set_created(later);
        twinUuid = m_data->createBook(kUserStd, other).uuid;
    }
    for (int n = 0; n < others; ++n) {
        Book other;
        other.__set_documentHashid(QStringLiteral("%1").arg(100 + n, 40, 10, QLatin1Char('0')).toStdString());
        other.__set_title("Other");
        m_data->createBook(kUserStd, other);
    }
    if (timedOut)
        m_store->scriptHold(create);
    else
        m_store->scriptDrop(create);
    QStringList errors;
    settle(*a, &errors);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(errors.size(), 1);
    QVERIFY(!errors.first().isEmpty());
    if (timedOut)
        m_store->releaseHeld();
    m_store->clearScript();
    a->d->setServiceTimeout(30000);
    a->d->syncTimer.stop();
    QCOMPARE(int(m_store->calls(create).size()), 1);
    if (edited && shelf) {
        newShelf->setName(QStringLiteral("Renamed here"));
        newShelf->confirmModified();
    } else if (edited) {
        newBook->setTitle(QStringLiteral("Retitled here"));
        newBook->confirmModified();
    }

    for (int i = 0; i < 3; ++i) {
        settleConverged(*a);
        if (QTest::currentTestFailed())
            return;
    }
    // Created once; the twin stays apart.
    QCOMPARE(int(m_store->calls(create).size()), 1);
    QCOMPARE(int(m_store->calls("createBook").size()), newBook ? 1 : 0);
    const LmTestServiceData::Account account = server();
    const QString uuid = shelf ? newShelf->uuid() : newBook->uuid();
    QCOMPARE(uuid != (shelf ? shelfId(Poetry) : bookId(3)), renaming);
    QStringList same;
    for (const auto& kv : account.bookshelves) {
        if (shelf && (fromStd(kv.second.name) == name || fromStd(kv.second.name) == newShelf->name())) {
            same << fromStd(kv.first);
            QCOMPARE(kv.second.created, kv.first == twinUuid ? later : LmSvcUtil::msecsFromDateTime(created));
        }
    }
    for (const auto& kv : account.books) {
        if (!shelf && fromStd(kv.second.documentHashid) == hashid) {
            same << fromStd(kv.first);
            QCOMPARE(kv.second.created, kv.first == twinUuid ? later : LmSvcUtil::msecsFromDateTime(created));
            QCOMPARE(fromStd(kv.second.title), kv.first == twinUuid ? QStringLiteral("Twin") : newBook->title());
        }
    }
    same.sort();
    QStringList expected{ uuid };
    if (twin)
        expected << fromStd(twinUuid);
    expected.sort();
    QCOMPARE(same, expected);
    QCOMPARE(int(account.bookshelves.size()), shelf ? (twin ? 3 : 2) : 1);
    QCOMPARE(int(account.books.size()), 2 + others + (newBook ? 1 : 0) + (twin && !shelf ? 1 : 0));
    // Only what changed since went as a change (the title or name), under the
    // service's uuid.
    int updates = 0;
    for (const LmTestCall& call : m_store->calls(shelf ? "updateBookshelf" : "updateBook")) {
        const bool ofIt = shelf ? call.arg<Bookshelf>(1).uuid == uuid.toStdString()
                                : call.arg<Book>(1).uuid == uuid.toStdString();
        if (!ofIt)
            continue;
        ++updates;
        if (shelf) {
            const Bookshelf sent = call.arg<Bookshelf>(1);
            QVERIFY(sent.__isset.name && !sent.__isset.created);
        } else {
            const Book sent = call.arg<Book>(1);
            QVERIFY(sent.__isset.title && !sent.__isset.documentHashid && !sent.__isset.bookshelfUuid
                    && !sent.__isset.created);
        }
    }
    QCOMPARE(updates, edited ? 1 : 0);
    // The live objects carry the service's uuid, and one row does.
    if (shelf) {
        QCOMPARE(a->manager->findBookshelf(uuid), newShelf.data());
        QVERIFY(!renaming || !a->manager->findBookshelf(shelfId(Poetry)));
    }
    if (newBook) {
        QCOMPARE(a->manager->loadBook(newBook->uuid()), newBook.data());
        QCOMPARE(fromStd(account.books.at(newBook->uuid().toStdString()).bookshelfUuid), newBook->bookshelfUuid());
        if (shelf)
            QCOMPARE(newBook->bookshelfUuid(), uuid);
    }
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE uuid IN ('%2', '%3')")
                                        .arg(shelf ? QStringLiteral("bookshelf") : QStringLiteral("book"),
                                             shelf ? shelfId(Poetry) : bookId(3), uuid)),
             QStringLiteral("1"));

    // Another device sees it once as well.
    newShelf.reset();
    newBook.reset();
    a.reset();
    auto b = device("b");
    settleConverged(*b);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::removalOfUnansweredCreation_data()
{
    QTest::addColumn<bool>("shelf");    // a new shelf, else a new book
    QTest::addColumn<bool>("withBook"); // the new shelf holds a new book
    QTest::addColumn<bool>("renaming"); // the service stores it under a uuid of its own
    QTest::addColumn<bool>("lost");     // its creation was sent and the answer lost, else never sent
    QTest::newRow("book, renaming service") << false << false << true << true;
    QTest::newRow("book, service keeps the uuid") << false << false << false << true;
    QTest::newRow("shelf, renaming service") << true << false << true << true;
    QTest::newRow("shelf, service keeps the uuid") << true << false << false << true;
    QTest::newRow("shelf holding a new book, renaming service") << true << true << true << true;
    QTest::newRow("shelf holding a new book, service keeps the uuid") << true << true << false << true;
    QTest::newRow("book never sent") << false << false << true << false;
}

// A removes a new book or shelf whose creation the service may hold though
// it never answered: the removal goes all the same (under the service's
// uuid once the copy comes back: a book known by its document and created
// time, a shelf by its name and created time), so the object does not come
// back, on A or on B, which saw it meanwhile. One never sent ends the same
// way.
void TestLmBookSync::removalOfUnansweredCreation()
{
    QFETCH(bool, shelf);
    QFETCH(bool, withBook);
    QFETCH(bool, renaming);
    QFETCH(bool, lost);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;
    m_data->setRenameCreated(renaming);
    if (shelf)
        a->manager->bookshelves()->append(lmNewShelf(shelfId(Poetry), kUser));
    if (!shelf || withBook)
        a->addBook(3, shelf ? Poetry : Novels);
    if (lost) {
        m_store->scriptDrop(shelf ? "createBookshelf" : "createBook");
        QStringList errors;
        settle(*a, &errors);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(errors.size(), 1);
        m_store->clearScript();
        a->d->syncTimer.stop();
        QCOMPARE(int(server().bookshelves.size() + server().books.size()), 4);
        // B sees it meanwhile (one device at a time: they share the process).
        a.reset();
        {
            auto b = device("b");
            settleConverged(*b);
            if (QTest::currentTestFailed())
                return;
        }
        a = device("a");
    }
    QVERIFY2(shelf ? a->manager->expungeBookshelf(a->shelf(Poetry)) : a->manager->expungeBook(a->book(3)),
             qPrintable(log.messages().join('\n')));

    for (int i = 0; i < 2; ++i) {
        settleConverged(*a);
        if (QTest::currentTestFailed())
            return;
    }
    const LmTestServiceData::Account account = server();
    QCOMPARE(int(account.bookshelves.size()), 1);
    QCOMPARE(int(account.books.size()), 2);
    QVERIFY(!a->manager->findBookshelf(shelfId(Poetry)));
    // A keeps the new book as a book of no account, and no row of the shelf.
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM book WHERE creator IS NULL")),
             QString::number(!shelf || withBook));
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE creator IS NULL")),
             QStringLiteral("0"));
    a.reset();
    auto b = device("b");
    settleConverged(*b);
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::creationOfAnotherAccountStaysApart_data()
{
    QTest::addColumn<bool>("removed"); // bob removed it, his removal waiting
    QTest::newRow("row of another account never answered") << false;
    QTest::newRow("row another account removed") << true;
}

// A new book at the service with the document and created time of a row
// here that is not the account's (nor one the account removed) is another
// object: nothing is merged into that row, and the copy is not taken for
// one the account removed.
void TestLmBookSync::creationOfAnotherAccountStaysApart()
{
    QFETCH(bool, removed);
    LmMessageLog log;
    auto a = smallLibrary();
    if (QTest::currentTestFailed())
        return;
    m_data->setRenameCreated(true);
    const QString bob = QStringLiteral("bob");
    const QString uuid = bookId(9);
    const QString hashid = QStringLiteral("e").repeated(40);
    const QDateTime created(QDate(2026, 6, 1), QTime(8, 0), Qt::UTC);
    const QString creator = removed ? QString() : bob;
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("INSERT INTO account (username) VALUES ('bob');")), QString());
    {
        std::lock_guard<std::mutex> lock(a->d->mutex);
        QSqlQuery q = a->d->newQuery();
        q.prepare(QStringLiteral("INSERT INTO book (uuid, creator, document_hashid, title, usn, created, updated, "
                                 "data_sign) VALUES (:uuid, :creator, :hashid, 'Bob''s', 0, :created, :created2, :sign)"));
        q.bindValue(QStringLiteral(":uuid"), uuid);
        q.bindValue(QStringLiteral(":creator"), creator);
        q.bindValue(QStringLiteral(":hashid"), hashid);
        q.bindValue(QStringLiteral(":created"), created);
        q.bindValue(QStringLiteral(":created2"), created);
        q.bindValue(QStringLiteral(":sign"), LmBookManagerPrivate::bookDataSign(uuid, creator, hashid));
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        if (removed) {
            q.prepare(QStringLiteral("INSERT INTO xbook (uuid, creator, data_sign) VALUES (:uuid, 'bob', :sign)"));
            q.bindValue(QStringLiteral(":uuid"), uuid);
            q.bindValue(QStringLiteral(":sign"), LmBookManagerPrivate::expungedDataSign(uuid, bob));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        q.finish();
    }
    Book other;
    other.__set_documentHashid(hashid.toStdString());
    other.__set_title("Alice's");
    other.__set_created(LmSvcUtil::msecsFromDateTime(created));
    m_data->createBook(kUserStd, other);

    settleConverged(*a);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(int(server().books.size()), 3);
    QCOMPARE(lmSqlite(a->d->dbFile, QStringLiteral("SELECT creator, usn, title FROM book WHERE uuid='%1'; "
                                                   "SELECT creator FROM xbook;").arg(uuid)),
             removed ? QStringLiteral("|0|Bob's\nbob") : QStringLiteral("bob|0|Bob's"));
    QVERIFY2(!log.contains(QStringLiteral("found at the service")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::bookLeftOnRemovedShelf_data()
{
    QTest::addColumn<bool>("seen"); // B saw the book on the shelf before its removal
    QTest::newRow("seen on the shelf before its removal") << true;
    QTest::newRow("in the chunk that removes the shelf") << false;
}

// Another device put book 3 on shelf Poetry just as a third removed the
// shelf (the removal crossed the book on the line): the service holds a
// book on a shelf it no longer has. A device that gets both in one chunk
// lets the book go with the shelf, at the service too, so it does not keep
// the book while B, which saw it on the shelf, dropped it.
void TestLmBookSync::bookLeftOnRemovedShelf()
{
    QFETCH(bool, seen);
    LmMessageLog log;
    bothDevicesSynced();
    if (QTest::currentTestFailed())
        return;
    Book put;
    put.__set_uuid(bookId(3).toStdString());
    put.__set_bookshelfUuid(shelfId(Poetry).toStdString());
    put.__set_documentHashid(std::string(40, 'c'));
    put.__set_title("Put on Poetry");
    m_data->createBook(kUserStd, put);
    if (seen) {
        auto b = device("b");
        settleConverged(*b);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(b->shelf(Poetry)->books().size(), 1);
    }
    m_data->expungeBookshelf(kUserStd, shelfId(Poetry).toStdString());

    // A gets the book and the shelf's removal in one chunk.
    for (const char* name : { "a", "b", "a", "b" }) {
        auto dev = device(name);
        settleConverged(*dev);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(!dev->manager->findBookshelf(shelfId(Poetry)));
    }
    const LmTestServiceData::Account account = server();
    QVERIFY(!account.books.count(bookId(3).toStdString()));
    QCOMPARE(int(account.books.size()), 2);
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

void TestLmBookSync::removalKilledAtEachStatement_data()
{
    QTest::addColumn<QString>("removal"); // what the child process removes
    QTest::newRow("book of the service") << "book";
    QTest::newRow("shelf with its two books") << "shelf";
    QTest::newRow("new book removed, put back, removed again") << "again";
}

// A removal ended by the process being killed (or the power cut) at any of
// its statements leaves it whole or undone: after a restart and a cycle,
// the device that removed the object, the service and another device
// agree. The child process (this program, see main) dies at the n-th
// statement of the removal, for n = 1, 2, ... until it gets through.
void TestLmBookSync::removalKilledAtEachStatement()
{
    QFETCH(QString, removal);
    LmMessageLog log;
    bothDevicesSynced();
    if (QTest::currentTestFailed())
        return;
    QString uuid = removal == QLatin1String("shelf") ? shelfId(Novels) : bookId(1);
    if (removal == QLatin1String("again")) {
        // Removed before it was ever sent, and put back: its first removal
        // waits still.
        auto a = device("a");
        a->addBook(3, Novels);
        QVERIFY(a->manager->expungeBook(a->book(3)));
        LmBookInfo* book = a->book(3);
        book->setCreator(kUser);
        book->setBookshelfUuid(shelfId(Novels));
        book->confirmModified();
        a->shelf(Novels)->append(book);
        uuid = bookId(3);
    }
    // Each try starts from the files as they are now.
    const QString copy = m_dir.filePath(QStringLiteral("kill-%1-").arg(removal));
    for (const char* name : { "a", "b" }) {
        QFile::remove(copy + QLatin1String(name));
        QVERIFY(QFile::copy(path(name), copy + QLatin1String(name)));
    }
    const LmTestServiceData::Account start = server();

    for (int statement = 1;; ++statement) {
        for (const char* name : { "a", "b" }) {
            for (const char* suffix : { "", "-wal", "-shm" })
                QFile::remove(path(name) + QLatin1String(suffix));
            QVERIFY(QFile::copy(copy + QLatin1String(name), path(name)));
        }
        m_data->updateAccount(kUserStd, [&start](LmTestServiceData::Account& a) { a = start; });

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    { QStringLiteral("--remove-and-die"), path("a"), removal, uuid, QString::number(statement) });
        QVERIFY(child.waitForFinished(60000));
        const bool killed = child.exitStatus() == QProcess::CrashExit;
        QVERIFY2(killed || child.exitCode() == 0, child.readAllStandardError().constData());

        // Started again from its files, A synchronises, then B, then A.
        for (const char* name : { "a", "b", "a" }) {
            auto dev = device(name);
            settleConverged(*dev);
            if (QTest::currentTestFailed()) {
                fprintf(stderr, "killed at statement %d\n", statement);
                return;
            }
        }
        // Whole or undone, the same everywhere.
        const LmTestServiceData::Account account = server();
        const bool there = removal == QLatin1String("shelf") ? account.bookshelves.count(uuid.toStdString()) != 0
                                                             : account.books.count(uuid.toStdString()) != 0;
        if (!killed) {
            QVERIFY(!there);
            QVERIFY2(statement > 3, qPrintable(QString::number(statement)));
            break;
        }
        if (removal == QLatin1String("shelf"))
            QCOMPARE(account.books.count(bookId(1).toStdString()) != 0, there);
    }
    QVERIFY2(!log.contains(QStringLiteral("abnormal")), qPrintable(log.messages().join('\n')));
}

namespace {

// The child of removalKilledAtEachStatement: removes a book or a shelf of
// the database file and kills itself with SIGKILL when the n-th SQL
// statement of the removal starts. Exits with 0 when the removal got
// through first.
int removeAndDie(const QStringList& args)
{
    const QString file = args.value(0);
    const QString removal = args.value(1);
    const QString uuid = args.value(2);
    static int dieAt = args.value(3).toInt();
    LmTestLibrary library(file, kUser);
    LmBookManagerPrivate* d = library.d;
    sqlite3* handle = *static_cast<sqlite3* const*>(d->db.driver()->handle().data());
    const auto trace = [](unsigned, void*, void*, void*) -> int {
        if (--dieAt == 0)
            ::kill(::getpid(), SIGKILL);
        return 0;
    };
    bool ok = false;
    if (removal == QLatin1String("shelf")) {
        LmBookshelf* shelf = library.manager.findBookshelf(uuid);
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace, nullptr);
        ok = shelf && library.manager.expungeBookshelf(shelf);
    } else {
        LmBookInfo* book = library.manager.loadBook(uuid);
        sqlite3_trace_v2(handle, SQLITE_TRACE_STMT, trace, nullptr);
        ok = book && library.manager.expungeBook(book);
    }
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("TZ", "Asia/Tokyo");
    tzset();
    QCoreApplication app(argc, argv);
    if (argc > 1 && qstrcmp(argv[1], "--remove-and-die") == 0)
        return removeAndDie(app.arguments().mid(2));
    TestLmBookSync tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmbooksync.moc"
