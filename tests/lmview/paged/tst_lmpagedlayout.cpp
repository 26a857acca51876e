// Page geometry of the paged view: frames, content size and fit scales per
// layout, rotation and sizing mode; coalesced relayouts; the current page;
// mappings between view and document.
#include "lmpagedseeds.h"
#include "lmpagedviewfixture.h"

#include <lmcore/lmdocnavstack.h>
#include <lmview/paged/lmpagedtextfinder_p.h>

#include <QtCore/QRandomGenerator>
#include <QtTest/QtTest>

#include <functional>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(LmPagedViewOptions)
Q_DECLARE_METATYPE(LmTestDoc)

namespace {

LmTestDoc uniform(int count = 10)
{
    return LmTestDoc::paged(count, 600, 800);
}

LmTestDoc mixed()
{
    LmTestDoc doc;
    doc.pages = {LmTestPage(600, 800), LmTestPage(400, 300), LmTestPage(600, 800)};
    return doc;
}

LmPagedViewOptions options(bool continuous, int layoutMode, int sizingMode, int rotation)
{
    LmPagedViewOptions o;
    o.continuous = continuous;
    o.layoutMode = layoutMode;
    o.sizingMode = sizingMode;
    o.rotation = rotation;
    return o;
}

// The books the rest checks show; the pages of "wide pages" fit only below
// the model's least scale, those of "small pages" in most views above its
// greatest; the last page of "five of two shapes" stands alone in its row.
const char *const restDocNames[] = {"one page",    "three pages", "three sizes",       "wide pages",
                                    "seven pages", "small pages", "five of two shapes"};
const int restDocCount = int(sizeof(restDocNames) / sizeof(restDocNames[0]));

LmTestDoc restDoc(int which)
{
    if (which < 2)
        return LmTestDoc::paged(which == 0 ? 1 : 3, 300, 400);
    if (which == 3)
        return LmTestDoc::paged(3, 4000, 400);
    if (which == 4)
        return LmTestDoc::paged(7, 300, 400);
    if (which == 5)
        return LmTestDoc::paged(3, 60, 80);
    LmTestDoc doc;
    if (which == 6)
        doc.pages = {LmTestPage(300, 400), LmTestPage(400, 300), LmTestPage(300, 400), LmTestPage(400, 300),
                     LmTestPage(500, 200)};
    else
        doc.pages = {LmTestPage(300, 400), LmTestPage(400, 300), LmTestPage(220, 260)};
    return doc;
}

// A view, or views of several sizes following one model, with scroll bars
// as needed; the model starts at scale 1 in these modes.
struct RestCase
{
    int doc = 0;
    QList<QSize> sizes;
    int sizingMode = 0;
    bool continuous = true;
    int layoutMode = 0;
    int rotation = 0;
    bool lastOwnScale = false;  // the last of several views does not follow the model's scale
    // Once at rest: "resize" (the first view), "turn" (the last view turns
    // right), "zoom, fit again" (the first view zooms in, then fits again),
    // "document" (the model takes another copy of the book).
    QString action;

    QString name() const
    {
        QStringList views;
        for (const QSize &size : sizes)
            views << QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        QString name = QStringLiteral("%1, %2, sizing %3, %4, layout %5, rotation %6")
                .arg(QLatin1String(restDocNames[doc]), views.join(QStringLiteral(" + ")))
                .arg(sizingMode)
                .arg(continuous ? QStringLiteral("continuous") : QStringLiteral("a row at a time"))
                .arg(layoutMode)
                .arg(rotation);
        if (lastOwnScale)
            name += QStringLiteral(", the last view of its own scale");
        if (!action.isEmpty())
            name += QStringLiteral(", then ") + action;
        return name;
    }
};

RestCase restCase(int doc, const QList<QSize> &sizes, int sizingMode, bool continuous, int layoutMode,
                  int rotation = 0)
{
    RestCase c;
    c.doc = doc;
    c.sizes = sizes;
    c.sizingMode = sizingMode;
    c.continuous = continuous;
    c.layoutMode = layoutMode;
    c.rotation = rotation;
    return c;
}

// Single views: every book, viewport size, sizing mode, continuity, layout
// mode and rotation (2,304 views). Views sharing a model: two or three sizes
// over the books of three pages, in both fit modes, continuous or not, every
// layout mode, rotations 0 and 90, then each action or none (1,800 cases).
// Unless whole, every thirteenth case, which ctest runs in seconds.
QList<RestCase> restGrid(bool many, bool whole)
{
    static const QList<QSize> sizes{{280, 340}, {408, 260}, {160, 200}, {300, 420},
                                    {520, 390}, {700, 500}, {240, 700}, {900, 300}};
    static const QList<QList<QSize>> sets{{{400, 300}, {800, 600}},
                                          {{280, 340}, {408, 260}},
                                          {{280, 340}, {408, 260}, {700, 500}},
                                          {{160, 200}, {520, 390}, {900, 300}},
                                          {{280, 340}, {408, 260}}};    // the last of its own scale
    static const QStringList actions{QString(), QStringLiteral("resize"), QStringLiteral("turn"),
                                     QStringLiteral("zoom, fit again"), QStringLiteral("document")};
    QList<RestCase> grid;
    for (int doc = many ? 1 : 0; doc < 4; ++doc) {
        for (int set = 0; set < (many ? sets.size() : 0); ++set) {
            for (int sizing : {1, 2})
                for (bool continuous : {true, false})
                    for (int layout : {0, 1, 2})
                        for (int rotation : {0, 90})
                            for (const QString &action : actions) {
                                RestCase c = restCase(doc, sets.at(set), sizing, continuous, layout, rotation);
                                c.lastOwnScale = set == sets.size() - 1;
                                c.action = action;
                                grid.append(c);
                            }
        }
        for (const QSize &size : many ? QList<QSize>() : sizes) {
            for (int sizing : {0, 1, 2})
                for (bool continuous : {true, false})
                    for (int layout : {0, 1, 2})
                        for (int rotation : {0, 90, 180, 270})
                            grid.append(restCase(doc, {size}, sizing, continuous, layout, rotation));
        }
    }
    if (whole)
        return grid;
    QList<RestCase> part;
    for (int i = 0; i < grid.size(); i += 13)
        part.append(grid.at(i));
    return part;
}

// Whether a scroll bar shown as needed is shown just when its range needs
// it; the scroll area shows or hides it in a queued call after a range
// changes, which may lay the view out again.
bool barShownAsRanged(const QScrollBar *bar, Qt::ScrollBarPolicy policy)
{
    return policy != Qt::ScrollBarAsNeeded || bar->isVisible() == (bar->maximum() > bar->minimum());
}

// Runs the layouts the views have pending at once, as their timers would,
// until none is pending and no bar waits to be shown or hidden; false while
// they still lay out after 50 turns, as they would for ever.
bool layOutUntilRest(const QList<LmPagedDocView *> &views, int *layouts = nullptr)
{
    for (int turn = 0; turn < 50; ++turn) {
        QCoreApplication::processEvents();
        bool pending = false;
        for (LmPagedDocView *v : views) {
            LmPagedDocViewPrivate *d = LmPagedDocViewPrivate::get(v);
            if (!barShownAsRanged(v->horizontalScrollBar(), v->horizontalScrollBarPolicy())
                    || !barShownAsRanged(v->verticalScrollBar(), v->verticalScrollBarPolicy()))
                pending = true;
            if (!d->relayoutPending && !d->updatePending)
                continue;
            pending = true;
            if (layouts && d->relayoutPending)
                ++*layouts;
            QMetaObject::invokeMethod(v, "relayoutPages");
            QMetaObject::invokeMethod(v, "updateVisiblePages");
        }
        if (!pending)
            return true;
    }
    return false;
}

// Empty when each page of the view, made current and scrolled to, is among
// its visible pages with its frame within the scroll ranges and the
// viewport, the views resting after each step; else what went wrong.
QString unreachedPage(LmPagedDocView *v, const QList<LmPagedDocView *> &views)
{
    for (int page = v->pageCount() - 1; page >= 0; --page) {
        v->setCurrentPage(page);
        if (!layOutUntilRest(views))
            return QStringLiteral("page %1 made current: never rests").arg(page);
        QScrollBar *h = v->horizontalScrollBar();
        QScrollBar *vb = v->verticalScrollBar();
        const QRect frame = v->pageExtents(page);
        v->setScrollPosition(QPoint(qBound(0, frame.left(), h->maximum()), qBound(0, frame.top(), vb->maximum())));
        if (!layOutUntilRest(views))
            return QStringLiteral("page %1 scrolled to: never rests").arg(page);
        LmPagedDocViewPrivate *d = LmPagedDocViewPrivate::get(v);
        const int right = h->maximum() + v->viewport()->width();
        const int bottom = vb->maximum() + v->viewport()->height();
        if (page < d->firstVisiblePage || page >= d->endVisiblePage || frame.left() < 0
                || frame.top() < 0 || frame.right() >= right || frame.bottom() >= bottom)
            return QStringLiteral("page %1 (current %2, visible %3 to %4) at scale %5: frame to %6, %7 beyond "
                                  "ranges to %8, %9")
                    .arg(page).arg(v->currentPage()).arg(d->firstVisiblePage).arg(d->endVisiblePage - 1)
                    .arg(v->scale()).arg(frame.right()).arg(frame.bottom()).arg(right).arg(bottom);
    }
    return QString();
}

} // namespace

Q_DECLARE_METATYPE(QList<RestCase>)

class TestPagedLayout : public QObject
{
    Q_OBJECT

private:
    LmDocFactory m_factory;

    // Empty when the case's views rest and reach every page, else why not.
    // With timers the views first lay out as their timers come and must go
    // without a layout for longer than a resize waits.
    QString restFailure(const RestCase &c, bool timers)
    {
        LmPagedViewOptions o = options(c.continuous, c.layoutMode, c.sizingMode, c.rotation);
        o.size = c.sizes.first();
        o.barsOff = false;
        o.attach = false;
        LmPagedViewFixture f(m_factory);
        if (!f.open(restDoc(c.doc), o))
            return QStringLiteral("not opened");
        std::vector<std::unique_ptr<LmPagedDocView>> others;
        QList<LmPagedDocView *> views{f.view};
        for (int i = 1; i < c.sizes.size(); ++i) {
            others.emplace_back(new LmPagedDocView);
            others.back()->resize(c.sizes.at(i));
            others.back()->show();
            views.append(others.back().get());
        }
        QCoreApplication::processEvents();
        for (LmPagedDocView *v : views) {
            if (views.size() > 1)
                v->setSyncFlags((c.lastOwnScale && v == views.last() ? LmAbstractDocView::SyncFlags()
                                                                      : LmAbstractDocView::SyncScale)
                                | LmAbstractDocView::SyncRotation | LmAbstractDocView::SyncContinuous
                                | LmAbstractDocView::SyncLayoutMode | LmAbstractDocView::SyncSizingMode);
            v->setDocModel(f.model);
        }
        auto layouts = [&] {
            int count = 0;
            for (LmPagedDocView *v : views)
                count += LmPagedDocViewPrivate::get(v)->relayoutCount;
            return count;
        };
        if (timers) {
            int last = -1;
            for (int i = 0; i < 8 && layouts() != last; ++i) {
                last = layouts();
                QTest::qWait(700);
            }
            if (layouts() != last)
                return QStringLiteral("never rests: %1 layouts in 700 ms, scale %2")
                        .arg(layouts() - last).arg(f.model->scale());
        }
        int count = 0;
        if (!layOutUntilRest(views, &count))
            return QStringLiteral("never rests: %1 layouts, scale %2").arg(count).arg(f.model->scale());
        if (c.action == QLatin1String("resize")) {
            f.view->resize(c.sizes.first() + QSize(45, 35));
        } else if (c.action == QLatin1String("turn")) {
            views.last()->triggerAction(LmAbstractDocView::RotateRight);
        } else if (c.action == QLatin1String("zoom, fit again")) {
            f.view->triggerAction(LmAbstractDocView::ZoomIn);
            if (!layOutUntilRest(views, &count))
                return QStringLiteral("zoomed: never rests: %1 layouts, scale %2").arg(count).arg(f.model->scale());
            f.view->setSizingMode(c.sizingMode);
        } else if (c.action == QLatin1String("document")) {
            LmDocument *copy = LmTestDoc::open(m_factory, restDoc(c.doc));
            if (!copy)
                return QStringLiteral("copy not opened");
            f.model->setDocument(copy);
        }
        if (!c.action.isEmpty() && !layOutUntilRest(views, &count))
            return QStringLiteral("never rests after the action: %1 layouts, scale %2").arg(count)
                    .arg(f.model->scale());
        for (LmPagedDocView *v : views) {
            const QString why = unreachedPage(v, views);
            if (!why.isEmpty())
                return QStringLiteral("view %1: %2").arg(views.indexOf(v)).arg(why);
        }
        return QString();
    }

    // Empty when views that took the random steps of a seed (listed in
    // steps) rest after each and reach every page, and a single view
    // fitting the page holds the scale a new view of its size and modes
    // settles at; else why not. Fitting the width is left out of that
    // last check: a width fitted beside the bar stays when the bar goes
    // without a change of height, wherever fitting anew would leave it.
    QString stepsFailure(quint32 seed, QStringList *steps)
    {
        QRandomGenerator rng(seed);
        auto randomSize = [&rng] {
            const int width = 120 + rng.bounded(900);
            return QSize(width, 120 + rng.bounded(700));
        };
        const int doc = rng.bounded(restDocCount);
        QList<QSize> sizes{randomSize()};
        if (rng.bounded(10) >= 7) {
            for (int i = 1 + rng.bounded(2); i > 0; --i)
                sizes << randomSize();
        }
        const bool continuous = rng.bounded(2);
        const int layoutMode = rng.bounded(3);
        const int sizingMode = rng.bounded(3);
        const int rotation = 90 * rng.bounded(4);
        *steps << restCase(doc, sizes, sizingMode, continuous, layoutMode, rotation).name();
        LmPagedViewOptions o = options(continuous, layoutMode, sizingMode, rotation);
        o.size = sizes.first();
        o.barsOff = false;
        o.attach = false;
        LmPagedViewFixture f(m_factory);
        if (!f.open(restDoc(doc), o))
            return QStringLiteral("not opened");
        std::vector<std::unique_ptr<LmPagedDocView>> others;
        QList<LmPagedDocView *> views{f.view};
        for (int i = 1; i < sizes.size(); ++i) {
            others.emplace_back(new LmPagedDocView);
            others.back()->resize(sizes.at(i));
            others.back()->show();
            views.append(others.back().get());
        }
        QCoreApplication::processEvents();
        for (LmPagedDocView *v : views) {
            v->setSyncFlags(LmAbstractDocView::SyncScale | LmAbstractDocView::SyncRotation
                            | LmAbstractDocView::SyncContinuous | LmAbstractDocView::SyncLayoutMode
                            | LmAbstractDocView::SyncSizingMode);
            v->setDocModel(f.model);
        }
        if (!layOutUntilRest(views))
            return QStringLiteral("never rests, scale %1").arg(f.model->scale());
        for (int n = rng.bounded(4), step = 0; step < n; ++step) {
            const int i = rng.bounded(views.size());
            LmPagedDocView *v = views.at(i);
            const QString view = QStringLiteral("view %1: ").arg(i);
            switch (rng.bounded(9)) {
            case 0: {
                const QSize size = rng.bounded(2) ? randomSize() : v->size() * 2;
                *steps << view + QStringLiteral("resized to %1x%2").arg(size.width()).arg(size.height());
                v->resize(size);
                break;
            }
            case 1:
                *steps << view + QStringLiteral("turned right");
                v->triggerAction(LmAbstractDocView::RotateRight);
                break;
            case 2: {
                const int mode = rng.bounded(3);
                *steps << view + QStringLiteral("sizing %1").arg(mode);
                v->setSizingMode(mode);
                break;
            }
            case 3:
                *steps << view + QStringLiteral("zoomed in");
                v->triggerAction(LmAbstractDocView::ZoomIn);
                break;
            case 4: {
                const int page = v->pageCount() > 0 ? rng.bounded(v->pageCount()) : 0;
                *steps << view + QStringLiteral("page %1").arg(page);
                v->setCurrentPage(page);
                break;
            }
            case 5:
                *steps << QStringLiteral("continuous %1").arg(!f.model->continuous());
                f.model->setContinuous(!f.model->continuous());
                break;
            case 6: {
                const int mode = rng.bounded(3);
                *steps << QStringLiteral("layout %1").arg(mode);
                f.model->setLayoutMode(LmDocModel::LayoutMode(mode));
                break;
            }
            default: {
                *steps << QStringLiteral("another copy of the book");
                LmDocument *copy = LmTestDoc::open(m_factory, restDoc(doc));
                if (!copy)
                    return QStringLiteral("copy not opened");
                f.model->setDocument(copy);
                break;
            }
            }
            if (!layOutUntilRest(views))
                return QStringLiteral("never rests after step %1, scale %2").arg(step + 1).arg(f.model->scale());
        }
        for (LmPagedDocView *v : views) {
            const QString why = unreachedPage(v, views);
            if (!why.isEmpty())
                return QStringLiteral("view %1: %2").arg(views.indexOf(v)).arg(why);
        }
        if (views.size() > 1 || f.model->sizingMode() != LmDocModel::FitPage)
            return QString();
        // A new view of the same size, modes and current page.
        LmPagedViewOptions fresh = options(f.model->continuous(), f.model->layoutMode(), f.model->sizingMode(),
                                           f.model->rotation());
        fresh.size = f.view->size();
        fresh.barsOff = false;
        LmPagedViewFixture g(m_factory);
        if (!g.open(restDoc(doc), fresh) || !layOutUntilRest({g.view}))
            return QStringLiteral("a new view does not rest");
        g.view->setCurrentPage(f.view->currentPage());
        if (!layOutUntilRest({g.view}))
            return QStringLiteral("a new view does not rest");
        if (g.view->scale() != f.view->scale())
            return QStringLiteral("scale %1 at %2x%3, where a new view settles at %4")
                    .arg(f.view->scale(), 0, 'g', 12).arg(f.view->width()).arg(f.view->height())
                    .arg(g.view->scale(), 0, 'g', 12);
        return QString();
    }

private slots:
    void initTestCase()
    {
        m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    }

    // 10 pages of 600 x 800 at scale 1: frames at y = 5 and 815, content
    // height 8105.
    void continuousOnePage()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        QRect margins;
        QCOMPARE(f.view->pageExtents(0, &margins), QRect(50, 5, 605, 805));
        QCOMPARE(margins, QRect(QPoint(1, 1), QPoint(4, 4)));
        QCOMPARE(f.view->pageExtents(1).y(), 815);
        QCOMPARE(f.view->verticalScrollBar()->maximum(), 8105 - 500);
        QCOMPARE(f.view->horizontalScrollBar()->maximum(), 0);   // 615 < 700
        QCOMPARE(f.view->currentPage(), 0);
        QCOMPARE(f.d()->firstVisiblePage, 0);
        QCOMPARE(f.d()->endVisiblePage, 1);
    }

    void frameMargins_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("margin");
        QTest::newRow("99") << 99 << 2;
        QTest::newRow("100") << 100 << 3;
        QTest::newRow("499") << 499 << 3;
        QTest::newRow("500") << 500 << 4;
    }

    void frameMargins()
    {
        QFETCH(int, width);
        QFETCH(int, margin);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(2, width, 200)));
        QRect margins;
        const QRect frame = f.view->pageExtents(0, &margins);
        QCOMPARE(margins, QRect(QPoint(1, 1), QPoint(margin, margin)));
        QCOMPARE(frame.size(), QSize(width + 1 + margin, 200 + 1 + margin));
        QCOMPARE(f.view->pageExtents(1).y(), 5 + 200 + 5 + 1 + margin);
    }

    // Frames, content (through the scroll ranges of a 700 x 500 viewport)
    // and the scale a relayout leaves.
    void geometry_data()
    {
        QTest::addColumn<LmTestDoc>("doc");
        QTest::addColumn<LmPagedViewOptions>("opts");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("page");
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QSize>("content");
        QTest::addColumn<double>("scale");

        const int bw = LmPagedViewFixture::barWidth();
        QTest::newRow("continuous, rotation 90 uses the widths")
            << uniform() << options(true, 0, 0, 90) << -1 << 1 << QRect(5, 615, 805, 605) << QSize(815, 6105) << 1.0;
        QTest::newRow("continuous, rotation 180")
            << uniform() << options(true, 0, 0, 180) << -1 << 1 << QRect(50, 815, 605, 805) << QSize(615, 8105)
            << 1.0;
        QTest::newRow("continuous, rotation 270, page 2")
            << uniform() << options(true, 0, 0, 270) << -1 << 2 << QRect(5, 1225, 805, 605) << QSize(815, 6105)
            << 1.0;
        QTest::newRow("layout 1: page 0 alone, on the right")
            << uniform() << options(true, 1, 0, 0) << -1 << 0 << QRect(615, 5, 605, 805) << QSize(1225, 4865) << 1.0;
        QTest::newRow("layout 1: page 1 left in row 1")
            << uniform() << options(true, 1, 0, 0) << -1 << 1 << QRect(5, 815, 605, 805) << QSize(1225, 4865) << 1.0;
        QTest::newRow("layout 1: page 2 right in row 1")
            << uniform() << options(true, 1, 0, 0) << -1 << 2 << QRect(615, 815, 605, 805) << QSize(1225, 4865)
            << 1.0;
        QTest::newRow("layout 2: pages 0-1 share row 0")
            << uniform() << options(true, 2, 0, 0) << -1 << 1 << QRect(615, 5, 605, 805) << QSize(1225, 4055) << 1.0;
        QTest::newRow("layout 2, rotation 90")
            << uniform() << options(true, 2, 0, 90) << -1 << 2 << QRect(5, 615, 805, 605) << QSize(1625, 3055)
            << 1.0;
        QTest::newRow("layout 2, 9 pages: last row without partner")
            << uniform(9) << options(true, 2, 0, 0) << -1 << 8 << QRect(5, 3245, 605, 805) << QSize(1225, 4055)
            << 1.0;
        QTest::newRow("mixed sizes: small page centred")
            << mixed() << options(true, 0, 0, 0) << -1 << 1 << QRect(150, 815, 404, 304) << QSize(615, 1935)
            << 1.0;
        QTest::newRow("mixed sizes: page after the small one")
            << mixed() << options(true, 0, 0, 0) << -1 << 2 << QRect(50, 1125, 605, 805) << QSize(615, 1935) << 1.0;

        // Fit scales: widths lose the bar width and the gaps, a fit page
        // takes the smaller value.
        const double fitWidth = double(700 - bw - 10 - 4 - 1) / 600;
        int pw = int(600 * fitWidth + 0.5);
        QTest::newRow("continuous fit width")
            << uniform() << options(true, 0, 2, 0) << -1 << 0
            << QRect(5 + (700 - 10 - pw) / 2, 5, pw + 5, int(800 * fitWidth + 0.5) + 5)
            << QSize(0, int(8000 * fitWidth + 55 + 50)) << fitWidth;
        const double fitPage = double(500 - 10 - 4) / 800;
        pw = int(600 * fitPage + 0.5);
        QTest::newRow("continuous fit page (height)")
            << uniform() << options(true, 0, 1, 0) << -1 << 0
            << QRect(5 + (700 - 10 - pw) / 2, 5, pw + 4, int(800 * fitPage + 0.5) + 4)
            << QSize(0, int(8000 * fitPage + 55 + 10 * 4)) << fitPage;
        const double fitTwo = double(700 - bw - 15 - 2 * 4 - 2) / 1200;
        pw = int(600 * fitTwo + 0.5);
        QTest::newRow("continuous two-page fit width")
            << uniform() << options(true, 2, 2, 0) << -1 << 0
            << QRect(5 + qMax(0, 700 - 2 * (pw + 4) - 15) / 2, 5, pw + 4, 0) << QSize(0, -1) << fitTwo;
        const double onePage = double(500 - 10 - 4 - 1) / 800;
        pw = int(600 * onePage + 0.5);
        const int ph = int(800 * onePage + 0.5);
        QTest::newRow("one at a time fit page")
            << uniform() << options(false, 0, 1, 0) << -1 << 0
            << QRect(5 + (700 - 10 - 1 - 3 - pw) / 2, 5, pw + 4, ph + 4) << QSize(pw + 14, ph + 14) << onePage;
        QTest::newRow("one at a time, two pages, last row without partner")
            << uniform(3) << options(false, 2, 0, 0) << 2 << 2 << QRect(5, 5, 605, 805) << QSize(615, 815) << 1.0;
        QTest::newRow("one at a time, two pages, right page")
            << uniform(3) << options(false, 2, 0, 0) << 1 << 1 << QRect(615, 5, 605, 805) << QSize(1225, 815) << 1.0;
        // A fit scale below the model's least (0.2) is held there: the pages
        // are wider than the viewport and the width scrolls.
        QTest::newRow("continuous fit width held at the least scale")
            << LmTestDoc::paged(3, 4000, 400) << options(true, 0, 2, 0) << -1 << 0 << QRect(5, 5, 805, 85)
            << QSize(815, 275) << 0.2;
        QTest::newRow("continuous two-page fit page held at the least scale")
            << LmTestDoc::paged(3, 4000, 400) << options(true, 2, 1, 0) << -1 << 1 << QRect(815, 5, 805, 85)
            << QSize(1625, 185) << 0.2;
        // Layout 1 pairs pages 1 and 2: showing page 2, the row fitted is the
        // one with the wider page 1.
        LmTestDoc rowOfTwoSizes = uniform(3);
        rowOfTwoSizes.pages[2] = LmTestPage(400, 300);
        const double fitRow = double(700 - bw - 15 - 2 * 4 - 2) / 1200;
        const int rowW = int(600 * fitRow + 0.5) + 1 + 4;
        const int ph2 = int(300 * fitRow + 0.5);
        QTest::newRow("one at a time, layout 1, fit width, the partner wider")
            << rowOfTwoSizes << options(false, 1, 2, 0) << 2 << 2
            << QRect(10 + rowW + qMax(0, 700 - 15 - 2 * rowW) / 2,
                     5 + (int(800 * fitRow + 0.5) - ph2) / 2 + (500 - 10 - ph2) / 2, int(400 * fitRow + 0.5) + 4,
                     ph2 + 4)
            << QSize(0, -1) << fitRow;
        // A square page in a viewport whose width (less the bar) and height
        // leave the same room: both fit values agree.
        LmPagedViewOptions tie = options(true, 0, 1, 0);
        tie.size = QSize(300 + bw + 1, 300);
        QTest::newRow("fit page tie")
            << LmTestDoc::paged(2, 100, 100) << tie << -1 << 0 << QRect(0, 5, 0, 0) << QSize(0, -1)
            << double(300 - 10 - 3) / 100;
    }

    void geometry()
    {
        QFETCH(LmTestDoc, doc);
        QFETCH(LmPagedViewOptions, opts);
        QFETCH(int, current);
        QFETCH(int, page);
        QFETCH(QRect, frame);
        QFETCH(QSize, content);
        QFETCH(double, scale);

        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc, opts));
        if (current >= 0) {
            f.view->setCurrentPage(current);
            f.settle();
        }
        QVERIFY(qAbs(f.view->scale() - scale) < 1e-12);
        const QRect got = f.view->pageExtents(page);
        // Zero fields are not checked.
        if (frame.x())
            QCOMPARE(got.x(), frame.x());
        QCOMPARE(got.y(), frame.y());
        if (frame.width())
            QCOMPARE(got.width(), frame.width());
        if (frame.height())
            QCOMPARE(got.height(), frame.height());
        const QSize viewport = f.view->viewport()->size();
        QCOMPARE(f.view->horizontalScrollBar()->maximum(), qMax(0, content.width() - viewport.width()));
        if (content.height() >= 0)
            QCOMPARE(f.view->verticalScrollBar()->maximum(), qMax(0, content.height() - viewport.height()));
    }

    // Any number of changes in one event-loop turn: one relayout; a zoom in
    // fit-page mode: one that keeps the scale (the ranges follow it); a
    // change to sizing mode 0: none.
    void coalescedRelayouts()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        f.view->setSyncFlags(LmAbstractDocView::SyncContinuous | LmAbstractDocView::SyncLayoutMode);
        int before = f.d()->relayoutCount;
        f.view->setScale(1.5);
        f.view->setRotation(90);
        f.model->setLayoutMode(LmDocModel::DoublePage);
        f.model->setContinuous(true);
        QTRY_COMPARE(f.d()->relayoutCount, before + 1);
        QTest::qWait(20);
        QCOMPARE(f.d()->relayoutCount, before + 1);

        f.view->setSizingMode(LmDocModel::FitPage);
        QTRY_COMPARE(f.d()->relayoutCount, before + 2);
        before = f.d()->relayoutCount;
        const int fitted = f.view->verticalScrollBar()->maximum();
        const double zoom = f.view->scale() * 0.75;
        f.view->setScale(zoom);
        QTRY_COMPARE(f.d()->relayoutCount, before + 1);
        QCOMPARE(f.view->scale(), zoom);
        QVERIFY(f.view->verticalScrollBar()->maximum() < fitted);
        before = f.d()->relayoutCount;
        f.view->setSizingMode(LmDocModel::FreeSize);
        QTest::qWait(20);
        QCOMPARE(f.d()->relayoutCount, before);
    }

    // Two views following one model: 400 x 300 and 800 x 600 over pages of
    // 300 x 400. In a fit mode each fits and writes the scale, the last one
    // wins and the other draws at that scale: both keep one scale, settle and
    // reach every page whole at it, also after the narrow view is resized or
    // the pages turned. In sizing mode 0 a zoom or a turn in one view lays
    // out both.
    void twoViewsOnOneModel_data()
    {
        QTest::addColumn<int>("sizingMode");
        QTest::addColumn<bool>("bars");
        QTest::addColumn<int>("pages");
        QTest::addColumn<QString>("action");
        const int fitWidth = LmDocModel::FitWidth;
        const int fitPage = LmDocModel::FitPage;
        QTest::newRow("fit width") << fitWidth << false << 10 << QString();
        QTest::newRow("fit page") << fitPage << false << 10 << QString();
        QTest::newRow("fit width, bars as needed") << fitWidth << true << 10 << QString();
        QTest::newRow("fit page, bars as needed") << fitPage << true << 10 << QString();
        // The bars each scale shows or hides in the narrow view, and the
        // wide one's at the narrow scale, would start each over again.
        QTest::newRow("fit page, bars as needed, two pages") << fitPage << true << 2 << QString();
        QTest::newRow("fit width, bars as needed, one page") << fitWidth << true << 1 << QString();
        QTest::newRow("fit width, narrow view resized") << fitWidth << false << 10 << "resize";
        QTest::newRow("fit page, turned") << fitPage << true << 10 << "turn";
        QTest::newRow("free size, zoom") << int(LmDocModel::FreeSize) << false << 10 << "zoom";
        QTest::newRow("free size, turn") << int(LmDocModel::FreeSize) << false << 10 << "turn";
    }

    void twoViewsOnOneModel()
    {
        QFETCH(int, sizingMode);
        QFETCH(bool, bars);
        QFETCH(int, pages);
        QFETCH(QString, action);
        LmPagedViewOptions o;
        o.sizingMode = sizingMode;
        o.size = QSize(400, 300);
        o.barsOff = !bars;
        o.attach = false;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(pages, 300, 400), o));
        const LmAbstractDocView::SyncFlags follow(LmAbstractDocView::SyncScale | LmAbstractDocView::SyncRotation
                                                  | LmAbstractDocView::SyncContinuous
                                                  | LmAbstractDocView::SyncLayoutMode
                                                  | LmAbstractDocView::SyncSizingMode
                                                  | LmAbstractDocView::SyncMouseMode);
        LmPagedDocView wide;
        if (!bars) {
            wide.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            wide.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        wide.resize(800, 600);
        wide.show();
        QCoreApplication::processEvents();
        const QList<LmPagedDocView *> views{f.view, &wide};
        for (LmPagedDocView *v : views) {
            v->setSyncFlags(follow);
            v->setDocModel(f.model);
        }

        // Until neither view lays out again for longer than a resize waits.
        auto settled = [&] {
            int last = -1;
            for (int i = 0; i < 30; ++i) {
                QTest::qWait(700);
                int count = 0;
                bool pending = false;
                for (LmPagedDocView *v : views) {
                    LmPagedDocViewPrivate *d = LmPagedDocViewPrivate::get(v);
                    count += d->relayoutCount;
                    pending |= d->relayoutPending || d->updatePending;
                }
                if (count == last && !pending)
                    return true;
                last = count;
            }
            return false;
        };
        QVERIFY(settled());
        if (action == QLatin1String("resize"))
            f.view->resize(450, 300);
        else if (action == QLatin1String("zoom"))
            f.view->triggerAction(LmAbstractDocView::ZoomIn);
        else if (action == QLatin1String("turn"))
            wide.triggerAction(LmAbstractDocView::RotateRight);
        if (!action.isEmpty())
            QVERIFY(settled());

        const double scale = f.model->scale();
        if (action == QLatin1String("zoom"))
            QCOMPARE(scale, 1.2);
        for (LmPagedDocView *v : views) {
            const QString which = v == f.view ? QStringLiteral("narrow") : QStringLiteral("wide");
            QCOMPARE(v->scale(), scale);
            QCOMPARE(v->rotation(), f.model->rotation());
            // The ranges end one gap beyond the last frame at the scale drawn
            // (or at 0 where it fits); at their ends the last page shows whole.
            QScrollBar *h = v->horizontalScrollBar();
            QScrollBar *vb = v->verticalScrollBar();
            const QRect last = v->pageExtents(pages - 1);
            const QSize room = v->viewport()->size();
            QVERIFY2(qAbs(vb->maximum() - qMax(0, last.y() + last.height() + 5 - room.height())) <= 1
                             && qAbs(h->maximum() - qMax(0, last.x() + last.width() + 5 - room.width())) <= 1,
                     qPrintable(QStringLiteral("%1 view at %2: ranges to %3, %4 for a last frame to %5, %6")
                                        .arg(which).arg(scale).arg(h->maximum() + room.width())
                                        .arg(vb->maximum() + room.height()).arg(last.x() + last.width())
                                        .arg(last.y() + last.height())));
            v->setScrollPosition(QPoint(h->maximum(), vb->maximum()));
            QCoreApplication::processEvents();
            QCOMPARE(v->scrollPosition(), QPoint(h->maximum(), vb->maximum()));
            const QRect frame = v->pageExtents(pages - 1).translated(-v->scrollPosition());
            const QSize viewport = v->viewport()->size();
            QVERIFY2(frame.bottom() < viewport.height() && frame.right() < viewport.width(),
                     qPrintable(QStringLiteral("%1 view at %2: last frame to %3, %4 beyond a range of %5, %6")
                                        .arg(which).arg(scale).arg(frame.right() + h->value())
                                        .arg(frame.bottom() + vb->value()).arg(h->maximum() + viewport.width())
                                        .arg(vb->maximum() + viewport.height())));
            QCOMPARE(v->currentPage(), pages - 1);
        }
    }

    // Every view comes to rest and reaches every page: the cases the
    // exploration found laying out for ever (the page fitted one pixel
    // taller than the viewport, or the width fitted without the bar, shows
    // the vertical bar; the width fitted beside it hides it again), then the
    // grid. LM_PAGED_GRID=whole runs the whole grid (scripts/pagedgrid.sh).
    void viewsRest_data()
    {
        QTest::addColumn<QList<RestCase>>("cases");
        QTest::addColumn<bool>("timers");
        QTest::newRow("fit page, one page, height decides") << QList<RestCase>{restCase(0, {{280, 340}}, 1, true, 0)}
                                                            << true;
        QTest::newRow("fit page, one page in a two-page row")
            << QList<RestCase>{restCase(0, {{408, 260}}, 1, true, 2)} << true;
        QTest::newRow("fit page, three pages in two-page rows")
            << QList<RestCase>{restCase(1, {{280, 340}}, 1, true, 2)} << true;
        // The other cells of the grid that did not rest or reach every page:
        // fitting the page as above; fitting the width of a row of layout 1
        // to the page of the row after it.
        QList<RestCase> fitPage;
        for (int rotation : {0, 180}) {
            fitPage << restCase(0, {{408, 260}}, 1, true, 1, rotation) << restCase(1, {{280, 340}}, 1, true, 1, rotation);
            fitPage << restCase(2, {{520, 390}}, 1, true, 2, rotation + 90);
        }
        fitPage << restCase(0, {{280, 340}}, 1, true, 0, 180) << restCase(0, {{408, 260}}, 1, true, 2, 180)
                << restCase(1, {{280, 340}}, 1, true, 2, 180);
        QTest::newRow("fit page, the other cells found") << fitPage << false;
        QTest::newRow("fit width, layout 1, pages of three sizes")
            << QList<RestCase>{restCase(2, {{520, 390}}, 2, false, 1, 90), restCase(2, {{520, 390}}, 2, false, 1, 270),
                               restCase(2, {{400, 300}, {800, 600}}, 2, false, 1, 90),
                               restCase(2, {{160, 200}, {520, 390}, {900, 300}}, 2, false, 1, 90)}
            << false;
        auto then = [](RestCase c, const char *action, bool ownScale = false) {
            c.action = QLatin1String(action);
            c.lastOwnScale = ownScale;
            return c;
        };
        QTest::newRow("views on one model, fit page, the first resized")
            << QList<RestCase>{then(restCase(2, {{400, 300}, {800, 600}}, 1, true, 2, 90), "resize"),
                               then(restCase(1, {{160, 200}, {520, 390}, {900, 300}}, 1, true, 1), "resize"),
                               then(restCase(1, {{160, 200}, {520, 390}, {900, 300}}, 1, true, 2), "resize")}
            << false;
        QTest::newRow("views on one model, fit page, one of its own scale")
            << QList<RestCase>{then(restCase(1, {{280, 340}, {408, 260}}, 1, true, 1), "zoom, fit again", true),
                               then(restCase(1, {{280, 340}, {408, 260}}, 1, true, 2), "document", true)}
            << false;
        QTest::newRow("views on one model, fit width, layout 1, turned")
            << QList<RestCase>{then(restCase(2, {{400, 300}, {800, 600}}, 2, false, 1), "turn"),
                               then(restCase(2, {{160, 200}, {520, 390}, {900, 300}}, 2, false, 1), "turn")}
            << false;
        const bool whole = qgetenv("LM_PAGED_GRID") == "whole";
        QTest::newRow("single views") << restGrid(false, whole) << false;
        QTest::newRow("views on one model") << restGrid(true, whole) << false;
    }

    void viewsRest()
    {
        QFETCH(QList<RestCase>, cases);
        QFETCH(bool, timers);
        QStringList failures;
        for (const RestCase &c : cases) {
            const QString why = restFailure(c, timers);
            if (!why.isEmpty()) {
                failures << c.name() + QStringLiteral(": ") + why;
                qWarning("%s", qPrintable(failures.last()));
            }
        }
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 cases (each above), the first: %3")
                                                        .arg(failures.size()).arg(cases.size())
                                                        .arg(failures.value(0))));
    }

    // Random steps over single and shared views (see stepsFailure): ctest
    // runs seeds 1 to 60 and each seed that found a fault; LM_PAGED_STEPS=
    // first:count runs others (scripts/pagedgrid.sh runs 3,000).
    void viewsRestAfterSteps_data()
    {
        lmSeedRows("LM_PAGED_STEPS", 60);
        QTest::newRow("seed 2181: a row at a time turned to pages that fit without bars, the bars took turns")
            << 2181u << 1;
        QTest::newRow("seed 5746: three views, a page made current, the bars took turns") << 5746u << 1;
        QTest::newRow("seed 13564: two views, the bars took turns") << 13564u << 1;
        QTest::newRow("seed 3906: fitting the page hid both bars, the scale beside them stayed") << 3906u << 1;
        QTest::newRow("seed 8482: the fit beside the bar held at the least scale stayed without the bar")
            << 8482u << 1;
        QTest::newRow("seed 11736: the same, a row at a time") << 11736u << 1;
    }

    void viewsRestAfterSteps()
    {
        QFETCH(quint32, first);
        QFETCH(int, count);
        const QStringList failures = lmFailingSeeds(
                first, count, [this](quint32 seed, QStringList *steps) { return stepsFailure(seed, steps); });
        QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1 of %2 seeds (each above), the first: %3")
                                                        .arg(failures.size()).arg(count).arg(failures.value(0))));
    }

    void resizesWithin500ms()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        const int before = f.d()->relayoutCount;
        f.view->resize(650, 450);
        QTest::qWait(100);
        f.view->resize(600, 400);
        QTRY_COMPARE(f.d()->relayoutCount, before + 1);
        QTest::qWait(700);
        QCOMPARE(f.d()->relayoutCount, before + 1);
        QCOMPARE(f.view->verticalScrollBar()->pageStep(), 400);
    }

    // Fitting the width shows the vertical bar, the narrower page may hide
    // it again: the resize that hides it ends the loop.
    void fitWidthBarLoopEnds()
    {
        LmPagedViewOptions o;
        o.barsOff = false;
        o.sizingMode = LmDocModel::FitWidth;
        o.size = QSize(400, 500);
        // A page high enough to need the bar when fitted to the full width
        // and too low for it once the bar has narrowed the viewport.
        const int bw = LmPagedViewFixture::barWidth();
        const double wide = double(400 - bw - 14) / 400;
        const double narrow = double(400 - 2 * bw - 14) / 400;
        const double height = (500 - 14) / ((wide + narrow) / 2);
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(1, 400, height), o));
        QTest::qWait(1300);
        const int count = f.d()->relayoutCount;
        QTest::qWait(1100);
        QCOMPARE(f.d()->relayoutCount, count);
        QVERIFY(!f.view->verticalScrollBar()->isVisible());
        QCOMPARE(f.view->scale(), narrow);
    }

    // A fit that the model held at its least scale is still the view's own:
    // when the bar it showed goes, the view fits again to the width the bar
    // leaves. Seven 300 x 400 pages fitted beside the bar, then turned, or
    // put two to a row, where the fit beside the bar falls below 0.2 and the
    // fit without it does not.
    void ownFitAtLimitRefitsWhenBarGoes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("action");
        QTest::addColumn<double>("scale");
        const int bw = LmPagedViewFixture::barWidth();
        QTest::newRow("turned") << QSize(121, 722) << "turn" << double(121 - bw - 2 * 5 - 3 - 1) / 400;
        QTest::newRow("two pages a row") << QSize(165, 722) << "layout 2" << double(165 - bw - 3 * 5 - 2 * 3 - 2) / 600;
    }

    void ownFitAtLimitRefitsWhenBarGoes()
    {
        QFETCH(QSize, size);
        QFETCH(QString, action);
        QFETCH(double, scale);
        LmPagedViewOptions o = options(true, 0, LmDocModel::FitPage, 0);
        o.size = size;
        o.barsOff = false;
        o.attach = false;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(7, 300, 400), o));
        f.view->setSyncFlags(LmAbstractDocView::SyncRotation | LmAbstractDocView::SyncLayoutMode);
        f.view->setDocModel(f.model);
        QVERIFY(layOutUntilRest({f.view}));
        QVERIFY(f.view->verticalScrollBar()->isVisible());
        if (action == QLatin1String("turn"))
            f.view->triggerAction(LmAbstractDocView::RotateRight);
        else
            f.model->setLayoutMode(LmDocModel::LayoutMode(2));
        QVERIFY(layOutUntilRest({f.view}));
        QVERIFY(!f.view->verticalScrollBar()->isVisible());
        QCOMPARE(f.view->viewport()->width(), size.width());
        QCOMPARE(f.view->scale(), scale);
    }

    // Pages that fit the viewport without scroll bars, but not beside either
    // bar: the view turned to them from pages that needed the vertical bar
    // shows neither bar and rests. Ranges set for the viewport beside one
    // bar would bring the other bar in its place, and so on for ever.
    void contentFittingWithoutBarsRests_data()
    {
        QTest::addColumn<LmTestDoc>("doc");
        QTest::addColumn<bool>("continuous");
        QTest::addColumn<int>("layoutMode");
        QTest::addColumn<QSize>("size");
        QTest::newRow("continuous, one page") << LmTestDoc::paged(1, 300, 400) << true << 0 << QSize(420, 320);
        QTest::newRow("a row of two at a time") << LmTestDoc::paged(3, 300, 400) << false << 2 << QSize(832, 322);
    }

    void contentFittingWithoutBarsRests()
    {
        QFETCH(LmTestDoc, doc);
        QFETCH(bool, continuous);
        QFETCH(int, layoutMode);
        QFETCH(QSize, size);
        LmPagedViewOptions o = options(continuous, layoutMode, LmDocModel::FreeSize, 0);
        o.size = size;
        o.barsOff = false;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc, o));
        QVERIFY(layOutUntilRest({f.view}));
        QVERIFY(f.view->verticalScrollBar()->isVisible());
        f.view->triggerAction(LmAbstractDocView::RotateRight);
        QVERIFY(layOutUntilRest({f.view}));
        QVERIFY(!f.view->horizontalScrollBar()->isVisible());
        QVERIFY(!f.view->verticalScrollBar()->isVisible());
        QCOMPARE(f.view->viewport()->size(), size);
    }

    // Fitting the page from a scale that needed both bars: the fit beside
    // them hides both, and the viewport grows both ways. Fitted again, the
    // page's height shows the vertical bar once more (the height fit leaves
    // a pixel over), but beside that bar the fit stays the same: the view
    // takes it. One 300 x 400 page, two-page rows, 349 x 149.
    void fitPageAfterBothBarsGo_data()
    {
        QTest::addColumn<int>("layoutMode");
        QTest::newRow("first page alone") << 1;
        QTest::newRow("two pages a row") << 2;
    }

    void fitPageAfterBothBarsGo()
    {
        QFETCH(int, layoutMode);
        LmPagedViewOptions o = options(true, layoutMode, LmDocModel::FreeSize, 0);
        o.size = QSize(349, 149);
        o.barsOff = false;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(1, 300, 400), o));
        QVERIFY(layOutUntilRest({f.view}));
        QVERIFY(f.view->horizontalScrollBar()->isVisible() && f.view->verticalScrollBar()->isVisible());
        f.view->setSizingMode(LmDocModel::FitPage);
        QVERIFY(layOutUntilRest({f.view}));
        QCOMPARE(f.view->scale(), double(149 - 2 * 5 - 3) / 400);
        QVERIFY(!f.view->horizontalScrollBar()->isVisible());
    }

    // One row at a time in fit-page mode: the row fitted lies within the
    // viewport, so no scroll bar comes to have it fitted anew. Two pages of
    // 300 x 400 sharing 427 pixels take 213 each: halves rounded up would
    // make the row a pixel too wide, its bar would have the height fitted
    // (0.68), and the bar would go again (0.712), for ever.
    void fittedRowWithinViewport_data()
    {
        QTest::addColumn<int>("layoutMode");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("scale");
        QTest::newRow("two pages, height near the width") << 2 << QSize(450, 300) << 213.0 / 300;
        QTest::newRow("first page alone") << 1 << QSize(450, 300) << 213.0 / 300;
        QTest::newRow("two pages, width decides") << 2 << QSize(400, 300) << 188.0 / 300;
        QTest::newRow("one page") << 0 << QSize(450, 300) << 286.0 / 400;
    }

    void fittedRowWithinViewport()
    {
        QFETCH(int, layoutMode);
        QFETCH(QSize, size);
        QFETCH(double, scale);
        LmPagedViewOptions o = options(false, layoutMode, LmDocModel::FitPage, 0);
        o.size = size;
        o.barsOff = false;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(10, 300, 400), o));
        // Until no relayout comes for longer than a resize waits.
        int last = -1;
        for (int i = 0; i < 20 && f.d()->relayoutCount != last; ++i) {
            last = f.d()->relayoutCount;
            QTest::qWait(700);
        }
        QCOMPARE(f.d()->relayoutCount, last);
        QCOMPARE(f.view->viewport()->size(), size);
        QCOMPARE(f.view->horizontalScrollBar()->maximum(), 0);
        QCOMPARE(f.view->verticalScrollBar()->maximum(), 0);
        QVERIFY(qAbs(f.view->scale() - scale) < 1e-12);
    }

    void middleStaysMiddleAcrossZoom()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        QScrollBar *v = f.view->verticalScrollBar();
        f.view->setScrollPosition(QPoint(0, v->maximum() / 2));
        f.settle();
        f.view->triggerAction(LmAbstractDocView::ZoomIn);
        f.settle();
        QCOMPARE(f.view->scale(), 1.2);
        QVERIFY(qAbs(double(v->value()) / v->maximum() - 0.5) < 0.001);
        QCOMPARE(f.view->currentPage(), 4);
    }

    void mappingsRoundTrip_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<double>("scale");
        for (int r : {0, 90, 180, 270}) {
            QTest::newRow(qPrintable(QStringLiteral("%1 at 1").arg(r))) << r << 1.0;
            QTest::newRow(qPrintable(QStringLiteral("%1 at 0.75").arg(r))) << r << 0.75;
        }
    }

    void mappingsRoundTrip()
    {
        QFETCH(int, rotation);
        QFETCH(double, scale);
        LmPagedViewOptions o;
        o.rotation = rotation;
        o.scale = scale;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(LmTestDoc::paged(3, 300, 400), o));
        f.view->setScrollPosition(QPoint(0, 100));
        f.settle();
        // The page's top-left corner at load lands where the rotation puts it.
        const QPoint origin = f.origin(1);
        const QSize size = f.document->page(1)->size(scale, rotation);
        const QPoint corner = f.view->viewPointFromDocPoint(LmDocPoint(1, 0.0, 0.0));
        const QPoint expected = origin + (rotation == 90 ? QPoint(size.width(), 0)
                                          : rotation == 180 ? QPoint(size.width(), size.height())
                                          : rotation == 270 ? QPoint(0, size.height()) : QPoint());
        QVERIFY2((corner - expected).manhattanLength() <= 1, qPrintable(QStringLiteral("%1,%2").arg(corner.x()).arg(corner.y())));
        for (const QPoint &q : {origin + QPoint(3, 7), origin + QPoint(50, 100),
                                origin + QPoint(size.width() - 2, size.height() - 2)}) {
            const LmDocPoint p = f.view->docPointFromViewPoint(q, true);
            QVERIFY(!p.isNull());
            QCOMPARE(f.view->viewPointFromDocPoint(p), q);
        }
        // Beside the pages: exact gives nothing, inexact the nearest frame.
        QVERIFY(f.view->docPointFromViewPoint(QPoint(1, 150), true).isNull());
        QVERIFY(!f.view->docPointFromViewPoint(QPoint(1, 150), false).isNull());
    }

    // The current page with content that fits (vertical maximum 0) and in
    // continuous two-page rows; 5,000 pages near the end of a long range.
    void currentPageEstimate_data()
    {
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("layoutMode");
        QTest::addColumn<double>("position");
        QTest::addColumn<int>("current");
        QTest::newRow("fits the window") << 1 << 0 << 0.0 << 0;
        QTest::newRow("two-page rows, start") << 10 << 2 << 0.0 << 0;
        QTest::newRow("two-page rows, end") << 10 << 2 << 1.0 << 9;
        QTest::newRow("5000 pages, end") << 5000 << 0 << 1.0 << 4999;
        QTest::newRow("5000 pages, near the end") << 5000 << 0 << 0.9 << 4499;
    }

    void currentPageEstimate()
    {
        QFETCH(int, pages);
        QFETCH(int, layoutMode);
        QFETCH(double, position);
        QFETCH(int, current);
        LmPagedViewOptions o;
        o.layoutMode = layoutMode;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(pages == 1 ? LmTestDoc::paged(1, 100, 100) : LmTestDoc::paged(pages, 600, 800), o));
        QScrollBar *v = f.view->verticalScrollBar();
        f.view->setScrollPosition(QPoint(0, int(v->maximum() * position)));
        f.settle();
        QVERIFY(qAbs(f.view->currentPage() - current) <= 1);
        QCOMPARE(f.model->page(), f.view->currentPage());
    }

    // Indexes from outside do nothing.
    void pageIndexesChecked()
    {
        LmTestDoc doc = LmTestDoc::pagedSample();
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(doc));
        const QPoint start = f.view->scrollPosition();
        QSignalSpy pages(f.view, SIGNAL(currentPageChanged(int)));
        for (int page : {-1, 5, 99})
            f.view->setCurrentPage(page);
        const QList<LmOutline *> outlines = f.document->outlines();
        // Page 99, page -5, a URI and a null destination.
        for (LmOutline *o : {outlines.at(2), outlines.at(1)->child(1), outlines.at(3), outlines.at(4)})
            f.view->gotoOutline(o);
        f.view->gotoOutline(nullptr);
        f.view->gotoAnnotation(nullptr);
        f.view->ensureVisible(LmDocRange(LmDocPoint(7, 0), LmDocPoint(9, 0)), 10, 10);
        f.view->ensureVisible(LmDocRange(QStringLiteral("/a.html"), QStringLiteral("b"), QStringLiteral("c")), 10, 10);
        f.view->select(LmDocRange(LmDocPoint(3, 0), LmDocPoint(40, 2)));
        QCOMPARE(f.view->selectedText(), QString());
        QMetaObject::invokeMethod(f.view, "renderFinished", Q_ARG(int, -3));
        // A match of the search awaited (one that finds nothing) on a page
        // the book does not have.
        f.view->findText(QStringLiteral("not in the book"), LmAbstractDocView::FindFlags());
        QVERIFY(f.d()->findRequest);
        QVERIFY(QMetaObject::invokeMethod(f.view, "findMatched", Q_ARG(QString, QString()), Q_ARG(int, 12),
                                          Q_ARG(int, 0), Q_ARG(quint64, f.d()->textFinder->generation()),
                                          Q_ARG(quint64, f.d()->findRequest)));
        f.settle();
        QCOMPARE(pages.count(), 0);
        QCOMPARE(f.view->scrollPosition(), start);
        // A valid destination still goes there.
        f.view->gotoOutline(outlines.at(1));
        f.settle();
        QVERIFY(f.view->scrollPosition().y() > start.y());
    }

    void setCurrentPageScrolls()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        QSignalSpy pages(f.view, SIGNAL(currentPageChanged(int)));
        f.view->setCurrentPage(3);
        f.settle();
        QCOMPARE(f.view->currentPage(), 3);
        QCOMPARE(pages.count(), 1);
        QCOMPARE(f.origin(3).y(), 0);
        QCOMPARE(f.d()->firstVisiblePage, 3);
    }

    // viewportChanged() follows a burst of scrolling once.
    void viewportChangedAfterBurst()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform()));
        QTest::qWait(300);
        QSignalSpy spy(f.view, SIGNAL(viewportChanged()));
        for (int y = 100; y <= 500; y += 100) {
            f.view->setScrollPosition(QPoint(0, y));
            f.settle();
        }
        QTRY_COMPARE(spy.count(), 1);
        QTest::qWait(300);
        QCOMPARE(spy.count(), 1);
        const LmDocViewport viewport = f.view->docViewport();
        QCOMPARE(viewport.range(), f.view->viewportRange());
        QCOMPARE(viewport.range().begin().page(), 0);
        QVERIFY(qAbs(viewport.range().begin().point().y() - 494) <= 1);
    }

    // One page at a time: the wheel stops at the ends of the page, the
    // keys too; a page larger than the viewport scrolls.
    void onePageAtATimeEnds()
    {
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(uniform(3), options(false, 0, 0, 0)));
        QWidget *vp = f.view->viewport();
        QScrollBar *bar = f.view->verticalScrollBar();
        QCOMPARE(bar->maximum(), 815 - 500);
        QWheelEvent up(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                       Qt::NoScrollPhase, false);
        QApplication::sendEvent(vp, &up);
        QCOMPARE(bar->value(), 0);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
        QApplication::sendEvent(f.view, &key);
        QCOMPARE(bar->value(), 315);
        QApplication::sendEvent(f.view, &key);
        QCOMPARE(bar->value(), 315);
        QWheelEvent down(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, -120), Qt::NoButton,
                         Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(vp, &down);
        QCOMPARE(bar->value(), 315);
        QCOMPARE(f.view->currentPage(), 0);
        f.view->triggerAction(LmAbstractDocView::NextPage);
        f.settle();
        QCOMPARE(f.view->currentPage(), 1);
        QCOMPARE(f.d()->firstVisiblePage, 1);
        QCOMPARE(bar->value(), 0);
    }

    // A fit scale that is not a finite positive number leaves the scale.
    void fitScaleLeftAlone_data()
    {
        QTest::addColumn<LmTestDoc>("doc");
        QTest::addColumn<bool>("continuous");
        QTest::addColumn<int>("layoutMode");
        QTest::addColumn<QSize>("size");
        LmTestDoc failed = LmTestDoc::paged(2, 300, 400);
        failed.pages[0].fail = true;
        failed.pages[1].fail = true;
        QTest::newRow("no pages") << LmTestDoc() << true << 2 << QSize(700, 500);
        QTest::newRow("no pages, one at a time") << LmTestDoc() << false << 0 << QSize(700, 500);
        QTest::newRow("pages measured 0 x 0") << failed << true << 0 << QSize(700, 500);
        QTest::newRow("pages measured 0 x 0, one at a time") << failed << false << 2 << QSize(700, 500);
        QTest::newRow("viewport narrower than the gaps") << LmTestDoc::paged(2, 300, 400) << true << 0 << QSize(8, 8);
    }

    void fitScaleLeftAlone()
    {
        QFETCH(LmTestDoc, doc);
        QFETCH(bool, continuous);
        QFETCH(int, layoutMode);
        QFETCH(QSize, size);
        for (int mode : {int(LmDocModel::FitPage), int(LmDocModel::FitWidth)}) {
            LmPagedViewOptions o = options(continuous, layoutMode, mode, 0);
            o.size = size;
            LmPagedViewFixture f(m_factory);
            QVERIFY(f.open(doc, o));
            QCOMPARE(f.view->scale(), 1.0);
            QCOMPARE(f.model->scale(), 1.0);
        }
    }

    // Fitted, then narrowed below the gaps: the scale stays but no longer
    // fits, so the width scrolls over the pages.
    void unfittedWidthScrolls()
    {
        for (int mode : {int(LmDocModel::FitPage), int(LmDocModel::FitWidth)}) {
            LmPagedViewOptions o = options(true, 0, mode, 0);
            o.size = QSize(400, 300);
            LmPagedViewFixture f(m_factory);
            QVERIFY(f.open(LmTestDoc::paged(2, 300, 400), o));
            const double fitted = f.view->scale();
            const int before = f.d()->relayoutCount;
            f.view->resize(8, 300);
            QTRY_VERIFY(f.d()->relayoutCount > before && !f.d()->relayoutPending);
            QCOMPARE(f.view->scale(), fitted);
            const QRect frame = f.view->pageExtents(1);
            QVERIFY2(f.view->horizontalScrollBar()->maximum() + 8 > frame.right(),
                     qPrintable(QStringLiteral("mode %1: range to %2 for a frame to %3").arg(mode)
                                        .arg(f.view->horizontalScrollBar()->maximum() + 8).arg(frame.right())));
        }
    }

    void documentWithoutPages()
    {
        LmTestDoc empty;
        LmPagedViewFixture f(m_factory);
        QVERIFY(f.open(empty, options(true, 2, 1, 0)));
        QCOMPARE(f.view->currentPage(), -1);
        QVERIFY(f.view->viewportRange().isNull());
        QVERIFY(f.view->scrollDest().type() != LmLinkDest::GotoLink || f.view->scrollDest().page() < 0);
        f.view->selectAll();
        QVERIFY(!f.view->hasSelection());
        f.view->findText(QStringLiteral("x"), LmAbstractDocView::HighlightAllOccurrences);
        f.view->triggerAction(LmAbstractDocView::LastPage);
        f.settle();
        QCOMPARE(f.view->currentPage(), -1);
    }
};

QTEST_MAIN(TestPagedLayout)
#include "tst_lmpagedlayout.moc"
