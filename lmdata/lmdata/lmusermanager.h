#ifndef LMUSERMANAGER_H
#define LMUSERMANAGER_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QList>
#include <QObject>
#include <QPixmap>
#include <QString>

class QImage;
class QThread;
class LmAuthInfo;
class LmBootstrapInfo;
class LmUserInfo;
class LmUserManagerPrivate;

// The process-wide manager of accounts: the user database (remembered
// sign-ins), the signed-in users and the service profiles. Its private
// object lives on the user-service thread given to the constructor and
// makes every user-service call there; results come back as queued calls
// and are emitted on the GUI thread. The worker thread must have stopped
// before the manager is destroyed.
class LMDATA_EXPORT LmUserManager : public QObject, public LmObject
{
    Q_OBJECT
public:
    // dbPath: the user database (none when empty); bootstrapAddress: "host"
    // or "host:port" of the first user service (default port 8701); the three
    // descriptions name the client to the service.
    LmUserManager(const QString& dbPath, const QString& bootstrapAddress,
                  const QString& applicationInfo, const QString& platformInfo,
                  const QString& deviceInfo, QThread* thread = nullptr,
                  QObject* parent = nullptr);
    ~LmUserManager() override;

    // The user manager, or null while none exists.
    static LmUserManager* instance();

    // The service profiles; while there are none, asks the service for them.
    LmBootstrapInfo* bootstrapInfo();

    // Signs in; a record verified before makes its user current at once.
    void signIn(const LmAuthInfo& info);
    // Drops the current user; answers to sign-ins sent before are ignored.
    void signOut();
    // The signed-in user or null.
    LmUserInfo* currentUser() const;

    void getCaptcha(int width, int height);
    void registerUser(const QString& username, const QString& password, const QString& email,
                      const QString& captchaId, const QString& captchaCode);
    void resetPassword(const QString& account, const QString& captchaId,
                       const QString& captchaCode);

    // Remembered sign-ins: stores or updates the record of its sign-in id.
    void updateAuthInfo(const LmAuthInfo& info);
    // The valid records, newest first, at most limit.
    QList<LmAuthInfo> loadAuthInfo(int limit);

signals:
    void captchaSuccess(const QString& id, const QPixmap& p);
    void captchaError(const QString& error);
    void signInSuccess(const QString& signInId, const QString& password);
    void signInError(const QString& error);
    void currentUserChanged(LmUserInfo* user);
    void bootstrapInfoChanged(LmBootstrapInfo* info);
    void registerSuccess(const QString& username, const QString& password);
    void registerError(const QString& error);
    void resetpwdSuccess(const QString& account);
    void resetpwdError(const QString& error);

private:
    // Answers of the worker, queued to the GUI thread. generation is the
    // sign-out count when the request was sent: older answers change nothing.
    // Background answers (re-sign-in, renewal) count only for the current
    // user: one replaced by another user's sign-in is left alone.
    Q_INVOKABLE void updateUserInfo(const QString& signInId, const QString& username,
                                    const QString& password, const QString& email,
                                    const QString& bookstore, bool reauthenticate,
                                    int generation);
    Q_INVOKABLE void updateAuthToken(const QString& username, const QString& authToken,
                                     qint64 expiration, qint64 currentTime, int generation);
    Q_INVOKABLE void reauthenticateLater(const QString& username, int msecs, int generation);
    Q_INVOKABLE void signInAnswered(const QString& signInId, const QString& username,
                                    const QString& password, const QString& error,
                                    bool reauthenticate, int generation);
    Q_INVOKABLE void captchaAnswered(const QString& id, const QImage& image,
                                     const QString& error);
    Q_INVOKABLE void updateBootstrapInfo();

    // Worker calls of the users' timers, passed on with the sign-out count.
    Q_INVOKABLE void authenticate(const QString& signInId, const QString& username,
                                  const QString& password, bool reauthenticate);
    Q_INVOKABLE void refreshAuthentication(const QString& username, const QString& authToken);

    friend class LmUserManagerPrivate;
    LmUserManagerPrivate* d;
    static LmUserManager* self;
};

#endif // LMUSERMANAGER_H
