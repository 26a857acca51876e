/*
 * Checks, on two screens that do not form one virtual desktop, that a balloon tip is sized for and
 * shown on the screen of the widget it is made for, or on the primary screen when it has none. The
 * message label wraps at a third of that screen's width, and a popup at (630, 470) takes its arrow
 * head and position from that screen's geometry.
 */
#include "widgettestutil.h"

#include <lmview/widgets/lmballoontip.h>

#include <QLabel>
#include <QScreen>
#include <QWindow>
#include <QtTest>

// Runs on an X server with two separate screens, 800 x 600 and 640 x 480.
class TestLmBalloonScreens : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void placement_data();
    void placement();
};

void TestLmBalloonScreens::initTestCase()
{
    lmUseTestLook();
    const QList<QScreen*> screens = QGuiApplication::screens();
    if (screens.size() != 2)
        QSKIP("needs an X server with two screens");
    QCOMPARE(screens.at(0)->geometry().size(), QSize(800, 600));
    QCOMPARE(screens.at(1)->geometry().size(), QSize(640, 480));
    // One virtual sibling: each screen is a desktop of its own.
    QCOMPARE(screens.at(0)->virtualSiblings().size(), 1);
}

void TestLmBalloonScreens::placement_data()
{
    QTest::addColumn<int>("screen"); // of the widget the balloon is made for; -1 none
    QTest::addColumn<int>("head");
    QTest::addColumn<int>("wrapWidth");
    // Integer division: 640 / 3 = 213 and 800 / 3 = 266. On the small screen the point is near the
    // bottom right corner, which gives head 3; on the large screen it is near the right edge only,
    // which gives head 1.
    QTest::newRow("widget on the small screen") << 1 << 3 << 640 / 3;
    QTest::newRow("widget on the large screen") << 0 << 1 << 800 / 3;
    QTest::newRow("no widget: primary screen") << -1 << 1 << 800 / 3;
}

// (630, 470) lies near the small screen's bottom right corner and near
// the large one's right edge; the balloon takes its screen from the widget
// and is shown there.
void TestLmBalloonScreens::placement()
{
    QFETCH(int, screen);
    QFETCH(int, head);
    QFETCH(int, wrapWidth);
    QWidget owner;
    owner.resize(200, 100);
    if (screen >= 0) {
        // winId() creates the native window, so it has a handle that can be put on a screen before
        // showing.
        owner.winId();
        owner.windowHandle()->setScreen(QGuiApplication::screens().at(screen));
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        QCOMPARE(owner.screen(), QGuiApplication::screens().at(screen));
    }
    const QString message = QStringLiteral("The password does not match the account name given above. ").repeated(2);
    auto* balloon = new LmBalloonTip(QPoint(), message, LmBalloonTip::Warning, LmBalloonWidget::TopLeft,
                                     screen >= 0 ? &owner : nullptr);
    // Without an owner the balloon has no parent and the scoped pointer deletes it; with an owner,
    // orphan stays empty.
    QScopedPointer<LmBalloonTip> orphan(screen >= 0 ? nullptr : balloon);
    QLabel* label = nullptr;
    for (QLabel* l : balloon->findChildren<QLabel*>()) {
        if (l->text() == message)
            label = l;
    }
    QVERIFY(label);
    QCOMPARE(label->width(), wrapWidth);

    balloon->popup(QPoint(630, 470), 0);
    QCOMPARE(int(balloon->arrowHead()), head);
    QCOMPARE(balloon->pos(), balloon->popupRect(QPoint(630, 470), LmBalloonWidget::ArrowHead(head)).topLeft());
    // With no widget, qMax turns -1 into screen 0, the primary.
    QCOMPARE(balloon->screen(), QGuiApplication::screens().at(qMax(screen, 0)));
    QVERIFY(QTest::qWaitForWindowExposed(balloon));
    QCOMPARE(balloon->windowHandle()->screen(), QGuiApplication::screens().at(qMax(screen, 0)));
}

QTEST_MAIN(TestLmBalloonScreens)
#include "tst_lmballoonscreens.moc"
