#ifndef LMSYNCDEVICE_H
#define LMSYNCDEVICE_H

// One device of a reader for the synchronisation tests: a book manager on
// its own database file and its own synchronisation thread, signed in to
// the test book service; and the comparison of what a device holds with
// what the service holds.

#include "lmbooktestutil.h"
#include "lmteststores.h"

#include <QEventLoop>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

// Names of the top-level notes in stored annotation data.
inline QStringList lmNoteNames(const QByteArray& data)
{
    LmBookInfo book(QStringLiteral("probe"));
    book.setAnnotationData(data);
    QStringList names;
    for (const LmAnnotation* a : book.annotations()->annotations())
        names << a->name();
    return names;
}

class LmSyncDevice
{
public:
    LmSyncDevice(const QString& path, const QString& username, const LmTestBookStore& store,
                 const std::string& token, int timeoutMs = 30000)
    {
        // Wait for the thread's dispatcher, visibly to ThreadSanitizer.
        std::atomic<bool> running(false);
        const QMetaObject::Connection started =
            QObject::connect(&thread, &QThread::started, [&running]() { running.store(true); });
        thread.start();
        while (!running.load())
            QThread::yieldCurrentThread();
        QObject::disconnect(started);
        QObject::connect(&thread, &QThread::finished, [this]() { finished.store(true); });
        manager.reset(new LmBookManager(nullptr, nullptr, path, QString(), &thread));
        d = LmBookManagerPrivate::get(manager.get());
        d->setServiceTimeout(timeoutMs);
        user = lmMakeTestUser(username, QString::fromStdString(store.address()), QString::fromStdString(token));
        manager->setCurrentUser(user);
        d->syncTimer.stop();
        QObject::connect(manager.get(), &LmBookManager::syncEnd,
                         [this]() { errors << manager->syncErrorString(); });
    }
    virtual ~LmSyncDevice()
    {
        manager->setCurrentUser(nullptr);
        thread.quit();
        thread.wait();
        // QThread::wait is invisible to ThreadSanitizer; the thread's own
        // last word is not.
        while (!finished.load())
            QThread::yieldCurrentThread();
        manager.reset();
        user->release();
    }

    // Starts a cycle and waits until the device is idle again (a cycle
    // asked for by another starts as the first ends). False when it is
    // still busy after waitMs; errors then holds the error text of each
    // cycle that ended.
    bool settle(int waitMs)
    {
        errors.clear();
        manager->syncWithServer();
        return waitIdle(waitMs);
    }
    // Waits for the end of the running cycle and of any that follows it.
    bool waitIdle(int waitMs)
    {
        if (manager->isSynchronizing()) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            // Queued: a cycle that was asked for meanwhile starts right
            // after the signal.
            QObject::connect(manager.get(), &LmBookManager::syncEnd, &loop, [this, &loop]() {
                if (!manager->isSynchronizing())
                    loop.quit();
            }, Qt::QueuedConnection);
            timer.start(waitMs);
            loop.exec();
        }
        // Retries and further cycles start only when a test asks.
        d->syncTimer.stop();
        return !manager->isSynchronizing();
    }

    // A number the GUI thread reads from the device's database.
    int number(const QString& sql)
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery q = d->newQuery();
        const int n = q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
        q.finish();
        return n;
    }

    QThread thread;
    std::atomic<bool> finished{ false };
    std::unique_ptr<LmBookManager> manager;
    LmBookManagerPrivate* d = nullptr;
    LmUserInfo* user = nullptr;
    QStringList errors;
};

// What the device holds for the account that differs from the service's
// account, one line each; empty when it has converged: its count is the
// service's, nothing waits to be sent (no edit, no new object, no removal),
// every shelf and book of the service is one row of the account with the
// same values and nothing else is, every row reads back with its sign, and
// the live shelves and books agree.
inline QStringList lmSyncDifferences(LmSyncDevice& dev, const LmTestServiceData::Account& account)
{
    QStringList problems;
    const auto differ = [&problems](const QString& what, const QVariant& here, const QVariant& service) {
        if (here != service)
            problems << QStringLiteral("%1: %2 here, %3 at the service")
                            .arg(what, here.toString(), service.toString());
    };
    const auto q = [](const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); };
    if (dev.manager->isSynchronizing())
        problems << QStringLiteral("still synchronizing");
    LmBookManagerPrivate* d = dev.d;
    const QString user = q(account.username);
    QMap<QString, QVariantList> shelves;
    QMap<QString, QVariantList> books;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        QSqlQuery query = d->newQuery();
        query.prepare(QStringLiteral("SELECT last_update_count FROM account WHERE username=:user"));
        query.bindValue(QStringLiteral(":user"), user);
        differ(QStringLiteral("count"), query.exec() && query.next() ? query.value(0).toInt() : -1,
               account.updateCount);
        query.prepare(QStringLiteral(
            "SELECT (SELECT COUNT(*) FROM xbook WHERE creator=:u1), (SELECT COUNT(*) FROM xbookshelf WHERE creator=:u2), "
            "(SELECT COUNT(*) FROM book WHERE creator=:u3 AND (usn=0 OR dirty!=0)), "
            "(SELECT COUNT(*) FROM bookshelf WHERE creator=:u4 AND (usn=0 OR dirty!=0))"));
        for (const char* u : { ":u1", ":u2", ":u3", ":u4" })
            query.bindValue(QLatin1String(u), user);
        if (query.exec() && query.next()) {
            const char* what[] = { "book removals", "shelf removals", "books to send", "shelves to send" };
            for (int i = 0; i < 4; ++i)
                differ(QStringLiteral("waiting: ") + QLatin1String(what[i]), query.value(i).toInt(), 0);
        }
        query.prepare(QStringLiteral("SELECT uuid, name, usn, flags FROM bookshelf WHERE creator=:user"));
        query.bindValue(QStringLiteral(":user"), user);
        query.exec();
        while (query.next())
            shelves.insert(query.value(0).toString(), { query.value(1), query.value(2), query.value(3) });
        query.prepare(QStringLiteral("SELECT uuid, bookshelf_uuid, document_hashid, annotation, title, description, "
                                     "usn, active FROM book WHERE creator=:user"));
        query.bindValue(QStringLiteral(":user"), user);
        query.exec();
        while (query.next()) {
            QVariantList row;
            for (int i = 1; i < 8; ++i)
                row << query.value(i);
            books.insert(query.value(0).toString(), row);
        }
        // Every row of the account reads back with its sign.
        query.prepare(QStringLiteral("SELECT uuid, bookshelf_uuid, creator, document_hashid, cover_hashid, annotation, "
                                     "title, description, format, publisher, published, authors, usn, dirty, active, "
                                     "created, updated, data_sign FROM book WHERE creator=:user"));
        query.bindValue(QStringLiteral(":user"), user);
        query.exec();
        differ(QStringLiteral("book rows that verify"), d->loadBooksFromQuery(query).size(), books.size());
        query.finish();
    }
    for (const auto& kv : account.bookshelves) {
        const QString uuid = q(kv.first);
        const QVariantList row = shelves.take(uuid);
        if (row.isEmpty()) {
            problems << QStringLiteral("shelf %1 \"%2\" missing here").arg(uuid, q(kv.second.name));
            continue;
        }
        differ(QStringLiteral("name of shelf ") + uuid, row[0].toString(), q(kv.second.name));
        differ(QStringLiteral("number of shelf ") + uuid, row[1].toInt(), kv.second.updateSequenceNum);
        differ(QStringLiteral("flags of shelf ") + uuid, row[2].toInt(), kv.second.defaultBookshelf ? 1 : 0);
    }
    for (auto it = shelves.cbegin(); it != shelves.cend(); ++it)
        problems << QStringLiteral("shelf %1 \"%2\" here only").arg(it.key(), it.value()[0].toString());
    for (const auto& kv : account.books) {
        const QString uuid = q(kv.first);
        const orvane::ovix::Book& b = kv.second;
        const QVariantList row = books.take(uuid);
        if (row.isEmpty()) {
            problems << QStringLiteral("book %1 \"%2\" missing here").arg(uuid, q(b.title));
            continue;
        }
        differ(QStringLiteral("shelf of book ") + uuid, row[0].toString(), q(b.bookshelfUuid));
        differ(QStringLiteral("document of book ") + uuid, row[1].toString(), q(b.documentHashid));
        if (row[2].toByteArray() != QByteArray(b.annotationData.data(), int(b.annotationData.size())))
            problems << QStringLiteral("notes of book ") + uuid + QStringLiteral(" differ");
        differ(QStringLiteral("title of book ") + uuid, row[3].toString(), q(b.title));
        differ(QStringLiteral("description of book ") + uuid, row[4].toString(), q(b.description));
        differ(QStringLiteral("number of book ") + uuid, row[5].toInt(), b.updateSequenceNum);
        differ(QStringLiteral("active of book ") + uuid, row[6].toBool(), !b.__isset.active || b.active);
    }
    for (auto it = books.cbegin(); it != books.cend(); ++it)
        problems << QStringLiteral("book %1 \"%2\" here only").arg(it.key(), it.value()[3].toString());

    // The live library agrees.
    differ(QStringLiteral("live book count"), dev.manager->userBookCount(), int(account.books.size()));
    differ(QStringLiteral("live shelf count"), dev.manager->userBookshelfCount(), int(account.bookshelves.size()));
    for (LmBookshelf* shelf : dev.manager->bookshelves()->shelves()) {
        auto it = account.bookshelves.find(shelf->uuid().toStdString());
        if (it == account.bookshelves.end()) {
            problems << QStringLiteral("live shelf %1 \"%2\" here only").arg(shelf->uuid(), shelf->name());
            continue;
        }
        differ(QStringLiteral("live name of shelf ") + shelf->uuid(), shelf->name(), q(it->second.name));
        if (!shelf->booksLoaded())
            continue;
        for (LmBookInfo* book : shelf->books()) {
            auto b = account.books.find(book->uuid().toStdString());
            if (b == account.books.end()) {
                problems << QStringLiteral("live book %1 on shelf %2 here only").arg(book->uuid(), shelf->uuid());
                continue;
            }
            differ(QStringLiteral("live shelf of book ") + book->uuid(), book->bookshelfUuid(), shelf->uuid());
            differ(QStringLiteral("shelf listing book ") + book->uuid(), shelf->uuid(), q(b->second.bookshelfUuid));
            differ(QStringLiteral("live title of book ") + book->uuid(), book->title(), q(b->second.title));
            differ(QStringLiteral("live number of book ") + book->uuid(), book->updateSequenceNum(),
                   b->second.updateSequenceNum);
        }
    }
    for (auto it = d->booksByUuid.cbegin(); it != d->booksByUuid.cend(); ++it) {
        const LmBookInfo* book = it.value();
        if (book->creator() != user)
            continue;
        auto b = account.books.find(book->uuid().toStdString());
        if (b == account.books.end()) {
            problems << QStringLiteral("live book %1 \"%2\" here only").arg(book->uuid(), book->title());
            continue;
        }
        differ(QStringLiteral("live shelf of book ") + book->uuid(), book->bookshelfUuid(), q(b->second.bookshelfUuid));
        differ(QStringLiteral("live title of book ") + book->uuid(), book->title(), q(b->second.title));
        differ(QStringLiteral("live number of book ") + book->uuid(), book->updateSequenceNum(),
               b->second.updateSequenceNum);
    }
    return problems;
}

#endif // LMSYNCDEVICE_H
