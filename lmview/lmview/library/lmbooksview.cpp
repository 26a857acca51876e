/*
 * Adapts one bookshelf into a flat, one-column Qt model and shows it in a list view whose delegate
 * draws each book as a fixed 134 by 200 cell: cover or format icon, a border, and an elided title
 * that a line edit renames in place. The model turns the shelf's about-to and done insert and
 * remove signals into begin and end row calls, so the shelf must emit each pair in that order.
 * Covers come from the book manager and are kept in a bounded cache, which is filled both when
 * data() reads a cover and when the manager reports a changed one. The view can add an "Add Books"
 * cell after the last book. It tracks hover and press on that cell and widens the vertical scroll
 * range so the cell can be reached.
 */
#include "lmview/library/lmbooksview.h"
#include "lmview/library/lmtooltip_p.h"

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmsvce/lmsvcutil.h>

#include <QAbstractItemDelegate>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

namespace {

// Covers received, kept by cover id: the book manager keeps fewer covers
// than a large window shows, and asking it again for an evicted one starts
// a render that evicts another.
const int kMaxKeptCovers = 512;

} // namespace

class LmBooksModelPrivate
{
public:
    // Adds or replaces a cover. Once 512 ids are kept, a new id evicts the id that was inserted
    // first. Replacing an existing id does not move it in the order, so eviction follows first
    // insertion, not last use. Example: with 512 ids kept, a new id removes coverOrder's first id
    // from covers and appends itself, so both containers stay at 512 entries.
    void keepCover(const QString& coverid, const QIcon& icon)
    {
        // A failed or empty render is not cached, so the next read asks the manager again.
        if (coverid.isEmpty() || icon.isNull())
            return;
        if (!covers.contains(coverid)) {
            if (coverOrder.size() >= kMaxKeptCovers)
                covers.remove(coverOrder.takeFirst());
            coverOrder.append(coverid);
        }
        covers.insert(coverid, icon);
    }

    LmBookshelf* shelf = nullptr;
    // Looked up by the book's format string exactly as format() returns it, with no case folding.
    QHash<QString, QIcon> formatIcons;
    QHash<QString, QIcon> covers;
    // Ids in insertion order, each also a key of covers; its front is the next to be evicted.
    QList<QString> coverOrder;
};

LmBooksModel::LmBooksModel(QObject* parent) : QAbstractItemModel(parent), d(new LmBooksModelPrivate)
{
    // Connected only if a manager exists when the model is built. Without one, covers are neither
    // loaded nor updated by signal.
    if (LmBookManager* manager = LmBookManager::instance())
        connect(manager, &LmBookManager::bookCoverChanged, this, &LmBooksModel::bookCoverChanged);
}

LmBooksModel::~LmBooksModel()
{
    delete d;
}

void LmBooksModel::setBookshelf(LmBookshelf* shelf)
{
    // Setting the same shelf again causes no reset.
    if (d->shelf == shelf)
        return;
    LmBookshelf* old = d->shelf;
    // Every connection from the old shelf is removed first, so neither its row signals nor its
    // destroyed signal (sent if it is deleted below) reach this model.
    if (old)
        disconnect(old, nullptr, this, nullptr);
    beginResetModel();
    d->shelf = shelf;
    endResetModel();
    // Deleted only now: listeners of the reset may still read the model.
    if (old && old->parent() == this)
        delete old;
    // With no shelf, the model stays empty: rowCount gives 0 and book() gives null.
    if (!shelf)
        return;
    // qOverload picks the (LmBookInfo*, int) overload of the shelf's signal.
    connect(shelf, qOverload<LmBookInfo*, int>(&LmBookshelf::bookModified), this, &LmBooksModel::bookModified);
    connect(shelf, &LmBookshelf::booksAboutToBeInserted, this, &LmBooksModel::booksAboutToBeInserted);
    connect(shelf, &LmBookshelf::booksInserted, this, &LmBooksModel::booksInserted);
    connect(shelf, &LmBookshelf::booksAboutToBeRemoved, this, &LmBooksModel::booksAboutToBeRemoved);
    connect(shelf, &LmBookshelf::booksRemoved, this, &LmBooksModel::booksRemoved);
    connect(shelf, &QObject::destroyed, this, &LmBooksModel::bookshelfDestroyed);
}

LmBookshelf* LmBooksModel::bookshelf() const
{
    return d->shelf;
}

LmBookInfo* LmBooksModel::book(const QModelIndex& index) const
{
    // The row must be in range and the shelf's book at that row must still be the pointer stored
    // in the index. A stale index whose row now holds another book therefore gives null, not the
    // wrong book.
    if (!index.isValid() || index.model() != this || !d->shelf)
        return nullptr;
    const int row = index.row();
    if (row < 0 || row >= d->shelf->books().size())
        return nullptr;
    LmBookInfo* book = d->shelf->at(row);
    return book == index.internalPointer() ? book : nullptr;
}

QModelIndex LmBooksModel::index(const LmBookInfo* book, int column) const
{
    if (!book || !d->shelf || column != 0)
        return QModelIndex();
    // The row is looked up in the shelf on every call; only column 0 exists in this flat model.
    const int row = d->shelf->indexOf(const_cast<LmBookInfo*>(book));
    if (row < 0)
        return QModelIndex();
    return createIndex(row, column, const_cast<LmBookInfo*>(book));
}

void LmBooksModel::setFormatIcons(const QHash<QString, QIcon>& icons)
{
    d->formatIcons = icons;
}

QModelIndex LmBooksModel::index(int row, int column, const QModelIndex& parent) const
{
    // hasIndex compares against rowCount, which is 0 without a shelf, so d->shelf is non-null past
    // this check.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    return createIndex(row, column, d->shelf->at(row));
}

QModelIndex LmBooksModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int LmBooksModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent has no children.
    if (parent.isValid() || !d->shelf)
        return 0;
    return d->shelf->books().size();
}

int LmBooksModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant LmBooksModel::data(const QModelIndex& index, int role) const
{
    LmBookInfo* b = book(index);
    if (!b)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case TitleRole:
        return b->title();
    case Qt::DecorationRole:
    case CoverRole: {
        const QString coverid = b->coverFileid();
        // The cache is checked first, so a kept cover costs no call to the manager.
        const auto kept = d->covers.constFind(coverid);
        if (kept != d->covers.constEnd())
            return *kept;
        LmBookManager* manager = LmBookManager::instance();
        // A missing manager, cover or icon gives no value, and the delegate then falls back to the
        // format icon.
        LmBookCover* cover = manager ? manager->loadCover(b) : nullptr;
        if (!cover || cover->icon().isNull())
            return QVariant();
        d->keepCover(cover->coverid(), cover->icon());
        return cover->icon();
    }
    case Qt::ToolTipRole:
        // Three lines. Example: title T, authors A and B, format "epub" give "Title:  T", "Author:
        // A, B", "Format: EPUB".
        return tr("Title:  ") + b->title() + QLatin1Char('\n') + tr("Author: ")
            + b->authors().join(QStringLiteral(", ")) + QLatin1Char('\n') + tr("Format: ")
            + b->format().toUpper();
    case DescriptionRole:
        return b->description();
    case FormatRole:
        return b->format();
    case FormatIconRole: {
        const auto it = d->formatIcons.constFind(b->format());
        // A format without a registered icon gives an invalid QVariant.
        return it == d->formatIcons.constEnd() ? QVariant() : QVariant(*it);
    }
    case PublisherRole:
        return b->publisher();
    case PublishedRole:
        return b->published();
    case AuthorsRole:
        return b->authors();
    default:
        return QVariant();
    }
}

bool LmBooksModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role != Qt::EditRole)
        return false;
    LmBookInfo* b = book(index);
    if (!b)
        return false;
    // An unchanged title returns true without touching the book or marking it modified.
    if (data(index, Qt::EditRole) == value)
        return true;
    const QString title = value.toString();
    // A title that checkBookTitle rejects returns false, and the book keeps its old title.
    if (!LmSvcUtil::checkBookTitle(title))
        return false;
    b->setTitle(title);
    b->confirmModified();
    return true;
}

Qt::ItemFlags LmBooksModel::flags(const QModelIndex& index) const
{
    // The root takes drops; Qt's views read nothing else of its flags.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    // Rows can be selected and edited but not dragged.
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

// The changed fields are ignored and the whole row is refreshed. A book not on the shelf gives an
// invalid index and no signal.
void LmBooksModel::bookModified(LmBookInfo* book, int)
{
    const QModelIndex i = index(book, 0);
    if (i.isValid())
        emit dataChanged(i, i);
}

void LmBooksModel::bookCoverChanged(LmBookCover* cover)
{
    if (!cover)
        return;
    // The cache is updated even without a shelf, so a shelf set later reads the fresh cover.
    d->keepCover(cover->coverid(), cover->icon());
    if (!d->shelf)
        return;
    // Several books can share one cover id, and each of them gets its own dataChanged.
    const QList<LmBookInfo*> books = d->shelf->booksOfCover(cover->coverid());
    for (LmBookInfo* b : books) {
        const QModelIndex i = index(b, 0);
        if (i.isValid())
            emit dataChanged(i, i);
    }
}

void LmBooksModel::booksAboutToBeInserted(int first, int last)
{
    // first and last are inclusive, as Qt's begin calls expect; the matching end comes from the
    // shelf's done signal.
    beginInsertRows(QModelIndex(), first, last);
}

void LmBooksModel::booksInserted(int, int)
{
    endInsertRows();
}

void LmBooksModel::booksAboutToBeRemoved(int first, int last)
{
    beginRemoveRows(QModelIndex(), first, last);
}

void LmBooksModel::booksRemoved(int, int)
{
    endRemoveRows();
}

void LmBooksModel::bookshelfDestroyed(QObject* object)
{
    // Signals from a shelf that is no longer current are ignored.
    if (object != d->shelf)
        return;
    // The shelf's members are gone already: forget it before anyone reads.
    d->shelf = nullptr;
    // The empty reset makes views ask rowCount again, which now gives 0.
    beginResetModel();
    endResetModel();
}

// ---- delegate

class LmBooksViewDelegate : public QAbstractItemDelegate, public LmObject
{
public:
    explicit LmBooksViewDelegate(QObject* parent) : QAbstractItemDelegate(parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Fixed cell size; addBooksButtonRect uses the same 134 by 200.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(134, 200); }
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex&) const override
    {
        // The editor covers only the title strip, not the cover.
        editor->setGeometry(titleRect(option.rect));
    }
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        // Book tool tips are shown by lmShowPlainToolTip; other help events go to the base class.
        if (event && event->type() == QEvent::ToolTip && view && index.isValid())
            return lmShowPlainToolTip(event, view, index);
        return QAbstractItemDelegate::helpEvent(event, view, option, index);
    }

    static QRect titleRect(const QRect& r)
    {
        // Example: for a cell from (0,0) to (133,199), the title spans (2,166) to (131,193), below
        // the cover box that ends at y 160.
        return QRect(QPoint(r.left() + 2, r.top() + 166), QPoint(r.right() - 2, r.bottom() - 6));
    }

private:
    void commitAndCloseEditor(QLineEdit* editor)
    {
        // commitData comes first, so the view calls setModelData while the editor still exists;
        // closing it after that is what lets the view delete it.
        emit commitData(editor);
        emit closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
};

void LmBooksViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    const QRect r = option.rect;
    const int x1 = r.left(), y1 = r.top();
    // The painter state is restored at the end, so the pens and brushes set here do not leak into
    // the next cell.
    painter->save();
    // Selected or focused cells are yellow in an active window and grey otherwise; hovered cells
    // get a lighter yellow.
    if (option.state & (QStyle::State_Selected | QStyle::State_HasFocus))
        painter->fillRect(r, (option.state & QStyle::State_Active) ? QColor(252, 234, 166) : QColor(230, 230, 230));
    else if (option.state & QStyle::State_MouseOver)
        painter->fillRect(r, QColor(252, 240, 192));

    const QRect box(QPoint(x1 + 1, y1 + 1), QPoint(x1 + 131, y1 + 160));
    painter->fillRect(box, Qt::white);
    // The cover is drawn at up to 128 by 156. Without a cover, the format icon is drawn at 64 by
    // 64, centred in the same box.
    QIcon icon = index.data(LmBooksModel::CoverRole).value<QIcon>();
    QSize size(128, 156);
    if (icon.isNull()) {
        icon = index.data(LmBooksModel::FormatIconRole).value<QIcon>();
        size = QSize(64, 64);
    }
    if (!icon.isNull()) {
        const QPixmap pm = icon.pixmap(size, QIcon::Normal, QIcon::Off);
        // Dividing by devicePixelRatio gives logical size, so centring works on scaled screens.
        // Example: a 64 icon rendered at ratio 2 is 128 device pixels, back to 64 logical, so x =
        // x1 + 3 + (128 - 64) / 2 = x1 + 35.
        const QSize ps = pm.size() / pm.devicePixelRatio();
        painter->drawPixmap(x1 + 3 + (128 - ps.width()) / 2, y1 + 3 + (156 - ps.height()) / 2, pm);
    }
    painter->setPen(QColor(227, 227, 227));
    painter->setBrush(Qt::NoBrush);
    // Shrunk by one pixel so the pen's right and bottom edges stay inside the white box.
    painter->drawRect(box.adjusted(0, 0, -1, -1));

    const QRect title = titleRect(r);
    painter->setPen(Qt::black);
    // Single line, elided at the right to the strip's width.
    painter->drawText(title, Qt::TextSingleLine | Qt::AlignVCenter | Qt::AlignHCenter,
                      painter->fontMetrics().elidedText(index.data(LmBooksModel::TitleRole).toString(),
                                                        Qt::ElideRight, title.width()));
    painter->restore();
}

QWidget* LmBooksViewDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    QLineEdit* editor = new QLineEdit(parent);
    editor->setStyleSheet(QStringLiteral("border: 0px"));
    QPointer<QLineEdit> guard(editor);
    // createEditor is const, but committing and closing emit the delegate's signals.
    LmBooksViewDelegate* self = const_cast<LmBooksViewDelegate*>(this);
    // Queued, so commit and close run after the editor's signal has returned. The QPointer turns
    // the call into nothing if the editor was deleted before it arrives.
    connect(editor, &QLineEdit::editingFinished, self, [self, guard] {
        if (guard)
            self->commitAndCloseEditor(guard);
    }, Qt::QueuedConnection);
    return editor;
}

void LmBooksViewDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    // Editors of any other type are ignored.
    if (QLineEdit* edit = qobject_cast<QLineEdit*>(editor))
        edit->setText(index.data(LmBooksModel::TitleRole).toString());
}

void LmBooksViewDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (QLineEdit* edit = qobject_cast<QLineEdit*>(editor))
        model->setData(index, edit->text(), Qt::EditRole);
}

// ---- view

class LmBooksViewPrivate
{
public:
    LmBooksModel* model = nullptr;
    // Whether the "Add Books" cell is shown at all.
    bool addBooks = false;
    // True while the pointer is over the cell; used only to pick its shade.
    bool hover = false;
    // True from a press on the cell until the next release.
    bool pressed = false;
};

LmBooksView::LmBooksView(QWidget* parent) : QListView(parent), d(new LmBooksViewPrivate)
{
    // The model is parented to the view and lives as long as it.
    d->model = new LmBooksModel(this);
    setModel(d->model);
    setItemDelegate(new LmBooksViewDelegate(this));
    // Move events then arrive without a held button, which hover tracking needs.
    setAttribute(Qt::WA_MouseTracking);
    // Renaming starts only from the platform's edit key, not from clicks.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setContextMenuPolicy(Qt::CustomContextMenu);
}

LmBooksView::~LmBooksView()
{
    delete d;
}

LmBooksModel* LmBooksView::booksModel() const
{
    return d->model;
}

void LmBooksView::setBookshelf(LmBookshelf* shelf)
{
    d->model->setBookshelf(shelf);
}

LmBookshelf* LmBooksView::bookshelf() const
{
    return d->model->bookshelf();
}

void LmBooksView::setUndoStack(QUndoStack* stack)
{
    d->model->setUndoStack(stack);
}

QUndoStack* LmBooksView::undoStack() const
{
    return d->model->undoStack();
}

LmBookInfo* LmBooksView::book(const QModelIndex& index) const
{
    return d->model->book(index);
}

QModelIndex LmBooksView::index(const LmBookInfo* book, int column) const
{
    return d->model->index(book, column);
}

void LmBooksView::setFormatIcons(const QHash<QString, QIcon>& icons)
{
    d->model->setFormatIcons(icons);
}

LmBookInfo* LmBooksView::currentBook() const
{
    return d->model->book(currentIndex());
}

void LmBooksView::setEnableAddBooks(bool enable)
{
    d->addBooks = enable;
    // The delayed layout ends in updateGeometries, which stretches the scroll range to the cell;
    // the update repaints it.
    scheduleDelayedItemsLayout();
    viewport()->update();
}

QRect LmBooksView::addBooksButtonRect(bool viewportCoordinates) const
{
    const int rows = d->model->rowCount();
    // rectForIndex gives content coordinates, hence the optional shift by the scroll bars below.
    const QRect last = rows > 0 ? rectForIndex(d->model->index(rows - 1, 0)) : QRect();
    const int s = spacing();
    const int w = viewport()->width();
    QPoint topLeft;
    // Example, with spacing 6 and the last book's right edge at 280: a 500-wide viewport has room
    // (280 + 12 + 134 = 426), so the cell starts at (286, last.top). A 400-wide viewport wraps it
    // to (6, last.bottom + 6).
    if (w < last.right() + 2 * s + 134)
        topLeft = QPoint(s, last.bottom() + s);
    else
        topLeft = QPoint(last.right() + s, last.isValid() ? last.top() : s);
    QRect cell(topLeft, QSize(134, 200));
    if (viewportCoordinates)
        cell.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    return cell;
}

void LmBooksView::mousePressEvent(QMouseEvent* event)
{
    QListView::mousePressEvent(event);
    if (!d->addBooks)
        return;
    // Recomputed on every press, so a press elsewhere clears it.
    d->pressed = addBooksButtonRect(true).contains(event->pos());
    if (d->pressed)
        viewport()->update(addBooksButtonRect(true));
}

void LmBooksView::mouseMoveEvent(QMouseEvent* event)
{
    QListView::mouseMoveEvent(event);
    if (!d->addBooks)
        return;
    const bool hover = addBooksButtonRect(true).contains(event->pos());
    // The cell is repainted only when the pointer enters or leaves it.
    if (hover != d->hover) {
        d->hover = hover;
        viewport()->update(addBooksButtonRect(true));
    }
}

void LmBooksView::mouseReleaseEvent(QMouseEvent* event)
{
    QListView::mouseReleaseEvent(event);
    // Only a release after a press on the cell counts. It emits only if the cell is still enabled
    // and the release is also inside the cell, as with a push button.
    if (!d->pressed)
        return;
    d->pressed = false;
    const QRect cell = addBooksButtonRect(true);
    viewport()->update(cell);
    if (d->addBooks && cell.contains(event->pos()))
        emit addBooksClicked();
}

void LmBooksView::paintEvent(QPaintEvent* event)
{
    const QRect cell = addBooksButtonRect(true);
    if (d->addBooks && cell.intersects(event->rect())) {
        QPainter painter(viewport());
        const QRect in = cell.adjusted(5, 5, -5, -5);
        const int x1 = in.left(), y1 = in.top(), x2 = in.right(), y2 = in.bottom();
        // Shade 180 while pressed, 200 while hovered, 230 otherwise.
        const int v = d->pressed ? 180 : d->hover ? 200 : 230;
        const QColor grey(v, v, v);
        painter.setPen(QPen(grey, 4));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(in);
        // For the 124 by 190 inner box, f is 89, so the horizontal bar is 12 high and 94 wide. g
        // is 56, so the vertical bar is 12 wide and 90 high; together they draw a plus sign.
        const int f = (y2 - y1 + 1) / 2 - 6;
        const int g = (x2 - x1 + 1) / 2 - 6;
        painter.fillRect(QRect(QPoint(x1 + 15, y1 + f), QPoint(x2 - 15, y2 - f)), grey);
        painter.fillRect(QRect(QPoint(x1 + g, y1 + 50), QPoint(x2 - g, y2 - 50)), grey);
    }
    QListView::paintEvent(event);
}

bool LmBooksView::viewportEvent(QEvent* event)
{
    // Over the cell the tip is "Add Books" and the event is consumed; elsewhere the delegate's
    // helpEvent handles it.
    if (event->type() == QEvent::ToolTip && d->addBooks) {
        QHelpEvent* help = static_cast<QHelpEvent*>(event);
        if (addBooksButtonRect(true).contains(help->pos())) {
            QToolTip::showText(help->globalPos(), tr("Add Books"), viewport());
            return true;
        }
    }
    return QListView::viewportEvent(event);
}

void LmBooksView::updateGeometries()
{
    QListView::updateGeometries();
    if (!d->addBooks)
        return;
    QScrollBar* bar = verticalScrollBar();
    const int bottom = addBooksButtonRect(false).bottom();
    // pageStep plus maximum is the content height the base class allowed for. Example: with the
    // cell's bottom at 900, spacing 6 and a viewport 600 high, the maximum becomes 306, so the
    // cell plus one spacing fits.
    if (bottom > bar->pageStep() + bar->maximum())
        bar->setRange(0, spacing() + bottom - viewport()->height());
}
