/*
 * Tests LmPageText, which turns blocks of lines, words and character records over UTF-8 content
 * into one flat text, adding a space between words and a line break between lines, and maps each
 * flat index to a character and a rectangle. The helpers in the anonymous namespace build the
 * records by hand. flatten checks the text, rectangles, kept content and a copy, and textRange
 * checks how out-of-range requests are clamped and warned about.
 */
#include <QtTest>
#include <lmcore/lmpagetext.h>

typedef QList<LmPageText::Block> Blocks;
Q_DECLARE_METATYPE(Blocks)

namespace {

// A character record: its rect and the byte range offset to offset + length of the content it
// stands for; the default size is 10 by 10.
LmPageText::Char ch(qreal x, qreal y, int offset, int length, qreal w = 10, qreal h = 10)
{
    LmPageText::Char c;
    c.rect = QRectF(x, y, w, h);
    c.offset = offset;
    c.length = length;
    return c;
}

// With no rect given, a word spans its first and last char rects; a word without chars keeps a
// null rect unless one is passed.
LmPageText::Word word(const QList<LmPageText::Char> &chars, const QRectF &rect = QRectF())
{
    LmPageText::Word w;
    w.chars = chars;
    if (rect.isNull() && !chars.isEmpty())
        w.rect = chars.first().rect.united(chars.last().rect);
    else
        w.rect = rect;
    return w;
}

LmPageText::Line line(const QRectF &rect, const QList<LmPageText::Word> &words)
{
    LmPageText::Line l;
    l.rect = rect;
    l.words = words;
    return l;
}

LmPageText::Block block(const QList<LmPageText::Line> &lines)
{
    LmPageText::Block b;
    b.lines = lines;
    return b;
}

// One line of one-byte characters on a 10-wide grid at row y, one word per
// run of non-space characters; offsets start at firstOffset.
LmPageText::Line gridLine(const QString &text, qreal y, int firstOffset)
{
    QList<LmPageText::Word> words;
    QList<LmPageText::Char> chars;
    // Runs to text.size() inclusive so the last word is closed.
    for (int i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text.at(i) == QLatin1Char(' ')) {
            if (!chars.isEmpty())
                words.append(word(chars));
            chars.clear();
            continue;
        }
        chars.append(ch(i * 10, y, firstOffset + i, 1));
    }
    return line(QRectF(0, y, text.size() * 10, 10), words);
}

} // namespace

class TestLmPageText : public QObject
{
    Q_OBJECT
private slots:
    void flatten_data()
    {
        QTest::addColumn<Blocks>("blocks");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QRectF>>("rects"); // empty: not checked

        // ab c / d: a space between words, one line break between lines.
        const LmPageText::Line l1 = line(QRectF(0, 0, 30, 10),
                                         {word({ch(0, 0, 0, 1), ch(10, 0, 1, 1)}), word({ch(25, 0, 2, 1, 5)})});
        // Content holds no space or break, so LmPageText adds them; the space's rect fills the gap
        // from b's right edge 20 to c's left edge 25, and the break gets a one-unit rect at x 30,
        // the line's right end.
        const LmPageText::Line l2 = line(QRectF(0, 20, 10, 10), {word({ch(0, 20, 3, 1)})});
        QTest::newRow("words and lines")
            << Blocks{block({l1, l2})} << QByteArray("abcd") << QStringLiteral("ab c\nd")
            << QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(10, 0, 10, 10), QRectF(20, 0, 5, 10),
                             QRectF(25, 0, 5, 10), QRectF(30, 0, 1, 10), QRectF(0, 20, 10, 10)};
        // Adjacent blocks are joined by a single line break.
        QTest::newRow("two blocks, one break")
            << Blocks{block({gridLine("x", 0, 0)}), block({gridLine("y", 20, 1)})} << QByteArray("xy")
            << QStringLiteral("x\ny")
            << QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(10, 0, 1, 10), QRectF(0, 20, 10, 10)};
        // A block with no lines still adds a break after the previous line, but never a second
        // break between two lines.
        QTest::newRow("lineless block after a line")
            << Blocks{block({gridLine("a", 0, 0)}), block({})} << QByteArray("a") << QStringLiteral("a\n")
            << QList<QRectF>();
        QTest::newRow("lineless block between lines")
            << Blocks{block({gridLine("a", 0, 0)}), block({}), block({gridLine("b", 20, 1)})} << QByteArray("ab")
            << QStringLiteral("a\nb") << QList<QRectF>();
        // A record with zero length, negative length or an offset past the content yields '?'.
        QTest::newRow("empty record")
            << Blocks{block({line(QRectF(0, 0, 20, 10), {word({ch(0, 0, 0, 1), ch(10, 0, 1, 0)})})})}
            << QByteArray("a") << QStringLiteral("a?") << QList<QRectF>();
        QTest::newRow("negative length record")
            << Blocks{block({line(QRectF(0, 0, 20, 10), {word({ch(0, 0, 0, -1), ch(10, 0, 1, 1)})})})}
            << QByteArray("ab") << QStringLiteral("?b") << QList<QRectF>();
        QTest::newRow("record past the content")
            << Blocks{block({line(QRectF(0, 0, 10, 10), {word({ch(0, 0, 7, 1)})})})} << QByteArray("a")
            << QStringLiteral("?") << QList<QRectF>();
        // Each record gives one character: two bytes decode to é, and the four-byte emoji gives
        // only its first UTF-16 unit.
        QTest::newRow("multibyte and astral")
            << Blocks{block({line(QRectF(0, 0, 20, 10), {word({ch(0, 0, 0, 2), ch(10, 0, 2, 4)})})})}
            << QStringLiteral("\u00e9\U0001F600").toUtf8()
            << QString(QChar(0xe9)) + QStringLiteral("\U0001F600").at(0) << QList<QRectF>();
        // A word without records adds no character; the one space between a and b starts at its
        // right edge 15 and runs to b at 30.
        QTest::newRow("word without records")
            << Blocks{block({line(QRectF(0, 0, 40, 10),
                                  {word({ch(0, 0, 0, 1)}), word({}, QRectF(12, 0, 3, 10)), word({ch(30, 0, 1, 1)})})})}
            << QByteArray("ab") << QStringLiteral("a b")
            << QList<QRectF>{QRectF(0, 0, 10, 10), QRectF(15, 0, 15, 10), QRectF(30, 0, 10, 10)};
        // The content here already holds the space and the break, and no extra space is put at the
        // line end.
        QTest::newRow("no space across lines")
            << Blocks{block({gridLine("ab cd", 0, 0), gridLine("ef", 20, 6)})} << QByteArray("ab cd\nef")
            << QStringLiteral("ab cd\nef") << QList<QRectF>();
        QTest::newRow("empty") << Blocks() << QByteArray() << QString() << QList<QRectF>();
    }

    void flatten()
    {
        QFETCH(Blocks, blocks);
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        QFETCH(QList<QRectF>, rects);

        const LmPageText page(blocks, content);
        QCOMPARE(page.length(), text.size());
        QCOMPARE(page.isEmpty(), text.isEmpty());
        QString flat;
        for (int i = 0; i < page.length(); ++i)
            flat.append(page.charAt(i));
        QCOMPARE(flat, text);
        QCOMPARE(page.textRange(0, page.length()), text);
        for (int i = 0; i < rects.size(); ++i)
            QCOMPARE(page.rectAt(i), rects.at(i));
        QCOMPARE(page.content(), content);
        QCOMPARE(page.blocks().size(), blocks.size());

        // The copy must report the same length and text.
        const LmPageText copy = page;
        QCOMPARE(copy.length(), page.length());
        QCOMPARE(copy.textRange(0, copy.length()), text);
    }

    void defaultIsEmpty()
    {
        const LmPageText page;
        QVERIFY(page.isEmpty());
        QCOMPARE(page.length(), 0);
        QVERIFY(page.content().isEmpty());
        QVERIFY(page.blocks().isEmpty());
    }

    void textRange_data()
    {
        // An index below 0 is raised to 0 with a warning; a length running past the end is cut,
        // and its warning names the index after clamping, so -1 and 10 report 0 10. INT_MAX from
        // index 4 is still cut to 2. An index past the end gives a null string, and zero length
        // gives an empty but not null one.
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isNull");
        QTest::addColumn<QStringList>("warnings");

        QTest::newRow("whole") << 0 << 6 << "abcdef" << false << QStringList();
        QTest::newRow("middle") << 2 << 3 << "cde" << false << QStringList();
        QTest::newRow("zero length") << 3 << 0 << "" << false << QStringList();
        QTest::newRow("negative index") << -2 << 3 << "abc" << false
                                        << QStringList{"invalid text range index: -2"};
        QTest::newRow("too long") << 4 << 10 << "ef" << false << QStringList{"invalid text range length: 4 10"};
        QTest::newRow("largest length") << 4 << INT_MAX << "ef" << false
                                        << QStringList{"invalid text range length: 4 2147483647"};
        QTest::newRow("past the end") << 9 << 1 << "" << true << QStringList{"invalid text range length: 9 1"};
        QTest::newRow("both") << -1 << 10 << "abcdef" << false
                              << QStringList{"invalid text range index: -1", "invalid text range length: 0 10"};
    }

    void textRange()
    {
        QFETCH(int, index);
        QFETCH(int, length);
        QFETCH(QString, expected);
        QFETCH(bool, isNull);
        QFETCH(QStringList, warnings);

        const LmPageText page(Blocks{block({gridLine("abcdef", 0, 0)})}, QByteArray("abcdef"));
        // ignoreMessage hides each expected warning and fails the test if it is not emitted.
        for (const QString &w : warnings)
            QTest::ignoreMessage(QtWarningMsg, qPrintable(w));
        const QString range = page.textRange(index, length);
        QCOMPARE(range, expected);
        QCOMPARE(range.isNull(), isNull);
    }
};

QTEST_GUILESS_MAIN(TestLmPageText)
#include "tst_lmpagetext.moc"
