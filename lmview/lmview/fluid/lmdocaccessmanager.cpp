/*
 * Serves the fluid view's web engine from memory. createRequest sorts each request by scheme:
 * lmdoc: gets a reply from the current document's content, and lmlocal: gets one from an allowed
 * local file. qrc:, data: and about:blank pass to the default manager, and anything else gets a
 * denied reply. The reply classes share LmAbstractNetworkReply, whose setup takes the whole body
 * from the subclass's contentData at once, then queues metaDataChanged, readyRead and finish;
 * readData hands the body out. The manager gives each document a random host and numbered frame
 * hosts and maps URLs between served and stored form. The local directories and size limit are
 * process-wide, behind one mutex.
 */
#include "lmview/fluid/lmdocaccessmanager.h"
#include "lmview/fluid/lmdocaccessmanager_p.h"

#include <lmcore/lmdocument.h>

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkCookieJar>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#ifdef Q_OS_UNIX
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

namespace {

struct LocalAccess
{
    std::mutex mutex;
    QStringList directories;
    // The default lmlocal: limit is 64 MiB; setLocalSizeLimit clamps new values to
    // 0..kMaxLocalSize.
    qint64 sizeLimit = 64 * 1024 * 1024;
};

LocalAccess &localAccess()
{
    // A function-local static is initialised once, thread-safely, on first use, and is shared by
    // all managers.
    static LocalAccess access;
    return access;
}

const QLatin1String DocScheme("lmdoc");

// No dot: a document cannot widen its origin through document.domain. The
// random part keeps a book's script from naming another document's host
// (whose content the engine's memory cache may still hold) from its own.
QString newDocumentHost()
{
    static std::atomic<quint64> last(0);
    // Sixteen zero-padded hex digits from the system generator, then a counter; the counter keeps
    // hosts distinct even if two random values were equal.
    return QStringLiteral("lm%1%2").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0')).arg(++last);
}

// A reply's body lives in one QByteArray.
constexpr qint64 kMaxLocalSize = INT_MAX - 1;

QString decodedPath(const QString &encodedPath)
{
    // Paths arrive fully encoded; decoding turns escapes such as %20 back into the characters the
    // document and the file system use.
    return QUrl::fromPercentEncoding(encodedPath.toUtf8());
}

// Whether the canonical path lies inside one of the directories.
bool isUnderDirectories(const QString &canonical, const QStringList &directories)
{
    for (const QString &dir : directories) {
        // Each allowed directory is canonicalised at check time, so symlinks resolve the same way
        // as in the requested path; one that is missing or is not a directory is skipped.
        QString base = QFileInfo(dir).canonicalFilePath();
        if (base.isEmpty() || !QFileInfo(base).isDir())
            continue;
        // The trailing slash keeps "/a/books" from admitting "/a/books2/x".
        if (!base.endsWith(QLatin1Char('/')))
            base.append(QLatin1Char('/'));
        if (canonical.startsWith(base))
            return true;
    }
    return false;
}

// The bytes of a regular file of at most limit bytes; empty for anything
// else. The type is checked before the file is opened (a FIFO would block,
// a device might never end) and again on the open handle.
QByteArray readRegularFile(const QString &canonical, qint64 limit)
{
    const QFileInfo info(canonical);
    if (!info.isFile() || info.size() > limit)
        return QByteArray();
    QFile file;
#ifdef Q_OS_UNIX
    // O_NONBLOCK keeps the open from waiting on a FIFO put there after the check. O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of child
    // processes.
    const int fd = ::open(QFile::encodeName(canonical).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return QByteArray();
    struct stat st;
    // fstat checks the file actually opened, so a path replaced between the QFileInfo check and
    // the open is still refused. Once QFile has taken the descriptor, AutoCloseHandle makes it
    // close the descriptor.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return QByteArray();
    }
    const qint64 expected = st.st_size;
#else
    file.setFileName(canonical);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const qint64 expected = info.size();
#endif
    // One byte more than allowed tells a file that grew past the limit.
    const QByteArray bytes = file.read(qMin(expected, limit) + 1);
    // E.g. limit 100 and a file that grew to 150 after fstat: the read asks for 101 bytes, gets
    // 101, and the result is empty.
    return bytes.size() > limit ? QByteArray() : bytes;
}

} // namespace

// ------------------------------------------------------ LmAbstractNetworkReply

LmAbstractNetworkReply::LmAbstractNetworkReply(QObject *parent) : QNetworkReply(parent)
{
}

LmAbstractNetworkReply::~LmAbstractNetworkReply() = default;

void LmAbstractNetworkReply::setup(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                                   const QString &path)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    // Opened before any data is offered, so QIODevice::read works once readyRead arrives.
    open(QIODevice::ReadOnly);
    // Called from the subclass constructors, so this dispatches to the subclass's contentData.
    body = contentData(path);
    size = body.size();
    offset = 0;
    setHeader(QNetworkRequest::ContentLengthHeader, size);
    // Queued, so the engine sees them only after it has the reply.
    QMetaObject::invokeMethod(this, "metaDataChanged", Qt::QueuedConnection);
    // An empty body gets no readyRead; finish alone tells the engine the reply is complete.
    if (size != 0)
        QMetaObject::invokeMethod(this, "readyRead", Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, "finish", Qt::QueuedConnection);
}

void LmAbstractNetworkReply::finish()
{
    // Finished is set before the signals, so slots that check isFinished see it.
    setFinished(true);
    const NetworkError code = error();
    if (code != NoError) {
        emit errorOccurred(code);
        // The older signal as well, as Qt's own replies do.
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        emit QNetworkReply::error(code);
        QT_WARNING_POP
    }
    emit finished();
}

qint64 LmAbstractNetworkReply::bytesAvailable() const
{
    // The unread rest of the body plus what QIODevice has already buffered from earlier readData
    // calls.
    return body.size() - offset + QIODevice::bytesAvailable();
}

qint64 LmAbstractNetworkReply::readData(char *data, qint64 maxSize)
{
    const qint64 n = qMin(maxSize, qint64(body.size()) - offset);
    if (n <= 0)
        return 0;
    std::memcpy(data, body.constData() + offset, size_t(n));
    offset += n;
    // The body's memory is freed once the last byte is handed out, and offset is reset to match
    // the empty buffer.
    if (offset == body.size()) {
        body = QByteArray();
        offset = 0;
    }
    return n;
}

void LmAbstractNetworkReply::abort()
{
}

// ----------------------------------------------------------- LmDocNetworkReply

LmDocNetworkReply::LmDocNetworkReply(LmDocAccessManager *manager, QNetworkAccessManager::Operation op,
                                     const QNetworkRequest &request, const QString &path)
    : LmAbstractNetworkReply(manager), manager(manager)
{
    setup(op, request, path);
}

QByteArray LmDocNetworkReply::contentData(const QString &path)
{
    // The type comes from the path's ending, taken before decoding.
    setHeader(QNetworkRequest::ContentTypeHeader, LmDocAccessManager::contentType(path));
    LmDocument *document = manager->document();
    // Without a document, for instance after it was destroyed, the body is empty.
    return document ? document->loadContent(decodedPath(path)) : QByteArray();
}

// --------------------------------------------------------- LmLocalNetworkReply

LmLocalNetworkReply::LmLocalNetworkReply(QObject *parent, QNetworkAccessManager::Operation op,
                                         const QNetworkRequest &request, const QString &path)
    : LmAbstractNetworkReply(parent)
{
    setup(op, request, path);
}

QByteArray LmLocalNetworkReply::contentData(const QString &path)
{
    setHeader(QNetworkRequest::ContentTypeHeader, LmDocAccessManager::contentType(path));
    const QString file = decodedPath(path);
    // A relative path is refused before canonicalising, so it cannot resolve against the working
    // directory.
    if (!QFileInfo(file).isAbsolute())
        return QByteArray();
    // canonicalFilePath resolves symlinks and ".." and is empty for a missing file, so the
    // directory check runs on the real location.
    const QString canonical = QFileInfo(file).canonicalFilePath();
    if (canonical.isEmpty() || !isUnderDirectories(canonical, LmDocAccessManager::localDirectories()))
        return QByteArray();
    return readRegularFile(canonical, LmDocAccessManager::localSizeLimit());
}

// -------------------------------------------------------- LmDeniedNetworkReply

LmDeniedNetworkReply::LmDeniedNetworkReply(QObject *parent, QNetworkAccessManager::Operation op,
                                           const QNetworkRequest &request)
    : LmAbstractNetworkReply(parent)
{
    // The error is set before setup, so the queued finish sees it and emits the error signals
    // before finished.
    setError(ContentAccessDenied, QStringLiteral("access denied"));
    setup(op, request, QString());
}

QByteArray LmDeniedNetworkReply::contentData(const QString &)
{
    return QByteArray();
}

// ---------------------------------------------------------- LmDocAccessManager

LmDocAccessManager::LmDocAccessManager(QObject *parent)
    : QNetworkAccessManager(parent), d(new LmDocAccessManagerPrivate)
{
    d->q = this;
}

LmDocAccessManager::~LmDocAccessManager()
{
    delete d;
}

LmDocument *LmDocAccessManager::document() const
{
    return d->document.data();
}

void LmDocAccessManager::setDocument(LmDocument *document)
{
    // Setting the same document again keeps its host, frame hosts and cookies.
    if (document == d->document)
        return;
    // What one book's script put into cookies is not there for the next.
    setCookieJar(new QNetworkCookieJar(this));
    d->document = document;
    // Frame host numbers and the cached rooted answer belong to the old document, so both start
    // over.
    d->host = document ? newDocumentHost() : QString();
    d->frameHosts = 0;
    d->rooted = -1;
}

QString LmDocAccessManager::host() const
{
    return d->document ? d->host : QString();
}

QString LmDocAccessManager::newFrameHost()
{
    if (!d->document)
        return QString();
    // E.g. for host H the first call gives "H-1" and the second "H-2"; isDocumentHost accepts
    // exactly the numbers given out so far.
    return d->host + QLatin1Char('-') + QString::number(++d->frameHosts);
}

bool LmDocAccessManager::isDocumentHost(const QString &host) const
{
    if (!d->document || !host.startsWith(d->host))
        return false;
    if (host.size() == d->host.size())
        return true;
    // One of the frame hosts given out, "<host>-<k>".
    bool number = false;
    // Comparing with the string rebuilt from the number rejects any other spelling of it, so
    // "H-01" fails while "H-1" passes.
    const int frame = host.midRef(d->host.size() + 1).toInt(&number);
    return number && frame > 0 && frame <= d->frameHosts && host == d->host + QLatin1Char('-') + QString::number(frame);
}

bool LmDocAccessManagerPrivate::rootedPaths() const
{
    // Until the document has loaded, paths count as rooted and nothing is cached, so the answer is
    // computed once a loaded book can give it.
    if (!document || !document->isLoadSuccess())
        return true;
    if (rooted < 0) {
        // The first path the book gives: a section it cannot give has none.
        rooted = 1;
        for (int i = 0; i < document->sectionCount(); ++i) {
            const QString path = document->section(i)->contentPath();
            if (!path.isEmpty()) {
                // E.g. a first path "/OEBPS/a.html" gives 1 and "OEBPS/a.html" gives 0; a book
                // whose paths are all empty stays rooted.
                rooted = path.startsWith(QLatin1Char('/')) ? 1 : 0;
                break;
            }
        }
    }
    return rooted == 1;
}

QUrl LmDocAccessManager::servedUrl(const QUrl &url, const QString &host) const
{
    const QString served = host.isEmpty() ? this->host() : host;
    if (url.scheme() != DocScheme || served.isEmpty() || !isDocumentHost(served))
        return QUrl();
    QUrl result(url);
    // Clearing the authority drops user, password and port along with the old host.
    result.setAuthority(QString());
    QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(QLatin1Char('/')))
        path.prepend(QLatin1Char('/'));
    result.setPath(path, QUrl::StrictMode);
    result.setHost(served);
    // The host is read back, so a host string that QUrl would alter or reject yields an empty URL.
    return result.isValid() && result.host() == served ? result : QUrl();
}

QUrl LmDocAccessManager::contentUrl(const QUrl &servedUrl) const
{
    if (servedUrl.scheme() != DocScheme || !isDocumentHost(servedUrl.host()))
        return QUrl();
    QUrl result(servedUrl);
    result.setAuthority(QString());
    QString path = servedUrl.path(QUrl::FullyEncoded);
    // Served paths always start with a slash; for a book with relative content paths it is dropped
    // again, e.g. "/OEBPS/a.html" becomes "OEBPS/a.html".
    if (!d->rootedPaths())
        path.remove(0, 1);
    result.setPath(path, QUrl::StrictMode);
    return result;
}

QStringList LmDocAccessManager::localDirectories()
{
    LocalAccess &access = localAccess();
    std::lock_guard<std::mutex> lock(access.mutex);
    return access.directories;
}

void LmDocAccessManager::setLocalDirectories(const QStringList &directories)
{
    LocalAccess &access = localAccess();
    std::lock_guard<std::mutex> lock(access.mutex);
    access.directories = directories;
}

qint64 LmDocAccessManager::localSizeLimit()
{
    LocalAccess &access = localAccess();
    std::lock_guard<std::mutex> lock(access.mutex);
    return access.sizeLimit;
}

void LmDocAccessManager::setLocalSizeLimit(qint64 bytes)
{
    LocalAccess &access = localAccess();
    std::lock_guard<std::mutex> lock(access.mutex);
    // E.g. -5 becomes 0, and lmlocal: then serves only empty files; larger values are held to
    // kMaxLocalSize, which fits one QByteArray.
    access.sizeLimit = qBound<qint64>(0, bytes, kMaxLocalSize);
}

QByteArray LmDocAccessManager::contentType(const QString &path)
{
    static const struct {
        const char *ending;
        const char *type;
    } types[] = {
        {"html", "text/html"},
        {"htm", "text/html"},
        {"xhtml", "application/xhtml+xml"},
        {"xht", "application/xhtml+xml"},
        {"svg", "image/svg+xml"},
        {"css", "text/css"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"bmp", "image/bmp"},
        {"webp", "image/webp"},
    };
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    // The dot must come after the last slash, so "dir.d/file" has no ending while "a/b.PNG" gives
    // image/png.
    if (dot > slash) {
        const QString ending = path.mid(dot + 1);
        for (const auto &t : types) {
            if (ending.compare(QLatin1String(t.ending), Qt::CaseInsensitive) == 0)
                return QByteArray(t.type);
        }
    }
    return QByteArrayLiteral("binary/octet");
}

QNetworkReply *LmDocAccessManager::createRequest(Operation op, const QNetworkRequest &request,
                                                 QIODevice *outgoingData)
{
    // Emitted for every request, including those denied below.
    emit requested(request);
    const QUrl url = request.url();
    const QString scheme = url.scheme();
    // The replies are the manager's children, as the default ones are: the
    // engine deletes them when done, and none outlives the manager.
    if (scheme == DocScheme) {
        const QUrl content = contentUrl(url);
        // An lmdoc: URL not under this document's hosts gives an empty content URL and falls
        // through to the denied reply.
        if (!content.isEmpty())
            return new LmDocNetworkReply(this, op, request, content.path(QUrl::FullyEncoded));
    }
    if (scheme == QLatin1String("lmlocal"))
        return new LmLocalNetworkReply(this, op, request, url.path(QUrl::FullyEncoded));
    // What the view itself needs stays on the machine; a book reaches
    // nothing else (a request alone would tell that it was opened, and its
    // URL may carry what its script gathered). lmlocal: replaces file:.
    if (scheme == QLatin1String("qrc") || scheme == QLatin1String("data")
        || url == QUrl(QStringLiteral("about:blank")))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    // The logged URL drops user info, query and fragment and is cut to 200 characters, so what a
    // script put into them stays out of the log.
    qWarning() << "network access denied:"
               << url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().left(200);
    return new LmDeniedNetworkReply(this, op, request);
}
