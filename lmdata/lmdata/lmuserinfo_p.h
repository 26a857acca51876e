#ifndef LMUSERINFO_P_H
#define LMUSERINFO_P_H

#include "lmuserinfo.h"

#include <QPointer>
#include <QTimer>

// State of LmUserInfo. The user manager sets the fields directly.
class LMDATA_EXPORT LmUserInfoPrivate : public LmObject
{
public:
    explicit LmUserInfoPrivate(LmUserInfo* q);
    ~LmUserInfoPrivate();

    static LmUserInfoPrivate* get(LmUserInfo* user) { return user->d; }
    static const LmUserInfoPrivate* get(const LmUserInfo* user) { return user->d; }

    // A new token valid until expiration (both times in ms since 1970, as
    // the user service sends them): renewed 30 s before it expires, at the
    // earliest after 30 s, at the latest after INT_MAX ms.
    void updateAuthToken(const QString& token, qint64 expiration, qint64 currentTime);
    // The refresh interval that updateAuthToken uses.
    static int refreshIntervalFor(qint64 expiration, qint64 currentTime);

    // Stops renewing the token and signing in again (a user no longer
    // current).
    void stopTimers();

    // Stores the password in protected form only. An empty password clears
    // it. False (nothing stored, the field cleared) when it cannot be
    // protected.
    bool setPassword(const QString& clearText);
    // The clear password for a sign-in call; null when none is stored or it
    // cannot be unprotected.
    QString clearPassword() const;

    LmUserInfo* q;
    // The user manager that created the user, or the object on which it
    // takes its worker calls; null for a user made elsewhere, and null again
    // once that object is gone. The timers queue, by name:
    //   authenticate(QString signInId, QString username, QString password, bool reauthenticate)
    //   refreshAuthentication(QString username, QString authToken)
    QPointer<QObject> manager;
    QString signInId;
    QString bookstoreHost;
    QString authToken;
    QString username;
    // Protected form (LmDataProtect); never the clear text.
    QString password;
    QString email;
    QTimer reauthTimer;   // single-shot: reauthenticate
    QTimer refreshTimer;  // repeating: refreshAuthentication
    int refreshInterval;  // ms, 0 when stopped
};

#endif // LMUSERINFO_P_H
