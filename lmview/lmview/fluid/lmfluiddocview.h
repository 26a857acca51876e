#ifndef LMFLUIDDOCVIEW_H
#define LMFLUIDDOCVIEW_H

#include "lmview/docview/lmabstractdocview.h"
#include "lmview/lmview_global.h"

#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

class QPainter;
class LmFluidDocViewPrivate;

// Shows a reflowable document section by section in the web engine. Each
// section comes through the lmdoc: scheme; the page script maps selections,
// places and annotation ranges (URL ranges) between the page and the
// document, and the view draws highlights and underlines over the page.
// "Page" in the view interface means section here.
class LMVIEW_EXPORT LmFluidDocView : public QWidget, public LmAbstractDocView
{
    Q_OBJECT
    Q_INTERFACES(LmAbstractDocView)
public:
    // With inspector, the engine's developer tools sit below the page.
    explicit LmFluidDocView(bool inspector = false, QWidget *parent = nullptr);
    ~LmFluidDocView() override;

    // Reads the page script and the user style sheet; once, before the
    // first view is created.
    static void loadResources();
    // Clears the engine's memory caches, which every view shares (each
    // document is served under a host of its own, so none stands for
    // another there).
    static void clearMemoryCaches();

    // Loads "lmdoc:" followed by the path (a content path, possibly with a
    // fragment), under the document's host; nothing without a document.
    void load(const QString &path);
    QWidget *webView() const;
    QPoint scrollPosition() const;
    // Applied when the pending load finishes when one is under way.
    void setScrollPosition(const QPoint &position);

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

public slots:
    void findText(const QString &subString, LmAbstractDocView::FindFlags options) override;
    void gotoOutline(LmOutline *outline) override;
    void gotoAnnotation(LmAnnotation *annot) override;
    void showInspector();
    void hideInspector();

signals:
    void currentPageChanged(int page);
    void viewportChanged();
    void selectionChanged();
    void actionsUpdated();
    void mouseModeChanged();

private slots:
    void webViewPostPaintEvent(QPainter *painter, const QRect &rect);
    void webViewLoadStarted();
    void webViewLoadFinished(bool ok);
    void webViewSelectionChanged();
    void docNavStackNavigateTo(int index);

private:
    Q_DISABLE_COPY(LmFluidDocView)
    friend class LmFluidDocViewPrivate;
    LmFluidDocViewPrivate *fd() const;
};

#endif // LMFLUIDDOCVIEW_H
