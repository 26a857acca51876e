// The render cache on a worker thread: the window around the visible pages,
// render order, images at the entry's scale and rotation, moving windows,
// cancelling and waiting, and documents that change or fail.
#include "../lmtestdocview.h"
#include "lmpagedtestutil.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <memory>

namespace {

const qint64 MB = 1000000;

QColor pageColor(int page)
{
    return QColor(20 * page, 100, 255 - 20 * page);
}

// count pages of 500 x 500 (1,000,000 bytes at scale 1), each of its own colour.
LmTestDoc squares(int count)
{
    LmTestDoc doc = LmTestDoc::paged(count, 500, 500);
    for (int i = 0; i < count; ++i)
        doc.pages[i].color = pageColor(i);
    return doc;
}

} // namespace

class TestPagedRenderCache : public QObject
{
    Q_OBJECT

private:
    LmDocFactory m_factory;

    // A view with its model and document, and a cache on its own thread.
    struct Setup
    {
        LmDocModel *model = nullptr;
        LmDocument *document = nullptr;
        std::unique_ptr<LmTestDocView> view;
        LmPagedRenderCache *cache = nullptr;
        std::unique_ptr<LmWorkerThread> thread;
        LmSignalRecorder recorder;

        ~Setup()
        {
            if (cache) {
                cache->cancel();
                cache->wait(-1);
            }
            thread.reset();
            // A document whose last reference went on a worker thread is
            // deleted later on this one.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            view.reset();
            if (model)
                model->release();
        }

        QJsonObject stats() const { return LmTestDoc::stats(document); }
        int paintCalls(int page) const { return stats().value(QLatin1String("paintCalls")).toArray().at(page).toInt(); }
    };

    void setUp(Setup &s, const LmTestDoc &doc, qint64 limit)
    {
        s.model = new LmDocModel;
        s.model->ref.ref();
        s.model->setBook(new LmBookInfo(QStringLiteral("book")));
        s.document = LmTestDoc::open(m_factory, doc);
        QVERIFY(s.document);
        s.model->setDocument(s.document);
        s.view.reset(new LmTestDocView);
        s.view->setDocModel(s.model);
        s.cache = new LmPagedRenderCache(s.view.get());
        s.cache->setCacheSize(limit);
        s.cache->setDocument(s.document);
        connect(s.cache, &LmPagedRenderCache::renderStarted, &s.recorder, &LmSignalRecorder::renderStarted,
                Qt::QueuedConnection);
        connect(s.cache, &LmPagedRenderCache::renderFinished, &s.recorder, &LmSignalRecorder::renderFinished,
                Qt::QueuedConnection);
        s.thread.reset(new LmWorkerThread(s.cache));
    }

    // Every page of [first, end) holds its image; nothing else does.
    static bool holdsExactly(LmPagedRenderCache *cache, int pages, int first, int end, const QSize &size)
    {
        for (int p = 0; p < pages; ++p) {
            const QImage image = cache->image(p);
            const bool inside = p >= first && p < end;
            if (image.isNull() == inside)
                return false;
            if (inside && image.size() != size)
                return false;
        }
        return true;
    }

private slots:
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    void window_data()
    {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("end");
        QTest::addColumn<int>("windowFirst");
        QTest::addColumn<int>("windowEnd");

        QTest::newRow("5 MB, pages 4-5: 2-7") << 5 * MB << 4 << 6 << 2 << 8;
        QTest::newRow("5 MB, pages 0-1: 0-4") << 5 * MB << 0 << 2 << 0 << 5;
        QTest::newRow("5 MB, pages 8-9: 5-9") << 5 * MB << 8 << 10 << 5 << 10;
        QTest::newRow("just below 5 MB, pages 4-5: 3-6") << 5 * MB - 1 << 4 << 6 << 3 << 7;
        QTest::newRow("limit 0: visible only") << qint64(0) << 4 << 6 << 4 << 6;
        QTest::newRow("visible pages above the limit") << 1 * MB << 3 << 7 << 3 << 7;
        QTest::newRow("limit beyond 2 GB: three passes") << 3000 * MB << 4 << 6 << 1 << 9;
    }

    void window()
    {
        QFETCH(qint64, limit);
        QFETCH(int, first);
        QFETCH(int, end);
        QFETCH(int, windowFirst);
        QFETCH(int, windowEnd);

        Setup s;
        setUp(s, squares(10), limit);
        s.cache->request(first, end, first);
        QCOMPARE(s.cache->firstPage(), windowFirst);
        QCOMPARE(s.cache->endPage(), windowEnd);
        QTRY_VERIFY(holdsExactly(s.cache, 10, windowFirst, windowEnd, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        for (int p = windowFirst; p < windowEnd; ++p) {
            QCOMPARE(s.cache->image(p).pixelColor(400, 400), pageColor(p));
            QCOMPARE(s.paintCalls(p), 1);
        }
    }

    // Nearest the current page first: current, next, previous, ...
    void renderOrder()
    {
        Setup s;
        setUp(s, squares(10), 1000 * MB);
        s.cache->request(4, 7, 5);
        QTRY_COMPARE(s.recorder.finished.size(), 9);
        QCOMPARE(s.recorder.started, (QList<int>{5, 6, 4, 7, 3, 8, 2, 9, 1}));
        QCOMPARE(s.recorder.finished, s.recorder.started);
        QCOMPARE(s.stats().value(QLatin1String("overlaps")).toInt(), 0);
    }

    void imagesAtScaleAndRotation()
    {
        Setup s;
        setUp(s, LmTestDoc::paged(4, 500, 300), 0);
        s.view->setScale(0.5);
        s.view->setRotation(90);
        s.cache->request(1, 3, 1);
        QTRY_VERIFY(holdsExactly(s.cache, 4, 1, 3, QSize(150, 250)));
    }

    // A new scale marks the entries for rendering and keeps their images
    // until each is replaced.
    void scaleChangeKeepsImages()
    {
        LmTestDoc doc = squares(6);
        doc.pages[2].block = true;
        LmBlockFiles files;
        files.attach(doc);
        files.open();
        Setup s;
        setUp(s, doc, 0);
        s.cache->request(1, 4, 2);
        QTRY_VERIFY(holdsExactly(s.cache, 6, 1, 4, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));

        files.close();
        s.view->setScale(0.5);
        s.cache->request(1, 4, 2);      // page 2 first, and it blocks
        QVERIFY(files.waitStarted());
        QVERIFY(holdsExactly(s.cache, 6, 1, 4, QSize(500, 500)));
        files.open();
        QTRY_VERIFY(holdsExactly(s.cache, 6, 1, 4, QSize(250, 250)));
    }

    // The window moving by one page keeps the images it still covers; jumping
    // either way by more than its length keeps none.
    void windowMoves()
    {
        Setup s;
        setUp(s, squares(20), 0);
        s.cache->request(2, 5, 2);
        QTRY_VERIFY(holdsExactly(s.cache, 20, 2, 5, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));

        s.cache->request(1, 4, 1);      // back by one
        QVERIFY(!s.cache->image(2).isNull());
        QVERIFY(!s.cache->image(3).isNull());
        QTRY_VERIFY(holdsExactly(s.cache, 20, 1, 4, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        s.cache->request(2, 5, 2);      // forward by one
        QVERIFY(!s.cache->image(2).isNull());
        QVERIFY(!s.cache->image(3).isNull());
        QTRY_VERIFY(holdsExactly(s.cache, 20, 2, 5, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        for (int p = 1; p < 4; ++p)
            QCOMPARE(s.paintCalls(p), 1);
        QCOMPARE(s.paintCalls(4), 2);   // left the window and came back

        s.cache->request(15, 18, 15);   // forward by far more than 3 pages
        QTRY_VERIFY(holdsExactly(s.cache, 20, 15, 18, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        s.cache->request(0, 3, 0);      // and back
        QTRY_VERIFY(holdsExactly(s.cache, 20, 0, 3, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        for (int p = 0; p < 3; ++p)
            QCOMPARE(s.cache->image(p).pixelColor(400, 400), pageColor(p));
    }

    // A cancel stops the rendering after the page being painted; the next
    // request renders again.
    void cancelAndWait()
    {
        LmTestDoc doc = squares(8);
        doc.pages[3].block = true;
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc, 100 * MB);
        QVERIFY(s.cache->wait(0));
        s.cache->request(3, 4, 3);
        QVERIFY(files.waitStarted());
        s.cache->cancel();

        QElapsedTimer timer;
        timer.start();
        // Neither wait lasts until the blocked page is done (it never is
        // until the files open): the bounds only tell that from a return.
        QVERIFY(!s.cache->wait(0));
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!s.cache->wait(250));
        QVERIFY(timer.elapsed() >= 250);
        QVERIFY(timer.elapsed() < 10000);

        files.open();
        QVERIFY(s.cache->wait(-1));
        QCOMPARE(s.paintCalls(3), 1);
        for (int p : {0, 1, 2, 4, 5, 6})
            QCOMPARE(s.paintCalls(p), 0);
        QVERIFY(!s.cache->image(3).isNull());

        s.cache->request(3, 4, 3);
        QTRY_VERIFY(holdsExactly(s.cache, 8, 0, 7, QSize(500, 500)));
        QCOMPARE(s.paintCalls(3), 1);
    }

    // A page the plug-in cannot load gets no image; the others render.
    void failingPage()
    {
        LmTestDoc doc = squares(4);
        doc.pages[1].fail = true;
        Setup s;
        setUp(s, doc, 100 * MB);
        s.cache->request(0, 4, 0);
        QTRY_VERIFY(!s.cache->image(3).isNull());
        QVERIFY(s.cache->wait(-1));
        QVERIFY(s.cache->image(1).isNull());
        QVERIFY(!s.cache->image(0).isNull());
        QVERIFY(!s.cache->image(2).isNull());
        QVERIFY(!s.recorder.started.contains(1));
    }

    // Pages of 600,000,000 x 2,000,000 points: at scale 1 their byte sizes
    // need 64 bits, and their images cannot be allocated, which leaves the
    // entries as they were.
    void hugePages()
    {
        Setup s;
        setUp(s, LmTestDoc::paged(3, 6e8, 2e6), qint64(1e16));
        s.view->setScale(1e-6);
        s.cache->request(1, 2, 1);
        QCOMPARE(s.cache->firstPage(), 0);
        QCOMPARE(s.cache->endPage(), 3);
        QTRY_VERIFY(holdsExactly(s.cache, 3, 0, 3, QSize(600, 2)));
        QVERIFY(s.cache->wait(-1));

        s.view->setScale(1.0);
        s.cache->request(1, 2, 1);      // two pages fit 10^16 bytes, a third does not
        QCOMPARE(s.cache->firstPage(), 0);
        QCOMPARE(s.cache->endPage(), 3);
        QMetaObject::invokeMethod(s.cache, "renderNext", Qt::BlockingQueuedConnection);
        QVERIFY(holdsExactly(s.cache, 3, 0, 3, QSize(600, 2)));
        QCOMPARE(s.recorder.started.size(), 3);
    }

    // A page image above the fixed bound is not rendered, whatever the page
    // declares; the same page small enough at another scale is.
    void pageImageBound_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QSize>("size");    // empty: no image
        QTest::newRow("8.8 TB") << 2.2e6 << 1e6 << 1.0 << QSize();
        QTest::newRow("8.8 TB as 88 GB at scale 0.1") << 2.2e6 << 1e6 << 0.1 << QSize();
        QTest::newRow("just above the bound") << 16385.0 << 16384.0 << 1.0 << QSize();
        QTest::newRow("a sliver above the bound") << 3e8 << 1.0 << 1.0 << QSize();
        QTest::newRow("the 8.8 TB page at scale 0.0001") << 2.2e6 << 1e6 << 1e-4 << QSize(220, 100);
    }

    void pageImageBound()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, scale);
        QFETCH(QSize, size);
        LmTestDoc doc = squares(3);
        doc.pages[1].width = width;
        doc.pages[1].height = height;
        Setup s;
        setUp(s, doc, 0);
        s.view->setScale(scale);
        s.cache->request(1, 2, 1);
        QMetaObject::invokeMethod(s.cache, "renderNext", Qt::BlockingQueuedConnection);
        QVERIFY(s.cache->wait(-1));
        QCoreApplication::processEvents();
        QCOMPARE(s.cache->image(1).size(), size.isEmpty() ? QSize(0, 0) : size);
        QCOMPARE(s.paintCalls(1), size.isEmpty() ? 0 : 1);
        QCOMPARE(s.recorder.finished, size.isEmpty() ? QList<int>() : QList<int>{1});

        // The cache goes on with other pages.
        s.view->setScale(1.0);
        s.cache->request(0, 3, 0);
        QTRY_VERIFY(!s.cache->image(2).isNull());
        QVERIFY(s.cache->wait(-1));
        QCOMPARE(s.cache->image(0).pixelColor(400, 400), pageColor(0));
        QCOMPARE(s.cache->image(2).pixelColor(400, 400), pageColor(2));
    }

    // After clear() the window is empty: a queued rendering does nothing.
    void clearedWindow()
    {
        Setup s;
        setUp(s, squares(4), 0);
        s.cache->request(2, 4, 3);
        QTRY_COMPARE(s.recorder.finished.size(), 2);
        QVERIFY(s.cache->wait(-1));
        s.cache->clear();
        QVERIFY(s.cache->image(2).isNull());
        QMetaObject::invokeMethod(s.cache, "renderNext", Qt::QueuedConnection);
        QMetaObject::invokeMethod(s.cache, "renderNext", Qt::BlockingQueuedConnection);
        QCOMPARE(s.recorder.finished.size(), 2);
        QCOMPARE(s.paintCalls(2) + s.paintCalls(3), 2);

        // A smaller limit clears too.
        s.cache->setCacheSize(10 * MB);
        s.cache->request(0, 1, 0);
        QTRY_VERIFY(holdsExactly(s.cache, 4, 0, 4, QSize(500, 500)));
        QVERIFY(s.cache->wait(-1));
        s.cache->setCacheSize(20 * MB);
        QVERIFY(!s.cache->image(0).isNull());
        s.cache->setCacheSize(MB);
        QVERIFY(s.cache->image(0).isNull());
    }

    // The cache renders from its own reference: the model may drop the
    // document while a page of it paints, and the image of a document the
    // cache no longer holds is dropped.
    void documentChangesWhilePainting()
    {
        LmTestDoc doc = squares(3);
        doc.pages[0].block = true;
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc, 0);
        LmDocument *other = LmTestDoc::open(m_factory, squares(3));
        QVERIFY(other);
        QPointer<LmDocument> first = s.document;
        s.cache->request(0, 1, 0);
        QVERIFY(files.waitStarted());

        s.document = other;
        s.model->setDocument(other);    // the model lets go of the first document
        s.cache->setDocument(other);    // and so does the cache, mid-paint
        s.cache->clear();
        QVERIFY(first);                 // the painting keeps it alive
        files.open();
        QTRY_VERIFY(!first);            // deleted on its own thread once painted
        QVERIFY(s.cache->wait(-1));
        QVERIFY(s.cache->image(0).isNull());
        QVERIFY(!s.recorder.finished.contains(0));

        s.cache->request(0, 1, 0);
        QTRY_VERIFY(!s.cache->image(0).isNull());
        QCOMPARE(s.paintCalls(0), 1);
    }

    // Without a document the cache warns and becomes idle.
    void noDocument()
    {
        LmTestDoc doc = squares(2);
        doc.pages[0].block = true;
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc, 0);
        s.cache->request(0, 2, 0);
        QVERIFY(files.waitStarted());
        s.cache->setDocument(nullptr);
        QTest::ignoreMessage(QtWarningMsg, "document is null when rendering");
        files.open();
        QVERIFY(s.cache->wait(-1));
        QVERIFY(s.cache->image(0).isNull());
        QCOMPARE(s.paintCalls(1), 0);
    }
};

QTEST_MAIN(TestPagedRenderCache)
#include "tst_lmpagedrendercache.moc"
