#ifndef LMTESTDOCVIEW_H
#define LMTESTDOCVIEW_H

// A minimal document view for the tests: a plain widget with the view
// interface and the five view signals. Its private part records every hook
// call ("scale 1.5", "document", ...) and the thread it ran on.

#include <lmview/docview/lmabstractdocview.h>
#include <lmview/docview/lmabstractdocview_p.h>

#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtWidgets/QWidget>

class LmTestDocViewPrivate : public LmAbstractDocViewPrivate
{
    Q_OBJECT
public:
    void documentChanged(LmDocument *doc) override
    {
        hooks.append(QStringLiteral("document"));
        // The hook is logged before it is forwarded, so the entry exists whatever the base does
        // with the call.
        LmAbstractDocViewPrivate::documentChanged(doc);
    }
    void documentLoaded(LmDocument *doc) override
    {
        hooks.append(QStringLiteral("loaded"));
        // Lets a test check which thread ran the load hook; nullptr means no load has arrived yet.
        loadedOn = QThread::currentThread();
        LmAbstractDocViewPrivate::documentLoaded(doc);
    }
    void annotationsInserted(LmAnnotation *, int first, int last) override
    {
        // Only logged, not forwarded; for example, rows 2 to 4 log "inserted 2 4".
        hooks.append(QStringLiteral("inserted %1 %2").arg(first).arg(last));
    }
    void annotationsReset() override { hooks.append(QStringLiteral("reset")); }
    void scaleChanged(double s) override
    {
        // QString::arg(double) drops trailing zeros, so a scale of 2.0 logs "scale 2".
        hooks.append(QStringLiteral("scale %1").arg(s));
        LmAbstractDocViewPrivate::scaleChanged(s);
    }
    void rotationChanged(int r) override
    {
        hooks.append(QStringLiteral("rotation %1").arg(r));
        LmAbstractDocViewPrivate::rotationChanged(r);
    }
    void sizingModeChanged(int mode) override
    {
        hooks.append(QStringLiteral("sizing %1").arg(mode));
        LmAbstractDocViewPrivate::sizingModeChanged(mode);
    }
    void mouseModeChanged(int mode) override
    {
        hooks.append(QStringLiteral("mouse %1").arg(mode));
        LmAbstractDocViewPrivate::mouseModeChanged(mode);
    }

    QStringList hooks;
    QThread *loadedOn = nullptr;
};

class LmTestDocView : public QWidget, public LmAbstractDocView
{
    Q_OBJECT
    Q_INTERFACES(LmAbstractDocView)
public:
    // canRotate and additive zoom as a paged (true, false) or fluid view.
    explicit LmTestDocView(bool canRotate = true, bool additiveZoom = false)
        : LmAbstractDocView(*new LmTestDocViewPrivate)
    {
        // Here docViewPrivate() returns the LmTestDocViewPrivate handed to the base above, and
        // init binds it to this widget.
        docViewPrivate()->init(this, this, canRotate, true, additiveZoom);
        // A fixed size makes viewportRect() predictable: QRect(0, 0, 400, 300).
        resize(400, 300);
    }

    // The cast holds because the constructor always installs an LmTestDocViewPrivate.
    LmTestDocViewPrivate *priv() const { return static_cast<LmTestDocViewPrivate *>(docViewPrivate()); }
    QStringList &hooks() { return priv()->hooks; }

    int currentPage() const override { return current; }
    void setCurrentPage(int page) override
    {
        calls.append(QStringLiteral("setCurrentPage %1").arg(page));
        // The call is logged even when the page is unchanged, but then no signal is emitted; for
        // example, setCurrentPage(-1) on a new view only logs.
        if (page == current)
            return;
        current = page;
        emit currentPageChanged(page);
    }
    bool hasDocFocus() const override { return hasFocus(); }
    void setDocFocus() override { setFocus(Qt::OtherFocusReason); }
    void select(const LmDocRange &range) override { selection = range; }
    void selectAll() override { calls.append(QStringLiteral("selectAll")); }
    void deselect() override { selection = LmDocRange(); }
    // A null range, as left by deselect, means no selection.
    bool hasSelection() const override { return !selection.isNull(); }
    int selectionType() const override { return selection.type(); }
    LmDocRange selectedRange() const override { return selection; }
    // Returns the text field, not the text of the selected range.
    QString selectedText() const override { return text; }
    void findText(const QString &t, FindFlags) override { calls.append(QStringLiteral("find ") + t); }
    QRect viewportRect() const override { return rect(); }
    LmDocRange viewportRange() const override { return visible; }
    void ensureVisible(const LmDocRange &range, int xMargin, int yMargin) override
    {
        shown = range;
        calls.append(QStringLiteral("ensureVisible %1 %2").arg(xMargin).arg(yMargin));
    }
    void gotoOutline(LmOutline *) override {}
    void gotoAnnotation(LmAnnotation *) override {}

    // -1 means no page has been set yet.
    int current = -1;
    LmDocRange selection;
    LmDocRange visible;
    // Holds the last range passed to ensureVisible; visible is only read here, through
    // viewportRange.
    LmDocRange shown;
    QString text;
    QStringList calls;

signals:
    void currentPageChanged(int page);
    void viewportChanged();
    void selectionChanged();
    void actionsUpdated();
    void mouseModeChanged();
};

#endif // LMTESTDOCVIEW_H
