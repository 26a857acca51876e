// The book list with many books on one shelf, icon mode, 1920 x 1080,
// offscreen, beside a QListView over a QStandardItemModel with the same
// titles, icons and spacing and a QStyledItemDelegate of the same cell size:
//   - shelf set (model set), layout and first paint;
//   - scrolling through page by page: the median frame, without covers and
//     with every book showing a cover (books sharing a few covers);
//   - a QSortFilterProxyModel filtering titles by substring and sorting by
//     title: the median time per keystroke.
// Figures in milliseconds.

#include <QtCore/QCommandLineParser>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSortFilterProxyModel>
#include <QtGui/QPainter>
#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>
#include <algorithm>
#include <cstdio>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmdata/lmbookmanager.h>
#include <lmview/library/lmbooksview.h>

#include "lmbenchcells.h"

namespace {

const int kSpacing = 10;
const int kCovers = 8;

// Converts the timer's nanoseconds to milliseconds, so frames shorter than one millisecond keep
// their fraction.
double ms(QElapsedTimer& timer)
{
    return timer.nsecsElapsed() / 1e6;
}

// Takes the samples by value, so sorting leaves the caller's vector alone. For an even count it
// returns the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty vector gives 0.
double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(v.size() / 2);
}

// Combines two of eight words with the index. For i = 10, words[10 % 8] is "Garden" and words[10 /
// 8 % 8] is "Stone", giving "Garden of the Stone 10". The index makes every title distinct. Only
// titles with i % 8 == 2 contain "Garden of", which is one in eight.
QString title(int i)
{
    static const char* const words[] = {"River", "Stone", "Garden", "Winter", "Letters", "Harbour", "Night", "Glass"};
    return QStringLiteral("%1 of the %2 %3").arg(QLatin1String(words[i % 8]), QLatin1String(words[(i / 8) % 8]))
        .arg(i);
}

// Writes the id as forty hex digits, zero-padded, cycling through kCovers values. For example, i =
// 9 gives 9 % 8 + 1 = 2. Books therefore share eight ids, and the coverid(c) calls for c = 0..7 at
// the cover step cover all of them.
QString coverid(int i)
{
    return QStringLiteral("%1").arg(i % kCovers + 1, 40, 16, QLatin1Char('0'));
}

QIcon filled(const QColor& color, QSize size)
{
    QPixmap pm(size);
    pm.fill(color);
    return QIcon(pm);
}

// Starts from the top and sets positions 0, pageStep, 2 × pageStep and so on, up to maximum. Each
// position is one timed frame, and the function returns the median frame.
double scrollThrough(QListView& view)
{
    QVector<double> frames;
    QScrollBar* bar = view.verticalScrollBar();
    bar->setValue(0);
    QElapsedTimer timer;
    for (int v = 0; v <= bar->maximum(); v += bar->pageStep()) {
        timer.start();
        bar->setValue(v);
        // repaint() paints at once instead of posting an update, so the timed interval contains
        // the paint itself.
        view.viewport()->repaint();
        frames << ms(timer);
    }
    return median(frames);
}

// Types "Garden of" one character at a time (lengths 1 to 9), then deletes back down to the empty
// filter (lengths 8 to 0). That gives 18 samples, and the median is the tenth smallest.
double filterKeys(QSortFilterProxyModel& proxy)
{
    const QString typed = QStringLiteral("Garden of");
    QVector<double> keys;
    QElapsedTimer timer;
    for (int n = 1; n <= typed.size(); ++n) {
        timer.start();
        proxy.setFilterFixedString(typed.left(n));
        // Asks for the row count so that each timed step ends with a query of the filtered result.
        proxy.rowCount();
        keys << ms(timer);
    }
    for (int n = typed.size() - 1; n >= 0; --n) {
        timer.start();
        proxy.setFilterFixedString(typed.left(n));
        proxy.rowCount();
        keys << ms(timer);
    }
    return median(keys);
}

// Sets the filter and sort roles before attaching the source, then sorts column 0 ascending. The
// caller times the whole call, so the figure includes attaching all count rows and their first
// sort.
void setUpProxy(QSortFilterProxyModel& proxy, QAbstractItemModel* source)
{
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    proxy.setFilterRole(Qt::DisplayRole);
    proxy.setSortRole(Qt::DisplayRole);
    proxy.setSourceModel(source);
    proxy.sort(0);
}

} // namespace

int main(int argc, char* argv[])
{
    // Must be set before QApplication is constructed, because that is when Qt picks the platform
    // plugin. No display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCommandLineParser parser;
    // The default is 10000 books. A value that is not a number converts to 0, which leaves an
    // empty shelf.
    parser.addOption({QStringLiteral("count"), QStringLiteral("Books on the shelf."), QStringLiteral("N"),
                      QStringLiteral("10000")});
    parser.addHelpOption();
    parser.process(app);
    const int count = parser.value(QStringLiteral("count")).toInt();
    // Both views paint this same icon for every book, so their icon work is alike.
    const QIcon formatIcon = filled(QColor(200, 60, 60), QSize(64, 64));

    // The book list.
    LmBookshelf* shelf = new LmBookshelf(QStringLiteral("shelf"), QStringLiteral("Bench"), QStringLiteral("u"), 0, 0,
                                         QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(), 0, true);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Each book gets the id "book-i", the cover coverid(i), the title title(i) and the format
    // "pdf". That format matches the icon key set below.
    for (int i = 0; i < count; ++i) {
        shelf->append(new LmBookInfo(QStringLiteral("book-%1").arg(i), QStringLiteral("shelf"), QStringLiteral("u"),
                                     coverid(i), QString(), QByteArray(), title(i), QString(), QStringLiteral("pdf"),
                                     QString(), QDateTime(), {QStringLiteral("Ann")}, 0, true, now, now, QDateTime(),
                                     0));
    }
    LmBooksView books;
    books.setFormatIcons({{QStringLiteral("pdf"), formatIcon}});
    // Both views go through the same helper with the same spacing and size, so their layouts are
    // comparable.
    lmBenchShowCells(books, kSpacing, QSize(1920, 1080));
    // The reference.
    QStandardItemModel standard;
    QListView list;
    // The delegate is parented to the list, which owns and deletes it.
    list.setItemDelegate(new LmBenchCellDelegate(&list));
    lmBenchShowCells(list, kSpacing, QSize(1920, 1080));
    for (int i = 0; i < count; ++i)
        standard.appendRow(new QStandardItem(formatIcon, title(i)));

    // Runs taken in turn, the first of each left out (caches warm up).
    QVector<double> booksRuns, listRuns;
    QElapsedTimer timer;
    // Six runs with run 0 discarded leave five samples, so the median is the third.
    for (int run = 0; run < 6; ++run) {
        // Detaching both models and processing pending events makes every run start from an empty
        // view.
        books.setBookshelf(nullptr);
        list.setModel(nullptr);
        QApplication::processEvents();
        timer.start();
        books.setBookshelf(shelf);
        lmBenchPaintNow(books);
        // The interval covers setting the shelf, laying out and the first paint.
        if (run > 0)
            booksRuns << ms(timer);
        timer.start();
        list.setModel(&standard);
        lmBenchPaintNow(list);
        if (run > 0)
            listRuns << ms(timer);
    }
    const double booksFirst = median(booksRuns);
    const double listFirst = median(listRuns);
    // Both views still hold their models from the last run, so scrolling works on a laid-out list.
    const double booksScroll = scrollThrough(books);
    const double listScroll = scrollThrough(list);

    // Every book showing one of a few covers, as announced by the manager.
    for (int c = 0; c < kCovers; ++c) {
        LmBookCover cover(coverid(c));
        cover.setIcon(filled(QColor::fromHsv(c * 40, 160, 200), QSize(100, 156)));
        // The cover is a stack object passed by pointer. With both objects on this thread, the
        // automatic connection calls the method at once, so the cover is still alive while it is
        // used.
        QMetaObject::invokeMethod(books.booksModel(), "bookCoverChanged", Q_ARG(LmBookCover*, &cover));
    }
    // Only the book view has a cover pass, so the reference column prints "-".
    const double booksCoverScroll = scrollThrough(books);

    QSortFilterProxyModel booksProxy;
    timer.start();
    setUpProxy(booksProxy, books.booksModel());
    const double booksSort = ms(timer);
    const double booksKey = filterKeys(booksProxy);
    QSortFilterProxyModel listProxy;
    timer.start();
    setUpProxy(listProxy, &standard);
    const double listSort = ms(timer);
    const double listKey = filterKeys(listProxy);

    std::printf("books: %d, icon mode, 1920 x 1080, spacing %d\n", count, kSpacing);
    std::printf("%-34s %12s %12s\n", "", "LmBooksView", "QListView");
    std::printf("%-34s %12.1f %12.1f\n", "set, layout, first paint (ms)", booksFirst, listFirst);
    // A value above 1 means the book view took longer than the reference.
    std::printf("%-34s %12.2f\n", "  ratio to the reference", booksFirst / listFirst);
    std::printf("%-34s %12.2f %12.2f\n", "scroll, median frame (ms)", booksScroll, listScroll);
    std::printf("%-34s %12.2f %12s\n", "scroll with covers, median (ms)", booksCoverScroll, "-");
    std::printf("%-34s %12.1f %12.1f\n", "proxy set and sort by title (ms)", booksSort, listSort);
    std::printf("%-34s %12.2f %12.2f\n", "filter per keystroke, median (ms)", booksKey, listKey);
    // The shelf is detached first, so the view holds no pointer to the shelf once it is deleted.
    books.setBookshelf(nullptr);
    delete shelf;
    return 0;
}
