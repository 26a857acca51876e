#ifndef LMBALLOONTIP_H
#define LMBALLOONTIP_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QWidget>

class LmBalloonWidgetPrivate;
class LmBalloonTipPrivate;

// A widget shaped like a speech balloon: a rounded or square body with an
// arrow at one of four corners. Its mask follows the outline.
class LMVIEW_EXPORT LmBalloonWidget : public QWidget, public LmObject
{
    Q_OBJECT
public:
    // Where the arrow sits; the balloon extends away from its tip.
    enum ArrowHead {
        TopLeft = 0,     // below and to the right of the point
        TopRight = 1,    // below and to the left
        BottomLeft = 2,  // above and to the right
        BottomRight = 3  // above and to the left
    };
    Q_ENUM(ArrowHead)

    // A head outside 0-3 is taken as TopLeft.
    explicit LmBalloonWidget(ArrowHead head = TopLeft, QWidget* parent = nullptr,
                             Qt::WindowFlags flags = Qt::WindowFlags());
    ~LmBalloonWidget() override;

    ArrowHead arrowHead() const;
    // Rebuilds outline and mask for the current size; a head outside 0-3
    // is ignored.
    void setArrowHead(ArrowHead head);
    bool roundCorner() const;
    void setRoundCorner(bool round);

    // The sizeHint() rectangle placed so that the tip of the head lands on
    // pos; for a value that is no head, the rectangle at pos.
    QRect popupRect(const QPoint& pos, ArrowHead head) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    Q_DISABLE_COPY(LmBalloonWidget)
    LmBalloonWidgetPrivate* d;
    friend class LmBalloonWidgetPrivate;
};

// A balloon tip: optional bold title with a close button, optional message
// icon and a message. popup() places it on the screen so that as much as
// possible shows, and closes it (deleting it) after a time-out, but never
// while the mouse rests on it.
class LMVIEW_EXPORT LmBalloonTip : public LmBalloonWidget
{
public:
    enum MessageIcon {
        NoIcon = 0,
        Information = 1,
        Warning = 2,
        Critical = 3
    };

    LmBalloonTip(const QPoint& pos, const QString& title, const QString& message, MessageIcon icon,
                 LmBalloonWidget::ArrowHead head = LmBalloonWidget::TopLeft, QWidget* parent = nullptr);
    LmBalloonTip(const QPoint& pos, const QString& message, MessageIcon icon,
                 LmBalloonWidget::ArrowHead head = LmBalloonWidget::TopLeft, QWidget* parent = nullptr);
    ~LmBalloonTip() override;

    // Does nothing on a balloon built without title.
    void setTitle(const QString& title);
    void setMessage(const QString& message);
    void setIcon(MessageIcon icon);

    // Shows the balloon with its tip at pos; msecs > 0 closes it after that
    // time (re-checking every second while the mouse is over it).
    void popup(const QPoint& pos, int msecs);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    Q_DISABLE_COPY(LmBalloonTip)
    static int popupScreen(const QPoint& pos, QWidget* widget);

    LmBalloonTipPrivate* d;
    friend class LmBalloonTipPrivate;
};

#endif // LMBALLOONTIP_H
