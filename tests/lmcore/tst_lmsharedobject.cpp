/*
 * Tests the intrusive reference count of LmSharedObject and how it deletes, plus the qt_metacast
 * answers for classes that add LmSharedObject or LmObject to QObject. Counted records each
 * destructor run in a static atomic, and init() resets it before every test, so each test checks
 * an exact number of deletions.
 */
#include <QtTest>
#include <QThread>
#include <lmcore/lmobject.h>

namespace {
struct Counted : LmSharedObject
{
    // Atomic because the two-thread test's destructors can run on worker threads.
    static QAtomicInt destroyed;
    ~Counted() override { destroyed.ref(); }
};
QAtomicInt Counted::destroyed;

struct Holder : QObject, LmSharedObject
{
    Q_OBJECT
};

struct Marked : QObject, LmObject
{
    Q_OBJECT
};
} // namespace

class TestLmSharedObject : public QObject
{
    Q_OBJECT
private slots:
    void init() { Counted::destroyed = 0; }

    void copyStartsAtZero()
    {
        Counted a;
        a.ref = 3;
        // A copy is a new object with no owners yet, so its count starts at zero instead of taking
        // the source's 3.
        Counted b(a);
        QCOMPARE(b.ref.loadRelaxed(), 0);
        Counted c;
        c.ref = 2;
        c = a;
        QCOMPARE(c.ref.loadRelaxed(), 2); // assignment leaves the count alone
        QCOMPARE(a.ref.loadRelaxed(), 3);
        a.ref = 0;
    }

    void releaseDeletesAtZeroThroughDerivedDestructor()
    {
        auto *o = new Counted;
        o->ref.ref();
        o->ref.ref();
        o->release();
        QCOMPARE(Counted::destroyed.loadRelaxed(), 0);
        // The count goes from 2 to 1 without deleting; the second release, made through the base
        // pointer, reaches zero and must run Counted's destructor.
        static_cast<LmSharedObject *>(o)->release();
        QCOMPARE(Counted::destroyed.loadRelaxed(), 1);
    }

    void releaseFromTwoThreadsDeletesOnce()
    {
        for (int round = 0; round < 200; ++round) {
            auto *o = new Counted;
            o->ref.ref();
            o->ref.ref();
            // Each round, two threads each drop one of two references; exactly one deletion per
            // round must happen, 200 in all.
            QThread *a = QThread::create([o] { o->release(); });
            QThread *b = QThread::create([o] { o->release(); });
            a->start();
            b->start();
            a->wait();
            b->wait();
            delete a;
            delete b;
        }
        QCOMPARE(Counted::destroyed.loadRelaxed(), 200);
    }

    void explicitlySharedPointerHolds()
    {
        {
            QExplicitlySharedDataPointer<Counted> p(new Counted);
            QExplicitlySharedDataPointer<Counted> q = p;
            // The pointer uses the object's own ref member, so the copy raises it to 2, and the
            // object is deleted once both pointers are gone.
            QCOMPARE(p->ref.loadRelaxed(), 2);
        }
        QCOMPARE(Counted::destroyed.loadRelaxed(), 1);
    }

    void metacastAnswersForSecondBase()
    {
        Holder h;
        // The non-QObject base name resolves to a pointer adjusted to that base subobject.
        QVERIFY(h.qt_metacast("LmSharedObject") == static_cast<LmSharedObject *>(&h));
        QVERIFY(!h.qt_metacast("NoSuchClass"));
        Marked m;
        QVERIFY(m.qt_metacast("LmObject") == static_cast<LmObject *>(&m));
        QVERIFY(m.qt_metacast("QObject") == static_cast<QObject *>(&m));
    }

    // The last reference given back on a worker thread, through the base
    // class: a Qt child waits for its own thread, anything else goes at once.
    void lastReleaseOnWorkerThread_data()
    {
        QTest::addColumn<bool>("parented");
        QTest::newRow("Qt child") << true;
        QTest::newRow("no parent") << false;
    }

    void lastReleaseOnWorkerThread()
    {
        QFETCH(bool, parented);
        QObject parent;
        // QPointer turns null when the object is destroyed, which shows when deletion happened.
        QPointer<Holder> h(new Holder);
        if (parented)
            h->setParent(&parent);
        QThread *destroyedOn = nullptr;
        connect(h.data(), &QObject::destroyed, this, [&destroyedOn] { destroyedOn = QThread::currentThread(); },
                Qt::DirectConnection);
        h->ref.ref();
        QThread *worker = QThread::create([&h] { static_cast<LmSharedObject *>(h.data())->release(); });
        worker->start();
        worker->wait();
        if (parented) {
            QVERIFY(h);
            QVERIFY(!destroyedOn);
            // The parented object's deletion arrives as a posted deferred-delete event, so it runs
            // only when those events are processed, here on the test thread.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(!h);
            QCOMPARE(destroyedOn, QThread::currentThread());
            QVERIFY(parent.children().isEmpty());
        } else {
            QVERIFY(!h);
            // Without a parent, the object is destroyed at once on the worker that released it.
            QCOMPARE(destroyedOn, worker);
        }
        delete worker;
    }
};

QTEST_GUILESS_MAIN(TestLmSharedObject)
#include "tst_lmsharedobject.moc"
