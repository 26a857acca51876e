#ifndef LMCALCFILEHASH_H
#define LMCALCFILEHASH_H

#include "lmdata_global.h"

#include <lmcore/lmobject.h>

#include <QByteArray>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <atomic>

// Computes a file's hashid (40 lower-case hex digits of its SHA-1) on a
// thread pool, reporting progress and honouring cancel(). The pool does not
// delete it: after finished it deletes itself on its own thread (the one
// that created it), so a cancel() there never meets a freed task; hold it
// through a QPointer to tell.
class LMDATA_EXPORT LmCalcFileHash : public QObject, public QRunnable, public LmObject
{
    Q_OBJECT
public:
    explicit LmCalcFileHash(const QString& filePath, QObject* parent = nullptr);
    ~LmCalcFileHash() override;

    void run() override;

public slots:
    // A running hash stops before its next read; finished then carries an
    // empty hashid.
    void cancel();

signals:
    // Bytes hashed since the previous report (at most two reports a second).
    void progress(int bytes);
    // The hashid, or empty when the file could not be read whole, was empty
    // or no regular file, or the hash was cancelled.
    void finished(const QByteArray& hashid);

private:
    QByteArray hash();

    QString filePath;
    std::atomic<bool> cancelled;
};

#endif // LMCALCFILEHASH_H
