/*
 * Tests a network access manager that serves one document's content under hosts of its own
 * (lmdoc:), files under allowed local folders (lmlocal:), hands data:, qrc: and about:blank to the
 * default access, and refuses everything else. Most tests open a test-plug-in book through the
 * factory made once in initTestCase, set it on a manager, turn a stored lmdoc: URL into a served
 * one with servedUrl and fetch it. They then check headers, the order of signals, the body, and
 * the plug-in's count of loadContent calls. The allowed folders and the size limit are static
 * settings, so cleanup restores them after every test function. RecordingManager and fetch let
 * tests see signal order and whether each reply is gone.
 */
#include <QtTest>
#include <QtGui/QPainter>
#include <QtNetwork/QNetworkReply>
#include <QtWebKitWidgets/QWebFrame>
#include <QtWebKitWidgets/QWebPage>
#include <lmcore/lmdocfactory.h>
#include <lmcore/lmdocument.h>
#include <lmview/fluid/lmdocaccessmanager.h>
#include <testplugin/lmtestdoc.h>

#include <sys/stat.h>

namespace {

// Keeps every reply the manager makes, to see that each one goes.
class RecordingManager : public LmDocAccessManager
{
public:
    using LmDocAccessManager::LmDocAccessManager;
    // QPointer entries turn null once their reply is deleted, so a test can tell which replies
    // still live.
    QList<QPointer<QNetworkReply>> replies;

    // Counts the replies not yet destroyed; two requests whose replies nobody deleted give 2.
    int alive() const
    {
        int n = 0;
        for (const QPointer<QNetworkReply> &r : replies)
            n += r ? 1 : 0;
        return n;
    }

protected:
    // Every get and post on a QNetworkAccessManager goes through createRequest, so recording here
    // catches each reply, whether the request is served, denied or passed to the default access.
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
    {
        QNetworkReply *reply = LmDocAccessManager::createRequest(op, request, data);
        replies.append(reply);
        return reply;
    }
};

// The reply's signals in order, its body read whole once finished.
struct ReplyLog
{
    // The default ReplyLog, with no names and no body, is what fetch returns when it gives up.
    QStringList signalNames;
    QByteArray body;
};

// The reply is deleted when fetch returns, through the scoped pointer; a RecordingManager then
// holds a null entry for it. A denied reply also logs only metaDataChanged and finished, because
// errorOccurred is not connected here.
ReplyLog fetch(QNetworkAccessManager &manager, const QUrl &url)
{
    ReplyLog log;
    QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QObject::connect(reply.data(), &QNetworkReply::metaDataChanged, [&] { log.signalNames << "metaDataChanged"; });
    QObject::connect(reply.data(), &QNetworkReply::readyRead, [&] { log.signalNames << "readyRead"; });
    QObject::connect(reply.data(), &QNetworkReply::finished, [&] { log.signalNames << "finished"; });
    // The spy's wait runs the event loop for at most 5 seconds, which is when the queued signals
    // arrive.
    QSignalSpy finished(reply.data(), &QNetworkReply::finished);
    // Nothing is signalled before the caller had the reply.
    if (!log.signalNames.isEmpty() || !finished.wait(5000))
        return ReplyLog();
    // Read only after finished, so the whole body is in the log.
    log.body = reply->readAll();
    return log;
}

// Formats the plug-in's recorded calls as "path=count" joined by ';'. QJsonObject iterates in key
// order, so the string is stable: one call for /t.html gives "/t.html=1", and no calls give an
// empty string.
QString pathsAsked(const LmDocument *document)
{
    QStringList paths;
    const QJsonObject calls = LmTestDoc::stats(document).value("loadContentCalls").toObject();
    for (auto it = calls.begin(); it != calls.end(); ++it)
        paths << QStringLiteral("%1=%2").arg(it.key()).arg(it.value().toInt());
    return paths.join(QLatin1Char(';'));
}

// The order for a reply with a body; kEmptySignals is the order when the body is empty, for
// missing content and for refusals seen through fetch.
const QStringList kBodySignals = {"metaDataChanged", "readyRead", "finished"};
const QStringList kEmptySignals = {"metaDataChanged", "finished"};

} // namespace

class TestLmDocAccessManager : public QObject
{
    Q_OBJECT

    LmDocFactory *factory = nullptr;
    // One folder serves the whole run, so files written by one localFiles row are still there for
    // the next.
    QTemporaryDir tmp;

    // Opens as "lmf", the reflowable form; the caller owns the returned document.
    LmDocument *openFluid(const LmTestDoc &doc)
    {
        return LmTestDoc::open(*factory, doc, QStringLiteral("lmf"));
    }

    QString tmpPath(const QString &name) const { return tmp.filePath(name); }

    // On failure, QVERIFY and QCOMPARE return from this helper only, though the test is still
    // marked failed.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
    }

private slots:
    // Formats come from the test plug-in folder and are registered once for every test.
    void initTestCase()
    {
        factory = new LmDocFactory;
        factory->registerFormats(QStringLiteral(LM_TEST_PLUGIN_DIR));
        QVERIFY(tmp.isValid());
    }

    void cleanupTestCase()
    {
        delete factory;
    }

    // Runs after each test function and each data row: no allowed folders and a 64 MiB limit, so
    // one row's settings never reach the next.
    void cleanup()
    {
        LmDocAccessManager::setLocalDirectories(QStringList());
        LmDocAccessManager::setLocalSizeLimit(64 * 1024 * 1024);
    }

    // Each row gives a stored URL, the path the plug-in must be asked for, and the expected type,
    // body and signal order.
    void docReplies_data()
    {
        QTest::addColumn<QString>("url");        // as stored: the manager serves it under its host
        QTest::addColumn<bool>("withDocument");
        QTest::addColumn<QString>("asked");        // path=count of the plug-in's loadContent calls
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("signalNames");

        QTest::newRow("space") << "lmdoc:/text/chapter%201.html" << true << "/text/chapter 1.html=1"
                               << QByteArray("text/html") << QByteArray("<p>one</p>") << kBodySignals;
        // The path is decoded once: %C3%A9 becomes the accented letter and %2520 becomes %20. The
        // plug-in is asked for the name with "%20" in it, not the "decoded twice" entry with a
        // space.
        QTest::newRow("utf-8 once") << "lmdoc:/text/%C3%A9t%C3%A9%2520.html" << true << "/text/\u00e9t\u00e9%20.html=1"
                                    << QByteArray("text/html") << QByteArray("<p>\xc3\xa9</p>") << kBodySignals;
        QTest::newRow("upper case") << "lmdoc:/text/LOUD.HTML" << true << "/text/LOUD.HTML=1"
                                    << QByteArray("text/html") << QByteArray("<p>loud</p>") << kBodySignals;
        // No /a.htm content exists; the reply is empty without error, and its type still follows
        // the ending.
        QTest::newRow("htm") << "lmdoc:/a.htm" << true << "/a.htm=1" << QByteArray("text/html") << QByteArray()
                             << kEmptySignals;
        QTest::newRow("xhtml") << "lmdoc:/text/x.xhtml" << true << "/text/x.xhtml=1"
                               << QByteArray("application/xhtml+xml") << QByteArray("<html/>") << kBodySignals;
        QTest::newRow("xht") << "lmdoc:/text/x.XHT" << true << "/text/x.XHT=1" << QByteArray("application/xhtml+xml")
                             << QByteArray("<html/>") << kBodySignals;
        QTest::newRow("svg") << "lmdoc:/images/a.svg" << true << "/images/a.svg=1" << QByteArray("image/svg+xml")
                             << QByteArray("<svg/>") << kBodySignals;
        QTest::newRow("css") << "lmdoc:/styles/book.css" << true << "/styles/book.css=1" << QByteArray("text/css")
                             << QByteArray("p{}") << kBodySignals;
        QTest::newRow("JPG") << "lmdoc:/images/PHOTO.JPG" << true << "/images/PHOTO.JPG=1"
                             << QByteArray("image/jpeg") << QByteArray("jpeg") << kBodySignals;
        // An ending the manager does not know gives binary/octet.
        QTest::newRow("unknown ending") << "lmdoc:/fonts/a.ttf" << true << "/fonts/a.ttf=1"
                                        << QByteArray("binary/octet") << QByteArray("font") << kBodySignals;
        // The type comes from the last path segment only; "b" has no ending.
        QTest::newRow("dot in folder only") << "lmdoc:/a.html/b" << true << "/a.html/b=1"
                                            << QByteArray("binary/octet") << QByteArray() << kEmptySignals;
        // Query and fragment are dropped from the path the plug-in is asked for.
        QTest::newRow("query and fragment") << "lmdoc:/text/chapter%201.html?x=1#p2" << true
                                            << "/text/chapter 1.html=1" << QByteArray("text/html")
                                            << QByteArray("<p>one</p>") << kBodySignals;
        QTest::newRow("empty body") << "lmdoc:/empty.html" << true << "/empty.html=1" << QByteArray("text/html")
                                    << QByteArray() << kEmptySignals;
        // Missing content gives an empty body, no error, and the type of its ending.
        QTest::newRow("missing") << "lmdoc:/none.html" << true << "/none.html=1" << QByteArray("text/html")
                                 << QByteArray() << kEmptySignals;
    }

    void docReplies()
    {
        QFETCH(QString, url);
        QFETCH(bool, withDocument);
        QFETCH(QString, asked);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, signalNames);

        // The content covers all rows, plus a decoy path that only a second decoding would reach.
        LmTestDoc doc;
        doc.addContent(QStringLiteral("/text/chapter 1.html"), "<p>one</p>");
        doc.addContent(QStringLiteral("/text/\u00e9t\u00e9%20.html"), "<p>\xc3\xa9</p>");
        doc.addContent(QStringLiteral("/text/\u00e9t\u00e9 .html"), "decoded twice");
        doc.addContent(QStringLiteral("/text/LOUD.HTML"), "<p>loud</p>");
        doc.addContent(QStringLiteral("/text/x.xhtml"), "<html/>");
        doc.addContent(QStringLiteral("/text/x.XHT"), "<html/>");
        doc.addContent(QStringLiteral("/images/a.svg"), "<svg/>");
        doc.addContent(QStringLiteral("/styles/book.css"), "p{}");
        doc.addContent(QStringLiteral("/images/PHOTO.JPG"), "jpeg");
        doc.addContent(QStringLiteral("/fonts/a.ttf"), "font");
        doc.addContent(QStringLiteral("/empty.html"), "");
        QScopedPointer<LmDocument> document(openFluid(doc));
        QVERIFY(document);

        LmDocAccessManager manager;
        QVERIFY(!manager.document());
        // Every row sets the document; a manager starts with none.
        if (withDocument)
            manager.setDocument(document.data());
        QCOMPARE(manager.document(), withDocument ? document.data() : nullptr);

        // The stored lmdoc: URL is moved onto the manager's current host before it is fetched.
        const QUrl served = manager.servedUrl(QUrl(url));
        QCOMPARE(served.host(), manager.host());
        QNetworkReply *reply = manager.get(QNetworkRequest(served));
        QSignalSpy metaData(reply, &QNetworkReply::metaDataChanged);
        QSignalSpy readyRead(reply, &QNetworkReply::readyRead);
        QStringList order;
        connect(reply, &QNetworkReply::metaDataChanged, [&] { order << "metaDataChanged"; });
        connect(reply, &QNetworkReply::readyRead, [&] { order << "readyRead"; });
        connect(reply, &QNetworkReply::finished, [&] { order << "finished"; });
        // Replies are children of the manager, which is why deleting a manager deletes unread
        // replies later on.
        QCOMPARE(reply->parent(), &manager);
        QCOMPARE(reply->url(), served);
        QCOMPARE(reply->operation(), QNetworkAccessManager::GetOperation);
        // The whole body is there at once; the signals come later.
        QCOMPARE(reply->bytesAvailable(), qint64(body.size()));
        QVERIFY(order.isEmpty());
        QVERIFY(!reply->isFinished());
        // QTRY_VERIFY spins the event loop, which lets the queued signals fire.
        QTRY_VERIFY(reply->isFinished());

        QCOMPARE(pathsAsked(document.data()), asked);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), type);
        // The raw header and the parsed one agree, and both are "0" for an empty body.
        QCOMPARE(reply->rawHeader("Content-Length"), QByteArray::number(body.size()));
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
        QCOMPARE(order, signalNames);
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), body);
        // After readAll nothing is left, and a further read gives an empty array, not an error.
        QCOMPARE(reply->bytesAvailable(), qint64(0));
        QCOMPARE(reply->read(10), QByteArray());
        delete reply;
    }

    // data:, qrc: and about:blank stay with the default access.
    void localSchemesGoToTheDefaultAccess()
    {
        // A RecordingManager, so the test can see that fetch's reply is deleted.
        RecordingManager manager;
        const ReplyLog log = fetch(manager, QUrl(QStringLiteral("data:text/plain;charset=utf-8,hello%20there")));
        QCOMPARE(log.body, QByteArray("hello there"));
        QCOMPARE(manager.replies.size(), 1);
        QVERIFY(!manager.replies.first());   // fetch deleted it
        // qrc: is read from the compiled resources by the default access; the length checked is
        // that of the resource file.
        QCOMPARE(fetch(manager, QUrl(QStringLiteral("qrc:/css/annotation.css"))).body.size(), 59);
        // These replies come from Qt's own access, neither an Lm reply class nor a subclass of
        // LmAbstractNetworkReply.
        for (const char *url : {"data:,x", "about:blank"}) {
            QNetworkReply *reply = manager.get(QNetworkRequest(QUrl(QString::fromLatin1(url))));
            QVERIFY(!reply->inherits("LmAbstractNetworkReply"));
            QVERIFY(!QByteArray(reply->metaObject()->className()).startsWith("Lm"));
            QSignalSpy finished(reply, &QNetworkReply::finished);
            // A default reply may be finished already, before the spy could see the signal.
            QVERIFY(reply->isFinished() || finished.wait(5000));
            // Only that the default access did not refuse the URL; its own result is not checked.
            QVERIFY(reply->error() != QNetworkReply::ContentAccessDenied);
            delete reply;
        }
    }

    // Everything else (what leaves the machine, and file:, which lmlocal:
    // replaces) is refused as access denied with a warning that names the
    // URL without its query: no body, the usual signals.
    void otherSchemesAreDenied_data()
    {
        // The warning names the URL in quotes, with user info, query and fragment removed and the
        // scheme in lower case, as the rows show.
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("logged");

        QTest::newRow("http") << "http://127.0.0.1:9/leak?d=secret" << "\"http://127.0.0.1:9/leak\"";
        QTest::newRow("https") << "https://user:pw@example.com/x.png#f" << "\"https://example.com/x.png\"";
        QTest::newRow("ftp") << "ftp://example.com/f" << "\"ftp://example.com/f\"";
        QTest::newRow("file") << "file:///etc/hostname" << "\"file:///etc/hostname\"";
        QTest::newRow("upper-case scheme") << "HTTP://example.com/" << "\"http://example.com/\"";
        QTest::newRow("unknown scheme") << "gopher://example.com/" << "\"gopher://example.com/\"";
        QTest::newRow("other about") << "about:config" << "\"about:config\"";
        // A URL without a scheme is refused like any other.
        QTest::newRow("no scheme") << "/text/chapter1.html" << "\"/text/chapter1.html\"";
    }

    void otherSchemesAreDenied()
    {
        QFETCH(QString, url);
        QFETCH(QString, logged);
        LmDocAccessManager manager;
        // Each request logs the warning once: this one covers the get pass, and the one added
        // after it covers the post.
        QTest::ignoreMessage(QtWarningMsg, qPrintable("network access denied: " + logged));
        // GET and POST are both refused, the same way.
        for (bool post : {false, true}) {
            QNetworkRequest request{QUrl(url)};
            QScopedPointer<QNetworkReply> reply(post ? manager.post(request, QByteArray("data")) : manager.get(request));
            QStringList order;
            connect(reply.data(), &QNetworkReply::errorOccurred, [&] { order << "errorOccurred"; });
            connect(reply.data(), &QNetworkReply::readyRead, [&] { order << "readyRead"; });
            connect(reply.data(), &QNetworkReply::finished, [&] { order << "finished"; });
            QTRY_VERIFY(reply->isFinished());
            // The error comes before finished, and readyRead never comes, since there is no body.
            QCOMPARE(order, QStringList({"errorOccurred", "finished"}));
            QCOMPARE(reply->error(), QNetworkReply::ContentAccessDenied);
            QCOMPARE(reply->readAll(), QByteArray());
            if (!post)
                QTest::ignoreMessage(QtWarningMsg, qPrintable("network access denied: " + logged));
        }
    }

    // Pieces of 100 bytes come in order, then 0; a big body read in pieces
    // costs time in proportion to its size.
    void readingInPieces()
    {
        // Appends "0,1,2,…," until there are at least 1050 bytes. 0–9 take 20 bytes and 10–99 take
        // 270, which makes 290. 100–289 add 4 each, making exactly 1050.
        QByteArray text;
        for (int i = 0; text.size() < 1050; ++i)
            text += QByteArray::number(i) + ',';
        LmTestDoc doc;
        doc.addContent(QStringLiteral("/t.html"), text);
        QScopedPointer<LmDocument> document(openFluid(doc));
        LmDocAccessManager manager;
        manager.setDocument(document.data());
        QScopedPointer<QNetworkReply> reply(
            manager.get(QNetworkRequest(manager.servedUrl(QUrl(QStringLiteral("lmdoc:/t.html"))))));
        QByteArray joined;
        char buffer[100];
        qint64 n;
        QList<qint64> sizes;
        // Each read takes at most 100 bytes, and bytesAvailable falls by exactly what was read;
        // the loop ends when read returns 0 rather than -1.
        while ((n = reply->read(buffer, sizeof(buffer))) > 0) {
            QCOMPARE(reply->bytesAvailable(), qint64(text.size() - joined.size() - n));
            joined.append(buffer, int(n));
            sizes << n;
        }
        QCOMPARE(n, qint64(0));
        QCOMPARE(joined, text);
        // With 1050 bytes: (1050 + 99) / 100 = 11 pieces, the last of 1050 % 100 = 50 bytes.
        QCOMPARE(sizes.size(), (text.size() + 99) / 100);
        QCOMPARE(sizes.last(), qint64(text.size() % 100 ? text.size() % 100 : 100));
        // Reading past the end keeps returning 0.
        QCOMPARE(reply->read(buffer, sizeof(buffer)), qint64(0));
    }

    void bigBodyReadsLinearly()
    {
        // Seeking to 3 bytes before the size and writing "end" makes a 50 MB file ending in "end"
        // without writing all of its bytes.
        const qint64 size = 50 * 1000 * 1000;
        const QString path = tmpPath(QStringLiteral("big.bin"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.seek(size - 3));
            QCOMPARE(f.write("end"), qint64(3));
        }
        // Allowing the temporary folder; the lmlocal: URL is the file's file: URL with its scheme
        // replaced.
        LmDocAccessManager::setLocalDirectories({tmp.path()});
        LmDocAccessManager manager;
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl::fromLocalFile(path).toString().replace(
            QLatin1String("file:"), QLatin1String("lmlocal:")))));
        // The whole size is available at once, before any event loop runs.
        QCOMPARE(reply->bytesAvailable(), size);
        QElapsedTimer timer;
        timer.start();
        // In 16 KiB pieces, about 3052 reads for 50 MB.
        QByteArray chunk(16 * 1024, Qt::Uninitialized);
        qint64 total = 0;
        qint64 n;
        QByteArray tail;
        while ((n = reply->read(chunk.data(), chunk.size())) > 0) {
            total += n;
            // Only the final read brings the total to the size; its last 3 bytes must be "end".
            if (total == size)
                tail = chunk.left(int(n)).right(3);
        }
        // Copying the remainder after every read would move about 80 GB here.
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(total, size);
        QCOMPARE(tail, QByteArray("end"));
    }

    void localFiles_data()
    {
        QTest::addColumn<QString>("file");        // relative to the temporary folder, or absolute
        QTest::addColumn<QStringList>("allowed"); // the same
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("type");

        const QStringList book{QStringLiteral("book")};
        QTest::newRow("allowed") << "book/page.xhtml" << book << QByteArray("<html/>")
                                 << QByteArray("application/xhtml+xml");
        QTest::newRow("space") << "book/a%20b.svg" << book << QByteArray("<svg/>") << QByteArray("image/svg+xml");
        QTest::newRow("nested") << "book/sub/n.css" << book << QByteArray("p{}") << QByteArray("text/css");
        // An empty list of allowed folders refuses every file. The type still follows the ending,
        // as in all refused rows.
        QTest::newRow("none allowed") << "book/page.xhtml" << QStringList() << QByteArray()
                                      << QByteArray("application/xhtml+xml");
        QTest::newRow("outside") << "secret.txt" << book << QByteArray() << QByteArray("binary/octet");
        // The path passes through book but resolves outside it.
        QTest::newRow("dot-dot") << "book/../secret.txt" << book << QByteArray() << QByteArray("binary/octet");
        // "book2" starts with the same letters as "book" but is not inside it.
        QTest::newRow("sibling prefix") << "book2/other.html" << book << QByteArray() << QByteArray("text/html");
        // A link inside book that points outside it is refused.
        QTest::newRow("link out") << "book/link.txt" << book << QByteArray() << QByteArray("binary/octet");
        // A link whose target lies inside an allowed folder is served.
        QTest::newRow("link in") << "book/inner.html" << book << QByteArray("<p>inner</p>")
                                 << QByteArray("text/html");
        // A folder gives no body.
        QTest::newRow("folder") << "book/sub" << book << QByteArray() << QByteArray("binary/octet");
        QTest::newRow("missing") << "book/none.html" << book << QByteArray() << QByteArray("text/html");
        // A named pipe is not read; fetch still gets finished within its 5 seconds.
        QTest::newRow("fifo") << "book/pipe.html" << book << QByteArray() << QByteArray("text/html");
        // A device under an allowed folder gives no body.
        QTest::newRow("device") << "/dev/zero" << QStringList{QStringLiteral("/dev")} << QByteArray()
                                << QByteArray("binary/octet");
        // 1001 bytes, one more than the limit of 1000 set below.
        QTest::newRow("over the limit") << "book/big.html" << book << QByteArray() << QByteArray("text/html");
        // A path with no leading "/" is refused, even with "/" allowed.
        QTest::newRow("relative") << "relative.html" << QStringList{QStringLiteral("/")} << QByteArray()
                                  << QByteArray("text/html");
        // An allowed folder that does not exist allows nothing.
        QTest::newRow("allowed folder missing") << "book/page.xhtml" << QStringList{QStringLiteral("gone")}
                                                << QByteArray() << QByteArray("application/xhtml+xml");
    }

    void localFiles()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, allowed);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, type);

        // The setup runs on every row. Files are simply written again, QFile::link returns false
        // once a link exists, and mkfifo is guarded because it fails on an existing path.
        QVERIFY(QDir(tmp.path()).mkpath(QStringLiteral("book/sub")));
        QVERIFY(QDir(tmp.path()).mkpath(QStringLiteral("book2")));
        writeFile(tmpPath(QStringLiteral("book/page.xhtml")), "<html/>");
        writeFile(tmpPath(QStringLiteral("book/a b.svg")), "<svg/>");
        writeFile(tmpPath(QStringLiteral("book/sub/n.css")), "p{}");
        writeFile(tmpPath(QStringLiteral("book/sub/inner.html")), "<p>inner</p>");
        writeFile(tmpPath(QStringLiteral("secret.txt")), "secret");
        writeFile(tmpPath(QStringLiteral("book2/other.html")), "other");
        writeFile(tmpPath(QStringLiteral("book/big.html")), QByteArray(1001, 'x'));
        QFile::link(tmpPath(QStringLiteral("secret.txt")), tmpPath(QStringLiteral("book/link.txt")));
        QFile::link(tmpPath(QStringLiteral("book/sub/inner.html")), tmpPath(QStringLiteral("book/inner.html")));
        if (!QFileInfo::exists(tmpPath(QStringLiteral("book/pipe.html"))))
            QCOMPARE(::mkfifo(QFile::encodeName(tmpPath(QStringLiteral("book/pipe.html"))).constData(), 0600), 0);

        QStringList dirs;
        // Relative folder names are placed under the temporary folder; /dev and / stay as given.
        for (const QString &d : allowed)
            dirs << (QDir::isAbsolutePath(d) ? d : tmpPath(d));
        LmDocAccessManager::setLocalDirectories(dirs);
        // The list is stored as given.
        QCOMPARE(LmDocAccessManager::localDirectories(), dirs);
        LmDocAccessManager::setLocalSizeLimit(1000);
        QCOMPARE(LmDocAccessManager::localSizeLimit(), qint64(1000));

        // Absolute paths are used as they are, and "relative…" stays relative, so its URL has no
        // leading "/". Everything else goes under the temporary folder.
        const QString path = QDir::isAbsolutePath(file) ? file
                             : file.startsWith(QLatin1String("relative")) ? file
                                                                          : tmp.path() + QLatin1Char('/') + file;
        RecordingManager manager;
        // The URL path is decoded, so "a%20b.svg" names the file "a b.svg".
        const ReplyLog log = fetch(manager, QUrl(QStringLiteral("lmlocal:") + path));
        // Served and refused files differ here only by whether readyRead came.
        QCOMPARE(log.signalNames, body.isEmpty() ? kEmptySignals : kBodySignals);
        QCOMPARE(log.body, body);
        // The fetch made exactly one request.
        QCOMPARE(manager.replies.size(), 1);

        // A second request, to read the headers; Content-Length is 0 for refused files.
        QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(QStringLiteral("lmlocal:") + path))));
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), type);
        QCOMPARE(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(), qint64(body.size()));
    }

    // The limit is clamped: -5 becomes 0, and 2^40 ends below INT_MAX.
    void sizeLimitBounds()
    {
        LmDocAccessManager::setLocalSizeLimit(-5);
        QCOMPARE(LmDocAccessManager::localSizeLimit(), qint64(0));
        LmDocAccessManager::setLocalSizeLimit(qint64(1) << 40);
        QVERIFY(LmDocAccessManager::localSizeLimit() < INT_MAX);
    }

    // The engine fetches a section with its style sheet and image through
    // the manager; XHTML and SVG content is rendered. Every reply is gone
    // once the page and the manager are.
    void webPageLoadsThroughTheManager()
    {
        LmTestDoc doc = LmTestDoc::fluidSample();
        doc.addXhtmlSection(QStringLiteral("/text/extra.xhtml"), QStringLiteral("Extra <&>"));
        doc.addSvgImage(QStringLiteral("/images/shape.svg"), QSize(30, 20), Qt::blue);
        doc.addLongSection(QStringLiteral("/text/long.html"), 1200);
        doc.addContent(QStringLiteral("/text/svg.html"),
                       "<html><body><img id=\"s\" src=\"/images/shape.svg\"/></body></html>");
        QScopedPointer<LmDocument> document(openFluid(doc));
        QVERIFY(document);

        QWidget owner;
        // The owner widget would delete both manager and page; the test deletes them itself so
        // that it can check the replies.
        auto *manager = new RecordingManager(&owner);
        manager->setDocument(document.data());
        auto *page = new QWebPage(&owner);
        page->setNetworkAccessManager(manager);
        QWebFrame *frame = page->mainFrame();
        QSignalSpy loaded(frame, &QWebFrame::loadFinished);

        // Resources named in the page resolve against the served host, so the style sheet and
        // image are fetched through the same manager.
        frame->load(manager->servedUrl(QUrl(QStringLiteral("lmdoc:/text/chapter1.html"))));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.takeFirst().at(0).toBool(), true);
        QCOMPARE(frame->evaluateJavaScript("document.getElementById('p1').textContent").toString(),
                 QStringLiteral("The first paragraph of chapter 1."));
        // The image was decoded from the document's content, not left as a broken image.
        QCOMPARE(frame->evaluateJavaScript("document.images[0].naturalWidth").toInt(), 16);
        // The book's style sheet was applied.
        QCOMPARE(frame->evaluateJavaScript("getComputedStyle(document.body).marginTop").toString(),
                 QStringLiteral("0px"));
        const QJsonObject calls = LmTestDoc::stats(document.data()).value("loadContentCalls").toObject();
        QCOMPARE(calls.value("/text/chapter1.html").toInt(), 1);
        QCOMPARE(calls.value("/styles/book.css").toInt(), 1);
        QCOMPARE(calls.value("/images/figure.png").toInt(), 1);

        frame->load(manager->servedUrl(QUrl(QStringLiteral("lmdoc:/text/extra.xhtml"))));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.takeFirst().at(0).toBool(), true);
        // The XHTML type from the reply header made the engine parse the section as XHTML; the
        // title's "<&>" comes back decoded.
        QCOMPARE(frame->evaluateJavaScript("document.contentType").toString(), QStringLiteral("application/xhtml+xml"));
        QCOMPARE(frame->evaluateJavaScript("document.getElementById('p2').textContent").toString(),
                 QStringLiteral("Second XHTML paragraph."));
        QCOMPARE(frame->title(), QStringLiteral("Extra <&>"));

        frame->load(manager->servedUrl(QUrl(QStringLiteral("lmdoc:/text/svg.html"))));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.takeFirst().at(0).toBool(), true);
        QCOMPARE(frame->evaluateJavaScript("document.getElementById('s').naturalWidth").toInt(), 30);
        // Renders onto white at 100×100 and samples the middle of the 30×20 SVG, which must be
        // blue, so the SVG was painted.
        page->setViewportSize(QSize(100, 100));
        QImage image(100, 100, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            frame->render(&painter);
        }
        const QPoint svg(frame->evaluateJavaScript("document.getElementById('s').offsetLeft").toInt(),
                         frame->evaluateJavaScript("document.getElementById('s').offsetTop").toInt());
        QCOMPARE(image.pixelColor(svg + QPoint(15, 10)), QColor(Qt::blue));

        frame->load(manager->servedUrl(QUrl(QStringLiteral("lmdoc:/text/long.html"))));
        QVERIFY(loaded.wait(10000));
        QCOMPARE(loaded.takeFirst().at(0).toBool(), true);
        // All 1200 paragraphs arrived, not a truncated body.
        QCOMPARE(frame->evaluateJavaScript("document.getElementsByTagName('p').length").toInt(), 1200);
        const int bytes = document->loadContent(QStringLiteral("/text/long.html")).size();
        // The section's size is checked against a range, so the paragraphs above came from a large
        // body.
        QVERIFY2(bytes > 180000 && bytes < 190000, qPrintable(QString::number(bytes)));

        // At least one reply was recorded for each load and resource above.
        QVERIFY(manager->replies.size() >= 7);
        // Deleting the page and flushing deferred deletes lets the engine drop its replies before
        // the manager goes.
        delete page;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
        QPointer<RecordingManager> gone(manager);
        // The list is copied first, because it is destroyed with the manager.
        QList<QPointer<QNetworkReply>> replies = manager->replies;
        delete manager;
        QVERIFY(!gone);
        for (const QPointer<QNetworkReply> &r : replies)
            QVERIFY(!r);
    }

    // Replies never read still go with the manager that made them.
    void unreadRepliesGoWithTheManager()
    {
        // Neither reply is ever read or deleted by the test.
        auto *manager = new RecordingManager;
        // lmdoc: without a host is refused with a warning; lmlocal: is refused because cleanup
        // left no allowed folders.
        QTest::ignoreMessage(QtWarningMsg, "network access denied: \"lmdoc:/a.html\"");
        manager->get(QNetworkRequest(QUrl(QStringLiteral("lmdoc:/a.html"))));
        manager->get(QNetworkRequest(QUrl(QStringLiteral("lmlocal:/etc/hostname"))));
        // Both replies live until their parent manager is deleted.
        QCOMPARE(manager->alive(), 2);
        const QList<QPointer<QNetworkReply>> replies = manager->replies;
        delete manager;
        for (const QPointer<QNetworkReply> &r : replies)
            QVERIFY(!r);
    }

    // A document destroyed while set is forgotten, not read.
    void destroyedDocumentIsForgotten()
    {
        // The manager must notice the document's destruction by itself; nothing tells it.
        LmDocAccessManager manager;
        LmDocument *document = openFluid(LmTestDoc::fluidSample());
        manager.setDocument(document);
        const QUrl url = manager.servedUrl(QUrl(QStringLiteral("lmdoc:/text/chapter1.html")));
        delete document;
        // The document pointer and the host are both cleared.
        QVERIFY(!manager.document());
        QVERIFY(manager.host().isEmpty());
        // The URL served before is now refused with a warning, and nothing is read.
        QTest::ignoreMessage(QtWarningMsg, qPrintable("network access denied: \"" + url.toString() + "\""));
        const ReplyLog log = fetch(manager, url);
        QCOMPARE(log.signalNames, kEmptySignals);
    }

    // Each document set gets a host of its own, also the same document set
    // again and documents of two managers at once; the frames' hosts are
    // the document's too. URLs go between the stored form and the served
    // one with path, query and fragment as they were.
    void hostsOfTheirOwn()
    {
        QScopedPointer<LmDocument> a(openFluid(LmTestDoc::fluidSample()));
        QScopedPointer<LmDocument> b(openFluid(LmTestDoc::fluidSample()));
        LmDocAccessManager one, two;
        // Without a document there is no host, no frame host and no served URL.
        QVERIFY(one.host().isEmpty());
        QVERIFY(one.newFrameHost().isEmpty());
        QVERIFY(one.servedUrl(QUrl(QStringLiteral("lmdoc:/x.html"))).isEmpty());
        one.setDocument(a.data());
        // The same document on two managers gets two different hosts.
        two.setDocument(a.data());
        const QString first = one.host();
        QVERIFY(!first.isEmpty());
        // The host has no dot.
        QVERIFY(!first.contains(QLatin1Char('.')));
        QVERIFY(two.host() != first);
        // Setting the current document again keeps its host.
        one.setDocument(a.data());
        QCOMPARE(one.host(), first);
        const QString frame = one.newFrameHost();
        // Each newFrameHost call gives a host differing from the document host and from the
        // previous frame host.
        QVERIFY(frame != first && frame != one.newFrameHost());
        QVERIFY(one.isDocumentHost(first) && one.isDocumentHost(frame));
        QVERIFY(!two.isDocumentHost(first) && !two.isDocumentHost(frame));
        // Names formed from the host with suffixes that newFrameHost never gave out are not
        // accepted.
        QVERIFY(!one.isDocumentHost(first + QStringLiteral("-99")) && !one.isDocumentHost(first + QStringLiteral("-0")));
        // A new document gets a new host; the old host and its frame hosts are no longer
        // recognised.
        one.setDocument(b.data());
        QVERIFY(one.host() != first && one.host() != two.host());
        QVERIFY(!one.isDocumentHost(first) && !one.isDocumentHost(frame));
        one.setDocument(nullptr);
        // Unsetting and setting again gives a fresh host.
        one.setDocument(b.data());
        QVERIFY(one.host() != first);

        // Round trips keep the encoded path, query and fragment exactly; for example, the %2520
        // stays as written.
        for (const char *text : {"lmdoc:/text/chapter%201.html?x=1#p2", "lmdoc:/text/%C3%A9t%C3%A9%2520.html",
                                 "lmdoc:/a.html#top"}) {
            const QUrl url(QString::fromUtf8(text));
            const QUrl served = one.servedUrl(url);
            QCOMPARE(served.host(), one.host());
            QCOMPARE(served.path(QUrl::FullyEncoded), url.path(QUrl::FullyEncoded));
            QCOMPARE(served.fragment(), url.fragment());
            QCOMPARE(served.query(), url.query());
            QCOMPARE(one.contentUrl(served), url);
            QCOMPARE(one.contentUrl(served).toString(), url.toString());
            // Under a frame's host, and from another host or none.
            const QString frameHost = one.newFrameHost();
            // Frame hosts map back to the same stored URL. Another manager's host, or a stored URL
            // with no served host, maps to nothing.
            QCOMPARE(one.contentUrl(one.servedUrl(url, frameHost)), url);
            QCOMPARE(one.servedUrl(served, frameHost).host(), frameHost);
            QVERIFY(one.servedUrl(url, two.host()).isEmpty());
            QVERIFY(one.contentUrl(two.servedUrl(url)).isEmpty());
            QVERIFY(one.contentUrl(url).isEmpty());
        }
        // lmlocal: URLs are neither served nor mapped back.
        QVERIFY(one.servedUrl(QUrl(QStringLiteral("lmlocal:/a.html"))).isEmpty());
        QVERIFY(one.contentUrl(QUrl(QStringLiteral("lmlocal:/a.html"))).isEmpty());
    }

    // A document whose content paths have no leading "/" is served under
    // paths that have one, its content and URLs named as before.
    void contentPathsWithoutRoot()
    {
        LmTestDoc doc;
        // A section whose path has no leading "/".
        doc.sections.append(LmTestSection{QStringLiteral("text/a.html"), QString(), false});
        doc.addContent(QStringLiteral("text/a.html"), "<p>a</p>");
        QScopedPointer<LmDocument> document(openFluid(doc));
        QVERIFY(document);
        LmDocAccessManager manager;
        manager.setDocument(document.data());
        const QUrl served = manager.servedUrl(QUrl(QStringLiteral("lmdoc:text/a.html")));
        // The served path gains a leading "/" …
        QCOMPARE(served.path(), QStringLiteral("/text/a.html"));
        // … and mapping back gives the stored form without it.
        QCOMPARE(manager.contentUrl(served), QUrl(QStringLiteral("lmdoc:text/a.html")));
        QCOMPARE(fetch(manager, served).body, QByteArray("<p>a</p>"));
        // The plug-in is asked for the path as the document names it.
        QCOMPARE(pathsAsked(document.data()), QStringLiteral("text/a.html=1"));
    }

    // lmdoc: URLs that are not the current document's (no host, another
    // manager's, the host of a document set before, a frame host never
    // given out, and any with no document) are refused, unread.
    void otherDocumentsAreDenied()
    {
        QScopedPointer<LmDocument> document(openFluid(LmTestDoc::fluidSample()));
        QScopedPointer<LmDocument> before(openFluid(LmTestDoc::fluidSample()));
        LmDocAccessManager manager, other;
        manager.setDocument(before.data());
        const QUrl old = manager.servedUrl(QUrl(QStringLiteral("lmdoc:/text/chapter1.html")));
        manager.setDocument(document.data());
        other.setDocument(document.data());
        // The old URL moved onto a host name the manager never gave out.
        QUrl unknownFrame = old;
        unknownFrame.setHost(manager.host() + QStringLiteral("-1"));
        // Refused: no host, with and without "/"; the other manager's host; the host of the
        // document set before; and the unknown frame host.
        const QList<QUrl> refused{QUrl(QStringLiteral("lmdoc:/text/chapter1.html")),
                                  QUrl(QStringLiteral("lmdoc:text/chapter1.html")),
                                  other.servedUrl(QUrl(QStringLiteral("lmdoc:/text/chapter1.html"))), old,
                                  unknownFrame};
        for (const QUrl &url : refused) {
            QTest::ignoreMessage(QtWarningMsg, qPrintable("network access denied: \"" + url.toString() + "\""));
            QScopedPointer<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
            QTRY_VERIFY(reply->isFinished());
            QCOMPARE(reply->error(), QNetworkReply::ContentAccessDenied);
            QCOMPARE(reply->readAll(), QByteArray());
        }
        // Neither document was read for any refused URL.
        QCOMPARE(pathsAsked(document.data()), QString());
        QCOMPARE(pathsAsked(before.data()), QString());
        const QUrl served = manager.servedUrl(QUrl(QStringLiteral("lmdoc:/text/chapter1.html")));
        // With no document, even the URL that was just served is refused.
        manager.setDocument(nullptr);
        QTest::ignoreMessage(QtWarningMsg, qPrintable("network access denied: \"" + served.toString() + "\""));
        QCOMPARE(fetch(manager, served).body, QByteArray());
        QCOMPARE(pathsAsked(document.data()), QString());
    }
};

// QTEST_MAIN builds the application object and runs each private slot, with its data rows, in
// order.
QTEST_MAIN(TestLmDocAccessManager)
#include "tst_lmdocaccessmanager.moc"
