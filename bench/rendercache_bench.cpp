// The render cache moving far: pages that take 20 ms to paint render around
// page 0, then the view asks for the pages around page 4000. The figure is
// the time from that request to renderFinished(4000), emitted on the render
// thread and received on the GUI thread, beside one direct LmDocPage::paint
// measured in the same run (goal: two paints + 10 ms).
// Usage: bench_rendercache [--pages N] [--delay MS]
#include "../tests/lmview/lmtestdocview.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>

#include <atomic>
#include <cstdio>

#include "lmbenchargs.h"

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                      : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int pages = 5000;
    int delay = 20;
    const QStringList args = app.arguments();
    pages = lmBenchOption(args, "--pages", pages);
    delay = lmBenchOption(args, "--delay", delay, 0);
    const int target = qMin(4000, pages - 1);

    LmDocFactory factory;
    factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    LmTestDoc book = LmTestDoc::paged(pages, 500, 700);
    for (LmTestPage &p : book.pages)
        p.delayMs = delay;
    LmDocument *doc = LmTestDoc::open(factory, book);
    if (!doc) {
        std::fprintf(stderr, "cannot open the generated book\n");
        return 1;
    }
    LmDocModel *model = new LmDocModel;
    model->ref.ref();
    model->setBook(new LmBookInfo(QStringLiteral("bench")));
    model->setDocument(doc);

    // Reference: one direct paint of a page like the target (image and
    // all, as the cache does it), the fastest of three.
    double paintMs = 1e9;
    for (int i = 1; i <= 3; ++i) {
        QElapsedTimer timer;
        timer.start();
        LmDocPage *page = doc->page(qMin(target + i, pages - 1));
        QImage image(page->size(1.0, 0), QImage::Format_ARGB32);
        image.fill(Qt::white);
        page->paint(&image, 1.0, 1.0, 0);
        paintMs = qMin(paintMs, timer.nsecsElapsed() / 1e6);
    }

    LmTestDocView view;
    view.setDocModel(model);
    LmPagedRenderCache *cache = new LmPagedRenderCache(&view);
    cache->setCacheSize(qint64(500) * 700 * 4 * 7);
    cache->setDocument(doc);
    QThread thread;
    cache->moveToThread(&thread);
    thread.start();

    std::atomic<qint64> emittedNs{-1};
    qint64 receivedNs = -1;
    QElapsedTimer since;
    QEventLoop loop;
    QObject::connect(cache, &LmPagedRenderCache::renderFinished, cache, [&](int index) {
        if (index == target && emittedNs.load() < 0)
            emittedNs = since.nsecsElapsed();
    }, Qt::DirectConnection);
    QObject::connect(cache, &LmPagedRenderCache::renderFinished, &loop, [&](int index) {
        if (index == target && receivedNs < 0) {
            receivedNs = since.nsecsElapsed();
            loop.quit();
        }
    });
    int startedAroundZero = 0;
    QObject::connect(cache, &LmPagedRenderCache::renderStarted, &loop, [&](int index) {
        if (index < 10)
            ++startedAroundZero;
    });

    cache->request(0, 1, 0);
    QThread::msleep(delay / 2 + 2);     // a page around 0 is being painted
    since.start();
    cache->request(target, target + 1, target);
    loop.exec();
    const double emittedMs = emittedNs.load() / 1e6;
    const double receivedMs = receivedNs / 1e6;

    std::printf("pages: %d of 500 x 700, %d ms each; request around %d while page 0's window renders\n", pages,
                delay, target);
    std::printf("%-44s %8.1f ms\n", "one direct LmDocPage::paint", paintMs);
    std::printf("%-44s %8.1f ms\n", "request -> renderFinished emitted", emittedMs);
    std::printf("%-44s %8.1f ms\n", "request -> renderFinished on the GUI thread", receivedMs);
    std::printf("%-44s %8.1f ms\n", "goal: two paints + 10 ms", 2 * paintMs + 10);
    std::printf("pages around 0 started before: %d\n", startedAroundZero);

    cache->cancel();
    cache->wait(-1);
    cache->deleteLater();
    thread.quit();
    thread.wait();
    view.setDocModel(nullptr);
    model->release();
    return receivedMs <= 2 * paintMs + 10 ? 0 : 1;
}
