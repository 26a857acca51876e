#include "lmview/fluid/lmwebview.h"

#include <QtCore/QDebug>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QWheelEvent>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>

namespace {

// Book content runs its own scripts: none of them opens a dialog over the
// reader (a modal one would also run a nested event loop wherever the view
// happens to evaluate a function the book replaced, a paint included).
// Their texts go to the log, shortened; questions are answered as
// cancelled, except that a page asking to be kept is left when the view
// itself leaves it.
class LmWebPage : public QWebPage
{
public:
    explicit LmWebPage(QObject *parent) : QWebPage(parent)
    {
        watchFrame(mainFrame());
        connect(this, &QWebPage::frameCreated, this, &LmWebPage::watchFrame);
    }

    bool leaving = false;

protected:
    void javaScriptAlert(QWebFrame *, const QString &message) override
    {
        qWarning() << "book script alert:" << message.left(MaxLogged);
    }

    bool javaScriptConfirm(QWebFrame *, const QString &message) override
    {
        qWarning() << "book script confirm:" << message.left(MaxLogged);
        return leaving;
    }

    bool javaScriptPrompt(QWebFrame *, const QString &message, const QString &, QString *) override
    {
        qWarning() << "book script prompt:" << message.left(MaxLogged);
        return false;
    }

private:
    // The engine opens a WebSocket on a socket of its own, past the page's
    // network access manager; workers can open one too. Neither is there
    // for the content of any frame.
    void watchFrame(QWebFrame *frame)
    {
        connect(frame, &QWebFrame::javaScriptWindowObjectCleared, frame, [frame] {
            frame->evaluateJavaScript(QStringLiteral("delete window.WebSocket; delete window.Worker;"));
        });
    }

    static constexpr int MaxLogged = 200;
};

} // namespace

LmWebView::LmWebView(QWidget *parent) : QWebView(parent)
{
    setPage(new LmWebPage(this));
}

void LmWebView::leaveTo(const QUrl &url)
{
    auto *webPage = dynamic_cast<LmWebPage *>(page());
    const bool leaving = webPage && webPage->leaving;
    if (webPage)
        webPage->leaving = true;
    load(url);
    if (webPage)
        webPage->leaving = leaving;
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
