/*
 * Runs the account side of the service client: sign-in, token renewal, registration, password
 * reset, captcha fetch and a local SQLite table of stored sign-ins. LmUserManager stays on its own
 * thread and queues each request by slot name to LmUserManagerPrivate, which may be moved to a
 * worker thread. Each worker slot holds workerMutex and queues its answer back to an LmUserManager
 * slot. Sign-in answers carry the generation current when the request was sent, and signOut bumps
 * it so late answers are dropped. The first service call fetches the service profiles, then
 * connects to the first profile's user service.
 */
#include "lmusermanager.h"
#include "lmusermanager_p.h"

#include "lmappkey.h"
#include "lmdataprotect_p.h"
#include "lmserviceconnection_p.h"
#include "lmuserinfo.h"
#include "lmuserinfo_p.h"

#include <lmcore/lmcoreutil.h>
#include <lmsvce/lmsvcutil.h>
#include <lmsvce/lmuserstore.h>

#include <QBuffer>
#include <QDataStream>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QLocale>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <thrift/TConfiguration.h>
#include <thrift/transport/TTransport.h>

#include "Service_constants.h"
#include "UserStore.h"
#include "lmserviceprotocol.h"

using namespace apache::thrift;
using namespace orvane::ovix;

namespace {

// Name of the QSqlDatabase connection; closeUserDatabase removes it by the same name.
const char kConnectionName[] = "userdb";
// Row-sign salt of the auth_info rows (with the device id).
const char kAuthSignSalt[] = "Qm7tZ2wLc9Rb4Xn6Jf1Vh8Ks";
// last_login as stored: UTC, to the millisecond; sorts as text.
const char kTimeFormat[] = "yyyy-MM-dd hh:mm:ss.zzz";
// Milliseconds per service call before the transport gives up.
const int kDefaultServiceTimeout = 30000;
// Used when an address carries no port of its own.
const int kDefaultUserStorePort = 8701;
const int kDefaultFileStorePort = 8901;
// Limit in pixels on each side, both for the size requested and for the decoded image.
const int kMaxCaptchaSide = 4096;
const int kRetryAfterFailure = 30000; // re-sign-in after a transport failure
const int kRetryAfterExpiry = 10000;  // re-sign-in after the token expired

// Service strings are UTF-8 on the wire.
std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

QString fromUtf8(const std::string& text)
{
    // Length passed explicitly, so embedded NUL bytes are kept.
    return QString::fromUtf8(text.data(), int(text.size()));
}

// An optional field of an answer: a null string when unset.
QString optional(bool isSet, const std::string& text)
{
    // Unset gives null and set-but-empty gives an empty non-null string; updateUserInfo keeps a
    // field on null and overwrites it on empty, so an answer that sets the email to "" clears it.
    if (!isSet)
        return QString();
    const QString value = fromUtf8(text);
    return value.isNull() ? QString::fromLatin1("") : value;
}

// A column as stored: NULL stays a null string, an empty text an empty one.
QString columnText(const QVariant& value)
{
    if (value.isNull())
        return QString();
    const QString text = value.toString();
    // The empty-but-null case is turned into a non-null empty string, which keeps the NULL versus
    // '' distinction.
    return text.isNull() ? QString::fromLatin1("") : text;
}

std::string appSign(const QString& a, const QString& b, const QString& c, const QString& d)
{
    // Both the app secret and the up to four request fields go into the sign; callers pass null
    // strings for unused slots.
    const QByteArray secret = LmAppKey::appSecret();
    return LmSvcUtil::makeAppSign(secret.constData(), a, b, c, d).toStdString();
}

QString errorText(const std::exception& e)
{
    // Some exceptions carry an empty what(); callers use an empty text to mean success, so a
    // failure must never read as empty.
    const QString text = QString::fromLocal8Bit(e.what());
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

// Decodes a captcha as PNG; the error text, empty on success. The size in
// the header is checked before anything is decoded.
QString decodeCaptcha(const std::string& bytes, QImage* image)
{
    QByteArray data = QByteArray::fromStdString(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // size() reads only the header, so a huge declared image is refused before any pixels are
    // allocated.
    const QSize size = reader.size();
    if (!size.isValid())
        return QStringLiteral("invalid captcha image");
    if (size.width() > kMaxCaptchaSide || size.height() > kMaxCaptchaSide)
        return QStringLiteral("captcha image too large: %1x%2").arg(size.width()).arg(size.height());
    // A header that passes can still hold bad data; the decoder's own message is appended.
    if (!reader.read(image) || image->isNull())
        return QStringLiteral("invalid captcha image: ") + reader.errorString();
    return QString();
}

} // namespace

// ---------------------------------------------------------------------------
// LmUserManagerPrivate: construction and users

LmUserManagerPrivate::LmUserManagerPrivate(LmUserManager* q, const QString& bootstrapAddress,
                                           const QString& applicationInfo,
                                           const QString& platformInfo, const QString& deviceInfo)
    : q(q), currentUser(nullptr), bootstrapInfo(new LmBootstrapInfo(q)), generation(0),
      applicationInfo(applicationInfo.toUtf8()), platformInfo(platformInfo.toUtf8()),
      deviceInfo(deviceInfo.toUtf8()), bootstrapPort(kDefaultUserStorePort), userStorePort(0),
      serviceTimeout(kDefaultServiceTimeout)
{
    // bootstrapPort keeps the default unless the address carries a port; userStorePort 0 means the
    // user service is not yet known, which makes ensureConnected fetch the profiles first.
    bootstrapHost = LmSvcUtil::parseHostPort(bootstrapAddress, &bootstrapPort).toUtf8();
}

LmUserManagerPrivate::~LmUserManagerPrivate()
{
    // Waits for a worker call in progress to finish before the connection and database go away.
    std::lock_guard<std::mutex> lock(workerMutex);
    releaseUsers();
    closeUserDatabase();
    resetConnection();
}

void LmUserManagerPrivate::releaseUsers()
{
    // currentUser holds its own reference, apart from the map's, so it is released separately.
    if (currentUser) {
        currentUser->release();
        currentUser = nullptr;
    }
    // Users held elsewhere live on without a manager.
    const QList<LmUserInfo*> all = users.values();
    users.clear();
    for (LmUserInfo* user : all) {
        // Clearing the pointer makes those users' timers log "no user manager" instead of calling
        // a deleted object.
        LmUserInfoPrivate::get(user)->manager = nullptr;
        user->release();
    }
}

// ---------------------------------------------------------------------------
// LmUserManagerPrivate: user database

void LmUserManagerPrivate::openUserDatabase(const QString& path)
{
    // Opened on the constructing thread, before the private part may move to a worker thread.
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnectionName));
    db.setDatabaseName(path);
    if (!db.open()) {
        qWarning() << "open user database error:" << db.lastError().text();
        return;
    }
    QSqlQuery query(db);
    // data_sign holds the row sign from authDataSign; loadAuthInfo deletes rows whose sign does
    // not match.
    if (!query.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS auth_info (signinid VARCHAR(255) PRIMARY KEY, "
            "username VARCHAR(255), password VARCHAR(255), last_login TIMESTAMP, "
            "data_sign VARCHAR(24))"))) {
        qWarning() << "create auth_info table error:" << query.lastError().text();
        return;
    }
    // Seeds lastLoginTime so that new stores sort after every existing row; an empty table leaves
    // it null.
    if (query.exec(QStringLiteral("SELECT MAX(last_login) FROM auth_info")) && query.next())
        lastLoginTime = columnText(query.value(0));
}

void LmUserManagerPrivate::closeUserDatabase()
{
    const QString name = db.connectionName();
    // An empty name means no database was added (no path given), so there is nothing to remove.
    if (name.isEmpty())
        return;
    db.close();
    // The handle is dropped before removeDatabase, which expects no QSqlDatabase copies of the
    // connection to remain.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

QByteArray LmUserManagerPrivate::authDataSign(const QString& signInId, const QString& username,
                                              const QString& password, const QByteArray& deviceId)
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    // The three fields are serialized with QDataStream, so their lengths are part of the signed
    // bytes and shifting characters between fields changes the sign.
    stream << signInId << username << password;
    // The device id is appended, so the sign binds the row to the id passed in as well as to its
    // fields.
    return LmSvcUtil::makeDataSign(data + deviceId, kAuthSignSalt);
}

QByteArray LmUserManagerPrivate::authDataSign(const QString& signInId, const QString& username,
                                              const QString& password)
{
    // Both the writer and loadAuthInfo pass the protected password, so a row is checked without
    // unprotecting it.
    return authDataSign(signInId, username, password, lmGetDeviceId());
}

QString LmUserManagerPrivate::nextLoginTime()
{
    QDateTime next = QDateTime::currentDateTimeUtc();
    QString text = next.toString(QLatin1String(kTimeFormat));
    // Text comparison works because the format is fixed-width and ordered from the year down.
    if (!lastLoginTime.isEmpty() && text <= lastLoginTime) {
        // Within the same millisecond (or the clock went back): just after
        // the latest store, so that the newest record still sorts first.
        QDateTime last = QDateTime::fromString(lastLoginTime, QLatin1String(kTimeFormat));
        if (!last.isValid())
            last = QDateTime::fromString(lastLoginTime, QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (last.isValid()) {
            last.setTimeSpec(Qt::UTC);
            // If neither format parses, the current time is kept as is.
            text = last.addMSecs(1).toString(QLatin1String(kTimeFormat));
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// LmUserManagerPrivate: service connection

void LmUserManagerPrivate::connectTo(const QByteArray& host, int port)
{
    // Any previous connection is closed first, so a failed connect leaves none half open.
    resetConnection();
    if (host.isEmpty() || port == 0)
        throw TException("service address is empty");
    // A peer that never answers fails the call instead of blocking the
    // thread (and the manager's destruction behind it).
    // Strings hold at most STRING_LENGTH_MAX bytes and the one list of a
    // reply (the profiles) CONTAINER_SIZE_MAX entries. Within those, the
    // profiles are bounded by nothing else, so a message may be as large as
    // the transport's default frame, which every other reply fits.
    const ServiceConstants& c = g_Service_constants;
    const LmServiceLimits limits = { c.STRING_LENGTH_MAX, c.CONTAINER_SIZE_MAX, c.CONTAINER_SIZE_MAX,
                                     TConfiguration::DEFAULT_MAX_FRAME_SIZE };
    transport = lmServiceTransport(host, port, serviceTimeout, limits);
    // The client shares the protocol, which shares the transport; resetConnection drops them in
    // reverse order.
    protocol = lmServiceProtocol(transport, limits, true);
    client = std::make_shared<UserStoreClient>(protocol);
    // Opened last; if this throws, callers call resetConnection.
    transport->open();
}

void LmUserManagerPrivate::resetConnection()
{
    client.reset();
    protocol.reset();
    lmCloseServiceTransport(transport);
    transport.reset();
}

void LmUserManagerPrivate::ensureConnected()
{
    // A connection that is still open is reused across calls.
    if (transport && transport->isOpen())
        return;
    // Only the first connection, or any while the user service is still unknown, goes through the
    // bootstrap service.
    if (userStoreHost.isEmpty() || userStorePort == 0) {
        connectTo(bootstrapHost, bootstrapPort);
        const std::string clientName =
            (applicationInfo + "; " + platformInfo + "; " + deviceInfo).toStdString();
        if (!client->checkVersion(clientName, g_Service_constants.ovixVersionMajor,
                                  g_Service_constants.ovixVersionMinor))
            throw TException("invalid client version");

        BootstrapInfo info;
        // The locale name is passed so the service can pick profiles for the user's language.
        client->getBootstrapInfo(info, utf8(QLocale().name()));
        if (info.profiles.empty())
            throw TException("can't get bootstrap info");
        QList<LmBootstrapInfo::Settings> list;
        // Each profile's addresses are split into host and port, with the defaults when no port is
        // given.
        for (const BootstrapProfile& profile : info.profiles) {
            LmBootstrapInfo::Settings settings;
            settings.name = fromUtf8(profile.name);
            settings.userStorePort = kDefaultUserStorePort;
            settings.userStoreHost = LmSvcUtil::parseHostPort(
                fromUtf8(profile.settings.userStoreHost), &settings.userStorePort);
            settings.fileStorePort = kDefaultFileStorePort;
            settings.fileStoreHost = LmSvcUtil::parseHostPort(
                fromUtf8(profile.settings.fileStoreHost), &settings.fileStorePort);
            list.append(settings);
        }
        // Without a user-service address the profiles are of no use.
        if (list.first().userStoreHost.isEmpty())
            throw TException("can't get bootstrap info");

        // Once these are set, later reconnects skip the bootstrap step.
        userStoreHost = list.first().userStoreHost.toUtf8();
        userStorePort = list.first().userStorePort;
        {
            // pendingSettings is read by updateBootstrapInfo on the manager's thread, so it is
            // only touched under mutex.
            std::lock_guard<std::mutex> lock(mutex);
            pendingSettings = list;
        }
        // Queued so the LmBootstrapInfo object is changed only on the manager's thread.
        QMetaObject::invokeMethod(q, "updateBootstrapInfo", Qt::QueuedConnection);
        // The bootstrap connection already reaches the user service, so it is kept instead of
        // reopened.
        if (userStoreHost == bootstrapHost && userStorePort == bootstrapPort)
            return;
    }
    connectTo(userStoreHost, userStorePort);
}

// ---------------------------------------------------------------------------
// LmUserManagerPrivate: worker slots

namespace {

// Connects when needed and makes one call. The error text, empty on
// success: a service refusal in LmUserStore's words; any other failure
// (connection, protocol) in the exception's, with the connection dropped
// and *dropped set.
template<class Call>
QString serviceCall(LmUserManagerPrivate* d, Call call, bool* dropped = nullptr)
{
    try {
        d->ensureConnected();
        call(*d->client);
        return QString();
    } catch (const UserException& e) {
        return LmUserStore::toString(e);
    } catch (const SystemException& e) {
        return LmUserStore::toString(e);
    } catch (const std::exception& e) {
        // Transport or protocol failure: the next call reconnects from scratch.
        d->resetConnection();
        if (dropped)
            *dropped = true;
        return errorText(e);
    }
}

} // namespace

void LmUserManagerPrivate::getBootstrapInfo()
{
    // Triggered by bootstrapInfo() when it has no profiles; ensureConnected does the fetching and
    // queues the result.
    std::lock_guard<std::mutex> lock(workerMutex);
    try {
        ensureConnected();
    } catch (const std::exception& e) {
        resetConnection();
        qWarning() << "getBootstrapInfo:" << errorText(e);
    }
}

void LmUserManagerPrivate::getCaptcha(int width, int height)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    QString id;
    QImage image;
    QString error;
    // Checked here so the int16_t narrowing below can never wrap, since every value in range fits.
    if (width < 1 || height < 1 || width > kMaxCaptchaSide || height > kMaxCaptchaSide) {
        error = QStringLiteral("invalid captcha size: %1x%2").arg(width).arg(height);
    } else {
        try {
            ensureConnected();
            CaptchaResult result;
            client->getCaptcha(result, "png", int16_t(width), int16_t(height));
            id = optional(result.__isset.captchaId, result.captchaId);
            error = result.__isset.image ? decodeCaptcha(result.image, &image)
                                         : QStringLiteral("invalid captcha image");
        } catch (const std::exception& e) {
            resetConnection();
            error = errorText(e);
        }
    }
    // A partial decode is not passed on alongside an error.
    if (!error.isEmpty())
        image = QImage();
    // Always answered, success or failure, so a waiting caller hears back.
    QMetaObject::invokeMethod(q, "captchaAnswered", Qt::QueuedConnection, Q_ARG(QString, id),
                              Q_ARG(QImage, image), Q_ARG(QString, error));
}

void LmUserManagerPrivate::authenticate(const QString& signInId, const QString& username,
                                        const QString& password, bool reauthenticate,
                                        int generation)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    AuthenticationParam param;
    param.__set_appKey(utf8(LmAppKey::appKey()));
    // Only the sign-in id and password go into the sign.
    param.__set_sign(appSign(signInId, password, QString(), QString()));
    param.__set_signInId(utf8(signInId));
    param.__set_password(utf8(password));
    AuthenticationResult result;
    bool dropped = false;
    QString error = serviceCall(
        this, [&](UserStoreClient& client) { client.authenticate(result, param); }, &dropped);
    if (error.isEmpty()) {
        // The name the service returns keys the user map, not the one passed in.
        const QString name = result.__isset.user
                                 ? optional(result.user.__isset.username, result.user.username)
                                 : QString();
        if (name.isEmpty()) {
            error = QStringLiteral("invalid authentication result: no user");
        } else if (result.authenticationToken.empty()) {
            // Nothing to sign the user's calls with: not a sign-in.
            error = QStringLiteral("invalid authentication result: no token");
        } else {
            // updateUserInfo is queued before updateAuthToken, so the user exists and is current
            // by the time its token arrives.
            QMetaObject::invokeMethod(
                q, "updateUserInfo", Qt::QueuedConnection, Q_ARG(QString, signInId),
                Q_ARG(QString, name), Q_ARG(QString, password),
                Q_ARG(QString, optional(result.user.__isset.email, result.user.email)),
                Q_ARG(QString, optional(result.__isset.bookstore, result.bookstore)),
                Q_ARG(bool, reauthenticate), Q_ARG(int, generation));
            QMetaObject::invokeMethod(q, "updateAuthToken", Qt::QueuedConnection,
                                      Q_ARG(QString, name),
                                      Q_ARG(QString, fromUtf8(result.authenticationToken)),
                                      Q_ARG(qint64, result.expiration),
                                      Q_ARG(qint64, result.currentTime), Q_ARG(int, generation));
        }
    }
    // The password goes back only on success, so signInSuccess can hand it on for storage.
    QMetaObject::invokeMethod(q, "signInAnswered", Qt::QueuedConnection, Q_ARG(QString, signInId),
                              Q_ARG(QString, username),
                              Q_ARG(QString, error.isEmpty() ? password : QString()),
                              Q_ARG(QString, error), Q_ARG(bool, reauthenticate),
                              Q_ARG(int, generation));
    // Lost connection: a user known before tries again later.
    if (dropped && !username.isEmpty())
        QMetaObject::invokeMethod(q, "reauthenticateLater", Qt::QueuedConnection,
                                  Q_ARG(QString, username), Q_ARG(int, kRetryAfterFailure),
                                  Q_ARG(int, generation));
}

void LmUserManagerPrivate::refreshAuthentication(const QString& username,
                                                 const QString& authToken, int generation)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    try {
        ensureConnected();
        AuthenticationResult result;
        client->refreshAuthentication(result, utf8(authToken));
        // Nothing to sign the user's calls with: the token held stays.
        if (result.authenticationToken.empty()) {
            qWarning() << "refreshAuthentication: invalid result: no token";
            return;
        }
        QMetaObject::invokeMethod(q, "updateAuthToken", Qt::QueuedConnection,
                                  Q_ARG(QString, username),
                                  Q_ARG(QString, fromUtf8(result.authenticationToken)),
                                  Q_ARG(qint64, result.expiration),
                                  Q_ARG(qint64, result.currentTime), Q_ARG(int, generation));
    } catch (const UserException& e) {
        qWarning() << "refreshAuthentication:" << LmUserStore::toString(e);
        // An expired token cannot be refreshed: the user signs in again after 10 s with the stored
        // password.
        if (e.errorCode == ErrorCode::AUTH_EXPIRED)
            QMetaObject::invokeMethod(q, "reauthenticateLater", Qt::QueuedConnection,
                                      Q_ARG(QString, username), Q_ARG(int, kRetryAfterExpiry),
                                      Q_ARG(int, generation));
    } catch (const SystemException& e) {
        qWarning() << "refreshAuthentication:" << LmUserStore::toString(e);
    } catch (const std::exception& e) {
        // Not retried here; refreshTimer fires again at the next interval and reconnects.
        resetConnection();
        qWarning() << "refreshAuthentication:" << errorText(e);
    }
}

void LmUserManagerPrivate::registerUser(const QString& username, const QString& password,
                                        const QString& email, const QString& captchaId,
                                        const QString& captchaCode)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    RegisterParam param;
    param.__set_appKey(utf8(LmAppKey::appKey()));
    param.__set_sign(appSign(username, password, email, QString()));
    param.__set_username(utf8(username));
    param.__set_password(utf8(password));
    param.__set_email(utf8(email));
    param.__set_captchaId(utf8(captchaId));
    param.__set_captchaCode(utf8(captchaCode));
    // The device id is sent as raw bytes, not via utf8().
    param.__set_deviceId(lmGetDeviceId().toStdString());
    const QString error =
        serviceCall(this, [&](UserStoreClient& client) { client.registerUser(param); });
    if (error.isEmpty())
        QMetaObject::invokeMethod(q, "registerSuccess", Qt::QueuedConnection,
                                  Q_ARG(QString, username), Q_ARG(QString, password));
    else
        QMetaObject::invokeMethod(q, "registerError", Qt::QueuedConnection, Q_ARG(QString, error));
}

void LmUserManagerPrivate::resetPassword(const QString& account, const QString& captchaId,
                                         const QString& captchaCode)
{
    std::lock_guard<std::mutex> lock(workerMutex);
    ResetPwdParam param;
    param.__set_appKey(utf8(LmAppKey::appKey()));
    param.__set_sign(appSign(account, QString(), QString(), QString()));
    param.__set_account(utf8(account));
    param.__set_captchaId(utf8(captchaId));
    param.__set_captchaCode(utf8(captchaCode));
    // The three client description strings are stored UTF-8 encoded and sent as they are.
    param.__set_applicationInfo(applicationInfo.toStdString());
    param.__set_platformInfo(platformInfo.toStdString());
    param.__set_deviceInfo(deviceInfo.toStdString());
    const QString error =
        serviceCall(this, [&](UserStoreClient& client) { client.resetPassword(param); });
    if (error.isEmpty())
        QMetaObject::invokeMethod(q, "resetpwdSuccess", Qt::QueuedConnection,
                                  Q_ARG(QString, account));
    else
        QMetaObject::invokeMethod(q, "resetpwdError", Qt::QueuedConnection, Q_ARG(QString, error));
}

// ---------------------------------------------------------------------------
// LmUserManager

LmUserManager* LmUserManager::self = nullptr;

LmUserManager::LmUserManager(const QString& dbPath, const QString& bootstrapAddress,
                             const QString& applicationInfo, const QString& platformInfo,
                             const QString& deviceInfo, QThread* thread, QObject* parent)
    : QObject(parent),
      d(new LmUserManagerPrivate(this, bootstrapAddress, applicationInfo, platformInfo, deviceInfo))
{
    // With no path, no database is opened, and the stored sign-in calls fail with a logged error.
    if (!dbPath.isEmpty())
        d->openUserDatabase(dbPath);
    if (thread)
        d->moveToThread(thread);
    // The latest manager built becomes instance(); the destructor clears it only if it still
    // points here.
    self = this;
}

LmUserManager::~LmUserManager()
{
    if (self == this)
        self = nullptr;
    delete d;
}

LmUserManager* LmUserManager::instance()
{
    return self;
}

LmBootstrapInfo* LmUserManager::bootstrapInfo()
{
    // Returns at once; when the fetch finishes, bootstrapInfoChanged reports the filled object.
    if (d->bootstrapInfo->settings().isEmpty())
        QMetaObject::invokeMethod(d, "getBootstrapInfo", Qt::QueuedConnection);
    return d->bootstrapInfo;
}

void LmUserManager::updateBootstrapInfo()
{
    QList<LmBootstrapInfo::Settings> list;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        // swap takes the pending list and leaves it empty, so a second queued call sees nothing
        // and returns.
        list.swap(d->pendingSettings);
    }
    if (list.isEmpty() || list == d->bootstrapInfo->settings())
        return;
    d->bootstrapInfo->setSettings(list);
    emit bootstrapInfoChanged(d->bootstrapInfo);
}

void LmUserManager::signIn(const LmAuthInfo& info)
{
    QString username;
    // A record that signed in before shows the user signed in at once, before the service answers;
    // otherwise username stays empty, and a dropped connection gets no automatic retry.
    if (info.verifiedBefore()) {
        updateUserInfo(info.signInId(), info.username(), info.password(), QString(), QString(),
                       false, d->generation);
        username = info.username();
    }
    QMetaObject::invokeMethod(d, "authenticate", Qt::QueuedConnection,
                              Q_ARG(QString, info.signInId()), Q_ARG(QString, username),
                              Q_ARG(QString, info.password()), Q_ARG(bool, false),
                              Q_ARG(int, d->generation));
}

void LmUserManager::signOut()
{
    // Empty sign-in id and username: the current user is released and currentUserChanged(nullptr)
    // is emitted.
    updateUserInfo(QString(), QString(), QString(), QString(), QString(), false, d->generation);
    for (auto it = d->users.begin(); it != d->users.end();) {
        LmUserInfo* user = it.value();
        // A count of 1 means only the map holds the user; users still referenced elsewhere stay
        // mapped so a later sign-in reuses them.
        if (user->ref.loadAcquire() == 1) {
            it = d->users.erase(it);
            user->release();
        } else {
            ++it;
        }
    }
    // Answers to sign-ins sent before this point are stale.
    ++d->generation;
}

LmUserInfo* LmUserManager::currentUser() const
{
    return d->currentUser;
}

void LmUserManager::getCaptcha(int width, int height)
{
    QMetaObject::invokeMethod(d, "getCaptcha", Qt::QueuedConnection, Q_ARG(int, width),
                              Q_ARG(int, height));
}

void LmUserManager::registerUser(const QString& username, const QString& password,
                                 const QString& email, const QString& captchaId,
                                 const QString& captchaCode)
{
    QMetaObject::invokeMethod(d, "registerUser", Qt::QueuedConnection, Q_ARG(QString, username),
                              Q_ARG(QString, password), Q_ARG(QString, email),
                              Q_ARG(QString, captchaId), Q_ARG(QString, captchaCode));
}

void LmUserManager::resetPassword(const QString& account, const QString& captchaId,
                                  const QString& captchaCode)
{
    QMetaObject::invokeMethod(d, "resetPassword", Qt::QueuedConnection, Q_ARG(QString, account),
                              Q_ARG(QString, captchaId), Q_ARG(QString, captchaCode));
}

void LmUserManager::updateUserInfo(const QString& signInId, const QString& username,
                                   const QString& password, const QString& email,
                                   const QString& bookstore, bool reauthenticate, int generation)
{
    // Answers from before the last signOut are dropped.
    if (generation != d->generation)
        return;
    LmUserInfo* user = nullptr;
    if (reauthenticate) {
        // A re-sign-in only refreshes the user that is still current; it never switches users.
        user = d->users.value(username);
        if (!user || user != d->currentUser)
            return;
    } else {
        bool released = false;
        // Signing in as another name ends the current user first.
        if (d->currentUser && d->currentUser->username() != username) {
            LmUserInfo* old = d->currentUser;
            d->currentUser = nullptr;
            // Its token is of no use now; it stays in the map for whoever
            // still holds it.
            LmUserInfoPrivate::get(old)->stopTimers();
            old->release();
            released = true;
        }
        bool created = false;
        // A user is made current only with a full set of sign-in id, username and password.
        if (!d->currentUser && !signInId.isEmpty() && !username.isEmpty() && !password.isEmpty()) {
            // A user still held elsewhere is taken up again, not duplicated.
            user = d->users.value(username);
            if (!user) {
                user = new LmUserInfo;
                // One reference for the map; the one below belongs to currentUser.
                user->ref.ref();
                d->users.insert(username, user);
                LmUserInfoPrivate::get(user)->username = username;
            }
            user->ref.ref();
            d->currentUser = user;
            created = true;
        }
        user = d->currentUser;
        // For a sign-in as the same user, the password is still refreshed here.
        if (user && !password.isEmpty()) {
            // The password the service accepted last serves the re-sign-ins.
            LmUserInfoPrivate* ud = LmUserInfoPrivate::get(user);
            // Gives the user's timers a path back to this manager's authenticate and
            // refreshAuthentication slots.
            ud->manager = this;
            if (!signInId.isEmpty())
                ud->signInId = signInId;
            if (!ud->setPassword(password))
                qWarning() << "updateUserInfo: password not protected:" << username;
        }
        // A replaced user ends in a single signal naming the new one; a null signal goes out only
        // when nobody took its place.
        if (created)
            emit currentUserChanged(user);
        else if (released && !user)
            emit currentUserChanged(nullptr);
    }
    if (!user)
        return;
    LmUserInfoPrivate* ud = LmUserInfoPrivate::get(user);
    // A null string (field not in the answer) keeps the old value; see optional().
    if (!email.isNull())
        ud->email = email;
    if (!bookstore.isNull()) {
        ud->bookstoreHost = bookstore;
        // Emitted on every answer that carries the field, even when the host is unchanged.
        emit user->bookstoreChanged(bookstore);
    }
}

void LmUserManager::updateAuthToken(const QString& username, const QString& authToken,
                                    qint64 expiration, qint64 currentTime, int generation)
{
    if (generation != d->generation)
        return;
    LmUserInfo* user = d->users.value(username);
    if (!user) {
        qWarning() << "updateAuthToken: user not exists:" << username;
        return;
    }
    // A token for a user who is no longer current is ignored, so it does not restart that user's
    // timers.
    if (user != d->currentUser)
        return;
    LmUserInfoPrivate::get(user)->updateAuthToken(authToken, expiration, currentTime);
}

void LmUserManager::reauthenticateLater(const QString& username, int msecs, int generation)
{
    if (generation != d->generation)
        return;
    LmUserInfo* user = d->users.value(username);
    if (!user) {
        qWarning() << "reauthenticateLater: user not exists:" << username;
        return;
    }
    if (user != d->currentUser)
        return;
    // Drops the token and arms reauthTimer; an earlier pending re-sign-in wins.
    user->reauthenticateLater(msecs);
}

void LmUserManager::signInAnswered(const QString& signInId, const QString& username,
                                   const QString& password, const QString& error,
                                   bool reauthenticate, int generation)
{
    if (generation != d->generation)
        return;
    // A replaced user's re-sign-in: the signal would speak for the current one.
    if (reauthenticate && (!d->currentUser || d->currentUser->username() != username))
        return;
    if (error.isEmpty())
        emit signInSuccess(signInId, password);
    else
        emit signInError(error);
}

void LmUserManager::captchaAnswered(const QString& id, const QImage& image, const QString& error)
{
    if (error.isEmpty())
        emit captchaSuccess(id, QPixmap::fromImage(image));
    else
        emit captchaError(error);
}

void LmUserManager::authenticate(const QString& signInId, const QString& username,
                                 const QString& password, bool reauthenticate)
{
    // Called by LmUserInfo's reauthTimer through invokeMethod by name; the current generation is
    // attached here.
    QMetaObject::invokeMethod(d, "authenticate", Qt::QueuedConnection, Q_ARG(QString, signInId),
                              Q_ARG(QString, username), Q_ARG(QString, password),
                              Q_ARG(bool, reauthenticate), Q_ARG(int, d->generation));
}

void LmUserManager::refreshAuthentication(const QString& username, const QString& authToken)
{
    // Called by LmUserInfo's refreshTimer by name; the worker answers through updateAuthToken or
    // reauthenticateLater.
    QMetaObject::invokeMethod(d, "refreshAuthentication", Qt::QueuedConnection,
                              Q_ARG(QString, username), Q_ARG(QString, authToken),
                              Q_ARG(int, d->generation));
}

// ---------------------------------------------------------------------------
// LmUserManager: user database

void LmUserManager::updateAuthInfo(const LmAuthInfo& info)
{
    if (info.signInId().isEmpty()) {
        qWarning() << "update auth_info table error: empty sign-in id";
        return;
    }
    // SQLite keeps UTF-8 and gives a lone surrogate back as U+FFFD: such a
    // row would no longer match its sign and be dropped at the next read.
    if (!QStringView(info.signInId()).isValidUtf16() || !QStringView(info.username()).isValidUtf16()) {
        qWarning() << "update auth_info table error: invalid UTF-16 in sign-in id or user name";
        return;
    }
    // Nothing is stored when the password cannot be protected.
    const QString password = LmDataProtect::protect(info.password());
    if (password.isNull()) {
        qWarning() << "update auth_info table error: password not protected:" << info.signInId();
        return;
    }
    QSqlQuery query(d->db);
    query.prepare(QStringLiteral("SELECT signinid FROM auth_info WHERE signinid=:signinid"));
    query.bindValue(QStringLiteral(":signinid"), info.signInId());
    if (!query.exec()) {
        qWarning() << "query auth_info table error:" << query.lastError().text();
        return;
    }
    const bool exists = query.next();
    // Releases the SELECT's result so the same query object can be prepared again.
    query.finish();

    if (exists)
        query.prepare(QStringLiteral(
            "UPDATE auth_info SET username=:username, password=:password, last_login=:last_login, "
            "data_sign=:sign WHERE signinid=:signinid"));
    else
        query.prepare(QStringLiteral(
            "INSERT INTO auth_info (signinid, username, password, last_login, data_sign) "
            "VALUES(:signinid, :username, :password, :last_login, :sign)"));
    // Computed before the write, but stored into lastLoginTime only after it succeeds.
    const QString lastLogin = d->nextLoginTime();
    query.bindValue(QStringLiteral(":signinid"), info.signInId());
    query.bindValue(QStringLiteral(":username"), info.username());
    query.bindValue(QStringLiteral(":password"), password);
    query.bindValue(QStringLiteral(":last_login"), lastLogin);
    query.bindValue(QStringLiteral(":sign"), QString::fromLatin1(LmUserManagerPrivate::authDataSign(
                                                 info.signInId(), info.username(), password)));
    if (!query.exec()) {
        qWarning() << "update auth_info table error:" << query.lastError().text();
        return;
    }
    // Makes the next store sort after this one even within the same millisecond.
    d->lastLoginTime = lastLogin;
}

QList<LmAuthInfo> LmUserManager::loadAuthInfo(int limit)
{
    QList<LmAuthInfo> list;
    QSqlQuery query(d->db);
    // Every row is read: invalid rows must neither hide valid ones nor
    // escape deletion.
    if (!query.exec(QStringLiteral("SELECT signinid, username, password, data_sign FROM auth_info "
                                   "ORDER BY last_login DESC, rowid DESC"))) {
        qWarning() << "query auth_info table error:" << query.lastError().text();
        return list;
    }
    QList<QString> invalid;
    while (query.next()) {
        const QString signInId = columnText(query.value(0));
        const QString username = columnText(query.value(1));
        const QString stored = columnText(query.value(2));
        // A NULL sign becomes empty bytes and never matches a computed sign.
        const QByteArray sign = query.value(3).toString().toLatin1();
        bool valid = !signInId.isEmpty()
                     && sign == LmUserManagerPrivate::authDataSign(signInId, username, stored);
        QString password;
        if (valid) {
            LmDataProtect::Status status = LmDataProtect::Ok;
            password = LmDataProtect::unprotect(stored, &status);
            // A missing key leaves the row untouched: neither returned nor deleted.
            if (status == LmDataProtect::NoKey) {
                // Kept for when the key is usable again.
                qWarning() << "user auth info: password unavailable:" << signInId;
                continue;
            }
            // Any other unprotect failure marks the row for deletion, like a bad sign.
            valid = status == LmDataProtect::Ok;
        }
        if (!valid) {
            qWarning() << "invalid user auth info:" << signInId << username;
            invalid.append(signInId);
            continue;
        }
        // The limit only caps the result: later valid rows are still read, and invalid ones are
        // still deleted. A limit of 0 or less returns nothing.
        if (list.size() < limit)
            list.append(LmAuthInfo(signInId, username, password, !stored.isEmpty()));
    }
    // The SELECT is closed before the DELETEs run on the same database.
    query.finish();

    if (!invalid.isEmpty()) {
        QSqlQuery remove(d->db);
        // IS instead of = also matches a NULL signinid, which comes back as a null string and
        // binds as NULL.
        remove.prepare(QStringLiteral("DELETE FROM auth_info WHERE signinid IS :signinid"));
        for (const QString& signInId : invalid) {
            remove.bindValue(QStringLiteral(":signinid"), signInId);
            if (!remove.exec())
                qWarning() << "delete invalid auth_info error:" << remove.lastError().text();
        }
    }
    return list;
}
