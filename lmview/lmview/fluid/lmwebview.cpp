#include "lmview/fluid/lmwebview.h"

#include "lmview/fluid/lmdocaccessmanager.h"

#include <QtCore/QDebug>
#include <QtGui/QDropEvent>
#include <QtGui/QPainter>
#include <QtGui/QPaintEvent>
#include <QtGui/QWheelEvent>
#include <QtWebKit/QWebElement>
#include <QtWebKit/QWebHistory>
#include <QtWebKit/QWebSettings>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>

namespace {

// The content policy every document of the page gets before any of its own
// script runs. WebSockets open sockets of their own and workers open
// WebSockets, past the page's network access manager: none may connect
// anywhere, and no worker starts. Frames, objects and embeds show the
// book's own documents only (the access manager refuses other books'), each
// under an origin of its own, so that no other document's script reaches
// into one: a document that runs no script of its own (a frame sandboxed
// without allow-scripts) gets no policy. Frame documents that load nothing
// (about:blank, srcdoc) take the policy of their parent document, nested
// ones included. The book's script may read its own content.
const char ContentPolicy[] =
    "connect-src lmdoc: lmlocal: data: blob:; child-src 'none'; frame-src lmdoc:; object-src lmdoc:";

// Gives the document of the frame the content policy: a policy element
// takes effect as it enters the document and stays in force after it
// leaves, so it is added and removed again at once (into a root of its own
// while the document is still empty, as it is when it has just replaced the
// one before).
const QString &contentPolicyScript()
{
    static const QString script = QStringLiteral(
        "(function() {"
        " var ns = 'http://www.w3.org/1999/xhtml';"
        " var policy = document.createElementNS(ns, 'meta');"
        " policy.setAttribute('http-equiv', 'Content-Security-Policy');"
        " policy.setAttribute('content', \"%1\");"
        " var holder = document.documentElement, root = !holder;"
        " if (root) holder = document.appendChild(document.createElementNS(ns, 'html'));"
        " holder.appendChild(policy);"
        " holder.removeChild(policy);"
        " if (root) document.removeChild(holder);"
        "})();")
        .arg(QLatin1String(ContentPolicy));
    return script;
}

// Book content runs its own scripts: none of them opens a dialog over the
// reader (a modal one would also run a nested event loop wherever the view
// happens to evaluate a function the book replaced, a paint included).
// Their texts go to the log, shortened; questions are answered as
// cancelled, except that a page asking to be kept is left when the view
// itself leaves it. A click on the page chooses no file either, and nothing
// the engine could do on its own beyond the page (plug-ins, media, storage,
// prefetching, pings, notifications) is on.
class LmWebPage : public QWebPage
{
public:
    explicit LmWebPage(QObject *parent) : QWebPage(parent)
    {
        QWebSettings *s = settings();
        for (QWebSettings::WebAttribute attribute :
             {QWebSettings::JavaEnabled, QWebSettings::PluginsEnabled, QWebSettings::JavascriptCanOpenWindows,
              QWebSettings::JavascriptCanCloseWindows, QWebSettings::JavascriptCanAccessClipboard,
              QWebSettings::OfflineStorageDatabaseEnabled, QWebSettings::OfflineWebApplicationCacheEnabled,
              QWebSettings::LocalStorageEnabled, QWebSettings::LocalContentCanAccessRemoteUrls,
              QWebSettings::LocalContentCanAccessFileUrls, QWebSettings::DnsPrefetchEnabled,
              QWebSettings::HyperlinkAuditingEnabled, QWebSettings::WebGLEnabled,
              QWebSettings::NotificationsEnabled, QWebSettings::WebAudioEnabled, QWebSettings::MediaEnabled,
              QWebSettings::MediaSourceEnabled, QWebSettings::FullScreenSupportEnabled,
              QWebSettings::AllowRunningInsecureContent})
            s->setAttribute(attribute, false);
        s->setAttribute(QWebSettings::WebSecurityEnabled, true);

        watchFrame(mainFrame());
        connect(this, &QWebPage::frameCreated, this, [this](QWebFrame *frame) {
            watchFrame(frame);
            // A frame whose window exists has it cleared as each new
            // document arrives, still empty: the policy is in before the
            // document's content (frames written in it included).
            frame->evaluateJavaScript(contentPolicyScript());
        });
        // A new document in the main frame gets the policy as it replaces
        // the old one, before any of its content is parsed: frames written
        // in it take the policy from it, also while no script of its own
        // has run yet. (The same signal comes for moves inside a document,
        // which is already empty no more.)
        QWebFrame *main = mainFrame();
        connect(main, &QWebFrame::urlChanged, this, [this, main](const QUrl &url) {
            if (!main->documentElement().isNull())
                return;
            main->evaluateJavaScript(contentPolicyScript());
            // Still in our hands: the session storage of the page left
            // goes before the new page's script could read it.
            if (forgetStorage && url.scheme() != QLatin1String("about")) {
                forgetStorage = false;
                main->evaluateJavaScript(QStringLiteral("try { sessionStorage.clear(); } catch (e) {}"));
            }
        });
    }

    bool leaving = false;
    // The next document of the main frame, other than about:blank, clears
    // the session storage of its origin.
    bool forgetStorage = false;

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

    // Book content shows in a frame only under that frame's own host: the
    // main frame has the document's, every other frame one of its own. A
    // link to another host loads the same path under the frame's.
    bool acceptNavigationRequest(QWebFrame *frame, const QNetworkRequest &request, NavigationType type) override
    {
        auto *manager = qobject_cast<LmDocAccessManager *>(networkAccessManager());
        const QUrl url = request.url();
        if (!frame || !manager || url.scheme() != QLatin1String("lmdoc"))
            return QWebPage::acceptNavigationRequest(frame, request, type);
        QString host = manager->host();
        if (frame != mainFrame()) {
            host = frame->property(FrameHost).toString();
            if (!manager->isDocumentHost(host)) {
                host = manager->newFrameHost();
                frame->setProperty(FrameHost, host);
            }
        }
        if (url.host() == host && !host.isEmpty())
            return QWebPage::acceptNavigationRequest(frame, request, type);
        const QUrl own = manager->servedUrl(url, host);
        if (!own.isEmpty())
            frame->load(own);
        return false;
    }

    // No file is chosen for the page, one or several.
    QString chooseFile(QWebFrame *, const QString &) override { return QString(); }
    bool supportsExtension(Extension) const override { return false; }
    bool extension(Extension, const ExtensionOption *, ExtensionReturn *) override { return false; }

private:
    // Every document that runs script gets the policy before its own first
    // script runs.
    void watchFrame(QWebFrame *frame)
    {
        connect(frame, &QWebFrame::javaScriptWindowObjectCleared, frame,
                [frame] { frame->evaluateJavaScript(contentPolicyScript()); });
    }

    static constexpr int MaxLogged = 200;
    static constexpr const char *FrameHost = "lmFrameHost";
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

void LmWebView::forgetPages()
{
    history()->clear();
    if (auto *webPage = dynamic_cast<LmWebPage *>(page()))
        webPage->forgetStorage = true;
    page()->mainFrame()->evaluateJavaScript(QStringLiteral("window.name = '';"));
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

// Only a drag the page itself started reaches it: the engine would load a
// URL dropped from elsewhere in place of the section. Refused here, a drag
// goes on to the widgets around the view.
bool LmWebView::takesDrag(const QDropEvent *event) const
{
    const QObject *source = event->source();
    return source && (source == this || source == page());
}

void LmWebView::dragEnterEvent(QDragEnterEvent *event)
{
    if (takesDrag(event))
        QWebView::dragEnterEvent(event);
    else
        event->ignore();
}

void LmWebView::dragMoveEvent(QDragMoveEvent *event)
{
    if (takesDrag(event))
        QWebView::dragMoveEvent(event);
    else
        event->ignore();
}

void LmWebView::dropEvent(QDropEvent *event)
{
    if (takesDrag(event))
        QWebView::dropEvent(event);
    else
        event->ignore();
}
