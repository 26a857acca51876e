#ifndef LMPAGEDDOCVIEW_H
#define LMPAGEDDOCVIEW_H

#include "lmview/docview/lmabstractdocview.h"
#include "lmview/lmview_global.h"
#include <lmcore/lmdocrange.h>
#include <lmcore/lmlinkdest.h>

#include <QtCore/QList>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtWidgets/QAbstractScrollArea>

class QThread;
class LmPagedDocViewPrivate;

// Shows a paged document as page images in a scroll area: continuously or
// one page (row) at a time, one or two pages side by side, zoomed and
// rotated. Pages render on the rendering thread, searches run on the
// finding thread; the application gives both threads.
class LMVIEW_EXPORT LmPagedDocView : public QAbstractScrollArea, public LmAbstractDocView
{
    Q_OBJECT
    Q_INTERFACES(LmAbstractDocView)
public:
    explicit LmPagedDocView(QWidget *parent = nullptr);
    ~LmPagedDocView() override;

    int currentPage() const override;
    void setCurrentPage(int page) override;
    bool hasDocFocus() const override;
    void setDocFocus() override;
    void select(const LmDocRange &range) override;
    void selectAll() override;
    void deselect() override;
    bool hasSelection() const override;
    int selectionType() const override;
    LmDocRange selectedRange() const override;
    QString selectedText() const override;
    QRect viewportRect() const override;
    LmDocRange viewportRange() const override;
    void ensureVisible(const LmDocRange &range, int xMargin, int yMargin) override;

    // The frame of a page in content coordinates (before scrolling); margins
    // gets the frame margins (left, top, right, bottom) as its coordinates.
    QRect pageExtents(int page, QRect *margins = nullptr) const;
    QPoint scrollPosition() const;
    void setScrollPosition(const QPoint &position);
    LmDocPoint docPointFromViewPoint(const QPoint &point, bool exact) const;
    QPoint viewPointFromDocPoint(const LmDocPoint &point) const;
    LmLinkDest scrollDest() const;
    void scrollTo(const LmLinkDest &dest);

    void setRenderingThread(QThread *thread);
    void setFindingThread(QThread *thread);
    void setRenderCacheSize(int bytes);

public slots:
    void findText(const QString &subString, LmAbstractDocView::FindFlags options) override;
    void gotoOutline(LmOutline *outline) override;
    void gotoAnnotation(LmAnnotation *annot) override;

signals:
    void currentPageChanged(int page);
    void viewportChanged();
    void selectionChanged();
    void actionsUpdated();
    void mouseModeChanged();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private slots:
    void renderFinished(int page);
    void findMatched(const QString &subString, int page, int offset, quint64 generation, quint64 request);
    void findOccurred(const QString &subString, int page, const QList<int> &offsets, quint64 generation,
                      quint64 request);
    void relayoutPages();
    void checkViewport();
    void updateVisiblePages(int newValue);
    void updateVisiblePages();
    void updateDocNavStack();
    void docNavStackNavigateTo(int index);
    void scrollUp(bool singleStep);
    void scrollUp();
    void scrollDown(bool singleStep);
    void scrollDown();

private:
    Q_DISABLE_COPY(LmPagedDocView)
    friend class LmPagedDocViewPrivate;
    LmPagedDocViewPrivate *pd() const;
};

#endif // LMPAGEDDOCVIEW_H
