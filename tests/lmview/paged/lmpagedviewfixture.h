#ifndef LMPAGEDVIEWFIXTURE_H
#define LMPAGEDVIEWFIXTURE_H

// A paged view shown at a fixed size over a test-plug-in book, with its
// render cache and text finder on threads of the test's own and a model
// with the book manager's zoom limits (0.2 to 4) and a book for the
// annotations.

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmview/paged/lmpageddocview.h>
#include <lmview/paged/lmpageddocview_p.h>
#include <lmview/paged/lmpagedrendercache_p.h>
#include <testplugin/lmtestdoc.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>

// How the model is set before the view takes it.
struct LmPagedViewOptions
{
    bool continuous = true;
    int layoutMode = 0;
    int sizingMode = 0;
    int rotation = 0;
    double scale = 1.0;
    QSize size = QSize(700, 500);
    bool barsOff = true;    // fixed viewport: no scroll bars shown
    qint64 cacheBytes = 0;  // render cache limit
    bool attach = true;     // the view takes the model in open()
};

class LmPagedViewFixture
{
public:
    explicit LmPagedViewFixture(LmDocFactory &factory) : m_factory(factory) {}
    ~LmPagedViewFixture() { close(); }

    bool open(const LmTestDoc &doc, const LmPagedViewOptions &options = LmPagedViewOptions())
    {
        model = new LmDocModel;
        model->ref.ref();
        model->setMinScale(0.2);
        model->setMaxScale(4);
        model->setBook(new LmBookInfo(QStringLiteral("book")));
        model->setContinuous(options.continuous);
        model->setLayoutMode(LmDocModel::LayoutMode(options.layoutMode));
        model->setSizingMode(LmDocModel::SizingMode(options.sizingMode));
        model->setRotation(options.rotation);
        model->setScale(options.scale);
        document = LmTestDoc::open(m_factory, doc);
        if (!document)
            return false;
        model->setDocument(document);
        view = new LmPagedDocView;
        view->setRenderingThread(&renderThread);
        view->setFindingThread(&findThread);
        renderThread.start();
        findThread.start();
        if (options.barsOff) {
            view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        view->setRenderCacheSize(int(options.cacheBytes));
        view->resize(options.size);
        view->show();
        QCoreApplication::processEvents();
        if (options.attach) {
            view->setDocModel(model);
            settle();
        }
        return true;
    }

    void close()
    {
        delete view;
        view = nullptr;
        renderThread.quit();
        findThread.quit();
        renderThread.wait();
        findThread.wait();
        // Documents released on a worker thread are deleted on this one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (model)
            model->release();
        model = nullptr;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    LmPagedDocViewPrivate *d() const { return LmPagedDocViewPrivate::get(view); }
    LmAnnotations *annotations() const { return model->book()->annotations(); }

    // Runs a pending relayout and visible-page update now.
    void layOut()
    {
        QMetaObject::invokeMethod(view, "relayoutPages");
        QMetaObject::invokeMethod(view, "updateVisiblePages");
    }

    // Until none is pending.
    void settle()
    {
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents();
            if (!d()->relayoutPending && !d()->updatePending)
                break;
            layOut();
        }
    }

    // Waits until the render cache holds the page's image.
    bool waitImage(int page, int msecs = 10000)
    {
        QElapsedTimer timer;
        timer.start();
        while (d()->renderCache->image(page).isNull() && timer.elapsed() < msecs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        return !d()->renderCache->image(page).isNull();
    }

    // Waits until every visible page has its image and shows it.
    bool waitRendered(int msecs = 60000)
    {
        settle();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < msecs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            bool done = d()->firstVisiblePage >= 0 && d()->renderCache->wait(0);
            for (int i = d()->firstVisiblePage; done && i < d()->endVisiblePage; ++i)
                done = !d()->renderCache->image(i).isNull();
            if (done) {
                QCoreApplication::processEvents();
                return true;
            }
            QThread::msleep(5);
        }
        return false;
    }

    QImage grab() const { return view->viewport()->grab().toImage(); }

    // The page image origin of a page in the viewport.
    QPoint origin(int page) const
    {
        QRect margins;
        const QRect frame = view->pageExtents(page, &margins);
        return frame.topLeft() + margins.topLeft() - view->scrollPosition();
    }

    static int barWidth()
    {
        QScrollBar bar;
        return bar.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &bar);
    }

    LmDocModel *model = nullptr;
    LmDocument *document = nullptr;
    LmPagedDocView *view = nullptr;
    QThread renderThread;
    QThread findThread;

private:
    LmDocFactory &m_factory;
};

#endif // LMPAGEDVIEWFIXTURE_H
