#ifndef LMUPDATETESTUTIL_H
#define LMUPDATETESTUTIL_H

#include "lmtesthttpserver.h"

#include <QCryptographicHash>
#include <QString>
#include <QtTest>

inline QString lmTestMd5(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// A <file> element of an update description; a null value leaves its
// attribute out.
inline QByteArray lmTestFileElement(const char* type, const QString& md5, const QString& url)
{
    QByteArray e = "<file";
    if (type)
        e += QByteArray(" type=\"") + type + '"';
    if (!md5.isNull())
        e += " md5=\"" + md5.toLatin1() + '"';
    if (!url.isNull())
        e += " url=\"" + url.toLatin1().replace("&", "&amp;") + '"';
    return e + "/>";
}

// A server path of its own for the running test function and data row.
inline QString lmTestServerPath(const QString& name)
{
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    return QStringLiteral("/%1/%2/%3").arg(QString::fromLatin1(QTest::currentTestFunction()),
                                           tag.isEmpty() ? QStringLiteral("-") : tag, name);
}

// Serves data under the test's own path for name; returns its URL.
inline QString lmTestServe(LmTestHttpServer& server, const QString& name, const QByteArray& data)
{
    server.setFile(lmTestServerPath(name), data);
    return server.url(lmTestServerPath(name));
}

#endif // LMUPDATETESTUTIL_H
