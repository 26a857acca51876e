#ifndef LMOBJECT_H
#define LMOBJECT_H

#include "lmcore_global.h"
#include <QtCore/QAtomicInt>

class QObject;

// Marker base of every class of the system. Header-only, so that programs
// that link no library of the system can name it too.
class LmObject
{
public:
    LmObject() = default;
    LmObject(const LmObject &) = default;
    LmObject &operator=(const LmObject &) { return *this; }
};

// Base of the reference-counted library objects. The count starts at 0,
// is never copied, and release() deletes the object when it drops to 0.
class LMCORE_EXPORT LmSharedObject : public LmObject
{
public:
    LmSharedObject() : ref(0) {}
    LmSharedObject(const LmSharedObject &) : LmObject(), ref(0) {}
    // The count belongs to the object, not to its value.
    LmSharedObject &operator=(const LmSharedObject &) { return *this; }
    virtual ~LmSharedObject();

    // Gives back a reference; the last one deletes the object on the
    // calling thread. A QObject that still has a Qt parent is the one
    // exception: its parent lives on the object's own thread, so when the
    // last reference comes back on another thread it is deleted there
    // later (deleteLater). A QExplicitlySharedDataPointer deletes at once
    // on the thread that drops it.
    void release();

    QAtomicInt ref;

protected:
    // release() for QObject classes that are always deleted on their own
    // thread, with or without a parent; object is this object.
    void releaseOnOwnThread(QObject *object);
};

#endif // LMOBJECT_H
