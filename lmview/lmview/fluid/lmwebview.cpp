#include "lmview/fluid/lmwebview.h"

#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QWheelEvent>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>

LmWebView::LmWebView(QWidget *parent) : QWebView(parent)
{
}

LmWebView::~LmWebView() = default;

bool LmWebView::event(QEvent *event)
{
    // The application's shortcuts win over the page's keys.
    if (event->type() == QEvent::ShortcutOverride)
        return false;
    return QWebView::event(event);
}

void LmWebView::paintEvent(QPaintEvent *event)
{
    QWebPage *webPage = page();
    if (!webPage)
        return;
    QPainter painter(this);
    painter.save();
    painter.setRenderHints(renderHints());
    webPage->mainFrame()->render(&painter, event->region());
    painter.restore();
    emit postPaintEvent(&painter, event->rect());
}

void LmWebView::mousePressEvent(QMouseEvent *event)
{
    QWebView::mousePressEvent(event);
    emit postMouseEvent();
}

void LmWebView::mouseReleaseEvent(QMouseEvent *event)
{
    QWebView::mouseReleaseEvent(event);
    emit postMouseEvent();
}

void LmWebView::mouseMoveEvent(QMouseEvent *event)
{
    QWebView::mouseMoveEvent(event);
    emit postMouseEvent();
}

void LmWebView::mouseDoubleClickEvent(QMouseEvent *event)
{
    QWebView::mouseDoubleClickEvent(event);
    emit postMouseEvent();
}

void LmWebView::wheelEvent(QWheelEvent *event)
{
    event->accept();
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QWebView::wheelEvent(event);
        return;
    }
    const QPoint delta = event->angleDelta();
    if ((delta.y() != 0 ? delta.y() : delta.x()) < 0)
        emit zoomOut();
    else
        emit zoomIn();
}
