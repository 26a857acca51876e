#ifndef LMPAGEDTESTUTIL_H
#define LMPAGEDTESTUTIL_H

// Helpers of the render cache and text finder tests: a recorder living on
// the test's thread (so signals from the worker arrive queued, as in the
// view), a worker thread that deletes its object on its own thread, and the
// release files of the test plug-in's blocking calls.

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

// The signals of a cache or finder, in arrival order ("started 3", ...).
class LmSignalRecorder : public QObject
{
    Q_OBJECT
public:
    QStringList events;
    QList<int> started, finished;
    QList<QPair<int, int>> matches;
    QList<QPair<int, QList<int>>> occurrences;

    int count(const QString &event) const { return events.count(event); }

public slots:
    void renderStarted(int index)
    {
        started.append(index);
        events.append(QStringLiteral("started %1").arg(index));
    }
    void renderFinished(int index)
    {
        finished.append(index);
        events.append(QStringLiteral("finished %1").arg(index));
    }
    void findStarted() { events.append(QStringLiteral("findStarted")); }
    void matched(const QString &text, int page, int offset)
    {
        matches.append(qMakePair(page, offset));
        events.append(QStringLiteral("matched %1 %2 %3").arg(text).arg(page).arg(offset));
    }
    void occurred(const QString &, int page, const QList<int> &offsets)
    {
        occurrences.append(qMakePair(page, offsets));
    }
    void findFinished() { events.append(QStringLiteral("findFinished")); }
};

// A worker thread for one object: started at once; stop() deletes the
// object on the thread (deleteLater) and joins it.
class LmWorkerThread
{
public:
    explicit LmWorkerThread(QObject *object) : m_object(object)
    {
        object->moveToThread(&m_thread);
        m_thread.start();
    }
    ~LmWorkerThread() { stop(); }

    void stop()
    {
        if (!m_object)
            return;
        m_object->deleteLater();
        m_object = nullptr;
        m_thread.quit();
        m_thread.wait();
    }

private:
    QThread m_thread;
    QObject *m_object;
};

// The started and release files of a blocking paint or text call.
class LmBlockFiles
{
public:
    LmBlockFiles() : started(m_dir.filePath(QStringLiteral("started"))), release(m_dir.filePath(QStringLiteral("release"))) {}
    ~LmBlockFiles() { open(); }

    // Makes the document's blocking calls use these files.
    template <typename Doc>
    void attach(Doc &doc) const
    {
        doc.blockStartedFile = started;
        doc.blockReleaseFile = release;
    }

    bool waitStarted(int msecs = 10000) const
    {
        for (int i = 0; i < msecs / 5 && !QFile::exists(started); ++i)
            QThread::msleep(5);
        return QFile::exists(started);
    }
    void open() const
    {
        QFile f(release);
        if (f.open(QIODevice::WriteOnly))
            f.close();
    }
    void close() const
    {
        QFile::remove(release);
        QFile::remove(started);
    }

private:
    QTemporaryDir m_dir;

public:
    const QString started;
    const QString release;
};

#endif // LMPAGEDTESTUTIL_H
