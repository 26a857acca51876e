// The paged view at work: selection by mouse, keys and wheel, find and
// occurrences, history, the pixels it paints, and changing or closing the
// book while a page paints and a search runs.
#include "lmpagedseeds.h"
#include "lmpagedtestutil.h"
#include "lmpagedviewfixture.h"

#include <lmcore/lmdocnavstack.h>
#include <lmview/docview/lmregionpaint.h>
#include <lmview/paged/lmpagedtextfinder_p.h>

#include <QtCore/QRandomGenerator>
#include <QtGui/QClipboard>
#include <QtGui/QPainter>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Three 400 x 300 pages of two lines: "page N alpha", "beta gamma".
LmTestDoc textBook(int pages = 3, double width = 400, double height = 300)
{
    LmTestDoc doc = LmTestDoc::paged(pages, width, height);
    for (int i = 0; i < pages; ++i)
        doc.pages[i].text = {{QStringLiteral("page %1 alpha").arg(i), QStringLiteral("beta gamma")}};
    return doc;
}

// The view point of a page point of an unrotated page at scale 1.
QPoint at(const LmPagedViewFixture &f, int page, double x, double y)
{
    return f.origin(page) + QPoint(int(x), int(y));
}

void mouse(QWidget *w, QEvent::Type type, const QPoint &pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

void press(QWidget *w, const QPoint &pos, Qt::MouseButton button = Qt::LeftButton)
{
    mouse(w, QEvent::MouseButtonPress, pos, button, button);
}

void release(QWidget *w, const QPoint &pos, Qt::MouseButton button = Qt::LeftButton)
{
    mouse(w, QEvent::MouseButtonRelease, pos, button, Qt::NoButton);
}

void drag(QWidget *w, const QPoint &pos)
{
    mouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}

void wheel(QWidget *w, const QPoint &pos, int delta, Qt::KeyboardModifiers modifiers)
{
    QWheelEvent event(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &event);
}

bool near(const QColor &a, const QColor &b, int tolerance = 2)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
            && qAbs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

#define COMPARE_COLOR(actual, expected) \
    QVERIFY2(near(actual, expected), qPrintable(describe(actual) + QLatin1String(" != ") + describe(expected)))

bool within1(const QPoint &a, const QPoint &b)
{
    return qAbs(a.x() - b.x()) <= 1 && qAbs(a.y() - b.y()) <= 1;
}

// Source over an opaque colour with the source's alpha.
QColor blend(const QColor &src, const QColor &dst)
{
    const double a = src.alphaF();
    return QColor(int(src.red() * a + dst.red() * (1 - a) + 0.5), int(src.green() * a + dst.green() * (1 - a) + 0.5),
                  int(src.blue() * a + dst.blue() * (1 - a) + 0.5));
}

// Three 400 x 300 pages whose page 0 reads line, every page text taking
// textDelay ms to build, painted without their red mark.
LmTestDoc hayBook(const QString &line, int textDelay)
{
    LmTestDoc doc = textBook(3, 400, 300);
    for (LmTestPage &p : doc.pages) {
        p.mark = Qt::white;
        p.textDelayMs = textDelay;
    }
    doc.pages[0].text = {{line}};
    return doc;
}

// The requests a finder has begun and ended, counted on its own thread.
class FinderWatch
{
public:
    explicit FinderWatch(LmPagedTextFinder *finder) : m_finder(finder)
    {
        QObject::connect(finder, &LmPagedTextFinder::findStarted, finder, [this] { ++m_started; },
                         Qt::DirectConnection);
        QObject::connect(finder, &LmPagedTextFinder::findFinished, finder, [this] { ++m_finished; },
                         Qt::DirectConnection);
    }

    // Without running an event of this thread: until n requests have begun
    // (begun true) or ended, whose answers then wait for this thread.
    bool waitFor(bool begun, int n)
    {
        const std::atomic<int> &count = begun ? m_started : m_finished;
        QElapsedTimer timer;
        timer.start();
        while (count.load() < n && timer.elapsed() < 30000)
            QThread::msleep(5);
        return count.load() >= n;
    }

    // Every request queued so far has run once this, queued after them,
    // returns; their answers are then delivered.
    bool drain()
    {
        if (!QMetaObject::invokeMethod(m_finder, [] {}, Qt::BlockingQueuedConnection))
            return false;
        QCoreApplication::processEvents();
        return true;
    }

private:
    LmPagedTextFinder *m_finder;
    std::atomic<int> m_started{0};
    std::atomic<int> m_finished{0};
};

// Records the regions the viewport paints.
class PaintRecorder : public QObject
{
public:
    QRegion painted;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

} // namespace

class TestPagedDocView : public QObject
{
    Q_OBJECT

private:
    LmDocFactory m_factory;

    // Shows and renders a hay book whose page 0 reads "the hay on this page
    // needle" (texts taking 400 ms each when slow), recording its selections.
    bool openHayBook(LmPagedViewFixture &f, bool slowText, QList<LmDocRange> *selections)
    {
        if (!f.open(hayBook(QStringLiteral("the hay on this page needle"), slowText ? 400 : 0)) || !f.waitRendered())
            return false;
        connect(f.view, &LmPagedDocView::selectionChanged, this,
                [&f, selections] { selections->append(f.view->selectedRange()); });
        return true;
    }

    // What the searches left on page 0 of a hay book: the match of length
    // chars at expected (-1: none) selected once or highlighted, and nothing
    // else selected, highlighted or painted.
    void checkFound(LmPagedViewFixture &f, bool all, int expected, int length, const QList<LmDocRange> &selections)
    {
        const LmDocRange found = expected < 0 ? LmDocRange()
                                              : LmDocRange(LmDocPoint(0, expected), LmDocPoint(0, expected + length));
        const QImage grab = f.grab();
        // The middle of a character cell of page 0's first line.
        auto px = [&](int offset) { return grab.pixelColor(at(f, 0, 10 + offset * 10 + 5, 20)); };
        const QColor yellow = f.d()->highlightColor;
        if (all) {
            QMap<int, QPair<QList<int>, int>> occurrences;
            if (expected >= 0)
                occurrences.insert(0, qMakePair(QList<int>{expected}, length));
            QCOMPARE(f.d()->occurrences, occurrences);
            QVERIFY(selections.isEmpty());
            if (expected != 21)
                COMPARE_COLOR(px(21), QColor(Qt::white));
            if (expected >= 0)
                COMPARE_COLOR(px(expected), yellow);
        } else {
            QCOMPARE(selections, expected < 0 ? QList<LmDocRange>() : QList<LmDocRange>{found});
            QCOMPARE(f.view->selectedRange(), found);
            if (expected != 21)
                COMPARE_COLOR(px(21), QColor(Qt::white));
        }
        QVERIFY(f.d()->findCursor.isNull() == (all || expected < 0));
    }

    // Empty when a reader's random searches of a seed (listed in steps) on
    // a three-page book leave only answers of the search awaited: each
    // selection a search makes is a match of its text and case, made once,
    // and made only while that search is awaited (not after a press, an
    // empty text or another book); every occurrence shown, at each step and
    // at rest, is one of the current highlight-all search; at rest every
    // page searched shows all of them. Searches cross with the GUI thread
    // busy until the finder is idle, with slow page texts and with the book
    // shown again after another.
    QString searchStepsFailure(quint32 seed, QStringList *steps)
    {
        QRandomGenerator rng(seed);
        const bool slow = rng.bounded(2);
        const QStringList lines{QStringLiteral("the hay needle and Needle here"),
                                QStringLiteral("NEEDLE in hay needle"), QStringLiteral("no match needles here nEEdle")};
        auto book = [&](bool hay) {
            LmTestDoc doc = hayBook(QString(), slow ? 20 : 0);
            for (int i = 0; i < 3; ++i)
                doc.pages[i].text = {{hay ? QString(30, QLatin1Char('z')) : lines.at(i)}};
            return doc;
        };
        *steps << QLatin1String(slow ? "slow texts" : "quick texts");
        LmPagedViewFixture f(m_factory);
        if (!f.open(book(false)) || !f.waitRendered())
            return QStringLiteral("not opened");
        struct Search
        {
            QString text;
            bool caseSensitive;
        };
        QList<Search> finds;
        int awaited = -1;       // index in finds, -1 for none
        bool pressing = false;
        QString allText;
        bool allCase = false;
        QList<QPair<QString, int>> selections;  // (text, search awaited)
        QObject watching;                       // ends the connection before what it writes goes
        connect(f.view, &LmPagedDocView::selectionChanged, &watching, [&] {
            if (!pressing)
                selections.append(qMakePair(f.view->selectedText(), awaited));
        });
        const QStringList texts{QStringLiteral("needle"), QStringLiteral("Needle"), QStringLiteral("NEEDLE"),
                                QStringLiteral("need"), QStringLiteral("needles"), QString()};
        auto same = [](const QString &a, const QString &b, bool caseSensitive) {
            return a.compare(b, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive) == 0;
        };
        auto wrongOccurrence = [&]() -> QString {
            for (auto it = f.d()->occurrences.cbegin(); it != f.d()->occurrences.cend(); ++it) {
                if (allText.isEmpty())
                    return QStringLiteral("occurrences on page %1 without a highlight-all search").arg(it.key());
                for (int o : it.value().first) {
                    if (it.value().second != allText.size()
                            || !same(lines.at(it.key()).mid(o, allText.size()), allText, allCase))
                        return QStringLiteral("occurrence at %1 of page %2 is not one of \"%3\" (case %4)")
                                .arg(o).arg(it.key()).arg(allText).arg(allCase);
                }
            }
            return QString();
        };
        for (int n = 3 + rng.bounded(8), step = 0; step < n; ++step) {
            const int kind = rng.bounded(10);
            if (kind < 4) {
                const QString text = texts.at(rng.bounded(texts.size()));
                const int flags = rng.bounded(8);   // backward, case, wrap
                *steps << QStringLiteral("find \"%1\", flags %2").arg(text).arg(flags);
                f.view->findText(text, LmAbstractDocView::FindFlags(flags));
                if (!text.isEmpty())
                    finds.append({text, bool(flags & LmAbstractDocView::FindCaseSensitively)});
                awaited = text.isEmpty() ? -1 : finds.size() - 1;
            } else if (kind < 6) {
                const QString text = texts.at(rng.bounded(texts.size()));
                const bool caseSensitive = rng.bounded(2);
                *steps << QStringLiteral("highlight all \"%1\", case %2").arg(text).arg(caseSensitive);
                f.view->findText(text, LmAbstractDocView::HighlightAllOccurrences
                                           | (caseSensitive ? LmAbstractDocView::FindCaseSensitively
                                                            : LmAbstractDocView::FindFlags()));
                allText = text;
                allCase = caseSensitive;
            } else if (kind == 6) {
                *steps << QStringLiteral("press");
                pressing = true;
                press(f.view->viewport(), at(f, 0, 5, 5));
                release(f.view->viewport(), at(f, 0, 5, 5));
                pressing = false;
                awaited = -1;
            } else if (kind == 7) {
                *steps << QStringLiteral("busy until the finder is idle");
                f.d()->textFinder->wait(-1);
            } else if (kind == 8) {
                *steps << QStringLiteral("events");
                QCoreApplication::processEvents();
            } else {
                *steps << QStringLiteral("another book, then this one again");
                LmDocument *other = LmTestDoc::open(m_factory, book(true));
                if (!other)
                    return QStringLiteral("other book not opened");
                f.document->ref.ref();
                f.model->setDocument(other);
                f.model->setDocument(f.document);
                f.document->release();
                awaited = -1;
                allText.clear();
                if (!f.waitRendered())
                    return QStringLiteral("not shown again");
            }
            const QString why = wrongOccurrence();
            if (!why.isEmpty())
                return QStringLiteral("after step %1: %2").arg(step + 1).arg(why);
        }
        // Quiet: every request has run and its answers are delivered, also
        // those of pages that came into view meanwhile.
        for (int pass = 0; pass < 3; ++pass) {
            f.d()->textFinder->wait(-1);
            if (!QMetaObject::invokeMethod(f.d()->textFinder, [] {}, Qt::BlockingQueuedConnection))
                return QStringLiteral("finder gone");
            QCoreApplication::processEvents();
            f.settle();
        }
        QString why = wrongOccurrence();
        if (!why.isEmpty())
            return QStringLiteral("at rest: ") + why;
        QSet<int> answered;
        for (const auto &s : selections) {
            if (s.second < 0)
                return QStringLiteral("\"%1\" selected with no search awaited").arg(s.first);
            const Search &search = finds.at(s.second);
            if (!same(s.first, search.text, search.caseSensitive))
                return QStringLiteral("\"%1\" selected for search %2 of \"%3\" (case %4)").arg(s.first)
                        .arg(s.second + 1).arg(search.text).arg(search.caseSensitive);
            if (answered.contains(s.second))
                return QStringLiteral("search %1 selected twice").arg(s.second + 1);
            answered.insert(s.second);
        }
        if (allText.isEmpty())
            return QString();
        const Qt::CaseSensitivity cs = allCase ? Qt::CaseSensitive : Qt::CaseInsensitive;
        for (int p : f.d()->searchedPages) {
            QList<int> expected;
            for (int i = lines.at(p).indexOf(allText, 0, cs); i >= 0;
                 i = lines.at(p).indexOf(allText, i + allText.size(), cs))
                expected.append(i);
            if (f.d()->occurrences.value(p).first != expected)
                return QStringLiteral("at rest page %1 shows %2 occurrences of \"%3\", not %4").arg(p)
                        .arg(f.d()->occurrences.value(p).first.size()).arg(allText).arg(expected.size());
        }
        return QString();
    }

private slots:
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    void regionHelpers()
    {
        QImage image(40, 20, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter p(&image);
            p.fillRect(QRect(0, 0, 10, 20), Qt::black);
            p.setCompositionMode(QPainter::CompositionMode_Plus);
            lmDrawHighlight(p, QRegion(), QColor(240, 240, 0));
            QCOMPARE(p.compositionMode(), QPainter::CompositionMode_SourceOver);
            p.setCompositionMode(QPainter::CompositionMode_Xor);
            lmDrawHighlight(p, QRegion(QRect(0, 0, 20, 20)) + QRect(30, 0, 5, 5), QColor(240, 240, 0));
            QCOMPARE(p.compositionMode(), QPainter::CompositionMode_SourceOver);
            lmFillRegion(p, QRegion(QRect(36, 10, 4, 10)), QColor(0, 0, 255, 128));
        }
        COMPARE_COLOR(image.pixelColor(5, 5), QColor(Qt::black));        // ink stays black
        COMPARE_COLOR(image.pixelColor(15, 5), QColor(240, 240, 0));     // paper turns yellow
        COMPARE_COLOR(image.pixelColor(32, 2), QColor(240, 240, 0));
        COMPARE_COLOR(image.pixelColor(25, 5), QColor(Qt::white));       // outside the region
        COMPARE_COLOR(image.pixelColor(38, 15), blend(QColor(0, 0, 255, 128), Qt::white));
    }

    // Dragging from a character to between lines snaps to a character;
    // beside the text the selection is a rectangle.
    void mouseSelection()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(textBook()));
        QVERIFY(f.waitRendered());
        QWidget *vp = f.view->viewport();
        QSignalSpy changed(f.view, SIGNAL(selectionChanged()));
        mouse(vp, QEvent::MouseMove, at(f, 0, 12, 20), Qt::NoButton, Qt::NoButton);
        QCOMPARE(vp->cursor().shape(), Qt::IBeamCursor);
        mouse(vp, QEvent::MouseMove, at(f, 0, 300, 200), Qt::NoButton, Qt::NoButton);
        QCOMPARE(vp->cursor().shape(), Qt::ArrowCursor);

        press(vp, at(f, 0, 12, 20));                // on "p" of "page 0 alpha"
        drag(vp, at(f, 0, 42, 32));                 // between the lines, under "e"
        QCOMPARE(f.view->selectionType(), int(LmDocRange::TextRange));
        const LmDocRange range = f.view->selectedRange();
        QCOMPARE(range.begin(), LmDocPoint(0, 0));
        QCOMPARE(range.end(), LmDocPoint(0, 3));
        QCOMPARE(f.view->selectedText(), QStringLiteral("pag"));
        release(vp, at(f, 0, 42, 32));
        QVERIFY(changed.count() >= 1);

        press(vp, at(f, 0, 300, 200));              // no character here
        QVERIFY(!f.view->hasSelection());
        drag(vp, at(f, 0, 350, 260));
        QCOMPARE(f.view->selectionType(), int(LmDocRange::GeomRange));
        QCOMPARE(f.view->selectedText(), QString());
        release(vp, at(f, 0, 350, 260));
        QCoreApplication::processEvents();
        const QImage grab = f.grab();
        COMPARE_COLOR(grab.pixelColor(at(f, 0, 325, 230)), blend(f.d()->selectionColor, Qt::white));
        COMPARE_COLOR(grab.pixelColor(at(f, 0, 290, 230)), QColor(Qt::white));

        // A right click outside the selection clears it, inside keeps it.
        press(vp, at(f, 0, 320, 220), Qt::RightButton);
        QVERIFY(f.view->hasSelection());
        press(vp, at(f, 0, 100, 200), Qt::RightButton);
        QVERIFY(!f.view->hasSelection());
    }

    void doubleClickSelectsWord()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(textBook()));
        QWidget *vp = f.view->viewport();
        const QPoint gamma = at(f, 1, 10 + 10 * 7 + 2, 45);   // "gamma" of page 1
        press(vp, gamma);
        release(vp, gamma);
        mouse(vp, QEvent::MouseButtonDblClick, gamma, Qt::LeftButton, Qt::LeftButton);
        QVERIFY(f.view->hasSelection());
        QCOMPARE(f.view->selectedText(), QStringLiteral("gamma"));
        // A later select still widens to whole words.
        f.view->select(LmDocRange(LmDocPoint(1, 1), LmDocPoint(1, 2)));
        QCOMPARE(f.view->selectedText(), QStringLiteral("page"));
        // A find match selects just the match.
        f.view->findText(QStringLiteral("lph"), LmAbstractDocView::FindFlags());
        QTRY_COMPARE(f.view->selectedText(), QStringLiteral("lph"));
    }

    void selectedTextAcrossPagesAndCopy()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(textBook()));
        f.view->select(LmDocRange(LmDocPoint(0, 7), LmDocPoint(2, 4)));
        const QString expected = QStringLiteral("alpha\nbeta gamma\npage 1 alpha\nbeta gamma\npage");
        QCOMPARE(f.view->selectedText(), expected);
        f.view->triggerAction(LmAbstractDocView::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        f.view->selectAll();
        QVERIFY(f.view->selectedText().endsWith(QStringLiteral("page 2 alpha\nbeta gamma")));
        f.view->deselect();
        QCOMPARE(f.view->selectionType(), 0);
    }

    void keys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("dy");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("Down") << int(Qt::Key_Down) << 20 << true;
        QTest::newRow("J") << int(Qt::Key_J) << 20 << true;
        QTest::newRow("Up") << int(Qt::Key_Up) << -20 << true;
        QTest::newRow("K") << int(Qt::Key_K) << -20 << true;
        QTest::newRow("Page Down") << int(Qt::Key_PageDown) << 500 << true;
        QTest::newRow("Page Up") << int(Qt::Key_PageUp) << -500 << true;
        QTest::newRow("Backspace") << int(Qt::Key_Backspace) << -500 << true;
        QTest::newRow("Left without range") << int(Qt::Key_Left) << 0 << true;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << 0 << false;
    }

    void keys()
    {
        QFETCH(int, key);
        QFETCH(int, dy);
        QFETCH(bool, accepted);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(10, 600, 800)));
        f.view->setScrollPosition(QPoint(0, 1000));
        f.settle();
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(f.view, &event);
        QCOMPARE(event.isAccepted(), accepted);
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 1000 + dy));
    }

    // Mouse mode 1 drags the pages by hand; changing the mode clears the
    // selection.
    void handDrag()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(10, 600, 800)));
        f.view->select(LmDocRange(LmDocPoint(0, 10.0, 10.0), LmDocPoint(0, 50.0, 50.0)));
        QVERIFY(f.view->hasSelection());
        QSignalSpy changed(f.view, SIGNAL(selectionChanged()));
        f.view->setMouseMode(LmDocModel::DragPage);
        QVERIFY(!f.view->hasSelection());
        QCOMPARE(changed.count(), 1);
        QWidget *vp = f.view->viewport();
        QCOMPARE(vp->cursor().shape(), Qt::OpenHandCursor);
        f.view->setScrollPosition(QPoint(0, 1000));
        f.settle();
        press(vp, QPoint(300, 300));
        QCOMPARE(vp->cursor().shape(), Qt::ClosedHandCursor);
        drag(vp, QPoint(300, 260));
        drag(vp, QPoint(300, 200));
        release(vp, QPoint(300, 200));
        QCOMPARE(f.view->scrollPosition(), QPoint(0, 1100));
        QCOMPARE(vp->cursor().shape(), Qt::OpenHandCursor);
        f.view->setMouseMode(LmDocModel::SelectText);
        QCOMPARE(vp->cursor().shape(), Qt::ArrowCursor);
    }

    // Control + wheel zooms around the pointer; a zero delta and the
    // maximum scale do nothing.
    void ctrlWheelZoom()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(10, 600, 800)));
        f.view->setScrollPosition(QPoint(0, 2000));
        f.settle();
        QWidget *vp = f.view->viewport();
        const QPoint pos(300, 250);
        const LmDocPoint p = f.view->docPointFromViewPoint(pos, false);
        wheel(vp, pos, 0, Qt::ControlModifier);
        QCOMPARE(f.view->scale(), 1.0);
        wheel(vp, pos, 120, Qt::ControlModifier);
        QCOMPARE(f.view->scale(), 1.2);
        QCOMPARE(f.view->sizingMode(), 0);
        f.settle();
        QVERIFY(within1(f.view->viewPointFromDocPoint(p), pos));
        wheel(vp, pos, -120, Qt::ControlModifier);
        QCOMPARE(f.view->scale(), 1.0);
        f.settle();
        QVERIFY(within1(f.view->viewPointFromDocPoint(p), pos));

        f.view->setScale(4);
        f.settle();
        const QPoint before = f.view->scrollPosition();
        wheel(vp, pos, 120, Qt::ControlModifier);
        f.settle();
        QCOMPARE(f.view->scale(), 4.0);
        QCOMPARE(f.view->scrollPosition(), before);
        // Without Control the wheel scrolls.
        wheel(vp, pos, -120, Qt::NoModifier);
        QVERIFY(f.view->scrollPosition().y() > before.y());
    }

    // A longer text starts at the match's begin, the same text at its end.
    void incrementalFind()
    {
        LmTestDoc doc = textBook(2);
        doc.pages[0].text = {{QStringLiteral("alpha alphabet alp")}};
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        const auto flags = LmAbstractDocView::FindWrapsAroundDocument;
        f.view->findText(QStringLiteral("alp"), flags);
        QTRY_COMPARE(f.view->selectedRange(), LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 3)));
        f.view->findText(QStringLiteral("alpha"), flags);
        QTRY_COMPARE(f.view->selectedRange(), LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 5)));
        f.view->findText(QStringLiteral("alpha"), flags);
        QTRY_COMPARE(f.view->selectedRange(), LmDocRange(LmDocPoint(0, 6), LmDocPoint(0, 11)));
        f.view->findText(QStringLiteral("alpha"), flags | LmAbstractDocView::FindBackward);
        QTRY_COMPARE(f.view->selectedRange(), LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 5)));
        // An empty text makes the next search start at the match's begin.
        f.view->findText(QString(), flags);
        f.view->findText(QStringLiteral("alpha"), flags);
        QTest::qWait(50);
        QTRY_COMPARE(f.view->selectedRange(), LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 5)));
    }

    // A match of an earlier search does not become the selection.
    void earlierMatchDropped()
    {
        LmTestDoc doc = textBook(3);
        doc.pages[0].blockText = true;
        LmBlockFiles files;
        files.attach(doc);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QStringList selections;
        connect(f.view, &LmPagedDocView::selectionChanged, this,
                [&]() { selections.append(f.view->selectedText()); });
        f.view->findText(QStringLiteral("beta"), LmAbstractDocView::FindFlags());
        QVERIFY(files.waitStarted());
        f.view->findText(QStringLiteral("gamma"), LmAbstractDocView::FindFlags());
        files.open();
        QTRY_COMPARE(f.view->selectedText(), QStringLiteral("gamma"));
        QTest::qWait(50);
        QCOMPARE(selections, QStringList{QStringLiteral("gamma")});
    }

    // The model moves to book B while a search of book A has answered (the
    // GUI thread busy meanwhile) or is still reading A's slow page text (B
    // then searched from the model's documentChanged): nothing found in A is
    // selected or highlighted on B, also when B is searched for the same
    // text in the same turn. A has "needle" at offset 21 of page 0, B a line
    // of 'z' there, or its own needle at offset 5.
    void oldBookAnswersDropped_data()
    {
        QTest::addColumn<bool>("all");          // highlight all, else find next
        QTest::addColumn<bool>("slowText");
        QTest::addColumn<bool>("change");       // the model moves to B
        QTest::addColumn<bool>("sameTurn");     // B searched before A's answers run
        QTest::addColumn<int>("bNeedle");       // B's own needle on page 0, or -1
        QTest::addColumn<int>("expected");      // the offset found on the book shown, or -1
        for (bool all : {false, true}) {
            const QString kind = all ? QStringLiteral("highlight-all") : QStringLiteral("find-next");
            QTest::newRow(qPrintable(kind + QStringLiteral(", busy GUI"))) << all << false << true << true << -1 << -1;
            QTest::newRow(qPrintable(kind + QStringLiteral(", slow text"))) << all << true << true << true << -1 << -1;
            QTest::newRow(qPrintable(kind + QStringLiteral(", A's own search"))) << all << false << false << true << -1
                                                                                 << 21;
            QTest::newRow(qPrintable(kind + QStringLiteral(", B's own needle"))) << all << false << true << true << 5
                                                                                 << 5;
            QTest::newRow(qPrintable(kind + QStringLiteral(", slow text, B's own needle")))
                << all << true << true << true << 5 << 5;
            QTest::newRow(qPrintable(kind + QStringLiteral(", B searched after the events ran")))
                << all << false << true << false << -1 << -1;
        }
    }

    void oldBookAnswersDropped()
    {
        QFETCH(bool, all);
        QFETCH(bool, slowText);
        QFETCH(bool, change);
        QFETCH(bool, sameTurn);
        QFETCH(int, bNeedle);
        QFETCH(int, expected);
        const QString needle = QStringLiteral("needle");
        QString zs(40, QLatin1Char('z'));
        if (bNeedle >= 0)
            zs.replace(bNeedle, needle.size(), needle);
        const LmTestDoc b = hayBook(zs, 0);
        const auto flags = all ? LmAbstractDocView::FindFlags(LmAbstractDocView::HighlightAllOccurrences)
                               : LmAbstractDocView::FindFlags();

        QList<LmDocRange> selections;
        LmPagedViewFixture f(m_factory);
        QVERIFY(openHayBook(f, slowText, &selections));
        FinderWatch watch(f.d()->textFinder);
        const QPoint start = f.view->scrollPosition();

        f.view->findText(needle, flags);
        if (change) {
            // The GUI thread runs no event until A's search has answered (or,
            // with slow texts, has begun reading page 0).
            QVERIFY(watch.waitFor(slowText, 1));
            LmDocument *second = LmTestDoc::open(m_factory, b);
            QVERIFY(second);
            QMetaObject::Connection follow;
            if (slowText)
                follow = connect(f.model, &LmDocModel::documentChanged, this,
                                 [&] { f.view->findText(needle, flags); });
            f.model->setDocument(second);
            disconnect(follow);
            if (!sameTurn)
                QCoreApplication::processEvents();
            if (!slowText)
                f.view->findText(needle, flags);
        }
        QVERIFY(f.waitRendered());
        QVERIFY(watch.drain());
        checkFound(f, all, expected, int(needle.size()), selections);
        if (QTest::currentTestFailed())
            return;
        if (!all && expected < 0)
            QCOMPARE(f.view->scrollPosition(), start);
    }

    // A search asked again of the same book with other flags, in the other
    // direction, or after its text was cleared: nothing the earlier search
    // found is selected, counted or painted, whether its answer waited for
    // the busy GUI thread or came from a slow page text after the new search
    // was asked. Page 0 holds "needle" in lower case only, at offset 21.
    // Controls: one search alone, and the book shown again after another
    // one (A, B, A) before the new search.
    void earlierSearchAnswersDropped_data()
    {
        QTest::addColumn<bool>("all");          // highlight all, else find next
        QTest::addColumn<bool>("slowText");
        QTest::addColumn<QString>("first");
        QTest::addColumn<int>("firstFlags");
        QTest::addColumn<QString>("then");      // "" (none), "A B A" (book shown again), or "search"
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("secondFlags");
        QTest::addColumn<int>("expected");      // the offset found, or -1
        const int caseFlag = LmAbstractDocView::FindCaseSensitively;
        const int back = LmAbstractDocView::FindBackward;
        const QString upper = QStringLiteral("Needle");
        const QString lower = QStringLiteral("needle");
        for (bool all : {false, true}) {
            const int allFlag = all ? int(LmAbstractDocView::HighlightAllOccurrences) : 0;
            for (bool slow : {false, true}) {
                const QString kind = QStringLiteral("%1, %2").arg(all ? "highlight-all" : "find-next",
                                                                  slow ? "slow text" : "busy GUI");
                auto row = [&](const char *name) { return &QTest::newRow(qPrintable(kind + ", " + name)); };
                *row("other case") << all << slow << upper << allFlag << "search" << upper << (allFlag | caseFlag)
                                   << -1;
                if (!all)
                    *row("other direction") << all << slow << lower << allFlag << "search" << lower
                                            << (allFlag | back) << -1;
                *row("text cleared") << all << slow << lower << allFlag << "search" << QString() << allFlag << -1;
                *row("one search alone") << all << slow << upper << allFlag << "" << QString() << 0 << 21;
                *row("A, B, A") << all << slow << upper << allFlag << "A B A" << upper << (allFlag | caseFlag) << -1;
            }
        }
    }

    void earlierSearchAnswersDropped()
    {
        QFETCH(bool, all);
        QFETCH(bool, slowText);
        QFETCH(QString, first);
        QFETCH(int, firstFlags);
        QFETCH(QString, then);
        QFETCH(QString, second);
        QFETCH(int, secondFlags);
        QFETCH(int, expected);
        QList<LmDocRange> selections;
        LmPagedViewFixture f(m_factory);
        QVERIFY(openHayBook(f, slowText, &selections));
        FinderWatch watch(f.d()->textFinder);

        f.view->findText(first, LmAbstractDocView::FindFlags(firstFlags));
        // The GUI thread runs no event until the first search has answered
        // (or, with slow texts, has begun reading page 0).
        QVERIFY(watch.waitFor(slowText, 1));
        if (then == QLatin1String("A B A")) {
            LmDocument *other = LmTestDoc::open(m_factory, hayBook(QString(40, QLatin1Char('z')), 0));
            QVERIFY(other);
            f.document->ref.ref();
            f.model->setDocument(other);
            f.model->setDocument(f.document);
            f.document->release();
            QVERIFY(f.waitRendered());
        }
        if (!then.isEmpty())
            f.view->findText(second, LmAbstractDocView::FindFlags(secondFlags));
        QVERIFY(watch.drain());
        checkFound(f, all, expected, int(first.size()), selections);
    }

    // Random searches (see searchStepsFailure): ctest runs seeds 1 to 30;
    // LM_SEARCH_STEPS=first:count runs others (scripts/pagedsearches.sh runs
    // 2,000).
    void searchAnswersAfterSteps_data()
    {
        lmSeedRows("LM_SEARCH_STEPS", 30);
    }

    void searchAnswersAfterSteps()
    {
        QFETCH(quint32, first);
        QFETCH(int, count);
        const QStringList failures = lmFailingSeeds(
                first, count, [this](quint32 seed, QStringList *steps) { return searchStepsFailure(seed, steps); });
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 seeds (each above), the first: %3")
                                                        .arg(failures.size()).arg(count).arg(failures.value(0))));
    }

    // Occurrences are asked only for visible pages not searched yet.
    void occurrencesOfVisiblePages()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(textBook(12, 400, 300)));
        f.view->findText(QStringLiteral("ALPHA"), LmAbstractDocView::HighlightAllOccurrences);
        QCOMPARE(f.d()->searchedPages, (QSet<int>{0, 1}));
        QTRY_COMPARE(f.d()->occurrences.keys(), (QList<int>{0, 1}));
        QCOMPARE(f.d()->occurrences.value(1), qMakePair(QList<int>{7}, 5));
        f.view->setScrollPosition(QPoint(0, 400));
        f.settle();
        QCOMPARE(f.d()->searchedPages, (QSet<int>{0, 1, 2}));
        f.view->setScrollPosition(QPoint(0, 0));
        f.settle();
        QCOMPARE(f.d()->searchedPages, (QSet<int>{0, 1, 2}));
        QTRY_COMPARE(f.d()->occurrences.keys(), (QList<int>{0, 1, 2}));
        // Case-sensitive, and a new text replaces the old occurrences.
        f.view->findText(QStringLiteral("ALPHA"),
                         LmAbstractDocView::HighlightAllOccurrences | LmAbstractDocView::FindCaseSensitively);
        QTest::qWait(50);
        QVERIFY(f.d()->occurrences.isEmpty());
        f.view->findText(QString(), LmAbstractDocView::HighlightAllOccurrences);
        QVERIFY(f.d()->occurrenceText.isEmpty());
        QVERIFY(f.d()->searchedPages.isEmpty());
    }

    // One entry per visited page; none while a slider is held or while
    // following Previous/Next View.
    void history()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(10, 600, 800)));
        LmDocNavStack *stack = f.view->docNavStack();
        QCOMPARE(stack->count(), 1);
        f.view->setScrollPosition(QPoint(0, 100));
        f.settle();
        QCOMPARE(stack->count(), 1);
        QCOMPARE(stack->currentItem()->range().begin().page(), 0);
        f.view->setCurrentPage(3);
        f.settle();
        f.view->setCurrentPage(6);
        f.settle();
        QCOMPARE(stack->count(), 3);
        QCOMPARE(stack->currentItem()->currentPage(), 6);

        f.view->triggerAction(LmAbstractDocView::PreviousView);
        f.settle();
        QCOMPARE(stack->count(), 3);
        QCOMPARE(stack->current(), 1);
        QCOMPARE(f.d()->firstVisiblePage, 3);
        f.view->triggerAction(LmAbstractDocView::NextView);
        f.settle();
        QCOMPARE(stack->count(), 3);
        QCOMPARE(stack->current(), 2);

        QScrollBar *bar = f.view->verticalScrollBar();
        bar->setSliderDown(true);
        bar->setValue(bar->maximum());
        f.settle();
        QCOMPARE(f.view->currentPage(), 9);
        QCOMPARE(stack->count(), 3);
        bar->setSliderDown(false);
        QCOMPARE(stack->count(), 4);
        QCOMPARE(stack->currentItem()->currentPage(), 9);
    }

    // Previous or Next View while a scroll is still to be laid out: the view
    // goes to the target entry, and the pending update neither records
    // itself nor drops the forward history.
    void historyWhileUpdatePending_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<int>("scrollPage");
        QTest::addColumn<int>("expectedPage");
        QTest::addColumn<int>("expectedCurrent");
        QTest::newRow("next view") << int(LmAbstractDocView::NextView) << 0 << 20 << 2;
        QTest::newRow("previous view") << int(LmAbstractDocView::PreviousView) << 35 << 0 << 0;
    }

    void historyWhileUpdatePending()
    {
        QFETCH(int, action);
        QFETCH(int, scrollPage);
        QFETCH(int, expectedPage);
        QFETCH(int, expectedCurrent);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(40, 600, 800)));
        LmDocNavStack *stack = f.view->docNavStack();
        f.view->setCurrentPage(10);
        f.settle();
        f.view->setCurrentPage(20);
        f.settle();
        QCOMPARE(stack->count(), 3);
        f.view->triggerAction(LmAbstractDocView::PreviousView);
        f.settle();
        QCOMPARE(stack->current(), 1);
        QCOMPARE(f.view->currentPage(), 10);

        f.view->setScrollPosition(QPoint(0, f.view->pageExtents(scrollPage, nullptr).top()));
        f.view->triggerAction(LmAbstractDocView::DocAction(action));
        f.settle();
        QCOMPARE(f.view->currentPage(), expectedPage);
        QCOMPARE(stack->current(), expectedCurrent);
        QCOMPARE(stack->count(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(stack->itemAt(i)->currentPage(), i * 10);
    }

    // A page declared far too large to render shows as paper; the pages
    // around it render and the view keeps scrolling.
    void pageTooLargeToRender()
    {
        LmTestDoc doc = LmTestDoc::paged(3, 400, 300);
        doc.pages[0].color = Qt::blue;
        doc.pages[1] = LmTestPage(2.2e6, 1e6);
        doc.pages[1].color = Qt::red;
        doc.pages[2].color = Qt::green;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QCOMPARE(f.d()->endVisiblePage, 2);
        QVERIFY(f.waitImage(0));
        QVERIFY(f.d()->renderCache->wait(-1));
        QVERIFY(f.d()->renderCache->image(1).isNull());
        QImage shown = f.grab();
        COMPARE_COLOR(shown.pixelColor(at(f, 0, 300, 200)), QColor(Qt::blue));
        COMPARE_COLOR(shown.pixelColor(at(f, 1, 100, 100)), QColor(Qt::white));

        f.view->setCurrentPage(2);
        f.settle();
        QVERIFY(f.waitImage(2));
        QCoreApplication::processEvents();
        COMPARE_COLOR(f.grab().pixelColor(at(f, 2, 300, 200)), QColor(Qt::green));
        QCOMPARE(LmTestDoc::stats(f.document).value(QLatin1String("paintCalls")).toArray().at(1).toInt(), 0);
    }

    // Outline, shadow, paper of a page not rendered yet, annotations and
    // selection, read back from the viewport.
    void framesAndShadows()
    {
        LmTestDoc doc = LmTestDoc::paged(3, 200, 150);
        doc.pages[2].block = true;
        LmBlockFiles files;
        files.attach(doc);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QVERIFY(files.waitStarted());
        QTRY_VERIFY(!f.d()->renderCache->image(1).isNull());
        QTest::qWait(20);
        const QImage grab = f.grab();
        QCOMPARE(f.view->currentPage(), 0);
        const int w = 200, h = 150;
        const QColor bg = f.d()->backgroundColor;
        QCOMPARE(bg, f.view->viewport()->palette().color(QPalette::Dark));
        for (int page = 0; page < 3; ++page) {
            const QPoint o = f.origin(page);
            auto px = [&](int x, int y) { return grab.pixelColor(o + QPoint(x, y)); };
            COMPARE_COLOR(px(-1, 40), page == 0 ? QColor(Qt::black) : QColor(Qt::darkGray));
            COMPARE_COLOR(px(w, 40), page == 0 ? QColor(Qt::black) : QColor(Qt::darkGray));
            COMPARE_COLOR(px(100, -1), page == 0 ? QColor(Qt::black) : QColor(Qt::darkGray));
            // Two shadow lines (margin 3 - 1), offset diagonally.
            for (int j = 0; j < 2; ++j) {
                const QColor shade(qMin(255, (j + 2) * (bg.red() / 4 + 6)), qMin(255, (j + 2) * (bg.green() / 4 + 6)),
                                   qMin(255, (j + 2) * (bg.blue() / 4 + 6)));
                COMPARE_COLOR(px(100, h + 1 + j), shade);
                COMPARE_COLOR(px(w + 1 + j, 70), shade);
            }
            COMPARE_COLOR(px(0, h + 2), bg);
            COMPARE_COLOR(px(w + 2, 0), bg);
            COMPARE_COLOR(px(w + 4, 70), bg);
            // Rendered pages show their mark, the blocked one paper only.
            COMPARE_COLOR(px(20, 20), page == 2 ? QColor(Qt::white) : QColor(Qt::red));
            COMPARE_COLOR(px(150, 100), QColor(Qt::white));
        }
        files.open();
    }

    void markPerRotation_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QPoint>("red");
        QTest::addColumn<QPoint>("white");
        // Page 200 x 150: the mark is its top-left quarter at load.
        QTest::newRow("0") << 0 << QPoint(50, 37) << QPoint(150, 37);
        QTest::newRow("90") << 90 << QPoint(112, 50) << QPoint(37, 50);
        QTest::newRow("180") << 180 << QPoint(150, 112) << QPoint(50, 112);
        QTest::newRow("270") << 270 << QPoint(37, 150) << QPoint(112, 150);
    }

    void markPerRotation()
    {
        QFETCH(int, rotation);
        QFETCH(QPoint, red);
        QFETCH(QPoint, white);
        LmPagedViewOptions o;
        o.rotation = rotation;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(2, 200, 150), o));
        QVERIFY(f.waitRendered());
        const QImage grab = f.grab();
        COMPARE_COLOR(grab.pixelColor(f.origin(0) + red), QColor(Qt::red));
        COMPARE_COLOR(grab.pixelColor(f.origin(0) + white), QColor(Qt::white));
    }

    // An underline runs along the text's bottom side as rotated.
    void underlinePerRotation_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QPoint>("line");
        QTest::addColumn<QPoint>("beside");
        // "Hello" covers (10, 10, 50, 20) on a 200 x 150 page.
        QTest::newRow("0") << 0 << QPoint(35, 29) << QPoint(35, 27);
        QTest::newRow("90") << 90 << QPoint(120, 35) << QPoint(122, 35);
        QTest::newRow("180") << 180 << QPoint(165, 120) << QPoint(165, 122);
        QTest::newRow("270") << 270 << QPoint(29, 165) << QPoint(27, 165);
    }

    void underlinePerRotation()
    {
        QFETCH(int, rotation);
        QFETCH(QPoint, line);
        QFETCH(QPoint, beside);
        LmTestDoc doc = LmTestDoc::paged(1, 200, 150);
        doc.pages[0].mark = Qt::white;
        doc.pages[0].text = {{QStringLiteral("Hello world")}};
        LmPagedViewOptions o;
        o.rotation = rotation;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc, o));
        QVERIFY(f.waitRendered());
        f.annotations()->append(new LmAnnotation(LmAnnotation::Underline, LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 5)),
                                                 QStringLiteral("u"), QDateTime::currentDateTimeUtc()));
        const QImage grab = f.grab();
        COMPARE_COLOR(grab.pixelColor(f.origin(0) + line), f.d()->lineColor);
        COMPARE_COLOR(grab.pixelColor(f.origin(0) + beside), QColor(Qt::white));
    }

    // Highlights multiply (ink stays black), rectangles are inset by the
    // line width, occurrences are highlighted; an annotation change repaints.
    void annotationsAndOccurrences()
    {
        LmTestDoc doc = LmTestDoc::paged(2, 200, 150);
        doc.pages[0].mark = Qt::white;
        doc.pages[0].paintText = true;
        doc.pages[0].text = {{QStringLiteral("Hello world")}};
        doc.pages[1].mark = Qt::white;
        doc.pages[1].text = {{QStringLiteral("to find")}};
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QVERIFY(f.waitRendered());
        PaintRecorder recorder;
        f.view->viewport()->installEventFilter(&recorder);
        const QPoint o = f.origin(0);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        f.annotations()->append(new LmAnnotation(LmAnnotation::Highlight,
                                                 LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 11)), QString(), now));
        QCoreApplication::processEvents();
        QVERIFY(recorder.painted.contains(o + QPoint(15, 15)));
        QVERIFY(!recorder.painted.contains(o + QPoint(150, 120)));
        f.annotations()->append(new LmAnnotation(LmAnnotation::Rectangle,
                                                 LmDocRange(LmDocPoint(0, 120.0, 90.0), LmDocPoint(0, 190.0, 140.0)),
                                                 QString(), now));
        f.annotations()->append(new LmAnnotation(LmAnnotation::Bookmark, LmDocRange(LmDocPoint(0, 0), LmDocPoint(0, 1)),
                                                 QString(), now));
        f.view->findText(QStringLiteral("find"), LmAbstractDocView::HighlightAllOccurrences);
        QTRY_VERIFY(f.d()->occurrences.contains(1));
        QCoreApplication::processEvents();
        const QImage grab = f.grab();
        auto px = [&](int x, int y) { return grab.pixelColor(o + QPoint(x, y)); };
        const QColor yellow = f.d()->highlightColor;
        COMPARE_COLOR(px(15, 20), QColor(Qt::black));           // "H", ink
        COMPARE_COLOR(px(65, 20), yellow);                      // the space, paper
        COMPARE_COLOR(px(125, 20), QColor(Qt::white));          // after the range
        // Rectangle (120, 90)-(190, 140) drawn one line width inside.
        COMPARE_COLOR(px(121, 115), f.d()->lineColor);
        COMPARE_COLOR(px(120, 115), QColor(Qt::white));
        COMPARE_COLOR(px(150, 91), f.d()->lineColor);
        COMPARE_COLOR(px(150, 115), QColor(Qt::white));
        // The occurrence "find" on page 1 (columns 3-6 of its first line).
        QCOMPARE(f.d()->occurrences.value(1), qMakePair(QList<int>{3}, 4));
        const QPoint o1 = f.origin(1);
        COMPARE_COLOR(grab.pixelColor(o1 + QPoint(45, 20)), yellow);
        COMPARE_COLOR(grab.pixelColor(o1 + QPoint(35, 20)), QColor(Qt::white));

        // Removing the highlight repaints its region.
        recorder.painted = QRegion();
        std::unique_ptr<LmAnnotation> removed(f.annotations()->annotations().at(0));
        f.annotations()->removeAt(0);
        QCoreApplication::processEvents();
        QVERIFY(recorder.painted.contains(o + QPoint(65, 20)));
        QVERIFY(!recorder.painted.contains(o + QPoint(150, 120)));
        COMPARE_COLOR(f.grab().pixelColor(o + QPoint(65, 20)), QColor(Qt::white));
    }


    // The view follows the model's book: the old book's annotations leave
    // the page and the new book's are drawn, whether the model gets the book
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
        LmTestDoc doc = LmTestDoc::paged(1, 200, 150);
        doc.pages[0].mark = Qt::white;
        doc.pages[0].text = {{QStringLiteral("Hello world")}};
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QVERIFY(f.waitRendered());
        const QDateTime now = QDateTime::currentDateTimeUtc();
        auto highlight = [&](int from, int to) {
            return new LmAnnotation(LmAnnotation::Highlight, LmDocRange(LmDocPoint(0, from), LmDocPoint(0, to)),
                                    QString(), now);
        };
        const QColor yellow = f.d()->highlightColor;
        // "Hello" (the old book's) and "world" (the new book's).
        auto px = [&](int x) { return f.grab().pixelColor(f.origin(0) + QPoint(x, 20)); };
        f.annotations()->append(highlight(0, 5));
        QCoreApplication::processEvents();
        COMPARE_COLOR(px(35), yellow);

        LmBookInfo *oldBook = f.model->book();
        if (keepOld)
            oldBook->ref.ref();
        LmBookInfo *newBook = new LmBookInfo(QStringLiteral("other"));
        newBook->annotations()->append(highlight(6, 11));
        LmDocument *newDocument = LmTestDoc::open(m_factory, doc);
        QVERIFY(newDocument);
        if (bookFirst)
            f.model->setBook(newBook);
        f.model->setDocument(newDocument);
        QVERIFY(f.waitRendered());
        if (!bookFirst)
            f.model->setBook(newBook);
        QCoreApplication::processEvents();
        COMPARE_COLOR(px(35), QColor(Qt::white));
        COMPARE_COLOR(px(95), yellow);

        // What the new book gets is drawn, what the old one gets is not.
        newBook->annotations()->append(highlight(0, 2));
        QCoreApplication::processEvents();
        COMPARE_COLOR(px(15), yellow);
        if (keepOld) {
            oldBook->annotations()->append(highlight(2, 5));
            QCoreApplication::processEvents();
            COMPARE_COLOR(px(45), QColor(Qt::white));
            oldBook->release();
        }
    }

    // A receiver of the view's signals lets go of the model (and with it of
    // the new document) while the view takes that document: the view follows
    // no model and holds nothing of what went.
    void modelGoesWhileTheViewTakesItsDocument()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(3)));
        QVERIFY(f.waitRendered());
        const QMetaObject::Connection c = connect(f.view, &LmPagedDocView::actionsUpdated, [&] {
            if (!f.model)
                return;
            f.model->release();
            f.model = nullptr;
        });
        LmDocument *next = LmTestDoc::open(m_factory, LmTestDoc::paged(2));
        QVERIFY(next);
        QPointer<LmDocument> nextAlive(next);
        f.model->setDocument(next);
        disconnect(c);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!f.model);
        QVERIFY(!nextAlive);
        QVERIFY(!f.view->docModel());
        QVERIFY(!f.d()->document);
        QCOMPARE(f.view->pageCount(), 0);
        f.settle();
        QVERIFY(!f.grab().isNull());
    }

    // Changing the book while a page paints and a search runs: nothing of
    // the old book reaches the new one.
    void documentChangeWhileBusy()
    {
        LmTestDoc a = textBook(3, 400, 300);
        for (LmTestPage &p : a.pages)
            p.color = p.mark = Qt::red;
        a.pages[1].block = true;
        LmBlockFiles files;
        files.attach(a);
        LmTestDoc b = textBook(3, 400, 300);
        for (LmTestPage &p : b.pages)
            p.color = p.mark = Qt::blue;

        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(a));
        QVERIFY(files.waitStarted());
        f.view->findText(QStringLiteral("gamma"), LmAbstractDocView::FindFlags());
        f.view->findText(QStringLiteral("alpha"), LmAbstractDocView::HighlightAllOccurrences);
        LmDocument *second = LmTestDoc::open(m_factory, b);
        QVERIFY(second);
        std::thread releaser([&files]() {
            QThread::msleep(200);
            files.open();
        });
        f.model->setDocument(second);
        releaser.join();
        QCOMPARE(f.d()->renderCache->document(), second);
        QVERIFY(f.d()->occurrences.isEmpty());
        QVERIFY(f.waitRendered());
        QTest::qWait(100);
        QVERIFY(!f.view->hasSelection());
        QVERIFY(f.d()->occurrences.isEmpty());
        for (int page = f.d()->firstVisiblePage; page < f.d()->endVisiblePage; ++page)
            COMPARE_COLOR(f.d()->renderCache->image(page).pixelColor(100, 100), QColor(Qt::blue));
        COMPARE_COLOR(f.grab().pixelColor(at(f, 0, 100, 100)), QColor(Qt::blue));
        QCOMPARE(LmTestDoc::stats(second).value(QLatin1String("overlaps")).toInt(), 0);
    }

    // Closing the view while a page paints and a search runs.
    void destroyWhileBusy()
    {
        LmTestDoc doc = textBook(3, 400, 300);
        doc.pages[0].block = true;
        LmBlockFiles files;
        files.attach(doc);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        QVERIFY(files.waitStarted());
        f.view->findText(QStringLiteral("gamma"), LmAbstractDocView::FindWrapsAroundDocument);
        f.view->findText(QStringLiteral("beta"), LmAbstractDocView::HighlightAllOccurrences);
        std::thread releaser([&files]() {
            QThread::msleep(200);
            files.open();
        });
        delete f.view;
        f.view = nullptr;
        releaser.join();
        f.close();
    }
};

QTEST_MAIN(TestPagedDocView)
#include "tst_lmpageddocview.moc"
