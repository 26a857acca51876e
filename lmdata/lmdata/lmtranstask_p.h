#ifndef LMTRANSTASK_P_H
#define LMTRANSTASK_P_H

#include "lmtranstask.h"
#include "lmfilestat_p.h"

#include <QStringList>

#include <memory>
#include <mutex>

class QFile;
class QIODevice;
class LmFTClient;

class LMDATA_EXPORT LmTransTaskPrivate : public QObject, public LmObject
{
    Q_OBJECT
public:
    LmTransTaskPrivate(LmTransTask* q);

    static LmTransTaskPrivate* get(LmTransTask* task) { return task->d; }
    // Length of one copy slice in ms (default 1000), for tests.
    static void setSliceMsecs(int msecs);
    static int sliceMsecs();
    // Where a download's bytes go until they are verified: beside its file,
    // which they replace by a rename only then.
    static QString partialPath(const QString& filePath);

    LmTransTask* q;
    QString hashid;
    QString name;
    QString filePath;
    QString format;
    qint64 fileSize;
    qint64 transSize;
    bool download;
    QDateTime created;
    QDateTime updated;
    int error;
    mutable std::mutex mutex; // guards the fields written after construction
    int state;
    // A download's verified bytes have their name (under mutex): only then
    // is it finished, whatever its count says. placedStat holds the file as
    // it was then.
    bool placed = false;
    LmFileStat placedStat;
    LmFileStat placedFile() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return placedStat;
    }
    // A loop is running or queued (under mutex): start() queues another only
    // when none is, and the loop clears it in the pass that ends it.
    bool loopActive;
    // The thread was asked to quit and not yet waited for (GUI thread only).
    bool quitting;
    // Counts start() calls (under mutex). A loop that ends asks the GUI
    // thread to settle the task for the start it ran for; a start() since
    // then makes that request stale.
    uint generation;
    // The remote client while the loop waits for a host of the walk (under
    // mutex): a pause or stop interrupts that connection.
    LmFTClient* walkingClient = nullptr;

    // With mutex held, when the state leaves Running: the walk ends at once.
    void interruptWalk();
    // Asks every task to stop, then waits for each: no task waits for the
    // loop of another to end before its own is asked to.
    static void stopAll(const QList<LmTransTask*>& tasks);

public slots:
    // The transfer loop (task thread).
    void run();

private:
    // SHA-1 of a download's bytes from 0, fed as they are written, so that
    // the check at the end need not read the file again.
    class Digest;
    struct Run
    {
        QFile* local;
        LmFTClient* remote;
        QStringList hosts;
        uint generation;
        // Null when it does not cover the file's bytes up to transSize:
        // the check then reads the file.
        std::unique_ptr<Digest> digest;
        // A download's partial file (local holds it open by descriptor,
        // without its name).
        QString partial;
    };
    // One pass in state Running; false when the loop ends.
    bool runPass(Run& r);
    // Opens the local file, a download's partial file held against other
    // downloads of it; false with error 2 when it cannot.
    bool openLocal(Run& r);
    enum Walk { Opened, Failed, Left };
    // Tries the hosts in turn. Left: a pause or stop came first, and
    // nothing is open.
    Walk openRemote(Run& r);
    // The state is no longer Running (a pause or stop came).
    bool leftRunning() const;
    void resume(Run& r);
    // Hashes what the download file holds before transSize.
    void startDigest(Run& r);
    bool copySlice(Run& r);
    // Checks a download's bytes against the hashid and gives them the
    // task's file name; the error code (0 when placed).
    int placeDownload(Run& r);
    void setError(int code);
    void queueState(int state);
    void queueProgress(qint64 progress, qint64 total);
    void queueStop(const Run& r);
};

#endif // LMTRANSTASK_P_H
