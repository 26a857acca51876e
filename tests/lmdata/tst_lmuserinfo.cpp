/*
 * Checks LmUserInfo and its private side directly, without a network. It covers token timing in
 * updateAuthToken, the single-shot re-sign-in timer and the repeating refresh timer, the calls a
 * user queues to its manager, protected password storage, and the value types
 * LmBootstrapInfo::Settings and LmAuthInfo. Each test installs collectMessages, so every logged
 * text lands in g_messages and can be compared exactly; cleanup puts the earlier handler back.
 * ManagerStandIn records calls that arrive by name through the event loop, and UserRef releases a
 * user made by lmMakeTestUser when it leaves scope.
 */
#include <QtTest>

#include <lmdata/lmdataprotect_p.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>

#include "lmtestuserinfo.h"

#include <climits>
#include <limits>

namespace {

// Filled by collectMessages while a test runs and emptied in init, so each test compares only the
// messages it caused itself.
QStringList g_messages;
// The handler that was active when init ran, reinstalled by cleanup so the handler chain is the
// same after every test.
QtMessageHandler g_previous = nullptr;

// Keeps only the text; type and context are dropped, so expectations are plain strings such as
// "reauthenticate: no user manager".
void collectMessages(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_messages.append(text);
}

// Takes the user manager's worker calls the way the user manager does:
// queued, by name.
class ManagerStandIn : public QObject
{
    Q_OBJECT
public:
    // One formatted entry per slot call, in arrival order; an empty list after the event loop has
    // run shows that nothing was queued.
    QStringList calls;

public slots:
    void authenticate(const QString& signInId, const QString& username, const QString& password,
                      bool reauthenticate)
    {
        calls << QStringLiteral("authenticate(%1,%2,%3,%4)")
                     .arg(signInId, username, password, reauthenticate ? "true" : "false");
    }
    void refreshAuthentication(const QString& username, const QString& authToken)
    {
        calls << QStringLiteral("refreshAuthentication(%1,%2)").arg(username, authToken);
    }
};

// Holds one user for the length of a test and calls release() on it when the test returns, on
// success or failure alike.
struct UserRef
{
    LmUserInfo* user;
    explicit UserRef(LmUserInfo* u) : user(u) {}
    ~UserRef() { user->release(); }
    // Short access to the held user's private object, so tests can read its timers and fields and
    // call updateAuthToken directly.
    LmUserInfoPrivate* d() const { return LmUserInfoPrivate::get(user); }
};

} // namespace

class TestLmUserInfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void construction();
    void refreshInterval_data();
    void refreshInterval();
    void newTokenRestartsTimer();
    void reauthenticateLater_data();
    void reauthenticateLater();
    void timersWithoutManager();
    void refreshWithoutToken();
    void managerGone();
    void timersQueueWorkerCalls();
    void passwordStoredProtected();
    void settingsEquality_data();
    void settingsEquality();
    void settingsListEquality_data();
    void settingsListEquality();
    void bootstrapInfo();
    void authInfo();

private:
    // Temporary directory that serves as XDG_DATA_HOME for the whole run and is removed with the
    // test object.
    QTemporaryDir m_home;
};

void TestLmUserInfo::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set once before any test, so files placed under the XDG data home during the run stay inside
    // m_home.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
}

void TestLmUserInfo::init()
{
    g_messages.clear();
    // The returned handler is kept so that cleanup can reinstall it.
    g_previous = qInstallMessageHandler(collectMessages);
}

void TestLmUserInfo::cleanup()
{
    qInstallMessageHandler(g_previous);
}

// A default user has every text field empty, a single-shot re-sign-in timer, a repeating refresh
// timer, neither one running, no manager, and a reference count of zero.
void TestLmUserInfo::construction()
{
    LmUserInfo user;
    const LmUserInfoPrivate* d = LmUserInfoPrivate::get(&user);
    QVERIFY(user.signInId().isEmpty() && user.username().isEmpty() && user.email().isEmpty());
    QVERIFY(user.bookstoreHost().isEmpty() && user.authenticationToken().isEmpty());
    QVERIFY(d->reauthTimer.isSingleShot());
    QVERIFY(!d->refreshTimer.isSingleShot());
    QVERIFY(!d->reauthTimer.isActive() && !d->refreshTimer.isActive());
    QCOMPARE(d->refreshInterval, 0);
    QVERIFY(d->manager.isNull());
    QCOMPARE(user.ref.loadRelaxed(), 0);
}

void TestLmUserInfo::refreshInterval_data()
{
    // Each row gives the expiry and service time handed to updateAuthToken, the refresh interval
    // the user must pick, and the one warning expected, or none. By these rows the interval is the
    // time left minus 30 s, held between 30000 and INT_MAX. One hour gives 3600000 - 30000 =
    // 3570000, while 45 s would give 15000 and is raised to 30000. A time left of 60000 or less
    // also logs that time.
    QTest::addColumn<qint64>("expiration");
    QTest::addColumn<qint64>("current");
    QTest::addColumn<int>("interval");
    QTest::addColumn<QString>("warning");

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QTest::newRow("45 s") << now + 45000 << now << 30000 << "auth expiration too small: 45000";
    QTest::newRow("60 s") << now + 60000 << now << 30000 << "auth expiration too small: 60000";
    // 60001 - 30000 = 30001 is the first value above the floor, and it logs nothing: the warning
    // stops right after 60000.
    QTest::newRow("60.001 s") << now + 60001 << now << 30001 << "";
    QTest::newRow("one hour") << now + 3600000 << now << 3570000 << "";
    QTest::newRow("expired") << now - 5000 << now << 30000 << "auth expiration too small: -5000";
    // The time left is INT_MAX + 30000; minus 30000 that is exactly INT_MAX, the largest interval
    // an int timer takes.
    QTest::newRow("24.8 days") << now + INT_MAX + 30000 << now << INT_MAX << "";
    QTest::newRow("30 days") << now + qint64(30) * 24 * 3600 * 1000 << now << INT_MAX << "";
    // Truncated to 32 bits this would read as 45000.
    QTest::newRow("2^32 + 45 s") << now + (qint64(1) << 32) + 45000 << now << INT_MAX << "";
    // The difference does not fit in 64 bits: it saturates.
    const qint64 lo = std::numeric_limits<qint64>::min();
    const qint64 hi = std::numeric_limits<qint64>::max();
    const QString tooSmall = QStringLiteral("auth expiration too small: ");
    // min - now saturates to min instead of wrapping. That is far below 60000, so the floor of
    // 30000 applies and the warning shows min itself.
    QTest::newRow("min, now") << lo << now << 30000 << tooSmall + QString::number(lo);
    // max - (-1) would be max + 1; it saturates to max and is then clamped to INT_MAX, with no
    // warning.
    QTest::newRow("max, -1") << hi << qint64(-1) << INT_MAX << "";
    // Equal extremes subtract to exactly 0 without overflow, so the result is 30000 and a warning
    // of 0.
    QTest::newRow("min, min") << lo << lo << 30000 << tooSmall + "0";
    // min - max saturates to min rather than wrapping to a large positive number, which would have
    // meant no warning.
    QTest::newRow("min, max") << lo << hi << 30000 << tooSmall + QString::number(lo);
    QTest::newRow("max, min") << hi << lo << INT_MAX << "";
    QTest::newRow("max, max") << hi << hi << 30000 << tooSmall + "0";
}

void TestLmUserInfo::refreshInterval()
{
    QFETCH(qint64, expiration);
    QFETCH(qint64, current);
    QFETCH(int, interval);
    QFETCH(QString, warning);

    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QStringLiteral("books:8801")));
    QSignalSpy tokens(u.user, &LmUserInfo::authTokenChanged);
    // Both the expiry and the current time come from the row, so the interval depends only on
    // their difference and not on the machine clock.
    u.d()->updateAuthToken(QStringLiteral("token-1"), expiration, current);

    // One call must do four things: store the interval, start the refresh timer with it, set the
    // token, and emit authTokenChanged once with that token.
    QCOMPARE(u.d()->refreshInterval, interval);
    QVERIFY(u.d()->refreshTimer.isActive());
    QCOMPARE(u.d()->refreshTimer.interval(), interval);
    QCOMPARE(u.user->authenticationToken(), QStringLiteral("token-1"));
    QCOMPARE(tokens.count(), 1);
    QCOMPARE(tokens.at(0).at(0).toString(), QStringLiteral("token-1"));
    // With no warning expected, any logged message fails the row and is printed as the failure
    // text.
    if (warning.isEmpty())
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join('\n')));
    else
        QCOMPARE(g_messages, QStringList{warning});
}

// A second token replaces the first one's schedule: 120000 - 30000 = 90000. More than 89000 ms
// left shows the timer was started again rather than kept from the hour-long token.
void TestLmUserInfo::newTokenRestartsTimer()
{
    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString()));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    u.d()->updateAuthToken(QStringLiteral("t1"), now + 3600000, now);
    u.d()->updateAuthToken(QStringLiteral("t2"), now + 120000, now);
    QCOMPARE(u.d()->refreshTimer.interval(), 90000);
    QVERIFY(u.d()->refreshTimer.remainingTime() > 89000);
    QCOMPARE(u.user->authenticationToken(), QStringLiteral("t2"));
}

void TestLmUserInfo::reauthenticateLater_data()
{
    // Each row gives whether a token is held first, a re-sign-in interval already running (or -1),
    // the delay asked for, and the interval the timer must then have. The sooner one wins: 10000
    // pending with 30000 asked stays 10000, while 30000 pending with 0 asked becomes 0.
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<int>("pending"); // -1: no re-sign-in pending
    QTest::addColumn<int>("msecs");
    QTest::addColumn<int>("expected"); // interval of the pending sign-in

    QTest::newRow("sooner one pending is kept") << true << 10000 << 30000 << 10000;
    QTest::newRow("later one pending is replaced") << true << 30000 << 0 << 0;
    QTest::newRow("equal keeps") << true << 20000 << 20000 << 20000;
    QTest::newRow("none pending") << true << -1 << 5000 << 5000;
    QTest::newRow("no token, none pending") << false << -1 << 7000 << 7000;
    QTest::newRow("no token, sooner pending") << false << 1000 << 7000 << 1000;
}

// Whether or not a token was held, reauthenticateLater drops it, stops renewal and sets
// refreshInterval to 0. authTokenChanged with an empty string is emitted only when there was a
// token to drop.
void TestLmUserInfo::reauthenticateLater()
{
    QFETCH(bool, hasToken);
    QFETCH(int, pending);
    QFETCH(int, msecs);
    QFETCH(int, expected);

    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString()));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (hasToken)
        u.d()->updateAuthToken(QStringLiteral("token"), now + 3600000, now);
    if (pending >= 0)
        u.d()->reauthTimer.start(pending);
    // The spy is made after the setup, so it counts only what reauthenticateLater itself emits.
    QSignalSpy tokens(u.user, &LmUserInfo::authTokenChanged);

    u.user->reauthenticateLater(msecs);

    QVERIFY(u.user->authenticationToken().isEmpty());
    QVERIFY(!u.d()->refreshTimer.isActive());
    QCOMPARE(u.d()->refreshInterval, 0);
    if (hasToken) {
        QCOMPARE(tokens.count(), 1);
        QVERIFY(tokens.at(0).at(0).toString().isEmpty());
    } else {
        QCOMPARE(tokens.count(), 0);
    }
    QVERIFY(u.d()->reauthTimer.isActive());
    QCOMPARE(u.d()->reauthTimer.interval(), expected);
    // A coarse timer may fire up to 5% late.
    const int remaining = u.d()->reauthTimer.remainingTime();
    // The upper bound allows 5% plus 50 ms, so 10000 allows up to 10550. The lower bound leaves a
    // second for a slow run.
    QVERIFY2(remaining <= expected + expected / 20 + 50 && remaining >= expected - 1000,
             qPrintable(QString::number(remaining)));
}

// A user made without a manager: both timer slots, called by name, log why they do nothing and
// leave the token in place.
void TestLmUserInfo::timersWithoutManager()
{
    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString(), QStringLiteral("token")));
    QVERIFY(QMetaObject::invokeMethod(u.user, "reauthenticate"));
    QVERIFY(QMetaObject::invokeMethod(u.user, "refreshAuthentication"));
    QCOMPARE(g_messages, (QStringList{QStringLiteral("reauthenticate: no user manager"),
                                      QStringLiteral("refreshAuthentication: no user manager")}));
    QCOMPARE(u.user->authenticationToken(), QStringLiteral("token"));
}

// With a manager but no token, refreshAuthentication stops the running refresh, resets the
// interval to 0 and sends nothing. processEvents delivers anything that might have been queued
// before the check.
void TestLmUserInfo::refreshWithoutToken()
{
    ManagerStandIn manager;
    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString(), QString(), &manager));
    u.d()->refreshInterval = 5000;
    u.d()->refreshTimer.start(5000);
    QVERIFY(QMetaObject::invokeMethod(u.user, "refreshAuthentication"));
    QVERIFY(!u.d()->refreshTimer.isActive());
    QCOMPARE(u.d()->refreshInterval, 0);
    QCoreApplication::processEvents();
    QVERIFY(manager.calls.isEmpty());
    QVERIFY(g_messages.isEmpty());
}

void TestLmUserInfo::managerGone()
{
    // The user outlives the manager that made it (the book manager still
    // holds it): the timers find no manager instead of a dangling one.
    auto* manager = new ManagerStandIn;
    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString(), QStringLiteral("token"), manager));
    delete manager;
    // Deleting the manager empties the user's pointer to it, so both slots then take the same
    // no-manager path as in timersWithoutManager.
    QVERIFY(u.d()->manager.isNull());
    QVERIFY(QMetaObject::invokeMethod(u.user, "reauthenticate"));
    QVERIFY(QMetaObject::invokeMethod(u.user, "refreshAuthentication"));
    QCOMPARE(g_messages, (QStringList{QStringLiteral("reauthenticate: no user manager"),
                                      QStringLiteral("refreshAuthentication: no user manager")}));
}

// After this setup the user has a sign-in id, a protected password, an hour-long token and a
// manager.
void TestLmUserInfo::timersQueueWorkerCalls()
{
    ManagerStandIn manager;
    UserRef u(lmMakeTestUser(QStringLiteral("alice"), QString(), QString(), &manager));
    u.d()->signInId = QStringLiteral("alice@example.org");
    QVERIFY(u.d()->setPassword(QStringLiteral("pässword")));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    u.d()->updateAuthToken(QStringLiteral("token"), now + 3600000, now);

    // Both timers fire.
    u.d()->refreshTimer.start(0);
    // Both timers are due at once, but reauthenticateLater drops the token and stops the refresh
    // timer before either one fires.
    u.user->reauthenticateLater(0);
    // QTRY spins the event loop until the queued call has arrived at the manager.
    QTRY_COMPARE(manager.calls.size(), 1);
    // The token was dropped before the refresh fired: only the sign-in,
    // queued with the clear password.
    QCOMPARE(manager.calls, QStringList{QStringLiteral("authenticate(alice@example.org,alice,pässword,true)")});

    manager.calls.clear();
    u.d()->updateAuthToken(QStringLiteral("token2"), now + 3600000, now);
    // The user queues its own call to the manager, so nothing is recorded until the event loop
    // runs.
    QVERIFY(QMetaObject::invokeMethod(u.user, "refreshAuthentication"));
    QVERIFY(manager.calls.isEmpty()); // queued, not called directly
    QTRY_COMPARE(manager.calls, QStringList{QStringLiteral("refreshAuthentication(alice,token2)")});
}

// The password field holds a form that LmDataProtect::unprotect turns back into the clear text,
// and clearPassword returns that same text.
void TestLmUserInfo::passwordStoredProtected()
{
    LmUserInfo user;
    LmUserInfoPrivate* d = LmUserInfoPrivate::get(&user);
    const QString clear = QStringLiteral("s3cret-pässword");
    QVERIFY(d->setPassword(clear));
    QVERIFY(!d->password.isEmpty());
    QVERIFY(!d->password.contains(clear));
    QCOMPARE(LmDataProtect::unprotect(d->password), clear);
    QCOMPARE(d->clearPassword(), clear);

    // An empty password empties the field, and clearPassword then returns a null string.
    QVERIFY(d->setPassword(QString()));
    QVERIFY(d->password.isEmpty());
    QVERIFY(d->clearPassword().isNull());

    // A stored form that no longer opens gives no password, and the
    // sign-in is not queued with a wrong one.
    ManagerStandIn manager;
    d->manager = &manager;
    // A stored value that unprotect cannot open: clearPassword gives null instead of some other
    // text.
    d->password = QStringLiteral("AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    QVERIFY(d->clearPassword().isNull());
    // reauthenticate then logs one "password unavailable" message and queues nothing, so no
    // sign-in goes out with a wrong password.
    QVERIFY(QMetaObject::invokeMethod(&user, "reauthenticate"));
    QCoreApplication::processEvents();
    QVERIFY(manager.calls.isEmpty());
    QCOMPARE(g_messages.size(), 1);
    QVERIFY(g_messages.first().startsWith(QLatin1String("reauthenticate: password unavailable:")));
}

void TestLmUserInfo::settingsEquality_data()
{
    // Each row changes one field of a copy. Any single difference must make == false and != true,
    // and must do so in both orders.
    QTest::addColumn<int>("field"); // the field that differs, -1 none
    QTest::addColumn<bool>("equal");
    QTest::newRow("same") << -1 << true;
    QTest::newRow("name") << 0 << false;
    QTest::newRow("user store host") << 1 << false;
    QTest::newRow("user store port") << 2 << false;
    QTest::newRow("file store host") << 3 << false;
    QTest::newRow("file store port") << 4 << false;
}

void TestLmUserInfo::settingsEquality()
{
    QFETCH(int, field);
    QFETCH(bool, equal);
    // The ports keep their defaults, so setting one to 8702 or 8902 counts as a difference.
    LmBootstrapInfo::Settings a;
    a.name = QStringLiteral("default");
    a.userStoreHost = QStringLiteral("users.example.org");
    a.fileStoreHost = QStringLiteral("files.example.org");
    LmBootstrapInfo::Settings b = a;
    switch (field) {
    case 0: b.name = QStringLiteral("other"); break;
    case 1: b.userStoreHost = QStringLiteral("u2"); break;
    case 2: b.userStorePort = 8702; break;
    case 3: b.fileStoreHost = QStringLiteral("f2"); break;
    case 4: b.fileStorePort = 8902; break;
    }
    QCOMPARE(a == b, equal);
    QCOMPARE(a != b, !equal);
    QCOMPARE(b == a, equal);
}

void TestLmUserInfo::settingsListEquality_data()
{
    // The kinds are: 0 an unchanged copy, 1 both lists cleared, 2 one record appended, 3 the same
    // records swapped, and 4 one port changed in the second record. Only 0 and 1 compare equal, so
    // both the order and every field matter.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("equal");
    QTest::newRow("same records") << 0 << true;
    QTest::newRow("both empty") << 1 << true;
    QTest::newRow("one more record") << 2 << false;
    QTest::newRow("other order") << 3 << false;
    QTest::newRow("one record differs") << 4 << false;
}

void TestLmUserInfo::settingsListEquality()
{
    QFETCH(int, kind);
    QFETCH(bool, equal);
    LmBootstrapInfo::Settings s1;
    s1.name = QStringLiteral("one");
    LmBootstrapInfo::Settings s2;
    s2.name = QStringLiteral("two");
    QList<LmBootstrapInfo::Settings> a{s1, s2};
    QList<LmBootstrapInfo::Settings> b = a;
    switch (kind) {
    case 1: a.clear(); b.clear(); break;
    case 2: b.append(s1); break;
    case 3: b = {s2, s1}; break;
    case 4: b[1].fileStorePort = 1; break;
    }
    QCOMPARE(a == b, equal);
}

// Default ports are 8701 for the user store and 8901 for the file store, with every name and host
// empty.
void TestLmUserInfo::bootstrapInfo()
{
    LmBootstrapInfo::Settings s;
    QCOMPARE(s.userStorePort, 8701);
    QCOMPARE(s.fileStorePort, 8901);
    QVERIFY(s.name.isEmpty() && s.userStoreHost.isEmpty() && s.fileStoreHost.isEmpty());

    QObject owner;
    // Parented to owner and deleted along with it.
    auto* info = new LmBootstrapInfo(&owner);
    QVERIFY(info->settings().isEmpty());
    s.name = QStringLiteral("default");
    info->setSettings({s});
    // settings() hands out a copy, so changing the copy leaves the stored name as it was.
    QList<LmBootstrapInfo::Settings> copy = info->settings();
    copy[0].name = QStringLiteral("changed");
    QCOMPARE(info->settings().first().name, QStringLiteral("default")); // a copy
}

// LmAuthInfo keeps all four values through copy construction and assignment. A default one has a
// null sign-in id and verifiedBefore false.
void TestLmUserInfo::authInfo()
{
    const LmAuthInfo a(QStringLiteral("id"), QStringLiteral("user"), QStringLiteral("pw"), true);
    LmAuthInfo b(a);
    QCOMPARE(b.signInId(), QStringLiteral("id"));
    QCOMPARE(b.username(), QStringLiteral("user"));
    QCOMPARE(b.password(), QStringLiteral("pw"));
    QVERIFY(b.verifiedBefore());
    LmAuthInfo c;
    QVERIFY(!c.verifiedBefore() && c.signInId().isNull());
    c = LmAuthInfo(QStringLiteral("x"), QString(), QString(), false);
    QCOMPARE(c.signInId(), QStringLiteral("x"));
    QVERIFY(!c.verifiedBefore());
}

QTEST_GUILESS_MAIN(TestLmUserInfo)
#include "tst_lmuserinfo.moc"
