#ifndef LMFUZZSTORED_H
#define LMFUZZSTORED_H

// Helpers of the fuzz targets for stored data: the check that ends a run as
// a finding, a message's bytes, and the seed inputs written when
// LM_FUZZ_WRITE_SEEDS names a directory.

#include <google/protobuf/message_lite.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>
#include <string>

namespace LmFuzz {

inline void check(bool ok)
{
    if (!ok)
        std::abort();
}

inline QByteArray bytesOf(const google::protobuf::MessageLite &msg)
{
    std::string s;
    check(msg.SerializeToString(&s));
    return QByteArray(s.data(), int(s.size()));
}

// The directory LM_FUZZ_WRITE_SEEDS names, created; empty when it is unset.
inline QString seedDir()
{
    const QString dir = QString::fromLocal8Bit(qgetenv("LM_FUZZ_WRITE_SEEDS"));
    if (!dir.isEmpty())
        QDir().mkpath(dir);
    return dir;
}

inline void writeSeed(const QString &dir, const QString &name, const QByteArray &bytes)
{
    QFile f(QDir(dir).filePath(name));
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

} // namespace LmFuzz

#endif // LMFUZZSTORED_H
