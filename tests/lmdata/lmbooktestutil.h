#ifndef LMBOOKTESTUTIL_H
#define LMBOOKTESTUTIL_H

// Shared pieces of the book manager tests: captured warnings, rows read and
// edited through the sqlite3 tool on the same file, and books built with
// every field.

#include <QtTest>
#include <QProcess>

#include <lmcore/lmannotation.h>
#include <lmcore/lmbookinfo.h>
#include <lmcore/lmbookshelf.h>
#include <lmcore/lmdocrange.h>
#include <lmdata/lmbookmanager.h>
#include <lmdata/lmbookmanager_p.h>

#include "lmtestuserinfo.h"
#include <lmtestmessagelog.h>

#include <mutex>
#include <time.h>

// Runs one statement through the sqlite3 tool on the database file; its
// output, trimmed. Fails the test when the tool fails.
inline QString lmSqlite(const QString& dbFile, const QString& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), { QStringLiteral("-batch"), dbFile, sql });
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        qWarning() << "sqlite3 failed:" << sql << p.readAllStandardError();
        return QStringLiteral("<sqlite3 failed>");
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

inline LmBookInfo* lmNewBook(const QString& uuid, const QString& shelf, const QString& creator,
                             int usn = 0, bool active = true,
                             const QDateTime& created = QDateTime(QDate(2026, 5, 1), QTime(8, 0), Qt::UTC))
{
    return new LmBookInfo(uuid, shelf, creator, QStringLiteral("%1").arg(qHash(uuid), 40, 16, QLatin1Char('0')),
                          QString(), QByteArray(), QStringLiteral("Title ") + uuid, QString(),
                          QStringLiteral("pdf"), QString(), QDateTime(), { QStringLiteral("Ann"), QStringLiteral("Bo") },
                          usn, active, created, created, QDateTime(), 0);
}

// Registers a new book with the manager and writes its row (all columns).
inline LmBookInfo* lmAddBook(LmBookManager* manager, LmBookInfo* book)
{
    LmBookManagerPrivate::get(manager)->registerBook(book);
    book->setModified(0xffff);
    book->confirmModified();
    return book;
}

inline LmBookshelf* lmNewShelf(const QString& uuid, const QString& creator, int usn = 0,
                               const QDateTime& created = QDateTime(QDate(2026, 4, 1), QTime(9, 0), Qt::UTC))
{
    return new LmBookshelf(uuid, QStringLiteral("Shelf ") + uuid, creator, usn, 0, created, created, 0, true);
}

// A stored annotation set of exactly size bytes: one note whose content
// path fills it.
inline QByteArray lmNotesOfSize(int size)
{
    int path = size;
    for (;;) {
        LmBookInfo book(QStringLiteral("notes"));
        book.annotations()->append(new LmAnnotation(
            LmAnnotation::Highlight, LmDocRange(QString(path, QLatin1Char('p')), QStringLiteral("/4"), QStringLiteral("/6")),
            QStringLiteral("Note"), QDateTime(QDate(2026, 2, 1), QTime(10, 0), Qt::UTC)));
        const QByteArray data = book.annotationData();
        if (data.size() == size)
            return data;
        path -= data.size() - size;
    }
}

// A manager on a database file with a user signed in; at the end the user
// is signed out and given back.
class LmTestLibrary
{
public:
    LmTestLibrary(const QString& dbFile, const QString& username, QThread* thread = nullptr,
                  const QString& bookstoreHost = QString())
        : manager(nullptr, nullptr, dbFile, QString(), thread),
          d(LmBookManagerPrivate::get(&manager)),
          user(lmMakeTestUser(username, bookstoreHost))
    {
        manager.setCurrentUser(user);
    }
    ~LmTestLibrary()
    {
        manager.setCurrentUser(nullptr);
        user->release();
    }

    LmBookManager manager;
    LmBookManagerPrivate* d;
    LmUserInfo* user;
};

// Test programs run in a time zone far from UTC, so that a time read back
// in local time shows.
#define LM_BOOK_TEST_MAIN(TestObject)                                  \
    int main(int argc, char* argv[])                                   \
    {                                                                  \
        qputenv("TZ", "Asia/Tokyo");                                   \
        tzset();                                                       \
        QCoreApplication app(argc, argv);                              \
        TestObject tc;                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                     \
        return QTest::qExec(&tc, argc, argv);                          \
    }

#endif // LMBOOKTESTUTIL_H
