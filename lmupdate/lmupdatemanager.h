#ifndef LMUPDATEMANAGER_H
#define LMUPDATEMANAGER_H

#include <lmcore/lmobject.h>

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

class QNetworkReply;
class LmUpdateManagerPrivate;

// One file listed by an update description.
class LmUpdateFile
{
public:
    enum Type { PlainFile = 1, Installer = 2 };

    LmUpdateFile() = default;
    LmUpdateFile(int type, const QString& md5, const QString& url) : m_type(type), m_md5(md5), m_url(url) {}

    int type() const { return m_type; }
    QString md5() const { return m_md5; }
    QString url() const { return m_url; }

private:
    int m_type = PlainFile;
    QString m_md5;
    QString m_url;
};

// What an update description says.
class LmUpdateInfo
{
public:
    bool needUpdate = false;
    QString version;
    QList<LmUpdateFile> files;
};

Q_DECLARE_METATYPE(LmUpdateInfo)

// Fetches update descriptions, downloads the files they list into the
// download directory one after another and checks each against its MD5.
class LmUpdateManager : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmUpdateManager(QObject* parent = nullptr);
    ~LmUpdateManager() override;

    // True while no request is in progress and no file waits in the queue.
    bool isIdle() const;
    // Removes the partial files that interrupted runs left in the download
    // directory: those no download holds. For an instance that holds its
    // instance lock, before its first download.
    void removePartialDownloads();
    // Downloads whose partial file someone else removed while it was being
    // written; each was lost, with the warning "update file removed while
    // downloading:".
    int removedDownloads() const;
    // Hashes an installer announced by launchInstaller once more; false
    // (with the digest warning) when it no longer matches.
    bool verifyInstaller(const QString& filePath);

    // The form in which check URLs are sent, reported and compared.
    static QString normalizedUrl(const QString& url);

    // Largest update description read; a longer one fails as a network error.
    static constexpr qint64 MaxResponseSize = 1024 * 1024;

    // Milliseconds without progress before a request fails (30000 by
    // default); applies to managers created afterwards.
    static void setDefaultTransferTimeout(int msecs);

    // A request that receives fewer than MinTransferRate bytes a second
    // over a whole window fails as a network error. The window in
    // milliseconds (30000 by default) applies to managers created afterwards.
    static constexpr qint64 MinTransferRate = 1024;
    static void setDefaultLowSpeedWindow(int msecs);

    // Largest file downloaded (2 GiB by default); a longer one fails as a
    // network error. Applies to managers created afterwards.
    static void setDefaultMaxDownloadSize(qint64 bytes);

public slots:
    void checkUpdate(QString url);
    void startUpdate(LmUpdateInfo info);

signals:
    void checkResponse(LmUpdateInfo info);
    void checkFinished(QString url);
    void launchInstaller(QString filePath);
    void updateFinished();

private slots:
    void requestReadyRead(QNetworkReply* reply = nullptr);
    void requestFinished(QNetworkReply* reply);

private:
    void parseCheckResponse(const QByteArray& bytes);

    LmUpdateManagerPrivate* d;
    friend class LmUpdateManagerPrivate;
};

#endif // LMUPDATEMANAGER_H
