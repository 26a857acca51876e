// The transfer list: its model over a live task list, the row painting and
// the tool tips.

#include <QtTest>
#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>
#include <QToolTip>
#include <QPainter>

#include <lmdata/lmtranstask.h>
#include <lmview/library/lmtransview.h>

#include "widgettestutil.h"

namespace {

// Builds a task whose id is the 32-digit zero-padded hex of qHash(name), so tests can tell tasks
// apart by name alone; both timestamps get the same current UTC time, and by default it is a
// download of /tmp/book.pdf with no error.
LmTransTask* newTask(const QString& name, qint64 fileSize, qint64 transSize, int error = 0,
                     const QString& path = QStringLiteral("/tmp/book.pdf"), bool download = true)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return new LmTransTask(QStringLiteral("%1").arg(qHash(name), 32, 16, QLatin1Char('0')), name, path, fileSize,
                           transSize, download, now, now, error);
}

// A solid square icon, so a pixel read at a known spot shows which icon the delegate drew and
// where.
QIcon filled(const QColor& color, int size)
{
    QPixmap pm(size, size);
    pm.fill(color);
    return QIcon(pm);
}

// The painted image together with the row rectangle inside it, so a check can use the row's own x1
// and y1.
struct Row
{
    QImage image;
    QRect rect;
};

// One row painted by the view's delegate at (x1, y1) into a white image.
Row paintRow(LmTransView& view, const QModelIndex& index, QStyle::State state, int width = 400,
             QPoint at = QPoint(10, 20))
{
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.rect = QRect(at, QSize(width, 50));
    option.state = QStyle::State_Enabled | state;
    option.font = view.font();
    option.fontMetrics = QFontMetrics(view.font());
    Row row;
    row.rect = option.rect;
    // The image is 40 px wider than the row and 100 px tall, so the default row at (10, 20) leaves
    // a white margin on every side; pixels just outside the row can then be checked for staying
    // white.
    row.image = QImage(width + 40, 100, QImage::Format_ARGB32);
    row.image.fill(Qt::white);
    QPainter painter(&row.image);
    // Drawn straight through the delegate, without showing the view, so no window or event loop is
    // needed.
    view.itemDelegate()->paint(&painter, option, index);
    return row;
}

} // namespace

class TestTransView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void sizeText_data();
    void sizeText();
    void stateKeys();
    void modelFollowsList();
    void roles();
    void paintRow();
    void progressBar_data();
    void progressBar();
    void paintStates_data();
    void paintStates();
    void plainToolTip();
    void dropsTakeNothing_data();
    void dropsTakeNothing();
};

void TestTransView::sizeText_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("1023") << qint64(1023) << "1023B";
    QTest::newRow("1024") << qint64(1024) << "1.00KB";
    QTest::newRow("1536") << qint64(1536) << "1.50KB";
    QTest::newRow("1 MiB") << qint64(1048576) << "1.00MB";
    // Negative sizes stay in bytes rather than being scaled.
    QTest::newRow("-1") << qint64(-1) << "-1B";
    // MB is the largest unit used: 3 GiB is 3 × 1024 MB = 3072.00MB, not GB.
    QTest::newRow("3 GiB") << qint64(3) * 1024 * 1024 * 1024 << "3072.00MB";
}

void TestTransView::sizeText()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(LmTransModel::sizeText(bytes), text);
}

void TestTransView::stateKeys()
{
    // Pairs of (task state, icon key); the last two show that an unknown state and -1 both map to
    // key -1, meaning no icon.
    const QList<QPair<int, int>> keys = {{0, 1}, {1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1},
                                         {6, 1}, {7, 3}, {8, 2}, {9, -1}, {-1, -1}};
    for (const auto& k : keys)
        QCOMPARE(LmTransModel::stateIconKey(k.first), k.second);

    // Tasks of their own: idle, finished at construction (an upload: a
    // download is done only once placed), failed.
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("idle"), 2048, 512));
    tasks.append(newTask(QStringLiteral("done"), 2048, 2048, 0, QStringLiteral("/tmp/book.pdf"), false));
    tasks.append(newTask(QStringLiteral("failed"), 2048, 0, LmTransTask::ReadDataError));
    LmTransView view;
    // Keys map to solid colours, so the centre pixel of each row's state icon reveals the key that
    // was chosen: idle gives key 1 (gray), finished gives 2 (blue) and failed gives 3 (red).
    view.setStateIcons({{0, filled(Qt::green, 12)}, {1, filled(Qt::gray, 12)}, {2, filled(Qt::blue, 12)},
                        {3, filled(Qt::red, 12)}});
    view.setTasks(&tasks);
    const QList<QColor> expected = {Qt::gray, Qt::blue, Qt::red};
    for (int r = 0; r < 3; ++r) {
        const QIcon icon = view.model()->index(r, 0).data(LmTransModel::StateIconRole).value<QIcon>();
        QCOMPARE(icon.pixmap(12, 12).toImage().pixelColor(5, 5), expected.at(r));
    }
    // With no key map the role returns an invalid variant rather than a null icon.
    view.setStateIcons({});
    QVERIFY(!view.model()->index(0, 0).data(LmTransModel::StateIconRole).isValid());
}

void TestTransView::modelFollowsList()
{
    LmTransModel model;
    // A model with no list has no rows, and it maps a task it does not hold to an invalid index.
    QVERIFY(!model.index(0, 0).isValid());
    LmTransTaskPtr loose(newTask(QStringLiteral("loose"), 10, 0));
    QVERIFY(!model.index(loose.data(), 0).isValid());
    QPointer<LmTransTasks> tasks = new LmTransTasks;
    tasks->append(newTask(QStringLiteral("a"), 10, 0));
    model.setTasks(tasks);
    // The tester is attached after setTasks, so it checks every later insert, remove, change and
    // reset signal for consistency.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 1);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    // Prepending moves "a" to row 1; each list change is expected to produce its own rowsInserted.
    tasks->prepend(newTask(QStringLiteral("b"), 10, 0));
    tasks->append(newTask(QStringLiteral("c"), 10, 0));
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("b"));
    QCOMPARE(model.task(model.index(2, 0)), tasks->at(2));
    // index(task, column) finds the row by the task pointer; it must agree with the row-based
    // index.
    QCOMPARE(model.index(tasks->at(1), 0), model.index(1, 0));
    QVERIFY(!model.index(loose.data(), 0).isValid());

    // A progress signal repaints exactly that row; an unlisted task's nothing.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The top-left and bottom-right indexes of the single dataChanged are both row 1, so only that
    // row is repainted.
    emit tasks->taskProgress(tasks->at(1), 1, 10);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(1, 0));
    QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(1, 0));
    // Signals about a task that is not in the list must be ignored rather than mapped to some row.
    emit tasks->taskStateChanged(loose.data(), 2);
    emit tasks->taskConfigChanged(loose.data());
    QCOMPARE(changed.count(), 1);

    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    tasks->removeAt(0);
    QCOMPARE(removed.count(), 1);
    QCOMPARE(model.rowCount(), 2);

    // setData changes nothing; invalid and foreign indexes give nothing.
    QVERIFY(model.setData(model.index(0, 0), QStringLiteral("a")));
    QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("z")));
    QVERIFY(!model.setData(QModelIndex(), QStringLiteral("a")));
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    // An index from another model, here a proxy, yields no task even though its row exists in the
    // source.
    QVERIFY(!model.task(proxy.index(0, 0)));
    // In Qt::ItemFlags terms, 0xA3 is selectable, editable, enabled and never-has-children, with
    // no drop flag on rows; 0x08 on the root is ItemIsDropEnabled alone.
    QCOMPARE(int(model.flags(model.index(0, 0))), 0xA3);
    QCOMPARE(int(model.flags(QModelIndex())), 0x08);

    // A destroyed list is forgotten before the reset is announced.
    int readDuringReset = -1;
    // Reads made while the reset is being announced must already see zero rows, so nothing reaches
    // the list that is being destroyed.
    connect(&model, &QAbstractItemModel::modelAboutToBeReset, this, [&] {
        readDuringReset = model.rowCount();
        for (int r = 0; r < model.rowCount(); ++r)
            model.index(r, 0).data();
    });
    // Deleting through the QPointer destroys the list; the model must notice this on its own,
    // without being given a new list.
    delete tasks;
    QCOMPARE(readDuringReset, 0);
    QVERIFY(!model.tasks());
    QCOMPARE(model.rowCount(), 0);
}

void TestTransView::roles()
{
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("Book"), 2048, 512));
    tasks.append(newTask(QStringLiteral("NoFormat"), 2048, 512, 0, QStringLiteral("/tmp/noext")));
    LmTransView view;
    // Format icons are chosen by file extension; the entry under an empty key tests that a path
    // with no extension stays iconless.
    view.setFormatIcons({{QStringLiteral("pdf"), filled(Qt::red, 32)}, {QString(), filled(Qt::blue, 32)}});
    view.setTasks(&tasks);
    const QModelIndex i = view.index(tasks.at(0), 0);
    // The display, edit, tool-tip and name roles all give the task name unchanged.
    for (int role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::ToolTipRole), int(LmTransModel::NameRole)})
        QCOMPARE(i.data(role).toString(), QStringLiteral("Book"));
    QCOMPARE(i.data(LmTransModel::FileSizeRole).toLongLong(), qint64(2048));
    QCOMPARE(i.data(LmTransModel::TransSizeRole).toLongLong(), qint64(512));
    QVERIFY(i.data(LmTransModel::FormatIconRole).isValid());
    // The format icon only comes through its own role, so no default decoration is painted next to
    // the name.
    QVERIFY(!i.data(Qt::DecorationRole).isValid());
    // An empty format shows no icon, even with an entry for "".
    QVERIFY(!view.index(tasks.at(1), 0).data(LmTransModel::FormatIconRole).isValid());
    // Rows have a fixed height of 50 and no width of their own, matching the 50-px rows that
    // paintRow draws.
    QCOMPARE(view.itemDelegate()->sizeHint(QStyleOptionViewItem(), i), QSize(0, 50));
    view.setCurrentIndex(i);
    QCOMPARE(view.currentTask(), tasks.at(0));
    // Clearing the list also clears the current task instead of leaving a stale pointer.
    view.setTasks(nullptr);
    QVERIFY(!view.currentTask());
}

void TestTransView::paintRow()
{
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("A download"), 2048, 512));
    tasks.append(newTask(QStringLiteral("Done"), 2048, 2048));
    tasks.append(newTask(QStringLiteral("Past the end"), 2048, 4096));
    tasks.append(newTask(QStringLiteral("Unknown"), 0, 100));
    LmTransView view;
    view.setFormatIcons({{QStringLiteral("pdf"), filled(QColor(255, 0, 0), 32)}});
    view.setStateIcons({{1, filled(QColor(0, 0, 255), 12)}, {2, filled(QColor(0, 0, 255), 12)}});
    view.setTasks(&tasks);

    // Painted at (0, 0) with width 400, so the inner width is 398 and a 512/2048 transfer gives
    // 398 / 4 = 99.5, truncated to 99 px: x 1..99.
    Row row = ::paintRow(view, view.index(tasks.at(0), 0), QStyle::State_None, 400, QPoint(0, 0));
    const QColor bar(105, 160, 215);
    // A quarter of the inner width: x 1..99 on the rows 46..48.
    QCOMPARE(row.image.pixelColor(1, 47), bar);
    QCOMPARE(row.image.pixelColor(99, 47), bar);
    QCOMPARE(row.image.pixelColor(100, 47), QColor(Qt::white));
    QCOMPARE(row.image.pixelColor(0, 47), QColor(Qt::white));
    QCOMPARE(row.image.pixelColor(50, 46), bar);
    QCOMPARE(row.image.pixelColor(50, 48), bar);
    // Row 49, the last of the 50-px row, holds a separator line below the bar.
    QCOMPARE(row.image.pixelColor(50, 49), QColor(228, 228, 228)); // separator

    row = ::paintRow(view, view.index(tasks.at(0), 0), QStyle::State_None);
    const int x1 = row.rect.left(), y1 = row.rect.top();
    // Frame x1+6..x1+39, y1+6..y1+39; format icon at (x1+7, y1+7), state icon
    // at (x1+27, y1+27) on its lower right corner.
    QCOMPARE(row.image.pixelColor(x1 + 6, y1 + 20), QColor(200, 200, 200));
    QCOMPARE(row.image.pixelColor(x1 + 20, y1 + 6), QColor(200, 200, 200));
    QCOMPARE(row.image.pixelColor(x1 + 5, y1 + 20), QColor(Qt::white));
    QCOMPARE(row.image.pixelColor(x1 + 40, y1 + 5), QColor(Qt::white));
    QCOMPARE(row.image.pixelColor(x1 + 7, y1 + 7), QColor(255, 0, 0));
    QCOMPARE(row.image.pixelColor(x1 + 6, y1 + 7), QColor(200, 200, 200));
    // (26, 26) is still the format icon, so the state icon starts at exactly 27.
    QCOMPARE(row.image.pixelColor(x1 + 26, y1 + 26), QColor(255, 0, 0));
    QCOMPARE(row.image.pixelColor(x1 + 27, y1 + 27), QColor(0, 0, 255));
    QCOMPARE(row.image.pixelColor(x1 + 38, y1 + 38), QColor(0, 0, 255));
    QCOMPARE(row.image.pixelColor(x1 + 39, y1 + 39), QColor(200, 200, 200));

    // Finished: no bar. Past the end: a full bar at most. Unknown size: none.
    for (int r = 1; r < 4; ++r) {
        row = ::paintRow(view, view.index(tasks.at(r), 0), QStyle::State_None, 400, QPoint(0, 0));
        const QColor expected = r == 2 ? bar : QColor(Qt::white);
        QCOMPARE(row.image.pixelColor(1, 47), expected);
        QCOMPARE(row.image.pixelColor(398, 47), expected);
        QCOMPARE(row.image.pixelColor(399, 47), QColor(Qt::white));
    }
    // The four rows are stacked into one image, with row 1 selected and active and row 2 hovered;
    // it is only saved as a screenshot and nothing is compared.
    QImage all(400, 200, QImage::Format_ARGB32);
    all.fill(Qt::white);
    {
        QPainter painter(&all);
        for (int r = 0; r < 4; ++r) {
            QStyleOptionViewItem option;
            option.initFrom(&view);
            option.rect = QRect(0, 50 * r, 400, 50);
            option.state = QStyle::State_Enabled | (r == 1 ? QStyle::State_Selected | QStyle::State_Active
                                                           : QStyle::State_None)
                | (r == 2 ? QStyle::State_MouseOver : QStyle::State_None);
            view.itemDelegate()->paint(&painter, option, view.model()->index(r, 0));
        }
    }
    lmSaveScreenshot(all, QStringLiteral("transfer-rows"));
}

// The bar ends at x1 + inner width x T / F for every size a 64-bit count
// holds; the inner width of a row 600 wide is 598.
void TestTransView::progressBar_data()
{
    // A plain 598 × T product would exceed qint64 for these sizes, so the rows check the exact
    // truncated result at the largest values.
    const qint64 max = std::numeric_limits<qint64>::max();
    QTest::addColumn<qint64>("fileSize");
    QTest::addColumn<qint64>("transSize");
    QTest::addColumn<int>("right");
    QTest::newRow("2 KB, half") << qint64(2048) << qint64(1024) << 299;
    QTest::newRow("4e18, half") << qint64(4000000000000000000) << qint64(2000000000000000000) << 299;
    QTest::newRow("4e18, a third") << qint64(4000000000000000000) << qint64(1333333333333333333) << 199;
    // max / 2 is just under half, so 598 × 0.4999… truncates to 298, not 299; the same truncation
    // gives 597 one byte short.
    QTest::newRow("largest, half") << max << max / 2 << 298;
    QTest::newRow("largest, one byte short") << max << max - 1 << 597;
    // One byte of the largest size rounds to a width of 0, so even x 1 must stay white.
    QTest::newRow("largest, one byte") << max << qint64(1) << 0;
    // T above F is capped to the full inner width of 598.
    QTest::newRow("2^62, past the end") << (qint64(1) << 62) << max << 598;
}

void TestTransView::progressBar()
{
    QFETCH(qint64, fileSize);
    QFETCH(qint64, transSize);
    QFETCH(int, right);
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("Large"), fileSize, transSize));
    LmTransView view;
    view.setTasks(&tasks);
    QCOMPARE(view.model()->index(0, 0).data(LmTransModel::FileSizeRole).toLongLong(), fileSize);
    const Row row = ::paintRow(view, view.model()->index(0, 0), QStyle::State_None, 600, QPoint(0, 0));
    const QColor bar(105, 160, 215);
    QCOMPARE(row.image.pixelColor(0, 47), QColor(Qt::white));
    // With no bar there is nothing to check at x 1 or at the right end, so only the white pixel
    // after it is tested.
    if (right > 0) {
        QCOMPARE(row.image.pixelColor(1, 47), bar);
        QCOMPARE(row.image.pixelColor(right, 47), bar);
    }
    QCOMPARE(row.image.pixelColor(right + 1, 47), QColor(Qt::white));
}

void TestTransView::paintStates_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("overBar");
    QTest::addColumn<QColor>("overWhite");
    // Selected and hovered states tint the whole row: overBar is expected on the bar at x 50, and
    // overWhite on plain background.
    QTest::newRow("selected active") << int(QStyle::State_Selected | QStyle::State_Active)
                                     << QColor(104, 147, 140) << QColor(252, 234, 166);
    QTest::newRow("selected inactive") << int(QStyle::State_Selected) << QColor(95, 144, 193)
                                       << QColor(230, 230, 230);
    QTest::newRow("hover") << int(QStyle::State_MouseOver) << QColor(104, 151, 161) << QColor(252, 240, 192);
    QTest::newRow("plain") << 0 << QColor(105, 160, 215) << QColor(Qt::white);
}

void TestTransView::paintStates()
{
    QFETCH(int, state);
    QFETCH(QColor, overBar);
    QFETCH(QColor, overWhite);
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("A download"), 2048, 512));
    LmTransView view;
    view.setTasks(&tasks);
    const Row row = ::paintRow(view, view.model()->index(0, 0), QStyle::State(state), 400, QPoint(0, 0));
    QVERIFY2(lmSameColor(row.image.pixel(50, 47), overBar, 1),
             qPrintable(QColor(row.image.pixel(50, 47)).name()));
    // x 200 is past the quarter bar, which ends at 99, and (3, 3) lies in the row's top margin;
    // both show the tinted background.
    QVERIFY(lmSameColor(row.image.pixel(200, 47), overWhite, 1));
    QVERIFY(lmSameColor(row.image.pixel(3, 3), overWhite, 1));
}

void TestTransView::plainToolTip()
{
    LmTransTasks tasks;
    // A name that looks like rich text and spans two lines, used to check that the tool tip shows
    // it literally.
    const QString name = QStringLiteral("<img src=\"/nonexistent/x.png\">\nsecond");
    tasks.append(newTask(name, 10, 0));
    LmTransView view;
    view.resize(300, 120);
    view.setTasks(&tasks);
    // The view must be shown and exposed so that the help event can map to a real position on
    // screen and QToolTip can appear.
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QModelIndex i = view.model()->index(0, 0);
    // The role returns the raw name; escaping happens only when the tip is shown.
    QCOMPARE(i.data(Qt::ToolTipRole).toString(), name);
    const QPoint at = view.visualRect(i).center();
    QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.viewport(), &help);
    QVERIFY(QToolTip::isVisible());
    // The escaped "&lt;img" is present and a raw "<img" is absent, so the tag is shown as text and
    // never rendered as an image.
    QVERIFY(QToolTip::text().contains(QStringLiteral("&lt;img")));
    QVERIFY(!QToolTip::text().contains(QStringLiteral("<img")));
    // Hidden so that the tip does not carry over into later tests.
    QToolTip::hideText();
}

// A view of the list that takes drops: a crafted row neither crashes nor
// makes Qt allocate for it; the list takes nothing.
void TestTransView::dropsTakeNothing_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("onTask");
    // Extreme row numbers in the dragged data, dropped both on a task and on the empty area below
    // the rows.
    QTest::newRow("row -100,000,000 on a task") << -100000000 << true;
    QTest::newRow("row -100,000,000 on the empty area") << -100000000 << false;
    QTest::newRow("row near INT_MAX on the empty area") << INT_MAX - 1 << false;
    QTest::newRow("row 0 on a task") << 0 << true;
}

void TestTransView::dropsTakeNothing()
{
    QFETCH(int, row);
    QFETCH(bool, onTask);
    LmTransTasks tasks;
    tasks.append(newTask(QStringLiteral("a"), 2048, 512));
    tasks.append(newTask(QStringLiteral("b"), 2048, 512));
    LmTransView view;
    view.setTasks(&tasks);
    view.setDragDropMode(QAbstractItemView::DropOnly);
    view.resize(300, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScopedPointer<QMimeData> data(lmItemListDrag(row, 0, {{Qt::EditRole, QStringLiteral("Dropped")}}));
    // In a 300 × 300 view with two 50-px rows, (150, 280) lies in the empty area; otherwise the
    // drop lands just inside row 1.
    const QPoint at = onTask ? view.visualRect(view.model()->index(1, 0)).topLeft() + QPoint(5, 2) : QPoint(150, 280);
    QSignalSpy inserted(view.model(), &QAbstractItemModel::rowsInserted);
    // If the view refuses the drop, the model is asked directly at row 1, so both paths must
    // refuse; || skips the second call when the first reports a drop.
    const bool taken = lmDropOn(&view, at, data.data())
        || view.model()->dropMimeData(data.data(), Qt::CopyAction, 1, 0, QModelIndex());
    QCOMPARE(view.model()->rowCount(), 2);
    QCOMPARE(inserted.count(), 0);
    QVERIFY(!taken);
    // The model refuses the data even before a drop is attempted, although the root is flagged as
    // drop-enabled.
    QVERIFY(!view.model()->canDropMimeData(data.data(), Qt::CopyAction, -1, -1, QModelIndex()));
    QCOMPARE(view.model()->flags(QModelIndex()), Qt::ItemIsDropEnabled);
    view.setTasks(nullptr);
}

int main(int argc, char* argv[])
{
    // A QApplication is needed because the tests create and paint widgets.
    QApplication app(argc, argv);
    TestTransView tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmtransview.moc"
