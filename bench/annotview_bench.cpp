// The annotation panel with many top-level annotations, offscreen, beside
// a QStandardItemModel in a QTreeView doing the same with the same names:
//   - setDocModel and the first paint (reference: setModel and first paint);
//   - moving a block of siblings as one drag command, then undo and redo
//     (reference: takeRow and insertRow, then the reverse, then again).
// Each figure is the median of the runs, in milliseconds.

#include <QtCore/QCommandLineParser>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMimeData>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QUndoStack>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>
#include <lmview/panels/lmannotmodel.h>
#include <lmview/panels/lmannotview.h>

namespace {

// Pads the number with zeros to five digits, so 42 gives "Note 00042"; the panel, the reference
// model and the checks after the move all build names through here, so they compare equal.
QString noteName(int i)
{
    return QStringLiteral("Note %1").arg(i, 5, 10, QLatin1Char('0'));
}

// Nanoseconds since the last start or restart, as fractional milliseconds: 1,500,000 ns gives 1.5.
double ms(QElapsedTimer &timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// Sorts a copy and takes the element at size/2. For five runs that is index 2, the true middle;
// for four runs it is index 2, the upper of the two middle values; an empty vector gives 0.
double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Both widgets get the same size and are shown before their timers start. processEvents lets the
// show and its first layout run outside the timed section.
void showAndWait(QWidget *w)
{
    w->resize(300, 600);
    w->show();
    QApplication::processEvents();
}

// Owns one doc model whose book holds count highlight annotations. The first LmDocPoint argument
// cycles through 0..299, so annotation 301 gets the same range as annotation 1 but a different
// name.
struct Book
{
    LmDocModel *docModel = new LmDocModel;
    explicit Book(int count)
    {
        // This reference is the one the destructor's release() gives back.
        docModel->ref.ref();
        LmBookInfo *book = new LmBookInfo(QStringLiteral("bench"));
        QList<LmAnnotation *> list;
        for (int i = 0; i < count; ++i)
            list.append(new LmAnnotation(LmAnnotation::Highlight, LmDocRange(LmDocPoint(i % 300, 0), LmDocPoint(i % 300, 9)),
                                         noteName(i), QDateTime()));
        book->annotations()->append(list);
        docModel->setBook(book);
    }
    ~Book() { docModel->release(); }
};

// A flat model of count rows named as in Book, with no children; the caller owns it.
QStandardItemModel *referenceModel(int count)
{
    QStandardItemModel *model = new QStandardItemModel;
    for (int i = 0; i < count; ++i)
        model->appendRow(new QStandardItem(noteName(i)));
    return model;
}

} // namespace

int main(int argc, char **argv)
{
    // Set before QApplication is built, because the platform plugin is chosen then; the benchmark
    // needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({"count", "Top-level annotations.", "N", "10000"});
    parser.addOption({"moved", "Siblings moved in one drag.", "M", "1000"});
    parser.addOption({"runs", "Runs of each measurement.", "R", "5"});
    parser.process(app);
    const int count = parser.value("count").toInt();
    // Clamps to [1, count]: --moved 0 becomes 1, and --moved 20000 with 10000 annotations becomes
    // 10000.
    const int moved = qBound(1, parser.value("moved").toInt(), count);
    const int runs = qMax(1, parser.value("runs").toInt());
    // The block is dropped here, counted before the move.
    const int target = count / 2;

    // One vector per figure; each run appends one value to each of them.
    QVector<double> open, openRef, move, undo, redo, moveRef, undoRef, redoRef;
    for (int run = 0; run < runs; ++run) {
        {
            // Book, stack and view are new in every run, so the stack starts empty and the count
            // check after the move sees only that move's commands.
            Book book(count);
            QUndoStack stack;
            LmAnnotView view;
            view.setUndoStack(&stack);
            showAndWait(&view);
            QElapsedTimer timer;
            timer.start();
            view.setDocModel(book.docModel);
            // repaint() paints synchronously, so the first paint falls inside the timed section.
            view.viewport()->repaint();
            open.append(ms(timer));

            LmAnnotModel *model = qobject_cast<LmAnnotModel *>(view.model());
            QModelIndexList indexes;
            for (int row = 0; row < moved; ++row)
                indexes.append(model->index(row, 0));
            timer.restart();
            // beginDrag and endDrag enclose the mime export, the drop and the removal of the
            // source rows. The check below requires exactly one command on the stack after this.
            model->beginDrag(indexes.first());
            QMimeData *data = model->mimeData(indexes);
            const bool ok = model->dropMimeData(data, Qt::MoveAction, target, 0, QModelIndex());
            delete data;
            model->removeRows(0, moved);
            model->endDrag();
            move.append(ms(timer));
            // target is counted before the move, so the first moved row ends at target - moved.
            // With count 10000 and moved 1000, target is 5000 and row 4000 must read "Note 00000".
            if (!ok || stack.count() != 1 || model->index(target - moved, 0).data().toString() != noteName(0)) {
                fprintf(stderr, "move failed\n");
                return 1;
            }
            timer.restart();
            stack.undo();
            undo.append(ms(timer));
            // After undo, the first name must be back at row 0.
            if (model->index(0, 0).data().toString() != noteName(0)) {
                fprintf(stderr, "undo failed\n");
                return 1;
            }
            timer.restart();
            stack.redo();
            redo.append(ms(timer));
            // Detaches the panel from the doc model while both still exist.
            view.setDocModel(nullptr);
        }
        {
            QStandardItemModel *model = referenceModel(count);
            QTreeView view;
            view.setHeaderHidden(true);
            showAndWait(&view);
            QElapsedTimer timer;
            timer.start();
            view.setModel(model);
            view.viewport()->repaint();
            openRef.append(ms(timer));

            // takeRow(from) removes the row at from and moves the rest up, so the same index
            // yields each block row in turn. Inserting at to, to+1, … keeps their order. shift(0,
            // target - moved) matches the drag's result, and shift(target - moved, 0) reverses it.
            auto shift = [&](int from, int to) {
                QList<QList<QStandardItem *>> rows;
                for (int i = 0; i < moved; ++i)
                    rows.append(model->takeRow(from));
                for (int i = 0; i < moved; ++i)
                    model->insertRow(to + i, rows.at(i));
            };
            timer.restart();
            shift(0, target - moved);
            moveRef.append(ms(timer));
            timer.restart();
            shift(target - moved, 0);
            undoRef.append(ms(timer));
            timer.restart();
            shift(0, target - moved);
            redoRef.append(ms(timer));
            // The view does not own the model, so it is detached first and then deleted here.
            view.setModel(nullptr);
            delete model;
        }
    }

    printf("annotation panel, %d top-level annotations, offscreen, median of %d runs (ms)\n", count, runs);
    printf("%-44s %10s %12s\n", "", "LmAnnotView", "QTreeView+QSIM");
    printf("%-44s %10.2f %12.2f\n", "setDocModel / setModel and first paint", median(open), median(openRef));
    const QString label = QStringLiteral("move %1 siblings as one drag command").arg(moved);
    printf("%-44s %10.2f %12.2f\n", qPrintable(label), median(move), median(moveRef));
    printf("%-44s %10.2f %12.2f\n", "undo the move", median(undo), median(undoRef));
    printf("%-44s %10.2f %12.2f\n", "redo the move", median(redo), median(redoRef));
    return 0;
}
