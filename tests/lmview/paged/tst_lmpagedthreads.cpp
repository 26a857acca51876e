// The locking of the render cache and the text finder under load: their
// worker slots run on plain threads while this thread moves the window,
// reads images, cancels, clears, queues and drops searches and swaps the
// documents. Run under ThreadSanitizer too; the workers are called directly
// (Qt 5 hands queued events over under futex locks that ThreadSanitizer
// cannot see, so the event-loop tests stay out of that run).
#include "../lmtestdocview.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <lmview/paged/lmpagedtextfinder_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <atomic>
#include <thread>

namespace {

LmTestDoc book(int pages, quint32 seed)
{
    LmTestDoc doc = LmTestDoc::words(pages, 300, seed);
    for (LmTestPage &p : doc.pages) {
        p.width = 120;
        p.height = 160;
        p.paintText = true;
        p.delayMs = 1;  // the renderer stays busy while this thread reads
    }
    return doc;
}

int overlaps(const LmDocument *doc)
{
    return LmTestDoc::stats(doc).value(QLatin1String("overlaps")).toInt();
}

// Calls work() on a plain thread until stopped.
class Worker
{
public:
    template <typename Work>
    explicit Worker(Work work)
        : m_thread([this, work] {
              while (!m_stop.load()) {
                  work();
                  std::this_thread::yield();
              }
          })
    {
    }
    ~Worker() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

class TestPagedThreads : public QObject
{
    Q_OBJECT

private:
    LmDocFactory m_factory;
    LmDocument *m_docs[2] = {nullptr, nullptr};
    LmDocModel *m_model = nullptr;

private slots:
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
        for (int i = 0; i < 2; ++i) {
            m_docs[i] = LmTestDoc::open(m_factory, book(24 + 6 * i, 11 + i));
            QVERIFY(m_docs[i]);
            m_docs[i]->ref.ref();
        }
        m_model = new LmDocModel;
        m_model->ref.ref();
        m_model->setBook(new LmBookInfo(QStringLiteral("book")));
        m_model->setDocument(m_docs[0]);
    }

    void cleanupTestCase()
    {
        m_model->release();
        for (LmDocument *doc : m_docs)
            doc->release();
    }

    void renderCache()
    {
        LmTestDocView view;
        view.setDocModel(m_model);
        LmPagedRenderCache cache(&view);
        cache.setCacheSize(qint64(1) << 32);
        cache.setDocument(m_docs[0]);
        std::atomic<int> finished{0};
        connect(&cache, &LmPagedRenderCache::renderFinished, &cache, [&](int) { ++finished; }, Qt::DirectConnection);
        {
            Worker worker([&] { cache.renderNext(); });
            for (int i = 0; i < 400; ++i) {
                const int first = (i * 7) % 22;
                cache.request(first, first + 2, first + 1);
                // Read for a while as the renderer stores what it painted.
                QElapsedTimer reading;
                reading.start();
                for (int k = 0; reading.nsecsElapsed() < 300000; ++k)
                    cache.image(first + k % 6);
                if (i % 5 == 0)
                    cache.cancel();
                if (i % 40 == 0)
                    cache.clear();
                if (i % 60 == 30) {
                    // As the view does on a new document: cancel, wait, set, clear.
                    cache.cancel();
                    cache.wait(0);
                    cache.setDocument(m_docs[(i / 60) % 2]);
                    cache.clear();
                }
                if (i % 25 == 0)
                    view.setScale(i % 50 ? 0.5 : 1.0);
                cache.wait(0);
            }
            worker.stop();
        }
        QCoreApplication::removePostedEvents(&cache);
        QVERIFY(finished.load() > 0);
        QCOMPARE(overlaps(m_docs[0]), 0);
        QCOMPARE(overlaps(m_docs[1]), 0);
        view.setDocModel(nullptr);
    }

    void textFinder()
    {
        LmPagedTextFinder finder;
        finder.setDocument(m_docs[0]);
        std::atomic<int> started{0}, ended{0}, results{0};
        connect(&finder, &LmPagedTextFinder::findStarted, &finder, [&] { ++started; }, Qt::DirectConnection);
        connect(&finder, &LmPagedTextFinder::findFinished, &finder, [&] { ++ended; }, Qt::DirectConnection);
        connect(&finder, &LmPagedTextFinder::matched, &finder, [&](const QString &, int, int) { ++results; },
                Qt::DirectConnection);
        connect(&finder, &LmPagedTextFinder::occurred, &finder,
                [&](const QString &, int, const QList<int> &) { ++results; }, Qt::DirectConnection);
        {
            Worker worker([&] { finder.findNext(); });
            for (int i = 0; i < 400; ++i) {
                finder.find(QStringLiteral("river"), i % 24, i % 50, i % 2, i % 3, i % 4 == 0);
                finder.findAll(i % 2 ? QStringLiteral("the") : QStringLiteral("Stone"), 0, 30, i % 3);
                if (i % 7 == 0)
                    finder.cancelFind();
                if (i % 11 == 0)
                    finder.cancelFindAll();
                if (i % 13 == 0)
                    finder.clearFinds();
                if (i % 17 == 0)
                    finder.clearFindAlls();
                if (i % 50 == 25) {
                    finder.cancelFind();
                    finder.cancelFindAll();
                    finder.wait(0);
                    finder.setDocument(m_docs[(i / 50) % 2]);
                }
                finder.wait(0);
                QThread::usleep(200);
            }
            // However busy the machine, the last search runs to its results.
            finder.findAll(QStringLiteral("the"), 0, 30, false);
            QElapsedTimer waited;
            waited.start();
            while (results.load() == 0 && waited.elapsed() < 60000)
                QThread::msleep(1);
            worker.stop();
        }
        QCoreApplication::removePostedEvents(&finder);
        QCOMPARE(started.load(), ended.load());
        QVERIFY(results.load() > 0);
        QCOMPARE(overlaps(m_docs[0]), 0);
        QCOMPARE(overlaps(m_docs[1]), 0);
    }

    // The cache and the finder on one document call into it one at a time.
    void cacheAndFinder()
    {
        LmTestDocView view;
        view.setDocModel(m_model);
        LmPagedRenderCache cache(&view);
        cache.setCacheSize(qint64(1) << 32);
        cache.setDocument(m_docs[1]);
        LmPagedTextFinder finder;
        finder.setDocument(m_docs[1]);
        {
            Worker renderer([&] { cache.renderNext(); });
            Worker searcher([&] { finder.findNext(); });
            for (int i = 0; i < 200; ++i) {
                const int first = (i * 5) % 28;
                cache.request(first, first + 2, first);
                finder.findAll(QStringLiteral("lantern"), 0, 30, false);
                QThread::usleep(300);
            }
        }
        QCoreApplication::removePostedEvents(&cache);
        QCoreApplication::removePostedEvents(&finder);
        QCOMPARE(overlaps(m_docs[1]), 0);
        view.setDocModel(nullptr);
    }
};

QTEST_MAIN(TestPagedThreads)
#include "tst_lmpagedthreads.moc"
