/*
 * Draws a flat push button with its bevel shown only when it is down, checked or under the mouse.
 * At the left it draws an icon, or, lacking one, an arrow for the collapse widget's state; the
 * text follows. Clicks toggle the collapse widget's visibility through buttonClicked. The widget's
 * destroyed signal clears the pointer, so a widget deleted elsewhere is not touched. iconSpace
 * gives the width of the left column both for sizeHint and for painting.
 */
#include "lmnavibutton.h"
#include "lmindicatorarrow.h"

#include <QPainter>
#include <QStyleOptionButton>

class LmNaviButtonPrivate
{
public:
    explicit LmNaviButtonPrivate(LmNaviButton* q) : q(q) {}

    LmNaviButton* q;
    QWidget* collapseWidget = nullptr;
};

LmNaviButton::LmNaviButton(QWidget* parent)
    : QPushButton(parent), d(new LmNaviButtonPrivate(this))
{
    // Hover tracking repaints on enter and leave, so the underMouse bevel appears without a click.
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred, QSizePolicy::PushButton));
    connect(this, &QPushButton::clicked, this, &LmNaviButton::buttonClicked);
}

LmNaviButton::~LmNaviButton()
{
    // A collapse widget that is our child dies after us: stop listening.
    if (d->collapseWidget)
        disconnect(d->collapseWidget, &QObject::destroyed, this, &LmNaviButton::collapseWidgetDestroyed);
    delete d;
}

void LmNaviButton::setCollapseWidget(QWidget* widget)
{
    if (widget == d->collapseWidget)
        return;
    if (QWidget* old = d->collapseWidget) {
        // Disconnected and cleared before deletion, so the old widget's destroyed signal no longer
        // reaches collapseWidgetDestroyed.
        disconnect(old, &QObject::destroyed, this, &LmNaviButton::collapseWidgetDestroyed);
        d->collapseWidget = nullptr;
        if (old->parent() == this)
            delete old;
    }
    d->collapseWidget = widget;
    if (widget)
        connect(widget, &QObject::destroyed, this, &LmNaviButton::collapseWidgetDestroyed);
    update();
}

QWidget* LmNaviButton::collapseWidget() const
{
    return d->collapseWidget;
}

int LmNaviButton::iconSpace() const
{
    const QSize actual = icon().actualSize(iconSize());
    // Icon width plus 13, never less than 32: a 16-pixel icon gives 32, a 24-pixel one 37.
    return qMax(actual.width() + 13, 32);
}

QSize LmNaviButton::sizeHint() const
{
    QSize size = QPushButton::sizeHint();
    const QFontMetrics fm = fontMetrics();
    // Text counts as at least 135 wide, plus 4 at the right; with a 16-pixel icon the hint is at
    // least 32 + 135 + 4 = 171.
    size.setWidth(qMax(size.width(), iconSpace() + qMax(fm.horizontalAdvance(text()), 135) + 4));
    // Font height plus the 10-pixel top and bottom insets used in painting.
    size.setHeight(qMax(size.height(), fm.height() + 20));
    return size;
}

QSize LmNaviButton::minimumSizeHint() const
{
    // Layouts cannot shrink the button below its icon column and text.
    return sizeHint();
}

void LmNaviButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.save();

    QStyleOptionButton option;
    initStyleOption(&option);
    if (isDown() || isChecked() || underMouse())
        style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &option, &painter, this);

    const QRect r = rect();
    const int space = iconSpace();
    const QIcon buttonIcon = icon();
    const QSize actual = buttonIcon.actualSize(iconSize());
    if (!buttonIcon.isNull()) {
        const QPixmap pixmap = buttonIcon.pixmap(actual, isEnabled() ? QIcon::Normal : QIcon::Disabled,
                                                 isChecked() ? QIcon::On : QIcon::Off);
        painter.drawPixmap(7, 10, pixmap);
    } else if (d->collapseWidget) {
        // The arrow points right while the widget is hidden and down while it is not.
        lmDrawIndicatorArrow(&painter,
                             d->collapseWidget->isHidden() ? LmIndicatorArrowRight : LmIndicatorArrowDown,
                             QRect(QPoint(r.left() + 7, r.top() + 10), QPoint(r.left() + space - 1, r.bottom() - 10)),
                             QColor(70, 70, 70));
    }

    const int fontHeight = option.fontMetrics.height();
    // Centres the text against the icon height; with no icon, dy is 0.
    const int dy = qMax((actual.height() - fontHeight) / 2, 0);
    int flags = Qt::TextShowMnemonic;
    // The style decides whether shortcut letters are underlined.
    if (!style()->styleHint(QStyle::SH_UnderlineShortcut, &option, this))
        flags |= Qt::TextHideMnemonic;
    style()->drawItemText(&painter, QRect(QPoint(r.left() + space, r.top() + 10 + dy), QPoint(r.right() - 4, r.bottom())),
                          flags, option.palette, isEnabled(), text(), QPalette::ButtonText);
    painter.restore();
}

void LmNaviButton::buttonClicked()
{
    if (!d->collapseWidget)
        return;
    // isHidden reflects the widget's own hidden state, not that of an unshown parent, so the
    // toggle flips that state.
    d->collapseWidget->setVisible(d->collapseWidget->isHidden());
    update();
}

void LmNaviButton::collapseWidgetDestroyed(QObject* object)
{
    // Only the widget still held is cleared.
    if (object == d->collapseWidget) {
        d->collapseWidget = nullptr;
        update();
    }
}
