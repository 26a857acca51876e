#ifndef LMUSERINFO_H
#define LMUSERINFO_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QList>
#include <QObject>
#include <QString>

class LmUserInfoPrivate;

// The signed-in user: identity, book service address and the current
// authentication token. Two timers renew the token 30 seconds before it
// expires and sign in again after it was dropped. Created and updated by the
// user manager (through the private part); GUI thread only; reference-counted.
class LMDATA_EXPORT LmUserInfo : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    explicit LmUserInfo(QObject* parent = nullptr);
    ~LmUserInfo() override;

    QString signInId() const;
    QString username() const;
    QString email() const;
    QString bookstoreHost() const;
    QString authenticationToken() const;

    // Drops the token (emitting authTokenChanged("") when there was one) and
    // signs in again after msecs, unless a sign-in is already due sooner.
    void reauthenticateLater(int msecs);

signals:
    void bookstoreChanged(const QString& host);
    void authTokenChanged(const QString& authToken);

private slots:
    void reauthenticate();
    void refreshAuthentication();

private:
    friend class LmUserInfoPrivate;
    LmUserInfoPrivate* d;
};

// The service profiles that the user service hands out. The user manager
// owns the one instance and replaces its list; the file manager takes the
// file-record service address from the first profile.
class LMDATA_EXPORT LmBootstrapInfo : public QObject, public LmObject
{
    Q_OBJECT
public:
    struct LMDATA_EXPORT Settings
    {
        QString name;
        QString userStoreHost;
        int userStorePort = 8701;
        QString fileStoreHost;
        int fileStorePort = 8901;

        bool operator==(const Settings& other) const;
        bool operator!=(const Settings& other) const { return !(*this == other); }
    };

    explicit LmBootstrapInfo(QObject* parent = nullptr);
    ~LmBootstrapInfo() override;

    QList<Settings> settings() const;
    // Replaces the list; the user manager then emits bootstrapInfoChanged.
    void setSettings(const QList<Settings>& settings);

private:
    QList<Settings> m_settings;
};

// A stored sign-in record, as the user database returns it and
// LmUserManager::signIn takes it. The password is the clear text, which the
// user database unprotects when it loads the record; keep the value no
// longer than the sign-in needs it.
class LMDATA_EXPORT LmAuthInfo
{
public:
    LmAuthInfo();
    LmAuthInfo(const QString& signInId, const QString& username, const QString& password,
               bool verifiedBefore);
    LmAuthInfo(const LmAuthInfo& other);
    LmAuthInfo& operator=(const LmAuthInfo& other);
    ~LmAuthInfo();

    QString signInId() const { return m_signInId; }
    QString username() const { return m_username; }
    QString password() const { return m_password; }
    // The sign-in succeeded on this machine before: the user can be shown
    // signed in at once.
    bool verifiedBefore() const { return m_verifiedBefore; }

private:
    QString m_signInId;
    QString m_username;
    QString m_password;
    bool m_verifiedBefore;
};

#endif // LMUSERINFO_H
