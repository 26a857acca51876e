/*
 * Qt Test cases for LmLineEdit, a line edit that holds optional widgets on its prefix and suffix
 * sides. Most cases set side widgets with margins, run the event loop, and then read back
 * textMargins(), the side widgets' geometry or minimumSizeHint(). The edit folds each shown side
 * widget's width and margins into the text margins through one queued update, so values change
 * only after events are processed. Other cases check ownership: replaced or cleared widgets the
 * edit still parents are deleted, while widgets moved away or deleted elsewhere are let go.
 * SideWidget gives fixed size hints so expected numbers can be worked out by hand, and
 * MetaCallCounter counts queued calls.
 */
#include "widgettestutil.h"

#include <lmview/widgets/lmlineedit.h>

#include <QPointer>
#include <QStyle>
#include <QToolButton>
#include <QtTest>

Q_DECLARE_METATYPE(QMargins)

namespace {

// A side widget with a known size hint.
class SideWidget : public QWidget
{
public:
    explicit SideWidget(int width, QWidget* parent = nullptr) : QWidget(parent), hintWidth(width) {}
    QSize sizeHint() const override { return QSize(hintWidth, 10); }
    // Half the hint width, so widths 16 and 20 give minimum widths 8 and 10 in the minimumSizeHint
    // case.
    QSize minimumSizeHint() const override { return QSize(hintWidth / 2, 5); }
    int hintWidth;
};

// Counts the queued calls that reach an object.
class MetaCallCounter : public QObject
{
public:
    // Returns false so every event still reaches the line edit; the filter only counts.
    bool eventFilter(QObject*, QEvent* event) override
    {
        // A queued method invocation arrives as a MetaCall event, so each pending deferred update
        // adds one.
        if (event->type() == QEvent::MetaCall)
            ++count;
        return false;
    }
    int count = 0;
};

const QSize EditSize(200, 30);

// Side widgets count only while visible: lay out on a shown line edit.
void showEdit(LmLineEdit& edit)
{
    edit.resize(EditSize);
    edit.show();
}

} // namespace

class TestLmLineEdit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void layout_data();
    void layout();
    void hiddenSideWidget();
    void oneQueuedUpdate();
    void minimumSizeHint();
    void replaceSideWidget();
    void sideWidgetDeletedElsewhere();
    void sideWidgetOwner_data();
    void sideWidgetOwner();
    void screenshot();
};

void TestLmLineEdit::layout_data()
{
    // A width of 0 sets no widget on that side. Expected rectangles give
    // the suffix's x as "width minus" and heights as "height minus".
    QTest::addColumn<int>("prefixWidth");
    QTest::addColumn<QMargins>("prefixMargins");
    QTest::addColumn<int>("suffixWidth");
    QTest::addColumn<QMargins>("suffixMargins");
    QTest::addColumn<QMargins>("textMargins");
    QTest::addColumn<QMargins>("expectedText");
    QTest::addColumn<QRect>("expectedPrefix");
    QTest::addColumn<QRect>("expectedSuffix");
    // Prefix only: left text margin 4 + 16 + 4 = 24, and the prefix sits at (4, 2) with the edit's
    // height less 2 + 2.
    QTest::newRow("prefix") << 16 << QMargins(4, 2, 4, 2) << 0 << QMargins() << QMargins()
                            << QMargins(24, 0, 0, 0) << QRect(4, 2, 16, 4) << QRect();
    // Suffix only: right text margin 1 + 20 + 5 = 26, and the suffix starts 5 + 20 = 25 pixels
    // left of the edit's right side, with the height less 3 + 3.
    QTest::newRow("suffix") << 0 << QMargins() << 20 << QMargins(1, 3, 5, 3) << QMargins()
                            << QMargins(0, 0, 26, 0) << QRect() << QRect(25, 3, 20, 6);
    // Side space adds to the set text margins: left 24 + 2 = 26, right 26 + 3 = 29, while top and
    // bottom pass through as set.
    QTest::newRow("both, text margins") << 16 << QMargins(4, 2, 4, 2) << 20 << QMargins(1, 3, 5, 3)
                                        << QMargins(2, 1, 3, 1) << QMargins(26, 1, 29, 1)
                                        << QRect(4, 2, 16, 4) << QRect(25, 3, 20, 6);
    // With no side widgets the text margins come back as set.
    QTest::newRow("text margins only") << 0 << QMargins() << 0 << QMargins() << QMargins(2, 1, 3, 1)
                                       << QMargins(2, 1, 3, 1) << QRect() << QRect();
}

void TestLmLineEdit::layout()
{
    QFETCH(int, prefixWidth);
    QFETCH(QMargins, prefixMargins);
    QFETCH(int, suffixWidth);
    QFETCH(QMargins, suffixMargins);
    QFETCH(QMargins, textMargins);
    QFETCH(QMargins, expectedText);
    QFETCH(QRect, expectedPrefix);
    QFETCH(QRect, expectedSuffix);

    LmLineEdit edit(QStringLiteral("text"));
    // The edit is shown before side widgets are added, so they are laid out while it is visible.
    showEdit(edit);
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    auto* prefix = prefixWidth ? new SideWidget(prefixWidth) : nullptr;
    auto* suffix = suffixWidth ? new SideWidget(suffixWidth) : nullptr;
    if (prefix)
        edit.setPrefixWidget(prefix, prefixMargins);
    if (suffix)
        edit.setSuffixWidget(suffix, suffixMargins);
    edit.setTextMargins(textMargins);
    // Layout runs from the event loop, so values are read only after pending events are processed.
    QCoreApplication::processEvents();

    QCOMPARE(edit.textMargins(), expectedText);
    // Expected suffix x and all expected heights are given relative to the edit's size, so they
    // are resolved here from its actual width and height.
    const int x = edit.width();
    const int y = edit.height();
    if (prefix) {
        QCOMPARE(prefix->parentWidget(), &edit);
        QVERIFY(prefix->isVisible());
        QCOMPARE(prefix->geometry(), QRect(expectedPrefix.x(), expectedPrefix.y(), expectedPrefix.width(),
                                           y - expectedPrefix.height()));
    }
    if (suffix) {
        QVERIFY(suffix->isVisible());
        QCOMPARE(suffix->geometry(), QRect(x - expectedSuffix.x(), expectedSuffix.y(), expectedSuffix.width(),
                                           y - expectedSuffix.height()));
    }

    // A resize lays the widgets out again.
    edit.resize(EditSize + QSize(40, 10));
    QCoreApplication::processEvents();
    if (suffix)
        QCOMPARE(suffix->geometry().right(), edit.width() - suffixMargins.right() - 1);
    if (prefix)
        QCOMPARE(prefix->height(), edit.height() - prefixMargins.top() - prefixMargins.bottom());
}

// Hiding a side widget gives its space back at the next update; showing
// it takes it again.
void TestLmLineEdit::hiddenSideWidget()
{
    LmLineEdit edit;
    showEdit(edit);
    auto* suffix = new SideWidget(20);
    edit.setSuffixWidget(suffix, QMargins(1, 3, 5, 3));
    edit.setTextMargins(2, 1, 3, 1);
    QCoreApplication::processEvents();
    // 29 is 1 + 20 + 5 for the suffix plus the text margin of 3.
    QCOMPARE(edit.textMargins().right(), 29);

    suffix->hide();
    // Hiding does not change the margins at once; they wait for the queued update.
    QCOMPARE(edit.textMargins().right(), 29);
    QCoreApplication::processEvents();
    // Only the text margin of 3 is left.
    QCOMPARE(edit.textMargins().right(), 3);

    suffix->show();
    QCoreApplication::processEvents();
    QCOMPARE(edit.textMargins().right(), 29);

    // A widget hidden on purpose stays hidden when set.
    auto* prefix = new SideWidget(16);
    prefix->hide();
    edit.setPrefixWidget(prefix, QMargins(4, 2, 4, 2));
    QCoreApplication::processEvents();
    // Setting a hidden widget does not show it and its space is not counted, so the left margin is
    // just the text margin of 2.
    QVERIFY(prefix->isHidden());
    QCOMPARE(edit.textMargins().left(), 2);
}

// Changes made in one turn of the event loop are laid out by one call.
void TestLmLineEdit::oneQueuedUpdate()
{
    LmLineEdit edit;
    showEdit(edit);
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    // Events from showing are flushed first, so the counter installed next sees only calls queued
    // by the setters below.
    QCoreApplication::processEvents();
    MetaCallCounter counter;
    edit.installEventFilter(&counter);

    edit.setPrefixWidget(new SideWidget(16), QMargins(4, 2, 4, 2));
    edit.setSuffixWidget(new SideWidget(20), QMargins(1, 3, 5, 3));
    edit.setTextMargins(QMargins(2, 1, 3, 1));
    // The setters only schedule the update; nothing is applied yet.
    QCOMPARE(edit.textMargins(), QMargins());
    QCoreApplication::processEvents();
    // A second pass would run any call queued by the first, so a count of 1 means no follow-up
    // update was scheduled.
    QCoreApplication::processEvents();
    QCOMPARE(counter.count, 1);
    // Left 26 = 4 + 16 + 4 + 2 and right 29 = 1 + 20 + 5 + 3.
    QCOMPARE(edit.textMargins(), QMargins(26, 1, 29, 1));
}

void TestLmLineEdit::minimumSizeHint()
{
    LmLineEdit edit;
    // The edit is never shown here, so the side widgets count in the hint without being visible.
    const QSize base = edit.minimumSizeHint();
    auto* prefix = new SideWidget(16);
    edit.setPrefixWidget(prefix, QMargins(4, 2, 4, 2));
    edit.setSuffixWidget(new SideWidget(20), QMargins(1, 3, 5, 3));
    // Minimum widths 8 and 10, plus the margins.
    const QSize expected(base.width() + 16 + 16, base.height());
    QCOMPARE(edit.minimumSizeHint(), expected);
    prefix->hide();
    // Hiding the prefix leaves the hint as it was, unlike the text margins, which drop hidden
    // widgets.
    QCOMPARE(edit.minimumSizeHint(), expected);
}

void TestLmLineEdit::replaceSideWidget()
{
    LmLineEdit edit;
    showEdit(edit);
    QPointer<QWidget> first = new SideWidget(16);
    edit.setPrefixWidget(first, QMargins(4, 2, 4, 2));
    QPointer<QWidget> second = new SideWidget(10);
    edit.setPrefixWidget(second, QMargins(1, 1, 1, 1));
    // The replaced widget, still parented to the edit, is deleted.
    QVERIFY(first.isNull());
    QCOMPARE(edit.prefixWidget(), second.data());

    // The same widget again keeps it, with the new margins.
    edit.setPrefixWidget(second, QMargins(2, 2, 2, 2));
    QCoreApplication::processEvents();
    QVERIFY(second);
    QCOMPARE(edit.prefixWidget(), second.data());
    // 10 + 2 + 2 with the new margins.
    QCOMPARE(edit.textMargins().left(), 14);

    // A new widget inside the old one outlives it.
    QPointer<QWidget> inner = new SideWidget(12, second);
    edit.setPrefixWidget(inner, QMargins(0, 0, 0, 0));
    // Deleting the old widget would also delete its children, so inner survives only because the
    // edit takes it out of the old widget first.
    QVERIFY(second.isNull());
    QVERIFY(inner);
    QCOMPARE(inner->parentWidget(), &edit);
    QCoreApplication::processEvents();
    QVERIFY(inner->isVisible());
    QCOMPARE(edit.textMargins().left(), 12);

    // Null removes the widget and its space.
    edit.setPrefixWidget(nullptr);
    // Clearing with null deletes the widget held.
    QVERIFY(inner.isNull());
    QVERIFY(!edit.prefixWidget());
    QCoreApplication::processEvents();
    QCOMPARE(edit.textMargins().left(), 0);

    // A widget taken away by someone else is not deleted on replacement.
    QWidget elsewhere;
    QPointer<QWidget> moved = new SideWidget(16);
    edit.setSuffixWidget(moved);
    // Once reparented away the widget is not deleted by the replacement below; elsewhere deletes
    // it when the test ends.
    moved->setParent(&elsewhere);
    edit.setSuffixWidget(new SideWidget(8));
    QVERIFY(moved);
}

void TestLmLineEdit::sideWidgetDeletedElsewhere()
{
    LmLineEdit edit;
    showEdit(edit);
    auto* suffix = new SideWidget(20);
    edit.setSuffixWidget(suffix, QMargins(1, 3, 5, 3));
    QCoreApplication::processEvents();
    QCOMPARE(edit.textMargins().right(), 26);
    // Deleting the widget directly clears the edit's pointer at once, without waiting for events.
    delete suffix;
    QVERIFY(!edit.suffixWidget());
    edit.resize(EditSize + QSize(10, 0));
    QCoreApplication::processEvents();
    QCOMPARE(edit.textMargins().right(), 0);
    // The hint drops back to that of a fresh edit with no side widgets.
    QCOMPARE(edit.minimumSizeHint(), LmLineEdit().minimumSizeHint());
    edit.setSuffixWidget(new SideWidget(8));
    QCoreApplication::processEvents();
    // Default margins add nothing, so only the width 8 counts.
    QCOMPARE(edit.textMargins().right(), 8);
}

// A widget sits on the side it was last set to; the line edit itself and
// its ancestors are refused, and both sides stay as they were.
void TestLmLineEdit::sideWidgetOwner_data()
{
    QTest::addColumn<bool>("prefix");       // the side set last
    QTest::addColumn<QString>("candidate"); // "other side", "edit", "parent", "grandparent"
    QTest::newRow("suffix widget as prefix") << true << "other side";
    QTest::newRow("prefix widget as suffix") << false << "other side";
    QTest::newRow("line edit as prefix") << true << "edit";
    QTest::newRow("line edit as suffix") << false << "edit";
    QTest::newRow("parent as suffix") << false << "parent";
    QTest::newRow("grandparent as prefix") << true << "grandparent";
}

void TestLmLineEdit::sideWidgetOwner()
{
    QFETCH(bool, prefix);
    QFETCH(QString, candidate);
    // The side is chosen by flag so each data row runs the same steps for either side.
    auto set = [](LmLineEdit* edit, bool prefixSide, QWidget* w) {
        if (prefixSide)
            edit->setPrefixWidget(w);
        else
            edit->setSuffixWidget(w);
    };
    auto get = [](LmLineEdit* edit, bool prefixSide) {
        return prefixSide ? edit->prefixWidget() : edit->suffixWidget();
    };

    QWidget grandparent;
    QWidget* parent = new QWidget(&grandparent);
    LmLineEdit* edit = new LmLineEdit(parent);
    edit->resize(EditSize);
    grandparent.resize(EditSize + QSize(20, 20));
    grandparent.show();
    QPointer<QWidget> kept = new SideWidget(10);
    QPointer<QWidget> other = new SideWidget(16);
    set(edit, prefix, kept);
    set(edit, !prefix, other);
    QCoreApplication::processEvents();

    // Maps the row's candidate name to the other side's widget, the edit, or one of its two
    // ancestors.
    QWidget* widget = candidate == QLatin1String("other side") ? other.data()
            : candidate == QLatin1String("edit") ? static_cast<QWidget*>(edit)
            : candidate == QLatin1String("parent") ? parent : &grandparent;
    // Only the other side's widget is accepted; every other candidate must log the warning and
    // change nothing.
    const bool refused = widget != other;
    if (refused)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^invalid side widget:")));
    set(edit, prefix, widget);
    QCoreApplication::processEvents();
    const QMargins text = edit->textMargins();
    if (refused) {
        QCOMPARE(get(edit, prefix), kept.data());
        QCOMPARE(get(edit, !prefix), other.data());
        // A refusal must leave the edit and its parent where they were in the widget tree.
        QCOMPARE(edit->parentWidget(), parent);
        QCOMPARE(parent->parentWidget(), &grandparent);
        // Only kept's width 10 with zero margins.
        QCOMPARE(prefix ? text.left() : text.right(), 10);
        return;
    }
    // Moving other here replaces kept, which is deleted, and leaves the other side empty.
    QVERIFY(kept.isNull());
    QCOMPARE(get(edit, prefix), other.data());
    QVERIFY(!get(edit, !prefix));
    // 16 on the new side and 0 on the side it left.
    QCOMPARE(prefix ? text.left() : text.right(), 16);
    QCOMPARE(prefix ? text.right() : text.left(), 0);
    // Clearing the side it left does not touch it.
    set(edit, !prefix, nullptr);
    QVERIFY(other);
    QCOMPARE(get(edit, prefix), other.data());
    set(edit, prefix, nullptr);
    // Clearing the side that now holds it deletes it.
    QVERIFY(other.isNull());
}

void TestLmLineEdit::screenshot()
{
    LmLineEdit edit(QStringLiteral("Search the library"));
    edit.resize(240, 28);
    edit.show();
    auto* search = new QToolButton;
    search->setIcon(edit.style()->standardIcon(QStyle::SP_FileDialogContentsView));
    search->setAutoRaise(true);
    auto* clear = new QToolButton;
    clear->setIcon(edit.style()->standardIcon(QStyle::SP_LineEditClearButton));
    clear->setAutoRaise(true);
    // The buttons sit 2 pixels in from the top, bottom and outer ends.
    edit.setPrefixWidget(search, QMargins(2, 2, 0, 2));
    edit.setSuffixWidget(clear, QMargins(0, 2, 2, 2));
    edit.setTextMargins(2, 0, 2, 0);
    QCoreApplication::processEvents();
    // The prefix's width, its left margin of 2 and the text margin of 2 all go into the left text
    // margin, so it exceeds the button's width.
    QVERIFY(edit.textMargins().left() > search->width());
    lmSaveScreenshot(&edit, QStringLiteral("lineedit"));
}

QTEST_MAIN(TestLmLineEdit)
#include "tst_lmlineedit.moc"
