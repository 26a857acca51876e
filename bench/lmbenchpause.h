#ifndef LMBENCHPAUSE_H
#define LMBENCHPAUSE_H

// The longest pause of the GUI thread: the largest gap between the ticks
// of a 1 ms timer while it runs.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <functional>

class LmBenchPauseMeter
{
public:
    // tick, when given, runs at every tick.
    explicit LmBenchPauseMeter(const std::function<void()>& tick = {})
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, [this, tick]() {
            const qint64 now = m_clock.nsecsElapsed();
            m_worst = std::max(m_worst, now - m_last);
            m_last = now;
            if (tick)
                tick();
        });
    }

    void start()
    {
        m_last = 0;
        m_worst = 0;
        m_clock.start();
        m_tick.start();
    }
    void stop() { m_tick.stop(); }
    // Seconds.
    double worst() const { return m_worst / 1e9; }

private:
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
};

#endif // LMBENCHPAUSE_H
