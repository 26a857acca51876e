/*
 * Tests LmAnimation, a sequence of icons with a duration for each frame. start() emits
 * frameChanged(0) at once, then moves to the next frame after each frame's duration and loops back
 * to 0; after stop() there is no current frame. Timing is checked with a QElapsedTimer against
 * lower bounds with generous upper slack, and signal order through a QSignalSpy flattened to frame
 * numbers by frames(). The tests also cover jumps while stopped and while running, starting with
 * no frames, and negative durations, which must act as zero and raise no Qt timer warning.
 */
#include <lmview/widgets/lmanimation.h>

#include <QElapsedTimer>
#include <QPixmap>
#include <QSignalSpy>
#include <QtTest>

namespace {

// An 8 x 8 icon of one colour; icons are told apart by cache key.
QIcon solidIcon(Qt::GlobalColor color)
{
    QPixmap pixmap(8, 8);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// Turns each recorded emission into its first argument, the frame index.
QList<int> frames(const QSignalSpy& spy)
{
    QList<int> list;
    for (const QList<QVariant>& args : spy)
        list << args.at(0).toInt();
    return list;
}

} // namespace

class TestLmAnimation : public QObject
{
    Q_OBJECT
private slots:
    void framesLoopWithTheirDurations();
    void jumpToFrame();
    void startWithoutFrames();
    void currentFrame();
    void negativeDurations_data();
    void negativeDurations();
};

// Frames of 100, 200 and 300 ms: 0 at once, then 1, 2 and 0 again, each
// after at least its predecessor's time.
void TestLmAnimation::framesLoopWithTheirDurations()
{
    LmAnimation animation;
    animation.addFrame(solidIcon(Qt::red), 100);
    animation.addFrame(solidIcon(Qt::green), 200);
    animation.addFrame(solidIcon(Qt::blue), 300);
    QCOMPARE(animation.frameCount(), 3);

    QElapsedTimer clock;
    QList<qint64> times;
    QList<int> seen;
    // Records each frame together with its arrival time, on the clock started just before start().
    connect(&animation, &LmAnimation::frameChanged, [&](int frame) {
        seen << frame;
        times << clock.elapsed();
    });
    clock.start();
    animation.start();
    // start() emits frame 0 synchronously, before the event loop runs.
    QCOMPARE(seen, QList<int>{0});
    QVERIFY(QTest::qWaitFor([&] { return seen.size() >= 4; }, 5000));
    animation.stop();
    QCOMPARE(seen.mid(0, 4), (QList<int>{0, 1, 2, 0}));
    const qint64 minimum[3] = {100, 200, 300};
    for (int i = 0; i < 3; ++i) {
        const qint64 gap = times.at(i + 1) - times.at(i);
        // Each gap is at least the duration of the frame being left: 0→1 after at least 100 ms,
        // 1→2 after 200 ms, 2→0 after 300 ms, with less than a second of lateness allowed.
        QVERIFY2(gap >= minimum[i] && gap < minimum[i] + 1000, qPrintable(QString::number(gap)));
    }
    // Stopped: no current frame and no further changes.
    QCOMPARE(animation.currentFrame().isNull(), true);
    const int count = seen.size();
    QTest::qWait(150);
    QCOMPARE(seen.size(), count);
}

void TestLmAnimation::jumpToFrame()
{
    LmAnimation animation;
    animation.addFrames({solidIcon(Qt::red), solidIcon(Qt::green), solidIcon(Qt::blue)}, 200);
    QSignalSpy spy(&animation, &LmAnimation::frameChanged);
    // Both out-of-range indices fail without emitting.
    QVERIFY(!animation.jumpToFrame(-1));
    QVERIFY(!animation.jumpToFrame(animation.frameCount()));
    QVERIFY(spy.isEmpty());

    // Stopped: the frame changes, nothing runs.
    QVERIFY(animation.jumpToFrame(2));
    QCOMPARE(frames(spy), QList<int>{2});
    QTest::qWait(250);
    QCOMPARE(frames(spy), QList<int>{2});

    // Running: jumping to the current frame emits nothing but restarts
    // its time.
    animation.start();
    // Starting from frame 2 emits 0: start() begins at the first frame, not at the frame jumped
    // to.
    QCOMPARE(frames(spy), (QList<int>{2, 0}));
    QTest::qWait(120);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(animation.jumpToFrame(0));
    QCOMPARE(frames(spy), (QList<int>{2, 0}));
    // The jump comes 120 ms into frame 0 and restarts its 200 ms, so frame 1 arrives at least 200
    // ms after the jump rather than 80.
    QVERIFY(spy.wait(2000));
    QVERIFY2(clock.elapsed() >= 200, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(frames(spy), (QList<int>{2, 0, 1}));
}

// Started without frames it stays marked running: frames added later wait
// for stop() and start().
void TestLmAnimation::startWithoutFrames()
{
    LmAnimation animation;
    QSignalSpy spy(&animation, &LmAnimation::frameChanged);
    animation.start();
    animation.addFrames({solidIcon(Qt::red), solidIcon(Qt::green)}, 50);
    // While it is still marked running, this second start() emits nothing.
    animation.start();
    QTest::qWait(150);
    QVERIFY(spy.isEmpty());
    QVERIFY(animation.currentFrame().isNull());

    animation.stop();
    animation.start();
    QCOMPARE(frames(spy), QList<int>{0});
    QVERIFY(spy.wait(2000));
    QCOMPARE(frames(spy), (QList<int>{0, 1}));
}

// A null icon when there is no current frame, the frame's icon otherwise.
void TestLmAnimation::currentFrame()
{
    LmAnimation animation;
    QVERIFY(animation.currentFrame().isNull());
    const QIcon red = solidIcon(Qt::red);
    const QIcon green = solidIcon(Qt::green);
    animation.addFrame(red, 1000);
    animation.addFrame(green, 1000);
    QVERIFY(animation.currentFrame().isNull());
    animation.start();
    // Compared by cache key, so this checks that it is the same icon that was added.
    QCOMPARE(animation.currentFrame().cacheKey(), red.cacheKey());
    QVERIFY(animation.jumpToFrame(1));
    QCOMPARE(animation.currentFrame().cacheKey(), green.cacheKey());
    animation.stop();
    QVERIFY(animation.currentFrame().isNull());
}

namespace {

// Warnings collected by keepWarning while it is installed; other message types are dropped.
QStringList g_warnings;

void keepWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings << text;
}

} // namespace

// A negative duration counts as 0: the frames keep looping, and no timer
// is asked for a negative time.
void TestLmAnimation::negativeDurations_data()
{
    QTest::addColumn<QList<int>>("durations");
    QTest::newRow("first frame") << QList<int>{-5, 20, 20};
    QTest::newRow("middle frame") << QList<int>{20, -5, 20};
    QTest::newRow("every frame") << QList<int>{-5, -5, -5};
    // INT_MIN, whose negation does not fit in an int, together with a zero duration.
    QTest::newRow("smallest int") << QList<int>{std::numeric_limits<int>::min(), 20, 0};
}

void TestLmAnimation::negativeDurations()
{
    QFETCH(QList<int>, durations);
    LmAnimation animation;
    for (int msec : durations)
        animation.addFrame(solidIcon(Qt::red), msec);
    LmAnimation together;
    // together gets both of its frames from addFrames, with the row's first duration.
    together.addFrames({solidIcon(Qt::red), solidIcon(Qt::green)}, durations.first());
    QSignalSpy spy(&animation, &LmAnimation::frameChanged);
    QSignalSpy togetherSpy(&together, &LmAnimation::frameChanged);
    g_warnings.clear();
    // Installed only around the run and then restored, so warnings elsewhere reach the previous
    // handler.
    const QtMessageHandler previous = qInstallMessageHandler(keepWarning);
    animation.start();
    together.start();
    // Seven changes over three frames and five over two are each more than two full loops.
    const bool looped = QTest::qWaitFor([&] { return spy.count() >= 7 && togetherSpy.count() >= 5; }, 5000);
    qInstallMessageHandler(previous);
    animation.stop();
    together.stop();
    QVERIFY2(looped, qPrintable(QStringLiteral("%1 and %2 changes").arg(spy.count()).arg(togetherSpy.count())));
    QCOMPARE(frames(spy).mid(0, 7), (QList<int>{0, 1, 2, 0, 1, 2, 0}));
    QCOMPARE(frames(togetherSpy).mid(0, 5), (QList<int>{0, 1, 0, 1, 0}));
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join(QLatin1Char('\n'))));

    // A jump while running times its frame the same way.
    animation.start();
    spy.clear();
    // Jumping to frame 1 while running emits 1 and then loops as before.
    QVERIFY(animation.jumpToFrame(1));
    QTRY_VERIFY(spy.count() >= 4);
    QCOMPARE(frames(spy).mid(0, 4), (QList<int>{1, 2, 0, 1}));
    animation.stop();
}

QTEST_MAIN(TestLmAnimation)
#include "tst_lmanimation.moc"
