#ifndef LMUSERMANAGER_P_H
#define LMUSERMANAGER_P_H

#include "lmusermanager.h"
#include "lmuserinfo.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QSqlDatabase>

#include <atomic>
#include <memory>
#include <mutex>

namespace apache { namespace thrift {
namespace protocol { class TProtocol; }
namespace transport { class TTransport; }
} }
namespace orvane { namespace ovix { class UserStoreClient; } }

// Private part of LmUserManager. The object lives on the user-service thread,
// where its slots make the service calls; the users, the profile object and
// the user database are used on the GUI thread only.
class LMDATA_EXPORT LmUserManagerPrivate : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmUserManagerPrivate(LmUserManager* q, const QString& bootstrapAddress,
                         const QString& applicationInfo, const QString& platformInfo,
                         const QString& deviceInfo);
    ~LmUserManagerPrivate() override;

    static LmUserManagerPrivate* get(LmUserManager* manager) { return manager->d; }

    // User database (GUI thread) -----------------------------------------
    void openUserDatabase(const QString& path);
    void closeUserDatabase();
    // Row sign over the three stored columns, bound to a device.
    static QByteArray authDataSign(const QString& signInId, const QString& username,
                                   const QString& password, const QByteArray& deviceId);
    static QByteArray authDataSign(const QString& signInId, const QString& username,
                                   const QString& password);
    // last_login of the next store: now (UTC, to the ms), later than every
    // stored time.
    QString nextLoginTime();

    // Users (GUI thread) --------------------------------------------------
    // Drops the user's references held by the manager (map and current).
    void releaseUsers();

    // Service connection (worker thread, workerMutex held) ------------
    // Opens the connection unless it is open, bootstrapping first when the
    // user-service address is not known yet; throws a TException on failure.
    void ensureConnected();
    void resetConnection();
    // Connect, send and receive time-out of new connections, in ms.
    void setServiceTimeout(int msecs) { serviceTimeout = msecs; }

public slots:
    void getBootstrapInfo();
    void getCaptcha(int width, int height);
    void authenticate(const QString& signInId, const QString& username, const QString& password,
                      bool reauthenticate, int generation);
    void refreshAuthentication(const QString& username, const QString& authToken, int generation);
    void registerUser(const QString& username, const QString& password, const QString& email,
                      const QString& captchaId, const QString& captchaCode);
    void resetPassword(const QString& account, const QString& captchaId,
                       const QString& captchaCode);

public:
    LmUserManager* q;

    // GUI thread
    QMap<QString, LmUserInfo*> users; // one reference per entry
    LmUserInfo* currentUser;          // one more reference
    LmBootstrapInfo* bootstrapInfo;   // Qt child of the manager
    QSqlDatabase db;
    QString lastLoginTime;            // latest last_login stored
    int generation;                   // sign-outs so far

    // Set at construction, read by the worker
    QByteArray bootstrapHost;
    QByteArray applicationInfo;
    QByteArray platformInfo;
    QByteArray deviceInfo;
    int bootstrapPort;

    // Worker thread. Every worker slot holds workerMutex while it runs, and
    // the destructor takes it before it tears anything down.
    std::mutex workerMutex;
    QByteArray userStoreHost;
    int userStorePort;
    std::atomic<int> serviceTimeout;
    std::shared_ptr<apache::thrift::transport::TTransport> transport;
    std::shared_ptr<apache::thrift::protocol::TProtocol> protocol;
    std::shared_ptr<orvane::ovix::UserStoreClient> client;

    std::mutex mutex; // guards pendingSettings
    QList<LmBootstrapInfo::Settings> pendingSettings;

private:
    void connectTo(const QByteArray& host, int port);
};

#endif // LMUSERMANAGER_P_H
