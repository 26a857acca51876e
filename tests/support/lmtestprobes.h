#ifndef LMTESTPROBES_H
#define LMTESTPROBES_H

// What a test measures of its own process while a peer misbehaves: the
// resident memory and the longest time the GUI thread spent busy between
// two turns of its event loop.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <time.h>

// Resident set size of the process. start() notes the size now and resets
// the kernel's peak (VmHWM); peakGrowthKb() is how far the peak rose above
// that size, taken from VmHWM when the kernel could reset it and from the
// samples otherwise (sample() often, e.g. from an LmGuiPauseProbe).
class LmMemoryProbe
{
public:
    static qint64 statusKb(const char* field)
    {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray key = QByteArray(field) + ':';
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith(key))
                return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    void start()
    {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        m_peakReset = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
        clear.close();
        m_before = statusKb("VmRSS");
        m_sampled = m_before;
    }
    void sample() { m_sampled = std::max(m_sampled, statusKb("VmRSS")); }
    qint64 beforeKb() const { return m_before; }
    qint64 peakGrowthKb()
    {
        sample();
        const qint64 peak = m_peakReset ? std::max(m_sampled, statusKb("VmHWM")) : m_sampled;
        return peak - m_before;
    }

private:
    bool m_peakReset = false;
    qint64 m_before = 0;
    qint64 m_sampled = 0;
};

// Ticks every millisecond on the thread that creates it (the GUI thread)
// and keeps the largest CPU time that thread spent between two ticks (work
// done there in one go) and the largest wall-clock gap. Both grow on a busy
// machine (a thread's CPU time too, when others share its core, caches or
// host), so they are figures to print, not to bound in a test.
class LmGuiPauseProbe : public QObject
{
public:
    explicit LmGuiPauseProbe(LmMemoryProbe* memory = nullptr) : m_memory(memory)
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this]() { tick(); });
    }
    void start()
    {
        m_maxCpuMs = m_maxWallMs = 0;
        m_lastCpu = threadCpuMs();
        m_wall.start();
        m_lastWall = 0;
        m_timer.start();
    }
    void stop()
    {
        tick();
        m_timer.stop();
    }
    double maxCpuMs() const { return m_maxCpuMs; }
    double maxWallMs() const { return m_maxWallMs; }

private:
    static double threadCpuMs()
    {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }
    void tick()
    {
        const double cpu = threadCpuMs();
        const double wall = m_wall.nsecsElapsed() / 1e6;
        m_maxCpuMs = std::max(m_maxCpuMs, cpu - m_lastCpu);
        m_maxWallMs = std::max(m_maxWallMs, wall - m_lastWall);
        if (m_memory)
            m_memory->sample();
        // The sample's own cost is not the GUI thread's work.
        m_lastCpu = threadCpuMs();
        m_lastWall = m_wall.nsecsElapsed() / 1e6;
    }

    LmMemoryProbe* m_memory;
    QTimer m_timer;
    QElapsedTimer m_wall;
    double m_lastCpu = 0;
    double m_lastWall = 0;
    double m_maxCpuMs = 0;
    double m_maxWallMs = 0;
};

#endif // LMTESTPROBES_H
