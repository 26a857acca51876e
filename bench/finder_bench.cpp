// The text finder over a generated book (LmTestDoc::words) beside grep and
// plain loops in the same run: every occurrence of a word, cold (the first
// search, which fetches each page text) and warm, with and without case;
// and a whole-book find-next that matches nothing.
// The reference figures: grep -cF / -ciF over the texts dumped one page per
// line (line feeds as tabs), which must count the pages reported; grep -oF
// | wc -l, which must count the offsets; fetching every LmDocPage::text()
// (the cold goal, 1.2x); a QString::indexOf loop over the same texts (the
// warm goal, 1.5x).
// Warm figures are the best of three runs. Building page texts in the test
// plug-in is all allocation, so the cold runs and the fetch share one thread
// (one allocator state), in the order cold without case, fetch, cold with case.
// Usage: bench_finder [--pages N] [--chars N] [--word W]
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpagedtextfinder_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSemaphore>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cstdio>

#include "lmbenchargs.h"

namespace {

struct Result
{
    double ms = 0;
    int pages = 0;
    qint64 offsets = 0;
    int matches = 0;
};

// Runs one request on the finder's thread and waits for its end.
class FinderRun
{
public:
    explicit FinderRun(LmPagedTextFinder *finder)
    {
        QObject::connect(finder, &LmPagedTextFinder::occurred, finder,
                         [this](const QString &, int, const QList<int> &offsets) {
                             ++m_result.pages;
                             m_result.offsets += offsets.size();
                         }, Qt::DirectConnection);
        QObject::connect(finder, &LmPagedTextFinder::matched, finder,
                         [this](const QString &, int, int) { ++m_result.matches; }, Qt::DirectConnection);
        QObject::connect(finder, &LmPagedTextFinder::findFinished, finder, [this] { m_done.release(); },
                         Qt::DirectConnection);
    }

    template <typename Start>
    Result run(Start start)
    {
        m_result = Result();
        QElapsedTimer timer;
        timer.start();
        start();
        m_done.acquire();
        m_result.ms = timer.nsecsElapsed() / 1e6;
        return m_result;
    }

private:
    Result m_result;
    QSemaphore m_done;
};

qint64 grepCount(const QString &command)
{
    QProcess p;
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
    p.waitForFinished(-1);
    return p.readAllStandardOutput().trimmed().toLongLong();
}

double grepMs(const QString &command)
{
    QElapsedTimer timer;
    timer.start();
    grepCount(command);
    return timer.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int pages = 5000;
    int chars = 3000;
    QString word = QStringLiteral("the zenith");
    const QStringList args = app.arguments();
    pages = lmBenchOption(args, "--pages", pages);
    chars = lmBenchOption(args, "--chars", chars);
    word = lmBenchOption(args, "--word", word);

    LmDocFactory factory;
    factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    // One copy of the book per cold run, so that each is a first pass.
    const LmTestDoc generated = LmTestDoc::words(pages, chars, 2026);
    LmDocument *docs[3];
    for (LmDocument *&d : docs) {
        d = LmTestDoc::open(factory, generated);
        if (!d) {
            std::fprintf(stderr, "cannot open the generated book\n");
            return 1;
        }
        d->ref.ref();
    }
    LmDocument *doc = docs[0];

    // Everything that reads page texts runs on one worker thread (the
    // finder's), so that it works with the same allocator state: the cold
    // search without case, the reference fetch, then the cold search with
    // case, each on its own copy of the book.
    QThread thread;
    thread.start();
    QObject onThread;
    onThread.moveToThread(&thread);
    auto newFinder = [&](LmDocument *searched) {
        LmPagedTextFinder *f = new LmPagedTextFinder;
        f->setDocument(searched);
        f->moveToThread(&thread);
        return f;
    };
    LmPagedTextFinder *second = newFinder(docs[2]);
    FinderRun run2(second);
    const Result coldCi = run2.run([&] { second->findAll(word, 0, pages, false); });

    // Reference: every page text fetched once (what a cold search must do).
    QVector<QString> texts(pages);
    qint64 total = 0;
    double fetchMs = 0;
    QMetaObject::invokeMethod(&onThread, [&] {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < pages; ++i) {
            const LmPageText t = doc->page(i)->text();
            texts[i] = t.textRange(0, t.length());
        }
        fetchMs = timer.nsecsElapsed() / 1e6;
    }, Qt::BlockingQueuedConnection);

    for (const QString &text : texts)
        total += text.size();

    // Reference: a plain indexOf loop over the same texts.
    auto loop = [&](Qt::CaseSensitivity cs, Result *r) {
        QElapsedTimer t;
        t.start();
        *r = Result();
        for (const QString &text : texts) {
            int found = 0;
            for (int i = text.indexOf(word, 0, cs); i >= 0; i = text.indexOf(word, i + word.size(), cs))
                ++found;
            if (found) {
                ++r->pages;
                r->offsets += found;
            }
        }
        r->ms = t.nsecsElapsed() / 1e6;
    };
    // Warm figures are the best of three runs (the machine is shared).
    auto best = [](const Result &a, const Result &b) { return a.ms <= b.ms ? a : b; };
    Result loopCs, loopCi, r;
    loop(Qt::CaseSensitive, &loopCs);
    loop(Qt::CaseInsensitive, &loopCi);
    for (int i = 0; i < 2; ++i) {
        loop(Qt::CaseSensitive, &r);
        loopCs = best(loopCs, r);
        loop(Qt::CaseInsensitive, &r);
        loopCi = best(loopCi, r);
    }

    QTemporaryDir dir;
    const QString dump = dir.filePath(QStringLiteral("pages.txt"));
    {
        QFile f(dump);
        f.open(QIODevice::WriteOnly);
        for (const QString &text : texts) {
            QString line = text;
            line.replace(QLatin1Char('\n'), QLatin1Char('\t'));
            f.write(line.toUtf8());
            f.write("\n");
        }
    }
    const QString w = word;
    const qint64 grepPagesCs = grepCount(QStringLiteral("grep -cF -- '%1' '%2'").arg(w, dump));
    const qint64 grepPagesCi = grepCount(QStringLiteral("grep -ciF -- '%1' '%2'").arg(w, dump));
    const qint64 grepOffsetsCs = grepCount(QStringLiteral("grep -oF -- '%1' '%2' | wc -l").arg(w, dump));
    const qint64 grepOffsetsCi = grepCount(QStringLiteral("grep -oiF -- '%1' '%2' | wc -l").arg(w, dump));
    const double grepCsMs = grepMs(QStringLiteral("grep -cF -- '%1' '%2'").arg(w, dump));
    const double grepCiMs = grepMs(QStringLiteral("grep -ciF -- '%1' '%2'").arg(w, dump));


    LmPagedTextFinder *finder = newFinder(docs[1]);
    FinderRun run(finder);
    const Result coldCs = run.run([&] { finder->findAll(word, 0, pages, true); });
    Result warmCs = run.run([&] { finder->findAll(word, 0, pages, true); });
    Result warmCi = run.run([&] { finder->findAll(word, 0, pages, false); });
    const QString missing = QStringLiteral("qqqqqq");
    Result miss = run.run([&] { finder->find(missing, pages / 2, 0, false, true, true); });
    for (int i = 0; i < 2; ++i) {
        warmCs = best(warmCs, run.run([&] { finder->findAll(word, 0, pages, true); }));
        warmCi = best(warmCi, run.run([&] { finder->findAll(word, 0, pages, false); }));
        miss = best(miss, run.run([&] { finder->find(missing, pages / 2, 0, false, true, true); }));
    }
    std::printf("book: %d pages, %lld characters (%.1f MB of text), word \"%s\"\n", pages, total,
                total / 1e6, qPrintable(word));
    std::printf("%-34s %10s %8s %10s\n", "run", "ms", "pages", "offsets");
    auto row = [](const char *name, double ms, qint64 p, qint64 o) {
        std::printf("%-34s %10.1f %8lld %10lld\n", name, ms, p, o);
    };
    row("fetch every LmDocPage::text()", fetchMs, pages, 0);
    row("finder, cold, case", coldCs.ms, coldCs.pages, coldCs.offsets);
    row("finder, cold, no case", coldCi.ms, coldCi.pages, coldCi.offsets);
    row("QString::indexOf loop, case", loopCs.ms, loopCs.pages, loopCs.offsets);
    row("finder, warm, case", warmCs.ms, warmCs.pages, warmCs.offsets);
    row("QString::indexOf loop, no case", loopCi.ms, loopCi.pages, loopCi.offsets);
    row("finder, warm, no case", warmCi.ms, warmCi.pages, warmCi.offsets);
    row("grep -cF (pages), -oF|wc -l", grepCsMs, grepPagesCs, grepOffsetsCs);
    row("grep -ciF (pages), -oiF|wc -l", grepCiMs, grepPagesCi, grepOffsetsCi);
    row("finder, find-next miss, warm", miss.ms, miss.matches, 0);

    const bool counts = coldCs.pages == grepPagesCs && warmCs.pages == grepPagesCs && coldCs.offsets == grepOffsetsCs
            && warmCs.offsets == grepOffsetsCs && coldCi.pages == grepPagesCi && warmCi.pages == grepPagesCi
            && coldCi.offsets == grepOffsetsCi && warmCi.offsets == grepOffsetsCi;
    std::printf("counts equal grep's: %s\n", counts ? "yes" : "NO");
    std::printf("cold / fetch: case %.2fx, no case %.2fx (goal 1.2x)\n", coldCs.ms / fetchMs, coldCi.ms / fetchMs);
    std::printf("warm / indexOf loop: case %.2fx, no case %.2fx (goal 1.5x)\n", warmCs.ms / loopCs.ms,
                warmCi.ms / loopCi.ms);
    std::printf("find-next miss over the whole book: %.1f ms (goal 100 ms)\n", miss.ms);

    finder->deleteLater();
    second->deleteLater();
    thread.quit();
    thread.wait();
    for (LmDocument *d : docs)
        d->release();
    return counts ? 0 : 1;
}
