#ifndef LMDOCACCESSMANAGER_P_H
#define LMDOCACCESSMANAGER_P_H

#include "lmview/fluid/lmdocaccessmanager.h"
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

class LmDocument;

class LmDocAccessManagerPrivate
{
public:
    LmDocAccessManager *q = nullptr;
    QPointer<LmDocument> document;
    // Empty without a document.
    QString host;
    int frameHosts = 0;

    // Whether the document's content paths begin with "/": served paths
    // always do, and lose it again for a document whose paths do not.
    bool rootedPaths() const;
    // rootedPaths() once the loaded document has told it; -1 before.
    mutable int rooted = -1;
};

// A reply that holds its whole body from construction on.
class LmAbstractNetworkReply : public QNetworkReply
{
    Q_OBJECT
public:
    ~LmAbstractNetworkReply() override;

    qint64 bytesAvailable() const override;
    void abort() override;

protected:
    explicit LmAbstractNetworkReply(QObject *parent);

    // Called by the subclass constructor once its own fields are set.
    void setup(QNetworkAccessManager::Operation op, const QNetworkRequest &request, const QString &path);
    qint64 readData(char *data, qint64 maxSize) override;
    virtual QByteArray contentData(const QString &path) = 0;

private slots:
    void finish();

private:
    QByteArray body;
    qint64 size = 0;
    qint64 offset = 0;          // bytes of the body already read
};

// lmdoc: the content of the manager's document.
class LmDocNetworkReply : public LmAbstractNetworkReply
{
    Q_OBJECT
public:
    LmDocNetworkReply(LmDocAccessManager *manager, QNetworkAccessManager::Operation op,
                      const QNetworkRequest &request, const QString &path);

protected:
    QByteArray contentData(const QString &path) override;

private:
    LmDocAccessManager *manager;
};

// lmlocal: a regular file under the allowed directories.
class LmLocalNetworkReply : public LmAbstractNetworkReply
{
    Q_OBJECT
public:
    LmLocalNetworkReply(QObject *parent, QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                        const QString &path);

protected:
    QByteArray contentData(const QString &path) override;
};

// Any URL the page may not reach: no body, the error "access denied".
class LmDeniedNetworkReply : public LmAbstractNetworkReply
{
    Q_OBJECT
public:
    LmDeniedNetworkReply(QObject *parent, QNetworkAccessManager::Operation op, const QNetworkRequest &request);

protected:
    QByteArray contentData(const QString &path) override;
};

#endif // LMDOCACCESSMANAGER_P_H
