/*
 * Keeps a prefix and a suffix widget as children of the line edit and lays them out inside its
 * frame. Setters, resizes and layout requests only call scheduleUpdate, which raises updatePending
 * and posts one queued call to updateWidgetPosition. That slot sets the base class text margins to
 * the visible widgets' widths plus the extra margins. It then places each visible widget at its
 * edge, at full height less its margins. The QPointer fields turn null when a side widget is
 * deleted elsewhere.
 */
#include "lmlineedit.h"

#include <QDebug>
#include <QEvent>
#include <QPointer>

class LmLineEditPrivate
{
public:
    explicit LmLineEditPrivate(LmLineEdit* q) : q(q) {}

    void setSideWidget(QPointer<QWidget>& side, QMargins& sideMargins, QPointer<QWidget>& otherSide,
                       QWidget* widget, const QMargins& margins);
    void scheduleUpdate();
    static int space(const QWidget* widget, const QMargins& margins);

    LmLineEdit* q;
    QPointer<QWidget> prefixWidget;
    QPointer<QWidget> suffixWidget;
    QMargins prefixMargins;
    QMargins suffixMargins;
    QMargins textMargins;
    bool updatePending = false;
};

void LmLineEditPrivate::setSideWidget(QPointer<QWidget>& side, QMargins& sideMargins,
                                      QPointer<QWidget>& otherSide, QWidget* widget, const QMargins& margins)
{
    // The line edit cannot hold itself or a widget that holds it.
    if (widget && (widget == q || widget->isAncestorOf(q))) {
        qWarning() << "invalid side widget:" << widget;
        return;
    }
    // A widget is on one side only: the one it was set to last.
    if (widget && otherSide == widget)
        otherSide = nullptr;
    // Take the new widget first: it may sit inside the one it replaces.
    // Reparenting hides it, and a child of a shown line edit is shown by
    // no one else, so show it unless it was hidden on purpose.
    if (widget) {
        // WA_WState_ExplicitShowHide marks a widget whose visibility was set explicitly, so a
        // hidden widget with it stays hidden.
        const bool hiddenOnPurpose = widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide);
        if (widget->parentWidget() != q)
            widget->setParent(q);
        if (!hiddenOnPurpose && q->isVisible() && widget->isHidden())
            widget->show();
    }
    QWidget* old = side;
    side = widget;
    sideMargins = margins;
    // A widget set again only takes the new margins and is kept; an old widget reparented
    // elsewhere is left to its new parent.
    if (old && old != widget && old->parentWidget() == q)
        delete old;
    scheduleUpdate();
}

void LmLineEditPrivate::scheduleUpdate()
{
    // Changes made before the event loop runs collapse into one layout pass; updateWidgetPosition
    // clears the flag.
    if (updatePending)
        return;
    updatePending = true;
    // The slot is invoked by name, so updateWidgetPosition must stay a slot with this name.
    QMetaObject::invokeMethod(q, "updateWidgetPosition", Qt::QueuedConnection);
}

int LmLineEditPrivate::space(const QWidget* widget, const QMargins& margins)
{
    // A hidden or absent widget takes no room; margins 2 and 3 around a 16-pixel hint give 21.
    if (!widget || !widget->isVisible())
        return 0;
    return margins.left() + widget->sizeHint().width() + margins.right();
}

LmLineEdit::LmLineEdit(QWidget* parent)
    : QLineEdit(parent), d(new LmLineEditPrivate(this))
{
}

LmLineEdit::LmLineEdit(const QString& text, QWidget* parent)
    : QLineEdit(text, parent), d(new LmLineEditPrivate(this))
{
}

LmLineEdit::~LmLineEdit()
{
    delete d;
}

void LmLineEdit::setPrefixWidget(QWidget* widget, const QMargins& margins)
{
    d->setSideWidget(d->prefixWidget, d->prefixMargins, d->suffixWidget, widget, margins);
}

QWidget* LmLineEdit::prefixWidget() const
{
    return d->prefixWidget;
}

void LmLineEdit::setSuffixWidget(QWidget* widget, const QMargins& margins)
{
    d->setSideWidget(d->suffixWidget, d->suffixMargins, d->prefixWidget, widget, margins);
}

QWidget* LmLineEdit::suffixWidget() const
{
    return d->suffixWidget;
}

void LmLineEdit::setTextMargins(const QMargins& margins)
{
    // Kept apart from the base class margins, which updateWidgetPosition overwrites with these
    // plus the side widths.
    d->textMargins = margins;
    d->scheduleUpdate();
}

void LmLineEdit::setTextMargins(int left, int top, int right, int bottom)
{
    setTextMargins(QMargins(left, top, right, bottom));
}

bool LmLineEdit::event(QEvent* event)
{
    // A side widget changed its size hint or was shown or hidden.
    if (event->type() == QEvent::LayoutRequest)
        d->scheduleUpdate();
    return QLineEdit::event(event);
}

QSize LmLineEdit::minimumSizeHint() const
{
    QSize size = QLineEdit::minimumSizeHint();
    // Unlike space(), this counts side widgets even when hidden, and uses their minimum rather
    // than preferred widths.
    if (d->prefixWidget)
        size.rwidth() += d->prefixMargins.left() + d->prefixWidget->minimumSizeHint().width() + d->prefixMargins.right();
    if (d->suffixWidget)
        size.rwidth() += d->suffixMargins.left() + d->suffixWidget->minimumSizeHint().width() + d->suffixMargins.right();
    return size;
}

void LmLineEdit::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    d->scheduleUpdate();
}

void LmLineEdit::updateWidgetPosition()
{
    // Cleared first so a change made during this pass schedules another.
    d->updatePending = false;
    const int left = LmLineEditPrivate::space(d->prefixWidget, d->prefixMargins);
    const int right = LmLineEditPrivate::space(d->suffixWidget, d->suffixMargins);
    const QMargins& text = d->textMargins;
    // The QLineEdit:: qualifier calls the base setter; this class's own overload would only
    // schedule again.
    QLineEdit::setTextMargins(left + text.left(), text.top(), right + text.right(), text.bottom());

    const int w = width();
    const int h = height();
    if (d->prefixWidget && d->prefixWidget->isVisible()) {
        const QMargins& m = d->prefixMargins;
        d->prefixWidget->setGeometry(m.left(), m.top(), d->prefixWidget->sizeHint().width(),
                                     h - m.top() - m.bottom());
    }
    if (d->suffixWidget && d->suffixWidget->isVisible()) {
        const QMargins& m = d->suffixMargins;
        // right already holds the suffix margins and width: with w = 200, margins 2 and 3 and a
        // 16-pixel hint, right is 21 and x is 181.
        d->suffixWidget->setGeometry(w - right + m.left(), m.top(), d->suffixWidget->sizeHint().width(),
                                     h - m.top() - m.bottom());
    }
}
