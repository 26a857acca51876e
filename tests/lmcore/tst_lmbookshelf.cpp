/*
 * Unit tests for LmBookshelf, a signalling list of reference-counted LmBookInfo objects indexed by
 * document hashid, and for LmBookshelves, a uuid-keyed list of shelves. Each test builds books
 * with book(), attaches a recorder from listLog() or a QSignalSpy, edits the list, and then checks
 * the emitted insert and remove ranges, the cover index, reference counts and destruction counts.
 * The recorder and take() share one heap QStringList per watched object, and take() drains it so
 * that each comparison sees only the signals since the previous one.
 */
#include <QtTest>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>

namespace {

using BookPtr = QExplicitlySharedDataPointer<LmBookInfo>;
using ShelfPtr = QExplicitlySharedDataPointer<LmBookshelf>;

// Returns a book with no reference held on it: appending it to a shelf takes the first reference,
// so whichever shelf drops it last destroys it (booksKeptByReferenceAcrossShelves shows the count
// going 2, 1, then destruction).
LmBookInfo *book(const QString &uuid, const QString &hashid)
{
    LmBookInfo *b = new LmBookInfo(uuid);
    b->setDocumentHashid(hashid);
    return b;
}

// Records a list object's insert and remove signal pairs in order.
template <typename T>
QStringList *listLog(T *object, void (T::*preIns)(int, int), void (T::*ins)(int, int),
                     void (T::*preRem)(int, int), void (T::*rem)(int, int))
{
    // The log lives on the heap and is freed when the watched object is destroyed, so it outlives
    // the caller's frame but not the list it watches; it must not be used after that object is
    // deleted.
    auto *log = new QStringList;
    QObject::connect(object, &QObject::destroyed, [log] { delete log; });
    // rec builds one slot per signal, and each entry reads like "preIns(1,1)": the signal's short
    // name, then its first and last index.
    auto rec = [log](const char *what) {
        return [log, what](int f, int l) { *log << QStringLiteral("%1(%2,%3)").arg(what).arg(f).arg(l); };
    };
    QObject::connect(object, preIns, rec("preIns"));
    QObject::connect(object, ins, rec("ins"));
    QObject::connect(object, preRem, rec("preRem"));
    QObject::connect(object, rem, rec("rem"));
    return log;
}

QStringList *shelfLog(LmBookshelf *shelf)
{
    return listLog(shelf, &LmBookshelf::booksAboutToBeInserted, &LmBookshelf::booksInserted,
                   &LmBookshelf::booksAboutToBeRemoved, &LmBookshelf::booksRemoved);
}

// Copies the log and then empties it, so consecutive comparisons each cover only the signals
// emitted since the last take().
QStringList take(QStringList *log)
{
    QStringList out = *log;
    log->clear();
    return out;
}

} // namespace

class TestLmBookshelf : public QObject
{
    Q_OBJECT
private slots:
    // Registering the pointer types lets QSignalSpy store LmBookInfo* and LmBookshelf* arguments,
    // which relaysBookModified and setShelvesAndRelay read back with value<>().
    void initTestCase()
    {
        qRegisterMetaType<LmBookInfo *>();
        qRegisterMetaType<LmBookshelf *>();
    }
    void fieldsAndModified();
    void booksAndSignals();
    void booksKeptByReferenceAcrossShelves();
    void coverIndex();
    void coverIndexFollowsDocumentHashid();
    void relaysBookModified();
    void setBooks();
    void ensureBooksLoaded();
    void shelvesKeyedByUuid();
    void shelvesSignalsAndReferences();
    void setShelvesAndRelay();
    void destroyingListIsSilent();
};

void TestLmBookshelf::fieldsAndModified()
{
    LmBookshelf shelf("s");
    // A fresh shelf has no flags, has not loaded its books and has no owning list, and
    // confirmModified() with nothing pending emits nothing.
    QCOMPARE(shelf.flags(), 0);
    QVERIFY(!shelf.booksLoaded());
    QVERIFY(!shelf.bookshelves());
    QSignalSpy modified(&shelf, &LmBookshelf::modified);
    QSignalSpy uuid(&shelf, &LmBookshelf::uuidChanged);
    shelf.confirmModified();
    QCOMPARE(modified.size(), 0);

    shelf.setName("n");
    shelf.setFlags(1);
    // Two confirms after two setters emit only once: the first reports the accumulated mask and
    // the second finds nothing pending. The mask 0x9 is 0x1 from setName (setShelvesAndRelay shows
    // that bit alone) plus 0x8 from setFlags. Flag value 1 makes defaultBookshelf() true, and
    // confirming leaves dirty() at 0x9.
    shelf.confirmModified();
    shelf.confirmModified();
    QCOMPARE(modified.size(), 1);
    QCOMPARE(modified.takeFirst().at(0).toInt(), 0x9);
    QVERIFY(shelf.defaultBookshelf());
    QCOMPARE(shelf.dirty(), 0x9);

    shelf.setCreator("c");
    shelf.setUpdateSequenceNum(4);
    shelf.setCreated(QDateTime::currentDateTime());
    shelf.setUpdated(QDateTime::currentDateTime());
    shelf.setUuid("t");
    shelf.confirmModified();
    // The five setters since the last confirm report together as 0x36, which shares no bit with
    // the earlier 0x9, so confirming resets what the next modified() carries even though dirty()
    // keeps its bits. uuidChanged carries the old uuid, then the new one.
    QCOMPARE(modified.takeFirst().at(0).toInt(), 0x36);
    QCOMPARE(uuid.takeFirst(), QVariantList({"s", "t"}));
    // setDirty replaces the whole mask rather than adding bits.
    shelf.setDirty(0);
    QCOMPARE(shelf.dirty(), 0);

    // The full constructor takes stored values; of these, the checks below read back the name, the
    // update sequence number 5, the dirty mask 0x20 and the books-loaded flag, and
    // defaultBookshelf() comes out true.
    LmBookshelf stored("u", "name", "me", 5, 3, QDateTime(), QDateTime(), 0x20, true);
    QCOMPARE(stored.name(), QStringLiteral("name"));
    QCOMPARE(stored.updateSequenceNum(), 5);
    QCOMPARE(stored.dirty(), 0x20);
    QVERIFY(stored.booksLoaded());
    QVERIFY(stored.defaultBookshelf());
}

void TestLmBookshelf::booksAndSignals()
{
    LmBookshelf shelf("s");
    // Each single-book edit emits an about-to/done pair whose first and last index are both the
    // book's index, so prepend reports (0,0) and insert(1, c) reports (1,1).
    QStringList *log = shelfLog(&shelf);
    LmBookInfo *a = book("a", "h1"), *b = book("b", "h2"), *c = book("c", "h3");
    shelf.append(a);
    shelf.prepend(b);
    shelf.insert(1, c); // b c a
    QCOMPARE(take(log), QStringList({"preIns(0,0)", "ins(0,0)", "preIns(0,0)", "ins(0,0)",
                                     "preIns(1,1)", "ins(1,1)"}));
    QCOMPARE(shelf.books(), QList<LmBookInfo *>({b, c, a}));
    QCOMPARE(shelf.at(2), a);
    QCOMPARE(shelf.indexOf(c), 1);

    // After removeFirst drops b, the list is c a, so removeLast reports index 1.
    shelf.removeFirst();
    shelf.removeLast();
    QCOMPARE(take(log), QStringList({"preRem(0,0)", "rem(0,0)", "preRem(1,1)", "rem(1,1)"}));
    // removeOne reports whether the book was listed, and emits nothing when it was not; a was
    // removed by removeLast, so indexOf gives -1.
    QVERIFY(shelf.removeOne(c));
    QVERIFY(!shelf.removeOne(c));
    QCOMPARE(take(log), QStringList({"preRem(0,0)", "rem(0,0)"}));
    QCOMPARE(shelf.indexOf(a), -1);
}

void TestLmBookshelf::booksKeptByReferenceAcrossShelves()
{
    // Counts destroyed() to show exactly when the shared book is freed.
    int deaths = 0;
    LmBookInfo *b = book("b", "h");
    connect(b, &QObject::destroyed, [&deaths] { ++deaths; });
    LmBookshelf *one = new LmBookshelf("1");
    LmBookshelf two("2");
    one->append(b);
    two.append(b);
    // Each shelf holding the book adds one reference.
    QCOMPARE(b->ref.loadRelaxed(), 2);
    // Removal from one shelf drops only that shelf's reference; the other shelf's list and its
    // cover index keep the book.
    one->removeOne(b);
    QCOMPARE(deaths, 0);
    QCOMPARE(two.books(), QList<LmBookInfo *>({b}));
    QCOMPARE(two.booksOfCover("h"), QList<LmBookInfo *>({b}));

    one->append(b);
    // Deleting a shelf releases its references without freeing a book that another shelf still
    // holds. The remaining shelf's removal then drops the last reference and destroys the book.
    delete one; // lets go of its books silently
    QCOMPARE(deaths, 0);
    QCOMPARE(b->ref.loadRelaxed(), 1);
    two.removeAt(0);
    QCOMPARE(deaths, 1);
}

void TestLmBookshelf::coverIndex()
{
    LmBookshelf shelf("s");
    // a and b share the key "same". booksOfCover lists them in the order they were added (a was
    // appended before b was prepended), not in shelf order, which is b a c.
    LmBookInfo *a = book("a", "same"), *b = book("b", "same"), *c = book("c", "other");
    shelf.append(a);
    shelf.append(c);
    shelf.prepend(b);
    QCOMPARE(shelf.booksOfCover("same"), QList<LmBookInfo *>({a, b})); // order added
    QCOMPARE(shelf.booksOfCover("other"), QList<LmBookInfo *>({c}));
    QVERIFY(shelf.booksOfCover("none").isEmpty());
    // The cover key is the document hashid, not the cover hashid.
    a->setCoverHashid("cover");
    QVERIFY(shelf.booksOfCover("cover").isEmpty());

    // Removing a book takes only its own entry from its key, and an emptied key yields an empty
    // list.
    shelf.removeOne(a);
    QCOMPARE(shelf.booksOfCover("same"), QList<LmBookInfo *>({b}));
    shelf.removeOne(c);
    QVERIFY(shelf.booksOfCover("other").isEmpty());
}

// A shelved book whose document hashid changes is refiled under the new
// key; removing it afterwards leaves nothing of it in the index.
void TestLmBookshelf::coverIndexFollowsDocumentHashid()
{
    LmBookshelf shelf("s");
    LmBookInfo *a = book("a", "old"), *b = book("b", "old"), *c = book("c", "new");
    // Without this extra reference, removeOne(a) would free a, and the later setDocumentHashid
    // call could not be made; release() drops the reference at the end.
    a->ref.ref(); // kept alive by the test to look at the index afterwards
    shelf.append(a);
    shelf.append(b);
    shelf.append(c);

    // Refiling appends to the new key, so a now follows c there.
    a->setDocumentHashid("new");
    QCOMPARE(shelf.booksOfCover("old"), QList<LmBookInfo *>({b}));
    QCOMPARE(shelf.booksOfCover("new"), QList<LmBookInfo *>({c, a}));
    a->setDocumentHashid("new"); // same value: stays where it is
    QCOMPARE(shelf.booksOfCover("new"), QList<LmBookInfo *>({c, a}));

    shelf.removeOne(a);
    QCOMPARE(shelf.booksOfCover("new"), QList<LmBookInfo *>({c}));
    a->setDocumentHashid("old"); // no longer on the shelf: not refiled
    QCOMPARE(shelf.booksOfCover("old"), QList<LmBookInfo *>({b}));
    a->release();

    // Listed twice: both listings move, and each removal takes one.
    LmBookInfo *d = book("d", "x");
    // Appending the same book twice gives two index entries. One hashid change moves both of them,
    // and each removeOne takes one.
    shelf.append(d);
    shelf.append(d);
    d->setDocumentHashid("y");
    QVERIFY(shelf.booksOfCover("x").isEmpty());
    QCOMPARE(shelf.booksOfCover("y"), QList<LmBookInfo *>({d, d}));
    shelf.removeOne(d);
    QCOMPARE(shelf.booksOfCover("y"), QList<LmBookInfo *>({d}));
    d->setDocumentHashid("z"); // still listed once: still followed
    QCOMPARE(shelf.booksOfCover("z"), QList<LmBookInfo *>({d}));
    shelf.removeOne(d);
    QVERIFY(shelf.booksOfCover("z").isEmpty());

    // A change the shelf did not hear of: removal still finds the book.
    LmBookInfo *e = book("e", "p");
    shelf.append(e);
    // With signals blocked, the shelf misses the change and e's entry stays under "p". Removal
    // still clears that entry, and other keys such as b's "old" are left untouched.
    e->blockSignals(true);
    e->setDocumentHashid("q");
    e->blockSignals(false);
    shelf.removeOne(e);
    QVERIFY(shelf.booksOfCover("p").isEmpty());
    QCOMPARE(shelf.booksOfCover("old"), QList<LmBookInfo *>({b}));
}

void TestLmBookshelf::relaysBookModified()
{
    LmBookshelf shelf("s");
    LmBookInfo *a = book("a", "h");
    // The extra reference keeps a alive after removeOne, so the later edits can show that the
    // shelf no longer relays them.
    a->ref.ref();
    shelf.append(a);
    // A string-based spy on bookModified(LmBookInfo *, int), which the shelf emits with each
    // shelved book's reported mask.
    QSignalSpy relayed(&shelf, SIGNAL(bookModified(LmBookInfo *, int)));
    a->setTitle("t");
    a->confirmModified();
    QCOMPARE(relayed.size(), 1);
    QCOMPARE(relayed.at(0).at(0).value<LmBookInfo *>(), a);
    QCOMPARE(relayed.at(0).at(1).toInt(), 0x24); // 0x4 from the test's own setter
    // Once the book is removed, its later modified() no longer reaches the shelf, so the spy stays
    // at one.
    shelf.removeOne(a);
    a->setTitle("u");
    a->confirmModified();
    QCOMPARE(relayed.size(), 1);
    a->release();
}

void TestLmBookshelf::setBooks()
{
    LmBookshelf shelf("s");
    QStringList *log = shelfLog(&shelf);
    // Replacing the books with an empty list on an empty shelf emits nothing, yet still marks the
    // books as loaded.
    shelf.setBooks({});
    QVERIFY(take(log).isEmpty());
    QVERIFY(shelf.booksLoaded());

    int deaths = 0;
    LmBookInfo *old = book("old", "h0");
    connect(old, &QObject::destroyed, [&deaths] { ++deaths; });
    shelf.append(old);
    // Discards the append's signals, so the next comparison sees only what setBooks emits.
    take(log);
    BookPtr a(book("a", "h1")), b(book("b", "h1"));
    // Replacement emits one removal range for the old books and one insertion range for the new
    // ones, not a pair per book. old held only the shelf's reference, so it is destroyed, and its
    // h0 entry goes with it.
    shelf.setBooks({a, b});
    QCOMPARE(take(log), QStringList({"preRem(0,0)", "rem(0,0)", "preIns(0,1)", "ins(0,1)"}));
    QCOMPARE(deaths, 1);
    QCOMPARE(shelf.books(), QList<LmBookInfo *>({a.data(), b.data()}));
    // Two references: the caller's BookPtr and the shelf's.
    QCOMPARE(a->ref.loadRelaxed(), 2);
    QVERIFY(shelf.booksOfCover("h0").isEmpty());
    QCOMPARE(shelf.booksOfCover("h1"), QList<LmBookInfo *>({a.data(), b.data()}));

    // The same books again: kept alive by the caller's list throughout.
    shelf.setBooks({b, a});
    // The index is rebuilt in the new list's order, with b before a.
    QCOMPARE(shelf.booksOfCover("h1"), QList<LmBookInfo *>({b.data(), a.data()}));
    shelf.setBooks({});
    // Removing the two listed books is reported as (0,1), one range for the whole list.
    QCOMPARE(take(log), QStringList({"preRem(0,1)", "rem(0,1)", "preIns(0,1)", "ins(0,1)",
                                     "preRem(0,1)", "rem(0,1)"}));
    // Only the BookPtr reference remains once the shelf is emptied.
    QCOMPARE(a->ref.loadRelaxed(), 1);
}

void TestLmBookshelf::ensureBooksLoaded()
{
    LmBookshelf shelf("s");
    QSignalSpy load(&shelf, &LmBookshelf::loadBooks);
    // With no handler for loadBooks, each call asks again, logs the warning, and leaves the shelf
    // unloaded and empty.
    QTest::ignoreMessage(QtWarningMsg, "LmBookshelf::ensureBooksLoaded error");
    shelf.ensureBooksLoaded();
    QCOMPARE(load.size(), 1);
    QVERIFY(!shelf.booksLoaded());
    QVERIFY(shelf.books().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "LmBookshelf::ensureBooksLoaded error");
    shelf.ensureBooksLoaded();
    QCOMPARE(load.size(), 2);

    // Answered on the same call stack, as the book manager does.
    connect(&shelf, &LmBookshelf::loadBooks, [&shelf] { shelf.setBooks({BookPtr(book("a", "h"))}); });
    // The handler calls setBooks synchronously, so loading completes inside ensureBooksLoaded.
    // Once the shelf is loaded, a further call emits no loadBooks, and the count stays at three.
    shelf.ensureBooksLoaded();
    QVERIFY(shelf.booksLoaded());
    QCOMPARE(shelf.books().size(), 1);
    shelf.ensureBooksLoaded();
    QCOMPARE(load.size(), 3);
}

void TestLmBookshelf::shelvesKeyedByUuid()
{
    LmBookshelves shelves;
    LmBookshelf *a = new LmBookshelf("a"), *b = new LmBookshelf("b");
    a->setName("Novels");
    // Appending gives the list a reference to each heap shelf and sets the shelf's bookshelves()
    // back-pointer.
    shelves.append(a);
    shelves.append(b);
    QCOMPARE(shelves.find("a"), a);
    QCOMPARE(shelves.find("b"), b);
    QVERIFY(!shelves.find("c"));
    QCOMPARE(a->bookshelves(), &shelves);
    // hasBookshelfName matches the exact text: a different case and a trailing space both miss.
    QVERIFY(shelves.hasBookshelfName("Novels"));
    QVERIFY(!shelves.hasBookshelfName("novels"));
    QVERIFY(!shelves.hasBookshelfName("Novels "));

    // The uuid map follows a listed shelf's uuid change, and the old key no longer resolves.
    a->setUuid("a2");
    QCOMPARE(shelves.find("a2"), a);
    QVERIFY(!shelves.find("a"));

    // A shelf no longer in the list is not followed and not found.
    b->ref.ref();
    shelves.removeOne(b);
    QVERIFY(!b->bookshelves());
    QVERIFY(!shelves.find("b"));
    b->setUuid("b2");
    QVERIFY(!shelves.find("b2"));
    b->release();

    // A duplicate uuid replaces the mapping; the first shelf's removal
    // leaves the second's in place.
    LmBookshelf *dup = new LmBookshelf("a2");
    shelves.append(dup);
    QCOMPARE(shelves.find("a2"), dup);
    shelves.removeOne(a);
    QCOMPARE(shelves.find("a2"), dup);
}

void TestLmBookshelf::shelvesSignalsAndReferences()
{
    LmBookshelves shelves;
    // The same recorder as for a shelf's books, attached here to the list's four shelf signals.
    QStringList *log = listLog(&shelves, &LmBookshelves::bookshelvesAboutToBeInserted,
                               &LmBookshelves::bookshelvesInserted,
                               &LmBookshelves::bookshelvesAboutToBeRemoved,
                               &LmBookshelves::bookshelvesRemoved);
    int deaths = 0;
    LmBookshelf *a = new LmBookshelf("a"), *b = new LmBookshelf("b"), *c = new LmBookshelf("c");
    for (LmBookshelf *s : {a, b, c})
        connect(s, &QObject::destroyed, [&deaths] { ++deaths; });
    shelves.append(a);
    shelves.insert(0, b);
    shelves.insert(1, c); // b c a
    QCOMPARE(shelves.shelves(), QList<LmBookshelf *>({b, c, a}));
    QCOMPARE(take(log), QStringList({"preIns(0,0)", "ins(0,0)", "preIns(0,0)", "ins(0,0)",
                                     "preIns(1,1)", "ins(1,1)"}));
    // Removing c at index 1 drops the list's only reference to it and destroys it.
    shelves.removeAt(1);
    QCOMPARE(deaths, 1);
    LmBookshelf stranger("x");
    // A shelf that is not in the list is refused, with no signals.
    QVERIFY(!shelves.removeOne(&stranger));
    QCOMPARE(take(log), QStringList({"preRem(1,1)", "rem(1,1)"}));
    // clear() reports the remaining two shelves as one range and destroys both; clearing an
    // already empty list emits nothing.
    shelves.clear();
    QCOMPARE(take(log), QStringList({"preRem(0,1)", "rem(0,1)"}));
    QCOMPARE(deaths, 3);
    QVERIFY(!shelves.find("a"));
    shelves.clear();
    QVERIFY(take(log).isEmpty());
}

void TestLmBookshelf::setShelvesAndRelay()
{
    LmBookshelves shelves;
    QStringList *log = listLog(&shelves, &LmBookshelves::bookshelvesAboutToBeInserted,
                               &LmBookshelves::bookshelvesInserted,
                               &LmBookshelves::bookshelvesAboutToBeRemoved,
                               &LmBookshelves::bookshelvesRemoved);
    shelves.append(new LmBookshelf("old"));
    take(log);
    ShelfPtr a(new LmBookshelf("a")), b(new LmBookshelf("b"));
    // As with setBooks, replacement emits one removal range for the old shelf and one insertion
    // range for the new ones. The old uuid leaves the map, and each new shelf gets the list as its
    // back-pointer and a second reference.
    shelves.setShelves({a, b});
    QCOMPARE(take(log), QStringList({"preRem(0,0)", "rem(0,0)", "preIns(0,1)", "ins(0,1)"}));
    QVERIFY(!shelves.find("old"));
    QCOMPARE(shelves.find("b"), b.data());
    QCOMPARE(b->bookshelves(), &shelves);
    QCOMPARE(a->ref.loadRelaxed(), 2);

    // The list relays a member shelf's modified mask, and setName alone gives 0x1.
    QSignalSpy relayed(&shelves, &LmBookshelves::bookshelfModified);
    b->setName("x");
    b->confirmModified();
    QCOMPARE(relayed.size(), 1);
    QCOMPARE(relayed.at(0).at(0).value<LmBookshelf *>(), b.data());
    QCOMPARE(relayed.at(0).at(1).toInt(), 0x1);

    // Emptying the list drops its references and back-pointers, and b's later changes are no
    // longer relayed.
    shelves.setShelves({});
    QCOMPARE(take(log), QStringList({"preRem(0,1)", "rem(0,1)"}));
    QCOMPARE(a->ref.loadRelaxed(), 1);
    QVERIFY(!a->bookshelves());
    b->setName("y");
    b->confirmModified();
    QCOMPARE(relayed.size(), 1);
}

void TestLmBookshelf::destroyingListIsSilent()
{
    int signals_ = 0;
    int deaths = 0;
    auto *shelves = new LmBookshelves;
    LmBookshelf *s = new LmBookshelf("s");
    LmBookInfo *b = book("b", "h");
    s->append(b);
    connect(s, &QObject::destroyed, [&deaths] { ++deaths; });
    connect(b, &QObject::destroyed, [&deaths] { ++deaths; });
    shelves->append(s);
    // Connected only after the appends, so the counter sees just what the delete emits.
    connect(shelves, &LmBookshelves::bookshelvesAboutToBeRemoved, [&signals_] { ++signals_; });
    connect(shelves, &LmBookshelves::bookshelvesRemoved, [&signals_] { ++signals_; });
    connect(s, &LmBookshelf::booksAboutToBeRemoved, [&signals_] { ++signals_; });
    // Deleting the list emits none of the list's or the shelf's removal signals, yet it releases
    // the shelf, which in turn releases its book.
    delete shelves;
    QCOMPARE(signals_, 0);
    QCOMPARE(deaths, 2); // the shelf, and with it its only book
}

QTEST_GUILESS_MAIN(TestLmBookshelf)
#include "tst_lmbookshelf.moc"
