// Covers of a real book manager in the book list: more cells on screen than
// the manager keeps covers must settle, not render for ever.

#include <QtTest>
#include <QTemporaryDir>
#include <QThreadPool>

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmcore/lmdocfactory.h>
#include <lmdata/lmbookmanager.h>
#include <lmdata/lmfilemanager.h>
#include <lmview/library/lmbooksview.h>

#include "testplugin/lmtestdoc.h"
#include "widgettestutil.h"

// Fills a shelf with 80 test-format books whose covers are distinct solid-colour images, shows
// them all at once in an icon-mode book list, and drives repaint rounds until every cell reports a
// cover. A counter on the book manager's bookCoverChanged signal must reach at least one
// announcement per book. Once the view has settled, a further full repaint must leave the global
// thread pool idle and the counter unchanged. Each round waits on the thread pool and then
// processes events, so finished renders are delivered before the next check.
class TestBookCovers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { lmUseTestLook(); }
    void fullViewSettles();
};

void TestBookCovers::fullViewSettles()
{
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("data")));
    QDir().mkpath(dir.filePath(QStringLiteral("covers")));
    LmDocFactory factory;
    // The test needs the formats from the test plugin; loading none fails the test here.
    QVERIFY(factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR)) > 0);
    LmFileManager files(dir.filePath(QStringLiteral("files.db")), dir.filePath(QStringLiteral("data")));
    LmBookManager manager(&factory, &files, QString(), dir.filePath(QStringLiteral("covers")), nullptr);

    const int count = 80;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    LmBookshelf* shelf = new LmBookshelf(QStringLiteral("shelf"), QStringLiteral("S"), QStringLiteral("u"), 0, 0,
                                         now, now, 0, true);
    for (int i = 0; i < count; ++i) {
        LmTestDoc doc = LmTestDoc::paged(1);
        doc.cover = QStringLiteral("/images/cover.png");
        // Hue i * 4 runs from 0 for book 0 to 316 for book 79, so every cover has its own colour.
        doc.addContent(doc.cover, LmTestDoc::image(QSize(30, 40), QColor::fromHsv(i * 4, 200, 200)));
        const QString path = dir.filePath(QStringLiteral("book%1.lmt").arg(i));
        QVERIFY(doc.write(path));
        // The hashid is i + 1 in hexadecimal, zero-padded to 40 characters: book 0 gets 39 zeros
        // then 1, and book 15 ends in 10.
        const QString hashid = QStringLiteral("%1").arg(i + 1, 40, 16, QLatin1Char('0'));
        files.addFilePathHashid(path, hashid);
        shelf->append(new LmBookInfo(QStringLiteral("book-%1").arg(i), QStringLiteral("shelf"), QStringLiteral("u"),
                                     hashid, QString(), QByteArray(), QStringLiteral("Book %1").arg(i), QString(),
                                     QStringLiteral("lmt"), QString(), QDateTime(), {}, 0, true, now, now,
                                     QDateTime(), 0));
    }

    LmBooksView view;
    view.setViewMode(QListView::IconMode);
    view.setMovement(QListView::Static);
    view.setSpacing(2);
    // A 134 x 200 cell plus spacing 2 on each side takes 138 x 204, so 16 columns by 5 rows hold
    // exactly the 80 cells, with 40 pixels to spare in each direction.
    view.resize(16 * 138 + 40, 5 * 204 + 40);
    view.setBookshelf(shelf);
    // A plain counter captured by reference; the lambda below adds one for each cover the manager
    // announces.
    struct Counter { int n = 0; int count() const { return n; } } rendered;
    connect(&manager, &LmBookManager::bookCoverChanged, this, [&rendered] { ++rendered.n; });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Every cell must lie inside the viewport, so one paint of the view asks for all 80 covers
    // together.
    for (int r = 0; r < count; ++r)
        QVERIFY(view.viewport()->rect().contains(view.visualRect(view.model()->index(r, 0))));

    // Renders finish and repaint their cells; a cover evicted while it
    // rendered is asked for again. Rounds until every cell has its cover.
    auto allCovered = [&] {
        for (int r = 0; r < count; ++r) {
            if (!view.model()->index(r, 0).data(LmBooksModel::CoverRole).isValid())
                return false;
        }
        return true;
    };
    // Capped at 200 rounds so a view that never settles fails on the checks below instead of
    // hanging.
    for (int round = 0; round < 200 && !allCovered(); ++round) {
        view.viewport()->repaint();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
    }
    // One last drain, so renders started in the final round are counted before the total is taken.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    const int settled = rendered.count();
    // At least one announcement per book; more are allowed because evicted covers are rendered
    // again.
    QVERIFY(settled >= count);
    // Every cell shows its cover; a full repaint starts no render.
    QVERIFY(allCovered());
    view.viewport()->repaint();
    // Directly after repainting a fully covered view, no render may be running in the pool.
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    QCOMPARE(rendered.count(), settled);
    lmSaveScreenshot(view.grab().toImage(), QStringLiteral("book-covers"));
    // The shelf is detached from the view before it is deleted, so the view holds no pointer to a
    // deleted shelf.
    view.setBookshelf(nullptr);
    delete shelf;
}

int main(int argc, char* argv[])
{
    // A QApplication is needed rather than a core application because the test creates and shows
    // widgets.
    QApplication app(argc, argv);
    TestBookCovers tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_lmbookcovers.moc"
