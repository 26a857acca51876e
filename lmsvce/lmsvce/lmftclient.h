#ifndef LMFTCLIENT_H
#define LMFTCLIENT_H

#include "lmsvce_global.h"
#include <lmcore/lmobject.h>

#include <QAbstractSocket>
#include <QHostAddress>
#include <QIODevice>
#include <QList>
#include <QString>

#include <functional>

class LmFTClientPrivate;

// A file on a file-transfer host as a random-access device. Every
// operation is one blocking request and reply (each wait at most 30000 ms).
class LMSVCE_EXPORT LmFTClient : public QIODevice, public LmObject
{
    Q_OBJECT
public:
    enum ErrorCode {
        NoError = 0,
        ConnectFailed = 1,
        InvalidAppKey = 2,
        InvalidSign = 3,
        InvalidState = 4,
        InvalidDataSize = 5,
        FileNotExists = 6,
        FileAlreadyExists = 7,
        OpenFailed = 8,
        SeekFailed = 9,
        RequestFailed = 10,
        RemoteClosed = 11
    };

    explicit LmFTClient(QObject* parent = nullptr);
    LmFTClient(const QString& appKey, const QString& sign, const QString& hashid,
               const QString& host, QObject* parent = nullptr);
    ~LmFTClient() override;

    // host: a host name or address, optionally followed by ":" and a port
    // (9001 when none is given).
    void setFileInfo(const QString& appKey, const QString& sign, const QString& hashid,
                     const QString& host);
    QString hashid() const;

    bool open(OpenMode mode) override;
    void close() override;
    qint64 size() const override;
    bool seek(qint64 pos) override;

    // Asks the host to complete the file.
    bool finish();
    // End of the covered run of the host's ranges that reaches pos.
    qint64 complete(qint64 pos) const;

    // May be called from any thread: ends the open() in progress, while the
    // host name is being looked up, while the connection is being made and
    // while the host has yet to answer, and fails every later open() until
    // resetInterrupt().
    void interrupt();
    void resetInterrupt();

    // Internal, for tests: looks host names up for every client, on a thread
    // of its own (it may block). An empty function restores the system's
    // resolver.
    using HostLookup = std::function<QList<QHostAddress>(const QString& name)>;
    static void setHostLookup(const HostLookup& lookup);
    // Internal, for tests: the opens now waiting for a lookup of name.
    static int hostLookupWaiters(const QString& name);

    int error() const;
    void unsetError();
    // Empty for code 0, where QIODevice would give "Unknown error".
    QString errorString() const { return error() == NoError ? QString() : QIODevice::errorString(); }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 len) override;

private slots:
    void handleConnected();
    void handleDisconnected();
    void handleError(QAbstractSocket::SocketError error);

private:
    Q_DISABLE_COPY(LmFTClient)
    LmFTClientPrivate* d;
    friend class LmFTClientPrivate;
};

#endif // LMFTCLIENT_H
