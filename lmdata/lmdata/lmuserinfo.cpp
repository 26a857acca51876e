/*
 * Holds the signed-in user's state behind LmUserInfo and runs its two timers. refreshTimer fires
 * every refreshInterval ms and asks the manager to renew the token. The single-shot reauthTimer
 * asks the manager to sign in again with the stored password. The manager's call to
 * updateAuthToken restarts refreshing after each new token, reauthenticateLater drops the token
 * and arms reauthTimer, and stopTimers halts both. Requests reach the manager by slot name over
 * queued connections, so they run after the current event; the file also defines the bootstrap
 * profile list and the stored sign-in record.
 */
#include "lmuserinfo.h"
#include "lmuserinfo_p.h"

#include "lmdataprotect_p.h"

#include <QDebug>

#include <climits>
#include <limits>

namespace {

const int kMinRefreshInterval = 30000; // renew this long before expiry
const qint64 kShortLifetime = 60000;   // at or below: renew every 30 s

} // namespace

// ---------------------------------------------------------------------------
// LmUserInfoPrivate

LmUserInfoPrivate::LmUserInfoPrivate(LmUserInfo* q)
    : q(q), refreshInterval(0)
{
    // One sign-in per arming; refreshTimer is left repeating, so if no new token comes back it
    // asks again every interval.
    reauthTimer.setSingleShot(true);
}

LmUserInfoPrivate::~LmUserInfoPrivate() = default;

// Examples: a token that lives 3 600 000 ms gives 3 570 000; one that lives exactly 60 000 ms or
// less, or is already past, gives the 30 000 floor; 60 001 gives 30 001.
int LmUserInfoPrivate::refreshIntervalFor(qint64 expiration, qint64 currentTime)
{
    // 64 bits: a lifetime of 2^31 ms (24.8 days) or more must not wrap;
    // a difference beyond 64 bits saturates, keeping its sign.
    qint64 diff;
    // The builtin reports wrap-around instead of leaving it undefined; overflow means the true
    // difference is beyond qint64, and its sign follows from the sign of expiration.
    if (__builtin_sub_overflow(expiration, currentTime, &diff))
        diff = expiration < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
    if (diff <= kShortLifetime) {
        qWarning() << "auth expiration too small:" << diff;
        return kMinRefreshInterval;
    }
    // The clamp to INT_MAX keeps the value usable as a QTimer interval for lifetimes over about
    // 24.8 days.
    return int(qMin<qint64>(diff - kMinRefreshInterval, INT_MAX));
}

void LmUserInfoPrivate::updateAuthToken(const QString& token, qint64 expiration, qint64 currentTime)
{
    // The interval is computed before the token is stored so that refreshInterval and the timer
    // agree.
    refreshInterval = refreshIntervalFor(expiration, currentTime);
    authToken = token;
    // start() restarts an already running timer, so each new token resets the countdown instead of
    // adding a second one.
    refreshTimer.start(refreshInterval);
    emit q->authTokenChanged(token);
}

void LmUserInfoPrivate::stopTimers()
{
    // The token is left as is; only further renewals and re-sign-ins stop.
    reauthTimer.stop();
    refreshTimer.stop();
    refreshInterval = 0;
}

bool LmUserInfoPrivate::setPassword(const QString& clearText)
{
    // Cleared first so that a failed protect leaves no earlier password behind.
    password.clear();
    if (clearText.isEmpty())
        return true;
    const QString sealed = LmDataProtect::protect(clearText);
    if (sealed.isNull())
        return false;
    password = sealed;
    return true;
}

QString LmUserInfoPrivate::clearPassword() const
{
    // Null, not an empty string, so that reauthenticate can tell "nothing stored" apart from a
    // result.
    if (password.isEmpty())
        return QString();
    return LmDataProtect::unprotect(password);
}

// ---------------------------------------------------------------------------
// LmUserInfo

LmUserInfo::LmUserInfo(QObject* parent)
    : QObject(parent), d(new LmUserInfoPrivate(this))
{
    // Both slots are private and fire only from these timers.
    connect(&d->reauthTimer, &QTimer::timeout, this, &LmUserInfo::reauthenticate);
    connect(&d->refreshTimer, &QTimer::timeout, this, &LmUserInfo::refreshAuthentication);
}

LmUserInfo::~LmUserInfo()
{
    delete d;
}

QString LmUserInfo::signInId() const
{
    return d->signInId;
}

QString LmUserInfo::username() const
{
    return d->username;
}

QString LmUserInfo::email() const
{
    return d->email;
}

QString LmUserInfo::bookstoreHost() const
{
    return d->bookstoreHost;
}

QString LmUserInfo::authenticationToken() const
{
    return d->authToken;
}

void LmUserInfo::reauthenticateLater(int msecs)
{
    // authTokenChanged("") is emitted only on the change from a token to none, so repeated calls
    // do not signal twice.
    if (!d->authToken.isEmpty()) {
        d->authToken.clear();
        d->refreshTimer.stop();
        d->refreshInterval = 0;
        emit authTokenChanged(QString());
    }
    // Example: with 20 000 ms left, a call with 30 000 keeps the earlier sign-in and a call with
    // 10 000 restarts it at 10 000.
    if (!d->reauthTimer.isActive() || msecs < d->reauthTimer.remainingTime())
        d->reauthTimer.start(msecs);
}

void LmUserInfo::reauthenticate()
{
    QObject* manager = d->manager.data();
    if (!manager) {
        qWarning() << "reauthenticate: no user manager";
        return;
    }
    const QString password = d->clearPassword();
    // Covers both no stored password and a failed unprotect; no sign-in is sent without a
    // password.
    if (password.isNull()) {
        qWarning() << "reauthenticate: password unavailable:" << d->username;
        return;
    }
    // Goes through the manager's slot, which adds the current generation; the final true marks a
    // re-sign-in, which only updates the current user.
    QMetaObject::invokeMethod(manager, "authenticate", Qt::QueuedConnection,
                              Q_ARG(QString, d->signInId), Q_ARG(QString, d->username),
                              Q_ARG(QString, password), Q_ARG(bool, true));
}

void LmUserInfo::refreshAuthentication()
{
    // A fire with no token left (dropped in between) stops further refreshes, and nothing is sent
    // below.
    if (d->authToken.isEmpty()) {
        d->refreshTimer.stop();
        d->refreshInterval = 0;
    }
    QObject* manager = d->manager.data();
    if (!manager) {
        qWarning() << "refreshAuthentication: no user manager";
        return;
    }
    if (!d->authToken.isEmpty())
        QMetaObject::invokeMethod(manager, "refreshAuthentication", Qt::QueuedConnection,
                                  Q_ARG(QString, d->username), Q_ARG(QString, d->authToken));
}

// ---------------------------------------------------------------------------
// LmBootstrapInfo

bool LmBootstrapInfo::Settings::operator==(const Settings& other) const
{
    // Used by updateBootstrapInfo to skip a list equal to the one held, so no change signal goes
    // out.
    return name == other.name && userStoreHost == other.userStoreHost
        && userStorePort == other.userStorePort && fileStoreHost == other.fileStoreHost
        && fileStorePort == other.fileStorePort;
}

LmBootstrapInfo::LmBootstrapInfo(QObject* parent) : QObject(parent) {}

LmBootstrapInfo::~LmBootstrapInfo() = default;

QList<LmBootstrapInfo::Settings> LmBootstrapInfo::settings() const
{
    return m_settings;
}

void LmBootstrapInfo::setSettings(const QList<Settings>& settings)
{
    m_settings = settings;
}

// ---------------------------------------------------------------------------
// LmAuthInfo

LmAuthInfo::LmAuthInfo() : m_verifiedBefore(false) {}

LmAuthInfo::LmAuthInfo(const QString& signInId, const QString& username, const QString& password,
                       bool verifiedBefore)
    : m_signInId(signInId), m_username(username), m_password(password),
      m_verifiedBefore(verifiedBefore)
{
}

LmAuthInfo::LmAuthInfo(const LmAuthInfo& other) = default;
LmAuthInfo& LmAuthInfo::operator=(const LmAuthInfo& other) = default;
LmAuthInfo::~LmAuthInfo() = default;
