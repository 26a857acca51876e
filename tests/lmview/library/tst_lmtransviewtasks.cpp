// The transfer list over real upload tasks brought to running, paused,
// stopped and finished against the test file-record service and transfer
// host.

#include "lmtesttransfer.h"
#include "lmftmessage.pb.h"

#include <QAbstractItemModelTester>
#include <QApplication>

#include <lmview/library/lmtransview.h>

class TestTransViewTasks : public QObject
{
    Q_OBJECT
private slots:
    void stateKeysOfRealTasks();
};

namespace {

// The key is encoded in the red channel (key × 60, up to 180 for key 3), so shownKey can read it
// back from any pixel.
QIcon keyIcon(int key)
{
    QPixmap pm(12, 12);
    pm.fill(QColor(key * 60, 0, 0));
    return QIcon(pm);
}

int shownKey(const QModelIndex& index)
{
    const QIcon icon = index.data(LmTransModel::StateIconRole).value<QIcon>();
    // Returns -1 when the model gives no icon, and otherwise the key recovered from the red
    // channel.
    return icon.isNull() ? -1 : icon.pixmap(12, 12).toImage().pixelColor(1, 1).red() / 60;
}

} // namespace

void TestTransViewTasks::stateKeysOfRealTasks()
{
    // Set before the transfer is opened and before any task is created.
    LmTransTaskPrivate::setSliceMsecs(20);
    LmTestTransfer t;
    LmTestFault slow = LmTestFault::drip(LM_FT_WRITE_REQUEST, 1);
    // With times at -1 the fault stays on the host until clearFaults, so the running task is only
    // expected to finish after that call.
    slow.times = -1;
    t.host.addFault(slow);
    t.open();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmTransTasks tasks;
    for (int i = 0; i < 3; ++i) {
        const QString name = QStringLiteral("file%1.pdf").arg(i);
        const QByteArray data = t.bytes(200000, name, quint32(i));
        // Each task is an upload (download false) of 200000 distinct bytes, starting with
        // transSize 0 and identified by the hash of its data.
        tasks.append(new LmTransTask(LmTestFTHost::hashidOf(data), name, t.dir.filePath(name), data.size(), 0,
                                     false, now, now, 0));
    }
    LmTransView view;
    view.setStateIcons({{0, keyIcon(0)}, {1, keyIcon(1)}, {2, keyIcon(2)}, {3, keyIcon(3)}});
    view.setTasks(&tasks);
    QAbstractItemModelTester tester(view.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy changed(view.model(), &QAbstractItemModel::dataChanged);
    LmTransTask* running = tasks.at(0);
    LmTransTask* paused = tasks.at(1);
    LmTransTask* stopped = tasks.at(2);
    QCOMPARE(shownKey(view.index(running, 0)), 1); // idle

    for (LmTransTask* task : {running, paused, stopped})
        task->start();
    // Waits until all three uploads have sent some data, so every one of them has actually been
    // running.
    QTRY_VERIFY_WITH_TIMEOUT(running->transSize() > 0 && paused->transSize() > 0 && stopped->transSize() > 0,
                             10000);
    QTRY_COMPARE(shownKey(view.index(running, 0)), 0);
    QVERIFY(!changed.isEmpty());
    // Every change the model has announced so far covers a single row, with equal top-left and
    // bottom-right indexes.
    for (const QList<QVariant>& args : changed)
        QCOMPARE(args.at(0).toModelIndex(), args.at(1).toModelIndex());
    paused->pause();
    stopped->stop();
    QVERIFY(LmTestTransfer::settle(paused));
    QVERIFY(LmTestTransfer::settle(stopped));
    QCOMPARE(paused->state(), int(LmTransTask::Paused));
    QCOMPARE(stopped->state(), int(LmTransTask::Stopped));
    // Paused and stopped both show key 1, the same key as an idle task.
    QTRY_COMPARE(shownKey(view.index(paused, 0)), 1);
    QTRY_COMPARE(shownKey(view.index(stopped, 0)), 1);
    QCOMPARE(shownKey(view.index(running, 0)), 0);
    QVERIFY(view.index(running, 0).data(LmTransModel::TransSizeRole).toLongLong() > 0);

    t.host.clearFaults();
    QVERIFY(LmTestTransfer::settle(running));
    QCOMPARE(running->state(), int(LmTransTask::Finished));
    QTRY_COMPARE(shownKey(view.index(running, 0)), 2);
    // Clearing the list must remove all of the model's rows.
    tasks.clear();
    QCOMPARE(view.model()->rowCount(), 0);
}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    TestTransViewTasks tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmtransviewtasks.moc"
