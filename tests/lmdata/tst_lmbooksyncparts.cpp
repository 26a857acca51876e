// Synchronisation in parts, against the test book service on loopback and
// a book manager with its own synchronisation thread: choosing the work of
// a cycle, the chunk loop, sending local changes and applying the service's
// changes, including the cases where rows cannot be applied or sent.
#include "lmbooktestutil.h"

#include "lmteststores.h"
#include "lmtestprobes.h"

#include "Service_constants.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocrange.h>
#include <lmsvce/lmsvcutil.h>

#include <QSignalSpy>
#include <QThread>
#include <QUndoStack>

#include <limits>
#include <memory>

using namespace orvane::ovix;
using Account = LmBookManagerPrivate::Account;

namespace {

const QString kUser = QStringLiteral("alice");
const std::string kUserStd = "alice";
// The longest wait for a cycle to end: generous, for a busy machine and the
// sanitizers (the largest replies move tens of megabytes).
const int kCycleWait = 60000;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

std::string hashidOf(const std::string& uuid)
{
    return QStringLiteral("%1").arg(qHash(q(uuid)), 40, 16, QLatin1Char('0')).toStdString();
}

// A stored annotation set of one note.
std::string notesOf(const std::string& uuid)
{
    LmBookInfo book(QStringLiteral("notes"));
    book.annotations()->append(new LmAnnotation(
        LmAnnotation::Highlight,
        LmDocRange(QStringLiteral("ch1.xhtml"), QStringLiteral("/4/2/1:0"), QStringLiteral("/4/2/1:9")),
        QStringLiteral("A note on ") + q(uuid), QDateTime(QDate(2026, 2, 1), QTime(10, 0), Qt::UTC)));
    return book.annotationData().toStdString();
}

Bookshelf serviceShelf(const std::string& uuid, const std::string& name, int usn = 0)
{
    Bookshelf s;
    s.__set_uuid(uuid);
    s.__set_name(name);
    if (usn) {
        s.__set_updateSequenceNum(usn);
        s.__set_created(1767225600000LL);
        s.__set_updated(1767225600000LL);
    }
    return s;
}

Book serviceBook(const std::string& uuid, const std::string& shelf, const std::string& title, int usn = 0)
{
    Book b;
    b.__set_uuid(uuid);
    b.__set_bookshelfUuid(shelf);
    b.__set_documentHashid(hashidOf(uuid));
    b.__set_title(title);
    b.__set_description("About " + title);
    b.__set_format("epub");
    b.__set_authors({ "Ann Author" });
    b.__set_active(true);
    b.__set_annotationData(notesOf(uuid));
    if (usn) {
        b.__set_updateSequenceNum(usn);
        b.__set_created(1767225600000LL);
        b.__set_updated(1767225600000LL);
    }
    return b;
}

SyncChunk chunk(int high, int updateCount)
{
    SyncChunk c;
    c.__set_currentTime(QDateTime::currentMSecsSinceEpoch());
    c.__set_updateCount(updateCount);
    if (high >= 0)
        c.__set_chunkHighUSN(high);
    return c;
}

UserException userError(ErrorCode::type code)
{
    UserException e;
    e.errorCode = code;
    e.__set_detail("test");
    return e;
}

NotFoundException notFound(const std::string& item, const std::string& value)
{
    NotFoundException e;
    e.__set_item(item);
    e.__set_value(value);
    return e;
}

// Renames a note through the pointer it was made with, as the panel's
// commands do.
class RenameNote : public QUndoCommand
{
public:
    RenameNote(LmAnnotation* note, const QString& name)
        : QUndoCommand(QStringLiteral("Rename")), m_note(note), m_name(name)
    {
    }
    void redo() override { swap(); }
    void undo() override { swap(); }

private:
    void swap()
    {
        const QString name = m_note->name();
        m_note->setName(m_name);
        m_name = name;
    }
    LmAnnotation* m_note;
    QString m_name;
};

} // namespace

class TestLmBookSyncParts : public QObject
{
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_path;
    std::shared_ptr<LmTestServiceData> m_data;
    std::unique_ptr<LmTestBookStore> m_store;
    QThread* m_thread = nullptr;
    LmTestLibrary* m_library = nullptr;
    LmBookManager* m_manager = nullptr;
    LmBookManagerPrivate* d = nullptr;
    std::string m_token;

    // A fresh database, alice signed in with a valid token, the service on
    // loopback (no address known when withAddress is false).
    void setUp(bool withAddress = true)
    {
        m_path = m_dir.filePath(QStringLiteral("%1.db").arg(QString::fromLatin1(QTest::currentTestFunction())
                                                             + QString::fromLatin1(QTest::currentDataTag()).remove(' ')));
        QFile::remove(m_path);
        m_data = std::make_shared<LmTestServiceData>();
        QVERIFY(m_data->addAccount(kUserStd, "pw"));
        m_token = m_data->issueToken(kUserStd);
        m_store.reset(new LmTestBookStore(m_data));
        QVERIFY(m_store->start());
        m_thread = new QThread;
        m_thread->start();
        m_library = new LmTestLibrary(m_path, kUser, m_thread, withAddress ? q(m_store->address()) : QString());
        m_manager = &m_library->manager;
        d = m_library->d;
        LmUserInfoPrivate::get(m_library->user)->authToken = q(m_token);
        // The connection keeps its 30 s time-out: no test here waits on a
        // silent service, and the largest messages take seconds to pass on
        // a busy machine.
        d->syncTimer.stop();
    }

    // The service's library: shelves s1 and s2, books b1 and b2 on s1 and
    // b3 on s2 (usn 1 to 5).
    void seedService()
    {
        m_data->createBookshelf(kUserStd, serviceShelf("s1", "Shelf one"));
        m_data->createBookshelf(kUserStd, serviceShelf("s2", "Shelf two"));
        m_data->createBook(kUserStd, serviceBook("b1", "s1", "Book one"));
        m_data->createBook(kUserStd, serviceBook("b2", "s1", "Book two"));
        m_data->createBook(kUserStd, serviceBook("b3", "s2", "Book three"));
    }

    // setUp() with the service's library synchronised once.
    bool setUpSynced()
    {
        setUp();
        if (QTest::currentTestFailed())
            return false;
        seedService();
        return cycle().isNull();
    }
    // Unsent local edits: s1 renamed (name and updated time) and, with
    // withBook, b1 retitled.
    bool editLocally(bool withBook)
    {
        LmBookshelf* s1 = m_manager->findBookshelf(QStringLiteral("s1"));
        LmBookInfo* b1 = withBook ? m_manager->loadBook(QStringLiteral("b1")) : nullptr;
        if (!s1 || (withBook && !b1))
            return false;
        s1->setName(QStringLiteral("Renamed"));
        s1->setUpdated(QDateTime::currentDateTimeUtc());
        s1->confirmModified();
        if (b1) {
            b1->setTitle(QStringLiteral("Retitled"));
            b1->confirmModified();
        }
        return true;
    }

    QString sql(const QString& statement) const { return lmSqlite(m_path, statement); }
    int count() const
    {
        return sql(QStringLiteral("SELECT last_update_count FROM account WHERE username='alice'")).toInt();
    }
    void setCount(int usn, const QDateTime& lastSync = QDateTime::currentDateTimeUtc())
    {
        Account account;
        d->loadAccount(kUser, &account, true);
        account.lastUpdateCount = usn;
        account.lastSyncTime = lastSync;
        QVERIFY(d->saveAccount(account));
    }

    // Waits until no cycle runs (a pending one starts right after syncEnd).
    bool settle(QSignalSpy& end)
    {
        while (m_manager->isSynchronizing()) {
            if (!end.wait(kCycleWait))
                return false;
        }
        return true;
    }
    // One cycle and those it requested; the last error text.
    QString cycle()
    {
        d->syncTimer.stop();
        QSignalSpy end(m_manager, &LmBookManager::syncEnd);
        m_manager->syncWithServer();
        if (!settle(end))
            return QStringLiteral("<no syncEnd>");
        return m_manager->syncErrorString();
    }
    // A cycle stopped after its first chunk (a lock taken meanwhile);
    // unlockAndSettle() lets it go on.
    void cycleToFirstChunk()
    {
        d->syncTimer.stop();
        QSignalSpy end(m_manager, &LmBookManager::syncEnd);
        m_manager->syncWithServer();
        m_manager->lockSyncWithServer();
        QVERIFY(settle(end));
        QVERIFY(m_manager->syncErrorString().isNull());
    }
    QString unlockAndSettle()
    {
        QSignalSpy end(m_manager, &LmBookManager::syncEnd);
        m_manager->unlockSyncWithServer();
        if (!settle(end))
            return QStringLiteral("<no syncEnd>");
        return m_manager->syncErrorString();
    }
    // A sync state that asks for the changes up to serviceCount.
    void scriptState(int serviceCount)
    {
        SyncState state;
        state.__set_currentTime(QDateTime::currentMSecsSinceEpoch());
        state.__set_fullSyncBefore(0);
        state.__set_updateCount(serviceCount);
        m_store->scriptResult("getSyncState", state);
    }
    // The chunk (and a sync state that asks for it) as the next answers.
    void scriptChunk(const SyncChunk& c, int serviceCount = -1)
    {
        scriptState(serviceCount < 0 ? c.updateCount : serviceCount);
        m_store->scriptResult("getSyncChunk", c);
    }
    bool removeBook(const QString& uuid)
    {
        LmBookInfo* book = m_manager->loadBook(uuid);
        return book && m_manager->expungeBook(book);
    }
    bool removeShelf(const QString& uuid)
    {
        LmBookshelf* shelf = m_manager->findBookshelf(uuid);
        return shelf && m_manager->expungeBookshelf(shelf);
    }
    // The timer of the retry after a failure is running, started with 30 s.
    bool retryArmed() const { return d->syncTimer.isActive() && d->syncTimer.interval() == 30000; }
    QStringList methods() const
    {
        QStringList list;
        for (const LmTestCall& call : m_store->calls())
            list.append(q(call.method));
        return list;
    }

    // Every service object has an equal row, nothing waits to be sent and
    // the account is at the service's count.
    void checkConverged()
    {
        const LmTestServiceData::Account a = m_data->account(kUserStd);
        QStringList books;
        for (const auto& kv : a.books) {
            const Book& b = kv.second;
            books.append(QStringLiteral("%1|%2|%3|%4|%5").arg(q(b.uuid), q(b.bookshelfUuid), q(b.title))
                             .arg(b.updateSequenceNum)
                             .arg(QString::fromLatin1(QByteArray::fromStdString(b.annotationData).toHex().toUpper())));
        }
        QCOMPARE(sql(QStringLiteral("SELECT uuid||'|'||ifnull(bookshelf_uuid,'')||'|'||title||'|'||usn||'|'||"
                                    "hex(ifnull(annotation,'')) FROM book WHERE creator='alice' ORDER BY uuid")),
                 books.join('\n'));
        QStringList shelves;
        for (const auto& kv : a.bookshelves)
            shelves.append(QStringLiteral("%1|%2|%3").arg(q(kv.first), q(kv.second.name)).arg(kv.second.updateSequenceNum));
        QCOMPARE(sql(QStringLiteral("SELECT uuid||'|'||name||'|'||usn FROM bookshelf WHERE creator='alice' ORDER BY uuid")),
                 shelves.join('\n'));
        QCOMPARE(sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM book WHERE dirty!=0 AND creator='alice')"
                                    " + (SELECT COUNT(*) FROM bookshelf WHERE dirty!=0 AND creator='alice')"
                                    " + (SELECT COUNT(*) FROM xbook) + (SELECT COUNT(*) FROM xbookshelf)")),
                 QStringLiteral("0"));
        QCOMPARE(count(), a.updateCount);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qRegisterMetaType<LmBookshelves*>();
    }
    void cleanup()
    {
        if (m_thread) {
            m_thread->quit();
            m_thread->wait();
        }
        delete m_library;
        m_library = nullptr;
        delete m_thread;
        m_thread = nullptr;
        if (m_store)
            m_store->stop();
        m_store.reset();
        m_data.reset();
        m_manager = nullptr;
        d = nullptr;
    }

    void choosingTheWork_data();
    void choosingTheWork();
    void chunkNotAdvancing_data();
    void chunkNotAdvancing();
    void requestWhileRunning();
    void nestedLocks();
    void connectionFailures_data();
    void connectionFailures();
    void chunkAfterUserSwitch();
    void outcomeSignals_data();
    void outcomeSignals();

    void sendOrder();
    void syncNeeded_data();
    void syncNeeded();
    void newBookGetsServiceUuid();
    void knownBookOntoNewShelf_data();
    void knownBookOntoNewShelf();
    void expungeBooksRefused_data();
    void expungeBooksRefused();
    void refusedChanges_data();
    void refusedChanges();
    void selectFailsEndsSend();

    void removedBooks_data();
    void removedBooks();
    void removedShelf_data();
    void removedShelf();
    void mergeBooks_data();
    void mergeBooks();
    void mergeClearsStacksOfBook_data();
    void mergeClearsStacksOfBook();
    void mergeShelves_data();
    void mergeShelves();
    void newBookShowsOnShelf_data();
    void newBookShowsOnShelf();
    void booksBeforeTheirShelf();
    void rowsThatFailToApply_data();
    void rowsThatFailToApply();
    void optionalFieldsUnset_data();
    void optionalFieldsUnset();
    void repliesLargerThanAsked_data();
    void repliesLargerThanAsked();
    void largestAnswers_data();
    void largestAnswers();
};

// ---------------------------------------------------------------------------
// The cycle

void TestLmBookSyncParts::choosingTheWork_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("beforeFullSync");
    QTest::addColumn<int>("serviceCount");
    QTest::addColumn<QList<int>>("chunkHighs");
    QTest::addColumn<QString>("calls");
    QTest::newRow("never synchronised") << 0 << false << 5 << QList<int>{ 5 } << "getSyncChunk 0";
    // The service's own answer: no changes, no high number.
    QTest::newRow("never synchronised, nothing on the service") << 0 << false << 0 << QList<int>{} << "getSyncChunk 0";
    QTest::newRow("synchronised before the full-sync time") << 40 << true << 70 << QList<int>{ 70 }
                                                           << "getSyncState,getSyncChunk 0";
    QTest::newRow("current") << 40 << false << 40 << QList<int>{} << "getSyncState";
    QTest::newRow("behind, two chunks") << 40 << false << 70 << QList<int>{ 56, 70 }
                                        << "getSyncState,getSyncChunk 40,getSyncChunk 56";
}

void TestLmBookSyncParts::choosingTheWork()
{
    QFETCH(int, count);
    QFETCH(bool, beforeFullSync);
    QFETCH(int, serviceCount);
    QFETCH(QList<int>, chunkHighs);
    QFETCH(QString, calls);
    setUp();
    const QDateTime lastSync = QDateTime::currentDateTimeUtc().addSecs(-3600);
    if (count)
        setCount(count, lastSync);
    SyncState state;
    state.__set_currentTime(QDateTime::currentMSecsSinceEpoch());
    state.__set_fullSyncBefore(lastSync.toMSecsSinceEpoch() + (beforeFullSync ? 60000 : -60000));
    state.__set_updateCount(serviceCount);
    m_store->scriptResult("getSyncState", state);
    for (int high : chunkHighs)
        m_store->scriptResult("getSyncChunk", chunk(high, serviceCount));

    QVERIFY(cycle().isNull());
    QStringList seen;
    for (const LmTestCall& call : m_store->calls()) {
        seen.append(q(call.method));
        if (call.method != "getSyncChunk")
            continue;
        seen.last() += QStringLiteral(" %1").arg(call.arg<int32_t>(1));
        QCOMPARE(call.arg<int32_t>(2), 16);
        const SyncChunkFilter filter = call.arg<SyncChunkFilter>(3);
        QVERIFY(filter.__isset.includeBooks && filter.includeBooks);
        QVERIFY(filter.__isset.includeBookAnnotations && filter.includeBookAnnotations);
        QVERIFY(filter.__isset.includeBookshelves && filter.includeBookshelves);
        QVERIFY(filter.__isset.includeExpunged && filter.includeExpunged);
    }
    QCOMPARE(seen.join(','), calls);
    QCOMPARE(this->count(), serviceCount);
}

// A chunk whose high number does not move past the request (or is missing)
// ends the cycle with an error: no endless refetching, and the count never
// goes down.
void TestLmBookSyncParts::chunkNotAdvancing_data()
{
    QTest::addColumn<QList<int>>("chunkHighs"); // -1: not set
    QTest::addColumn<int>("countAfter");
    QTest::newRow("equal to the request") << QList<int>{ 40 } << 40;
    QTest::newRow("below the request") << QList<int>{ 30 } << 40;
    QTest::newRow("not set") << QList<int>{ -1 } << 40;
    QTest::newRow("second chunk goes back") << QList<int>{ 56, 50 } << 56;
}

void TestLmBookSyncParts::chunkNotAdvancing()
{
    QFETCH(QList<int>, chunkHighs);
    QFETCH(int, countAfter);
    setUp();
    setCount(40);
    scriptChunk(chunk(chunkHighs.first(), 70));
    for (int i = 1; i < chunkHighs.size(); ++i)
        m_store->scriptResult("getSyncChunk", chunk(chunkHighs.at(i), 70));

    const QString error = cycle();
    QVERIFY(!error.isEmpty());
    QCOMPARE(int(m_store->calls("getSyncChunk").size()), chunkHighs.size());
    QCOMPARE(count(), countAfter);
}

void TestLmBookSyncParts::requestWhileRunning()
{
    setUp();
    seedService();
    QSignalSpy begin(m_manager, &LmBookManager::syncBegin);
    QSignalSpy end(m_manager, &LmBookManager::syncEnd);
    m_manager->syncWithServer();
    m_manager->syncWithServer();
    QCOMPARE(begin.count(), 1);
    QVERIFY(end.wait(kCycleWait));
    // The second request starts as soon as the first cycle has ended.
    QCOMPARE(begin.count(), 2);
    QVERIFY(m_manager->isSynchronizing());
    QVERIFY(settle(end));
    QCOMPARE(end.count(), 2);
    checkConverged();
}

void TestLmBookSyncParts::nestedLocks()
{
    setUp();
    QSignalSpy begin(m_manager, &LmBookManager::syncBegin);
    m_manager->lockSyncWithServer();
    m_manager->lockSyncWithServer();
    m_manager->syncWithServer();
    m_manager->unlockSyncWithServer();
    QCOMPARE(begin.count(), 0);
    QVERIFY(!m_manager->isSynchronizing());
    QSignalSpy end(m_manager, &LmBookManager::syncEnd);
    m_manager->unlockSyncWithServer();
    QCOMPARE(begin.count(), 1);
    QVERIFY(settle(end));
    QVERIFY(m_manager->syncErrorString().isNull());
}

void TestLmBookSyncParts::connectionFailures_data()
{
    QTest::addColumn<bool>("withAddress");
    QTest::addColumn<QString>("error");
    QTest::newRow("no service address") << false << "service address is empty";
    QTest::newRow("service down") << true << "";
}

// Connection failures are retried after 30 s.
void TestLmBookSyncParts::connectionFailures()
{
    QFETCH(bool, withAddress);
    QFETCH(QString, error);
    setUp(withAddress);
    m_store->stop();
    const QString text = cycle();
    if (error.isEmpty())
        QVERIFY(!text.isEmpty());
    else
        QCOMPARE(text, error);
    QVERIFY(retryArmed());
}

// A chunk that arrives for the previous user is not applied anywhere.
void TestLmBookSyncParts::chunkAfterUserSwitch()
{
    setUp();
    seedService();
    QVERIFY(m_data->addAccount("bob", "pw"));
    LmUserInfo* bob = lmMakeTestUser(QStringLiteral("bob"), q(m_store->address()),
                                     q(m_data->issueToken("bob")));
    d->syncTimer.stop();
    QSignalSpy end(m_manager, &LmBookManager::syncEnd);
    m_manager->syncWithServer();
    m_manager->setCurrentUser(bob);
    d->syncTimer.stop();
    QVERIFY(end.wait(kCycleWait));
    QCOMPARE(m_manager->syncErrorString(), QStringLiteral("user changed"));
    QVERIFY(settle(end));
    QCOMPARE(sql(QStringLiteral("SELECT username||'|'||last_update_count FROM account ORDER BY username")),
             QStringLiteral("alice|0\nbob|0"));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book")), QStringLiteral("0"));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM bookshelf")), QStringLiteral("0"));
    m_manager->setCurrentUser(m_library->user);
    bob->release();
}

void TestLmBookSyncParts::outcomeSignals_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("nullError");
    QTest::newRow("success") << "" << true;
    QTest::newRow("expired token") << "expired" << true;
    QTest::newRow("refused by the service") << "denied" << false;
}

void TestLmBookSyncParts::outcomeSignals()
{
    QFETCH(QString, failure);
    QFETCH(bool, nullError);
    setUp();
    seedService();
    if (failure == QLatin1String("expired"))
        m_data->expireToken(m_token);
    else if (!failure.isEmpty())
        m_store->scriptException("getSyncChunk", userError(ErrorCode::PERMISSION_DENIED));
    QSignalSpy success(m_manager, &LmBookManager::syncSuccess);
    QSignalSpy error(m_manager, &LmBookManager::syncError);
    const QString text = cycle();
    QCOMPARE(text.isNull(), nullError);
    QCOMPARE(success.count(), 0);
    QCOMPARE(error.count(), 0);
    if (failure != QLatin1String("expired"))
        return;
    // The user is asked for a new token; the cycle reruns with it.
    QTRY_VERIFY(m_library->user->authenticationToken().isEmpty());
    QTRY_VERIFY(d->syncPending);
    QVERIFY(!m_manager->isSynchronizing());
    m_token = m_data->issueToken(kUserStd);
    LmUserInfoPrivate::get(m_library->user)->authToken = q(m_token);
    QSignalSpy end(m_manager, &LmBookManager::syncEnd);
    emit m_library->user->authTokenChanged(q(m_token));
    QVERIFY(m_manager->isSynchronizing());
    QVERIFY(settle(end));
    QVERIFY(m_manager->syncErrorString().isNull());
    checkConverged();
}

// ---------------------------------------------------------------------------
// Sending local changes

void TestLmBookSyncParts::sendOrder()
{
    QVERIFY(setUpSynced());
    QVERIFY(editLocally(true));
    QCOMPARE(sql(QStringLiteral("SELECT dirty FROM bookshelf WHERE uuid='s1'")), QStringLiteral("33"));
    m_manager->bookshelves()->append(lmNewShelf(QStringLiteral("n1"), kUser));
    lmAddBook(m_manager, lmNewBook(QStringLiteral("nb"), QStringLiteral("s1"), kUser));
    QVERIFY(removeBook(QStringLiteral("b2")));
    QVERIFY(removeBook(QStringLiteral("b3")));
    QVERIFY(removeShelf(QStringLiteral("s2")));
    m_store->clearCalls();

    QVERIFY(cycle().isNull());
    QStringList sent = methods();
    sent.removeAll(QStringLiteral("getSyncState"));
    sent.removeAll(QStringLiteral("getSyncChunk"));
    QCOMPARE(sent.join(','), QStringLiteral("updateBookshelf,createBookshelf,updateBook,createBook,"
                                            "expungeBooks,expungeBookshelf"));
    auto removed = m_store->calls("expungeBooks").at(0).arg<std::vector<std::string>>(1);
    std::sort(removed.begin(), removed.end());
    QCOMPARE(removed, (std::vector<std::string>{ "b2", "b3" }));
    // A shelf changed in name and time sends only those and its uuid.
    const Bookshelf shelf = m_store->calls("updateBookshelf").at(0).arg<Bookshelf>(1);
    QVERIFY(shelf.__isset.uuid && shelf.__isset.name && shelf.__isset.updated);
    QVERIFY(!shelf.__isset.created && !shelf.__isset.creator && !shelf.__isset.updateSequenceNum
            && !shelf.__isset.defaultBookshelf);
    QCOMPARE(q(shelf.name), QStringLiteral("Renamed"));
    const Book book = m_store->calls("updateBook").at(0).arg<Book>(1);
    QVERIFY(book.__isset.uuid && book.__isset.title && !book.__isset.annotationData && !book.__isset.bookshelfUuid);
    checkConverged();
}

void TestLmBookSyncParts::syncNeeded_data()
{
    QTest::addColumn<int>("second");
    QTest::addColumn<int>("countAfter");
    QTest::addColumn<int>("cycles");
    QTest::addColumn<int>("bookNumber");
    QTest::newRow("numbers follow the count") << 12 << 12 << 1 << 12;
    // The service's version 14 may hold another device's changes: the book
    // keeps its number and takes that version with the next fetch.
    QTest::newRow("someone changed the account meanwhile") << 14 << 11 << 2 << 3;
}

void TestLmBookSyncParts::syncNeeded()
{
    QFETCH(int, second);
    QFETCH(int, countAfter);
    QFETCH(int, cycles);
    QFETCH(int, bookNumber);
    QVERIFY(setUpSynced());
    m_data->updateAccount(kUserStd, [](LmTestServiceData::Account& a) { a.updateCount = 10; });
    setCount(10);
    QVERIFY(editLocally(true));
    m_store->scriptResult("updateBookshelf", int32_t(11));
    m_store->scriptResult("updateBook", int32_t(second));

    QSignalSpy begin(m_manager, &LmBookManager::syncBegin);
    QVERIFY(cycle().isNull());
    QCOMPARE(begin.count(), cycles);
    QCOMPARE(count(), countAfter);
    QCOMPARE(sql(QStringLiteral("SELECT group_concat(usn||'/'||dirty) FROM (SELECT usn, dirty FROM bookshelf WHERE uuid='s1' "
                                "UNION ALL SELECT usn, dirty FROM book WHERE uuid='b1')")),
             QStringLiteral("11/0,%1/0").arg(bookNumber));
    QCOMPARE(m_manager->findBookshelf(QStringLiteral("s1"))->updateSequenceNum(), 11);
    QCOMPARE(m_manager->findBook(QStringLiteral("b1"))->updateSequenceNum(), bookNumber);
}

void TestLmBookSyncParts::newBookGetsServiceUuid()
{
    QVERIFY(setUpSynced());
    LmBookInfo* book = lmAddBook(m_manager, lmNewBook(QStringLiteral("local-id"), QStringLiteral("s1"), kUser));
    const QString hashid = book->documentHashid();
    Book stored = serviceBook("service-id", "s1", "Title local-id", 6);
    stored.__set_documentHashid(hashid.toStdString());
    m_store->scriptResult("createBook", stored);

    QVERIFY(cycle().isNull());
    QCOMPARE(sql(QStringLiteral("SELECT uuid||'|'||usn||'|'||dirty||'|'||(data_sign='%1') FROM book WHERE document_hashid='%2'")
                     .arg(LmBookManagerPrivate::bookDataSign(QStringLiteral("service-id"), kUser, hashid), hashid)),
             QStringLiteral("service-id|6|0|1"));
    QCOMPARE(book->uuid(), QStringLiteral("service-id"));
    QCOMPARE(book->updateSequenceNum(), 6);
}

// A book the service knows, moved onto a shelf made here, is sent once the
// shelf exists there, under the uuid the service gave it.
void TestLmBookSyncParts::knownBookOntoNewShelf_data()
{
    QTest::addColumn<bool>("serviceRenames");
    QTest::newRow("shelf keeps its uuid") << false;
    QTest::newRow("service gives the shelf another uuid") << true;
}

void TestLmBookSyncParts::knownBookOntoNewShelf()
{
    QFETCH(bool, serviceRenames);
    QVERIFY(setUpSynced());
    m_data->setRenameCreated(serviceRenames);
    LmBookshelf* shelf = lmNewShelf(QStringLiteral("n1"), kUser);
    m_manager->bookshelves()->append(shelf);
    LmBookInfo* b1 = m_manager->loadBook(QStringLiteral("b1"));
    QVERIFY(b1);
    m_manager->findBookshelf(QStringLiteral("s1"))->removeOne(b1);
    b1->setBookshelfUuid(QStringLiteral("n1"));
    b1->confirmModified();
    shelf->append(b1);

    QCOMPARE(cycle(), QString());
    const QString shelfUuid = shelf->uuid();
    QCOMPARE(shelfUuid != QStringLiteral("n1"), serviceRenames);
    QCOMPARE(b1->bookshelfUuid(), shelfUuid);
    QCOMPARE(q(m_data->account(kUserStd).books.at("b1").bookshelfUuid), shelfUuid);
    QCOMPARE(m_store->calls("createBookshelf").size(), 1);
    checkConverged();
}

// The removals are sent together; a refusal drops the refused uuid and
// those before it, and the rows go whatever the answer. A book the service
// does not find is removed there: only a user error is reported.
void TestLmBookSyncParts::expungeBooksRefused_data()
{
    QTest::addColumn<bool>("userError");
    QTest::addColumn<QString>("calls");
    QTest::newRow("second not found") << false << "b1 b2 b3;b3";
    QTest::newRow("user error") << true << "b1 b2 b3";
}

void TestLmBookSyncParts::expungeBooksRefused()
{
    QFETCH(bool, userError);
    QFETCH(QString, calls);
    QVERIFY(setUpSynced());
    for (const char* uuid : { "b1", "b2", "b3" })
        QVERIFY(removeBook(QLatin1String(uuid)));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbook")), QStringLiteral("3"));
    if (userError)
        m_store->scriptException("expungeBooks", ::userError(ErrorCode::PERMISSION_DENIED));
    else
        m_store->scriptException("expungeBooks", notFound("Book.uuid", "b2"));
    m_store->clearCalls();
    LmMessageLog log;

    QCOMPARE(cycle().isNull(), !userError);
    QStringList seen;
    for (const LmTestCall& call : m_store->calls("expungeBooks")) {
        auto uuids = call.arg<std::vector<std::string>>(1);
        std::sort(uuids.begin(), uuids.end());
        QStringList list;
        for (const std::string& u : uuids)
            list.append(q(u));
        seen.append(list.join(' '));
    }
    QCOMPARE(seen.join(';'), calls);
    QCOMPARE(log.matching(QStringLiteral("sendExpungedBookToServer:")).size(), 1);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbook")), QStringLiteral("0"));
}

// A change the service refuses for itself is logged and does not stop the
// send: a changed row is dropped (clean), a new one stays new and is sent
// again by a later cycle; the removals after it still go. The cycle ends
// with the refusal's text.
void TestLmBookSyncParts::refusedChanges_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<bool>("userError");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("state");
    QTest::newRow("changed shelf not found") << "updateBookshelf" << false << "sendModifiedShelfToServer:"
                                             << "SELECT usn>0, dirty FROM bookshelf WHERE uuid='s1'" << "1|0";
    QTest::newRow("changed book not found") << "updateBook" << false << "sendModifiedBookToServer:"
                                            << "SELECT usn>0, dirty FROM book WHERE uuid='b1'" << "1|0";
    QTest::newRow("new shelf at the limit") << "createBookshelf" << true << "sendNewShelfToServer:"
                                            << "SELECT usn, dirty!=0 FROM bookshelf WHERE uuid='n1'" << "0|1";
    QTest::newRow("new book at the limit") << "createBook" << true << "sendNewBookToServer:"
                                           << "SELECT usn, dirty!=0 FROM book WHERE uuid='nb'" << "0|1";
    QTest::newRow("new book not found") << "createBook" << false << "sendNewBookToServer:"
                                        << "SELECT usn, dirty!=0 FROM book WHERE uuid='nb'" << "0|1";
}

void TestLmBookSyncParts::refusedChanges()
{
    QFETCH(QString, method);
    QFETCH(bool, userError);
    QFETCH(QString, warning);
    QFETCH(QString, row);
    QFETCH(QString, state);
    QVERIFY(setUpSynced());
    QVERIFY(editLocally(true));
    m_manager->bookshelves()->append(lmNewShelf(QStringLiteral("n1"), kUser));
    lmAddBook(m_manager, lmNewBook(QStringLiteral("nb"), QStringLiteral("s1"), kUser));
    QVERIFY(removeBook(QStringLiteral("b3")));
    QVERIFY(removeShelf(QStringLiteral("s2")));
    if (userError)
        m_store->scriptException(method.toStdString(), ::userError(ErrorCode::LIMIT_REACHED));
    else
        m_store->scriptException(method.toStdString(), notFound("Book.uuid", "x"));
    LmMessageLog log;

    const QString error = cycle();
    QVERIFY2(error.startsWith(userError ? QLatin1String("UserException: LIMIT_REACHED")
                                        : QLatin1String("NotFoundException: Book.uuid")),
             qPrintable(error));
    QVERIFY2(log.contains(warning), qPrintable(log.messages().join('\n')));
    QCOMPARE(sql(row), state);
    QCOMPARE(m_store->calls("expungeBooks").size(), size_t(1));
    QCOMPARE(m_store->calls("expungeBookshelf").size(), size_t(1));
    QCOMPARE(sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM xbook) + (SELECT COUNT(*) FROM xbookshelf)")),
             QStringLiteral("0"));
    // What stayed new goes with the next cycle.
    QVERIFY(cycle().isNull());
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book WHERE usn=0 AND creator='alice'")), QStringLiteral("0"));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE usn=0 AND creator='alice'")), QStringLiteral("0"));
}

// A failing query of changed books ends the send: nothing after it goes
// and no further cycle is asked for.
void TestLmBookSyncParts::selectFailsEndsSend()
{
    QVERIFY(setUpSynced());
    QVERIFY(editLocally(false));
    m_manager->bookshelves()->append(lmNewShelf(QStringLiteral("n1"), kUser));
    QVERIFY(removeShelf(QStringLiteral("s2")));
    sql(QStringLiteral("ALTER TABLE book RENAME TO book_gone"));
    m_store->clearCalls();
    LmMessageLog log;
    QSignalSpy begin(m_manager, &LmBookManager::syncBegin);

    cycle();
    QVERIFY2(log.contains(QStringLiteral("query book table error:")), qPrintable(log.messages().join('\n')));
    QStringList sent = methods();
    sent.removeAll(QStringLiteral("getSyncState"));
    QCOMPARE(sent.join(','), QStringLiteral("updateBookshelf,createBookshelf"));
    QCOMPARE(begin.count(), 1);
    QVERIFY(sql(QStringLiteral("SELECT usn FROM bookshelf WHERE uuid='n1'")).toInt() > 0);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbookshelf")), QStringLiteral("1"));
    sql(QStringLiteral("ALTER TABLE book_gone RENAME TO book"));
}

// ---------------------------------------------------------------------------
// Applying the service's changes

void TestLmBookSyncParts::removedBooks_data()
{
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("row"); // uuid|creator|shelf|usn|dirty, empty when gone
    QTest::addColumn<int>("userBooks");
    QTest::newRow("loaded") << "loaded" << "b1||NULL|0|0" << 2;
    QTest::newRow("not loaded") << "unloaded" << "" << 2;
    // (Its removal here wrote its time as well.)
    QTest::newRow("kept locally by the user") << "local" << "b1||NULL|0|36867" << 2;
    QTest::newRow("listed and removed in one chunk") << "both" << "" << 2;
}

// A book the service removed leaves the account; a loaded one stays as a
// local book, a row of the account goes, a local book of that uuid stays.
// No removal is sent back.
void TestLmBookSyncParts::removedBooks()
{
    QFETCH(QString, local);
    QFETCH(QString, row);
    QFETCH(int, userBooks);
    QVERIFY(setUpSynced());
    QCOMPARE(m_manager->userBookCount(), 3);
    QExplicitlySharedDataPointer<LmBookInfo> held;
    if (local == QLatin1String("loaded")) {
        held = QExplicitlySharedDataPointer<LmBookInfo>(m_manager->loadBook(QStringLiteral("b1")));
        m_manager->findBookshelf(QStringLiteral("s1"))->ensureBooksLoaded();
    } else if (local == QLatin1String("local")) {
        // The user removed it here (keeping its notes) before the removal
        // made elsewhere arrived; nothing of it waits to be sent.
        QVERIFY(removeBook(QStringLiteral("b1")));
        sql(QStringLiteral("DELETE FROM xbook"));
        QCOMPARE(m_manager->userBookCount(), 2);
    }
    m_manager->freeAllUnreferencedObjects();
    const QString notes = sql(QStringLiteral("SELECT hex(annotation) FROM book WHERE uuid='b1'"));
    if (local == QLatin1String("both")) {
        SyncChunk c = chunk(7, 7);
        c.__set_books({ serviceBook("b1", "s1", "Book one again", 7) });
        c.__set_expungedBooks({ "b1" });
        scriptChunk(c);
    }
    m_data->expungeBooks(kUserStd, { "b1" });
    m_store->clearCalls();

    QVERIFY(cycle().isNull());
    QCOMPARE(sql(QStringLiteral("SELECT uuid||'|'||ifnull(creator,'')||'|'||ifnull(bookshelf_uuid,'NULL')||'|'||usn||'|'||dirty "
                                "FROM book WHERE uuid='b1'")),
             row);
    if (!row.isEmpty())
        QCOMPARE(sql(QStringLiteral("SELECT hex(annotation) FROM book WHERE uuid='b1'")), notes);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM xbook")), QStringLiteral("0"));
    QVERIFY(m_store->calls("expungeBooks").empty());
    QCOMPARE(m_manager->userBookCount(), userBooks);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book WHERE creator='alice'")), QString::number(userBooks));
    if (held) {
        QVERIFY(held->creator().isNull() && held->bookshelfUuid().isNull());
        QCOMPARE(held->updateSequenceNum(), 0);
        QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1"))->books().contains(held.data()));
    }
}

void TestLmBookSyncParts::removedShelf_data()
{
    QTest::addColumn<bool>("booksLoaded");
    QTest::newRow("shelf's books loaded") << true;
    QTest::newRow("shelf's books not loaded") << false;
}

// A shelf the service removed goes for good: its books stay as local books
// (no shelf, no creator, usn 0, clean rows), loaded or not, listed or not.
// The service kept them on the shelf (the device that removed it had not
// seen them there): they go at the service too, in one removal.
void TestLmBookSyncParts::removedShelf()
{
    QFETCH(bool, booksLoaded);
    setUp();
    seedService();
    Book hidden = serviceBook("b4", "s1", "Book four");
    hidden.__set_active(false);
    m_data->createBook(kUserStd, hidden);
    QVERIFY(cycle().isNull());
    QCOMPARE(m_manager->userBookCount(), 4);
    LmBookshelf* s1 = m_manager->findBookshelf(QStringLiteral("s1"));
    QVERIFY(s1);
    if (booksLoaded)
        s1->ensureBooksLoaded();
    m_data->expungeBookshelf(kUserStd, "s1");
    m_store->clearCalls();

    QVERIFY(cycle().isNull());
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE uuid='s1'")), QStringLiteral("0"));
    QCOMPARE(sql(QStringLiteral("SELECT group_concat(uuid||'|'||ifnull(creator,'NULL')||'|'||ifnull(bookshelf_uuid,'NULL')"
                                "||'|'||usn||'|'||dirty, ' ') FROM (SELECT * FROM book WHERE uuid IN ('b1','b2','b4') ORDER BY uuid)")),
             QStringLiteral("b1|NULL|NULL|0|0 b2|NULL|NULL|0|0 b4|NULL|NULL|0|0"));
    QCOMPARE(m_manager->userBookCount(), 1);
    QCOMPARE(sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM xbook) + (SELECT COUNT(*) FROM xbookshelf)")),
             QStringLiteral("0"));
    QVERIFY(m_store->calls("expungeBookshelf").empty());
    QCOMPARE(int(m_store->calls("expungeBooks").size()), 1);
    QCOMPARE(m_store->calls("expungeBooks").front().arg<std::vector<std::string>>(1).size(), size_t(3));
    QCOMPARE(int(m_data->account(kUserStd).books.size()), 1);
    // Nor does it come back with the next start.
    d->reloadBookshelves();
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    QCOMPARE(m_manager->userBookshelfCount(), 1);
}

// A listed book merges by its number: a newer version takes the service's
// values except in fields with unsent local edits; an older or equal one
// changes nothing and keeps what waits to be sent. Loaded or not, alike.
void TestLmBookSyncParts::mergeBooks_data()
{
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<int>("edit"); // local unsent edit: 0, 0x20 title, 0x40 description
    QTest::addColumn<QString>("row"); // shelf|title|description|dirty
    for (bool loaded : { true, false }) {
        const char* tag = loaded ? "loaded" : "not loaded";
        QTest::addRow("%s, newer", tag) << loaded << true << 0 << "s2|Service title|Service text|0";
        QTest::addRow("%s, newer, title edited here", tag) << loaded << true << 0x20
                                                          << "s2|Local title|Service text|32";
        QTest::addRow("%s, not newer", tag) << loaded << false << 0 << "s1|Book one|About Book one|0";
        QTest::addRow("%s, not newer, description edited here", tag) << loaded << false << 0x40
                                                                    << "s1|Book one|Local text|64";
    }
}

void TestLmBookSyncParts::mergeBooks()
{
    QFETCH(bool, loaded);
    QFETCH(bool, newer);
    QFETCH(int, edit);
    QFETCH(QString, row);
    QVERIFY(setUpSynced());
    LmBookshelf* s1 = m_manager->findBookshelf(QStringLiteral("s1"));
    LmBookshelf* s2 = m_manager->findBookshelf(QStringLiteral("s2"));
    QVERIFY(s1 && s2);
    s1->ensureBooksLoaded();
    s2->ensureBooksLoaded();
    LmBookInfo* book = m_manager->loadBook(QStringLiteral("b1"));
    QVERIFY(book);
    const int usn = book->updateSequenceNum();
    if (edit == 0x20)
        book->setTitle(QStringLiteral("Local title"));
    else if (edit == 0x40)
        book->setDescription(QStringLiteral("Local text"));
    book->confirmModified();
    if (!loaded) {
        s1->setBooks({});
        m_manager->freeAllUnreferencedObjects();
        QVERIFY(!m_manager->findBook(QStringLiteral("b1")));
    }
    // An open document with one step to undo.
    QUndoStack* stack = nullptr;
    if (loaded) {
        auto* model = new LmDocModel;
        model->ref.ref();
        d->modelsByBook.insert(book, model);
        d->modelsByHashid.insert(book->documentHashid(), model);
        stack = m_manager->undoStack(model);
        stack->push(new QUndoCommand(QStringLiteral("note")));
    }
    Book service = serviceBook("b1", "s2", "Service title", newer ? 20 : usn);
    service.__set_description("Service text");
    SyncChunk c = chunk(20, 20);
    c.__set_books({ service });
    scriptChunk(c);

    cycleToFirstChunk();
    QCOMPARE(sql(QStringLiteral("SELECT bookshelf_uuid||'|'||title||'|'||description||'|'||dirty FROM book WHERE uuid='b1'")),
             row);
    QCOMPARE(sql(QStringLiteral("SELECT usn FROM book WHERE uuid='b1'")), QString::number(newer ? 20 : usn));
    QCOMPARE(count(), 20);
    if (loaded) {
        const QStringList fields = row.split('|');
        QCOMPARE(book->bookshelfUuid(), fields.at(0));
        QCOMPARE(book->title(), fields.at(1));
        QCOMPARE(book->description(), fields.at(2));
        QCOMPARE(s2->books().contains(book), newer);
        QCOMPARE(s1->books().contains(book), !newer);
        QCOMPARE(stack->count(), newer ? 0 : 1);
    }
}

void TestLmBookSyncParts::mergeClearsStacksOfBook_data()
{
    QTest::addColumn<QString>("opened");     // the book the model is opened for
    QTest::addColumn<QStringList>("shown");  // the books it is then given in turn
    QTest::addColumn<bool>("cleared");       // by the merge of b1's notes
    QTest::newRow("opened for b1") << "b1" << QStringList() << true;
    QTest::newRow("opened for b1, shows b2") << "b1" << QStringList({ "b2" }) << true;
    QTest::newRow("opened for b2, shows b1") << "b2" << QStringList({ "b1" }) << true;
    QTest::newRow("opened for b2, showed b1, shows b3") << "b2" << QStringList({ "b1", "b3" }) << true;
    QTest::newRow("opened for b2") << "b2" << QStringList() << false;
}

// The service's notes replace b1's: no stack keeps a command on the notes
// they replace, whichever model it was made on. A rename is made on the
// note of b1 while the model shows b1, or on the note of the book it was
// opened for when it never does.
void TestLmBookSyncParts::mergeClearsStacksOfBook()
{
    QFETCH(QString, opened);
    QFETCH(QStringList, shown);
    QFETCH(bool, cleared);
    QVERIFY(setUpSynced());
    for (const char* uuid : { "s1", "s2" })
        m_manager->findBookshelf(QLatin1String(uuid))->ensureBooksLoaded();
    LmBookInfo* b1 = m_manager->loadBook(QStringLiteral("b1"));
    LmBookInfo* book = m_manager->loadBook(opened);
    QVERIFY(b1 && book);
    auto* model = new LmDocModel;
    model->ref.ref();
    model->setBook(book);
    d->modelsByBook.insert(book, model);
    d->modelsByHashid.insert(book->documentHashid(), model);
    QUndoStack* stack = m_manager->undoStack(model);
    auto renameFirstNote = [&]() {
        LmAnnotation* note = model->book()->annotations()->annotations().value(0);
        QVERIFY(note);
        stack->push(new RenameNote(note, QStringLiteral("renamed")));
    };
    if (opened == QLatin1String("b1") || !shown.contains(QStringLiteral("b1")))
        renameFirstNote();
    for (const QString& uuid : qAsConst(shown)) {
        LmBookInfo* next = m_manager->loadBook(uuid);
        QVERIFY(next);
        model->setBook(next);
        if (uuid == QLatin1String("b1"))
            renameFirstNote();
    }

    SyncChunk c = chunk(20, 20);
    c.__set_books({ serviceBook("b1", "s1", "Book one", 20) });
    scriptChunk(c);
    cycleToFirstChunk();
    QCOMPARE(sql(QStringLiteral("SELECT usn FROM book WHERE uuid='b1'")), QStringLiteral("20"));
    QCOMPARE(b1->annotations()->annotations().size(), 1);
    QCOMPARE(b1->annotations()->annotations().at(0)->name(), QStringLiteral("A note on b1"));

    QCOMPARE(stack->count(), cleared ? 0 : 1);
    stack->undo();
    if (!cleared)
        QCOMPARE(book->annotations()->annotations().at(0)->name(), QStringLiteral("A note on ") + opened);
}

void TestLmBookSyncParts::mergeShelves_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("row"); // name|flags|usn|dirty of x (or s1), empty when absent
    QTest::addColumn<bool>("listed");
    QTest::newRow("new default shelf") << "default" << "Default|1|20|0" << true;
    QTest::newRow("removed in the same chunk, never known") << "removed" << "" << false;
    QTest::newRow("newer version renames") << "renamed" << "Renamed there|0|20|0" << true;
    QTest::newRow("older version keeps the local name") << "older" << "Shelf one|0|1|0" << true;
}

void TestLmBookSyncParts::mergeShelves()
{
    QFETCH(QString, change);
    QFETCH(QString, row);
    QFETCH(bool, listed);
    QVERIFY(setUpSynced());
    SyncChunk c = chunk(20, 20);
    std::string uuid = "x";
    if (change == QLatin1String("default")) {
        Bookshelf s = serviceShelf("x", "Default", 20);
        s.__set_defaultBookshelf(true);
        c.__set_bookshelves({ s });
    } else if (change == QLatin1String("removed")) {
        c.__set_bookshelves({ serviceShelf("x", "Gone", 19) });
        c.__set_expungedBookshelves({ "x" });
    } else {
        uuid = "s1";
        c.__set_bookshelves({ serviceShelf("s1", change == QLatin1String("renamed") ? "Renamed there" : "Old name",
                                           change == QLatin1String("renamed") ? 20 : 1) });
    }
    scriptChunk(c);

    cycleToFirstChunk();
    QCOMPARE(sql(QStringLiteral("SELECT name||'|'||flags||'|'||usn||'|'||dirty FROM bookshelf WHERE uuid='%1'").arg(q(uuid))),
             row);
    LmBookshelf* shelf = m_manager->findBookshelf(q(uuid));
    QCOMPARE(shelf != nullptr, listed);
    if (shelf)
        QCOMPARE(shelf->name(), row.section('|', 0, 0));
}

void TestLmBookSyncParts::newBookShowsOnShelf_data()
{
    removedShelf_data();
}

void TestLmBookSyncParts::newBookShowsOnShelf()
{
    QFETCH(bool, booksLoaded);
    QVERIFY(setUpSynced());
    LmBookshelf* s1 = m_manager->findBookshelf(QStringLiteral("s1"));
    QVERIFY(s1);
    if (booksLoaded)
        s1->ensureBooksLoaded();
    QCOMPARE(s1->booksLoaded(), booksLoaded);
    m_data->createBook(kUserStd, serviceBook("b9", "s1", "Book nine"));

    QVERIFY(cycle().isNull());
    QCOMPARE(s1->booksLoaded(), booksLoaded);
    s1->ensureBooksLoaded();
    QStringList uuids;
    for (LmBookInfo* book : s1->books())
        uuids.append(book->uuid());
    uuids.sort();
    QCOMPARE(uuids.join(' '), QStringLiteral("b1 b2 b9"));
    checkConverged();
}

// A shelf renamed after 17 books were put on it comes after them: the first
// chunk's books are kept without the shelf being listed or sent, and the
// shelf arrives whole.
void TestLmBookSyncParts::booksBeforeTheirShelf()
{
    setUp();
    m_data->createBookshelf(kUserStd, serviceShelf("s1", "Shelf one"));
    for (int i = 0; i < 17; ++i)
        m_data->createBook(kUserStd, serviceBook(QStringLiteral("b%1").arg(i, 2, 10, QLatin1Char('0')).toStdString(),
                                                 "s1", "Book"));
    Bookshelf rename = serviceShelf("s1", "Renamed");
    m_data->updateBookshelf(kUserStd, rename);

    cycleToFirstChunk();
    QCOMPARE(count(), 17);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book WHERE bookshelf_uuid='s1' AND creator='alice'")),
             QStringLiteral("16"));
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    d->reloadBookshelves();
    QVERIFY(!m_manager->findBookshelf(QStringLiteral("s1")));
    QCOMPARE(m_manager->userBookshelfCount(), 0);

    QVERIFY(unlockAndSettle().isNull());
    LmBookshelf* s1 = m_manager->findBookshelf(QStringLiteral("s1"));
    QVERIFY(s1);
    QCOMPARE(s1->name(), QStringLiteral("Renamed"));
    s1->ensureBooksLoaded();
    QCOMPARE(s1->books().size(), 17);
    QVERIFY(m_store->calls("createBookshelf").empty());
    QVERIFY(m_store->calls("updateBookshelf").empty());
    QCOMPARE(sql(QStringLiteral("SELECT creator FROM bookshelf WHERE uuid='s1'")), kUser);
    checkConverged();
}

// A row that cannot be written keeps the account's count, ends the cycle
// with an error and is retried after 30 s; refusing another user's book is
// no failure.
void TestLmBookSyncParts::rowsThatFailToApply_data()
{
    QTest::addColumn<bool>("fails");
    QTest::newRow("a trigger refuses one row") << true;
    QTest::newRow("another user's book") << false;
}

void TestLmBookSyncParts::rowsThatFailToApply()
{
    QFETCH(bool, fails);
    setUp();
    seedService();
    if (fails) {
        sql(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON book WHEN NEW.uuid='b2' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    } else {
        Account bob;
        d->loadAccount(QStringLiteral("bob"), &bob, true);
        lmAddBook(m_manager, lmNewBook(QStringLiteral("bobs"), QString(), QStringLiteral("bob"), 3));
        d->syncTimer.stop();
        m_data->createBook(kUserStd, serviceBook("bobs", "s1", "Taken"));
        m_data->expungeBooks(kUserStd, { "bobs" });
    }
    LmMessageLog log;

    const QString error = cycle();
    QCOMPARE(error.isEmpty(), !fails);
    if (!fails) {
        QVERIFY(log.contains(QStringLiteral("expunge book failed:")));
        QCOMPARE(sql(QStringLiteral("SELECT creator FROM book WHERE uuid='bobs'")), QStringLiteral("bob"));
        checkConverged();
        return;
    }
    QCOMPARE(count(), 0);
    QCOMPARE(sql(QStringLiteral("SELECT group_concat(uuid, ' ') FROM (SELECT uuid FROM book ORDER BY uuid)")),
             QStringLiteral("b1 b3"));
    QVERIFY(retryArmed());

    sql(QStringLiteral("DROP TRIGGER refuse"));
    QVERIFY(cycle().isNull());
    checkConverged();
}

// Every field of a chunk is optional in the interface: a chunk whose shelf,
// book or own fields are left unset (or at 0) applies, the count advances,
// nothing comes back as new, and the objects are there after a restart.
void TestLmBookSyncParts::optionalFieldsUnset_data()
{
    QTest::addColumn<QString>("field"); // object.field, or "top of the int range"
    QTest::addColumn<bool>("zero");     // set to 0 rather than left unset
    for (const char* field : { "book.created", "book.updated", "shelf.created", "shelf.updated",
                               "book.updateSequenceNum", "shelf.updateSequenceNum", "chunk.currentTime" }) {
        QTest::addRow("%s unset", field) << QString::fromLatin1(field) << false;
        QTest::addRow("%s 0", field) << QString::fromLatin1(field) << true;
    }
    for (const char* field : { "book.uuid", "shelf.uuid", "book.bookshelfUuid", "book.documentHashid",
                               "book.title", "book.active", "book.authors", "book.annotationData",
                               "shelf.name", "chunk.updateCount" })
        QTest::addRow("%s unset", field) << QString::fromLatin1(field) << false;
    QTest::newRow("numbers at the top of the int range") << "top" << false;
}

void TestLmBookSyncParts::optionalFieldsUnset()
{
    QFETCH(QString, field);
    QFETCH(bool, zero);
    setUp();
    const bool top = field == QLatin1String("top");
    const int high = top ? std::numeric_limits<int32_t>::max() : 7;
    Bookshelf shelf = serviceShelf("s9", "Shelf nine", high - 1);
    Book book = serviceBook("b9", "s9", "Book nine", high);
    book.__set_published(1767225600000LL);
    SyncChunk c = chunk(high, high);
    const QString object = field.section('.', 0, 0);
    const QString name = field.section('.', 1);
    // Drops the field named by the row from obj (set to 0 with zero).
#define DROP(obj, f)                            \
    if (name == QLatin1String(#f)) {            \
        obj.__isset.f = zero;                   \
        obj.f = {};                             \
    }
    if (object == QLatin1String("book")) {
        DROP(book, created) DROP(book, updated) DROP(book, updateSequenceNum) DROP(book, uuid)
        DROP(book, bookshelfUuid) DROP(book, documentHashid) DROP(book, title) DROP(book, active)
        DROP(book, authors) DROP(book, annotationData)
    } else if (object == QLatin1String("shelf")) {
        DROP(shelf, created) DROP(shelf, updated) DROP(shelf, updateSequenceNum) DROP(shelf, uuid) DROP(shelf, name)
    } else if (object == QLatin1String("chunk")) {
        DROP(c, currentTime) DROP(c, updateCount)
    }
#undef DROP
    c.__set_bookshelves({ shelf });
    c.__set_books({ book });
    m_store->scriptResult("getSyncChunk", c);
    LmMessageLog log;

    // One cycle fetches the chunk, applies it and sends nothing back.
    const QString error = cycle();
    QVERIFY2(error.isNull(), qPrintable(error + QLatin1Char('\n') + log.messages().join('\n')));
    QCOMPARE(methods().join(','), QStringLiteral("getSyncChunk"));
    QCOMPARE(count(), high);
    // The last synchronisation is now, not 1970 or never.
    QCOMPARE(sql(QStringLiteral("SELECT last_sync_time > '%1' FROM account WHERE username='alice'")
                     .arg(QDateTime::currentDateTimeUtc().addDays(-1).toString(Qt::ISODate))),
             QStringLiteral("1"));
    // Both objects are stored clean, numbered and with their times; one
    // without uuid is not kept.
    const bool shelfKept = field != QLatin1String("shelf.uuid");
    const bool bookKept = field != QLatin1String("book.uuid");
    const QString row = QStringLiteral("SELECT usn>0, dirty, created IS NOT NULL AND updated IS NOT NULL "
                                       "FROM %1 WHERE uuid='%2' AND creator='alice'");
    QCOMPARE(sql(row.arg(QStringLiteral("bookshelf"), QStringLiteral("s9"))),
             shelfKept ? QStringLiteral("1|0|1") : QString());
    QCOMPARE(sql(row.arg(QStringLiteral("book"), QStringLiteral("b9"))),
             bookKept ? QStringLiteral("1|0|1") : QString());
    QCOMPARE(sql(QStringLiteral("SELECT (SELECT COUNT(*) FROM book WHERE uuid='')"
                                " + (SELECT COUNT(*) FROM bookshelf WHERE uuid='')")),
             QStringLiteral("0"));
    QCOMPARE(m_manager->findBookshelf(QString()), nullptr);

    if (top) {
        // An edit sent at the top of the range: the service's next number
        // cannot follow, so another cycle looks and finds nothing to do.
        LmBookInfo* b9 = m_manager->loadBook(QStringLiteral("b9"));
        QVERIFY(b9);
        b9->setTitle(QStringLiteral("Edited here"));
        b9->confirmModified();
        m_store->scriptResult("updateBook", int32_t(high));
        m_store->clearCalls();
        QVERIFY(cycle().isNull());
        QCOMPARE(methods().join(','), QStringLiteral("getSyncState,updateBook,getSyncState"));
        QCOMPARE(count(), high);
    }

    // Both are there after a restart.
    d->reloadBookshelves();
    m_manager->freeAllUnreferencedObjects();
    QCOMPARE(m_manager->findBookshelf(QStringLiteral("s9")) != nullptr, shelfKept);
    LmBookInfo* b9 = m_manager->loadBook(QStringLiteral("b9"));
    QCOMPARE(b9 != nullptr, bookKept);
    if (b9) {
        QVERIFY(b9->created().isValid() && b9->updated().isValid());
        QVERIFY(b9->updateSequenceNum() > 0);
    }
}

// A book with every field at the interface's limits: texts of the longest
// length in three-byte characters, five authors, and annotation data of the
// longest string the service sends.
static Book bookAtTheLimits(int n, int usn)
{
    const ServiceConstants& limits = g_Service_constants;
    const auto text = [](int length) { return QString(length, QChar(0x4e66)).toStdString(); };
    Book b;
    b.__set_uuid(QStringLiteral("b0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString());
    b.__set_bookshelfUuid(QStringLiteral("5e1f0000-0000-4000-8000-%1").arg(1, 12, 10, QLatin1Char('0')).toStdString());
    b.__set_documentHashid(hashidOf(b.uuid));
    b.__set_coverHashid(hashidOf(b.uuid));
    b.__set_annotationHash(hashidOf(b.uuid));
    b.__set_annotationLength(limits.STRING_LENGTH_MAX);
    static const std::string notes = lmNotesOfSize(limits.STRING_LENGTH_MAX).toStdString();
    b.__set_annotationData(notes);
    b.__set_title(text(limits.BOOK_TITLE_LENGTH_MAX));
    b.__set_description(text(limits.BOOK_DESCRIPTION_LENGTH_MAX));
    b.__set_format(std::string(size_t(limits.BOOK_FORMAT_LENGTH_MAX), 'f'));
    b.__set_publisher(text(limits.BOOK_PUBLISHER_LENGTH_MAX));
    b.__set_published(1767225600000LL);
    b.__set_authors(std::vector<std::string>(size_t(limits.BOOK_AUTHORS_COUNT_MAX), text(limits.BOOK_AUTHOR_LENGTH_MAX)));
    b.__set_creator(7);
    b.__set_updateSequenceNum(usn);
    b.__set_active(true);
    b.__set_created(1767225600000LL);
    b.__set_updated(1767225600000LL);
    b.__set_deleted(1767225600000LL);
    return b;
}

// A chunk asked for with 16 entries may hold no more changes, nor more
// removed uuids than 16 changes remove: a longer list, more changes in all,
// a frame beyond the message limit (asked again with fewer entries down to
// one, then without notes), or the one-megabyte reply that lists a million
// empty books ends the cycle as a protocol failure (nothing applied, the
// connection dropped, a retry armed), in bounded memory. A chunk at the
// interface's limits applies, and so does the largest: its removal lists at
// their longest and a message of exactly the limit. (The GUI thread's
// longest work is printed; bench_booksync measures it.)
void TestLmBookSyncParts::repliesLargerThanAsked_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("applies");
    QTest::newRow("a million empty books") << "million" << false;
    QTest::newRow("16,000 empty books") << "16,000 empty books" << false;
    QTest::newRow("17 books") << "17 books" << false;
    QTest::newRow("16 books and a shelf") << "16+1" << false;
    QTest::newRow("16,001 removed books") << "16,001 removed books" << false;
    QTest::newRow("801 removed shelves") << "801 removed shelves" << false;
    QTest::newRow("a message a byte beyond the limit") << "beyond" << false;
    QTest::newRow("16 books at the interface's limits") << "limits" << true;
    QTest::newRow("the largest chunk, of exactly the message limit") << "largest" << true;
}

// Uuids of removed objects, as many as asked.
static std::vector<std::string> removedUuids(size_t count, char kind)
{
    std::vector<std::string> uuids;
    for (size_t i = 0; i < count; ++i)
        uuids.push_back(QStringLiteral("%1e000000-0000-4000-8000-%2").arg(QLatin1Char(kind)).arg(i, 12, 10, QLatin1Char('0')).toStdString());
    return uuids;
}

void TestLmBookSyncParts::repliesLargerThanAsked()
{
    QFETCH(QString, reply);
    QFETCH(bool, applies);
    setUp();
    setCount(40);
    scriptState(56);
    SyncChunk c = chunk(56, 56);
    if (reply == QLatin1String("million") || reply == QLatin1String("16,000 empty books")) {
        using namespace apache::thrift::protocol;
        // A million books in a megabyte; or as many as the longest list
        // (of removed books) may hold.
        const int emptyBooks = reply == QLatin1String("million") ? 1000000 : 16 * g_Service_constants.BOOK_COUNT_MAX;
        m_store->scriptReply("getSyncChunk", LmTestThriftServer::reply("getSyncChunk", [&c, emptyBooks](TProtocol& p) {
            p.writeFieldBegin("success", T_STRUCT, 0);
            p.writeStructBegin("SyncChunk");
            p.writeFieldBegin("currentTime", T_I64, 1);
            p.writeI64(c.currentTime);
            p.writeFieldEnd();
            p.writeFieldBegin("updateCount", T_I32, 2);
            p.writeI32(c.updateCount);
            p.writeFieldEnd();
            p.writeFieldBegin("chunkHighUSN", T_I32, 3);
            p.writeI32(c.chunkHighUSN);
            p.writeFieldEnd();
            LmTestThriftServer::writeEmptyStructs(p, 4, uint32_t(emptyBooks));
            p.writeFieldStop();
            p.writeStructEnd();
            p.writeFieldEnd();
        }));
    } else if (reply.startsWith(QLatin1String("16,001")) || reply.startsWith(QLatin1String("801"))) {
        if (reply.startsWith(QLatin1String("16,001")))
            c.__set_expungedBooks(removedUuids(16001, 'b'));
        else
            c.__set_expungedBookshelves(removedUuids(801, 'c'));
        m_store->scriptResult("getSyncChunk", c);
    } else {
        const bool limits = reply == QLatin1String("limits") || reply == QLatin1String("largest")
                            || reply == QLatin1String("beyond");
        const int books = reply == QLatin1String("17 books") ? 17 : 16;
        for (int i = 0; i < books; ++i) {
            c.books.push_back(limits ? bookAtTheLimits(i, 41 + i)
                                     : serviceBook("b" + std::to_string(i), "s1", "Book", 41 + i));
        }
        c.__isset.books = true;
        if (reply == QLatin1String("16+1"))
            c.__set_bookshelves({ serviceShelf("s1", "Shelf one", 56) });
        if (reply == QLatin1String("largest") || reply == QLatin1String("beyond")) {
            // 16 changes remove at most 16 accounts' books and shelves; the
            // first book's notes fill the message to the limit (or a byte
            // beyond).
            c.__set_expungedBooks(removedUuids(size_t(16 * g_Service_constants.BOOK_COUNT_MAX), 'b'));
            c.__set_expungedBookshelves(removedUuids(size_t(16 * g_Service_constants.BOOKSHELF_COUNT_MAX), 'c'));
            const int64_t target = LmBookManagerPrivate::serviceLimits().messageBytes + (reply == QLatin1String("beyond"));
            const int64_t size = int64_t(LmTestThriftServer::replyField("getSyncChunk", 0, c).size());
            c.books.front().__set_annotationData(
                lmNotesOfSize(int(c.books.front().annotationData.size() + (target - size))).toStdString());
            const std::string payload = LmTestThriftServer::replyField("getSyncChunk", 0, c);
            QCOMPARE(int64_t(payload.size()), target);
            if (reply == QLatin1String("beyond")) {
                // The first ask gets that frame; each ask after it, down to
                // one entry and then without notes, gets its beginning: all
                // a client reads of a frame beyond the limit is its length.
                // (Under ThreadSanitizer each 18 MB the test service writes
                // grows the process by megabytes.)
                const std::string frame = LmTestThriftServer::frame(payload);
                m_store->scriptBytes("getSyncChunk", frame);
                for (int ask = 1; ask < 6; ++ask)
                    m_store->scriptBytes("getSyncChunk", frame.substr(0, 1024));
            }
        }
        if (reply != QLatin1String("beyond"))
            m_store->scriptResult("getSyncChunk", c);
    }
    LmMemoryProbe memory;
    LmGuiPauseProbe gui(&memory);
    memory.start();
    gui.start();
    const QString error = cycle();
    gui.stop();
    const qint64 growthKb = memory.peakGrowthKb();
    qInfo("memory before %lld kB, peak growth %lld kB; longest GUI-thread work %.1f ms (wall gap %.1f ms)",
          memory.beforeKb(), growthKb, gui.maxCpuMs(), gui.maxWallMs());
    if (applies) {
        QVERIFY2(error.isNull(), qPrintable(error));
        QCOMPARE(count(), 56);
        QCOMPARE(sql(QStringLiteral("SELECT COUNT(*)||'|'||MIN(length(annotation))||'|'||MIN(length(title)) "
                                    "FROM book WHERE creator='alice'")),
                 QStringLiteral("16|%1|%2").arg(g_Service_constants.STRING_LENGTH_MAX)
                     .arg(g_Service_constants.BOOK_TITLE_LENGTH_MAX));
        return;
    }
    QVERIFY(!error.isEmpty());
    if (reply == QLatin1String("beyond")) {
        QCOMPARE(error, QStringLiteral("Received an oversized frame"));
        QStringList asked;
        for (const LmTestCall& call : m_store->calls("getSyncChunk")) {
            asked << QString::number(call.arg<int32_t>(2))
                         + (call.arg<SyncChunkFilter>(3).includeBookAnnotations ? QString() : QStringLiteral("-"));
        }
        QCOMPARE(asked.join(' '), QStringLiteral("16 8 4 2 1 1-"));
    }
    QCOMPARE(count(), 40);
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM book")), QStringLiteral("0"));
    QCOMPARE(sql(QStringLiteral("SELECT COUNT(*) FROM bookshelf")), QStringLiteral("0"));
    QVERIFY(retryArmed());
    // The longest list is taken before its entries are counted against the
    // chunk: 16,000 empty books take some 7 MB, several times that under
    // ThreadSanitizer.
    const qint64 boundKb = (reply == QLatin1String("16,000 empty books") ? 64 : 32) * 1024;
    QVERIFY2(growthKb < boundKb, qPrintable(QString::number(growthKb)));

    // The next cycle talks on a new connection and converges.
    m_store->clearScript();
    const int connections = m_store->connections();
    QVERIFY(cycle().isNull());
    QCOMPARE(m_store->connections(), connections + 1);
}

void TestLmBookSyncParts::largestAnswers_data()
{
    QTest::addColumn<bool>("shelf"); // createBookshelf, else createBook
    QTest::addColumn<int>("beyond"); // bytes beyond the message limit
    QTest::newRow("createBook answer of exactly the message limit") << false << 0;
    QTest::newRow("createBook answer a byte beyond") << false << 1;
    QTest::newRow("createBookshelf answer at the interface's limits") << true << 0;
}

// The answers to a new book or shelf are read up to the message limit: a
// book with every field at its limit and notes filling the message, a
// shelf at its limits. The book sent has the most notes sent at all. A
// byte beyond fails the send in bounded memory; the next cycle finds the
// book the service kept.
void TestLmBookSyncParts::largestAnswers()
{
    QFETCH(bool, shelf);
    QFETCH(int, beyond);
    QVERIFY(setUpSynced());
    std::string payload;
    if (shelf) {
        m_manager->bookshelves()->append(lmNewShelf(QStringLiteral("n1"), kUser));
        Bookshelf answer = serviceShelf("n1", QString(g_Service_constants.BOOKSHELF_NAME_LENGTH_MAX, QChar(0x4e66)).toStdString(), 6);
        answer.__set_creator(7);
        answer.__set_defaultBookshelf(false);
        payload = LmTestThriftServer::replyField("createBookshelf", 0, answer);
    } else {
        LmBookInfo* book = lmAddBook(m_manager, lmNewBook(QStringLiteral("nb"), QStringLiteral("s1"), kUser));
        if (!beyond) {
            QVERIFY(book->setAnnotationData(lmNotesOfSize(LmBookManagerPrivate::maxAnnotationBytes())));
            book->confirmModified();
        }
        Book answer = bookAtTheLimits(0, 6);
        answer.__set_uuid("nb");
        answer.__set_bookshelfUuid("s1");
        const int64_t target = LmBookManagerPrivate::serviceLimits().messageBytes + beyond;
        const int64_t size = int64_t(LmTestThriftServer::replyField("createBook", 0, answer).size());
        answer.__set_annotationData(lmNotesOfSize(int(answer.annotationData.size() + (target - size))).toStdString());
        payload = LmTestThriftServer::replyField("createBook", 0, answer);
        QCOMPARE(int64_t(payload.size()), target);
    }
    // The service stores what it got either way.
    const char* method = shelf ? "createBookshelf" : "createBook";
    if (beyond)
        m_store->scriptBytes(method, LmTestThriftServer::frame(payload));
    else
        m_store->scriptReply(method, payload);
    payload = std::string();

    LmMemoryProbe memory;
    memory.start();
    const QString error = cycle();
    const qint64 growthKb = memory.peakGrowthKb();
    qInfo("memory before %lld kB, peak growth %lld kB", memory.beforeKb(), growthKb);
    const QString row = shelf ? QStringLiteral("SELECT usn, dirty FROM bookshelf WHERE uuid='n1'")
                              : QStringLiteral("SELECT usn, dirty FROM book WHERE uuid='nb'");
    if (!beyond) {
        QVERIFY2(error.isNull(), qPrintable(error));
        QCOMPARE(sql(row), QStringLiteral("6|0"));
        QCOMPARE(count(), 6);
        if (!shelf) {
            // (Notes compared by length: checkConverged would print them.)
            const int notes = LmBookManagerPrivate::maxAnnotationBytes();
            QCOMPARE(int(m_data->account(kUserStd).books.at("nb").annotationData.size()), notes);
            QCOMPARE(sql(QStringLiteral("SELECT length(annotation) FROM book WHERE uuid='nb'")), QString::number(notes));
        } else {
            checkConverged();
        }
        return;
    }
    QCOMPARE(error, QStringLiteral("Received an oversized frame"));
    // Still new; what was sent may be stored at the service (the answer
    // lost), so only later edits count as the row's own.
    QCOMPARE(sql(row), QStringLiteral("0|0"));
    QVERIFY2(growthKb < 32 * 1024, qPrintable(QString::number(growthKb)));
    QVERIFY(cycle().isNull());
    checkConverged();
}

LM_BOOK_TEST_MAIN(TestLmBookSyncParts)
#include "tst_lmbooksyncparts.moc"
