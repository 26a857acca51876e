#ifndef LMWEBVIEW_H
#define LMWEBVIEW_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>
#include <QtWebKitWidgets/QWebView>

class QPainter;

// The web view of the fluid view: reports every paint (with the painter
// still active) and mouse event, takes no shortcut overrides and turns
// Control + wheel into zoom requests; it takes only the drags its page
// starts. Its page opens no dialog and chooses no file for the content it
// shows, and keeps that content's sockets, workers, frames and engine
// features from reaching past the page.
class LMVIEW_EXPORT LmWebView : public QWebView, public LmObject
{
    Q_OBJECT
public:
    explicit LmWebView(QWidget *parent = nullptr);
    ~LmWebView() override;

    bool event(QEvent *event) override;

    // Loads the URL in place of the shown page, also when the page's script
    // asks to be kept (which no dialog asks the reader about).
    void leaveTo(const QUrl &url);
    // Forgets what the pages shown so far leave behind them in the view: the
    // engine's history (but for the page shown), the window's name, and the
    // session storage, which goes as the next page other than about:blank
    // arrives, before any of its own script runs.
    void forgetPages();

signals:
    void postPaintEvent(QPainter *painter, const QRect &rect);
    void postMouseEvent();
    void zoomIn();
    void zoomOut();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    bool takesDrag(const QDropEvent *event) const;

    Q_DISABLE_COPY(LmWebView)
};

#endif // LMWEBVIEW_H
