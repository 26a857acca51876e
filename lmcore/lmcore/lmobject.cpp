#include "lmobject.h"

LmSharedObject::~LmSharedObject()
{
}

void LmSharedObject::release()
{
    if (!ref.deref())
        delete this;
}
