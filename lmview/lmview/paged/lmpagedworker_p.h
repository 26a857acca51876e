#ifndef LMPAGEDWORKER_P_H
#define LMPAGEDWORKER_P_H

// What the render cache and the text finder share: the document reference
// their worker reads, and the wait that polls the worker's idle flag.

#include <lmcore/lmdocument.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <mutex>

// Stores document in *held under the mutex, counting the change in
// *generation. The new reference is taken first (it may be the document
// held); the old one goes back outside the lock.
inline void lmSetHeldDocument(std::mutex &mutex, LmDocument **held, quint64 *generation, LmDocument *document)
{
    if (document)
        document->ref.ref();
    LmDocument *old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old = *held;
        *held = document;
        ++*generation;
    }
    if (old)
        old->release();
}

// Checks idle() every 100 ms; true as soon as it holds, false once msecs
// (> 0) have passed; a negative msecs waits without limit.
template <typename Idle>
bool lmPollUntilIdle(int msecs, Idle idle)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QThread::msleep(100);
        if (idle())
            return true;
        if (msecs > 0 && timer.elapsed() >= msecs)
            return false;
    }
}

#endif // LMPAGEDWORKER_P_H
