/*
 * Shows an LmTocModel in a header-less tree whose delegate draws each entry's title, with its page
 * text at one edge of the row. The delegate keeps the index seen in paint() so that drawDisplay,
 * which gets only text and a rectangle, can ask the model for the page label and page number
 * roles. paint must therefore run before drawDisplay for the same item. Clicks and activations
 * become gotoOutline signals that carry the entry, or null.
 */
#include "lmtocview.h"
#include "lmtocmodel.h"
#include "lmtocview_p.h"
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QStyle>

// ---------------------------------------------------------------------------
// LmTocViewDelegate

LmTocViewDelegate::LmTocViewDelegate(QObject *parent)
    : QItemDelegate(parent)
{
}

void LmTocViewDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const
{
    // drawDisplay has no index parameter; the index stored here is read back there during the same
    // paint call.
    m_index = index;
    QItemDelegate::paint(painter, option, index);
}

void LmTocViewDelegate::pageRects(const QRect &rect, int w, int m, Qt::LayoutDirection direction,
                                  QRect *titleRect, QRect *pageRect)
{
    // QRect built from two points includes both. Example, left to right, x from 0 to 199, w 30, m
    // 2: title 0..166, page 164..199. Right to left: page 0..35, title 33..199.
    const int x1 = rect.left();
    const int x2 = rect.right();
    if (direction == Qt::RightToLeft) {
        *titleRect = QRect(QPoint(x1 + w + 3, rect.top()), QPoint(x2, rect.bottom()));
        *pageRect = QRect(QPoint(x1, rect.top()), QPoint(x1 + 2 * m + w + 1, rect.bottom()));
    } else {
        *titleRect = QRect(QPoint(x1, rect.top()), QPoint(x2 - w - 3, rect.bottom()));
        *pageRect = QRect(QPoint(x2 - w - 3 - 2 * m + 2, rect.top()), QPoint(x2, rect.bottom()));
    }
}

void LmTocViewDelegate::drawDisplay(QPainter *painter, const QStyleOptionViewItem &option,
                                    const QRect &rect, const QString &text) const
{
    const QVariant label = m_index.data(LmTocModel::PageLabelRole);
    const QVariant number = m_index.data(LmTocModel::PageNumberRole);
    // A label is used only when the model returns a string. When there is none, or it is empty,
    // the 1-based page number is shown instead.
    QString page = label.type() == QVariant::String ? label.toString() : QString();
    if (page.isEmpty() && number.isValid() && number.canConvert<QString>())
        page = number.toString();
    if (page.isEmpty()) {
        // No page to show: the title spans the row.
        QItemDelegate::drawDisplay(painter, option, rect, text);
        return;
    }

    // The page text is measured in the item's font. Its width w, together with the style's
    // focus-frame margin m, sets how much of the row the page column takes.
    QTextDocument measure;
    measure.setDefaultFont(option.font);
    measure.setPlainText(page);
    const int w = int(measure.size().width());
    const int m = QApplication::style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, nullptr);
    QRect titleRect, pageRect;
    pageRects(rect, w, m, option.direction, &titleRect, &pageRect);

    QItemDelegate::drawDisplay(painter, option, titleRect, text);
    QStyleOptionViewItem pageOption(option);
    // The vertical alignment is kept, but the page text is right-aligned within its rectangle.
    pageOption.displayAlignment = (option.displayAlignment & ~Qt::AlignHorizontal_Mask) | Qt::AlignRight;
    QItemDelegate::drawDisplay(painter, pageOption, pageRect, page);
}

// ---------------------------------------------------------------------------
// LmTocView

LmTocView::LmTocView(QWidget *parent)
    : QTreeView(parent)
    , d(new LmTocViewPrivate)
{
    d->q = this;
    d->model = new LmTocModel(this);
    setModel(d->model);
    header()->hide();
    setItemDelegate(new LmTocViewDelegate(this));
    setContextMenuPolicy(Qt::CustomContextMenu);
    // Both signals go to the index overload; an invalid index there falls back to the current
    // item.
    connect(this, &QAbstractItemView::clicked, this, qOverload<QModelIndex>(&LmTocView::gotoOutline));
    connect(this, &QAbstractItemView::activated, this, qOverload<QModelIndex>(&LmTocView::gotoOutline));
}

LmTocView::~LmTocView()
{
    delete d;
}

void LmTocView::setDocument(LmDocument *document)
{
    d->model->setDocument(document);
}

LmDocument *LmTocView::document() const
{
    return d->model->document();
}

QModelIndex LmTocView::indexFromOutline(LmOutline *outline) const
{
    return d->model->indexFromOutline(outline);
}

LmOutline *LmTocView::outlineFromIndex(const QModelIndex &index) const
{
    return d->model->outlineFromIndex(index);
}

LmOutline *LmTocView::currentOutline() const
{
    return d->model->outlineFromIndex(currentIndex());
}

void LmTocView::gotoOutline(QModelIndex index)
{
    if (!index.isValid())
        index = currentIndex();
    // Null is emitted when the index names no entry, for example when there is no current item or
    // no outline is loaded.
    emit gotoOutline(d->model->outlineFromIndex(index));
}

void LmTocView::gotoOutline()
{
    gotoOutline(QModelIndex());
}
