#ifndef LMCOREUTIL_H
#define LMCOREUTIL_H

#include "lmcore_global.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

class QIODevice;

// SHA-1 of the device's remaining content as 40 lower-case hex digits; the
// device must be open for reading and keeps its position. Empty on an empty
// device or when the content could not be read to the end.
LMCORE_EXPORT QByteArray lmCalcFileSha1(QIODevice *device);
// SHA-1 of the file's content (see above); empty for a missing or empty file.
LMCORE_EXPORT QByteArray lmCalcFileSha1(const QString &path);

// Short descriptions of the running system for the user service: "Linux";
// the distribution and its release ("debian 12"), empty when unknown; "PC".
LMCORE_EXPORT QByteArray lmGetOSName();
LMCORE_EXPORT QByteArray lmGetOSVersion();
LMCORE_EXPORT QByteArray lmGetDeviceName();

// Fingerprint of this machine: 32 lower-case hex digits, computed once per
// process and stable across runs.
LMCORE_EXPORT QByteArray lmGetDeviceId();
// Base64 MD5 of data, the device id and salt (24 characters).
LMCORE_EXPORT QByteArray lmCalcDataDeviceSign(const QByteArray &data, const char *salt);
// 8-4-4-4-12 lower-case hex form without braces (36 characters).
LMCORE_EXPORT QByteArray lmUuidToString(const QUuid &uuid);

#endif // LMCOREUTIL_H
