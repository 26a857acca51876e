/*
 * Checks single-threaded behaviour of LmDocument over documents described by LmTestDoc and read by
 * the test plug-in. Covered are load states and the loaded signal, metadata and bounded outlines,
 * link destinations, page sizes under scale and rotation, labels, text, painting, covers, sections
 * and content, and the sixteen-entry caches. Each test serialises a description to a buffer and
 * opens it through create or loaded. The plug-in records its calls, and LmTestDoc::stats returns
 * them as JSON arrays indexed by page or section, so a test can tell a cached value from a new
 * plug-in call. LoadOnlyDocument shows the defaults LmDocument falls back to when a plug-in
 * implements nothing but load.
 */
#include <QtTest>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocplugin.h>
#include <lmcore/lmdocument.h>
#include <testplugin/lmtestdoc.h>

namespace {

// A plug-in document that overrides nothing but load.
class LoadOnlyDocument : public LmAbstractDocument
{
public:
    // The layout flags pass straight to the base; overridesOnlyLoad gives both paged and fluid.
    explicit LoadOnlyDocument(Lm::DocumentLayout layout) : LmAbstractDocument(layout) {}
    // Succeeds without reading the device, so every value after the load comes from base-class
    // defaults.
    bool load(QIODevice *) override { return true; }
};

// Turns one stats array into ints. A value that is not an array yields an empty list, and entries
// that are not numbers become 0.
QList<int> ints(const QJsonValue &value)
{
    QList<int> list;
    for (const QJsonValue &v : value.toArray())
        list.append(v.toInt());
    return list;
}

// An empty list sums to 0.
int sum(const QList<int> &list)
{
    int s = 0;
    for (int x : list)
        s += x;
    return s;
}

} // namespace

// Every test builds a fresh document and deletes it when the test ends; only the factory lives
// across tests.
class TestLmDocument : public QObject
{
    Q_OBJECT

    LmDocFactory *factory = nullptr;

    // A document of the test plug-in over the given device (not loaded).
    LmDocument *create(QIODevice *device, const QString &ext = QStringLiteral("lmt"),
                       const QString &path = QStringLiteral("test.lmt"))
    {
        // The factory fills in format only when it finds a plug-in, and format is read only in
        // that case.
        const LmDocFactory::DocFormat *format = nullptr;
        LmAbstractDocument *plugin = factory->createDocumentByFileExt(ext, &format);
        // An extension the factory does not know yields null instead of a document; otherwise the
        // document is built over the device, path, format name and plug-in.
        return plugin ? new LmDocument(device, path, format->name, plugin) : nullptr;
    }

    // Builds and loads the document, deleting it here if the load fails. Callers therefore get
    // null both for an unknown extension and for a failed load.
    LmDocument *loaded(const LmTestDoc &doc, const QString &ext = QStringLiteral("lmt"))
    {
        LmDocument *document = create(doc.buffer(), ext);
        if (document && !document->ensureLoaded()) {
            delete document;
            return nullptr;
        }
        return document;
    }

private slots:
    void initTestCase()
    {
        factory = new LmDocFactory;
        QCOMPARE(factory->registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)), 1);
    }

    void cleanupTestCase()
    {
        delete factory;
    }

    void loadStates_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("state");
        // emitted counts loaded signals. Any attempted load emits once, whether it succeeds or
        // fails; with no device nothing is attempted, so the state stays NotLoaded and nothing is
        // emitted.
        QTest::addColumn<int>("emitted");
        QTest::addColumn<QString>("error");

        QTest::newRow("buffer") << "buffer" << true << int(LmDocument::Loaded) << 1 << "";
        QTest::newRow("file") << "file" << true << int(LmDocument::Loaded) << 1 << "";
        QTest::newRow("file already open") << "open file" << true << int(LmDocument::Loaded) << 1 << "";
        QTest::newRow("missing file") << "missing" << false << int(LmDocument::LoadFailed) << 1 << "";
        // error is errorString after the load. It holds the plug-in's own message or the prefixed
        // JSON parser text, and is empty for a missing file, whose reason is only logged.
        QTest::newRow("plug-in refuses") << "refused" << false << int(LmDocument::LoadFailed) << 1 << "bad magic";
        QTest::newRow("not JSON") << "garbage" << false << int(LmDocument::LoadFailed) << 1
                                  << "invalid test document: illegal value";
        QTest::newRow("no device") << "none" << false << int(LmDocument::NotLoaded) << 0 << "";
    }

    void loadStates()
    {
        QFETCH(QString, source);
        QFETCH(bool, success);
        QFETCH(int, state);
        QFETCH(int, emitted);
        QFETCH(QString, error);

        QTemporaryDir dir;
        LmTestDoc doc = LmTestDoc::paged(3);
        // Stays null for the "none" row, so that document has no device at all.
        QIODevice *device = nullptr;
        if (source == QLatin1String("buffer")) {
            device = doc.buffer();
        } else if (source == QLatin1String("file")) {
            const QString path = dir.filePath(QStringLiteral("a.lmt"));
            QVERIFY(doc.write(path));
            device = new QFile(path);
        } else if (source == QLatin1String("open file")) {
            // Opening a QFile twice fails: the load reads it as it is.
            const QString path = dir.filePath(QStringLiteral("a.lmt"));
            QVERIFY(doc.write(path));
            device = new QFile(path);
            QVERIFY(device->open(QIODevice::ReadOnly));
        } else if (source == QLatin1String("missing")) {
            device = new QFile(dir.filePath(QStringLiteral("missing.lmt")));
            // The open failure is only logged; ignoreMessage makes the test fail if this warning
            // is absent or a different one appears.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^open document failed: \"No such file"));
        } else if (source == QLatin1String("refused")) {
            // Tells the plug-in to refuse the load with this message.
            doc.loadError = QStringLiteral("bad magic");
            device = doc.buffer();
        } else if (source == QLatin1String("garbage")) {
            // Bytes the plug-in cannot parse as JSON.
            auto *buffer = new QBuffer;
            buffer->setData("not json at all");
            device = buffer;
        }
        QScopedPointer<LmDocument> document(create(device));
        QVERIFY(document);
        QSignalSpy spy(document.data(), &LmDocument::loaded);
        QCOMPARE(document->state(), LmDocument::NotLoaded);
        QVERIFY(!document->isLoaded());

        QCOMPARE(document->ensureLoaded(), success);
        QCOMPARE(int(document->state()), state);
        QCOMPARE(spy.count(), emitted);
        // isLoaded means an attempt has finished, whatever its outcome; isLoadSuccess means only a
        // good one.
        QCOMPARE(document->isLoaded(), state == LmDocument::Loaded || state == LmDocument::LoadFailed);
        QCOMPARE(document->isLoadSuccess(), success);
        // paged(3) gives three pages after success and none after any failure.
        QCOMPARE(document->pageCount(), success ? 3 : 0);
        QCOMPARE(document->errorString(), error);
        if (device) {
            // A device the load opened, or found already open, stays open afterwards, and it is
            // never writable.
            QCOMPARE(device->isOpen(), source != QLatin1String("missing"));
            QVERIFY(!device->isWritable());
        }

        // Final: a second call neither loads nor emitted.
        QCOMPARE(document->ensureLoaded(), success);
        QCOMPARE(spy.count(), emitted);
        QCOMPARE(int(document->state()), state);
    }

    void metadataAndOutline()
    {
        QScopedPointer<LmDocument> document(loaded(LmTestDoc::pagedSample()));
        QVERIFY(document);
        QCOMPARE(document->title(), QStringLiteral("Paged Sample"));
        QCOMPARE(document->description(), QStringLiteral("A paged test document"));
        QCOMPARE(document->authors(), (QStringList{"Ada Writer", "Ben Author"}));
        QCOMPARE(document->publisher(), QStringLiteral("Test Press"));
        // The publication time is compared in UTC.
        QCOMPARE(document->published(), QDateTime(QDate(2020, 5, 17), QTime(12, 30), Qt::UTC));
        QCOMPARE(document->filePath(), QStringLiteral("test.lmt"));
        QCOMPARE(document->format(), QStringLiteral("lmtest"));
        QVERIFY(document->hasPagedLayout());
        QVERIFY(!document->hasFluidLayout());
        // A paged-only sample has no sections.
        QCOMPARE(document->sectionCount(), 0);

        const QList<LmOutline *> outline = document->outlines();
        // Only the five top-level entries are in this list; children are reached through each
        // entry.
        QCOMPARE(outline.size(), 5);
        QCOMPARE(outline.at(0)->title(), QStringLiteral("Preface"));
        QVERIFY(!outline.at(0)->parent());
        const LmOutline *chapter = outline.at(1);
        QCOMPARE(chapter->dest().type(), LmLinkDest::GotoLink);
        QCOMPARE(chapter->dest().page(), 2);
        QCOMPARE(chapter->dest().point(), QPointF(10, 20));
        QCOMPARE(chapter->dest().zoom(), 1.5);
        QVERIFY(chapter->dest().uri().isNull());
        QCOMPARE(chapter->children().size(), 2);
        QCOMPARE(chapter->child(0)->title(), QStringLiteral("Section 1.1"));
        QCOMPARE(chapter->child(0)->parent(), chapter);
        // A negative page is kept as given, just like the out-of-range page below.
        QCOMPARE(chapter->child(1)->dest().page(), -5);
        QCOMPARE(outline.at(2)->dest().page(), 99); // out of range, kept as given
        QCOMPARE(outline.at(3)->dest().type(), LmLinkDest::UriLink);
        QCOMPARE(outline.at(3)->dest().uri(), QStringLiteral("https://example.com/book"));
        // A URI destination reports page -1.
        QCOMPARE(outline.at(3)->dest().page(), -1);
        QCOMPARE(outline.at(4)->dest().type(), LmLinkDest::NullLink);
    }

    void outlineDepthBounded_data()
    {
        QTest::addColumn<int>("depth");     // of the plug-in's chain of entries
        QTest::addColumn<int>("entries");   // flat top-level entries after it
        QTest::addColumn<int>("kept");      // levels of the chain the document keeps
        // Any chain deeper than 1000 levels is cut to 1000, and a chain of exactly 1000 is kept
        // whole. Depth 0 adds no chain, and the flat row checks that many siblings all survive.
        QTest::newRow("1,000,000 levels") << 1000000 << 0 << 1000;
        QTest::newRow("1,001 levels") << 1001 << 0 << 1000;
        QTest::newRow("1,000 levels") << 1000 << 0 << 1000;
        QTest::newRow("100,000 flat entries") << 0 << 100000 << 0;
    }

    // A plug-in may nest its outline without bound: the document keeps the
    // first levels only, and closing it recurses nowhere.
    void outlineDepthBounded()
    {
        QFETCH(int, depth);
        QFETCH(int, entries);
        QFETCH(int, kept);

        LmTestDoc doc = LmTestDoc::paged(1);
        doc.outline = {LmTestOutline::gotoEntry(QStringLiteral("Start"), 0)};
        doc.outline[0].children = {LmTestOutline::nullEntry(QStringLiteral("Inside"))};
        doc.outlineDepth = depth;
        doc.outlineEntries = entries;
        // The warning names the plug-in's full depth, not the number of levels kept.
        if (depth > LmOutline::MaxDepth)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("outline too deep: %1").arg(depth)));
        QScopedPointer<LmDocument> document(loaded(doc));
        QVERIFY(document);
        const QList<LmOutline *> outline = document->outlines();
        // The list holds the hand-made Start entry, then one chain root if depth > 0, then the
        // flat entries. For example, depth 1001 gives 2 entries and 100,000 flat entries give
        // 100,001.
        QCOMPARE(outline.size(), 1 + (depth > 0 ? 1 : 0) + entries);
        QCOMPARE(outline.at(0)->title(), QStringLiteral("Start"));
        QCOMPARE(outline.at(0)->children().size(), 1);
        // The last top-level entry is the final flat entry if there is one, else the chain root,
        // else Start.
        QCOMPARE(outline.last()->title(), QString::fromLatin1(entries ? "entry" : depth ? "level" : "Start"));
        if (depth > 0) {
            int levels = 0;
            const LmOutline *deepest = nullptr;
            // Follows the first child down the chain; value(0) returns null at the leaf, which
            // ends the loop.
            for (const LmOutline *e = outline.at(1); e; e = e->children().value(0)) {
                QVERIFY(e->children().size() <= 1);
                deepest = e;
                ++levels;
            }
            QCOMPARE(levels, kept);
            // Walking parents back up from the leaf must count exactly the kept levels, so every
            // kept entry has its parent set.
            for (const LmOutline *e = deepest; e; e = e->parent())
                --levels;
            QCOMPARE(levels, 0);
        }
        // Destroying the document inside the test makes deleting the deep outline part of what is
        // tested.
        document.reset();
    }

    void linkDestValues()
    {
        LmLinkDest dest;
        QCOMPARE(dest.type(), LmLinkDest::NullLink);
        QCOMPARE(dest.page(), -1);
        QCOMPARE(dest.point(), QPointF(0, 0));
        QCOMPARE(dest.zoom(), 0.0);
        QVERIFY(dest.uri().isNull());

        // Setting one kind of destination clears the other's fields.
        dest.setUri(QStringLiteral("https://a"));
        QCOMPARE(dest.type(), LmLinkDest::UriLink);
        dest.setGoto(4, QPointF(1, 2), 2.0);
        QCOMPARE(dest.type(), LmLinkDest::GotoLink);
        QCOMPARE(dest.page(), 4);
        // setGoto leaves the URI null again.
        QVERIFY(dest.uri().isNull());
        LmLinkDest uri(QStringLiteral("u"));
        // Assigning a copy of itself keeps the URI and the page of -1.
        uri = LmLinkDest(uri);
        QCOMPARE(uri.type(), LmLinkDest::UriLink);
        QCOMPARE(uri.uri(), QStringLiteral("u"));
        QCOMPARE(uri.page(), -1);
        dest.setUri(QStringLiteral("v"));
        // setUri resets page to -1, point to the origin and zoom to 0.
        QCOMPARE(dest.page(), -1);
        QCOMPARE(dest.point(), QPointF());
        QCOMPARE(dest.zoom(), 0.0);
        const LmLinkDest go(3, QPointF(5, 6), 1.25);
        QCOMPARE(go.type(), LmLinkDest::GotoLink);
        QCOMPARE(go.zoom(), 1.25);
    }

    void overridesOnlyLoad()
    {
        // The buffer holds no data; LoadOnlyDocument::load never reads it.
        auto *buffer = new QBuffer;
        LmDocument document(buffer, QString(), QStringLiteral("x"),
                            new LoadOnlyDocument(Lm::DocumentLayout(Lm::PagedLayout | Lm::FluidLayout)));
        QVERIFY(document.ensureLoaded());
        QVERIFY(document.title().isNull());
        QVERIFY(document.description().isNull());
        QVERIFY(document.authors().isEmpty());
        QVERIFY(document.publisher().isNull());
        QVERIFY(!document.published().isValid());
        QVERIFY(document.outlines().isEmpty());
        QCOMPARE(document.pageCount(), 0);
        QCOMPARE(document.sectionCount(), 0);
        // With no pages at all, the size is not reported as uniform.
        QVERIFY(!document.isPageSizeUniform());
        QVERIFY(document.loadContent(QStringLiteral("/a")).isEmpty());
        QImage cover;
        QVERIFY(!document.paintCover(&cover));
    }

    void pageSizes()
    {
        LmTestDoc doc;
        doc.pages = {LmTestPage(100, 200), LmTestPage(100, 200), LmTestPage(50, 300)};
        QScopedPointer<LmDocument> mixed(loaded(doc));
        QVERIFY(mixed);
        QVERIFY(!mixed->isPageSizeUniform());
        // Max and min are taken per dimension across pages. Widths 100, 100, 50 and heights 200,
        // 200, 300 give a maximum of 100 x 300.
        QCOMPARE(mixed->maxPageSize(1.0, 0), QSize(100, 300));
        // The minimum is 50 x 200, which becomes 200 x 50 after a quarter turn.
        QCOMPARE(mixed->minPageSize(1.0, 90), QSize(200, 50));
        // Scale 0.5 halves 100 x 300 to 50 x 150, and 180 degrees keeps it upright.
        QCOMPARE(mixed->maxPageSize(0.5, 180), QSize(50, 150));

        QScopedPointer<LmDocument> uniform(loaded(LmTestDoc::paged(4, 120, 80)));
        QVERIFY(uniform->isPageSizeUniform());
        QCOMPARE(uniform->maxPageSize(1.0, 0), QSize(120, 80));
        QCOMPARE(uniform->minPageSize(1.0, 0), QSize(120, 80));

        // A page that differs only in its first appearance after page 0.
        doc.pages = {LmTestPage(100, 200), LmTestPage(300, 100), LmTestPage(20, 20)};
        // Page 1 differs from page 0 in both width and height and still supplies the maximum width
        // of 300; page 2 supplies both minima.
        QScopedPointer<LmDocument> third(loaded(doc));
        QCOMPARE(third->maxPageSize(1.0, 0), QSize(300, 200));
        QCOMPARE(third->minPageSize(1.0, 0), QSize(20, 20));

        // With pointers, size reports the unscaled page size, and either pointer may be null.
        double w = 0, h = 0;
        third->page(1)->size(&w, nullptr);
        third->page(1)->size(nullptr, &h);
        QCOMPARE(w, 300.0);
        QCOMPARE(h, 100.0);
    }

    void rotatedSize_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QSize>("size");
        // 101 x 33 at scale 1.5 is 151.5 x 49.5, which comes out as 152 x 50. Rotation counts
        // modulo a full turn, negatives included: -90 and 450 both act as quarter turns.
        QTest::newRow("0") << 0 << QSize(152, 50);
        QTest::newRow("90") << 90 << QSize(50, 152);
        QTest::newRow("180") << 180 << QSize(152, 50);
        QTest::newRow("270") << 270 << QSize(50, 152);
        QTest::newRow("360") << 360 << QSize(152, 50);
        QTest::newRow("-180") << -180 << QSize(152, 50);
        QTest::newRow("-90") << -90 << QSize(50, 152);
        QTest::newRow("450") << 450 << QSize(50, 152);
        QTest::newRow("720") << 720 << QSize(152, 50);
    }

    void rotatedSize()
    {
        QFETCH(int, rotation);
        QFETCH(QSize, size);
        // A standalone page of 101 x 33 must size the same as the page of a loaded document.
        LmDocPage page(nullptr, 0, 101, 33);
        QCOMPARE(page.size(1.5, rotation), size);
        LmTestDoc doc;
        doc.pages = {LmTestPage(101, 33)};
        QScopedPointer<LmDocument> document(loaded(doc));
        // With a single page, the document's maximum and minimum both equal that page's size.
        QCOMPARE(document->maxPageSize(1.5, rotation), size);
        QCOMPARE(document->minPageSize(1.5, rotation), size);
    }

    void pageIndexOutOfRange()
    {
        QScopedPointer<LmDocument> document(loaded(LmTestDoc::paged(2)));
        QVERIFY(document->page(1));
        // Out-of-range indexes return null and warn; each warning is required.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(":invalid page: 2$"));
        QVERIFY(!document->page(2));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(":invalid page: -1$"));
        QVERIFY(!document->page(-1));
    }

    void labelsAskedOnce()
    {
        LmTestDoc doc = LmTestDoc::pagedSample();
        QScopedPointer<LmDocument> document(loaded(doc));
        QCOMPARE(document->page(0)->label(), QStringLiteral("i"));
        QCOMPARE(document->page(2)->label(), QStringLiteral("1"));
        // Page 3 has no label: it comes back empty but not null.
        const QString none = document->page(3)->label();
        QVERIFY(none.isEmpty());
        QVERIFY(!none.isNull());
        document->page(0)->label();
        document->page(3)->label();
        // labelCalls per page shows pages 0, 2 and 3 asked once despite repeated reads, and pages
        // 1 and 4 never. Even an empty label is therefore remembered.
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("labelCalls")), (QList<int>{1, 0, 1, 1, 0}));
    }

    // A page or section the plug-in cannot give is never dereferenced.
    void failingPagesAndSections()
    {
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.pages = {LmTestPage(100, 100, QStringLiteral("a")), LmTestPage(100, 100, QStringLiteral("b")),
                     LmTestPage(100, 100, QStringLiteral("c"))};
        // Page 1 fails every time; page 2 fails after its first load.
        doc.pages[1].fail = true;
        doc.pages[2].failAfter = 1; // measurable at load, gone afterwards
        doc.pages[2].text = {{QStringLiteral("t")}};
        doc.sections[1].fail = true;

        // Each failure is reported once, during the load.
        QTest::ignoreMessage(QtWarningMsg, "load page failed, assume empty: 1");
        QTest::ignoreMessage(QtWarningMsg, "load section failed: 1");
        QScopedPointer<LmDocument> document(loaded(doc, QStringLiteral("lmb")));
        QVERIFY(document);
        QCOMPARE(document->pageCount(), 3);
        // The failed page measures 0 x 0, which makes the sizes non-uniform and drops the minimum
        // to zero.
        QCOMPARE(document->page(1)->size(1.0, 0), QSize(0, 0));
        QVERIFY(!document->isPageSizeUniform());
        QCOMPARE(document->minPageSize(1.0, 0), QSize(0, 0));
        // Page 2 keeps the size it had when it could still be measured.
        QCOMPARE(document->page(2)->size(1.0, 0), QSize(100, 100));

        QImage image(10, 10, QImage::Format_ARGB32);
        for (int i = 1; i <= 2; ++i) {
            LmDocPage *page = document->page(i);
            // Both pages fail to paint and give empty text and an empty, non-null label, without
            // the document touching a missing plug-in page.
            QVERIFY(!page->paint(&image, 1, 1, 0));
            QVERIFY(page->text().isEmpty());
            QCOMPARE(page->label(), QString(""));
            QVERIFY(!page->label().isNull());
        }
        QJsonObject stats = LmTestDoc::stats(document.data());
        // label is asked no more, paint and text try again each time.
        QCOMPARE(ints(stats.value("loadPageCalls")), (QList<int>{1, 4, 4}));
        // No label call reached the plug-in for any page, the failing ones included.
        QCOMPARE(sum(ints(stats.value("labelCalls"))), 0);

        QCOMPARE(document->sectionCount(), 3);
        QVERIFY(document->section(0)->contentPath() == QLatin1String("/text/chapter1.html"));
        // A section the plug-in could not give reports a null path and a null media type.
        QVERIFY(document->section(1)->contentPath().isNull());
        QVERIFY(document->section(1)->mediaType().isNull());
        // That section's path is not indexed, so looking it up by path finds nothing.
        QVERIFY(!document->section(QStringLiteral("/text/chapter2.html")));
        // Looking up by path returns the same object as looking up by index.
        QCOMPARE(document->section(QStringLiteral("/text/chapter3.html")), document->section(2));
        QCOMPARE(document->section(2)->mediaType(), QStringLiteral("application/xhtml+xml"));
    }

    void sectionsAndContent()
    {
        LmTestDoc doc = LmTestDoc::fluidSample();
        // Adds a fourth section that reuses chapter1's path with its own media type, and a fifth
        // with an empty path.
        doc.sections.append(LmTestSection{QStringLiteral("/text/chapter1.html"), QStringLiteral("text/html"), false});
        doc.sections.append(LmTestSection{QString(), QStringLiteral("text/plain"), false});
        QScopedPointer<LmDocument> document(loaded(doc, QStringLiteral("lmf")));
        QVERIFY(document->hasFluidLayout());
        QCOMPARE(document->pageCount(), 0);
        QCOMPARE(document->sectionCount(), 5);
        QCOMPARE(document->section(3)->index(), 3);
        QCOMPARE(document->section(3)->document(), document.data());
        // The later of two sections with one path wins the index.
        QCOMPARE(document->section(QStringLiteral("/text/chapter1.html")), document->section(3));
        QCOMPARE(document->section(3)->mediaType(), QStringLiteral("text/html"));
        const QString empty = document->section(4)->contentPath();
        // An empty path stays empty; it is not turned into null.
        QVERIFY(empty.isEmpty() && !empty.isNull());
        QVERIFY(!document->section(QStringLiteral("/nope.html")));

        // loadContent returns the fluid sample's named content: a stylesheet, a chapter that links
        // to it, and an image that decodes.
        const QByteArray css = document->loadContent(QStringLiteral("/styles/book.css"));
        QVERIFY(css.startsWith("body {"));
        QVERIFY(document->loadContent(QStringLiteral("/text/chapter2.html")).contains("href=\"/styles/book.css\""));
        QVERIFY(!QImage::fromData(document->loadContent(QStringLiteral("/images/figure.png"))).isNull());
    }

    void mixedLayoutBuildsBoth()
    {
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.pages = {LmTestPage(10, 10), LmTestPage(10, 10)};
        // The lmb extension gives both layouts, so pages and the sample's three sections coexist.
        QScopedPointer<LmDocument> document(loaded(doc, QStringLiteral("lmb")));
        QVERIFY(document->hasPagedLayout() && document->hasFluidLayout());
        QCOMPARE(document->pageCount(), 2);
        QCOMPARE(document->sectionCount(), 3);
    }

    void pageObjectCacheOfSixteen()
    {
        QScopedPointer<LmDocument> document(loaded(LmTestDoc::paged(20)));
        QImage image(10, 15, QImage::Format_ARGB32);
        // Painting 16 pages fills the cache of live plug-in pages, and each page counts 0 or 1
        // live.
        for (int i = 0; i < 16; ++i)
            QVERIFY(document->page(i)->paint(&image, 0.1, 0.1, 0));
        QJsonObject stats = LmTestDoc::stats(document.data());
        QCOMPARE(sum(ints(stats.value("livePages"))), 16);
        QCOMPARE(ints(stats.value("livePages")).at(0), 1);

        // The seventeenth evicts the oldest: page 0, though it was used last but one.
        QVERIFY(document->page(0)->paint(&image, 0.1, 0.1, 0));
        QVERIFY(document->page(16)->paint(&image, 0.1, 0.1, 0));
        stats = LmTestDoc::stats(document.data());
        QCOMPARE(sum(ints(stats.value("livePages"))), 16);
        QCOMPARE(ints(stats.value("livePages")).at(0), 0);
        QCOMPARE(ints(stats.value("loadPageCalls")).at(0), 2); // measuring, then first paint

        // Page 0 needs a third load, and page 1, now the oldest entry, is the one evicted.
        QVERIFY(document->page(0)->paint(&image, 0.1, 0.1, 0));
        stats = LmTestDoc::stats(document.data());
        QCOMPARE(ints(stats.value("loadPageCalls")).at(0), 3);
        QCOMPARE(ints(stats.value("livePages")).at(1), 0); // page 1 went for it
        QCOMPARE(sum(ints(stats.value("livePages"))), 16);
    }

    void sectionObjectCacheOfSixteen()
    {
        LmTestDoc doc;
        for (int i = 0; i < 18; ++i)
            doc.sections.append(LmTestSection{QStringLiteral("/s%1.html").arg(i), QString(), false});
        QScopedPointer<LmDocument> document(loaded(doc, QStringLiteral("lmf")));
        // Reading 17 of the 18 sections' media types evicts section 0, the first one loaded.
        for (int i = 0; i < 17; ++i)
            QCOMPARE(document->section(i)->mediaType(), QStringLiteral("application/xhtml+xml"));
        QJsonObject stats = LmTestDoc::stats(document.data());
        QCOMPARE(sum(ints(stats.value("liveSections"))), 16);
        QCOMPARE(ints(stats.value("liveSections")).at(0), 0);
        // Cached values need no plug-in section.
        QCOMPARE(document->section(0)->mediaType(), QStringLiteral("application/xhtml+xml"));
        // Repeating the media type leaves section 0's call count at 2.
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("loadSectionCalls")).at(0), 2);
        QCOMPARE(document->section(0)->contentPath(), QStringLiteral("/s0.html"));
        // contentPath, unlike mediaType, goes to the plug-in section, so it loads section 0 again.
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("loadSectionCalls")).at(0), 3);
    }

    void textCacheOfSixteen()
    {
        LmTestDoc doc = LmTestDoc::paged(20);
        // Only page 19 has no text.
        for (int i = 0; i < 19; ++i)
            doc.pages[i].text = {{QStringLiteral("page %1").arg(i)}};
        QScopedPointer<LmDocument> document(loaded(doc));

        QCOMPARE(document->page(0)->text().textRange(0, 6), QStringLiteral("page 0"));
        document->page(0)->text();
        // The second read of page 0 came from the cache.
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("textCalls")).at(0), 1);

        for (int i = 1; i <= 16; ++i) {
            const LmPageText text = document->page(i)->text();
            QCOMPARE(text.textRange(0, text.length()), QStringLiteral("page %1").arg(i));
        }
        document->page(0)->text(); // evicted by the seventeenth
        QList<int> calls = ints(LmTestDoc::stats(document.data()).value("textCalls"));
        QCOMPARE(calls.at(0), 2);
        // Refetching page 0 evicted page 1, the oldest entry, so page 2 was not fetched again.
        document->page(2)->text(); // still cached
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("textCalls")).at(2), 1);

        // An empty text is never cached.
        document->page(19)->text();
        document->page(19)->text();
        QCOMPARE(ints(LmTestDoc::stats(document.data()).value("textCalls")).at(19), 2);
    }

    void pageTextFromPlugin()
    {
        QScopedPointer<LmDocument> document(loaded(LmTestDoc::pagedSample()));
        const LmPageText text = document->page(0)->text();
        // The lines and blocks join with newlines into one range.
        QCOMPARE(text.textRange(0, text.length()), QStringLiteral("Hello world\nsecond line\nnew block"));
        // Each character sits in a 10 x 20 cell, so character 5 lies at x = 10 + 5 × 10 = 60.
        QCOMPARE(text.rectAt(0), QRectF(10, 10, 10, 20));
        QCOMPARE(text.rectAt(5), QRectF(60, 10, 10, 20)); // the space fills its cell
        const LmPageText accents = document->page(1)->text();
        QCOMPARE(accents.charAt(3), QChar(0xe9));
        // The emoji takes two UTF-16 units, and the range of 3 starting at 11 takes only its first
        // unit. Positions therefore count code units.
        QCOMPARE(accents.textRange(11, 3), QStringLiteral("x") + QStringLiteral("\U0001F600").at(0) + "y");
    }

    void paintHonoursScaleAndRotation_data()
    {
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QPoint>("markPixel");  // inside the page's top-left quarter
        QTest::addColumn<QPoint>("plainPixel"); // outside it

        // Page 40 x 20 at scale 2: 80 x 40, or 40 x 80 on a quarter turn.
        QTest::newRow("0") << 0 << QPoint(5, 5) << QPoint(75, 35);
        // A quarter turn carries the page's top-left corner to the image's top-right, so the red
        // mark lands at (35, 5).
        QTest::newRow("90") << 90 << QPoint(35, 5) << QPoint(5, 75);
        QTest::newRow("180") << 180 << QPoint(75, 35) << QPoint(5, 5);
        QTest::newRow("270") << 270 << QPoint(5, 75) << QPoint(35, 5);
        // -90 behaves like 270.
        QTest::newRow("-90") << -90 << QPoint(5, 75) << QPoint(35, 5);
    }

    void paintHonoursScaleAndRotation()
    {
        QFETCH(int, rotation);
        QFETCH(QPoint, markPixel);
        QFETCH(QPoint, plainPixel);
        LmTestDoc doc;
        doc.pages = {LmTestPage(40, 20)};
        doc.pages[0].color = Qt::yellow;
        QScopedPointer<LmDocument> document(loaded(doc));
        LmDocPage *page = document->page(0);
        // The image takes its size from page->size, so it matches the rotated dimensions.
        QImage image(page->size(2.0, rotation), QImage::Format_ARGB32);
        image.fill(Qt::black);
        QVERIFY(page->paint(&image, 2.0, 2.0, rotation));
        // The plug-in paints a red mark in the page's top-left quarter over the page colour.
        QCOMPARE(image.pixelColor(markPixel), QColor(Qt::red));
        QCOMPARE(image.pixelColor(plainPixel), QColor(Qt::yellow));
    }

    void pagedCover()
    {
        LmTestDoc doc = LmTestDoc::pagedSample();
        doc.pages[0].color = Qt::green;
        QScopedPointer<LmDocument> document(loaded(doc));

        QImage cover;
        QVERIFY(document->paintCover(&cover));
        // With no target size, the cover takes page 0's own 200 x 300 at scale 1.
        QCOMPARE(cover.size(), QSize(200, 300));
        QCOMPARE(cover.format(), QImage::Format_ARGB32);
        QCOMPARE(cover.pixelColor(10, 10), QColor(Qt::red));
        QCOMPARE(cover.pixelColor(150, 250), QColor(Qt::green));

        QImage thumb(50, 50, QImage::Format_ARGB32);
        thumb.fill(Qt::black);
        // A sized image keeps its 50 x 50, and the page is scaled to fill it.
        QVERIFY(document->paintCover(&thumb));
        QCOMPARE(thumb.pixelColor(10, 10), QColor(Qt::red));  // x by 0.25, y by 1/6
        QCOMPARE(thumb.pixelColor(40, 40), QColor(Qt::green));
        // The paged cover comes from painting page 0, never from the plug-in's own cover.
        QCOMPARE(LmTestDoc::stats(document.data()).value("loadCoverCalls").toInt(), 0);

        LmTestDoc failing = LmTestDoc::paged(2);
        failing.pages[0].paintFails = true;
        QScopedPointer<LmDocument> broken(loaded(failing));
        QImage none;
        // If page 0 cannot paint there is no cover and the null image stays null; a null target
        // fails too.
        QVERIFY(!broken->paintCover(&none));
        QVERIFY(none.isNull());
        QVERIFY(!broken->paintCover(nullptr));
    }

    // The plug-in's page size may be absurd: the cover stays within a sane
    // pixel count and keeps the page's shape where it can.
    void hugePagedCoverIsBounded_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<double>("ratio"); // width / height of the cover, 0: not checked, -1: no cover
        // The two wide rows must keep the page's ratio while landing between 4000² and 4096²
        // pixels.
        QTest::newRow("wide") << 200000.0 << 100000.0 << 2.0;
        QTest::newRow("odd") << 123457.0 << 98765.4 << 1.25;
        // For slivers only the pixel bound is checked, since their ratio cannot be kept.
        QTest::newRow("sliver") << 1e9 << 3.0 << 0.0;
        QTest::newRow("tall sliver") << 2.0 << 1e10 << 0.0;
        // A width of 0.4 rounds to less than one pixel, so no cover is made.
        QTest::newRow("below half a pixel") << 0.4 << 1000.0 << -1.0;
    }

    void hugePagedCoverIsBounded()
    {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(double, ratio);
        LmTestDoc doc;
        doc.pages = {LmTestPage(width, height)};
        QScopedPointer<LmDocument> document(loaded(doc));
        QImage cover;
        if (ratio < 0) {
            QVERIFY(!document->paintCover(&cover));
            return;
        }
        QVERIFY(document->paintCover(&cover));
        QVERIFY(!cover.isNull());
        QVERIFY(qint64(cover.width()) * cover.height() <= 4096 * 4096);
        if (ratio > 0) {
            QVERIFY(qint64(cover.width()) * cover.height() > 4000 * 4000);
            QVERIFY(qAbs(double(cover.width()) / cover.height() - ratio) < 0.01);
            QCOMPARE(cover.pixelColor(10, 10), QColor(Qt::red));
            // The far corner shows the page colour, white where none is set.
            QCOMPARE(cover.pixelColor(cover.width() - 2, cover.height() - 2), QColor(Qt::white));
        }
    }

    void emptyPagedCover()
    {
        LmTestDoc empty;
        empty.pages = {LmTestPage(0, 0)};
        QScopedPointer<LmDocument> flat(loaded(empty));
        QImage none;
        // A 0 x 0 page gives no cover, whether or not a sized image is passed.
        QVERIFY(!flat->paintCover(&none));
        QImage given(5, 5, QImage::Format_ARGB32);
        QVERIFY(!flat->paintCover(&given));
    }

    void fluidCover_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<bool>("ok");
        QTest::newRow("png") << "/images/cover.png" << QByteArray("PNG") << true;
        QTest::newRow("jpg") << "images/cover.jpg" << QByteArray("JPG") << true;
        // A path with no dot is still decoded from its bytes.
        QTest::newRow("no dot") << "cover" << QByteArray("PNG") << true;
        // The extension hints the format, so PNG bytes under a .jpg name fail to decode.
        QTest::newRow("hint from the path") << "/images/cover.jpg" << QByteArray("PNG") << false;
        QTest::newRow("no cover") << "" << QByteArray("PNG") << false;
        // A cover path with no content behind it gives nothing.
        QTest::newRow("no bytes") << "/images/none.png" << QByteArray() << false;
    }

    void fluidCover()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, format);
        QFETCH(bool, ok);
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.contents.clear();
        doc.cover = path;
        // Content is added only when the row names a format.
        if (!format.isEmpty())
            doc.addContent(path, LmTestDoc::image(QSize(60, 80), QColor(200, 0, 0), format.constData()));
        QScopedPointer<LmDocument> document(create(doc.buffer(), QStringLiteral("lmf")));

        // Before the load the cover is asked of the plug-in too (this one
        // has read nothing yet).
        QImage cover;
        QVERIFY(!document->paintCover(&cover));
        QCOMPARE(LmTestDoc::stats(document.data()).value("loadCoverCalls").toInt(), 1);
        QVERIFY(document->ensureLoaded());
        QImage again;
        // After the load the answer depends on the row's cover.
        QCOMPARE(document->paintCover(&again), ok);
        if (ok) {
            QCOMPARE(again.size(), QSize(60, 80));
            QVERIFY(qAbs(again.pixelColor(30, 40).red() - 200) < 8);
        }
    }

    void lastReleaseOnAnotherThread()
    {
        QObject parent;
        // QPointer turns null once the document is deleted, which is how deletion is detected
        // here.
        QPointer<LmDocument> document(create(LmTestDoc::paged(1).buffer()));
        // The parent checks afterwards that the deleted document has left its children.
        document->setParent(&parent);
        QVERIFY(document->ensureLoaded());
        // Two references, so the first release on a worker leaves one.
        document->ref.ref();
        document->ref.ref();
        QThread *worker = QThread::create([&document] { document->release(); });
        worker->start();
        worker->wait();
        delete worker;
        QVERIFY(document);
        worker = QThread::create([&document] { document->release(); });
        QThread *destroyedOn = nullptr;
        connect(document.data(), &QObject::destroyed, this, [&destroyedOn] { destroyedOn = QThread::currentThread(); },
                Qt::DirectConnection);
        worker->start();
        worker->wait();
        delete worker;
        QVERIFY(document); // not deleted on the worker
        // The last release on a worker only posted a deferred delete to the document's thread;
        // flushing it here runs the deletion on this thread.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!document);
        QCOMPARE(destroyedOn, QThread::currentThread());
        QVERIFY(parent.children().isEmpty());

        // On its own thread the last release deletes at once.
        QPointer<LmDocument> local(create(LmTestDoc::paged(1).buffer()));
        // One reference and one release on the owning thread delete at once, without posted
        // events.
        local->ref.ref();
        local->release();
        QVERIFY(!local);
    }
};

QTEST_MAIN(TestLmDocument)
#include "tst_lmdocument.moc"
