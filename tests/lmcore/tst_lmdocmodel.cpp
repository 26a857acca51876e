/*
 * Unit tests for LmDocModel, run against a fake backend whose page count decides how loading goes.
 * Each test builds LmDocument objects over an in-memory buffer with newDocument and hands them to
 * a model. It then checks the model's signals with QSignalSpy or with ordered logs, and checks
 * object lifetimes with the Deaths counter. The tests pin down the view-state rules: rotation
 * folding, scale bounds and page range. They also check that documentChanged is emitted before the
 * old document is deleted, and how references on model, book and document are counted, including a
 * last release made on a worker thread.
 */
#include <QtTest>
#include <QBuffer>
#include <cfloat>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>

namespace {

// Page with a fixed 100 by 200 size and no label or text; paint reports success without drawing
// anything.
class FakePage : public LmAbstractDocPage
{
public:
    QString label() override { return QString(); }
    void size(double *width, double *height) override
    {
        *width = 100;
        *height = 200;
    }
    LmPageText text() override { return LmPageText(); }
    bool paint(QPaintDevice *, double, double, int) override { return true; }
};

// Backend whose page count drives loading: a negative count makes load return false, otherwise the
// document has that many pages and each loaded page is a new FakePage.
class FakeDocument : public LmAbstractDocument
{
public:
    explicit FakeDocument(int pages) : LmAbstractDocument(Lm::PagedLayout), m_pages(pages) {}
    bool load(QIODevice *) override { return m_pages >= 0; }
    int countPages() override { return m_pages; }
    LmAbstractDocPage *loadPage(int) override { return new FakePage; }

private:
    int m_pages;
};

// A document over an in-memory device; pages < 0 makes the load fail.
LmDocument *newDocument(int pages, bool load = true)
{
    auto *device = new QBuffer;
    device->setData("x");
    // The returned document holds no reference of its own: setDocumentBringsPageIntoRange sees its
    // count at exactly 1 once the model has taken it.
    auto *doc = new LmDocument(device, "mem.fake", "FAKE", new FakeDocument(pages));
    // Passing load as false leaves loading to the test, as pageBeforeAndAfterLoad needs in order
    // to see the page stay at -1 before the load.
    if (load)
        doc->ensureLoaded();
    return doc;
}

// Counts destructions through the destroyed signal.
struct Deaths
{
    // Raised once per destroyed signal; tests compare it after each release to tell how many
    // watched objects have been deleted.
    int count = 0;
    void watch(QObject *o)
    {
        // The lambda keeps a pointer to this Deaths, so every watched object must be gone or
        // silent before the counter goes out of scope.
        QObject::connect(o, &QObject::destroyed, [this] { ++count; });
    }
};

} // namespace

class TestLmDocModel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Registering the pointer types lets QSignalSpy store LmBookInfo and LmDocument arguments
        // as QVariants, which setBook and setDocumentNull read back with value<>().
        qRegisterMetaType<LmBookInfo *>();
        qRegisterMetaType<LmDocument *>();
    }
    void defaults();
    void rotationFolds_data();
    void rotationFolds();
    void scaleClamping();
    void boundsMoveTheScale();
    void modesSignalOnChange();
    void setDocumentBringsPageIntoRange_data();
    void setDocumentBringsPageIntoRange();
    void pageBeforeAndAfterLoad();
    void setDocumentNull();
    void oldDocumentGoesAfterTheSignal();
    void documentSetWhileAnnounced();
    void modelDeletedWhileAnnouncing_data();
    void modelDeletedWhileAnnouncing();
    void setBook();
    void referencesReleased();
    void childDocumentStillHeldSurvivesModel();
    void lastReleaseOnAnotherThread();
};

void TestLmDocModel::defaults()
{
    LmDocModel model;
    QVERIFY(!model.book());
    QVERIFY(!model.document());
    // Page -1 means no page. A maximum of DBL_MAX and a minimum of 0 leave the scale effectively
    // unbounded.
    QCOMPARE(model.page(), -1);
    QCOMPARE(model.scale(), 1.0);
    QCOMPARE(model.maxScale(), DBL_MAX);
    QCOMPARE(model.minScale(), 0.0);
    QCOMPARE(model.rotation(), 0);
    QCOMPARE(model.continuous(), true);
    QCOMPARE(model.layoutMode(), 0);
    QCOMPARE(model.sizingMode(), 2);
    QCOMPARE(model.mouseMode(), 0);
    // A fresh model holds no references, so an owner has to ref it itself, as referencesReleased
    // and lastReleaseOnAnotherThread do.
    QCOMPARE(model.ref.loadRelaxed(), 0);

    // No document: every page is ignored.
    QSignalSpy page(&model, &LmDocModel::pageChanged);
    model.setPage(0);
    QCOMPARE(page.size(), 0);
}

void TestLmDocModel::rotationFolds_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<int>("expected");
    // The rows show that an out-of-range angle is folded by one 360 step only, not by a full
    // modulo: 720 gives 360, and -450 gives -90.
    QTest::newRow("450") << 0 << 450 << 90;
    QTest::newRow("720 folds once") << 0 << 720 << 360;
    // Starting from 90, setting 360 folds to 0, which differs from 90, so one signal is expected.
    QTest::newRow("360") << 90 << 360 << 0;
    QTest::newRow("-90") << 0 << -90 << 270;
    QTest::newRow("-450 folds once") << 0 << -450 << -90;
    QTest::newRow("0 on 0") << 0 << 0 << 0;
    QTest::newRow("270") << 0 << 270 << 270;
}

void TestLmDocModel::rotationFolds()
{
    QFETCH(int, start);
    QFETCH(int, rotation);
    QFETCH(int, expected);
    LmDocModel model;
    model.setRotation(start);
    QSignalSpy changed(&model, &LmDocModel::rotationChanged);
    model.setRotation(rotation);
    QCOMPARE(model.rotation(), expected);
    // Setting the angle that is already in place (0 on 0) emits nothing; a real change emits once,
    // carrying the folded value.
    if (expected == start) {
        QCOMPARE(changed.size(), 0);
    } else {
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toInt(), expected);
    }
}

void TestLmDocModel::scaleClamping()
{
    LmDocModel model;
    model.setMinScale(0.2);
    model.setMaxScale(4);
    QSignalSpy changed(&model, &LmDocModel::scaleChanged);

    // 5 lies above the maximum of 4, so the scale is clamped to 4 and the signal carries the
    // clamped value, not the requested one.
    model.setScale(5);
    QCOMPARE(model.scale(), 4.0);
    QCOMPARE(changed.takeFirst().at(0).toDouble(), 4.0);
    // A second request for 5 clamps to the same 4, so no signal is emitted.
    model.setScale(5);
    QCOMPARE(changed.size(), 0);
    model.setScale(0.1);
    QCOMPARE(model.scale(), 0.2);
    QCOMPARE(changed.takeFirst().at(0).toDouble(), 0.2);
    model.setScale(1.5);
    QCOMPARE(model.scale(), 1.5);
    // The spy was emptied by takeFirst, so 1.5, 4 and 0.2 each record one change, making three.
    model.setScale(4);
    model.setScale(0.2);
    QCOMPARE(changed.size(), 3);

    // Without bounds anything from 0 to the largest double goes.
    LmDocModel open;
    open.setScale(1e300);
    QCOMPARE(open.scale(), 1e300);
    // A negative scale is clamped to the default minimum of 0.
    open.setScale(-1);
    QCOMPARE(open.scale(), 0.0);
}

void TestLmDocModel::boundsMoveTheScale()
{
    LmDocModel model;
    model.setScale(3);
    QSignalSpy changed(&model, &LmDocModel::scaleChanged);
    // Lowering the maximum below the current scale of 3 pulls the scale down to 2 and emits
    // scaleChanged.
    model.setMaxScale(2);
    QCOMPARE(model.scale(), 2.0);
    QCOMPARE(changed.takeFirst().at(0).toDouble(), 2.0);
    model.setMaxScale(2);
    model.setMaxScale(10); // above the scale: no change
    QCOMPARE(changed.size(), 0);
    // Raising the minimum above the scale of 2 lifts the scale to 2.5; lowering the minimum
    // afterwards leaves the scale where it is.
    model.setMinScale(2.5);
    QCOMPARE(model.scale(), 2.5);
    QCOMPARE(changed.takeFirst().at(0).toDouble(), 2.5);
    model.setMinScale(0.5);
    QCOMPARE(model.scale(), 2.5);
    QCOMPARE(model.minScale(), 0.5);
    QCOMPARE(model.maxScale(), 10.0);
}

void TestLmDocModel::modesSignalOnChange()
{
    LmDocModel model;
    QSignalSpy continuous(&model, &LmDocModel::continuousChanged);
    QSignalSpy layout(&model, &LmDocModel::layoutModeChanged);
    QSignalSpy sizing(&model, &LmDocModel::sizingModeChanged);
    QSignalSpy mouse(&model, &LmDocModel::mouseModeChanged);
    model.setContinuous(true);
    model.setLayoutMode(LmDocModel::SinglePage);
    model.setSizingMode(LmDocModel::FitWidth);
    model.setMouseMode(LmDocModel::SelectText);
    QCOMPARE(continuous.size() + layout.size() + sizing.size() + mouse.size(), 0);
    model.setContinuous(false);
    // The layout mode is cast from a plain number; the model keeps that number and layoutMode
    // returns 2.
    model.setLayoutMode(LmDocModel::LayoutMode(2));
    model.setSizingMode(LmDocModel::FreeSize);
    model.setMouseMode(LmDocModel::DragPage);
    QCOMPARE(continuous.takeFirst().at(0).toBool(), false);
    QCOMPARE(layout.takeFirst().at(0).toInt(), 2);
    QCOMPARE(sizing.takeFirst().at(0).toInt(), 0);
    QCOMPARE(mouse.takeFirst().at(0).toInt(), 1);
    QCOMPARE(model.layoutMode(), 2);
}

void TestLmDocModel::setDocumentBringsPageIntoRange_data()
{
    // A firstPages of 0 skips the first document; otherwise a document with that many pages is set
    // and the page is moved to firstPage first.
    QTest::addColumn<int>("firstPages"); // 0: start from a fresh model
    QTest::addColumn<int>("firstPage");
    QTest::addColumn<int>("pages");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("page");
    // On a fresh model, page -1 moves to 0, and pageChanged is emitted before documentChanged.
    QTest::newRow("fresh model") << 0 << -1 << 10 << QStringList({"page 0", "document"}) << 0;
    // Page 7 does not exist in 5 pages, so the page is pulled to the last one, 4.
    QTest::newRow("page 7 on 5 pages") << 10 << 7 << 5 << QStringList({"page 4", "document"}) << 4;
    QTest::newRow("page 3 on 5 pages") << 10 << 3 << 5 << QStringList({"document"}) << 3;
    // With zero pages the page stays at -1, and only documentChanged is emitted.
    QTest::newRow("no pages") << 0 << -1 << 0 << QStringList({"document"}) << -1;
    // A failed load (a page count of -1) leaves page 2 as it was.
    QTest::newRow("load failed") << 10 << 2 << -1 << QStringList({"document"}) << 2;
}

void TestLmDocModel::setDocumentBringsPageIntoRange()
{
    QFETCH(int, firstPages);
    QFETCH(int, firstPage);
    QFETCH(int, pages);
    QFETCH(QStringList, events);
    QFETCH(int, page);

    LmDocModel model;
    if (firstPages) {
        model.setDocument(newDocument(firstPages));
        model.setPage(firstPage);
        QCOMPARE(model.page(), firstPage);
    }
    QStringList log;
    // Both receivers append to one log, so the comparison checks the order of the signals, not
    // only their count.
    connect(&model, &LmDocModel::pageChanged, [&log](int p) { log << QStringLiteral("page %1").arg(p); });
    // Inside documentChanged, document() must already return the new document.
    connect(&model, &LmDocModel::documentChanged, [&log, &model](LmDocument *d) {
        QCOMPARE(d, model.document());
        log << QStringLiteral("document");
    });
    LmDocument *doc = newDocument(pages);
    model.setDocument(doc);
    QCOMPARE(log, events);
    QCOMPARE(model.page(), page);
    QCOMPARE(model.document(), doc);
    QCOMPARE(doc->ref.loadRelaxed(), 1);
    // Setting the same document again must emit nothing and must not add a reference.
    model.setDocument(doc);
    QCOMPARE(log.size(), events.size());
    // Clearing the document drops the model's only reference before the test ends.
    model.setDocument(nullptr);
}

void TestLmDocModel::pageBeforeAndAfterLoad()
{
    LmDocModel model;
    LmDocument *doc = newDocument(10, false);
    model.setDocument(doc);
    // While the document is not loaded, the model treats it as having no pages and leaves the page
    // at -1.
    QCOMPARE(model.page(), -1);
    QSignalSpy page(&model, &LmDocModel::pageChanged);
    // Ignored: the document is still unloaded.
    model.setPage(3);
    QCOMPARE(model.page(), -1);
    QVERIFY(doc->ensureLoaded());
    model.setPage(3);
    QCOMPARE(model.page(), 3);
    // Repeating page 3 and asking for pages 10 and -1 (both out of range for 10 pages) are all
    // ignored, so the spy holds only the move to 3.
    model.setPage(3);
    model.setPage(10);
    model.setPage(-1);
    QCOMPARE(page.size(), 1);
    // 9 is the last valid page of 10.
    model.setPage(9);
    QCOMPARE(model.page(), 9);
}

void TestLmDocModel::setDocumentNull()
{
    LmDocModel model;
    Deaths deaths;
    LmDocument *doc = newDocument(5);
    deaths.watch(doc);
    model.setDocument(doc);
    model.setPage(2);
    QSignalSpy changed(&model, &LmDocModel::documentChanged);
    QSignalSpy page(&model, &LmDocModel::pageChanged);
    model.setDocument(nullptr);
    QCOMPARE(deaths.count, 1); // the model held the only reference
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).value<LmDocument *>(), static_cast<LmDocument *>(nullptr));
    // Removing the document leaves the page at 2 and emits no pageChanged.
    QCOMPARE(page.size(), 0);
    QCOMPARE(model.page(), 2);
    model.setPage(1); // no document: ignored
    QCOMPARE(model.page(), 2);
}

// Receivers of documentChanged still find the old document alive (a view
// lets go of it there); it goes with the model's reference right after,
// also when it is the model's Qt child.
void TestLmDocModel::oldDocumentGoesAfterTheSignal()
{
    LmDocModel model;
    Deaths deaths;
    LmDocument *doc = newDocument(5);
    doc->setParent(&model);
    deaths.watch(doc);
    model.setDocument(doc);
    QList<int> seen;
    // Records the death count and the page count of doc at signal time; doc is captured by
    // reference, so reassigning it later redirects the check.
    connect(&model, &LmDocModel::documentChanged, [&] { seen << deaths.count << doc->pageCount(); });
    model.setDocument(newDocument(3));
    // 0 and 5: the old 5-page document is still alive while the signal is delivered, and it is
    // deleted right after.
    QCOMPARE(seen, QList<int>({0, 5}));
    QCOMPARE(deaths.count, 1);
    seen.clear();
    // Points doc at the 3-page document now shown, so the next signal checks that document.
    doc = model.document();
    deaths.watch(doc);
    model.setDocument(nullptr);
    // The count of 1 is the earlier death; the 3-page document is still readable during its own
    // removal.
    QCOMPARE(seen, QList<int>({1, 3}));
    QCOMPARE(deaths.count, 2);
}

// A receiver of documentChanged, connected before the others, sets another
// document while the first is announced: the change waits until every
// receiver has had the first, alive, and then comes as a change of its own.
void TestLmDocModel::documentSetWhileAnnounced()
{
    LmDocModel model;
    Deaths deaths;
    LmDocument *b = newDocument(2);
    LmDocument *c = newDocument(3);
    LmDocument *d = newDocument(4);
    deaths.watch(b);
    deaths.watch(c);
    bool nested = false;
    // Connected first, so this receiver runs before the one that logs.
    connect(&model, &LmDocModel::documentChanged, [&](LmDocument *doc) {
        if (doc == b && !nested) {
            nested = true;
            model.setDocument(d);
            model.setDocument(c); // the last one asked for wins
            // While b is being announced, document() still returns b: both nested requests only
            // wait.
            QCOMPARE(model.document(), b);
        }
    });
    QList<int> seen; // page counts, and -1 for a document already gone
    connect(&model, &LmDocModel::documentChanged, [&](LmDocument *doc) {
        QCOMPARE(doc, model.document());
        // A nonzero death count here would mean b was deleted before every receiver had it.
        seen << (deaths.count ? -1 : doc->pageCount());
    });
    model.setDocument(b);
    // The logger saw b with 2 pages, then c with 3; d, which c replaced, was never announced.
    QCOMPARE(seen, QList<int>({2, 3}));
    QCOMPARE(model.document(), c);
    QCOMPARE(model.page(), 0);
    // c holds one reference, the model's; the deferred requests leave no extra references.
    QCOMPARE(c->ref.loadRelaxed(), 1);
    QCOMPARE(deaths.count, 1); // b went after its announcement, d was never shown
    model.setDocument(nullptr);
    QCOMPARE(deaths.count, 2);
}

// A receiver lets go of the model's last reference while a document is
// announced, after asking for another one or not: nothing more is applied
// and every document goes with its last reference.
void TestLmDocModel::modelDeletedWhileAnnouncing_data()
{
    QTest::addColumn<bool>("setAnother");
    QTest::newRow("deleted") << false;
    QTest::newRow("another document asked for, then deleted") << true;
}

void TestLmDocModel::modelDeletedWhileAnnouncing()
{
    QFETCH(bool, setAnother);
    Deaths deaths;
    auto *model = new LmDocModel;
    // The model's only reference, so the release inside the receiver is its last one.
    model->ref.ref();
    LmDocument *a = newDocument(1);
    LmDocument *b = newDocument(2);
    LmDocument *c = newDocument(3);
    for (LmDocument *doc : {a, b, c})
        deaths.watch(doc);
    model->setDocument(a);
    int announced = 0;
    connect(model, &LmDocModel::documentChanged, [&](LmDocument *doc) {
        ++announced;
        QCOMPARE(doc, b);
        if (setAnother)
            model->setDocument(c);
        // Drops the model's last reference while setDocument is still delivering b.
        model->release();
    });
    model->setDocument(b);
    // Only b is announced: c, even when asked for, is never applied.
    QCOMPARE(announced, 1);
    // a and b always die; c dies too only if it was asked for, so otherwise the test deletes c
    // itself.
    QCOMPARE(deaths.count, setAnother ? 3 : 2);
    if (!setAnother)
        delete c;
}

void TestLmDocModel::setBook()
{
    LmDocModel model;
    QSignalSpy changed(&model, &LmDocModel::bookChanged);
    LmBookInfo *a = new LmBookInfo("a");
    LmBookInfo *b = new LmBookInfo("b");
    a->ref.ref(); // the test's own reference
    Deaths deaths;
    deaths.watch(a);
    deaths.watch(b);

    model.setBook(a);
    // The model adds its own reference, giving 2.
    QCOMPARE(a->ref.loadRelaxed(), 2);
    // The same book again emits nothing.
    model.setBook(a);
    QCOMPARE(changed.size(), 1);
    model.setBook(b);
    // Switching releases the model's reference on a and takes one on b.
    QCOMPARE(a->ref.loadRelaxed(), 1);
    QCOMPARE(b->ref.loadRelaxed(), 1);
    // Clearing drops b's only reference, so b is deleted.
    model.setBook(nullptr);
    QCOMPARE(deaths.count, 1); // b went with its last reference
    // Three changes: a, b, then null.
    QCOMPARE(changed.size(), 3);
    QCOMPARE(changed.at(2).at(0).value<LmBookInfo *>(), static_cast<LmBookInfo *>(nullptr));
    // The test's reference was the last one on a.
    a->release();
    QCOMPARE(deaths.count, 2);
}

// The way the book manager holds a model: the document is the model's Qt
// child, the model holds the book and the document, and releasing the model
// lets go of both.
void TestLmDocModel::referencesReleased()
{
    Deaths deaths;
    LmBookInfo *book = new LmBookInfo("b");
    book->ref.ref();
    LmDocModel *model = new LmDocModel;
    LmDocument *doc = newDocument(3);
    doc->setParent(model);
    deaths.watch(book);
    deaths.watch(model);
    deaths.watch(doc);
    model->setDocument(doc);
    model->setBook(book);
    // The model gets two references, so one release must not delete it.
    model->ref.ref();
    model->ref.ref();
    // The book is held by the test and by the model, and the document by the model alone.
    QCOMPARE(book->ref.loadRelaxed(), 2);
    QCOMPARE(doc->ref.loadRelaxed(), 1);

    // One reference is left, so nothing dies.
    model->release();
    QCOMPARE(deaths.count, 0);
    model->release();
    QCOMPARE(deaths.count, 2); // the model and its document, once each
    // Deleting the model gave back its reference on the book, leaving only the test's.
    QCOMPARE(book->ref.loadRelaxed(), 1);
    book->release();
    QCOMPARE(deaths.count, 3);
}

void TestLmDocModel::childDocumentStillHeldSurvivesModel()
{
    Deaths deaths;
    LmDocModel *model = new LmDocModel;
    model->ref.ref();
    LmDocument *doc = newDocument(3);
    doc->setParent(model);
    deaths.watch(doc);
    model->setDocument(doc);
    doc->ref.ref(); // another holder

    // The model is deleted, but the document, still held elsewhere, survives it.
    model->release();
    QCOMPARE(deaths.count, 0);
    // The document was taken off the model as its parent, so Qt's child deletion did not destroy
    // it.
    QVERIFY(!doc->parent());
    QCOMPARE(doc->pageCount(), 3);
    doc->release();
    QCOMPARE(deaths.count, 1);

    // Replacing the document lets a still-held one go free as well.
    LmDocModel other;
    LmDocument *first = newDocument(2);
    first->setParent(&other);
    other.setDocument(first);
    first->ref.ref();
    // Replacing the document drops the model's reference on first, unparents it and leaves the
    // test's reference as the only one.
    other.setDocument(newDocument(4));
    QVERIFY(!first->parent());
    QCOMPARE(first->ref.loadRelaxed(), 1);
    first->release();
}

// A worker (a cover task) may give back the last reference: the model and
// its child document are then deleted on the model's own thread.
void TestLmDocModel::lastReleaseOnAnotherThread()
{
    Deaths deaths;
    LmDocModel *model = new LmDocModel;
    LmDocument *doc = newDocument(1);
    doc->setParent(model);
    model->setDocument(doc);
    deaths.watch(model);
    deaths.watch(doc);
    model->ref.ref();
    // QThread::create runs the lambda on the new thread, so the last release happens off the
    // model's thread.
    QThread *worker = QThread::create([model] { model->release(); });
    worker->start();
    worker->wait();
    delete worker;
    // Nothing is deleted yet: the deletion waits on the model's own thread.
    QCOMPARE(deaths.count, 0);
    // Processing the posted DeferredDelete events deletes the model and its child document.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(deaths.count, 2);
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, which is enough for these object and signal
// tests.
QTEST_GUILESS_MAIN(TestLmDocModel)
#include "tst_lmdocmodel.moc"
