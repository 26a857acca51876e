#ifndef LMTESTTRANSFER_H
#define LMTESTTRANSFER_H

// A file manager on a database in a temporary directory, with the test
// file-record service and a file-transfer host on 127.0.0.1, for the
// transfer task and list tests.

#include <QtTest>

#include <lmdata/lmappkey.h>
#include <lmdata/lmfilemanager.h>
#include <lmdata/lmfilemanager_p.h>
#include <lmdata/lmtranstask.h>
#include <lmdata/lmtranstask_p.h>
#include <lmdata/lmuserinfo.h>

#include "lmteststores.h"
#include "lmtestfthost.h"
#include "lmftmessage.pb.h"

#include <memory>

// Messages logged while a test runs.
struct LmTestLog
{
    static QStringList& messages()
    {
        static QStringList list;
        return list;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& text)
    {
        messages().append(text);
    }
    static int count(const QString& prefix)
    {
        int n = 0;
        for (const QString& m : messages())
            n += m.startsWith(prefix) ? 1 : 0;
        return n;
    }
};

class LmTestTransfer
{
public:
    LmTestTransfer()
    {
        LmAppKey::setAppKey(QStringLiteral("0f8e2c1a-5b7d-4e3f-9a6b-1c2d3e4f5a6b"));
        LmAppKey::setAppSecret("00112233445566778899aabbccddeeff");
        QDir(dir.path()).mkpath(QStringLiteral("data"));
        store.start();
        host.start();
        store.setFileHosts({host.address().toStdString()});
        LmTestLog::messages().clear();
        previous = qInstallMessageHandler(LmTestLog::handler);
    }

    ~LmTestTransfer()
    {
        manager.reset();
        qInstallMessageHandler(previous);
        host.stop();
        store.stop();
    }

    LmFileManager* open(bool withAddress = true)
    {
        manager.reset(new LmFileManager(dbPath(), dataDir()));
        LmFileManagerPrivate::get(manager.get())->setServiceTimeout(5000);
        if (withAddress)
            useAddress();
        return manager.get();
    }

    void useAddress()
    {
        LmBootstrapInfo::Settings s;
        s.name = QStringLiteral("default");
        s.fileStoreHost = QStringLiteral("127.0.0.1");
        s.fileStorePort = store.port();
        info.setSettings({s});
        manager->setBootstrapInfo(&info);
    }

    // The host answers every write (and read) one byte per msecs, so a
    // transfer lasts a while.
    void slowHost(int msecs = 1, bool reads = false)
    {
        for (int type : {LM_FT_WRITE_REQUEST, LM_FT_READ_REQUEST}) {
            if (type == LM_FT_READ_REQUEST && !reads)
                continue;
            LmTestFault slow = LmTestFault::drip(type, msecs);
            slow.times = -1;
            host.addFault(slow);
        }
    }

    // Records created from now on name first (when given), then count
    // hosts that are all silent: a host that takes every open request and
    // never answers.
    bool silentHosts(LmTestFTHost& silent, int count, const QString& first = QString())
    {
        silent.addFault(LmTestFault::silence(LM_FT_OPEN_REQUEST));
        if (!silent.start())
            return false;
        std::vector<std::string> hosts(count, silent.address().toStdString());
        if (!first.isEmpty())
            hosts.insert(hosts.begin(), first.toStdString());
        store.setFileHosts(hosts);
        return true;
    }

    QString dbPath() const { return dir.filePath(QStringLiteral("files.db")); }
    QString dataDir() const { return dir.filePath(QStringLiteral("data")); }

    // size random bytes, written to name in the directory when name is given.
    QByteArray bytes(int size, const QString& name = QString(), quint32 seed = 7)
    {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator gen(seed + quint32(size));
        for (int i = 0; i < size; ++i)
            data[i] = char(gen.bounded(256));
        if (!name.isEmpty())
            write(dir.filePath(name), data);
        return data;
    }

    // Puts data on the host and records it as a file of format lmt; its hashid.
    QString offer(const QByteArray& data)
    {
        const QString hashid = LmTestFTHost::hashidOf(data);
        host.putFile(hashid, data);
        store.addFile(hashid.toStdString(), "lmt", data.size());
        return hashid;
    }

    static bool write(const QString& path, const QByteArray& data)
    {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    }

    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Waits until the task's loop has ended and its state has settled
    // (Paused, Stopped or Finished as stored; state() answers Failed for a
    // stopped task with an error).
    static bool settle(LmTransTask* task, int timeoutMs = 15000)
    {
        LmTransTaskPrivate* d = LmTransTaskPrivate::get(task);
        QElapsedTimer t;
        t.start();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(d->mutex);
                if (!d->loopActive && (d->state == LmTransTask::Paused || d->state == LmTransTask::Stopped
                                       || d->state == LmTransTask::Finished))
                    return true;
            }
            if (t.elapsed() > timeoutMs)
                return false;
            QTest::qWait(2);
        }
    }

    QTemporaryDir dir;
    LmTestFileStore store;
    LmTestFTHost host;
    LmBootstrapInfo info;
    std::unique_ptr<LmFileManager> manager;
    QtMessageHandler previous = nullptr;
};

#endif // LMTESTTRANSFER_H
