// The text finder on a worker thread: find-next forward, backward and
// wrapped, all occurrences, cancelling, waiting and documents that change.
#include "lmpagedtestutil.h"

#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <lmview/paged/lmpagedtextfinder_p.h>
#include <testplugin/lmtestdoc.h>
#include "../lmtestdocview.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocmodel.h>

#include <QtCore/QElapsedTimer>
#include <QtTest/QtTest>

#include <memory>

namespace {

//         0         1         2
//         0123456789012345678901234
// page 0: needle in the first page
// page 3: abcd needle needle end
// page 4: last Needle
LmTestDoc sample()
{
    LmTestDoc doc = LmTestDoc::paged(6);
    const QStringList texts{"needle in the first page", "nothing here", "plain words", "abcd needle needle end",
                            "last Needle", "aaaaa"};
    for (int i = 0; i < texts.size(); ++i)
        doc.pages[i].text = {{texts.at(i)}};
    return doc;
}

typedef QList<QPair<int, int>> Matches;
typedef QList<QPair<int, QList<int>>> Occurrences;

} // namespace

Q_DECLARE_METATYPE(Matches)
Q_DECLARE_METATYPE(Occurrences)

class TestPagedTextFinder : public QObject
{
    Q_OBJECT

private:
    // Each Setup opens its document through this factory, which learns the test plug-in's formats
    // once in initTestCase.
    LmDocFactory m_factory;

    // Holds a finder on its own worker thread, the document the test opened, and a recorder that
    // gathers the finder's signals on the test thread.
    struct Setup
    {
        // Holds the reference taken in setUp. The finder takes its own reference, so the test can
        // switch the finder to other documents without losing this one.
        LmDocument *document = nullptr;
        LmPagedTextFinder *finder = nullptr;
        std::unique_ptr<LmWorkerThread> thread;
        LmSignalRecorder recorder;

        // Both kinds of search are cancelled and waited for first, so no search is still reading
        // the document when the thread goes and the reference is released.
        ~Setup()
        {
            if (finder) {
                finder->cancelFind();
                finder->cancelFindAll();
                finder->wait(-1);
            }
            // The thread goes before the deferred deletes are sent, so a document deleted from the
            // worker thread is already queued here.
            thread.reset();
            // A document whose last reference went on a worker thread is
            // deleted later on this one.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Gives back the reference taken in setUp.
            if (document)
                document->release();
        }

        // How often the document was asked for the text of a page. The tests use it to see which
        // pages a search read and that a text is read only once per document.
        int textCalls(int page) const
        {
            return LmTestDoc::stats(document).value(QLatin1String("textCalls")).toArray().at(page).toInt();
        }
        // Requests run: findStarted ... findFinished pairs seen.
        int finished() const { return recorder.count(QStringLiteral("findFinished")); }
    };

    // With withDocument false the finder starts without a document. The signals are queued so the
    // recorder sees them on the test thread, in emission order.
    void setUp(Setup &s, const LmTestDoc &doc, bool withDocument = true)
    {
        s.document = LmTestDoc::open(m_factory, doc);
        QVERIFY(s.document);
        s.document->ref.ref();
        s.finder = new LmPagedTextFinder;
        if (withDocument)
            s.finder->setDocument(s.document);
        connect(s.finder, &LmPagedTextFinder::findStarted, &s.recorder, &LmSignalRecorder::findStarted,
                Qt::QueuedConnection);
        connect(s.finder, &LmPagedTextFinder::matched, &s.recorder, &LmSignalRecorder::matched, Qt::QueuedConnection);
        connect(s.finder, &LmPagedTextFinder::occurred, &s.recorder, &LmSignalRecorder::occurred,
                Qt::QueuedConnection);
        connect(s.finder, &LmPagedTextFinder::findFinished, &s.recorder, &LmSignalRecorder::findFinished,
                Qt::QueuedConnection);
        // The thread is created last, after every connection is made.
        s.thread.reset(new LmWorkerThread(s.finder));
    }

private slots:
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    // Each row starts one find-next at (page, offset). The expected list holds at most one (page,
    // offset) pair.
    void find_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("offset");
        QTest::addColumn<bool>("backward");
        QTest::addColumn<bool>("wrap");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<Matches>("expected");

        // "needle" at 5 starts before offset 10 and is skipped, so the next one on the page, at
        // 12, is found.
        QTest::newRow("forward from 10 of page 3: 12, not 5") << "needle" << 3 << 10 << false << false << true << Matches{{3, 12}};
        QTest::newRow("forward from 0") << "needle" << 3 << 0 << false << false << true << Matches{{3, 5}};
        // No needle starts at 13 or later on page 3. Without case, page 4's "Needle" at 5 is
        // found; the next row, with case, finds nothing and does not wrap.
        QTest::newRow("forward, next page") << "needle" << 3 << 13 << false << false << false << Matches{{4, 5}};
        QTest::newRow("forward, case: no match") << "needle" << 3 << 13 << false << false << true << Matches{};
        // Offset -1 skips page 3 entirely, even though its needle at 5 would otherwise match.
        QTest::newRow("forward, negative offset skips the page") << "needle" << 3 << -1 << false << false << false << Matches{{4, 5}};
        QTest::newRow("forward, offset past the end") << "needle" << 3 << 99 << false << false << false << Matches{{4, 5}};
        // Going backward, a match must end at or before the offset: needle at 5 ends at 11. From
        // 10 neither needle on page 3 fits, and pages 2 and 1 hold none.
        QTest::newRow("backward from 11 ends at 11") << "needle" << 3 << 11 << true << false << true << Matches{{3, 5}};
        QTest::newRow("backward from 10: an earlier page") << "needle" << 3 << 10 << true << false << true << Matches{{0, 0}};
        // Needle at 12 ends at 18, and it is the last one on the page.
        QTest::newRow("backward from 18: the last one") << "needle" << 3 << 18 << true << false << true << Matches{{3, 12}};
        QTest::newRow("backward, offset past the end") << "needle" << 3 << 99 << true << false << true << Matches{{3, 12}};
        // The needle at 0 ends at 6, past offset 0. With no wrap there is nothing more to search.
        QTest::newRow("backward from 0: nothing on page 0") << "needle" << 0 << 0 << true << false << true << Matches{};
        // "abcd" lies only at offset 0 of page 3, before offset 2. Only wrapping comes back round
        // to page 3 and reads it from its start.
        QTest::newRow("forward without wrap: no match") << "abcd" << 3 << 2 << false << false << true << Matches{};
        QTest::newRow("forward wrap re-reads the start page") << "abcd" << 3 << 2 << false << true << true << Matches{{3, 0}};
        QTest::newRow("forward wrap from the last page") << "needle" << 5 << 0 << false << true << true << Matches{{0, 0}};
        // "end" at 19 ends at 22, past offset 2. The backward wrap passes pages 2 to 0 and 5 to 4,
        // then reads all of page 3.
        QTest::newRow("backward wrap re-reads the start page") << "end" << 3 << 2 << true << true << true << Matches{{3, 19}};
        // Case-sensitive "Needle" is only on page 4; page 0 holds the lowercase form.
        QTest::newRow("backward wrap from page 0") << "Needle" << 0 << 3 << true << true << true << Matches{{4, 5}};
        QTest::newRow("case-insensitive") << "NEEDLE" << 1 << 0 << false << false << false << Matches{{3, 5}};
        // A start page outside 0..5 gives no match even with wrap, and so does empty text.
        QTest::newRow("start page beyond the end") << "needle" << 6 << 0 << false << true << false << Matches{};
        QTest::newRow("negative start page") << "needle" << -1 << 0 << true << true << false << Matches{};
        QTest::newRow("empty text") << "" << 0 << 0 << false << true << false << Matches{};
    }

    // For rows with no match, the events are still a findStarted and findFinished pair and nothing
    // between.
    void find()
    {
        QFETCH(QString, text);
        QFETCH(int, page);
        QFETCH(int, offset);
        QFETCH(bool, backward);
        QFETCH(bool, wrap);
        QFETCH(bool, caseSensitive);
        QFETCH(Matches, expected);

        Setup s;
        setUp(s, sample());
        s.finder->find(text, page, offset, backward, caseSensitive, wrap);
        QTRY_COMPARE(s.finished(), 1);
        QCOMPARE(s.recorder.matches, expected);
        QStringList events{QStringLiteral("findStarted")};
        for (const auto &m : expected)
            events.append(QStringLiteral("matched %1 %2 %3").arg(text).arg(m.first).arg(m.second));
        events.append(QStringLiteral("findFinished"));
        QCOMPARE(s.recorder.events, events);
    }

    // Each row runs one findAll over the half-open page range [first, end).
    void findAll_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("end");
        QTest::addColumn<bool>("caseSensitive");
        QTest::addColumn<Occurrences>("expected");

        // Occurrences do not overlap: after 0 the next search starts at 2. A second "aa" at 2
        // leaves a single "a" at 4.
        QTest::newRow("aa in aaaaa: 0, 2") << "aa" << 0 << 6 << true << Occurrences{{5, {0, 2}}};
        QTest::newRow("every case") << "needle" << 0 << 6 << false << Occurrences{{0, {0}}, {3, {5, 12}}, {4, {5}}};
        QTest::newRow("one case") << "needle" << 0 << 6 << true << Occurrences{{0, {0}}, {3, {5, 12}}};
        QTest::newRow("a range") << "needle" << 3 << 4 << true << Occurrences{{3, {5, 12}}};
        // The range -3..100 behaves like 0..6.
        QTest::newRow("a range clamped to the pages") << "needle" << -3 << 100 << true << Occurrences{{0, {0}}, {3, {5, 12}}};
        QTest::newRow("an empty range") << "needle" << 4 << 4 << true << Occurrences{};
        QTest::newRow("empty text") << "" << 0 << 6 << true << Occurrences{};
    }

    // A findAll answers only with occurred signals, never with matched ones.
    void findAll()
    {
        QFETCH(QString, text);
        QFETCH(int, first);
        QFETCH(int, end);
        QFETCH(bool, caseSensitive);
        QFETCH(Occurrences, expected);

        Setup s;
        setUp(s, sample());
        s.finder->findAll(text, first, end, caseSensitive);
        QTRY_COMPARE(s.finished(), 1);
        QCOMPARE(s.recorder.occurrences, expected);
        QVERIFY(s.recorder.matches.isEmpty());
    }

    // Each answer carries the serial of the request it answers, so a search
    // of the same text asked again with other flags is told from the first.
    void answersCarryTheirRequest()
    {
        Setup s;
        setUp(s, sample());
        // Each pair is filled from the request serial, the last argument of matched and occurred.
        QList<QPair<quint64, int>> answers;     // (request, page)
        connect(s.finder, &LmPagedTextFinder::matched, &s.recorder,
                [&](const QString &, int page, int, quint64, quint64 request) { answers.append({request, page}); });
        connect(s.finder, &LmPagedTextFinder::occurred, &s.recorder,
                [&](const QString &, int page, const QList<int> &, quint64, quint64 request) {
                    answers.append({request, page});
                });
        const QString text = QStringLiteral("Needle");
        // find and findAll return the serial that their answers carry.
        const quint64 any = s.finder->find(text, 0, 0, false, false, false);
        const quint64 exact = s.finder->find(text, 0, 0, false, true, false);
        const quint64 all = s.finder->findAll(text, 0, 6, true);
        // Serials are positive and grow in the order the requests are made.
        QVERIFY(any > 0 && exact > any && all > exact);
        QTRY_COMPARE(s.finished(), 3);
        // The case-insensitive find meets page 0's "needle" first. Case-sensitive "Needle" appears
        // only on page 4, for both the find and the findAll.
        QCOMPARE(answers, (QList<QPair<quint64, int>>{{any, 0}, {exact, 4}, {all, 4}}));
    }

    // A cancel stops the running find after the page it reads; a find
    // queued meanwhile stays pending and runs with the next invocation. The
    // occurrence search is cancelled separately.
    void cancel()
    {
        LmTestDoc doc = sample();
        // Page 1 blocks the first search. Page 4 blocks the one in the second half; page 4 is
        // never read before then, as textCalls(4) shows.
        doc.pages[1].blockText = true;
        doc.pages[4].blockText = true;     // for the second search (texts are cached)
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc);
        // "missing" is on no page, so this search would read every page, but it blocks on page 1.
        s.finder->find(QStringLiteral("missing"), 0, 0, false, true, false);
        QVERIFY(files.waitStarted());
        s.finder->cancelFind();
        s.finder->cancelFindAll();
        s.finder->find(QStringLiteral("abcd"), 3, 0, false, true, false);
        files.open();
        QTRY_COMPARE(s.finished(), 2);
        // The cancelled find still finishes, with no match. The queued find starts at page 3 and
        // matches at once.
        QCOMPARE(s.recorder.events, (QStringList{"findStarted", "findFinished", "findStarted", "matched abcd 3 0",
                                                 "findFinished"}));
        // Pages 0 and 1 were read once each, and page 2 never, so the cancel took effect right
        // after page 1.
        QCOMPARE(s.textCalls(0), 1);
        QCOMPARE(s.textCalls(1), 1);
        QCOMPARE(s.textCalls(2), 0);
        QCOMPARE(s.textCalls(3), 1);
        QCOMPARE(s.textCalls(4), 0);

        // cancelFindAll does not stop a find-next search (which blocks on page 4).
        files.close();
        // Pages 0, 1 and 3 come from the text cache. Page 2 is read, page 4 blocks, and page 5
        // holds "aaaaa" at 0.
        s.finder->find(QStringLiteral("aaaaa"), 0, 0, false, true, false);
        QVERIFY(files.waitStarted());
        s.finder->cancelFindAll();
        files.open();
        QTRY_COMPARE(s.finished(), 3);
        // The find ran on to page 5 despite cancelFindAll.
        QCOMPARE(s.recorder.matches.last(), qMakePair(5, 0));
    }

    void clearRequests()
    {
        LmTestDoc doc = sample();
        doc.pages[0].blockText = true;
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc);
        // This search takes its request off the list before it blocks on page 0, so clearFinds
        // below does not drop it.
        s.finder->find(QStringLiteral("needle"), 0, 0, false, true, false);     // blocks
        QVERIFY(files.waitStarted());
        s.finder->findAll(QStringLiteral("aa"), 0, 6, true);
        s.finder->find(QStringLiteral("abcd"), 0, 0, false, true, false);
        s.finder->findAll(QStringLiteral("needle"), 0, 6, true);
        s.finder->find(QStringLiteral("plain"), 0, 0, false, true, false);
        // Drops the pending find-next requests for "abcd" and "plain" but keeps both findAll
        // requests.
        s.finder->clearFinds();
        files.open();
        // Three requests run: the blocked find and the two findAll searches.
        QTRY_COMPARE(s.finished(), 3);
        QCOMPARE(s.recorder.matches, (Matches{{0, 0}}));
        // The occurrences arrive in queue order: "aa" on page 5, then the needles on pages 0 and
        // 3.
        QCOMPARE(s.recorder.occurrences, (Occurrences{{5, {0, 2}}, {0, {0}}, {3, {5, 12}}}));

        // The document caches its texts: a new one blocks again.
        files.close();
        // A fresh document has no cached texts, so page 0 blocks again.
        Setup t;
        setUp(t, doc);
        t.finder->find(QStringLiteral("needle"), 0, 0, false, true, false);
        QVERIFY(files.waitStarted());
        t.finder->findAll(QStringLiteral("aa"), 0, 6, true);
        t.finder->find(QStringLiteral("abcd"), 0, 0, false, true, false);
        // Only the pending "aa" findAll is dropped; the "abcd" find stays and matches at (3, 0).
        t.finder->clearFindAlls();
        files.open();
        QTRY_COMPARE(t.finished(), 2);
        QCOMPARE(t.recorder.matches, (Matches{{0, 0}, {3, 0}}));
        QVERIFY(t.recorder.occurrences.isEmpty());
    }

    // wait covers a search whose request already left the list.
    void waitForRunningSearch()
    {
        LmTestDoc doc = sample();
        doc.pages[2].blockText = true;
        LmBlockFiles files;
        files.attach(doc);
        Setup s;
        setUp(s, doc);
        // wait(0) returns true while nothing runs.
        QVERIFY(s.finder->wait(0));
        // The request leaves the list as the search starts, and the search then blocks on page 2.
        s.finder->findAll(QStringLiteral("needle"), 0, 6, true);
        QVERIFY(files.waitStarted());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!s.finder->wait(0));
        QVERIFY(!s.finder->wait(250));
        QVERIFY(timer.elapsed() >= 250);
        files.open();
        QVERIFY(s.finder->wait(-1));
        QTRY_COMPARE(s.finished(), 1);
        // Case-sensitive "needle" occurs on pages 0 and 3.
        QCOMPARE(s.recorder.occurrences.size(), 2);
    }

    // Without a document the requests stay pending until one is set.
    void documents()
    {
        Setup s;
        setUp(s, sample(), false);
        // The expected warning must be registered before the find that logs it.
        QTest::ignoreMessage(QtWarningMsg, "document is null when finding");
        s.finder->find(QStringLiteral("abcd"), 0, 0, false, true, false);
        // The finder's thread has run the request once this, queued after
        // it, returns.
        QVERIFY(QMetaObject::invokeMethod(s.finder, [] {}, Qt::BlockingQueuedConnection));
        // The request is still pending without a document, but no search is running, so wait(0)
        // succeeds and nothing has finished.
        QVERIFY(s.finder->wait(0));
        QCOMPARE(s.finished(), 0);

        // Setting the finder's own document again keeps it: the new
        // reference is taken before the old one is given back.
        LmDocument *only = LmTestDoc::open(m_factory, sample());
        QPointer<LmDocument> watch = only;
        // Setting the same document twice must leave its single finder reference in place.
        s.finder->setDocument(only);
        s.finder->setDocument(only);
        QVERIFY(watch);
        // The count of 1 is the finder's reference alone, since the test took none on this
        // document.
        QCOMPARE(only->ref.loadRelaxed(), 1);
        s.finder->find(QStringLiteral("needle"), 4, 0, false, false, false);
        // Setting a document ran the pending "abcd" request, giving (3, 0), before this find,
        // which finds (4, 5) without case.
        QTRY_COMPARE(s.finished(), 2);
        QCOMPARE(s.recorder.matches, (Matches{{3, 0}, {4, 5}}));
        // Switching back gives up the finder's last reference on the other document, so it is
        // deleted. QTRY waits for that deletion.
        s.finder->setDocument(s.document);
        QTRY_VERIFY(!watch);

        // The texts the finder keeps belong to the document they came from.
        LmTestDoc changed = sample();
        // In this document page 3 holds "needle" at offset 3 rather than 5.
        changed.pages[3].text = {{QStringLiteral("xx needle")}};
        LmDocument *other = LmTestDoc::open(m_factory, changed);
        s.finder->setDocument(other);
        s.finder->find(QStringLiteral("needle"), 3, 0, false, true, false);
        QTRY_COMPARE(s.finished(), 3);
        // Offset 3 shows the search read the new document's page 3, not the text kept from the
        // earlier one.
        QCOMPARE(s.recorder.matches.last(), qMakePair(3, 3));
    }

    // The generated books used here and by the benchmark are reproducible.
    void generatedBooks()
    {
        // The same arguments give the same JSON, and changing the last argument gives a different
        // book.
        QCOMPARE(LmTestDoc::words(3, 300, 5).toJson(), LmTestDoc::words(3, 300, 5).toJson());
        QVERIFY(LmTestDoc::words(3, 300, 5).toJson() != LmTestDoc::words(3, 300, 6).toJson());
        const LmTestDoc doc = LmTestDoc::words(2, 3000, 1);
        QCOMPARE(doc.pages.size(), 2);
        // The first text entry of page 0, joined with newlines, is between 3000 and 3100
        // characters long.
        const int length = doc.pages[0].text.at(0).join(QLatin1Char('\n')).size();
        QVERIFY(length >= 3000 && length < 3100);
    }

    // The cache and the finder on their own threads call into one document
    // one call at a time.
    void cacheAndFinderShareADocument()
    {
        LmTestDoc doc = LmTestDoc::words(40, 400, 7);
        for (LmTestPage &p : doc.pages) {
            p.width = 200;
            p.height = 200;
            // paintText is set on every page, so painting also calls into the document alongside
            // the finder's text reads.
            p.paintText = true;
        }
        Setup s;
        setUp(s, doc);
        // The cache needs a view, and the view needs a model holding the document, as in the
        // render cache tests.
        LmDocModel *model = new LmDocModel;
        model->ref.ref();
        model->setBook(new LmBookInfo(QStringLiteral("book")));
        model->setDocument(s.document);
        {
            LmTestDocView view;
            view.setDocModel(model);
            LmPagedRenderCache *cache = new LmPagedRenderCache(&view);
            // With 2^40 bytes as the limit, the window is not cut short by the cache size.
            cache->setCacheSize(qint64(1) << 40);
            cache->setDocument(s.document);
            LmWorkerThread renderThread(cache);
            // Eight passes (i = 0, 5, ..., 35), each queuing one findAll and one find, give 16
            // findFinished signals.
            for (int i = 0; i < 40; i += 5) {
                cache->request(i, i + 1, i);
                s.finder->findAll(QStringLiteral("the"), 0, 40, false);
                // "zzz" is on no page and wrap is on, so each of these finds reads every page.
                s.finder->find(QStringLiteral("zzz"), i, 0, false, false, true);
            }
            QTRY_COMPARE(s.finished(), 16);
            // The cache is idle, cancelled and its thread stopped before the view at the end of
            // this block is destroyed.
            QVERIFY(cache->wait(-1));
            cache->cancel();
            renderThread.stop();
        }
        const QJsonObject stats = LmTestDoc::stats(s.document);
        // No two calls into the document ever ran at the same time.
        QCOMPARE(stats.value(QLatin1String("overlaps")).toInt(), 0);
        // Page 38 lies past the last requested page, 35, so it was painted as part of the window
        // around it.
        QVERIFY(stats.value(QLatin1String("paintCalls")).toArray().at(38).toInt() > 0);
        // Gives back the reference taken when the model was created.
        model->release();
    }
};

QTEST_MAIN(TestPagedTextFinder)
#include "tst_lmpagedtextfinder.moc"
