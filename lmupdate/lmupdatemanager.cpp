#include "lmupdatemanager.h"

#include <lmcore/lmfilelock.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtDebug>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int defaultTransferTimeout = 30000;
int defaultLowSpeedWindow = 30000;
qint64 defaultMaxDownloadSize = qint64(2) << 30;
const qint64 DownloadBufferSize = 64 * 1024;
// A download is written under a name of this form in the download directory.
const char PartialTemplate[] = ".lmupdate-XXXXXX.part";
const char PartialPattern[] = ".lmupdate-*.part";
// Far more than a description needs; the XML reader compares each attribute
// of an element with all before it.
const int MaxAttributes = 256;

// A lock on a partial file, which a sweep of partial files respects; held
// until the file is placed or gone.
class PartialHold
{
public:
    PartialHold() = default;
    ~PartialHold()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    PartialHold(const PartialHold&) = delete;
    PartialHold& operator=(const PartialHold&) = delete;

    // Locks the file open as local; false when another holds it or its name
    // no longer leads to it. Where files cannot be locked it stays unheld.
    bool take(const QFile& local);

private:
    int m_fd = -1;
};

// True when path still names the file open as local (not removed, not
// replaced).
bool stillNamed(const QFile& local)
{
    struct stat opened, named;
    return ::fstat(local.handle(), &opened) == 0 && opened.st_nlink > 0
        && ::lstat(QFile::encodeName(local.fileName()).constData(), &named) == 0 && lmSameFile(opened, named);
}

// Partial files are opened for writing to be locked: over NFS an exclusive
// flock is a write lock, which a read-only descriptor cannot take.
bool PartialHold::take(const QFile& local)
{
    m_fd = ::open(QFile::encodeName(local.fileName()).constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened, held;
    if (m_fd < 0 || ::fstat(local.handle(), &opened) != 0 || ::fstat(m_fd, &held) != 0 || !lmSameFile(opened, held))
        return false;
    if (lmTryLockFile(m_fd) == EWOULDBLOCK)
        return false;
    // A sweep may have taken the file between its making and this lock.
    return stillNamed(local);
}

// Removes the partial file path unless a download holds it; never follows a
// link. 0 when removed, EWOULDBLOCK when held, else why it stays.
int removeUnheld(const QByteArray& path)
{
    struct stat named;
    if (::lstat(path.constData(), &named) != 0)
        return errno;
    // Nothing else is a download's file.
    if (!S_ISREG(named.st_mode))
        return ::unlink(path.constData()) == 0 ? 0 : errno;
    const int fd = ::open(path.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat opened, again;
    int result = 0;
    if (::fstat(fd, &opened) != 0 || lmTryLockFile(fd) != 0 || ::lstat(path.constData(), &again) != 0)
        result = errno;
    else if (!lmSameFile(opened, named) || !lmSameFile(opened, again))
        result = ENOENT; // replaced meanwhile: left to the next sweep
    else if (::unlink(path.constData()) != 0)
        result = errno;
    ::close(fd);
    return result;
}

// Warns where what this process made at path could not be given to its
// directory's owner (see lmGiveToDirectoryOwner).
void warnNotGiven(int result, const QString& path)
{
    if (result != 0)
        qWarning() << "can not give to its directory's owner:" << path << QString::fromLocal8Bit(std::strerror(result));
}

// Writes bytes to fd, unbuffered: 0 once all are written, else why not.
int writeAll(int fd, const QByteArray& bytes)
{
    const char* p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        p += n;
        left -= n;
    }
    return 0;
}

// A file being fetched: it is written under a name of its own, held against
// other instances' sweeps, and moved to path once its digest matched.
struct LmUpdateDownload
{
    LmUpdateFile file;
    QString path;
    // Released after the file below is placed or removed.
    PartialHold hold;
    // Written through its descriptor, never through its buffer.
    QTemporaryFile local;
    qint64 written = 0;
    // Set at the first write that failed: the download ends there.
    bool writeFailed = false;
};

// Only these are fetched: the time-outs and limits cover them.
bool fetchable(const QUrl& url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// The description as text, decoded as the XML reader would decode its bytes:
// UTF-32 or UTF-16 when the byte-order mark or the first character says so,
// else the encoding the XML declaration names (UTF-8 without one, or with a
// UTF-8 byte-order mark). Empty with *error set when the bytes are not in
// that encoding.
QString decodeDescription(const QByteArray& bytes, QString* error)
{
    auto startsWith = [&bytes](const char* prefix, int size) {
        return bytes.size() >= size && std::memcmp(bytes.constData(), prefix, size_t(size)) == 0;
    };
    int mib = 0;
    if (startsWith("\0\0\xfe\xff", 4) || startsWith("\xff\xfe\0\0", 4))
        mib = 1017; // UTF-32 with a byte-order mark
    else if (startsWith("<\0\0\0", 4))
        mib = 1019; // UTF-32LE
    else if (startsWith("\0\0\0<", 4))
        mib = 1018; // UTF-32BE
    else if (startsWith("\xfe\xff", 2) || startsWith("\xff\xfe", 2))
        mib = 1015; // UTF-16 with a byte-order mark
    else if (startsWith("<\0", 2))
        mib = 1014; // UTF-16LE
    else if (startsWith("\0<", 2))
        mib = 1013; // UTF-16BE
    QTextCodec* codec = mib ? QTextCodec::codecForMib(mib) : nullptr;
    if (!codec && !startsWith("\xef\xbb\xbf", 3)) {
        // An unknown name is left to the reader, which refuses it.
        static const QRegularExpression declared(
                QStringLiteral("\\A<\\?xml\\s[^?>]*\\bencoding\\s*=\\s*([\"'])([^\"'<>]*)\\1"));
        const int end = bytes.indexOf("?>");
        const QRegularExpressionMatch m = declared.match(QString::fromLatin1(bytes.left(end < 0 ? 0 : end)));
        if (m.hasMatch())
            codec = QTextCodec::codecForName(m.captured(2).toLatin1());
    }
    if (!codec)
        codec = QTextCodec::codecForMib(106); // UTF-8
    const std::unique_ptr<QTextDecoder> decoder(codec->makeDecoder());
    QString text = decoder->toUnicode(bytes);
    if (decoder->hasFailure() || decoder->needsMoreData()) {
        *error = QStringLiteral("Encountered incorrectly encoded content.");
        return QString();
    }
    return text;
}

// Why a description is not handed to the XML reader, or an empty text: an
// element with too many attributes, or a document type with an internal
// subset (which could declare them as defaults). text is what the reader
// reads.
QString markupRefusal(const QString& text)
{
    const QChar* p = text.constData();
    const QChar* const end = p + text.size();
    auto startsWith = [&](const QChar* at, const char* prefix) {
        const int n = int(std::strlen(prefix));
        return end - at >= n && QStringView(at, n) == QLatin1String(prefix, n);
    };
    auto skipPast = [&](const QChar* from, const char* terminator) {
        const QLatin1String t(terminator);
        const int at = text.indexOf(t, int(from - text.constData()));
        return at < 0 ? end : text.constData() + at + t.size();
    };
    while (p < end) {
        const int at = text.indexOf(QLatin1Char('<'), int(p - text.constData()));
        if (at < 0)
            break;
        p = text.constData() + at;
        if (startsWith(p, "<!--")) {
            p = skipPast(p + 4, "-->");
        } else if (startsWith(p, "<![CDATA[")) {
            p = skipPast(p + 9, "]]>");
        } else if (startsWith(p, "<?")) {
            p = skipPast(p + 2, "?>");
        } else {
            // A tag or a declaration, up to its '>' outside quoted values.
            const bool declaration = startsWith(p, "<!");
            int equals = 0;
            QChar quote;
            for (++p; p < end; ++p) {
                if (!quote.isNull()) {
                    if (*p == quote)
                        quote = QChar();
                } else if (*p == QLatin1Char('"') || *p == QLatin1Char('\'')) {
                    quote = *p;
                } else if (*p == QLatin1Char('=')) {
                    if (++equals > MaxAttributes)
                        return QStringLiteral("too many attributes in an element");
                } else if (*p == QLatin1Char('[') && declaration) {
                    return QStringLiteral("internal document type subset not accepted");
                } else if (*p == QLatin1Char('>')) {
                    break;
                }
            }
        }
    }
    return QString();
}

} // namespace

class LmUpdateManagerPrivate
{
public:
    explicit LmUpdateManagerPrivate(LmUpdateManager* q) : q(q) {}

    QDir downloadDirectory(bool* ok) const;
    bool processLocalFile(const LmUpdateFile& file, const QString& path);
    bool checkDigest(const LmUpdateFile& file, const QString& path, const QString& shownPath) const;
    void offer(const LmUpdateFile& file, const QString& path);
    // Moves a downloaded file into place if it was written whole and its
    // digest matches.
    bool placeDownload(LmUpdateDownload* download);
    // A new partial file for file, held; null (with a warning) when none
    // can be had.
    LmUpdateDownload* openPartial(const QDir& dir, const LmUpdateFile& file, const QString& path);
    void downloadNextFile();
    QNetworkReply* get(const QString& url);

    LmUpdateManager* q;
    QNetworkAccessManager* network = nullptr;
    int lowSpeedWindow = defaultLowSpeedWindow;
    qint64 maxDownloadSize = defaultMaxDownloadSize;
    QMap<QNetworkReply*, LmUpdateDownload*> requests;
    QList<LmUpdateFile> queue;
    // Local paths being written, under their final or temporary names: one
    // writer at a time.
    QSet<QString> busyPaths;
    // Installers announced by launchInstaller, by local path. Their files are
    // never written again: they may be running.
    QHash<QString, LmUpdateFile> installers;
    int removedDownloads = 0;
};

LmUpdateManager::LmUpdateManager(QObject* parent)
    : QObject(parent), d(new LmUpdateManagerPrivate(this))
{
    qRegisterMetaType<LmUpdateInfo>();
    d->network = new QNetworkAccessManager(this);
    d->network->setTransferTimeout(defaultTransferTimeout);
    connect(d->network, &QNetworkAccessManager::finished, this, &LmUpdateManager::requestFinished);
}

LmUpdateManager::~LmUpdateManager()
{
    disconnect(d->network, nullptr, this, nullptr);
    for (auto it = d->requests.begin(); it != d->requests.end(); ++it) {
        it.key()->disconnect(this);
        delete it.key();
        delete it.value();
    }
    delete d;
}

bool LmUpdateManager::isIdle() const
{
    return d->requests.isEmpty() && d->queue.isEmpty();
}

void LmUpdateManager::removePartialDownloads()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        return;
    QDir dir(base + QLatin1String("/download"));
    const QStringList stale = dir.entryList({QLatin1String(PartialPattern)}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : stale) {
        const int result = removeUnheld(QFile::encodeName(dir.filePath(name)));
        if (result != 0 && result != EWOULDBLOCK && result != ENOENT)
            qWarning() << "remove partial download failed:" << dir.filePath(name)
                       << QString::fromLocal8Bit(std::strerror(result));
    }
}

int LmUpdateManager::removedDownloads() const
{
    return d->removedDownloads;
}

QString LmUpdateManager::normalizedUrl(const QString& url)
{
    return QUrl(url, QUrl::TolerantMode).toString(QUrl::FullyEncoded);
}

void LmUpdateManager::setDefaultTransferTimeout(int msecs)
{
    defaultTransferTimeout = msecs;
}

void LmUpdateManager::setDefaultLowSpeedWindow(int msecs)
{
    defaultLowSpeedWindow = msecs;
}

void LmUpdateManager::setDefaultMaxDownloadSize(qint64 bytes)
{
    defaultMaxDownloadSize = bytes;
}

void LmUpdateManager::checkUpdate(QString url)
{
    if (!fetchable(QUrl(url, QUrl::TolerantMode))) {
        qWarning() << "unsupported update url:" << url;
        const QString done = normalizedUrl(url);
        QMetaObject::invokeMethod(this, [this, done]() { emit checkFinished(done); }, Qt::QueuedConnection);
        return;
    }
    QNetworkReply* reply = d->get(url);
    d->requests.insert(reply, nullptr);
    // The description is read whole: a runaway one is cut off.
    connect(reply, &QNetworkReply::readyRead, this, [reply]() {
        if (reply->bytesAvailable() > MaxResponseSize) {
            qWarning() << "update response too large:" << reply->url().toString();
            reply->abort();
        }
    });
}

void LmUpdateManager::startUpdate(LmUpdateInfo info)
{
    for (const LmUpdateFile& file : qAsConst(info.files)) {
        if (fetchable(QUrl(file.url(), QUrl::TolerantMode)))
            d->queue.append(file);
        else
            qWarning() << "unsupported update url:" << file.url();
    }
    d->downloadNextFile();
}

void LmUpdateManager::requestReadyRead(QNetworkReply* reply)
{
    if (!reply)
        reply = qobject_cast<QNetworkReply*>(sender());
    LmUpdateDownload* download = d->requests.value(reply);
    if (!download) {
        qWarning() << "invalid http reply:" << (reply ? reply->url().toString() : QString());
        return;
    }
    const QByteArray bytes = reply->readAll();
    if (download->written + bytes.size() > d->maxDownloadSize) {
        qWarning() << "update file too large:" << reply->url().toString();
        // Finishes the reply at once, and with it the download.
        reply->abort();
        return;
    }
    const int failure = writeAll(download->local.handle(), bytes);
    if (failure != 0) {
        qWarning() << "write update file error:" << download->file.url() << download->path
                   << QString::fromLocal8Bit(std::strerror(failure));
        download->writeFailed = true;
        // Finishes the reply at once, and with it the download.
        reply->abort();
        return;
    }
    download->written += bytes.size();
}

void LmUpdateManager::requestFinished(QNetworkReply* reply)
{
    if (!d->requests.contains(reply)) {
        reply->deleteLater();
        return;
    }
    LmUpdateDownload* download = d->requests.value(reply);
    if (download && download->writeFailed) {
        // Said when it failed; the reply was given up for it.
    } else if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "http request error:" << reply->url().toString() << reply->error();
    } else if (reply->isReadable()) {
        if (download)
            requestReadyRead(reply);
        else
            parseCheckResponse(reply->readAll());
    }
    // By key: parsing may have run nested event loops.
    d->requests.remove(reply);
    const QString url = normalizedUrl(reply->request().url().toString(QUrl::FullyEncoded));
    reply->deleteLater();

    if (download) {
        const LmUpdateFile file = download->file;
        const QString path = download->path;
        d->busyPaths.remove(path);
        d->busyPaths.remove(download->local.fileName());
        const bool placed = d->placeDownload(download);
        // Only deleting the temporary file object closes its descriptor
        // (which would keep an installer from starting); an unplaced file
        // goes with it.
        delete download;
        if (placed)
            d->offer(file, path);
        d->downloadNextFile();
    } else {
        emit checkFinished(url);
    }
}

void LmUpdateManager::parseCheckResponse(const QByteArray& bytes)
{
    LmUpdateInfo info;
    // The checks and the reader see one text, whatever the encoding.
    QString refusal;
    const QString text = decodeDescription(bytes, &refusal);
    if (refusal.isEmpty())
        refusal = markupRefusal(text);
    if (!refusal.isEmpty()) {
        qWarning() << "parse update response error:" << refusal;
        emit checkResponse(info);
        return;
    }
    QXmlStreamReader xml(text);
    while (!xml.atEnd() && !xml.hasError()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = xml.name();
        if (name == QLatin1String("need_update")) {
            const QString text = xml.readElementText();
            if (!xml.hasError())
                info.needUpdate = text == QLatin1String("yes");
        } else if (name == QLatin1String("version")) {
            const QString text = xml.readElementText();
            if (!xml.hasError())
                info.version = text;
        } else if (name == QLatin1String("file")) {
            const QXmlStreamAttributes attrs = xml.attributes();
            if (!attrs.hasAttribute(QLatin1String("md5"))) {
                qWarning() << "invalid update file, no md5";
                continue;
            }
            if (!attrs.hasAttribute(QLatin1String("url"))) {
                qWarning() << "invalid update file, no url";
                continue;
            }
            const int type = attrs.value(QLatin1String("type")) == QLatin1String("installer")
                ? LmUpdateFile::Installer : LmUpdateFile::PlainFile;
            info.files.append(LmUpdateFile(type, attrs.value(QLatin1String("md5")).toString(),
                                           attrs.value(QLatin1String("url")).toString()));
        }
    }
    if (xml.hasError())
        qWarning() << "parse update response error:" << xml.errorString();
    emit checkResponse(info);
}

bool LmUpdateManager::verifyInstaller(const QString& filePath)
{
    auto it = d->installers.constFind(filePath);
    if (it == d->installers.constEnd()) {
        qWarning() << "unknown installer:" << filePath;
        return false;
    }
    return d->checkDigest(it.value(), filePath, filePath);
}

QDir LmUpdateManagerPrivate::downloadDirectory(bool* ok) const
{
    *ok = false;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir dir(base);
    const bool made = !base.isEmpty() && !dir.exists(QStringLiteral("download"));
    if (base.isEmpty() || !dir.mkpath(QStringLiteral("download"))) {
        qWarning() << "can not make download directory";
        return QDir(QString());
    }
    if (!dir.cd(QStringLiteral("download"))) {
        qWarning() << "can not cd to download directory";
        return QDir(QString());
    }
    // Made by root in a user's data location: the user's, who downloads there.
    if (made)
        warnNotGiven(lmGiveDirectoryToOwner(QFile::encodeName(dir.absolutePath()).constData()), dir.absolutePath());
    *ok = true;
    return dir;
}

bool LmUpdateManagerPrivate::checkDigest(const LmUpdateFile& file, const QString& path,
                                         const QString& shownPath) const
{
    QFile local(path);
    if (!local.open(QIODevice::ReadOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Md5);
    char buffer[10240];
    for (;;) {
        const qint64 n = local.read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        hash.addData(buffer, int(n));
    }
    local.close();
    const QString digest = QString::fromLatin1(hash.result().toHex());
    if (digest.compare(file.md5(), Qt::CaseInsensitive) != 0) {
        qWarning() << "invalid update file md5:" << file.url() << file.md5() << shownPath << digest;
        return false;
    }
    return true;
}

bool LmUpdateManagerPrivate::processLocalFile(const LmUpdateFile& file, const QString& path)
{
    if (!checkDigest(file, path, path))
        return false;
    offer(file, path);
    return true;
}

void LmUpdateManagerPrivate::offer(const LmUpdateFile& file, const QString& path)
{
    if (file.type() != LmUpdateFile::Installer)
        return;
    installers.insert(path, file);
    emit q->launchInstaller(path);
}

bool LmUpdateManagerPrivate::placeDownload(LmUpdateDownload* download)
{
    if (!stillNamed(download->local)) {
        qWarning() << "update file removed while downloading:" << download->file.url() << download->local.fileName();
        ++removedDownloads;
        // Whatever has the name now is not ours.
        download->local.setAutoRemove(false);
        return false;
    }
    // Said when it failed; its partial file goes with the download.
    if (download->writeFailed)
        return false;
    // Renaming replaces whatever held the name, a link included.
    download->local.close();
    const QString temporary = download->local.fileName();
    if (!checkDigest(download->file, temporary, download->path))
        return false;
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(download->path).constData()) != 0) {
        qWarning() << "rename update file error:" << download->path << QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    download->local.setAutoRemove(false);
    return true;
}

QNetworkReply* LmUpdateManagerPrivate::get(const QString& url)
{
    QNetworkRequest request(QUrl(url, QUrl::TolerantMode));
    // Bodies come as sent: the limits count what arrives, and nothing is
    // inflated behind them.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = network->get(request);

    // A transfer that stays below the minimal rate for a whole window fails.
    auto received = std::make_shared<qint64>(0);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [received](qint64 bytes, qint64) {
        *received = bytes;
    });
    auto* timer = new QTimer(reply);
    const qint64 minimum = LmUpdateManager::MinTransferRate * lowSpeedWindow / 1000;
    QObject::connect(timer, &QTimer::timeout, reply, [reply, received, minimum, counted = qint64(0)]() mutable {
        if (reply->isFinished())
            return;
        if (*received - counted < minimum) {
            qWarning() << "update transfer too slow:" << reply->url().toString();
            reply->abort();
            return;
        }
        counted = *received;
    });
    timer->start(lowSpeedWindow);
    return reply;
}

LmUpdateDownload* LmUpdateManagerPrivate::openPartial(const QDir& dir, const LmUpdateFile& file,
                                                      const QString& path)
{
    // Another try when a sweep took the new file before it was held.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::unique_ptr<LmUpdateDownload> download(new LmUpdateDownload);
        download->file = file;
        download->path = path;
        download->local.setFileTemplate(dir.absoluteFilePath(QLatin1String(PartialTemplate)));
        if (!download->local.open()) {
            qWarning() << "open http local file error:" << path << download->local.errorString();
            return nullptr;
        }
        // Made by root in a user's download directory: the user's, whose
        // runs sweep it if this one is stopped.
        warnNotGiven(lmGiveToDirectoryOwner(download->local.handle(), QFile::encodeName(download->local.fileName()).constData()),
                     download->local.fileName());
        if (download->hold.take(download->local))
            return download.release();
        // Not ours to remove when the name leads to another's file now.
        if (!stillNamed(download->local))
            download->local.setAutoRemove(false);
    }
    qWarning() << "open http local file error:" << path << "partial file taken away";
    return nullptr;
}

void LmUpdateManagerPrivate::downloadNextFile()
{
    for (;;) {
        if (queue.isEmpty()) {
            emit q->updateFinished();
            return;
        }
        bool ok = false;
        const QDir dir = downloadDirectory(&ok);
        if (!ok) {
            queue.removeFirst();
            continue;
        }
        // The first file whose local name is not in use; the others wait
        // for the download that holds their name.
        int index = -1;
        QString path;
        for (int i = 0; i < queue.size(); ++i) {
            const QString name = QUrl(queue.at(i).url(), QUrl::TolerantMode).fileName();
            if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
                index = i;
                break;
            }
            const QString candidate = dir.absoluteFilePath(name);
            if (!busyPaths.contains(candidate)) {
                index = i;
                path = candidate;
                break;
            }
        }
        if (index < 0)
            return;
        const LmUpdateFile file = queue.takeAt(index);
        if (path.isEmpty()) {
            qWarning() << "open http local file error:" << file.url() << "no file name";
            continue;
        }
        if (installers.contains(path)) {
            qWarning() << "update file name in use:" << file.url() << path;
            continue;
        }
        if (processLocalFile(file, path))
            continue;

        LmUpdateDownload* download = openPartial(dir, file, path);
        if (!download)
            continue;
        QNetworkReply* reply = get(file.url());
        // Bytes go to the file as they come: a small buffer keeps the
        // network thread from piling up copies of a large file.
        reply->setReadBufferSize(DownloadBufferSize);
        QObject::connect(reply, SIGNAL(readyRead()), q, SLOT(requestReadyRead()));
        requests.insert(reply, download);
        busyPaths.insert(path);
        busyPaths.insert(download->local.fileName());
        return;
    }
}
