/*
 * Tests LmTocModel, which shows an LmDocument's outline as a tree of rows. It runs against a
 * sample outline opened through a factory that initTestCase sets up once. Each test attaches a
 * document with setDocument and wraps the model in a fatal QAbstractItemModelTester, so any
 * inconsistent index, row count or signal fails at once. The tests cover per-entry roles, index
 * and outline round trips, documents loaded later on a std::thread or failing to load, repeated or
 * replaced documents, and deleting the document while it is attached.
 */
#include "lmtesttoc.h"
#include <QtCore/QPointer>
#include <QtTest/QAbstractItemModelTester>
#include <lmview/panels/lmtocmodel.h>
#include <thread>

class TestLmTocModel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void entries_data();
    void entries();
    void indexes();
    void loadedLater();
    void loadRacesSetDocument();
    void failedLoad_data();
    void failedLoad();
    void sameDocumentTwice();
    void documentDestroyed();
    void replacedDocument();

private:
    // Shared by every test; every later open depends on the formats registered into it in
    // initTestCase.
    LmDocFactory m_factory;
};

void TestLmTocModel::initTestCase()
{
    // Exactly one format must be found in the plugin directory, otherwise the later opens would
    // have nothing to read the sample with.
    QCOMPARE(m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
}

void TestLmTocModel::entries_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("childRow");      // -1: the top-level entry itself
    QTest::addColumn<QString>("title");
    QTest::addColumn<QVariant>("label");
    QTest::addColumn<QVariant>("number");
    // row and childRow pick an entry. label and number are the expected PageLabelRole and
    // PageNumberRole values. An invalid QVariant means the entry's target is no page of the
    // document, for example a negative page, a page past the end, INT_MAX, a URI or no target at
    // all.
    QTest::newRow("preface") << 0 << -1 << "Preface" << QVariant("i") << QVariant(1);
    QTest::newRow("chapter") << 1 << -1 << "Chapter 1" << QVariant("1") << QVariant(3);
    // An empty-string QVariant is not equal to an invalid one, so this row separates a page that
    // exists without a label from an entry with no page.
    QTest::newRow("page without label") << 1 << 0 << "Section 1.1" << QVariant("") << QVariant(4);
    QTest::newRow("negative page") << 1 << 1 << "Negative page" << QVariant() << QVariant();
    QTest::newRow("beyond the end") << 2 << -1 << "Beyond the end" << QVariant() << QVariant();
    QTest::newRow("uri") << 3 << -1 << "Web site" << QVariant() << QVariant();
    QTest::newRow("no target") << 4 << -1 << "No target" << QVariant() << QVariant();
    QTest::newRow("page INT_MAX") << 5 << -1 << "Last int" << QVariant() << QVariant();
}

void TestLmTocModel::entries()
{
    QFETCH(int, row);
    QFETCH(int, childRow);
    QFETCH(QString, title);
    QFETCH(QVariant, label);
    QFETCH(QVariant, number);

    LmDocument *doc = LmTestDoc::open(m_factory, lmTocSample());
    QVERIFY(doc);
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocument(doc);
    // The sample has six top-level entries in a single column.
    QCOMPARE(model.rowCount(), 6);
    QCOMPARE(model.columnCount(), 1);

    QModelIndex index = model.index(row, 0);
    if (childRow >= 0) {
        // Only the chapter at row 1 has children, two of them, and a child's parent must compare
        // equal to the freshly built top-level index.
        QCOMPARE(model.rowCount(index), 2);
        index = model.index(childRow, 0, index);
        QCOMPARE(model.parent(index), model.index(row, 0));
    }
    QVERIFY(index.isValid());
    {
        // Pages outside the document are checked before LmDocument::page,
        // which warns on every call (every paint).
        LmWarningCounter warnings;
        // Display, Edit and ToolTip roles all return the entry title.
        for (int role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::ToolTipRole)})
            QCOMPARE(model.data(index, role).toString(), title);
        QCOMPARE(model.data(index, LmTocModel::PageLabelRole), label);
        QCOMPARE(model.data(index, LmTocModel::PageNumberRole), number);
        QVERIFY(!model.data(index, Qt::DecorationRole).isValid());
        QCOMPARE(warnings.count(), 0);
    }
    QCOMPARE(model.flags(index), Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    // The model is not the document's parent, so the test detaches it and deletes the document
    // itself.
    model.setDocument(nullptr);
    delete doc;
}

void TestLmTocModel::indexes()
{
    LmDocument *doc = LmTestDoc::open(m_factory, lmTocSample());
    LmDocument *other = LmTestDoc::open(m_factory, lmTocSample());
    QVERIFY(doc && other);
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocument(doc);

    // outlines() and child() use the same order as the model rows: the chapter is row 1 and its
    // section is child row 0.
    LmOutline *chapter = doc->outlines().at(1);
    LmOutline *section = chapter->child(0);
    const QModelIndex sectionIndex = model.indexFromOutline(section);
    QCOMPARE(sectionIndex, model.index(0, 0, model.index(1, 0)));
    QCOMPARE(model.outlineFromIndex(sectionIndex), section);
    QCOMPARE(model.indexFromOutline(chapter), model.index(1, 0));
    QVERIFY(!model.indexFromOutline(nullptr).isValid());
    QVERIFY(!model.outlineFromIndex(QModelIndex()));
    // Entries of another document are not found.
    QVERIFY(!model.indexFromOutline(other->outlines().at(1)).isValid());
    QVERIFY(!model.indexFromOutline(other->outlines().at(1)->child(0)).isValid());
    // Row 6 is one past the last top-level row, and column 1 is past the only column.
    QVERIFY(!model.index(6, 0).isValid());
    QVERIFY(!model.index(0, 1).isValid());
    model.setDocument(nullptr);
    delete doc;
    delete other;
}

// Loaded on a worker thread after the panel has it: empty until loaded()
// arrives, then the outline, with one reset for the load.
void TestLmTocModel::loadedLater()
{
    // The document opens unloaded, so the model has no rows until loading finishes.
    LmDocument *doc = lmOpenUnloaded(m_factory, lmTocSample());
    QVERIFY(doc);
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocument(doc);
    QCOMPARE(model.rowCount(), 0);
    // The spy is attached after setDocument, so it counts only the reset caused by the load.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // A std::thread: ThreadSanitizer sees its join, not QThread::wait.
    std::thread loader([doc] { doc->ensureLoaded(); });
    // QTRY_COMPARE spins the event loop, letting notification from the loader thread reach the
    // model.
    QTRY_COMPARE(model.rowCount(), 6);
    loader.join();
    // Events are flushed after the join, so a second, late reset would still be counted.
    QCoreApplication::processEvents();
    QCOMPARE(resets.count(), 1);
    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("Chapter 1"));
    delete doc;
    // Deleting the attached document empties the model without calling setDocument(nullptr).
    QCOMPARE(model.rowCount(), 0);
}

// The load may finish on its thread while the panel takes the document:
// the panel shows the outline whichever comes first.
void TestLmTocModel::loadRacesSetDocument()
{
    LmTestDoc sample = LmTestDoc::paged(1);
    sample.outline = {LmTestOutline::gotoEntry(QStringLiteral("Only"), 0)};
    // Twenty rounds vary whether setDocument or the load on the other thread finishes first.
    for (int i = 0; i < 20; ++i) {
        LmDocument *doc = lmOpenUnloaded(m_factory, sample);
        QVERIFY(doc);
        LmTocModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        std::thread loader([doc] { doc->ensureLoaded(); });
        model.setDocument(doc);
        // qWaitFor returns false on timeout, so a lost notification fails the test instead of
        // hanging it.
        QVERIFY(QTest::qWaitFor([&] { return model.rowCount() == 1; }));
        loader.join();
        QCoreApplication::processEvents();
        QCOMPARE(model.rowCount(), 1);
        delete doc;
    }
}

void TestLmTocModel::failedLoad_data()
{
    // loadFirst true makes the load fail before the model receives the document; false makes it
    // fail afterwards.
    QTest::addColumn<bool>("loadFirst");
    QTest::newRow("failed before") << true;
    QTest::newRow("fails after") << false;
}

void TestLmTocModel::failedLoad()
{
    QFETCH(bool, loadFirst);
    LmTestDoc sample = lmTocSample();
    sample.loadError = QStringLiteral("broken");
    LmDocument *doc = lmOpenUnloaded(m_factory, sample);
    QVERIFY(doc);
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    if (loadFirst)
        QVERIFY(!doc->ensureLoaded());
    model.setDocument(doc);
    if (!loadFirst)
        QVERIFY(!doc->ensureLoaded());
    QCoreApplication::processEvents();
    // A failed load leaves the model empty but still holding the document.
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(model.document(), doc);
    model.setDocument(nullptr);
    delete doc;
}

void TestLmTocModel::sameDocumentTwice()
{
    LmDocument *doc = LmTestDoc::open(m_factory, lmTocSample());
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocument(doc);
    // The spy starts after the first attach: setting the same document again must emit no reset,
    // while detaching emits exactly one.
    QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
    model.setDocument(doc);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(model.rowCount(), 6);
    model.setDocument(nullptr);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(model.rowCount(), 0);
    delete doc;
}

void TestLmTocModel::documentDestroyed()
{
    LmDocument *doc = LmTestDoc::open(m_factory, lmTocSample());
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocument(doc);
    QCOMPARE(model.rowCount(), 6);
    // Deleting the document while attached clears the rows and makes document() null, so the model
    // tracks the document's destruction.
    delete doc;
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.document());
}

// The model deletes the document it replaces only when it is its Qt parent.
void TestLmTocModel::replacedDocument()
{
    LmTocModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // QPointer turns null when its object is deleted, which lets the test see whether the model
    // destroyed owned.
    QPointer<LmDocument> owned = LmTestDoc::open(m_factory, lmTocSample());
    QPointer<LmDocument> held = LmTestDoc::open(m_factory, lmTocSample());
    owned->setParent(&model);
    model.setDocument(owned);
    model.setDocument(held);
    // owned has the model as its parent, so replacing it deletes it.
    QVERIFY(!owned);
    QCOMPARE(model.rowCount(), 6);
    model.setDocument(nullptr);
    // held has no parent, so detaching it leaves it alive and the test deletes it.
    QVERIFY(held);
    delete held;
}

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestLmTocModel)
#include "tst_lmtocmodel.moc"
