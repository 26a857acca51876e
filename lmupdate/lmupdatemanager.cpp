#include "lmupdatemanager.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>
#include <QXmlStreamReader>
#include <QtDebug>

namespace {

int defaultTransferTimeout = 30000;
const qint64 DownloadBufferSize = 64 * 1024;

// A file being fetched and the local file it is written to.
struct LmUpdateDownload
{
    LmUpdateFile file;
    QFile local;
};

} // namespace

class LmUpdateManagerPrivate
{
public:
    explicit LmUpdateManagerPrivate(LmUpdateManager* q) : q(q) {}

    QDir downloadDirectory(bool* ok) const;
    bool processLocalFile(const LmUpdateFile& file, const QString& path);
    bool checkDigest(const LmUpdateFile& file, const QString& path) const;
    void downloadNextFile();

    LmUpdateManager* q;
    QNetworkAccessManager* network = nullptr;
    QMap<QNetworkReply*, LmUpdateDownload*> requests;
    QList<LmUpdateFile> queue;
    // Local paths being written or offered for launch: one user at a time.
    QSet<QString> busyPaths;
    // Installers announced by launchInstaller, by local path.
    QHash<QString, LmUpdateFile> installers;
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

QString LmUpdateManager::normalizedUrl(const QString& url)
{
    return QUrl(url, QUrl::TolerantMode).toString(QUrl::FullyEncoded);
}

void LmUpdateManager::setDefaultTransferTimeout(int msecs)
{
    defaultTransferTimeout = msecs;
}

void LmUpdateManager::checkUpdate(QString url)
{
    QNetworkReply* reply = d->network->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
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
    d->queue.append(info.files);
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
    download->local.write(reply->readAll());
}

void LmUpdateManager::requestFinished(QNetworkReply* reply)
{
    auto it = d->requests.find(reply);
    if (it == d->requests.end()) {
        reply->deleteLater();
        return;
    }
    LmUpdateDownload* download = it.value();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << "http request error:" << reply->url().toString() << reply->error();
    } else if (reply->isReadable()) {
        if (download)
            requestReadyRead(reply);
        else
            parseCheckResponse(reply->readAll());
    }
    d->requests.erase(it);
    const QString url = normalizedUrl(reply->request().url().toString(QUrl::FullyEncoded));
    reply->deleteLater();

    if (download) {
        const QString path = download->local.fileName();
        download->local.close();
        d->busyPaths.remove(path);
        d->processLocalFile(download->file, path);
        delete download;
        d->downloadNextFile();
    } else {
        emit checkFinished(url);
    }
}

void LmUpdateManager::parseCheckResponse(const QByteArray& bytes)
{
    LmUpdateInfo info;
    QXmlStreamReader xml(bytes);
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
    return d->checkDigest(it.value(), filePath);
}

QDir LmUpdateManagerPrivate::downloadDirectory(bool* ok) const
{
    *ok = false;
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir dir(base);
    if (base.isEmpty() || !dir.mkpath(QStringLiteral("download"))) {
        qWarning() << "can not make download directory";
        return QDir(QString());
    }
    if (!dir.cd(QStringLiteral("download"))) {
        qWarning() << "can not cd to download directory";
        return QDir(QString());
    }
    *ok = true;
    return dir;
}

bool LmUpdateManagerPrivate::checkDigest(const LmUpdateFile& file, const QString& path) const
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
        qWarning() << "invalid update file md5:" << file.url() << file.md5() << path << digest;
        return false;
    }
    return true;
}

bool LmUpdateManagerPrivate::processLocalFile(const LmUpdateFile& file, const QString& path)
{
    if (!checkDigest(file, path))
        return false;
    if (file.type() == LmUpdateFile::Installer) {
        installers.insert(path, file);
        // Nothing may rewrite the file while the user is asked about it.
        busyPaths.insert(path);
        emit q->launchInstaller(path);
        busyPaths.remove(path);
    }
    return true;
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
        if (processLocalFile(file, path))
            continue;

        auto* download = new LmUpdateDownload;
        download->file = file;
        download->local.setFileName(path);
        if (!download->local.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qWarning() << "open http local file error:" << path << download->local.errorString();
            delete download;
            continue;
        }
        QNetworkReply* reply = network->get(QNetworkRequest(QUrl(file.url(), QUrl::TolerantMode)));
        // Bytes go to the file as they come: a small buffer keeps the
        // network thread from piling up copies of a large file.
        reply->setReadBufferSize(DownloadBufferSize);
        QObject::connect(reply, SIGNAL(readyRead()), q, SLOT(requestReadyRead()));
        requests.insert(reply, download);
        busyPaths.insert(path);
        return;
    }
}
