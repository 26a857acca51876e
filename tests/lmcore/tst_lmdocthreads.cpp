// Many threads use one document at once. Run under ThreadSanitizer by
// scripts/tsan.sh; the test plug-in also counts calls that overlapped.
#include <QtTest>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocument.h>
#include <testplugin/lmtestdoc.h>

#include <atomic>
#include <thread>
#include <vector>

// Each test builds its own document from an LmTestDoc description; only the factory registered in
// initTestCase is shared between tests.
class TestLmDocThreads : public QObject
{
    Q_OBJECT

    LmDocFactory *factory = nullptr;

    // Returns the document LmTestDoc::open gives over the shared factory. The result is not loaded
    // yet, since loadOnceFromManyThreads counts the loaded signal it emits later.
    LmDocument *create(const LmTestDoc &doc, const QString &ext)
    {
        return LmTestDoc::open(*factory, doc, ext, false);
    }

private slots:
    void initTestCase()
    {
        factory = new LmDocFactory;
        // Exactly one format set must come from the plug-in directory, because every test relies
        // on the factory knowing the test plug-in's extensions.
        QCOMPARE(factory->registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
    }

    void cleanupTestCase() { delete factory; }

    // More pages and sections than the caches hold, so threads evict each
    // other's plug-in objects and texts while they use them.
    void paintTextLabelAtOnce()
    {
        // 24 pages and 20 sections, both above the sixteen entries the caches in tst_lmdocument
        // are shown to hold.
        const int pages = 24;
        const int sections = 20;
        LmTestDoc doc;
        for (int i = 0; i < pages; ++i) {
            // Every third page, where i % 3 is 0, gets no label. For example, page 3 has none and
            // page 4 is labelled p4.
            doc.pages.append(LmTestPage(40, 60, i % 3 ? QStringLiteral("p%1").arg(i) : QString()));
            // Two lines per page; case 1 expects them read back joined by a newline.
            doc.pages[i].text = {{QStringLiteral("page %1 text").arg(i), QStringLiteral("line two")}};
        }
        for (int i = 0; i < sections; ++i)
            doc.sections.append(LmTestSection{QStringLiteral("/s%1.html").arg(i), QString(), false});
        QScopedPointer<LmDocument> document(create(doc, QStringLiteral("lmb")));
        QVERIFY(document->ensureLoaded());

        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is copied so each thread keeps its own number. Everything else is shared by
            // reference and outlives the threads because they are joined below.
            threads.emplace_back([&, t] {
                // Each thread paints into its own image, so only the document is shared.
                QImage image(8, 12, QImage::Format_ARGB32);
                for (int n = 0; n < 150; ++n) {
                    // Stride 7 over 24 pages, with 7 and 24 coprime, visits every page; thread 0
                    // goes 0, 7, 14, 21, 4, … and thread 1 starts at 5, so threads touch different
                    // pages at once.
                    const int i = (n * 7 + t * 5) % pages;
                    LmDocPage *page = document->page(i);
                    // With t from 0 to 7, (n + t) % 4 takes all four values at any n, so all four
                    // kinds of call run at the same time.
                    switch ((n + t) % 4) {
                    case 0:
                        // The rotation steps through 0, 90, 180 and 270 as n grows.
                        if (!page->paint(&image, 0.2, 0.2, 90 * (n % 4)))
                            ++failures;
                        break;
                    case 1: {
                        const LmPageText text = page->text();
                        if (text.textRange(0, text.length()) != QStringLiteral("page %1 text\nline two").arg(i))
                            ++failures;
                        break;
                    }
                    case 2:
                        if (page->label() != (i % 3 ? QStringLiteral("p%1").arg(i) : QString(QLatin1String(""))))
                            ++failures;
                        break;
                    default: {
                        // i % sections maps pages 20 to 23 onto sections 0 to 3.
                        LmDocSection *section = document->section(i % sections);
                        // The sections were given no media type, so the document must report
                        // application/xhtml+xml for each.
                        if (section->contentPath() != QStringLiteral("/s%1.html").arg(i % sections)
                            || section->mediaType() != QLatin1String("application/xhtml+xml"))
                            ++failures;
                        break;
                    }
                    }
                }
            });
        }
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        // The plug-in counts calls into it that ran at the same time; zero means the document let
        // only one thread into the plug-in at once.
        QCOMPARE(LmTestDoc::stats(document.data()).value("overlaps").toInt(), 0);
    }

    void loadOnceFromManyThreads()
    {
        // Page 29 is expected at 100 x 150 at scale 1 with no rotation.
        QScopedPointer<LmDocument> document(create(LmTestDoc::paged(30), QStringLiteral("lmt")));
        std::atomic<int> signalled{0};
        // DirectConnection runs the slot on whichever thread emits, so the count does not wait on
        // this thread's event loop, which is stuck in join.
        connect(document.data(), &LmDocument::loaded, this, [&signalled] { ++signalled; }, Qt::DirectConnection);
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            // Each thread scores once for the load and once for the pages, so six threads make 12.
            threads.emplace_back([&] {
                if (document->ensureLoaded())
                    ++ok;
                if (document->pageCount() == 30 && document->page(29)->size(1.0, 0) == QSize(100, 150))
                    ++ok;
            });
        }
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(ok.load(), 12);
        // Six concurrent ensureLoaded calls must produce a single load and a single signal.
        QCOMPARE(signalled.load(), 1);
    }

    // While one thread is inside a page's paint, another thread's call into
    // the same document waits for it.
    void blockingPaintHoldsOthersOff()
    {
        // The blocking page creates the started file once its paint begins, then waits until the
        // release file exists.
        QTemporaryDir dir;
        LmTestDoc doc = LmTestDoc::paged(2, 40, 60, 1);
        doc.pages[0].block = true;
        doc.blockStartedFile = dir.filePath(QStringLiteral("started"));
        doc.blockReleaseFile = dir.filePath(QStringLiteral("release"));
        QScopedPointer<LmDocument> document(create(doc, QStringLiteral("lmt")));
        QVERIFY(document->ensureLoaded());

        std::atomic<bool> painted{false};
        std::atomic<bool> labelled{false};
        std::thread painter([&] {
            QImage image(40, 60, QImage::Format_ARGB32);
            painted = document->page(0)->paint(&image, 1, 1, 0);
        });
        // Polls until the painter is inside the plug-in, so the reader surely starts while the
        // paint holds the document.
        QTRY_VERIFY(QFile::exists(doc.blockStartedFile));
        std::thread reader([&] { labelled = document->page(1)->label() == QLatin1String("2"); });
        // Gives the reader 100 ms to finish if it were not held off; labelled still false means it
        // is waiting.
        QTest::qWait(100);
        QVERIFY(!labelled);
        // Creating the release file lets the blocked paint finish, and the waiting reader then
        // gets in.
        QFile release(doc.blockReleaseFile);
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        painter.join();
        reader.join();
        QVERIFY(painted);
        QVERIFY(labelled);
        QCOMPARE(LmTestDoc::stats(document.data()).value("overlaps").toInt(), 0);
    }

    // A text read before comes back while a paint holds the document; one
    // not read yet waits for it.
    void cachedTextWhilePaintBlocks()
    {
        QTemporaryDir dir;
        LmTestDoc doc = LmTestDoc::paged(3, 40, 60, 1);
        doc.pages[0].block = true;
        doc.pages[1].text = {{QStringLiteral("cached text")}};
        doc.pages[2].text = {{QStringLiteral("not read yet")}};
        doc.blockStartedFile = dir.filePath(QStringLiteral("started"));
        doc.blockReleaseFile = dir.filePath(QStringLiteral("release"));
        QScopedPointer<LmDocument> document(create(doc, QStringLiteral("lmt")));
        QVERIFY(document->ensureLoaded());
        // Reads page 1's text before the paint so it sits in the text cache; 11 is the length of
        // "cached text".
        QCOMPARE(document->page(1)->text().length(), 11);

        std::thread painter([&] {
            QImage image(40, 60, QImage::Format_ARGB32);
            document->page(0)->paint(&image, 1, 1, 0);
        });
        QTRY_VERIFY(QFile::exists(doc.blockStartedFile));
        std::atomic<bool> cached{false};
        std::atomic<bool> fresh{false};
        std::thread cachedReader([&] { cached = document->page(1)->text().length() == 11; });
        // 12 is the length of "not read yet", which no call has fetched so far.
        std::thread freshReader([&] { fresh = document->page(2)->text().length() == 12; });
        // The cached read returns while the paint is still blocked, so it does not wait for the
        // document.
        QTRY_VERIFY(cached);
        cachedReader.join();
        // The fresh read is still waiting, and the missing release file confirms the paint has not
        // been let go yet.
        QVERIFY(!fresh);
        QVERIFY(!QFile::exists(doc.blockReleaseFile));
        QFile release(doc.blockReleaseFile);
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.close();
        painter.join();
        freshReader.join();
        QVERIFY(fresh);
        QCOMPARE(LmTestDoc::stats(document.data()).value("overlaps").toInt(), 0);
    }
};

// A core application is enough, because the tests paint only into QImage objects.
QTEST_GUILESS_MAIN(TestLmDocThreads)
#include "tst_lmdocthreads.moc"
