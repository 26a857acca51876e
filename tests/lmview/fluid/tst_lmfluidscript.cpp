/*
 * Tests LmFluidScript against a real QWebPage. Each test gets a fresh page loaded with the fixed
 * kPage document, and the page script is injected after every load. JavaScript is then evaluated
 * through the main frame, and results are compared either as QVariants or as JSON text. The C++
 * helpers (the call builders, stringLiteral, viewRect/viewRects, pageRect and splitRange) are
 * checked both against exact strings and by running their output in the engine. initTestCase
 * expects pageScript and styleSheetUrl to be empty until loadResources runs, so the resources must
 * be loaded before the first page.
 */
#include <QtTest>
#include <QtCore/QResource>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>
#include <lmview/fluid/lmfluidscript.h>

#include <climits>
#include <cmath>
#include <limits>

namespace {

// No blanks between the tags, so the child indices are fixed: body.0 is the
// div, whose third child (body.0.2) is a text node; body.1.0 and body.2.0
// are the texts of the two paragraphs.
const char kPage[] =
    "<!DOCTYPE html><html><head><style>"
    "body { margin: 8px; font: 16px/20px 'DejaVu Sans'; } p { margin: 0 0 20px 0; }"
    "</style></head><body><div id=\"d\"><b>bold</b><i>it</i>The third child text</div>"
    "<p id=\"p1\">Paragraph one with enough words.</p><p id=\"p2\">Second paragraph.</p></body></html>";

// CRLF line ends make this exactly 59 bytes: 23 for the selector line, 29 for the declaration, 1
// for the brace, plus three CRLF pairs. resources() compares the resource against it byte for
// byte.
const char kStyleSheet[] = ".annotation_highlight {\r\n    background-color: yellow;\r\n}\r\n";

// Used by rows that expect a non-finite value to be rejected.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builds a four-element list in the order left, top, width, height. This is the shape of one
// rectangle as the engine hands it back, and the shape viewRect reads.
QVariant rect(double l, double t, double w, double h)
{
    return QVariantList{l, t, w, h};
}

} // namespace

// Test class holding one QWebPage. init() creates the page and cleanup() destroys it, so each slot
// starts with a freshly loaded kPage and an empty annotation store.
class TestLmFluidScript : public QObject
{
    Q_OBJECT

    QWebPage *page = nullptr;

    // The main frame is both where scripts are evaluated and where content is loaded.
    QWebFrame *frame() const { return page->mainFrame(); }
    // Returns the engine's value converted to a QVariant; arrays arrive as QVariantList, which is
    // how tests compare rectangle lists with QCOMPARE.
    QVariant eval(const QString &script) const { return frame()->evaluateJavaScript(script); }
    // The JSON text of a script value, to compare whole structures.
    QString json(const QString &expression) const
    {
        // The argument must be an expression, not a statement. The LmFluidScript call builders end
        // in a semicolon, so callers use chopped(1) before passing their output here.
        return eval(QStringLiteral("JSON.stringify(%1)").arg(expression)).toString();
    }

    void loadPage(const QByteArray &content, const QString &mimeType)
    {
        // The spy is created before setContent because loadFinished can be emitted during
        // setContent itself. The count check covers that case; otherwise the load gets up to five
        // seconds.
        QSignalSpy loaded(frame(), &QWebFrame::loadFinished);
        frame()->setContent(content, mimeType);
        QVERIFY(loaded.count() > 0 || loaded.wait(5000));
        // The first signal argument is the load's success flag.
        QVERIFY(loaded.first().at(0).toBool());
        // setContent replaces the document, so the page script is evaluated again after every
        // load. The typeof check confirms that its functions are defined.
        eval(LmFluidScript::pageScript());
        QCOMPARE(eval("typeof getAnnotationRects").toString(), QStringLiteral("function"));
    }

private slots:
    void initTestCase()
    {
        // Before loadResources both values are empty; this pins down that they are filled only by
        // that call.
        QVERIFY(LmFluidScript::pageScript().isEmpty());
        QVERIFY(LmFluidScript::styleSheetUrl().isEmpty());
        LmFluidScript::loadResources();
        // A second call must leave both values usable; resources() later checks them against the
        // resource files.
        LmFluidScript::loadResources();   // again: no harm
    }

    void init()
    {
        // The fixed 400x300 viewport gives the layout the viewportPlaces rows depend on: y 250
        // lies below the short page and y 900 lies outside the viewport.
        page = new QWebPage(this);
        page->setViewportSize(QSize(400, 300));
        loadPage(kPage, QStringLiteral("text/html"));
    }

    void cleanup()
    {
        // Deleting the page also discards document.annotations, so entries stored by one test
        // never reach the next.
        delete page;
        page = nullptr;
    }

    void resources()
    {
        QFile css(QStringLiteral(":/css/annotation.css"));
        QVERIFY(css.open(QIODevice::ReadOnly));
        const QByteArray bytes = css.readAll();
        // 59 is the byte length worked out at kStyleSheet.
        QCOMPARE(bytes.size(), 59);
        QCOMPARE(bytes, QByteArray(kStyleSheet));
        // The style sheet URL must be exactly this base64 data URL; the exact-text comparison
        // catches any change in how the URL is encoded.
        QCOMPARE(LmFluidScript::styleSheetUrl().toString(QUrl::FullyEncoded),
                 QStringLiteral("data:text/css;charset=utf-8;base64,"
                                "LmFubm90YXRpb25faGlnaGxpZ2h0IHsNCiAgICBiYWNrZ3JvdW5kLWNvbG9yOiB5ZWxsb3c7DQp9DQo="));
        // The style sheet must be stored uncompressed and the script compressed. QFile reads a
        // compressed resource decompressed, so pageScript must equal the UTF-8 text of the script.
        QCOMPARE(QResource(QStringLiteral(":/css/annotation.css")).compressionAlgorithm(),
                 QResource::NoCompression);
        QVERIFY(QResource(QStringLiteral(":/scripts/annotation.js")).compressionAlgorithm()
                != QResource::NoCompression);
        QFile js(QStringLiteral(":/scripts/annotation.js"));
        QVERIFY(js.open(QIODevice::ReadOnly));
        QCOMPARE(LmFluidScript::pageScript(), QString::fromUtf8(js.readAll()));
    }

    // The user style sheet reaches the engine and styles the class.
    void styleSheetApplies()
    {
        // The user style sheet is set before loadPage, so the new load picks it up. The computed
        // background of the classed span must come out yellow, which the engine reports as
        // rgb(255, 255, 0).
        page->settings()->setUserStyleSheetUrl(LmFluidScript::styleSheetUrl());
        loadPage("<html><body><span id=\"s\" class=\"annotation_highlight\">x</span></body></html>",
                 QStringLiteral("text/html"));
        QCOMPARE(eval("getComputedStyle(document.getElementById('s')).backgroundColor").toString(),
                 QStringLiteral("rgb(255, 255, 0)"));
    }

    // Points are written as the topmost tag, then a dot-separated child-index path, then ':'
    // followed by either a text offset or two coordinates.
    void points_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("expected");   // JSON

        // childNodes[2] of the div is its text node, so the path is body.0.2 and the offset 7 is
        // kept as given.
        QTest::newRow("third child text") << "createDocPointOffset('body', document.getElementById('d').childNodes[2], 7)"
                                          << "\"body.0.2:7\"";
        // The div's first child is b, whose first child is its text node, giving body.0.0.0.
        QTest::newRow("deep") << "createDocPointOffset('body', document.getElementById('d').firstChild.firstChild, 2)"
                              << "\"body.0.0.0:2\"";
        // A node that is the topmost element itself gets no index path.
        QTest::newRow("topmost itself") << "createDocPointOffset('body', document.body, 3)" << "\"body:3\"";
        // Coordinates are written with two decimals: 1.234 becomes 1.23 and 5 becomes 5.00. p1 is
        // body's child 1.
        QTest::newRow("coordinates") << "createDocPointCoords('body', document.getElementById('p1'), 1.234, 5)"
                                     << "\"body.1:1.23,5.00\"";
        // Nodes that are not body or inside it, such as the html element or head content, give
        // null.
        QTest::newRow("outside body") << "createDocPointOffset('body', document.documentElement, 0)" << "null";
        QTest::newRow("head") << "createDocPointOffset('body', document.head.firstChild, 0)" << "null";

        // locateDocPoint returns the node and then the offset or coordinates. Nodes cannot be
        // turned into JSON, so the node is compared by identity inside the engine.
        QTest::newRow("locate offset") << "(function(){ var p = locateDocPoint('body.0.2:7');"
                                          " return [p[0] === document.getElementById('d').childNodes[2], p[1]]; })()"
                                       << "[true,7]";
        // Without a ':' suffix the offset defaults to 0.
        QTest::newRow("locate no suffix") << "locateDocPoint('body.1').slice(1)" << "[0]";
        QTest::newRow("locate coords") << "locateDocPoint('body.1:3.50,4.25').slice(1)" << "[3.5,4.25]";
        QTest::newRow("locate topmost") << "locateDocPoint('body:2')[0] === document.body" << "true";
        // Every failure returns a one-element array holding null, not null itself.
        QTest::newRow("empty") << "locateDocPoint('')" << "[null]";
        QTest::newRow("not text") << "locateDocPoint(5)" << "[null]";
        // Body has three children, so index 9 does not exist.
        QTest::newRow("index outside") << "locateDocPoint('body.9:0')" << "[null]";
        // body.0.2 is a text node and has no children.
        QTest::newRow("deep index outside") << "locateDocPoint('body.0.2.0:0')" << "[null]";
        QTest::newRow("no such element") << "locateDocPoint('section.0:0')" << "[null]";
        QTest::newRow("index not a number") << "locateDocPoint('body.x:1')" << "[null]";
        QTest::newRow("negative index") << "locateDocPoint('body.-1:0')" << "[null]";
        // A second ':' makes the suffix unreadable.
        QTest::newRow("bad offset") << "locateDocPoint('body.0:1:2')" << "[null]";
        QTest::newRow("three coordinates") << "locateDocPoint('body.0:1,2,3')" << "[null]";
        // Non-finite coordinates are rejected like malformed ones.
        QTest::newRow("coordinate not finite") << "locateDocPoint('body.0:NaN,2')" << "[null]";
    }

    void points()
    {
        QFETCH(QString, expression);
        QFETCH(QString, expected);
        QCOMPARE(json(expression), expected);
    }

    void ranges_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("text");       // the range's text, or null

        // Offsets 4 to 13 of "Paragraph one with enough words." cover characters 4..12, which read
        // "graph one".
        QTest::newRow("in one text") << "body.1.0:4" << "body.1.0:13" << "\"graph one\"";
        // The range runs from offset 4 of "The third child text" to offset 6 of "Second
        // paragraph."; toString joins the texts with no separator.
        QTest::newRow("across elements") << "body.0.2:4" << "body.2.0:6" << "\"third child textParagraph one with enough words.Second\"";
        // An offset past the end of the text gives no range; it is not clamped.
        QTest::newRow("offset beyond the text") << "body.0.2:4" << "body.0.2:999" << "null";
        QTest::newRow("index outside") << "body.5.0:0" << "body.5.0:1" << "null";
        // A coordinate point cannot bound a range, even when the other end is a valid text point.
        QTest::newRow("coordinate point") << "body.1:1.00,2.00" << "body.1.0:3" << "null";
        QTest::newRow("empty end") << "body.1.0:1" << "" << "null";
    }

    void ranges()
    {
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, text);
        // Both points go through stringLiteral, as the call builders do, and "r && r.toString()"
        // makes a missing range come out as JSON null.
        QCOMPARE(json(QStringLiteral("(function(){ var r = createRangeFromDocPoint(%1, %2); return r && r.toString(); })()")
                          .arg(LmFluidScript::stringLiteral(start), LmFluidScript::stringLiteral(end))),
                 text);
    }

    void annotations()
    {
        // With nothing stored yet, both lookup and removal answer with an empty list.
        QCOMPARE(json("getAnnotationRects(0, 0, 1000, 1000, 2)"), QStringLiteral("[]"));
        QCOMPARE(json("removeAnnotation(1)"), QStringLiteral("[]"));
        // The store on document.annotations does not exist until the first entry is added.
        QCOMPARE(eval("typeof document.annotations").toString(), QStringLiteral("undefined"));
        // A page's own value under the name is no store of ours.
        eval("document.annotations = 'theirs';");
        QCOMPARE(json("getAnnotationRects(0, 0, 1000, 1000, 2)"), QStringLiteral("[]"));
        QCOMPARE(json("removeAnnotation(1)"), QStringLiteral("[]"));

        // addAnnotation returns the new entry's rectangles. Entries 1 and 2 use different types, 2
        // and 3, so the type filter can be checked separately for each.
        const QVariant highlight = eval(LmFluidScript::addAnnotationCall(1, "body.1.0:4", "body.1.0:13", 2));
        const QVariant underline = eval(LmFluidScript::addAnnotationCall(2, "body.2.0:0", "body.2.0:6", 3));
        const QList<QRect> h = LmFluidScript::viewRects(highlight, 1.0);
        const QList<QRect> u = LmFluidScript::viewRects(underline, 1.0);
        QCOMPARE(h.size(), 1);
        QCOMPARE(u.size(), 1);
        QVERIFY(h.first().width() > 20 && h.first().height() > 10);
        // The second entry lies in p2, which is laid out below p1, so its top must be past the
        // first entry's bottom.
        QVERIFY(u.first().top() > h.first().bottom());

        // Each type apart; an area meets a rectangle also at its edges.
        QCOMPARE(eval(LmFluidScript::annotationRectsCall(QRect(0, 0, 1000, 1000), 2)), highlight);
        QCOMPARE(eval(LmFluidScript::annotationRectsCall(QRect(0, 0, 1000, 1000), 3)), underline);
        // These queries probe the closed edges. An area starting exactly at the right edge
        // r[0]+r[2] still hits, while one starting 0.01 further misses. A 5-wide area from r[0]-5
        // touches the left edge and hits, while one from r[0]-5.01 ends short of it and misses.
        QCOMPARE(json("(function(){ var r = getAnnotationRects(0, 0, 1000, 1000, 2)[0];"
                      " return [getAnnotationRects(r[0] + r[2], r[1], 5, 5, 2).length,"
                      " getAnnotationRects(r[0] + r[2] + 0.01, r[1], 5, 5, 2).length,"
                      " getAnnotationRects(r[0] - 5, r[1] + r[3], 5, 5, 2).length,"
                      " getAnnotationRects(r[0] - 5.01, r[1], 5, 5, 2).length]; })()"),
                 QStringLiteral("[1,0,1,0]"));

        // Points the page lacks store nothing and stop no other drawing.
        QCOMPARE(json(LmFluidScript::addAnnotationCall(3, "body.7.0:0", "body.7.0:2", 2).chopped(1)),
                 QStringLiteral("[]"));
        // Offset 400 is past the text's end, so the range cannot be built and nothing is stored.
        QCOMPARE(json(LmFluidScript::addAnnotationCall(4, "body.1.0:4", "body.1.0:400", 2).chopped(1)),
                 QStringLiteral("[]"));
        // The failed adds left the count at two, and the earlier entry still draws.
        QCOMPARE(eval("document.annotations.length").toInt(), 2);
        QCOMPARE(eval(LmFluidScript::annotationRectsCall(QRect(0, 0, 1000, 1000), 2)), highlight);

        // Unknown or differently typed ids change nothing.
        QCOMPARE(json(LmFluidScript::removeAnnotationCall(99).chopped(1)), QStringLiteral("[]"));
        // The id '1' is a string and is not matched against the stored numeric id 1.
        QCOMPARE(json("removeAnnotation('1')"), QStringLiteral("[]"));
        QCOMPARE(eval("document.annotations.length").toInt(), 2);
        // Removing an entry returns the rectangles it drew, the same list addAnnotation returned.
        QCOMPARE(eval(LmFluidScript::removeAnnotationCall(1)), highlight);
        // Only the type-2 entry went; the type-3 entry is still drawn.
        QCOMPARE(json("getAnnotationRects(0, 0, 1000, 1000, 2)"), QStringLiteral("[]"));
        QCOMPARE(eval(LmFluidScript::annotationRectsCall(QRect(0, 0, 1000, 1000), 3)), underline);
    }

    // The page's script empties or rewrites its page: the stored entries,
    // whose nodes went, are drawn and removed from their points again once
    // the page has them; points the new page lacks draw nothing.
    void entriesOfAPageWrittenAgain_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("kept");    // the page has the points again
        // %1 is replaced by a JavaScript expression whose value is written as the whole new
        // document.
        const QString write = QStringLiteral("var h = document.documentElement.outerHTML; document.open();"
                                             " document.write(%1); document.close();");
        // Writing the same markup back replaces every node, but the same points exist again.
        QTest::newRow("written again") << write.arg(QStringLiteral("h")) << true;
        QTest::newRow("root taken out and put back")
            << QStringLiteral("var r = document.documentElement; document.removeChild(r); document.appendChild(r);")
            << true;
        // The new content lacks the stored points, so the entries stay stored but draw nothing.
        QTest::newRow("written with other content") << write.arg(QStringLiteral("'<p>Other.</p>'")) << false;
    }

    void entriesOfAPageWrittenAgain()
    {
        QFETCH(QString, script);
        QFETCH(bool, kept);
        const QVariant highlight = eval(LmFluidScript::addAnnotationCall(1, "body.1.0:4", "body.1.0:13", 2));
        const QVariant underline = eval(LmFluidScript::addAnnotationCall(2, "body.2.0:0", "body.2.0:6", 3));
        // Collapsed from the start: stays so.
        eval(LmFluidScript::addAnnotationCall(3, "body.1.0:4", "body.1.0:4", 2));
        QVERIFY(!LmFluidScript::viewRects(highlight, 1.0).isEmpty());
        eval(script);
        // All three entries are still stored after the script runs, whatever it did to the
        // document.
        QCOMPARE(eval("document.annotations.length").toInt(), 3);
        const QString all = QStringLiteral("getAnnotationRects(0, 0, 1000, 1000, %1)");
        if (kept) {
            QCOMPARE(eval(all.arg(2)), highlight);
            QCOMPARE(eval(all.arg(3)), underline);
            QCOMPARE(eval(LmFluidScript::removeAnnotationCall(1)), highlight);
        } else {
            QCOMPARE(json(all.arg(2)), QStringLiteral("[]"));
            QCOMPARE(json(all.arg(3)), QStringLiteral("[]"));
            // Removal still deletes the entry even though it draws nothing, as the count of two
            // afterwards shows.
            QCOMPARE(json(LmFluidScript::removeAnnotationCall(1).chopped(1)), QStringLiteral("[]"));
        }
        QCOMPARE(eval("document.annotations.length").toInt(), 2);
        // Only the collapsed entry 3 is left of type 2, and it draws nothing.
        QCOMPARE(json(all.arg(2)), QStringLiteral("[]"));
    }

    // The page's script changes the part of the page under a stored entry.
    // While its nodes stay, the entry follows its text wherever that goes;
    // once a node it ends in has gone, it is drawn from its points while
    // they hold the text (or, without text, the content) it was made on,
    // and not at all while they hold anything else.
    void entriesOfAChangedPage_data()
    {
        QTest::addColumn<QString>("before");  // runs before the entry is made
        QTest::addColumn<QString>("script");  // its lines run one after another
        QTest::addColumn<QString>("begin");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("shown");   // the points it shows at afterwards; empty: nothing drawn
        const QString p1 = QStringLiteral("var p = document.getElementById('p1');");
        // With the div removed, p1 becomes body's child 0, so the entry is expected at body.0.0
        // with its original offsets.
        QTest::newRow("element before it taken out")
            << QString() << QStringLiteral("document.body.removeChild(document.getElementById('d'));")
            << "body.1.0:4" << "body.1.0:13" << "body.0.0:4 body.0.0:13";
        // The row expects nothing drawn, even though the paragraph is back in the page.
        QTest::newRow("its paragraph taken out and put back after the next")
            << QString() << p1 + " document.body.removeChild(p); document.body.appendChild(p);" << "body.1.0:4"
            << "body.1.0:13" << QString();
        // The copy holds the same text at the same points, so the entry is drawn from its points.
        QTest::newRow("paragraph of its start replaced by a copy")
            << QString() << p1 + " document.body.replaceChild(p.cloneNode(true), p);" << "body.1.0:4"
            << "body.2.0:6" << "body.1.0:4 body.2.0:6";
        // The text node is replaced, but the new text is identical, so the stored points are used.
        QTest::newRow("its text set again, same words")
            << QString() << p1 + " p.textContent = 'Paragraph one with enough words.';" << "body.1.0:4"
            << "body.1.0:13" << "body.1.0:4 body.1.0:13";
        QTest::newRow("its text set to other words")
            << QString() << p1 + " p.textContent = 'Other words in the first paragraph.';" << "body.1.0:4"
            << "body.1.0:13" << QString();
        const QString rewrite = QStringLiteral(
            "var h = document.documentElement.outerHTML; document.open(); document.write(h); document.close();");
        QTest::newRow("page written anew")
            << QString() << rewrite << "body.1.0:4" << "body.1.0:13" << "body.1.0:4 body.1.0:13";
        // The lines run as separate evaluations: the page is rewritten, the entry is drawn once
        // against the new nodes, and then its text changes, after which nothing is drawn.
        QTest::newRow("page written anew, drawn, then its text set to other words")
            << QString()
            << rewrite + "\ngetAnnotationRects(0, 0, 1000, 1000, 2);"
                         "\ndocument.getElementById('p1').textContent = 'Other words in the first paragraph.';"
            << "body.1.0:4" << "body.1.0:13" << QString();
        // Leaves the div with two images and no text, so the entry's points are element offsets 0
        // and 1 inside the div.
        const QString pictures = QStringLiteral("var d = document.getElementById('d');"
                                                " d.innerHTML = '<img width=\"40\" height=\"30\">'"
                                                " + '<img width=\"20\" height=\"30\">';");
        // Writing identical markup back gives the same content at those offsets, so the entry is
        // drawn.
        QTest::newRow("pictures written again")
            << pictures << QStringLiteral("d.innerHTML = d.innerHTML;") << "body.0:0" << "body.0:1"
            << "body.0:0 body.0:1";
        // A 60-wide image now sits at offset 0 where the 40-wide one was, so the content differs
        // and nothing is drawn.
        QTest::newRow("pictures written again, another first")
            << pictures << QStringLiteral("d.innerHTML = '<img width=\"60\" height=\"30\">' + d.innerHTML;")
            << "body.0:0" << "body.0:1" << QString();
    }

    void entriesOfAChangedPage()
    {
        QFETCH(QString, before);
        QFETCH(QString, script);
        QFETCH(QString, begin);
        QFETCH(QString, end);
        QFETCH(QString, shown);
        // An empty "before" script is evaluated too.
        eval(before);
        // The entry must draw something before the page is changed, so an empty result afterwards
        // means something.
        QVERIFY(!LmFluidScript::viewRects(eval(LmFluidScript::addAnnotationCall(1, begin, end, 2)), 1.0).isEmpty());
        for (const QString &line : script.split(QLatin1Char('\n')))
            eval(line);
        const QStringList at = shown.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // The expected rectangles come from a fresh range over the shown points, so the entry must
        // match exactly what those points draw now.
        const QString expected =
            at.isEmpty() ? QStringLiteral("[]")
                         : json(QStringLiteral("createRangeRects(createRangeFromDocPoint('%1', '%2'))")
                                    .arg(at.value(0), at.value(1)));
        // Rows that name points must also draw something; otherwise the comparison would pass
        // trivially on "[]".
        QVERIFY(at.isEmpty() || expected != QLatin1String("[]"));
        QCOMPARE(json(QStringLiteral("getAnnotationRects(0, 0, 1000, 1000, 2)")), expected);
        // Removal returns the same rectangles as the lookup, whether they were drawn from live
        // nodes or from the stored points.
        QCOMPARE(json(LmFluidScript::removeAnnotationCall(1).chopped(1)), expected);
        QCOMPARE(eval("document.annotations.length").toInt(), 0);
    }

    void boundingRects()
    {
        const QString p1 = QStringLiteral("document.getElementById('p1').getBoundingClientRect()");
        // Coordinate points give the normalised rectangle between them.
        QCOMPARE(eval(LmFluidScript::rangeBoundingRectCall("body.1:30.00,40.00", "body.1:10.00,5.00")),
                 eval(QStringLiteral("(function(r){ return [r.left + 10, r.top + 5, 20, 35]; })(%1)").arg(p1)));
        // Mixing a coordinate point with a text point gives an all-zero rectangle.
        QCOMPARE(json("getRangeBoundingRect('body.1:1.00,1.00', 'body.1.0:3')"), QStringLiteral("[0,0,0,0]"));
        QCOMPARE(eval(LmFluidScript::rangeBoundingRectCall("body.1.0:4", "body.1.0:13")),
                 eval("(function(){ var r = createRangeFromDocPoint('body.1.0:4', 'body.1.0:13')"
                      ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })()"));
        // No rectangle for a range the page lacks: the view does not scroll.
        const QVariant none = eval(LmFluidScript::rangeBoundingRectCall("body.9.0:0", "body.9.0:1"));
        // The warning must be announced before the call that prints it.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        // ok starts as true so the test can see viewRect set it to false.
        bool ok = true;
        QVERIFY(LmFluidScript::viewRect(none, 1.0, &ok).isNull());
        QVERIFY(!ok);
    }

    // The place of the viewport's centre comes back as the same square,
    // also below the end of a short standards-mode or XHTML page, where the
    // element at the point is html, not inside body.
    void viewportPlaces_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("mimeType");
        QTest::addColumn<QPoint>("point");
        QTest::addColumn<QString>("startsWith");

        const QByteArray xhtml = "<?xml version=\"1.0\"?><!DOCTYPE html><html xmlns=\"http://www.w3.org/1999/xhtml\">"
                                 "<head><title>x</title></head><body><p>Short XHTML.</p></body></html>";
        // With the 8px body margin and 20px lines, the div spans y 8 to 28, so (20,10) falls in
        // its text.
        QTest::newRow("text") << QByteArray(kPage) << "text/html" << QPoint(20, 10) << "body.0.";
        // p1 spans y 28 to 48, and a point left of its text still resolves to the paragraph.
        QTest::newRow("paragraph") << QByteArray(kPage) << "text/html" << QPoint(30, 35) << "body.1:";
        QTest::newRow("below a short page") << QByteArray(kPage) << "text/html" << QPoint(100, 250) << "body:";
        // x 2 lies inside the body's 8px margin, so the place falls back to body itself.
        QTest::newRow("left of body") << QByteArray(kPage) << "text/html" << QPoint(2, 10) << "body:";
        QTest::newRow("outside the viewport") << QByteArray(kPage) << "text/html" << QPoint(100, 900) << "body:";
        QTest::newRow("xhtml below") << xhtml << "application/xhtml+xml" << QPoint(100, 200) << "body:";
        QTest::newRow("xhtml text") << xhtml << "application/xhtml+xml" << QPoint(20, 20) << "body.0:";
    }

    void viewportPlaces()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, mimeType);
        QFETCH(QPoint, point);
        QFETCH(QString, startsWith);
        loadPage(content, mimeType);
        QString begin, end;
        // coordsRangeCall asks for the place of a 16x16 square at the point, returned as two
        // blank-separated points.
        const QVariant place = eval(LmFluidScript::coordsRangeCall(point.x(), point.y()));
        QVERIFY2(LmFluidScript::splitRange(place, &begin, &end), qPrintable(place.toString()));
        QVERIFY2(begin.startsWith(startsWith), qPrintable(begin));
        // A comma means the begin point is in coordinate form, not a text offset.
        QVERIFY(begin.contains(QLatin1Char(',')));
        const QRect square = LmFluidScript::viewRect(eval(LmFluidScript::rangeBoundingRectCall(begin, end)), 1.0);
        // Turning the points back into a rectangle must reproduce the square exactly, even at
        // places outside body's content.
        QCOMPARE(square, QRect(point, QSize(16, 16)));
    }

    void selection()
    {
        // With no selection, the call returns an empty string.
        QCOMPARE(eval(LmFluidScript::selectedRangeCall()).toString(), QString());
        QCOMPARE(json("selectedRects()"), QStringLiteral("[]"));
        eval("var r = document.createRange(); r.setStart(document.getElementById('p1').firstChild, 2);"
             "r.setEnd(document.getElementById('p2').firstChild, 4); getSelection().addRange(r);");
        QString begin, end;
        QVERIFY(LmFluidScript::splitRange(eval(LmFluidScript::selectedRangeCall()), &begin, &end));
        QCOMPARE(begin, QStringLiteral("body.1.0:2"));
        QCOMPARE(end, QStringLiteral("body.2.0:4"));
        // From offset 2 of "Paragraph..." to offset 4 of "Second..." reads "ragraph one with
        // enough words. Seco".
        QCOMPARE(page->selectedText().simplified(), QStringLiteral("ragraph one with enough words. Seco"));
        // The selection spans two paragraphs, so at least two rectangles come back.
        QVERIFY(eval("selectedRects()").toList().size() >= 2);

        // A caret is no selection.
        eval("getSelection().collapse(document.getElementById('p1').firstChild, 3)");
        QCOMPARE(eval(LmFluidScript::selectedRangeCall()).toString(), QString());

        // Offsets 4 to 9 of "The third child text" select "third", and select returns true.
        QCOMPARE(eval(LmFluidScript::selectCall("body.0.2:4", "body.0.2:9")).toBool(), true);
        QCOMPARE(page->selectedText(), QStringLiteral("third"));
        QCOMPARE(eval(LmFluidScript::selectedRangeCall()).toString(), QStringLiteral("body.0.2:4 body.0.2:9"));
        // An unreachable end makes select return false and leaves the previous selection in place.
        QCOMPARE(eval(LmFluidScript::selectCall("body.0.2:4", "body.0.2:99")).toBool(), false);
        QCOMPARE(page->selectedText(), QStringLiteral("third"));

        // Select All may end in html: the range is still under body.
        page->triggerAction(QWebPage::SelectAll);
        QVERIFY(LmFluidScript::splitRange(eval(LmFluidScript::selectedRangeCall()), &begin, &end));
        QVERIFY2(begin.startsWith(QLatin1String("body")) && end.startsWith(QLatin1String("body")),
                 qPrintable(begin + QLatin1Char(' ') + end));
        // Both points must rebuild a range whose text is the whole of body's text.
        QCOMPARE(eval(QStringLiteral("createRangeFromDocPoint(%1, %2).toString()")
                          .arg(LmFluidScript::stringLiteral(begin), LmFluidScript::stringLiteral(end)))
                     .toString(),
                 eval("document.body.textContent").toString());

        // After deselecting, the selection reads empty again.
        eval(LmFluidScript::deselectCall());
        QCOMPARE(eval(LmFluidScript::selectedRangeCall()).toString(), QString());
    }

    void stringLiterals_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("literal");

        QTest::newRow("point") << "body.0.2:7" << "\"body.0.2:7\"";
        QTest::newRow("empty") << "" << "\"\"";
        QTest::newRow("quote") << "a\"b" << "\"a\\\"b\"";
        QTest::newRow("backslash") << "a\\b" << "\"a\\\\b\"";
        QTest::newRow("controls") << "\n\r\t\b\f\x01\x7f" << "\"\\n\\r\\t\\b\\f\\u0001\\u007f\"";
        // U+2028 and U+2029 are escaped because older JavaScript engines end a string literal at
        // them.
        QTest::newRow("line separators") << QString::fromUtf16(u"a\u2028b\u2029c") << "\"a\\u2028b\\u2029c\"";
        // A valid surrogate pair passes through unchanged.
        QTest::newRow("non-ASCII kept") << QString::fromUtf16(u"\u00e9\U0001F600") << QString::fromUtf16(u"\"\u00e9\U0001F600\"");
        // Unpaired surrogates are escaped so the literal stays valid UTF-16 text.
        QTest::newRow("lone surrogates") << QString(QChar(0xd800)) + QLatin1Char('x') + QChar(0xdc00)
                                         << "\"\\ud800x\\udc00\"";
        // The literal only has to survive JavaScript parsing, so "</script>" is left as it is.
        QTest::newRow("script end") << "</script>" << "\"</script>\"";
    }

    void stringLiterals()
    {
        QFETCH(QString, text);
        QFETCH(QString, literal);
        QCOMPARE(LmFluidScript::stringLiteral(text), literal);
        // The engine reads back the very text.
        const QVariant back = eval(QStringLiteral("(%1)").arg(literal));
        QVERIFY(back.isValid());
        QCOMPARE(back.toString(), text);
    }

    // Texts from outside (synced annotations) cannot end the literal and
    // run code, nor make the engine refuse the call.
    void callTextsHoldAnyText()
    {
        // This text would close a quoted argument and run an assignment if it were pasted into the
        // call unescaped.
        const QString attack = QStringLiteral("\"); window.hacked = 1; (\"");
        const QString separator = QString::fromUtf16(u"body.1.0:4\u2028");
        // Unreadable points make each function give its failure value: an empty list, null and
        // false.
        QCOMPARE(json(LmFluidScript::addAnnotationCall(7, attack, separator, 2).chopped(1)), QStringLiteral("[]"));
        QCOMPARE(json(LmFluidScript::rangeBoundingRectCall(attack, separator).chopped(1)), QStringLiteral("null"));
        QCOMPARE(json(LmFluidScript::selectCall(attack, separator).chopped(1)), QStringLiteral("false"));
        // window.hacked stays undefined, so the embedded assignment never ran.
        QCOMPARE(eval("typeof window.hacked").toString(), QStringLiteral("undefined"));
        // Ids beyond 32 bits are printed in full. Every call is the function name, arguments
        // separated by ", ", and a closing semicolon.
        QCOMPARE(LmFluidScript::addAnnotationCall(Q_INT64_C(12345678901), "body.1.0:4", "body.1.0:13", 3),
                 QStringLiteral("addAnnotation(12345678901, \"body.1.0:4\", \"body.1.0:13\", 3);"));
        QCOMPARE(LmFluidScript::removeAnnotationCall(12), QStringLiteral("removeAnnotation(12);"));
        QCOMPARE(LmFluidScript::annotationRectsCall(QRect(1, 2, 3, 4), 2),
                 QStringLiteral("getAnnotationRects(1, 2, 3, 4, 2);"));
        // The coordinates are passed through unchanged, with a fixed 16x16 size.
        QCOMPARE(LmFluidScript::coordsRangeCall(-3, 40), QStringLiteral("coordsRangeFromRect(-3, 40, 16, 16);"));
        QCOMPARE(LmFluidScript::rangeBoundingRectCall("body:1", "body:2"),
                 QStringLiteral("getRangeBoundingRect(\"body:1\", \"body:2\");"));
        QCOMPARE(LmFluidScript::deselectCall(), QStringLiteral("window.getSelection().removeAllRanges();"));
    }

    // Texts that hold placeholders of Qt's arg() reach the script as they
    // are, in either place of every call that carries texts.
    void callTextsKeepPercentSigns_data()
    {
        QTest::addColumn<QString>("begin");
        QTest::addColumn<QString>("end");

        const QString point = QStringLiteral("body.1.0:5");
        // QString::arg placeholders and doubled percent signs, which the call builders must carry
        // through unchanged.
        const QStringList texts{"body.1.0:1%1", "%2", "body.%3.0:1", "%4", "%%", "100%% %1%2%3%4%5 %99"};
        for (const QString &text : texts) {
            QTest::addRow("begin %s", qPrintable(text)) << text << point;
            QTest::addRow("end %s", qPrintable(text)) << point << text;
        }
    }

    void callTextsKeepPercentSigns()
    {
        QFETCH(QString, begin);
        QFETCH(QString, end);
        // Each called function hands back the arguments it was given.
        eval("function lmArguments(a) { return JSON.stringify(Array.prototype.slice.call(a)); }"
             "addAnnotation = function() { return lmArguments(arguments); };"
             "getRangeBoundingRect = function() { return lmArguments(arguments); };"
             "select = function() { return lmArguments(arguments); };");
        // Qt's compact JSON form matches JSON.stringify's output for these values.
        auto expected = [](const QJsonArray &a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); };
        QCOMPARE(eval(LmFluidScript::addAnnotationCall(7, begin, end, 2)).toString(), expected({7, begin, end, 2}));
        // 12345678901 is exactly representable as a double, so both sides print the same digits.
        QCOMPARE(eval(LmFluidScript::addAnnotationCall(Q_INT64_C(12345678901), begin, end, 3)).toString(),
                 expected({QJsonValue(Q_INT64_C(12345678901)), begin, end, 3}));
        QCOMPARE(eval(LmFluidScript::rangeBoundingRectCall(begin, end)).toString(), expected({begin, end}));
        QCOMPARE(eval(LmFluidScript::selectCall(begin, end)).toString(), expected({begin, end}));
    }

    void viewRects_data()
    {
        QTest::addColumn<QVariant>("entry");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QRect>("expected");
        QTest::addColumn<bool>("valid");

        // Per the expected values, position rounds down and size rounds up: 10.2 and 20.7 become
        // 10 and 20, and 30.1 becomes 31.
        QTest::newRow("zoom 1") << rect(10.2, 20.7, 30.1, 5) << 1.0 << QRect(10, 20, 31, 5) << true;
        // At zoom 1.5 the values 15.3, 31.05, 45.15 and 7.5 become 15, 31, 46 and 8.
        QTest::newRow("zoom 1.5") << rect(10.2, 20.7, 30.1, 5) << 1.5 << QRect(15, 31, 46, 8) << true;
        // Rounding down goes toward negative infinity: -3.5 becomes -4 and -0.5 becomes -1.
        QTest::newRow("negative position") << rect(-3.5, -0.5, 2, 2) << 1.0 << QRect(-4, -1, 2, 2) << true;
        QTest::newRow("ints") << QVariant(QVariantList{1, 2, 3, 4}) << 2.0 << QRect(2, 4, 6, 8) << true;
        QTest::newRow("zero size") << rect(5, 6, 0, 0) << 1.0 << QRect(5, 6, 0, 0) << true;
        QTest::newRow("three numbers") << QVariant(QVariantList{1.0, 2.0, 3.0}) << 1.0 << QRect() << false;
        QTest::newRow("five numbers") << QVariant(QVariantList{1.0, 2.0, 3.0, 4.0, 5.0}) << 1.0 << QRect() << false;
        QTest::newRow("texts") << QVariant(QVariantList{"1", "2", "3", "4"}) << 1.0 << QRect() << false;
        QTest::newRow("not a list") << QVariant(QStringLiteral("1,2,3,4")) << 1.0 << QRect() << false;
        QTest::newRow("null") << QVariant() << 1.0 << QRect() << false;
        QTest::newRow("NaN") << rect(kNaN, 0, 1, 1) << 1.0 << QRect() << false;
        QTest::newRow("infinite") << rect(0, 0, kInf, 1) << 1.0 << QRect() << false;
        QTest::newRow("beyond int") << rect(0, 3e9, 1, 1) << 1.0 << QRect() << false;
        // 1e9 times zoom 4 is 4e9, beyond int only after scaling.
        QTest::newRow("beyond int after zoom") << rect(0, 0, 1e9, 1) << 4.0 << QRect() << false;
        // Each value fits in an int, but the right edge 2e9 + 2e9 does not.
        QTest::newRow("edge beyond int") << rect(2e9, 0, 2e9, 1) << 1.0 << QRect() << false;
        QTest::newRow("negative width") << rect(0, 0, -5, 1) << 1.0 << QRect() << false;
        // QRect keeps left + width - 1 and top + height - 1: both must fit.
        QTest::newRow("no width at int minimum") << rect(-2147483648.0, 0, 0, 0) << 1.0 << QRect() << false;
        // Height 0 at INT_MIN would make the bottom INT_MIN - 1.
        QTest::newRow("no height at int minimum") << rect(0, -2147483648.0, 5, 0) << 1.0 << QRect() << false;
        QTest::newRow("both at int minimum") << rect(-2147483648.0, -2147483648.0, 0, 0) << 1.0 << QRect() << false;
        // With a size of 1 the far edges equal INT_MIN, which fits.
        QTest::newRow("one pixel at int minimum")
            << rect(-2147483648.0, -2147483648.0, 1, 1) << 1.0 << QRect(INT_MIN, INT_MIN, 1, 1) << true;
        // Here left + width reaches INT_MAX exactly, the largest accepted value.
        QTest::newRow("right edge at int maximum")
            << rect(2147483646.0, 2147483646.0, 1, 1) << 1.0 << QRect(INT_MAX - 1, INT_MAX - 1, 1, 1) << true;
        // Here left + width would be INT_MAX + 1.
        QTest::newRow("past int maximum") << rect(2147483647.0, 0, 1, 1) << 1.0 << QRect() << false;
        QTest::newRow("zoom 0") << rect(1, 1, 1, 1) << 0.0 << QRect() << false;
        QTest::newRow("zoom NaN") << rect(1, 1, 1, 1) << kNaN << QRect() << false;
    }

    void viewRects()
    {
        QFETCH(QVariant, entry);
        QFETCH(double, zoom);
        QFETCH(QRect, expected);
        QFETCH(bool, valid);
        // Every rejected row logs one warning, which must be announced before the call.
        if (!valid)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        // ok starts opposite to the expected value, to prove viewRect writes it.
        bool ok = !valid;
        QCOMPARE(LmFluidScript::viewRect(entry, zoom, &ok), expected);
        QCOMPARE(ok, valid);
    }

    // A page's own script may answer in place of ours: only the sound
    // rectangles of its list are drawn.
    void viewRectsFromTheEngine()
    {
        // Only [1, 2, 3, 4] is sound. The huge width, the text, the infinite left, the three
        // numbers and the zero size at INT_MIN are rejected, giving the five warnings that follow.
        const QVariant list =
            eval("[[0, 0, 1e300, 1], [1, 2, 3, 4], 'x', [Infinity, 1, 1, 1], [1, 2, 3], [-2147483648, -2147483648, 0, 0]]");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^invalid annotation rect:"));
        QCOMPARE(LmFluidScript::viewRects(list, 1.0), QList<QRect>{QRect(1, 2, 3, 4)});
        // A value that is not a list gives an empty result and no warning.
        QCOMPARE(LmFluidScript::viewRects(eval("'not a list'"), 1.0), QList<QRect>());
        // The engine hands over no list at all when it holds a NaN.
        QCOMPARE(LmFluidScript::viewRects(eval("[[NaN, 0, 1, 1], [1, 2, 3, 4]]"), 1.0), QList<QRect>());
    }

    void pageRects_data()
    {
        QTest::addColumn<QRect>("viewRect");
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QRect>("expected");

        // Dividing by 1.5 gives 10, 20.67, 30.67 and 5.33; position rounds down and size rounds
        // up, giving 10, 20, 31 and 6.
        QTest::newRow("zoom 1.5") << QRect(15, 31, 46, 8) << 1.5 << QRect(10, 20, 31, 6);
        QTest::newRow("zoom 1") << QRect(-4, 3, 10, 10) << 1.0 << QRect(-4, 3, 10, 10);
        QTest::newRow("zoom 0") << QRect(1, 1, 1, 1) << 0.0 << QRect();
        QTest::newRow("negative zoom") << QRect(1, 1, 1, 1) << -1.0 << QRect();
        QTest::newRow("infinite zoom") << QRect(1, 1, 1, 1) << kInf << QRect();
        // 1000 divided by 1.39e-16 is about 7e18, far beyond int, so a null rect comes back.
        QTest::newRow("tiny zoom") << QRect(0, 0, 1000, 800) << 1.39e-16 << QRect();
    }

    void pageRects()
    {
        QFETCH(QRect, viewRect);
        QFETCH(double, zoom);
        QFETCH(QRect, expected);
        QCOMPARE(LmFluidScript::pageRect(viewRect, zoom), expected);
    }

    void splitRange_data()
    {
        QTest::addColumn<QVariant>("result");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("begin");
        QTest::addColumn<QString>("end");

        // The result splits at its single blank into begin and end.
        QTest::newRow("two") << QVariant("body.0:1 body.1:2") << true << "body.0:1" << "body.1:2";
        // An empty begin is still accepted when there is exactly one blank.
        QTest::newRow("empty first") << QVariant(" body.1:2") << true << "" << "body.1:2";
        // Two blanks give three parts, so the split fails and both outputs are expected empty.
        QTest::newRow("two blanks") << QVariant("a  b") << false << "" << "";
        QTest::newRow("one") << QVariant("body.0:1") << false << "" << "";
        QTest::newRow("empty") << QVariant("") << false << "" << "";
        // Non-text results fail even though they could be converted to text.
        QTest::newRow("number") << QVariant(5) << false << "" << "";
        QTest::newRow("invalid") << QVariant() << false << "" << "";
    }

    void splitRange()
    {
        QFETCH(QVariant, result);
        QFETCH(bool, ok);
        QFETCH(QString, begin);
        QFETCH(QString, end);
        QString b, e;
        QCOMPARE(LmFluidScript::splitRange(result, &b, &e), ok);
        QCOMPARE(b, begin);
        QCOMPARE(e, end);
    }
};

// QWebPage needs an application object. QTEST_MAIN creates it and runs the private slots in order,
// with init and cleanup around each test.
QTEST_MAIN(TestLmFluidScript)
#include "tst_lmfluidscript.moc"
