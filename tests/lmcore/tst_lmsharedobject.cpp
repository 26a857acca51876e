#include <QtTest>
#include <QThread>
#include <lmcore/lmobject.h>

namespace {
struct Counted : LmSharedObject
{
    static QAtomicInt destroyed;
    ~Counted() override { destroyed.ref(); }
};
QAtomicInt Counted::destroyed;

struct Holder : QObject, LmSharedObject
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
        static_cast<LmSharedObject *>(o)->release();
        QCOMPARE(Counted::destroyed.loadRelaxed(), 1);
    }

    void releaseFromTwoThreadsDeletesOnce()
    {
        for (int round = 0; round < 200; ++round) {
            auto *o = new Counted;
            o->ref.ref();
            o->ref.ref();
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
            QCOMPARE(p->ref.loadRelaxed(), 2);
        }
        QCOMPARE(Counted::destroyed.loadRelaxed(), 1);
    }

    void metacastAnswersForSecondBase()
    {
        Holder h;
        QVERIFY(h.qt_metacast("LmSharedObject") == static_cast<LmSharedObject *>(&h));
        QVERIFY(!h.qt_metacast("NoSuchClass"));
    }
};

QTEST_GUILESS_MAIN(TestLmSharedObject)
#include "tst_lmsharedobject.moc"
