#include "lmobject.h"

#include <QtCore/QObject>
#include <QtCore/QThread>

namespace {

void deleteOnOwnThread(QObject *object)
{
    if (QThread::currentThread() == object->thread())
        delete object;
    else
        object->deleteLater();
}

} // namespace

LmSharedObject::~LmSharedObject()
{
}

void LmSharedObject::release()
{
    if (ref.deref())
        return;
    // Holders change the parent before they give back their references,
    // and the decrements order those writes before this read.
    QObject *object = dynamic_cast<QObject *>(this);
    if (object && object->parent())
        deleteOnOwnThread(object);
    else
        delete this;
}

void LmSharedObject::releaseOnOwnThread(QObject *object)
{
    if (!ref.deref())
        deleteOnOwnThread(object);
}
