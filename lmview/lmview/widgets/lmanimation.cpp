#include "lmanimation.h"

#include <QBasicTimer>
#include <QTimerEvent>

class LmAnimationPrivate
{
public:
    struct Frame {
        QIcon icon;
        int msec;
    };

    explicit LmAnimationPrivate(LmAnimation* q) : q(q) {}

    // Precise, so that no frame is cut short.
    void startTimer(int frame) { timer.start(frames.at(frame).msec, Qt::PreciseTimer, q); }

    LmAnimation* q;
    QList<Frame> frames;
    QBasicTimer timer;
    int currentFrame = -1;
    bool running = false;
};

LmAnimation::LmAnimation(QObject* parent)
    : QObject(parent), d(new LmAnimationPrivate(this))
{
}

LmAnimation::~LmAnimation()
{
    delete d;
}

// A negative duration counts as 0: a timer started with it would never
// fire, and the animation would stop while running.
void LmAnimation::addFrame(const QIcon& icon, int msec)
{
    d->frames.append({icon, qMax(0, msec)});
}

void LmAnimation::addFrames(const QList<QIcon>& icons, int msec)
{
    for (const QIcon& icon : icons)
        addFrame(icon, msec);
}

int LmAnimation::frameCount() const
{
    return d->frames.size();
}

QIcon LmAnimation::currentFrame() const
{
    if (d->currentFrame < 0 || d->currentFrame >= d->frames.size())
        return QIcon();
    return d->frames.at(d->currentFrame).icon;
}

bool LmAnimation::jumpToFrame(int frame)
{
    if (frame < 0 || frame >= d->frames.size())
        return false;
    if (d->running)
        d->startTimer(frame);
    if (frame != d->currentFrame) {
        d->currentFrame = frame;
        emit frameChanged(frame);
    }
    return true;
}

void LmAnimation::start()
{
    if (d->running)
        return;
    // Stays marked running without frames: frames added later wait for
    // stop() and start().
    d->running = true;
    if (d->frames.isEmpty())
        return;
    d->startTimer(0);
    if (d->currentFrame != 0) {
        d->currentFrame = 0;
        emit frameChanged(0);
    }
}

void LmAnimation::stop()
{
    if (!d->running)
        return;
    d->timer.stop();
    d->running = false;
    d->currentFrame = -1;
}

void LmAnimation::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != d->timer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    d->timer.stop();
    const int next = d->currentFrame + 1;
    jumpToFrame(next < d->frames.size() ? next : 0);
}
