#ifndef LMANIMATION_H
#define LMANIMATION_H

#include "lmview/lmview_global.h"
#include <lmcore/lmobject.h>

#include <QIcon>
#include <QList>
#include <QObject>

class LmAnimationPrivate;

// Steps through icon frames, each shown for its own time, looping while
// running; every change of frame is announced by frameChanged().
class LMVIEW_EXPORT LmAnimation : public QObject, public LmObject
{
    Q_OBJECT
public:
    explicit LmAnimation(QObject* parent = nullptr);
    ~LmAnimation() override;

    void addFrame(const QIcon& icon, int msec);
    void addFrames(const QList<QIcon>& icons, int msec);
    int frameCount() const;
    // The icon of the current frame; a null icon when there is none.
    QIcon currentFrame() const;
    bool jumpToFrame(int frame);

public slots:
    void start();
    void stop();

signals:
    void frameChanged(int frameNumber);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    Q_DISABLE_COPY(LmAnimation)
    LmAnimationPrivate* d;
};

#endif // LMANIMATION_H
