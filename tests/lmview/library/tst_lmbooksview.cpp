// The book list: its model over a shelf that changes underneath, the cells
// painted by the delegate, renaming in place and the Add Books cell.

#include <QtTest>
#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QToolTip>

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmview/library/lmbooksview.h>

#include "lmbooktestutil.h"
#include "widgettestutil.h"

namespace {

// Tests the book list model and its view over shelves built in memory. It covers how rows follow
// inserts, removals and a replaced or deleted shelf, and how titles are edited through setData,
// the F2 editor and a stored library. It also checks how the delegate paints backgrounds, format
// icons, covers and clipped titles in each selection state, and where the Add Books cell sits and
// how it reacts to the mouse. The remaining tests check that tooltips show markup as text and that
// item-list drops change nothing. The helpers in the anonymous namespace build the books, shelves,
// solid icons, cover announcements and off-screen cell paintings that these tests share.
LmBookInfo* newBook(const QString& title, const QString& hashid = QString(), const QString& format = "pdf")
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // An empty hashid is replaced by qHash of the uuid in hexadecimal, padded with zeros to 40
    // characters, so books built without one get keys derived from their separate uuids;
    // coversKept passes one in to share a key.
    return new LmBookInfo(uuid, QString(), QStringLiteral("u"),
                          hashid.isEmpty() ? QStringLiteral("%1").arg(qHash(uuid), 40, 16, QLatin1Char('0')) : hashid,
                          QString(), QByteArray(), title, QString(), format, QString(), QDateTime(),
                          {QStringLiteral("Ann"), QStringLiteral("Bo")}, 0, true, now, now, QDateTime(), 0);
}

LmBookshelf* newShelf(const QStringList& titles, QObject* parent = nullptr)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmBookshelf* shelf = new LmBookshelf(QUuid::createUuid().toString(QUuid::WithoutBraces),
                                         QStringLiteral("S"), QStringLiteral("u"), 0, 0, now, now, 0, true);
    // With a parent the shelf is deleted along with it; tests pass the model, and
    // modelFollowsShelf shows the model also dropping such a shelf when another one is set.
    shelf->setParent(parent);
    for (const QString& t : titles)
        shelf->append(newBook(t));
    return shelf;
}

QIcon filled(const QColor& color, QSize size)
{
    // A solid pixmap of the given size, so tests can find the icon's exact edges by colour.
    QPixmap pm(size);
    pm.fill(color);
    return QIcon(pm);
}

// A finished cover as the book manager announces it.
void announceCover(LmBooksModel* model, const QString& coverid, const QIcon& icon)
{
    LmBookCover cover(coverid);
    cover.setIcon(icon);
    // The model's bookCoverChanged is reached by name through the meta-object, with the cover
    // living on this stack frame; on failure QVERIFY returns from this helper only, and the
    // calling test goes on.
    QVERIFY(QMetaObject::invokeMethod(model, "bookCoverChanged", Q_ARG(LmBookCover*, &cover)));
}

QImage paintCell(LmBooksView& view, const QModelIndex& index, QStyle::State state, QPoint at = QPoint(10, 20))
{
    QStyleOptionViewItem option;
    option.initFrom(&view);
    // 134 x 200 is the cell size the tests assume; placed at (10, 20) it fits inside the 180 x 240
    // image with margin on every side.
    option.rect = QRect(at, QSize(134, 200));
    option.state = QStyle::State_Enabled | state;
    QImage image(180, 240, QImage::Format_ARGB32);
    // Pixels the delegate leaves alone keep this near-black, which the tests read as not painted.
    image.fill(QColor(10, 10, 10));
    QPainter painter(&image);
    view.itemDelegate()->paint(&painter, option, index);
    return image;
}

} // namespace

class TestBooksView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void modelFollowsShelf();
    void rename_data();
    void rename();
    void renameInPlace();
    void renameStored();
    void paintCell_data();
    void paintCell();
    void coversKept();
    void addBooksRect();
    void addBooksMouse();
    void plainToolTip();
    void dropsTakeNothing_data();
    void dropsTakeNothing();
};

void TestBooksView::modelFollowsShelf()
{
    LmBooksModel model;
    // An empty model gives no valid index, even for row 0.
    QVERIFY(!model.index(0, 0).isValid());
    QPointer<LmBookshelf> owned = newShelf({QStringLiteral("A"), QStringLiteral("B")}, &model);
    model.setBookshelf(owned);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 2);
    const QModelIndex a = model.index(0, 0);
    QCOMPARE(a.data().toString(), QStringLiteral("A"));
    // The tooltip has three lines: the title, the authors joined by a comma and the format in
    // upper case, with two spaces after the title's colon.
    QCOMPARE(a.data(Qt::ToolTipRole).toString(), QStringLiteral("Title:  A\nAuthor: Ann, Bo\nFormat: PDF"));
    QCOMPARE(a.data(LmBooksModel::AuthorsRole).toStringList(), QStringList({"Ann", "Bo"}));
    QCOMPARE(a.data(LmBooksModel::FormatRole).toString(), QStringLiteral("pdf"));
    // No format icons were set on this model, so FormatIconRole has no value.
    QVERIFY(!a.data(LmBooksModel::FormatIconRole).isValid());
    QVERIFY(!a.data(LmBooksModel::CoverRole).isValid()); // no book manager
    // 0xA3 is Qt::ItemIsSelectable | ItemIsEditable | ItemIsEnabled | ItemNeverHasChildren, so a
    // book has no drag or drop flag.
    QCOMPARE(int(model.flags(a)), 0xA3);
    // index(book, column) turns the book back into the same index.
    QCOMPARE(model.index(model.book(a), 0), a);

    LmBookInfo* loose = newBook(QStringLiteral("loose"));
    // A book that is not on the shelf; the extra reference is given back by release() below.
    loose->ref.ref();
    QVERIFY(!model.index(loose, 0).isValid());
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // A modification signal for a book the model cannot find must not produce dataChanged.
    emit owned->bookModified(loose, 0x20);
    QCOMPARE(changed.count(), 0);
    loose->release();

    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // An index from another model, here a proxy, yields no book, and setData refuses it just as it
    // refuses an invalid index.
    QVERIFY(!model.book(proxy.index(0, 0)));
    QVERIFY(!model.setData(proxy.index(0, 0), QStringLiteral("Z")));
    QVERIFY(!model.setData(QModelIndex(), QStringLiteral("Z")));

    // Inserts and removals on the shelf show up in the model at once: after inserting C at row 1
    // and removing A, the rows are C, B.
    owned->insert(1, newBook(QStringLiteral("C")));
    QCOMPARE(model.index(1, 0).data().toString(), QStringLiteral("C"));
    owned->removeAt(0);
    QCOMPARE(model.rowCount(), 2);

    // The owned shelf goes after the reset; listeners still read it.
    QStringList seen;
    // section('\n', 0, 0) keeps only the first tooltip line, the title.
    connect(&model, &QAbstractItemModel::modelAboutToBeReset, this, [&] {
        for (int r = 0; r < model.rowCount(); ++r)
            seen << model.index(r, 0).data(Qt::ToolTipRole).toString().section('\n', 0, 0);
    });
    LmBookshelf* outside = newShelf({QStringLiteral("D")});
    model.setBookshelf(outside);
    QCOMPARE(seen, QStringList({"Title:  C", "Title:  B"}));
    // Switching shelves deleted the model's own shelf, which the QPointer reports as null.
    QVERIFY(owned.isNull());
    seen.clear();
    // Deleting a shelf the model does not own leaves the model with no shelf and no rows, and the
    // lambda collects nothing from the deleted shelf's rows.
    delete outside;
    QVERIFY(seen.isEmpty());
    QVERIFY(!model.bookshelf());
    QCOMPARE(model.rowCount(), 0);
}

void TestBooksView::rename_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("emits");
    // Each row gives the edited value, what setData returns, the title afterwards and how many
    // modified and dataChanged signals follow: an empty value or one with a leading blank is
    // refused, the same title is accepted silently, and a new one emits once.
    QTest::newRow("empty") << "" << false << "Old" << 0;
    QTest::newRow("leading blank") << " x" << false << "Old" << 0;
    QTest::newRow("same") << "Old" << true << "Old" << 0;
    QTest::newRow("new") << "New title" << true << "New title" << 1;
}

void TestBooksView::rename()
{
    QFETCH(QString, value);
    QFETCH(bool, result);
    QFETCH(QString, title);
    QFETCH(int, emits);
    LmBooksModel model;
    LmBookshelf* shelf = newShelf({QStringLiteral("Old")}, &model);
    model.setBookshelf(shelf);
    LmBookInfo* book = shelf->at(0);
    QSignalSpy modified(book, &LmBookInfo::modified);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Only EditRole renames; a DisplayRole write is refused and raises no signal.
    QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("New"), Qt::DisplayRole));
    QCOMPARE(model.setData(model.index(0, 0), value, Qt::EditRole), result);
    QCOMPARE(book->title(), title);
    QCOMPARE(modified.count(), emits);
    QCOMPARE(changed.count(), emits);
    if (emits)
        QCOMPARE(modified.at(0).at(0).toInt(), 0x20);
}

void TestBooksView::renameInPlace()
{
    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.setSpacing(10);
    view.resize(500, 300);
    // Two books so the view has more than one cell; only the first is renamed.
    LmBookshelf* shelf = newShelf({QStringLiteral("Old"), QStringLiteral("Other")}, view.booksModel());
    view.setBookshelf(shelf);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setCurrentIndex(view.index(shelf->at(0), 0));
    QCOMPARE(view.currentBook(), shelf->at(0));
    // " bad" starts with a blank and is refused, so after the first pass the title is still Old,
    // and only the second pass sets it.
    for (const QString& typed : {QStringLiteral(" bad"), QStringLiteral("Typed title")}) {
        QTest::keyClick(view.viewport(), Qt::Key_F2);
        QLineEdit* editor = view.viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        // The editor covers the cell's title box: 2 pixels in from the left and right, from 166
        // below the top to 6 above the bottom, the same box paintCell searches for text.
        QCOMPARE(editor->geometry(), QRect(QPoint(view.visualRect(view.currentIndex()).left() + 2,
                                                  view.visualRect(view.currentIndex()).top() + 166),
                                           QPoint(view.visualRect(view.currentIndex()).right() - 2,
                                                  view.visualRect(view.currentIndex()).bottom() - 6)));
        editor->selectAll();
        QTest::keyClicks(editor, typed);
        QTest::keyClick(editor, Qt::Key_Return);
        // The loop waits until no visible editor remains, so a removed editor and a hidden one
        // both pass.
        QTRY_VERIFY(!view.viewport()->findChild<QLineEdit*>() || !view.viewport()->findChild<QLineEdit*>()->isVisible());
    }
    QCOMPARE(shelf->at(0)->title(), QStringLiteral("Typed title"));
}

// A new title reaches the book database through the book manager.
void TestBooksView::renameStored()
{
    QTemporaryDir dir;
    const QString db = dir.filePath(QStringLiteral("books.db"));
    LmTestLibrary library(db, QStringLiteral("alice"));
    LmBookshelf* shelf = lmNewShelf(QStringLiteral("s1"), QStringLiteral("alice"));
    library.manager.bookshelves()->append(shelf);
    shelf->append(lmAddBook(&library.manager, lmNewBook(QStringLiteral("b1"), QStringLiteral("s1"),
                                                        QStringLiteral("alice"))));
    // With the timed sync stopped, the title read back from the database must have been written by
    // the setData call itself.
    library.d->syncTimer.stop();
    LmBooksModel model;
    model.setBookshelf(shelf);
    QSignalSpy modified(shelf->at(0), &LmBookInfo::modified);
    QVERIFY(model.setData(model.index(0, 0), QStringLiteral("Stored title")));
    QCOMPARE(modified.count(), 1);
    QCOMPARE(modified.at(0).at(0).toInt(), 0x20);
    QCOMPARE(lmSqlite(db, QStringLiteral("SELECT title FROM book WHERE uuid='b1'")), QStringLiteral("Stored title"));
    model.setBookshelf(nullptr);
}

void TestBooksView::paintCell_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("background");
    // Each state paints its own background over the cell's edges; with no state nothing is painted
    // there and the image fill (10, 10, 10) shows through.
    QTest::newRow("selected") << int(QStyle::State_Selected | QStyle::State_Active) << QColor(252, 234, 166);
    QTest::newRow("focus inactive") << int(QStyle::State_HasFocus) << QColor(230, 230, 230);
    QTest::newRow("hover") << int(QStyle::State_MouseOver) << QColor(252, 240, 192);
    QTest::newRow("plain") << 0 << QColor(10, 10, 10);
}

void TestBooksView::paintCell()
{
    QFETCH(int, state);
    QFETCH(QColor, background);
    LmBooksView view;
    LmBookshelf* shelf = newShelf({QStringLiteral("A title long enough to be cut at the right")}, view.booksModel());
    shelf->append(newBook(QStringLiteral("Covered")));
    view.setBookshelf(shelf);
    view.setFormatIcons({{QStringLiteral("pdf"), filled(Qt::red, QSize(64, 64))}});
    announceCover(view.booksModel(), shelf->at(1)->coverFileid(), filled(Qt::blue, QSize(100, 156)));

    // x2 and y2 are the cell's right and bottom pixels: 134 wide from x1 = 10 ends at 143, and 200
    // high from y1 = 20 ends at 219.
    const int x1 = 10, y1 = 20, x2 = x1 + 133, y2 = y1 + 199;
    QImage image = ::paintCell(view, view.model()->index(0, 0), QStyle::State(state));
    QCOMPARE(image.pixelColor(x1, y1), background);
    QCOMPARE(image.pixelColor(x2, y2), background);
    // Even the column at x1 + 132 shows the background, while the frame in grey 227 is at x1 + 1
    // and y1 + 1.
    QCOMPARE(image.pixelColor(x1 + 132, y1 + 50), background);
    QCOMPARE(image.pixelColor(x1 + 1, y1 + 50), QColor(227, 227, 227));
    QCOMPARE(image.pixelColor(x1 + 50, y1 + 1), QColor(227, 227, 227));
    // The white card runs at least from (x1 + 2, y1 + 2) to (x1 + 130, y1 + 159).
    QCOMPARE(image.pixelColor(x1 + 2, y1 + 2), QColor(Qt::white));
    QCOMPARE(image.pixelColor(x1 + 130, y1 + 159), QColor(Qt::white));
    // The format icon at (x1+35, y1+49), 64 x 64.
    QCOMPARE(image.pixelColor(x1 + 35, y1 + 49), QColor(Qt::red));
    // The icon is centred across the cell: (134 - 64) / 2 = 35, so it covers x1 + 35 to x1 + 98
    // and y1 + 49 to y1 + 112, with white one pixel outside.
    QCOMPARE(image.pixelColor(x1 + 98, y1 + 112), QColor(Qt::red));
    QCOMPARE(image.pixelColor(x1 + 34, y1 + 49), QColor(Qt::white));
    QCOMPARE(image.pixelColor(x1 + 99, y1 + 112), QColor(Qt::white));
    // The title: black text inside x1+2..x2-2, y1+166..y2-6, elided.
    int dark = 0, outside = 0;
    // The scan runs from y1 + 161 to the bottom; a pixel counts as text when its grey level is
    // below 60 and it is not the image fill, so the plain case's background is not mistaken for
    // text.
    for (int y = y1 + 161; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) {
            const bool in = x >= x1 + 2 && x <= x2 - 2 && y >= y1 + 166 && y <= y2 - 6;
            const bool isDark = qGray(image.pixel(x, y)) < 60 && image.pixelColor(x, y) != QColor(10, 10, 10);
            (in ? dark : outside) += isDark ? 1 : 0;
        }
    }
    // Some text must land in the box and none outside it, so the long title stays within its box.
    QVERIFY(dark > 20);
    QCOMPARE(outside, 0);

    // A 100 x 156 cover starts at x1+17.
    image = ::paintCell(view, view.model()->index(1, 0), QStyle::State(state));
    // (134 - 100) / 2 = 17 centres the cover, so blue runs from x1 + 17 to x1 + 116 and from y1 +
    // 3 to y1 + 158, and the columns just outside stay white.
    QCOMPARE(image.pixelColor(x1 + 17, y1 + 3), QColor(Qt::blue));
    QCOMPARE(image.pixelColor(x1 + 116, y1 + 158), QColor(Qt::blue));
    QCOMPARE(image.pixelColor(x1 + 16, y1 + 50), QColor(Qt::white));
    QCOMPARE(image.pixelColor(x1 + 117, y1 + 50), QColor(Qt::white));
    // The screenshot name is the data tag with spaces turned into dashes, for example
    // book-cell-focus-inactive.
    lmSaveScreenshot(image, QStringLiteral("book-cell-") + QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
}

// Covers received are kept: an icon once announced needs no new render.
void TestBooksView::coversKept()
{
    LmBooksModel model;
    LmBookshelf* shelf = newShelf({}, &model);
    // 7 padded to 40 hexadecimal digits, the key that books A and C share.
    const QString shared = QStringLiteral("%1").arg(7, 40, 16, QLatin1Char('0'));
    shelf->append(newBook(QStringLiteral("A"), shared));
    shelf->append(newBook(QStringLiteral("B")));
    shelf->append(newBook(QStringLiteral("C"), shared));
    model.setBookshelf(shelf);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    announceCover(&model, shared, filled(Qt::green, QSize(10, 10)));
    // One announcement updates every row with that key, rows 0 and 2 in shelf order, and leaves B
    // untouched.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(0).at(0).toModelIndex().row(), 0);
    QCOMPARE(changed.at(1).at(0).toModelIndex().row(), 2);
    // The announced icon is kept by the model and served both as CoverRole and as DecorationRole.
    QVERIFY(model.index(2, 0).data(LmBooksModel::CoverRole).isValid());
    QVERIFY(model.index(0, 0).data(Qt::DecorationRole).isValid());
    QVERIFY(!model.index(1, 0).data(LmBooksModel::CoverRole).isValid());
}

void TestBooksView::addBooksRect()
{
    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.setMovement(QListView::Static);
    view.setResizeMode(QListView::Adjust);
    const int s = 10;
    view.setSpacing(s);
    view.setEnableAddBooks(true);
    view.resize(700, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // With an empty shelf the Add Books cell comes first: 134 x 200 at (s - 1, s).
    QCOMPARE(view.addBooksButtonRect(false).topLeft(), QPoint(s - 1, s));
    QCOMPARE(view.addBooksButtonRect(false).size(), QSize(134, 200));
    // view.width() minus the viewport width is the frame and scrollbar overhead, so the viewport
    // becomes 2 * s + 132 = 152 pixels wide, one less than the cell with its spacing; the cell
    // then sits at (s, s - 1).
    view.resize(2 * s + 133 - 1 + (view.width() - view.viewport()->width()), 300);
    QTRY_COMPARE(view.addBooksButtonRect(false).topLeft(), QPoint(s, s - 1));

    view.resize(700, 300);
    LmBookshelf* shelf = newShelf({QStringLiteral("A")}, view.booksModel());
    view.setBookshelf(shelf);
    // The list lays out new rows from the event loop, so events are processed before visualRect is
    // read.
    QApplication::processEvents();
    QRect last = view.visualRect(view.model()->index(0, 0));
    // With one book, the Add Books cell follows it on the same row, s to its right.
    QTRY_COMPARE(view.addBooksButtonRect(false).topLeft(), QPoint(last.right() + s, last.top()));
    for (int i = 0; i < 2; ++i)
        shelf->append(newBook(QStringLiteral("more")));
    QApplication::processEvents();
    last = view.visualRect(view.model()->index(2, 0));
    // 3 cells fill a row of 700: the cell goes to the next row.
    if (view.viewport()->width() < last.right() + 2 * s + 134)
        QCOMPARE(view.addBooksButtonRect(false).topLeft(), QPoint(s, last.bottom() + s));
    else
        QCOMPARE(view.addBooksButtonRect(false).topLeft(), QPoint(last.right() + s, last.top()));
    // Rows full to the last cell: the Add Books cell starts a row of its own.
    const int perRow = (view.viewport()->width() - s) / (134 + 2 * s);
    // perRow counts cells of 134 + 2 * s after the left spacing; for example, a 690-pixel viewport
    // gives (690 - 10) / 154 = 4, and books are added until their count is a multiple of 4 and at
    // least 12.
    while (shelf->books().size() % perRow != 0 || shelf->books().size() < 3 * perRow)
        shelf->append(newBook(QStringLiteral("more")));
    QApplication::processEvents();
    // A full shelf scrolls to the cell.
    QScrollBar* bar = view.verticalScrollBar();
    // The layout is delayed, so the test waits for the scroll range to appear.
    QTRY_VERIFY(bar->maximum() > 0);
    const QRect content = view.addBooksButtonRect(false);
    QCOMPARE(content.left(), s);
    // The range ends s below the Add Books cell: its bottom plus the spacing, less the viewport
    // height.
    QCOMPARE(bar->maximum(), s + content.bottom() - view.viewport()->height());
    bar->setValue(bar->maximum());
    // addBooksButtonRect(true) is in viewport coordinates: the content rectangle shifted back by
    // both scroll positions.
    QCOMPARE(view.addBooksButtonRect(true), content.translated(-view.horizontalScrollBar()->value(), -bar->value()));
    QVERIFY(view.viewport()->rect().contains(view.addBooksButtonRect(true)));
}

void TestBooksView::addBooksMouse()
{
    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.setSpacing(10);
    view.setEnableAddBooks(true);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy clicked(&view, &LmBooksView::addBooksClicked);
    // Viewport coordinates, so the pixel checks can read the grabbed viewport directly.
    const QRect cell = view.addBooksButtonRect(true);
    const int l = cell.left(), t = cell.top();
    QImage idle = view.viewport()->grab().toImage();
    // Bars (l+20..l+113, t+94..t+105) and (l+61..l+72, t+55..t+144).
    QCOMPARE(idle.pixelColor(l + 20, t + 94), QColor(230, 230, 230));
    QCOMPARE(idle.pixelColor(l + 113, t + 105), QColor(230, 230, 230));
    QCOMPARE(idle.pixelColor(l + 61, t + 55), QColor(230, 230, 230));
    QCOMPARE(idle.pixelColor(l + 72, t + 144), QColor(230, 230, 230));
    // Pixels just outside each bar differ from the bar grey.
    QVERIFY(idle.pixelColor(l + 19, t + 99) != QColor(230, 230, 230));
    QVERIFY(idle.pixelColor(l + 66, t + 54) != QColor(230, 230, 230));
    QVERIFY(idle.pixelColor(l + 66, t + 145) != QColor(230, 230, 230));
    lmSaveScreenshot(idle, QStringLiteral("add-books"));

    QTest::mouseMove(view.viewport(), cell.center());
    // (l + 66, t + 99) lies in both bars; its grey goes from 230 idle to 200 on hover and 180
    // while pressed.
    QTRY_COMPARE(view.viewport()->grab().toImage().pixelColor(l + 66, t + 99), QColor(200, 200, 200));
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(view.viewport()->grab().toImage().pixelColor(l + 66, t + 99), QColor(180, 180, 180));
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(clicked.count(), 1);
    // A press inside the cell that is released outside it is no click.
    QTest::mousePress(view.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, QPoint(cell.right() + 20, cell.top()));
    QCOMPARE(clicked.count(), 1);

    // The help event is sent directly, so the tooltip appears without waiting for the hover delay.
    QHelpEvent help(QEvent::ToolTip, cell.center(), view.viewport()->mapToGlobal(cell.center()));
    QApplication::sendEvent(view.viewport(), &help);
    QCOMPARE(QToolTip::text(), QStringLiteral("Add Books"));
    QToolTip::hideText();
}

void TestBooksView::plainToolTip()
{
    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.resize(400, 300);
    // A title holding an HTML tag and an ampersand, to check that the tooltip shows it as text.
    const QString title = QStringLiteral("<img src=\"/nonexistent/x.png\"> & co");
    view.setBookshelf(newShelf({title}, view.booksModel()));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QModelIndex i = view.model()->index(0, 0);
    // The model returns the raw title; the escaping happens only where the view shows the tooltip.
    QVERIFY(i.data(Qt::ToolTipRole).toString().startsWith(QStringLiteral("Title:  ") + title));
    const QPoint at = view.visualRect(i).center();
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &help);
    QVERIFY(QToolTip::isVisible());
    // The tag reaches the tooltip escaped as &lt;img and never as markup.
    QVERIFY(QToolTip::text().contains(QStringLiteral("&lt;img")));
    QVERIFY(!QToolTip::text().contains(QStringLiteral("<img")));
    // The three lines stay apart.
    QCOMPARE(QToolTip::text().count(QStringLiteral("<br")), 2);
    QToolTip::hideText();
}

namespace {

// Payloads beside a crafted drag naming a row (with an edit value): another
// view's item (a display value), and book 0 dragged from the list itself.
const int kOtherView = -1;
// Any other payload is the row written into the crafted drag.
const int kOwnBook = -2;

} // namespace

// Drops of Qt's item-list format on a view that takes drops, as a list
// that takes dropped books does: a crafted row neither crashes nor makes
// Qt allocate for it, and no drop retitles a book.
void TestBooksView::dropsTakeNothing_data()
{
    QTest::addColumn<int>("payload");
    QTest::addColumn<bool>("onBook");
    // Rows far outside the three books, one negative and one near INT_MAX, dropped both on a cell
    // and on empty space.
    QTest::newRow("row -100,000,000 on the empty area") << -100000000 << false;
    QTest::newRow("row -100,000,000 on a book") << -100000000 << true;
    QTest::newRow("row near INT_MAX on the empty area") << INT_MAX - 1 << false;
    QTest::newRow("edit value on a book") << 0 << true;
    QTest::newRow("own book on a book") << kOwnBook << true;
    QTest::newRow("other view's item on a book") << kOtherView << true;
    QTest::newRow("other view's item on the empty area") << kOtherView << false;
}

void TestBooksView::dropsTakeNothing()
{
    QFETCH(int, payload);
    QFETCH(bool, onBook);
    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.setSpacing(10);
    // DropOnly makes the view accept drops, so the drops below reach the model.
    view.setDragDropMode(QAbstractItemView::DropOnly);
    view.resize(700, 500);
    const QStringList titles = {QStringLiteral("Zero"), QStringLiteral("One"), QStringLiteral("Two")};
    LmBookshelf* shelf = newShelf(titles, view.booksModel());
    view.setBookshelf(shelf);
    // The tester checks that the model stays consistent through every drop.
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QStandardItemModel other;
    other.appendRow(new QStandardItem(QStringLiteral("Dropped")));
    // A model's mimeData returns a new object owned by the caller, so the scoped pointer deletes
    // whichever payload was built.
    QScopedPointer<QMimeData> data(payload == kOtherView ? other.mimeData({other.index(0, 0)})
                                   : payload == kOwnBook ? view.model()->mimeData({view.model()->index(0, 0)})
                                                         : lmItemListDrag(payload, 0, {{Qt::EditRole, QStringLiteral("Dropped")}}));
    QVERIFY(data);
    const QModelIndex book1 = view.model()->index(1, 0);
    const QRect cell = view.visualRect(book1);
    QVERIFY(!cell.isEmpty());
    // Upper and lower half of book 1: before and after it.
    const QList<QPoint> points = onBook ? QList<QPoint>{cell.center() - QPoint(0, 20), cell.center() + QPoint(0, 20)}
                                        : QList<QPoint>{QPoint(650, 450)};

    int modified = 0;
    // Counts bookModified on the shelf, which any retitle would emit.
    connect(shelf, qOverload<LmBookInfo*, int>(&LmBookshelf::bookModified), this, [&] { ++modified; });
    QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);
    bool taken = false;
    // Each point gets both a copy and a move; the drop call sits before || so every drop is still
    // made after one has been taken.
    for (const QPoint& at : points) {
        for (Qt::DropAction action : {Qt::CopyAction, Qt::MoveAction})
            taken = lmDropOn(&view, at, data.data(), action) || taken;
    }
    // Direct model drops: before row 1 at the root, at the end of the root, and onto book 1.
    taken = view.model()->dropMimeData(data.data(), Qt::CopyAction, 1, 0, QModelIndex()) || taken;
    taken = view.model()->dropMimeData(data.data(), Qt::CopyAction, -1, -1, QModelIndex()) || taken;
    taken = view.model()->dropMimeData(data.data(), Qt::CopyAction, -1, -1, book1) || taken;

    QCOMPARE(view.model()->rowCount(), 3);
    for (int r = 0; r < 3; ++r) {
        QCOMPARE(shelf->at(r)->title(), titles.at(r));
        // The 0x20 bit of dirty() stays clear on every book.
        QCOMPARE(shelf->at(r)->dirty() & 0x20, 0);
    }
    QCOMPARE(modified, 0);
    QCOMPARE(changed.count(), 0);
    QVERIFY(!taken);
    QVERIFY(!view.model()->canDropMimeData(data.data(), Qt::CopyAction, -1, -1, QModelIndex()));
    // The drop flags stay for the application's own formats.
    QCOMPARE(view.model()->flags(QModelIndex()), Qt::ItemIsDropEnabled);
    // Books keep the same flags as in modelFollowsShelf, without ItemIsDropEnabled.
    QCOMPARE(int(view.model()->flags(book1)), 0xA3);
}

int main(int argc, char* argv[])
{
    // A QApplication is needed because the tests create, show and grab widgets.
    QApplication app(argc, argv);
    TestBooksView tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmbooksview.moc"
