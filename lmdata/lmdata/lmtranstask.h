#ifndef LMTRANSTASK_H
#define LMTRANSTASK_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QDateTime>
#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QThread;
class LmTransTaskPrivate;

// One upload or download of a document file, identified by its hashid. The
// copy runs on a thread of the task's own, created on the first start, and
// resumes from the bytes already transferred. Reference-counted; a task whose
// loop runs is stopped with stop(true) before its last reference goes.
// Created, started, paused and stopped on the GUI thread; the getters may be
// called from any thread.
class LMDATA_EXPORT LmTransTask : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    enum State {
        Idle = 0,
        Starting = 1,
        Running = 2,
        Pausing = 3,
        Paused = 4,
        Stopping = 5,
        Stopped = 6,
        Failed = 7, // never stored: state() answers it while error() is not 0
        Finished = 8
    };
    enum Error {
        NoError = 0,
        QueryFileInfoError = 1,
        OpenLocalFileError = 2,
        OpenRemoteFileError = 3,
        ReadDataError = 4,
        WriteDataError = 5,
        FinishTransferError = 6,
        VerifyChecksumError = 7
    };

    // An upload is Finished when error is 0 and fileSize > 0 equals
    // transSize; else, and a download always, Idle.
    LmTransTask(const QString& hashid, const QString& name, const QString& filePath, qint64 fileSize,
                qint64 transSize, bool download, const QDateTime& created, const QDateTime& updated,
                int error, QObject* parent = nullptr);
    ~LmTransTask() override;

    QString hashid() const;
    QString name() const;
    bool download() const;
    QDateTime created() const;

    QString filePath() const;
    qint64 fileSize() const;
    qint64 transSize() const;
    QDateTime updated() const;
    int state() const;
    int error() const;
    bool hasError() const;
    QString errorString() const;
    // The stored format, else the text after the last "." of the file path.
    QString fileFormat() const;

public slots:
    void start();
    void pause();
    void stop(bool wait = false);

signals:
    void stateChanged(int state);
    // A download learned its local path and size.
    void configChanged();
    // Bytes transferred and the total, clamped to INT_MAX.
    void progress(int progress, int totalSize);

private slots:
    // A loop ended (finished or failed) for the start() of that generation.
    void loopEnded(uint generation);

private:
    Q_DISABLE_COPY(LmTransTask)
    friend class LmTransTaskPrivate;
    // Waits for a thread that was asked to quit and delivers what its last
    // loop queued for this task, so nothing stale arrives later.
    void joinThread();
    // stop() in two halves. requestStop(): false when the state was not
    // active; else Stopping, the thread asked to quit, and *loop whether a
    // loop was running. settleStop(): waits for the thread and settles the
    // final state.
    bool requestStop(bool* loop);
    void settleStop();

    QThread* thread;
    LmTransTaskPrivate* d;
};

typedef QExplicitlySharedDataPointer<LmTransTask> LmTransTaskPtr;

// An ordered, observable list of transfer tasks with an index by hashid and
// the set of tasks running. Every entry holds one reference. GUI thread only.
class LMDATA_EXPORT LmTransTasks : public QObject, public LmSharedObject
{
    Q_OBJECT
public:
    explicit LmTransTasks(QObject* parent = nullptr);
    // Stops every task, waiting for its loop, and releases it.
    ~LmTransTasks() override;

    QList<LmTransTask*> tasks() const { return m_tasks; }
    int count() const { return m_tasks.size(); }
    // index must be valid.
    LmTransTask* at(int index) const { return m_tasks.at(index); }
    int indexOf(LmTransTask* task) const { return m_tasks.indexOf(task); }
    LmTransTask* find(const QString& hashid) const { return m_byHashid.value(hashid); }
    int startedCount() const { return m_started.size(); }

    // Starts idle tasks from the front until maxCount run; returns how many
    // it started.
    int startTasks(int maxCount);

    void insert(int index, LmTransTask* task);
    void prepend(LmTransTask* task) { insert(0, task); }
    void append(LmTransTask* task) { insert(m_tasks.size(), task); }
    void append(const QList<LmTransTaskPtr>& tasks);
    // Positions must be valid. Removing does not stop a running task.
    void removeAt(int index);
    void removeFirst() { removeAt(0); }
    void removeLast() { removeAt(m_tasks.size() - 1); }
    bool removeOne(LmTransTask* task);
    void clear();

signals:
    void taskStateChanged(LmTransTask* task, int state);
    void taskConfigChanged(LmTransTask* task);
    void taskProgress(LmTransTask* task, int progress, int total);
    void tasksAboutToBeInserted(int first, int last);
    void tasksInserted(int first, int last);
    void tasksAboutToBeRemoved(int first, int last);
    void tasksRemoved(int first, int last);

private slots:
    void taskStateChanged(int state);
    void taskConfigChanged();
    void taskProgress(int progress, int total);

private:
    Q_DISABLE_COPY(LmTransTasks)
    void afterAddTask(LmTransTask* task);
    void preRemoveTask(LmTransTask* task);

    QList<LmTransTask*> m_tasks;
    QSet<LmTransTask*> m_started;
    QMap<QString, LmTransTask*> m_byHashid;
};

#endif // LMTRANSTASK_H
