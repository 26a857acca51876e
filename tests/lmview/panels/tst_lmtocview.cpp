/*
 * Tests the table-of-contents panel, a view over an outline model whose delegate paints each
 * entry's title at the leading edge and its page text at the trailing edge. Each test function and
 * data row gets a fresh document opened from the sample table of contents and a view showing it.
 * init() builds them and cleanup() frees them, and a fatal QAbstractItemModelTester watches the
 * model the whole time. Painting is checked by sending one delegate paint call into a
 * TextRecorder, a paint device whose engine keeps only the text items and their horizontal
 * extents. Other tests cover navigation signals, deleting a document while rows are expanded and
 * selected, very deep or very wide outlines, and drops that must be refused.
 */
#include "lmtesttoc.h"
#include <functional>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>
#include <QtTest/QAbstractItemModelTester>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <lmview/panels/lmtocmodel.h>
#include <lmview/panels/lmtocview.h>
#include <lmview/panels/lmtocview_p.h>

#include "widgettestutil.h"

namespace {

// A paint device that records the text items painted on it, with the
// horizontal extent of each.
struct PaintedText
{
    QString text;
    // Device x coordinates: left is the drawing point plus the painter's horizontal translation,
    // and right is that plus the item's width.
    double left;
    double right;
};

// Reports a fixed 1000 x 100 pixel surface at 96 dpi and draws nothing; the painter's text calls
// reach Engine::drawTextItem, which appends to items.
class TextRecorder : public QPaintDevice
{
public:
    // Kept in paint order, so the first entry is the first text the delegate drew.
    QList<PaintedText> items;

    // Always returns the one engine the device owns; m_engine is mutable so this const getter can
    // hand out a non-const pointer.
    QPaintEngine *paintEngine() const override { return &m_engine; }

protected:
    // The millimetre sizes agree with the pixel sizes at 96 dpi (1000 px / 96 × 25.4 ≈ 264 mm, 100
    // px ≈ 26 mm), and the logical and physical resolutions are all 96, so text is laid out as at
    // 96 dpi.
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return 1000;
        case PdmHeight:
            return 100;
        case PdmWidthMM:
            return 264;
        case PdmHeightMM:
            return 26;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        // Any metric not listed reports 0.
        return 0;
    }

private:
    // Declares every feature, so QPainter passes calls straight to it. Every drawing call except
    // text is dropped.
    class Engine : public QPaintEngine
    {
    public:
        explicit Engine(TextRecorder *device) : QPaintEngine(AllFeatures), m_device(device) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawRects(const QRectF *, int) override {}
        void drawRects(const QRect *, int) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &p, const QTextItem &item) override
        {
            // Only the transform's horizontal translation is added; scaling or rotation is not
            // applied to the recorded extent.
            const double x = p.x() + painter()->transform().dx();
            m_device->items.append({item.text(), x, x + item.width()});
        }
        Type type() const override { return User; }

    private:
        TextRecorder *m_device;
    };
    // Built with this so that text items go back to the device's list.
    mutable Engine m_engine{this};
};

} // namespace

class TestLmTocView : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void pageText_data();
    void pageText();
    void titleSpansRowWithoutPage();
    void gotoOncePerClickAndActivation();
    void destroyExpandedSelectedDocument();
    void deepOutline_data();
    void deepOutline();
    void construction();
    void dropsTakeNothing_data();
    void dropsTakeNothing();

private:
    QList<PaintedText> paintRow(const QModelIndex &index, int width, Qt::LayoutDirection direction);

    // m_view and m_doc are recreated for each test function and data row by init() and freed by
    // cleanup().
    LmDocFactory m_factory;
    LmTocView *m_view = nullptr;
    LmDocument *m_doc = nullptr;
};

void TestLmTocView::initTestCase()
{
    // registerFormats must report exactly one format loaded from the test plug-in directory.
    QCOMPARE(m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
}

void TestLmTocView::init()
{
    m_doc = LmTestDoc::open(m_factory, lmTocSample());
    QVERIFY(m_doc);
    m_view = new LmTocView;
    // Parented to the view, so it is deleted with it. It is installed before setDocument, so the
    // model's changes while the document is set are checked as well, and any broken model rule
    // aborts the test.
    new QAbstractItemModelTester(m_view->model(), QAbstractItemModelTester::FailureReportingMode::Fatal,
                                 m_view);
    m_view->setDocument(m_doc);
    m_view->resize(300, 300);
}

void TestLmTocView::cleanup()
{
    // A test that already deleted the document leaves m_doc null, and deleting null does nothing.
    delete m_view;
    m_view = nullptr;
    delete m_doc;
    m_doc = nullptr;
}

// Paints one row through the view's delegate, with the options the tree
// view gives a row, and returns its text items.
QList<PaintedText> TestLmTocView::paintRow(const QModelIndex &index, int width,
                                           Qt::LayoutDirection direction)
{
    QStyleOptionViewItem option;
    option.initFrom(m_view);
    // A 20-pixel-high cell at the origin, as wide as the caller asks, so the recorded x values are
    // offsets within the row.
    option.rect = QRect(0, 0, width, 20);
    option.direction = direction;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.state = QStyle::State_Enabled;
    // As QTreeView::drawRow sets it for whole-row selection: the text takes
    // the whole cell.
    option.showDecorationSelected = true;
    TextRecorder recorder;
    QPainter painter(&recorder);
    // Calls the delegate directly rather than through the view, so only this one row's text is
    // recorded.
    m_view->itemDelegate()->paint(&painter, option, index);
    painter.end();
    return recorder.items;
}

void TestLmTocView::pageText_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("childRow");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("page");
    QTest::addColumn<Qt::LayoutDirection>("direction");
    // Each case runs in both directions and covers a roman page label, an arabic page label and a
    // plain page number.
    for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
        const char *dir = direction == Qt::LeftToRight ? "LTR" : "RTL";
        QTest::addRow("%s label", dir) << 0 << -1 << "Preface" << "i" << direction;
        QTest::addRow("%s arabic label", dir) << 1 << -1 << "Chapter 1" << "1" << direction;
        QTest::addRow("%s number", dir) << 1 << 0 << "Section 1.1" << "4" << direction;
    }
}

// The page text sits at the trailing edge, the title at the leading edge.
void TestLmTocView::pageText()
{
    QFETCH(int, row);
    QFETCH(int, childRow);
    QFETCH(QString, title);
    QFETCH(QString, page);
    QFETCH(Qt::LayoutDirection, direction);

    QModelIndex index = m_view->model()->index(row, 0);
    // A childRow of -1 selects the top-level row itself.
    if (childRow >= 0)
        index = m_view->model()->index(childRow, 0, index);
    const int width = 300;
    const QList<PaintedText> items = paintRow(index, width, direction);
    // Exactly two texts, title first and page second, whatever the direction.
    QCOMPARE(items.size(), 2);
    QCOMPARE(items.at(0).text, title);
    QCOMPARE(items.at(1).text, page);
    const PaintedText &t = items.at(0);
    const PaintedText &p = items.at(1);
    // The delegate's text margin on either side of each text.
    const int margin = QApplication::style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1;
    if (direction == Qt::LeftToRight) {
        // LTR: the title starts at the margin and the page ends at width minus margin, within 1.5
        // px to allow for fractional text widths. For example, a focus-frame margin of 2 gives a
        // margin of 3, so the page ends near 297.
        QCOMPARE(qRound(t.left), margin);
        QVERIFY2(qAbs(p.right - (width - margin)) <= 1.5, qPrintable(QString::number(p.right)));
        QVERIFY(t.right < p.left);
    } else {
        // RTL mirrors this: the page starts at the margin, the title ends at width minus margin,
        // and the page lies wholly left of the title.
        QVERIFY2(qAbs(p.left - margin) <= 1.5, qPrintable(QString::number(p.left)));
        QVERIFY2(qAbs(t.right - (width - margin)) <= 1.5, qPrintable(QString::number(t.right)));
        QVERIFY(p.right < t.left);
    }
}

// Without a page (outside the document, a URI, no target) the title uses
// the whole row: a row just wide enough for it shows it whole, where a
// title with a page beside it is elided.
void TestLmTocView::titleSpansRowWithoutPage()
{
    QAbstractItemModel *model = m_view->model();
    QStyleOptionViewItem option;
    option.initFrom(m_view);
    const int margin = QApplication::style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1;
    // The sample's rows 2 to 5 have no page. Each row is given its title's advance plus both
    // margins plus 2 pixels of slack.
    for (int row : {2, 3, 4, 5}) {
        const QModelIndex index = model->index(row, 0);
        const QString title = index.data().toString();
        const int width = option.fontMetrics.horizontalAdvance(title) + 2 * margin + 2;
        for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            const QList<PaintedText> items = paintRow(index, width, direction);
            // One text item: no page text is painted and the title fits whole.
            QCOMPARE(items.size(), 1);
            QCOMPARE(items.at(0).text, title);
        }
    }
    const QModelIndex chapter = model->index(1, 0);
    // The same width rule for a title that has a page: the page text takes room, so the title
    // painted is not the whole string.
    const int width = option.fontMetrics.horizontalAdvance(QStringLiteral("Chapter 1")) + 2 * margin + 2;
    const QList<PaintedText> items = paintRow(chapter, width, Qt::LeftToRight);
    QCOMPARE(items.size(), 2);
    QVERIFY(items.at(0).text != QStringLiteral("Chapter 1"));
}

// A click on a row, or Return on the current row, emits gotoOutline once with that row's outline;
// the slots without an argument use the current index.
void TestLmTocView::gotoOncePerClickAndActivation()
{
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
    m_view->expandAll();
    QSignalSpy gotos(m_view, qOverload<LmOutline *>(&LmTocView::gotoOutline));
    LmOutline *chapter = m_doc->outlines().at(1);
    LmOutline *section = chapter->child(0);

    const QModelIndex sectionIndex = m_view->indexFromOutline(section);
    QTest::mouseClick(m_view->viewport(), Qt::LeftButton, {}, m_view->visualRect(sectionIndex).center());
    // A count of one shows that the click is not reported twice, and the click also made the row
    // current.
    QCOMPARE(gotos.count(), 1);
    QCOMPARE(gotos.takeFirst().at(0).value<LmOutline *>(), section);
    QCOMPARE(m_view->currentOutline(), section);

    m_view->setCurrentIndex(m_view->indexFromOutline(chapter));
    QTest::keyClick(m_view, Qt::Key_Return);
    QCOMPARE(gotos.count(), 1);
    QCOMPARE(gotos.takeFirst().at(0).value<LmOutline *>(), chapter);

    // The slots without an index take the current one.
    m_view->gotoOutline();
    // An invalid index counts as no index, so both calls send chapter.
    m_view->gotoOutline(QModelIndex());
    QCOMPARE(gotos.count(), 2);
    QCOMPARE(gotos.at(1).at(0).value<LmOutline *>(), chapter);
    m_view->setCurrentIndex(QModelIndex());
    m_view->gotoOutline();
    // With no current index the signal still fires, carrying a null outline.
    QCOMPARE(gotos.last().at(0).value<LmOutline *>(), static_cast<LmOutline *>(nullptr));
}

// The document frees its outline before its destroyed signal: the panel
// must not read it while it empties itself.
void TestLmTocView::destroyExpandedSelectedDocument()
{
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
    m_view->expandAll();
    const QModelIndex section = m_view->model()->index(0, 0, m_view->model()->index(1, 0));
    m_view->setCurrentIndex(section);
    m_view->selectionModel()->select(section, QItemSelectionModel::ClearAndSelect);
    // grab() paints the view once, so the delegate has read the expanded, selected rows before the
    // document is deleted.
    m_view->grab();
    // A listener noting the reader's place when the reset is announced
    // walks the model and reads the current entry.
    int announced = 0;
    QStringList seen;
    QString currentTitle = QStringLiteral("unread");
    // Recursive walk over every row, noting each title and page label.
    std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
        QAbstractItemModel *model = m_view->model();
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            seen << index.data().toString() << index.data(LmTocModel::PageLabelRole).toString();
            walk(index);
        }
    };
    // Runs inside the modelAboutToBeReset emission caused by deleting the document; announced
    // counts how often that happens.
    connect(m_view->model(), &QAbstractItemModel::modelAboutToBeReset, m_view, [&]() {
        ++announced;
        walk(QModelIndex());
        walk(m_view->currentIndex());
        seen << m_view->currentIndex().data().toString();
        LmOutline *current = m_view->currentOutline();
        currentTitle = current ? current->title() : QString();
    });
    delete m_doc;
    m_doc = nullptr;
    QCOMPARE(announced, 1);
    // Null rather than "unread": the slot ran and found no current outline.
    QVERIFY(currentTitle.isNull());
    // When the reset is announced the model already has no rows, so both walks add nothing. The
    // current index is invalid, so its data is a null QString and is the only entry.
    QCOMPARE(seen, QStringList{QString()});
    QCOMPARE(m_view->model()->rowCount(), 0);
    QVERIFY(!m_view->document());
    QVERIFY(!m_view->currentOutline());
    // Paints and runs pending events again with the empty model, so any deferred work after the
    // document is gone runs inside the test.
    m_view->grab();
    QCoreApplication::processEvents();
}

void TestLmTocView::deepOutline_data()
{
    QTest::addColumn<int>("depth");     // of the plug-in's chain of entries
    QTest::addColumn<int>("entries");   // flat top-level entries after it
    QTest::addColumn<QString>("expand");
    QTest::addColumn<int>("levels");    // shown from the first entry down
    // The expected levels say that a 30,000-deep chain is shown 1000 levels deep, the same as a
    // 1,000-deep one. The flat case shows 1 level because the first entry has no children.
    QTest::newRow("30,000 levels, expand all") << 30000 << 0 << "all" << 1000;
    QTest::newRow("30,000 levels, asterisk") << 30000 << 0 << "asterisk" << 1000;
    QTest::newRow("1,000 levels, expand all") << 1000 << 0 << "all" << 1000;
    QTest::newRow("100,000 flat entries, expand all") << 0 << 100000 << "all" << 1;
}

// Qt's tree layout recurses once per expanded level: a hostile outline
// must not take the panel that deep.
void TestLmTocView::deepOutline()
{
    QFETCH(int, depth);
    QFETCH(int, entries);
    QFETCH(QString, expand);
    QFETCH(int, levels);

    LmTestDoc doc = LmTestDoc::paged(1);
    doc.outlineDepth = depth;
    doc.outlineEntries = entries;
    // Loading a chain deeper than LmOutline::MaxDepth must warn, with the requested depth in the
    // message; ignoreMessage also fails the test if that warning never comes.
    if (depth > LmOutline::MaxDepth)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("outline too deep: %1").arg(depth)));
    QScopedPointer<LmDocument> document(LmTestDoc::open(m_factory, doc));
    QVERIFY(document);
    LmTocView view;
    view.setDocument(document.data());
    view.resize(300, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QAbstractItemModel *model = view.model();
    // One top-level row for the chain when there is one, plus the flat entries: 1 + 0 for the
    // chains and 0 + 100000 for the flat case.
    QCOMPARE(model->rowCount(), (depth > 0 ? 1 : 0) + entries);
    const QModelIndex top = model->index(0, 0);
    if (expand == "all") {
        view.expandAll();
    } else {
        view.setCurrentIndex(top);
        // The asterisk key makes the tree expand the current item and everything below it, the
        // keyboard route to the same result as expandAll.
        QTest::keyClick(&view, Qt::Key_Asterisk);
    }
    // Lays out and paints the expanded tree now, at whatever depth it reached.
    view.grab();
    int shown = 1;
    QModelIndex deepest = top;
    // Follows first children downward, counting each row and requiring every row with children to
    // be expanded; the loop stops at the deepest row the model exposes.
    while (model->rowCount(deepest) > 0) {
        QVERIFY(view.isExpanded(deepest));
        deepest = model->index(0, 0, deepest);
        ++shown;
    }
    QCOMPARE(shown, levels);
    // The row to reach: the bottom of the chain, or the last flat entry.
    const QModelIndex last = depth > 0 ? deepest : model->index(model->rowCount() - 1, 0);
    view.scrollTo(last);
    view.grab();
    QVERIFY(view.visualRect(last).intersects(view.viewport()->rect()));
    view.setCurrentIndex(last);
    // The model's internal pointer is the outline, so currentOutline() must return the same
    // object.
    QCOMPARE(view.currentOutline(), static_cast<LmOutline *>(last.internalPointer()));
}

void TestLmTocView::construction()
{
    QVERIFY(m_view->isHeaderHidden());
    QCOMPARE(m_view->contextMenuPolicy(), Qt::CustomContextMenu);
    QVERIFY(qobject_cast<LmTocModel *>(m_view->model()));
    // The model is owned by the view.
    QCOMPARE(m_view->model()->parent(), m_view);
    QVERIFY(qobject_cast<LmTocViewDelegate *>(m_view->itemDelegate()));
    QCOMPARE(m_view->document(), m_doc);
}

// A view that takes drops, with a crafted drag naming a row: no crash, no
// allocation for the row, nothing taken.
void TestLmTocView::dropsTakeNothing_data()
{
    QTest::addColumn<int>("row");
    QTest::newRow("row -100,000,000") << -100000000;
    QTest::newRow("row near INT_MAX") << INT_MAX - 1;
    QTest::newRow("row 0") << 0;
}

void TestLmTocView::dropsTakeNothing()
{
    QFETCH(int, row);
    m_view->setDragDropMode(QAbstractItemView::DropOnly);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view));
    // Polls until the model has rows before recording the counts the drops must leave unchanged.
    QTRY_VERIFY(m_view->model()->rowCount() > 0);
    const int rows = m_view->model()->rowCount();
    const QModelIndex first = m_view->model()->index(0, 0);
    const QString title = first.data().toString();
    QScopedPointer<QMimeData> data(lmItemListDrag(row, 0, {{Qt::EditRole, QStringLiteral("Dropped")}}));
    bool taken = false;
    // Drops once on the first row's centre and once near the bottom of the 300 x 300 view.
    // lmDropOn sits before the ||, so both drops happen even after one is taken.
    for (const QPoint& at : {m_view->visualRect(first).center(), QPoint(150, 290)})
        taken = lmDropOn(m_view, at, data.data()) || taken;
    QCOMPARE(m_view->model()->rowCount(), rows);
    QCOMPARE(first.data().toString(), title);
    QVERIFY(!taken);
    // The model itself refuses the data for a drop with no row, no column and no parent.
    QVERIFY(!m_view->model()->canDropMimeData(data.data(), Qt::CopyAction, -1, -1, QModelIndex()));
}

QTEST_MAIN(TestLmTocView)
#include "tst_lmtocview.moc"
