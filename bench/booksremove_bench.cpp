// A synchronisation that changes many books of the shelf the book list
// shows, with the test book service on 127.0.0.1: the longest pause of the
// GUI thread (largest gap between the ticks of a 1 ms timer) from the start
// of the cycle until the list has painted its last change:
//  - 450 of 900 books (2 KB of stored notes each, as in bench_booksync)
//    removed at the service in one change: every other one, the first
//    half, the last half or half at random; once more with books without
//    notes;
//  - 150 books moved to another shelf and 150 others renamed.
// Beside it, the same rows leaving the list without a synchronisation:
// removed from a shelf of the same books in the order the change lists
// them (the signals the list gets from a synchronisation), and removed
// from a QStandardItemModel shown by a QListView of the same cells, once
// per contiguous run (removeRows, last run first) and once row by row.
// A first pass of each is left out (caches warm up).
// Usage: bench_booksremove [runs]
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmsvce/lmsvcutil.h>
#include <lmview/library/lmbooksview.h>

#include "lmbenchbooks.h"
#include "lmbenchcells.h"
#include "lmbenchdevice.h"
#include "lmbenchpause.h"

#include <QApplication>
#include <QListView>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

using namespace orvane::ovix;

namespace {

const int kBooks = 900;
const int kRemoved = 450;
const int kMoved = 150;
const std::string kUser = "reader";
const int64_t kTime0 = 1767225600000LL; // 2026-01-01

QIcon filled(const QColor& color, QSize size)
{
    QPixmap pm(size);
    pm.fill(color);
    return QIcon(pm);
}

QString title(int i)
{
    return QStringLiteral("Book %1").arg(i);
}

// Shown, laid out and painted.
void setUp(QListView& view)
{
    lmBenchShowCells(view, 10, QSize(1280, 800));
    lmBenchPaintNow(view);
}

// Counts the changes of the view's model and the paints of its viewport.
struct PaintWatch : QObject
{
    explicit PaintWatch(QAbstractItemView* view)
    {
        view->viewport()->installEventFilter(this);
        QAbstractItemModel* model = view->model();
        const auto changed = [this] { lastChange = ++serial; };
        connect(model, &QAbstractItemModel::rowsRemoved, this, changed);
        connect(model, &QAbstractItemModel::rowsInserted, this, changed);
        connect(model, &QAbstractItemModel::dataChanged, this, changed);
        connect(model, &QAbstractItemModel::modelReset, this, changed);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            lastPaint = ++serial;
        return false;
    }
    bool painted() const { return lastChange > 0 && lastPaint > lastChange; }

    qint64 serial = 0;
    qint64 lastChange = 0;
    qint64 lastPaint = 0;
};

// Runs start from the event loop while a 1 ms timer ticks, until done()
// and the view has painted after the model's last change; the largest gap
// between ticks, ms (negative when that does not come within 60 s).
double longestPause(QAbstractItemView* view, const std::function<void()>& start, const std::function<bool()>& done)
{
    PaintWatch watch(view);
    QEventLoop loop;
    LmBenchPauseMeter meter([&]() {
        if (done() && watch.painted())
            loop.quit();
    });
    QTimer::singleShot(60000, &loop, [&]() { loop.exit(1); });
    meter.start();
    QTimer::singleShot(0, &loop, start);
    const int timedOut = loop.exec();
    meter.stop();
    return timedOut ? -1 : meter.worst() * 1e3;
}

struct Library
{
    std::shared_ptr<LmTestServiceData> data = std::make_shared<LmTestServiceData>();
    std::string token;
    std::string shown;
    std::string other;
    std::vector<std::string> books; // in the shelf's order
};

// One account: the shown shelf of 900 books in their created order, and an
// empty one.
void seed(Library& library, const std::string& notes)
{
    LmTestServiceData& data = *library.data;
    data.addAccount(kUser, "pw");
    library.token = data.issueToken(kUser);
    for (std::string* uuid : {&library.shown, &library.other}) {
        Bookshelf s;
        s.__set_uuid(LmSvcUtil::genUuid().toStdString());
        s.__set_name(uuid == &library.shown ? "Shown" : "Other");
        s.__set_created(kTime0);
        s.__set_updated(kTime0);
        *uuid = data.createBookshelf(kUser, s).uuid;
    }
    for (int i = 0; i < kBooks; ++i) {
        Book b;
        b.__set_uuid(LmSvcUtil::genUuid().toStdString());
        b.__set_bookshelfUuid(library.shown);
        b.__set_documentHashid(QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')).toStdString());
        b.__set_title(title(i).toStdString());
        b.__set_format("epub");
        b.__set_authors({"First Author"});
        b.__set_active(true);
        if (!notes.empty())
            b.__set_annotationData(notes);
        b.__set_created(kTime0 + i * 1000);
        b.__set_updated(kTime0 + i * 1000);
        library.books.push_back(data.createBook(kUser, b).uuid);
    }
}

// The rows a pattern removes, ascending.
std::vector<int> removedRows(const QString& pattern, quint32 seed)
{
    std::vector<int> rows;
    if (pattern == QLatin1String("every other")) {
        for (int r = 0; r < kBooks; r += 2)
            rows.push_back(r);
    } else if (pattern == QLatin1String("first half")) {
        for (int r = 0; r < kRemoved; ++r)
            rows.push_back(r);
    } else if (pattern == QLatin1String("last half")) {
        for (int r = kBooks - kRemoved; r < kBooks; ++r)
            rows.push_back(r);
    } else {
        std::vector<int> all(kBooks);
        for (int r = 0; r < kBooks; ++r)
            all[r] = r;
        QRandomGenerator random(seed);
        std::shuffle(all.begin(), all.end(), random);
        rows.assign(all.begin(), all.begin() + kRemoved);
        std::sort(rows.begin(), rows.end());
    }
    return rows;
}

// The book list over the shown shelf of a synchronised device; change()
// makes the change at the service and gives the rows it leaves; the pause
// of the cycle that brings it.
double syncPause(const QString& path, const std::string& notes, const std::function<int(Library&)>& change)
{
    Library library;
    seed(library, notes);
    LmTestBookStore store(library.data);
    if (!store.start())
        return -1;
    double pause = -1;
    {
        Device device(path, store, kUser, library.token);
        LmBookshelf* shelf = device.sync() < 0 ? nullptr
                                               : device.manager->bookshelves()->find(QString::fromStdString(library.shown));
        if (shelf) {
            shelf->ensureBooksLoaded();
            LmBooksView view;
            view.setBookshelf(shelf);
            setUp(view);
            const int rows = change(library);
            bool ended = false;
            QObject::connect(device.manager.get(), &LmBookManager::syncEnd, [&]() { ended = true; });
            pause = longestPause(&view, [&]() { device.manager->syncWithServer(); },
                                 [&]() { return ended && !device.manager->isSynchronizing(); });
            const QString error = device.manager->syncErrorString();
            if (!error.isNull() || view.model()->rowCount() != rows || shelf->books().size() != rows) {
                std::fprintf(stderr, "sync failed: %s, %d rows\n", qPrintable(error), view.model()->rowCount());
                pause = -1;
            }
            view.setBookshelf(nullptr);
        }
    }
    store.stop();
    return pause;
}

// The same books leaving a shelf shown by the book list, one removal each
// in the order of the change, without a synchronisation.
double shelfPause(const std::vector<int>& order)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmBooksView view;
    LmBookshelf* shelf = new LmBookshelf(QStringLiteral("shown"), QStringLiteral("Shown"), QStringLiteral("u"), 0, 0,
                                         now, now, 0, true, view.booksModel());
    std::vector<LmBookInfo*> books;
    for (int i = 0; i < kBooks; ++i) {
        books.push_back(new LmBookInfo(QStringLiteral("book-%1").arg(i), QStringLiteral("shown"), QStringLiteral("u"),
                                       QStringLiteral("%1").arg(i, 40, 16, QLatin1Char('0')), QString(), QByteArray(),
                                       title(i), QString(), QStringLiteral("epub"), QString(), QDateTime(),
                                       {QStringLiteral("First Author")}, 0, true, now, now, QDateTime(), 0));
        shelf->append(books.back());
    }
    view.setBookshelf(shelf);
    setUp(view);
    bool removed = false;
    return longestPause(&view, [&]() {
        for (int book : order)
            shelf->removeOne(books[size_t(book)]);
        removed = true;
    }, [&]() { return removed; });
}

// The same rows removed from a standard item model shown by a list view,
// as runs (removeRows, last run first) or one row at a time in order.
double standardPause(const std::vector<int>& order, bool asRuns)
{
    const QIcon icon = filled(QColor(200, 60, 60), QSize(64, 64));
    QStandardItemModel model;
    for (int i = 0; i < kBooks; ++i)
        model.appendRow(new QStandardItem(icon, title(i)));
    QListView view;
    view.setItemDelegate(new LmBenchCellDelegate(&view));
    view.setModel(&model);
    setUp(view);
    std::vector<int> rows = order;
    std::sort(rows.begin(), rows.end());
    bool removed = false;
    return longestPause(&view, [&]() {
        if (asRuns) {
            for (size_t end = rows.size(); end > 0;) {
                size_t begin = end - 1;
                while (begin > 0 && rows[begin - 1] == rows[begin] - 1)
                    --begin;
                model.removeRows(rows[begin], int(end - begin));
                end = begin;
            }
        } else {
            // The rows of the books still listed, as the change names them.
            std::vector<int> alive(kBooks);
            for (int i = 0; i < kBooks; ++i)
                alive[size_t(i)] = i;
            for (int book : order) {
                const auto it = std::lower_bound(alive.begin(), alive.end(), book);
                model.removeRow(int(it - alive.begin()));
                alive.erase(it);
            }
        }
        removed = true;
    }, [&]() { return removed; });
}

struct Figures
{
    std::vector<double> sync, shelf, runs, rows;

    bool failed() const
    {
        for (const auto* v : {&sync, &shelf, &runs, &rows}) {
            if (std::any_of(v->begin(), v->end(), [](double x) { return x < 0; }))
                return true;
        }
        return false;
    }
};

std::string join(const std::vector<double>& v)
{
    QStringList each;
    for (size_t i = 1; i < v.size(); ++i)
        each.append(QString::number(v[i], 'f', 1));
    return each.join(QStringLiteral(", ")).toStdString();
}

double worst(const std::vector<double>& v)
{
    return v.size() > 1 ? *std::max_element(v.begin() + 1, v.end()) : 0;
}

} // namespace

int main(int argc, char* argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    QTemporaryDir dir;
    const std::string notes = lmBenchAnnotationSet().toStdString();
    struct Case
    {
        QString pattern;
        bool notes;
    };
    const QList<Case> cases = {{QStringLiteral("every other"), true},
                               {QStringLiteral("first half"), true},
                               {QStringLiteral("last half"), true},
                               {QStringLiteral("random half"), true},
                               {QStringLiteral("random half"), false}};
    std::printf("longest GUI-thread pause (ms) per run, book list of %d books, 1280 x 800, icon mode\n", kBooks);
    std::printf("%-44s %-26s %-22s %-22s %-22s\n", "", "sync, LmBooksView", "shelf alone, LmBooksView",
                "QStandardItemModel,runs", "QStandardItemModel,rows");
    bool failed = false;
    double worstSync = 0;
    int file = 0;
    for (const Case& c : cases) {
        Figures f;
        // Pass 0 warms the caches and is left out.
        for (int run = 0; run <= runs; ++run) {
            const std::vector<int> rows = removedRows(c.pattern, quint32(run + 1));
            // The order the change lists them in: the service's, by uuid.
            std::vector<std::pair<std::string, int>> named;
            f.sync.push_back(syncPause(dir.filePath(QStringLiteral("device%1.db").arg(file++)),
                                       c.notes ? notes : std::string(), [&](Library& library) {
                                           std::vector<std::string> uuids;
                                           for (int r : rows) {
                                               uuids.push_back(library.books[size_t(r)]);
                                               named.emplace_back(library.books[size_t(r)], r);
                                           }
                                           library.data->expungeBooks(kUser, uuids);
                                           return kBooks - kRemoved;
                                       }));
            std::sort(named.begin(), named.end());
            std::vector<int> order;
            for (const auto& n : named)
                order.push_back(n.second);
            f.shelf.push_back(shelfPause(order));
            f.runs.push_back(standardPause(order, true));
            f.rows.push_back(standardPause(order, false));
        }
        failed = failed || f.failed();
        worstSync = std::max(worstSync, worst(f.sync));
        std::printf("%-44s %-26s %-22s %-22s %-22s\n",
                    qPrintable(QStringLiteral("%1 of %2 removed, %3%4")
                                   .arg(kRemoved)
                                   .arg(kBooks)
                                   .arg(c.pattern, c.notes ? QString() : QStringLiteral(", no notes"))),
                    join(f.sync).c_str(), join(f.shelf).c_str(), join(f.runs).c_str(), join(f.rows).c_str());
    }
    // Moves and renames, for comparison.
    std::vector<double> moved;
    for (int run = 0; run <= runs; ++run) {
        moved.push_back(syncPause(dir.filePath(QStringLiteral("device%1.db").arg(file++)), notes, [&](Library& library) {
            for (int i = 0; i < 2 * kMoved; ++i) {
                Book b;
                b.__set_uuid(library.books[size_t(i * 3 % kBooks)]);
                if (i % 2 == 0)
                    b.__set_bookshelfUuid(library.other);
                else
                    b.__set_title(QStringLiteral("Renamed %1").arg(i).toStdString());
                library.data->updateBook(kUser, b);
            }
            return kBooks - kMoved;
        }));
    }
    failed = failed || std::any_of(moved.begin(), moved.end(), [](double x) { return x < 0; });
    std::printf("%-44s %-26s\n", qPrintable(QStringLiteral("%1 moved away, %1 renamed").arg(kMoved)),
                join(moved).c_str());
    if (failed)
        return 1;
    std::printf("worst pause of a removal by synchronisation: %.1f ms (goal < 16 ms: %s)\n", worstSync,
                worstSync < 16 ? "met" : "MISSED");
    return 0;
}
