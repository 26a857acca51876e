#ifndef LMAPPKEY_H
#define LMAPPKEY_H

#include "lmdata_global.h"

#include <QByteArray>
#include <QString>

// The application key and secret with which the data managers (book,
// file-record and user services) identify and sign their requests. The
// application sets them once, before the managers make calls; every thread
// reads them (the transfer tasks and the managers' worker threads). Both are
// empty until set. The secret never travels and is never logged: it only
// enters request signs.
class LMDATA_EXPORT LmAppKey
{
public:
    // The key: a 36-character UUID text, sent with every request. Returns
    // false and keeps the old key for any other non-empty text.
    static bool setAppKey(const QString& key);
    static QString appKey();

    // The secret: 32 hexadecimal digits. Returns false and keeps the old
    // secret for any other non-empty value.
    static bool setAppSecret(const QByteArray& secret);
    static QByteArray appSecret();

private:
    LmAppKey() = delete;
};

#endif // LMAPPKEY_H
