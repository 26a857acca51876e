// Points, ranges, link destinations and viewports: behaviour on the test
// plug-in's page text grid, message and data-stream round trips.
#include <QtTest>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocrange.h>
#include <lmcore/lmdocument.h>
#include <lmcore/lmdocviewport.h>
#include <lmcore/lmlinkdest.h>
#include <testplugin/lmtestdoc.h>
#include "lmdocmessage.pb.h"

// Declaring the three types as metatypes lets QTest::addColumn and QFETCH carry points, ranges and
// viewports as columns of data-driven rows.
Q_DECLARE_METATYPE(LmDocPoint)
Q_DECLARE_METATYPE(LmDocRange)
Q_DECLARE_METATYPE(LmDocViewport)

namespace {

using P = LmDocPoint;
using R = LmDocRange;

// Writes the value through its QDebug operator into a string; trimmed() drops the trailing space
// QDebug adds after each item, so the tests can compare exact text.
template<typename T>
QString debugText(const T &value)
{
    QString s;
    QDebug(&s) << value;
    return s.trimmed();
}

// Serialises the value with its QDataStream operator into a fresh byte array; readBack below reads
// such an array back.
template<typename T>
QByteArray streamed(const T &value)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out << value;
    return data;
}

// The target comes in by value and already filled, so a caller can pass an object of another kind
// or with other values and see which fields reading overwrites and which it leaves.
template<typename T>
T readBack(const QByteArray &data, T target)
{
    QDataStream in(data);
    in >> target;
    return target;
}

} // namespace

// Every slot reads the one six-page document built in initTestCase; the data-driven slots take
// their rows from the matching _data slot, and cleanupTestCase deletes the document and factory
// after the last slot.
class TestLmDocRange : public QObject
{
    Q_OBJECT

    LmDocFactory *m_factory = nullptr;
    // Created in initTestCase with a plug-in instance from m_factory; deleted before the factory.
    LmDocument *m_doc = nullptr;

private slots:
    // Page 0 holds two blocks on the default grid (cells 10 x 20 from
    // (10, 10), lines 25 apart, a blank line step after each block):
    //   offsets 0-7  "foo, bar"  y 10..30, x 10 + 10 * column
    //   offset  8    '\n'        (90, 10, 1 x 20)
    //   offsets 9-15 "baz qux"   y 35..55
    //   offset  16   '\n'        (80, 35, 1 x 20)
    //   offsets 17-19 "end"      y 85..105
    // Page 1 has no text; pages 2-5 hold texts of 12, 10, 4 and 9 characters.
    void initTestCase()
    {
        // The factory must outlive the document, since the document's plug-in instance comes from
        // it.
        m_factory = new LmDocFactory;
        // At least one format must be registered from the test plug-in directory, or no document
        // can be created for the "lmt" extension below.
        QVERIFY(m_factory->registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)) > 0);
        // Each page's text is a list of blocks, each a list of lines; page 0 gets two blocks, the
        // first with two lines, which gives the grid described above the slots.
        LmTestDoc spec = LmTestDoc::paged(6);
        spec.pages[0].text = {{QStringLiteral("foo, bar"), QStringLiteral("baz qux")}, {QStringLiteral("end")}};
        spec.pages[2].text = {{QStringLiteral("abcdefghijkl")}};
        spec.pages[3].text = {{QStringLiteral("0123456789")}};
        spec.pages[4].text = {{QStringLiteral("four")}};
        spec.pages[5].text = {{QStringLiteral("five five")}};
        LmAbstractDocument *plugin = m_factory->createDocumentByFileExt(QStringLiteral("lmt"));
        QVERIFY(plugin);
        m_doc = new LmDocument(spec.buffer(), QStringLiteral("grid.lmt"), QStringLiteral("lmtest"), plugin);
        QVERIFY(m_doc->ensureLoaded());
        QCOMPARE(m_doc->pageCount(), 6);
        // 20 = 8 + 1 + 7 + 1 + 3: both line breaks count as characters of the page text.
        QCOMPARE(m_doc->page(0)->text().length(), 20);
        QCOMPARE(m_doc->page(0)->text().textRange(0, 20), QStringLiteral("foo, bar\nbaz qux\nend"));
        // The line break follows the eight characters of "foo, bar", so its rect starts at x = 10
        // + 10 * 8 = 90 and is one unit wide.
        QCOMPARE(m_doc->page(0)->text().rectAt(8), QRectF(90, 10, 1, 20));
        QVERIFY(m_doc->page(1)->text().isEmpty());
    }

    void cleanupTestCase()
    {
        // The document goes first because its plug-in instance came from the factory.
        delete m_doc;
        delete m_factory;
    }

    // A null point has page and offset -1 and point (0, 0); a text point keeps point (0, 0) and a
    // geometric point keeps offset -1.
    void pointConstruction()
    {
        const P null;
        QCOMPARE(null.type(), int(P::NullPoint));
        QCOMPARE(null.page(), -1);
        QCOMPARE(null.offset(), -1);
        QCOMPARE(null.point(), QPointF(0, 0));
        QVERIFY(null.isNull());

        const P geom(3, QPointF(1.5, 2.5));
        QCOMPARE(geom.type(), int(P::GeomPoint));
        QCOMPARE(geom.offset(), -1);
        QCOMPARE(geom.point(), QPointF(1.5, 2.5));
        // The three-argument constructor takes x and y separately and builds the same point as the
        // QPointF form.
        QCOMPARE(P(3, 1.5, 2.5), geom);

        const P text(4, 7);
        QCOMPARE(text.type(), int(P::TextPoint));
        QCOMPARE(text.page(), 4);
        QCOMPARE(text.offset(), 7);
        QCOMPARE(text.point(), QPointF(0, 0));
        QVERIFY(!text.isNull());
        // type() returns int, so the enum values are pinned as numbers.
        QCOMPARE(int(P::NullPoint), 0);
        QCOMPARE(int(P::GeomPoint), 1);
        QCOMPARE(int(P::TextPoint), 2);
    }

    void characterClasses()
    {
        // Exactly these six code points count as space: tab, line feed, carriage return, space,
        // no-break space and line separator.
        const QList<ushort> spaces = {0x09, 0x0A, 0x0D, 0x20, 0xA0, 0x2028};
        QList<ushort> separators;
        // Separators are the printable ASCII characters that are neither letter nor digit, less
        // backslash and underscore, which count as word characters: 94 - 62 - 2 = 30.
        for (ushort u = 0x21; u <= 0x7E; ++u) {
            if (!QChar(u).isLetterOrNumber() && u != '\\' && u != '_')
                separators << u;
        }
        QCOMPARE(separators.size(), 30);
        // Every one of the 65536 code units is checked, so no character outside the two lists,
        // such as non-ASCII punctuation, may be a space or a separator.
        for (uint u = 0; u <= 0xFFFF; ++u) {
            const QChar c{ushort(u)};
            QCOMPARE(P::isSpace(c), spaces.contains(ushort(u)));
            QCOMPARE(P::isWordSeparator(c), separators.contains(ushort(u)));
        }
    }

    // Text points compare page and offset exactly; geometric points compare with a tolerance that
    // lies between 1e-13 and 1e-11; points of different kinds are never equal, even at page 0 with
    // all values zero.
    void pointEquality_data()
    {
        QTest::addColumn<P>("a");
        QTest::addColumn<P>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("text same") << P(1, 5) << P(1, 5) << true;
        QTest::newRow("text offset") << P(1, 5) << P(1, 6) << false;
        QTest::newRow("text page") << P(1, 5) << P(2, 5) << false;
        QTest::newRow("geom 1e-13") << P(1, 0.5, 0.5) << P(1, 0.5 + 1e-13, 0.5) << true;
        QTest::newRow("geom 1e-11") << P(1, 0.5, 0.5) << P(1, 0.5 + 1e-11, 0.5) << false;
        QTest::newRow("geom y 1e-11") << P(1, 0.5, 0.5) << P(1, 0.5, 0.5 - 1e-11) << false;
        QTest::newRow("geom page") << P(1, 0.5, 0.5) << P(2, 0.5, 0.5) << false;
        QTest::newRow("types differ") << P(0, 0) << P(0, 0.0, 0.0) << false;
        QTest::newRow("null") << P() << P() << true;
    }

    void pointEquality()
    {
        QFETCH(P, a);
        QFETCH(P, b);
        QFETCH(bool, equal);
        // Both operand orders are checked, so equality must be symmetric, and != must be its
        // negation.
        QCOMPARE(a == b, equal);
        QCOMPARE(b == a, equal);
        QCOMPARE(a != b, !equal);
    }

    // Page decides first; text points then compare offsets, geometric points compare y and then x,
    // so (10, 5) comes before (2, 7) because 5 < 7.
    void pointOrder_data()
    {
        QTest::addColumn<P>("a");
        QTest::addColumn<P>("b");
        QTest::addColumn<int>("order"); // -1 a < b, 0 neither, 1 a > b
        QTest::newRow("page decides") << P(1, 99) << P(2, 0) << -1;
        QTest::newRow("offset") << P(2, 3) << P(2, 4) << -1;
        QTest::newRow("same offset") << P(2, 3) << P(2, 3) << 0;
        QTest::newRow("y before x") << P(1, 10.0, 5.0) << P(1, 2.0, 7.0) << -1;
        QTest::newRow("x on one line") << P(1, 2.0, 5.0) << P(1, 1.0, 5.0) << 1;
        // Exact comparison, unlike equality.
        QTest::newRow("tiny x") << P(1, 0.5, 0.5) << P(1, 0.5 + 1e-13, 0.5) << -1;
        // The left operand's kind decides the comparison.
        QTest::newRow("text left") << P(1, 3) << P(1, 1.0, 1.0) << 1;
        // The left operand is geometric, so y is compared: the text point's point is (0, 0), and y
        // 1 > 0 makes it greater. In the row above, the text point compares offsets, 3 against the
        // geometric point's -1.
        QTest::newRow("geom left") << P(1, 1.0, 1.0) << P(1, 3) << 1;
    }

    void pointOrder()
    {
        QFETCH(P, a);
        QFETCH(P, b);
        QFETCH(int, order);
        // One sign drives all four operators; in the "tiny x" row a < b holds while a == b also
        // holds, because equality allows a tolerance.
        QCOMPARE(a < b, order < 0);
        QCOMPARE(a > b, order > 0);
        QCOMPARE(a <= b, order <= 0);
        QCOMPARE(a >= b, order >= 0);
    }

    // A text point maps to the centre of its character rect. Offset 0 has rect (10, 10, 10 x 20),
    // so its centre is (15, 20); offset 5 starts at x = 60, so its centre is 65; the line break
    // rect (90, 10, 1 x 20) gives 90.5.
    void toGeomPoint_data()
    {
        QTest::addColumn<P>("point");
        QTest::addColumn<P>("expected");
        QTest::newRow("first char centre") << P(0, 0) << P(0, 15.0, 20.0);
        QTest::newRow("after the space") << P(0, 5) << P(0, 65.0, 20.0);
        QTest::newRow("line break") << P(0, 8) << P(0, 90.5, 20.0);
        // At or past the text length, the result is the bottom-right corner of the last character:
        // "end" covers x 10..40 and y 85..105, so (40, 105), also for offset 25.
        QTest::newRow("text length") << P(0, 20) << P(0, 40.0, 105.0);
        QTest::newRow("past the end") << P(0, 25) << P(0, 40.0, 105.0);
        // Empty text gives a geometric point at (0, 0) on the same page, not a null point.
        QTest::newRow("empty text") << P(1, 3) << P(1, 0.0, 0.0);
        QTest::newRow("geometric copy") << P(0, 3.0, 4.0) << P(0, 3.0, 4.0);
        QTest::newRow("null") << P() << P();
        // No character before offset 0 and no page 9: null, nothing read.
        QTest::newRow("offset -1") << P(0, -1) << P();
        QTest::newRow("no such page") << P(9, 0) << P();
        QTest::newRow("negative page") << P(-1, 0) << P();
    }

    void toGeomPoint()
    {
        QFETCH(P, point);
        QFETCH(P, expected);
        // Only rows with a missing page expect the warning; QtTest fails a row whose ignored
        // message never arrives, so the offset -1 row must stay silent.
        if (point.type() == P::TextPoint && (point.page() == 9 || point.page() == -1))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QCOMPARE(point.toGeomPoint(m_doc), expected);
    }

    void toTextPoint_data()
    {
        QTest::addColumn<P>("point");
        QTest::addColumn<int>("exact");
        QTest::addColumn<int>("near");
        QTest::newRow("char centre") << P(0, 15.0, 20.0) << 0 << 0;
        // Character 0 spans x 10..20, so x 17 lies in its right half, and the caret goes after it
        // to offset 1; a centre such as x 15 or 55 counts as the left half.
        QTest::newRow("right half") << P(0, 17.0, 20.0) << 1 << 1;
        QTest::newRow("shared edge") << P(0, 20.0, 20.0) << 1 << 1;
        QTest::newRow("top edge") << P(0, 15.0, 10.0) << 0 << 0;
        QTest::newRow("bottom edge") << P(0, 15.0, 30.0) << -1 << 0;
        QTest::newRow("in the space") << P(0, 55.0, 20.0) << 4 << 4;
        QTest::newRow("gap nearer line 0") << P(0, 17.0, 32.0) << -1 << 1;
        QTest::newRow("gap nearer line 1") << P(0, 15.0, 33.5) << -1 << 9;
        QTest::newRow("left of line 1") << P(0, 2.0, 45.0) << -1 << 9;
        // The caret stays before a line break.
        QTest::newRow("on the line break") << P(0, 90.9, 20.0) << 8 << 8;
        // Right of a line, the caret lands on that line's break, offset 8; after the last line it
        // lands on the text length, 20.
        QTest::newRow("right of line 0") << P(0, 200.0, 20.0) << -1 << 8;
        QTest::newRow("after the last char") << P(0, 45.0, 95.0) << -1 << 20;
        // An empty page yields offset -1 in both modes.
        QTest::newRow("empty text") << P(1, 15.0, 20.0) << -1 << -1;
        QTest::newRow("text copy") << P(0, 7) << 7 << 7;
    }

    void toTextPoint()
    {
        QFETCH(P, point);
        QFETCH(int, exact);
        QFETCH(int, near);
        // The expected point reuses the input's page, so an empty page gives text point (1, -1),
        // not a null point.
        const int page = point.page();
        QCOMPARE(point.toTextPoint(m_doc, true), P(page, exact));
        QCOMPARE(point.toTextPoint(m_doc, false), P(page, near));
    }

    // A null point and a null document give a null point without a warning; page 7 is missing and
    // warns once.
    void toTextPointWithoutPage()
    {
        QCOMPARE(P().toTextPoint(m_doc, true), P());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QCOMPARE(P(7, 15.0, 20.0).toTextPoint(m_doc, false), P());
        QCOMPARE(P(0, 15.0, 20.0).toTextPoint(nullptr, false), P());
    }

    // Words are runs of word characters; a space, separator or line break forms a one-character
    // word of its own, as for the comma at [3, 4). beginOfWord gives the first offset and
    // endOfWord the offset after the last, so offset 7 in "bar" gives [5, 8).
    void wordBoundaries_data()
    {
        QTest::addColumn<P>("point");
        QTest::addColumn<P>("begin");
        QTest::addColumn<P>("end");
        QTest::newRow("word start") << P(0, 0) << P(0, 0) << P(0, 3);
        QTest::newRow("in a word") << P(0, 1) << P(0, 0) << P(0, 3);
        QTest::newRow("comma") << P(0, 3) << P(0, 3) << P(0, 4);
        QTest::newRow("space") << P(0, 4) << P(0, 4) << P(0, 5);
        QTest::newRow("word before break") << P(0, 7) << P(0, 5) << P(0, 8);
        QTest::newRow("line break") << P(0, 8) << P(0, 8) << P(0, 9);
        QTest::newRow("last char") << P(0, 19) << P(0, 17) << P(0, 20);
        // The text length belongs to the last word, so offset 20 gives [17, 20), as offset 19
        // does.
        QTest::newRow("text length") << P(0, 20) << P(0, 17) << P(0, 20);
        QTest::newRow("one long word") << P(2, 2) << P(2, 0) << P(2, 12);
        // Out of the text: a null point, never a read outside it.
        QTest::newRow("past the end") << P(0, 21) << P() << P(0, 21);
        QTest::newRow("offset -1") << P(0, -1) << P() << P();
        // No character to start a run from: beginOfWord has none, endOfWord
        // keeps an offset at or past the end.
        QTest::newRow("empty text") << P(1, 0) << P() << P(1, 0);
        QTest::newRow("empty text, past the end") << P(1, 2) << P() << P(1, 2);
        // Both boundaries need a text point; a geometric point gives null for each.
        QTest::newRow("geometric") << P(0, 15.0, 20.0) << P() << P();
        QTest::newRow("null") << P() << P() << P();
    }

    void wordBoundaries()
    {
        QFETCH(P, point);
        QFETCH(P, begin);
        QFETCH(P, end);
        QCOMPARE(point.beginOfWord(m_doc), begin);
        QCOMPARE(point.endOfWord(m_doc), end);
    }

    // Pages run 0 to 5, so page 6 is missing; each of the two calls warns once, hence two ignored
    // messages. The null document row warns nothing.
    void wordBoundariesWithoutPage()
    {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QCOMPARE(P(6, 0).beginOfWord(m_doc), P());
        QCOMPARE(P(6, 0).endOfWord(m_doc), P());
        QCOMPARE(P(0, 0).beginOfWord(nullptr), P());
    }

    // The range type is stored as an int in serialised messages, so its values are pinned.
    void rangeConstruction()
    {
        QCOMPARE(int(R::NullRange), 0);
        QCOMPARE(int(R::TextRange), 1);
        QCOMPARE(int(R::GeomRange), 2);
        QCOMPARE(int(R::UrlRange), 3);
        const R null;
        QVERIFY(null.isNull());
        QVERIFY(null.begin().isNull() && null.end().isNull());
        QVERIFY(null.url().isNull() && null.begins().isNull() && null.ends().isNull());

        QCOMPARE(R(P(3, 5), P(3, 9)).type(), int(R::TextRange));
        QCOMPARE(R(P(3, 1.0, 2.0), P(3, 4.0, 5.0)).type(), int(R::GeomRange));
        // A null begin makes the whole range null even with a text end.
        QCOMPARE(R(P(), P(3, 9)).type(), int(R::NullRange));
        // The begin point decides; the end is kept as given.
        const R mixed(P(3, 5), P(4, 1.0, 1.0));
        QCOMPARE(mixed.type(), int(R::TextRange));
        QCOMPARE(mixed.end(), P(4, 1.0, 1.0));

        // A url range takes a url and two position strings; its begin and end points stay null.
        const R url("a.html", "/1:0", "/1:5");
        QCOMPARE(url.type(), int(R::UrlRange));
        QVERIFY(url.begin().isNull() && url.end().isNull());

        // setRange keeps the fields of the other kind.
        R r = url;
        r.setRange(P(1, 2), P(1, 3));
        QCOMPARE(r.type(), int(R::TextRange));
        QCOMPARE(r.url(), QString("a.html"));
        r.setRange("b.html", "x", "y");
        QCOMPARE(r.type(), int(R::UrlRange));
        QCOMPARE(r.begin(), P(1, 2));
        // A null begin point makes the range null, while the url and strings set earlier are kept.
        r.setRange(P(), P(1, 3));
        QVERIFY(r.isNull());
        QCOMPARE(r.begins(), QString("x"));
    }

    // Geometric containment follows the reading order of point comparison, not a rectangle: in (1,
    // 1)..(5, 5), x 9 at y 3 is inside, while x 9 at y 5 is after the end. A non-empty text range
    // includes its end point.
    void rangeEmptyAndContains_data()
    {
        QTest::addColumn<R>("range");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<P>("inside");
        QTest::addColumn<P>("outside");
        QTest::newRow("text") << R(P(1, 2), P(2, 3)) << false << P(1, 9) << P(2, 4);
        QTest::newRow("text ends") << R(P(1, 2), P(2, 3)) << false << P(2, 3) << P(1, 1);
        // An empty range contains nothing, not even its own point.
        QTest::newRow("text collapsed") << R(P(1, 2), P(1, 2)) << true << P() << P(1, 2);
        QTest::newRow("geom") << R(P(1, 1.0, 1.0), P(1, 5.0, 5.0)) << false << P(1, 9.0, 3.0)
                              << P(1, 9.0, 5.0);
        QTest::newRow("geom null end") << R(P(1, 1.0, 1.0), P()) << true << P() << P(1, 2.0, 2.0);
        // The end is within the equality tolerance of the begin, so the range counts as collapsed.
        QTest::newRow("geom collapsed") << R(P(1, 1.0, 1.0), P(1, 1.0 + 1e-13, 1.0)) << true << P()
                                        << P(1, 1.0, 1.0);
        QTest::newRow("url") << R("a", "b", "c") << false << P() << P(0, 0);
        // A url range is empty when the url or the begin string is empty, or when both strings
        // match.
        QTest::newRow("url no url") << R("", "b", "c") << true << P() << P(0, 0);
        QTest::newRow("url no begins") << R("a", "", "c") << true << P() << P(0, 0);
        QTest::newRow("url same texts") << R("a", "b", "b") << true << P() << P(0, 0);
        QTest::newRow("null") << R() << true << P() << P(0, 0);
    }

    void rangeEmptyAndContains()
    {
        QFETCH(R, range);
        QFETCH(bool, empty);
        QFETCH(P, inside);
        QFETCH(P, outside);
        QCOMPARE(range.isEmpty(), empty);
        // A null inside marks rows where no point is expected inside.
        if (!inside.isNull())
            QVERIFY(range.contains(inside));
        QVERIFY(!range.contains(outside));
        // No range contains a null point.
        QVERIFY(!range.contains(P()));
    }

    // Ranges compare by type first; geometric ends use the same tolerance as point equality.
    void rangeEquality_data()
    {
        QTest::addColumn<R>("a");
        QTest::addColumn<R>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("text") << R(P(1, 2), P(1, 5)) << R(P(1, 2), P(1, 5)) << true;
        QTest::newRow("text end") << R(P(1, 2), P(1, 5)) << R(P(1, 2), P(1, 6)) << false;
        QTest::newRow("geom tolerance") << R(P(1, 1.0, 2.0), P(1, 3.0, 4.0))
                                        << R(P(1, 1.0 + 1e-13, 2.0), P(1, 3.0, 4.0)) << true;
        QTest::newRow("types") << R(P(1, 2), P(1, 5)) << R(P(1, 2.0, 0.0), P(1, 5.0, 0.0)) << false;
        // Strings do not count for point ranges, points not for url ranges.
        R withStrings("a", "b", "c");
        withStrings.setRange(P(1, 2), P(1, 5));
        QTest::newRow("text ignores strings") << withStrings << R(P(1, 2), P(1, 5)) << true;
        R withPoints(P(7, 7), P(8, 8));
        withPoints.setRange("a", "b", "c");
        QTest::newRow("url ignores points") << withPoints << R("a", "b", "c") << true;
        QTest::newRow("url differ") << R("a", "b", "c") << R("a", "b", "d") << false;
        // Null ranges compare everything.
        R nullWithStrings("a", "b", "c");
        nullWithStrings.setRange(P(), P());
        QTest::newRow("null") << R() << R() << true;
        // A null range compares its strings too, so leftover strings make it unequal to a default
        // one.
        QTest::newRow("null strings") << nullWithStrings << R() << false;
    }

    void rangeEquality()
    {
        QFETCH(R, a);
        QFETCH(R, b);
        QFETCH(bool, equal);
        QCOMPARE(a == b, equal);
        QCOMPARE(a != b, !equal);
    }

    // normalized() swaps begin and end when the end comes first by point order, such as (2, 0)
    // before (1, 5) by page, or y 9 after y 2.
    void normalized_data()
    {
        QTest::addColumn<R>("range");
        QTest::addColumn<R>("expected");
        QTest::newRow("ordered text") << R(P(1, 2), P(1, 5)) << R(P(1, 2), P(1, 5));
        QTest::newRow("reversed text") << R(P(2, 0), P(1, 5)) << R(P(1, 5), P(2, 0));
        QTest::newRow("collapsed") << R(P(1, 5), P(1, 5)) << R(P(1, 5), P(1, 5));
        QTest::newRow("reversed geom") << R(P(1, 1.0, 9.0), P(1, 5.0, 2.0)) << R(P(1, 5.0, 2.0), P(1, 1.0, 9.0));
        // The type follows the old end point.
        QTest::newRow("mixed") << R(P(1, 5), P(0, 1.0, 1.0)) << R(P(0, 1.0, 1.0), P(1, 5));
        // Url ranges are returned unchanged, even though "z" sorts after "b".
        QTest::newRow("url") << R("a", "z", "b") << R("a", "z", "b");
        QTest::newRow("null") << R() << R();
    }

    void normalized()
    {
        QFETCH(R, range);
        QFETCH(R, expected);
        const R n = range.normalized();
        QCOMPARE(n, expected);
        // The type is checked on its own as well, pinning the type switch in the mixed row.
        QCOMPARE(n.type(), expected.type());
    }

    // Each geometric end goes through toTextPoint: (17, 20) gives 1 in both modes, and (45, 95)
    // gives 20 near but -1 exact, and the range stays a text range.
    void toTextRange()
    {
        const R geom(P(0, 17.0, 20.0), P(0, 45.0, 95.0));
        QCOMPARE(geom.toTextRange(m_doc, false), R(P(0, 1), P(0, 20)));
        QCOMPARE(geom.toTextRange(m_doc, true), R(P(0, 1), P(0, -1)));
        QCOMPARE(geom.toTextRange(m_doc, true).type(), int(R::TextRange));
        const R text(P(0, 3), P(0, 1));
        // Text and url ranges are returned as they are; the reversed text range is not normalised.
        QCOMPARE(text.toTextRange(m_doc, true), text);
        const R url("a", "b", "c");
        QCOMPARE(url.toTextRange(m_doc, true), url);
        // A page the document does not have: a null range, nothing read.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("invalid page"));
        QVERIFY(R(P(7, 1.0, 1.0), P(7, 2.0, 2.0)).toTextRange(m_doc, false).isNull());
    }

    // Clips the range to one page. For 2:10 to 5:3, page 2 (12 characters) gives [10, 12], page 4
    // ("four") gives [0, 4], and page 5 gives [0, 3]; a page before the begin gives null.
    void intersected_data()
    {
        QTest::addColumn<R>("range");
        QTest::addColumn<int>("page");
        QTest::addColumn<R>("expected");
        const R text(P(2, 10), P(5, 3));
        QTest::newRow("begin page") << text << 2 << R(P(2, 10), P(2, 12));
        QTest::newRow("between") << text << 4 << R(P(4, 0), P(4, 4));
        // An empty page inside the range gives the collapsed range [0, 0].
        QTest::newRow("empty page between") << R(P(0, 3), P(2, 1)) << 1 << R(P(1, 0), P(1, 0));
        QTest::newRow("end page") << text << 5 << R(P(5, 0), P(5, 3));
        QTest::newRow("before") << text << 1 << R();
        // On a single page the range is normalised, so [9, 4] becomes [4, 9]; reversed pages are
        // not swapped and give null.
        QTest::newRow("one page, reversed") << R(P(3, 9), P(3, 4)) << 3 << R(P(3, 4), P(3, 9));
        // An offset of -1 at an end on the requested page gives null, but pages strictly between
        // keep the whole text: page 3 gives [0, 10].
        QTest::newRow("one page, no begin") << R(P(3, -1), P(3, 4)) << 3 << R();
        QTest::newRow("begin page, no begin") << R(P(2, -1), P(5, 3)) << 2 << R();
        QTest::newRow("end page, no end") << R(P(2, 1), P(5, -1)) << 5 << R();
        QTest::newRow("between, no ends") << R(P(2, -1), P(5, -1)) << 3 << R(P(3, 0), P(3, 10));
        QTest::newRow("reversed pages") << R(P(5, 1), P(2, 1)) << 3 << R();
        const R geom(P(1, 5.0, 6.0), P(3, 7.0, 8.0));
        // Geometric clipping keeps begin x 5 and end x 7 on every page; pages before the end run
        // down to y 150 on these pages, and pages after the begin start at y 0.
        QTest::newRow("geom begin") << geom << 1 << R(P(1, 5.0, 6.0), P(1, 7.0, 150.0));
        QTest::newRow("geom between") << geom << 2 << R(P(2, 5.0, 0.0), P(2, 7.0, 150.0));
        QTest::newRow("geom end") << geom << 3 << R(P(3, 5.0, 0.0), P(3, 7.0, 8.0));
        QTest::newRow("geom one page") << R(P(4, 5.0, 6.0), P(4, 7.0, 8.0)) << 4
                                       << R(P(4, 5.0, 6.0), P(4, 7.0, 8.0));
        QTest::newRow("geom after") << geom << 4 << R();
        QTest::newRow("url") << R("a", "b", "c") << 0 << R();
        QTest::newRow("null") << R() << 0 << R();
    }

    void intersected()
    {
        QFETCH(R, range);
        QFETCH(int, page);
        QFETCH(R, expected);
        // Page pointers come from the document; a null page is covered by intersectedWithoutPage.
        const R result = range.intersected(m_doc->page(page));
        QCOMPARE(result, expected);
        QCOMPARE(result.type(), expected.type());
    }

    void intersectedWithoutPage()
    {
        // A null page gives a null range for both point kinds, with no warning expected.
        QCOMPARE(R(P(0, 1), P(2, 3)).intersected(nullptr), R());
        QCOMPARE(R(P(0, 1.0, 1.0), P(2, 3.0, 3.0)).intersected(nullptr), R());
    }

    void debugOutput()
    {
        // Text points print page and offset, geometric points print page then x,y in QDebug's
        // number form, so 2.0 shows as 2.
        QCOMPARE(debugText(P(3, 5)), QString("LmDocPoint(3 5)"));
        QCOMPARE(debugText(P(3, 1.5, 2.0)), QString("LmDocPoint(3 1.5,2)"));
        QCOMPARE(debugText(P()), QString("LmDocPoint(NullPoint)"));
        QCOMPARE(debugText(R(P(3, 5), P(4, 1))), QString("LmDocRange(LmDocPoint(3 5) LmDocPoint(4 1))"));
        QCOMPARE(debugText(R("a.html", "/1:0", "/1:4")), QString("LmDocRange(a.html /1:0 /1:4)"));
        // A null range prints only its type number, 0.
        QCOMPARE(debugText(R()), QString("LmDocRange(0)"));
    }

    // The geometric values are exactly representable as float, because coordinates are narrowed to
    // float in the message; the url row carries non-ASCII UTF-8 in every string.
    void rangeRoundTrip_data()
    {
        QTest::addColumn<R>("range");
        QTest::newRow("text") << R(P(3, 5), P(4, 9));
        QTest::newRow("text, no character") << R(P(3, -1), P(4, 0));
        QTest::newRow("geom exact in float") << R(P(2, 1.25, 2.5), P(3, 100.75, 0.0));
        QTest::newRow("url utf-8") << R(QString::fromUtf8("text/\xc3\xa4.html"), QStringLiteral("/4/2:0"),
                                        QString::fromUtf8("/4/2:3 \xe4\xb8\xad\xf0\x9f\x93\x96"));
        QTest::newRow("null") << R();
    }

    void rangeRoundTrip()
    {
        QFETCH(R, range);
        LmDocRangeMsg msg;
        range.serialize(msg);
        QVERIFY(msg.has_type());
        // Targets start with other values, so a field left over from before would break the
        // comparison.
        R viaMsg(P(9, 9), P(9, 9));
        QVERIFY(viaMsg.deserialize(msg));
        QCOMPARE(viaMsg, range);
        QCOMPARE(viaMsg.type(), range.type());

        R viaStream(P(8, 8), P(8, 8));
        viaStream = readBack(streamed(range), viaStream);
        QCOMPARE(viaStream, range);
    }

    // The same message is reused, so each serialize must clear the other kind's fields as well as
    // write its own.
    void rangeMessageFields()
    {
        LmDocRangeMsg msg;
        R(P(1, 2), P(3, 4)).serialize(msg);
        QVERIFY(!msg.has_begin_x() && !msg.has_url());
        R(P(1, 2.0, 3.0), P(3, 4.0, 5.0)).serialize(msg);
        QVERIFY(!msg.has_begin_offset() && !msg.has_end_offset() && !msg.has_begins());
        R("u", "b", "e").serialize(msg);
        QVERIFY(!msg.has_begin_page() && !msg.has_end_x());
        R().serialize(msg);
        QVERIFY(msg.has_type());
        // A null range writes only its type, which encodes in two bytes.
        QCOMPARE(msg.ByteSizeLong(), size_t(2));

        // Narrowed to float, widened back: 0.1 does not come back as 0.1.
        R(P(1, 0.1, 0.2), P(1, 0.3, 0.4)).serialize(msg);
        R back;
        QVERIFY(back.deserialize(msg));
        QCOMPARE(back.begin().point(), QPointF(double(0.1f), double(0.2f)));
        QCOMPARE(back.end().point(), QPointF(double(0.3f), double(0.4f)));
        QVERIFY(back != R(P(1, 0.1, 0.2), P(1, 0.3, 0.4)));
        QCOMPARE(back.begin().offset(), -1);
    }

    // Type 7 is no range type: deserialize returns false and nulls the points, but keeps the url
    // and strings and ignores the message's url and page.
    void rangeUnknownType()
    {
        R range("keep.html", "b", "e");
        LmDocRangeMsg msg;
        msg.set_type(7);
        msg.set_begin_page(4);
        msg.set_url("new.html");
        QVERIFY(!range.deserialize(msg));
        QVERIFY(range.isNull());
        QVERIFY(range.begin().isNull() && range.end().isNull());
        QCOMPARE(range.url(), QString("keep.html"));
        QCOMPARE(range.begins(), QString("b"));

        // Through a stream the same happens; the failure is not reported.
        R streamedRange(P(1, 1), P(1, 2));
        QByteArray data;
        QDataStream out(&data, QIODevice::WriteOnly);
        // The stream form of a range is a byte array holding the serialised message, built here by
        // hand with the unknown type.
        out << QByteArray::fromStdString(msg.SerializeAsString());
        QDataStream in(data);
        in >> streamedRange;
        QVERIFY(streamedRange.isNull());
        // The stream status stays Ok, so a reader cannot tell the range was rejected.
        QCOMPARE(in.status(), QDataStream::Ok);

        // Types a message does not cover keep the other kind's fields.
        R text(P(1, 1), P(1, 2));
        LmDocRangeMsg urlMsg;
        R("u", "b", "e").serialize(urlMsg);
        QVERIFY(text.deserialize(urlMsg));
        QCOMPARE(text.begin(), P(1, 1));
        LmDocRangeMsg nullMsg;
        QVERIFY(text.deserialize(nullMsg));
        QVERIFY(text.isNull());
        QCOMPARE(text.url(), QString("u"));
    }

    // A goto destination stores page, point and zoom but no uri; reading it into a uri destination
    // clears the uri.
    void linkDestRoundTrip()
    {
        const LmLinkDest gotoDest(4, QPointF(12.5, 0.25), 1.5);
        LmLinkDestMsg msg;
        gotoDest.serialize(msg);
        QVERIFY(!msg.has_uri());
        LmLinkDest back(QStringLiteral("https://old.example/"));
        QVERIFY(back.deserialize(msg));
        QCOMPARE(back.type(), LmLinkDest::GotoLink);
        QCOMPARE(back.page(), 4);
        QCOMPARE(back.point(), QPointF(12.5, 0.25));
        QCOMPARE(back.zoom(), 1.5);
        QVERIFY(back.uri().isNull());

        const QString uri = QString::fromUtf8("https://example.org/\xc3\xa4?q=\xe4\xb8\xad");
        const LmLinkDest uriDest(uri);
        // readBack starts from a goto destination, so the -1 page, zero point and zero zoom show
        // that reading a uri resets the goto fields.
        LmLinkDest fromStream = readBack(streamed(uriDest), gotoDest);
        QCOMPARE(fromStream.type(), LmLinkDest::UriLink);
        QCOMPARE(fromStream.uri(), uri);
        QCOMPARE(fromStream.page(), -1);
        QCOMPARE(fromStream.point(), QPointF(0, 0));
        QCOMPARE(fromStream.zoom(), 0.0);

        fromStream = readBack(streamed(gotoDest), uriDest);
        QCOMPARE(fromStream.type(), LmLinkDest::GotoLink);
        QCOMPARE(fromStream.point(), QPointF(12.5, 0.25));

        // Zoom and coordinates are narrowed to float.
        LmLinkDest(1, QPointF(0.1, 0.2), 0.3).serialize(msg);
        QVERIFY(back.deserialize(msg));
        QCOMPARE(back.zoom(), double(0.3f));
        QCOMPARE(back.point(), QPointF(double(0.1f), double(0.2f)));
    }

    // Serialising a null destination clears the message, dropping the page set before, down to
    // zero bytes.
    void nullLinkDestDoesNotSurvive()
    {
        LmLinkDestMsg msg;
        msg.set_page(3);
        LmLinkDest().serialize(msg);
        QCOMPARE(msg.ByteSizeLong(), size_t(0));

        const LmLinkDest gotoDest(4, QPointF(1, 2), 3);
        LmLinkDest target = gotoDest;
        // Deserialising that empty message fails and leaves the target alone; the stream does the
        // same without a sign.
        QVERIFY(!target.deserialize(msg));
        target = readBack(streamed(LmLinkDest()), target);
        QCOMPARE(target.type(), LmLinkDest::GotoLink);
        QCOMPARE(target.page(), 4);
        QCOMPARE(target.zoom(), 3.0);

        // Type 5 is no destination type, so reading fails and the page stays 4.
        msg.set_type(5);
        QVERIFY(!target.deserialize(msg));
        QCOMPARE(target.page(), 4);
    }

    // A default viewport has a null range, zero scale and all modes 0. Equality compares every
    // field, with scale exact: 1.5 + 1e-15 already differs.
    void viewportBasics()
    {
        const LmDocViewport v;
        QVERIFY(v.isNull());
        QVERIFY(v.range().isNull());
        QCOMPARE(v.scale(), 0.0);
        QCOMPARE(v.rotation(), 0);
        QVERIFY(!v.continuous());
        QCOMPARE(v.layoutMode(), 0);
        QCOMPARE(v.sizingMode(), 0);
        const R range(P(1, 2), P(1, 3));
        const LmDocViewport a(range, 1.5, 90, true, 1, 2);
        QVERIFY(!a.isNull());
        QVERIFY(a == LmDocViewport(range, 1.5, 90, true, 1, 2));
        QVERIFY(a != LmDocViewport(range, 1.5 + 1e-15, 90, true, 1, 2));
        QVERIFY(a != LmDocViewport(range, 1.5, 180, true, 1, 2));
        QVERIFY(a != LmDocViewport(range, 1.5, 90, false, 1, 2));
        QVERIFY(a != LmDocViewport(range, 1.5, 90, true, 0, 2));
        QVERIFY(a != LmDocViewport(range, 1.5, 90, true, 1, 1));
        QVERIFY(a != LmDocViewport(R(P(1, 2), P(1, 4)), 1.5, 90, true, 1, 2));
        // Only the range decides whether a viewport is null.
        QVERIFY(LmDocViewport(R(), 2.0, 90, true, 1, 1).isNull());
    }

    // A viewport with a null range reads back as the default viewport, its settings dropped; scale
    // 0.1 reads back as double(0.1f).
    void viewportRoundTrip_data()
    {
        QTest::addColumn<LmDocViewport>("viewport");
        QTest::addColumn<LmDocViewport>("expected");
        const R text(P(1, 2), P(3, 4));
        QTest::newRow("text range") << LmDocViewport(text, 1.25, 270, true, 1, 2)
                                    << LmDocViewport(text, 1.25, 270, true, 1, 2);
        QTest::newRow("url range") << LmDocViewport(R("a", "b", "c"), 2.0, 0, false, 0, 1)
                                   << LmDocViewport(R("a", "b", "c"), 2.0, 0, false, 0, 1);
        QTest::newRow("null range") << LmDocViewport(R(), 1.5, 90, true, 1, 1) << LmDocViewport();
        QTest::newRow("scale 0.1") << LmDocViewport(text, 0.1, 0, true, 0, 0)
                                   << LmDocViewport(text, double(0.1f), 0, true, 0, 0);
    }

    void viewportRoundTrip()
    {
        QFETCH(LmDocViewport, viewport);
        QFETCH(LmDocViewport, expected);
        LmDocViewportMsg msg;
        viewport.serialize(msg);
        // The range field is written even when the range is null.
        QVERIFY(msg.has_range());
        // The preset targets differ in every field, so any field not overwritten would show.
        const LmDocViewport old(R(P(9, 9), P(9, 9)), 3.0, 180, true, 2, 2);
        LmDocViewport viaMsg = old;
        QVERIFY(viaMsg.deserialize(msg));
        QCOMPARE(viaMsg, expected);
        const LmDocViewport viaStream = readBack(streamed(viewport), old);
        QCOMPARE(viaStream, expected);
        // Checks that the stream path narrows the scale too.
        if (viewport.scale() == 0.1)
            QVERIFY(viaStream != viewport);
    }

    // A bad range type makes deserialize return false and null the range, keeping its url "a";
    // scale, rotation and modes keep their old values instead of the message's.
    void viewportBadRange()
    {
        LmDocViewportMsg msg;
        msg.mutable_range()->set_type(5);
        msg.set_scale(4.0f);
        msg.set_rotation(180);
        msg.set_layout_mode(2);
        LmDocViewport v(R("a", "b", "c"), 1.5, 90, true, 1, 1);
        QVERIFY(!v.deserialize(msg));
        QVERIFY(v.range().isNull());
        QCOMPARE(v.range().url(), QString("a"));
        QCOMPARE(v.scale(), 1.5);
        QCOMPARE(v.rotation(), 90);
        QVERIFY(v.continuous());
        QCOMPARE(v.layoutMode(), 1);
        QCOMPARE(v.sizingMode(), 1);

        // No range field: a null range, the settings read as given.
        LmDocViewportMsg bare;
        bare.set_scale(2.0f);
        QVERIFY(v.deserialize(bare));
        QVERIFY(v.isNull());
        QCOMPARE(v.scale(), 2.0);
        QCOMPARE(v.rotation(), 0);
        QVERIFY(!v.continuous());
    }
};

// Runs the tests under a QCoreApplication without a GUI; the moc include is needed because the
// Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TestLmDocRange)
#include "tst_lmdocrange.moc"
