// The fluid view at 1000 x 800 on a section of 1,200 paragraphs (about
// 185 KB), each figure beside its reference measured in the same run:
//  1. a full-viewport frame with 0, 100 and 1,000 highlights, beside a bare
//     QWebFrame::render of the same page (goal: under 16 ms at 1,000);
//  2. a section switch, setCurrentPage until the page is painted with its
//     annotations in, with 0 and 1,000 annotations, also while another view
//     opens a book between runs, and a book switch (the model's document
//     replaced) until its first section is painted, beside a bare QWebView
//     loading the same bytes (goal: under 100 ms);
//  3. a frame with 100 highlights once an iframe at the end of the section
//     has reloaded itself 200 times.
// Usage: bench_fluidview [--runs N]
#include "../tests/lmview/fluid/lmfluidviewfixture.h"

#include <lmview/fluid/lmfluidscript.h>

#include <QtCore/QElapsedTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "lmbenchargs.h"

namespace {

const QSize kSize(1000, 800);
const int kParagraphs = 1200;
const QString kLong = QStringLiteral("lmdoc:/text/long.html");
const int kFrameLoads = 200;

double msOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return timer.nsecsElapsed() / 1e6;
}

// The runs' times, sorted; before runs untimed ahead of each.
std::vector<double> timesOf(int runs, const std::function<void()> &work,
                            const std::function<void()> &before = std::function<void()>())
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (before)
            before();
        times.push_back(msOf(work));
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Median and best: other work on the machine only ever adds time.
void line(const char *what, const std::vector<double> &times)
{
    std::printf("  %-58s %8.3f ms (best %.3f)\n", what, times[times.size() / 2], times.front());
}

LmTestDoc book()
{
    LmTestDoc doc = LmTestDoc::fluidSample();
    doc.addLongSection(QStringLiteral("/text/long.html"), kParagraphs);
    return doc;
}

// n highlights spread over the paragraphs, each over a word or two.
void addHighlights(LmAnnotations *set, int n)
{
    QList<LmAnnotation *> list;
    for (int i = 0; i < n; ++i) {
        const int p = int(qint64(i) * kParagraphs / qMax(n, 1));
        const QString node = QStringLiteral("body.%1.0:").arg(2 * p + 1);
        list.append(new LmAnnotation(LmAnnotation::Highlight, LmDocRange(kLong, node + "12", node + "40"), QString(),
                                     QDateTime()));
    }
    set->append(list);
}

QImage frameImage()
{
    QImage image(kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    return image;
}

bool paintBench(LmDocFactory &factory, int runs)
{
    std::printf("Full-viewport frame, %dx%d, %d paragraphs, middle of the section\n", kSize.width(),
                kSize.height(), kParagraphs);
    bool ok = true;
    for (int n : {0, 100, 1000}) {
        LmFluidViewFixture f(factory);
        if (!f.open(book(), QStringLiteral("lmf"), kSize)) {
            std::printf("  cannot open the book\n");
            return false;
        }
        f.view->setCurrentPage(3);
        f.waitIdle();
        addHighlights(f.annotations(), n);
        f.view->setScrollPosition(QPoint(0, f.frame()->contentsSize().height() / 2));
        QApplication::processEvents();
        QWidget *web = f.view->webView();
        QImage image = frameImage();
        const std::vector<double> view = timesOf(runs, [&] { web->render(&image); });
        QImage bare = frameImage();
        const std::vector<double> reference = timesOf(runs, [&] {
            QPainter painter(&bare);
            f.frame()->render(&painter);
        });
        char what[128];
        std::snprintf(what, sizeof what, "view paint, %d highlights (%d in the page)", n,
                      f.eval("document.annotations ? document.annotations.length : 0").toInt());
        line(what, view);
        line("  bare QWebFrame::render of the same page", reference);
        if (n == 1000 && view.front() >= 16)
            ok = false;
    }
    return ok;
}

// The long section with 100 highlights and an iframe at its end whose two
// pages lead to each other at once, painted once the frame has loaded many
// times. Run last: what the engine keeps of it changes no figure before.
bool frameReloadBench(LmDocFactory &factory, int runs)
{
    std::printf("Full-viewport frame beside a self-reloading iframe\n");
    LmTestDoc doc = book();
    QByteArray &html = doc.contents.last().second;
    html.replace("</body>", "<iframe src=\"/text/r1.html\"></iframe></body>");
    doc.addContent(QStringLiteral("/text/r1.html"), "<meta http-equiv=\"refresh\" content=\"0;url=/text/r2.html\">1");
    doc.addContent(QStringLiteral("/text/r2.html"), "<meta http-equiv=\"refresh\" content=\"0;url=/text/r1.html\">2");
    LmFluidViewFixture f(factory);
    if (!f.open(doc, QStringLiteral("lmf"), kSize))
        return false;
    f.view->setCurrentPage(3);
    f.waitIdle();
    addHighlights(f.annotations(), 100);
    int loads = 0;
    QObject::connect(f.d()->webView, &QWebView::loadFinished, [&] { ++loads; });
    while (loads < kFrameLoads)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    f.view->setScrollPosition(QPoint(0, f.frame()->contentsSize().height() / 2));
    QApplication::processEvents();
    QWidget *web = f.view->webView();
    QImage image = frameImage();
    const std::vector<double> view = timesOf(runs, [&] { web->render(&image); });
    char what[128];
    std::snprintf(what, sizeof what, "view paint, 100 highlights, %d frame loads (%d stored)", kFrameLoads,
                  f.eval("document.annotations ? document.annotations.length : 0").toInt());
    line(what, view);
    return true;
}

// Switches of the view to the long section until it is painted; the
// switch back to the short section, and whatever else comes before each
// run, is not counted.
std::vector<double> switchTimes(LmFluidViewFixture &f, int runs,
                                const std::function<void()> &alsoBefore = std::function<void()>())
{
    QWidget *web = f.view->webView();
    QImage image = frameImage();
    return timesOf(
        runs,
        [&] {
            f.view->setCurrentPage(3);
            f.waitIdle();
            web->render(&image);
        },
        [&] {
            f.view->setCurrentPage(0);
            f.waitIdle();
            if (alsoBefore)
                alsoBefore();
        });
}

bool switchBench(LmDocFactory &factory, int runs)
{
    std::printf("Section switch to the long section (%d bytes), setCurrentPage to painted\n",
                int(book().contents.last().second.size()));
    bool ok = true;
    const QByteArray bytes = book().contents.last().second;
    for (int n : {0, 1000}) {
        LmFluidViewFixture f(factory);
        if (!f.open(book(), QStringLiteral("lmf"), kSize))
            return false;
        addHighlights(f.annotations(), n);
        const std::vector<double> times = switchTimes(f, runs);
        const int stored = f.eval("document.annotations ? document.annotations.length : 0").toInt();
        char what[128];
        std::snprintf(what, sizeof what, "view switch, %d annotations (%d in the page)", n, stored);
        line(what, times);
        if (times.front() >= 100)
            ok = false;
    }

    {
        // Another view opening a book before each run does not slow this one.
        LmFluidViewFixture f(factory), other(factory);
        if (!f.open(book(), QStringLiteral("lmf"), kSize) || !other.open(book(), QStringLiteral("lmf"), kSize))
            return false;
        line("view switch, 0 annotations, another view opening a book", switchTimes(f, runs, [&] {
                 other.model->setDocument(LmTestDoc::open(factory, book(), QStringLiteral("lmf")));
                 other.waitIdle();
             }));
    }
    {
        // A book switch: the model gets another document of the book, until
        // its first section is painted.
        LmFluidViewFixture f(factory);
        if (!f.open(book(), QStringLiteral("lmf"), kSize))
            return false;
        QWidget *web = f.view->webView();
        QImage image = frameImage();
        const std::vector<double> times = timesOf(runs, [&] {
            f.model->setDocument(LmTestDoc::open(factory, book(), QStringLiteral("lmf")));
            f.waitIdle();
            web->render(&image);
        });
        line("book switch, setDocument to the first section painted", times);
    }

    LmFluidViewFixture f(factory);
    if (!f.open(book(), QStringLiteral("lmf"), kSize))
        return false;
    line("  the plug-in's loadContent of the section (in the view's figure)",
         timesOf(runs, [&] { f.document->loadContent(QStringLiteral("/text/long.html")); }));
    f.close();
    QWebView bare;
    bare.resize(kSize);
    bare.show();
    QImage image = frameImage();
    bool loaded = false;
    QObject::connect(&bare, &QWebView::loadFinished, [&] { loaded = true; });
    auto loadBare = [&](const QByteArray &content) {
        loaded = false;
        bare.setContent(content, QStringLiteral("text/html"), QUrl(QStringLiteral("http://bench.invalid/x.html")));
        while (!loaded)
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    };
    const std::vector<double> times = timesOf(
        runs,
        [&] {
            loadBare(bytes);
            bare.render(&image);
        },
        [&] { loadBare("<html><body><p>short</p></body></html>"); });
    line("  bare QWebView loading the same bytes, painted", times);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen")
                                                                      : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    int runs = 9;
    const QStringList args = app.arguments();
    runs = lmBenchOption(args, "--runs", runs);
    LmFluidDocView::loadResources();
    LmDocFactory factory;
    factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    bool ok = paintBench(factory, runs);
    ok &= switchBench(factory, runs);
    ok &= frameReloadBench(factory, runs);
    return ok ? 0 : 1;
}
