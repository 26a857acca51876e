/*
 * Shows a list of transfer tasks as a one-column Qt model and a list view that paints each task
 * through its own delegate. LmTransModel mirrors an LmTransTasks list that it does not delete. It
 * turns the list's insert and remove notices into Qt row changes, and each task's state,
 * configuration and progress signals into dataChanged for that task's row. Each index carries its
 * task's pointer, so task() can reject an index whose row now holds another task. The delegate
 * reads the name, the sizes and the icons through the custom roles and paints a 50-pixel row with
 * a progress bar, while LmTransView owns one model and one delegate and passes its calls on to the
 * model.
 */
#include "lmview/library/lmtransview.h"
#include "lmview/library/lmtooltip_p.h"

#include <lmdata/lmtranstask.h>

#include <QAbstractItemDelegate>
#include <QCoreApplication>
#include <QPainter>

namespace {

// width * part / whole rounded down, for 0 <= part <= whole, by long
// division: the plain product leaves 64 bits for sizes near their limit.
qint64 scaledPart(int width, qint64 part, qint64 whole)
{
    // Any non-positive input gives 0, so a zero or unknown file size never reaches a division.
    if (width <= 0 || part <= 0 || whole <= 0)
        return 0;
    const quint64 w = quint64(whole);
    quint64 quotient = 0;
    quint64 rest = 0; // below whole: twice it and rest + part fit in 64 bits
    // Long division over the bits of width, highest first: after each step quotient * whole + rest
    // equals the bits taken so far times part, so at the end quotient is width * part / whole
    // rounded down. Bit 31 is never set in a non-negative int. Example: width 100, part 3 and
    // whole 7 end with quotient 42 and rest 6, as 300 = 42 * 7 + 6.
    for (int bit = 30; bit >= 0; --bit) {
        quotient <<= 1;
        rest <<= 1;
        if (rest >= w) {
            rest -= w;
            ++quotient;
        }
        // With part <= whole and rest below whole, the sum stays below twice whole, so one
        // subtraction brings rest back into range.
        if (width & (1 << bit)) {
            rest += quint64(part);
            if (rest >= w) {
                rest -= w;
                ++quotient;
            }
        }
    }
    return qint64(quotient);
}

} // namespace

// The list shown and the icons that data() hands out by role.
class LmTransModelPrivate
{
public:
    // Not deleted by the model; tasksDestroyed clears it when the list goes.
    LmTransTasks* tasks = nullptr;
    QHash<QString, QIcon> formatIcons;
    QHash<int, QIcon> stateIcons;
};

LmTransModel::LmTransModel(QObject* parent) : QAbstractItemModel(parent), d(new LmTransModelPrivate)
{
}

LmTransModel::~LmTransModel()
{
    delete d;
}

void LmTransModel::setTasks(LmTransTasks* tasks)
{
    // Setting the same list again keeps its connections and does not reset the views.
    if (d->tasks == tasks)
        return;
    // The old list's signals are cut first, so none of them arrives for rows of a model about to
    // be reset.
    if (d->tasks)
        disconnect(d->tasks, nullptr, this, nullptr);
    // The reset brackets the swap, so views read rowCount afresh from the new list.
    beginResetModel();
    d->tasks = tasks;
    endResetModel();
    if (!tasks)
        return;
    // Per-task signals become dataChanged. The insert and remove pairs below become Qt's begin and
    // end calls, which needs the list to announce each change before it makes it and to report it
    // afterwards.
    connect(tasks, qOverload<LmTransTask*, int>(&LmTransTasks::taskStateChanged), this,
            &LmTransModel::taskStateChanged);
    connect(tasks, qOverload<LmTransTask*>(&LmTransTasks::taskConfigChanged), this,
            &LmTransModel::taskConfigChanged);
    connect(tasks, qOverload<LmTransTask*, int, int>(&LmTransTasks::taskProgress), this,
            &LmTransModel::taskProgress);
    connect(tasks, &LmTransTasks::tasksAboutToBeInserted, this, &LmTransModel::tasksAboutToBeInserted);
    connect(tasks, &LmTransTasks::tasksInserted, this, &LmTransModel::tasksInserted);
    connect(tasks, &LmTransTasks::tasksAboutToBeRemoved, this, &LmTransModel::tasksAboutToBeRemoved);
    connect(tasks, &LmTransTasks::tasksRemoved, this, &LmTransModel::tasksRemoved);
    connect(tasks, &QObject::destroyed, this, &LmTransModel::tasksDestroyed);
}

LmTransTasks* LmTransModel::tasks() const
{
    return d->tasks;
}

LmTransTask* LmTransModel::task(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this || !d->tasks)
        return nullptr;
    const int row = index.row();
    if (row < 0 || row >= d->tasks->count())
        return nullptr;
    LmTransTask* task = d->tasks->at(row);
    // The pointer stored at creation must still match the row's task. Example: an index made for
    // task A at row 2 yields null once a removal of row 0 has moved task C into row 2.
    return task == index.internalPointer() ? task : nullptr;
}

QModelIndex LmTransModel::index(const LmTransTask* task, int column) const
{
    if (!task || !d->tasks || column != 0)
        return QModelIndex();
    // The row is looked up on each call, so the returned index follows the task after rows above
    // it are inserted or removed.
    const int row = d->tasks->indexOf(const_cast<LmTransTask*>(task));
    if (row < 0)
        return QModelIndex();
    return createIndex(row, column, const_cast<LmTransTask*>(task));
}

void LmTransModel::setFormatIcons(const QHash<QString, QIcon>& icons)
{
    d->formatIcons = icons;
}

void LmTransModel::setStateIcons(const QHash<int, QIcon>& icons)
{
    d->stateIcons = icons;
}

// Groups the task states into the keys under which setStateIcons' hash is searched.
int LmTransModel::stateIconKey(int state)
{
    switch (state) {
    case LmTransTask::Starting:
    case LmTransTask::Running:
        return 0;
    case LmTransTask::Idle:
    case LmTransTask::Pausing:
    case LmTransTask::Paused:
    case LmTransTask::Stopping:
    case LmTransTask::Stopped:
        return 1;
    case LmTransTask::Finished:
        return 2;
    case LmTransTask::Failed:
        return 3;
    default:
        return -1;
    }
}

// Example: 1048575 bytes stays under the megabyte threshold and prints as "1024.00KB", since two
// fixed decimals round up; a negative size prints as raw bytes.
QString LmTransModel::sizeText(qint64 bytes)
{
    if (bytes < 0)
        return QString::number(bytes) + QLatin1Char('B');
    if (bytes >= 1048576)
        return QString::number(double(bytes) / 1048576.0, 'f', 2) + QLatin1String("MB");
    if (bytes >= 1024)
        return QString::number(double(bytes) / 1024.0, 'f', 2) + QLatin1String("KB");
    return QString::number(bytes) + QLatin1Char('B');
}

QModelIndex LmTransModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // hasIndex checks row against rowCount, which is 0 without a list, so d->tasks is set when
    // this line runs.
    return createIndex(row, column, d->tasks->at(row));
}

// A flat list: no index has a parent.
QModelIndex LmTransModel::parent(const QModelIndex&) const
{
    return QModelIndex();
}

int LmTransModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() || !d->tasks)
        return 0;
    return d->tasks->count();
}

int LmTransModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QVariant LmTransModel::data(const QModelIndex& index, int role) const
{
    const LmTransTask* t = task(index);
    if (!t)
        return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    // The tool tip and the edit value are the name as well; the delegate shows the tip as plain
    // text.
    case Qt::ToolTipRole:
    case NameRole:
        return t->name();
    case FileSizeRole:
        return t->fileSize();
    case TransSizeRole:
        return t->transSize();
    case FormatIconRole: {
        const QString format = t->fileFormat();
        const auto it = d->formatIcons.constFind(format);
        // An empty format gives no icon, even when the hash holds an entry for it.
        if (format.isEmpty() || it == d->formatIcons.constEnd())
            return QVariant();
        return *it;
    }
    case StateIconRole: {
        // A state outside the grouped ones gives key -1, which finds an icon only if one was
        // registered under -1.
        const auto it = d->stateIcons.constFind(stateIconKey(t->state()));
        if (it == d->stateIcons.constEnd())
            return QVariant();
        return *it;
    }
    default:
        return QVariant();
    }
}

bool LmTransModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only EditRole is taken and nothing is stored: the result is true only when the value equals
    // the name already shown, so an editor closed without a change reports success.
    if (role != Qt::EditRole || !task(index))
        return false;
    return data(index, Qt::EditRole) == value;
}

Qt::ItemFlags LmTransModel::flags(const QModelIndex& index) const
{
    // The root takes drops; Qt's views read nothing else of its flags.
    if (!index.isValid())
        return Qt::ItemIsDropEnabled;
    // Rows are editable although setData keeps nothing; they never have children.
    return Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

void LmTransModel::taskChanged(LmTransTask* task)
{
    // A task not in the list gives an invalid index, so its signals change no row.
    const QModelIndex i = index(task, 0);
    if (i.isValid())
        emit dataChanged(i, i);
}

void LmTransModel::taskStateChanged(LmTransTask* task, int)
{
    taskChanged(task);
}

void LmTransModel::taskConfigChanged(LmTransTask* task)
{
    taskChanged(task);
}

void LmTransModel::taskProgress(LmTransTask* task, int, int)
{
    taskChanged(task);
}

void LmTransModel::tasksAboutToBeInserted(int first, int last)
{
    // first and last are row numbers in the list's own order, which is the model's row order.
    beginInsertRows(QModelIndex(), first, last);
}

void LmTransModel::tasksInserted(int, int)
{
    endInsertRows();
}

void LmTransModel::tasksAboutToBeRemoved(int first, int last)
{
    beginRemoveRows(QModelIndex(), first, last);
}

void LmTransModel::tasksRemoved(int, int)
{
    endRemoveRows();
}

void LmTransModel::tasksDestroyed(QObject* object)
{
    // A destroyed signal from a list that has since been replaced is ignored.
    if (object != d->tasks)
        return;
    // The list's members are gone already: forget it before anyone reads.
    d->tasks = nullptr;
    // With the list cleared first, the reset leaves views reading 0 rows.
    beginResetModel();
    endResetModel();
}

// ---- delegate

class LmTransViewDelegate : public QAbstractItemDelegate
{
public:
    explicit LmTransViewDelegate(QObject* parent) : QAbstractItemDelegate(parent) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Width 0 leaves the row as wide as the view gives it; the height is fixed.
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return QSize(0, 50); }

    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override
    {
        // Only tool tips are shown as plain text; other help events go to the default.
        if (event && event->type() == QEvent::ToolTip && view && index.isValid())
            return lmShowPlainToolTip(event, view, index);
        return QAbstractItemDelegate::helpEvent(event, view, option, index);
    }
};

void LmTransViewDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const
{
    // QRect's right() and bottom() are the last pixel inside, so a 50-pixel row has y2 - y1 = 49
    // and h = 44, the side of the icon square.
    const QRect r = option.rect;
    const int x1 = r.left(), y1 = r.top(), x2 = r.right(), y2 = r.bottom();
    const int h = y2 - y1 - 5;
    painter->save();

    const qint64 fileSize = index.data(LmTransModel::FileSizeRole).toLongLong();
    const qint64 transSize = index.data(LmTransModel::TransSizeRole).toLongLong();
    // The bar shows only while a transfer is partial: unknown, empty or complete sizes draw none.
    if (fileSize > 0 && transSize > 0 && transSize != fileSize) {
        // A transferred size past the file size draws a full bar at most.
        const qint64 done = qMin(transSize, fileSize);
        // The bar starts at x1 + 1 and spans up to x2 - x1 - 1 pixels. Example: a row 300 wide (x1
        // 0, x2 299) at half done ends the bar at 0 + 298 / 2 = 149.
        const int right = x1 + int(scaledPart(x2 - x1 - 1, done, fileSize));
        painter->fillRect(QRect(QPoint(x1 + 1, y2 - 3), QPoint(right, y2 - 1)), QColor(105, 160, 215));
    }

    // No valid colour, and no tint, for a row neither selected nor hovered.
    QColor background;
    if (option.state & QStyle::State_Selected)
        background = (option.state & QStyle::State_Active) ? QColor(252, 234, 166) : QColor(230, 230, 230);
    else if (option.state & QStyle::State_MouseOver)
        background = QColor(252, 240, 192);
    if (background.isValid()) {
        // Multiply tints the row without hiding the progress bar painted before it; the normal
        // mode returns for the drawing that follows.
        painter->setCompositionMode(QPainter::CompositionMode_Multiply);
        painter->fillRect(r, background);
        painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    }

    // With h 44, y1 0 and y2 49 the frame runs from (6, 6) to (39, 39), around the icon area.
    const QRect frame(QPoint(x1 + 6, y1 + 6), QPoint(x1 + h - 5, y2 - 10));
    painter->setPen(QColor(200, 200, 200));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(frame.adjusted(0, 0, -1, -1));

    const QIcon formatIcon = index.data(LmTransModel::FormatIconRole).value<QIcon>();
    if (!formatIcon.isNull()) {
        const QPixmap pm = formatIcon.pixmap(32, 32, QIcon::Normal, QIcon::Off);
        // Centred in the h square: a 32-pixel icon lands at x1 + 1 + (44 - 32) / 2 = x1 + 7,
        // inside the frame.
        painter->drawPixmap(x1 + 1 + (h - pm.width()) / 2, y1 + 1 + (h - pm.height()) / 2, pm);
    }
    const QIcon stateIcon = index.data(LmTransModel::StateIconRole).value<QIcon>();
    if (!stateIcon.isNull()) {
        const QPixmap pm = stateIcon.pixmap(12, 12, QIcon::Normal, QIcon::Off);
        // The state icon sits in the frame's bottom-right corner, over the format icon.
        painter->drawPixmap(frame.right() - pm.width(), frame.bottom() - pm.height(), pm);
    }

    const int flags = Qt::TextSingleLine | Qt::AlignVCenter | Qt::AlignLeft;
    // The name takes the upper half and the sizes the lower half, both from just after the icon
    // square to 12 pixels short of the right edge.
    const QRect nameRect(QPoint(x1 + h + 5, y1 + 1), QPoint(x2 - 12, y1 + h / 2));
    const QString name = painter->fontMetrics().elidedText(index.data(LmTransModel::NameRole).toString(),
                                                           Qt::ElideRight, nameRect.width());
    painter->setPen(Qt::black);
    painter->drawText(nameRect, flags, name);

    QString sizes;
    if (fileSize > 0) {
        // Equal sizes show one figure; otherwise "transferred / total".
        sizes = transSize == fileSize ? LmTransModel::sizeText(fileSize)
                                      : LmTransModel::sizeText(transSize) + QLatin1String(" / ")
                                            + LmTransModel::sizeText(fileSize);
    } else {
        sizes = QCoreApplication::translate("LmTransViewDelegate", "unknown size");
    }
    painter->setPen(QColor(100, 100, 100));
    painter->drawText(QRect(QPoint(x1 + h + 5, y1 + h / 2), QPoint(x2 - 12, y2 - 6)), flags, sizes);

    painter->setPen(QColor(228, 228, 228));
    // A separator on the row's last pixel line.
    painter->drawLine(x1, y2, x2, y2);
    // Undoes the pen, brush and composition changes made above.
    painter->restore();
}

// ---- view

class LmTransViewPrivate
{
public:
    LmTransModel* model = nullptr;
};

LmTransView::LmTransView(QWidget* parent) : QListView(parent), d(new LmTransViewPrivate)
{
    // The model is the view's child and goes with it.
    d->model = new LmTransModel(this);
    setModel(d->model);
    setItemDelegate(new LmTransViewDelegate(this));
    // Hover highlighting needs mouse tracking for State_MouseOver to be set.
    setAttribute(Qt::WA_MouseTracking);
    // Editing starts only from the edit key.
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    // A right click emits customContextMenuRequested instead of showing a default menu.
    setContextMenuPolicy(Qt::CustomContextMenu);
}

LmTransView::~LmTransView()
{
    delete d;
}

LmTransModel* LmTransView::transModel() const
{
    return d->model;
}

void LmTransView::setTasks(LmTransTasks* tasks)
{
    d->model->setTasks(tasks);
}

LmTransTasks* LmTransView::tasks() const
{
    return d->model->tasks();
}

LmTransTask* LmTransView::task(const QModelIndex& index) const
{
    return d->model->task(index);
}

QModelIndex LmTransView::index(const LmTransTask* task, int column) const
{
    return d->model->index(task, column);
}

void LmTransView::setFormatIcons(const QHash<QString, QIcon>& icons)
{
    d->model->setFormatIcons(icons);
}

void LmTransView::setStateIcons(const QHash<int, QIcon>& icons)
{
    d->model->setStateIcons(icons);
}

LmTransTask* LmTransView::currentTask() const
{
    // An invalid current index gives null.
    return d->model->task(currentIndex());
}
