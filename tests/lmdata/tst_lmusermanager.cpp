/*
 * Runs LmUserManager against in-process user, book and file services that share one
 * LmTestServiceData. It covers bootstrap, sign-in, renewal, re-sign-in, captcha, registration,
 * password reset and reply size limits. Fixture puts each manager on its own thread and stores
 * every accepted sign-in through updateAuthInfo. EventLog records manager and user signals in
 * order, so most tests compare whole event sequences. Worker answers arrive in order, so a captcha
 * request serves as a barrier for earlier answers. initTestCase sets the key, secret and locale
 * that requests carry, and cleanupTestCase scans every database and logged message for a clear
 * password.
 */
#include <QtTest>

#include <lmcore/lmcoreutil.h>
#include <lmdata/lmappkey.h>
#include <lmdata/lmbookmanager.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>
#include <lmdata/lmusermanager.h>
#include <lmdata/lmusermanager_p.h>

#include <QBuffer>
#include <QImage>
#include <QPixmap>
#include <QTcpServer>

#include <memory>
#include <mutex>

#include "lmtestsecrets.h"

#include "lmteststores.h"
#include "lmtestprobes.h"

#include "Service_constants.h"

using namespace orvane::ovix;

namespace {

// The application key and secret. initTestCase registers them with LmAppKey and startServices
// gives them to the services, which check requests against them.
const char kAppKey[] = "6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c";
const char kSecret[] = "00112233445566778899aabbccddeeff";
// Upper bound in milliseconds for every QTRY wait; a condition still false after it fails the
// test.
const int kWait = 10000;

// Every password of the run: none may reach a database file or the log.
const QString kAlicePw = QStringLiteral("Alice-Pa\u00df-4711");
const QString kAliceNewPw = QStringLiteral("Alice-New-0815");
const QString kBobPw = QStringLiteral("Bob-Secret-2323");
const QString kWrongPw = QStringLiteral("Wrong-Guess-9090");
// Passed to lmFindClearSecret in cleanupTestCase. A password added to the run is searched for only
// if it is also listed here.
const QStringList kPasswords = {kAlicePw, kAliceNewPw, kBobPw, kWrongPw};

// Method names of every call the server received, in order, so a whole conversation can be
// compared as one list.
QStringList methods(const LmTestThriftServer& server)
{
    QStringList out;
    for (const LmTestCall& c : server.calls())
        out << QString::fromStdString(c.method);
    return out;
}

// One ordered log of what the manager and its users emit (no passwords).
class EventLog : public QObject
{
public:
    // Entries such as "signInSuccess(alice)". Token values are written only as "token" or left
    // out, so expectations never depend on an issued token.
    QStringList events;
    QString captchaId;
    QSize captchaSize;
    // Number of authenticate calls the server had seen when the first currentUserChanged arrived.
    // It stays -1 until then, or for good when no server is set.
    int authCallsAtFirstUser = -1;
    LmTestThriftServer* server = nullptr;

    // Every connection uses the log as its context object, so the lambdas run on the log's thread
    // and are cut when the log is destroyed.
    void watch(LmUserManager* m)
    {
        connect(m, &LmUserManager::currentUserChanged, this, [this](LmUserInfo* user) {
            if (server && authCallsAtFirstUser < 0)
                authCallsAtFirstUser = int(server->calls("authenticate").size());
            events << QStringLiteral("currentUserChanged(%1)").arg(user ? user->username() : "null");
            // Each user object is connected once; connecting a user seen again would log each of
            // its signals twice.
            if (user && !m_users.contains(user))
                watchUser(user);
        });
        connect(m, &LmUserManager::signInSuccess, this, [this](const QString& id, const QString&) {
            events << QStringLiteral("signInSuccess(%1)").arg(id);
        });
        connect(m, &LmUserManager::signInError, this,
                [this](const QString& e) { events << QStringLiteral("signInError(%1)").arg(e); });
        connect(m, &LmUserManager::bootstrapInfoChanged, this,
                [this](LmBootstrapInfo*) { events << QStringLiteral("bootstrapInfoChanged"); });
        connect(m, &LmUserManager::captchaSuccess, this, [this](const QString& id, const QPixmap& p) {
            captchaId = id;
            captchaSize = p.size();
            events << QStringLiteral("captchaSuccess");
        });
        connect(m, &LmUserManager::captchaError, this,
                [this](const QString& e) { events << QStringLiteral("captchaError(%1)").arg(e); });
        connect(m, &LmUserManager::registerSuccess, this, [this](const QString& name, const QString&) {
            events << QStringLiteral("registerSuccess(%1)").arg(name);
        });
        connect(m, &LmUserManager::registerError, this,
                [this](const QString& e) { events << QStringLiteral("registerError(%1)").arg(e); });
        connect(m, &LmUserManager::resetpwdSuccess, this,
                [this](const QString& a) { events << QStringLiteral("resetpwdSuccess(%1)").arg(a); });
        connect(m, &LmUserManager::resetpwdError, this,
                [this](const QString& e) { events << QStringLiteral("resetpwdError(%1)").arg(e); });
    }

    // Counts entries that start with the prefix, so "signIn" matches both signInSuccess and
    // signInError, and "captcha" matches both captcha results.
    int count(const QString& prefix) const
    {
        int n = 0;
        for (const QString& e : events)
            n += e.startsWith(prefix);
        return n;
    }
    bool has(const QString& prefix) const { return count(prefix) > 0; }

private:
    void watchUser(LmUserInfo* user)
    {
        m_users.insert(user);
        // Forgetting a destroyed user lets a later object at the same address be watched again.
        connect(user, &QObject::destroyed, this, [this, user]() { m_users.remove(user); });
        connect(user, &LmUserInfo::bookstoreChanged, this,
                [this](const QString& h) { events << QStringLiteral("bookstoreChanged(%1)").arg(h); });
        connect(user, &LmUserInfo::authTokenChanged, this, [this](const QString& t) {
            events << (t.isEmpty() ? QStringLiteral("authTokenChanged()")
                                   : QStringLiteral("authTokenChanged(token)"));
        });
    }

    QSet<QObject*> m_users;
};

// A user manager on its own user-service thread, storing each accepted
// sign-in as the application does.
struct Fixture
{
    QThread thread;
    LmUserManager* manager;
    EventLog log;

    // timeout goes to setServiceTimeout. Most tests keep 5000 ms; silentPeer uses 300 and
    // repliesLargerThanNeeded 30000.
    Fixture(const QString& address, const QString& dbPath, int timeout = 5000)
    {
        manager = new LmUserManager(dbPath, address, "app", "platform", "device", &thread);
        LmUserManagerPrivate::get(manager)->setServiceTimeout(timeout);
        log.watch(manager);
        // On each signInSuccess, saves the id, the current user's name at that moment and the
        // accepted password with verifiedBefore true. Those are the entries loadAuthInfo later
        // returns.
        QObject::connect(manager, &LmUserManager::signInSuccess, manager,
                         [m = manager](const QString& id, const QString& password) {
                             m->updateAuthInfo(LmAuthInfo(id, m->currentUser() ? m->currentUser()->username()
                                                                               : QString(),
                                                          password, true));
                         });
        // The thread starts only after every connection is made, so no early signal from the
        // worker can be missed.
        thread.start();
    }
    // The thread is quit and waited for before the manager is deleted, so nothing on that thread
    // is still running when the manager goes.
    ~Fixture()
    {
        thread.quit();
        thread.wait();
        delete manager;
    }
    LmUserManagerPrivate* d() const { return LmUserManagerPrivate::get(manager); }
};

LmUserInfoPrivate* ud(LmUserInfo* user)
{
    return LmUserInfoPrivate::get(user);
}

// Listens on a free local port and returns its number. The server closes on return, so nothing
// listens on the port afterwards.
int closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// A black PNG of the given size. Used whole as a valid captcha image, or cut short or made too
// wide as an invalid one.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return bytes;
}

// A book manager on its synchronisation thread following the user manager's
// current user, as the application wires it; gone before the users.
struct BookSide
{
    QThread thread;
    std::unique_ptr<LmBookManager> manager;

    // The thread runs before the book manager is made on it; from then on each currentUserChanged
    // calls setCurrentUser.
    BookSide(LmUserManager* users, const QString& dbPath)
    {
        thread.start();
        manager = std::make_unique<LmBookManager>(nullptr, nullptr, dbPath, QString(), &thread);
        QObject::connect(users, &LmUserManager::currentUserChanged, manager.get(), &LmBookManager::setCurrentUser);
    }
    // The current user is cleared while the thread still runs. Members are destroyed in reverse
    // order, so the book manager goes before the thread object that was waited for here.
    ~BookSide()
    {
        manager->setCurrentUser(nullptr);
        thread.quit();
        thread.wait();
    }
};

} // namespace

class TestLmUserManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void bootstrapAddress_data();
    void bootstrapAddress();
    void bootstrapOnOneConnection();
    void bootstrapMovesToProfileStore();
    void bootstrapFailures_data();
    void bootstrapFailures();
    void bootstrapInfoRequests();

    void signInVerifiedBefore();
    void signInUnreachable_data();
    void signInUnreachable();
    void signInAnswerNamesOtherUser();
    void signInRefused();
    void signOutDropsStaleAnswers();
    void tokenExpiryAndReSignIn();
    void reSignInUsesAcceptedPassword();
    void answerWithoutUser();
    void answerWithoutToken_data();
    void answerWithoutToken();
    void renewalWithoutToken_data();
    void renewalWithoutToken();
    void tokenRefusedByBookService_data();
    void tokenRefusedByBookService();
    void refusalOfPreviousUsersCycle_data();
    void refusalOfPreviousUsersCycle();
    void userHeldElsewhere();
    void switchWithoutSignOut();

    void captcha_data();
    void captcha();
    void registerAndReset();
    void silentPeer();
    void repliesLargerThanNeeded_data();
    void repliesLargerThanNeeded();

private:
    // A new database file on every call (user-1.db, user-2.db and so on), so no test reads
    // another's remembered sign-ins.
    QString newDbPath() { return m_dir.filePath(QStringLiteral("user-%1.db").arg(++m_serial)); }
    // The three services on one state, with the application credentials
    // checked and the account alice.
    void startServices(LmTestServices& services)
    {
        services.data()->setAppCredentials(kAppKey, kSecret);
        services.data()->addAccount("alice", kAlicePw.toStdString(), "alice@example.com");
        QVERIFY(services.start());
    }
    static QString address(const LmTestThriftServer& server)
    {
        return QString::fromStdString(server.address());
    }

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    int m_serial = 0;
};

void TestLmUserManager::initTestCase()
{
    QVERIFY(m_home.isValid() && m_dir.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    // Chinese for China as the default locale makes getBootstrapInfo carry "zh_CN", which
    // bootstrapOnOneConnection checks.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // The key and secret the manager signs requests with; signInRefused swaps the secret for one
    // sign-in.
    QVERIFY(LmAppKey::setAppKey(QString::fromLatin1(kAppKey)));
    QVERIFY(LmAppKey::setAppSecret(kSecret));
    // Collects log messages for the whole run; init clears them per test and cleanupTestCase reads
    // them all.
    LmTestMessages::install();
}

void TestLmUserManager::init()
{
    LmTestMessages::clear();
}

void TestLmUserManager::cleanupTestCase()
{
    LmTestMessages::uninstall();
    // No password in clear in any user database or message of the run.
    QVERIFY(!QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
    const QString found = lmFindClearSecret(m_dir.path(), LmTestMessages::all(), kPasswords);
    QVERIFY2(found.isEmpty(), qPrintable(found));
}

// ---------------------------------------------------------------------------
// Connection and bootstrap

void TestLmUserManager::bootstrapAddress_data()
{
    // Address strings and the host and port they parse to. No port means 8701, and an IPv6 host is
    // given in brackets and stored without them.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::newRow("no port") << "127.0.0.1" << "127.0.0.1" << 8701;
    QTest::newRow("port") << "127.0.0.1:9000" << "127.0.0.1" << 9000;
    QTest::newRow("name") << "users.example.org" << "users.example.org" << 8701;
    QTest::newRow("v6 port") << "[::1]:9100" << "::1" << 9100;
}

void TestLmUserManager::bootstrapAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, host);
    QFETCH(int, port);
    LmUserManager manager(QString(), address, "app", "platform", "device");
    LmUserManagerPrivate* d = LmUserManagerPrivate::get(&manager);
    QCOMPARE(QString::fromUtf8(d->bootstrapHost), host);
    QCOMPARE(d->bootstrapPort, port);
    // Before any bootstrap the user store is unknown: its port is 0 and its host empty.
    QCOMPARE(d->userStorePort, 0);
    QVERIFY(d->userStoreHost.isEmpty());

    // The connection really goes there (when the port is free here).
    if (host != QLatin1String("127.0.0.1"))
        return;
    // Only rows with a local host try a real connection; a service answering on the parsed port
    // shows that port was used.
    LmTestUserStore store;
    if (!store.start(port))
        QSKIP("port in use");
    store.data().setBootstrapProfile("default", store.address(), "127.0.0.1");
    QThread thread;
    // This manager was built without a thread, so its private object is moved onto one before any
    // request goes out.
    d->moveToThread(&thread);
    thread.start();
    // The first call starts a fetch; the QTRY below polls the same object until the one profile
    // has arrived.
    manager.bootstrapInfo();
    QTRY_COMPARE_WITH_TIMEOUT(manager.bootstrapInfo()->settings().size(), 1, kWait);
    thread.quit();
    thread.wait();
    // One connection carries both calls, checkVersion first and then getBootstrapInfo.
    QCOMPARE(store.connections(), 1);
    QCOMPARE(methods(store), QStringList({"checkVersion", "getBootstrapInfo"}));
}

void TestLmUserManager::bootstrapOnOneConnection()
{
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    // instance() returns the manager just built.
    QCOMPARE(f.manager, LmUserManager::instance());
    // A first sign-in (verifiedBefore false) makes no user until the service answers, which is why
    // bootstrapInfoChanged comes first in the events.
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);

    QCOMPARE(f.log.events,
             QStringList({"bootstrapInfoChanged", "currentUserChanged(alice)",
                          "bookstoreChanged(" + address(services.bookStore()) + ")",
                          "authTokenChanged(token)", "signInSuccess(alice)"}));
    // The profile names the bootstrap service itself: one connection.
    QCOMPARE(store.connections(), 1);
    QCOMPARE(methods(store), QStringList({"checkVersion", "getBootstrapInfo", "authenticate"}));
    const LmTestCall check = store.calls("checkVersion")[0];
    // checkVersion sends the three constructor strings joined by "; ", then version 1.0 as two
    // 16-bit numbers.
    QCOMPARE(check.arg<std::string>(0), std::string("app; platform; device"));
    QCOMPARE(check.arg<int16_t>(1), int16_t(1));
    QCOMPARE(check.arg<int16_t>(2), int16_t(0));
    QCOMPARE(store.calls("getBootstrapInfo")[0].arg<std::string>(0), std::string("zh_CN"));

    const QList<LmBootstrapInfo::Settings> settings = f.manager->bootstrapInfo()->settings();
    QCOMPARE(settings.size(), 1);
    QCOMPARE(settings[0].name, QStringLiteral("default"));
    QCOMPARE(settings[0].userStoreHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(settings[0].userStorePort, store.port());
    QCOMPARE(settings[0].fileStoreHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(settings[0].fileStorePort, services.fileStore().port());

    // The request carried the application key and the sign the service checks.
    const AuthenticationParam p = store.calls("authenticate")[0].arg<AuthenticationParam>(0);
    // The application key travels in the sign-in request itself, next to the sign-in id.
    QCOMPARE(p.appKey, std::string(kAppKey));
    QCOMPARE(p.signInId, std::string("alice"));

    LmUserInfo* user = f.manager->currentUser();
    QVERIFY(user);
    QCOMPARE(user->signInId(), QStringLiteral("alice"));
    QCOMPARE(user->email(), QStringLiteral("alice@example.com"));
    QCOMPARE(user->bookstoreHost(), address(services.bookStore()));
    QCOMPARE(services.data()->checkToken(user->authenticationToken().toStdString()), std::string("alice"));
    QVERIFY(ud(user)->refreshTimer.isActive());
    // The user keeps the password in another form, never as the clear text.
    QVERIFY(ud(user)->password != kAlicePw); // kept protected
    // One remembered sign-in, saved by the Fixture's signInSuccess handler.
    QCOMPARE(f.manager->loadAuthInfo(5).size(), 1);
}

void TestLmUserManager::bootstrapMovesToProfileStore()
{
    // Two user stores share one data set. The profile from a names b, so once bootstrap is done
    // every user call goes to b and a is not asked again.
    auto data = std::make_shared<LmTestServiceData>();
    data->setAppCredentials(kAppKey, kSecret);
    data->addAccount("alice", kAlicePw.toStdString(), "alice@example.com");
    LmTestUserStore a(data), b(data);
    QVERIFY(a.start() && b.start());
    // The file-record address names no port: 8901.
    data->setBootstrapProfile("B", b.address(), "files.example.org");
    Fixture f(address(a), newDbPath());

    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    f.manager->getCaptcha(60, 20);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("captcha"), kWait);
    // a carries only the bootstrap and b carries the sign-in and captcha, each over a single
    // connection.
    QCOMPARE(methods(a), QStringList({"checkVersion", "getBootstrapInfo"}));
    QCOMPARE(methods(b), QStringList({"authenticate", "getCaptcha"}));
    QCOMPARE(a.connections(), 1);
    QCOMPARE(b.connections(), 1);
    const LmBootstrapInfo::Settings s = f.manager->bootstrapInfo()->settings().value(0);
    QCOMPARE(s.userStorePort, b.port());
    QCOMPARE(s.fileStoreHost, QStringLiteral("files.example.org"));
    // 8901 is the default file-store port, filled in because the profile address names none.
    QCOMPARE(s.fileStorePort, 8901);

    // B restarts: the open connection is dead. The next call fails with the
    // transport's text, the one after reconnects to B; A is not asked again.
    const int port = b.port();
    b.stop();
    QVERIFY(b.start(port));
    // Calls and events are cleared so the checks below see only what follows the restart.
    b.clearCalls();
    f.log.events.clear();
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
    const QString error = f.log.events.last();
    // The error carries the transport's text rather than an exception class name, and is longer
    // than the bare "signInError()".
    QVERIFY2(!error.contains("Exception:") && error.size() > int(qstrlen("signInError()")),
             qPrintable(error));
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    QCOMPARE(methods(b), QStringList({"authenticate"}));
    // After the failed call the manager reconnects to b, opening one new connection there and none
    // to a.
    QCOMPARE(b.connections(), 1);
    QCOMPARE(a.connections(), 1);
    QCOMPARE(methods(a), QStringList({"checkVersion", "getBootstrapInfo"}));
}

void TestLmUserManager::bootstrapFailures_data()
{
    QTest::addColumn<bool>("refuseVersion");
    QTest::addColumn<QString>("error");
    // Two ways bootstrap can fail: the service refuses the client version, or it returns no
    // profiles. Each one gives its own sign-in error text.
    QTest::newRow("version refused") << true << "invalid client version";
    QTest::newRow("no profile") << false << "can't get bootstrap info";
}

void TestLmUserManager::bootstrapFailures()
{
    QFETCH(bool, refuseVersion);
    QFETCH(QString, error);
    LmTestServices services;
    startServices(services);
    LmTestServiceData& data = *services.data();
    LmTestUserStore& store = services.userStore();
    if (refuseVersion)
        data.setAcceptedVersion(2, 0);
    else
        data.setBootstrapInfo(BootstrapInfo());
    Fixture f(address(store), newDbPath());

    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
    QCOMPARE(f.log.events, QStringList({"signInError(" + error + ")"}));
    // After a failed bootstrap there is no user, no profiles wait for hand-over, and authenticate
    // was never called.
    QVERIFY(f.manager->currentUser() == nullptr);
    {
        // pendingSettings is shared with the worker, so it is read under the manager's mutex.
        std::lock_guard<std::mutex> lock(f.d()->mutex);
        QVERIFY(f.d()->pendingSettings.isEmpty());
    }
    QVERIFY(store.calls("authenticate").empty());

    // Nothing was kept: the next call bootstraps again.
    data.setAcceptedVersion(1, 0);
    // Version 1.0 is what the client sends, so this time checkVersion passes, and the profile
    // names this store and file store.
    data.setBootstrapProfile("default", store.address(), services.fileStore().address());
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    // Two checkVersion calls, the failed one and a fresh bootstrap, and bootstrapInfoChanged only
    // once, for the profiles that did arrive.
    QCOMPARE(int(store.calls("checkVersion").size()), 2);
    QCOMPARE(f.log.count("bootstrapInfoChanged"), 1);
}

void TestLmUserManager::bootstrapInfoRequests()
{
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    // The first checkVersion answers false, so the first bootstrap fetch fails and logs "invalid
    // client version".
    store.scriptResult("checkVersion", false);
    Fixture f(address(store), newDbPath());

    // Asked twice before any answer: two fetches are queued; the first is
    // refused, the second takes the profiles.
    LmBootstrapInfo* info = f.manager->bootstrapInfo();
    QVERIFY(info->settings().isEmpty());
    // bootstrapInfo() keeps returning the same object, which is filled in when profiles arrive.
    QCOMPARE(f.manager->bootstrapInfo(), info);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("bootstrapInfoChanged"), kWait);
    QCOMPARE(int(store.calls("checkVersion").size()), 2);
    QVERIFY(LmTestMessages::logged("getBootstrapInfo: \"invalid client version\""));
    QCOMPARE(info->settings().size(), 1);

    // With profiles there is nothing more to fetch.
    f.manager->bootstrapInfo();
    f.manager->getCaptcha(60, 20);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("captcha"), kWait);
    // The counts are the same as after the first round: a later bootstrapInfo() and the captcha
    // reuse the profiles already held.
    QCOMPARE(int(store.calls("checkVersion").size()), 2);
    QCOMPARE(int(store.calls("getBootstrapInfo").size()), 1);

    // The same list once more changes nothing; another list is taken over.
    auto handOver = [&](const QList<LmBootstrapInfo::Settings>& list) {
        {
            std::lock_guard<std::mutex> lock(f.d()->mutex);
            f.d()->pendingSettings = list;
        }
        // Called directly on this thread, taking the list just placed in pendingSettings the way a
        // call from the worker would.
        QMetaObject::invokeMethod(f.manager, "updateBootstrapInfo", Qt::DirectConnection);
    };
    QList<LmBootstrapInfo::Settings> list = info->settings();
    // An equal list emits nothing and an empty list is ignored, keeping the profiles. A list that
    // differs only in one port emits bootstrapInfoChanged and replaces them, as the 9999 shows.
    handOver(list);
    QCOMPARE(f.log.count("bootstrapInfoChanged"), 1);
    handOver({});
    QCOMPARE(f.log.count("bootstrapInfoChanged"), 1);
    list[0].fileStorePort = 9999;
    handOver(list);
    QCOMPARE(f.log.count("bootstrapInfoChanged"), 2);
    QCOMPARE(info->settings()[0].fileStorePort, 9999);
}

// ---------------------------------------------------------------------------
// Sign-in

void TestLmUserManager::signInVerifiedBefore()
{
    LmTestServices services;
    startServices(services);
    Fixture f(address(services.userStore()), newDbPath());
    // Lets EventLog record how many authenticate calls existed when the user first became current.
    f.log.server = &services.userStore();

    // With verifiedBefore true the user is made current from the sign-in data alone, before the
    // service is reached.
    f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, true));
    // Current at once, before any traffic.
    QCOMPARE(f.log.events, QStringList({"currentUserChanged(alice)"}));
    // Zero authenticate calls when currentUserChanged fired proves the user came before any
    // request.
    QCOMPARE(f.log.authCallsAtFirstUser, 0);
    LmUserInfo* user = f.manager->currentUser();
    QVERIFY(user);
    QVERIFY(user->bookstoreHost().isEmpty() && user->authenticationToken().isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    QCOMPARE(f.log.events,
             QStringList({"currentUserChanged(alice)", "bootstrapInfoChanged",
                          "bookstoreChanged(" + address(services.bookStore()) + ")",
                          "authTokenChanged(token)", "signInSuccess(alice)"}));
    // The service's answer fills in the same object rather than replacing it.
    QCOMPARE(f.manager->currentUser(), user);
    QCOMPARE(user->email(), QStringLiteral("alice@example.com"));

    // Signing out: one change to none; again: nothing.
    f.manager->signOut();
    // The first sign-out dropped the user and emitted one change to null; this second one finds
    // nothing and emits nothing.
    f.manager->signOut();
    QCOMPARE(f.log.count("currentUserChanged(null)"), 1);
    QVERIFY(f.manager->currentUser() == nullptr);
    // Signing out also empties the manager's map of users.
    QVERIFY(f.d()->users.isEmpty());
}

void TestLmUserManager::signInUnreachable_data()
{
    QTest::addColumn<bool>("verifiedBefore");
    QTest::newRow("first sign-in") << false;
    QTest::newRow("verified before") << true;
}

void TestLmUserManager::signInUnreachable()
{
    QFETCH(bool, verifiedBefore);
    // Nothing listens on the port, so every attempt fails at connect.
    Fixture f(QStringLiteral("127.0.0.1:%1").arg(closedPort()), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, verifiedBefore));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
    const QString error = f.log.events.last();
    // The error carries the transport's text: not empty and without an exception class name.
    QVERIFY2(!error.contains("Exception:") && error.size() > int(qstrlen("signInError()")),
             qPrintable(error));

    LmUserInfo* user = f.manager->currentUser();
    if (!verifiedBefore) {
        // No user, no retry.
        QCOMPARE(f.log.events.size(), 1);
        QVERIFY(!user);
        QVERIFY(f.d()->users.isEmpty());
        return;
    }
    // The offline user stays current; a new sign-in is due in 30 s.
    QCOMPARE(f.log.events.first(), QStringLiteral("currentUserChanged(alice)"));
    QVERIFY(user);
    // The 30 s re-sign-in timer starts only once the failure has come back to the user, hence the
    // wait.
    QTRY_VERIFY_WITH_TIMEOUT(ud(user)->reauthTimer.isActive(), kWait);
    QCOMPARE(ud(user)->reauthTimer.interval(), 30000);
    QVERIFY(user->authenticationToken().isEmpty());
}

void TestLmUserManager::signInAnswerNamesOtherUser()
{
    LmTestServices services;
    startServices(services);
    Fixture f(address(services.userStore()), newDbPath());

    // Offline sign-in under a stale name makes "old-alice" current at once. The answer names
    // "alice", so a second object takes over as current.
    f.manager->signIn(LmAuthInfo("alice@example.com", "old-alice", kAlicePw, true));
    QPointer<LmUserInfo> offline = f.manager->currentUser();
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    QCOMPARE(f.log.events,
             QStringList({"currentUserChanged(old-alice)", "bootstrapInfoChanged",
                          "currentUserChanged(alice)",
                          "bookstoreChanged(" + address(services.bookStore()) + ")",
                          "authTokenChanged(token)", "signInSuccess(alice@example.com)"}));
    QVERIFY(f.manager->currentUser() != offline);
    QCOMPARE(f.manager->currentUser()->signInId(), QStringLiteral("alice@example.com"));

    // A token for a name the manager does not know changes nothing.
    LmUserInfo* user = f.manager->currentUser();
    const QString token = user->authenticationToken();
    // The manager's current generation is passed along, so it is the unknown name that stops the
    // update; it is logged and alice's token stays.
    QMetaObject::invokeMethod(f.manager, "updateAuthToken", Qt::DirectConnection,
                              Q_ARG(QString, "nobody"), Q_ARG(QString, "t"), Q_ARG(qint64, 0),
                              Q_ARG(qint64, 0), Q_ARG(int, f.d()->generation));
    QVERIFY(LmTestMessages::logged("updateAuthToken: user not exists: \"nobody\""));
    QCOMPARE(user->authenticationToken(), token);

    // Signing out frees both.
    f.manager->signOut();
    // The sign-out deletes both the replaced offline object and the current one.
    QVERIFY(offline.isNull());
    QVERIFY(f.d()->users.isEmpty());
}

void TestLmUserManager::signInRefused()
{
    LmTestServices services;
    startServices(services);
    Fixture f(address(services.userStore()), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "", kWrongPw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
    // A refusal carries the service's exception text: class, error code and detail.
    QCOMPARE(f.log.events.last(), QStringLiteral("signInError(UserException: INVALID_AUTH: password)"));
    QVERIFY(!f.manager->currentUser());

    // A wrong application secret: the service refuses the sign.
    QVERIFY(LmAppKey::setAppSecret("ffeeddccbbaa99887766554433221100"));
    // Only the secret differs now, and the service rejects the sign made with it.
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_COMPARE_WITH_TIMEOUT(f.log.count("signInError"), 2, kWait);
    // Put back before the checks, so a failed check cannot leave the wrong secret for later tests.
    QVERIFY(LmAppKey::setAppSecret(kSecret));
    QCOMPARE(f.log.events.last(), QStringLiteral("signInError(UserException: PERMISSION_DENIED: sign)"));
    QVERIFY(!f.manager->currentUser());
}

void TestLmUserManager::signOutDropsStaleAnswers()
{
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    auto barrier = [&]() {
        // The worker answers in order: once the captcha is here, every
        // answer sent before it has arrived.
        const int n = f.log.count("captcha");
        f.manager->getCaptcha(60, 20);
        // Waits for n + 1 so that a captcha answered earlier cannot satisfy the barrier.
        QTRY_COMPARE_WITH_TIMEOUT(f.log.count("captcha"), n + 1, kWait);
    };

    // Answers to sign-ins sent before a sign-out change nothing and emit nothing.
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    // Each sign-in is followed at once by a sign-out, one with the right password and one with a
    // wrong one; both still reach the service.
    f.manager->signOut();
    f.manager->signIn(LmAuthInfo("alice", "", kWrongPw, false));
    f.manager->signOut();
    barrier();
    // Both authenticate calls reached the service, yet the log holds only bootstrap and captcha:
    // neither answer made a user or reported an error.
    QCOMPARE(int(store.calls("authenticate").size()), 2);
    QVERIFY(!f.manager->currentUser());
    QVERIFY(f.d()->users.isEmpty());
    QCOMPARE(f.log.events, QStringList({"bootstrapInfoChanged", "captchaSuccess"}));

    // The same after an offline sign-in.
    f.log.events.clear();
    // An offline sign-in makes the user current at once. The sign-out right after removes it, and
    // the late answer adds nothing.
    f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, true));
    f.manager->signOut();
    barrier();
    QCOMPARE(f.log.events, QStringList({"currentUserChanged(alice)", "currentUserChanged(null)",
                                        "captchaSuccess"}));
    QVERIFY(!f.manager->currentUser());

    // A sign-in after the sign-out counts.
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    QVERIFY(f.manager->currentUser());
}

void TestLmUserManager::tokenExpiryAndReSignIn()
{
    LmTestServices services;
    startServices(services);
    LmTestServiceData& data = *services.data();
    Fixture f(address(services.userStore()), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    LmUserInfo* user = f.manager->currentUser();
    const QString first = user->authenticationToken();
    // The first refresh interval is the token lifetime minus 30 s, the same rule the user applies.
    QCOMPARE(ud(user)->refreshTimer.interval(), int(data.tokenLifetime() - 30000));

    // A refresh in time gives a new token.
    f.log.events.clear();
    // Called by name; the user sends the renewal on through the manager.
    QMetaObject::invokeMethod(user, "refreshAuthentication");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("authTokenChanged"), kWait);
    const QString second = user->authenticationToken();
    QVERIFY(second != first);

    // The service clock passes the expiry: the refresh is refused, the token
    // dropped and a new sign-in due in 10 s.
    data.setNow(data.token(second.toStdString()).expiration + 1000);
    f.log.events.clear();
    // The service clock now lies past the second token's expiry, so this renewal is refused as
    // expired.
    QMetaObject::invokeMethod(user, "refreshAuthentication");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("authTokenChanged"), kWait);
    // Only the empty token change: a refused renewal is logged, not reported as a sign-in error.
    QCOMPARE(f.log.events, QStringList({"authTokenChanged()"}));
    QVERIFY(LmTestMessages::logged("refreshAuthentication: \"UserException: AUTH_EXPIRED"));
    QVERIFY(user->authenticationToken().isEmpty());
    QVERIFY(!ud(user)->refreshTimer.isActive());
    QVERIFY(ud(user)->reauthTimer.isActive());
    // A refused renewal waits 10 s before signing in again, while an unreachable first sign-in
    // waited 30 s.
    QCOMPARE(ud(user)->reauthTimer.interval(), 10000);

    // The re-sign-in, for real.
    QMetaObject::invokeMethod(user, "reauthenticate");
    // The re-sign-in takes its password from the user's protected copy, so no password is passed
    // here.
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    QCOMPARE(f.log.events, QStringList({"authTokenChanged()", "bookstoreChanged(" + address(services.bookStore()) + ")",
                                        "authTokenChanged(token)", "signInSuccess(alice)"}));
    QCOMPARE(f.manager->currentUser(), user);
    QCOMPARE(data.checkToken(user->authenticationToken().toStdString()), std::string("alice"));
    const AuthenticationParam p =
        services.userStore().calls("authenticate").back().arg<AuthenticationParam>(0);
    // What was sent is the clear kAlicePw, recovered from the protected form.
    QCOMPARE(QString::fromStdString(p.password), kAlicePw);
}

void TestLmUserManager::reSignInUsesAcceptedPassword()
{
    LmTestServices services;
    startServices(services);
    Fixture f(address(services.userStore()), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, true));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    LmUserInfo* user = f.manager->currentUser();

    // The password changes elsewhere; the user signs in with the new one.
    services.data()->setPassword("alice", kAliceNewPw.toStdString());
    // The same account signs in again with a new password. The same user object stays current,
    // with no second currentUserChanged.
    f.manager->signIn(LmAuthInfo("alice", "", kAliceNewPw, false));
    QTRY_COMPARE_WITH_TIMEOUT(f.log.count("signInSuccess"), 2, kWait);
    QCOMPARE(f.manager->currentUser(), user);
    QCOMPARE(f.log.count("currentUserChanged"), 1);

    // A later re-sign-in sends the accepted password.
    QMetaObject::invokeMethod(user, "reauthenticate");
    QTRY_COMPARE_WITH_TIMEOUT(f.log.count("signInSuccess"), 3, kWait);
    QVERIFY(!f.log.has("signInError"));
    const AuthenticationParam p =
        services.userStore().calls("authenticate").back().arg<AuthenticationParam>(0);
    // The re-sign-in sends the password of the last accepted sign-in, not the one the user was
    // first made with.
    QCOMPARE(QString::fromStdString(p.password), kAliceNewPw);
}

void TestLmUserManager::answerWithoutUser()
{
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    LmUserInfo* user = f.manager->currentUser();
    const QString token = user->authenticationToken();

    // No user in the answer: an error; the current user stays as it was.
    AuthenticationResult bare;
    // This scripted answer replaces the service's own authenticate answer: a token and times, but
    // no user.
    bare.authenticationToken = "bare-token";
    bare.expiration = services.data()->now() + 3600000;
    bare.currentTime = services.data()->now();
    store.scriptResult("authenticate", bare);
    f.log.events.clear();
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
    // Only the error is emitted: no token change, and the user and its token stay as they were.
    QCOMPARE(f.log.events, QStringList({"signInError(invalid authentication result: no user)"}));
    QCOMPARE(f.manager->currentUser(), user);
    QCOMPARE(user->authenticationToken(), token);

    // A user without e-mail and no book service address: both kept.
    AuthenticationResult partial = bare;
    // A user with nothing but a name. The sign-in succeeds and the token is replaced, while the
    // e-mail and book service address from before are kept.
    User u;
    u.__set_username("alice");
    partial.__set_user(u);
    store.scriptResult("authenticate", partial);
    f.log.events.clear();
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    // No bookstoreChanged here, because the address was missing from the answer and nothing
    // changed.
    QCOMPARE(f.log.events, QStringList({"authTokenChanged(token)", "signInSuccess(alice)"}));
    QCOMPARE(user->authenticationToken(), QStringLiteral("bare-token"));
    QCOMPARE(user->email(), QStringLiteral("alice@example.com"));
    QCOMPARE(user->bookstoreHost(), address(services.bookStore()));
}

// An answer without a token signs nobody in: there is nothing to sign the
// user's calls with.
void TestLmUserManager::answerWithoutToken_data()
{
    // Each row sets whether the scripted answer lacks a token, whether the sign-in is
    // offline-capable, whether a valid sign-in comes first, and the events expected. The normal
    // row uses the service's own answer.
    QTest::addColumn<bool>("emptyToken");
    QTest::addColumn<bool>("verifiedBefore");
    QTest::addColumn<bool>("signedIn"); // already, with a valid token
    QTest::addColumn<QStringList>("events");
    const QStringList error = {"signInError(invalid authentication result: no token)"};
    QTest::newRow("first sign-in") << true << false << false << error;
    QTest::newRow("signed in before on this machine")
        << true << true << false << (QStringList{"currentUserChanged(alice)"} + error);
    QTest::newRow("while signed in") << true << false << true << error;
    QTest::newRow("normal answer") << false << false << false
        << QStringList{"currentUserChanged(alice)", "bookstoreChanged", "authTokenChanged(token)",
                       "signInSuccess(alice)"};
}

void TestLmUserManager::answerWithoutToken()
{
    QFETCH(bool, emptyToken);
    QFETCH(bool, verifiedBefore);
    QFETCH(bool, signedIn);
    QFETCH(QStringList, events);
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    QString token;
    if (signedIn) {
        f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
        QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
        token = f.manager->currentUser()->authenticationToken();
        QVERIFY(!token.isEmpty());
        f.log.events.clear();
    }
    // The service's whole answer, its token left empty.
    if (emptyToken) {
        // The service's full answer with everything but the token, so the missing token is the
        // only fault.
        AuthenticationResult answer;
        answer.expiration = services.data()->now() + 3600000;
        answer.currentTime = services.data()->now();
        answer.__set_user(services.data()->user("alice"));
        answer.__set_bookstore(services.bookStore().address());
        store.scriptResult("authenticate", answer);
    }
    f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, verifiedBefore));
    // The "signIn" prefix waits for success and error alike.
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signIn"), kWait);
    QStringList seen;
    // bookstoreChanged loses its address, which changes from run to run. bootstrapInfoChanged is
    // dropped because the signed-in row had cleared it before this point.
    for (const QString& e : f.log.events) {
        if (e.startsWith("bookstoreChanged"))
            seen << "bookstoreChanged";
        else if (e != "bootstrapInfoChanged")
            seen << e;
    }
    QVERIFY2(seen == events, qPrintable(seen.join(';')));
    LmUserInfo* user = f.manager->currentUser();
    if (!emptyToken) {
        QVERIFY(user && !user->authenticationToken().isEmpty());
        return;
    }
    if (signedIn) {
        // The user stays signed in with the token it had.
        QVERIFY(user);
        QCOMPARE(user->authenticationToken(), token);
        // The refresh timer from the earlier token is still running.
        QVERIFY(ud(user)->refreshTimer.isActive());
    } else if (verifiedBefore) {
        // The offline user stays, without a token, as after a failed sign-in.
        QVERIFY(user);
        QVERIFY(user->authenticationToken().isEmpty());
        QVERIFY(!ud(user)->refreshTimer.isActive());
    } else {
        QVERIFY(!user);
    }
}

// A renewal answered without a token leaves the token held: the user's
// calls go on with it, and the next renewal comes in its time.
void TestLmUserManager::renewalWithoutToken_data()
{
    QTest::addColumn<bool>("emptyToken");
    QTest::newRow("empty token") << true;
    QTest::newRow("new token") << false;
}

void TestLmUserManager::renewalWithoutToken()
{
    QFETCH(bool, emptyToken);
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
    LmUserInfo* user = f.manager->currentUser();
    const QString token = user->authenticationToken();
    // Interval and token are kept to compare against after the renewal.
    const int interval = ud(user)->refreshTimer.interval();
    if (emptyToken) {
        AuthenticationResult answer;
        answer.expiration = services.data()->now() + 3600000;
        answer.currentTime = services.data()->now();
        // Used for refreshAuthentication only: times but no token.
        store.scriptResult("refreshAuthentication", answer);
    }
    f.log.events.clear();
    QMetaObject::invokeMethod(user, "refreshAuthentication");
    // Waits until the renewal has reached the service, so the captcha asked next is answered after
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(store.calls("refreshAuthentication").size(), size_t(1), kWait);
    // A captcha asked now is answered after the renewal's answer.
    f.manager->getCaptcha(60, 20);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("captchaSuccess"), kWait);
    QCOMPARE(f.manager->currentUser(), user);
    QVERIFY(ud(user)->refreshTimer.isActive());
    // Neither case starts a re-sign-in.
    QVERIFY(!ud(user)->reauthTimer.isActive());
    if (emptyToken) {
        QCOMPARE(f.log.events, QStringList{"captchaSuccess"});
        QCOMPARE(user->authenticationToken(), token);
        QCOMPARE(ud(user)->refreshTimer.interval(), interval);
        // An empty renewal answer is logged and otherwise ignored: no event, the same token and
        // the same interval.
        QVERIFY(LmTestMessages::logged("refreshAuthentication: invalid result: no token"));
    } else {
        QCOMPARE(f.log.events, QStringList({"authTokenChanged(token)", "captchaSuccess"}));
        QVERIFY(user->authenticationToken() != token);
        QCOMPARE(services.data()->checkToken(user->authenticationToken().toStdString()), std::string("alice"));
    }
}

// A user manager and a book manager wired as the application wires them,
// against a book service that refuses the tokens the user service hands
// out: a bounded number of sign-ins, and the refusal reaches the user.
void TestLmUserManager::tokenRefusedByBookService_data()
{
    QTest::addColumn<qint64>("lifetime");
    QTest::newRow("tokens valid for an hour") << qint64(3600000);
    QTest::newRow("tokens expired at once") << qint64(0);
}

void TestLmUserManager::tokenRefusedByBookService()
{
    QFETCH(qint64, lifetime);
    LmTestServices services;
    startServices(services);
    // With lifetime 0 every token is already expired when issued, so the book service refuses it.
    services.data()->setTokenLifetime(lifetime);
    Fixture f(address(services.userStore()), newDbPath());
    BookSide side(f.manager, newDbPath());
    LmBookManager* books = side.manager.get();
    // Each syncBegin marks one synchronisation cycle.
    QSignalSpy begins(books, &LmBookManager::syncBegin);
    const auto signIns = [&]() { return int(services.userStore().calls("authenticate").size()); };

    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.manager->currentUser(), kWait);
    // A loop makes dozens of sign-ins a second.
    QTest::qWait(4000);
    LmUserInfo* user = f.manager->currentUser();
    QVERIFY(user);
    // Counts captured once, to print if one of the checks below fails.
    const QString counts = QStringLiteral("%1 sign-ins, %2 cycles").arg(signIns()).arg(begins.size());
    if (lifetime > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(begins.size() == 1 && !books->isSynchronizing(), kWait);
        // With good tokens: one sign-in, one cycle, and a cycle ending without an error.
        QVERIFY2(signIns() == 1 && begins.size() == 1, qPrintable(counts));
        QVERIFY(books->syncErrorString().isNull());
    } else {
        // With every token refused: at most three sign-ins and three cycles in the 4 s waited.
        QVERIFY2(signIns() <= 3 && begins.size() <= 3, qPrintable(counts));
        // The refusal ends the cycle as its error; the next sign-in waits.
        QTRY_VERIFY_WITH_TIMEOUT(books->syncErrorString().contains("AUTH_EXPIRED"), kWait);
        QVERIFY(!books->isSynchronizing());
        QVERIFY(user->authenticationToken().isEmpty());
        QVERIFY(ud(user)->reauthTimer.isActive());
        // The refused user waits 10 s, without a token, before its next sign-in, and no sign-in
        // error reaches the log.
        QCOMPARE(ud(user)->reauthTimer.interval(), 10000);
        QCOMPARE(f.log.count("signInError"), 0);

        // Once the service hands out good tokens again, the waiting sign-in
        // brings one and the pending cycle runs with it.
        services.data()->setTokenLifetime(3600000);
        const int before = begins.size();
        // Called by name so the test need not wait the 10 s.
        QMetaObject::invokeMethod(user, "reauthenticate");
        QTRY_VERIFY_WITH_TIMEOUT(begins.size() == before + 1 && !books->isSynchronizing(), kWait);
        QVERIFY(books->syncErrorString().isNull());
    }
}

// Alice's cycle is refused as expired after the user changed: the refusal
// speaks of her old token, so it ends her cycle and leaves the user now
// signed in alone. His own first refusal then signs him in again at once.
void TestLmUserManager::refusalOfPreviousUsersCycle_data()
{
    QTest::addColumn<QString>("next"); // who signs in while the cycle waits, or empty
    QTest::newRow("another user") << "bob";
    QTest::newRow("same user again") << "alice";
    QTest::newRow("no switch, own refusal") << "";
}

void TestLmUserManager::refusalOfPreviousUsersCycle()
{
    QFETCH(QString, next);
    LmTestServices services;
    startServices(services);
    services.data()->addAccount("bob", kBobPw.toStdString(), "bob@example.com");
    LmTestBookStore& bookStore = services.bookStore();
    Fixture f(address(services.userStore()), newDbPath());
    BookSide side(f.manager, newDbPath());
    LmBookManager* books = side.manager.get();
    QSignalSpy begins(books, &LmBookManager::syncBegin);
    // Each syncEnd appends that cycle's error; a null string marks success.
    QStringList ends; // each cycle's error
    connect(books, &LmBookManager::syncEnd, this, [&]() { ends << books->syncErrorString(); });
    const auto signIns = [&]() { return int(services.userStore().calls("authenticate").size()); };
    UserException expired;
    expired.__set_errorCode(ErrorCode::AUTH_EXPIRED);
    expired.__set_detail("authenticationToken");
    // getSyncChunk answers AUTH_EXPIRED on authenticationToken, and scriptHold keeps the call
    // waiting until releaseHeld. That keeps alice's cycle open while the user changes.
    bookStore.scriptException("getSyncChunk", expired);
    bookStore.scriptHold("getSyncChunk");

    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    // Polls until alice's call is being held.
    QTRY_VERIFY_WITH_TIMEOUT(bookStore.waitHeld(0), kWait);
    LmUserInfo* user = f.manager->currentUser();
    QVERIFY(user);
    if (!next.isEmpty()) {
        // For "alice" a sign-out comes first, so the same account signs in anew.
        if (next == QLatin1String("alice"))
            f.manager->signOut();
        f.manager->signIn(LmAuthInfo(next, "", next == QLatin1String("bob") ? kBobPw : kAlicePw, false));
        QTRY_VERIFY_WITH_TIMEOUT(f.log.count("signInSuccess") == 2, kWait);
        user = f.manager->currentUser();
        QCOMPARE(user->username(), next);
        // His first cycle is refused as well.
        bookStore.scriptException("getSyncChunk", expired);
    }
    // Counts and token are taken after any switch, so only the effects of releasing the held call
    // are measured.
    const int signInsBefore = signIns();
    const QString token = user->authenticationToken();
    QVERIFY(!token.isEmpty());
    QStringList tokens;
    // Records each token change of the user who is current now.
    connect(user, &LmUserInfo::authTokenChanged, this, [&](const QString& t) { tokens << t; });
    // alice's cycle gets its AUTH_EXPIRED now.
    bookStore.releaseHeld();

    // One sign-in for his own refusal, then a cycle that goes through.
    const int cycles = next.isEmpty() ? 2 : 3;
    // Without a switch, two cycles: the refused one and a good one. With a switch, three: hers
    // ending "user changed", his refused one, and his good one.
    QTRY_VERIFY_WITH_TIMEOUT(begins.size() == cycles && !books->isSynchronizing(), kWait);
    // Her cycle ends as one of a user before; his own refusal is no error.
    QCOMPARE(ends, next.isEmpty() ? QStringList({QString(), QString()})
                                  : QStringList({"user changed", QString(), QString()}));
    // Exactly one extra sign-in, for the current user's own refusal. The token goes first empty,
    // then to a new one unlike the old.
    QCOMPARE(signIns(), signInsBefore + 1);
    QCOMPARE(tokens.size(), 2);
    QVERIFY(tokens[0].isEmpty() && !tokens[1].isEmpty() && tokens[1] != token);
    QCOMPARE(f.manager->currentUser(), user);
    QCOMPARE(user->authenticationToken(), tokens[1]);
    QVERIFY(!ud(user)->reauthTimer.isActive());
    QCOMPARE(f.log.count("signInError"), 0);
}

void TestLmUserManager::userHeldElsewhere()
{
    LmTestServices services;
    startServices(services);
    auto f = std::make_unique<Fixture>(address(services.userStore()), newDbPath());
    f->manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f->log.has("signInSuccess"), kWait);
    LmUserInfo* user = f->manager->currentUser();
    // One extra reference, like the one the book manager takes.
    user->ref.ref(); // as the book manager holds it

    // Signed out, the user stays known while someone holds it; signing in
    // again takes it up rather than making a second object.
    f->manager->signOut();
    // Still in users after the sign-out, because a reference is held.
    QCOMPARE(f->d()->users.value("alice"), user);
    f->manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_COMPARE_WITH_TIMEOUT(f->log.count("signInSuccess"), 2, kWait);
    QCOMPARE(f->manager->currentUser(), user);
    QCOMPARE(f->d()->users.size(), 1);
    // 3 references: the one the test added and two the manager holds, as the drop to 1 after reset
    // shows.
    QCOMPARE(user->ref.loadRelaxed(), 3);

    // The manager goes: it gives back every reference it holds.
    f.reset();
    // From 3 to 1: the manager gave back both of its references, and the user no longer points to
    // it.
    QCOMPARE(user->ref.loadRelaxed(), 1);
    QVERIFY(ud(user)->manager.isNull());
    QMetaObject::invokeMethod(user, "reauthenticate");
    QVERIFY(LmTestMessages::logged("reauthenticate: no user manager"));
    QPointer<LmUserInfo> watch = user;
    // Releasing the last reference deletes the user, as the QPointer shows.
    user->release();
    QVERIFY(watch.isNull());
}

// Bob signs in over Alice. Alice's token runs out and her background
// re-sign-in answers while Bob is current: nothing of it may reach Bob's
// session, the remembered sign-ins or the next start.
void TestLmUserManager::switchWithoutSignOut()
{
    LmTestServices services;
    startServices(services);
    LmTestServiceData& data = *services.data();
    data.addAccount("bob", kBobPw.toStdString(), "bob@example.com");
    // A short token lifetime, set before any sign-in.
    data.setTokenLifetime(45000);
    const QString dbPath = newDbPath();
    {
        Fixture f(address(services.userStore()), dbPath);
        LmTestUserStore& store = services.userStore();
        // A call of the user's reaches the worker through the manager (two
        // queued calls). Once the service has more than `before` of them, a
        // captcha asked now is answered after the call's answers.
        auto answered = [&](const char* method, size_t before) {
            QTRY_VERIFY_WITH_TIMEOUT(store.calls(method).size() > before, kWait);
            const int n = f.log.count("captcha");
            f.manager->getCaptcha(60, 20);
            QTRY_COMPARE_WITH_TIMEOUT(f.log.count("captcha"), n + 1, kWait);
        };
        f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
        QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInSuccess"), kWait);
        LmUserInfo* alice = f.manager->currentUser();
        QVERIFY(ud(alice)->refreshTimer.isActive());
        const QString aliceToken = alice->authenticationToken();
        f.manager->signIn(LmAuthInfo("bob", "", kBobPw, false));
        QTRY_COMPARE_WITH_TIMEOUT(f.log.count("signInSuccess"), 2, kWait);
        LmUserInfo* bob = f.manager->currentUser();
        QCOMPARE(bob->username(), QStringLiteral("bob"));
        // alice stays in the users map after bob took over.
        QCOMPARE(f.d()->users.value("alice"), alice);
        // Replaced, Alice renews nothing any more.
        QVERIFY(!ud(alice)->refreshTimer.isActive());
        QVERIFY(!ud(alice)->reauthTimer.isActive());

        // Her renewal and re-sign-in, sent before the switch, answer now.
        data.expireToken(aliceToken.toStdString());
        f.log.events.clear();
        const size_t refreshes = store.calls("refreshAuthentication").size();
        // The token was just made expired, so this renewal is refused; the reauthenticate below
        // runs a full sign-in.
        QMetaObject::invokeMethod(alice, "refreshAuthentication");
        answered("refreshAuthentication", refreshes);
        const size_t signIns = store.calls("authenticate").size();
        QMetaObject::invokeMethod(alice, "reauthenticate");
        answered("authenticate", signIns);
        // Two captcha results and nothing else: neither answer caused a token change, user change
        // or sign-in result.
        QCOMPARE(f.log.events, QStringList({"captchaSuccess", "captchaSuccess"}));
        // A third authenticate call shows alice's re-sign-in reached the service and was answered.
        QCOMPARE(store.calls("authenticate").size(), size_t(3));
        QCOMPARE(f.manager->currentUser(), bob);
        QVERIFY(!ud(alice)->refreshTimer.isActive());
        QVERIFY(!ud(alice)->reauthTimer.isActive());
        QVERIFY(ud(bob)->refreshTimer.isActive());
        // alice keeps her old token, and neither of her timers restarts.
        QCOMPARE(alice->authenticationToken(), aliceToken);

        // Two remembered sign-ins, most recent first, each with its own name. So alice's late
        // answer was not stored under bob's name.
        const QList<LmAuthInfo> stored = f.manager->loadAuthInfo(5);
        QCOMPARE(stored.size(), 2);
        for (const LmAuthInfo& info : stored)
            QCOMPARE(info.username(), info.signInId());
        QCOMPARE(stored[0].signInId(), QStringLiteral("bob"));
    }
    // The next start, with the service out of reach: Bob, as chosen.
    Fixture f(QStringLiteral("127.0.0.1:%1").arg(closedPort()), dbPath);
    // Same database and an unreachable service; loadAuthInfo(1) returns only the latest entry.
    const QList<LmAuthInfo> stored = f.manager->loadAuthInfo(1);
    QCOMPARE(stored.size(), 1);
    f.manager->signIn(stored[0]);
    // Stored with verifiedBefore true, so bob is current at once without the service; the error
    // comes later.
    QVERIFY(f.manager->currentUser());
    QCOMPARE(f.manager->currentUser()->username(), QStringLiteral("bob"));
    QCOMPARE(f.manager->currentUser()->signInId(), QStringLiteral("bob"));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
}

// ---------------------------------------------------------------------------
// Captcha, registration, password reset

void TestLmUserManager::captcha_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QByteArray>("image"); // scripted bytes; empty: the service's own
    QTest::addColumn<QString>("error");    // expected error prefix; empty: success

    QTest::newRow("120x40") << 120 << 40 << QByteArray() << QString();
    // The invalid rows: bytes that are not PNG, a cut PNG, and a 4097-pixel width give image
    // errors; 5000x40 is refused by size. "-" means a result without image, "!" an exception.
    QTest::newRow("not png") << 120 << 40 << QByteArray("GIF89a not a png at all") << "invalid captcha image";
    QTest::newRow("truncated png") << 120 << 40 << pngBytes(120, 40).left(60) << "invalid captcha image";
    QTest::newRow("too wide") << 120 << 40 << pngBytes(4097, 1) << "captcha image too large: 4097x1";
    QTest::newRow("no image") << 120 << 40 << QByteArray("-") << "invalid captcha image";
    QTest::newRow("size refused") << 5000 << 40 << QByteArray() << "invalid captcha size: 5000x40";
    QTest::newRow("service error") << 10 << 10 << QByteArray("!") << "TException";
}

void TestLmUserManager::captcha()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QByteArray, image);
    QFETCH(QString, error);
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    // "-" and "!" are markers only; any other non-empty bytes are sent as the image itself.
    if (image == "-") {
        CaptchaResult r;
        r.__set_captchaId("c1");
        store.scriptResult("getCaptcha", r);
    } else if (image == "!") {
        UserException e;
        e.errorCode = ErrorCode::BAD_DATA_FORMAT;
        store.scriptException("getCaptcha", e);
    } else if (!image.isEmpty()) {
        CaptchaResult r;
        r.__set_captchaId("c1");
        r.__set_image(image.toStdString());
        store.scriptResult("getCaptcha", r);
    }
    Fixture f(address(store), newDbPath());
    f.manager->getCaptcha(width, height);
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("captcha"), kWait);
    if (error.isEmpty()) {
        QCOMPARE(f.log.events.last(), QStringLiteral("captchaSuccess"));
        // The pixmap has exactly the size that was asked for.
        QCOMPARE(f.log.captchaSize, QSize(width, height));
        QVERIFY(!f.log.captchaId.isEmpty());
        const LmTestCall call = store.calls("getCaptcha")[0];
        // The request asks for format "png" and sends width and height as 16-bit numbers.
        QCOMPARE(call.arg<std::string>(0), std::string("png"));
        QCOMPARE(call.arg<int16_t>(1), int16_t(width));
        QCOMPARE(call.arg<int16_t>(2), int16_t(height));
    } else {
        QVERIFY2(f.log.events.last().startsWith("captchaError(" + error), qPrintable(f.log.events.last()));
    }
    // No row, valid or not, may log a message naming QPixmap.
    QVERIFY(!LmTestMessages::logged("QPixmap"));
}

void TestLmUserManager::registerAndReset()
{
    LmTestServices services;
    startServices(services);
    LmTestServiceData& data = *services.data();
    LmTestUserStore& store = services.userStore();
    Fixture f(address(store), newDbPath());
    // Asks for a captcha, waits for its success and returns the new id.
    auto captcha = [&]() {
        const int n = f.log.count("captchaSuccess");
        f.manager->getCaptcha(60, 20);
        // QTRY_COMPARE_WITH_TIMEOUT returns without a value on failure, which cannot compile in a
        // lambda returning QString, so it runs inside a lambda returning void.
        [&]() { QTRY_COMPARE_WITH_TIMEOUT(f.log.count("captchaSuccess"), n + 1, kWait); }();
        return f.log.captchaId;
    };

    const QString first = captcha();
    f.manager->registerUser("bob", kBobPw, "bob@example.com", first, "1234");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("register"), kWait);
    QCOMPARE(f.log.events.last(), QStringLiteral("registerSuccess(bob)"));
    QVERIFY(data.hasAccount("bob"));
    const RegisterParam reg = store.calls("registerUser")[0].arg<RegisterParam>(0);
    // The device id sent is the one lmGetDeviceId gives this machine.
    QCOMPARE(QByteArray::fromStdString(reg.deviceId), lmGetDeviceId());
    QCOMPARE(reg.appKey, std::string(kAppKey));
    QCOMPARE(reg.email, std::string("bob@example.com"));

    f.manager->resetPassword("bob", captcha(), "1234");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("resetpwd"), kWait);
    QCOMPARE(f.log.events.last(), QStringLiteral("resetpwdSuccess(bob)"));
    QVERIFY(!data.resetKey("bob").empty());
    const ResetPwdParam reset = store.calls("resetPassword")[0].arg<ResetPwdParam>(0);
    // The reset carries the three constructor strings as separate fields.
    QCOMPARE(reset.applicationInfo, std::string("app"));
    QCOMPARE(reset.platformInfo, std::string("platform"));
    QCOMPARE(reset.deviceInfo, std::string("device"));
    QCOMPARE(reset.appKey, std::string(kAppKey));

    // A used captcha and an unknown account: the service's texts.
    f.manager->registerUser("carl", kBobPw, "carl@example.com", first, "1234");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("registerError"), kWait);
    // `first` was already used by bob's registration, so the service refuses it as a captcha code.
    QCOMPARE(f.log.events.last(), QStringLiteral("registerError(UserException: BAD_DATA_FORMAT: captchaCode)"));
    f.manager->resetPassword("nobody", captcha(), "1234");
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("resetpwdError"), kWait);
    QCOMPARE(f.log.events.last(), QStringLiteral("resetpwdError(UserException: DATA_REQUIRED: account)"));
    QVERIFY(!data.hasAccount("carl"));

    // Transport failures give the transport's text.
    services.stop();
    // All services are stopped. Both calls now fail at the transport, joining one earlier error of
    // each kind for two apiece.
    f.manager->registerUser("dora", kBobPw, "dora@example.com", first, "1234");
    f.manager->resetPassword("bob", first, "1234");
    QTRY_COMPARE_WITH_TIMEOUT(f.log.count("resetpwdError"), 2, kWait);
    QCOMPARE(f.log.count("registerError"), 2);
    QVERIFY(!f.log.events.last().contains("Exception:"));
}

void TestLmUserManager::silentPeer()
{
    // A peer that accepts connections and never answers.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QElapsedTimer timer;
    timer.start();
    {
        // Empty database path and a 300 ms service timeout.
        Fixture f(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()), QString(), 300);
        f.manager->signIn(LmAuthInfo("alice", "alice", kAlicePw, true));
        // Both a sign-in and a bootstrap fetch wait on the silent peer.
        f.manager->bootstrapInfo();
        QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signInError"), kWait);
        QVERIFY(f.log.events.last().size() > int(qstrlen("signInError()")));
        QTRY_VERIFY_WITH_TIMEOUT(LmTestMessages::logged("getBootstrapInfo:"), kWait);
        // The offline user waits for its next sign-in.
        QTRY_VERIFY_WITH_TIMEOUT(ud(f.manager->currentUser())->reauthTimer.isActive(), kWait);
    } // the thread stops and the manager goes
    // The whole block, stopping the thread included, ends under kWait because the timeout bounds
    // each call.
    QVERIFY(timer.elapsed() < kWait);
}

// Every reply within the interface's limits is taken: the most profiles,
// profiles filling a frame of the transport's default size, a sign-in answer
// and a captcha at the longest strings. A list or string beyond them, or a
// frame beyond the transport's, fails the call before it takes memory.
void TestLmUserManager::repliesLargerThanNeeded_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("taken");
    QTest::newRow("10,000 profiles of 60-byte names") << "profiles of 60 bytes" << true;
    QTest::newRow("the most profiles") << "profiles" << true;
    QTest::newRow("sixteen profiles of a megabyte each") << "16 MB" << true;
    QTest::newRow("a sign-in answer at the longest strings") << "sign-in" << true;
    QTest::newRow("a captcha image of the longest string") << "captcha" << true;
    QTest::newRow("10,001 profiles") << "10,001 profiles" << false;
    QTest::newRow("a profile name a byte longer than the longest string") << "long name" << false;
    QTest::newRow("seventeen profiles of a megabyte each") << "17 MB" << false;
    QTest::newRow("a million profiles") << "million" << false;
}

void TestLmUserManager::repliesLargerThanNeeded()
{
    QFETCH(QString, reply);
    QFETCH(bool, taken);
    LmTestServices services;
    startServices(services);
    LmTestUserStore& store = services.userStore();
    // The interface's own limits: the longest list (CONTAINER_SIZE_MAX) and the longest string
    // (STRING_LENGTH_MAX).
    const ServiceConstants& limits = g_Service_constants;
    BootstrapInfo info = services.data()->bootstrapInfo();
    int profiles = 1;
    // 16 or 17 copies of the first profile, each named with STRING_LENGTH_MAX - 100 bytes.
    if (reply == QLatin1String("16 MB") || reply == QLatin1String("17 MB")) {
        profiles = reply == QLatin1String("16 MB") ? 16 : 17;
        info.profiles.resize(size_t(profiles), info.profiles.front());
        for (BootstrapProfile& profile : info.profiles)
            profile.name = std::string(size_t(limits.STRING_LENGTH_MAX - 100), 'n');
        if (taken) {
            store.scriptResult("getBootstrapInfo", info);
        } else {
            // Written straight to the socket, beyond the transport's default
            // frame limit.
            store.scriptBytes("getBootstrapInfo",
                              LmTestThriftServer::frame(LmTestThriftServer::replyField("getBootstrapInfo", 0, info)));
        }
    } else if (reply.contains(QLatin1String("profiles"))) {
        // Exactly CONTAINER_SIZE_MAX profiles, one more for the refused row.
        profiles = limits.CONTAINER_SIZE_MAX + (taken ? 0 : 1);
        info.profiles.resize(size_t(profiles), info.profiles.front());
        // Profile 0 keeps its name and the others become "profile i", padded with dots to 60 bytes
        // in that row, so the last name can be compared after the reply.
        for (int i = 1; i < profiles; ++i) {
            std::string& name = info.profiles[size_t(i)].name;
            name = "profile " + std::to_string(i);
            if (reply == QLatin1String("profiles of 60 bytes"))
                name.resize(60, '.');
        }
        store.scriptResult("getBootstrapInfo", info);
    } else if (reply == QLatin1String("long name")) {
        // A name one byte longer than STRING_LENGTH_MAX.
        info.profiles.front().name = std::string(size_t(limits.STRING_LENGTH_MAX + 1), 'n');
        store.scriptResult("getBootstrapInfo", info);
    } else if (reply == QLatin1String("million")) {
        // A million profiles in a megabyte.
        using namespace apache::thrift::protocol;
        store.scriptReply("getBootstrapInfo", LmTestThriftServer::reply("getBootstrapInfo", [](TProtocol& p) {
            p.writeFieldBegin("success", T_STRUCT, 0);
            p.writeStructBegin("BootstrapInfo");
            LmTestThriftServer::writeEmptyStructs(p, 1, 1000000);
            p.writeFieldStop();
            p.writeStructEnd();
            p.writeFieldEnd();
        }));
    } else if (reply == QLatin1String("sign-in")) {
        // Display name and extra at exactly the longest string, with a real token so the sign-in
        // can succeed.
        const std::string longest(size_t(limits.STRING_LENGTH_MAX), 'x');
        AuthenticationResult r;
        r.authenticationToken = services.data()->issueToken("alice");
        r.currentTime = services.data()->now();
        r.expiration = r.currentTime + services.data()->tokenLifetime();
        r.__set_user(services.data()->user("alice"));
        r.user.__set_displayName(longest);
        r.__set_bookstore(services.bookStore().address());
        r.__set_extra(longest);
        store.scriptResult("authenticate", r);
    } else {
        // A PNG padded after its end to the longest string.
        QByteArray image = pngBytes(120, 40);
        // Zero bytes after the PNG bring the image to exactly STRING_LENGTH_MAX; the test expects
        // it still to give 120x40.
        image.append(QByteArray(limits.STRING_LENGTH_MAX - image.size(), '\0'));
        CaptchaResult r;
        r.__set_kind("image");
        r.__set_captchaId(std::string(36, 'c'));
        r.__set_image(image.toStdString());
        r.__set_timestamp(1767225600000LL);
        store.scriptResult("getCaptcha", r);
    }
    // Replies of up to 16 MB: the service's own time-out, and a wait to
    // match, as a busy machine may need them.
    const int wait = 60000;
    Fixture f(address(store), newDbPath(), 30000);

    // Started before the request, so peak growth covers reading and decoding the reply.
    LmMemoryProbe memory;
    memory.start();
    if (reply == QLatin1String("captcha")) {
        f.manager->getCaptcha(120, 40);
        QTRY_VERIFY_WITH_TIMEOUT(f.log.has("captcha"), wait);
        QCOMPARE(f.log.events.last(), QStringLiteral("captchaSuccess"));
        QCOMPARE(f.log.captchaSize, QSize(120, 40));
        return;
    }
    f.manager->signIn(LmAuthInfo("alice", "", kAlicePw, false));
    QTRY_VERIFY_WITH_TIMEOUT(f.log.has("signIn"), wait);
    const qint64 growthKb = memory.peakGrowthKb();
    qInfo("memory before %lld kB, peak growth %lld kB", memory.beforeKb(), growthKb);
    if (taken) {
        QCOMPARE(f.log.events.last(), QStringLiteral("signInSuccess(alice)"));
        QCOMPARE(f.manager->bootstrapInfo()->settings().size(), profiles);
        // The last name matches the reply's last profile, so nothing was cut off.
        QCOMPARE(f.manager->bootstrapInfo()->settings().last().name.toStdString(), info.profiles.back().name);
        return;
    }
    QVERIFY2(f.log.events.last().startsWith(QLatin1String("signInError(")), qPrintable(f.log.events.join(' ')));
    QVERIFY(f.manager->bootstrapInfo()->settings().isEmpty());
    // A refused reply grew memory by less than 16 MB.
    QVERIFY2(growthKb < 16 * 1024, qPrintable(QString::number(growthKb)));
}

QTEST_MAIN(TestLmUserManager)
#include "tst_lmusermanager.moc"
