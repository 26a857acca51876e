// The bookshelf list model alone and hosted in the navigation tree, with the
// tree's own items, while the shelves and the tree change underneath.

#include <QtTest>
#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>
#include <QLineEdit>
#include <QToolTip>
#include <QStandardItemModel>
#include <QListView>

#include <lmview/library/lmnavtreeview.h>
#include <lmview/library/lmshelvesmodel.h>

#include "lmbooktestutil.h"
#include "widgettestutil.h"

namespace {

LmBookshelf* shelf(const QString& name)
{
    return new LmBookshelf(QUuid::createUuid().toString(QUuid::WithoutBraces), name, QStringLiteral("u"), 0, 0,
                           QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(), 0, true);
}

LmBookshelves* shelves(const QStringList& names, QObject* parent = nullptr)
{
    LmBookshelves* list = new LmBookshelves(parent);
    for (const QString& name : names)
        list->append(shelf(name));
    return list;
}

// Reads every row while the model announces a reset: with a dead list
// pointer this is a use after free.
struct ResetReader : QObject
{
    // The model under watch, not owned; it must outlive the reader or the next reset announcement
    // reads through a dead pointer.
    QAbstractItemModel* model;
    // Display texts of every row reached, in depth-first order, accumulated over all resets until
    // a test clears it.
    QStringList seen;
    // Number of modelAboutToBeReset announcements seen so far.
    int resets = 0;
    explicit ResetReader(QAbstractItemModel* m) : model(m)
    {
        // The rows are read before the counter goes up, so a test that sees resets == 2 knows both
        // reads have finished.
        connect(m, &QAbstractItemModel::modelAboutToBeReset, this, [this] { read(); ++resets; });
    }
    // Walks the whole tree depth first from the given parent, recursing into each row. For a tree
    // with A holding B and C beside it, seen gets A, B, C. For a flat list, rowCount of a row is
    // 0, so the recursion stops one level down.
    void read(const QModelIndex& parent = QModelIndex())
    {
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex i = model->index(r, 0, parent);
            seen << i.data().toString();
            read(i);
        }
    }
};

} // namespace

// QtTest runs the private slots in declaration order, with each *_data slot feeding its test once
// per row.
class TestNavTree : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before any test slot, so every widget test below shares the same look.
    void initTestCase() { lmUseTestLook(); }

    void shelvesData();
    void rename_data();
    void rename();
    void renameUnique();
    void shelvesFollowList();
    void replaceAndDestroyList();
    void foreignIndexes();

    void treeHostsShelves();
    void itemSignals();
    void insertRefusals();
    void deleteAndSubModel();
    void childrenOfHostingItem();
    void twoItemsOverOneList();
    void viewKeysAndEdit();
    void plainToolTips();
    // Each row added here becomes one run of dropsTakeNothing, named after the row.
    void dropsTakeNothing_data();
    void dropsTakeNothing();
};

// Checks an empty model, then a two-shelf list, covering the roles, the flags, and the lookups
// from index to shelf and back.
void TestNavTree::shelvesData()
{
    LmShelvesModel model;
    QCOMPARE(model.rowCount(), 0);
    QVERIFY(!model.index(0, 0).isValid());
    // The list is parented to the model, so it is deleted with the model at the end of the scope.
    // The empty second name drives the "unnamed" text checked below.
    LmBookshelves* list = shelves({QStringLiteral("Novels"), QString()}, &model);
    // This shelf belongs to no list. The extra reference taken here is given back by release() at
    // the end of the test.
    LmBookshelf* other = shelf(QStringLiteral("x"));
    other->ref.ref();
    QVERIFY(!model.index(list->shelves().at(0), 0).isValid()); // no list set
    model.setBookshelves(list);
    // Created after the list is set, so from here on the tester checks every answer and signal the
    // model gives.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 2);
    // Display, edit and tooltip text all give the name, and an empty name gives "unnamed" in all
    // three.
    for (int role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::ToolTipRole)}) {
        QCOMPARE(model.index(0, 0).data(role).toString(), QStringLiteral("Novels"));
        QCOMPARE(model.index(1, 0).data(role).toString(), QStringLiteral("unnamed"));
    }
    QVERIFY(!model.index(0, 0).data(Qt::DecorationRole).isValid());
    // Flags are compared as whole integers, so any added or dropped flag fails. The root gets a
    // different value from a row.
    QCOMPARE(int(model.flags(model.index(0, 0))), 0xAF);
    QCOMPARE(int(model.flags(QModelIndex())), 0x08);
    QCOMPARE(model.bookshelf(model.index(1, 0)), list->shelves().at(1));
    // Lookup by shelf pointer is the reverse of bookshelf(): a listed shelf gives its row, while
    // an unlisted shelf or null gives an invalid index.
    QCOMPARE(model.index(list->shelves().at(1), 0).row(), 1);
    QVERIFY(!model.index(other, 0).isValid());
    QVERIFY(!model.index(nullptr, 0).isValid());
    // An invalid index names no shelf, so setData refuses it.
    QVERIFY(!model.setData(QModelIndex(), QStringLiteral("A"), Qt::EditRole));
    // A change of an unlisted shelf signals nothing.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The spy shows that the model forwards only changes of shelves in its own list.
    other->setName(QStringLiteral("y"));
    other->confirmModified();
    QCOMPARE(changed.count(), 0);
    other->release();
}

// Each row gives the row edited, the value and role passed to setData, the expected return, the
// name afterwards, and whether a change is signalled.
void TestNavTree::rename_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("changes");
    // Rows "empty" and "leading blank" are refused and the name stays. Writing the same name is
    // accepted but signals nothing.
    QTest::newRow("empty") << 0 << QVariant(QString()) << int(Qt::EditRole) << false << "Novels" << false;
    QTest::newRow("leading blank") << 0 << QVariant(QStringLiteral(" x")) << int(Qt::EditRole) << false
                                   << "Novels" << false;
    QTest::newRow("display role") << 0 << QVariant(QStringLiteral("Poems")) << int(Qt::DisplayRole) << false
                                  << "Novels" << false;
    QTest::newRow("same") << 0 << QVariant(QStringLiteral("Novels")) << int(Qt::EditRole) << true << "Novels" << false;
    // Row 1 has an empty name shown as "unnamed". Writing that text back returns true, yet the
    // stored name stays empty and nothing is signalled.
    QTest::newRow("unnamed stays") << 1 << QVariant(QStringLiteral("unnamed")) << int(Qt::EditRole) << true
                                   << "" << false;
    QTest::newRow("new") << 0 << QVariant(QStringLiteral("Poems")) << int(Qt::EditRole) << true << "Poems" << true;
    // Without a book manager only the validator decides.
    QTest::newRow("other's name") << 0 << QVariant(QStringLiteral("History")) << int(Qt::EditRole) << true
                                  << "History" << true;
}

void TestNavTree::rename()
{
    QFETCH(int, row);
    QFETCH(QVariant, value);
    QFETCH(int, role);
    QFETCH(bool, result);
    QFETCH(QString, name);
    // The "other's name" row passes only if no book manager exists, because a manager's uniqueness
    // check would refuse "History".
    QVERIFY(!LmBookManager::instance());
    LmShelvesModel model;
    // Row 2's "History" is the name the last data row reuses.
    model.setBookshelves(shelves({QStringLiteral("Novels"), QString(), QStringLiteral("History")}, &model));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The shelf is fetched before the edit so both spies are attached in time.
    LmBookshelf* s = model.bookshelves()->shelves().at(row);
    QSignalSpy modified(s, &LmBookshelf::modified);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QCOMPARE(model.setData(model.index(row, 0), value, role), result);
    QCOMPARE(s->name(), name);
    QFETCH(bool, changes);
    // A real rename gives exactly one modified signal and one dataChanged, and that dataChanged
    // names the edited row. Anything else must give neither.
    const bool renamed = changes;
    QCOMPARE(modified.count(), renamed ? 1 : 0);
    QCOMPARE(changed.count(), renamed ? 1 : 0);
    if (renamed)
        QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(row, 0));
}

// Names are unique among the signed-in user's shelves, letter case counts.
void TestNavTree::renameUnique()
{
    // The temporary directory and the database file in it are removed when the test ends.
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("books.db"));
    LmTestLibrary library(db, QStringLiteral("alice"));
    LmBookshelves* list = library.manager.bookshelves();
    QVERIFY(list);
    list->append(shelf(QStringLiteral("Novels")));
    list->append(shelf(QStringLiteral("History")));
    LmShelvesModel model;
    model.setBookshelves(list);
    // Takes the second-to-last shelf, which is "Novels", counted from the list's size so that
    // shelves the library already holds do not shift it. With a list of 2, size - 2 = 0, so the
    // index is row 0.
    const QModelIndex first = model.index(list->shelves().indexOf(list->shelves().at(list->shelves().size() - 2)), 0);
    // "History" is the name of another shelf of the same user, so the rename is refused and the
    // row still reads "Novels".
    QVERIFY(!model.setData(first, QStringLiteral("History")));
    QCOMPARE(first.data().toString(), QStringLiteral("Novels"));
    // Differing only in letter case counts as a new name, so this rename is accepted.
    QVERIFY(model.setData(first, QStringLiteral("history")));
    QCOMPARE(first.data().toString(), QStringLiteral("history"));
    // The accepted rename is written through to the database, with exactly one row carrying the
    // new name.
    QCOMPARE(lmSqlite(db, QStringLiteral("SELECT COUNT(*) FROM bookshelf WHERE name='history'")),
             QStringLiteral("1"));
    // The model lets go of the list here; the list stays with the manager.
    model.setBookshelves(nullptr);
}

void TestNavTree::shelvesFollowList()
{
    LmShelvesModel model;
    LmBookshelves* list = shelves({QStringLiteral("A"), QStringLiteral("B")}, &model);
    model.setBookshelves(list);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Inserting at 1 gives one rowsInserted whose first and last rows are both 1, and row 1 then
    // shows "C".
    list->insert(1, shelf(QStringLiteral("C")));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(1).toInt(), 1);
    QCOMPARE(inserted.at(0).at(2).toInt(), 1);
    QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("C"));
    // Removing A shifts the rows up: C moves to row 0 and the count drops to 2.
    list->removeAt(0);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("C"));
}

void TestNavTree::replaceAndDestroyList()
{
    LmShelvesModel model;
    // The QPointer becomes null once the list it points to is deleted, which the check further
    // down relies on.
    QPointer<LmBookshelves> owned = shelves({QStringLiteral("A"), QStringLiteral("B")}, &model);
    model.setBookshelves(owned);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The reader is connected after the tester, so it reads during every later reset announcement.
    ResetReader reader(&model);
    // The owned list is deleted after the reset that replaces it.
    LmBookshelves* outside = shelves({QStringLiteral("C")});
    // The old rows are still readable while the replacement is announced. The owned list is gone
    // right after, and the new one shows 1 row.
    model.setBookshelves(outside);
    QCOMPARE(reader.seen, QStringList({QStringLiteral("A"), QStringLiteral("B")}));
    QVERIFY(owned.isNull());
    QCOMPARE(model.rowCount(), 1);
    // A list destroyed elsewhere is forgotten before the reset is announced.
    reader.seen.clear();
    // Deleting the current list resets the model a second time, but the reader finds no rows: the
    // model had already dropped the list when it announced the reset.
    delete outside;
    QCOMPARE(reader.resets, 2);
    QVERIFY(reader.seen.isEmpty());
    QVERIFY(!model.bookshelves());
    QCOMPARE(model.rowCount(), 0);
}

void TestNavTree::foreignIndexes()
{
    LmShelvesModel model;
    model.setBookshelves(shelves({QStringLiteral("A")}, &model));
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    QVERIFY(proxy.index(0, 0).isValid());
    // A proxy index belongs to another model, so bookshelf() and setData refuse it. Only after
    // mapToSource does it name the shelf.
    QVERIFY(!model.bookshelf(proxy.index(0, 0)));
    QVERIFY(!model.setData(proxy.index(0, 0), QStringLiteral("B")));
    QCOMPARE(model.bookshelf(proxy.mapToSource(proxy.index(0, 0))), model.bookshelves()->shelves().at(0));

    // The tree model applies the same rule: item() and subModel() answer only indexes of the tree
    // itself.
    LmNavTreeModel tree;
    LmNavTreeItem* plain = new LmNavTreeItem(tree.rootItem(), QStringLiteral("P"));
    QSortFilterProxyModel treeProxy;
    treeProxy.setSourceModel(&tree);
    QCOMPARE(tree.item(tree.index(0, 0)), plain);
    QVERIFY(!tree.item(treeProxy.index(0, 0)));
    QVERIFY(!tree.subModel(treeProxy.index(0, 0)));
}

void TestNavTree::treeHostsShelves()
{
    LmNavTreeModel tree;
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The item is built detached with its child "Today", then added, so the whole subtree joins
    // the tree at once.
    LmNavTreeItem* plain = new LmNavTreeItem(nullptr, QStringLiteral("Recent"));
    new LmNavTreeItem(plain, QStringLiteral("Today"));
    tree.rootItem()->addChild(plain);
    LmNavTreeShelvesItem* item = new LmNavTreeShelvesItem(nullptr, QStringLiteral("Shelves"));
    // This list has no parent; the test deletes it itself further down.
    LmBookshelves* list = shelves({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    item->setBookshelves(list);
    new LmNavTreeItem(item, QStringLiteral("hidden")); // a hosting item shows only its model's rows
    tree.rootItem()->addChild(item);
    const QModelIndex host = tree.index(item, 0);
    // A plain item shows its own child. The hosting item shows its list's 3 shelves and not its
    // "hidden" child.
    QCOMPARE(tree.rowCount(tree.index(plain, 0)), 1);
    QCOMPARE(tree.rowCount(host), 3);
    const QModelIndex b = tree.index(1, 0, host);
    QCOMPARE(b.data().toString(), QStringLiteral("B"));
    QCOMPARE(b.parent(), host);
    // Shelf rows belong to the hosted model. subModel() gives the hosting item, item() gives null,
    // and the item maps between index and shelf both ways.
    QCOMPARE(tree.subModel(b), item);
    QVERIFY(!tree.item(b));
    QCOMPARE(item->bookshelf(b), list->shelves().at(1));
    QCOMPARE(item->index(list->shelves().at(1), 0), b);
    // Seen through the tree, a shelf row keeps the same flag value as in a bare shelves model.
    QCOMPARE(int(tree.flags(b)), 0xAF);

    QSignalSpy inserted(&tree, &QAbstractItemModel::rowsInserted);
    // A shelf appended to the list reaches the tree as a row insert under the host index.
    list->append(shelf(QStringLiteral("D")));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).toModelIndex(), host);
    QCOMPARE(tree.rowCount(host), 4);
    list->removeAt(0);
    QCOMPARE(tree.rowCount(host), 3);
    // setData on a hosted row renames the shelf itself.
    QVERIFY(tree.setData(tree.index(0, 0, host), QStringLiteral("Renamed")));
    QCOMPARE(list->shelves().at(0)->name(), QStringLiteral("Renamed"));

    // A new list resets the whole tree; the old one is the caller's.
    QSignalSpy resets(&tree, &QAbstractItemModel::modelReset);
    LmBookshelves* second = shelves({QStringLiteral("E")});
    // Swapping the list under a hosted item resets the whole tree once, and the host then shows 1
    // row.
    item->setBookshelves(second);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(tree.rowCount(host), 1);
    // The replaced list is no longer watched, so deleting it causes no reset. Deleting the current
    // list does reset, and the item forgets it.
    delete list;
    QCOMPARE(resets.count(), 1);
    delete second;
    QCOMPARE(resets.count(), 2);
    QVERIFY(!item->bookshelves());
    QCOMPARE(tree.rowCount(tree.index(item, 0)), 0);

    // Taken out and inserted again: hosting follows.
    LmBookshelves* third = shelves({QStringLiteral("F"), QStringLiteral("G")});
    // Taking the item out clears its parent and model and leaves the root with only "Recent".
    item->setBookshelves(third);
    QCOMPARE(tree.rootItem()->takeChild(1), item);
    QVERIFY(!item->parent());
    QVERIFY(!item->model());
    QCOMPARE(tree.rowCount(), 1);
    // Reinserted at row 0, the item hosts again: F and G are rows 0 and 1 under root row 0.
    tree.rootItem()->insertChild(0, item);
    QCOMPARE(tree.rowCount(tree.index(0, 0)), 2);
    QCOMPARE(tree.subModel(tree.index(1, 0, tree.index(0, 0))), item);
    QSignalSpy changed(&tree, &QAbstractItemModel::dataChanged);
    // Renaming G gives exactly one dataChanged, which names its row under the moved host.
    third->shelves().at(1)->setName(QStringLiteral("H"));
    third->shelves().at(1)->confirmModified();
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), tree.index(1, 0, tree.index(0, 0)));
    // The list is detached before it is deleted, so the deletion causes no reset.
    item->setBookshelves(nullptr);
    delete third;
}

void TestNavTree::itemSignals()
{
    LmNavTreeModel tree;
    LmNavTreeItem* item = new LmNavTreeItem(tree.rootItem(), QStringLiteral("A"));
    QSignalSpy changed(&tree, &QAbstractItemModel::dataChanged);
    // A text change of an item in the tree gives exactly one dataChanged, and that signal names
    // the item.
    item->setText(QStringLiteral("B"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), tree.index(item, 0));
    // A tooltip change signals nothing, yet the new tooltip is readable at once.
    item->setToolTip(QStringLiteral("tip"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(tree.index(item, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("tip"));
    // With the tree's signals blocked, the text change reaches no spy.
    tree.blockSignals(true);
    item->setText(QStringLiteral("C"));
    tree.blockSignals(false);
    QCOMPARE(changed.count(), 1);
    // Tree items take DisplayRole writes, unlike shelf rows, which accept only EditRole.
    QVERIFY(tree.setData(tree.index(item, 0), QStringLiteral("D"), Qt::DisplayRole));
    QCOMPARE(item->text(), QStringLiteral("D"));
    QVERIFY(!tree.setData(QModelIndex(), QStringLiteral("E")));
    // The root, null, and an item outside the tree all give invalid indexes. A detached item
    // cannot make a valid index for itself either.
    QVERIFY(!tree.index(tree.rootItem(), 0).isValid());
    QVERIFY(!tree.index(nullptr, 0).isValid());
    LmNavTreeItem detached;
    QVERIFY(!tree.index(&detached, 0).isValid());
    QVERIFY(!detached.createIndex(0, 0, &detached).isValid());
}

void TestNavTree::insertRefusals()
{
    LmNavTreeModel tree;
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::QtTest);
    LmNavTreeItem* a = new LmNavTreeItem(tree.rootItem(), QStringLiteral("a"));
    LmNavTreeItem* b = new LmNavTreeItem(a, QStringLiteral("b"));
    LmNavTreeItem* loose = new LmNavTreeItem(nullptr, QStringLiteral("loose"));
    LmNavTreeItem* looseChild = new LmNavTreeItem(loose, QStringLiteral("child"));
    QSignalSpy inserted(&tree, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy removed(&tree, &QAbstractItemModel::rowsAboutToBeRemoved);
    // Each of these inserts is refused without a signal: null, the item itself, an ancestor, an
    // item that already has a parent, row -1, a row past the child count (1 > 0), and the root,
    // which already has a model.
    b->insertChild(0, nullptr);
    b->insertChild(0, b);          // itself
    b->insertChild(0, a);          // an ancestor
    b->insertChild(0, looseChild); // has a parent
    b->insertChild(-1, loose);
    b->insertChild(1, loose);
    a->insertChild(0, tree.rootItem()); // the root has a model
    QCOMPARE(inserted.count(), 0);
    QCOMPARE(b->childCount(), 0);
    QVERIFY(!loose->parent());
    // Out-of-range rows give null from takeChild and child() instead of failing.
    QVERIFY(!a->takeChild(5));
    QVERIFY(!a->takeChild(-1));
    QVERIFY(!a->child(3));
    QVERIFY(!tree.rootItem()->child(-1));
    // Removing an item that is not a child does nothing and signals nothing.
    a->removeChild(loose);
    QCOMPARE(removed.count(), 0);
    // A valid insert signals once and brings the item's child along, so the child now reports the
    // tree as its model.
    b->insertChild(0, loose);
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(tree.rowCount(tree.index(b, 0)), 1);
    QCOMPARE(tree.rowCount(tree.index(loose, 0)), 1);
    QCOMPARE(looseChild->model(), &tree);
    // Removing an item takes its whole subtree out of the model.
    b->removeChild(loose);
    QCOMPARE(removed.count(), 1);
    QVERIFY(!looseChild->model());
    // After removal the subtree is outside the tree, so the test deletes it itself.
    delete loose;
}

void TestNavTree::deleteAndSubModel()
{
    LmNavTreeModel tree;
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::QtTest);
    LmNavTreeItem* a = new LmNavTreeItem(tree.rootItem(), QStringLiteral("a"));
    LmNavTreeShelvesItem* s = new LmNavTreeShelvesItem(nullptr, QStringLiteral("s"));
    LmBookshelves* list = shelves({QStringLiteral("A")});
    s->setBookshelves(list);
    a->addChild(s);
    QSignalSpy removed(&tree, &QAbstractItemModel::rowsRemoved);
    // Deleted while in the tree: taken out first.
    delete s;
    QCOMPARE(removed.count(), 1);
    QCOMPARE(a->childCount(), 0);
    list->append(shelf(QStringLiteral("B"))); // reaches nobody
    delete list;

    // A new sub-model on an item in the tree: a reset; the old one no longer
    // reaches the tree.
    LmNavTreeShelvesItem* host = new LmNavTreeShelvesItem(nullptr, QStringLiteral("host"));
    tree.rootItem()->addChild(host);
    // The first sub-model is parented to the host but lives on the stack, so it is deleted at the
    // end of the scope.
    LmShelvesModel first(host);
    LmBookshelves* list1 = shelves({QStringLiteral("X")});
    first.setBookshelves(list1);
    QSignalSpy resets(&tree, &QAbstractItemModel::modelReset);
    // Giving a sub-model to an item already in the tree resets the tree, and the item then shows
    // that model's rows.
    host->setSubModel(&first);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(tree.rowCount(tree.index(host, 0)), 1);
    LmShelvesModel* second = new LmShelvesModel(host);
    LmBookshelves* list2 = shelves({QStringLiteral("O"), QStringLiteral("P")}, second);
    second->setBookshelves(list2);
    // The replacement resets again and shows its 2 rows.
    host->setSubModel(second);
    QCOMPARE(resets.count(), 2);
    QCOMPARE(tree.rowCount(tree.index(host, 0)), 2);
    QSignalSpy inserted(&tree, &QAbstractItemModel::rowsInserted);
    // The replaced model's list changes, but nothing reaches the tree any more.
    list1->append(shelf(QStringLiteral("Y")));
    QCOMPARE(inserted.count(), 0);
    // A hosted model destroyed elsewhere is forgotten.
    delete second;
    QCOMPARE(resets.count(), 3);
    QVERIFY(!host->subModel());
    QCOMPARE(tree.rowCount(tree.index(host, 0)), 0);
    // The first model drops its list before the list is deleted.
    first.setBookshelves(nullptr);
    delete list1;
}

// A hosting item shows only its model's rows: its own children come and go
// without row signals, and show (inside a reset) once it hosts nothing.
void TestNavTree::childrenOfHostingItem()
{
    LmNavTreeView view;
    // Fatal mode stops the test at the first broken rule of the model.
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    LmNavTreeShelvesItem* host = new LmNavTreeShelvesItem(nullptr, QStringLiteral("Shelves"));
    LmBookshelves* list = shelves({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")});
    host->setBookshelves(list);
    view.addTopLevelItem(host);
    view.expandAll();
    view.resize(240, 200);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QModelIndex hostIndex = view.index(host, 0);
    // A shelf row is made current so the later checks can show that hidden changes leave the
    // current row in place.
    view.setCurrentIndex(host->index(list->shelves().at(1), 0));
    QSignalSpy inserting(view.model(), &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy removing(view.model(), &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);

    LmNavTreeItem* own = new LmNavTreeItem(nullptr, QStringLiteral("own"));
    new LmNavTreeItem(own, QStringLiteral("grandchild"));
    // The child gets its parent, but no model and no index, because the host shows only its hosted
    // rows.
    host->insertChild(0, own);
    QCOMPARE(own->parent(), host);
    QCOMPARE(host->childCount(), 1);
    QVERIFY(!own->model());
    QVERIFY(!view.index(own, 0).isValid());
    // Renaming a hidden child signals nothing and leaves the 3 shelf rows.
    own->setText(QStringLiteral("renamed"));
    QCOMPARE(view.model()->rowCount(hostIndex), 3);
    QCOMPARE(host->bookshelf(view.currentIndex()), list->shelves().at(1));
    QCOMPARE(host->takeChild(0), own);
    QVERIFY(!own->parent());
    host->addChild(own);
    // A hidden child's own hosted rows stay hidden too.
    LmNavTreeShelvesItem* inner = new LmNavTreeShelvesItem(nullptr, QStringLiteral("inner"));
    LmBookshelves* innerList = shelves({QStringLiteral("I")});
    inner->setBookshelves(innerList);
    host->addChild(inner);
    // The list of a hidden hosting child does not reach the tree: all three spies stay at 0.
    innerList->append(shelf(QStringLiteral("J")));
    QCOMPARE(inserting.count(), 0);
    QCOMPARE(removing.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(host->bookshelf(view.currentIndex()), list->shelves().at(1));
    // A change of the host's own list still reaches the tree: one insert, and 4 rows.
    list->insert(0, shelf(QStringLiteral("Z")));
    QCOMPARE(inserting.count(), 1);
    QCOMPARE(view.model()->rowCount(hostIndex), 4);

    // Hosting nothing, the item shows its own children; hosting again, it
    // hides them.
    QAbstractItemModel* shelvesModel = host->subModel();
    QSignalSpy resets(view.model(), &QAbstractItemModel::modelReset);
    // Unhosting resets. The host then shows "own" and "inner", and "inner", now in the tree, shows
    // the 2 rows of its list.
    host->setSubModel(nullptr);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(view.model()->rowCount(hostIndex), 2);
    QCOMPARE(view.item(view.model()->index(0, 0, hostIndex)), own);
    QCOMPARE(view.model()->rowCount(view.index(own, 0)), 1);
    QCOMPARE(view.model()->rowCount(view.index(inner, 0)), 2);
    QCOMPARE(view.subModel(view.model()->index(1, 0, view.index(inner, 0))), inner);
    QCOMPARE(own->model(), view.navModel());
    // A shown child is in the model, so renaming it gives exactly one dataChanged.
    own->setText(QStringLiteral("shown"));
    QCOMPARE(changed.count(), 1);
    // Hosting again resets: both children leave the model and the 4 shelf rows come back.
    host->setSubModel(shelvesModel);
    QCOMPARE(resets.count(), 2);
    QVERIFY(!own->model());
    QCOMPARE(view.model()->rowCount(hostIndex), 4);
    QCOMPARE(view.subModel(view.model()->index(3, 0, hostIndex)), host);
    QVERIFY(!inner->model());
    // "inner" is hidden again, so its list's new row signals nothing.
    innerList->append(shelf(QStringLiteral("K")));
    QCOMPARE(inserting.count(), 1);
    // The hosted model destroyed: the children show.
    delete shelvesModel;
    QCOMPARE(resets.count(), 3);
    QCOMPARE(view.model()->rowCount(hostIndex), 2);
    QCOMPARE(view.model()->rowCount(view.index(inner, 0)), 3);
    QCOMPARE(own->model(), view.navModel());
    // Taking a shown child out is signalled as a row removal, and the child leaves the model.
    QCOMPARE(host->takeChild(0), own);
    QCOMPARE(removing.count(), 1);
    QVERIFY(!own->model());
    delete own;
    // Deleting a shown child takes it out with a removal signal, which is the second one.
    delete inner;
    QCOMPARE(removing.count(), 2);
    QCOMPARE(view.model()->rowCount(hostIndex), 0);
    delete innerList;
    delete list;
}

// The shelves of one list show under one item of a tree only: a second
// item over the same list shows no rows until it shows another list.
void TestNavTree::twoItemsOverOneList()
{
    LmNavTreeModel tree;
    QAbstractItemModelTester tester(&tree, QAbstractItemModelTester::FailureReportingMode::Fatal);
    LmBookshelves* list = shelves({QStringLiteral("A"), QStringLiteral("B")});
    LmBookshelves* other = shelves({QStringLiteral("X")});
    LmNavTreeShelvesItem* first = new LmNavTreeShelvesItem(nullptr, QStringLiteral("first"));
    first->setBookshelves(list);
    tree.rootItem()->addChild(first);
    LmNavTreeShelvesItem* second = new LmNavTreeShelvesItem(nullptr, QStringLiteral("second"));
    second->setBookshelves(list);
    // The warning is expected when the second item over the same list joins the tree.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^shelves shown twice:")));
    tree.rootItem()->addChild(second);
    const QModelIndex firstIndex = tree.index(first, 0);
    const QModelIndex secondIndex = tree.index(second, 0);
    QCOMPARE(tree.rowCount(firstIndex), 2);
    // The second item shows no rows, and only the first receives the list's insert.
    QCOMPARE(tree.rowCount(secondIndex), 0);
    QCOMPARE(tree.index(1, 0, firstIndex).parent(), firstIndex);
    QSignalSpy inserted(&tree, &QAbstractItemModel::rowsInserted);
    list->append(shelf(QStringLiteral("C")));
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(inserted.at(0).at(0).toModelIndex(), firstIndex);

    // Another list shows under the second item; the first list again does not.
    second->setBookshelves(other);
    QCOMPARE(tree.rowCount(secondIndex), 1);
    QCOMPARE(tree.index(0, 0, secondIndex).parent(), secondIndex);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^shelves shown twice:")));
    // Going back to the shared list warns again and empties the second item. The first still shows
    // all 3 rows.
    second->setBookshelves(list);
    QCOMPARE(tree.rowCount(secondIndex), 0);
    QCOMPARE(tree.rowCount(firstIndex), 3);
    second->setBookshelves(other);
    QCOMPARE(tree.rowCount(secondIndex), 1);
    // Both items drop their lists before the lists are deleted.
    first->setBookshelves(nullptr);
    second->setBookshelves(nullptr);
    delete list;
    delete other;
}

void TestNavTree::viewKeysAndEdit()
{
    LmNavTreeView view;
    view.resize(240, 200);
    LmNavTreeItem* library = new LmNavTreeItem(nullptr, QStringLiteral("Library"));
    view.addTopLevelItem(library);
    LmNavTreeShelvesItem* item = new LmNavTreeShelvesItem(nullptr, QStringLiteral("Shelves"));
    LmBookshelves* list = shelves({QStringLiteral("Novels"), QStringLiteral("History")});
    item->setBookshelves(list);
    view.addTopLevelItem(item);
    // The tester starts after both items are added, so it checks the model the view built.
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // Only the two top-level items count; out-of-range rows give null.
    QCOMPARE(view.topLevelItemCount(), 2);
    QCOMPARE(view.topLevelItem(1), item);
    QVERIFY(!view.topLevelItem(2));
    QCOMPARE(view.indexOfTopLevelItem(item), 1);
    view.expandAll();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setFocus();
    // Down moves from "Library" to "Shelves", then into the first shelf row. There currentItem()
    // is null because a shelf row is not a tree item, but bookshelf() finds Novels.
    view.setCurrentItem(library);
    QCOMPARE(view.currentItem(), library);
    QTest::keyClick(view.viewport(), Qt::Key_Down);
    QCOMPARE(view.currentItem(), item);
    QTest::keyClick(view.viewport(), Qt::Key_Down);
    QVERIFY(!view.currentItem());
    QCOMPARE(item->bookshelf(view.currentIndex()), list->shelves().at(0));
    QTest::keyClick(view.viewport(), Qt::Key_Down);
    QCOMPARE(item->bookshelf(view.currentIndex()), list->shelves().at(1));
    lmSaveScreenshot(view.grab().toImage(), QStringLiteral("navtree"));

    // F2 opens a line editor on the current row, filled with the shelf name.
    QTest::keyClick(view.viewport(), Qt::Key_F2);
    QLineEdit* editor = view.viewport()->findChild<QLineEdit*>();
    QVERIFY(editor);
    QCOMPARE(editor->text(), QStringLiteral("History"));
    // Selecting all makes the typed text replace the name instead of adding to it.
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("Poems"));
    QTest::keyClick(editor, Qt::Key_Return);
    // QTRY_COMPARE retries until the committed name reaches the shelf or the wait runs out.
    QTRY_COMPARE(list->shelves().at(1)->name(), QStringLiteral("Poems"));

    // After the take, root row 0 is "Library", a tree item and not a hosted row.
    QCOMPARE(view.takeTopLevelItem(1), item);
    QVERIFY(!view.subModel(view.model()->index(0, 0)));
    delete item;
    delete list;
    // Taking a row past the end gives null.
    QVERIFY(!view.takeTopLevelItem(3));
}

void TestNavTree::plainToolTips()
{
    LmNavTreeView view;
    view.resize(300, 200);
    LmNavTreeItem* app = new LmNavTreeItem(nullptr, QStringLiteral("App"));
    // This rich-text tooltip belongs to a plain item and is shown unchanged further down.
    app->setToolTip(QStringLiteral("<b>bold</b>"));
    view.addTopLevelItem(app);
    LmNavTreeShelvesItem* item = new LmNavTreeShelvesItem(nullptr, QStringLiteral("Shelves"));
    // A name holding markup and an ampersand, used to see how the tooltip shows it.
    const QString title = QStringLiteral("<img src=\"/nonexistent/x.png\"> a & b");
    LmBookshelves* list = shelves({title});
    item->setBookshelves(list);
    view.addTopLevelItem(item);
    view.expandAll();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const QModelIndex shelfIndex = item->index(list->shelves().at(0), 0);
    // The tooltip role gives the raw name. Only the shown tooltip is escaped.
    QCOMPARE(shelfIndex.data(Qt::ToolTipRole).toString(), title);
    const QPoint at = view.visualRect(shelfIndex).center();
    // A synthetic help event at the row's centre makes the view show that row's tooltip.
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &help);
    QVERIFY(QToolTip::isVisible());
    // The markup shows as text ("&lt;img") and is not rendered.
    QVERIFY(QToolTip::text().contains(QStringLiteral("&lt;img")));
    QVERIFY(!QToolTip::text().contains(QStringLiteral("<img")));

    const QPoint appAt = view.visualRect(view.index(app, 0)).center();
    QHelpEvent appHelp(QEvent::ToolTip, appAt, view.viewport()->mapToGlobal(appAt));
    QApplication::sendEvent(view.viewport(), &appHelp);
    QCOMPARE(QToolTip::text(), QStringLiteral("<b>bold</b>"));
    QToolTip::hideText();
    item->setBookshelves(nullptr);
    delete list;
}

namespace {

// Where a drag is dropped: an item of the tree or a shelf row, near its top
// edge (above it), on its middle or near its bottom edge (below it).
enum DropEdge { Top, Middle, Bottom };

// Gives the point at the rect's horizontal centre, one pixel inside the top or bottom edge, or at
// its vertical centre. For a rect with top 10 and bottom 29: Top gives y 11, Bottom gives 28, and
// Middle gives 19.
QPoint dropPoint(const QRect& rect, int edge)
{
    return QPoint(rect.center().x(), edge == Top ? rect.top() + 1 : edge == Bottom ? rect.bottom() - 1
                                                                                   : rect.center().y());
}

// Payloads: a shelf dragged from the same tree, another view's item (a
// display value), or a crafted drag naming a row (an edit value).
const int kOwnShelf = -1;
// Both values are negative and distinct, so the data rows can tell them apart. Any other payload
// is passed to lmItemListDrag as a row.
const int kOtherView = -2;

} // namespace

// Drops of Qt's item-list format, from the tree itself, from another view
// or crafted by another program, neither crash nor rename anything: the
// models take no data they do not handle themselves.
void TestNavTree::dropsTakeNothing_data()
{
    // The columns are: tree view or plain list view, the payload, the target text ("Recent", a
    // shelf, or empty for the empty area), and the drop edge.
    QTest::addColumn<bool>("tree");
    QTest::addColumn<int>("payload");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("edge");
    QTest::newRow("own shelf on Recent, top") << true << kOwnShelf << "Recent" << int(Top);
    QTest::newRow("own shelf on Recent, middle") << true << kOwnShelf << "Recent" << int(Middle);
    QTest::newRow("edit value on a shelf, top") << true << 0 << "Novels" << int(Top);
    QTest::newRow("edit value on a shelf, middle") << true << 0 << "Novels" << int(Middle);
    QTest::newRow("other view's item on a shelf, top") << true << kOtherView << "Novels" << int(Top);
    // Extreme rows test that out-of-range positions in a crafted drag are refused too.
    QTest::newRow("row -100,000,000 on a shelf") << true << -100000000 << "Novels" << int(Top);
    QTest::newRow("row -100,000,000 on the empty area") << true << -100000000 << "" << int(Middle);
    QTest::newRow("row near INT_MAX on Recent") << true << INT_MAX - 1 << "Recent" << int(Top);
    QTest::newRow("list: own shelf on a shelf, top") << false << kOwnShelf << "Novels" << int(Top);
    QTest::newRow("list: edit value on a shelf, bottom") << false << 0 << "Novels" << int(Bottom);
    QTest::newRow("list: row -100,000,000 on the empty area") << false << -100000000 << "" << int(Middle);
    QTest::newRow("list: row near INT_MAX on a shelf") << false << INT_MAX - 1 << "Novels" << int(Middle);
}

void TestNavTree::dropsTakeNothing()
{
    QFETCH(bool, tree);
    QFETCH(int, payload);
    QFETCH(QString, target);
    QFETCH(int, edge);
    // The list has no parent; it is deleted at the end after both models let go.
    LmBookshelves* list = shelves({QStringLiteral("Novels"), QStringLiteral("History")});
    LmNavTreeView treeView;
    QListView listView;
    LmShelvesModel shelvesModel;
    // The defaults are the list view and shelves model; the tree case switches both.
    QAbstractItemView* view = &listView;
    QAbstractItemModel* model = &shelvesModel;
    LmNavTreeItem* recent = nullptr;
    LmNavTreeShelvesItem* item = nullptr;
    if (tree) {
        recent = new LmNavTreeItem(nullptr, QStringLiteral("Recent"));
        treeView.addTopLevelItem(recent);
        item = new LmNavTreeShelvesItem(nullptr, QStringLiteral("Shelves"));
        item->setBookshelves(list);
        treeView.addTopLevelItem(item);
        treeView.expandAll();
        view = &treeView;
        model = treeView.model();
    } else {
        shelvesModel.setBookshelves(list);
        listView.setModel(&shelvesModel);
    }
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The shelf's flags are taken before any drop so they can be compared afterwards.
    const Qt::ItemFlags shelfFlags = model->flags(tree ? item->index(list->shelves().at(0), 0) : model->index(0, 0));
    // DropOnly makes the view accept drops at all.
    view->setDragDropMode(QAbstractItemView::DropOnly);
    view->resize(300, 400);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));

    QModelIndex on;
    if (target == QLatin1String("Recent"))
        on = treeView.index(recent, 0);
    else if (!target.isEmpty())
        on = tree ? item->index(list->shelves().at(0), 0) : model->index(0, 0);
    // An empty target uses a fixed point, and the next check confirms that it lies within the
    // viewport.
    const QPoint at = on.isValid() ? dropPoint(view->visualRect(on), edge) : QPoint(150, 380);
    QVERIFY(view->viewport()->rect().contains(at));

    QStandardItemModel other;
    other.appendRow(new QStandardItem(QStringLiteral("Dropped")));
    // Own shelf comes from the model's own mimeData. Other view comes from a QStandardItemModel.
    // Any other payload is a crafted item list with that row and an edit value.
    QScopedPointer<QMimeData> data(
        payload == kOwnShelf ? model->mimeData({tree ? item->index(list->shelves().at(1), 0) : model->index(1, 0)})
        : payload == kOtherView ? other.mimeData({other.index(0, 0)})
                                : lmItemListDrag(payload, 0, {{Qt::EditRole, QStringLiteral("Dropped")}}));
    QVERIFY(data);

    int shelfModified = 0;
    // The list-wide modified signal catches a rename of any shelf, not only one whose row the drop
    // reaches.
    connect(list, &LmBookshelves::bookshelfModified, this, [&] { ++shelfModified; });
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    bool taken = false;
    // Each drop goes through the view, first as copy and then as move. The result is written
    // before "|| taken" so the call runs even after an earlier true.
    for (Qt::DropAction action : {Qt::CopyAction, Qt::MoveAction})
        taken = lmDropOn(view, at, data.data(), action) || taken;
    // Direct calls into the model as well: at row 0 under the target's parent, and onto the target
    // itself with -1, -1.
    taken = model->dropMimeData(data.data(), Qt::CopyAction, 0, 0, on.parent()) || taken;
    taken = model->dropMimeData(data.data(), Qt::CopyAction, -1, -1, on) || taken;

    // No name, item text or row count may change, no signal may fire, and no drop may report
    // success.
    QCOMPARE(list->shelves().at(0)->name(), QStringLiteral("Novels"));
    QCOMPARE(list->shelves().at(1)->name(), QStringLiteral("History"));
    if (tree) {
        QCOMPARE(recent->text(), QStringLiteral("Recent"));
        QCOMPARE(item->text(), QStringLiteral("Shelves"));
        QCOMPARE(model->rowCount(), 2);
    }
    QCOMPARE(model->rowCount(tree ? treeView.index(item, 0) : QModelIndex()), 2);
    QCOMPARE(shelfModified, 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(inserted.count(), 0);
    QVERIFY(!taken);
    QVERIFY(!model->canDropMimeData(data.data(), Qt::CopyAction, -1, -1, on));
    // The drop flags stay for the application's own formats (the tree's
    // root has its item's, without drops unless the application sets them).
    QCOMPARE(int(model->flags(QModelIndex())), tree ? 0 : 0x08);
    QCOMPARE(model->flags(tree ? item->index(list->shelves().at(0), 0) : model->index(0, 0)), shelfFlags);
    QCOMPARE(int(shelfFlags), 0xAF);

    // The model in use drops the list first so that deleting it causes no reset.
    if (item)
        item->setBookshelves(nullptr);
    else
        shelvesModel.setBookshelves(nullptr);
    delete list;
}

int main(int argc, char* argv[])
{
    // Widget tests need a QApplication, not a core application.
    QApplication app(argc, argv);
    TestNavTree tc;
    // Sets the source directory that QFINDTESTDATA searches.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmnavtree.moc"
