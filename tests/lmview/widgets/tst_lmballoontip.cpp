/*
 * Tests the balloon tip on the offscreen platform's single 800 x 600 screen. It covers the
 * rectangle popupRect gives for a tip point and arrow head, the mask and colours of each head with
 * and without a title, how popup switches head near screen edges, the timeout and its wait for the
 * mouse, the title with its close button, message wrapping and the icon label. makeBalloon builds
 * balloons with no icon, and their child labels are found by text. The tests that close a balloon
 * or let it time out watch it through a QPointer, because it is deleted then.
 */
#include "widgettestutil.h"

#include <lmview/widgets/lmballoontip.h>

#include <QElapsedTimer>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QtTest>

// Registers the enum with the meta-type system; the data rows still pass heads as ints.
Q_DECLARE_METATYPE(LmBalloonWidget::ArrowHead)

namespace {

// Centre of the 800 x 600 screen, far enough from every edge for any head to fit.
const QPoint MidScreen(400, 300);
// Expected body fill and border colours, compared through lmSameColor.
const QColor Inside(255, 255, 225);
const QColor Outline(159, 159, 141);

LmBalloonTip* makeBalloon(bool withTitle, const QString& message = QStringLiteral("Wrong password"))
{
    // The title constructor takes a title and a message; shape and title show that such a balloon
    // gets round corners and a close button.
    if (withTitle)
        return new LmBalloonTip(QPoint(), QStringLiteral("Sign in"), message, LmBalloonTip::NoIcon);
    return new LmBalloonTip(QPoint(), message, LmBalloonTip::NoIcon);
}

QLabel* labelWithText(QWidget* balloon, const QString& text)
{
    for (QLabel* label : balloon->findChildren<QLabel*>()) {
        if (label->text() == text)
            return label;
    }
    return nullptr;
}

QLabel* iconLabel(QWidget* balloon)
{
    // Finds the icon label as the first label whose text is empty.
    return labelWithText(balloon, QString());
}

// Waits for the balloon to be deleted; returns false on time-out.
bool waitDeleted(QPointer<LmBalloonTip>& balloon, int msecs)
{
    return QTest::qWaitFor([&] { return balloon.isNull(); }, msecs);
}

// When each of the balloon's timer events (its checks) arrived, on the
// clock given.
class CheckTimes : public QObject
{
public:
    // Installs itself as the balloon's event filter. The clock is held by reference, so it must
    // outlive this object.
    CheckTimes(QWidget* balloon, const QElapsedTimer& clock) : m_clock(clock) { balloon->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer)
            times << m_clock.elapsed();
        // Returns false, so the balloon still handles each timer event itself.
        return false;
    }
    QList<qint64> times;

private:
    const QElapsedTimer& m_clock;
};

} // namespace

class TestLmBalloonTip : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void popupRect_data();
    void popupRect();
    void tipLandsOnPosition();
    void invalidHead();
    void shape_data();
    void shape();
    void placement_data();
    void placement();
    void rePopupReshapes();
    void timeout();
    void timeoutWaitsForMouse();
    void title();
    void messageWraps();
    void icon_data();
    void icon();
};

void TestLmBalloonTip::popupRect_data()
{
    QTest::addColumn<int>("head");
    QTest::addColumn<QPoint>("expected"); // top-left, with w and h subtracted where marked below
    QTest::addColumn<bool>("minusWidth");
    QTest::addColumn<bool>("minusHeight");
    // Tip at (200, 100), 16 pixels in from the side. Left heads put the left edge at 200 - 16 =
    // 184 and right heads at 200 + 16 = 216 minus the width; bottom heads lift the box by its
    // height; an out-of-range head puts the top-left on the point.
    QTest::newRow("top left") << 0 << QPoint(184, 100) << false << false;
    QTest::newRow("top right") << 1 << QPoint(216, 100) << true << false;
    QTest::newRow("bottom left") << 2 << QPoint(184, 100) << false << true;
    QTest::newRow("bottom right") << 3 << QPoint(216, 100) << true << true;
    QTest::newRow("no head") << 7 << QPoint(200, 100) << false << false;
}

void TestLmBalloonTip::popupRect()
{
    QFETCH(int, head);
    QFETCH(QPoint, expected);
    QFETCH(bool, minusWidth);
    QFETCH(bool, minusHeight);
    QScopedPointer<LmBalloonTip> balloon(makeBalloon(false));
    const QSize size = balloon->sizeHint();
    // Makes sure the body is larger than the arrow offsets used here.
    QVERIFY(size.width() > 64 && size.height() > 32);
    if (minusWidth)
        expected.rx() -= size.width();
    if (minusHeight)
        expected.ry() -= size.height();
    QCOMPARE(balloon->popupRect(QPoint(200, 100), LmBalloonWidget::ArrowHead(head)), QRect(expected, size));
}

void TestLmBalloonTip::tipLandsOnPosition()
{
    QScopedPointer<LmBalloonTip> balloon(makeBalloon(false));
    balloon->popup(QPoint(200, 100), 0);
    QCOMPARE(balloon->arrowHead(), LmBalloonWidget::TopLeft);
    // pos(): the offscreen platform puts a frame around every window.
    QCOMPARE(balloon->pos(), balloon->popupRect(QPoint(200, 100), LmBalloonWidget::TopLeft).topLeft());
    // The tip, 16 px right of the top-left corner, lands exactly on the requested point, and the
    // mask includes it.
    QCOMPARE(balloon->pos() + QPoint(16, 0), QPoint(200, 100));
    QVERIFY(balloon->mask().contains(QPoint(16, 0)));
}

void TestLmBalloonTip::invalidHead()
{
    QScopedPointer<LmBalloonTip> balloon(new LmBalloonTip(QPoint(), QStringLiteral("m"), LmBalloonTip::NoIcon,
                                                          LmBalloonWidget::ArrowHead(7)));
    // An out-of-range head given to the constructor falls back to TopLeft. The later out-of-range
    // calls below 0 and above 3 leave it at TopLeft.
    QCOMPARE(balloon->arrowHead(), LmBalloonWidget::TopLeft);
    balloon->popup(MidScreen, 0);
    balloon->setArrowHead(LmBalloonWidget::ArrowHead(-1));
    balloon->setArrowHead(LmBalloonWidget::ArrowHead(4));
    QCOMPARE(balloon->arrowHead(), LmBalloonWidget::TopLeft);
    QVERIFY(balloon->mask().contains(QPoint(16, 0)));
    // (10, 30) lies in the body below a top arrow.
    QVERIFY(balloon->mask().contains(QPoint(10, 30)));
}

void TestLmBalloonTip::shape_data()
{
    QTest::addColumn<int>("head");
    QTest::addColumn<bool>("withTitle");
    for (int head = 0; head < 4; ++head) {
        QTest::addRow("head %d", head) << head << false;
        QTest::addRow("head %d with title", head) << head << true;
    }
}

// Mask, margins and colours of each head, with square and round corners.
void TestLmBalloonTip::shape()
{
    QFETCH(int, head);
    QFETCH(bool, withTitle);
    QScopedPointer<LmBalloonTip> balloon(makeBalloon(withTitle));
    QCOMPARE(balloon->roundCorner(), withTitle);
    balloon->setArrowHead(LmBalloonWidget::ArrowHead(head));
    balloon->popup(MidScreen, 0);
    QCOMPARE(int(balloon->arrowHead()), head);

    // W and H are the last pixel column and row.
    const int W = balloon->width() - 1;
    const int H = balloon->height() - 1;
    const QPoint tips[4] = {QPoint(16, 0), QPoint(W - 16, 0), QPoint(16, H), QPoint(W - 16, H)};
    const QRegion mask = balloon->mask();
    // The tip, and not the other head's tip on the same edge.
    QVERIFY(mask.contains(tips[head]));
    // head ^ 1 swaps left and right on the same edge: 0↔1, 2↔3.
    QVERIFY(!mask.contains(tips[head ^ 1]));

    const bool top = head < 2;
    // The 16-pixel arrow strip is kept as a margin on the arrow's side, so the contents fill the
    // body.
    QCOMPARE(balloon->contentsMargins(), top ? QMargins(0, 16, 0, 0) : QMargins(0, 0, 0, 16));
    const int bodyTop = top ? 16 : 0;
    const int bodyBottom = top ? H : H - 16;
    // The body's corner is square without title, rounded with one.
    QCOMPARE(mask.contains(QPoint(0, bodyTop)), !withTitle);
    QCOMPARE(mask.contains(QPoint(W, bodyBottom)), !withTitle);
    // (6, bodyTop) is on the body's edge beyond any rounded corner, so it is inside either way.
    QVERIFY(mask.contains(QPoint(6, bodyTop)));
    // Beside the arrow, outside the body.
    QVERIFY(!mask.contains(QPoint(W / 2, top ? 8 : H - 8)));

    const QImage image = balloon->grab().toImage();
    // One pixel inside the left border must show the fill; the leftmost and rightmost columns must
    // show the border, within a tolerance of 2.
    const int midY = (bodyTop + bodyBottom) / 2;
    QVERIFY(lmSameColor(image.pixel(3, midY), Inside));
    QVERIFY(lmSameColor(image.pixel(0, midY), Outline, 2));
    QVERIFY(lmSameColor(image.pixel(W, midY), Outline, 2));
    lmSaveScreenshot(balloon.data(), QStringLiteral("balloon-head%1%2").arg(head).arg(withTitle ? "-title" : ""));
}

void TestLmBalloonTip::placement_data()
{
    QTest::addColumn<int>("preferred");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("expected");
    QTest::newRow("mid-screen keeps the head") << 0 << MidScreen << 0;
    QTest::newRow("mid-screen keeps head 2") << 2 << MidScreen << 2;
    // At (790, 590) the balloon cannot extend right or down from the point, so it turns to bottom
    // right.
    QTest::newRow("bottom right corner") << 0 << QPoint(790, 590) << 3;
    // Near the bottom edge only, both bottom heads fit, and the lower-numbered one wins.
    QTest::newRow("bottom edge, tie goes to the earlier") << 0 << QPoint(400, 595) << 2;
    QTest::newRow("right edge") << 0 << QPoint(795, 300) << 1;
    // From head 3 at the top left corner, it turns to head 0.
    QTest::newRow("top left corner from head 3") << 3 << QPoint(5, 5) << 0;
}

// The offscreen platform's single 800 x 600 screen.
void TestLmBalloonTip::placement()
{
    QFETCH(int, preferred);
    QFETCH(QPoint, pos);
    QFETCH(int, expected);
    QCOMPARE(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, 800, 600));
    QScopedPointer<LmBalloonTip> balloon(makeBalloon(false));
    balloon->setArrowHead(LmBalloonWidget::ArrowHead(preferred));
    balloon->popup(pos, 0);
    QCOMPARE(int(balloon->arrowHead()), expected);
    // The balloon ends up exactly where popupRect puts it for the head chosen.
    QCOMPARE(QRect(balloon->pos(), balloon->size()), balloon->popupRect(pos, LmBalloonWidget::ArrowHead(expected)));
    QVERIFY(balloon->isVisible());
}

// A second popup that picks another head of the same size reshapes the
// mask: the arrow is not cut off and no strip of the body is missing.
void TestLmBalloonTip::rePopupReshapes()
{
    for (bool withTitle : {false, true}) {
        QScopedPointer<LmBalloonTip> balloon(makeBalloon(withTitle));
        balloon->popup(MidScreen, 0);
        const QSize size = balloon->size();
        const int W = size.width() - 1;
        const int H = size.height() - 1;

        balloon->popup(QPoint(795, 300), 0);
        QCOMPARE(balloon->arrowHead(), LmBalloonWidget::TopRight);
        // Every head gives the same size, so only the mask changes between popups.
        QCOMPARE(balloon->size(), size);
        QVERIFY(balloon->mask().contains(QPoint(W - 16, 0)));
        QVERIFY(!balloon->mask().contains(QPoint(16, 0)));

        balloon->popup(QPoint(790, 590), 0);
        QCOMPARE(balloon->arrowHead(), LmBalloonWidget::BottomRight);
        QCOMPARE(balloon->size(), size);
        const QRegion mask = balloon->mask();
        QVERIFY(mask.contains(QPoint(W - 16, H)));
        QVERIFY(!mask.contains(QPoint(16, H)));
        // With a bottom arrow the body starts at the top, so (W/2, 8) is body and (W/2, H - 8)
        // lies beside the arrow.
        QVERIFY(mask.contains(QPoint(W / 2, 8)));
        QVERIFY(!mask.contains(QPoint(W / 2, H - 8)));
        const QImage image = balloon->grab().toImage();
        // The top row is now border, and two pixels above the bottom tip is the arrow's outline.
        QVERIFY(lmSameColor(image.pixel(W / 2, 0), Outline, 2));
        QVERIFY(lmSameColor(image.pixel(W - 16, H - 2), Outline, 2));
    }
}

void TestLmBalloonTip::timeout()
{
    QPointer<LmBalloonTip> balloon(makeBalloon(false));
    QElapsedTimer clock;
    clock.start();
    balloon->popup(MidScreen, 300);
    QVERIFY(waitDeleted(balloon, 5000));
    // A 20 ms allowance under the 300 ms timeout.
    QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));

    // A second popup restarts the time with its own: 300 ms from then, not
    // from the first (which would have passed) nor the first's minute.
    balloon = makeBalloon(false);
    balloon->popup(MidScreen, 60000);
    QTest::qWait(400);
    QVERIFY(balloon);
    clock.start();
    balloon->popup(MidScreen, 300);
    // 30 s is shorter than the first popup's 60 s, so a balloon that kept the earlier time would
    // fail here.
    QVERIFY(waitDeleted(balloon, 30000));
    QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));

    // 0 keeps it until it is closed.
    balloon = makeBalloon(false);
    balloon->popup(MidScreen, 0);
    QTest::qWait(400);
    QVERIFY(balloon && balloon->isVisible());
    balloon->close();
    QVERIFY(waitDeleted(balloon, 1000));
}

void TestLmBalloonTip::timeoutWaitsForMouse()
{
    QPointer<LmBalloonTip> balloon(makeBalloon(false));
    QElapsedTimer clock;
    clock.start();
    CheckTimes checks(balloon, clock);
    balloon->popup(MidScreen, 100);
    // Marks the balloon as under the mouse without moving any pointer.
    balloon->setAttribute(Qt::WA_UnderMouse, true);
    // The checks at 100 and 1100 ms find the mouse on it.
    QVERIFY(QTest::qWaitFor([&] { return checks.times.size() >= 2; }, 30000));
    QVERIFY(balloon && balloon->isVisible());
    // While the mouse stays, the checks after the timeout come about a second apart.
    QVERIFY2(checks.times.at(1) - checks.times.at(0) >= 950, qPrintable(QString::number(checks.times.at(1))));
    // The mouse leaves: the next check, a second after the last (a coarse
    // timer may fire up to 5% early), closes it.
    balloon->setAttribute(Qt::WA_UnderMouse, false);
    QVERIFY(waitDeleted(balloon, 30000));
    // The gap between the last two checks, the second of which closed the balloon.
    const qint64 gap = checks.times.last() - checks.times.at(checks.times.size() - 2);
    QVERIFY2(gap >= 950, qPrintable(QString::number(gap)));
}

void TestLmBalloonTip::title()
{
    QPointer<LmBalloonTip> balloon(makeBalloon(true));
    QLabel* title = labelWithText(balloon, QStringLiteral("Sign in"));
    QVERIFY(title);
    // 75 is the value of QFont::Bold on the scale weight() returns here.
    QCOMPARE(title->font().weight(), 75);
    QCOMPARE(title->textFormat(), Qt::PlainText);
    balloon->setTitle(QStringLiteral("Account"));
    QCOMPARE(title->text(), QStringLiteral("Account"));

    const QList<QPushButton*> buttons = balloon->findChildren<QPushButton*>();
    QCOMPARE(buttons.size(), 1);
    QPushButton* close = buttons.first();
    QVERIFY(close->isFlat());
    QCOMPARE(close->focusPolicy(), Qt::NoFocus);
    // Equal minimum and maximum sizes fix the close button at 15 x 15.
    QCOMPARE(close->minimumSize(), QSize(15, 15));
    QCOMPARE(close->maximumSize(), QSize(15, 15));
    QVERIFY(!close->icon().isNull());
    balloon->popup(MidScreen, 0);
    QCOMPARE(close->size(), QSize(15, 15));
    // Clicking the close button deletes the balloon.
    QTest::mouseClick(close, Qt::LeftButton);
    QVERIFY(waitDeleted(balloon, 1000));

    // Without title: no button, and setting a title does nothing.
    QScopedPointer<LmBalloonTip> plain(makeBalloon(false));
    QVERIFY(plain->findChildren<QPushButton*>().isEmpty());
    const int labels = plain->findChildren<QLabel*>().size();
    plain->setTitle(QStringLiteral("Account"));
    // setTitle on a balloon built without a title adds no label.
    QCOMPARE(plain->findChildren<QLabel*>().size(), labels);
    QVERIFY(!labelWithText(plain.data(), QStringLiteral("Account")));
}

// The message wraps at a third of the screen (800 / 3), each time it is set.
void TestLmBalloonTip::messageWraps()
{
    const QString longText = QStringLiteral("The password does not match the account name given above. ").repeated(2);
    QScopedPointer<LmBalloonTip> balloon(makeBalloon(false, longText));
    QLabel* message = labelWithText(balloon.data(), longText);
    QVERIFY(message);
    QVERIFY(message->wordWrap());
    // 266 is the integer part of 800 / 3; the label's height is what that width needs for the
    // text.
    QCOMPARE(message->width(), 266);
    const int twoLines = message->height();
    QCOMPARE(twoLines, message->heightForWidth(266));

    balloon->setMessage(QStringLiteral("Short"));
    // A short message turns wrapping off, so the label and, after popup, the balloon are narrower
    // than the wrap width.
    QVERIFY(!message->wordWrap());
    QVERIFY(message->sizeHint().width() < 266);
    balloon->popup(MidScreen, 0);
    QVERIFY(balloon->width() < 266);

    // A longer message than the first is not cut to the first one's size.
    balloon->setMessage(longText.repeated(2));
    QVERIFY(message->wordWrap());
    QCOMPARE(message->width(), 266);
    QCOMPARE(message->height(), message->heightForWidth(266));
    QVERIFY(message->height() > twoLines);
    balloon->popup(MidScreen, 0);
    QVERIFY(balloon->width() >= 266);
    // The balloon grows past the new message height instead of keeping the earlier size.
    QVERIFY(balloon->height() > message->height());
    lmSaveScreenshot(balloon.data(), QStringLiteral("balloon-wrapped"));
}

void TestLmBalloonTip::icon_data()
{
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("shown");
    QTest::newRow("none") << 0 << false;
    QTest::newRow("information") << 1 << true;
    QTest::newRow("warning") << 2 << true;
    QTest::newRow("critical") << 3 << true;
    // 9 is outside the icon values used above; like 0, it leaves the icon label hidden.
    QTest::newRow("no such icon") << 9 << false;
}

void TestLmBalloonTip::icon()
{
    QFETCH(int, icon);
    QFETCH(bool, shown);
    QScopedPointer<LmBalloonTip> balloon(new LmBalloonTip(QPoint(), QStringLiteral("Title"), QStringLiteral("Message"),
                                                          LmBalloonTip::Information));
    // Replaces the Information icon given at construction.
    balloon->setIcon(LmBalloonTip::MessageIcon(icon));
    balloon->popup(MidScreen, 0);
    QLabel* label = iconLabel(balloon.data());
    QVERIFY(label);
    QCOMPARE(label->isVisible(), shown);
    if (shown) {
        QVERIFY(label->pixmap());
        QCOMPARE(label->pixmap()->size(), QSize(18, 18));
        QCOMPARE(label->margin(), 2);
        QCOMPARE(label->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
        // An 18 x 18 pixmap plus a 2 px margin on each side gives the fixed 22 x 22 label.
        QCOMPARE(label->size(), QSize(22, 22));
    }
}

QTEST_MAIN(TestLmBalloonTip)
#include "tst_lmballoontip.moc"
