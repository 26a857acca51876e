// The paged view on a long book, each figure beside its reference measured
// in the same run:
//  1. 5,000 pages of three sizes: the first layout (the book already
//     loaded), the relayout after a zoom step and a scroll step near the
//     end (visible-page update and paint), beside one pass over the page
//     sizes (goals: first layout 50 ms, the others 16 ms);
//  2. pages that take 20 ms to paint, the window around page 0 rendering:
//     setCurrentPage(4000) until page 4000 shows in a grab, beside one
//     direct paint (goal: two paints + 50 ms);
//  3. a paint with a selection and annotations and a mouse move over a page
//     whose text was read, while another page paints for 1 s, beside the
//     same when idle (goal: 16 ms each).
// Usage: bench_pagedview [--pages N]
#include "../tests/lmview/paged/lmpagedtestutil.h"
#include "../tests/lmview/paged/lmpagedviewfixture.h"

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpageddocview.h>
#include <lmview/paged/lmpageddocview_p.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>

#include <cstdio>
#include <functional>

#include "lmbenchargs.h"

namespace {

double msOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e6;
}

// The fastest of a few runs.
double bestOf(int runs, const std::function<void()> &work)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i)
        best = qMin(best, msOf(work));
    return best;
}

void line(const char *what, double ms)
{
    std::printf("  %-56s %8.3f ms\n", what, ms);
}

// A view on its own threads, shown at 900 x 700, taking the model when the
// benchmark says.
LmPagedViewOptions benchOptions(const LmTestDoc &doc, int cachePages)
{
    LmPagedViewOptions o;
    o.size = QSize(900, 700);
    o.barsOff = false;
    o.attach = false;
    double w = 0, h = 0;
    for (const LmTestPage &p : doc.pages) {
        w = qMax(w, p.width);
        h = qMax(h, p.height);
    }
    o.cacheBytes = qint64(w) * qint64(h) * 4 * cachePages;
    return o;
}

bool layoutBench(LmDocFactory &factory, int pages)
{
    LmTestDoc doc;
    const QSizeF sizes[] = {QSizeF(600, 800), QSizeF(420, 595), QSizeF(800, 600)};
    for (int i = 0; i < pages; ++i)
        doc.pages.append(LmTestPage(sizes[i % 3].width(), sizes[i % 3].height()));
    LmPagedViewFixture b(factory);
    if (!b.open(doc, benchOptions(doc, 3)))
        return false;

    volatile double sum = 0;
    const double pass = bestOf(5, [&]() {
        for (int i = 0; i < pages; ++i) {
            double w = 0, h = 0;
            b.document->page(i)->size(&w, &h);
            sum += h;
        }
    });
    const double first = msOf([&]() {
        b.view->setDocModel(b.model);
        b.layOut();
    });
    b.settle();
    b.view->triggerAction(LmAbstractDocView::ZoomIn);
    const double relayout = msOf([&]() { b.layOut(); });
    b.settle();
    QScrollBar *bar = b.view->verticalScrollBar();
    b.view->setScrollPosition(QPoint(0, bar->maximum() - 3000));
    b.settle();
    b.waitImage(b.view->currentPage(), 5000);
    const double scroll = bestOf(5, [&]() {
        bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        b.view->viewport()->repaint();
    });

    std::printf("%d pages of three sizes\n", pages);
    line("reference: one pass over the page sizes", pass);
    line("first layout (goal 50 ms)", first);
    line("relayout after a zoom step (goal 16 ms)", relayout);
    line("scroll step near the end: update and paint (goal 16 ms)", scroll);
    return first < 50 && relayout < 16 && scroll < 16;
}

bool jumpBench(LmDocFactory &factory, int pages)
{
    const int target = qMin(4000, pages - 1);
    LmTestDoc doc = LmTestDoc::paged(pages, 500, 700);
    for (LmTestPage &p : doc.pages) {
        p.delayMs = 20;
        p.color = QColor(0, 128, 0);
    }
    LmPagedViewFixture b(factory);
    if (!b.open(doc, benchOptions(doc, 7)))
        return false;
    const double paint = bestOf(3, [&]() {
        LmDocPage *page = b.document->page(target + 1);
        QImage image(page->size(1.0, 0), QImage::Format_ARGB32);
        image.fill(Qt::white);
        page->paint(&image, 1.0, 1.0, 0);
    });
    b.view->setDocModel(b.model);
    b.settle();
    QThread::msleep(30);        // pages around 0 are rendering
    QImage grab;
    const double jump = msOf([&]() {
        b.view->setCurrentPage(target);
        b.waitImage(target, 5000);
        QCoreApplication::processEvents();
        grab = b.view->viewport()->grab().toImage();
    });
    const QRect frame = b.view->pageExtents(target).translated(-b.view->scrollPosition());
    const bool shown = grab.pixelColor(frame.center()) == QColor(0, 128, 0);

    std::printf("%d pages of 500 x 700 painting 20 ms each, window around 0 rendering\n", pages);
    line("reference: one direct paint", paint);
    line(qPrintable(QStringLiteral("setCurrentPage(%1) until it shows in a grab").arg(target)), jump);
    line("goal: two paints + 50 ms", 2 * paint + 50);
    std::printf("  page %d in the grab: %s\n", target, shown ? "yes" : "no");
    return shown && jump <= 2 * paint + 50;
}

bool busyBench(LmDocFactory &factory)
{
    LmTestDoc doc = LmTestDoc::paged(4, 600, 400);
    for (int i = 0; i < 4; ++i) {
        QStringList lines;
        for (int l = 0; l < 12; ++l)
            lines.append(QStringLiteral("line %1 of page %2 with a few more words on it").arg(l).arg(i));
        doc.pages[i].text = {lines};
        doc.pages[i].paintText = true;
    }
    doc.pages[2].block = true;      // paints (holding the document lock) until released
    LmBlockFiles files;
    files.attach(doc);
    doc.blockTimeoutMs = 5000;
    LmPagedViewFixture b(factory);
    if (!b.open(doc, benchOptions(doc, 4)))
        return false;
    b.view->setDocModel(b.model);
    b.settle();
    b.waitImage(0, 5000);
    b.waitImage(1, 5000);
    for (int i = 0; i < 2; ++i)
        b.document->page(i)->text();
    LmAnnotations *annotations = b.model->book()->annotations();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    annotations->append(new LmAnnotation(LmAnnotation::Highlight, LmDocRange(LmDocPoint(0, 30), LmDocPoint(0, 200)),
                                         QString(), now));
    annotations->append(new LmAnnotation(LmAnnotation::Underline, LmDocRange(LmDocPoint(1, 0), LmDocPoint(1, 300)),
                                         QString(), now));
    b.view->select(LmDocRange(LmDocPoint(0, 100), LmDocPoint(1, 120)));
    QWidget *vp = b.view->viewport();
    const QPoint onText = b.view->viewPointFromDocPoint(LmDocPoint(0, 25.0, 40.0));
    int moves = 0;
    auto paintAndMove = [&](double *paintMs, double *moveMs) {
        *paintMs = bestOf(5, [&]() { vp->repaint(); });
        *moveMs = bestOf(5, [&]() {
            const QPoint pos = onText + QPoint(++moves % 7, 0);
            QMouseEvent event(QEvent::MouseMove, pos, vp->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                              Qt::NoModifier);
            QApplication::sendEvent(vp, &event);
        });
    };

    files.waitStarted(5000);
    QThread::msleep(20);
    double busyPaint, busyMove;
    paintAndMove(&busyPaint, &busyMove);
    const bool stillBlocked = !QFile::exists(files.release);
    files.open();
    b.waitImage(2, 5000);
    b.d()->renderCache->wait(-1);
    double idlePaint, idleMove;
    paintAndMove(&idlePaint, &idleMove);

    std::printf("another page painting for 1 s (held: %s)\n", stillBlocked ? "yes" : "no");
    line("reference: paint with selection and annotations, idle", idlePaint);
    line("paint with selection and annotations, busy (goal 16 ms)", busyPaint);
    line("reference: mouse move over a read page, idle", idleMove);
    line("mouse move over a read page, busy (goal 16 ms)", busyMove);
    return busyPaint < 16 && busyMove < 16;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                      : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int pages = 5000;
    const QStringList args = app.arguments();
    pages = lmBenchOption(args, "--pages", pages);
    LmDocFactory factory;
    factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    bool ok = layoutBench(factory, pages);
    ok &= jumpBench(factory, pages);
    ok &= busyBench(factory);
    return ok ? 0 : 1;
}
