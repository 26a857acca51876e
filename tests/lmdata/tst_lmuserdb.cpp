/*
 * Tests how LmUserManager stores sign-in records in the SQLite auth_info table and reads them back
 * newest first, capped by a limit, with protected passwords and a signature on each row. RawDb
 * opens a second connection that edits or inserts rows behind the manager's back. The tests check
 * that tampered, copied or foreign-keyed rows are dropped and deleted, and that a refused key or
 * text SQLite alters leaves valid rows alone. Each test function and data row gets its own
 * database file through m_serial. The final step scans every file and every captured message for a
 * password in clear.
 */
#include <QtTest>

#include <lmcore/lmcoreutil.h>
#include <lmdata/lmdataprotect_p.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmusermanager.h>
#include <lmdata/lmusermanager_p.h>

#include <QSqlDatabase>
#include <QSqlQuery>

#include <sys/stat.h>

#include "lmtestsecrets.h"

namespace {

// Every password the run stores: none may appear in a file or the log.
const QStringList kPasswords = {QStringLiteral("Kennwort-\u00e4\u00df-5521"),
                                QStringLiteral("Second-Secret-8934"),
                                QStringLiteral("Third-Secret-1177"),
                                QStringLiteral("Fourth-Secret-2468"),
                                QStringLiteral("Fifth-Secret-9753")};

// Stands in for a different machine's device id; rowSignIsTheDeviceSign checks that signs made
// with it differ from this machine's.
const QByteArray kOtherDevice = "0123456789abcdef0123456789abcdef";

// A second connection to the user database, for edits behind the manager.
class RawDb
{
public:
    // Opens its own named connection, so it must be destroyed before the test function ends;
    // cleanup() fails while any connection name remains.
    explicit RawDb(const QString& path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name());
        db.setDatabaseName(path);
        db.open();
    }
    ~RawDb() { QSqlDatabase::removeDatabase(name()); }

    static QString name() { return QStringLiteral("rawuserdb"); }

    // Binds the values positionally in the order given, so callers list them in the order of the
    // placeholders in the SQL.
    bool exec(const QString& sql, const QVariantList& values = QVariantList())
    {
        QSqlQuery query(QSqlDatabase::database(name()));
        query.prepare(sql);
        for (const QVariant& v : values)
            query.addBindValue(v);
        return query.exec();
    }
    // Returns -1 when the query fails, so a count check fails visibly instead of matching a real
    // zero.
    int count()
    {
        QSqlQuery query(QSqlDatabase::database(name()));
        return query.exec(QStringLiteral("SELECT COUNT(*) FROM auth_info")) && query.next()
                   ? query.value(0).toInt()
                   : -1;
    }
    // A row as another machine (device) would have written it.
    bool insertForeign(const QString& signInId, const QString& username, const QString& password,
                       const QString& lastLogin)
    {
        // Protects the password and signs the row with kOtherDevice instead of this machine's id,
        // so the row is internally consistent but belongs to another device.
        const QString stored = LmDataProtect::protectWith(password, kOtherDevice);
        const QByteArray sign =
            LmUserManagerPrivate::authDataSign(signInId, username, stored, kOtherDevice);
        // The positional INSERT relies on the table's column order: signinid, username, password,
        // last_login, data_sign.
        return exec(QStringLiteral("INSERT INTO auth_info VALUES (?, ?, ?, ?, ?)"),
                    {signInId, username, stored, lastLogin, QString::fromLatin1(sign)});
    }
};

// Reduces a loaded list to its sign-in ids in order, so one comparison checks both which rows came
// back and their order.
QStringList ids(const QList<LmAuthInfo>& list)
{
    QStringList out;
    for (const LmAuthInfo& info : list)
        out << info.signInId();
    return out;
}

} // namespace

class TestLmUserDb : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void storeAndLoad();
    void newestFirstWithinOneSecond();
    void limitKeepsNewest();
    void editedRowsDeleted_data();
    void editedRowsDeleted();
    void copiedDatabase();
    void invalidRowsDoNotHideValidOnes();
    void nullAndEmptyFields_data();
    void nullAndEmptyFields();
    void textThatSqliteAlters_data();
    void textThatSqliteAlters();
    void passwordUnderAnotherKey();
    void keyRefused();
    void noDatabase();
    void rowSignIsTheDeviceSign();

private:
    // Because init() bumps m_serial first, every test function and every data row starts on an
    // empty database file; old files stay in m_dir for the final scan.
    QString dbPath() const { return m_dir.filePath(QStringLiteral("user-%1.db").arg(m_serial)); }

    QTemporaryDir m_home;
    QTemporaryDir m_dir;
    int m_serial = 0;
};

void TestLmUserDb::initTestCase()
{
    QVERIFY(m_home.isValid() && m_dir.isValid());
    // Points the data home at a temporary directory for the whole run; passwordUnderAnotherKey
    // swaps this temporarily to obtain a different protection key.
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    LmTestMessages::install();
}

void TestLmUserDb::init()
{
    ++m_serial;
    // Clears captured messages so the logged() and count() checks in each test see only that
    // test's output.
    LmTestMessages::clear();
}

void TestLmUserDb::cleanup()
{
    // Fails if a manager or RawDb left a connection open, so every test must scope both to end
    // within the function.
    QCOMPARE(QSqlDatabase::connectionNames(), QStringList());
}

void TestLmUserDb::cleanupTestCase()
{
    LmTestMessages::uninstall();
    // No password in clear in any user database or message of the run.
    QVERIFY(!QDir(m_dir.path()).entryList(QDir::Files).isEmpty());
    const QString found = lmFindClearSecret(m_dir.path(), LmTestMessages::all(), kPasswords);
    QVERIFY2(found.isEmpty(), qPrintable(found));
}

void TestLmUserDb::storeAndLoad()
{
    {
        LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
        // Stored with a password and verified=true, then overwritten later in this test to check
        // the one-row-per-id rule.
        manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
        // Empty password with verified=true; the load below expects verifiedBefore false, since
        // the flag follows the stored password, not the argument.
        manager.updateAuthInfo(LmAuthInfo("bob@example.com", "bob", QString(), true));
        // Password with verified=false; the load expects verifiedBefore true for the same reason.
        manager.updateAuthInfo(LmAuthInfo("carol", "carol", kPasswords[1], false));
    }
    // Read back by a new manager (a restart).
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    QList<LmAuthInfo> list = manager.loadAuthInfo(10);
    QCOMPARE(ids(list), QStringList({"carol", "bob@example.com", "alice"}));
    QCOMPARE(list[0].password(), kPasswords[1]);
    QVERIFY(list[0].verifiedBefore()); // derived: a password is stored
    QCOMPARE(list[1].username(), QStringLiteral("bob"));
    QVERIFY(list[1].password().isEmpty());
    QVERIFY(!list[1].verifiedBefore());
    QCOMPARE(list[2].password(), kPasswords[0]);

    // The same sign-in id again: one row, moved to the front.
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[2], true));
    list = manager.loadAuthInfo(10);
    QCOMPARE(ids(list), QStringList({"alice", "carol", "bob@example.com"}));
    QCOMPARE(list[0].password(), kPasswords[2]);
    RawDb raw(dbPath());
    // Three rows after four stores confirms that the repeated id replaced its row instead of
    // adding one.
    QCOMPARE(raw.count(), 3);
    // Normal stores and loads must log nothing.
    QVERIFY(LmTestMessages::current().isEmpty());
}

void TestLmUserDb::newestFirstWithinOneSecond()
{
    {
        LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
        // Many stores within one second (most within one millisecond).
        const QStringList order = {"a", "b", "c", "a", "d", "b", "e", "c"};
        for (const QString& id : order)
            manager.updateAuthInfo(LmAuthInfo(id, id, QString(), false));
        // Trace: the last positions are a at 3, d at 4, b at 5, e at 6 and c at 7, so newest first
        // gives c, e, b, d, a even though all stores share one second.
        QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"c", "e", "b", "d", "a"}));
    }
    {
        // A row stored with a later time (the clock was ahead then).
        RawDb raw(dbPath());
        // Gives d a timestamp far in the future; d then loads first, and the next store must still
        // outrank it.
        QVERIFY(raw.exec(QStringLiteral("UPDATE auth_info SET last_login='2999-01-01 00:00:00' "
                                        "WHERE signinid='d'")));
    }
    // After a restart a new store still goes first.
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"d", "c", "e", "b", "a"}));
    manager.updateAuthInfo(LmAuthInfo("b", "b", QString(), false));
    // b goes ahead of d despite d's later timestamp, so a fresh store's ordering is not decided by
    // the stored time alone.
    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"b", "d", "c", "e", "a"}));
}

void TestLmUserDb::limitKeepsNewest()
{
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    for (int i = 1; i <= 5; ++i)
        manager.updateAuthInfo(LmAuthInfo(QString::number(i), QString::number(i), kPasswords[i - 1], true));
    // Rows 5, 4 and 3 are the three newest; the limit trims the result without deleting anything,
    // as the count of 5 below confirms.
    QCOMPARE(ids(manager.loadAuthInfo(3)), QStringList({"5", "4", "3"}));
    // A limit of zero yields an empty list.
    QVERIFY(manager.loadAuthInfo(0).isEmpty());
    RawDb raw(dbPath());
    QCOMPARE(raw.count(), 5);
}

void TestLmUserDb::editedRowsDeleted_data()
{
    QTest::addColumn<QString>("sql");
    // Each row changes one part of bob's record that the row sign covers; alice is left untouched
    // as the control.
    QTest::newRow("username") << "UPDATE auth_info SET username='mallory' WHERE signinid='bob'";
    QTest::newRow("username null") << "UPDATE auth_info SET username=NULL WHERE signinid='bob'";
    QTest::newRow("signinid") << "UPDATE auth_info SET signinid='bob2' WHERE signinid='bob'";
    QTest::newRow("signinid null") << "UPDATE auth_info SET signinid=NULL WHERE signinid='bob'";
    // Copies alice's valid protected password into bob's row, so only the binding between the
    // fields and the sign is broken.
    QTest::newRow("password swapped")
        << "UPDATE auth_info SET password=(SELECT password FROM auth_info WHERE signinid='alice') "
           "WHERE signinid='bob'";
    // Replaces the sign with a value of the same 24-character length that was not computed from
    // the row.
    QTest::newRow("sign") << "UPDATE auth_info SET data_sign='AAAAAAAAAAAAAAAAAAAAAA==' WHERE signinid='bob'";
}

void TestLmUserDb::editedRowsDeleted()
{
    QFETCH(QString, sql);
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
    manager.updateAuthInfo(LmAuthInfo("bob", "bob", kPasswords[1], true));
    RawDb raw(dbPath());
    QVERIFY(raw.exec(sql));

    // The altered row is left out and logged as invalid.
    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"alice"}));
    QVERIFY(LmTestMessages::logged(QStringLiteral("invalid user auth info:")));
    // It is also deleted from the file, and the second load checks that the result stays stable.
    QCOMPARE(raw.count(), 1);
    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"alice"}));
}

void TestLmUserDb::copiedDatabase()
{
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    RawDb raw(dbPath());
    // Written on another machine: its device id differs, in the row sign
    // and in the protected password.
    for (int i = 0; i < 4; ++i)
        QVERIFY(raw.insertForeign(QStringLiteral("copy%1").arg(i), QStringLiteral("user%1").arg(i),
                                  i % 2 ? kPasswords[i] : QString(),
                                  QStringLiteral("2026-01-0%1 10:00:00").arg(i + 1)));
    // Every row is discarded and deleted at the first read, also those
    // beyond the limit.
    QVERIFY(manager.loadAuthInfo(1).isEmpty());
    // Even with a limit of 1, all four foreign rows are deleted and each is logged once.
    QCOMPARE(raw.count(), 0);
    QCOMPARE(LmTestMessages::count(QStringLiteral("invalid user auth info:")), 4);
}

void TestLmUserDb::invalidRowsDoNotHideValidOnes()
{
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    manager.updateAuthInfo(LmAuthInfo("old1", "old1", kPasswords[0], true));
    manager.updateAuthInfo(LmAuthInfo("old2", "old2", kPasswords[1], true));
    RawDb raw(dbPath());
    for (int i = 0; i < 3; ++i)
        QVERIFY(raw.insertForeign(QStringLiteral("new%1").arg(i), QStringLiteral("new%1").arg(i),
                                  kPasswords[2], QStringLiteral("2999-01-0%1 10:00:00").arg(i + 1)));
    // Invalid rows do not use up the limit: the two valid rows still fill it, and the count of 2
    // shows the three foreign rows were deleted.
    QCOMPARE(ids(manager.loadAuthInfo(2)), QStringList({"old2", "old1"}));
    QCOMPARE(raw.count(), 2);
}

void TestLmUserDb::nullAndEmptyFields_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    // The rows combine null and empty for username and password to check that the sign and storage
    // keep the two apart.
    QTest::newRow("null name") << QString() << kPasswords[0];
    QTest::newRow("empty name") << QString("") << kPasswords[0];
    QTest::newRow("null password") << QString("dan") << QString();
    QTest::newRow("empty password") << QString("dan") << QString("");
    QTest::newRow("both null") << QString() << QString();
    QTest::newRow("both empty") << QString("") << QString("");
}

void TestLmUserDb::nullAndEmptyFields()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    {
        LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
        manager.updateAuthInfo(LmAuthInfo("dan@example.com", username, password, true));
        // An empty sign-in id is refused at store time and logs the update error.
        manager.updateAuthInfo(LmAuthInfo("", "nobody", password, true)); // not a record
        QVERIFY(LmTestMessages::logged(QStringLiteral("update auth_info table error:")));
    }
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    // Two rounds check that the first load neither deletes nor rewrites the row.
    for (int round = 0; round < 2; ++round) {
        const QList<LmAuthInfo> list = manager.loadAuthInfo(10);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list[0].signInId(), QStringLiteral("dan@example.com"));
        // Null versus empty username survives the round trip.
        QCOMPARE(list[0].username().isNull(), username.isNull());
        QCOMPARE(list[0].username(), username);
        // A null password reads back as an empty string.
        QCOMPARE(list[0].password(), password.isNull() ? QString("") : password);
        // verifiedBefore is true exactly when a non-empty password was stored.
        QCOMPARE(list[0].verifiedBefore(), !password.isEmpty());
    }
    QVERIFY(!LmTestMessages::logged(QStringLiteral("invalid user auth info:")));
}

void TestLmUserDb::textThatSqliteAlters_data()
{
    QTest::addColumn<QString>("signInId");
    QTest::addColumn<QString>("username");
    const QChar high(0xd83d);
    const QChar low(0xde00);
    QTest::newRow("lone high surrogate in the name") << "eve" << QString("ev") + high + "e";
    QTest::newRow("lone low surrogate ending the name") << "eve" << QString("eve") + low;
    QTest::newRow("pair in reverse order") << "eve" << QString("e") + low + high;
    QTest::newRow("lone surrogate in the sign-in id") << QString("eve") + high << "eve";
}

// SQLite keeps UTF-8 text and turns a lone surrogate into U+FFFD: such a
// record is refused when stored, and the rows beside it stay valid.
void TestLmUserDb::textThatSqliteAlters()
{
    QFETCH(QString, signInId);
    QFETCH(QString, username);
    {
        LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
        manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
        // Each data row puts a lone or misordered surrogate into one field; only this record is
        // expected to be refused, leaving alice.
        manager.updateAuthInfo(LmAuthInfo(signInId, username, kPasswords[1], true));
        QVERIFY(LmTestMessages::logged(QStringLiteral("update auth_info table error:")));
    }
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    for (int round = 0; round < 2; ++round)
        QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"alice"}));
    // The refused record never reached the table, so no row needs discarding at load.
    QVERIFY(!LmTestMessages::logged(QStringLiteral("invalid user auth info:")));
    RawDb raw(dbPath());
    QCOMPARE(raw.count(), 1);
}

void TestLmUserDb::passwordUnderAnotherKey()
{
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
    // A blob from another user's key (same device), correctly row-signed.
    QTemporaryDir otherHome;
    // A fresh data home makes protect() use a different key; the environment is restored before
    // the QVERIFY, so a failure there cannot leave the rest of the run on the wrong key.
    qputenv("XDG_DATA_HOME", QFile::encodeName(otherHome.path()));
    const QString stored = LmDataProtect::protect(kPasswords[3]);
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.path()));
    QVERIFY(!stored.isEmpty());
    RawDb raw(dbPath());
    // The three-argument authDataSign signs for this device, so the row passes the sign check and
    // fails only because its password cannot be unprotected.
    QVERIFY(raw.exec(QStringLiteral("INSERT INTO auth_info VALUES ('eve', 'eve', ?, '2999-01-01 00:00:00', ?)"),
                     {stored, QString::fromLatin1(LmUserManagerPrivate::authDataSign("eve", "eve", stored))}));

    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"alice"}));
    QVERIFY(LmTestMessages::logged(QStringLiteral("invalid user auth info:")));
    // The foreign-key row is deleted, leaving only alice.
    QCOMPARE(raw.count(), 1);
}

void TestLmUserDb::keyRefused()
{
    LmUserManager manager(dbPath(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
    manager.updateAuthInfo(LmAuthInfo("bob", "bob", QString(), false));
    const QByteArray keyFile = QFile::encodeName(LmDataProtect::keyFilePath());
    // Opening the key file to group and others makes the manager refuse the key; bob, stored
    // without a password, still loads.
    QCOMPARE(::chmod(keyFile.constData(), 0644), 0);

    // The key is refused, not wrong: rows with a password are left out and
    // kept, nothing new with a password is stored.
    QCOMPARE(ids(manager.loadAuthInfo(10)), QStringList({"bob"}));
    // Rows with a password are skipped without being treated as invalid, so they are neither
    // logged nor deleted.
    QVERIFY(!LmTestMessages::logged(QStringLiteral("invalid user auth info:")));
    manager.updateAuthInfo(LmAuthInfo("carol", "carol", kPasswords[1], true));
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[2], true));
    RawDb raw(dbPath());
    // Only alice and bob remain: carol was not stored, and alice's new password was not written.
    QCOMPARE(raw.count(), 2);

    QCOMPARE(::chmod(keyFile.constData(), 0600), 0);
    const QList<LmAuthInfo> list = manager.loadAuthInfo(10);
    // With the permissions restored, alice loads again with her original password and still sorts
    // after bob, because the refused update did not move her.
    QCOMPARE(ids(list), QStringList({"bob", "alice"}));
    QCOMPARE(list[1].password(), kPasswords[0]);
}

void TestLmUserDb::noDatabase()
{
    // An empty path gives the manager no usable database: loads log a query error and return
    // nothing.
    LmUserManager manager(QString(), QStringLiteral("127.0.0.1"), "app", "platform", "device");
    QVERIFY(manager.loadAuthInfo(10).isEmpty());
    QVERIFY(LmTestMessages::logged(QStringLiteral("query auth_info table error:")));
    manager.updateAuthInfo(LmAuthInfo("alice", "alice", kPasswords[0], true));
    // A store without a database leaves nothing that a later load can see.
    QVERIFY(manager.loadAuthInfo(10).isEmpty());
}

void TestLmUserDb::rowSignIsTheDeviceSign()
{
    // The row sign tells null from empty columns and binds the row to a device.
    QCOMPARE(LmUserManagerPrivate::authDataSign("a", QString(), ""),
             LmUserManagerPrivate::authDataSign("a", QString(), "", lmGetDeviceId()));
    // A null username and an empty one give different signs.
    QVERIFY(LmUserManagerPrivate::authDataSign("a", QString(), "")
            != LmUserManagerPrivate::authDataSign("a", "", ""));
    QVERIFY(LmUserManagerPrivate::authDataSign("a", QString(), "", lmGetDeviceId())
            != LmUserManagerPrivate::authDataSign("a", QString(), "", kOtherDevice));
    // The sign has a fixed length of 24 characters.
    QCOMPARE(LmUserManagerPrivate::authDataSign("a", QString(), "").size(), 24);
}

QTEST_GUILESS_MAIN(TestLmUserDb)
#include "tst_lmuserdb.moc"
