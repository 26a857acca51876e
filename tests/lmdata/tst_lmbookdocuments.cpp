// The book manager's documents, undo stacks and covers.
#include "lmbooktestutil.h"

#include <lmcore/lmcoreutil.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmtranstask.h>

#include <QThreadPool>
#include <QTimer>

#include <thread>
#include <QUndoStack>

#include "testplugin/lmtestdoc.h"

// Tests the book manager's document models, undo stacks, covers and open-file filters against
// files written by the test plug-in. Each test gets a fresh temporary directory with a covers
// folder, plus a file manager and a book manager built in init() and destroyed in cleanup(). The
// book manager is reset first because it was given a pointer to the file manager. addFile writes a
// test document, hashes it with lmCalcFileSha1 and can register the path under that hashid.
// addBook wraps a hashid in a new book with a sequential uuid. Leaving a file unregistered makes
// it look missing, which is how the download and delayed-cover tests start.
Q_DECLARE_METATYPE(LmBookCover*)

class TestLmBookDocuments : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sameModelTwice();
    void missingFileQueuesDownload();
    void capitalSuffix();
    void localDocumentMakesBook();
    void undoStacks();
    void coverCacheKeeps64();
    void coversNewestFirst();
    void coverAfterDownload();
    void fileFilters();
    void destructionWaitsForCovers();

private:
    // A document file of the test plug-in, registered; its hashid.
    QString addFile(const QString& name, LmTestDoc doc = LmTestDoc::paged(1), bool registered = true);
    LmBookInfo* addBook(const QString& hashid, const QString& title = QStringLiteral("Book"));

    LmDocFactory m_factory;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LmFileManager> m_files;
    std::unique_ptr<LmBookManager> m_books;
    int m_uuid = 0;
};

void TestLmBookDocuments::initTestCase()
{
    // Loads the document formats from the plug-in directory; fileFilters requires at least two of
    // them.
    m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    // Together with Q_DECLARE_METATYPE, this lets the bookCoverChanged arguments recorded by
    // QSignalSpy be turned back into LmBookCover pointers with qvariant_cast.
    qRegisterMetaType<LmBookCover*>();
}

void TestLmBookDocuments::init()
{
    m_dir.reset(new QTemporaryDir);
    QDir(m_dir->path()).mkpath(QStringLiteral("covers"));
    m_files.reset(new LmFileManager(m_dir->filePath(QStringLiteral("files.db")), m_dir->path()));
    m_books.reset(new LmBookManager(&m_factory, m_files.get(), m_dir->filePath(QStringLiteral("books.db")),
                                    m_dir->filePath(QStringLiteral("covers")), nullptr));
}

void TestLmBookDocuments::cleanup()
{
    // The book manager goes first because it holds a pointer to m_files.
    m_books.reset();
    m_files.reset();
    // Undoes the limit of 4 that coversNewestFirst sets on the shared global pool.
    QThreadPool::globalInstance()->setMaxThreadCount(QThread::idealThreadCount());
}

QString TestLmBookDocuments::addFile(const QString& name, LmTestDoc doc, bool registered)
{
    const QString path = m_dir->filePath(name);
    // Identical files would give the same SHA-1 hashid and so share one model or cover.
    doc.title = name; // distinct content per file
    doc.write(path);
    const QString hashid = QString::fromLatin1(lmCalcFileSha1(path));
    // If the file is left unregistered, it exists on disk but the file manager has no path for its
    // hashid.
    if (registered)
        m_files->addFilePathHashid(path, hashid);
    return hashid;
}

LmBookInfo* TestLmBookDocuments::addBook(const QString& hashid, const QString& title)
{
    // The counter is zero-padded to 12 digits, so the third call gives uuid
    // 00000000-0000-0000-0000-000000000003.
    LmBookInfo* book = lmNewBook(QStringLiteral("00000000-0000-0000-0000-%1").arg(++m_uuid, 12, 10, QLatin1Char('0')),
                                 QString(), QString());
    book->setDocumentHashid(hashid);
    book->setTitle(title);
    return lmAddBook(m_books.get(), book);
}

void TestLmBookDocuments::sameModelTwice()
{
    LmBookInfo* book = addBook(addFile(QStringLiteral("a.lmt")));
    LmDocModel* model = m_books->loadDocument(book, false, true);
    QVERIFY(model);
    // Loading by book and by hashid both return the first model, and only one document is held.
    QCOMPARE(m_books->loadDocument(book), model);
    QCOMPARE(m_books->loadDocument(book->documentHashid()), model);
    QCOMPARE(m_books->documentCount(), 1);
    QCOMPARE(model->minScale(), 0.2);
    QCOMPARE(model->maxScale(), 4.0);
    QVERIFY(model->document()->isLoadSuccess());
    QCOMPARE(model->document()->parent(), model);
}

void TestLmBookDocuments::missingFileQueuesDownload()
{
    LmBookInfo* book = addBook(addFile(QStringLiteral("gone.lmt"), LmTestDoc::paged(1), false), QStringLiteral("Gone"));
    // A missing file yields no model either way; only with the second argument true is a download
    // queued, named after the book's title and left Idle.
    QCOMPARE(m_books->loadDocument(book, false, false), nullptr);
    QCOMPARE(m_files->downloads()->count(), 0);
    QCOMPARE(m_books->loadDocument(book, true, false), nullptr);
    QCOMPARE(m_files->downloads()->count(), 1);
    QCOMPARE(m_files->downloads()->at(0)->name(), QStringLiteral("Gone"));
    QCOMPARE(m_files->downloads()->at(0)->state(), int(LmTransTask::Idle));
}

void TestLmBookDocuments::capitalSuffix()
{
    LmBookInfo* book = addBook(addFile(QStringLiteral("CAPS.LMT")));
    LmDocModel* model = m_books->loadDocument(book, false, true);
    QVERIFY(model);
    QVERIFY(model->document()->isLoadSuccess());
}

void TestLmBookDocuments::localDocumentMakesBook()
{
    LmMessageLog log;
    const QString path = m_dir->filePath(QStringLiteral("local.lmt"));
    LmTestDoc doc = LmTestDoc::paged(2);
    doc.write(path);
    // An unregistered local path gets a book made for it: titled with the file name, with a null
    // creator, and stored in books.db as the sqlite count shows. Loading the same path again
    // reuses the model, and a nonexistent path gives null.
    LmDocModel* model = m_books->loadLocalDocument(path);
    QVERIFY(model);
    LmBookInfo* book = model->book();
    QVERIFY(book);
    QCOMPARE(book->title(), QStringLiteral("local.lmt"));
    QVERIFY(book->creator().isNull());
    QCOMPARE(book->format(), model->document()->format());
    const QString count = lmSqlite(m_dir->filePath(QStringLiteral("books.db")),
                                   QStringLiteral("SELECT count(*) FROM book WHERE uuid='%1'").arg(book->uuid()));
    QCOMPARE(count, QStringLiteral("1"));
    QCOMPARE(m_books->loadLocalDocument(path), model);
    QCOMPARE(m_books->documentCount(), 1);
    QCOMPARE(m_books->loadLocalDocument(m_dir->filePath(QStringLiteral("none.lmt"))), nullptr);
}

void TestLmBookDocuments::undoStacks()
{
    LmBookInfo* book = addBook(addFile(QStringLiteral("u.lmt")));
    // These references stand in for a view; releasing the model leaves it unreferenced, so
    // freeAllUnreferencedObjects drops it and its stack. The reloaded model then gets an empty
    // stack with no "step" in it.
    book->ref.ref(); // a view holds the book too
    LmDocModel* model = m_books->loadDocument(book);
    model->ref.ref(); // a view holds it
    QUndoStack* stack = m_books->undoStack(model);
    QCOMPARE(m_books->undoStack(model), stack);
    QCOMPARE(stack->undoLimit(), 128);
    stack->push(new QUndoCommand(QStringLiteral("step")));
    model->release();
    m_books->freeAllUnreferencedObjects();
    QCOMPARE(m_books->documentCount(), 0);
    LmDocModel* again = m_books->loadDocument(book);
    QVERIFY(again);
    QCOMPARE(m_books->undoStack(again)->count(), 0);
    book->release();
}

void TestLmBookDocuments::coverCacheKeeps64()
{
    QList<LmBookInfo*> books;
    // One book more than the 64 covers the cache keeps.
    for (int i = 0; i < 65; ++i)
        books.append(addBook(addFile(QStringLiteral("c%1.lmt").arg(i))));
    QSignalSpy changed(m_books.get(), &LmBookManager::bookCoverChanged);
    LmBookCover* first = m_books->loadCover(books[0]);
    QVERIFY(first);
    QCOMPARE(m_books->loadCover(books[0]), first);
    for (int i = 1; i < 65; ++i)
        QVERIFY(m_books->loadCover(books[i]));
    // Once every render has finished, the cache holds 64 covers and the first one, loaded
    // earliest, is gone.
    QTRY_COMPARE_WITH_TIMEOUT(LmBookManagerPrivate::get(m_books.get())->runningCoverTasks, 0, 20000);
    QCOMPARE(LmBookManagerPrivate::get(m_books.get())->covers.size(), 64);
    QVERIFY(!LmBookManagerPrivate::get(m_books.get())->covers.contains(books[0]->coverFileid()));
    // Asked for again, it is made and rendered anew.
    const int before = changed.size();
    LmBookCover* again = m_books->loadCover(books[0]);
    QVERIFY(again);
    QTRY_VERIFY(changed.size() > before);
    QCOMPARE(qvariant_cast<LmBookCover*>(changed.last().at(0)), again);
    QVERIFY(!again->icon().isNull());
    // The re-rendered cover is written as a PNG named after the cover file id.
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("covers/")) + books[0]->coverFileid() + ".png"));
}

void TestLmBookDocuments::coversNewestFirst()
{
    // With four pool threads, and each render blocking until its release file exists, only four
    // covers can be in progress at a time.
    QThreadPool::globalInstance()->setMaxThreadCount(4);
    QList<LmBookInfo*> books;
    auto started = [this](int i) { return m_dir->filePath(QStringLiteral("started%1").arg(i)); };
    auto release = [this](int i) { return m_dir->filePath(QStringLiteral("release%1").arg(i)); };
    for (int i = 1; i <= 10; ++i) {
        LmTestDoc doc = LmTestDoc::paged(1);
        doc.pages[0].block = true;
        doc.blockStartedFile = started(i);
        doc.blockReleaseFile = release(i);
        books.append(addBook(addFile(QStringLiteral("n%1.lmt").arg(i), doc)));
    }
    for (LmBookInfo* book : books)
        QVERIFY(m_books->loadCover(book));
    auto startedNow = [&]() {
        QList<int> list;
        for (int i = 1; i <= 10; ++i)
            if (QFile::exists(started(i)))
                list.append(i);
        return list;
    };
    QTRY_COMPARE(startedNow(), (QList<int>{1, 2, 3, 4}));
    // Each rendered cover starts the newest one still waiting.
    QList<int> order{1, 2, 3, 4};
    // Releasing a running cover frees a thread for the newest cover still waiting. Releasing 1
    // starts 10, giving 11 - 10 + 4 = 5 started; releasing 2 starts 9, giving 6; and so on until
    // releasing 6 starts 5, giving 10.
    for (int next : {10, 9, 8, 7, 6, 5}) {
        QFile(release(order.first())).open(QIODevice::WriteOnly);
        order.removeFirst();
        QTRY_VERIFY(QFile::exists(started(next)));
        order.append(next);
        QCOMPARE(startedNow().size(), 11 - next + 4);
    }
    for (int i : order)
        QFile(release(i)).open(QIODevice::WriteOnly);
    QTRY_COMPARE(LmBookManagerPrivate::get(m_books.get())->runningCoverTasks, 0);
}

void TestLmBookDocuments::coverAfterDownload()
{
    const QString hashid = addFile(QStringLiteral("later.lmt"), LmTestDoc::paged(1), false);
    LmBookInfo* book = addBook(hashid);
    // The file is not registered yet, so there is no cover. Registering it and emitting
    // downloadFinished leads to one bookCoverChanged carrying a cover whose id is the hashid.
    QCOMPARE(m_books->loadCover(book), nullptr);
    QSignalSpy changed(m_books.get(), &LmBookManager::bookCoverChanged);
    m_files->addFilePathHashid(m_dir->filePath(QStringLiteral("later.lmt")), hashid);
    emit m_files->downloadFinished(hashid);
    QTRY_COMPARE(changed.size(), 1);
    QCOMPARE(qvariant_cast<LmBookCover*>(changed.at(0).at(0))->coverid(), hashid);
}

void TestLmBookDocuments::fileFilters()
{
    const QStringList filters = m_books->openFileFilters();
    const QList<const LmDocFactory::DocFormat*> formats = m_factory.formats();
    QVERIFY(formats.size() >= 2);
    // One "All Documents" entry first, one entry per format, then "All Files" last.
    QCOMPARE(filters.size(), formats.size() + 2);
    QStringList all;
    for (int i = 0; i < formats.size(); ++i) {
        QCOMPARE(filters.at(i + 1), formats[i]->description + " (" + formats[i]->fileExts.join(' ') + ")");
        all += formats[i]->fileExts;
    }
    QCOMPARE(filters.first(), "All Documents (" + all.join(' ') + ")");
    QCOMPARE(filters.last(), QStringLiteral("All Files (*.*)"));
}

void TestLmBookDocuments::destructionWaitsForCovers()
{
    LmTestDoc doc = LmTestDoc::paged(1);
    doc.pages[0].block = true;
    doc.blockStartedFile = m_dir->filePath(QStringLiteral("painting"));
    doc.blockReleaseFile = m_dir->filePath(QStringLiteral("go"));
    LmBookInfo* book = addBook(addFile(QStringLiteral("w.lmt"), doc));
    QVERIFY(m_books->loadCover(book));
    QTRY_VERIFY(QFile::exists(doc.blockStartedFile));
    QTimer::singleShot(0, [&]() {}); // nothing runs while the destructor waits
    // After 200 ms this writes the release file while the main thread is inside the destructor. An
    // elapsed time of at least 150 ms shows the destructor waited for the blocked render, and the
    // pool is idle afterwards.
    std::thread releaser([&]() {
        QThread::msleep(200);
        QFile(doc.blockReleaseFile).open(QIODevice::WriteOnly);
    });
    QElapsedTimer t;
    t.start();
    m_books.reset();
    QVERIFY(t.elapsed() >= 150);
    releaser.join();
    QCOMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
}

QTEST_MAIN(TestLmBookDocuments)
#include "tst_lmbookdocuments.moc"
