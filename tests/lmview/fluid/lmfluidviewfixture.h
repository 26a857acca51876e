#ifndef LMFLUIDVIEWFIXTURE_H
#define LMFLUIDVIEWFIXTURE_H

// A fluid view shown at a fixed size over a test-plug-in book, with a model
// holding the book manager's zoom limits (0.2 to 4) and a book for the
// annotations.

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/fluid/lmdocaccessmanager.h>
#include <lmview/fluid/lmfluiddocview.h>
#include <lmview/fluid/lmfluiddocview_p.h>
#include <lmview/fluid/lmwebview.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtTest/QSignalSpy>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>

class LmFluidViewFixture
{
public:
    explicit LmFluidViewFixture(LmDocFactory &factory) : m_factory(factory) {}
    ~LmFluidViewFixture() { close(); }

    // A model over the book (extension lmf: reflowable, lmb: both layouts)
    // given to a new view; waits for the first section (at most the time
    // given).
    bool open(const LmTestDoc &doc, const QString &ext = QStringLiteral("lmf"), const QSize &size = QSize(400, 300),
              int msecs = 60000)
    {
        model = newModel();
        document = LmTestDoc::open(m_factory, doc, ext);
        if (!document)
            return false;
        model->setDocument(document);
        view = new LmFluidDocView;
        watch(view);
        view->resize(size);
        view->show();
        view->setDocModel(model);
        return waitIdle(msecs);
    }

    static LmDocModel *newModel()
    {
        LmDocModel *m = new LmDocModel;
        m->ref.ref();
        m->setMinScale(0.2);
        m->setMaxScale(4);
        m->setBook(new LmBookInfo(QStringLiteral("book")));
        return m;
    }

    void close()
    {
        delete view;
        view = nullptr;
        if (model)
            model->release();
        model = nullptr;
        document = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    LmFluidDocViewPrivate *d() const { return LmFluidDocViewPrivate::get(view); }
    QWebFrame *frame() const { return d()->frame(); }
    QVariant eval(const QString &script) const { return frame()->evaluateJavaScript(script); }
    // The shown page's URL as stored ("lmdoc:" and the content path), or the
    // engine's own for a page that is none of the document's.
    QUrl shownUrl() const
    {
        const QUrl url = frame()->url();
        const QUrl content = d()->accessManager->contentUrl(url);
        return content.isEmpty() ? url : content;
    }
    LmAnnotations *annotations() const { return model->book()->annotations(); }

    // No load is pending and the engine's page loads nothing.
    bool idle() const { return d()->pendingUrl.isEmpty() && !m_loading; }

    // Until no load is pending and the engine is done (and has painted);
    // a first load under a sanitizer on a busy machine takes seconds.
    bool waitIdle(int msecs = 60000) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < msecs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (idle()) {
                QCoreApplication::processEvents();
                return true;
            }
        }
        return false;
    }

    // Follows the engine's loads of the view's page (its main frame: the
    // web view reports its frames' loads as well).
    void watch(LmFluidDocView *v)
    {
        QWebFrame *page = LmFluidDocViewPrivate::get(v)->frame();
        QObject::connect(page, &QWebFrame::loadStarted, [this] { m_loading = true; });
        QObject::connect(page, &QWebFrame::loadFinished, [this] { m_loading = false; });
    }

    QImage grab() const { return d()->webView->grab().toImage(); }

    LmDocModel *model = nullptr;
    LmDocument *document = nullptr;
    LmFluidDocView *view = nullptr;

private:
    LmDocFactory &m_factory;
    bool m_loading = false;
};

#endif // LMFLUIDVIEWFIXTURE_H
