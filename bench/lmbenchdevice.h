#ifndef LMBENCHDEVICE_H
#define LMBENCHDEVICE_H

// A device of the synchronisation benchmarks: a book manager on its own
// database file and synchronisation thread, with a reader signed in to the
// test book service.

#include <lmdata/lmbookmanager.h>
#include <lmdata/lmbookmanager_p.h>
#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>

#include "lmteststores.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <cstdio>
#include <memory>
#include <string>

class Device
{
public:
    Device(const QString& path, const LmTestBookStore& store, const std::string& username, const std::string& token)
    {
        thread.start();
        manager.reset(new LmBookManager(nullptr, nullptr, path, QString(), &thread));
        d = LmBookManagerPrivate::get(manager.get());
        user = new LmUserInfo;
        user->ref.ref();
        LmUserInfoPrivate* u = LmUserInfoPrivate::get(user);
        u->username = QString::fromStdString(username);
        u->signInId = u->username;
        u->bookstoreHost = QString::fromStdString(store.address());
        u->authToken = QString::fromStdString(token);
        manager->setCurrentUser(user);
        d->syncTimer.stop();
    }
    ~Device()
    {
        thread.quit();
        thread.wait();
        manager->setCurrentUser(nullptr);
        manager.reset();
        user->release();
    }

    // One cycle, until its syncEnd; seconds, negative on an error (other
    // than one starting with expected). Cycles it requested run to the end
    // outside the time.
    double sync(const QString& expected = QString())
    {
        d->syncTimer.stop();
        QEventLoop loop;
        QObject::connect(manager.get(), &LmBookManager::syncEnd, &loop, &QEventLoop::quit);
        QElapsedTimer t;
        t.start();
        manager->syncWithServer();
        loop.exec();
        const double s = t.nsecsElapsed() / 1e9;
        const QString error = manager->syncErrorString();
        while (manager->isSynchronizing())
            loop.exec();
        if (!error.isNull() && (expected.isEmpty() || !error.startsWith(expected))) {
            std::fprintf(stderr, "sync failed: %s\n", qPrintable(error));
            return -1;
        }
        return s;
    }

    QThread thread;
    std::unique_ptr<LmBookManager> manager;
    LmBookManagerPrivate* d = nullptr;
    LmUserInfo* user = nullptr;
};

#endif // LMBENCHDEVICE_H
