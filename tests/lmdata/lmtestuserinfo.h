#ifndef LMTESTUSERINFO_H
#define LMTESTUSERINFO_H

// A signed-in user for tests of the managers that follow one, set up
// through its private part as the user manager does. The caller holds the
// one reference and gives it back with release().

#include <lmdata/lmuserinfo.h>
#include <lmdata/lmuserinfo_p.h>

inline LmUserInfo* lmMakeTestUser(const QString& username, const QString& bookstoreHost,
                                  const QString& authToken = QString(), QObject* manager = nullptr)
{
    LmUserInfo* user = new LmUserInfo;
    user->ref.ref();
    LmUserInfoPrivate* d = LmUserInfoPrivate::get(user);
    d->signInId = username;
    d->username = username;
    d->bookstoreHost = bookstoreHost;
    d->authToken = authToken;
    d->manager = manager;
    return user;
}

#endif // LMTESTUSERINFO_H
