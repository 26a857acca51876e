/*
 * Checks the annotation panel's item model and tree view: how annotations show, how renames,
 * removals and drops become undo commands, how drag data is written and read back, and how a
 * drag's drop and removal make one move. Each test builds a Panel, whose document model holds the
 * only reference on a book and whose DragView replays a drag synchronously through the model's own
 * mimeData, dropMimeData and removeRows. Raw drag bytes come from dragData, record and mime, so
 * malformed input can go straight to dropMimeData. Other tests change the set, the book, the undo
 * stack or the document model mid-drag or between an edit and its undo, then check the stack and
 * the names shown.
 */
#include <QtTest>
#include <QtCore/QMimeData>
#include <QtCore/QPointer>
#include <QtTest/QAbstractItemModelTester>
#include <QtWidgets/QApplication>
#include <QtWidgets/QUndoStack>
#include <functional>
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmview/docview/lmdoccommand.h>
#include <lmview/panels/lmannotmodel.h>
#include <lmview/panels/lmannotview.h>
#include "lmdocmessage.pb.h"

// Ownership is checked by the AddressSanitizer run (leaks, double frees and
// reads of freed annotations fail it).

namespace {

// The one format the model offers and accepts; mime() files test bytes under it so that
// dropMimeData reads them.
const QString MimeType = QStringLiteral("application/x-lmannotationlist");

// A highlight from offset 0 of firstPage to offset 4 of lastPage with a null date; the caller owns
// it until it is appended to a set or a parent. Its page span is what the page-entry bound in
// dropDecoded_data counts.
LmAnnotation *note(const QString &name, int firstPage = 0, int lastPage = 0)
{
    return new LmAnnotation(LmAnnotation::Highlight, LmDocRange(LmDocPoint(firstPage, 0), LmDocPoint(lastPage, 4)),
                            name, QDateTime());
}

// A view whose startDrag does what a drop into the view itself does
// (offscreen, QDrag::exec returns at once): the model's drop, then for a
// move the removal of the selected rows; duringDrag stands for whatever
// the nested event loop of a real drag runs first.
class DragView : public LmAnnotView
{
public:
    // When false, startDrag runs the view's own drag, which offscreen ends at once with no drop.
    bool dropHere = false;
    // Row and parent handed to dropMimeData; row -1 drops onto the parent itself, appending under
    // it.
    int dropRow = -1;
    QPersistentModelIndex dropParent;
    // Runs before the drop, where a real drag's nested event loop could let other code change the
    // set.
    std::function<void()> duringDrag;
    // Runs after the drop and before the dragged rows are removed.
    std::function<void()> afterDrop;
    // Whether the drop succeeded; only then are the selected rows removed, as for a move.
    bool dropped = false;
    // Counts every startDrag call, including those passed on to the base view.
    int drags = 0;

    using LmAnnotView::state;
    using LmAnnotView::State;
    // Copies the protected enum value out so that tests can compare state() with it.
    static const State EditingState = LmAnnotView::EditingState;

protected:
    void startDrag(Qt::DropActions actions) override
    {
        // Counted before the branch, so pressAndMoveLeaveNoCommand sees the base view's drags too.
        ++drags;
        if (!dropHere) {
            LmAnnotView::startDrag(actions);
            return;
        }
        if (duringDrag)
            duringDrag();
        // The drag carries the whole selection, which may hold more rows than the pressed one.
        const QModelIndexList indexes = selectedIndexes();
        QMimeData *data = model()->mimeData(indexes);
        // Always a MoveAction at column 0; a null mimeData result counts as no drop without
        // calling dropMimeData.
        dropped = data && model()->dropMimeData(data, Qt::MoveAction, dropRow, 0, dropParent);
        // The view made this data, so it frees it here right after the drop.
        delete data;
        if (afterDrop)
            afterDrop();
        if (dropped) {
            // Read only after the drop and afterDrop have run; each selection range then gets one
            // removeRows call under its own parent.
            const QItemSelection selection = selectionModel()->selection();
            for (const QItemSelectionRange &range : selection)
                model()->removeRows(range.top(), range.height(), range.parent());
        }
    }
};

// A document model holding the only reference on a book, a stack and a
// panel showing them with a model tester.
struct Panel
{
    // Referenced in the constructor and released in the destructor, unless a test released it
    // itself and set the pointer to null.
    LmDocModel *docModel = new LmDocModel;
    // Handed to the document model, which then holds the only reference, so the book and its set
    // live exactly as long as docModel keeps it.
    LmBookInfo *book = new LmBookInfo(QStringLiteral("book"));
    // The book's annotation set; tests edit it directly to change the model behind its back.
    LmAnnotations *set = book->annotations();
    QUndoStack *stack = new QUndoStack;
    DragView *view = new DragView;
    // The view creates its own model; the cast gives the tests the LmAnnotModel interface of that
    // model.
    LmAnnotModel *model = qobject_cast<LmAnnotModel *>(view->model());

    explicit Panel(const QStringList &top = QStringList())
    {
        docModel->ref.ref();
        docModel->setBook(book);
        // Top-level notes in the order given, so top(i) and model row i name the same note.
        for (const QString &name : top)
            set->append(note(name));
        // Parented to the view so it is deleted with it; Fatal mode ends the test at the first
        // inconsistency in the model's indexes or signals.
        new QAbstractItemModelTester(model, QAbstractItemModelTester::FailureReportingMode::Fatal, view);
        view->setDocModel(docModel);
        view->setUndoStack(stack);
        // A size that gives the rows on-screen rectangles for the mouse tests.
        view->resize(300, 400);
    }
    ~Panel()
    {
        // The view, with its model and tester, goes before the stack; docModel is null when a test
        // already released it.
        delete view;
        delete stack;
        if (docModel)
            docModel->release();
    }

    // Reads the set directly rather than through the model, so it returns the annotation objects
    // themselves.
    LmAnnotation *top(int row) const { return set->annotations().at(row); }
    QStringList names(const QModelIndex &parent = QModelIndex()) const
    {
        QStringList out;
        // Goes through the model's own rows and display text, so an unnamed note reads "unnamed".
        for (int row = 0; row < model->rowCount(parent); ++row)
            out << model->index(row, 0, parent).data().toString();
        return out;
    }
    void show()
    {
        view->show();
        // Mouse tests need an exposed window; QVERIFY inside this helper only returns from the
        // helper.
        QVERIFY(QTest::qWaitForWindowExposed(view));
    }
    // Presses on the index and moves the mouse by distance pixels.
    void pressAndMove(const QModelIndex &index, int distance)
    {
        // Press at the centre of the row so the press lands on that item.
        const QPoint start = view->visualRect(index).center();
        QTest::mousePress(view->viewport(), Qt::LeftButton, {}, start);
        // The first move puts the view in its dragging state; a move beyond
        // the drag distance from the press starts the drag.
        for (int dy : {1, distance}) {
            // Left button held with no button changing, which the view reads as a drag motion
            // rather than a hover.
            QMouseEvent move(QEvent::MouseMove, start + QPoint(0, dy), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(view->viewport(), &move);
        }
        // Release at the last point; any drag started has already returned by now.
        QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, start + QPoint(0, distance));
    }
    // Drags the selected rows, pressed on index, as the view does.
    void dragTo(const QModelIndex &index, int row, const QModelIndex &parent)
    {
        // Routes the drag through DragView's synchronous drop instead of the base view's drag.
        view->dropHere = true;
        view->dropRow = row;
        view->dropParent = parent;
        // Select adds to the current selection rather than replacing it, so a row selected
        // beforehand moves too (moveSelection).
        view->selectionModel()->select(index, QItemSelectionModel::Select);
        // Five pixels past the start distance make the second move start the drag.
        pressAndMove(index, QApplication::startDragDistance() + 5);
    }
};

// Drag data: header, count, then the given records as byte arrays.
QByteArray dragData(qint32 count, const QList<QByteArray> &records, quint16 magic = 0xF7B4,
                    quint16 version = 1)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // QDataStream writes big-endian by default: two 16-bit fields and a 32-bit count, eight bytes,
    // so magic 0xF7B4, version 1 and count 2 give hex F7B4000100000002, the header mimeBytes
    // expects. The count goes out as given and may disagree with the records that follow.
    stream << magic << version << count;
    // Each record is written as a QDataStream byte array with its own length prefix; a null and an
    // empty array are written differently, so the "empty and null" row covers both.
    for (const QByteArray &record : records)
        stream << record;
    return bytes;
}

QByteArray record(const LmAnnotation &annotation)
{
    LmAnnotationMsg msg;
    // The annotation's protobuf message, serialized to bytes, is the payload of one record.
    annotation.serialize(msg);
    return QByteArray::fromStdString(msg.SerializeAsString());
}

QByteArray record(const QString &name, int firstPage = 0, int lastPage = 0)
{
    // Frees the temporary note once its record is built.
    QScopedPointer<LmAnnotation> a(note(name, firstPage, lastPage));
    return record(*a);
}

QMimeData *mime(const QByteArray &bytes)
{
    // The caller owns the result; the tests wrap it in QScopedPointer.
    QMimeData *data = new QMimeData;
    data->setData(MimeType, bytes);
    return data;
}

} // namespace

Q_DECLARE_METATYPE(QList<QByteArray>)

class TestLmAnnotModel : public QObject
{
    Q_OBJECT
private slots:
    void rolesAndFlags();
    void rename_data();
    void rename();
    void removeRows();
    void removeRowsRefused_data();
    void removeRowsRefused();
    void mimeBytes();
    void dropDecoded_data();
    void dropDecoded();
    void dropOntoItemAppends();
    void moveAsOneCommand_data();
    void moveAsOneCommand();
    void moveSelection();
    void dropWhereItIsRefused_data();
    void dropWhereItIsRefused();
    void dropIntoDraggedRefused_data();
    void dropIntoDraggedRefused();
    void foreignChangeDuringDrag_data();
    void foreignChangeDuringDrag();
    void foreignInsertionIsNoDrop();
    void pressAndMoveLeaveNoCommand_data();
    void pressAndMoveLeaveNoCommand();
    void deleteAnnotation_data();
    void deleteAnnotation();
    void undoAfterBookChanged_data();
    void undoAfterBookChanged();
    void withoutUndoStack();
    void undoStackDestroyed();
    void withoutBook();
    void lastBookReference();
    void gotoOncePerClick();
    void ownedObjectsReplaced();
    void dropTooDeepRefused();
    void deepSubtreeMoves();
};

void TestLmAnnotModel::rolesAndFlags()
{
    // Row 0 has an empty name, row 1 a real one.
    Panel panel({QString(), QStringLiteral("Named")});
    const QModelIndex unnamed = panel.model->index(0, 0);
    // All three text roles give the same string; an empty name shows as "unnamed".
    for (int role : {int(Qt::DisplayRole), int(Qt::EditRole), int(Qt::ToolTipRole)}) {
        QCOMPARE(unnamed.data(role).toString(), QStringLiteral("unnamed"));
        QCOMPARE(panel.model->index(1, 0).data(role).toString(), QStringLiteral("Named"));
    }
    QVERIFY(!unnamed.data(Qt::DecorationRole).isValid());
    QVERIFY(!unnamed.data(Qt::UserRole).isValid());
    // As Qt item flags, 0x2F is selectable, editable, drag-enabled, drop-enabled and enabled; the
    // root gets only drop-enabled (0x08), so drops can land on the top level.
    QCOMPARE(int(panel.model->flags(unnamed)), 0x2F);
    QCOMPARE(int(panel.model->flags(QModelIndex())), 0x08);
    // 3 is Qt::CopyAction | Qt::MoveAction; LinkAction is left out, and dropOntoItemAppends checks
    // it is refused.
    QCOMPARE(int(panel.model->supportedDropActions()), 3);
    QCOMPARE(panel.model->mimeTypes(), QStringList(MimeType));
    QVERIFY(!panel.model->headerData(0, Qt::Horizontal).isValid());
    // annotation() and index(annotation, column) map both ways between rows and notes.
    QCOMPARE(panel.model->annotation(unnamed), panel.top(0));
    QCOMPARE(panel.model->index(panel.top(1), 0), panel.model->index(1, 0));
    // Null and a note outside the set give an invalid index rather than some row.
    QVERIFY(!panel.model->index(nullptr, 0).isValid());
    QScopedPointer<LmAnnotation> stray(note(QStringLiteral("stray")));
    QVERIFY(!panel.model->index(stray.data(), 0).isValid());
    // An empty index list gives null mime data, which DragView counts as no drop.
    QVERIFY(!panel.model->mimeData(QModelIndexList()));
}

void TestLmAnnotModel::rename_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("role");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("name");   // afterwards; the stack holds a command when it changed
    // 65 characters, one more than the "64 characters" row that is accepted.
    const QString longName(65, QLatin1Char('x'));
    QTest::newRow("new name") << 1 << QVariant("Renamed") << int(Qt::EditRole) << true << "Renamed";
    // Same text returns true, yet the name does not change, so rename() expects no command and no
    // dataChanged.
    QTest::newRow("same text") << 1 << QVariant("Named") << int(Qt::EditRole) << true << "Named";
    // Writing the shown placeholder into an unnamed note leaves its name empty rather than storing
    // "unnamed".
    QTest::newRow("unnamed stays unnamed") << 0 << QVariant("unnamed") << int(Qt::EditRole) << true << "";
    QTest::newRow("64 characters") << 1 << QVariant(QString(64, 'y')) << int(Qt::EditRole) << true << QString(64, 'y');
    QTest::newRow("65 characters") << 1 << QVariant(longName) << int(Qt::EditRole) << false << "Named";
    // A name with a leading space is refused and leaves the old one.
    QTest::newRow("leading space") << 1 << QVariant(" x") << int(Qt::EditRole) << false << "Named";
    // Only EditRole renames; a display-role write is refused.
    QTest::newRow("display role") << 1 << QVariant("Renamed") << int(Qt::DisplayRole) << false << "Named";
}

void TestLmAnnotModel::rename()
{
    QFETCH(int, row);
    QFETCH(QVariant, value);
    QFETCH(int, role);
    QFETCH(bool, result);
    QFETCH(QString, name);

    Panel panel({QString(), QStringLiteral("Named")});
    LmAnnotation *a = panel.top(row);
    const QString before = a->name();
    QSignalSpy changed(panel.model, &QAbstractItemModel::dataChanged);
    QCOMPARE(panel.model->setData(panel.model->index(row, 0), value, role), result);
    QCOMPARE(a->name(), name);
    // A command and a dataChanged come exactly when the name changed: for "same text" name equals
    // before, so pushed is false and both counts must be 0.
    const bool pushed = name != before;
    QCOMPARE(panel.stack->count(), pushed ? 1 : 0);
    QCOMPARE(changed.count(), pushed ? 1 : 0);
    if (pushed) {
        // The command's text is "Rename" followed by the annotation's type.
        QCOMPARE(panel.stack->undoText(), QStringLiteral("Rename Highlight"));
        panel.stack->undo();
        QCOMPARE(a->name(), before);
        // Undo emits a second dataChanged for the same row.
        QCOMPARE(changed.count(), 2);
    }
}

// One delete command per row, over the rows as they were before the first.
void TestLmAnnotModel::removeRows()
{
    Panel panel({"A", "B", "C", "D"});
    panel.top(1)->append(note("b0"));
    panel.top(1)->append(note("b1"));
    // Removes B, with its two children, and C as two separate commands.
    QVERIFY(panel.model->removeRows(1, 2));
    QCOMPARE(panel.names(), QStringList({"A", "D"}));
    QCOMPARE(panel.stack->count(), 2);
    QCOMPARE(panel.stack->undoText(), QStringLiteral("Delete Highlight"));
    // Two undos bring back both rows, B with its children.
    panel.stack->undo();
    panel.stack->undo();
    QCOMPARE(panel.names(), QStringList({"A", "B", "C", "D"}));
    const QModelIndex b = panel.model->index(1, 0);
    QCOMPARE(panel.names(b), QStringList({"b0", "b1"}));
    // Pushing onto a stack undone to index 0 drops the undone commands, so the two child deletes
    // leave the count at 2 again.
    QVERIFY(panel.model->removeRows(0, 2, b));
    QCOMPARE(panel.model->rowCount(b), 0);
    QCOMPARE(panel.stack->count(), 2);
}

void TestLmAnnotModel::removeRowsRefused_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("count");
    QTest::newRow("count 0") << 0 << 0;
    QTest::newRow("negative count") << 1 << -1;
    QTest::newRow("negative row") << -1 << 1;
    // Rows 3 and 4 of a four-row set reach index 4, one past the end.
    QTest::newRow("past the end") << 3 << 2;
    QTest::newRow("row at the end") << 4 << 1;
    // 2 + INT_MAX overflows int, so the bounds check must not rest on row + count.
    QTest::newRow("overflowing") << 2 << INT_MAX;
}

void TestLmAnnotModel::removeRowsRefused()
{
    QFETCH(int, row);
    QFETCH(int, count);
    Panel panel({"A", "B", "C", "D"});
    // A refused removal pushes nothing and changes nothing.
    QVERIFY(!panel.model->removeRows(row, count));
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), QStringList({"A", "B", "C", "D"}));
}

void TestLmAnnotModel::mimeBytes()
{
    Panel panel({"A", "B"});
    LmAnnotation *b = panel.top(1);
    // b0 spans pages 2 to 3.
    b->append(note("b0", 2, 3));
    const QModelIndex b0 = panel.model->index(0, 0, panel.model->index(1, 0));
    // Child first, then parent; the records follow the order of this list.
    QScopedPointer<QMimeData> data(panel.model->mimeData({b0, panel.model->index(1, 0)}));
    QVERIFY(data);
    QCOMPARE(data->formats(), QStringList(MimeType));
    const QByteArray bytes = data->data(MimeType);
    // The header as dragData lays it out: magic, version 1, two records.
    QCOMPARE(bytes.left(8), QByteArray::fromHex("F7B4000100000002"));
    QByteArray records;
    QDataStream stream(&records, QIODevice::WriteOnly);
    // The records are the two annotations streamed in the list's order, b0 before B.
    stream << *b->children(0) << *b;
    QCOMPARE(bytes.mid(8), records);
}

void TestLmAnnotModel::dropDecoded_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("names");  // the top level afterwards (dropped at row 1)
    QTest::addColumn<QString>("warning");

    // The names whenever the drop is refused.
    const QStringList none({"A", "B"});
    QTest::newRow("two records") << dragData(2, {record("X"), record("Y")}) << true
                                 << QStringList({"A", "X", "Y", "B"}) << "";
    // A count above the records stops where the data ends; a count below them leaves the extra
    // records unread.
    QTest::newRow("count above the records") << dragData(5, {record("X")}) << true
                                             << QStringList({"A", "X", "B"}) << "";
    QTest::newRow("count below the records") << dragData(1, {record("X"), record("Y")}) << true
                                             << QStringList({"A", "X", "B"}) << "";
    // A record that cannot be parsed is skipped and the rest are still added.
    QTest::newRow("unparsable record skipped")
        << dragData(3, {record("X"), QByteArray("\xff\xff\xff"), record("Y")}) << true
        << QStringList({"A", "X", "Y", "B"}) << "";
    QTest::newRow("empty and null records skipped")
        << dragData(4, {record("X"), QByteArray(), QByteArray(""), record("Y")}) << true
        << QStringList({"A", "X", "Y", "B"}) << "";
    // A message whose range type is not one the reader knows; only that record is skipped.
    LmAnnotationMsg badRange;
    badRange.set_name("bad");
    badRange.mutable_range()->set_type(99);
    QTest::newRow("unknown range type skipped")
        << dragData(2, {QByteArray::fromStdString(badRange.SerializeAsString()), record("Y")}) << true
        << QStringList({"A", "Y", "B"}) << "";
    // Bytes that start another record the data does not hold in full; the whole record before them
    // still drops.
    QByteArray truncated = dragData(2, {record("X")});
    truncated += QByteArray::fromHex("000003E8414243");
    QTest::newRow("truncated record") << truncated << true << QStringList({"A", "X", "B"}) << "";
    // Negative, huge and zero counts are refused; the huge one must not loop or allocate for
    // records that are not there.
    QTest::newRow("negative count") << dragData(-1, {record("X")}) << false << none << "";
    QTest::newRow("huge count, no records") << dragData(INT_MAX, {}) << false << none << "";
    QTest::newRow("count 0") << dragData(0, {}) << false << none << "";
    // A drop with no readable record is refused rather than reported as a success that added
    // nothing.
    QTest::newRow("only unreadable records") << dragData(1, {QByteArray("\x0a\xff")}) << false << none << "";
    // The warning prints the magic in decimal: 0x1234 is 4660.
    QTest::newRow("wrong magic") << dragData(1, {record("X")}, 0x1234) << false << none
                                 << "invalid annotation list magic: 4660";
    QTest::newRow("wrong version") << dragData(1, {record("X")}, 0xF7B4, 2) << false << none
                                   << "invalid annotation list version: 2";
    // With no bytes at all the magic reads as 0.
    QTest::newRow("empty data") << QByteArray() << false << none << "invalid annotation list magic: 0";
    // Stored data may file at most 1,000,000 page index entries.
    QList<QByteArray> wide;
    // Eleven records over pages 0 to 99999 file 100,000 entries each, 1,100,000 in all, so the
    // whole drop is refused; the first ten make exactly 1,000,000 and pass.
    for (int i = 0; i < 11; ++i)
        wide << record(QStringLiteral("W%1").arg(i), 0, 99999);
    QTest::newRow("too many page entries") << dragData(11, wide) << false << none
                                           << "annotation pages too many: 1100000";
    QTest::newRow("page entries at the bound") << dragData(10, wide.mid(0, 10)) << true
        << QStringList({"A", "W0", "W1", "W2", "W3", "W4", "W5", "W6", "W7", "W8", "W9", "B"}) << "";
}

void TestLmAnnotModel::dropDecoded()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, result);
    QFETCH(QStringList, names);
    QFETCH(QString, warning);

    Panel panel({"A", "B"});
    // The warning must appear; QTest fails the row when an expected message is not emitted.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QScopedPointer<QMimeData> data(mime(bytes));
    QElapsedTimer timer;
    timer.start();
    // A copy at row 1 of the top level, between A and B.
    QCOMPARE(panel.model->dropMimeData(data.data(), Qt::CopyAction, 1, 0, QModelIndex()), result);
    // Reading stops where the data ends, whatever the count says.
    QVERIFY(timer.elapsed() < 10000);
    QCOMPARE(panel.names(), names);
    // Outside a drag each addition is a command of its own.
    QCOMPARE(panel.stack->count(), names.size() - 2);
    if (result) {
        QCOMPARE(panel.stack->undoText(), QStringLiteral("Add Highlight"));
        // Undoing each addition in turn returns to A, B.
        while (panel.stack->canUndo())
            panel.stack->undo();
        QCOMPARE(panel.names(), QStringList({"A", "B"}));
    }
}

void TestLmAnnotModel::dropOntoItemAppends()
{
    Panel panel({"A", "B"});
    panel.top(0)->append(note("a0"));
    const QModelIndex a = panel.model->index(0, 0);
    QScopedPointer<QMimeData> data(mime(dragData(1, {record("X")})));
    // Dropped onto an item with row -1, the record is appended as its last child.
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::MoveAction, -1, -1, a));
    // A row past the end appends as well, whatever the action.
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::CopyAction, 99, 0, a));
    QCOMPARE(panel.names(a), QStringList({"a0", "X", "X"}));
    // A link action, null data and data without the format are each refused without a command.
    QVERIFY(!panel.model->dropMimeData(data.data(), Qt::LinkAction, -1, -1, a));
    QVERIFY(!panel.model->dropMimeData(nullptr, Qt::CopyAction, -1, -1, a));
    QMimeData text;
    text.setText(QStringLiteral("X"));
    QVERIFY(!panel.model->dropMimeData(&text, Qt::CopyAction, -1, -1, a));
    // Only the first two drops pushed commands.
    QCOMPARE(panel.stack->count(), 2);
}

void TestLmAnnotModel::moveAsOneCommand_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QStringList>("moved");
    // "to" is a row in the list before the move: A dropped at row 2 lands before C, giving B, A,
    // C, D; row 4 is past the last row.
    QTest::newRow("first before third") << 0 << 2 << QStringList({"B", "A", "C", "D"});
    QTest::newRow("last to the top") << 3 << 0 << QStringList({"D", "A", "B", "C"});
    QTest::newRow("second to the end") << 1 << 4 << QStringList({"A", "C", "D", "B"});
}

// Through the view's mouse handling: one "Move Annotation", the copy
// current, and undo giving back the exact order and the original objects.
void TestLmAnnotModel::moveAsOneCommand()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, moved);

    Panel panel({"A", "B", "C", "D"});
    // Shown so that mouse events reach the viewport.
    panel.show();
    // Pointers of the originals, to check that undo restores these very objects, not equal copies.
    const QList<LmAnnotation *> originals = panel.set->annotations();
    panel.dragTo(panel.model->index(from, 0), to, QModelIndex());
    QVERIFY(panel.view->dropped);
    QCOMPARE(panel.names(), moved);
    QCOMPARE(panel.stack->count(), 1);
    QCOMPARE(panel.stack->undoText(), QStringLiteral("Move Annotation"));
    // After the move the current annotation is the copy the drop made, not the moved original.
    LmAnnotation *copy = panel.view->currentAnnotation();
    QVERIFY(copy);
    QVERIFY(!originals.contains(copy));
    QCOMPARE(copy->name(), originals.at(from)->name());

    panel.stack->undo();
    // Undo puts back the original objects in their original order.
    QCOMPARE(panel.set->annotations(), originals);
    panel.stack->redo();
    QCOMPARE(panel.names(), moved);
    panel.stack->undo();
    QCOMPARE(panel.set->annotations(), originals);
}

// Several selected rows, and a subtree, move together.
void TestLmAnnotModel::moveSelection()
{
    Panel panel({"A", "B", "C", "D"});
    panel.top(2)->append(note("c0"));
    // ExtendedSelection lets two rows be selected at once.
    panel.view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    panel.show();
    const QList<LmAnnotation *> originals = panel.set->annotations();
    // B is selected first; dragTo then adds C, the pressed row.
    panel.view->selectionModel()->select(panel.model->index(1, 0), QItemSelectionModel::Select);
    // Both go to row 0 under D.
    panel.dragTo(panel.model->index(2, 0), 0, panel.model->index(3, 0));
    QCOMPARE(panel.names(), QStringList({"A", "D"}));
    const QModelIndex d = panel.model->index(1, 0);
    QCOMPARE(panel.names(d), QStringList({"B", "C"}));
    QCOMPARE(panel.names(panel.model->index(1, 0, d)), QStringList({"c0"}));
    QCOMPARE(panel.stack->count(), 1);
    // The first moved row, B, becomes current under D.
    QCOMPARE(panel.view->currentIndex(), panel.model->index(0, 0, d));
    panel.stack->undo();
    QCOMPARE(panel.set->annotations(), originals);
    // Undo puts C's child back under C at row 2.
    QCOMPARE(panel.names(panel.model->index(2, 0)), QStringList({"c0"}));
}

void TestLmAnnotModel::dropWhereItIsRefused_data()
{
    QTest::addColumn<int>("to");
    // Dropping B at its own row or just after it leaves the order unchanged, so inside a drag the
    // drop is refused and nothing is removed.
    QTest::newRow("own row") << 1;
    QTest::newRow("next row") << 2;
}

void TestLmAnnotModel::dropWhereItIsRefused()
{
    QFETCH(int, to);
    Panel panel({"A", "B", "C"});
    panel.show();
    panel.dragTo(panel.model->index(1, 0), to, QModelIndex());
    QVERIFY(!panel.view->dropped);
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), QStringList({"A", "B", "C"}));
    // The same drop outside a drag is a copy.
    QScopedPointer<QMimeData> data(panel.model->mimeData({panel.model->index(1, 0)}));
    // Outside a drag the same drop is a copy and succeeds with one command.
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::CopyAction, to, 0, QModelIndex()));
    QCOMPARE(panel.stack->count(), 1);
}

void TestLmAnnotModel::dropIntoDraggedRefused_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("row");
    // Every target lies inside the dragged A: A itself, a row among its children, its child a0 and
    // its grandchild a00.
    QTest::newRow("onto itself") << "A" << -1;
    QTest::newRow("among its children") << "A" << 1;
    QTest::newRow("onto its child") << "a0" << -1;
    QTest::newRow("onto its grandchild") << "a00" << 0;
}

// A direct caller's drop into the dragged subtree would otherwise delete
// the subtree with the copy inside.
void TestLmAnnotModel::dropIntoDraggedRefused()
{
    QFETCH(QString, target);
    QFETCH(int, row);
    Panel panel({"A", "B"});
    LmAnnotation *a0 = note("a0");
    panel.top(0)->append(a0);
    panel.top(0)->append(note("a1"));
    a0->append(note("a00"));
    QHash<QString, QModelIndex> indexes;
    const QModelIndex a = panel.model->index(0, 0);
    indexes.insert("A", a);
    indexes.insert("a0", panel.model->index(0, 0, a));
    indexes.insert("a00", panel.model->index(0, 0, indexes.value("a0")));

    // Opens the drag on A, as the view's startDrag would.
    QVERIFY(panel.model->beginDrag(a));
    QScopedPointer<QMimeData> data(panel.model->mimeData({a}));
    // Refused for every target inside A.
    QVERIFY(!panel.model->dropMimeData(data.data(), Qt::MoveAction, row, 0, indexes.value(target)));
    // With the drop refused, the removal the view still performs becomes an ordinary delete.
    QVERIFY(panel.model->removeRows(0, 1));
    // endDrag returns no copy; the stack holds only that delete.
    QVERIFY(!panel.model->endDrag());
    QCOMPARE(panel.stack->count(), 1);
    // Its undo brings A back with a0 and a1.
    panel.stack->undo();
    QCOMPARE(panel.names(), QStringList({"A", "B"}));
    QCOMPARE(panel.names(a), QStringList({"a0", "a1"}));
}

void TestLmAnnotModel::foreignChangeDuringDrag_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("afterDrop");
    QTest::addColumn<QStringList>("names");
    // Each change runs once before the drop and once between the drop and the removal.
    for (bool afterDrop : {false, true}) {
        const char *when = afterDrop ? "after the drop" : "before the drop";
        // Afterwards D is gone and A stays at the top, since the abandoned drag moved nothing.
        QTest::addRow("removal of another, %s", when) << "remove other" << afterDrop << QStringList({"A", "B", "C"});
        // The dragged A itself is removed.
        QTest::addRow("removal of the dragged, %s", when) << "remove dragged" << afterDrop
                                                          << QStringList({"B", "C", "D"});
        // The set is replaced by a single "S".
        QTest::addRow("set read anew, %s", when) << "set data" << afterDrop << QStringList({"S"});
        // The book is replaced by one holding "O".
        QTest::addRow("book replaced, %s", when) << "book" << afterDrop << QStringList({"O"});
    }
}

// A synchronisation in the drag's nested event loop: the drag is abandoned
// and its commands are deleted unpushed (with the copies they own).
void TestLmAnnotModel::foreignChangeDuringDrag()
{
    QFETCH(QString, change);
    QFETCH(bool, afterDrop);
    QFETCH(QStringList, names);

    Panel panel({"A", "B", "C", "D"});
    panel.show();
    auto sync = [&] {
        if (change == "remove other" || change == "remove dragged") {
            // Row 3 is D; row 0 is A, the dragged row.
            const int row = change == "remove other" ? 3 : 0;
            LmAnnotation *a = panel.top(row);
            // Removed from the set and freed by hand, as another owner of the set would.
            panel.set->removeAt(row);
            delete a;
        } else if (change == "set data") {
            LmAnnotationsMsg msg;
            QScopedPointer<LmAnnotation> s(note("S"));
            s->serialize(*msg.add_annotations());
            // Replaces the whole set from serialized data.
            QVERIFY(panel.book->setAnnotationData(QByteArray::fromStdString(msg.SerializeAsString())));
        } else {
            // The document model held the last reference on the old book.
            LmBookInfo *other = new LmBookInfo(QStringLiteral("other"));
            other->annotations()->append(note("O"));
            // The old book's last reference goes with this call, so nothing may read it
            // afterwards.
            panel.docModel->setBook(other);
        }
    };
    // Before the drop, or between the drop and the removal of the dragged rows.
    (afterDrop ? panel.view->afterDrop : panel.view->duringDrag) = sync;
    // A dragged to row 3, before D.
    panel.dragTo(panel.model->index(0, 0), 3, QModelIndex());
    // In every row the drag pushed no command.
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), names);
}

// An annotation inserted by someone else during the drag does not become
// the drop annotation.
void TestLmAnnotModel::foreignInsertionIsNoDrop()
{
    Panel panel({"A", "B", "C", "D"});
    panel.show();
    // F goes in at row 0 before the drop, moving every row down by one.
    panel.view->duringDrag = [&] { panel.set->insert(0, note("F")); };
    panel.dragTo(panel.model->index(0, 0), 3, QModelIndex());
    // The set is F, A, B, C, D at the drop; row 3 lands before C, and removing the selected A
    // leaves F, B, A, C, D.
    QCOMPARE(panel.names(), QStringList({"F", "B", "A", "C", "D"}));
    QCOMPARE(panel.stack->count(), 1);
    LmAnnotation *current = panel.view->currentAnnotation();
    QVERIFY(current);
    QCOMPARE(current->name(), QStringLiteral("A"));
    // The current annotation is the copy at row 2, not F, though F was inserted during the drag.
    QCOMPARE(current, panel.top(2));
    panel.stack->undo();
    // One undo reverses drop and removal together, leaving F in place.
    QCOMPARE(panel.names(), QStringList({"F", "A", "B", "C", "D"}));
}

void TestLmAnnotModel::pressAndMoveLeaveNoCommand_data()
{
    QTest::addColumn<int>("distance");
    QTest::addColumn<int>("drags");
    // One pixel stays below the start distance, so no drag begins.
    QTest::newRow("below the drag distance") << 1 << 0;
    QTest::newRow("beyond the drag distance") << QApplication::startDragDistance() + 5 << 1;
}

// Offscreen, a started drag ends at once with no drop: nothing is pushed
// and nothing is left behind.
void TestLmAnnotModel::pressAndMoveLeaveNoCommand()
{
    QFETCH(int, distance);
    QFETCH(int, drags);
    Panel panel({"A", "B", "C"});
    panel.show();
    // Presses on B.
    panel.pressAndMove(panel.model->index(1, 0), distance);
    QCOMPARE(panel.view->drags, drags);
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), QStringList({"A", "B", "C"}));
    // A later drag starts afresh.
    QVERIFY(panel.model->beginDrag(panel.model->index(0, 0)));
    QVERIFY(!panel.model->beginDrag(panel.model->index(0, 0)));
    QVERIFY(!panel.model->endDrag());
}

void TestLmAnnotModel::deleteAnnotation_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("current");   // afterwards; empty: none
    // Afterwards the next sibling becomes current, else the previous one; none when the only child
    // goes, and deleting top-level Q makes R current.
    QTest::newRow("first child") << "P" << 0 << "c1";
    QTest::newRow("middle child") << "P" << 1 << "c2";
    QTest::newRow("last child") << "P" << 2 << "c1";
    QTest::newRow("only child") << "Q" << 0 << "";
    QTest::newRow("top level") << "" << 1 << "R";
}

void TestLmAnnotModel::deleteAnnotation()
{
    QFETCH(QString, parent);
    QFETCH(int, row);
    QFETCH(QString, current);
    Panel panel({"P", "Q", "R"});
    // P gets c0, c1 and c2; Q gets q0.
    for (const char *n : {"c0", "c1", "c2"})
        panel.top(0)->append(note(n));
    panel.top(1)->append(note("q0"));
    // Expanded so that child rows can be current.
    panel.view->expandAll();
    const QModelIndex parentIndex = parent.isEmpty() ? QModelIndex()
                                                     : panel.model->index(parent == "P" ? 0 : 1, 0);
    const QStringList before = panel.names(parentIndex);
    panel.view->setCurrentIndex(panel.model->index(row, 0, parentIndex));
    panel.view->deleteAnnotation();
    QCOMPARE(panel.stack->count(), 1);
    QCOMPARE(panel.stack->undoText(), QStringLiteral("Delete Highlight"));
    QCOMPARE(panel.names(parentIndex).size(), before.size() - 1);
    // With no current index, data() gives an empty string, matching the "only child" row.
    QCOMPARE(panel.view->currentIndex().data().toString(), current);
    if (!current.isEmpty())
        QCOMPARE(panel.view->currentIndex().parent(), parentIndex);
    panel.stack->undo();
    QCOMPARE(panel.names(parentIndex), before);
    // With no current row, deleteAnnotation pushes nothing and the count stays 1.
    panel.view->setCurrentIndex(QModelIndex());
    panel.view->deleteAnnotation();
    QCOMPARE(panel.stack->count(), 1);
}

void TestLmAnnotModel::undoAfterBookChanged_data()
{
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("change");    // of the document model's book before the undo
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("restored"); // A's note and its children after the undo

    // The document model held the only reference on A.
    QTest::newRow("rename, A released") << "rename" << "released" << "Rename Highlight" << QStringList();
    QTest::newRow("add child, A released") << "add" << "released" << "Add Highlight" << QStringList();
    // A stays in the library.
    QTest::newRow("rename, A kept") << "rename" << "kept" << "Rename Highlight" << QStringList({"a"});
    QTest::newRow("add child, A kept") << "add" << "kept" << "Add Highlight" << QStringList({"a"});
    QTest::newRow("delete, A kept") << "delete" << "kept" << "Delete Highlight" << QStringList({"a"});
    QTest::newRow("delete, A released") << "delete" << "released" << "Delete Highlight" << QStringList();
    // Controls: the same book throughout, and A shown again.
    QTest::newRow("rename, same book") << "rename" << "none" << "Rename Highlight" << QStringList({"a"});
    QTest::newRow("delete, same book") << "delete" << "none" << "Delete Highlight" << QStringList({"a"});
    // "back" shows A again, so the undo's restored note is visible through the model.
    QTest::newRow("delete, A again") << "delete" << "back" << "Delete Highlight" << QStringList({"a"});
}

// The commands on the stack were made for book A's notes: once the
// document model shows book B, undo and redo edit A's set (or a set no
// book holds any more), never B's.
void TestLmAnnotModel::undoAfterBookChanged()
{
    QFETCH(QString, edit);
    QFETCH(QString, change);
    QFETCH(QString, text);
    QFETCH(QStringList, restored);

    Panel panel({"a"});
    LmBookInfo *a = panel.book;
    // An extra reference keeps book A alive after the document model lets go of it.
    const bool keepA = change != "released";
    if (keepA)
        a->ref.ref();
    LmAnnotation *noteA = panel.top(0);
    const QModelIndex index = panel.model->index(0, 0);
    panel.view->setCurrentIndex(index);
    // Exactly one of three edits on A's note, each pushing one command.
    if (edit == "rename")
        QVERIFY(panel.model->setData(index, QStringLiteral("renamed"), Qt::EditRole));
    else if (edit == "add")
        panel.stack->push(new LmAddAnnotationCommand(panel.docModel, noteA, 0, note("child")));
    else
        panel.view->deleteAnnotation();
    QCOMPARE(panel.stack->count(), 1);
    QCOMPARE(panel.stack->undoText(), text);

    LmBookInfo *b = new LmBookInfo(QStringLiteral("B"));
    // The test's own reference on B, released at the end.
    b->ref.ref();
    b->annotations()->append(note("b"));
    // Clears B's modified state, so any later modified signal would come from an undo or redo
    // reaching B.
    b->confirmModified();
    QSignalSpy bModified(b, &LmBookInfo::modified);
    QSignalSpy bInserted(b->annotations(), &LmAnnotations::annotationsInserted);
    QSignalSpy bRemoved(b->annotations(), &LmAnnotations::annotationsRemoved);
    QSignalSpy bChanged(b->annotations(), &LmAnnotations::annotationsChanged);
    if (change != "none") {
        panel.docModel->setBook(b);
        QCOMPARE(panel.names(), QStringList({"b"}));
    }
    // Only the delete row goes back to A, whose set is empty after the delete.
    if (change == "back") {
        panel.docModel->setBook(a);
        QCOMPARE(panel.names(), QStringList());
    }

    // Top-level names, plus "parent/child" for each direct child.
    auto namesOf = [](LmBookInfo *book) {
        QStringList names;
        for (const LmAnnotation *x : book->annotations()->annotations()) {
            names << x->name();
            for (const LmAnnotation *child : x->children())
                names << x->name() + "/" + child->name();
        }
        return names;
    };
    panel.stack->undo();
    QCOMPARE(panel.stack->redoText(), text);
    QCOMPARE(namesOf(b), QStringList({"b"}));
    // B saw no insertion, removal, change or modification.
    QCOMPARE(bInserted.count() + bRemoved.count() + bChanged.count() + bModified.count(), 0);
    if (keepA) {
        QCOMPARE(namesOf(a), restored);
        // Undo restores the very note object, not a copy.
        QCOMPARE(a->annotations()->annotations().at(0), noteA);
    }
    // The panel shows B, or A's restored note when the model went back to A; with no change there
    // is nothing extra to check.
    if (change != "none")
        QCOMPARE(panel.names(), change == "back" ? restored : QStringList({"b"}));

    // Redo edits the same set again; the stack frees what it owns.
    panel.stack->redo();
    QCOMPARE(bInserted.count() + bRemoved.count() + bChanged.count() + bModified.count(), 0);
    if (keepA) {
        const QList<LmAnnotation *> left = a->annotations()->annotations();
        // After redo a delete leaves A's set empty; otherwise one note remains, renamed or with
        // its added child.
        QCOMPARE(left.size(), edit == "delete" ? 0 : 1);
        if (edit == "rename")
            QCOMPARE(left.at(0)->name(), QStringLiteral("renamed"));
        if (edit == "add")
            QCOMPARE(left.at(0)->children().size(), 1);
    }
    // Undo, then clear: the stack frees its commands and what they own, and A keeps its one note.
    panel.stack->undo();
    panel.stack->clear();
    if (keepA)
        QCOMPARE(a->annotations()->annotations().size(), 1);
    // Releases the references this test took.
    b->release();
    if (keepA)
        a->release();
}

// Without an undo stack nothing edits: no null push, no leaked command.
void TestLmAnnotModel::withoutUndoStack()
{
    Panel panel({"A", "B"});
    // A second model on the panel's document model, given no undo stack.
    LmAnnotModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocModel(panel.docModel);
    QCOMPARE(model.rowCount(), 2);
    const QModelIndex a = model.index(0, 0);
    // With no stack even a write of the same name is refused.
    QVERIFY(!model.setData(a, QStringLiteral("New")));
    QVERIFY(!model.setData(a, QStringLiteral("A")));
    QVERIFY(!model.removeRows(0, 1));
    QScopedPointer<QMimeData> data(model.mimeData({a}));
    // A copy drop is refused too.
    QVERIFY(!model.dropMimeData(data.data(), Qt::CopyAction, 0, 0, QModelIndex()));
    // A drag still opens, but its move drop is refused and endDrag gives no copy.
    QVERIFY(model.beginDrag(a));
    QVERIFY(!model.dropMimeData(data.data(), Qt::MoveAction, 2, 0, QModelIndex()));
    QVERIFY(!model.endDrag());

    // The stack goes between the drop and the end of the drag.
    model.setUndoStack(panel.stack);
    QVERIFY(model.beginDrag(a));
    // With the stack set, the drop and removal succeed; taking the stack away before endDrag
    // leaves nothing pushed and the set as it was.
    QVERIFY(model.dropMimeData(data.data(), Qt::MoveAction, 2, 0, QModelIndex()));
    QVERIFY(model.removeRows(0, 1));
    model.setUndoStack(nullptr);
    QVERIFY(!model.endDrag());
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), QStringList({"A", "B"}));

    // The view without a stack does not delete either.
    panel.view->setUndoStack(nullptr);
    panel.view->setCurrentIndex(panel.model->index(0, 0));
    panel.view->deleteAnnotation();
    QCOMPARE(panel.names(), QStringList({"A", "B"}));
}

// The model watches the stack itself, and so does the view.
void TestLmAnnotModel::undoStackDestroyed()
{
    Panel panel({"A"});
    LmAnnotModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setDocModel(panel.docModel);
    QUndoStack *stack = new QUndoStack;
    // Deleting the stack clears the model's pointer to it, and later edits are refused.
    model.setUndoStack(stack);
    delete stack;
    QVERIFY(!model.undoStack());
    QVERIFY(!model.setData(model.index(0, 0), QStringLiteral("New")));
    QVERIFY(!model.removeRows(0, 1));

    // The same through the panel; the pointer is nulled so that ~Panel does not delete the stack
    // again.
    delete panel.stack;
    panel.stack = nullptr;
    QVERIFY(!panel.view->undoStack());
    QVERIFY(!panel.model->undoStack());
    panel.view->setCurrentIndex(panel.model->index(0, 0));
    panel.view->deleteAnnotation();
    QCOMPARE(panel.names(), QStringList({"A"}));
}

// A document model without a book shows nothing; the panel follows the
// book when it comes and goes.
void TestLmAnnotModel::withoutBook()
{
    Panel panel({"A", "B"});
    // The test's own reference, released at the end.
    LmDocModel *bare = new LmDocModel;
    bare->ref.ref();
    panel.view->setDocModel(bare);
    // With no book the model shows no rows and refuses removals and drops.
    QCOMPARE(panel.model->rowCount(), 0);
    QVERIFY(!panel.model->removeRows(0, 1));
    QScopedPointer<QMimeData> data(mime(dragData(1, {record("X")})));
    QVERIFY(!panel.model->dropMimeData(data.data(), Qt::CopyAction, 0, 0, QModelIndex()));
    // Paints the view with no book to show.
    panel.view->grab();

    LmBookInfo *book = new LmBookInfo(QStringLiteral("late"));
    book->annotations()->append(note("L"));
    // The model follows a book set later on the same document model.
    bare->setBook(book);
    QCOMPARE(panel.names(), QStringList({"L"}));
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::CopyAction, 0, 0, QModelIndex()));
    QCOMPARE(panel.names(), QStringList({"X", "L"}));
    // Cleared before the book goes, so no command outlives it.
    panel.stack->clear();
    bare->setBook(nullptr);
    QCOMPARE(panel.model->rowCount(), 0);
    panel.view->grab();
    // The view lets go of bare before bare is released.
    panel.view->setDocModel(nullptr);
    bare->release();
}

// ~LmDocModel frees the book, and with it the set, before the panel hears
// of the document model's end.
void TestLmAnnotModel::lastBookReference()
{
    Panel panel({"P", "Q"});
    panel.top(0)->append(note("p0"));
    panel.show();
    panel.view->expandAll();
    const QModelIndex p0 = panel.model->index(0, 0, panel.model->index(0, 0));
    panel.view->setCurrentIndex(p0);
    // The child p0 is both current and selected when its book goes.
    panel.view->selectionModel()->select(p0, QItemSelectionModel::ClearAndSelect);
    panel.view->grab();
    panel.stack->clear();
    // This release frees book and set before the view hears of it, so the panel must not read the
    // freed set then.
    panel.docModel->release();
    panel.docModel = nullptr;
    // Nothing shown, no document model and no current annotation remain.
    QCOMPARE(panel.model->rowCount(), 0);
    QVERIFY(!panel.view->docModel());
    QVERIFY(!panel.view->currentAnnotation());
    panel.view->grab();
    // Posted events are delivered here and must not touch the freed objects.
    QCoreApplication::processEvents();
}

void TestLmAnnotModel::gotoOncePerClick()
{
    Panel panel({"A", "B"});
    panel.show();
    // Spies on the overload that carries the annotation.
    QSignalSpy gotos(panel.view, qOverload<LmAnnotation *>(&LmAnnotView::gotoAnnotation));
    QTest::mouseClick(panel.view->viewport(), Qt::LeftButton, {},
                      panel.view->visualRect(panel.model->index(1, 0)).center());
    QCOMPARE(gotos.count(), 1);
    QCOMPARE(gotos.takeFirst().at(0).value<LmAnnotation *>(), panel.top(1));
    // Return emits once more, for the same annotation.
    QTest::keyClick(panel.view, Qt::Key_Return);
    QCOMPARE(gotos.count(), 1);
    QCOMPARE(gotos.takeFirst().at(0).value<LmAnnotation *>(), panel.top(1));
    // The no-argument call emits for the current annotation.
    panel.view->gotoAnnotation();
    QCOMPARE(gotos.takeFirst().at(0).value<LmAnnotation *>(), panel.top(1));

    // Renaming opens an editor on the current row.
    panel.view->renameAnnotation();
    QCOMPARE(panel.view->state(), DragView::EditingState);
}

// The view deletes the document model's model and the stack it replaces
// only when it is their Qt parent.
void TestLmAnnotModel::ownedObjectsReplaced()
{
    Panel panel({"A"});
    // Parented to the panel's item model; its book has no notes.
    QPointer<LmDocModel> owned = new LmDocModel(panel.model);
    owned->setBook(new LmBookInfo(QStringLiteral("owned")));
    // The model shows the owned document model's empty set.
    panel.view->setDocModel(owned);
    QCOMPARE(panel.model->rowCount(), 0);
    // Replacing it deletes it, as the null QPointer shows.
    panel.view->setDocModel(panel.docModel);
    QVERIFY(!owned);
    QCOMPARE(panel.names(), QStringList({"A"}));

    // Same for a stack parented to the view: replacing it deletes it.
    QPointer<QUndoStack> stack = new QUndoStack(panel.view);
    panel.view->setUndoStack(stack);
    QCOMPARE(panel.model->undoStack(), stack.data());
    panel.view->setUndoStack(panel.stack);
    QVERIFY(!stack);

    // A view deleted with its own stack.
    LmAnnotView *view = new LmAnnotView;
    // A view with a child stack: deleting the view frees the stack, and the rename it made stays
    // in the set.
    view->setDocModel(panel.docModel);
    view->setUndoStack(new QUndoStack(view));
    QVERIFY(view->model()->setData(view->model()->index(0, 0), QStringLiteral("B")));
    delete view;
    QCOMPARE(panel.names(), QStringList({"B"}));
}

namespace {

// A chain of levels annotations, the first its top; returns the deepest.
LmAnnotation *chain(LmAnnotation *top, int levels)
{
    // levels counts top itself: levels 1 returns top unchanged, levels 3 adds "level 2" under top
    // and "level 3" under that.
    LmAnnotation *deepest = top;
    for (int level = 2; level <= levels; ++level) {
        LmAnnotation *child = note(QStringLiteral("level %1").arg(level));
        deepest->append(child);
        deepest = child;
    }
    return deepest;
}

} // namespace

// A drop whose copy would nest deeper than the set allows is refused, so
// that a move does not remove the dragged annotation and add nothing.
void TestLmAnnotModel::dropTooDeepRefused()
{
    Panel panel({"M", "D"});
    panel.top(0)->append(note("m0"));
    // D leaves the set while its chain is built and is appended again at row 1.
    LmAnnotation *d = panel.top(1);
    panel.set->removeAt(1);
    // D plus MaxDepth - 2 descendants, MaxDepth - 1 levels in all, with deepest at the bottom.
    LmAnnotation *deepest = chain(d, LmAnnotation::MaxDepth - 1);
    panel.set->append(d);

    const QModelIndex m = panel.model->index(0, 0);
    // The index of the deepest note, found by pointer.
    const QModelIndex target = panel.model->index(deepest, 0);
    QVERIFY(target.isValid());
    QVERIFY(panel.model->beginDrag(m));
    QScopedPointer<QMimeData> data(panel.model->mimeData({m}));
    // M and its child m0 would add two levels under deepest, one more than the set allows; the
    // warning names the depth reached.
    QTest::ignoreMessage(QtWarningMsg, "annotation tree too deep: 1001");
    // Refused, so the drag ends with no copy, no removal and no command.
    QVERIFY(!panel.model->dropMimeData(data.data(), Qt::MoveAction, -1, 0, target));
    QVERIFY(!panel.model->endDrag());
    QCOMPARE(panel.stack->count(), 0);
    QCOMPARE(panel.names(), QStringList({"M", "D"}));

    // One level fits.
    const QModelIndex m0 = panel.model->index(0, 0, m);
    // m0 alone adds one level and fits exactly.
    QVERIFY(panel.model->beginDrag(m0));
    data.reset(panel.model->mimeData({m0}));
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::MoveAction, -1, 0, target));
    QVERIFY(panel.model->removeRows(0, 1, m));
    LmAnnotation *copy = panel.model->endDrag();
    QVERIFY(copy);
    // The copy lands under deepest.
    QCOMPARE(copy->parent(), deepest);
    QCOMPARE(panel.model->rowCount(m), 0);
    // Undo puts m0 back under M and leaves deepest childless.
    panel.stack->undo();
    QCOMPARE(panel.model->rowCount(m), 1);
    QCOMPARE(deepest->children().size(), 0);
}

// Drag data nests as deep as the tree: a subtree deeper than the parser's
// default nesting still moves.
void TestLmAnnotModel::deepSubtreeMoves()
{
    Panel panel({"A", "B"});
    // "deep" under A, then 149 descendants under it: 150 levels counting deep.
    panel.top(0)->append(note("deep"));
    chain(panel.top(0)->children(0), 150);
    const QModelIndex deep = panel.model->index(0, 0, panel.model->index(0, 0));
    QVERIFY(panel.model->beginDrag(deep));
    QScopedPointer<QMimeData> data(panel.model->mimeData({deep}));
    // The copy goes to row 2 of the top level, after B.
    QVERIFY(panel.model->dropMimeData(data.data(), Qt::MoveAction, 2, 0, QModelIndex()));
    // Removes the original deep from under A.
    QVERIFY(panel.model->removeRows(0, 1, panel.model->index(0, 0)));
    LmAnnotation *copy = panel.model->endDrag();
    QVERIFY(copy);
    QCOMPARE(panel.names(), QStringList({"A", "B", "deep"}));
    int levels = 0;
    // Counts levels down the first-child line of the copy; all 150 must arrive.
    for (const LmAnnotation *a = copy; a; a = a->children().value(0))
        ++levels;
    QCOMPARE(levels, 150);
    // Undo brings deep back under A and drops the copy.
    panel.stack->undo();
    QCOMPARE(panel.names(), QStringList({"A", "B"}));
    QCOMPARE(panel.names(panel.model->index(0, 0)), QStringList({"deep"}));
}

QTEST_MAIN(TestLmAnnotModel)
#include "tst_lmannotmodel.moc"
