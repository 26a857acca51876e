/*
 * Qt Test cases for lmDrawIndicatorArrow and LmNaviButton. The arrow cases paint into small
 * transparent images and check pixel alpha and color against expected triangle bounds, that the
 * painter comes back with its pen, brush, transform and hints unchanged, and that only the square
 * at the left end of the rectangle is used. The button cases grab rendered buttons and scan them
 * for dark or exact-colored pixels: the arrow points down while the collapse widget is shown and
 * right once a click hides it, an icon replaces the arrow, and the background color shows only
 * when hovered, pressed or checked. The last case checks which collapse widgets the button deletes
 * when they are replaced.
 */
#include "widgettestutil.h"

#include <lmview/widgets/lmindicatorarrow.h>
#include <lmview/widgets/lmnavibutton.h>

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QtTest>

// Registers the enum with the meta-type system so QTest data columns can hold it.
Q_DECLARE_METATYPE(LmIndicatorArrow)

namespace {

const QColor ArrowColor(70, 70, 70);

// Draws a black arrow into a transparent image so two drawings can be compared pixel by pixel.
QImage arrowImage(LmIndicatorArrow direction, const QSize& size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    lmDrawIndicatorArrow(&painter, direction, QRect(QPoint(0, 0), size), Qt::black);
    return image;
}

// The bounding rectangle of the pixels at least `alpha` opaque.
QRect coverage(const QImage& image, int alpha)
{
    // Uniting a null rectangle with a pixel gives that pixel, so the box stays null when no pixel
    // qualifies.
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) >= alpha)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

// The bounding rectangle of the dark pixels in the button's arrow column.
QRect darkPixels(const QImage& image, int maxX)
{
    QRect box;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < maxX; ++x) {
            const QRgb p = image.pixel(x, y);
            // Dark means every channel below 150; ArrowColor, at 70 each, passes.
            if (qRed(p) < 150 && qGreen(p) < 150 && qBlue(p) < 150)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

bool hasPixel(const QImage& image, const QRect& area, const QColor& color)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Exact match, since the tolerance defaults to 0; the area's edges are inclusive.
            if (lmSameColor(image.pixel(x, y), color))
                return true;
        }
    }
    return false;
}

QIcon solidIcon(const QColor& color, int size)
{
    // One opaque color, so any icon pixel can be compared exactly.
    QPixmap pixmap(size, size);
    pixmap.fill(color);
    return QIcon(pixmap);
}

} // namespace

class TestLmNaviButton : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void arrow_data();
    void arrow();
    void arrowAtLeftEnd();
    void arrowOtherDirection();
    void sizeHint();
    void collapseArrow();
    void flatUnlessActive_data();
    void flatUnlessActive();
    void icon();
    void collapseWidgetOwnership();
};

void TestLmNaviButton::arrow_data()
{
    // The triangle's corners in a 10 x 10 rectangle, a pixel fully inside
    // and pixels just beyond each corner.
    QTest::addColumn<LmIndicatorArrow>("direction");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<QPoint>("inside");
    QTest::addColumn<QList<QPoint>>("outside");
    // Up: pixels touched at all must lie within (1,3)-(8,7), fully opaque ones within (2,4)-(7,6),
    // and each outside point lies just past the bounds.
    QTest::newRow("up") << LmIndicatorArrowUp << QRect(QPoint(2, 4), QPoint(8, 7)) << QPoint(5, 6)
                        << QList<QPoint>{{5, 2}, {1, 7}, {9, 7}, {5, 8}};
    QTest::newRow("left") << LmIndicatorArrowLeft << QRect(QPoint(4, 2), QPoint(7, 8)) << QPoint(6, 5)
                          << QList<QPoint>{{2, 5}, {7, 0}, {7, 9}, {8, 5}};
    QTest::newRow("down") << LmIndicatorArrowDown << QRect(QPoint(2, 4), QPoint(8, 7)) << QPoint(5, 5)
                          << QList<QPoint>{{5, 8}, {1, 3}, {9, 3}, {5, 2}};
    QTest::newRow("right") << LmIndicatorArrowRight << QRect(QPoint(4, 2), QPoint(7, 8)) << QPoint(5, 5)
                           << QList<QPoint>{{8, 5}, {3, 1}, {3, 9}, {2, 5}};
}

void TestLmNaviButton::arrow()
{
    QFETCH(LmIndicatorArrow, direction);
    QFETCH(QRect, bounds);
    QFETCH(QPoint, inside);
    QFETCH(QList<QPoint>, outside);

    QImage image(10, 10, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 3));
    painter.setBrush(Qt::green);
    painter.translate(0.5, 0.25);
    // After the reset the transform is identity, which is what must come back after drawing.
    painter.resetTransform();
    // Captured before drawing, so any hint the arrow turns on must be turned off again.
    const QPainter::RenderHints hints = painter.renderHints();
    lmDrawIndicatorArrow(&painter, direction, 0, 0, 10, 10, QColor(10, 20, 30));
    // The painter comes back as it was.
    QCOMPARE(painter.pen(), QPen(Qt::red, 3));
    QCOMPARE(painter.brush(), QBrush(Qt::green));
    QVERIFY(painter.transform().isIdentity());
    QCOMPARE(painter.renderHints(), hints);
    painter.end();

    // An interior pixel gets the exact color, fully opaque.
    QCOMPARE(image.pixel(inside), qRgb(10, 20, 30));
    for (const QPoint& p : outside)
        QVERIFY2(qAlpha(image.pixel(p)) == 0, qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
    // The triangle from corner to corner, its 1-pixel outline reaching
    // half a pixel beyond.
    QVERIFY(bounds.adjusted(-1, -1, 0, 0).contains(coverage(image, 1)));
    const QRect solid = coverage(image, 255);
    QVERIFY(solid.contains(inside));
    QVERIFY(bounds.adjusted(0, 0, -1, -1).contains(solid));
}

// Only the square at the left end of a wide rectangle holds the arrow.
void TestLmNaviButton::arrowAtLeftEnd()
{
    // Values 0 to 3 cover the four directions.
    for (int d = 0; d < 4; ++d) {
        const auto direction = LmIndicatorArrow(d);
        const QImage wide = arrowImage(direction, QSize(40, 10));
        // The left 10 x 10 square of the wide drawing equals a 10 x 10 drawing, and the other 30
        // columns stay transparent.
        QCOMPARE(wide.copy(0, 0, 10, 10), arrowImage(direction, QSize(10, 10)));
        QCOMPARE(coverage(wide.copy(10, 0, 30, 10), 1), QRect());
    }
    QImage sheet(4 * 40, 40, QImage::Format_ARGB32_Premultiplied);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    for (int d = 0; d < 4; ++d)
        lmDrawIndicatorArrow(&painter, LmIndicatorArrow(d), QRect(d * 40 + 4, 4, 32, 32), ArrowColor);
    painter.end();
    lmSaveScreenshot(sheet, QStringLiteral("indicator-arrows"));
}

void TestLmNaviButton::arrowOtherDirection()
{
    // A value outside the four directions draws nothing.
    const QImage image = arrowImage(LmIndicatorArrow(4), QSize(10, 10));
    QCOMPARE(coverage(image, 1), QRect());
    // A null painter is left alone too.
    lmDrawIndicatorArrow(nullptr, LmIndicatorArrowUp, 0, 0, 10, 10, ArrowColor);
}

void TestLmNaviButton::sizeHint()
{
    LmNaviButton button;
    button.setText(QStringLiteral("Books"));
    const QFontMetrics fm = button.fontMetrics();
    QVERIFY(fm.horizontalAdvance(button.text()) < 135);
    // With text narrower than 135, a width of at least 32 + 135 + 4 = 171 shows 135 is kept for
    // text regardless.
    QVERIFY(button.sizeHint().width() >= 32 + 135 + 4);
    QVERIFY(button.sizeHint().height() >= fm.height() + 20);
    QCOMPARE(button.minimumSizeHint(), button.sizeHint());

    button.setIcon(solidIcon(Qt::blue, 32));
    button.setIconSize(QSize(24, 24));
    // A 24-pixel icon takes 24 + 13 = 37 before the text instead of 32.
    QVERIFY(button.sizeHint().width() >= 24 + 13 + 135 + 4);

    const QString longText = QStringLiteral("A bookshelf name that is long enough to pass the minimum");
    button.setText(longText);
    // Text wider than 135 makes its own width count.
    QVERIFY(button.sizeHint().width() >= 37 + fm.horizontalAdvance(longText) + 4);
}

// A shown collapse widget and no icon: a down arrow; a click hides the
// widget and the arrow points right.
void TestLmNaviButton::collapseArrow()
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* button = new LmNaviButton;
    button->setText(QStringLiteral("Bookshelves"));
    auto* panel = new QWidget;
    panel->setMinimumHeight(40);
    layout->addWidget(button);
    layout->addWidget(panel);
    button->setCollapseWidget(panel);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(panel->isVisible());

    const int h = button->height();
    // Dark pixels must stay within columns 7 to 31 and rows 10 to h - 11, which is 29 for a button
    // 40 high.
    const QRect arrowArea(QPoint(7, 10), QPoint(31, h - 11));
    QImage image = button->grab().toImage();
    QRect dark = darkPixels(image, 32);
    QVERIFY(arrowArea.contains(dark));
    QVERIFY(hasPixel(image, dark, ArrowColor));
    // A down-pointing triangle is wider than tall, which tells the directions apart without exact
    // shapes.
    QVERIFY2(dark.width() > dark.height(), "down arrow expected");
    lmSaveScreenshot(button, QStringLiteral("navibutton-expanded"));

    // A click toggles the collapse widget's visibility, and the arrow follows it.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(panel->isHidden());
    image = button->grab().toImage();
    dark = darkPixels(image, 32);
    QVERIFY(arrowArea.contains(dark));
    QVERIFY(hasPixel(image, dark, ArrowColor));
    QVERIFY2(dark.height() > dark.width(), "right arrow expected");
    lmSaveScreenshot(button, QStringLiteral("navibutton-collapsed"));

    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(panel->isVisible());
}

void TestLmNaviButton::flatUnlessActive_data()
{
    QTest::addColumn<int>("state");
    QTest::newRow("flat") << 0;
    QTest::newRow("hovered") << 1;
    QTest::newRow("pressed") << 2;
    QTest::newRow("checked") << 3;
}

void TestLmNaviButton::flatUnlessActive()
{
    QFETCH(int, state);
    LmNaviButton button;
    button.setText(QStringLiteral("Books"));
    QPalette palette = button.palette();
    palette.setColor(QPalette::Button, QColor(200, 0, 0));
    button.setPalette(palette);
    button.resize(button.sizeHint());
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    if (state == 1)
        button.setAttribute(Qt::WA_UnderMouse);
    else if (state == 2)
        button.setDown(true);
    else if (state == 3) {
        button.setCheckable(true);
        button.setChecked(true);
    }
    const QImage image = button.grab().toImage();
    const QPoint probe(button.width() - 8, button.height() / 2);
    // The red button color, within 8 per channel, must show at the probe only in the hovered,
    // pressed and checked states.
    QCOMPARE(lmSameColor(image.pixel(probe), QColor(200, 0, 0), 8), state != 0);
}

void TestLmNaviButton::icon()
{
    LmNaviButton button;
    button.setText(QStringLiteral("Library"));
    const QIcon icon = solidIcon(QColor(0, 0, 255), 24);
    button.setIcon(icon);
    button.setIconSize(QSize(24, 24));
    // The icon takes the arrow's place.
    auto* panel = new QWidget(&button);
    button.setCollapseWidget(panel);
    button.resize(button.sizeHint());
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));

    QImage image = button.grab().toImage();
    // The 24 x 24 icon covers exactly (7,10) to (30,33): these corners are blue and the pixels
    // just left and above are not.
    QCOMPARE(image.pixel(7, 10), qRgb(0, 0, 255));
    QCOMPARE(image.pixel(30, 33), qRgb(0, 0, 255));
    QVERIFY(image.pixel(6, 10) != qRgb(0, 0, 255));
    QVERIFY(image.pixel(7, 9) != qRgb(0, 0, 255));
    // No ArrowColor pixel in the first 37 columns: with an icon no arrow is drawn even though a
    // collapse widget is set.
    QVERIFY(!hasPixel(image, QRect(0, 0, 37, button.height()), ArrowColor));

    button.setEnabled(false);
    image = button.grab().toImage();
    const QImage disabled = icon.pixmap(QSize(24, 24), QIcon::Disabled).toImage();
    QVERIFY(disabled.pixel(12, 12) != qRgb(0, 0, 255));
    // Pixel (19,22) is the icon's (12,12) offset by its origin (7,10), and must match the icon's
    // Disabled pixmap.
    QCOMPARE(image.pixel(19, 22), disabled.pixel(12, 12));
}

void TestLmNaviButton::collapseWidgetOwnership()
{
    QWidget outside;
    LmNaviButton button;
    QPointer<QWidget> own = new QWidget(&button);
    button.setCollapseWidget(own);
    // Setting the same widget again must not delete it.
    button.setCollapseWidget(own);
    QCOMPARE(button.collapseWidget(), own.data());

    // Replaced: our child is deleted, another's is kept.
    QPointer<QWidget> foreign = new QWidget(&outside);
    button.setCollapseWidget(foreign);
    QVERIFY(own.isNull());
    button.setCollapseWidget(nullptr);
    QVERIFY(foreign);

    // Deleted elsewhere: forgotten, and clicks and painting go on.
    button.setCollapseWidget(foreign);
    delete foreign;
    // The button forgets a deleted collapse widget at once, so the click and grab below run with
    // none.
    QVERIFY(!button.collapseWidget());
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    QVERIFY(!button.grab().isNull());

    // A collapse widget that is our child may outlive our last look at it.
    auto* child = new QWidget(&button);
    button.setCollapseWidget(child);
}

QTEST_MAIN(TestLmNaviButton)
#include "tst_lmnavibutton.moc"
