/*
 * Draws a tooltip-style balloon: a body with an arrow at one of four corners. Its outline is a
 * QPainterPath that is also rasterized into the widget mask, so only the balloon shape shows.
 * LmBalloonWidget keeps the path and mask in step with size, arrow head and corner style, and
 * reserves ArrowSize pixels of contents margin on the arrow's side. LmBalloonTip fills it with an
 * optional icon, a bold title with a close button, and a message that wraps at a third of the
 * screen width. popup() picks the arrow head that keeps the most of the balloon on the target
 * screen, puts the arrow at the given point, and can close the tip after a timeout; the timeout is
 * put off while the mouse is over it.
 */
#include "lmballoontip.h"

#include <QBasicTimer>
#include <QBitmap>
#include <QBoxLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QTimerEvent>
#include <QWindow>

namespace {

// Arrow and corner geometry.
const int ArrowSize = 16;
// Matches the 6-pixel insets in balloonPath: each arc spans a 12-pixel square from the edge, so
// straight edges stop 6 pixels short of a corner.
const int CornerDiameter = 12;

bool isHead(int head)
{
    // Accepts only values from TopLeft to BottomRight; the constructor and setArrowHead use it to
    // reject any other int.
    return head >= LmBalloonWidget::TopLeft && head <= LmBalloonWidget::BottomRight;
}

QMargins headMargins(LmBalloonWidget::ArrowHead head)
{
    // The arrow's band of ArrowSize pixels is kept free of child widgets: at the top for top
    // heads, at the bottom otherwise.
    if (head == LmBalloonWidget::TopLeft || head == LmBalloonWidget::TopRight)
        return QMargins(0, ArrowSize, 0, 0);
    return QMargins(0, 0, 0, ArrowSize);
}

// One corner of the body: an arc over the 12 x 12 square at (x, y), or a
// line to the corner point.
void corner(QPainterPath& path, bool round, qreal x, qreal y, qreal start, const QPointF& point)
{
    // start is in degrees counterclockwise from 3 o'clock; a sweep of -90 turns clockwise onto the
    // next edge.
    if (round)
        path.arcTo(QRectF(x, y, CornerDiameter, CornerDiameter), start, -90);
    else
        path.lineTo(point);
}

QPainterPath balloonPath(const QSize& size, LmBalloonWidget::ArrowHead head, bool round)
{
    // One less than the size, so the outline lies on the last pixel column and row rather than
    // just outside the widget. Example, 100 x 60 with a TopLeft head: W 99, H 59; the body runs
    // from y 16 to 59, the arrow's base from x 16 to 32 at y 16, and its tip is at (16, 0).
    const qreal W = size.width() - 1;
    const qreal H = size.height() - 1;
    const qreal A = ArrowSize;
    QPainterPath path;
    if (head == LmBalloonWidget::TopLeft || head == LmBalloonWidget::TopRight) {
        // Traced clockwise from the top edge, starting 6 pixels in when corners are round, where
        // the last arc ends.
        path.moveTo(round ? 6 : 0, A);
        if (head == LmBalloonWidget::TopLeft) {
            path.lineTo(A, A);
            path.lineTo(A, 0);
            path.lineTo(2 * A, A);
        } else {
            // The right head mirrors the left one, with its vertical edge at W - A.
            path.lineTo(W - 2 * A, A);
            path.lineTo(W - A, 0);
            path.lineTo(W - A, A);
        }
        path.lineTo(W - 6, A);
        corner(path, round, W - 12, A, 90, QPointF(W, A));
        path.lineTo(W, H - 6);
        corner(path, round, W - 12, H - 12, 0, QPointF(W, H));
        path.lineTo(6, H);
        corner(path, round, 0, H - 12, 270, QPointF(0, H));
        path.lineTo(0, A + 6);
        corner(path, round, 0, A, 180, QPointF(0, A));
    } else {
        path.moveTo(round ? 6 : 0, 0);
        path.lineTo(W - 6, 0);
        corner(path, round, W - 12, 0, 90, QPointF(W, 0));
        // With a bottom head the body ends A pixels above the bottom, leaving that band to the
        // arrow.
        path.lineTo(W, H - A - 6);
        corner(path, round, W - 12, H - A - 12, 0, QPointF(W, H - A));
        if (head == LmBalloonWidget::BottomLeft) {
            path.lineTo(2 * A, H - A);
            path.lineTo(A, H);
            path.lineTo(A, H - A);
        } else {
            path.lineTo(W - A, H - A);
            path.lineTo(W - A, H);
            path.lineTo(W - 2 * A, H - A);
        }
        path.lineTo(6, H - A);
        corner(path, round, 0, H - A - 12, 270, QPointF(0, H - A));
        path.lineTo(0, 6);
        corner(path, round, 0, 0, 180, QPointF(0, 0));
    }
    return path;
}

} // namespace

class LmBalloonWidgetPrivate
{
public:
    // An out-of-range head falls back to TopLeft.
    explicit LmBalloonWidgetPrivate(LmBalloonWidget* q, LmBalloonWidget::ArrowHead head)
        : q(q), arrowHead(isHead(head) ? head : LmBalloonWidget::TopLeft) {}

    void rebuildPath(const QSize& size) { path = balloonPath(size, arrowHead, roundCorner); }
    void rebuildMask();
    // After a change of head or corners: outline and mask for the current
    // size (a resize need not follow), and the margins for the head.
    void reshape();

    LmBalloonWidget* q;
    QPainterPath path;
    LmBalloonWidget::ArrowHead arrowHead;
    // Square by default; a tip with a title switches to round corners.
    bool roundCorner = false;
};

void LmBalloonWidgetPrivate::rebuildMask()
{
    const QSize size = q->size();
    if (size.isEmpty()) {
        q->clearMask();
        return;
    }
    QBitmap bitmap(size);
    // In a mask, color0 pixels are hidden and color1 pixels are shown. The bitmap starts fully
    // hidden, and the filled path uncovers the balloon shape.
    bitmap.fill(Qt::color0);
    QPainter painter(&bitmap);
    painter.setPen(QPen(Qt::color1, 1));
    painter.setBrush(Qt::color1);
    painter.drawPath(path);
    // A 1-pixel pen leaves out the end pixel of some lines: set every
    // corner of the outline, the arrow's tip among them.
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        // Curve elements of round corners are skipped; only move and line vertices get a point.
        if (e.isMoveTo() || e.isLineTo())
            painter.drawPoint(QPointF(e.x, e.y));
    }
    painter.end();
    q->setMask(bitmap);
}

void LmBalloonWidgetPrivate::reshape()
{
    rebuildPath(q->size());
    rebuildMask();
    q->setContentsMargins(headMargins(arrowHead));
    q->update();
}

LmBalloonWidget::LmBalloonWidget(ArrowHead head, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), d(new LmBalloonWidgetPrivate(this, head))
{
    // Until the first resize the path is built for a nominal 64 x 64 size. No mask is set here;
    // the first resizeEvent builds it.
    d->rebuildPath(QSize(64, 64));
    setContentsMargins(headMargins(d->arrowHead));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

LmBalloonWidget::~LmBalloonWidget()
{
    delete d;
}

LmBalloonWidget::ArrowHead LmBalloonWidget::arrowHead() const
{
    return d->arrowHead;
}

void LmBalloonWidget::setArrowHead(ArrowHead head)
{
    if (!isHead(head) || head == d->arrowHead)
        return;
    d->arrowHead = head;
    d->reshape();
}

bool LmBalloonWidget::roundCorner() const
{
    return d->roundCorner;
}

void LmBalloonWidget::setRoundCorner(bool round)
{
    if (round == d->roundCorner)
        return;
    d->roundCorner = round;
    d->reshape();
}

QRect LmBalloonWidget::popupRect(const QPoint& pos, ArrowHead head) const
{
    // Uses sizeHint, not the current size, so the rectangle is right before the widget is shown.
    // Example, TopLeft, pos (500, 300): top-left (484, 300), so the arrow tip at (16, 0) lands on
    // pos.
    const QSize size = sizeHint();
    const int w = size.width();
    const int h = size.height();
    QPoint topLeft = pos;
    switch (head) {
    case TopLeft:
        topLeft = QPoint(pos.x() - ArrowSize, pos.y());
        break;
    case TopRight:
        topLeft = QPoint(pos.x() - w + ArrowSize, pos.y());
        break;
    case BottomLeft:
        topLeft = QPoint(pos.x() - ArrowSize, pos.y() - h);
        break;
    case BottomRight:
        topLeft = QPoint(pos.x() - w + ArrowSize, pos.y() - h);
        break;
    }
    return QRect(topLeft, size);
}

void LmBalloonWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QColor color = palette().color(QPalette::Window);
    // Fill and border follow the same path. The border is the window colour darkened by a factor
    // of 160, about 1/1.6 of its brightness.
    painter.fillPath(d->path, color);
    painter.setPen(QPen(color.darker(160), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawPath(d->path);
}

void LmBalloonWidget::resizeEvent(QResizeEvent* event)
{
    // The path is rebuilt from the new size before the mask; by then q->size() already reports
    // that size, so both match.
    d->rebuildPath(event->size());
    d->rebuildMask();
    QWidget::resizeEvent(event);
}

class LmBalloonTipPrivate
{
public:
    explicit LmBalloonTipPrivate(LmBalloonTip* q, QWidget* widget) : q(q), widget(widget) {}

    void build(const QString& title, const QString& message, LmBalloonTip::MessageIcon icon);
    void applyMessage(const QString& message);

    LmBalloonTip* q;
    QLabel* iconLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* messageLabel = nullptr;
    // The anchor may be deleted while the tip is open. It then reads as null, and popupScreen uses
    // the primary screen.
    QPointer<QWidget> widget;
    QBasicTimer timer;
};

void LmBalloonTipPrivate::build(const QString& title, const QString& message, LmBalloonTip::MessageIcon icon)
{
    // The tip deletes itself when closed, whether by the close button or by the timer.
    q->setAttribute(Qt::WA_DeleteOnClose);

    QPushButton* closeButton = nullptr;
    // A null title, not merely an empty one, gives the compact form: no title row, no close
    // button, square corners, and the message beside the icon.
    if (!title.isNull()) {
        titleLabel = new QLabel(q);
        // Plain text, so any markup in the title is shown as typed.
        titleLabel->setTextFormat(Qt::PlainText);
        titleLabel->setText(title);
        QFont font = titleLabel->font();
        font.setWeight(QFont::Bold);
        titleLabel->setFont(font);
        q->setRoundCorner(true);

        closeButton = new QPushButton(q);
        closeButton->setFlat(true);
        closeButton->setFocusPolicy(Qt::NoFocus);
        closeButton->setIcon(q->style()->standardIcon(QStyle::SP_TitleBarCloseButton, nullptr, closeButton));
        closeButton->setIconSize(QSize(15, 15));
        closeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        closeButton->setFixedSize(15, 15);
        QObject::connect(closeButton, &QPushButton::clicked, q, &QWidget::close);
    }

    messageLabel = new QLabel(q);
    messageLabel->setTextFormat(Qt::PlainText);
    messageLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    applyMessage(message);

    iconLabel = new QLabel(q);
    // Called after iconLabel exists, since setIcon uses it; any value other than Information,
    // Warning or Critical hides the label.
    q->setIcon(icon);

    auto* layout = new QVBoxLayout(q);
    auto* top = new QHBoxLayout;
    top->addWidget(iconLabel);
    if (titleLabel) {
        top->addWidget(titleLabel);
        top->addWidget(closeButton);
        layout->addLayout(top);
        layout->addWidget(messageLabel);
    } else {
        top->addWidget(messageLabel);
        layout->addLayout(top);
    }
    // SetFixedSize makes the balloon's size follow the layout's size hint. A new message or title
    // resizes the balloon, and through resizeEvent its path and mask.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    QPalette palette = q->palette();
    // paintEvent fills the balloon with the Window colour set here.
    palette.setColor(QPalette::Window, QColor(255, 255, 225));
    palette.setColor(QPalette::WindowText, Qt::black);
    q->setPalette(palette);
}

// A message wider than a third of the screen wraps at that width; a new
// message starts again from an unwrapped label.
void LmBalloonTipPrivate::applyMessage(const QString& message)
{
    // Wrap and size limits from an earlier message are undone first. Otherwise sizeHint would
    // report the old fixed width, and a short message would stay wrapped.
    messageLabel->setWordWrap(false);
    messageLabel->setMinimumSize(0, 0);
    messageLabel->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    messageLabel->setText(message);
    const QScreen* screen = messageLabel->screen();
    // No screen gives a limit of 0, which leaves the message unwrapped. Example: an available
    // width of 1920 gives 640; a 900-pixel line wraps at 640, with the height taken from
    // heightForWidth(640).
    const int limit = screen ? screen->availableGeometry().width() / 3 : 0;
    if (limit > 0 && messageLabel->sizeHint().width() > limit) {
        messageLabel->setWordWrap(true);
        messageLabel->setFixedSize(limit, messageLabel->heightForWidth(limit));
    }
}

LmBalloonTip::LmBalloonTip(const QPoint& pos, const QString& title, const QString& message, MessageIcon icon,
                           LmBalloonWidget::ArrowHead head, QWidget* parent)
    : LmBalloonWidget(head, parent, Qt::ToolTip | Qt::BypassGraphicsProxyWidget),
      d(new LmBalloonTipPrivate(this, parent))
{
    // Placed only by popup().
    Q_UNUSED(pos);
    d->build(title, message, icon);
}

LmBalloonTip::LmBalloonTip(const QPoint& pos, const QString& message, MessageIcon icon,
                           LmBalloonWidget::ArrowHead head, QWidget* parent)
    : LmBalloonWidget(head, parent, Qt::ToolTip | Qt::BypassGraphicsProxyWidget),
      d(new LmBalloonTipPrivate(this, parent))
{
    Q_UNUSED(pos);
    d->build(QString(), message, icon);
}

LmBalloonTip::~LmBalloonTip()
{
    delete d;
}

void LmBalloonTip::setTitle(const QString& title)
{
    if (d->titleLabel)
        d->titleLabel->setText(title);
}

void LmBalloonTip::setMessage(const QString& message)
{
    d->applyMessage(message);
}

void LmBalloonTip::setIcon(MessageIcon icon)
{
    QStyle::StandardPixmap standard;
    switch (icon) {
    case Information:
        standard = QStyle::SP_MessageBoxInformation;
        break;
    case Warning:
        standard = QStyle::SP_MessageBoxWarning;
        break;
    case Critical:
        standard = QStyle::SP_MessageBoxCritical;
        break;
    default:
        d->iconLabel->hide();
        return;
    }
    const QIcon messageIcon = style()->standardIcon(standard, nullptr, this);
    // An 18 x 18 pixmap with a 2-pixel margin, fixed in size so the label does not stretch in the
    // top row.
    d->iconLabel->setPixmap(messageIcon.pixmap(18, 18));
    d->iconLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    d->iconLabel->setMargin(2);
    d->iconLabel->show();
}

int LmBalloonTip::popupScreen(const QPoint& pos, QWidget* widget)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    // Without an anchor widget the primary screen is the starting point.
    QScreen* own = widget ? widget->screen() : QGuiApplication::primaryScreen();
    QScreen* screen = nullptr;
    // On one virtual desktop the position picks the screen.
    if (own && own->virtualSiblings().size() > 1) {
        for (QScreen* sibling : own->virtualSiblings()) {
            if (sibling->geometry().contains(pos)) {
                screen = sibling;
                break;
            }
        }
    }
    if (!screen)
        screen = own;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // The index in QGuiApplication::screens(), or -1 when no screen is found.
    return screens.indexOf(screen);
}

void LmBalloonTip::popup(const QPoint& pos, int msecs)
{
    // For each current head, the order in which heads are tried: the current head first, then its
    // left-right mirror, then its top-bottom mirror, then the opposite corner. Rows are indexed by
    // the head's value, so row 0 belongs to TopLeft.
    static const ArrowHead order[4][4] = {
        {TopLeft, TopRight, BottomLeft, BottomRight},
        {TopRight, TopLeft, BottomRight, BottomLeft},
        {BottomLeft, BottomRight, TopLeft, TopRight},
        {BottomRight, BottomLeft, TopRight, TopLeft},
    };

    // Take the size of the current contents before placing.
    if (layout())
        layout()->activate();

    const QList<QScreen*> screens = QGuiApplication::screens();
    const int number = popupScreen(pos, d->widget);
    // With no screen the rectangle is empty. Every head then scores 0, and the current head, which
    // is tried first, is kept.
    const QRect screenRect = number >= 0 ? screens.at(number)->geometry() : QRect();

    ArrowHead best = arrowHead();
    // Starts at -1 so the first head tried always wins. A later head replaces it only with a
    // strictly larger visible area, so ties keep the earlier head in the order.
    qint64 bestArea = -1;
    for (ArrowHead head : order[arrowHead()]) {
        const QRect visible = popupRect(pos, head) & screenRect;
        // Counted in 64 bits because the product of width and height can exceed an int.
        const qint64 area = visible.isEmpty() ? 0 : qint64(visible.width()) * visible.height();
        if (area > bestArea) {
            best = head;
            bestArea = area;
        }
    }
    // The head is settled before the move because it decides where the tip lies; setArrowHead
    // reshapes the path, mask and margins when the head changes.
    setArrowHead(best);
    // Screens that are not one virtual desktop share coordinates: show
    // the balloon on the screen it was placed for.
    if (number >= 0) {
        // create() makes the native window, so its screen can be set before the first show.
        if (!windowHandle())
            create();
        if (windowHandle() && windowHandle()->screen() != screens.at(number))
            windowHandle()->setScreen(screens.at(number));
    }
    const QRect rect = popupRect(pos, best);
    move(rect.topLeft() + QPoint(1, 0));
    move(rect.topLeft());
    show();

    // A repeated popup() drops any earlier timeout. With msecs of 0 or less the tip stays until it
    // is closed.
    d->timer.stop();
    if (msecs > 0)
        d->timer.start(msecs, this);
}

void LmBalloonTip::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != d->timer.timerId()) {
        // Any other timer goes to the base class.
        LmBalloonWidget::timerEvent(event);
        return;
    }
    d->timer.stop();
    // While the pointer is over the tip, the timeout is put off and checked again each second.
    // Otherwise the tip closes and, through WA_DeleteOnClose, is deleted.
    if (testAttribute(Qt::WA_UnderMouse))
        d->timer.start(1000, this);
    else
        close();
}
