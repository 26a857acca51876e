#include "lmfluidviewfixture.h"

#include <QtTest>
#include <QtCore/QMimeData>
#include <QtGui/QDropEvent>
#include <QtGui/QWheelEvent>
#include <QtNetwork/QNetworkReply>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWebKit/QWebElement>
#include <QtWebKit/QWebHistory>
#include <QtWebKit/QWebSettings>
#include <functional>
#include <memory>
#include <lmcore/lmdocnavstack.h>
#include <lmview/fluid/lmfluidscript.h>
#include <lmtesthttpserver.h>
#include <lmtestmessagelog.h>

namespace {

// Counts the events of one type that reach the object it filters and
// accepts them, as a widget taking drops does.
class LmEventCounter : public QObject
{
public:
    LmEventCounter(QEvent::Type type, int *count) : m_type(type), m_count(count) {}

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() != m_type)
            return false;
        ++*m_count;
        event->accept();
        return true;
    }

private:
    QEvent::Type m_type;
    int *m_count;
};

const QString kChapter1 = QStringLiteral("lmdoc:/text/chapter1.html");
const QString kLong = QStringLiteral("lmdoc:/text/long.html");

// The fluid sample with a long section (p0 ... p1199) as the last one.
LmTestDoc withLongSection()
{
    LmTestDoc doc = LmTestDoc::fluidSample();
    doc.addLongSection(QStringLiteral("/text/long.html"), 1200);
    return doc;
}

// The point of the text of paragraph i of a long section (blank text
// nodes lie between the paragraphs).
QString longPoint(int paragraph, int offset)
{
    return QStringLiteral("body.%1.0:%2").arg(2 * paragraph + 1).arg(offset);
}

LmAnnotation *newAnnotation(LmAnnotation::AnnotationType type, const QString &url, const QString &begin,
                            const QString &end)
{
    return new LmAnnotation(type, LmDocRange(url, begin, end), QString(), QDateTime::currentDateTimeUtc());
}

// One section of big black glyphs on white: #w1 and #w2 are two words.
LmTestDoc glyphBook()
{
    LmTestDoc doc;
    doc.sections.append(LmTestSection{QStringLiteral("/g.html"), QString(), false});
    doc.addContent(QStringLiteral("/g.html"),
                   "<html><body style=\"margin:0;background:#fff;color:#000\">"
                   "<p style=\"margin:20px;font:40px/60px 'DejaVu Sans'\">HHHH WWWW</p></body></html>");
    return doc;
}

QColor multiply(const QColor &a, const QColor &b)
{
    return QColor(a.red() * b.red() / 255, a.green() * b.green() / 255, a.blue() * b.blue() / 255);
}

bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

// A book's script that puts a function of its own, with the body given, in
// place of one of the page script's (again whenever the view evaluates the
// page script anew).
QString replacingScript(const QString &function, const QString &body)
{
    return QStringLiteral("function lmOwn() { %2 }"
                          "lmOwn.replaced = true;"
                          "setInterval(function() { if (!window.%1.replaced) window.%1 = lmOwn; }, 5);")
        .arg(function, body);
}

// A place as the page script gives it, for a replaced function to return.
const QString kPlace = QStringLiteral("return 'body:0.00,0.00 body:16.00,16.00';");

// Counts and closes every dialog that opens while it lives (a modal one
// runs its own event loop, in which the timer still fires).
class DialogWatch : public QObject
{
public:
    DialogWatch()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QDialog *>(w);
                if (dialog && dialog->isVisible()) {
                    ++opened;
                    dialog->reject();
                }
            }
        });
        m_timer.start(10);
    }
    int opened = 0;

private:
    QTimer m_timer;
};

void wheel(QWidget *widget, int delta, Qt::KeyboardModifiers modifiers)
{
    const QPoint pos(widget->width() / 2, widget->height() / 2);
    QWheelEvent event(pos, widget->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(widget, &event);
}


// A book of two sections that both show the picture /images/figure.png
// (40 x 40) and a paragraph coloured by /styles/book.css, all in one colour.
// Each section's own script draws the picture into a canvas and keeps the
// colour it reads back in window.lmCanvas.
LmTestDoc colourBook(const QColor &colour)
{
    LmTestDoc doc;
    for (const char *path : {"/text/s1.html", "/text/s2.html"}) {
        doc.addScriptSection(QString::fromLatin1(path),
                             "function lmRead() { var c = document.createElement('canvas'); c.width = c.height = 40;"
                             " var g = c.getContext('2d'); g.drawImage(lmById('i'), 0, 0);"
                             " var d = g.getImageData(20, 20, 1, 1).data;"
                             " window.lmCanvas = 'rgb(' + d[0] + ', ' + d[1] + ', ' + d[2] + ')'; }"
                             "function lmById(id) { return document.getElementById(id); }"
                             "if (lmById('i').complete) lmRead(); else lmById('i').onload = lmRead;",
                             "<link rel=\"stylesheet\" href=\"/styles/book.css\"/>"
                             "<img id=\"i\" src=\"/images/figure.png\" style=\"display:block\"/><p id=\"c\">Colour</p>");
    }
    doc.addContent(QStringLiteral("/images/figure.png"), LmTestDoc::image(QSize(40, 40), colour));
    doc.addContent(QStringLiteral("/styles/book.css"), QStringLiteral("p { color: rgb(%1, %2, %3); }")
                                                           .arg(colour.red()).arg(colour.green()).arg(colour.blue())
                                                           .toUtf8());
    return doc;
}

QString cssColour(const QColor &c)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// What a book's own script reaches through window.open('', name): 'none',
// 'refused' (a handle whose document it may not read), or 'read:' and the
// text of the top document of the window it got.
const QString kProbe = QStringLiteral(
    "function lmProbe(name) { try { var w = window.open('', name); if (!w) return 'none';"
    " try { return 'read:' + w.top.document.body.textContent; } catch (e) { return 'refused'; } }"
    " catch (e) { return 'threw'; } }"
    // Tries to change the window or frame of that name: sends it to another
    // page, and writes into its top document.
    "function lmChange(name) { try { window.open('/other.html', name); } catch (e) {}"
    " try { var w = window.open('', name); if (w) { try { w.location = '/other.html'; } catch (e) {}"
    " try { w.top.document.body.textContent = 'changed'; } catch (e) {} } } catch (e) {} }");


// A book of two script sections: /text/s1.html holds p1 and p2, then the
// markup, then the book's script. Two more of the book's pages serve its
// frames: /text/a.html, a block link to /text/b.html.
LmTestDoc frameBook(const QString &markup, const QString &script = QString())
{
    LmTestDoc doc;
    doc.addScriptSection(QStringLiteral("/text/s0.html"), QString());
    doc.addScriptSection(QStringLiteral("/text/s1.html"), script, markup);
    doc.addContent(QStringLiteral("/text/a.html"),
                   "<html><body style=\"margin:0\"><a id=\"l\" href=\"/text/b.html\""
                   " style=\"display:block;width:120px;height:40px\">To B</a></body></html>");
    doc.addContent(QStringLiteral("/text/b.html"), "<html><body><p>Page B.</p></body></html>");
    return doc;
}

// A book of four sections, each naming itself in #section after p1 and p2:
// s1 short with a link (#l) to s3; s2 short but for a space before its
// #note; s3 tall, #far at its end and a link to s2 below; s4 of 400 rows
// r0 ... r399, each a picture and "Row N." The engine asks for a section's
// pictures while it reads the section and each answer comes in an event
// of its own: s4's document is there long before its load ends (unless
// the engine's memory cache holds the pictures).
// Each section's script is the one given.
LmTestDoc fourSectionBook(const QString &script = QString())
{
    const QString name = QStringLiteral("<span id=\"section\">%1</span>");
    LmTestDoc doc;
    doc.addScriptSection(QStringLiteral("/text/s1.html"), script,
                         name.arg("s1") + "<a id=\"l\" href=\"/text/s3.html\">To s3</a>");
    doc.addScriptSection(QStringLiteral("/text/s2.html"), script,
                         name.arg("s2") + "<div style=\"height:800px\"></div><p id=\"note\">A note.</p>");
    doc.addScriptSection(QStringLiteral("/text/s3.html"), script,
                         name.arg("s3") + "<div style=\"height:3000px\"></div><p id=\"far\">Far.</p>"
                                          "<a id=\"l\" href=\"/text/s2.html\">To s2</a>");
    QString rows;
    const QByteArray picture = LmTestDoc::image(QSize(4, 4), Qt::green);
    for (int i = 0; i < 400; ++i) {
        rows += QStringLiteral("<p id=\"r%1\"><img src=\"/images/r%1.png\" width=\"40\" height=\"40\"/> Row %1.</p>")
                    .arg(i);
        doc.addContent(QStringLiteral("/images/r%1.png").arg(i), picture);
    }
    doc.addScriptSection(QStringLiteral("/text/s4.html"), script, name.arg("s4") + rows);
    return doc;
}

// What a book's script armed by the test does the next time the view reads
// the place shown (the page script's coordsRangeFromRect, which the book
// replaced) while a load of the page starts: the hand (window.lmBook in
// each of the page's windows) gives the script to run then, only between
// the page's report of the start and the main frame's, where the view
// records the place left, and learns what it answered.
class BookHand : public QObject
{
    Q_OBJECT
public:
    QString armed;          // empty: nothing
    bool starting = false;
    QString taken;          // what ran, until the test has seen it
    QString result;

    Q_INVOKABLE QString take()
    {
        if (!starting || armed.isEmpty())
            return QString();
        taken = armed;
        armed.clear();
        result.clear();
        return taken;
    }
    Q_INVOKABLE void done(const QString &answer) { result = answer; }
};

// The book's own coordsRangeFromRect (put in again whenever the view
// evaluates the page script anew; a page written anew runs this once more
// in the same window): runs what the hand gives it, then answers as the
// page script's does.
const QString kArmedScript = QStringLiteral(
    "(function() { var original = null;"
    " function own() { var hand = window.lmBook, act = hand ? hand.take() : '';"
    "  if (act) { var r = eval(act); try { hand.done(String(r)); } catch (e) {} }"
    "  try { return original.apply(this, arguments); } catch (e) { return ''; } }"
    " own.lmOwn = true;"
    " setInterval(function() { var f = window.coordsRangeFromRect;"
    "  if (f && !f.lmOwn) { original = f; window.coordsRangeFromRect = own; } }, 5); })();");

QString sectionUrl(int section)
{
    return QStringLiteral("lmdoc:/text/s%1.html").arg(section + 1);
}

// "Row" of row i of s4, the paragraph of s2 and s3 after their space.
LmDocRange rowRange(int row)
{
    const QString node = QStringLiteral("body.%1.1:").arg(3 + row);
    return LmDocRange(sectionUrl(3), node + '1', node + '4');
}
const LmDocRange kNote(sectionUrl(1), QStringLiteral("body.4.0:0"), QStringLiteral("body.4.0:6"));
const LmDocRange kFar(sectionUrl(2), QStringLiteral("body.4.0:0"), QStringLiteral("body.4.0:3"));

// The section of the document in the view's page (by its own #section), -1
// for none.
int shownSection(const LmFluidViewFixture &f)
{
    const QString name =
        f.eval("(function() { var e = document.getElementById('section'); return e ? e.textContent : ''; })()")
            .toString();
    return name.size() == 2 && name.at(0) == QLatin1Char('s') ? name.at(1).digitValue() - 1 : -1;
}

// Whether the middle of the range's box lies in the page's viewport.
bool rangeInView(const LmFluidViewFixture &f, const LmDocRange &range)
{
    const QVariantList box = f.eval(LmFluidScript::rangeBoundingRectCall(range.begins(), range.ends())).toList();
    if (box.size() != 4)
        return false;
    const double x = box.at(0).toDouble() + box.at(2).toDouble() / 2;
    const double y = box.at(1).toDouble() + box.at(3).toDouble() / 2;
    return x >= 0 && y >= 0 && x < f.eval("window.innerWidth").toDouble()
           && y < f.eval("window.innerHeight").toDouble();
}

// How often the book was asked for the content path.
int contentAsked(const LmFluidViewFixture &f, const QString &path)
{
    return LmTestDoc::stats(f.document).value(QStringLiteral("loadContentCalls")).toObject().value(path).toInt();
}

// Calls the function once, from the event that brings the answer for the
// picture of row 5 of s4: its document has arrived and its load goes on.
// loadEnded tells whether the main frame had reported a finished load by
// then, or held another section.
void onceS4Arrives(LmFluidViewFixture &f, const std::function<void()> &request, bool *loadEnded)
{
    auto ended = std::make_shared<bool>(false);
    auto connections = std::make_shared<QList<QMetaObject::Connection>>();
    *connections << QObject::connect(f.frame(), &QWebFrame::loadFinished, [ended] { *ended = true; });
    *connections << QObject::connect(f.d()->accessManager, &QNetworkAccessManager::finished,
                                     [&f, request, loadEnded, ended, connections](QNetworkReply *reply) {
                                         if (!reply->url().path().endsWith(QLatin1String("/images/r5.png")))
                                             return;
                                         for (const QMetaObject::Connection &c : *connections)
                                             QObject::disconnect(c);
                                         *loadEnded = *ended || shownSection(f) != 3;
                                         request();
                                     });
}

// The begin points of the shown page's annotation entries, sorted.
QString storedStarts(const LmFluidViewFixture &f)
{
    return f.eval("(document.annotations || []).map(function(a) { return a.start; }).sort().join(' ')").toString();
}

// Pixels of a range's box that show the highlight over the paper.
int highlightedPixels(const LmFluidViewFixture &f, const QString &begin, const QString &end)
{
    const QRect box = LmFluidScript::viewRect(f.eval(LmFluidScript::rangeBoundingRectCall(begin, end)), 1.0);
    const QImage image = f.grab();
    int n = 0;
    for (int y = box.top(); y <= box.bottom(); ++y) {
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            n += c.red() > 128 && c.blue() < 64;
        }
    }
    return n;
}

// Opens a frameBook() at 600 x 400 with highlight a on the first words of
// p1 ("The first") and b on those of p2 ("The") of /text/s1.html, and
// shows that section; false unless it has loaded with both.
bool openHighlighted(LmFluidViewFixture &f, const LmTestDoc &doc, LmAnnotation *&a, LmAnnotation *&b)
{
    if (!f.open(doc, QStringLiteral("lmf"), QSize(600, 400)))
        return false;
    const QString url = QStringLiteral("lmdoc:/text/s1.html");
    a = newAnnotation(LmAnnotation::Highlight, url, QStringLiteral("body.0.0:0"), QStringLiteral("body.0.0:9"));
    b = newAnnotation(LmAnnotation::Highlight, url, QStringLiteral("body.1.0:0"), QStringLiteral("body.1.0:3"));
    f.annotations()->append({a, b});
    f.view->setCurrentPage(1);
    return f.waitIdle() && storedStarts(f) == QLatin1String("body.0.0:0 body.1.0:0");
}

// The section shown by openHighlighted() has had something happen to it
// that is no new page: the page holds one entry per annotation, so that a
// removed highlight goes, a changed one shows only in its new form, and
// another book of the model shows only its own; the view's section,
// history (its two entries) and pending load stay. pages follows the
// view's currentPageChanged.
void keepsOneEntryEach(LmFluidViewFixture &f, LmAnnotation *a, LmAnnotation *b, const QSignalSpy &pages)
{
    const QString url = QStringLiteral("lmdoc:/text/s1.html");
    const QString a0 = QStringLiteral("body.0.0:0"), a1 = QStringLiteral("body.0.0:9");
    const QString b0 = QStringLiteral("body.1.0:0"), b1 = QStringLiteral("body.1.0:3");
    const QString b2 = QStringLiteral("body.1.0:4"), b3 = QStringLiteral("body.1.0:10");
    QCOMPARE(storedStarts(f), a0 + ' ' + b0);
    QVERIFY(highlightedPixels(f, a0, a1) > 0);

    f.annotations()->removeOne(a);
    delete a;
    QCOMPARE(storedStarts(f), b0);
    QCOMPARE(highlightedPixels(f, a0, a1), 0);

    b->setRange(LmDocRange(url, b2, b3));
    b->confirmModified();
    QCOMPARE(storedStarts(f), b2);
    QCOMPARE(highlightedPixels(f, b0, b1), 0);
    QVERIFY(highlightedPixels(f, b2, b3) > 0);

    f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, a0, a1));
    QCOMPARE(storedStarts(f), a0 + ' ' + b2);
    LmBookInfo *other = new LmBookInfo(QStringLiteral("other"));
    other->annotations()->append(newAnnotation(LmAnnotation::Highlight, url, b0, b1));
    f.model->setBook(other);
    QCOMPARE(storedStarts(f), b0);
    QCOMPARE(highlightedPixels(f, a0, a1), 0);
    QVERIFY(highlightedPixels(f, b0, b1) > 0);

    QCOMPARE(pages.count(), 0);
    QCOMPARE(f.view->currentPage(), 1);
    const LmDocNavStack *stack = f.view->docNavStack();
    QCOMPARE(stack->count(), 2);
    QCOMPARE(stack->current(), 1);
    QCOMPARE(f.shownUrl().adjusted(QUrl::RemoveFragment), QUrl(url));
    QVERIFY(f.d()->pendingUrl.isEmpty());
}

// A reader, a book's script and the engine crossing in a view over the
// four-section book, in steps drawn from a seed: the reader's requests
// (a section, a scroll position, a highlight or a row of s4, back or
// forward, a saved state), links followed, the book's script moving its
// page (fragment, pushed or replaced state, reload, stop, its page written
// anew) and highlights taken out or put back. A step comes at once after
// the one before, after a turn of the event loop, from within the event of
// the engine's next answer for the page's content, right after the page's
// next load signal, or once all is quiet. At each quiet moment: the
// section reported is the one whose document shows, the page holds and
// draws each of its highlights once and nothing else, nothing waits, and
// the last section and place asked for is what shows, unless something
// came after it that decides otherwise (then only the section is known, or
// nothing). Armed, each section's script has replaced the function the view
// reads the place shown with (kArmedScript), and a step may arm it to stop
// the page's load, write the page anew, push or replace a state or move to
// a fragment the next time a load starts, from within the view's call.
class RandomReading
{
public:
    RandomReading(LmDocFactory &factory, quint32 seed, bool armed = false)
        : m_f(factory), m_random(seed), m_seed(seed), m_armed(armed)
    {
    }

    ~RandomReading()
    {
        m_f.close();
        qDeleteAll(m_removed);
    }

    // Empty when every check held; else what failed and the steps.
    QString run(int steps)
    {
        if (!m_f.open(fourSectionBook(m_armed ? kArmedScript : QString())))
            return QStringLiteral("the book did not open");
        const QString s1 = sectionUrl(0);
        m_pool = {newAnnotation(LmAnnotation::Highlight, s1, "body.0.0:0", "body.0.0:9"),
                  newAnnotation(LmAnnotation::Highlight, kNote.url(), kNote.begins(), kNote.ends()),
                  newAnnotation(LmAnnotation::Highlight, kFar.url(), kFar.begins(), kFar.ends()),
                  newAnnotation(LmAnnotation::Highlight, sectionUrl(2), "body.1.0:4", "body.1.0:10")};
        for (int row : {5, 300}) {
            const LmDocRange range = rowRange(row);
            m_pool << newAnnotation(LmAnnotation::Highlight, range.url(), range.begins(), range.ends());
        }
        m_f.annotations()->append(m_pool);
        m_expect.section = 0;
        QObject::connect(m_f.d()->accessManager, &QNetworkAccessManager::finished, &m_loop,
                         [this](QNetworkReply *reply) {
                             if (m_trigger != Answer)
                                 return;
                             m_trigger = None;
                             m_log << QStringLiteral("(at the answer for %1)").arg(reply->url().path());
                             step();
                         });
        QWebFrame *main = m_f.frame();
        auto onFrame = [this](const char *what) {
            if (m_trigger != FrameSignal)
                return;
            m_trigger = None;
            m_log << QStringLiteral("(after %1)").arg(QLatin1String(what));
            QMetaObject::invokeMethod(&m_loop, [this] { step(); }, Qt::QueuedConnection);
        };
        if (m_armed) {
            // The page reports a start before its main frame does (and
            // the view hears of it).
            QObject::connect(m_f.d()->webView->page(), &QWebPage::loadStarted, &m_loop, [this] {
                m_hand.starting = true;
                m_pageStarted = true;
                m_documentAsked = false;
                m_finishesAtStart = m_finishes;
                m_engineLoading = true;
            });
            QObject::connect(main, &QWebFrame::javaScriptWindowObjectCleared, &m_loop,
                             [this, main] { main->addToJavaScriptWindowObject(QStringLiteral("lmBook"), &m_hand); });
            main->addToJavaScriptWindowObject(QStringLiteral("lmBook"), &m_hand);
            QObject::connect(m_f.d()->accessManager, &LmDocAccessManager::requested, &m_loop,
                             [this, main](const QNetworkRequest &request) {
                                 if (request.originatingObject() == main)
                                     m_documentAsked = true;
                             });
        }
        QObject::connect(main, &QWebFrame::loadStarted, &m_loop, [this, onFrame] {
            m_started = true;
            if (m_armed)
                loadStarted();
            onFrame("a load started");
        });
        QObject::connect(main, &QWebFrame::javaScriptWindowObjectCleared, &m_loop, [this, onFrame] {
            m_arrived = true;
            onFrame("a document arrived");
        });
        QObject::connect(main, &QWebFrame::loadFinished, &m_loop, [this, onFrame] {
            ++m_finishes;
            m_engineLoading = false;
            onFrame("a load finished");
        });

        for (int i = 0; i < steps; ++i) {
            // The engine keeps no picture of s4 between its loads.
            LmFluidDocView::clearMemoryCaches();
            const QString failure = launch(pick({35, 20, 15, 15, 15}));
            if (!failure.isEmpty())
                return report(failure);
        }
        const QString failure = check();
        return failure.isEmpty() ? QString() : report(failure);
    }

private:
    enum Place { Any, Scroll, Range };
    struct Expect
    {
        int section = -1;   // -1: not known
        Place place = Any;
        int y = 0;
        LmDocRange range;
    };

    int pick(std::initializer_list<int> weights)
    {
        int total = 0;
        for (int w : weights)
            total += w;
        int r = int(m_random.bounded(total));
        int i = 0;
        for (int w : weights) {
            if (r < w)
                return i;
            r -= w;
            ++i;
        }
        return i - 1;
    }

    int bounded(int n) { return int(m_random.bounded(n)); }

    // Runs a script of the book in the page and answers the section whose
    // document ran it.
    int bookScript(const QString &script)
    {
        const int section = shownSection(m_f);
        m_f.eval(script);
        return section;
    }

    void expectRange(const LmDocRange &range)
    {
        m_expect.section = sectionOf(range.url());
        m_expect.place = range.begins().isEmpty() ? Any : Range;
        m_expect.range = range;
    }

    static int sectionOf(const QString &url)
    {
        for (int i = 0; i < 4; ++i) {
            if (LmFluidDocViewPrivate::documentUrl(QUrl(url)).toString() == sectionUrl(i))
                return i;
        }
        return -1;
    }

    void step()
    {
        ++m_steps;
        LmFluidDocView *view = m_f.view;
        const QRect vr = view->viewportRect();
        const int kind = m_armed ? pick({14, 10, 12, 8, 5, 8, 6, 6, 4, 5, 4, 8, 10})
                                 : pick({14, 10, 12, 8, 5, 8, 6, 6, 4, 5, 4, 8});
        switch (kind) {
        case 0: {
            const int page = bounded(4);
            m_log << QStringLiteral("page %1").arg(page);
            if (page != m_expect.section)
                m_expect.place = Any;
            m_expect.section = page;
            view->setCurrentPage(page);
            break;
        }
        case 1: {
            const int y = 50 * bounded(60);
            m_log << QStringLiteral("scroll to %1").arg(y);
            m_expect.place = Scroll;
            m_expect.y = y;
            view->setScrollPosition(QPoint(0, y));
            break;
        }
        case 2: {
            if (bounded(2)) {
                LmAnnotation *annotation = m_pool.at(bounded(m_pool.size()));
                m_log << QStringLiteral("go to the highlight at %1 %2")
                             .arg(annotation->range().url(), annotation->range().begins());
                expectRange(annotation->range());
                view->gotoAnnotation(annotation);
            } else {
                const int row = bounded(400);
                m_log << QStringLiteral("show row %1").arg(row);
                expectRange(rowRange(row));
                view->ensureVisible(rowRange(row), vr.width() / 2, vr.height() / 2);
            }
            break;
        }
        case 3: {
            LmDocNavStack *stack = view->docNavStack();
            const bool back = bounded(2);
            const int target = stack->current() + (back ? -1 : 1);
            if (target < 0 || target >= stack->count()) {
                m_log << QStringLiteral("no history %1").arg(back ? "back" : "forward");
                break;
            }
            const LmDocRange range = stack->itemAt(target)->range();
            m_log << QStringLiteral("history %1 to %2 %3").arg(back ? "back" : "forward", range.url(), range.begins());
            expectRange(range);
            view->triggerAction(back ? LmAbstractDocView::PreviousView : LmAbstractDocView::NextView);
            break;
        }
        case 4: {
            if (m_states.isEmpty()) {
                m_log << QStringLiteral("no state to restore");
                break;
            }
            const int i = bounded(m_states.size());
            const LmDocRange range = m_viewports.at(i).range();
            m_log << QStringLiteral("restore state %1 (%2 %3)").arg(i).arg(range.url(), range.begins());
            if (!range.isNull())
                expectRange(range);
            view->restoreState(m_states.at(i));
            break;
        }
        case 5: {
            const int from = shownSection(m_f);
            const int ended = m_ended;
            const QString href = m_f.eval("(function() { var l = document.getElementById('l');"
                                          " if (!l) return ''; l.click(); return l.getAttribute('href'); })()")
                                     .toString();
            m_log << QStringLiteral("link in s%1 to %2")
                         .arg(QString::number(from + 1), href.isEmpty() ? QStringLiteral("nothing") : href);
            // The book's script, armed, may have ended the link's load as
            // it started.
            if (!href.isEmpty() && ended == m_ended) {
                m_expect.section = sectionOf(QStringLiteral("lmdoc:") + href);
                m_expect.place = Any;
            }
            break;
        }
        case 6: {
            static const char *const places[] = {"p2", "far", "note", "r200", "none"};
            const QString place = QLatin1String(places[bounded(5)]);
            const int section = shownSection(m_f);
            const int named = sectionOf(QStringLiteral("lmdoc:") + m_f.eval("location.pathname").toString());
            // The same fragment again moves nothing. A move ends a load
            // under way, unless that load is of the URL the page has now
            // (which the book's script may have given it): then what shows
            // is not known here.
            const bool moved = m_f.eval(QStringLiteral("(function() { var before = location.hash;"
                                                       " location.hash = '%1'; return before != '#%1'; })()")
                                            .arg(place))
                                   .toBool();
            m_log << QStringLiteral("book in s%1 moves to #%2%3")
                         .arg(QString::number(section + 1), place, moved ? QString() : QStringLiteral(" (there)"));
            if (moved) {
                m_expect.section = named == section ? section : -1;
                m_expect.place = Any;
            }
            break;
        }
        case 7: {
            static const char *const urls[] = {"s1.html", "s2.html", "s4.html?q=1", "#p2", "s3.html#far"};
            const QString call = bounded(2) ? QStringLiteral("pushState") : QStringLiteral("replaceState");
            const QString url = QLatin1String(urls[bounded(5)]);
            const int section = bookScript(QStringLiteral("history.%1(null, '', '%2');").arg(call, url));
            m_log << QStringLiteral("book in s%1 calls %2 with %3").arg(section + 1).arg(call, url);
            break;
        }
        case 8: {
            if (m_reload != NoReload) {
                m_log << QStringLiteral("book reloads again");
                break;
            }
            m_started = m_arrived = false;
            // The page reloads under the URL it has now, which the book's
            // script may have changed.
            const int section = shownSection(m_f);
            m_reload = sectionOf(QStringLiteral("lmdoc:")
                                 + m_f.eval("var p = location.pathname; location.reload(); p").toString());
            m_log << QStringLiteral("book in s%1 reloads s%2").arg(section + 1).arg(m_reload + 1);
            break;
        }
        case 9: {
            const int section = bookScript(QStringLiteral("window.stop();"));
            m_log << QStringLiteral("book in s%1 stops").arg(section + 1);
            if (section != m_expect.section)
                m_expect.place = Any;
            m_expect.section = section;
            break;
        }
        case 10: {
            const bool rename = bounded(2);
            const int section = bookScript(
                QStringLiteral("var h = document.documentElement.outerHTML; document.open();%1"
                               " document.write(h); document.close();")
                    .arg(rename ? QStringLiteral(" history.replaceState(null, '', 's2.html');") : QString()));
            m_log << QStringLiteral("book in s%1 writes its page anew%2")
                         .arg(QString::number(section + 1), rename ? QStringLiteral(" as s2.html") : QString());
            m_expect.section = section;
            m_expect.place = Any;
            break;
        }
        case 12: {
            static const char *const urls[] = {"s1.html", "s2.html", "s4.html?q=1", "#p2", "s3.html#far"};
            static const char *const places[] = {"p2", "far", "note", "r200", "none"};
            m_arm = Arm(bounded(4));
            switch (m_arm) {
            case ArmStop:
                m_hand.armed = QStringLiteral("window.stop();");
                m_armText = QStringLiteral("stops");
                break;
            case ArmRewrite:
                m_hand.armed = QStringLiteral("var h = document.documentElement.outerHTML;"
                                              " document.open(); document.write(h); document.close();");
                m_armText = QStringLiteral("writes its page anew");
                break;
            case ArmState: {
                const QString call = bounded(2) ? QStringLiteral("pushState") : QStringLiteral("replaceState");
                const QString url = QLatin1String(urls[bounded(5)]);
                m_hand.armed = QStringLiteral("history.%1(null, '', '%2');").arg(call, url);
                m_armText = QStringLiteral("calls %1 with %2").arg(call, url);
                break;
            }
            case ArmFragment: {
                const QString place = QLatin1String(places[bounded(5)]);
                m_hand.armed = QStringLiteral("(function() { var before = location.hash;"
                                              " location.hash = '%1'; return before != '#%1'; })()")
                                   .arg(place);
                m_armText = QStringLiteral("moves to #%1").arg(place);
                break;
            }
            }
            m_log << QStringLiteral("book arms: %1 as a load starts").arg(m_armText);
            break;
        }
        default: {
            const int i = bounded(m_pool.size());
            LmAnnotation *annotation = m_pool.at(i);
            LmAnnotations *set = m_f.annotations();
            if (m_removed.removeOne(annotation)) {
                m_log << QStringLiteral("highlight %1 put back").arg(i);
                set->append(annotation);
            } else {
                m_log << QStringLiteral("highlight %1 taken out").arg(i);
                set->removeOne(annotation);
                m_removed << annotation;
            }
            break;
        }
        }
    }

    // Runs the event loop until the condition holds (checked after each
    // pass over the events waiting); false when it did not within the time
    // (a bound against hanging only).
    bool waitFor(const std::function<bool()> &done, int msecs)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > msecs)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    QString report(const QString &failure) const
    {
        return QStringLiteral("seed %1: %2\nsteps:\n  %3")
            .arg(QString::number(m_seed), failure, m_log.join(QStringLiteral("\n  ")));
    }

    // Makes the next step: at once, after a turn of the event loop, from
    // within the event of the engine's next answer, right after the page's
    // next load signal, or after a check once all is quiet. The engine may
    // have nothing more to do: then the step comes when it is idle.
    QString launch(int mode)
    {
        settleReload();
        switch (mode) {
        case 0:
            step();
            return QString();
        case 1:
            QCoreApplication::processEvents();
            step();
            return QString();
        case 2:
        case 3: {
            const int before = m_steps;
            m_trigger = mode == 2 ? Answer : FrameSignal;
            if (!waitFor([&] { return m_trigger == None || idle(); }, 20000))
                return QStringLiteral("the view did not come to rest");
            if (m_trigger != None) {
                m_trigger = None;
                step();
            }
            // A step posted after a load signal comes after that event.
            return waitFor([&] { return m_steps > before; }, 20000) ? QString() : QStringLiteral("a step was lost");
        }
        default: {
            const QString failure = check();
            if (failure.isEmpty()) {
                m_log << QStringLiteral("(all quiet)");
                step();
            }
            return failure;
        }
        }
    }

    // The main frame has reported a load start, after the view: what the
    // book's script, armed, did in the view's call ends the load (then the
    // page that did it shows) or lets it go on.
    void loadStarted()
    {
        m_hand.starting = false;
        const bool finished = m_pageStarted && m_finishes != m_finishesAtStart;
        m_pageStarted = false;
        const bool fired = !m_hand.taken.isEmpty();
        m_hand.taken.clear();
        // The engine reports nothing more of a load stopped, or left for a
        // page written, before it asked for the document; it reports a
        // state pushed or replaced then as a finished load, and goes on.
        // A move to a fragment drops the load unless the engine asks for
        // its document after the start all the same (a reload of the
        // page's own URL).
        const bool moved = m_hand.result == QLatin1String("true");
        m_engineLoading = fired ? m_arm != ArmStop && m_arm != ArmRewrite : !finished;
        const int start = ++m_starts;
        if (fired && m_arm == ArmFragment && moved) {
            QMetaObject::invokeMethod(&m_loop, [this, start] {
                if (start == m_starts && !m_documentAsked)
                    m_engineLoading = false;
            }, Qt::QueuedConnection);
        }
        if (!fired)
            return;
        if (m_arm == ArmStop || m_arm == ArmRewrite || (m_arm == ArmFragment && moved))
            ++m_ended;
        if (m_reload != NoReload) {
            m_log << QStringLiteral("(the book's reload started)");
            m_expect.section = m_reload;
            m_expect.place = Any;
            m_reload = NoReload;
        }
        const int section = shownSection(m_f);
        switch (m_arm) {
        case ArmStop:
        case ArmRewrite:
            m_expect.section = section;
            m_expect.place = Any;
            break;
        case ArmFragment:
            // As a fragment moved from a step.
            if (moved) {
                const int named = sectionOf(QStringLiteral("lmdoc:") + m_f.eval("location.pathname").toString());
                m_expect.section = named == section ? section : -1;
                m_expect.place = Any;
            }
            break;
        case ArmState:
            break;
        }
        m_log << QStringLiteral("(as a load starts, the book in s%1 %2%3)")
                     .arg(QString::number(section + 1), m_armText,
                          m_arm == ArmFragment && !moved ? QStringLiteral(" (there)") : QString());
    }

    // Armed, the engine's load signals tell when it is done: the view's
    // state is what the check looks at.
    bool idle() const { return m_armed ? m_f.d()->pendingUrl.isEmpty() && !m_engineLoading : m_f.idle(); }

    bool waitIdle(int msecs)
    {
        if (!m_armed)
            return m_f.waitIdle(msecs);
        if (!waitFor([this] { return idle(); }, msecs))
            return false;
        QCoreApplication::processEvents();
        return true;
    }

    // A reload the book's script asked for starts once the script is done,
    // unless its page is left first: the section it reloads is what shows
    // then, or what was expected before.
    void settleReload()
    {
        if (m_reload == NoReload)
            return;
        const bool started = waitFor([this] { return m_started || m_arrived; }, 10000) && m_started;
        // Settled already by what the book's script did as it started.
        if (m_reload == NoReload)
            return;
        m_log << (started ? QStringLiteral("(the book's reload started)")
                          : QStringLiteral("(its page was left first)"));
        if (started) {
            m_expect.section = m_reload;
            m_expect.place = Any;
        }
        m_reload = NoReload;
    }

    QString check()
    {
        settleReload();
        if (!waitIdle(20000))
            return QStringLiteral("the view did not come to rest");
        LmFluidDocViewPrivate *d = m_f.d();
        LmFluidDocView *view = m_f.view;
        int shown = shownSection(m_f);
        // The book's script stopped the load as a section's document came,
        // before its name was read: the page is that section's all the same
        // (its URL is the one it was loaded under: no script of its ran).
        if (shown < 0 && m_f.eval("document.getElementById('section') == null").toBool())
            shown = sectionOf(QStringLiteral("lmdoc:") + m_f.frame()->url().path());
        if (shown < 0 || view->currentPage() != shown)
            return QStringLiteral("the view reports section %1 while s%2 shows")
                .arg(QString::number(view->currentPage()), QString::number(shown + 1));
        if (!d->pendingUrl.isEmpty() || d->scrollPending || !d->pendingBegin.isEmpty() || !d->pendingAnchor.isEmpty()
            || d->newDocument || d->loading)
            return QStringLiteral("the view still waits");

        // The page's highlights: each of the section's once, drawn where
        // its points are, and no other (a document left empty has nowhere
        // to hold them).
        const bool empty = m_f.eval("document.documentElement == null").toBool();
        QStringList pairs;
        int onPage = 0;
        for (const LmAnnotation *annotation : m_f.annotations()->annotations(sectionUrl(shown))) {
            pairs << QStringLiteral("[%1, %2]").arg(LmFluidScript::stringLiteral(annotation->range().begins()),
                                                    LmFluidScript::stringLiteral(annotation->range().ends()));
            ++onPage;
        }
        const QString drawn = m_f.eval(QStringLiteral(
            "(function(pairs) {"
            " function key(list) { return list.map(function(r) { return r.map(function(v) {"
            "  return Math.round(v); }).join(','); }).sort().join(';'); }"
            " var want = [];"
            " pairs.forEach(function(p) {"
            "  want = want.concat(createRangeRects(createRangeFromDocPoint(p[0], p[1]))); });"
            " var got = key(getAnnotationRects(-1e6, -1e6, 2e6, 2e6, 2)), wanted = key(want);"
            " var stored = (document.annotations || []).length;"
            " return got == wanted && stored == pairs.length ? ''"
            "  : stored + ' stored, drawn ' + got + ' for ' + wanted;"
            "})([%1])").arg(pairs.join(QLatin1Char(',')))).toString();
        if (!empty && (!drawn.isEmpty() || d->annotationIds.size() != onPage))
            return QStringLiteral("highlights of s%1: %2 (%3 ids for %4)")
                .arg(QString::number(shown + 1), drawn, QString::number(d->annotationIds.size()),
                     QString::number(onPage));

        if (m_expect.section >= 0 && m_expect.section != shown)
            return QStringLiteral("s%1 shows where s%2 was asked for last").arg(shown + 1).arg(m_expect.section + 1);
        if (empty) {
            // No place to show.
        } else if (m_expect.place == Scroll) {
            const int y = qMin(m_expect.y, m_f.frame()->scrollBarMaximum(Qt::Vertical));
            if (view->scrollPosition() != QPoint(0, y))
                return QStringLiteral("scrolled to %1 where %2 was asked for").arg(view->scrollPosition().y()).arg(y);
        } else if (m_expect.place == Range && !rangeInView(m_f, m_expect.range)) {
            return QStringLiteral("%1 %2 is not in view (scrolled to %3)")
                .arg(m_expect.range.url(), m_expect.range.begins(), QString::number(view->scrollPosition().y()));
        }
        if (m_states.size() < 4) {
            m_states << view->saveState();
            m_viewports << view->docViewport();
        }
        return QString();
    }

    LmFluidViewFixture m_f;
    QRandomGenerator m_random;
    quint32 m_seed;
    QStringList m_log;
    Expect m_expect;
    QList<LmAnnotation *> m_pool;
    QList<LmAnnotation *> m_removed;
    QList<QByteArray> m_states;
    QList<LmDocViewport> m_viewports;
    QObject m_loop;
    enum Trigger { None, Answer, FrameSignal } m_trigger = None;
    int m_steps = 0;
    // The section whose page the book's script asked to reload (-1: a page
    // that is none), until the reload has started or the page was left.
    static constexpr int NoReload = -2;
    int m_reload = NoReload;
    bool m_started = false;
    bool m_arrived = false;
    // Armed: what the book's script does as a load starts, how often that
    // ended the load, and the engine's loads as its signals tell.
    bool m_armed;
    BookHand m_hand;
    enum Arm { ArmStop, ArmRewrite, ArmState, ArmFragment } m_arm = ArmStop;
    QString m_armText;
    int m_ended = 0;
    bool m_pageStarted = false;
    int m_finishes = 0;
    int m_finishesAtStart = 0;
    bool m_engineLoading = false;
    int m_starts = 0;
    bool m_documentAsked = false;
};

} // namespace

class TestLmFluidDocView : public QObject
{
    Q_OBJECT

    LmDocFactory *factory = nullptr;

private slots:
    void initTestCase()
    {
        LmFluidDocView::loadResources();
        factory = new LmDocFactory;
        factory->registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    void cleanupTestCase()
    {
        delete factory;
    }

    void firstSection()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        QCOMPARE(f.shownUrl(), QUrl(kChapter1));
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.view->pageCount(), 3);
        QCOMPARE(f.eval("document.getElementById('p1').textContent").toString(),
                 QStringLiteral("The first paragraph of chapter 1."));
        // The page script and the user style sheet are in.
        QCOMPARE(f.eval("typeof getAnnotationRects").toString(), QStringLiteral("function"));
        QVERIFY(!f.d()->webView->settings()->userStyleSheetUrl().isEmpty());
        QCOMPARE(f.view->docNavStack()->count(), 1);
        QCOMPARE(f.view->docNavStack()->itemAt(0)->range().url(), kChapter1);
        QVERIFY(f.view->viewportRange().begins().startsWith(QLatin1String("body")));
    }

    // A standards-mode or XHTML section shorter than the view still gives
    // its place (the centre lies below the body), so history returns there.
    void shortSectionPlaces()
    {
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.addXhtmlSection(QStringLiteral("/text/x.xhtml"), QStringLiteral("X"));
        doc.addLongSection(QStringLiteral("/text/short.html"), 2);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc, QStringLiteral("lmf"), QSize(400, 600)));
        for (int section : {3, 4}) {
            f.view->setCurrentPage(section);
            QVERIFY(f.waitIdle());
            const LmDocRange place = f.view->viewportRange();
            QVERIFY2(place.begins().startsWith(QLatin1String("body:")), qPrintable(place.begins()));
            QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), place.url());
        }
        QCOMPARE(f.eval("document.contentType").toString(), QStringLiteral("text/html"));
        f.view->triggerAction(LmAbstractDocView::PreviousView);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 3);
        QCOMPARE(f.eval("document.contentType").toString(), QStringLiteral("application/xhtml+xml"));
    }

    // Zoom In adds 0.1, also from Control + wheel over the page; the view
    // never rotates; the zoom never reaches 0 on a model without bounds.
    void zoomAndRotation()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(withLongSection()));
        QSignalSpy viewport(f.view, &LmFluidDocView::viewportChanged);
        f.view->action(LmAbstractDocView::ZoomIn)->trigger();
        QCOMPARE(f.view->scale(), 1.1);
        QCOMPARE(float(f.d()->webView->zoomFactor()), 1.1f);
        QCOMPARE(f.model->sizingMode(), 0);
        QCOMPARE(viewport.count(), 1);
        wheel(f.d()->webView, 120, Qt::ControlModifier);
        QCOMPARE(f.view->scale(), 1.1 + 0.1);
        wheel(f.d()->webView, -120, Qt::ControlModifier);
        QCOMPARE(f.view->scale(), 1.1 + 0.1 - 0.1);
        QCOMPARE(viewport.count(), 3);

        // A plain wheel scrolls the page.
        f.view->setCurrentPage(3);
        QVERIFY(f.waitIdle());
        const double scale = f.view->scale();
        wheel(f.d()->webView, -120, Qt::NoModifier);
        QCOMPARE(f.view->scale(), scale);
        QVERIFY(f.view->scrollPosition().y() > 0);

        QVERIFY(!f.view->action(LmAbstractDocView::RotateLeft)->isEnabled());
        QVERIFY(!f.view->action(LmAbstractDocView::RotateRight)->isEnabled());

        LmDocModel *unbounded = new LmDocModel;
        unbounded->ref.ref();
        unbounded->setBook(new LmBookInfo(QStringLiteral("b")));
        f.view->setDocModel(unbounded);
        for (int i = 0; i < 12; ++i)
            f.view->triggerAction(LmAbstractDocView::ZoomOut);
        QVERIFY(unbounded->scale() < 0.01);
        QCOMPARE(f.view->scale(), LmFluidDocViewPrivate::MinZoom);
        QCOMPARE(float(f.d()->webView->zoomFactor()), float(LmFluidDocViewPrivate::MinZoom));
        QVERIFY(!f.grab().isNull());
        f.view->setDocModel(f.model);
        unbounded->release();
    }

    // Indices outside the sections, the current one, and a page that is no
    // section change nothing; a book with pages as well counts sections.
    void sectionBounds()
    {
        LmTestDoc doc = withLongSection();
        doc.pages = {LmTestPage(100, 100)};
        doc.addContent(QStringLiteral("/text/loose.html"), "<p>not a section</p>");
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc, QStringLiteral("lmb")));
        QCOMPARE(f.view->pageCount(), 4);
        QSignalSpy started(f.d()->webView, &QWebView::loadStarted);
        for (int page : {-1, 4, 0, 1000})
            f.view->setCurrentPage(page);
        QCOMPARE(started.count(), 0);
        f.view->triggerAction(LmAbstractDocView::LastPage);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 3);
        f.view->load(QStringLiteral("/text/loose.html"));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.frame()->toPlainText(), QStringLiteral("not a section"));
        QCOMPARE(f.view->currentPage(), 3);

        // No sections: a blank page, and Last Page asks for nothing.
        LmTestDoc empty;
        LmFluidViewFixture e(*factory);
        QVERIFY(e.open(empty));
        QCOMPARE(e.shownUrl(), QUrl(QStringLiteral("about:blank")));
        QCOMPARE(e.view->pageCount(), 0);
        e.view->triggerAction(LmAbstractDocView::LastPage);
        e.view->triggerAction(LmAbstractDocView::FirstPage);
        QCOMPARE(e.view->currentPage(), -1);
    }

    // A new book shows its first section even under the same URL, without
    // the old book's style sheet; no book leaves a blank page.
    void newDocument()
    {
        LmTestDoc a = LmTestDoc::fluidSample();
        LmTestDoc b = LmTestDoc::fluidSample();
        b.contents.clear();
        b.addContent(QStringLiteral("/text/chapter1.html"),
                     "<html><head><link rel=\"stylesheet\" href=\"/styles/book.css\"/></head>"
                     "<body><p id=\"p1\">Book B.</p></body></html>");
        b.addContent(QStringLiteral("/styles/book.css"), "p { color: rgb(0, 0, 255); }");
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(a));
        QCOMPARE(f.eval("getComputedStyle(document.getElementById('p1')).color").toString(),
                 QStringLiteral("rgb(0, 0, 0)"));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->docNavStack()->count(), 2);

        QSignalSpy page(f.view, &LmFluidDocView::currentPageChanged);
        LmDocument *other = LmTestDoc::open(*factory, b, QStringLiteral("lmf"));
        QVERIFY(other);
        f.model->setDocument(other);
        QCOMPARE(f.view->currentPage(), -1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(kChapter1));
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(page.count(), 2);
        QCOMPARE(f.eval("document.getElementById('p1').textContent").toString(), QStringLiteral("Book B."));
        QCOMPARE(f.eval("getComputedStyle(document.getElementById('p1')).color").toString(),
                 QStringLiteral("rgb(0, 0, 255)"));
        QCOMPARE(f.view->docNavStack()->count(), 1);

        // The same URL again in the same book: nothing loads.
        QSignalSpy started(f.d()->webView, &QWebView::loadStarted);
        f.view->load(QStringLiteral("/text/chapter1.html"));
        QCOMPARE(started.count(), 0);

        f.model->setDocument(nullptr);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("about:blank")));
        QCOMPARE(f.view->currentPage(), -1);
        QVERIFY(f.view->viewportRange().isNull());
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("about:blank")));
    }

    // One entry per section; Back returns to the place left.
    void history()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(withLongSection()));
        f.view->setCurrentPage(3);
        QVERIFY(f.waitIdle());
        f.view->setScrollPosition(QPoint(0, 5000));
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 5000));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        LmDocNavStack *stack = f.view->docNavStack();
        QCOMPARE(stack->count(), 3);
        QCOMPARE(stack->itemAt(1)->range().url(), kLong);
        QVERIFY(f.view->action(LmAbstractDocView::PreviousView)->isEnabled());

        f.view->triggerAction(LmAbstractDocView::PreviousView);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 3);
        QCOMPARE(stack->current(), 1);
        QCOMPARE(stack->count(), 3);
        QVERIFY2(qAbs(f.view->scrollPosition().y() - 5000) <= 2, qPrintable(QString::number(f.view->scrollPosition().y())));

        f.view->triggerAction(LmAbstractDocView::NextView);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1);
        QCOMPARE(stack->current(), 2);
        QCOMPARE(stack->count(), 3);

        // A history entry of another scheme (synced data) loads nothing.
        stack->append(LmDocNavItem(LmDocRange(QStringLiteral("about:blank"), "body:0", "body:0")));
        stack->append(LmDocNavItem(LmDocRange()));
        QSignalSpy started(f.d()->webView, &QWebView::loadStarted);
        stack->back();
        stack->back();
        QCOMPARE(started.count(), 0);
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/text/chapter2.html")));
    }

    // A range in another section shows after that section's load; ranges
    // of other schemes, null ranges and ranges the page lacks do nothing.
    void ensureVisible()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(withLongSection()));
        const QString p = QStringLiteral("document.getElementById('p900').getBoundingClientRect().top");
        f.view->ensureVisible(LmDocRange(kLong, longPoint(900, 0), longPoint(900, 5)), 0, 0);
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 0));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 3);
        const double top = f.eval(p).toDouble();
        QVERIFY2(top >= 0 && top < 300, qPrintable(QString::number(top)));

        // In the shown section it scrolls at once, the range in the middle.
        f.view->ensureVisible(LmDocRange(kLong, longPoint(100, 0), longPoint(100, 5)), 200, 150);
        const QVariant rect = f.eval("getRangeBoundingRect('" + longPoint(100, 0) + "', '" + longPoint(100, 5) + "')");
        QVERIFY2(qAbs(rect.toList().at(1).toDouble() - 150) < 20, qPrintable(rect.toList().at(1).toString()));

        const QPoint place = f.view->scrollPosition();
        QSignalSpy started(f.d()->webView, &QWebView::loadStarted);
        const QList<LmDocRange> nothing{
            LmDocRange(),
            LmDocRange(QString(), longPoint(1, 0), longPoint(1, 2)),
            LmDocRange(QStringLiteral("http://example.com/text/long.html"), longPoint(1, 0), longPoint(1, 2)),
            LmDocRange(QStringLiteral("about:blank"), longPoint(1, 0), longPoint(1, 2)),
            LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 5)),
            LmDocRange(kLong, QStringLiteral("body.9999.0:0"), QStringLiteral("body.9999.0:1")),
            LmDocRange(kLong, QString(), QString()),
        };
        for (const LmDocRange &range : nothing)
            f.view->ensureVisible(range, 10, 10);
        QCOMPARE(started.count(), 0);
        QCOMPARE(f.view->scrollPosition(), place);
        QCOMPARE(f.shownUrl(), QUrl(kLong));
    }

    void scrollPositionDuringLoad()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(withLongSection()));
        f.view->setCurrentPage(3);
        f.view->setScrollPosition(QPoint(0, 2000));
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 0));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 2000));
        QCOMPARE(f.view->currentPage(), 3);
    }

    // An outline URI with a fragment jumps inside its section; ranges and
    // annotation look-ups there name the section without the fragment.
    void outlineWithFragment()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        const QList<LmOutline *> outlines = f.document->outlines();
        QCOMPARE(outlines.size(), 3);
        f.view->gotoOutline(outlines.at(1));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/text/chapter2.html#p2")));
        QCOMPARE(f.view->currentPage(), 1);
        const QString chapter2 = QStringLiteral("lmdoc:/text/chapter2.html");
        QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), chapter2);
        QCOMPARE(f.view->viewportRange().url(), chapter2);

        f.view->select(LmDocRange(chapter2, QStringLiteral("body.1.0:4"), QStringLiteral("body.1.0:9")));
        QCOMPARE(f.view->selectedText(), QStringLiteral("first"));
        const LmDocRange selected = f.view->selectedRange();
        QCOMPARE(selected, LmDocRange(chapter2, QStringLiteral("body.1.0:4"), QStringLiteral("body.1.0:9")));
        f.annotations()->append(new LmAnnotation(LmAnnotation::Highlight, selected, QString(), QDateTime()));
        QCOMPARE(f.eval("document.annotations.length").toInt(), 1);

        // A jump inside the shown page starts no load and leaves none pending.
        f.view->gotoOutline(outlines.at(0));
        QVERIFY(f.waitIdle());
        f.view->load(QStringLiteral("/text/chapter1.html#p2"));
        QVERIFY(f.d()->pendingUrl.isEmpty());
        f.view->setScrollPosition(QPoint(0, 1));
        QVERIFY(f.d()->pendingUrl.isEmpty());

        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(chapter2));
        QCOMPARE(f.eval("document.annotations.length").toInt(), 1);

        f.view->gotoOutline(outlines.at(2));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1);
        LmOutline gotoEntry(QStringLiteral("Paged"), LmLinkDest(2, QPointF(), 0));
        QTest::ignoreMessage(QtWarningMsg, "invalid fluid outline: \"Paged\" 1");
        f.view->gotoOutline(&gotoEntry);
    }

    // Highlights multiply (black text stays black); an underline runs along
    // the bottom of its rectangle, shortened by the line width at both ends.
    void painting_data()
    {
        QTest::addColumn<double>("scale");
        QTest::newRow("zoom 1") << 1.0;
        QTest::newRow("zoom 2") << 2.0;
    }

    void painting()
    {
        QFETCH(double, scale);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(glyphBook(), QStringLiteral("lmf"), QSize(600, 400)));
        f.view->setScale(scale);
        QVERIFY(f.waitIdle());
        const QImage plain = f.grab();
        const QString url = QStringLiteral("lmdoc:/g.html");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, "body.0.0:0", "body.0.0:4"));
        f.annotations()->append(newAnnotation(LmAnnotation::Underline, url, "body.0.0:5", "body.0.0:9"));
        const QImage marked = f.grab();
        const QList<QRect> h = LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[0].range)"), scale);
        const QList<QRect> u = LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[1].range)"), scale);
        QCOMPARE(h.size(), 1);
        QCOMPARE(u.size(), 1);

        const QColor yellow(240, 240, 0);
        int black = 0, paper = 0;
        for (int y = h[0].top(); y <= h[0].bottom(); ++y) {
            for (int x = h[0].left(); x <= h[0].right(); ++x) {
                const QColor before = plain.pixelColor(x, y);
                const QColor after = marked.pixelColor(x, y);
                QVERIFY2(near(after, multiply(before, yellow)), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
                black += before == Qt::black && after == Qt::black;
                paper += before == Qt::white && after == yellow;
            }
        }
        QVERIFY(black > 50);
        QVERIFY(paper > 500);

        const QColor red(218, 68, 48);
        const int d = int(std::ceil(scale));
        const QRect r = u[0];
        const int y = r.bottom();
        for (int x = r.left() - 2; x <= r.right() + 2; ++x) {
            // The last pixel of the line may be left out.
            if (x == r.right() - d)
                continue;
            const bool drawn = x >= r.left() + d && x < r.right() - d;
            const QColor expected = drawn ? multiply(plain.pixelColor(x, y), red) : plain.pixelColor(x, y);
            QVERIFY2(near(marked.pixelColor(x, y), expected), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        }
        // Nothing else changed beside the two.
        QCOMPARE(marked.copy(0, 0, marked.width(), h[0].top()), plain.copy(0, 0, plain.width(), h[0].top()));
    }

    // Only annotations of the shown section reach its page, each with an id
    // of the view's own; removing and changing follow the tree.
    void annotationHooks()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        const QString chapter2 = QStringLiteral("lmdoc:/text/chapter2.html");
        LmAnnotations *set = f.annotations();
        auto uuids = [&] {
            return f.eval("JSON.stringify((document.annotations || []).map(function(a) { return a.uuid; }))")
                .toString();
        };
        set->append(newAnnotation(LmAnnotation::Highlight, chapter2, "body.1.0:4", "body.1.0:9"));
        set->append(newAnnotation(LmAnnotation::Highlight, chapter2 + "#p2", "body.1.0:4", "body.1.0:9"));
        QCOMPARE(uuids(), QStringLiteral("[]"));
        LmAnnotation *parent = newAnnotation(LmAnnotation::Bookmark, kChapter1, "body.1:0.00,0.00", "body.1:1.00,1.00");
        set->append(parent);
        parent->append(newAnnotation(LmAnnotation::Highlight, kChapter1, "body.1.0:4", "body.1.0:9"));
        parent->append(newAnnotation(LmAnnotation::Underline, kChapter1, "body.2.1:1", "body.2.1:6"));
        parent->children(1)->append(newAnnotation(LmAnnotation::Highlight, chapter2, "body.1.0:0", "body.1.0:3"));
        QCOMPARE(uuids(), QStringLiteral("[1,2]"));

        parent->children(0)->setName(QStringLiteral("renamed"));
        parent->children(0)->confirmModified();
        QCOMPARE(uuids(), QStringLiteral("[2,3]"));
        set->removeOne(parent);
        QCOMPARE(uuids(), QStringLiteral("[]"));
        set->append(parent);
        QCOMPARE(uuids(), QStringLiteral("[4,5]"));

        // The new page of the section gets the section's annotations again;
        // one whose points the page lacks is not stored and stops no other.
        set->prepend(newAnnotation(LmAnnotation::Highlight, chapter2, "body.9.0:0", "body.9.0:3"));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(uuids(), QStringLiteral("[6,7]"));
        QCOMPARE(f.eval("document.annotations[1].end").toString(), QStringLiteral("body.1.0:3"));
        const QImage image = f.grab();
        const QRect first = LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[0].range)"), 1.0)
                                .value(0);
        QVERIFY(!first.isEmpty());
        QCOMPARE(image.pixelColor(first.left() + 1, first.top() + 1), QColor(240, 240, 0));
    }

    void selection()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        QVERIFY(!f.view->hasSelection());
        QCOMPARE(f.view->selectionType(), 0);
        QVERIFY(f.view->selectedRange().isNull());
        QSignalSpy changed(f.view, &LmFluidDocView::selectionChanged);
        const LmDocRange range(kChapter1, QStringLiteral("body.1.0:4"), QStringLiteral("body.1.0:9"));
        f.view->select(range);
        QVERIFY(changed.count() > 0);
        QVERIFY(f.view->hasSelection());
        QCOMPARE(f.view->selectionType(), 3);
        QCOMPARE(f.view->selectedRange(), range);
        QCOMPARE(f.view->selectedText(), QStringLiteral("first"));
        f.view->deselect();
        QVERIFY(!f.view->hasSelection());
        QVERIFY(f.view->selectedRange().isNull());
        // A range of another section selects nothing here.
        f.view->select(LmDocRange(QStringLiteral("lmdoc:/text/chapter2.html"), range.begins(), range.ends()));
        QVERIFY(!f.view->hasSelection());
        f.view->selectAll();
        QVERIFY(f.view->selectedText().contains(QLatin1String("Words after the figure.")));
        f.view->findText(QStringLiteral("FIRST"), LmAbstractDocView::FindWrapsAroundDocument);
        QCOMPARE(f.view->selectedText(), QStringLiteral("first"));
    }

    // The model goes with the last reference to its book and document while
    // the view shows annotations of that book.
    void modelDestroyedWithItsBook()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, kChapter1, "body.1.0:4", "body.1.0:9"));
        QVERIFY(!f.grab().isNull());
        QPointer<LmDocument> document(f.document);
        f.model->release();
        f.model = nullptr;
        QVERIFY(!document);
        QVERIFY(!f.view->docModel());
        QCOMPARE(f.view->currentPage(), -1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("about:blank")));
        QVERIFY(!f.grab().isNull());
        f.view->setCurrentPage(0);
        f.view->triggerAction(LmAbstractDocView::ZoomIn);
        QVERIFY(f.view->viewportRange().isNull());
    }

    // A receiver of the view's own signals lets go of the model (and with it
    // of the new document) while the view takes that document, or gives the
    // view another model: the view ends up following what it was last given,
    // and holds nothing of what went.
    void modelGoesWhileTheViewTakesItsDocument_data()
    {
        QTest::addColumn<bool>("release");
        QTest::addColumn<bool>("actions");      // on actionsUpdated, else on currentPageChanged(-1)
        QTest::newRow("model released on the page's change") << true << false;
        QTest::newRow("another model given on the page's change") << false << false;
        QTest::newRow("model released on the actions' change") << true << true;
        QTest::newRow("another model given on the actions' change") << false << true;
    }

    void modelGoesWhileTheViewTakesItsDocument()
    {
        QFETCH(bool, release);
        QFETCH(bool, actions);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        LmDocModel *other = LmFluidViewFixture::newModel();
        LmDocument *otherDocument = LmTestDoc::open(*factory, glyphBook(), QStringLiteral("lmf"));
        QVERIFY(otherDocument);
        other->setDocument(otherDocument);
        bool done = false;
        auto leave = [&] {
            if (done)
                return;
            done = true;
            if (release) {
                f.model->release();
                f.model = nullptr;
            } else {
                f.view->setDocModel(other);
            }
        };
        const QMetaObject::Connection c =
            actions ? connect(f.view, &LmFluidDocView::actionsUpdated, leave)
                    : connect(f.view, &LmFluidDocView::currentPageChanged, [&](int page) {
                          if (page == -1)
                              leave();
                      });
        LmDocument *next = LmTestDoc::open(*factory, withLongSection(), QStringLiteral("lmf"));
        QVERIFY(next);
        QPointer<LmDocument> nextAlive(next);
        f.model->setDocument(next);
        disconnect(c);
        if (release) {
            QVERIFY(!nextAlive);
            QVERIFY(!f.view->docModel());
            QVERIFY(!f.d()->document);
            QCOMPARE(f.view->pageCount(), 0);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("about:blank")));
        } else {
            QCOMPARE(f.view->docModel(), other);
            QCOMPARE(f.d()->document, otherDocument);
            QCOMPARE(f.view->pageCount(), 1);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/g.html")));
            QCOMPARE(f.view->currentPage(), 0);
        }
        f.view->setDocModel(nullptr);
        other->release();
    }

    // The book's script changes the fragment from a function of ours that
    // the view calls to record the place left, which the engine reports as
    // a finished load at once. Leaving the book (for another, or with the
    // model that held its last reference) reads nothing of the book that
    // goes, and the view ends up at the new book or a blank page.
    void bookScriptWhileLeaving_data()
    {
        QTest::addColumn<bool>("anotherBook");
        QTest::newRow("another book") << true;
        QTest::newRow("model released") << false;
    }

    void bookScriptWhileLeaving()
    {
        QFETCH(bool, anotherBook);
        LmTestDoc doc;
        // A changed fragment is reported as a finished load at once.
        doc.addScriptSection(QStringLiteral("/s.html"), replacingScript(QStringLiteral("coordsRangeFromRect"),
                                                                        "location.hash = 'moved';" + kPlace));
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        QTRY_VERIFY(f.eval("coordsRangeFromRect.replaced === true").toBool());
        QPointer<LmDocument> old(f.document);
        if (anotherBook) {
            LmDocument *other = LmTestDoc::open(*factory, LmTestDoc::fluidSample(), QStringLiteral("lmf"));
            QVERIFY(other);
            f.model->setDocument(other);
        } else {
            f.model->release();
            f.model = nullptr;
        }
        QVERIFY(!old);
        QCOMPARE(f.view->currentPage(), -1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(anotherBook ? kChapter1 : QStringLiteral("about:blank")));
        QCOMPARE(f.view->currentPage(), anotherBook ? 0 : -1);
        QCOMPARE(f.view->docNavStack()->count(), anotherBook ? 1 : 0);
    }

    // Next View while the book's script, from the function that records the
    // place left, moves its page to another section's URL: the engine
    // reports that as a finished load at once (and drops the load of the
    // target), which is no new page.
    void historyWhileBookScriptMoves()
    {
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/t1.html"),
                             replacingScript(QStringLiteral("coordsRangeFromRect"),
                                             "if (window.lmCountdown > 0 && --window.lmCountdown == 0) {"
                                             " history.replaceState(null, '', '/t3.html'); location.hash = 'moved'; }"
                                             + kPlace));
        doc.addScriptSection(QStringLiteral("/t2.html"), QString());
        doc.addScriptSection(QStringLiteral("/t3.html"), QString());
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        f.view->triggerAction(LmAbstractDocView::PreviousView);
        QVERIFY(f.waitIdle());
        LmDocNavStack *stack = f.view->docNavStack();
        QCOMPARE(stack->count(), 2);
        QCOMPARE(stack->current(), 0);
        QTRY_VERIFY(f.eval("coordsRangeFromRect.replaced === true").toBool());

        // The second call comes while the view starts loading the target.
        f.eval("window.lmCountdown = 2;");
        f.view->triggerAction(LmAbstractDocView::NextView);
        QCOMPARE(f.eval("window.lmCountdown").toInt(), 0);
        QVERIFY(stack->current() >= 0 && stack->current() < stack->count());
        QCOMPARE(f.view->currentPage(), 0);
        // The view still goes where it is sent.
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/t2.html")));
        QCOMPARE(f.view->currentPage(), 1);
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/t1.html")));
        QCOMPARE(f.view->currentPage(), 0);
    }

    // The book's script moves its page while the view loads another
    // section: moving the fragment as the load starts (from the function
    // that records the place left) makes the engine drop the load, and
    // stopping it or rewriting the page there ends it before the engine asks
    // for the section (the engine reports nothing more of it); each leaves
    // nothing waiting, so that a range of the section still shown shows
    // without a load, and the other section can still be asked for; pushing
    // a state as the page is left, or replacing or pushing one as the load
    // starts (also of the page's own URL), lets the load go on, and the
    // range asked for shows once it has.
    void bookMovesWhileTheViewLoads_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("fragment moved as the load starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0) location.hash = 'moved';"
                               + kPlace)
            << true;
        QTest::newRow("state pushed as the page is left")
            << QStringLiteral("window.onbeforeunload = function() { history.pushState(null, '', '/t9.html'); };")
            << false;
        QTest::newRow("load stopped as it starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0) window.stop();" + kPlace)
            << true;
        QTest::newRow("page rewritten as the load starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0) {"
                               " var html = document.documentElement.outerHTML;"
                               " document.open(); document.write(html); document.close(); }"
                               + kPlace)
            << true;
        QTest::newRow("state replaced as the load starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0)"
                               " history.replaceState(null, '', '/t9.html');"
                               + kPlace)
            << false;
        // The engine reports these as a finished load at once, as it does a
        // move to a fragment, but goes on loading.
        QTest::newRow("state of a fragment replaced as the load starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0)"
                               " history.replaceState(null, '', '#moved');"
                               + kPlace)
            << false;
        QTest::newRow("state of the same URL pushed as the load starts")
            << replacingScript(QStringLiteral("coordsRangeFromRect"),
                               "if (window.lmCountdown > 0 && --window.lmCountdown == 0)"
                               " history.pushState(null, '', location.href);"
                               + kPlace)
            << false;
    }

    void bookMovesWhileTheViewLoads()
    {
        QFETCH(QString, script);
        QFETCH(bool, dropped);
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/t1.html"), script);
        doc.addLongSection(QStringLiteral("/t2.html"), 1200);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        if (script.contains(QLatin1String("lmOwn")))
            QTRY_VERIFY(f.eval("coordsRangeFromRect.replaced === true").toBool());
        f.eval("window.lmCountdown = 1;");
        f.view->ensureVisible(LmDocRange(QStringLiteral("lmdoc:/t2.html"), longPoint(900, 0), longPoint(900, 5)), 0, 0);
        if (dropped) {
            QCOMPARE(f.eval("window.lmCountdown").toInt(), 0);
            QVERIFY(f.d()->pendingUrl.isEmpty());
            QVERIFY(f.d()->pendingBegin.isEmpty());
            QCOMPARE(f.view->currentPage(), 0);
            QSignalSpy started(f.frame(), &QWebFrame::loadStarted);
            f.view->ensureVisible(LmDocRange(QStringLiteral("lmdoc:/t1.html"), "body.0.0:0", "body.0.0:3"), 0, 0);
            QCOMPARE(started.count(), 0);
            // The section can still be asked for.
            f.view->setCurrentPage(1);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.view->currentPage(), 1);
        } else {
            QVERIFY(f.waitIdle());
            QCOMPARE(f.view->currentPage(), 1);
            const double top = f.eval("document.getElementById('p900').getBoundingClientRect().top").toDouble();
            QVERIFY2(top >= 0 && top < 300, qPrintable(QString::number(top)));
        }
    }

    // A link's load the book's script stops as it starts (from the function
    // that records the place left): the engine reports nothing more of it,
    // and a position asked for then is the page's still shown, also when it
    // is asked for at once, before the view knows the load has gone.
    void linkLoadStoppedAsItStarts_data()
    {
        QTest::addColumn<bool>("atOnce");
        QTest::newRow("position asked after") << false;
        QTest::newRow("position asked at once") << true;
    }

    void linkLoadStoppedAsItStarts()
    {
        QFETCH(bool, atOnce);
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/t1.html"),
                             replacingScript(QStringLiteral("coordsRangeFromRect"),
                                             "if (window.lmCountdown > 0 && --window.lmCountdown == 0) window.stop();"
                                             + kPlace),
                             QStringLiteral("<div style=\"height: 3000px\"></div><a id=\"l\" href=\"t2.html\">on</a>"));
        doc.addLongSection(QStringLiteral("/t2.html"), 50);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        QTRY_VERIFY(f.eval("coordsRangeFromRect.replaced === true").toBool());
        f.eval("window.lmCountdown = 1; document.getElementById('l').click();");
        QTRY_COMPARE(f.eval("window.lmCountdown").toInt(), 0);
        if (atOnce)
            f.view->setScrollPosition(QPoint(0, 300));
        QTRY_VERIFY(!f.d()->loading);
        if (!atOnce)
            f.view->setScrollPosition(QPoint(0, 300));
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 300));
        QCOMPARE(f.view->currentPage(), 0);
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1);
    }

    // A book's script opens no dialog: not while its section loads, not from
    // a function of ours it replaced that the view calls while it paints,
    // and not when it asks to keep its page as the view leaves it (the view
    // leaves). The replaced function answers a rectangle at the int edge,
    // which is refused: nothing is drawn.
    void bookScriptDialogs()
    {
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/d.html"),
                             "alert('loading'); window.lmConfirmed = confirm('sure?');"
                             "window.lmPrompted = prompt('name?', 'x');"
                             "window.onbeforeunload = function() { return 'stay'; };"
                             + replacingScript(QStringLiteral("getAnnotationRects"),
                                               "if (!window.lmAlerted) { window.lmAlerted = true; alert('painting'); }"
                                               "return [[-2147483648, -2147483648, 0, 0]];"));
        doc.addScriptSection(QStringLiteral("/e.html"), QString());
        DialogWatch watch;
        LmMessageLog log;
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        QCOMPARE(watch.opened, 0);
        QVERIFY(f.eval("window.lmConfirmed === false && window.lmPrompted === null").toBool());
        const QImage plain = f.grab();
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, QStringLiteral("lmdoc:/d.html"),
                                              QStringLiteral("body.0.0:4"), QStringLiteral("body.0.0:9")));
        QTRY_VERIFY(f.eval("getAnnotationRects.replaced === true").toBool());
        const QImage painted = f.grab();
        QVERIFY(f.eval("window.lmAlerted === true").toBool());
        QCOMPARE(watch.opened, 0);
        QCOMPARE(painted, plain);

        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/e.html")));
        QCOMPARE(watch.opened, 0);
        const QStringList messages = log.messages();
        for (const char *message : {"book script alert: \"loading\"", "book script confirm: \"sure?\"",
                                    "book script prompt: \"name?\"", "book script alert: \"painting\""})
            QVERIFY2(messages.contains(message), qPrintable(messages.join(QLatin1Char('\n'))));
        QCOMPARE(log.matching(QStringLiteral("book script confirm:")).size(), 2);
        QVERIFY(log.contains(QStringLiteral("invalid annotation rect:")));
    }

    // A book's section that sends for an image, a script and data on a
    // local server, and opens WebSockets to it from the page and from a
    // worker (the engine opens those on sockets of its own): the server
    // sees no request, while the section shows with its own image and
    // data: URLs still load.
    void bookStaysOffTheNetwork()
    {
        LmTestHttpServer server;
        QVERIFY(server.start());
        server.setFile(QStringLiteral("/leak.png"), LmTestDoc::image(QSize(4, 4), Qt::red));
        server.setFile(QStringLiteral("/remote.js"), "window.lmRemote = true;");
        server.setFile(QStringLiteral("/data.txt"), "data");
        QString ws = server.url(QStringLiteral("/ws"));
        ws.replace(0, 4, QStringLiteral("ws"));
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.addScriptSection(QStringLiteral("/net.html"), QStringLiteral(
            "window.lmDone = 0;"
            "function lmEnd() { ++window.lmDone; }"
            "function lmImage(src) { var i = new Image(); i.onload = i.onerror = lmEnd; i.src = src; return i; }"
            "var leak = lmImage('%1?d=' + encodeURIComponent(document.getElementById('p1').textContent));"
            "var own = lmImage('/images/figure.png');"
            "var inline = lmImage('data:image/png;base64,%5');"
            "var s = document.createElement('script'); s.onload = s.onerror = lmEnd; s.src = '%2';"
            "document.body.appendChild(s);"
            "var x = new XMLHttpRequest(); x.onloadend = lmEnd; try { x.open('GET', '%3'); x.send(); } catch (e) { lmEnd(); }"
            "try { var w = new WebSocket('%4'); w.onclose = lmEnd; } catch (e) { lmEnd(); }"
            "try { var k = new Worker('/w.js'); k.onmessage = lmEnd; k.postMessage('%4'); } catch (e) { lmEnd(); }")
            .arg(server.url(QStringLiteral("/leak.png")), server.url(QStringLiteral("/remote.js")),
                 server.url(QStringLiteral("/data.txt")), ws,
                 QString::fromLatin1(LmTestDoc::image(QSize(3, 3), Qt::blue).toBase64())));
        doc.addContent(QStringLiteral("/w.js"), "onmessage = function(e) { var w = new WebSocket(e.data);"
                                                " w.onclose = function() { postMessage(0); }; };");
        LmMessageLog log;
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        f.view->setCurrentPage(3);
        QVERIFY(f.waitIdle());
        QTRY_COMPARE_WITH_TIMEOUT(f.eval("window.lmDone").toInt(), 7, 20000);
        QCOMPARE(f.eval("document.getElementById('p1').textContent").toString(),
                 QStringLiteral("The first scripted paragraph."));
        QCOMPARE(f.eval("own.naturalWidth").toInt(), 16);
        QCOMPARE(f.eval("inline.naturalWidth").toInt(), 3);
        QCOMPARE(f.eval("leak.naturalWidth").toInt(), 0);
        QCOMPARE(f.eval("typeof window.lmRemote").toString(), QStringLiteral("undefined"));
        QCOMPARE(f.eval("x.status").toInt(), 0);
        QStringList asked;
        for (const LmTestHttpServer::Request &request : server.requests())
            asked << QString::fromLatin1(request.target);
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(QLatin1Char(' '))));
        QCOMPARE(server.connectionCount(), 0);
        // The image and the script reach the access manager; the page itself
        // refuses the data request.
        QVERIFY2(log.matching(QStringLiteral("network access denied:")).size() >= 2,
                 qPrintable(log.messages().join(QLatin1Char('\n'))));
        QVERIFY(!log.contains(QStringLiteral("?d=")));
    }

    // The book's script reaches the window of a frame that runs no script
    // of its own (sandboxed without allow-scripts but with
    // allow-same-origin) and opens a WebSocket, or a worker that opens one,
    // through that window's constructors; those sockets bypass the page's
    // network access. Frames made by script, nested, navigated while the
    // section polls them, or written in the section itself; the book's own
    // pages in frames and objects that do the same inside, and a picture's
    // own script: the server sees no connection, and the section shows. A
    // frame or object showing the book's own page is an origin of its own,
    // which the section's script does not reach. (No event handler runs in
    // a frame's context without script: the script polls, and a connection
    // ends the wait.)
    void bookFramesStayOffTheNetwork_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("xhtml");
        QTest::addColumn<bool>("reached");      // the constructor was there to call

        const QString frame = QStringLiteral("<iframe id=\"f\" sandbox=\"allow-same-origin\"%1></iframe>");
        const QString inSection = QStringLiteral("lmPoll(function() { return lmById('f').contentWindow; }, '%1');");
        QTest::newRow("sandboxed frame")
            << QString() << "lmPoll(function() { return lmFrame(document).contentWindow; });" << false << true;
        QTest::newRow("worker of a sandboxed frame")
            << QString()
            << "try { var W = lmFrame(document).contentWindow.Worker; lmReach(typeof W == 'function');"
               " new W('/w.js').postMessage(lmUrl); } catch (e) { lmEnd(); }"
            << false << true;
        QTest::newRow("navigated sandboxed frame")
            << QString()
            << "var i = lmFrame(document); i.contentWindow.location = '/frame.html';"
               "lmPoll(function() { return i.contentWindow; }, 'frame.html');"
            << false << false;
        QTest::newRow("nested sandboxed frames")
            << QString()
            << "var i = lmFrame(document); lmPoll(function() { return lmFrame(i.contentDocument).contentWindow; });"
            << false << true;
        QTest::newRow("sandboxed frame in the section") << frame.arg(QString()) << inSection.arg("about:") << false
                                                        << true;
        QTest::newRow("sandboxed frame in the section with a source")
            << frame.arg(QStringLiteral(" src=\"/frame.html\"")) << inSection.arg("frame.html") << false << false;
        QTest::newRow("frame written into a sandboxed frame")
            << QString()
            << "var d = lmFrame(document).contentDocument; d.open();"
               "d.write('<iframe sandbox=allow-same-origin></iframe>'); d.close();"
               "lmPoll(function() { return d.defaultView.frames[0]; });"
            << false << true;
        QTest::newRow("sandboxed frame in an XHTML section") << frame.arg(QString()) << inSection.arg("about:") << true
                                                             << true;
        QTest::newRow("sandboxed frame made in a frame of the book's page")
            << QStringLiteral("<iframe src=\"/inner.html#made\"></iframe>") << QString() << false << true;
        QTest::newRow("sandboxed frame made in an object of the book's page")
            << QStringLiteral("<object data=\"/inner.html#made\" type=\"text/html\"></object>") << QString() << false
            << true;
        QTest::newRow("sandboxed frame written in a frame of the book's page")
            << QStringLiteral("<iframe src=\"/inner.html#written\"></iframe>") << QString() << false << true;
        QTest::newRow("worker of a frame of the book's page")
            << QStringLiteral("<iframe src=\"/inner.html#worker\"></iframe>") << QString() << false << true;
        QTest::newRow("script of an SVG object")
            << QStringLiteral("<object data=\"/images/s.svg\" type=\"image/svg+xml\"></object>") << QString() << false
            << true;
    }

    void bookFramesStayOffTheNetwork()
    {
        QFETCH(QString, markup);
        QFETCH(QString, script);
        QFETCH(bool, xhtml);
        QFETCH(bool, reached);
        LmTestHttpServer server;
        QVERIFY(server.start());
        QString ws = server.url(QStringLiteral("/ws"));
        ws.replace(0, 4, QStringLiteral("ws"));
        // lmPoll waits for the frame's window to show the wanted URL (at most
        // 200 turns of 5 ms), then opens a socket through its constructor.
        // A document in a frame tells the top one what it reached and that
        // it is done.
        const QString helpers = QStringLiteral(
            "var lmUrl = '%1'; window.lmDone = false;"
            "function lmTell(what) { if (window.top != window) window.top.postMessage(what, '*'); }"
            "function lmEnd() { window.lmDone = true; lmTell('lmDone'); }"
            "function lmReach(yes) { window.lmReached = yes; if (yes) lmTell('lmReached'); }"
            "window.addEventListener('message', function(e) {"
            " if (e.data == 'lmDone') lmEnd(); if (e.data == 'lmReached') lmReach(true); });"
            "function lmById(id) { return document.getElementById(id); }"
            "function lmFrame(doc) { var i = doc.createElement('iframe'); i.setAttribute('sandbox', 'allow-same-origin');"
            " doc.body.appendChild(i); return i; }"
            "function lmSocket(w) { try { lmReach(typeof w.WebSocket == 'function'); var s = new (w.WebSocket)(lmUrl);"
            " var t = setInterval(function() { if (s.readyState == 3) { clearInterval(t); lmEnd(); } }, 5); }"
            " catch (e) { lmEnd(); } }"
            "function lmPoll(windowOf, wanted) { var n = 0; var t = setInterval(function() {"
            " var w = windowOf(), at = ''; try { at = String(w.location.href); } catch (e) {}"
            " if (at.indexOf(wanted || 'about:') >= 0 || ++n > 200) { clearInterval(t); lmSocket(w); } }, 5); }")
            .arg(ws);
        LmTestDoc doc = LmTestDoc::fluidSample();
        const QString path = xhtml ? QStringLiteral("/frames.xhtml") : QStringLiteral("/frames.html");
        if (xhtml) {
            doc.sections.append(LmTestSection{path, QString(), false});
            doc.addContent(path, ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                  "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>x</title></head><body>"
                                  "<p id=\"p2\">The second scripted paragraph.</p>"
                                  + markup + "<script>//<![CDATA[\n" + helpers + script + "\n//]]></script></body></html>")
                                     .toUtf8());
        } else {
            doc.addScriptSection(path, helpers + script, markup);
        }
        doc.addContent(QStringLiteral("/frame.html"), "<html><body><p>A frame.</p></body></html>");
        doc.addContent(QStringLiteral("/w.js"), "onmessage = function(e) { new WebSocket(e.data); };");
        // The book's own page in a frame or object, which does by its
        // fragment what the rows above do in the section.
        doc.addContent(QStringLiteral("/inner.html"),
                       ("<html><body><iframe id=\"f\" sandbox=\"allow-same-origin\"></iframe><script>" + helpers
                        + "var what = location.hash.substring(1);"
                          "if (what == 'made') lmPoll(function() { return lmFrame(document).contentWindow; });"
                          "if (what == 'written') lmPoll(function() { return lmById('f').contentWindow; });"
                          "if (what == 'worker') { try { lmReach(typeof Worker == 'function');"
                          " new Worker('/w.js').postMessage(lmUrl); } catch (e) { lmEnd(); } }"
                          "</script></body></html>")
                           .toUtf8());
        doc.addContent(QStringLiteral("/images/s.svg"),
                       ("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\"><script><![CDATA["
                        + helpers + "lmSocket(window);]]></script></svg>")
                           .toUtf8());
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        f.view->setCurrentPage(3);
        QVERIFY(f.waitIdle());
        QTRY_VERIFY_WITH_TIMEOUT(f.eval("window.lmDone").toBool() || server.connectionCount() > 0, 20000);
        QCOMPARE(server.connectionCount(), 0);
        QCOMPARE(f.eval("window.lmReached === true").toBool(), reached);
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:") + path));
        QCOMPARE(f.view->currentPage(), 3);
        QCOMPARE(f.eval("document.getElementById('p2').textContent").toString(),
                 QStringLiteral("The second scripted paragraph."));
    }

    // A reader's click on the page of a book opens no window: not on a file
    // input laid invisibly over the whole page (one file or several), not on
    // a label over the page for a hidden one, and not on a colour input.
    void bookInputsOpenNoWindow_data()
    {
        QTest::addColumn<QString>("markup");
        const QString cover = QStringLiteral("position:fixed;left:0;top:0;width:100%;height:100%;margin:0;opacity:0");
        QTest::newRow("file input") << QStringLiteral("<input type=\"file\" style=\"%1\">").arg(cover);
        QTest::newRow("file input for several files")
            << QStringLiteral("<input type=\"file\" multiple style=\"%1\">").arg(cover);
        QTest::newRow("label for a hidden file input")
            << QStringLiteral("<input type=\"file\" id=\"i\" style=\"display:none\">"
                              "<label for=\"i\" style=\"display:block;%1\">x</label>").arg(cover);
        QTest::newRow("colour input")
            << QStringLiteral("<input type=\"color\" style=\"%1;display:block !important\">").arg(cover);
        QTest::newRow("label for a colour input")
            << QStringLiteral("<input type=\"COLOR\" id=\"i\" style=\"width:1px;height:1px;opacity:0\">"
                              "<label for=\"i\" style=\"display:block;%1\">x</label>").arg(cover);
    }

    void bookInputsOpenNoWindow()
    {
        QFETCH(QString, markup);
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/input.html"), QString(), markup);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        const QWidgetList before = QApplication::topLevelWidgets();
        int opened = 0;
        QTimer watch;
        // A modal dialog runs its own event loop, in which this still fires.
        connect(&watch, &QTimer::timeout, [&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && !before.contains(w)) {
                    ++opened;
                    w->close();
                }
            }
        });
        watch.start(10);
        QWidget *web = f.d()->webView;
        QTest::mouseClick(web, Qt::LeftButton, Qt::NoModifier, QPoint(web->width() / 2, web->height() / 2));
        QTest::qWait(100);
        QCOMPARE(opened, 0);
    }

    // A select still opens its list over the page and takes the reader's
    // choice.
    void selectStillWorks()
    {
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/select.html"), QString(),
                             "<select id=\"s\" style=\"position:fixed;left:10px;top:10px;width:200px;height:40px\">"
                             "<option>first</option><option>second</option></select>");
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        const QWidgetList before = QApplication::topLevelWidgets();
        QWidget *web = f.d()->webView;
        QTest::mouseClick(web, Qt::LeftButton, Qt::NoModifier, QPoint(50, 30));
        // The list goes when the choice is made.
        QPointer<QWidget> list;
        QTRY_VERIFY([&] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->isVisible() && !before.contains(w))
                    list = w;
            }
            return !list.isNull();
        }());
        QVERIFY(!qobject_cast<QDialog *>(list));
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : list.data();
        QTest::keyClick(target, Qt::Key_Down);
        QTest::keyClick(target, Qt::Key_Return);
        QTRY_COMPARE(f.eval("document.getElementById('s').value").toString(), QStringLiteral("second"));
        QTRY_VERIFY(!list || !list->isVisible());
    }

    // Book A's handlers that run while the view leaves it for book B ask
    // for a path that only B has: B serves nothing to A's page.
    void oldBookReadsNothingOfTheNew()
    {
        LmTestDoc a;
        a.addScriptSection(QStringLiteral("/a.html"),
                           "function lmRead(what) { var x = new XMLHttpRequest(); x.open('GET', '/secret.txt', false);"
                           " var n = 0; try { x.send(); n = x.responseText.length; } catch (e) {}"
                           " window.name += what + ' read ' + n + ';'; return window.name; }"
                           "window.onbeforeunload = function() { return lmRead('beforeunload'); };"
                           "window.onunload = function() { lmRead('unload'); };"
                           "window.addEventListener('pagehide', function() { lmRead('pagehide'); });");
        LmTestDoc b = LmTestDoc::fluidSample();
        b.addContent(QStringLiteral("/secret.txt"), "only in book B");
        LmMessageLog log;
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(a));
        LmDocument *other = LmTestDoc::open(*factory, b, QStringLiteral("lmf"));
        QVERIFY(other);
        other->ref.ref();
        f.model->setDocument(other);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(kChapter1));
        const QJsonObject calls = LmTestDoc::stats(other).value(QStringLiteral("loadContentCalls")).toObject();
        other->release();
        QVERIFY(!calls.contains(QStringLiteral("/secret.txt")));
        // The handlers did run (the one that asks to keep the page, which
        // is left anyway, is seen in the log), and read nothing.
        QVERIFY2(log.contains(QStringLiteral("book script confirm: \"beforeunload read 0;\"")),
                 qPrintable(log.messages().join(QLatin1Char('\n'))));
    }

    // What book A's script leaves in the page's state that outlives a
    // document (the window's name, cookies, session storage, the engine's
    // history, also from A's handlers as it is left) is not there for book
    // B's script.
    void newBookReadsNothingOfTheOld()
    {
        LmTestDoc a;
        a.addScriptSection(QStringLiteral("/a.html"),
                           "function lmKeep(what) { window.name = what; document.cookie = 'k=' + what;"
                           " sessionStorage.setItem('k', what); }"
                           "lmKeep('loaded'); window.onunload = function() { lmKeep('unload'); };");
        a.addScriptSection(QStringLiteral("/a2.html"), QString());
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(a));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.eval("[window.name, document.cookie, sessionStorage.getItem('k')].join()").toString(),
                 QStringLiteral("loaded,k=loaded,loaded"));
        LmTestDoc b;
        b.addScriptSection(QStringLiteral("/b.html"), QString());
        f.model->setDocument(LmTestDoc::open(*factory, b, QStringLiteral("lmf")));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/b.html")));
        QCOMPARE(f.eval("[window.name, document.cookie, String(sessionStorage.getItem('k'))].join()").toString(),
                 QStringLiteral(",,null"));
        for (const QWebHistoryItem &item : f.d()->webView->history()->items())
            QVERIFY2(!item.url().toString().startsWith(QLatin1String("lmdoc:/a")), qPrintable(item.url().toString()));
    }

    // A receiver of the model, connected before the view, sets book C while
    // book B is announced: the view gets B alive, then C, and shows C.
    void documentSetWhileAnnounced()
    {
        LmFluidViewFixture f(*factory);
        f.model = LmFluidViewFixture::newModel();
        LmDocument *b = LmTestDoc::open(*factory, LmTestDoc::fluidSample(), QStringLiteral("lmf"));
        LmTestDoc third;
        third.addScriptSection(QStringLiteral("/c.html"), QString());
        LmDocument *c = LmTestDoc::open(*factory, third, QStringLiteral("lmf"));
        QVERIFY(b && c);
        QPointer<LmDocument> gone(b);
        connect(f.model, &LmDocModel::documentChanged, [&](LmDocument *doc) {
            if (doc == b)
                f.model->setDocument(c);
        });
        f.view = new LmFluidDocView;
        f.watch(f.view);
        f.view->resize(400, 300);
        f.view->show();
        f.view->setDocModel(f.model);
        f.model->setDocument(b);
        QVERIFY(!gone);
        QCOMPARE(f.model->document(), c);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/c.html")));
        QCOMPARE(f.view->currentPage(), 0);
    }

    // No engine feature that reaches past the page is on in the view's own
    // settings; the process-wide defaults are left as they are.
    void engineFeaturesOff()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        const QWebSettings *settings = f.d()->webView->settings();
        for (QWebSettings::WebAttribute attribute :
             {QWebSettings::JavaEnabled, QWebSettings::PluginsEnabled, QWebSettings::JavascriptCanOpenWindows,
              QWebSettings::JavascriptCanCloseWindows, QWebSettings::JavascriptCanAccessClipboard,
              QWebSettings::OfflineStorageDatabaseEnabled, QWebSettings::OfflineWebApplicationCacheEnabled,
              QWebSettings::LocalStorageEnabled, QWebSettings::LocalContentCanAccessRemoteUrls,
              QWebSettings::LocalContentCanAccessFileUrls, QWebSettings::DnsPrefetchEnabled,
              QWebSettings::HyperlinkAuditingEnabled, QWebSettings::WebGLEnabled,
              QWebSettings::NotificationsEnabled, QWebSettings::WebAudioEnabled, QWebSettings::MediaEnabled,
              QWebSettings::MediaSourceEnabled, QWebSettings::FullScreenSupportEnabled,
              QWebSettings::AllowRunningInsecureContent})
            QVERIFY2(!settings->testAttribute(attribute), qPrintable(QString::number(int(attribute))));
        QVERIFY(settings->testAttribute(QWebSettings::WebSecurityEnabled));
        QVERIFY(settings->testAttribute(QWebSettings::JavascriptEnabled));
        QVERIFY(QWebSettings::globalSettings()->testAttribute(QWebSettings::MediaEnabled));
        QVERIFY(QWebSettings::globalSettings()->testAttribute(QWebSettings::WebGLEnabled));
        // The section still shows with its style sheet and image.
        QCOMPARE(f.eval("getComputedStyle(document.body).marginTop").toString(), QStringLiteral("0px"));
        QCOMPARE(f.eval("document.images[0].naturalWidth").toInt(), 16);
    }

    // Texts holding placeholders of Qt's arg() go into the page as they are:
    // one such annotation stops no other of its section.
    void percentSignsInAnnotations()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        for (const char *end : {"body.1.0:9%1", "body.1.0:9%4", "%2%%3"})
            f.annotations()->append(newAnnotation(LmAnnotation::Highlight, kChapter1, "body.1.0:4%1", end));
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, kChapter1, "body.1.0:4", "body.1.0:9"));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.eval("document.annotations.length").toInt(), 1);
        QCOMPARE(f.eval("document.annotations[0].end").toString(), QStringLiteral("body.1.0:9"));
        const QRect drawn =
            LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[0].range)"), 1.0).value(0);
        QVERIFY(!drawn.isEmpty());
        QCOMPARE(f.grab().pixelColor(drawn.topLeft() + QPoint(1, 1)), QColor(240, 240, 0));
    }



    // A book whose content paths have no leading "/": its sections, their
    // pictures and links show, and ranges and history name the sections as
    // the book does. A link of the book to lmdoc: under another host (which
    // another book's script may be served under) leads to the book's own
    // section.
    void contentPathsWithoutRoot()
    {
        LmTestDoc doc;
        doc.sections.append(LmTestSection{QStringLiteral("text/a.html"), QString(), false});
        doc.addContent(QStringLiteral("text/a.html"), "<html><body><img src=\"../images/f.png\"/>"
                                                      "<a id=\"l\" href=\"b.html\">next</a></body></html>");
        doc.sections.append(LmTestSection{QStringLiteral("text/b.html"), QString(), false});
        doc.addContent(QStringLiteral("text/b.html"), "<html><body><a id=\"l\" href=\"lmdoc://elsewhere/text/a.html\">back</a>"
                                                      "</body></html>");
        doc.addContent(QStringLiteral("images/f.png"), LmTestDoc::image(QSize(16, 16), Qt::green));
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        QCOMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:text/a.html")));
        QCOMPARE(f.view->viewportRange().url(), QStringLiteral("lmdoc:text/a.html"));
        QTRY_COMPARE(f.eval("document.images[0].naturalWidth").toInt(), 16);
        for (int section : {1, 0}) {
            f.eval("document.getElementById('l').click();");
            QTRY_COMPARE(f.view->currentPage(), section);
            QVERIFY(f.waitIdle());
        }
        QCOMPARE(f.view->docNavStack()->count(), 3);
        QCOMPARE(f.view->docNavStack()->itemAt(1)->range().url(), QStringLiteral("lmdoc:text/b.html"));
        QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), QStringLiteral("lmdoc:text/a.html"));
    }

    // A first section the book cannot give leaves the others showing, with
    // their pictures, whether the book's content paths begin with "/" or not.
    void firstSectionDamaged_data()
    {
        QTest::addColumn<QString>("root");
        QTest::newRow("rooted paths") << QStringLiteral("/");
        QTest::newRow("paths without root") << QString();
    }

    void firstSectionDamaged()
    {
        QFETCH(QString, root);
        LmTestDoc doc;
        doc.sections.append(LmTestSection{root + QStringLiteral("text/broken.html"), QString(), true});
        for (const char *name : {"a", "b"}) {
            const QString path = root + QStringLiteral("text/%1.html").arg(QLatin1String(name));
            doc.sections.append(LmTestSection{path, QString(), false});
            doc.addContent(path, QStringLiteral("<html><body><img src=\"../images/f.png\"/><p>Section %1.</p>"
                                                "</body></html>").arg(QLatin1String(name)).toUtf8());
        }
        doc.addContent(root + QStringLiteral("images/f.png"), LmTestDoc::image(QSize(16, 16), Qt::green));
        LmFluidViewFixture f(*factory);
        QTest::ignoreMessage(QtWarningMsg, "load section failed: 0");
        // The first section has no content path: its load shows nothing
        // and is not waited for.
        f.open(doc, QStringLiteral("lmf"), QSize(400, 300), 0);
        for (int section : {1, 2}) {
            f.view->setCurrentPage(section);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.view->currentPage(), section);
            QCOMPARE(f.eval("document.querySelector('p').textContent").toString(),
                     QStringLiteral("Section %1.").arg(QLatin1Char(char('a' + section - 1))));
            QTRY_COMPARE(f.eval("document.images[0].naturalWidth").toInt(), 16);
            QCOMPARE(f.view->viewportRange().url(),
                     QStringLiteral("lmdoc:%1text/%2.html").arg(root).arg(QLatin1Char(char('a' + section - 1))));
        }
    }

    // Two books that name their picture and style sheet alike, red and blue,
    // each in a view of its own: each view shows its own picture (painted,
    // and read back by the book's own script through a canvas) and its own
    // style, whichever opened first, also after moving to the next section.
    void booksSideBySide_data()
    {
        QTest::addColumn<bool>("redFirst");
        QTest::newRow("red book first") << true;
        QTest::newRow("blue book first") << false;
    }

    void booksSideBySide()
    {
        QFETCH(bool, redFirst);
        const QColor red(255, 0, 0), blue(0, 0, 255);
        const QColor first = redFirst ? red : blue, second = redFirst ? blue : red;
        LmFluidViewFixture a(*factory), b(*factory);
        QVERIFY(a.open(colourBook(first)));
        QVERIFY(b.open(colourBook(second)));
        auto check = [&](LmFluidViewFixture &f, const QColor &colour) {
            QTRY_COMPARE(f.eval("window.lmCanvas").toString(), cssColour(colour));
            QCOMPARE(f.eval("getComputedStyle(document.getElementById('c')).color").toString(), cssColour(colour));
            const QRect picture = LmFluidScript::viewRect(
                f.eval("(function(r) { return [r.left, r.top, r.width, r.height]; })"
                       "(document.getElementById('i').getBoundingClientRect())"), 1.0);
            QCOMPARE(picture.size(), QSize(40, 40));
            QCOMPARE(f.grab().pixelColor(picture.center()), colour);
        };
        for (int section : {0, 1}) {
            for (LmFluidViewFixture *f : {&a, &b}) {
                f->view->setCurrentPage(section);
                QVERIFY(f->waitIdle());
                check(a, first);
                check(b, second);
                if (QTest::currentTestFailed())
                    return;
            }
        }
    }

    // One book's script asks for another open book's window or frame by
    // name (a named frame, a window that names itself, an unnamed frame by
    // the engine's own name for it): it gets nothing of the other book,
    // reads nothing and changes nothing there, while the other book's own
    // script still reaches its own.
    void booksReachNothingOfEachOther_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("name");
        QTest::newRow("named frame") << QStringLiteral("<iframe name=\"notes\"></iframe>") << QString()
                                     << QStringLiteral("notes");
        QTest::newRow("window that names itself") << QString() << QStringLiteral("window.name = 'notes';")
                                                  << QStringLiteral("notes");
        QTest::newRow("unnamed frame") << QStringLiteral("<iframe></iframe>") << QString()
                                       << QStringLiteral("<!--framePath //<!--frame0-->-->");
    }

    void booksReachNothingOfEachOther()
    {
        QFETCH(QString, markup);
        QFETCH(QString, script);
        QFETCH(QString, name);
        LmTestDoc bookA;
        bookA.addScriptSection(QStringLiteral("/a.html"), kProbe);
        bookA.addContent(QStringLiteral("/other.html"), "<p>Sent by A.</p>");
        LmTestDoc bookB;
        bookB.addScriptSection(QStringLiteral("/b.html"), kProbe + script, markup);
        bookB.addContent(QStringLiteral("/other.html"), "<p>B's other page.</p>");
        LmFluidViewFixture a(*factory), b(*factory);
        QVERIFY(b.open(bookB));
        QVERIFY(a.open(bookA));
        const QString textB = b.frame()->toPlainText();
        const QString call = QStringLiteral("lmProbe(%1)").arg(LmFluidScript::stringLiteral(name));
        // B's own script reaches its own window or frame, within its page.
        QCOMPARE(b.eval(call).toString(), QLatin1String("read:") + b.eval("document.body.textContent").toString());

        QCOMPARE(a.eval(call).toString(), QStringLiteral("none"));
        a.eval(QStringLiteral("lmChange(%1)").arg(LmFluidScript::stringLiteral(name)));
        // Whatever A scheduled has run once both views have loaded again.
        a.view->load(QStringLiteral("/other.html"));
        QVERIFY(a.waitIdle());
        QVERIFY(b.waitIdle());
        QCOMPARE(a.frame()->toPlainText(), QStringLiteral("Sent by A."));
        QCOMPARE(b.frame()->toPlainText(), textB);
        QCOMPARE(b.view->currentPage(), 0);
        QCOMPARE(b.eval("location.pathname").toString(), QStringLiteral("/b.html"));
        for (QWebFrame *child : b.frame()->childFrames())
            QVERIFY2(!child->toPlainText().contains(QLatin1String("other")), qPrintable(child->toPlainText()));
        QCOMPARE(b.eval(call).toString(), QLatin1String("read:") + b.eval("document.body.textContent").toString());
    }

    // One book's script names another book's picture or script under hosts
    // guessed from its own, while the engine's memory cache holds that
    // book's copies (shown in another view, or by the view before): it gets
    // nothing of them, and its own picture and script still work.
    void booksReadNothingOfEachOthersCache_data()
    {
        QTest::addColumn<QString>("make");
        QTest::addColumn<bool>("sameView");
        const QString picture = QStringLiteral("var e = new Image(); e.onload = function() { lmFound(this.naturalWidth); };"
                                               " e.onerror = lmDone; e.src = src + '/images/figure.png';");
        const QString script = QStringLiteral(
            "var e = document.createElement('script'); e.onload = function() { lmFound(window.lmBook); };"
            " e.onerror = lmDone; e.src = src + '/js/book.js'; document.body.appendChild(e);");
        QTest::newRow("picture of another view") << picture << false;
        QTest::newRow("script of another view") << script << false;
        QTest::newRow("picture of the view's book before") << picture << true;
        QTest::newRow("script of the view's book before") << script << true;
    }

    void booksReadNothingOfEachOthersCache()
    {
        QFETCH(QString, make);
        QFETCH(bool, sameView);
        auto book = [](const QString &name, int width, const QString &script) {
            LmTestDoc doc;
            doc.addScriptSection(QStringLiteral("/s.html"), script,
                                 "<img id=\"own\" src=\"/images/figure.png\"/><script src=\"/js/book.js\"></script>");
            doc.addContent(QStringLiteral("/images/figure.png"), LmTestDoc::image(QSize(width, width), Qt::blue));
            doc.addContent(QStringLiteral("/js/book.js"), "window.lmBook = '" + name.toUtf8() + "';");
            return doc;
        };
        // Tries the hosts whose numbers lie next to its own.
        const QString guess = QStringLiteral(
            "var lmLeft = 1, lmGot = [];"
            "function lmDone() { if (--lmLeft == 0) window.lmGuessed = lmGot.join(' ') || 'nothing'; }"
            "function lmFound(what) { lmGot.push(what); lmDone(); }"
            "function lmGuess() { var m = /^(.*?)(\\d+)$/.exec(location.host);"
            " for (var k = -8; m && k <= 8; ++k) { if (!k) continue; ++lmLeft;"
            "  var src = 'lmdoc://' + m[1] + (Number(m[2]) + k); %1 }"
            " lmDone(); }").arg(make);
        LmFluidViewFixture a(*factory), b(*factory);
        QVERIFY(b.open(book(QStringLiteral("B"), 33, QString())));
        QTRY_COMPARE(b.eval("document.getElementById('own').naturalWidth").toInt(), 33);
        QCOMPARE(b.eval("window.lmBook").toString(), QStringLiteral("B"));
        LmFluidViewFixture &reader = sameView ? b : a;
        if (sameView) {
            b.model->setDocument(LmTestDoc::open(*factory, book(QStringLiteral("A"), 16, guess), QStringLiteral("lmf")));
            QVERIFY(b.waitIdle());
        } else {
            QVERIFY(a.open(book(QStringLiteral("A"), 16, guess)));
        }
        reader.eval("lmGuess();");
        QTRY_COMPARE_WITH_TIMEOUT(reader.eval("window.lmGuessed").toString(), QStringLiteral("nothing"), 20000);
        QCOMPARE(reader.eval("document.getElementById('own').naturalWidth").toInt(), 16);
        QCOMPARE(reader.eval("window.lmBook").toString(), QStringLiteral("A"));
    }


    // The book's own pictures and pages in objects, embeds and frames show.
    void bookObjectsAndFramesShow_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::newRow("SVG object")
            << QStringLiteral("<object id=\"o\" data=\"/images/p.svg\" type=\"image/svg+xml\" width=\"40\" height=\"40\">"
                              "</object>");
        QTest::newRow("SVG embed") << QStringLiteral("<embed id=\"o\" src=\"/images/p.svg\" width=\"40\" height=\"40\"/>");
        QTest::newRow("frame of a section")
            << QStringLiteral("<iframe id=\"o\" src=\"/text/picture.html\" width=\"60\" height=\"60\" frameborder=\"0\">"
                              "</iframe>");
        QTest::newRow("object of a section")
            << QStringLiteral("<object id=\"o\" data=\"/text/picture.html\" type=\"text/html\" width=\"60\" height=\"60\">"
                              "</object>");
    }

    void bookObjectsAndFramesShow()
    {
        QFETCH(QString, markup);
        const QColor colour(0, 128, 255);
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/text/s.html"), QString(), markup);
        doc.addSvgImage(QStringLiteral("/images/p.svg"), QSize(40, 40), colour);
        doc.addContent(QStringLiteral("/text/picture.html"),
                       "<html><body style=\"margin:0\"><img src=\"../images/p.svg\" style=\"display:block\"/>"
                       "</body></html>");
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        const QRect shown = LmFluidScript::viewRect(
            f.eval("(function(r) { return [r.left, r.top, r.width, r.height]; })"
                   "(document.getElementById('o').getBoundingClientRect())"), 1.0);
        QVERIFY(shown.width() >= 40 && shown.height() >= 40);
        QTRY_COMPARE(f.grab().pixelColor(shown.topLeft() + QPoint(20, 20)), colour);
    }

    // The view follows the model's book: the old book's annotations leave
    // the page and the new book's come in, whether the model gets the book
    // or its document first, and whether the old book stays alive or goes.
    void annotationsFollowTheBook_data()
    {
        QTest::addColumn<bool>("bookFirst");
        QTest::addColumn<bool>("keepOld");
        QTest::newRow("book first, old book kept") << true << true;
        QTest::newRow("book first, old book released") << true << false;
        QTest::newRow("document first, old book kept") << false << true;
        QTest::newRow("document first, old book released") << false << false;
    }

    void annotationsFollowTheBook()
    {
        QFETCH(bool, bookFirst);
        QFETCH(bool, keepOld);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(glyphBook(), QStringLiteral("lmf"), QSize(600, 400)));
        const QString url = QStringLiteral("lmdoc:/g.html");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, "body.0.0:0", "body.0.0:4"));
        QCOMPARE(f.eval("document.annotations.length").toInt(), 1);
        const QRect first = LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[0].range)"), 1.0)
                                .value(0);
        const QPoint paper = first.topLeft() + QPoint(1, 1);
        QCOMPARE(f.grab().pixelColor(paper), QColor(240, 240, 0));

        LmBookInfo *oldBook = f.model->book();
        if (keepOld)
            oldBook->ref.ref();
        LmBookInfo *newBook = new LmBookInfo(QStringLiteral("other"));
        newBook->annotations()->append(newAnnotation(LmAnnotation::Highlight, url, "body.0.0:5", "body.0.0:9"));
        LmDocument *newDocument = LmTestDoc::open(*factory, glyphBook(), QStringLiteral("lmf"));
        QVERIFY(newDocument);
        if (bookFirst)
            f.model->setBook(newBook);
        f.model->setDocument(newDocument);
        QVERIFY(f.waitIdle());
        if (!bookFirst)
            f.model->setBook(newBook);
        QCOMPARE(f.eval("document.annotations.map(function(a) { return a.start; }).join()").toString(),
                 QStringLiteral("body.0.0:5"));
        const QRect second = LmFluidScript::viewRects(f.eval("createRangeRects(document.annotations[0].range)"), 1.0)
                                 .value(0);
        QImage image = f.grab();
        QCOMPARE(image.pixelColor(paper), QColor(Qt::white));
        QCOMPARE(image.pixelColor(second.topLeft() + QPoint(1, 1)), QColor(240, 240, 0));

        // What the new book gets is drawn, what the old one gets is not.
        newBook->annotations()->append(newAnnotation(LmAnnotation::Underline, url, "body.0.0:0", "body.0.0:4"));
        QCOMPARE(f.eval("document.annotations.length").toInt(), 2);
        if (keepOld) {
            oldBook->annotations()->append(newAnnotation(LmAnnotation::Highlight, url, "body.0.0:0", "body.0.0:9"));
            QCOMPARE(f.eval("document.annotations.length").toInt(), 2);
            oldBook->release();
        }
        image = f.grab();
        QCOMPARE(image.pixelColor(paper), QColor(Qt::white));
    }

    // Loads in the section's frames after the section has loaded are no new
    // page: a link the reader follows in a frame of the book's own page, and
    // a frame, an object and a srcdoc frame that the book's script adds. The
    // page keeps one entry per annotation: a removed highlight goes, a
    // changed one shows only in its new form, and another book of the model
    // shows only its own; the view's section, history and pending load stay.
    void frameLoadsAreNoNewPage_data()
    {
        QTest::addColumn<QString>("markup");
        QTest::addColumn<QString>("script");   // empty: the reader follows the frame's link
        QTest::newRow("link followed in a frame")
            << QStringLiteral("<iframe src=\"/text/a.html\" width=\"200\" height=\"80\" frameborder=\"0\"></iframe>")
            << QString();
        QTest::newRow("frame added by the book's script") << QString()
                                                          << QStringLiteral("lmAdd('iframe', 'src', '/text/a.html');");
        QTest::newRow("object added by the book's script")
            << QString() << QStringLiteral("lmAdd('object', 'data', '/text/a.html');");
        QTest::newRow("srcdoc frame added by the book's script")
            << QString() << QStringLiteral("lmAdd('iframe', 'srcdoc', '<p>Inline.</p>');");
    }

    void frameLoadsAreNoNewPage()
    {
        QFETCH(QString, markup);
        QFETCH(QString, script);
        LmFluidViewFixture f(*factory);
        LmAnnotation *a = nullptr, *b = nullptr;
        // The section loads with its own frames.
        QVERIFY(openHighlighted(f, frameBook(markup, "function lmAdd(tag, name, value) {"
                                                     " var e = document.createElement(tag);"
                                                     " if (tag == 'object') e.type = 'text/html';"
                                                     " e.setAttribute(name, value); document.body.appendChild(e); }"),
                                a, b));
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        QSignalSpy loads(f.d()->webView->page(), &QWebPage::loadFinished);
        if (script.isEmpty()) {
            QWebFrame *child = f.frame()->childFrames().value(0);
            QVERIFY(child);
            const QWebElement link = child->findFirstElement(QStringLiteral("#l"));
            QVERIFY(!link.isNull());
            QTest::mouseClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier,
                              child->geometry().topLeft() + link.geometry().center());
            // The frame shows the page its link leads to.
            QTRY_COMPARE(child->toPlainText(), QStringLiteral("Page B."));
            QCOMPARE(child->baseUrl().path(), QStringLiteral("/text/b.html"));
        } else {
            f.eval(script);
        }
        QTRY_VERIFY(loads.count() >= 1);
        keepsOneEntryEach(f, a, b, pages);
    }

    // Moves to places inside the shown section, which the engine reports as
    // finished loads of the page, are no new page either: a link to a place
    // in the section that the reader follows, the view's own jump to one,
    // and the book's script setting the fragment, pushing a state or going
    // back in the page's history.
    void movesInsideTheSectionAreNoNewPage_data()
    {
        QTest::addColumn<QString>("script");  // empty: the reader follows the page's link to p2
        QTest::addColumn<bool>("jump");       // the view itself goes to p2
        QTest::addColumn<int>("moves");       // finished loads the engine reports
        QTest::newRow("link to a place in the section") << QString() << false << 1;
        QTest::newRow("view's jump to a place in the section") << QString() << true << 1;
        QTest::newRow("fragment set by the book's script") << QStringLiteral("location.hash = 'p2';") << false << 1;
        QTest::newRow("state pushed by the book's script")
            << QStringLiteral("history.pushState(null, '', '#p2');") << false << 1;
        QTest::newRow("back in the page's history")
            << QStringLiteral("location.hash = 'p2'; setTimeout(function() { history.back(); }, 0);") << false << 2;
    }

    void movesInsideTheSectionAreNoNewPage()
    {
        QFETCH(QString, script);
        QFETCH(bool, jump);
        QFETCH(int, moves);
        LmFluidViewFixture f(*factory);
        LmAnnotation *a = nullptr, *b = nullptr;
        QVERIFY(openHighlighted(
            f, frameBook(QStringLiteral("<a id=\"to\" href=\"#p2\" style=\"display:block;height:30px\">Note</a>")), a, b));
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        QSignalSpy loads(f.frame(), &QWebFrame::loadFinished);
        if (jump) {
            f.view->load(QStringLiteral("/text/s1.html#p2"));
        } else if (script.isEmpty()) {
            const QWebElement link = f.frame()->findFirstElement(QStringLiteral("#to"));
            QVERIFY(!link.isNull());
            QTest::mouseClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
        } else {
            f.eval(script);
        }
        QTRY_COMPARE(loads.count(), moves);
        QCOMPARE(f.shownUrl().fragment(), moves == 1 ? QStringLiteral("p2") : QString());
        keepsOneEntryEach(f, a, b, pages);
    }

    // The book's script gives its page the URL of another section (pushing
    // or replacing a state, after the section has loaded or while it loads),
    // with a query or with a place in it: the engine's URL changes, the
    // document does not. The shown section stays the one loaded for
    // everything the view answers and does: its current page, history and
    // viewport range, which annotations it draws, selecting, and which
    // sections it takes as shown when sent to one. A state pushed within the
    // section changes nothing either, and the book sending its page to
    // another section is still that section.
    void urlsTheBooksScriptGivesNameNoSection_data()
    {
        QTest::addColumn<QString>("sectionScript");  // runs while s1 loads
        QTest::addColumn<QString>("script");         // runs once s1 has loaded
        QTest::addColumn<QString>("moved");          // the engine's URL afterwards
        QTest::addColumn<int>("section");            // the section shown afterwards
        QTest::addColumn<QString>("place");          // sent to this place in the other section, else to its page
        const QString s0 = QStringLiteral("lmdoc:/text/s0.html");
        const QString push = QStringLiteral("history.pushState(null, '', '%1');");
        const QString replace = QStringLiteral("history.replaceState(null, '', '/text/s0.html');");
        QTest::newRow("state pushed with another section's path")
            << QString() << push.arg("/text/s0.html") << s0 << 1 << QString();
        QTest::newRow("state pushed with another section's path, then a place there asked for")
            << QString() << push.arg("/text/s0.html") << s0 << 1 << QStringLiteral("/text/s0.html#far");
        QTest::newRow("state replaced with another section's path") << QString() << replace << s0 << 1 << QString();
        QTest::newRow("state pushed with a query")
            << QString() << push.arg("?s=0") << QStringLiteral("lmdoc:/text/s1.html?s=0") << 1 << QString();
        QTest::newRow("state pushed with a place in another section")
            << QString() << push.arg("/text/s0.html#far") << s0 + "#far" << 1 << QString();
        QTest::newRow("state replaced while the section loads, place moved after")
            << replace << QStringLiteral("location.hash = 'p2';") << s0 + "#p2" << 1 << QString();
        QTest::newRow("state replaced while the section loads, then a place in that section asked for")
            << replace << QString() << QStringLiteral("lmdoc:/text/s1.html") << 1
            << QStringLiteral("/text/s0.html#far");
        QTest::newRow("state pushed within the section")
            << QString() << push.arg("/text/s1.html#p2") << QStringLiteral("lmdoc:/text/s1.html#p2") << 1 << QString();
        QTest::newRow("page sent to another section by the book's script")
            << QString() << QStringLiteral("location.href = '/text/s0.html';") << s0 << 0 << QString();
    }

    void urlsTheBooksScriptGivesNameNoSection()
    {
        QFETCH(QString, sectionScript);
        QFETCH(QString, script);
        QFETCH(QString, moved);
        QFETCH(int, section);
        QFETCH(QString, place);
        const QString urls[] = {QStringLiteral("lmdoc:/text/s0.html"), QStringLiteral("lmdoc:/text/s1.html")};
        const QString shown = urls[section], other = urls[1 - section];
        // Both sections end far below their paragraphs.
        const QString far = QStringLiteral("<div style=\"height:3000px\"></div><p id=\"far\">Far.</p>");
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/text/s0.html"), QString(), far);
        doc.addScriptSection(QStringLiteral("/text/s1.html"), sectionScript, far);
        LmFluidViewFixture f(*factory);
        LmAnnotation *a = nullptr, *b = nullptr;
        QVERIFY(openHighlighted(f, doc, a, b));
        f.eval(script);
        QTRY_COMPARE(f.shownUrl(), QUrl(moved));
        QVERIFY(f.waitIdle());
        auto startsOf = [&](const QString &url) {
            QStringList starts;
            for (const LmAnnotation *annotation : f.annotations()->annotations(url))
                starts << annotation->range().begins();
            starts.sort();
            return starts.join(QLatin1Char(' '));
        };

        LmDocNavStack *stack = f.view->docNavStack();
        QCOMPARE(f.view->currentPage(), section);
        QCOMPARE(stack->count(), 3 - section);
        QCOMPARE(stack->current(), 2 - section);
        QCOMPARE(stack->currentItem()->range().url(), shown);
        QCOMPARE(f.view->viewportRange().url(), shown);
        QCOMPARE(f.view->docViewport().range().url(), shown);
        QCOMPARE(storedStarts(f), startsOf(shown));

        // Only the shown section's annotations are drawn.
        const QString o0 = QStringLiteral("body.1.0:11"), o1 = QStringLiteral("body.1.0:19");
        const QString s0 = QStringLiteral("body.1.0:4"), s1 = QStringLiteral("body.1.0:10");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, other, o0, o1));
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, shown, s0, s1));
        QCOMPARE(storedStarts(f), startsOf(shown));
        QCOMPARE(highlightedPixels(f, o0, o1), 0);
        QVERIFY(highlightedPixels(f, s0, s1) > 0);
        const LmDocRange range(shown, s0, s1);
        f.view->select(range);
        QCOMPARE(f.view->selectedRange(), range);
        QCOMPARE(f.view->selectedText(), QStringLiteral("second"));

        // The shown section is not loaded again; the other one is.
        QSignalSpy started(f.frame(), &QWebFrame::loadStarted);
        f.view->setCurrentPage(section);
        f.view->ensureVisible(range, 0, 0);
        QCOMPARE(started.count(), 0);
        if (place.isEmpty())
            f.view->setCurrentPage(1 - section);
        else
            f.view->load(place);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1 - section);
        QCOMPARE(f.shownUrl().adjusted(QUrl::RemoveFragment), QUrl(other));
        QCOMPARE(storedStarts(f), startsOf(other));
        QCOMPARE(stack->count(), 4 - section);
        if (!place.isEmpty())
            QVERIFY2(f.view->scrollPosition().y() > 2000, qPrintable(QString::number(f.view->scrollPosition().y())));

        // Back to the section left.
        f.view->triggerAction(LmAbstractDocView::PreviousView);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), section);
        QCOMPARE(storedStarts(f), startsOf(shown));
    }

    // The view's selection is its page's: text the reader selects in a
    // frame of the section is none of the view's (no range of it names the
    // frame's page), and the view's own selecting acts on its page, wherever
    // the reader has left the focus.
    void selectionInAFrameIsNone()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(frameBook(QStringLiteral("<iframe src=\"/text/b.html\" width=\"300\" height=\"80\""
                                                " frameborder=\"0\"></iframe>")),
                       QStringLiteral("lmf"), QSize(600, 400)));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QWebFrame *child = f.frame()->childFrames().value(0);
        QVERIFY(child);
        QTRY_COMPARE(child->toPlainText(), QStringLiteral("Page B."));
        // Clicks move the focus between the frames of an active window only.
        f.view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(f.view));
        f.view->setDocFocus();
        const QPoint inPage = f.frame()->findFirstElement(QStringLiteral("#p1")).geometry().topLeft() + QPoint(5, 5);
        const QPoint inFrame = child->geometry().topLeft()
                               + child->findFirstElement(QStringLiteral("p")).geometry().topLeft() + QPoint(5, 5);
        const QString url = QStringLiteral("lmdoc:/text/s1.html");

        QTest::mouseDClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, inPage);
        QTRY_VERIFY(f.view->hasSelection());
        QCOMPARE(f.view->selectionType(), 3);
        QCOMPARE(f.view->selectedRange(), LmDocRange(url, QStringLiteral("body.0.0:0"), QStringLiteral("body.0.0:3")));
        QCOMPARE(f.view->selectedText(), QStringLiteral("The"));

        // The reader selects a word in the frame: the page's selection is
        // left inactive.
        QSignalSpy changed(f.view, &LmFluidDocView::selectionChanged);
        QTest::mouseClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, inFrame);
        QTest::mouseDClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, inFrame);
        QTRY_COMPARE(child->evaluateJavaScript(QStringLiteral("window.getSelection().toString()")).toString(),
                     QStringLiteral("Page"));
        QVERIFY(changed.count() > 0);
        QVERIFY(!f.view->hasSelection());
        QCOMPARE(f.view->selectionType(), 0);
        QVERIFY(f.view->selectedRange().isNull());
        QCOMPARE(f.view->selectedText(), QString());

        const LmDocRange first(url, QStringLiteral("body.0.0:4"), QStringLiteral("body.0.0:9"));
        f.view->select(first);
        QVERIFY(f.view->hasSelection());
        QCOMPARE(f.view->selectionType(), 3);
        QCOMPARE(f.view->selectedRange(), first);
        QCOMPARE(f.view->selectedText(), QStringLiteral("first"));

        // (Beside the frame's selection: a press on it keeps the focus.)
        QTest::mouseClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, inFrame + QPoint(0, 40));
        QTRY_VERIFY(!f.view->hasSelection());
        f.view->selectAll();
        QVERIFY(f.view->hasSelection());
        QVERIFY(!f.view->selectedRange().isNull());
        QVERIFY(f.view->selectedText().contains(QLatin1String("The second scripted paragraph.")));
        f.view->deselect();
        QVERIFY(!f.view->hasSelection());
        QVERIFY(f.view->selectedRange().isNull());
    }

    // A frame whose two pages of the book lead to each other at once (a
    // slide show): however often it loads, the page holds the section's
    // annotations once each, and a range in another section still shows
    // once that section has loaded.
    void selfReloadingFrame()
    {
        LmTestDoc doc = frameBook(QStringLiteral("<iframe src=\"/text/r1.html\" width=\"200\" height=\"80\"></iframe>"));
        for (const char *slide : {"r1", "r2"}) {
            const QByteArray next = slide == QByteArray("r1") ? "r2" : "r1";
            doc.addContent(QStringLiteral("/text/%1.html").arg(QLatin1String(slide)),
                           "<html><head><meta http-equiv=\"refresh\" content=\"0;url=/text/" + next
                               + ".html\"></head><body><p>Slide " + slide + "</p></body></html>");
        }
        doc.addLongSection(QStringLiteral("/text/long.html"), 1200);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        const QString url = QStringLiteral("lmdoc:/text/s1.html");
        QStringList starts;
        QList<LmAnnotation *> list;
        for (int i = 0; i < 20; ++i) {
            starts << QStringLiteral("body.0.0:%1").arg(i);
            list << newAnnotation(LmAnnotation::Highlight, url, starts.last(), QStringLiteral("body.0.0:%1").arg(i + 5));
        }
        starts.sort();
        f.annotations()->append(list);
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QSignalSpy loads(f.d()->webView->page(), &QWebPage::loadFinished);
        QTRY_VERIFY_WITH_TIMEOUT(loads.count() >= 100, 90000);
        QCOMPARE(storedStarts(f), starts.join(QLatin1Char(' ')));
        QCOMPARE(f.view->currentPage(), 1);
        QCOMPARE(f.view->docNavStack()->count(), 2);

        f.view->ensureVisible(LmDocRange(kLong, longPoint(900, 0), longPoint(900, 5)), 0, 0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 2);
        const double top = f.eval("document.getElementById('p900').getBoundingClientRect().top").toDouble();
        QVERIFY2(top >= 0 && top < 300, qPrintable(QString::number(top)));
    }

    // A section whose own script stops its load (the engine reports the
    // load failed, with the section's document shown) is the shown section
    // all the same: the view takes its page, draws its annotations, adds it
    // to the history and shows the range it was sent to, and a scroll asked
    // for afterwards applies at once.
    void sectionThatStopsItsLoad_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("stopped as it loads") << QStringLiteral("window.stop();");
        QTest::newRow("stopped with a picture still to come")
            << QStringLiteral("var i = document.createElement('img'); i.src = '/images/none.png';"
                              " document.body.appendChild(i); window.stop();");
    }

    void sectionThatStopsItsLoad()
    {
        QFETCH(QString, script);
        const QString far = QStringLiteral("<div style=\"height:3000px\"></div><p id=\"far\">Far.</p>");
        LmTestDoc doc;
        doc.addScriptSection(QStringLiteral("/text/s0.html"), QString());
        doc.addScriptSection(QStringLiteral("/text/s1.html"), QString());
        doc.addScriptSection(QStringLiteral("/text/s2.html"), script, far);
        LmFluidViewFixture f(*factory);
        LmAnnotation *a = nullptr, *b = nullptr;
        QVERIFY(openHighlighted(f, doc, a, b));
        const QString url = QStringLiteral("lmdoc:/text/s2.html");
        const QString c0 = QStringLiteral("body.0.0:4"), c1 = QStringLiteral("body.0.0:9");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, c0, c1));
        QSignalSpy failed(f.frame(), &QWebFrame::loadFinished);
        f.view->ensureVisible(LmDocRange(url, QStringLiteral("body.3.0:0"), QStringLiteral("body.3.0:3")), 0, 0);
        QTRY_COMPARE(f.shownUrl(), QUrl(url));
        QTRY_VERIFY(failed.count() > 0);
        QVERIFY(f.waitIdle());
        QVERIFY(!failed.constLast().at(0).toBool());
        QCOMPARE(f.view->currentPage(), 2);
        QCOMPARE(f.view->docNavStack()->count(), 3);
        QCOMPARE(f.view->viewportRange().url(), url);
        QVERIFY2(f.view->scrollPosition().y() > 2000, qPrintable(QString::number(f.view->scrollPosition().y())));
        f.view->setScrollPosition(QPoint(0, 0));
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 0));
        QCOMPARE(storedStarts(f), c0);
        QVERIFY(highlightedPixels(f, c0, c1) > 0);

        f.view->triggerAction(LmAbstractDocView::PreviousView);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1);
        QCOMPARE(storedStarts(f), QStringLiteral("body.0.0:0 body.1.0:0"));
    }

    // A section the view leaves for another while it still loads (its
    // pictures) is not taken for the shown one when the engine reports its
    // load failed: the view goes on to the other section and shows the range
    // it was sent to there.
    void sectionLeftWhileItLoads()
    {
        const QString far = QStringLiteral("<div style=\"height:3000px\"></div><p id=\"far\">Far.</p>");
        QString pictures;
        LmTestDoc doc;
        for (int i = 0; i < 20; ++i) {
            const QString path = QStringLiteral("/images/f%1.png").arg(i);
            pictures += QStringLiteral("<img src=\"%1\"/>").arg(path);
            doc.addContent(path, LmTestDoc::image(QSize(40, 40), Qt::green));
        }
        doc.addScriptSection(QStringLiteral("/text/s0.html"), QString());
        doc.addScriptSection(QStringLiteral("/text/s1.html"), QString(), pictures);
        doc.addScriptSection(QStringLiteral("/text/s2.html"), QString(), far);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        QWebFrame *main = f.frame();
        QSignalSpy finished(main, &QWebFrame::loadFinished);
        int finishedBefore = -1;
        QObject::connect(main, &QWebFrame::urlChanged, f.view, [&](const QUrl &url) {
            if (finishedBefore >= 0 || url.path() != QLatin1String("/text/s1.html"))
                return;
            finishedBefore = finished.count();
            QTimer::singleShot(0, f.view, [&] {
                finishedBefore = finished.count();
                f.view->ensureVisible(LmDocRange(QStringLiteral("lmdoc:/text/s2.html"), QStringLiteral("body.3.0:0"),
                                                 QStringLiteral("body.3.0:3")),
                                      0, 0);
            });
        });
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        f.view->setCurrentPage(1);
        QTRY_COMPARE(f.shownUrl(), QUrl(QStringLiteral("lmdoc:/text/s2.html")));
        QVERIFY(f.waitIdle());
        // The first section had arrived and not finished loading.
        QCOMPARE(finishedBefore, 0);
        QVERIFY(!finished.at(0).at(0).toBool());
        QCOMPARE(pages.count(), 1);
        QCOMPARE(pages.at(0).at(0).toInt(), 2);
        QCOMPARE(f.view->docNavStack()->count(), 2);
        QVERIFY2(f.view->scrollPosition().y() > 2000, qPrintable(QString::number(f.view->scrollPosition().y())));
    }

    // A place the view was asked to show in a section still loading (a
    // range, a scroll position) is that section's: sent on to another
    // section before the first has loaded, the view shows the other at its
    // top, and a range asked for there afterwards still shows.
    void pendingPlaceStaysWithItsSection_data()
    {
        QTest::addColumn<bool>("range");  // else a scroll position
        QTest::newRow("range in a section still loading") << true;
        QTest::newRow("scroll position in a section still loading") << false;
    }

    void pendingPlaceStaysWithItsSection()
    {
        QFETCH(bool, range);
        const QString far = QStringLiteral("<div style=\"height:3000px\"></div><p id=\"far\">Far.</p>");
        LmTestDoc doc;
        for (const char *path : {"/text/s0.html", "/text/s1.html", "/text/s2.html"})
            doc.addScriptSection(QString::fromLatin1(path), QString(), far);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(doc));
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        const QString farBegin = QStringLiteral("body.3.0:0"), farEnd = QStringLiteral("body.3.0:3");
        if (range) {
            f.view->ensureVisible(LmDocRange(QStringLiteral("lmdoc:/text/s2.html"), farBegin, farEnd), 0, 0);
        } else {
            f.view->setCurrentPage(2);
            f.view->setScrollPosition(QPoint(0, 2500));
        }
        QVERIFY(!f.d()->pendingUrl.isEmpty());
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 0));

        f.view->ensureVisible(LmDocRange(QStringLiteral("lmdoc:/text/s2.html"), farBegin, farEnd), 0, 0);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 2);
        QVERIFY2(f.view->scrollPosition().y() > 2000, qPrintable(QString::number(f.view->scrollPosition().y())));
    }

    // The view is sent to s2, and before s2 has come the reader follows
    // s1's link to s3: s3 shows and the view waits for nothing, so a scroll
    // position or a place in s3 shows there at once; a place in s2 asked
    // for before is none of the s2 that a link brings later. A scroll
    // position asked for while the link's page loads is that page's.
    void waitEndsWithThePageShown_data()
    {
        // 0 scroll position, 1 place in s3, 2 annotation in s2 first, 3
        // scroll position at once after the link
        QTest::addColumn<int>("request");
        QTest::newRow("scroll position once the link's page shows") << 0;
        QTest::newRow("place in the link's page") << 1;
        QTest::newRow("annotation of the section left, then back there by links") << 2;
        QTest::newRow("scroll position while the link's page loads") << 3;
    }

    void waitEndsWithThePageShown()
    {
        QFETCH(int, request);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook()));
        LmAnnotation *note = newAnnotation(LmAnnotation::Highlight, kNote.url(), kNote.begins(), kNote.ends());
        f.annotations()->append(note);
        if (request == 2)
            f.view->gotoAnnotation(note);
        else
            f.view->setCurrentPage(1);
        QVERIFY(!f.d()->pendingUrl.isEmpty());
        const QWebElement link = f.frame()->findFirstElement(QStringLiteral("#l"));
        QVERIFY(!link.isNull());
        QTest::mouseClick(f.d()->webView, Qt::LeftButton, Qt::NoModifier, link.geometry().center());
        if (request == 3)
            f.view->setScrollPosition(QPoint(0, 300));
        QTRY_COMPARE(f.view->currentPage(), 2);
        QVERIFY(f.waitIdle());
        QCOMPARE(shownSection(f), 2);
        if (request == 3) {
            QCOMPARE(f.view->scrollPosition(), QPoint(0, 300));
            return;
        }

        QSignalSpy started(f.frame(), &QWebFrame::loadStarted);
        if (request == 0) {
            f.view->setScrollPosition(QPoint(0, 300));
            QCOMPARE(f.view->scrollPosition(), QPoint(0, 300));
        } else if (request == 1) {
            f.view->ensureVisible(kFar, 0, 100);
            QVERIFY(rangeInView(f, kFar));
        } else {
            f.eval("document.getElementById('l').click();");
            QTRY_COMPARE(f.view->currentPage(), 1);
            QVERIFY(f.waitIdle());
            QCOMPARE(f.view->scrollPosition(), QPoint(0, 0));
            return;
        }
        QCOMPARE(started.count(), 0);
        QCOMPARE(f.view->currentPage(), 2);
        QVERIFY(f.d()->pendingUrl.isEmpty());
    }

    // The view is sent to s4; once its document is there (its pictures
    // still loading) row 300 is asked for, by each way that leads to a
    // place (or by a receiver of currentPageChanged, as s4 shows): s4 is
    // asked for once, loaded once, and shows row 300.
    void placeInTheSectionStillLoading_data()
    {
        QTest::addColumn<QString>("way");
        for (const char *way : {"ensureVisible", "gotoAnnotation", "history", "restoreState", "setDocViewport",
                                "receiver of currentPageChanged"})
            QTest::newRow(way) << QString::fromLatin1(way);
    }

    void placeInTheSectionStillLoading()
    {
        QFETCH(QString, way);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook()));
        const LmDocRange row = rowRange(300);
        const int margin = f.view->viewportRect().height() / 2;
        LmAnnotation *annotation = newAnnotation(LmAnnotation::Highlight, row.url(), row.begins(), row.ends());
        f.annotations()->append(annotation);
        // A state and a history entry at row 300.
        QByteArray state;
        LmDocViewport viewport;
        if (way == QLatin1String("history") || way == QLatin1String("restoreState")
            || way == QLatin1String("setDocViewport")) {
            f.view->ensureVisible(row, 0, margin);
            QVERIFY(f.waitIdle());
            QVERIFY(rangeInView(f, row));
            state = f.view->saveState();
            viewport = f.view->docViewport();
            f.view->setCurrentPage(0);
            QVERIFY(f.waitIdle());
            LmFluidDocView::clearMemoryCaches();
        }
        const int asked = contentAsked(f, QStringLiteral("/text/s4.html"));
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        QSignalSpy started(f.frame(), &QWebFrame::loadStarted);
        bool loadEnded = false;
        auto ask = [&] {
            if (way == QLatin1String("ensureVisible"))
                f.view->ensureVisible(row, 0, margin);
            else if (way == QLatin1String("gotoAnnotation"))
                f.view->gotoAnnotation(annotation);
            else if (way == QLatin1String("history"))
                f.view->triggerAction(LmAbstractDocView::PreviousView);
            else if (way == QLatin1String("restoreState"))
                QVERIFY(f.view->restoreState(state));
            else
                f.view->setDocViewport(viewport);
        };
        if (way.startsWith(QLatin1String("receiver"))) {
            connect(f.view, &LmFluidDocView::currentPageChanged, f.view, [&](int page) {
                if (page == 3)
                    f.view->ensureVisible(row, 0, margin);
            });
        } else {
            onceS4Arrives(f, ask, &loadEnded);
        }
        f.view->setCurrentPage(3);
        QTRY_COMPARE(f.view->currentPage(), 3);
        QVERIFY(f.waitIdle());
        QVERIFY(!loadEnded);
        QCOMPARE(started.count(), 1);
        QCOMPARE(contentAsked(f, QStringLiteral("/text/s4.html")), asked + 1);
        QCOMPARE(pages.count(), 1);
        QVERIFY2(rangeInView(f, row), qPrintable(QString::number(f.view->scrollPosition().y())));
        QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), sectionUrl(3));
        QCOMPARE(storedStarts(f), row.begins());
    }

    // The view is sent to a section and at once back to the one shown (by
    // its page, or by a place in it), or back while the other's pictures
    // load: the last section asked for is the one shown, and the one shown
    // is not loaded again when it still is in the page.
    void lastSectionAskedForShows_data()
    {
        QTest::addColumn<int>("other");
        QTest::addColumn<bool>("arrived");  // the other section's document is there when the view goes back
        QTest::addColumn<bool>("place");    // back by a place in s1, else by its page
        QTest::newRow("back at once") << 1 << false << false;
        QTest::newRow("back to a place at once") << 1 << false << true;
        QTest::newRow("back while the other's pictures load") << 3 << true << false;
        QTest::newRow("back to a place while the other's pictures load") << 3 << true << true;
    }

    void lastSectionAskedForShows()
    {
        QFETCH(int, other);
        QFETCH(bool, arrived);
        QFETCH(bool, place);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook()));
        const LmDocRange p2(sectionUrl(0), QStringLiteral("body.1.0:4"), QStringLiteral("body.1.0:10"));
        auto back = [&] {
            if (place)
                f.view->ensureVisible(p2, 0, 0);
            else
                f.view->setCurrentPage(0);
        };
        const int asked = contentAsked(f, QStringLiteral("/text/s1.html"));
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        bool loadEnded = false;
        if (arrived)
            onceS4Arrives(f, back, &loadEnded);
        f.view->setCurrentPage(other);
        if (!arrived)
            back();
        QVERIFY(f.waitIdle());
        QVERIFY(!loadEnded);
        QCOMPARE(shownSection(f), 0);
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), sectionUrl(0));
        for (const QList<QVariant> &page : pages)
            QCOMPARE(page.at(0).toInt(), 0);
        QCOMPARE(contentAsked(f, QStringLiteral("/text/s1.html")), asked + (arrived ? 1 : 0));
    }

    // s1's script empties its page for a moment (its root taken out, or
    // document.open()), gives it s2's URL and puts the content back, or
    // rewrites it with document.open/write/close: no new page. The view
    // still shows section 0 under s1's name (history, saved place,
    // selection, a highlight made of the selection), and s1's highlights
    // are drawn and can be removed. Control: only the URL changed.
    void bookEmptiesItsPage_data()
    {
        QTest::addColumn<QString>("script");
        const QString take = QStringLiteral("var h = document.documentElement.outerHTML; document.open();%1"
                                            " document.write(h); document.close();");
        QTest::newRow("root taken out, URL replaced, root put back")
            << QStringLiteral("var r = document.documentElement; document.removeChild(r);"
                              " history.replaceState(null, '', 's2.html'); document.appendChild(r);");
        QTest::newRow("document opened, URL replaced, written again")
            << take.arg(QStringLiteral(" history.replaceState(null, '', 's2.html');"));
        QTest::newRow("document written again") << take.arg(QString());
        QTest::newRow("URL replaced only") << QStringLiteral("history.replaceState(null, '', 's2.html');");
    }

    void bookEmptiesItsPage()
    {
        QFETCH(QString, script);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook(), QStringLiteral("lmf"), QSize(600, 400)));
        const QString url = sectionUrl(0);
        const QString a0 = QStringLiteral("body.0.0:0"), a1 = QStringLiteral("body.0.0:9");
        const QString b0 = QStringLiteral("body.1.0:0"), b1 = QStringLiteral("body.1.0:3");
        LmAnnotation *a = newAnnotation(LmAnnotation::Highlight, url, a0, a1);
        LmAnnotation *b = newAnnotation(LmAnnotation::Highlight, url, b0, b1);
        f.annotations()->append({a, b});
        QVERIFY(highlightedPixels(f, a0, a1) > 0);
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        QSignalSpy finished(f.frame(), &QWebFrame::loadFinished);
        f.eval(script);
        QTRY_VERIFY(finished.count() > 0 || !script.contains(QLatin1String("replaceState")));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.eval("document.getElementById('section').textContent").toString(), QStringLiteral("s1"));

        QCOMPARE(pages.count(), 0);
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.view->docNavStack()->count(), 1);
        QCOMPARE(f.view->docViewport().range().url(), url);
        QCOMPARE(f.view->viewportRange().url(), url);
        QVERIFY(highlightedPixels(f, a0, a1) > 0);
        QVERIFY(highlightedPixels(f, b0, b1) > 0);

        const LmDocRange word(url, QStringLiteral("body.1.0:4"), QStringLiteral("body.1.0:10"));
        f.view->select(word);
        QCOMPARE(f.view->selectedText(), QStringLiteral("second"));
        const LmDocRange selected = f.view->selectedRange();
        QCOMPARE(selected, word);
        f.view->deselect();
        f.annotations()->append(new LmAnnotation(LmAnnotation::Highlight, selected, QString(), QDateTime()));
        QVERIFY(highlightedPixels(f, word.begins(), word.ends()) > 0);

        f.annotations()->removeOne(a);
        delete a;
        QCOMPARE(highlightedPixels(f, a0, a1), 0);
        QCOMPARE(storedStarts(f), b0 + ' ' + word.begins());
        QVERIFY(highlightedPixels(f, b0, b1) > 0);
    }

    // The book's script sends its page to another section under a URL
    // with a query, or reloads it after giving it one: the section shows
    // with its highlights, and its places are named after the section.
    void sectionUnderAQuery_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("section");
        QTest::newRow("sent to another section") << QStringLiteral("location.href = 's2.html?from=s1';") << 1;
        QTest::newRow("reloaded") << QStringLiteral("history.replaceState(null, '', '?again'); location.reload();")
                                  << 0;
    }

    void sectionUnderAQuery()
    {
        QFETCH(QString, script);
        QFETCH(int, section);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook(), QStringLiteral("lmf"), QSize(600, 400)));
        const QString url = sectionUrl(section);
        const QString p0 = QStringLiteral("body.1.0:4"), p1 = QStringLiteral("body.1.0:10");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, p0, p1));
        QSignalSpy started(f.frame(), &QWebFrame::loadStarted);
        f.eval(script);
        QTRY_COMPARE(started.count(), 1);
        QVERIFY(f.waitIdle());
        QVERIFY(f.frame()->url().hasQuery());
        QCOMPARE(f.view->currentPage(), section);
        QCOMPARE(storedStarts(f), p0);
        QVERIFY(highlightedPixels(f, p0, p1) > 0);
        QCOMPARE(f.view->viewportRange().url(), url);
        QCOMPARE(f.view->docNavStack()->currentItem()->range().url(), url);
        const LmDocRange word(url, p0, p1);
        f.view->select(word);
        QCOMPARE(f.view->selectedRange(), word);

        // Asked for as its places name it, the section shown is not
        // loaded again.
        f.view->deselect();
        started.clear();
        f.view->setCurrentPage(section);
        f.view->ensureVisible(word, 0, 0);
        f.view->gotoAnnotation(f.annotations()->annotations(url).value(0));
        QVERIFY(f.waitIdle());
        QCOMPARE(started.count(), 0);
        QCOMPARE(f.view->currentPage(), section);
        QVERIFY(f.frame()->url().hasQuery());
    }

    // The place saved while a section's pictures still load is that
    // section's, and shows it again.
    void placeSavedWhileTheSectionLoads()
    {
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook()));
        LmFluidDocView::clearMemoryCaches();
        QByteArray state;
        LmDocViewport viewport;
        bool loadEnded = false;
        onceS4Arrives(f, [&] {
            state = f.view->saveState();
            viewport = f.view->docViewport();
        }, &loadEnded);
        f.view->setCurrentPage(3);
        QVERIFY(f.waitIdle());
        QVERIFY(!loadEnded);
        QCOMPARE(viewport.range().url(), sectionUrl(3));
        f.view->setCurrentPage(0);
        QVERIFY(f.waitIdle());
        QVERIFY(f.view->restoreState(state));
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 3);
    }

    // The book's script replaces its page through a javascript: URL (a new
    // document, but no load), also after giving its page another
    // section's URL: it is taken as the page of the section it replaced,
    // with that section's highlights and name, and the view waits for
    // nothing.
    void pageMadeByAJavascriptUrl_data()
    {
        QTest::addColumn<QString>("before");
        QTest::newRow("as it is") << QString();
        QTest::newRow("after its URL was replaced") << QStringLiteral("history.replaceState(null, '', 's2.html');");
        QTest::newRow("after a state was pushed") << QStringLiteral("history.pushState(null, '', 's3.html');");
        QTest::newRow("after its URL was replaced and a link's load stopped")
            << QStringLiteral("history.replaceState(null, '', 's2.html'); document.getElementById('l').click();"
                              " window.stop();");
    }

    void pageMadeByAJavascriptUrl()
    {
        QFETCH(QString, before);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(fourSectionBook(), QStringLiteral("lmf"), QSize(600, 400)));
        const QString url = sectionUrl(0);
        const QString p0 = QStringLiteral("body.0.0:4"), p1 = QStringLiteral("body.0.0:9");
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, url, p0, p1));
        f.annotations()->append(newAnnotation(LmAnnotation::Highlight, sectionUrl(1), "body.1.0:0", "body.1.0:6"));
        QSignalSpy cleared(f.frame(), &QWebFrame::javaScriptWindowObjectCleared);
        QSignalSpy pages(f.view, &LmFluidDocView::currentPageChanged);
        f.eval(before + "location = \"javascript:'<p>The fresh page.</p><p>Second.</p>'\";");
        QTRY_COMPARE(cleared.count(), 1);
        QTRY_COMPARE(storedStarts(f), p0);
        QVERIFY(highlightedPixels(f, p0, p1) > 0);
        QCOMPARE(pages.count(), 0);
        QCOMPARE(f.view->docNavStack()->count(), 1);
        QCOMPARE(f.view->viewportRange().url(), url);
        f.view->setScrollPosition(QPoint(0, 10));
        f.view->ensureVisible(LmDocRange(url, p0, p1), 0, 0);
        QVERIFY(f.d()->pendingUrl.isEmpty());
        QCOMPARE(f.view->currentPage(), 0);
        f.view->setCurrentPage(1);
        QVERIFY(f.waitIdle());
        QCOMPARE(f.view->currentPage(), 1);
        QCOMPARE(shownSection(f), 1);
    }

    // Random sequences of the reader's requests, links, the book's script
    // and the engine's events (see RandomReading). A bounded run here;
    // scripts/fluidseeds.sh runs thousands (LM_FLUID_SEEDS=first:count
    // replaces the rows' seeds; LM_FLUID_ARMED=1 arms the book's script).
    // A failing seed prints its steps, and becomes a row.
    void randomReading_data()
    {
        QTest::addColumn<quint32>("first");
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("armed");
        const QByteArray seeds = qgetenv("LM_FLUID_SEEDS");
        const int colon = seeds.indexOf(':');
        if (colon > 0) {
            QTest::newRow("seeds given") << seeds.left(colon).toUInt() << seeds.mid(colon + 1).toInt()
                                         << !qEnvironmentVariableIsEmpty("LM_FLUID_ARMED");
            return;
        }
        QTest::newRow("seeds 1 to 12") << 1u << 12 << false;
        // Seeds that failed.
        for (quint32 seed : {158u, 515u, 650u, 720u})
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << 1 << false;
        // The book's script armed to act as loads start.
        QTest::newRow("armed, seeds 1 to 6") << 1u << 6 << true;
        for (quint32 seed : {65u, 470u})
            QTest::newRow(qPrintable(QStringLiteral("armed, seed %1").arg(seed))) << seed << 1 << true;
    }

    void randomReading()
    {
        QFETCH(quint32, first);
        QFETCH(int, count);
        QFETCH(bool, armed);
        QStringList failures;
        for (quint32 seed = first; seed < first + quint32(count); ++seed) {
            RandomReading reading(*factory, seed, armed);
            const QString failure = reading.run(24);
            if (!failure.isEmpty()) {
                qWarning().noquote() << failure;
                failures << QString::number(seed);
            }
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("failing seeds: ") + failures.join(QLatin1Char(' '))));
    }

    // Every reply the page was given goes with the view.
    // A drag from another program (or another view) dropped on the page
    // neither loads what it carries in place of the section nor reaches the
    // page: the drop goes on to the widgets around the view, where the
    // application may take it.
    void outsideDropsLeaveThePage_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("page with a script") << "text/uri-list"
                                            << QByteArray("data:text/html,<title>dropped</title><p>x</p>");
        QTest::newRow("application resource") << "text/uri-list" << QByteArray("qrc:/css/annotation.css");
        QTest::newRow("another section") << "text/uri-list" << QByteArray("lmdoc:/text/chapter2.html");
        QTest::newRow("text") << "text/plain" << QByteArray("data:text/html,<title>dropped</title>");
        QTest::newRow("html") << "text/html" << QByteArray("<a href=\"data:text/html,x\">x</a>");
    }

    void outsideDropsLeaveThePage()
    {
        QFETCH(QString, format);
        QFETCH(QByteArray, payload);
        LmFluidViewFixture f(*factory);
        QVERIFY(f.open(LmTestDoc::fluidSample()));
        const QUrl shown = f.frame()->url();
        // The application takes drops around the view.
        int around = 0;
        LmEventCounter counter(QEvent::DragEnter, &around);
        f.view->setAcceptDrops(true);
        f.view->installEventFilter(&counter);
        QSignalSpy loads(f.frame(), &QWebFrame::loadStarted);
        QMimeData data;
        data.setData(format, payload);
        QWidget *web = f.d()->webView;
        const QPoint at = web->rect().center();
        const Qt::DropActions actions = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        QDragEnterEvent enter(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(web, &enter);
        QDragMoveEvent move(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(web, &move);
        QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(web, &drop);
        QVERIFY(f.waitIdle());
        QCOMPARE(loads.count(), 0);
        QCOMPARE(f.frame()->url(), shown);
        QCOMPARE(f.eval("document.title").toString(), QStringLiteral("Chapter 1"));
        QVERIFY(!move.isAccepted());
        QVERIFY(!drop.isAccepted());
        QCOMPARE(around, 1);
    }

    void repliesGoWithTheView()
    {
        LmFluidViewFixture f(*factory);
        f.model = LmFluidViewFixture::newModel();
        f.document = LmTestDoc::open(*factory, LmTestDoc::fluidSample(), QStringLiteral("lmf"));
        f.model->setDocument(f.document);
        f.view = new LmFluidDocView(true);
        f.watch(f.view);
        QList<QPointer<QNetworkReply>> replies;
        QNetworkAccessManager *manager = f.d()->webView->page()->networkAccessManager();
        QCOMPARE(manager->parent(), f.view);
        connect(manager, &QNetworkAccessManager::finished, [&](QNetworkReply *r) { replies << r; });
        f.view->resize(400, 300);
        f.view->show();
        f.view->setDocModel(f.model);
        QVERIFY(f.waitIdle());
        f.view->setCurrentPage(2);
        QVERIFY(f.waitIdle());
        QVERIFY2(replies.size() >= 4, qPrintable(QString::number(replies.size())));
        f.view->showInspector();
        f.view->hideInspector();
        QPointer<QNetworkAccessManager> gone(manager);
        delete f.view;
        f.view = nullptr;
        QVERIFY(!gone);
        for (const QPointer<QNetworkReply> &r : replies)
            QVERIFY(!r);
    }
};

QTEST_MAIN(TestLmFluidDocView)
#include "tst_lmfluiddocview.moc"
