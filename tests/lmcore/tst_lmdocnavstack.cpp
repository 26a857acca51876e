/*
 * Unit tests for LmDocNavStack, a navigation history of LmDocNavItem entries, and for its protobuf
 * round trip through LmDocNavItemMsg and LmDocNavStackMsg. The item helper builds entries that
 * differ only by page. Recorder logs navigateTriggered and currentChanged in the order they are
 * emitted, and pages lists each entry's stored page so the contents can be compared in one line.
 * The tests check that appending drops forward history, and that navigateTriggered comes before
 * currentChanged. They also check that a stack limit trims the oldest entries while the current
 * index stays on an entry, and that deserialize either replaces everything or changes nothing.
 */
#include <QtTest>
#include <lmcore/lmdocnavstack.h>
#include "lmdocmessage.pb.h"

namespace {

LmDocNavItem item(int page, const QString &text = QString())
{
    // The range runs from LmDocPoint(page, 0) to LmDocPoint(page, 10), and the page is also stored
    // as the entry's current page.
    return LmDocNavItem(LmDocRange(LmDocPoint(page, 0), LmDocPoint(page, 10)), page, text);
}

// Records the signals of a stack in order, as "nav:<i>" and "cur:<i>"; at
// navigateTriggered it also notes which index was still current.
struct Recorder
{
    explicit Recorder(LmDocNavStack *stack)
    {
        // Captures the current index and the target entry's page during the signal, so tests can
        // see the state before the move.
        QObject::connect(stack, &LmDocNavStack::navigateTriggered, [this, stack](int i) {
            events << QStringLiteral("nav:%1").arg(i);
            currentAtNavigate = stack->current();
            targetPage = stack->itemAt(i)->currentPage();
        });
        QObject::connect(stack, &LmDocNavStack::currentChanged,
                         [this](int i) { events << QStringLiteral("cur:%1").arg(i); });
    }
    QStringList events;
    // -2 means never recorded, which keeps it apart from -1, the index of an empty stack.
    int currentAtNavigate = -2;
    int targetPage = -2;
};

QList<int> pages(const LmDocNavStack &stack)
{
    QList<int> out;
    for (int i = 0; i < stack.count(); ++i)
        out << stack.itemAt(i)->currentPage();
    return out;
}

} // namespace

class TestLmDocNavStack : public QObject
{
    Q_OBJECT
private slots:
    void emptyStack()
    {
        LmDocNavStack stack;
        Recorder rec(&stack);
        QCOMPARE(stack.count(), 0);
        QCOMPARE(stack.current(), -1);
        // A limit of 0 means no limit; setStackLimit's "no limit" row keeps all entries with it.
        QCOMPARE(stack.stackLimit(), 0);
        QVERIFY(!stack.canBack());
        QVERIFY(!stack.canForward());
        QVERIFY(!stack.currentItem());
        // back, forward and navigateTo do nothing on an empty stack, and emit nothing.
        stack.back();
        stack.forward();
        stack.navigateTo(0);
        QVERIFY(rec.events.isEmpty());
    }

    void appendDropsForwardHistory()
    {
        LmDocNavStack stack;
        Recorder rec(&stack);
        stack.append(item(1, "A"));
        stack.append(item(2, "B"));
        stack.append(item(3, "C"));
        QCOMPARE(stack.current(), 2);
        // Each append makes the new entry current and reports its index.
        QCOMPARE(rec.events, QStringList({"cur:0", "cur:1", "cur:2"}));
        QVERIFY(stack.canBack());
        QVERIFY(!stack.canForward());

        rec.events.clear();
        stack.back();
        // navigateTriggered comes first, while the old entry is still current.
        QCOMPARE(rec.events, QStringList({"nav:1", "cur:1"}));
        // Index 2 is still current while navigateTriggered is delivered, and the target entry's
        // page (2) is already readable.
        QCOMPARE(rec.currentAtNavigate, 2);
        QCOMPARE(rec.targetPage, 2);
        QCOMPARE(stack.current(), 1);
        QVERIFY(stack.canForward());

        rec.events.clear();
        // Appending after back drops the forward entry, page 3, so page 4 follows page 2 at the
        // same index 2.
        stack.append(item(4, "D"));
        QCOMPARE(rec.events, QStringList({"cur:2"}));
        QCOMPARE(pages(stack), QList<int>({1, 2, 4}));
        QCOMPARE(stack.current(), 2);
        QCOMPARE(stack.currentItem()->text(), QString("D"));
        QVERIFY(!stack.canForward());

        // Appending at the first entry drops everything after it.
        stack.navigateTo(0);
        stack.append(item(5));
        QCOMPARE(pages(stack), QList<int>({1, 5}));
        QCOMPARE(stack.current(), 1);
    }

    void appendStoresACopy()
    {
        LmDocNavStack stack;
        LmDocNavItem it = item(1, "A");
        stack.append(it);
        // The stack keeps its own copy, so editing the local item leaves the stored text as it
        // was.
        it.setText("changed");
        QCOMPARE(stack.itemAt(0)->text(), QString("A"));
    }

    void navigateTo()
    {
        LmDocNavStack stack;
        for (int p = 0; p < 3; ++p)
            stack.append(item(p));
        Recorder rec(&stack);
        // Index 3 is past the last entry and -1 is before the first, so both are ignored.
        stack.navigateTo(3);
        stack.navigateTo(-1);
        QVERIFY(rec.events.isEmpty());
        // Navigating to the index that is already current still emits both signals.
        stack.navigateTo(stack.current());
        QCOMPARE(rec.events, QStringList({"nav:2", "cur:2"}));
        rec.events.clear();
        stack.navigateTo(0);
        // back at index 0 does nothing, so the log holds only the move to 0.
        stack.back();
        QCOMPARE(rec.events, QStringList({"nav:0", "cur:0"}));
        // From index 0, two forwards reach the last index, 2, and the third does nothing.
        stack.forward();
        stack.forward();
        stack.forward();
        QCOMPARE(stack.current(), 2);
    }

    // A receiver of navigateTriggered that changes the entries leaves the
    // current index on an entry.
    void navigateChangedByReceiver_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QList<int>>("pages");
        QTest::addColumn<int>("current");
        QTest::newRow("cleared") << true << QList<int>() << -1;
        QTest::newRow("appended") << false << QList<int>({0, 9}) << 1;
    }

    void navigateChangedByReceiver()
    {
        QFETCH(bool, clear);
        LmDocNavStack stack;
        for (int p = 0; p < 3; ++p)
            stack.append(item(p));
        stack.navigateTo(0);
        // The receiver changes the entries during navigateTriggered, before the stack moves its
        // index.
        QObject::connect(&stack, &LmDocNavStack::navigateTriggered, [&stack, clear](int) {
            if (clear)
                stack.clear();
            else
                stack.append(item(9));
        });
        // Clearing leaves no entries and an index of -1; appending at index 0 drops pages 1 and 2,
        // which gives {0, 9} with index 1.
        stack.navigateTo(2);
        QTEST(pages(stack), "pages");
        QTEST(stack.current(), "current");
        QVERIFY(!stack.canForward());
    }

    void limitOnAppend()
    {
        LmDocNavStack stack;
        stack.setStackLimit(3);
        Recorder rec(&stack);
        for (int p = 1; p <= 5; ++p)
            stack.append(item(p));
        QCOMPARE(pages(stack), QList<int>({3, 4, 5}));
        QCOMPARE(stack.current(), 2);
        // Once 3 entries are stored, each append drops the oldest, so the index stays at 2 and is
        // still reported each time.
        QCOMPARE(rec.events, QStringList({"cur:0", "cur:1", "cur:2", "cur:2", "cur:2"}));
    }

    void setStackLimit_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QList<int>>("expectedPages");
        QTest::addColumn<int>("expectedCurrent");
        // The limit keeps the newest entries: from pages 0 to 4 with limit 2, only 3 and 4 remain,
        // and current page 4 moves to index 1.
        QTest::newRow("newest current") << 4 << 2 << QList<int>({3, 4}) << 1;
        QTest::newRow("current kept") << 3 << 3 << QList<int>({2, 3, 4}) << 1;
        // The current entry is dropped: the oldest remaining one takes over.
        QTest::newRow("current dropped") << 0 << 2 << QList<int>({3, 4}) << 0;
        QTest::newRow("limit 1 at 1") << 1 << 1 << QList<int>({4}) << 0;
        // Zero, a negative limit, or a limit above the count all keep every entry and the index.
        QTest::newRow("no limit") << 2 << 0 << QList<int>({0, 1, 2, 3, 4}) << 2;
        QTest::newRow("negative limit") << 2 << -3 << QList<int>({0, 1, 2, 3, 4}) << 2;
        QTest::newRow("limit above count") << 2 << 9 << QList<int>({0, 1, 2, 3, 4}) << 2;
    }

    void setStackLimit()
    {
        QFETCH(int, current);
        QFETCH(int, limit);
        QFETCH(QList<int>, expectedPages);
        QFETCH(int, expectedCurrent);
        LmDocNavStack stack;
        for (int p = 0; p < 5; ++p)
            stack.append(item(p));
        stack.navigateTo(current);
        Recorder rec(&stack);
        stack.setStackLimit(limit);
        QCOMPARE(stack.stackLimit(), limit);
        QCOMPARE(pages(stack), expectedPages);
        QCOMPARE(stack.current(), expectedCurrent);
        QVERIFY(stack.currentItem());
        // Trimming emits no signals, even when the current index changes.
        QVERIFY(rec.events.isEmpty());
    }

    void clear()
    {
        LmDocNavStack stack;
        stack.append(item(1));
        stack.append(item(2));
        Recorder rec(&stack);
        stack.clear();
        QCOMPARE(stack.count(), 0);
        QCOMPARE(stack.current(), -1);
        QVERIFY(!stack.currentItem());
        // clear emits a single currentChanged with -1.
        QCOMPARE(rec.events, QStringList({"cur:-1"}));
    }

    void itemMessageRoundTrip()
    {
        // Uses the string form of LmDocRange, with UTF-8 text in both the range and the item text.
        const LmDocNavItem in(LmDocRange(QStringLiteral("text/ch1.xhtml"), QStringLiteral("/4/2:0"),
                                         QString::fromUtf8("/4/2:5 \xe2\x80\x9c\xc3\xa4\xe2\x80\x9d")),
                              7, QString::fromUtf8("Kapitel \xc3\xa4\xc3\xb6\xc3\xbc \xe4\xb8\xad"));
        LmDocNavItemMsg msg;
        in.serialize(msg);
        QVERIFY(msg.has_range());
        // The text is stored in the message as the same UTF-8 bytes.
        QCOMPARE(QByteArray::fromStdString(msg.text()),
                 QByteArray("Kapitel \xc3\xa4\xc3\xb6\xc3\xbc \xe4\xb8\xad"));
        LmDocNavItem out;
        QVERIFY(out.deserialize(msg));
        QCOMPARE(out.text(), in.text());
        QCOMPARE(out.range(), in.range());
        QCOMPARE(out.currentPage(), 7);

        // A null range is still written as a present range field.
        LmDocNavItem nullItem;
        nullItem.serialize(msg);
        QVERIFY(msg.has_range());
        QVERIFY(msg.range().has_type());
    }

    void itemBadRangeKeepsFields()
    {
        LmDocNavItemMsg msg;
        msg.set_text("new");
        msg.set_current_page(9);
        // Range type 9 is one the item rejects, as the failing deserialize shows.
        msg.mutable_range()->set_type(9);
        LmDocNavItem it = item(3, "old");
        // A failed read keeps the old text and page, but leaves the range null.
        QVERIFY(!it.deserialize(msg));
        QCOMPARE(it.text(), QString("old"));
        QCOMPARE(it.currentPage(), 3);
        QVERIFY(it.range().isNull());

        // An item without a range field reads a null range.
        LmDocNavItemMsg bare;
        bare.set_current_page(4);
        QVERIFY(it.deserialize(bare));
        QVERIFY(it.range().isNull());
        QCOMPARE(it.currentPage(), 4);
        // A message without text reads as an empty string.
        QCOMPARE(it.text(), QString(""));
    }

    void stackMessageRoundTrip()
    {
        LmDocNavStack in;
        in.append(item(1, "one"));
        // A range between two points with fractional coordinates, to check that they survive the
        // byte round trip.
        in.append(LmDocNavItem(LmDocRange(LmDocPoint(2, 1.5, 2.25), LmDocPoint(3, 4.0, 8.5)), 2, "two"));
        in.append(LmDocNavItem(LmDocRange("a.html", "x", "y"), 5, "three"));
        // back makes index 1 current, which is written to the message as current 1.
        in.back();
        LmDocNavStackMsg msg;
        in.serialize(msg);
        QCOMPARE(msg.current(), 1);
        QCOMPARE(msg.items_size(), 3);

        // Through bytes, as the views store it.
        std::string bytes;
        QVERIFY(msg.SerializeToString(&bytes));
        LmDocNavStackMsg parsed;
        QVERIFY(parsed.ParseFromString(bytes));

        LmDocNavStack out;
        // This entry must be replaced, not kept, by deserialize.
        out.append(item(42));
        Recorder rec(&out);
        QVERIFY(out.deserialize(parsed));
        // Loading the whole stack emits one currentChanged, with the stored index.
        QCOMPARE(rec.events, QStringList({"cur:1"}));
        QCOMPARE(out.count(), 3);
        QCOMPARE(out.current(), 1);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(out.itemAt(i)->text(), in.itemAt(i)->text());
            QCOMPARE(out.itemAt(i)->range(), in.itemAt(i)->range());
            QCOMPARE(out.itemAt(i)->currentPage(), in.itemAt(i)->currentPage());
        }
    }

    void deserializeCurrent_data()
    {
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("items");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("expectedCount");
        QTest::addColumn<int>("expectedCurrent");
        QTest::newRow("in range") << 1 << 3 << 0 << 3 << 1;
        // A stored index above the range, or a negative one, moves to the last entry, 2.
        QTest::newRow("above") << 9 << 3 << 0 << 3 << 2;
        QTest::newRow("negative") << -1 << 3 << 0 << 3 << 2;
        // No items gives an empty stack with index -1.
        QTest::newRow("no items") << 0 << 0 << 0 << 0 << -1;
        // With limit 2, only the newest two of 5 items remain, and stored index 4 maps to 1.
        QTest::newRow("limit keeps newest") << 4 << 5 << 2 << 2 << 1;
        // The limit drops the stored current entry; the index stays on an entry.
        QTest::newRow("limit drops current") << 0 << 5 << 2 << 2 << 0;
    }

    void deserializeCurrent()
    {
        QFETCH(int, current);
        QFETCH(int, items);
        QFETCH(int, limit);
        QFETCH(int, expectedCount);
        QFETCH(int, expectedCurrent);
        LmDocNavStackMsg msg;
        msg.set_current(current);
        for (int i = 0; i < items; ++i) {
            LmDocNavItemMsg *m = msg.add_items();
            m->set_current_page(i);
        }
        LmDocNavStack stack;
        stack.setStackLimit(limit);
        stack.append(item(42));
        Recorder rec(&stack);
        QVERIFY(stack.deserialize(msg));
        QCOMPARE(stack.count(), expectedCount);
        QCOMPARE(stack.current(), expectedCurrent);
        // Exactly one currentChanged is emitted, carrying the final index.
        QCOMPARE(rec.events, QStringList({QStringLiteral("cur:%1").arg(expectedCurrent)}));
        if (expectedCount)
            QCOMPARE(stack.itemAt(expectedCount - 1)->currentPage(), items - 1);
    }

    void deserializeIsAllOrNothing()
    {
        LmDocNavStackMsg msg;
        msg.set_current(0);
        msg.add_items()->mutable_range()->set_type(1);
        // The middle item has range type 9, which makes the whole read fail.
        msg.add_items()->mutable_range()->set_type(9);
        msg.add_items()->mutable_range()->set_type(2);

        LmDocNavStack stack;
        stack.append(item(1, "A"));
        stack.append(item(2, "B"));
        Recorder rec(&stack);
        // The failure leaves the stack's entries and index as they were, and emits nothing.
        QVERIFY(!stack.deserialize(msg));
        QVERIFY(rec.events.isEmpty());
        QCOMPARE(pages(stack), QList<int>({1, 2}));
        QCOMPARE(stack.current(), 1);
    }
};

// QTEST_GUILESS_MAIN creates a QCoreApplication, which is enough for these signal tests.
QTEST_GUILESS_MAIN(TestLmDocNavStack)
#include "tst_lmdocnavstack.moc"
