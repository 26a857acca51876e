// The file hashing task and the document task on thread pools.
#include <QtTest>

#include <lmcore/lmbookinfo.h>
#include <lmcore/lmcoreutil.h>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocmodel.h>
#include <lmcore/lmdocument.h>
#include <lmdata/lmcalcfilehash.h>
#include <lmdata/lmdocumenttask.h>

#include "testplugin/lmtestdoc.h"

#include <sys/stat.h>

// Registers the pointer type with Qt's meta-type system at compile time. initTestCase does the
// same at run time, so finished(LmDocModel*) can be queued from the pool thread to this one.
Q_DECLARE_METATYPE(LmDocModel*)

namespace {

// init clears this list at the start of every test function and data row. countMessages therefore
// sees only what that row logged.
QStringList g_messages;

void collect(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

// Counts messages that begin with prefix; a message that only contains it elsewhere does not
// count. For example, "LmCalcFileHash: open file failed: /tmp/h-1" counts once for the prefix
// "LmCalcFileHash: open file failed:".
int countMessages(const QString& prefix)
{
    int n = 0;
    for (const QString& m : g_messages)
        n += m.startsWith(prefix) ? 1 : 0;
    return n;
}

// Keeps the first 40 characters of the tool's output, which is the lowercase hex digest before the
// space and path. That makes it comparable with a task's hashid. If the tool cannot start or
// prints nothing, the result is empty.
QByteArray sha1sum(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("sha1sum"), {path});
    p.waitForFinished(30000);
    return p.readAllStandardOutput().left(40);
}

// Hashes and progress reports of a task, received on this thread (queued:
// the task emits on the pool thread).
struct HashResult
{
    // Every finished emission appends here, and wait() returns on the first one. A task that fails
    // or is cancelled still reports one, as an empty hashid.
    QList<QByteArray> hashids;
    int progress = 0;

    // Both lambdas run on context's thread through queued connections and capture this. The
    // HashResult must therefore stay alive while the task can still emit.
    void watch(LmCalcFileHash* task, QObject* context)
    {
        QObject::connect(task, &LmCalcFileHash::finished, context, [this](const QByteArray& h) { hashids.append(h); });
        QObject::connect(task, &LmCalcFileHash::progress, context, [this](int) { ++progress; });
    }
    // Turns the event loop in 2 ms steps, up to 10 s, so that queued signals are delivered. It
    // returns true as soon as one hashid has arrived, whatever its value.
    bool wait()
    {
        QElapsedTimer t;
        t.start();
        while (hashids.isEmpty() && t.elapsed() < 10000)
            QTest::qWait(2);
        return !hashids.isEmpty();
    }
};

// Forty hex characters used as the book's document hashid. The task names the cover file after it,
// as "<hashid>.png" in the cache directory.
const QString kHashid = QStringLiteral("0123456789abcdef0123456789abcdef01234567");

} // namespace

class TestLmBackgroundTasks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void hashCases_data();
    void hashCases();
    void hashEqualsSha1sum();
    void cancelRacingFinish();

    void coverCases_data();
    void coverCases();
    void cachedCoverIsNotPainted();
    void loadOnly();

private:
    // A model over a document of the test plug-in whose first page has
    // the size; the book's document hashid is hashid.
    LmDocModel* model(const LmTestDoc& doc, const QString& hashid, bool load = false);
    struct Result
    {
        bool coverSignal = false;
        QString coverid;
        QImage image;
        bool finished = false;
    };
    Result runTask(LmDocumentTask* task);

    QTemporaryDir m_dir;
    LmDocFactory m_factory;
    QtMessageHandler m_previous = nullptr;
};

void TestLmBackgroundTasks::initTestCase()
{
    m_factory.registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
    qRegisterMetaType<LmDocModel*>();
}

// The previous handler is saved so that cleanup can put it back after every test function.
void TestLmBackgroundTasks::init()
{
    g_messages.clear();
    m_previous = qInstallMessageHandler(collect);
}

void TestLmBackgroundTasks::cleanup()
{
    qInstallMessageHandler(m_previous);
}

void TestLmBackgroundTasks::hashCases_data()
{
    QTest::addColumn<int>("size");      // -1: no file, -2: a FIFO, -3: a directory
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("warning");
    QTest::newRow("empty file") << 0 << false << "LmCalcFileHash: invalid file size:";
    QTest::newRow("missing file") << -1 << false << "LmCalcFileHash: open file failed:";
    // Refused at once rather than waited on for a writer.
    QTest::newRow("FIFO") << -2 << false << "LmCalcFileHash: open file failed:";
    // A directory must fail at open and warn once, like a missing file.
    QTest::newRow("directory") << -3 << false << "LmCalcFileHash: open file failed:";
    QTest::newRow("small file") << 5000 << false << QString();
    // cancel() runs before pool.start, so the task reports an empty hashid and logs no warning.
    QTest::newRow("cancelled before run") << 5000 << true << QString();
}

void TestLmBackgroundTasks::hashCases()
{
    QFETCH(int, size);
    QFETCH(bool, cancel);
    QFETCH(QString, warning);
    // The name carries the size, e.g. "h-2" for the FIFO. Both 5000-byte rows share "h5000", which
    // WriteOnly truncates and rewrites for the second row.
    const QString path = m_dir.filePath(QStringLiteral("h%1").arg(size));
    if (size == -2)
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    if (size == -3)
        QVERIFY(QDir().mkdir(path));
    if (size >= 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
    }
    // QPointer is used because the task deletes itself. It turns null once the deletion has run,
    // which the closing QTRY_VERIFY waits for.
    QPointer<LmCalcFileHash> task = new LmCalcFileHash(path);
    HashResult result;
    result.watch(task, this);
    if (cancel)
        task->cancel();
    // A local pool whose destructor waits for the task's run to end, so nothing runs on past this
    // test function.
    QThreadPool pool;
    pool.start(task);
    QVERIFY(result.wait());
    // For these sizes, at most 5000 bytes, the test requires that no progress report arrives.
    QCOMPARE(result.progress, 0);
    // Cancelled and refused rows expect an empty hashid. The "small file" row expects the
    // library's own lmCalcFileSha1 of the same path.
    const QByteArray expected = size > 0 && !cancel ? lmCalcFileSha1(path) : QByteArray();
    QCOMPARE(result.hashids.at(0), expected);
    if (!warning.isEmpty())
        QCOMPARE(countMessages(warning), 1);
    // It deletes itself on this thread once done.
    QTRY_VERIFY(task.isNull());
}

void TestLmBackgroundTasks::hashEqualsSha1sum()
{
    // 10239, 10240 and 10241 sit one byte either side of 10240. (1 << 20) + 3 = 1048579 is three
    // bytes past one MiB, and a single byte checks the smallest non-empty file.
    for (int size : {1, 10239, 10240, 10241, (1 << 20) + 3}) {
        const QString path = m_dir.filePath(QStringLiteral("s%1").arg(size));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray data(size, Qt::Uninitialized);
        // Byte i is the low 8 bits of i * 131 + i / 256. For example, i = 1 gives 131, and i = 256
        // gives 33537, whose low byte is 1. The content therefore varies, unlike the constant fill
        // used elsewhere.
        for (int i = 0; i < size; ++i)
            data[i] = char(i * 131 + (i >> 8));
        f.write(data);
        f.close();
        LmCalcFileHash* task = new LmCalcFileHash(path);
        HashResult result;
        result.watch(task, this);
        // Each size waits for its own result before the next file is written, so a HashResult
        // never receives another task's hash.
        QThreadPool::globalInstance()->start(task);
        QVERIFY(result.wait());
        QCOMPARE(result.hashids.at(0), sha1sum(path));
    }
}

// 200 tasks on four threads hash the same 20000-byte file while cancel() is called on them over
// and over. Each task meets cancel before, during and after its run. The test passes when nothing
// crashes and every task has finally deleted itself.
void TestLmBackgroundTasks::cancelRacingFinish()
{
    const QString path = m_dir.filePath(QStringLiteral("race"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(20000, 'r'));
    f.close();
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    QList<QPointer<LmCalcFileHash>> tasks;
    for (int i = 0; i < 200; ++i) {
        tasks.append(new LmCalcFileHash(path));
        pool.start(tasks.last());
    }
    // Cancel while they finish: a finished task is still there until this
    // thread deletes it.
    for (int round = 0; round < 50; ++round) {
        // The QPointer check skips tasks whose deferred deletion has already run on this thread.
        for (const QPointer<LmCalcFileHash>& task : tasks)
            if (task)
                task->cancel();
        // Delivers queued signals and deferred deletions between rounds, so later rounds find some
        // pointers already null.
        QCoreApplication::processEvents();
    }
    // After the pool is drained, QTRY_VERIFY keeps turning the event loop until the last deletions
    // have run.
    pool.waitForDone();
    QTRY_VERIFY(std::all_of(tasks.begin(), tasks.end(), [](const QPointer<LmCalcFileHash>& p) { return p.isNull(); }));
}

// Returns null if the test plug-in cannot open the document. Otherwise the caller holds the one
// reference taken here and ends with release(). The book uuid is fixed; only hashid varies, and
// the task reports it as the cover id.
LmDocModel* TestLmBackgroundTasks::model(const LmTestDoc& doc, const QString& hashid, bool load)
{
    LmDocument* document = LmTestDoc::open(m_factory, doc, QStringLiteral("lmt"), load);
    if (!document)
        return nullptr;
    LmDocModel* m = new LmDocModel;
    m->ref.ref();
    m->setDocument(document);
    LmBookInfo* book = new LmBookInfo(QStringLiteral("11111111-2222-3333-4444-555555555555"));
    book->setDocumentHashid(hashid);
    m->setBook(book);
    return m;
}

// Both lambdas write into the local r by reference, on this thread. The wait ends at finished or
// after 10 s. A task that never emits coverLoaded leaves coverSignal false.
TestLmBackgroundTasks::Result TestLmBackgroundTasks::runTask(LmDocumentTask* task)
{
    Result r;
    connect(task, &LmDocumentTask::coverLoaded, this, [&r](const QString& id, const QImage& image) {
        r.coverSignal = true;
        r.coverid = id;
        r.image = image;
    });
    connect(task, &LmDocumentTask::finished, this, [&r](LmDocModel*) { r.finished = true; });
    QThreadPool::globalInstance()->start(task);
    QElapsedTimer t;
    t.start();
    while (!r.finished && t.elapsed() < 10000)
        QTest::qWait(2);
    return r;
}

void TestLmBackgroundTasks::coverCases_data()
{
    QTest::addColumn<QSize>("page");
    QTest::addColumn<QSize>("limit");       // empty: no setCoverParams
    QTest::addColumn<QString>("hashid");
    QTest::addColumn<bool>("cacheDir");
    QTest::addColumn<bool>("loadError");
    QTest::addColumn<QSize>("expected");    // empty: null image
    QTest::addColumn<bool>("saved");
    // The scale keeps the aspect ratio and follows the tighter limit. 128/1000 = 0.128 and
    // 156/1500 = 0.104, so the height governs, and 1000 × 0.104 = 104 gives 104x156.
    QTest::newRow("1000x1500 in 128x156") << QSize(1000, 1500) << QSize(128, 156) << kHashid << true << false
                                         << QSize(104, 156) << true;
    // 100x120 already fits within 128x156, so it is neither enlarged nor shrunk.
    QTest::newRow("smaller than the limits") << QSize(100, 120) << QSize(128, 156) << kHashid << true << false
                                            << QSize(100, 120) << true;
    // An empty cache path still yields the image but leaves no file.
    QTest::newRow("no cache directory") << QSize(100, 120) << QSize(128, 156) << kHashid << false << false
                                       << QSize(100, 120) << false;
    // An invalid limit skips setCoverParams entirely. The page comes back at full size and nothing
    // is saved.
    QTest::newRow("no cover parameters") << QSize(1000, 1500) << QSize() << kHashid << false << false
                                        << QSize(1000, 1500) << false;
    // The document fails to load, yet coverLoaded still arrives with the hashid and a null image.
    QTest::newRow("document cannot load") << QSize(100, 120) << QSize(128, 156) << kHashid << true << true
                                         << QSize() << false;
    QTest::newRow("hashid escaping the cache") << QSize(100, 120) << QSize(128, 156) << "../../evil" << true
                                              << false << QSize(100, 120) << false;
}

void TestLmBackgroundTasks::coverCases()
{
    QFETCH(QSize, page);
    QFETCH(QSize, limit);
    QFETCH(QString, hashid);
    QFETCH(bool, cacheDir);
    QFETCH(bool, loadError);
    QFETCH(QSize, expected);
    QFETCH(bool, saved);
    // A fresh root per row, with the cache two levels down, so a "../../" hashid resolves to root
    // itself.
    QTemporaryDir root;
    const QString covers = root.filePath(QStringLiteral("a/b"));
    QDir().mkpath(covers);
    LmTestDoc doc = LmTestDoc::paged(1, page.width(), page.height());
    if (loadError)
        doc.loadError = QStringLiteral("broken");
    LmDocModel* m = model(doc, hashid);
    QVERIFY(m);
    LmDocumentTask* task = new LmDocumentTask(m, LmDocumentTask::LoadCover);
    if (limit.isValid())
        task->setCoverParams(cacheDir ? covers : QString(), limit.width(), limit.height());
    const Result r = runTask(task);
    QVERIFY(r.finished);
    QVERIFY(r.coverSignal);
    QCOMPARE(r.coverid, hashid);
    QCOMPARE(r.image.isNull(), !expected.isValid());
    if (expected.isValid())
        QCOMPARE(r.image.size(), expected);
    // The saved cover is expected at exactly <covers>/<hashid>.png.
    QCOMPARE(QFile::exists(covers + "/" + hashid + ".png"), saved);
    QCOMPARE(QDir(root.path()).entryList(QDir::Files).size(), 0); // nothing outside the cache
    QCOMPARE(m->ref.loadRelaxed(), 1); // the task gave its reference back
    m->release();
}

// A 40x50 blue PNG is already cached under the hashid. The task must return it as stored: neither
// scaled to the 128x156 limits nor repainted from the 300x400 page, and the file must not be
// rewritten.
void TestLmBackgroundTasks::cachedCoverIsNotPainted()
{
    QTemporaryDir covers;
    const QString cached = covers.filePath(kHashid + ".png");
    QImage blue(40, 50, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    QVERIFY(blue.save(cached, "PNG"));
    const QDateTime written = QFileInfo(cached).lastModified();
    LmDocModel* m = model(LmTestDoc::paged(1, 300, 400), kHashid);
    LmDocumentTask* task = new LmDocumentTask(m, LmDocumentTask::LoadCover);
    task->setCoverParams(covers.path(), 128, 156);
    const Result r = runTask(task);
    QVERIFY(r.finished);
    QCOMPARE(r.image.size(), QSize(40, 50));
    QCOMPARE(r.image.pixelColor(1, 1), QColor(Qt::blue));
    // The test document keeps its own paint statistics. The first entry of paintCalls must stay 0,
    // proving the page was never painted.
    QCOMPARE(LmTestDoc::stats(m->document()).value(QStringLiteral("paintCalls")).toArray().at(0).toInt(), 0);
    QCOMPARE(QFileInfo(cached).lastModified(), written);
    m->release();
}

// LoadDocument mode loads the still-unloaded two-page document. It ends with finished and emits no
// coverLoaded.
void TestLmBackgroundTasks::loadOnly()
{
    LmDocModel* m = model(LmTestDoc::paged(2), kHashid);
    QVERIFY(!m->document()->isLoaded());
    LmDocumentTask* task = new LmDocumentTask(m, LmDocumentTask::LoadDocument);
    const Result r = runTask(task);
    QVERIFY(r.finished);
    QVERIFY(!r.coverSignal);
    QVERIFY(m->document()->isLoadSuccess());
    m->release();
}

QTEST_MAIN(TestLmBackgroundTasks)
#include "tst_lmbackgroundtasks.moc"
